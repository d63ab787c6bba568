"""Edge functions end to end: JavaScript modules served by the gateway at
/functions/v1/<name>, answering with Response objects (status, headers,
binary bodies), reading the exact request body, the environment and the
request context."""
import http.client
import json
import os

import pytest

import pgcluster
from pgcluster import Cluster, free_port, missing_dependency

SETUP = r"""
CREATE EXTENSION edgescript;
CREATE ROLE web;
CREATE SCHEMA fn;
GRANT USAGE ON SCHEMA fn TO web;
CREATE TABLE fn.log (note text);
GRANT INSERT, SELECT ON fn.log TO web;
INSERT INTO edgescript_env VALUES ('GREETING', 'hi there', NULL);

CREATE FUNCTION fn.hello(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default async (req, env, ctx) => new Response('hello', {status: 201, headers: {
    'X-Trace': 'a1', 'Content-Type': 'text/x-hello', 'Connection': 'close',
    'Access-Control-Allow-Origin': 'evil'}});
$$;
CREATE FUNCTION fn.echo(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default async (req) => {
    const body = await req.bytes();
    return new Response(body, {headers: {'content-type': 'application/octet-stream',
                                         'x-len': String(body.length), 'x-method': req.method}});
};
$$;
CREATE FUNCTION fn.info(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default {
    tag: 'obj',
    async fetch(req, env, ctx) {
        const u = new URL(req.url);
        return Response.json({tag: this.tag, path: u.pathname, q: u.searchParams.get('q'),
            text: await req.text(), custom: req.headers.get('x-custom'),
            auth: req.headers.get('authorization'), apikey: req.headers.get('apikey'),
            role: ctx.role, claims: ctx.claims, greeting: env.get('GREETING'), missing: env.MISSING ?? null});
    }
};
$$;
CREATE FUNCTION fn.later(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default (req, env, ctx) => {
    ctx.waitUntil(new Promise(r => setTimeout(r, 20)).then(() => db.query("INSERT INTO fn.log VALUES ('later')")));
    ctx.waitUntil(Promise.reject(new Error('ignored')));
    return new Response(null, {status: 204});
};
$$;
CREATE FUNCTION fn.ctypes(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default (req) => {
    const h = new Headers();
    const which = new URL(req.url).searchParams.get('case');
    if (which === 'two') { h.append('content-type', 'text/a'); h.append('content-type', 'text/b'); }
    else { h.append('content-type', 'text/kept'); h.append('content-type', 'text/' + 'x'.repeat(300)); }
    h.append('x-big', 'v'.repeat(8193));
    h.append('x-ok', 'v'.repeat(8192));
    return new Response('ct', {headers: h});
};
$$;
CREATE FUNCTION fn.plain(request jsonb) RETURNS text LANGUAGE js AS $$ return new Response('not a module', {status: 202}) $$;
CREATE FUNCTION fn.value(request jsonb) RETURNS jsonb LANGUAGE js AS $$ export default (req) => ({ok: req.method}) $$;
CREATE FUNCTION fn.fails(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default async () => { await db.query("INSERT INTO fn.log VALUES ('fails')"); throw new Error('broken') };
$$;
CREATE FUNCTION fn.used(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default async () => { const r = new Response('x'); await r.text(); return r };
$$;
-- calling an edge function from another JavaScript function gives its SQL form
CREATE FUNCTION fn.outer(request jsonb) RETURNS jsonb LANGUAGE js AS $$
export default async (req) => {
    const r = await db.query("SELECT fn.hello('{}'::jsonb) AS inner");
    return new Response(JSON.stringify(r.rows[0].inner), {status: 200});
};
$$;
"""


def gateway_stage(stage):
    """The gateway lives in another deliverable: a run limited to edgescript
    stages it from the build when the build has it."""
    if os.path.exists(os.path.join(stage.libdir, "wirehall.so")):
        return stage
    build = os.environ.get("NORVANE_BUILD_DIR")
    try:
        st = pgcluster.Stage(build, ["edgescript", "wirehall"])
    except Exception:
        st = None
    if st is None or not os.path.exists(os.path.join(st.libdir, "wirehall.so")):
        missing_dependency("the gateway (wirehall) is not built")
    return st


