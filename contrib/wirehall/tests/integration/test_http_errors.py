"""Server errors behind a database route: each request runs in its own
transaction, a raised error is rolled back and becomes a status with a JSON
body, and the connection carries on."""
import json

import pytest

from httpwire import Conn, gateway, request


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.rpc_schemas": "api", "wirehall.default_role": "web"})
    c.sql("""
        CREATE ROLE web;
        CREATE SCHEMA api;
        GRANT USAGE ON SCHEMA api TO web;
        CREATE TABLE api.log (note text);
        GRANT INSERT, SELECT ON api.log TO web;
        CREATE FUNCTION api.fail(code text, msg text, detail text DEFAULT NULL,
                                 hint text DEFAULT NULL) RETURNS int
        LANGUAGE plpgsql AS $$
        BEGIN
            INSERT INTO api.log VALUES (code);
            IF detail IS NULL THEN
                RAISE EXCEPTION USING ERRCODE = code, MESSAGE = msg;
            END IF;
            RAISE EXCEPTION USING ERRCODE = code, MESSAGE = msg, DETAIL = detail,
                                  HINT = COALESCE(hint, 'none');
        END $$;
        CREATE FUNCTION api.note(t text) RETURNS text
        LANGUAGE sql AS 'INSERT INTO api.log VALUES (t) RETURNING note';
        CREATE FUNCTION api.whoami() RETURNS text LANGUAGE sql AS 'SELECT current_user';
        CREATE FUNCTION api.secret() RETURNS int LANGUAGE sql AS 'SELECT 1';
        REVOKE EXECUTE ON FUNCTION api.secret() FROM PUBLIC;
        CREATE FUNCTION api.read_pg_authid() RETURNS bigint LANGUAGE sql
            AS 'SELECT count(*) FROM pg_authid';
    """)
    yield c
    c.destroy()


def call(port, fname, args, conn=None):
    body = json.dumps(args).encode()
    raw = (b"POST /rpc/%s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n"
           % (fname.encode(), len(body)) + body)
    if conn is None:
        return request(port, raw)
    conn.send(raw)
    return conn.read_response()


SQLSTATES = [
    ("40001", 503), ("40P01", 503), ("53100", 503), ("57014", 503), ("55P03", 503),
    ("23505", 400), ("23503", 400), ("22012", 400), ("22P02", 400),
    ("42P01", 400), ("42601", 400), ("2BP01", 400), ("0A000", 400), ("P0001", 400),
    ("42501", 403),
    ("42883", 404), ("P0002", 404),
    ("XX000", 500), ("08006", 500), ("55000", 500), ("P0003", 500),
]


@pytest.mark.parametrize("code, status", SQLSTATES)
def test_sqlstate_to_status(gw, code, status):
    c = Conn(gw.http_port)
    try:
        resp = call(gw.http_port, "fail", {"code": code, "msg": "it broke", "detail": "d"}, c)
        assert resp.status == status
        body = json.loads(resp.body)
        if status == 500:
            assert body == {"error": "internal error", "sqlstate": code}
        else:
            assert body == {"error": "it broke", "sqlstate": code, "detail": "d", "hint": "none"}
            assert list(body) == ["error", "sqlstate", "detail", "hint"]
        # an error answer is not a framing error: the connection stays
        assert resp.header("connection") == "keep-alive"
        assert call(gw.http_port, "whoami", {}, c).body == b'"web"'
    finally:
        c.close()


def test_error_rolls_back_and_success_commits(gw):
    gw.sql("TRUNCATE api.log")
    assert call(gw.http_port, "fail", {"code": "23505", "msg": "dup"}).status == 400
    assert call(gw.http_port, "note", {"t": "kept"}).body == b'"kept"'
    assert gw.sql("SELECT note FROM api.log") == [("kept",)]


def test_message_escaping(gw):
    resp = call(gw.http_port, "fail", {"code": "P0001", "msg": "a\x01b\t\"q\" \\ caf\u00e9"})
    assert resp.status == 400
    assert resp.body.startswith(b'{"error": "a\\u0001b\\t\\"q\\" \\\\ caf\xc3\xa9", ')
    assert json.loads(resp.body)["error"] == "a\x01b\t\"q\" \\ caf\u00e9"
    assert b'"detail"' not in resp.body and b'"hint"' not in resp.body


def test_internal_error_hides_its_message_from_the_client(gw):
    resp = call(gw.http_port, "fail", {"code": "XX000", "msg": "secret detail"})
    assert b"secret" not in resp.body
    assert "RPC fail failed: secret detail" in gw.log_text()


def test_body_not_valid_in_the_database_encoding_is_refused(gw):
    gw.sql("TRUNCATE api.log")
    body = b'{"t": "a\xffb"}'
    resp = request(gw.http_port, b"POST /rpc/note HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                   % len(body) + body)
    assert resp.status == 400 and json.loads(resp.body)["sqlstate"] == "22021"
    assert gw.sql("SELECT count(*) FROM api.log") == [(0,)]


def test_requests_run_as_the_request_role_not_the_worker(gw):
    assert call(gw.http_port, "whoami", {}).body == b'"web"'
    resp = call(gw.http_port, "read_pg_authid", {})
    assert resp.status == 403 and json.loads(resp.body)["sqlstate"] == "42501"
    resp = call(gw.http_port, "secret", {})
    assert resp.status == 404
    assert json.loads(resp.body) == {
        "error": 'function "secret" not found or not executable (see wirehall.rpc_schemas)'}


def test_each_request_sees_a_fresh_snapshot(gw):
    c = Conn(gw.http_port)
    try:
        gw.sql("TRUNCATE api.log")
        assert call(gw.http_port, "note", {"t": "first"}, c).status == 200
        gw.sql("INSERT INTO api.log VALUES ('outside')")
        gw.sql("CREATE FUNCTION api.count_log() RETURNS bigint LANGUAGE sql "
               "AS 'SELECT count(*) FROM api.log'")
        assert call(gw.http_port, "count_log", {}, c).body == b"2"
    finally:
        c.close()


def test_rpc_route_answers(gw):
    port = gw.http_port
    listing = request(port, b"GET /rpc HTTP/1.1\r\n\r\n")
    names = [f["name"] for f in json.loads(listing.body)]
    assert "whoami" in names and "secret" not in names
    cases = [
        (b"POST /rpc HTTP/1.1\r\n\r\n", 405, "use GET /rpc to list functions"),
        (b"GET /rpc/whoami HTTP/1.1\r\n\r\n", 405, "use POST to call a function"),
        (b"POST /rpc/my-func HTTP/1.1\r\n\r\n", 400,
         "invalid function name: letters, digits and underscore only"),
        (b"POST /rpc/fail HTTP/1.1\r\nContent-Length: 5\r\n\r\n[1,2]", 400,
         "request body must be a JSON object of named arguments"),
        (b"POST /rpc/fail HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"code\": 1}", 400,
         'no version of "fail" takes these arguments (unknown or missing argument names; '
         'see GET /rpc)'),
        (b"POST /rpcx HTTP/1.1\r\n\r\n", 404, "path must start with /api/"),
    ]
    for raw, status, message in cases:
        resp = request(port, raw)
        assert (resp.status, json.loads(resp.body)) == (status, {"error": message})
    assert request(port, b"POST /rpc/whoami HTTP/1.1\r\n\r\n").body == b'"web"'
