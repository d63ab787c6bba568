-- sealkeep: named secrets kept encrypted by pgcrypto
\echo Use "CREATE EXTENSION sealkeep" to load this file. \quit

CREATE TABLE sealkeep_secrets (
    key text PRIMARY KEY,
    value bytea NOT NULL,
    description text,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('sealkeep_secrets', '');

CREATE TABLE sealkeep_audit (
    id bigserial PRIMARY KEY,
    at timestamptz NOT NULL DEFAULT now(),
    db_user name NOT NULL DEFAULT session_user,
    operation text NOT NULL,
    key_name text
);
SELECT pg_catalog.pg_extension_config_dump('sealkeep_audit', '');
SELECT pg_catalog.pg_extension_config_dump('sealkeep_audit_id_seq', '');

-- One row: a known text encrypted under the vault's passphrase, so a
-- re-key with the wrong old passphrase is refused before any secret is
-- rewritten.
CREATE TABLE sealkeep_keycheck (
    id int PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    value bytea NOT NULL
);
SELECT pg_catalog.pg_extension_config_dump('sealkeep_keycheck', '');

REVOKE ALL ON sealkeep_secrets, sealkeep_audit, sealkeep_keycheck FROM PUBLIC;

CREATE FUNCTION sealkeep_store(key text, value text, description text DEFAULT NULL) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE SECURITY DEFINER;
CREATE FUNCTION sealkeep_fetch(key text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE SECURITY DEFINER;
CREATE FUNCTION sealkeep_delete(key text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE SECURITY DEFINER;
CREATE FUNCTION sealkeep_list(OUT key text, OUT description text, OUT created_at timestamptz,
                              OUT updated_at timestamptz) RETURNS SETOF record
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE SECURITY DEFINER;
CREATE FUNCTION sealkeep_rotate_key(old_passphrase text, new_passphrase text) RETURNS integer
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE SECURITY DEFINER;

-- The statements name the vault's tables and pgcrypto's functions unqualified:
-- both schemas are fixed on every function, the temporary schema last.
DO $$
DECLARE
    crypto_schema text := (SELECT n.nspname FROM pg_extension e
                           JOIN pg_namespace n ON n.oid = e.extnamespace
                           WHERE e.extname = 'pgcrypto');
    f text;
BEGIN
    FOREACH f IN ARRAY ARRAY['sealkeep_store(text,text,text)', 'sealkeep_fetch(text)',
                             'sealkeep_delete(text)', 'sealkeep_list()',
                             'sealkeep_rotate_key(text,text)']
    LOOP
        EXECUTE format('ALTER FUNCTION %I.%s SET search_path = %I, %I, pg_temp',
                       '@extschema@', f, '@extschema@', crypto_schema);
    END LOOP;
END
$$;

-- Reading a secret is a right granted per role.
REVOKE EXECUTE ON FUNCTION sealkeep_store(text,text,text), sealkeep_fetch(text),
    sealkeep_delete(text), sealkeep_list(), sealkeep_rotate_key(text,text) FROM PUBLIC;
