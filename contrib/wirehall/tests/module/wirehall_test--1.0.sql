\echo Use "CREATE EXTENSION wirehall_test" to load this file. \quit
CREATE FUNCTION wirehall_test_gc_claim(now timestamptz, interval_secs int)
RETURNS bool STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_gc_claim(timestamptz, int) FROM PUBLIC;
CREATE FUNCTION wirehall_test_jwt_decode(token text, secret text)
RETURNS text STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_jwt_decode(text, text) FROM PUBLIC;
CREATE FUNCTION wirehall_test_edge_slot_set() RETURNS bool
LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_edge_slot_set() FROM PUBLIC;
-- resize: 0 cover, 1 contain, 2 fill; formats: 0 same, 1 JPEG, 2 PNG, 3 WebP
CREATE FUNCTION wirehall_test_image_transform(src bytea, w int DEFAULT 0, h int DEFAULT 0,
    resize int DEFAULT 0, quality int DEFAULT 80, out_format int DEFAULT 0,
    max_dim int DEFAULT 3000, max_pixels bigint DEFAULT 25000000,
    OUT status int, OUT code text, OUT message text, OUT data bytea,
    OUT format int, OUT src_format int, OUT width int, OUT height int)
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_image_transform(bytea, int, int, int, int, int, int, bigint) FROM PUBLIC;
CREATE FUNCTION wirehall_test_ws_deflate(msg bytea, wbits int) RETURNS bytea
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_ws_deflate(bytea, int) FROM PUBLIC;
CREATE FUNCTION wirehall_test_ws_push(msg bytea) RETURNS text[]
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION wirehall_test_ws_push(bytea) FROM PUBLIC;
