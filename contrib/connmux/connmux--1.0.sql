\echo Use "CREATE EXTENSION connmux" to load this file. \quit

CREATE FUNCTION pool_status(
    OUT name text, OUT active integer, OUT idle integer, OUT waiting integer,
    OUT total_served bigint, OUT pool_size integer)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pool_status'
LANGUAGE C VOLATILE;

-- NULL resets the counters of every pool.
CREATE FUNCTION pool_reset(name text DEFAULT NULL)
RETURNS void
AS 'MODULE_PATHNAME', 'pool_reset'
LANGUAGE C VOLATILE;

CREATE FUNCTION pool_settings(OUT key text, OUT value text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pool_settings'
LANGUAGE C VOLATILE;

REVOKE ALL ON FUNCTION pool_reset(text) FROM PUBLIC;
