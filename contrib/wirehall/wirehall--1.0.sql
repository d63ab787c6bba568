-- wirehall: SQL objects of the HTTP gateway.
\echo Use "CREATE EXTENSION wirehall" to load this file. \quit

-- ---- tokens and request authentication ----

-- The roles a token may act as by default. Roles belong to the cluster, not
-- to one database: they may exist already and outlive the extension.
DO $$
DECLARE
    r text;
BEGIN
    FOREACH r IN ARRAY ARRAY['anon', 'authenticated', 'service_role'] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = r) THEN
            EXECUTE pg_catalog.format('CREATE ROLE %I NOLOGIN', r);
        END IF;
    END LOOP;
END
$$;

-- Gateway API keys: a key is "wh_" followed by random text, handed out once
-- when issued; only its SHA-256 is kept, so a stolen table yields no key:
--   INSERT INTO wirehall_api_keys (name, role, key_hash)
--   VALUES ('reporting', 'authenticated', sha256(convert_to('wh_...', 'UTF8')));
CREATE TABLE wirehall_api_keys (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text,
    role text NOT NULL,
    key_hash bytea NOT NULL UNIQUE CHECK (pg_catalog.octet_length(key_hash) = 32),
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    expires_at timestamptz,
    revoked_at timestamptz,
    last_used_at timestamptz
);
REVOKE ALL ON wirehall_api_keys FROM PUBLIC;
-- Issued keys are the administrator's data: keep them in dumps.
SELECT pg_catalog.pg_extension_config_dump('wirehall_api_keys', '');
SELECT pg_catalog.pg_extension_config_dump(
    pg_catalog.pg_get_serial_sequence('wirehall_api_keys', 'id')::pg_catalog.regclass, '');

-- A NULL secret signs with wirehall.jwt_secret, which only a superuser may
-- do (checked in the library too); signing with a secret of one's own is
-- granted separately.
CREATE FUNCTION wirehall_jwt_sign(claims jsonb, secret text DEFAULT NULL)
RETURNS text
AS 'MODULE_PATHNAME', 'wirehall_jwt_sign'
LANGUAGE C CALLED ON NULL INPUT STABLE;
REVOKE EXECUTE ON FUNCTION wirehall_jwt_sign(jsonb, text) FROM PUBLIC;

CREATE FUNCTION wirehall_jwt_verify(token text)
RETURNS jsonb
AS 'MODULE_PATHNAME', 'wirehall_jwt_verify'
LANGUAGE C STRICT VOLATILE;

-- Verifies against the key set given, never the configured ones: it reads no
-- file, fetches nothing and reveals nothing about the server, so anyone may
-- call it. Volatile: the time checks use the clock.
CREATE FUNCTION wirehall_jwt_verify_jwks(token text, jwks jsonb)
RETURNS jsonb
AS 'MODULE_PATHNAME', 'wirehall_jwt_verify_jwks'
LANGUAGE C STRICT VOLATILE;
-- ---- end of tokens and request authentication ----

-- ---- legacy routes and gateway functions ----

-- Runs as the caller; a caller that may SET ROLE to wirehall.default_role
-- (when set) runs as that role, and the switch lasts to the end of its
-- transaction.
CREATE FUNCTION wirehall_handle(method text, path text, body text DEFAULT NULL)
RETURNS text
AS 'MODULE_PATHNAME', 'wirehall_handle'
LANGUAGE C CALLED ON NULL INPUT VOLATILE;

-- Shows whether wirehall.api_token and wirehall.otlp_token are set, which
-- the server tells only those who may read every setting.
CREATE FUNCTION wirehall_status(OUT name text, OUT value text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'wirehall_status'
LANGUAGE C STRICT VOLATILE;
REVOKE EXECUTE ON FUNCTION wirehall_status() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION wirehall_status() TO pg_read_all_settings;

CREATE FUNCTION wirehall_endpoints(OUT method text, OUT path text, OUT description text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'wirehall_endpoints'
LANGUAGE C STRICT STABLE;

-- Calls only what the caller could call directly: the lookup checks the
-- caller's EXECUTE, and no role is switched. NULL arguments call the
-- function without arguments; a NULL name is refused by the library.
CREATE FUNCTION wirehall_rpc(name text, args jsonb DEFAULT NULL)
RETURNS jsonb
AS 'MODULE_PATHNAME', 'wirehall_rpc'
LANGUAGE C CALLED ON NULL INPUT VOLATILE;
-- ---- end of legacy routes and gateway functions ----

-- ---- edge functions ----

-- The answer of a function served at /functions/v1/<name> that chooses its
-- own status and content type: headers is a JSON object whose
-- "content-type" key (any letter case) sets the content type; a NULL
-- status is 200. Every role that may write such a function may use it.
CREATE TYPE wirehall_http_response AS (body text, status integer, headers jsonb);
GRANT USAGE ON TYPE wirehall_http_response TO PUBLIC;
-- ---- end of edge functions ----

-- ---- storage garbage collection ----

-- Removes object bytes (files and blob rows) that no row references and
-- that are older than min_age; superusers only (checked in the library too).
CREATE FUNCTION wirehall_storage_gc(min_age interval)
RETURNS bigint
AS 'MODULE_PATHNAME', 'wirehall_storage_gc'
LANGUAGE C STRICT VOLATILE;
REVOKE EXECUTE ON FUNCTION wirehall_storage_gc(interval) FROM PUBLIC;
-- ---- end of storage garbage collection ----

-- ---- realtime broadcasts from SQL ----

-- Stores a broadcast in realtime.messages and delivers it to the gateway's
-- realtime channels when the calling transaction commits (never on
-- rollback). A NULL private flag means private. realtime.send() is this
-- function under its usual name, declared where realtime.messages is made.
CREATE FUNCTION wirehall_realtime_send(payload jsonb, event text, topic text,
                                       private boolean DEFAULT true)
RETURNS void
AS 'MODULE_PATHNAME', 'wirehall_realtime_send'
LANGUAGE C CALLED ON NULL INPUT VOLATILE;

-- Committed broadcasts that could not be queued for delivery (no gateway
-- worker running, or its queue full) since the server started; their rows
-- remain in realtime.messages.
CREATE FUNCTION wirehall_realtime_send_dropped()
RETURNS bigint
AS 'MODULE_PATHNAME', 'wirehall_realtime_send_dropped'
LANGUAGE C STRICT VOLATILE;
-- ---- end of realtime broadcasts from SQL ----
REVOKE EXECUTE ON FUNCTION wirehall_realtime_send_dropped() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION wirehall_realtime_send_dropped() TO pg_monitor;
