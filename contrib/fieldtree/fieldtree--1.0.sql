\echo Use "CREATE EXTENSION fieldtree" to load this file. \quit

CREATE FUNCTION graphql_execute(query text)
RETURNS jsonb AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION graphql_schema()
RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION graphql_schema_json()
RETURNS jsonb AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
-- Counts each nested array of an answer as it is produced, so a query whose
-- nesting multiplies rows is stopped at the answer's bound; called by the
-- SQL graphql_execute generates, with no effect outside it.
CREATE FUNCTION graphql_answer_part(json)
RETURNS json AS 'MODULE_PATHNAME' LANGUAGE C STRICT VOLATILE PARALLEL RESTRICTED;
