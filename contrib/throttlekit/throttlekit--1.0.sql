\echo Use "CREATE EXTENSION throttlekit" to load this file. \quit

CREATE FUNCTION ratelimit_check(key text, max_tokens int, refill_rate float8,
                                refill_interval interval)
RETURNS boolean AS 'MODULE_PATHNAME', 'ratelimit_check' LANGUAGE C STRICT;

CREATE FUNCTION ratelimit_remaining(key text)
RETURNS int AS 'MODULE_PATHNAME', 'ratelimit_remaining' LANGUAGE C STRICT;

CREATE FUNCTION ratelimit_reset(key text)
RETURNS void AS 'MODULE_PATHNAME', 'ratelimit_reset' LANGUAGE C STRICT;

CREATE FUNCTION ratelimit_reset_all()
RETURNS void AS 'MODULE_PATHNAME', 'ratelimit_reset_all' LANGUAGE C STRICT;

CREATE FUNCTION ratelimit_sliding_window(key text, max_requests int, "window" interval)
RETURNS boolean AS 'MODULE_PATHNAME', 'ratelimit_sliding_window' LANGUAGE C STRICT;

CREATE FUNCTION ratelimit_stats(OUT key text, OUT tokens float8, OUT max_tokens float8,
                                OUT last_refill timestamptz)
RETURNS SETOF record AS 'MODULE_PATHNAME', 'ratelimit_stats' LANGUAGE C STRICT;

CREATE TABLE throttlekit_sessions (
    session_id text NOT NULL,
    key text NOT NULL,
    value jsonb,
    expires_at timestamptz NOT NULL,
    UNIQUE (session_id, key)
);
SELECT pg_catalog.pg_extension_config_dump('throttlekit_sessions', '');

CREATE FUNCTION session_set(session_id text, key text, value jsonb, ttl text DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'session_set' LANGUAGE C;

CREATE FUNCTION session_get(session_id text, key text)
RETURNS jsonb AS 'MODULE_PATHNAME', 'session_get' LANGUAGE C STRICT;

CREATE FUNCTION session_get_all(session_id text)
RETURNS jsonb AS 'MODULE_PATHNAME', 'session_get_all' LANGUAGE C STRICT;

CREATE FUNCTION session_delete(session_id text)
RETURNS void AS 'MODULE_PATHNAME', 'session_delete' LANGUAGE C STRICT;

CREATE FUNCTION session_touch(session_id text, ttl text DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'session_touch' LANGUAGE C;

-- Privileges. Limits and sessions are one store shared by every role that
-- may call the functions; lifting a limit (one key or all) is granted by
-- name to the roles that administer them.
REVOKE EXECUTE ON FUNCTION ratelimit_reset(text), ratelimit_reset_all() FROM PUBLIC;
