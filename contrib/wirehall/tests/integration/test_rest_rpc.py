"""/rest/v1/rpc/<name> end to end: a client on loopback against the functions
in rest_rpc_fixture.sql. One table of (method, target, headers, body, caller)
to (status, headers, body), then the calls whose effects outlive them."""
import functools
import http.client
import json

import pytest

from httpwire import NULL, call, err, fixture_gateway, hs256_token, rest_conf

SECRET = "wirehall-rest-rpc-secret-0123456789abcdef"
# the function API at /rpc serves its own schema, so its catalog changes
# below leave the data API's fixture alone
CONF = dict(rest_conf(SECRET), **{"wirehall.rpc_schemas": "legacy"})
token = functools.partial(hs256_token, SECRET)


@pytest.fixture(scope="module")
def gw(stage):
    with fixture_gateway(stage, CONF, "rest_rpc_fixture.sql") as c:
        yield c


def send(c, method, target, headers=None, body=None):
    return call(c, method, "/rest/v1/rpc" + target, headers, body)


EMPTY = b""
ALICE = {"Authorization": "Bearer " + token("alice")}
OBJECT = {"Accept": "application/vnd.dapi.object+json"}
COUNT = {"Prefer": "count=exact"}
NOT_FOUND_DETAILS = ("Searched for the function api.%s with parameters %s or with a single "
                     "unnamed json/jsonb parameter, but no matches were found in the schema cache.")
AMBIGUOUS_HINT = ("Try renaming the parameters or the function itself in the database so "
                  "function overloading can be resolved")

