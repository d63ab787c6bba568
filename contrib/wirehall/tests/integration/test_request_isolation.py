"""Every request shares the worker's one session: what a request changes or
takes there must end with it, nothing it does may end the session, and what
SQL sets on a response must not break the connection's framing."""
import json
import time

import pytest

from httpwire import Conn, gateway, request, worker_pid

SETUP = r"""
CREATE ROLE web;
CREATE ROLE other;
CREATE ROLE limited;
ALTER ROLE limited SET statement_timeout = '200ms';
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO web, other, limited;
CREATE TABLE api.items (id int PRIMARY KEY, note text);
INSERT INTO api.items VALUES (1, 'shared');
GRANT SELECT ON api.items TO web, other;
ALTER TABLE api.items ENABLE ROW LEVEL SECURITY;
CREATE POLICY only_one ON api.items USING (id = 1);

CREATE FUNCTION api.leave(stmt text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE stmt;
    RETURN 'done';
END $$;
CREATE FUNCTION api.setting(name text) RETURNS text LANGUAGE sql
    AS 'SELECT pg_catalog.current_setting(name)';
CREATE FUNCTION api.temp_items() RETURNS text LANGUAGE sql
    AS 'SELECT pg_catalog.to_regclass(''items'')::text';
CREATE FUNCTION api.slow_with_timeout() RETURNS text LANGUAGE sql
    SET transaction_timeout = '20ms'
    AS 'SELECT pg_catalog.pg_sleep(0.3)::text';
CREATE SEQUENCE api.tick;
GRANT USAGE ON SEQUENCE api.tick TO web, other;
CREATE FUNCTION api.draw() RETURNS float8 LANGUAGE sql AS 'SELECT pg_catalog.random()';
CREATE FUNCTION api.last() RETURNS bigint LANGUAGE sql AS 'SELECT pg_catalog.lastval()';
CREATE FUNCTION api.slow_limited() RETURNS text LANGUAGE sql
    SET statement_timeout = '200ms'
    AS 'SELECT pg_catalog.pg_sleep(3)::text';
CREATE FUNCTION api.fail_exiting() RETURNS int LANGUAGE sql
    SET exit_on_error = on
    AS 'SELECT 1/0';
-- every setting a request may change, set to a value that arms it, then an
-- error: none of them may turn the request's end into the session's
CREATE FUNCTION api.walk_settings() RETURNS int LANGUAGE plpgsql AS $$
DECLARE
    r record;
BEGIN
    FOR r IN SELECT name, vartype, min_val FROM pg_catalog.pg_settings
             WHERE context = 'user' AND vartype IN ('bool', 'integer', 'real')
               AND name <> 'statement_timeout'   -- bounds the request itself, tested apart
             ORDER BY name
    LOOP
        BEGIN
            PERFORM pg_catalog.set_config(r.name,
                CASE WHEN r.vartype = 'bool' THEN 'on'
                     WHEN r.min_val::float8 <= 1 THEN '1' ELSE r.min_val END, false);
        EXCEPTION WHEN others THEN NULL;
        END;
    END LOOP;
    PERFORM pg_catalog.pg_sleep(0.1);
    RETURN 1/0;
END $$;
CREATE FUNCTION api.status(st int, hdrs text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_catalog.set_config('response.status', st::text, true);
    PERFORM pg_catalog.set_config('response.headers', hdrs, true);
    RETURN 'some body bytes';
END $$;
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.rpc_schemas": "api", "wirehall.rest_schemas": "api",
                        "wirehall.default_role": "web",
                        "wirehall.allowed_roles": "other, limited"})
    c.sql(SETUP)
    yield c
    c.destroy()


def rpc(port, fname, args, role=None, conn=None):
    body = json.dumps(args).encode()
    extra = b"X-PG-Role: %s\r\n" % role.encode() if role else b""
    raw = (b"POST /rpc/%s HTTP/1.1\r\nHost: t\r\n%sContent-Length: %d\r\n\r\n"
           % (fname.encode(), extra, len(body)) + body)
    if conn is None:
        return request(port, raw)
    conn.send(raw)
    return conn.read_response()


# (what the first request leaves behind, how a later request of another role
#  reads it: a setting, or None when the statement itself must be refused)
LEAKS = [
    ("set_config session", "SELECT pg_catalog.set_config('search_path', 'pg_catalog', false)",
     "search_path"),
    ("SET", "SET TimeZone = 'Pacific/Chatham'", "TimeZone"),
    ("SET row_security", "SET row_security = off", "row_security"),
    ("SET SESSION CHARACTERISTICS",
     "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE",
     "default_transaction_isolation"),
    ("SET SESSION CHARACTERISTICS read only",
     "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", "default_transaction_read_only"),
    ("work_mem", "SELECT pg_catalog.set_config('work_mem', '77MB', false)", "work_mem"),
    ("statement_timeout", "SET statement_timeout = '1h'", "statement_timeout"),
]


@pytest.mark.parametrize("stmt, setting", [c[1:] for c in LEAKS], ids=[c[0] for c in LEAKS])
def test_session_settings_end_with_the_request(gw, stmt, setting):
    before = json.loads(rpc(gw.http_port, "setting", {"name": setting}, "other").body)
    resp = rpc(gw.http_port, "leave", {"stmt": stmt})
    assert resp.status == 200, resp.body
    after = json.loads(rpc(gw.http_port, "setting", {"name": setting}, "other").body)
    assert after == before


# session objects a request must not leave in the shared session
REFUSED = [
    ("temporary table", "CREATE TEMP TABLE items (id int)"),
    ("prepared statement", "PREPARE p AS SELECT 1"),
    ("LISTEN", "LISTEN chan"),
    ("temporary table named in pg_temp", "CREATE TABLE pg_temp.items (id int)"),
    ("temporary view", "CREATE TEMP VIEW items AS SELECT 2 AS id"),
    ("temporary table from a DO block",
     "DO $d$ BEGIN CREATE TEMP TABLE items (id int); END $d$"),
    ("held cursor", "DECLARE c CURSOR WITH HOLD FOR SELECT 1"),
    ("SET ROLE", "SET ROLE other"),
    ("session authorization", "SET SESSION AUTHORIZATION other"),
    ("transaction_timeout", "SELECT pg_catalog.set_config('transaction_timeout', '100', false)"),
    ("exit_on_error", "SELECT pg_catalog.set_config('exit_on_error', 'on', false)"),
]


@pytest.mark.parametrize("stmt", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_session_objects_are_refused(gw, stmt):
    resp = rpc(gw.http_port, "leave", {"stmt": stmt})
    assert resp.status >= 400, resp.body
    # no temporary table shadows api.items for the next caller
    assert json.loads(rpc(gw.http_port, "temp_items", {}, "other").body) is None


# temporary objects the restricted operation lets a request make; named like
# a type the worker casts to, a domain would run its check in the worker's
# next statement
TEMPORARY = [
    ("domain", "CREATE DOMAIN pg_temp.text AS pg_catalog.text CHECK (VALUE IS NOT NULL)"),
    ("function", "CREATE FUNCTION pg_temp.f() RETURNS int LANGUAGE sql AS 'SELECT 1'"),
]


@pytest.mark.parametrize("stmt", [c[1] for c in TEMPORARY], ids=[c[0] for c in TEMPORARY])
def test_temporary_objects_end_with_the_request(gw, stmt):
    resp = rpc(gw.http_port, "leave", {"stmt": stmt})
    assert resp.status == 200, resp.body
    assert gw.sql("""
        SELECT t.typname::text FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
         WHERE n.nspname LIKE 'pg\\_temp\\_%'
        UNION ALL
        SELECT p.proname::text FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
         WHERE n.nspname LIKE 'pg\\_temp\\_%'""") == []


def test_a_seed_ends_with_the_request(gw):
    """random() after setseed() is known in advance; the next caller's is not."""
    known = gw.sql("SELECT setseed(0.25); SELECT random()")[0][0]
    k = Conn(gw.http_port)     # one connection: both requests reach one worker
    try:
        assert rpc(gw.http_port, "leave", {"stmt": "SELECT pg_catalog.setseed(0.25)"},
                   conn=k).status == 200
        got = json.loads(rpc(gw.http_port, "draw", {}, "other", conn=k).body)
    finally:
        k.close()
    assert got != known


