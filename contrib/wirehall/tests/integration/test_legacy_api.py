"""The legacy table API under /api/ over HTTP: tables of (method, path,
body, headers) to (status, body) against a fixture schema, the table's state
after writes, hostile table names, keys, values and row identifiers, and
the answers that depend on settings."""
import http.client
import json

import psycopg2
import pytest

from httpwire import gateway, request
from pgcluster import free_port

CONF = {"wirehall.default_role": "web", "wirehall.schema": "app",
        "wirehall.allowed_roles": "reader"}

SCHEMA = """
CREATE ROLE web;
CREATE ROLE reader;
CREATE SCHEMA app;
GRANT USAGE ON SCHEMA app TO web, reader;
CREATE TABLE app.items (id int PRIMARY KEY, name text, qty int DEFAULT 0);
CREATE TABLE app.many (id int PRIMARY KEY);
CREATE TABLE app.empty (id int PRIMARY KEY);
CREATE TABLE app.nokey (a int, b text);
CREATE TABLE app.pair (a int, b int, note text, PRIMARY KEY (a, b));
CREATE TABLE app.tags (tag text PRIMARY KEY, note text);
CREATE TABLE app."Mixed" (id int PRIMARY KEY);
CREATE TABLE app.odd (id int PRIMARY KEY, "we""ird" text, "select" text);
CREATE TABLE app.audit (id int PRIMARY KEY, who text DEFAULT current_user);
CREATE TABLE app.secret (id int PRIMARY KEY);
CREATE TABLE public.elsewhere (id int PRIMARY KEY);
GRANT ALL ON ALL TABLES IN SCHEMA app TO web;
REVOKE ALL ON app.secret FROM web;
GRANT SELECT ON ALL TABLES IN SCHEMA app TO reader;
GRANT ALL ON public.elsewhere TO web;
CREATE TABLE app.dropbox (id int PRIMARY KEY);
GRANT INSERT ON app.dropbox TO web;
"""

