"""The worker remembers catalog facts and statement plans between requests.
DDL committed between two requests must change the second answer exactly as
it would without anything remembered: each case warms one worker's memory
with its requests, runs DDL, then expects the answers a fresh catalog gives."""
import http.client
import json

import pytest

from httpwire import gateway

CONF = {
    "wirehall.rest_schemas": "api",
    "wirehall.default_role": "anon",
    # one worker: the request after the DDL meets the memory the first one left
    "wirehall.workers": 1,
}


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, CONF)
    try:
        c.sql("CREATE ROLE anon NOLOGIN; CREATE SCHEMA api; GRANT USAGE ON SCHEMA api TO anon; "
              "ALTER DEFAULT PRIVILEGES IN SCHEMA api GRANT SELECT, INSERT ON TABLES TO anon;")
        yield c
    finally:
        c.destroy()


def send(c, method, target, body=None):
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
    try:
        conn.request(method, "/rest/v1" + target,
                     body=json.dumps(body) if body is not None else None, headers=hdrs)
        r = conn.getresponse()
        data = r.read()
        return r.status, json.loads(data) if data else None
    finally:
        conn.close()


def answer(status, body):
    """What a case expects: the status and the body, or for an error its code."""
    return status, body


def code(status, sqlstate):
    return status, {"code": sqlstate}


# (id, setup, requests, ddl, answers before, answers after); requests are
# (method, target, body); error bodies compare by their code only.
CASES = [
    ("add-column",
     "CREATE TABLE api.t_add (id int PRIMARY KEY, a text); INSERT INTO api.t_add VALUES (1, 'x');",
     [("GET", "/t_add?select=id,b", None), ("GET", "/t_add", None)],
     "ALTER TABLE api.t_add ADD COLUMN b int DEFAULT 5",
     [code(400, "42703"), answer(200, [{"id": 1, "a": "x"}])],
     [answer(200, [{"id": 1, "b": 5}]), answer(200, [{"id": 1, "a": "x", "b": 5}])]),
    ("drop-column",
     "CREATE TABLE api.t_drop (id int PRIMARY KEY, a text, b int); "
     "INSERT INTO api.t_drop VALUES (1, 'x', 2);",
     [("GET", "/t_drop?select=id,a&a=eq.x", None), ("GET", "/t_drop", None)],
     "ALTER TABLE api.t_drop DROP COLUMN a",
     [answer(200, [{"id": 1, "a": "x"}]), answer(200, [{"id": 1, "a": "x", "b": 2}])],
     [code(400, "42703"), answer(200, [{"id": 1, "b": 2}])]),
    ("column-type",
     "CREATE TABLE api.t_type (id int PRIMARY KEY, v int); INSERT INTO api.t_type VALUES (1, 7);",
     [("GET", "/t_type?v=eq.7", None), ("GET", "/t_type?v=eq.seven", None)],
     "ALTER TABLE api.t_type ALTER COLUMN v TYPE text; UPDATE api.t_type SET v = 'seven'",
     [answer(200, [{"id": 1, "v": 7}]), code(400, "22P02")],
     [answer(200, []), answer(200, [{"id": 1, "v": "seven"}])]),
    ("new-foreign-key",
     "CREATE TABLE api.fk_parent (id int PRIMARY KEY, name text); "
     "CREATE TABLE api.fk_child (id int PRIMARY KEY, parent_id int); "
     "INSERT INTO api.fk_parent VALUES (1, 'p'); INSERT INTO api.fk_child VALUES (10, 1);",
     [("GET", "/fk_child?select=id,fk_parent(name)", None)],
     "ALTER TABLE api.fk_child ADD FOREIGN KEY (parent_id) REFERENCES api.fk_parent (id)",
     [code(400, "DAPI200")],
     [answer(200, [{"id": 10, "fk_parent": {"name": "p"}}])]),
    ("new-primary-key",
     "CREATE TABLE api.t_pk (id int NOT NULL, v text); INSERT INTO api.t_pk VALUES (1, 'a'); "
     "GRANT UPDATE ON api.t_pk TO anon;",
     [("PUT", "/t_pk?id=eq.1", {"id": 1, "v": "b"})],
     "ALTER TABLE api.t_pk ADD PRIMARY KEY (id)",
     [code(405, "DAPI105")],
     [answer(204, None)]),
    ("changed-grant",
     "CREATE TABLE api.t_grant (id int PRIMARY KEY); INSERT INTO api.t_grant VALUES (1);",
     [("GET", "/t_grant", None)],
     "REVOKE SELECT ON api.t_grant FROM anon",
     [answer(200, [{"id": 1}])],
     [code(401, "42501")]),
    ("replaced-function",
     "CREATE FUNCTION api.f_repl(a int) RETURNS int LANGUAGE sql AS 'SELECT a + 1';",
     [("GET", "/rpc/f_repl?a=1", None), ("GET", "/rpc/f_repl?b=1", None)],
     "DROP FUNCTION api.f_repl(int); "
     "CREATE FUNCTION api.f_repl(b int) RETURNS text LANGUAGE sql AS 'SELECT (b * 10)::text'",
     [answer(200, 2), code(404, "DAPI202")],
     [code(404, "DAPI202"), answer(200, "10")]),
    ("revoked-function",
     "CREATE FUNCTION api.f_priv() RETURNS int LANGUAGE sql AS 'SELECT 1'; ",
     [("GET", "/rpc/f_priv", None)],
     "REVOKE EXECUTE ON FUNCTION api.f_priv() FROM PUBLIC",
     [answer(200, 1)],
     [code(401, "42501")]),
    ("renamed-relation",
     "CREATE TABLE api.t_old (id int PRIMARY KEY); INSERT INTO api.t_old VALUES (3);",
     [("GET", "/t_old?id=eq.3", None), ("GET", "/t_new?id=eq.3", None)],
     "ALTER TABLE api.t_old RENAME TO t_new",
     [answer(200, [{"id": 3}]), code(404, "DAPI205")],
     [code(404, "DAPI205"), answer(200, [{"id": 3}])]),
]