# (name, method, target under /rest/v1/rpc, request headers, body,
#  status, response headers (None: absent), response body)
# The response body is a JSON value compared as parsed, a callable over the
# parsed body, or bytes compared exactly (EMPTY for none).
CASES = [
    # scalars
    ("named arguments by GET", "GET", "/add?a=1&b=2", {}, None, 200,
     {"content-range": None, "content-type": "application/json; charset=utf-8"}, 3),
    ("named arguments by POST", "POST", "/add", {}, {"b": 2, "a": 40}, 200, {}, 42),
    ("a text result", "GET", "/hello", {}, None, 200, {}, "hello"),
    ("HEAD answers without a body", "HEAD", "/hello", {}, None, 200, {}, EMPTY),
    ("a null result", "GET", "/nothing", {}, None, 200, {}, b"null"),
    ("void", "POST", "/noop", {}, None, 204, {}, EMPTY),
    ("a jsonb result", "GET", "/info?id=7", {}, None, 200, {}, {"id": 7, "tags": ["a", "b"]}),
    ("a default left out", "GET", "/greet?name=Ann", {}, None, 200, {}, "hi Ann"),
    ("a default given", "POST", "/greet", {}, {"name": "Ann", "greeting": "yo"}, 200, {},
     "yo Ann"),
    ("a required argument left out", "GET", "/greet?greeting=yo", {}, None, 404, {},
     err("DAPI202", message="Could not find the function api.greet(greeting) in the schema cache",
         details=NOT_FOUND_DETAILS % ("greet", "(greeting)"))),

    # arrays and variadic arguments
    ("a repeated key is an array", "GET", "/sum_arr?xs=1&xs=2&xs=3", {}, None, 200, {}, 6),
    ("an array literal", "GET", "/sum_arr?xs=%7B4,5%7D", {}, None, 200, {}, 9),
    ("array elements are quoted", "GET", "/words?ws=a%2Cb&ws=c%22d&ws=e%5Cf&ws=%7B%7D", {}, None,
     200, {}, 'a,b|c"d|e\\f|{}'),
    ("variadic by GET", "GET", "/sum_var?xs=1&xs=2", {}, None, 200, {}, 3),
    ("variadic by POST", "POST", "/sum_var", {}, {"xs": [1, 2, 3]}, 200, {}, 6),

    # sets of scalars
    ("a set of scalars", "GET", "/series?n=3", {}, None, 200, {"content-range": "0-2/*"},
     [1, 2, 3]),
    ("a filter on the set", "GET", "/series?n=5&series=gt.3", {}, None, 200, {}, [4, 5]),
    ("limit on the set", "GET", "/series?n=5&limit=2", {}, None, 200, {}, [1, 2]),
    ("order on the set", "GET", "/series?n=3&order=series.desc", {}, None, 200, {}, [3, 2, 1]),
    ("count of the set", "GET", "/series?n=5&limit=2", COUNT, None, 206,
     {"content-range": "0-1/5", "preference-applied": "count=exact"}, [1, 2]),
    ("Range on the set", "GET", "/series?n=5", {"Range": "items=1-2"}, None, 200,
     {"content-range": "1-2/*"}, [2, 3]),
    ("a select on a set is ignored", "GET", "/series?n=2&select=nope", {}, None, 200, {}, [1, 2]),
    ("a set as CSV", "GET", "/series?n=3", {"Accept": "text/csv"}, None, 200,
     {"content-type": "text/csv; charset=utf-8"}, b"series\n1\n2\n3"),
    ("a set by POST with a filter in the query", "POST", "/series?series=lt.3", {}, {"n": 9}, 200,
     {}, [1, 2]),

    # rows
    ("rows of a table with an embed", "GET", "/books_by?author=1&select=title,authors(name)"
     "&order=id", {}, None, 200, {},
     [{"title": "Alpha", "authors": {"name": "Ann"}}, {"title": "Beta", "authors": {"name": "Ann"}}]),
    ("rows by POST, filtered", "POST", "/books_by?price=lt.10&select=id", {}, {"author": 1}, 200,
     {}, [{"id": 1}]),
    ("rows counted", "GET", "/books_by?author=1&select=id&limit=1", COUNT, None, 206,
     {"content-range": "0-0/2"}, [{"id": 1}]),
    ("an embed that is not related", "GET", "/books_by?author=1&select=id,nope(x)", {}, None, 400,
     {}, err("DAPI200")),
    ("one row is an object", "GET", "/book?id=2&select=id,title", {}, None, 200,
     {"content-range": None}, {"id": 2, "title": "Beta"}),
    ("one row with an embed", "GET", "/book?id=3&select=title,authors(name)", {}, None, 200, {},
     {"title": "Gamma", "authors": {"name": "Ben"}}),
    ("out arguments", "GET", "/stats", {}, None, 200, {}, {"n": 3, "total": 34.5}),
    ("a table result, filtered and ordered", "GET", "/pairs?k=gte.2&select=v&order=k.desc", {},
     None, 200, {}, [{"v": "three"}, {"v": "two"}]),
    ("a single object of a set", "GET", "/pairs?k=eq.2", OBJECT, None, 200,
     {"content-type": "application/vnd.dapi.object+json; charset=utf-8"}, {"k": 2, "v": "two"}),
    ("a single object of many rows", "GET", "/pairs", OBJECT, None, 406, {},
     err("DAPI116", details="The result contains 3 rows")),
    ("an undescribed record", "GET", "/anyrec", {}, None, 400, {},
     err("DAPI100", message="functions returning an undescribed record cannot be called")),

    # overloads
    ("overload by one name", "GET", "/over?a=1", {}, None, 200, {}, "a"),
    ("overload by two names", "GET", "/over?b=2&a=1", {}, None, 200, {}, "a, b"),
    ("overload by another name", "POST", "/over", {}, {"c": "x"}, 200, {}, "c"),
    ("names of no overload", "GET", "/over?a=1&c=x", {}, None, 404, {},
     err("DAPI202", message="Could not find the function api.over(a, c) in the schema cache",
         details=NOT_FOUND_DETAILS % ("over", "(a, c)"))),
    ("names that fit two overloads", "POST", "/amb", {}, {"a": 1}, 300, {},
     err("DAPI203", message="Could not choose the best candidate function between: "
                            "api.amb(a => integer), api.amb(a => integer, b => integer)",
         details=NULL, hint=AMBIGUOUS_HINT)),
    ("an unknown name by POST", "POST", "/add", {}, {"x": 1}, 404, {},
     err("DAPI202", message="Could not find the function api.add(x) in the schema cache",
         details=NULL)),
    ("an unknown name by GET is no argument", "GET", "/add?x=1", {}, None, 404, {},
     err("DAPI202", message="Could not find the function api.add without parameters in the "
                            "schema cache", details=NOT_FOUND_DETAILS % ("add", "()"))),
    ("an unknown function", "GET", "/nosuch", {}, None, 404, {},
     err("DAPI202", message="Could not find the function api.nosuch without parameters in the "
                            "schema cache")),

    # single json arguments
    ("an array to the json argument", "POST", "/echo", {}, [1, {"a": 2}], 200, {}, [1, {"a": 2}]),
    ("an object to the json argument", "POST", "/echo", {}, {"a": 1}, 200, {}, {"a": 1}),
    ("no body to the json argument", "POST", "/echo", {}, None, 200, {}, {}),
    ("an array without a json argument", "POST", "/add", {}, [1, 2], 400, {},
     err("DAPI102", message="Request body must be a JSON object of named arguments")),
    ("a string without a json argument", "POST", "/add", {}, b'"x"', 400, {},
     err("DAPI102", message="Request body must be a JSON object of named arguments")),
    ("a named json argument takes names", "POST", "/echob", {}, {"payload": {"x": 1}}, 200, {},
     {"x": 1, "seen": True}),
    ("a named json argument is not a single object", "POST", "/echob", {}, {"x": 1}, 404, {},
     err("DAPI202")),
    ("params=single-object", "POST", "/echob", {"Prefer": "params=single-object"}, {"x": 1}, 200,
     {"preference-applied": "params=single-object"}, {"x": 1, "seen": True}),
    ("two single json arguments", "POST", "/twojson", {}, {}, 300, {},
     err("DAPI203", message="Could not choose the best candidate function between: "
                            "api.twojson( => json), api.twojson( => jsonb)")),
    ("body that is not JSON", "POST", "/add", {}, b"{a: 1}", 400, {},
     err("DAPI102", message="Empty or invalid json")),
    ("a NUL byte in the body", "POST", "/echo_text", {}, b'{"t": "a\x00"}', 400, {},
     err("DAPI102", message="Empty or invalid json")),
    ("bytes that are not UTF-8", "POST", "/echo_text", {}, b'{"t": "a\xffb"}', 400, {},
     err("22021")),

    # methods, errors and callers
    ("PATCH is no call", "PATCH", "/add", {}, {"a": 1}, 405, {},
     err("DAPI101", message="Only GET and POST verbs are allowed for functions")),
    ("PUT is no call", "PUT", "/add", {}, {"a": 1}, 405, {}, err("DAPI101")),
    ("DELETE is no call", "DELETE", "/add", {}, None, 405, {}, err("DAPI101")),
    ("a write by GET is read-only", "GET", "/add_log?msg=x", {}, None, 405, {}, err("25006")),
    ("an error that chooses its answer", "GET", "/teapot", {}, None, 418, {"x-teapot": "yes"},
     {"code": "T1", "details": None, "hint": None, "message": "short and stout"}),
    ("division by zero", "GET", "/divide?a=1&b=0", {}, None, 400, {}, err("22012")),
    ("anonymous without EXECUTE", "GET", "/private", {}, None, 401, {}, err("42501")),
    ("authenticated without EXECUTE", "GET", "/private", ALICE, None, 403, {}, err("42501")),
    ("the caller's role and claims", "GET", "/whoami", ALICE, None, 200, {},
     "authenticated alice"),

    # hostile input: names and values that look like SQL
    ("quoted function and argument names", "GET", "/we%22ird?a%20b=x", {}, None, 200, {}, "<x>"),
    ("a name like a generated alias", "GET", "/_dapi_0?x=3&_dapi_0=gt.1", {}, None, 200, {},
     [2, 3]),
    ("a value that looks like SQL", "GET", "/echo_text?t=x');%20DROP%20TABLE%20api.log;--", {},
     None, 200, {}, "x'); DROP TABLE api.log;--"),
    ("a body value that looks like SQL", "POST", "/echo_text", {},
     {"t": 'x"); DROP TABLE api.log; --'}, 200, {}, 'x"); DROP TABLE api.log; --'),
    ("a function name that closes its quote", "GET", "/add%22(1,2);--", {}, None, 404, {},
     err("DAPI202")),
    ("a slash in the function name", "GET", "/a%2Fb", {}, None, 404, {},
     err("DAPI202", message="Could not find the function in the schema cache")),
    ("a number that carries SQL", "GET", "/add?a=1%20OR%201=1&b=2", {}, None, 400, {},
     err("22P02")),
    ("a body value of the wrong type", "POST", "/add", {}, {"a": "1; SELECT 1", "b": 2}, 400, {},
     err("22P02")),
    ("a key that closes its quote is no argument", "GET", "/add?a=1&b=2&%22a%22)%3D3--=1", {},
     None, 200, {}, 3),
    ("a filter column that closes its quote", "GET", "/series?n=2&%22series%22%22)%20OR%20(1%3D1%22=eq.1",
     {}, None, 400, {}, err("42703")),
]


