\echo Use "CREATE EXTENSION fieldtree_test" to load this file. \quit
-- {"op", "name", "fields": [{"name", "args": [{"name", "value" (JSON text)}], "fields"}]}
CREATE FUNCTION fieldtree_test_parse(query text)
RETURNS json STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION fieldtree_test_parse(text) FROM PUBLIC;