def check(got, want):
    status, body = got
    wstatus, wbody = want
    assert status == wstatus, got
    if isinstance(wbody, dict) and list(wbody) == ["code"]:
        assert isinstance(body, dict) and body.get("code") == wbody["code"], got
    else:
        assert body == wbody, got


@pytest.mark.parametrize("setup,requests,ddl,before,after",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ddl_between_requests(gw, setup, requests, ddl, before, after):
    gw.sql(setup)
    # twice: the second round is answered from what the first one left
    for _ in range(2):
        for (method, target, body), want in zip(requests, before):
            check(send(gw, method, target, body), want)
    gw.sql(ddl)
    for (method, target, body), want in zip(requests, after):
        check(send(gw, method, target, body), want)


def test_default_follows_ddl(gw):
    """A missing column takes the default the catalog has now."""
    gw.sql("CREATE TABLE api.t_dflt (id int PRIMARY KEY, v text DEFAULT 'one')")
    hdr = {"Content-Type": "application/json", "Prefer": "missing=default,return=representation"}

    def post(i):
        conn = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=30)
        try:
            conn.request("POST", "/rest/v1/t_dflt?columns=id,v", body=json.dumps([{"id": i}]),
                         headers=hdr)
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    assert post(1) == (201, [{"id": 1, "v": "one"}])
    assert post(2) == (201, [{"id": 2, "v": "one"}])
    gw.sql("ALTER TABLE api.t_dflt ALTER COLUMN v SET DEFAULT 'two'")
    assert post(3) == (201, [{"id": 3, "v": "two"}])


def post_rows(c, target, rows, prefer):
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
    try:
        conn.request("POST", "/rest/v1" + target, body=json.dumps(rows),
                     headers={"Content-Type": "application/json", "Prefer": prefer})
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


# A default names its sequence; the sequence is another relation, whose own
# change (rename, new schema) alters the default's text.
SEQUENCE_CASES = [
    ("serial-default", "t_ser",
     "CREATE SCHEMA seqs; GRANT USAGE ON SCHEMA seqs TO anon; CREATE SEQUENCE api.t_ser_s; "
     "CREATE TABLE api.t_ser (id int PRIMARY KEY, n bigint DEFAULT pg_catalog.nextval('api.t_ser_s')); "
     "GRANT USAGE ON SEQUENCE api.t_ser_s TO anon;",
     "ALTER SEQUENCE api.t_ser_s SET SCHEMA seqs"),
    ("identity", "t_ident",
     "CREATE TABLE api.t_ident (id int PRIMARY KEY, n bigint GENERATED BY DEFAULT AS IDENTITY); "
     "GRANT USAGE ON SEQUENCE api.t_ident_n_seq TO anon;",
     "ALTER SEQUENCE api.t_ident_n_seq RENAME TO t_ident_n_seq2"),
]


@pytest.mark.parametrize("rel,setup,ddl", [c[1:] for c in SEQUENCE_CASES],
                         ids=[c[0] for c in SEQUENCE_CASES])
def test_default_follows_its_sequence(gw, rel, setup, ddl):
    gw.sql(setup)
    prefer = "missing=default,return=representation"
    target = f"/{rel}?columns=id,n"
    assert post_rows(gw, target, [{"id": 1}], prefer) == (201, [{"id": 1, "n": 1}])
    assert post_rows(gw, target, [{"id": 2}], prefer) == (201, [{"id": 2, "n": 2}])
    gw.sql(ddl)
    assert post_rows(gw, target, [{"id": 3}], prefer) == (201, [{"id": 3, "n": 3}])


def test_upsert_targets_the_key_without_its_included_columns(gw):
    """INCLUDE columns ride along in the key's index but are not the key."""
    gw.sql("CREATE TABLE api.t_incl (id int, v text, PRIMARY KEY (id) INCLUDE (v)); "
           "GRANT UPDATE ON api.t_incl TO anon; INSERT INTO api.t_incl VALUES (1, 'a');")
    prefer = "resolution=merge-duplicates,return=representation"
    assert post_rows(gw, "/t_incl", [{"id": 1, "v": "b"}, {"id": 2, "v": "c"}], prefer) == \
        (201, [{"id": 1, "v": "b"}, {"id": 2, "v": "c"}])
