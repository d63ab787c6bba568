\echo Use "CREATE EXTENSION wirehall_test" to load this file. \quit
CREATE FUNCTION wirehall_test_gc_claim(now timestamptz, interval_secs int)
RETURNS bool STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_gc_claim(timestamptz, int) FROM PUBLIC;
CREATE FUNCTION wirehall_test_jwt_decode(token text, secret text)
RETURNS text STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_jwt_decode(text, text) FROM PUBLIC;
-- The call handler of a test-only language "js" standing in for edgescript:
-- CREATE LANGUAGE js HANDLER wirehall_test_js_handler;
CREATE FUNCTION wirehall_test_js_handler() RETURNS language_handler
LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION wirehall_test_edge_slot_set() RETURNS bool
LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_edge_slot_set() FROM PUBLIC;
