/* idgate: authentication helpers */
\echo Use "CREATE EXTENSION idgate" to load this file. \quit

-- The role the gateway's /auth/v1 bridge and the mail worker act as. Roles
-- are cluster-wide, so one left by an earlier install is reused.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'auth_admin') THEN
        CREATE ROLE auth_admin NOLOGIN;
    END IF;
END
$$;

CREATE SCHEMA IF NOT EXISTS auth;
GRANT USAGE ON SCHEMA auth TO auth_admin;
GRANT USAGE ON SCHEMA @extschema@ TO auth_admin;

-- Probes -------------------------------------------------------------------

CREATE FUNCTION idgate_have_curl() RETURNS boolean
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION idgate_have_webauthn() RETURNS boolean
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION idgate_saml_available() RETURNS boolean
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- CBOR and WebAuthn ----------------------------------------------------------

CREATE FUNCTION idgate_cbor_diag(bytea) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- attestation_roots: DER certificates the caller trusts for attestation; an
-- attestation certificate that does not lead to one is reported as "none".
CREATE FUNCTION idgate_webauthn_attestation(
    attestation_object bytea,
    client_data_hash bytea,
    rp_id text,
    require_uv boolean DEFAULT false,
    attestation_roots bytea[] DEFAULT NULL,
    OUT credential_id bytea,
    OUT public_key bytea,
    OUT alg integer,
    OUT sign_count bigint,
    OUT aaguid uuid,
    OUT fmt text,
    OUT attestation_type text,
    OUT flags integer)
AS 'MODULE_PATHNAME' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION idgate_webauthn_assertion(
    authenticator_data bytea,
    client_data_hash bytea,
    signature bytea,
    rp_id text,
    require_uv boolean,
    public_key bytea,
    alg integer,
    OUT sign_count bigint,
    OUT flags integer)
AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- SAML -----------------------------------------------------------------------

CREATE FUNCTION idgate_saml_verify_response(
    saml_response text,
    idp_certificates text[],
    saml_allow_sha1 boolean DEFAULT false,
    saml_max_response_size integer DEFAULT 262144)
