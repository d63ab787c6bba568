-- The vault: store, fetch, list, delete, re-key, audit and rights.
CREATE EXTENSION sealkeep CASCADE;
SET client_min_messages = warning;

-- without a passphrase nothing is encrypted or decrypted; delete and list work
SELECT sealkeep_store('k', 'v');
SELECT sealkeep_fetch('k');
SELECT sealkeep_delete('nothing');
SELECT count(*) FROM sealkeep_list();

SET sealkeep.passphrase = 'first secret';
SHOW sealkeep.passphrase;

-- NULL arguments are refused (shown once with their SQLSTATE)
\set VERBOSITY sqlstate
SELECT sealkeep_store(NULL, 'v');
SELECT sealkeep_rotate_key('first secret', NULL);
\set VERBOSITY default
SELECT sealkeep_store(NULL, 'v');
SELECT sealkeep_store('k', NULL);
SELECT sealkeep_fetch(NULL);
SELECT sealkeep_delete(NULL);
SELECT sealkeep_rotate_key(NULL, 'x');
SELECT sealkeep_rotate_key('first secret', NULL);

SELECT sealkeep_store('api', 'token-1', 'the API token');
SELECT sealkeep_store('db', 'pw');
SELECT created_at AS first_created FROM sealkeep_secrets WHERE key = 'api' \gset
SELECT sealkeep_store('api', 'token-2');
SELECT key, description, created_at = :'first_created' AS kept_created, updated_at >= created_at AS updated
    FROM sealkeep_list() WHERE key = 'api';
SELECT sealkeep_fetch('api'), sealkeep_fetch('missing');
SELECT position('token' IN encode(value, 'escape')) = 0 AS encrypted FROM sealkeep_secrets WHERE key = 'api';

-- re-keying: refused with an empty or wrong old passphrase, nothing rewritten
SELECT sealkeep_rotate_key('', 'second');
SELECT sealkeep_rotate_key('first secret', '');
SELECT sealkeep_rotate_key('wrong', 'second');
SELECT sealkeep_fetch('api');
SELECT sealkeep_rotate_key('first secret', 'second secret');
SELECT sealkeep_fetch('api');
SET sealkeep.passphrase = 'second secret';
SELECT sealkeep_fetch('api'), sealkeep_fetch('db');
-- a passphrase that was never the vault's cannot re-key it, even when set
SET sealkeep.passphrase = 'not the vault''s';
SELECT sealkeep_rotate_key('not the vault''s', 'third');
-- nor store a secret that could never be read back
SELECT sealkeep_store('lost', 'never readable');
SELECT count(*) FROM sealkeep_secrets WHERE key = 'lost';
-- the setting changed by hand without a re-key: the vault's passphrase given
-- explicitly re-keys it to the setting
SET sealkeep.passphrase = 'third secret';
SELECT sealkeep_rotate_key('wrong', 'third secret');
SELECT sealkeep_rotate_key('second secret', 'third secret');
SELECT sealkeep_fetch('api'), sealkeep_fetch('db');
SELECT sealkeep_rotate_key('third secret', 'second secret');
SET sealkeep.passphrase = 'second secret';
SET sealkeep.passphrase = 'second secret';

SELECT sealkeep_delete('db');
SELECT sealkeep_delete('db');
SELECT key FROM sealkeep_list();

SELECT operation, key_name FROM sealkeep_audit ORDER BY id;

-- rights: other roles read nothing unless granted, and never the passphrase
CREATE ROLE vault_reader;
SET ROLE vault_reader;
SHOW sealkeep.passphrase;
SELECT sealkeep_fetch('api');
SELECT * FROM sealkeep_secrets;
RESET ROLE;
GRANT EXECUTE ON FUNCTION sealkeep_fetch(text) TO vault_reader;
SET ROLE vault_reader;
SELECT sealkeep_fetch('api');
SELECT current_setting('sealkeep.passphrase');
RESET ROLE;