RESET = """
TRUNCATE app.items, app.many, app.empty, app.nokey, app.pair, app.tags, app."Mixed",
         app.odd, app.audit, app.secret, public.elsewhere;
INSERT INTO app.items VALUES (1, 'one', 1), (2, 'two', 2), (3, 'three', 3);
INSERT INTO app.many SELECT generate_series(1, 150);
INSERT INTO app.nokey VALUES (1, 'x');
INSERT INTO app.pair VALUES (1, 1, 'a'), (1, 2, 'b'), (2, 1, 'c');
INSERT INTO app.tags VALUES ('a', 'first'), ('it''s', 'quoted'), ('back\\slash', 'escaped');
INSERT INTO app."Mixed" VALUES (7);
INSERT INTO public.elsewhere VALUES (1);
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, CONF)
    try:
        c.sql(SCHEMA)
        yield c
    finally:
        c.destroy()


@pytest.fixture
def app(gw):
    gw.sql(RESET)
    return gw


def call(port, method, path, body=None, headers=None):
    """Exact request bytes: paths go out as written, quotes included."""
    head = b"%s %s HTTP/1.1\r\nHost: t\r\n" % (method.encode(), path.encode("latin-1"))
    for k, v in (headers or {}).items():
        head += b"%s: %s\r\n" % (k.encode(), v.encode())
    if body is not None:
        head += b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    resp = request(port, head + b"\r\n" + (body or b""), head_request=(method == "HEAD"))
    return resp.status, resp


def error(message):
    return {"error": message}


ERR500 = error("internal server error")

READS = [
    # (method, path, status, body)
    ("GET", "/api/items", 200,
     [{"id": 1, "name": "one", "qty": 1}, {"id": 2, "name": "two", "qty": 2},
      {"id": 3, "name": "three", "qty": 3}]),
    ("GET", "/api/items/2", 200, {"id": 2, "name": "two", "qty": 2}),
    ("GET", "/api/items/2/", 200, {"id": 2, "name": "two", "qty": 2}),
    ("GET", "/api/items/9", 404, error("row not found")),
    ("GET", "/api/items/abc", 500, ERR500),
    ("GET", "/api/many", 200, [{"id": i} for i in range(1, 101)]),
    ("GET", "/api/empty", 200, []),
    ("GET", "/api/empty/", 200, []),
    ("GET", "/api/nokey", 200, [{"a": 1, "b": "x"}]),
    ("GET", "/api/nokey/1", 400, error("table has no primary key")),
    # a row identifier names one row only under a key of one column
    ("GET", "/api/pair/1", 400, error("table has no primary key")),
    ("GET", "/api/Mixed", 200, [{"id": 7}]),
    ("GET", "/api/mixed", 404, error("table not found")),
    ("GET", "/api/elsewhere", 404, error("table not found")),
    ("GET", "/api/pg_class", 404, error("table not found")),
    # a missing privilege is the client's answer: 401 for the default role
    ("GET", "/api/secret", 401, error("permission denied")),
    ("GET", "/api/dropbox", 401, error("permission denied")),
    ("GET", "/api/", 400, error("table name is required in path")),
    ("GET", "/api//1", 400, error("invalid table name")),
    ("GET", "/api/" + "a" * 64, 400, error("invalid table name")),
    ("GET", "/api/" + "a" * 63, 404, error("table not found")),
    ("GET", "/api/a-b", 400, error("invalid table name: only alphanumeric and underscore allowed")),
    ("GET", "/api/items;DELETE", 400,
     error("invalid table name: only alphanumeric and underscore allowed")),
    ("GET", "/api/items\"", 400, error("invalid table name: only alphanumeric and underscore allowed")),
    ("GET", "/api/tags/it's", 200, {"tag": "it's", "note": "quoted"}),
    ("GET", "/api/tags/back\\slash", 200, {"tag": "back\\slash", "note": "escaped"}),
    ("GET", "/api/tags/x'or'1'='1", 404, error("row not found")),
    ("GET", "/api/tags/a'||'", 404, error("row not found")),
    ("GET", "/api/items/1'--", 500, ERR500),
    ("GET", "/nowhere", 404, error("path must start with /api/")),
    ("GET", "/rest/v1x", 404, error("path must start with /api/")),
    ("get", "/api/items", 405, error("method not allowed")),
    ("TRACE", "/api/items", 405, error("method not allowed")),
    ("HEAD", "/api/items", 405, None),
]


@pytest.mark.parametrize("method, path, status, body", READS,
                         ids=[f"{m} {p[:40]}" for m, p, _, _ in READS])
def test_reads(app, method, path, status, body):
    got, resp = call(app.http_port, method, path)
    assert got == status, resp.body
    assert resp.header("content-type") == "application/json"
    if body is None:
        assert resp.body == b"" and int(resp.header("content-length")) > 0
    else:
        assert json.loads(resp.body) == body


ITEMS = [(1, "one", 1), (2, "two", 2), (3, "three", 3)]

# (method, path, body bytes, status, answer, rows of the table afterwards)
WRITES = [
    ("POST", "/api/items", b'{"id": 4, "name": "four"}', 201,
     {"id": 4, "name": "four", "qty": 0}, ("items", ITEMS + [(4, "four", 0)])),
    ("POST", "/api/items", b'{"id": 4, "name": "x\'); DELETE FROM app.items; --"}', 201,
     {"id": 4, "name": "x'); DELETE FROM app.items; --", "qty": 0},
     ("items", ITEMS + [(4, "x'); DELETE FROM app.items; --", 0)])),
    ("POST", "/api/items", b'{"id": 4, "name": "\\\\\'; SELECT 1; --"}', 201,
     {"id": 4, "name": "\\'; SELECT 1; --", "qty": 0},
     ("items", ITEMS + [(4, "\\'; SELECT 1; --", 0)])),
    ("POST", "/api/items", b'{"id": 4, "name\\") SELECT 1, 2; DELETE FROM app.items; --": 1}',
     500, ERR500, ("items", ITEMS)),
    ("POST", "/api/items", b"{}", 400, error("could not parse JSON body keys"), ("items", ITEMS)),
    ("POST", "/api/items", None, 400, error("request body is required for POST"), ("items", ITEMS)),
    ("POST", "/api/items", b"[1, 2]", 500, ERR500, ("items", ITEMS)),
    ("POST", "/api/items", b'{"id": 4', 500, ERR500, ("items", ITEMS)),
    ("POST", "/api/items", b'{"nope": 1}', 500, ERR500, ("items", ITEMS)),
    ("POST", "/api/items", b'{"id": 1, "name": "again"}', 500, ERR500, ("items", ITEMS)),
    ("POST", "/api/items", b'{"id": "four"}', 500, ERR500, ("items", ITEMS)),
    # bytes that are not UTF-8, or a NUL that would cut the body short, are not stored
    ("POST", "/api/items", b'{"id": 4, "name": "\xff\xfe"}', 500, ERR500, ("items", ITEMS)),
    ("POST", "/api/items", b'{"id": 4}\x00{"id": 5}', 500, ERR500, ("items", ITEMS)),
    ("POST", "/api/nokey", b'{"b": "y"}', 201, {"a": None, "b": "y"},
     ("nokey", [(1, "x"), (None, "y")])),
    ("POST", "/api/odd", b'{"id": 1, "we\\"ird": "q", "select": "s"}', 201,
     {"id": 1, "we\"ird": "q", "select": "s"}, ("odd", [(1, "q", "s")])),
    ("POST", "/api/audit", b'{"id": 1}', 201, {"id": 1, "who": "web"}, ("audit", [(1, "web")])),
    ("POST", "/api/secret", b'{"id": 1}', 401, error("permission denied"), ("secret", [])),
    ("PUT", "/api/items/2", b'{"name": "TWO"}', 200, {"id": 2, "name": "TWO", "qty": 2},
     ("items", [(1, "one", 1), (2, "TWO", 2), (3, "three", 3)])),
    # the key column stays where the path says
    ("PATCH", "/api/items/2/", b'{"id": 99, "qty": 7}', 200, {"id": 2, "name": "two", "qty": 7},
     ("items", [(1, "one", 1), (2, "two", 7), (3, "three", 3)])),
    ("PATCH", "/api/items/2", b'{"id": 2}', 400, error("no updatable columns in request body"),
     ("items", ITEMS)),
    ("PATCH", "/api/items", b'{"qty": 1}', 400, error("row ID is required for PUT/PATCH"),
     ("items", ITEMS)),
    ("PATCH", "/api/items/", b'{"qty": 1}', 400, error("row ID is required for PUT/PATCH"),
     ("items", ITEMS)),
    ("PUT", "/api/items/2", None, 400, error("request body is required for PUT/PATCH"),
     ("items", ITEMS)),
    ("PATCH", "/api/items/77", b'{"qty": 1}', 404, error("row not found"), ("items", ITEMS)),
    ("PATCH", "/api/items/2", b'{"qty": "many"}', 500, ERR500, ("items", ITEMS)),
    ("PATCH", "/api/items/2", b'{"qty = 0, name": 1}', 500, ERR500, ("items", ITEMS)),
    ("PATCH", "/api/nokey/1", b'{"b": "z"}', 400, error("table has no primary key"),
     ("nokey", [(1, "x")])),
    ("PATCH", "/api/pair/1", b'{"note": "z"}', 400, error("table has no primary key"),
     ("pair", [(1, 1, "a"), (1, 2, "b"), (2, 1, "c")])),
    ("PATCH", "/api/tags/x'or'1'='1", b'{"note": "hit"}', 404, error("row not found"),
     ("tags", [("a", "first"), ("back\\slash", "escaped"), ("it's", "quoted")])),
    ("PATCH", "/api/tags/it's", b'{"note": "it\'s \\"fine\\""}', 200,
     {"tag": "it's", "note": "it's \"fine\""},
     ("tags", [("a", "first"), ("back\\slash", "escaped"), ("it's", "it's \"fine\"")])),
    ("DELETE", "/api/items/3", None, 200, {"deleted": True},
     ("items", [(1, "one", 1), (2, "two", 2)])),
    ("DELETE", "/api/items/9", None, 404, error("row not found"), ("items", ITEMS)),
    ("DELETE", "/api/items", None, 400, error("row ID is required for DELETE"), ("items", ITEMS)),
    ("DELETE", "/api/nokey/1", None, 400, error("table has no primary key"), ("nokey", [(1, "x")])),
    # with a key of two columns, "1" would name every row whose a or b is 1
    ("DELETE", "/api/pair/1", None, 400, error("table has no primary key"),
     ("pair", [(1, 1, "a"), (1, 2, "b"), (2, 1, "c")])),
    ("DELETE", "/api/tags/x'or'1'='1", None, 404, error("row not found"),
     ("tags", [("a", "first"), ("back\\slash", "escaped"), ("it's", "quoted")])),
    ("DELETE", "/api/tags/back\\slash", None, 200, {"deleted": True},
     ("tags", [("a", "first"), ("it's", "quoted")])),
    ("DELETE", "/api/items/1", None, 500, ERR500, ("items", ITEMS)),
]


@pytest.mark.parametrize("method, path, body, status, answer, after", WRITES,
                         ids=[f"{w[0]} {w[1]} {(w[2] or b'')[:30]!r}" for w in WRITES])
def test_writes(app, method, path, body, status, answer, after):
    if (method, path, status) == ("DELETE", "/api/items/1", 500):
        # a constraint the statement trips over rolls back the whole request
        app.sql("CREATE TABLE app.refs (item int REFERENCES app.items);"
                "INSERT INTO app.refs VALUES (1)")
    try:
        got, resp = call(app.http_port, method, path, body)
        assert (got, json.loads(resp.body)) == (status, answer)
        table, rows = after
        assert app.sql(f"SELECT * FROM app.{table} t ORDER BY t") == rows
    finally:
        app.sql("DROP TABLE IF EXISTS app.refs")


def test_request_role(app):
    port = app.http_port
    reader = {"X-PG-Role": "reader"}
    assert call(port, "GET", "/api/items/1", headers=reader)[0] == 200
    status, resp = call(port, "POST", "/api/items", b'{"id": 9}', reader)
    assert (status, json.loads(resp.body)) == (403, error("permission denied"))
    assert app.sql("SELECT count(*) FROM app.items") == [(3,)]
    status, resp = call(port, "GET", "/api/items", headers={"X-PG-Role": "postgres"})
    assert (status, json.loads(resp.body)) == (
        403, error("role not allowed (see wirehall.allowed_roles)"))
    # the route authenticates before it tells what it serves
    status, resp = call(port, "GET", "/nowhere", headers={"X-PG-Role": "someone"})
    assert status == 403


def test_error_answers_commit(app):
    """An answer with an error status still commits: an API key's use is kept."""
    app.sql("CREATE EXTENSION IF NOT EXISTS wirehall")
    app.sql("DELETE FROM wirehall_api_keys")
    app.sql("INSERT INTO wirehall_api_keys (name, role, key_hash) "
            "VALUES ('t', 'web', sha256(convert_to('wh_legacy', 'UTF8')))")
    status, resp = call(app.http_port, "GET", "/api/nosuch", headers={"apikey": "wh_legacy"})
    assert (status, json.loads(resp.body)) == (404, error("table not found"))
    assert app.sql("SELECT last_used_at IS NOT NULL FROM wirehall_api_keys") == [(True,)]


