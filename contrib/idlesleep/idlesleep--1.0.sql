\echo Use "CREATE EXTENSION idlesleep" to load this file. \quit

CREATE FUNCTION scale_status(OUT key text, OUT value text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'scale_status'
LANGUAGE C VOLATILE;

CREATE FUNCTION scale_suspend()
RETURNS text
AS 'MODULE_PATHNAME', 'scale_suspend'
LANGUAGE C VOLATILE;

CREATE FUNCTION scale_configure(suspend_after interval, min_connections integer)
RETURNS void
AS 'MODULE_PATHNAME', 'scale_configure'
LANGUAGE C VOLATILE;

CREATE FUNCTION scale_activity(
    OUT total integer, OUT active integer, OUT idle integer,
    OUT idle_seconds double precision, OUT last_activity timestamptz)
RETURNS record
AS 'MODULE_PATHNAME', 'scale_activity'
LANGUAGE C VOLATILE;

-- Suspending runs the configured command as the server's operating-system
-- user and tells the orchestrator to stop the server; changing the
-- thresholds decides when that happens. Neither is for every role.
REVOKE ALL ON FUNCTION scale_suspend() FROM PUBLIC;
REVOKE ALL ON FUNCTION scale_configure(interval, integer) FROM PUBLIC;