@pytest.mark.parametrize("name,method,target,headers,body,status,want_headers,want_body", CASES,
                         ids=[c[0] for c in CASES])
def test_rpc(gw, name, method, target, headers, body, status, want_headers, want_body):
    got_status, got_headers, raw = send(gw, method, target, headers, body)
    assert got_status == status, raw
    for k, v in want_headers.items():
        assert got_headers.get(k) == v, (k, got_headers)
    if isinstance(want_body, bytes):
        assert raw == want_body
    elif callable(want_body):
        want_body(json.loads(raw))
    else:
        assert json.loads(raw) == want_body
    assert got_headers["access-control-expose-headers"] == \
        "Content-Range, Content-Profile, Location, Preference-Applied, Range-Unit"


def test_calls_that_write_commit_or_roll_back(gw):
    gw.sql("TRUNCATE api.log")
    assert send(gw, "POST", "/add_log", {}, {"msg": "kept"})[0] == 204
    status, headers, _ = send(gw, "POST", "/add_log", {"Prefer": "tx=rollback"}, {"msg": "gone"})
    assert (status, headers["preference-applied"]) == (204, "tx=rollback")
    status, _, _ = send(gw, "POST", "/add_log", {}, {"msg": "x'); DELETE FROM api.log; --"})
    assert status == 204
    assert gw.sql("SELECT msg FROM api.log ORDER BY msg") == \
        [("kept",), ("x'); DELETE FROM api.log; --",)]


