"""The edge function route /functions/v1/<name> over HTTP: which function a
path names, the request object a function receives, how each kind of result
becomes the answer, and which answers commit.

Functions of language "js" are edgescript's (the tests of them skip when
edgescript is not built): they answer through the edge-response record."""
import base64
import http.client
import json
import os
import ssl

import pytest

from httpwire import gateway, request
from pgcluster import free_port, missing_dependency
from tlsfixture import make_tls_files

NAME63 = "f" * 63

SETUP = r"""
CREATE EXTENSION wirehall;
CREATE EXTENSION wirehall_test;
CREATE ROLE web;
CREATE SCHEMA fn;
GRANT USAGE ON SCHEMA fn TO web;
CREATE TABLE fn.log (note text);
GRANT INSERT, SELECT ON fn.log TO web;

CREATE FUNCTION fn.my_fn(request jsonb) RETURNS jsonb LANGUAGE sql AS 'SELECT request';
CREATE FUNCTION fn.%(n63)s(request jsonb) RETURNS text LANGUAGE sql AS $$SELECT 'long'$$;
CREATE FUNCTION fn.void_fn(request jsonb) RETURNS void LANGUAGE sql
    AS $$INSERT INTO fn.log VALUES ('void')$$;
CREATE FUNCTION fn.json_null(request jsonb) RETURNS json LANGUAGE sql AS 'SELECT NULL::json';
CREATE FUNCTION fn.text_null(request jsonb) RETURNS text LANGUAGE sql AS 'SELECT NULL::text';
CREATE FUNCTION fn.text_fn(request jsonb) RETURNS text LANGUAGE sql AS $$SELECT 'héllo'$$;
CREATE FUNCTION fn.bytes(request jsonb) RETURNS bytea LANGUAGE sql AS $$SELECT '\x00ff41'::bytea$$;
CREATE FUNCTION fn.resp(request jsonb) RETURNS wirehall_http_response LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO fn.log VALUES ('resp ' || COALESCE(request->'query'->>'status', 'null'));
    RETURN ROW('answer'::text, (request->'query'->>'status')::int, request->'body');
END $$;
CREATE FUNCTION fn.fail(request jsonb) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO fn.log VALUES ('fail');
    RAISE EXCEPTION 'boom %%', request->'query'->>'code' USING ERRCODE = request->'query'->>'code';
END $$;
CREATE FUNCTION fn.two(request jsonb, b int) RETURNS text LANGUAGE sql AS $$SELECT 'x'$$;
CREATE FUNCTION fn.setof(request jsonb) RETURNS SETOF text LANGUAGE sql AS $$SELECT 'x'$$;
CREATE FUNCTION fn.takes_json(request json) RETURNS text LANGUAGE sql AS $$SELECT 'x'$$;
CREATE FUNCTION fn.secret(request jsonb) RETURNS text LANGUAGE sql AS $$SELECT 'x'$$;
REVOKE EXECUTE ON FUNCTION fn.secret(jsonb) FROM PUBLIC;

-- runs in the gateway worker: whether a record is published there right now
CREATE FUNCTION fn.slot(request jsonb) RETURNS bool LANGUAGE sql
    AS 'SELECT wirehall_test_edge_slot_set()';
GRANT EXECUTE ON FUNCTION wirehall_test_edge_slot_set() TO web;
""" % {"n63": NAME63}

