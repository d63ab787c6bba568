\echo Use "CREATE EXTENSION fieldtree" to load this file. \quit

CREATE FUNCTION graphql_execute(query text)
RETURNS jsonb AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION graphql_schema()
RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION graphql_schema_json()
RETURNS jsonb AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
