"""The authentication bridge /auth/v1 over HTTP: what the gateway hands to
auth.http_request (a stand-in written here, in place of the authentication
extension's) and how the function's status, body and headers come back."""
import json

import pytest

from httpwire import Conn, gateway, request

SETUP = r"""
CREATE ROLE auth_admin NOLOGIN;
CREATE SCHEMA auth;
GRANT USAGE ON SCHEMA auth TO auth_admin;
CREATE TABLE auth.log (note text);
GRANT INSERT ON auth.log TO auth_admin;
-- /answer returns what the body asks for; /raise and /none fail; anything
-- else echoes the call
CREATE FUNCTION auth.http_request(m text, p text, q jsonb, h jsonb, b text, client text)
RETURNS TABLE (status int, body jsonb, headers jsonb) LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO auth.log VALUES (p);
    IF p = '/answer' THEN
        RETURN QUERY SELECT (a->>'status')::int, a->'body', a->'headers'
                     FROM (SELECT b::jsonb AS a) s;
    ELSIF p = '/raise' THEN
        RAISE EXCEPTION 'secret cause';
    ELSIF p <> '/none' THEN
        RETURN QUERY SELECT 200, jsonb_build_object(
            'method', m, 'path', p, 'query', q, 'headers', h,
            'body', b, 'client', client, 'user', current_user), '{}'::jsonb;
    END IF;
END $$;
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage)
    c.sql(SETUP)
    yield c
    c.destroy()


def send(gw, method, target, headers=(), body=None, conn=None):
    raw = b"%s %s HTTP/1.1\r\nHost: t\r\n" % (method.encode(), target.encode("latin-1"))
    for line in headers:
        raw += line.encode("latin-1") + b"\r\n"
    if body is not None:
        raw += b"Content-Length: %d\r\n" % len(body)
    raw += b"\r\n" + (body or b"")
    if conn is None:
        return request(gw.http_port, raw)
    conn.send(raw)
    return conn.read_response()


def echo(gw, target, **kw):
    resp = send(gw, kw.pop("method", "GET"), target, **kw)
    assert resp.status == 200, resp.body
    return json.loads(resp.body)


def answer(gw, spec, conn=None):
    return send(gw, "POST", "/auth/v1/answer", body=json.dumps(spec).encode(), conn=conn)


def log(gw):
    rows = [r[0] for r in gw.sql("SELECT note FROM auth.log")]
    gw.sql("TRUNCATE auth.log")
    return rows


@pytest.mark.parametrize("target, path, query", [
    ("/auth/v1", "/", {}),
    ("/auth/v1/", "/", {}),
    ("/auth/v1/token?grant_type=password", "/token", {"grant_type": "password"}),
    ("/auth/v1/q?a=1&&b&c=x%20y+z&d=%zz&e=%4&f=%00&g=%ff&%41=%4a%4B", "/q",
     {"a": "1", "b": "", "c": "x y z", "d": "%zz", "e": "%4", "f": "", "g": "", "A": "JK"}),
])
def test_path_and_query(gw, target, path, query):
    got = echo(gw, target)
    assert (got["path"], got["query"]) == (path, query)


def test_unknown_path_below_the_prefix(gw):
    resp = send(gw, "GET", "/auth/v1x")
    assert resp.status == 404
    assert resp.body == b'{"code": 404, "error_code": "not_found", "msg": "not found"}'


def test_everything_of_the_request_is_forwarded(gw):
    got = echo(gw, "/auth/v1/signup", method="POST", body=b'{"email": "a@b"}',
               headers=["Authorization: Bearer secret-token", "apikey: key-1",
                        "Cookie: s=1", "X-Trail: v  "])
    assert got["method"] == "POST" and got["body"] == '{"email": "a@b"}'
    assert got["headers"] == {"host": "t", "authorization": "Bearer secret-token",
                              "apikey": "key-1", "cookie": "s=1", "x-trail": "v  ",
                              "content-length": "16"}
    assert (got["client"], got["user"]) == ("127.0.0.1", "auth_admin")
    assert echo(gw, "/auth/v1/user")["body"] is None


@pytest.mark.parametrize("spec, status, ctype, body", [
    ({"status": 200, "body": "hello", "headers": {}}, 200, "application/json", b"hello"),
    ({"status": 200, "body": "<p>x</p>", "headers": {"Content-Type": "text/html"}},
     200, "text/html", b"<p>x</p>"),
    ({"status": 200, "body": "x", "headers": {"Content-Type": "application/json"}},
     200, "application/json", b'"x"'),
    ({"status": 422, "body": {"msg": "weak password"}}, 422, "application/json",
     b'{"msg": "weak password"}'),
    ({"body": {"e": 1}}, 500, "application/json", b'{"e": 1}'),
    ({"status": 200, "body": None}, 200, "application/json", b""),
    ({"status": 204, "body": {"ignored": True}}, 204, "application/json", b""),
])
def test_answers(gw, spec, status, ctype, body):
    log(gw)
    c = Conn(gw.http_port)
    try:
        resp = answer(gw, spec, conn=c)
        assert (resp.status, resp.header("content-type"), resp.body) == (status, ctype, body)
        # the connection is still in step: a body on a 204 would break this
        assert send(gw, "GET", "/auth/v1/next", conn=c).status == 200
    finally:
        c.close()
    assert log(gw) == ["/answer", "/next"]


def test_header_members(gw):
    resp = answer(gw, {"status": 302, "body": None, "headers": {
        "Location": "/elsewhere", "Set-Cookie": "sid=1; HttpOnly", "content-length": "99",
        "Connection": "close", "X Space": "1", "X_Under": "1",
        "X-Split": "a\r\nX-Injected: 1", "Content-Type": "text/plain\r\nX-Injected: 2"}})
    assert resp.status == 302
    assert resp.header("location") == "/elsewhere"
    assert resp.header("set-cookie") == "sid=1; HttpOnly"
    assert resp.all("content-length") == ["0"]
    assert resp.header("connection") == "keep-alive"
    assert resp.header("content-type") == "application/json"
    for name in ("x space", "x_under", "x-split", "x-injected"):
        assert resp.header(name) is None


@pytest.mark.parametrize("path, cause", [
    ("/raise", "secret cause"),
    ("/none", "auth.http_request returned no row"),
])
def test_failures_roll_back_and_answer_500(gw, path, cause):
    log(gw)
    resp = send(gw, "POST", "/auth/v1" + path, body=b"{}")
    assert resp.status == 500
    assert resp.body == (b'{"code": 500, "error_code": "unexpected_failure", '
                         b'"msg": "internal server error"}')
    assert log(gw) == []
    gw.wait_for_log("wirehall: POST /auth/v1%s failed: %s" % (path, cause))


@pytest.mark.parametrize("query, name", [
    ("grant_type=password&grant_type=refresh_token", "grant_type"),
    ("a=1&b=2&a=1", "a"),
    # the same name however it is spelled
    ("redirect_to=x&redirect%5Fto=y", "redirect_to"),
])
def test_repeated_query_parameter_is_refused(gw, query, name):
    log(gw)
    resp = send(gw, "POST", "/auth/v1/token?" + query, body=b"{}")
    assert resp.status == 400
    msg = 'query parameter "%s" is given more than once' % name
    assert json.loads(resp.body) == {"code": 400, "error_code": "bad_request", "msg": msg,
                                     "error": "invalid_request", "error_description": msg}
    assert log(gw) == []


def test_one_challenge_per_401(gw):
    # the function's own challenge replaces the gateway's plain one
    resp = answer(gw, {"status": 401, "body": {}, "headers": {"WWW-Authenticate": 'Bearer error="x"'}})
    assert (resp.status, resp.all("www-authenticate")) == (401, ['Bearer error="x"'])
    resp = answer(gw, {"status": 401, "body": {}, "headers": {}})
    assert (resp.status, resp.all("www-authenticate")) == (401, ["Bearer"])


def test_body_not_valid_text_is_refused(gw):
    log(gw)
    assert send(gw, "POST", "/auth/v1/token", body=b"a\xffb").status == 400
    assert log(gw) == []


def test_superuser_auth_admin_is_refused(gw):
    gw.sql("ALTER ROLE auth_admin SUPERUSER")
    try:
        assert send(gw, "GET", "/auth/v1/user").status == 500
        gw.wait_for_log(r"refusing to serve /auth/v1 as a superuser role \(auth_admin\)")
    finally:
        gw.sql("ALTER ROLE auth_admin NOSUPERUSER")


def test_without_the_function_the_route_is_off(gw):
    gw.sql("DROP FUNCTION auth.http_request(text, text, jsonb, jsonb, text, text)")
    resp = send(gw, "GET", "/auth/v1/token")
    assert resp.status == 404
    assert json.loads(resp.body) == {
        "code": 404, "error_code": "not_found",
        "msg": "authentication is not enabled: CREATE EXTENSION idgate in wirehall.database"}