SETUP_JS = r"""
CREATE EXTENSION edgescript;
CREATE FUNCTION fn.js_echo(request jsonb) RETURNS jsonb LANGUAGE js AS 'return request';
-- bytes without a content type, and a raised error once the record is published
CREATE FUNCTION fn.js_resp(request jsonb) RETURNS text LANGUAGE js AS $js$
    if ('raise' in request.query) {
        const e = new Error('raised on request');
        e.sqlstate = 'P0001';
        throw e;
    }
    return new Response(new TextEncoder().encode('body bytes'),
                        {status: 500, headers: {'X-Custom': 'yes'}});
$js$;
CREATE FUNCTION fn.js_html(request jsonb) RETURNS text LANGUAGE js AS $js$
    return new Response('<p>hi</p>', {status: 201, headers: {'Content-Type': 'text/html'}});
$js$;
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.functions_schema": "fn", "wirehall.default_role": "web"})
    c.sql(SETUP)
    c.has_js = os.path.exists(os.path.join(stage.sharedir, "extension", "edgescript.control"))
    if c.has_js:
        c.sql(SETUP_JS)
    yield c
    c.destroy()


@pytest.fixture
def js(gw):
    if not gw.has_js:
        missing_dependency("edgescript is not built")
    return gw


def send(gw, method, target, headers=(), body=b"", host=b"t"):
    raw = b"%s %s HTTP/1.1\r\n" % (method.encode(), target.encode())
    if host is not None:
        raw += b"Host: " + host + b"\r\n"
    for name, value in headers:
        raw += name.encode() + b": " + value.encode() + b"\r\n"
    if body or method == "POST":
        raw += b"Content-Length: %d\r\n" % len(body)
    return request(gw.http_port, raw + b"\r\n" + body)


def echo(gw, target, **kw):
    resp = send(gw, kw.pop("method", "GET"), target, **kw)
    assert resp.status == 200, resp.body
    assert resp.header("content-type") == "application/json"
    return json.loads(resp.body)


def log(gw):
    rows = [r[0] for r in gw.sql("SELECT note FROM fn.log")]
    gw.sql("TRUNCATE fn.log")
    return rows


@pytest.mark.parametrize("target, status, path", [
    ("/functions/v1/", 400, None),
    ("/functions/v1/a.b", 400, None),
    ("/functions/v1/" + "f" * 64, 400, None),
    ("/functions/v1/my-fn/x/y?a=1", 200, "/x/y"),
    ("/functions/v1/my-fn", 200, "/"),
    ("/functions/v1/my-fn/", 200, "/"),
    ("/functions/v1/my_fn", 200, "/"),
])
def test_name_and_sub_path(gw, target, status, path):
    resp = send(gw, "GET", target)
    assert resp.status == status, resp.body
    if status == 400:
        assert json.loads(resp.body) == {
            "error": "invalid function name: letters, digits, '_' and '-' only"}
    else:
        assert json.loads(resp.body)["path"] == path


def test_a_63_character_name_is_looked_up(gw):
    resp = send(gw, "GET", "/functions/v1/" + NAME63)
    assert (resp.status, resp.body) == (200, b"long")


@pytest.mark.parametrize("name", ["two", "setof", "takes-json", "secret", "missing"])
def test_functions_without_the_signature_are_not_found(gw, name):
    resp = send(gw, "GET", "/functions/v1/" + name)
    fname = name.replace("-", "_")
    assert resp.status == 404
    assert json.loads(resp.body)["error"] == (
        'function "%s" not found, not executable, or not declared as fn.%s(request jsonb)'
        % (fname, fname))


def test_request_object_of_a_sql_function(gw):
    req = echo(gw, "/functions/v1/my-fn/p?a=1&b=x+y&c&&a=2&d=%41", method="DELETE",
               headers=[("Authorization", "Bearer nothing"), ("X-Other", "1")])
    assert req == {"method": "DELETE", "path": "/p", "headers": {"content-type": None},
                   "query": {"a": "2", "b": "x y", "d": "%41"}, "body": None,
                   "claims": {}, "role": "web"}


@pytest.mark.parametrize("ctype, body, expect", [
    ("APPLICATION/JSON; charset=utf-8", b'{"k": [1, "\xc3\xa9"]}', {"k": [1, "\u00e9"]}),
    ("text/plain", b'{"k": 1}', '{"k": 1}'),
    ("application/json", b'{"k": ', '{"k": '),
    ("application/json", b'"\\u0000"', '"\\u0000"'),
    (None, b"plain", "plain"),
])
def test_body_is_parsed_only_as_valid_json(gw, ctype, body, expect):
    headers = [("Content-Type", ctype)] if ctype else []
    req = echo(gw, "/functions/v1/my-fn", method="POST", headers=headers, body=body)
    assert req["body"] == expect
    assert req["headers"] == {"content-type": ctype}


def test_invalid_text_is_refused_for_sql_functions(gw):
    for target, body in [("/functions/v1/my-fn", b"a\xffb"), ("/functions/v1/my-fn", b"a\x00b"),
                         ("/functions/v1/my-fn?q=\xff", b"")]:
        resp = request(gw.http_port, b"POST " + target.encode("latin-1") +
                       b" HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        assert resp.status == 400, (target, body)


def test_request_object_of_a_js_function(js):
    gw = js
    req = echo(gw, "/functions/v1/js-echo/sub?q=1&r=a+b", method="POST", host=b"127.0.0.1:8080",
               headers=[("Authorization", "Bearer nothing"), ("apikey", "k"),
                        ("X-PG-Role", "web"), ("Proxy-Authorization", "Basic eA=="),
                        ("X-Other", "1"), ("X-Other", "2"), ("Content-Type", "text/plain")],
               body="h\u00e9".encode())
    assert req == {
        "method": "POST", "path": "/sub", "query": {"q": "1", "r": "a b"},
        "headers": {"host": "127.0.0.1:8080", "x-other": "1, 2", "content-type": "text/plain",
                    "content-length": "3"},
        "body": "h\u00e9", "claims": {}, "role": "web",
        "url": "http://127.0.0.1:8080/functions/v1/js-echo/sub?q=1&r=a+b",
        "rawQuery": "q=1&r=a+b", "bodyBase64": "aMOp"}


def test_a_head_full_of_distinct_names_reaches_js(js):
    """A head at the size limit with thousands of distinct names, some sent
    again in other cases, groups as a plain dictionary does."""
    gw = js
    headers = [("H%x" % i, "v%d" % i) for i in range(4400)]
    headers += [("h%x" % i, "w") for i in range(0, 4400, 7)] + [("apikey", "k")]
    expected = {"host": "t"}
    for name, value in headers:
        key = name.lower()
        if key != "apikey":
            expected[key] = expected[key] + ", " + value if key in expected else value
    head = sum(len(n) + len(v) + 4 for n, v in headers)
    assert 60000 < head < 65000
    req = echo(gw, "/functions/v1/js-echo", headers=headers)
    assert req["headers"] == expected


@pytest.mark.parametrize("host, body", [
    (b"a b", b"a\x00b"), (b"h/x", b"\xff\xfe" * 60), (None, b"ok")])
def test_js_bytes_and_host(js, host, body):
    gw = js
    req = echo(gw, "/functions/v1/js-echo", method="POST", host=host, body=body)
    assert req["url"] == ("http://%s/functions/v1/js-echo" % "localhost")
    if body == b"ok":
        # JavaScript gets the bytes as sent besides the text
        assert (req["body"], req["bodyBase64"], req["rawQuery"]) == ("ok", "b2s=", None)
    else:
        assert req["body"] is None
        assert base64.b64decode(req["bodyBase64"]) == body


@pytest.mark.parametrize("name, status, ctype, body", [
    ("void-fn", 204, None, b""),
    ("json-null", 200, "application/json", b"null"),
    ("text-null", 200, "text/plain; charset=utf-8", b""),
    ("text-fn", 200, "text/plain; charset=utf-8", "h\u00e9llo".encode()),
    ("bytes", 200, "application/octet-stream", b"\x00\xffA"),
])
def test_result_kinds(gw, name, status, ctype, body):
    log(gw)
    resp = send(gw, "GET", "/functions/v1/" + name)
    assert (resp.status, resp.body) == (status, body)
    if ctype:
        assert resp.header("content-type") == ctype
    if name == "void-fn":
        assert resp.header("content-length") is None
        assert log(gw) == ["void"]


@pytest.mark.parametrize("query, headers, status, ctype", [
    ("status=99", None, 500, None),
    ("status=600", None, 500, None),
    ("", None, 200, "text/plain; charset=utf-8"),
    ("status=404", {"X-Other": "1", "content-TYPE": "text/html"},
     404, "text/html"),
    ("status=201", {"Content-Type": "bad\r\nX-Injected: 1"}, 201, "text/plain; charset=utf-8"),
    ("status=204", None, 204, None),
])
def test_composite_response(gw, query, headers, status, ctype):
    log(gw)
    body = json.dumps(headers).encode() if headers else b""
    resp = send(gw, "POST", "/functions/v1/resp?" + query, body=body,
                headers=[("Content-Type", "application/json")] if headers else [])
    assert resp.status == status, resp.body
    assert resp.header("x-other") is None and resp.header("x-injected") is None
    if status == 500:
        assert json.loads(resp.body) == {"error": "function returned an invalid HTTP status"}
        assert log(gw) == []
        return
    if status == 204:
        assert resp.body == b"" and resp.header("content-length") is None
    else:
        assert resp.header("content-type") == ctype
        assert resp.body == b"answer"
    # an error status that the function chose itself commits
    assert log(gw) == ["resp " + (query.split("=")[1] if query else "null")]


def test_js_record_answers(js):
    gw = js
    resp = send(gw, "GET", "/functions/v1/js-resp")
    assert (resp.status, resp.body) == (500, b"body bytes")
    assert resp.header("content-type") == "application/octet-stream"
    assert resp.header("x-custom") == "yes"
    resp = send(gw, "GET", "/functions/v1/js-html")
    assert (resp.status, resp.body, resp.header("content-type")) == (201, b"<p>hi</p>", "text/html")


def test_errors_roll_back_and_leave_no_record_behind(gw):
    log(gw)
    resp = send(gw, "GET", "/functions/v1/fail?code=P0001")
    assert resp.status == 400 and json.loads(resp.body)["error"] == "boom P0001"
    resp = send(gw, "GET", "/functions/v1/fail?code=XX000")
    assert resp.status == 500 and json.loads(resp.body)["error"] == "internal error"
    assert log(gw) == []
    assert "wirehall: function fail failed: boom XX000" in gw.log_text()

    resp = send(gw, "GET", "/functions/v1/slot")
    assert (resp.status, resp.body) == (200, b"false")


def test_a_js_error_after_the_record_was_published_leaves_none_behind(js):
    resp = send(js, "GET", "/functions/v1/js-resp?raise=1")
    assert resp.status == 400, resp.body
    assert json.loads(resp.body)["error"] == "Error: raised on request"
    resp = send(js, "GET", "/functions/v1/slot")
    assert (resp.status, resp.body) == (200, b"false")


def test_authentication_refusal_answers(gw):
    resp = send(gw, "GET", "/functions/v1/my-fn", headers=[("X-PG-Role", "postgres")])
    assert resp.status == 403


def test_disabled_without_a_schema(gw):
    gw.sql("ALTER SYSTEM SET wirehall.functions_schema = ''")
    gw.reload()
    try:
        for _ in range(200):
            resp = send(gw, "GET", "/functions/v1/my-fn")
            if resp.status == 404:
                break
        assert json.loads(resp.body) == {
            "error": "functions API disabled: set wirehall.functions_schema"}
    finally:
        gw.sql("ALTER SYSTEM RESET wirehall.functions_schema")
        gw.reload()


def test_url_over_tls(make_cluster, stage):
    if not os.path.exists(os.path.join(stage.sharedir, "extension", "edgescript.control")):
        missing_dependency("edgescript is not built")
    files = make_tls_files()
    try:
        port = free_port()
        c = make_cluster(preload=("wirehall",), conf={
            "wirehall.listen_address": "127.0.0.1", "wirehall.port": port,
            "wirehall.ssl": True, "wirehall.ssl_cert_file": files.cert,
            "wirehall.ssl_key_file": files.key,
            "wirehall.functions_schema": "fn", "wirehall.default_role": "web"})
        c.sql(SETUP)
        c.sql(SETUP_JS)
        c.wait_for_log(r"wirehall: HTTPS server listening on 127\.0\.0\.1:%d" % port)
        conn = http.client.HTTPSConnection(
            "127.0.0.1", port, timeout=30, context=ssl.create_default_context(cafile=files.ca))
        conn.request("GET", "/functions/v1/js-echo?q=1")
        req = json.loads(conn.getresponse().read())
        conn.close()
        assert req["url"] == "https://127.0.0.1:%d/functions/v1/js-echo?q=1" % port
    finally:
        files.cleanup()
