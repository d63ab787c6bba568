-- The gateway's SQL-callable functions in an ordinary backend: the legacy
-- table operation, the function call, the settings and the endpoint list.
-- Their HTTP routes are tested against a running gateway in the
-- integration tests.
DROP EXTENSION IF EXISTS wirehall;
CREATE EXTENSION wirehall;

SELECT proname, proisstrict, provolatile, pg_get_function_arguments(oid) AS args,
       pg_get_function_result(oid) AS result
FROM pg_proc
WHERE proname IN ('wirehall_handle', 'wirehall_status', 'wirehall_endpoints', 'wirehall_rpc')
ORDER BY proname;

CREATE FUNCTION pg_temp.try(q text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE q;
    RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
    RETURN SQLSTATE || ': ' || SQLERRM;
END
$$;

-- ---- wirehall_handle: the table API without authentication ----
CREATE TABLE gw_items (id int PRIMARY KEY, name text, qty int DEFAULT 0);
CREATE TABLE gw_tags (tag text PRIMARY KEY, note text);
INSERT INTO gw_items SELECT g, 'item ' || g FROM generate_series(1, 120) g;
INSERT INTO gw_tags VALUES ('a', 'first'), ('it''s', 'quoted'), ('back\slash', 'escaped');

SELECT json_array_length(wirehall_handle('GET', '/api/gw_items')::json) AS listed;
SELECT wirehall_handle('GET', '/api/gw_items/7');
SELECT wirehall_handle('DELETE', '/api/gw_items');
SELECT wirehall_handle('POST', '/api/gw_items', '{"id": 500, "name": "new"}');
SELECT wirehall_handle('PATCH', '/api/gw_items/500', '{"id": 1, "qty": 3}');
SELECT wirehall_handle('DELETE', '/api/gw_items/500');
SELECT wirehall_handle('DELETE', '/api/gw_items/500');
SELECT wirehall_handle('PUT', '/api/gw_items/1', '{"id": 1}');
SELECT wirehall_handle('HEAD', '/api/gw_items');
SELECT wirehall_handle('GET', '/api/');
SELECT wirehall_handle('GET', '/items');
SELECT wirehall_handle('GET', '/api/gw-items');
SELECT wirehall_handle('GET', '/api/pg_class');
-- the method is cut to seven characters, as in an HTTP request line
SELECT wirehall_handle('DELETEX', '/api/gw_items/1');

-- Row identifiers are literals, whatever quotes they carry.
SELECT wirehall_handle('GET', '/api/gw_tags/it''s');
SELECT wirehall_handle('GET', '/api/gw_tags/back\slash');
SELECT wirehall_handle('GET', '/api/gw_tags/x''or''1''=''1');
SELECT wirehall_handle('DELETE', '/api/gw_tags/a''or''1''=''1');
SELECT count(*) AS tags_left FROM gw_tags;
-- and body keys are identifiers
SELECT pg_temp.try($$SELECT wirehall_handle('POST', '/api/gw_tags',
    '{"tag": "t", "note\") SELECT 1,2; DROP TABLE gw_tags; --": "x"}')$$);
SELECT count(*) AS tags_left FROM gw_tags;

-- Server errors are the caller's errors.
SELECT pg_temp.try($$SELECT wirehall_handle('GET', '/api/gw_items/abc')$$);
SELECT pg_temp.try($$SELECT wirehall_handle('POST', '/api/gw_items', '[1, 2]')$$);
SELECT pg_temp.try($$SELECT wirehall_handle(NULL, '/api/gw_items')$$);
SELECT pg_temp.try($$SELECT wirehall_handle('GET', NULL)$$);

-- It runs as the caller: a role without privileges gets the server's refusal.
CREATE ROLE gw_nobody;
SET ROLE gw_nobody;
SELECT pg_temp.try($$SELECT wirehall_handle('GET', '/api/gw_items')$$);
RESET ROLE;

-- ---- wirehall_rpc ----
CREATE SCHEMA gw_api;
CREATE FUNCTION gw_api.add(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b';
CREATE FUNCTION gw_api.add(a int, b int, c int) RETURNS int LANGUAGE sql AS 'SELECT a + b + c';
CREATE FUNCTION gw_api.greet(who text DEFAULT 'world') RETURNS text LANGUAGE sql
    AS $$SELECT 'hello ' || who$$;
CREATE FUNCTION gw_api.nothing() RETURNS void LANGUAGE sql AS '';
CREATE FUNCTION gw_api.none_of(n int) RETURNS SETOF int LANGUAGE sql
    AS 'SELECT g FROM generate_series(1, n) g';
CREATE FUNCTION gw_api.pair(x int, OUT l int, OUT r int) LANGUAGE sql AS 'SELECT x, -x';
CREATE FUNCTION gw_api.unnamed(int) RETURNS int LANGUAGE sql AS 'SELECT $1';
CREATE FUNCTION gw_api._hidden() RETURNS int LANGUAGE sql AS 'SELECT 1';
CREATE FUNCTION gw_api.fail() RETURNS int LANGUAGE plpgsql
    AS $$BEGIN RAISE EXCEPTION 'it broke' USING ERRCODE = 'P0001'; END$$;
CREATE FUNCTION gw_api.locked() RETURNS int LANGUAGE sql AS 'SELECT 1';
REVOKE EXECUTE ON FUNCTION gw_api.locked() FROM PUBLIC;

SELECT pg_temp.try($$SELECT wirehall_rpc('add', '{"a": 1, "b": 2}')$$);
SET wirehall.rpc_schemas = 'gw_api';
SELECT wirehall_rpc('add', '{"a": 1, "b": 2}');
SELECT wirehall_rpc('add', '{"a": 1, "b": 2, "c": 3}');
SELECT wirehall_rpc('greet', NULL);
SELECT wirehall_rpc('greet', '{"who": "you"}');
SELECT wirehall_rpc('nothing');
SELECT wirehall_rpc('none_of', '{"n": 0}');
SELECT wirehall_rpc('none_of', '{"n": 3}');
SELECT wirehall_rpc('pair', '{"x": 4}');
SELECT pg_temp.try($$SELECT wirehall_rpc('add', '{"a": 1}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('add', '{"a": 1, "b": 2, "d": 4}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('add', '[1, 2]')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('unnamed', '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('_hidden', '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('nosuch', '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('no such', '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('add"; SELECT 1; --', '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc(NULL, '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('fail', '{}')$$);
SELECT pg_temp.try($$SELECT wirehall_rpc('pair', '{"x": "four"}')$$);
-- argument names are matched, never spliced into the statement
SELECT pg_temp.try($$SELECT wirehall_rpc('greet', '{"who) AS r; DROP SCHEMA gw_api CASCADE; --": 1}')$$);
-- a second overload with a default makes the shorter call ambiguous
CREATE FUNCTION gw_api.add(a int, b int, c int, d int DEFAULT 0) RETURNS int LANGUAGE sql
    AS 'SELECT a + b + c + d';
SELECT pg_temp.try($$SELECT wirehall_rpc('add', '{"a": 1, "b": 2, "c": 3}')$$);

-- The caller's EXECUTE decides, not the function's schema.
GRANT USAGE ON SCHEMA gw_api TO gw_nobody;
SET ROLE gw_nobody;
SELECT wirehall_rpc('greet', '{}');
SELECT pg_temp.try($$SELECT wirehall_rpc('locked', '{}')$$);
RESET ROLE;
SELECT wirehall_rpc('locked', '{}');
RESET wirehall.rpc_schemas;

-- ---- wirehall_status and wirehall_endpoints ----
SET wirehall.rpc_schemas = 'gw_api, "Odd"';
SELECT * FROM wirehall_status();
RESET wirehall.rpc_schemas;

-- The status tells whether tokens are set, which the server tells only
-- those who may read every setting.
SET ROLE gw_nobody;
SELECT pg_temp.try($$SELECT * FROM wirehall_status()$$);
RESET ROLE;
GRANT pg_read_all_settings TO gw_nobody;
SET ROLE gw_nobody;
SELECT count(*) AS rows FROM wirehall_status();
RESET ROLE;

SELECT * FROM wirehall_endpoints();

DROP SCHEMA gw_api CASCADE;
DROP TABLE gw_items, gw_tags;
DROP ROLE gw_nobody;