def test_lastval_ends_with_the_request(gw):
    resp = rpc(gw.http_port, "leave", {"stmt": "SELECT pg_catalog.nextval('api.tick')"})
    assert resp.status == 200
    resp = rpc(gw.http_port, "last", {}, "other")
    assert resp.status >= 400 and b"55000" in resp.body, resp.body


def test_advisory_locks_end_with_the_request(gw):
    resp = rpc(gw.http_port, "leave", {"stmt": "SELECT pg_catalog.pg_advisory_lock(4242)"})
    assert resp.status == 200
    assert gw.sql("SELECT pg_catalog.pg_try_advisory_lock(4242)")[0][0] is True


def test_transaction_timeout_does_not_end_the_worker(gw):
    pid = worker_pid(gw)
    resp = rpc(gw.http_port, "slow_with_timeout", {})
    assert resp.status >= 400
    assert worker_pid(gw) == pid
    assert rpc(gw.http_port, "setting", {"name": "transaction_timeout"}).status == 200


# (function, its error's SQLSTATE): an error after a setting that would end
# the session answers as an error, and the worker serves on
FATAL_SETTINGS = [
    ("fail_exiting", "22023"),
    ("walk_settings", "22012"),
]


@pytest.mark.parametrize("fname, code", FATAL_SETTINGS, ids=[c[0] for c in FATAL_SETTINGS])
def test_no_setting_turns_an_error_fatal(gw, fname, code):
    pid = worker_pid(gw)
    resp = rpc(gw.http_port, fname, {})
    assert resp.status >= 400 and code.encode() in resp.body, resp.body
    assert worker_pid(gw) == pid
    assert rpc(gw.http_port, "setting", {"name": "exit_on_error"}, "other").body == b'"off"'