def test_hostile_calls_left_everything_in_place(gw):
    gw.sql("TRUNCATE api.log")
    for target in ("/add_log%22();DELETE%20FROM%20api.books;--",
                   "/echo_text?t=1');DELETE%20FROM%20api.books;--",
                   "/series?n=1&series=eq.1);DELETE%20FROM%20api.books;--"):
        send(gw, "GET", target)
        send(gw, "POST", target, {}, {"t": "'); DELETE FROM api.books; --"})
    assert gw.sql("SELECT count(*) FROM api.books") == [(3,)]
    assert gw.sql("SELECT count(*) FROM api.log") == [(0,)]


# /rpc: a worker keeps the functions a call may choose from between calls.
# Each case warms a worker with its calls on one keep-alive connection,
# changes the catalog, and repeats the same calls on the same connection:
# the answers must be those a worker that never saw the function gives.
LEGACY_SETUP = """
CREATE SCHEMA legacy; GRANT USAGE ON SCHEMA legacy TO anon, authenticated;
CREATE ROLE runners NOLOGIN;
"""


def gone(name):
    return 404, {"error": 'function "%s" not found or not executable '
                          '(see wirehall.rpc_schemas)' % name}


def no_version(name):
    return 400, {"error": 'no version of "%s" takes these arguments (unknown or missing '
                          'argument names; see GET /rpc)' % name}


def ambiguous(name):
    return 400, {"error": 'call to "%s" is ambiguous; pass more arguments' % name}