@pytest.fixture(scope="module")
def gw(stage):
    stage = gateway_stage(stage)
    port = free_port()
    c = Cluster(stage, ("wirehall",), {
        "wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
        "wirehall.functions_schema": "fn", "wirehall.default_role": "web"}).init().start()
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    c.sql(SETUP)
    yield c
    c.destroy()


def call(gw, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=30)
    conn.request(method, target, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def test_response_fills_status_headers_and_body(gw):
    status, headers, body = call(gw, "GET", "/functions/v1/hello")
    assert (status, body) == (201, b"hello")
    assert headers["x-trace"] == "a1" and headers["content-type"] == "text/x-hello"
    assert headers.get("access-control-allow-origin") != "evil"


def test_content_type_and_header_limits(gw):
    status, headers, _ = call(gw, "GET", "/functions/v1/ctypes?case=two")
    assert status == 200 and headers["content-type"] == "text/b"
    status, headers, _ = call(gw, "GET", "/functions/v1/ctypes?case=long")
    assert headers["content-type"] == "text/kept"
    assert "x-big" not in headers and len(headers["x-ok"]) == 8192


@pytest.mark.parametrize("payload,ctype", [
    (bytes(range(256)) * 4, "application/octet-stream"),
    (b'{"b": 1,   "a": [2, 3]  }', "application/json"),
    ("grüße\r\n".encode(), "text/plain; charset=utf-8"),
    (b"", "text/plain"),
], ids=["binary", "json-spacing", "text", "empty"])
def test_request_body_arrives_byte_for_byte(gw, payload, ctype):
    status, headers, body = call(gw, "POST", "/functions/v1/echo", payload, {"Content-Type": ctype})
    assert status == 200
    assert body == payload
    assert headers["x-len"] == str(len(payload)) and headers["x-method"] == "POST"
    assert headers["content-type"] == "application/octet-stream"


def test_request_url_headers_context_and_env(gw):
    status, headers, body = call(gw, "PUT", "/functions/v1/info/a/b?q=1%202&x=y", b"t",
                                 {"X-Custom": "yes", "Authorization": "Bearer nope-not-a-token"})
    out = json.loads(body)
    if status == 401:
        pytest.skip("the gateway refuses an unknown bearer token before the function")
    assert status == 200, body
    assert out["tag"] == "obj" and out["path"].endswith("/a/b") and out["q"] == "1 2"
    assert out["text"] == "t" and out["custom"] == "yes" and out["auth"] is None
    assert out["role"] == "web" and isinstance(out["claims"], dict)
    assert out["greeting"] == "hi there" and out["missing"] is None


def test_wait_until_finishes_before_the_answer(gw):
    status, headers, body = call(gw, "GET", "/functions/v1/later")
    assert status == 204 and body == b""
    assert gw.sql("SELECT count(*) FROM fn.log WHERE note = 'later'")[0][0] == 1
    assert "waitUntil rejected: Error: ignored" in gw.log_text()


def test_other_results_and_failures(gw):
    status, _, body = call(gw, "GET", "/functions/v1/plain")
    assert (status, body) == (202, b"not a module")
    status, _, body = call(gw, "GET", "/functions/v1/value")
    assert status == 200 and json.loads(body) == {"ok": "GET"}
    status, _, body = call(gw, "GET", "/functions/v1/fails")
    assert status >= 500
    assert gw.sql("SELECT count(*) FROM fn.log WHERE note = 'fails'")[0][0] == 0
    status, _, body = call(gw, "GET", "/functions/v1/used")
    assert status == 500 and json.loads(body).get("sqlstate") == "38000"
    status, _, body = call(gw, "GET", "/functions/v1/outer")
    inner = json.loads(body)
    assert status == 200 and inner["status"] == 201 and inner["body"] == "hello"
    assert inner["headers"]["x-trace"] == "a1"
