CREATE EXTENSION idgate CASCADE;

-- settings and probes
SHOW idgate.database;
SHOW idgate.mail_interval;
SET idgate.mail_interval = 5;
SELECT idgate_have_curl(), idgate_have_webauthn(), idgate_saml_available();

-- who may reach the network, and who runs the outbox
SELECT p.proname, has_function_privilege('public', p.oid, 'EXECUTE') AS public_may,
       has_function_privilege('auth_admin', p.oid, 'EXECUTE') AS auth_admin_may
  FROM pg_proc p
 WHERE p.proname IN ('idgate_smtp_send', 'idgate_http_fetch', 'process_outbox', 'idgate_cbor_diag')
 ORDER BY 1;
SELECT has_table_privilege('public', 'auth.email_settings', 'SELECT') AS public_reads_settings,
       has_table_privilege('auth_admin', 'auth.email_settings', 'SELECT') AS auth_admin_reads_settings;

-- CBOR in diagnostic notation
SELECT idgate_cbor_diag('\xa3010203262001'::bytea);
SELECT idgate_cbor_diag('\x8361610a43010203'::bytea);
SELECT idgate_cbor_diag('\x6461225c62'::bytea);
SELECT idgate_cbor_diag('\xf93e00'::bytea);
SELECT idgate_cbor_diag('\x0102'::bytea);
SELECT idgate_cbor_diag(NULL);

-- argument checks come before any work
SELECT * FROM idgate_webauthn_assertion('\x00', '\x00', '\x00', 'example.com', false, '\x00', -7);
SELECT * FROM idgate_webauthn_attestation('\xa0', NULL, 'example.com');
SELECT idgate_saml_verify_response(NULL, NULL);
SELECT idgate_saml_verify_response('PHg+', NULL);
SELECT idgate_saml_parse_metadata('<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata"/>');
SELECT * FROM idgate_http_fetch('GET', 'gopher://example.com/');
SELECT idgate_smtp_send('smtp://127.0.0.1:9', from_addr => 'a@b.example', to_addr => 'c@d.example',
                        subject => 's', text => 't', tls => 'starttls');

DROP EXTENSION idgate;