RETURNS jsonb
AS 'MODULE_PATHNAME' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION idgate_saml_parse_metadata(metadata text) RETURNS jsonb
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION idgate_saml_sign(message text, saml_private_key text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- Network functions ----------------------------------------------------------

CREATE FUNCTION idgate_smtp_send(
    url text,
    username text DEFAULT NULL,
    password text DEFAULT NULL,
    tls text DEFAULT 'try',
    from_addr text DEFAULT NULL,
    from_name text DEFAULT NULL,
    to_addr text DEFAULT NULL,
    subject text DEFAULT NULL,
    html text DEFAULT NULL,
    text text DEFAULT NULL,
    timeout_ms integer DEFAULT 30000)
RETURNS text
AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;

CREATE TYPE idgate_http_response AS (status integer, body text);

CREATE FUNCTION idgate_http_fetch(
    method text,
    url text,
    headers text[] DEFAULT NULL,
    body text DEFAULT NULL,
    timeout_ms integer DEFAULT 10000)
RETURNS idgate_http_response
AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;

-- They reach any host the caller names: only the authentication role may.
REVOKE ALL ON FUNCTION idgate_smtp_send(text, text, text, text, text, text, text, text, text, text, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION idgate_http_fetch(text, text, text[], text, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION idgate_smtp_send(text, text, text, text, text, text, text, text, text, text, integer) TO auth_admin;
GRANT EXECUTE ON FUNCTION idgate_http_fetch(text, text, text[], text, integer) TO auth_admin;

-- Mail outbox ----------------------------------------------------------------

-- One row: the relay the outbox is delivered through. A relay password is
-- never stored here in the clear: it is kept in the sealkeep vault and named
-- by password_secret (auth_admin then needs EXECUTE on sealkeep_fetch).
CREATE TABLE auth.email_settings (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    smtp_url text NOT NULL,
    username text,
    password_secret text,
    tls text NOT NULL DEFAULT 'try',
    from_addr text NOT NULL,
    from_name text,
    timeout_ms integer NOT NULL DEFAULT 30000,
    max_attempts integer NOT NULL DEFAULT 5 CHECK (max_attempts > 0)
);
SELECT pg_catalog.pg_extension_config_dump('auth.email_settings', '');
REVOKE ALL ON auth.email_settings FROM PUBLIC;
GRANT SELECT ON auth.email_settings TO auth_admin;

CREATE TABLE auth.email_outbox (
    id bigserial PRIMARY KEY,
    to_addr text NOT NULL,
    subject text NOT NULL,
    html text,
    text text,
    created_at timestamptz NOT NULL DEFAULT now(),
    attempts integer NOT NULL DEFAULT 0,
    last_error text,
    sent_at timestamptz,
    message_id text,
    CHECK (html IS NOT NULL OR text IS NOT NULL)
);
SELECT pg_catalog.pg_extension_config_dump('auth.email_outbox', '');
SELECT pg_catalog.pg_extension_config_dump('auth.email_outbox_id_seq', '');
CREATE INDEX email_outbox_pending ON auth.email_outbox (id) WHERE sent_at IS NULL;
REVOKE ALL ON auth.email_outbox FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON auth.email_outbox TO auth_admin;
GRANT USAGE ON SEQUENCE auth.email_outbox_id_seq TO auth_admin;

-- Sends what is due, each message in its own subtransaction so that one bad
-- address or a relay hiccup only delays that message. Returns the number
-- sent.
CREATE FUNCTION auth.process_outbox() RETURNS integer
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.email_settings;
    m auth.email_outbox;
    mid text;
    vault name;
    relay_password text;
    sent integer := 0;
BEGIN
    SELECT * INTO cfg FROM auth.email_settings;
    IF NOT FOUND THEN
        RETURN 0;
    END IF;
    IF cfg.password_secret IS NOT NULL THEN
        SELECT n.nspname INTO vault
          FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
         WHERE e.extname = 'sealkeep';
        IF vault IS NULL THEN
            RAISE EXCEPTION 'idgate: auth.email_settings names a vault secret but sealkeep is not installed';
        END IF;
    END IF;
    FOR m IN SELECT * FROM auth.email_outbox
              WHERE sent_at IS NULL AND attempts < cfg.max_attempts
              ORDER BY id LIMIT 100
              FOR UPDATE SKIP LOCKED
    LOOP
        -- every fetch is audited: an idle outbox must not fetch the secret each cycle
        IF vault IS NOT NULL AND relay_password IS NULL THEN
            EXECUTE format('SELECT %I.sealkeep_fetch($1)', vault) INTO relay_password USING cfg.password_secret;
            IF relay_password IS NULL THEN
                RAISE EXCEPTION 'idgate: vault secret "%" does not exist', cfg.password_secret;
            END IF;
        END IF;
        BEGIN
            mid := @extschema@.idgate_smtp_send(cfg.smtp_url, cfg.username, relay_password,
                                                cfg.tls, cfg.from_addr, cfg.from_name,
                                                m.to_addr, m.subject, m.html, m.text,
                                                cfg.timeout_ms);
            UPDATE auth.email_outbox
               SET sent_at = now(), message_id = mid, attempts = attempts + 1, last_error = NULL
             WHERE id = m.id;
            sent := sent + 1;
        EXCEPTION WHEN OTHERS THEN
            RAISE WARNING 'idgate: outbox message % not delivered: %', m.id, SQLERRM;
            UPDATE auth.email_outbox
               SET attempts = attempts + 1, last_error = SQLERRM
             WHERE id = m.id;
        END;
    END LOOP;
    RETURN sent;
END
$$;
REVOKE ALL ON FUNCTION auth.process_outbox() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION auth.process_outbox() TO auth_admin;
