\echo Use "CREATE EXTENSION ticktable_test" to load this file. \quit
-- NULL for an expression that does not parse
CREATE FUNCTION ticktable_test_next_run(expr text, from_ts timestamptz)
RETURNS timestamptz STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION ticktable_test_next_run(text, timestamptz) FROM PUBLIC;
