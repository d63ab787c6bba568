-- burstplan: analytical queries under a fixed set of planner settings
\echo Use "CREATE EXTENSION burstplan" to load this file. \quit

CREATE FUNCTION vectorize_query(sql_text text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'vectorize_query'
LANGUAGE C CALLED ON NULL INPUT;

CREATE FUNCTION vectorize_explain(sql_text text)
RETURNS SETOF text
AS 'MODULE_PATHNAME', 'vectorize_explain'
LANGUAGE C CALLED ON NULL INPUT;

CREATE FUNCTION vectorize_status(OUT name text, OUT value text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'vectorize_status'
LANGUAGE C STABLE;

CREATE FUNCTION vectorize_benchmark(sql_text text, iterations integer DEFAULT 10,
                                    OUT iteration integer, OUT elapsed_ms double precision)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'vectorize_benchmark'
LANGUAGE C CALLED ON NULL INPUT;

-- Privileges. These run statements of the caller's text: granted by name
-- to the roles meant to run any SQL through them, never to every role that
-- can reach a function (an HTTP gateway's anonymous role among them).
REVOKE EXECUTE ON FUNCTION vectorize_query(text), vectorize_explain(text),
    vectorize_benchmark(text, integer) FROM PUBLIC;