# (id, setup, calls (function, body), change, answers before, answers after)
LEGACY_CASES = [
    ("replaced-body",
     "CREATE FUNCTION legacy.c_body(a int) RETURNS int LANGUAGE sql AS 'SELECT a + 1'",
     [("c_body", {"a": 1})],
     "CREATE OR REPLACE FUNCTION legacy.c_body(a int) RETURNS int LANGUAGE sql "
     "AS 'SELECT a * 10'",
     [(200, 2)], [(200, 10)]),
    ("recreated-with-other-arguments-and-result",
     "CREATE FUNCTION legacy.c_args(a int) RETURNS int LANGUAGE sql AS 'SELECT a'",
     [("c_args", {"a": 1}), ("c_args", {"b": 2})],
     "DROP FUNCTION legacy.c_args(int); CREATE FUNCTION legacy.c_args(b int) "
     "RETURNS SETOF text LANGUAGE sql AS 'SELECT generate_series(b, 3)::text'",
     [(200, 1), no_version("c_args")], [no_version("c_args"), (200, ["2", "3"])]),
    ("revoked",
     "CREATE FUNCTION legacy.c_revoke() RETURNS int LANGUAGE sql AS 'SELECT 1'",
     [("c_revoke", {})],
     "REVOKE EXECUTE ON FUNCTION legacy.c_revoke() FROM PUBLIC",
     [(200, 1)], [gone("c_revoke")]),
    ("granted-back",
     "CREATE FUNCTION legacy.c_grant() RETURNS int LANGUAGE sql AS 'SELECT 2'; "
     "REVOKE EXECUTE ON FUNCTION legacy.c_grant() FROM PUBLIC",
     [("c_grant", {})],
     "GRANT EXECUTE ON FUNCTION legacy.c_grant() TO anon",
     [gone("c_grant")], [(200, 2)]),
    ("renamed",
     "CREATE FUNCTION legacy.c_old() RETURNS text LANGUAGE sql AS $$SELECT 'x'$$",
     [("c_old", {}), ("c_new", {})],
     "ALTER FUNCTION legacy.c_old() RENAME TO c_new",
     [(200, "x"), gone("c_new")], [gone("c_old"), (200, "x")]),
    ("membership-granted",
     "CREATE FUNCTION legacy.c_member() RETURNS int LANGUAGE sql AS 'SELECT 3'; "
     "REVOKE EXECUTE ON FUNCTION legacy.c_member() FROM PUBLIC; "
     "GRANT EXECUTE ON FUNCTION legacy.c_member() TO runners",
     [("c_member", {})],
     "GRANT runners TO anon",
     [gone("c_member")], [(200, 3)]),
    ("membership-revoked",
     "CREATE FUNCTION legacy.c_left() RETURNS int LANGUAGE sql AS 'SELECT 4'; "
     "REVOKE EXECUTE ON FUNCTION legacy.c_left() FROM PUBLIC; "
     "CREATE ROLE leavers NOLOGIN; GRANT leavers TO anon; "
     "GRANT EXECUTE ON FUNCTION legacy.c_left() TO leavers",
     [("c_left", {})],
     "REVOKE leavers FROM anon",
     [(200, 4)], [gone("c_left")]),
    ("new-overload-makes-it-ambiguous",
     "CREATE FUNCTION legacy.c_over(a int, b int DEFAULT 0) RETURNS int LANGUAGE sql "
     "AS 'SELECT a + b'",
     [("c_over", {"a": 5}), ("c_over", {"a": 5, "c": "xy"})],
     "CREATE FUNCTION legacy.c_over(a int, c text DEFAULT '') RETURNS int LANGUAGE sql "
     "AS 'SELECT a + length(c)'",
     [(200, 5), no_version("c_over")], [ambiguous("c_over"), (200, 7)]),
    # the argument's type is named in the call the gateway writes
    ("renamed-argument-type",
     "CREATE DOMAIN legacy.amount AS int; "
     "CREATE FUNCTION legacy.c_type(a legacy.amount) RETURNS int LANGUAGE sql AS 'SELECT a * 2'",
     [("c_type", {"a": 4})],
     "ALTER DOMAIN legacy.amount RENAME TO sum",
     [(200, 8)], [(200, 8)]),
]


@pytest.fixture(scope="module")
def legacy(gw):
    gw.sql(LEGACY_SETUP)
    return gw


def legacy_calls(conn, calls):
    out = []
    for fname, body in calls:
        conn.request("POST", "/rpc/" + fname, body=json.dumps(body),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        out.append((r.status, json.loads(r.read())))
    return out


@pytest.mark.parametrize("setup,calls,change,before,after",
                         [c[1:] for c in LEGACY_CASES], ids=[c[0] for c in LEGACY_CASES])
def test_rpc_follows_catalog_changes_on_a_warm_worker(legacy, setup, calls, change, before,
                                                      after):
    legacy.sql(setup)
    conn = http.client.HTTPConnection("127.0.0.1", legacy.http_port, timeout=30)
    try:
        assert legacy_calls(conn, calls) == before
        assert legacy_calls(conn, calls) == before
        sock = conn.sock
        legacy.sql(change)
        assert legacy_calls(conn, calls) == after
        # one connection throughout: the worker that answered before answered after
        assert conn.sock is sock
    finally:
        conn.close()


def test_rpc_answers_each_role_by_its_own_rights_on_one_worker(legacy):
    legacy.sql("CREATE FUNCTION legacy.c_role() RETURNS int LANGUAGE sql AS 'SELECT 5'; "
               "REVOKE EXECUTE ON FUNCTION legacy.c_role() FROM PUBLIC; "
               "GRANT EXECUTE ON FUNCTION legacy.c_role() TO authenticated")
    conn = http.client.HTTPConnection("127.0.0.1", legacy.http_port, timeout=30)
    signed = {"Authorization": "Bearer " + token("bob"), "Content-Type": "application/json"}
    try:
        got = []
        for headers in (signed, {}, signed, {}):
            conn.request("POST", "/rpc/c_role", body="{}", headers=headers)
            r = conn.getresponse()
            got.append((r.status, json.loads(r.read())))
        assert got == [(200, 5), gone("c_role"), (200, 5), gone("c_role")], got
    finally:
        conn.close()