# a request is bounded by statement_timeout however it is set, and answers
# 57014's status; the next request is not cancelled by it
LIMITED = [
    ("function SET", "slow_limited", {}),
    ("SET LOCAL", "leave", {"stmt": "SET LOCAL statement_timeout = 200; SELECT pg_catalog.pg_sleep(3)"}),
    ("set_config", "leave", {"stmt": "SELECT pg_catalog.set_config('statement_timeout', '200', true), "
                                     "pg_catalog.pg_sleep(3)"}),
]


@pytest.mark.parametrize("fname, args", [c[1:] for c in LIMITED], ids=[c[0] for c in LIMITED])
def test_statement_timeout_bounds_a_request(gw, fname, args):
    resp = rpc(gw.http_port, fname, args)
    assert resp.status == 503 and b"57014" in resp.body, resp.body
    resp = rpc(gw.http_port, "leave", {"stmt": "SELECT pg_catalog.pg_sleep(0.4)"})
    assert resp.status == 200, resp.body


def test_statement_timeout_of_the_request_role(gw):
    resp = rpc(gw.http_port, "leave", {"stmt": "SELECT pg_catalog.pg_sleep(3)"}, "limited")
    assert resp.status == 503 and b"57014" in resp.body, resp.body
    resp = rpc(gw.http_port, "leave", {"stmt": "SELECT pg_catalog.pg_sleep(0.4)"})
    assert resp.status == 200, resp.body


# what ALTER ROLE [IN DATABASE] SET and RESET make of the role's limit, each
# step after the role's limit was already read for an earlier request
ROLE_STEPS = [
    ("ALTER ROLE other SET statement_timeout = '100ms'", 503),
    ("ALTER ROLE other IN DATABASE postgres SET statement_timeout = '5s'", 200),
    ("ALTER ROLE other IN DATABASE postgres RESET statement_timeout", 503),
    ("ALTER ROLE other RESET statement_timeout", 200),
]


def test_statement_timeout_follows_alter_role(gw):
    nap = {"stmt": "SELECT pg_catalog.pg_sleep(0.3)"}
    try:
        assert rpc(gw.http_port, "leave", nap, "other").status == 200
        for stmt, want in ROLE_STEPS:
            gw.sql(stmt)
            # a new connection each time, so that several workers answer
            for _ in range(3):
                resp = rpc(gw.http_port, "leave", nap, "other")
                assert resp.status == want, (stmt, resp.body)
                assert want == 200 or b"57014" in resp.body, resp.body
    finally:
        gw.sql("ALTER ROLE other RESET ALL; ALTER ROLE other IN DATABASE postgres RESET ALL")


def test_worker_reports_table_statistics(gw):
    gw.sql("CREATE TABLE api.counted (v int); GRANT INSERT ON api.counted TO web;"
           "CREATE FUNCTION api.add(n int) RETURNS int LANGUAGE sql "
           "AS 'INSERT INTO api.counted SELECT g FROM generate_series(1, n) g RETURNING 1';")
    assert rpc(gw.http_port, "add", {"n": 25}).status == 200
    # reported by the worker on its own, with no further traffic
    deadline = time.monotonic() + 30
    while True:
        n = gw.sql("SELECT n_tup_ins FROM pg_stat_user_tables WHERE relname = 'counted'")[0][0]
        if n == 25 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert n == 25


def rest_status(conn, status, hdrs="[]"):
    q = "/rest/v1/rpc/status?st=%d&hdrs=%s" % (status, hdrs.replace(" ", "%20"))
    conn.send(b"GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % q.encode())
    return conn.read_response()


@pytest.mark.parametrize("status", [204, 304])
def test_bodiless_statuses_from_sql_keep_the_connection_in_step(gw, status):
    c = Conn(gw.http_port)
    try:
        resp = rest_status(c, status)
        assert resp.status == status
        assert resp.header("content-length") is None
        # the body bytes were not sent: the next answer parses from its first byte
        nxt = rest_status(c, 200)
        assert nxt.status == 200 and nxt.body == b'"some body bytes"'
    finally:
        c.close()


@pytest.mark.parametrize("status", [100, 101, 103])
def test_informational_status_from_sql_is_refused(gw, status):
    c = Conn(gw.http_port)
    try:
        resp = rest_status(c, status)
        assert resp.status == 500
        assert rest_status(c, 200).status == 200
    finally:
        c.close()


def test_framing_headers_from_sql_are_dropped(gw):
    hdrs = json.dumps([{"Content-Length": "0"}, {"Transfer-Encoding": "chunked"},
                       {"Connection": "close"}, {"Keep-Alive": "timeout=1"}, {"X-Kept": "yes"}])
    c = Conn(gw.http_port)
    try:
        resp = rest_status(c, 200, hdrs)
        assert resp.header("x-kept") == "yes"
        assert resp.all("content-length") == [str(len(resp.body))]
        assert resp.header("transfer-encoding") is None
        assert resp.all("connection") == ["keep-alive"]
        assert len(resp.all("keep-alive")) == 1
        assert rest_status(c, 200).status == 200
    finally:
        c.close()
