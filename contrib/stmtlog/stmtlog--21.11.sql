\echo Use "CREATE EXTENSION stmtlog" to load this file. \quit

-- Times are NULL for a statement whose runs were never timed.
CREATE FUNCTION query_store_entries(
    OUT query_hash bigint, OUT query_text text, OUT calls bigint,
    OUT total_time double precision, OUT mean_time double precision,
    OUT min_time double precision, OUT max_time double precision,
    OUT rows bigint, OUT first_seen timestamptz, OUT last_seen timestamptz)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'query_store_entries'
LANGUAGE C VOLATILE;

CREATE FUNCTION query_store_reset()
RETURNS void
AS 'MODULE_PATHNAME', 'query_store_reset'
LANGUAGE C VOLATILE;

CREATE FUNCTION query_store_stats(OUT entries bigint, OUT capacity bigint)
RETURNS record
AS 'MODULE_PATHNAME', 'query_store_stats'
LANGUAGE C VOLATILE;

-- Statement texts of every role are in the store, with their literals:
-- only roles trusted with other sessions' statements read it, only
-- superusers empty it.
REVOKE ALL ON FUNCTION query_store_entries() FROM PUBLIC;
REVOKE ALL ON FUNCTION query_store_reset() FROM PUBLIC;
REVOKE ALL ON FUNCTION query_store_stats() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION query_store_entries() TO pg_read_all_stats;
GRANT EXECUTE ON FUNCTION query_store_stats() TO pg_read_all_stats;

CREATE FUNCTION index_advisor_recommend(
    OUT table_name text, OUT column_name text, OUT index_type text,
    OUT reason text, OUT create_statement text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'index_advisor_recommend'
LANGUAGE C STABLE;

CREATE FUNCTION index_advisor_unused_indexes(
    OUT index_name text, OUT table_name text, OUT index_size text, OUT idx_scan bigint)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'index_advisor_unused_indexes'
LANGUAGE C STABLE;

CREATE FUNCTION autovacuum_suggestions(
    OUT table_name text, OUT dead_tuples bigint, OUT live_tuples bigint,
    OUT dead_ratio double precision, OUT last_autovacuum text, OUT suggestion text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'autovacuum_suggestions'
LANGUAGE C STABLE;