def test_server_error_is_logged_not_sent(app):
    status, resp = call(app.http_port, "POST", "/api/items", b'{"no_such_column": 1}')
    assert (status, json.loads(resp.body)) == (500, ERR500)
    app.wait_for_log(r'ERROR:  column "no_such_column" of relation "items" does not exist')


def test_connection_survives_answers(app):
    """Keep-alive across success, client error and server error answers."""
    conn = http.client.HTTPConnection("127.0.0.1", app.http_port, timeout=30)
    try:
        for method, path, body, status in [
                ("GET", "/api/items/1", None, 200), ("POST", "/api/items", "[", 500),
                ("GET", "/api/items/9", None, 404), ("POST", "/api/items", '{"id": 5}', 201),
                ("GET", "/api/items/5", None, 200)]:
            conn.request(method, path, body=body)
            r = conn.getresponse()
            r.read()
            assert r.status == status
    finally:
        conn.close()


def test_settings(make_cluster):
    """wirehall.api_token guards the route, and the route authenticates before
    answering 404 for a path it does not serve; wirehall_status tells that a
    token is set, never the token."""
    port = free_port()
    c = make_cluster(preload=("wirehall",), conf={
        "wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
        "wirehall.api_token": "s3cret-token", "wirehall.default_role": "web"})
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    c.sql("CREATE ROLE web; CREATE TABLE t (id int PRIMARY KEY); GRANT ALL ON t TO web;"
          "INSERT INTO t VALUES (1)")
    good = {"Authorization": "Bearer s3cret-token"}
    cases = [
        ("/api/t", {}, 401, error("missing or invalid bearer token")),
        ("/api/t", {"Authorization": "Bearer s3cret-tokex"}, 401,
         error("missing or invalid bearer token")),
        ("/nowhere", {}, 401, error("missing or invalid bearer token")),
        ("/api/t", good, 200, [{"id": 1}]),
        ("/nowhere", good, 404, error("path must start with /api/")),
    ]
    for path, headers, status, body in cases:
        got, resp = call(port, "GET", path, headers=headers)
        assert (got, json.loads(resp.body)) == (status, body), path
        if status == 401:
            assert resp.header("www-authenticate") == "Bearer"

    c.sql("CREATE EXTENSION wirehall")
    status = dict(c.sql("SELECT * FROM wirehall_status()"))
    assert status["api_token"] == "(set)" and status["otlp_token"] == ""
    assert "s3cret" not in json.dumps(status)

    # From SQL the table API runs as wirehall.default_role for the rest of the
    # caller's transaction when the caller may become that role, and as the
    # caller itself otherwise.
    conn = c.connect(autocommit=False)
    try:
        cur = conn.cursor()
        cur.execute("SELECT wirehall_handle('GET', '/api/t/1')")
        assert cur.fetchone() == ('{"id":1}',)
        cur.execute("SELECT current_user")
        assert cur.fetchone() == ("web",)
        conn.rollback()
        cur.execute("SELECT current_user")
        assert cur.fetchone() == ("postgres",)
    finally:
        conn.close()
    c.sql("CREATE ROLE outsider LOGIN")
    with pytest.raises(psycopg2.errors.InsufficientPrivilege, match="permission denied for table t"):
        c.sql("SELECT wirehall_handle('GET', '/api/t')", user="outsider")
    c.sql("GRANT SELECT ON t TO outsider")
    assert c.sql("SELECT wirehall_handle('GET', '/api/t/1'), current_user", user="outsider") == [
        ('{"id":1}', "outsider")]

    c.set_conf({"wirehall.default_role": "", "wirehall.api_token": ""})
    c.reload()
    c.wait_for_log(r"wirehall: configuration reloaded")
    got, resp = call(port, "GET", "/nowhere")
    assert (got, json.loads(resp.body)) == (
        403, error("table API disabled: set wirehall.default_role or use an API key"))
