\echo Use "CREATE EXTENSION memkeep" to load this file. \quit

CREATE FUNCTION cache_set(key text, value jsonb, ttl interval DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'cache_set' LANGUAGE C;

CREATE FUNCTION cache_set_text(key text, value text, ttl interval DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'cache_set_text' LANGUAGE C;

CREATE FUNCTION cache_get(key text)
RETURNS jsonb AS 'MODULE_PATHNAME', 'cache_get' LANGUAGE C STRICT;

CREATE FUNCTION cache_get_text(key text)
RETURNS text AS 'MODULE_PATHNAME', 'cache_get_text' LANGUAGE C STRICT;

CREATE FUNCTION cache_delete(key text)
RETURNS boolean AS 'MODULE_PATHNAME', 'cache_delete' LANGUAGE C STRICT;

CREATE FUNCTION cache_flush()
RETURNS bigint AS 'MODULE_PATHNAME', 'cache_flush' LANGUAGE C;

CREATE FUNCTION cache_expire(key text, ttl interval)
RETURNS boolean AS 'MODULE_PATHNAME', 'cache_expire' LANGUAGE C;

CREATE FUNCTION cache_ttl(key text)
RETURNS interval AS 'MODULE_PATHNAME', 'cache_ttl' LANGUAGE C STRICT;

CREATE FUNCTION cache_add(key text, value text, ttl interval DEFAULT NULL)
RETURNS boolean AS 'MODULE_PATHNAME', 'cache_add' LANGUAGE C;

CREATE FUNCTION cache_incr(key text, delta bigint DEFAULT 1, ttl interval DEFAULT NULL)
RETURNS bigint AS 'MODULE_PATHNAME', 'cache_incr' LANGUAGE C;

CREATE FUNCTION cache_keys(pattern text DEFAULT NULL)
RETURNS SETOF text AS 'MODULE_PATHNAME', 'cache_keys' LANGUAGE C;

CREATE FUNCTION cache_purge_expired()
RETURNS bigint AS 'MODULE_PATHNAME', 'cache_purge_expired' LANGUAGE C;

CREATE FUNCTION cache_stats(OUT num_entries bigint, OUT max_entries bigint,
                            OUT value_bytes bigint, OUT max_memory bigint,
                            OUT hits bigint, OUT misses bigint, OUT evictions bigint,
                            OUT expired bigint, OUT dropped bigint)
RETURNS record AS 'MODULE_PATHNAME', 'cache_stats' LANGUAGE C;

-- Privileges. The cache is one store shared by every role that may call
-- its functions; emptying it for everyone is the administrator's, granted
-- by name where an application needs it.
REVOKE EXECUTE ON FUNCTION cache_flush(), cache_purge_expired() FROM PUBLIC;
