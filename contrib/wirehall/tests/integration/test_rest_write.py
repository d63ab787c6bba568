"""POST, PUT, PATCH and DELETE on /rest/v1 end to end: a client on loopback
against the fixture schema in rest_write_fixture.sql. Every case starts from
the fixture's first state and is one row of (method, target, headers, body,
caller) to (status, headers, body, the table afterwards)."""
import functools
import json

import pytest

from httpwire import call, err, fixture_gateway, hs256_token, reconfigure, rest_conf

SECRET = "wirehall-rest-write-secret-0123456789abcdef"
CONF = rest_conf(SECRET)
token = functools.partial(hs256_token, SECRET)


@pytest.fixture(scope="module")
def gw(stage):
    with fixture_gateway(stage, CONF, "rest_write_fixture.sql") as c:
        yield c


def send(c, method, target, headers=None, body=None):
    return call(c, method, "/rest/v1" + target, headers, body)


def unordered(rows):
    """Matches a JSON array of objects in any order."""
    def key(o):
        return json.dumps(o, sort_keys=True)

    def check(b):
        assert sorted(b, key=key) == sorted(rows, key=key), b
    return check


ALICE = {"Authorization": "Bearer " + token("alice")}
BOB = {"Authorization": "Bearer " + token("bob")}
REPR = {"Prefer": "return=representation"}
OBJECT = {"Accept": "application/vnd.dapi.object+json"}

ITEMS = "SELECT id, name, qty, note FROM api.items ORDER BY id"
SEED_ITEMS = [(1, "apple", 5, "fresh"), (2, "pear", 3, None), (3, "plum", 0, "old")]
NOTES = "SELECT id, owner, body FROM api.notes ORDER BY id"
SEED_NOTES = [(1, "alice", "a1"), (2, "alice", "a2"), (3, "bob", "b1")]
NOKEY = "SELECT a, b FROM api.nokey ORDER BY a, b"
LOGS = "SELECT id, msg, at FROM api.logs ORDER BY id"
UNCHANGED = (ITEMS, SEED_ITEMS)

# (name, method, target under /rest/v1, request headers, body,
#  status, response headers (None: absent), response body, (query, rows) after)
# The response body is a JSON value compared as parsed, a callable over the
# parsed body, bytes compared exactly, or None for an empty body.
CASES = [
    # POST
    ("insert one object", "POST", "/items", {}, {"id": 4, "name": "kiwi"},
     201, {"content-range": "*/*", "location": None, "preference-applied": None}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "none")])),
    ("insert, asking for nothing back", "POST", "/items", {"Prefer": "return=minimal"},
     {"id": 4, "name": "kiwi"}, 201, {"preference-applied": "return=minimal"}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "none")])),
    ("insert with representation", "POST", "/items?select=id,name,qty,note,tags", REPR,
     {"id": 4, "name": "kiwi", "tags": ["a", "b"]}, 201,
     {"preference-applied": "return=representation"},
     [{"id": 4, "name": "kiwi", "qty": 1, "note": "none", "tags": ["a", "b"]}], None),
    ("representation embeds related rows", "POST", "/items?select=id,author:authors(name)", REPR,
     {"id": 4, "name": "kiwi", "author_id": 2}, 201, {},
     [{"id": 4, "author": {"name": "Ben"}}], None),
    ("representation as one object", "POST", "/items?select=id,name",
     dict(REPR, **OBJECT), {"id": 4, "name": "kiwi"}, 201,
     {"content-type": "application/vnd.dapi.object+json; charset=utf-8"},
     {"id": 4, "name": "kiwi"}, None),
    ("one object of two rows rolls back", "POST", "/items?select=id", dict(REPR, **OBJECT),
     [{"id": 4, "name": "kiwi"}, {"id": 5, "name": "lime"}], 406, {},
     err("DAPI116", message="Cannot coerce the result to a single JSON object",
         details="The result contains 2 rows"), UNCHANGED),
    ("representation as CSV", "POST", "/items?select=id,name,note",
     dict(REPR, Accept="text/csv"), [{"id": 4, "name": "kiwi, green"}, {"id": 5, "name": "lime"}],
     201, {"content-type": "text/csv; charset=utf-8"},
     b'id,name,note\n4,"kiwi, green",none\n5,lime,none', None),
    ("bulk insert with a count", "POST", "/items", {"Prefer": "count=exact"},
     [{"id": 4, "name": "kiwi"}, {"id": 5, "name": "lime"}, {"id": 6, "name": "fig"}], 201,
     {"content-range": "*/3", "preference-applied": "count=exact"}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "none"), (5, "lime", 1, "none"),
                           (6, "fig", 1, "none")])),
    ("an empty array inserts nothing", "POST", "/items", {"Prefer": "count=exact"}, [], 201,
     {"content-range": "*/0"}, None, UNCHANGED),
    ("objects of different shapes", "POST", "/items", {},
     [{"id": 4, "name": "kiwi"}, {"id": 5, "name": "lime", "note": "n"}], 400, {},
     err("DAPI102", message="All object keys must match"), UNCHANGED),
    ("objects with different names", "POST", "/items", {},
     [{"id": 4, "name": "kiwi"}, {"id": 5, "note": "n"}], 400, {},
     err("DAPI102", message="All object keys must match"), UNCHANGED),
    ("columns take objects of any shape, absent members null", "POST",
     "/items?columns=id,name,note", {},
     [{"id": 4, "name": "kiwi"}, {"id": 5, "name": "lime", "note": "n", "extra": 1}], 201, {},
     None, (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, None), (5, "lime", 1, "n")])),
    ("absent members are null without missing=default", "POST", "/items?columns=id,name,qty", {},
     [{"id": 4, "name": "kiwi"}], 400, {}, err("23502"), UNCHANGED),
    ("missing=default takes the column default, JSON null stays null", "POST",
     "/items?columns=id,name,qty,note", {"Prefer": "missing=default"},
     [{"id": 4, "name": "kiwi"}, {"id": 5, "name": "lime", "qty": 2, "note": None}], 201,
     {"preference-applied": "missing=default"}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "none"), (5, "lime", 2, None)])),
    ("missing=default through a view: the view's default, else the base column's", "POST",
     "/item_view?columns=id,name,qty,note", {"Prefer": "missing=default"},
     [{"id": 4, "name": "kiwi"}, {"id": 5, "name": "lime", "note": None}], 201,
     {"preference-applied": "missing=default"}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "from the view"), (5, "lime", 1, None)])),
    ("missing=default through a view over a view", "POST", "/item_view2?columns=vid,name,qty,note",
     {"Prefer": "missing=default"}, [{"vid": 4, "name": "kiwi"}], 201, {}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "from the view")])),
    ("missing=default through a view of an identity column", "POST",
     "/log_view?columns=id,msg,at", {"Prefer": "missing=default"}, [{"at": 7}], 201, {}, None,
     (LOGS, [(1, "first", 1), (2, "hi", 7)])),
    ("missing=default on an identity column", "POST", "/logs?columns=id,msg,at",
     {"Prefer": "missing=default"}, [{"at": 7}, {"msg": "m", "at": 8}], 201, {}, None,
     (LOGS, [(1, "first", 1), (2, "hi", 7), (3, "m", 8)])),
    ("an empty object inserts the defaults", "POST", "/logs", {}, {}, 201, {}, None,
     (LOGS, [(1, "first", 1), (2, "hi", None)])),
    ("columns that do not parse", "POST", "/items?columns=id,,name", {}, {"id": 4}, 400, {},
     err("DAPI100", message='"failed to parse columns (id,,name)"'), UNCHANGED),
    ("a member that is no column", "POST", "/items", {}, {"id": 4, "name": "k", "nope": 1}, 400,
     {}, err("DAPI204", message="Could not find the 'nope' column of 'items' in the schema cache"),
     UNCHANGED),
    ("a location for headers-only", "POST", "/items", {"Prefer": "return=headers-only"},
     {"id": 4, "name": "kiwi"}, 201,
     {"location": "/items?id=eq.4", "preference-applied": "return=headers-only"}, None, None),
    ("a location of a two-column key, encoded", "POST", "/pairs",
     {"Prefer": "return=headers-only"}, {"k1": 2, "k2": "x y/ü&z", "v": "v"}, 201,
     {"location": "/pairs?k1=eq.2&k2=eq.x%20y%2F%C3%BC%26z"}, None, None),
    ("no location without a primary key", "POST", "/nokey", {"Prefer": "return=headers-only"},
     {"a": 3}, 201, {"location": None, "preference-applied": None}, None,
     (NOKEY, [(1, "x"), (2, "y"), (3, None)])),
    ("quoted names and their location", "POST", '/odd%20%22name%22',
     {"Prefer": "return=headers-only"}, {'the "id"': 1, "va lue": "v"}, 201,
     {"location": '/odd%20%22name%22?the%20%22id%22=eq.1'}, None,
     ('SELECT * FROM api."odd ""name"""', [(1, "v")])),
    ("merge duplicates on the primary key", "POST", "/items?select=id,name,qty",
     {"Prefer": "resolution=merge-duplicates, return=representation"},
     [{"id": 1, "name": "APPLE", "qty": 9}, {"id": 4, "name": "kiwi", "qty": 2}], 201,
     {"preference-applied": "resolution=merge-duplicates, return=representation"},
     unordered([{"id": 1, "name": "APPLE", "qty": 9}, {"id": 4, "name": "kiwi", "qty": 2}]),
     (ITEMS, [(1, "APPLE", 9, "fresh"), (2, "pear", 3, None), (3, "plum", 0, "old"),
              (4, "kiwi", 2, "none")])),
    ("ignore duplicates", "POST", "/items", {"Prefer": "resolution=ignore-duplicates"},
     [{"id": 1, "name": "APPLE"}, {"id": 4, "name": "kiwi"}], 201,
     {"preference-applied": "resolution=ignore-duplicates"}, None,
     (ITEMS, SEED_ITEMS + [(4, "kiwi", 1, "none")])),
    ("merge on another unique column", "POST", "/items?on_conflict=code",
     {"Prefer": "resolution=merge-duplicates"}, {"id": 9, "name": "PEAR", "code": "P2"}, 201, {},
     None, (ITEMS, [(1, "apple", 5, "fresh"), (3, "plum", 0, "old"), (9, "PEAR", 3, None)])),
    ("on_conflict alone changes nothing", "POST", "/items?on_conflict=id", {},
     {"id": 1, "name": "again"}, 409, {}, err("23505"), UNCHANGED),
    ("an upsert without a key", "POST", "/nokey", {"Prefer": "resolution=merge-duplicates"},
     {"a": 1}, 400, {}, err("DAPI100", message="an upsert needs a primary key or on_conflict"),
     (NOKEY, [(1, "x"), (2, "y")])),
    ("ignoring duplicates needs no key", "POST", "/nokey",
     {"Prefer": "resolution=ignore-duplicates"}, {"a": 1, "b": "x"}, 201, {}, None,
     (NOKEY, [(1, "x"), (1, "x"), (2, "y")])),
    ("unique violation", "POST", "/items", {}, {"id": 1, "name": "again"}, 409, {},
     err("23505"), UNCHANGED),
    ("foreign key violation", "POST", "/items", {}, {"id": 4, "name": "k", "author_id": 99}, 409,
     {}, err("23503"), UNCHANGED),
    ("check violation", "POST", "/items", {}, {"id": 4, "name": "k", "qty": -1}, 400, {},
     err("23514"), UNCHANGED),
    ("a value of the wrong type", "POST", "/items", {}, {"id": "four", "name": "k"}, 400, {},
     err("22P02"), UNCHANGED),
    ("tx=rollback answers and keeps nothing", "POST", "/items?select=id",
     {"Prefer": "tx=rollback, return=representation"}, {"id": 4, "name": "kiwi"}, 201,
     {"preference-applied": "tx=rollback, return=representation"}, [{"id": 4}], UNCHANGED),
    ("through an updatable view", "POST", "/item_names", REPR, {"id": 4, "name": "fig"}, 201, {},
     [{"id": 4, "name": "fig"}], (ITEMS, SEED_ITEMS + [(4, "fig", 1, "none")])),
    ("into a partitioned table", "POST", "/events", {"Prefer": "return=headers-only"},
     {"id": 4, "at": "2024-08-01"}, 201, {"location": "/events?id=eq.4&at=eq.2024-08-01"}, None,
     ("SELECT count(*) FROM api.events", [(4,)])),
    ("Content-Type that is not JSON", "POST", "/items", {"Content-Type": "text/plain"},
     b'{"id": 4, "name": "k"}', 415, {},
     err("DAPI107", message="Content-Type not acceptable: text/plain"), UNCHANGED),
    ("CSV body", "POST", "/items", {"Content-Type": "text/csv"}, b"id,name\n4,kiwi", 415, {},
     err("DAPI107", message="Content-Type not acceptable: text/csv"), UNCHANGED),
    ("JSON with a charset", "POST", "/items",
     {"Content-Type": "application/json; charset=utf-8"}, {"id": 4, "name": "k"}, 201, {}, None,
     None),
    ("no Content-Type", "POST", "/items", {"Content-Type": None}, b'{"id": 4, "name": "k"}', 201,
     {}, None, None),
    ("empty body", "POST", "/items", {}, b"", 400, {},
     err("DAPI102", message="Empty or invalid json"), UNCHANGED),
    ("body that is not JSON", "POST", "/items", {}, b"{id: 4}", 400, {},
     err("DAPI102", message="Empty or invalid json"), UNCHANGED),
    ("a NUL byte in the body", "POST", "/items", {}, b'{"id": 4, "name": "a\x00"}', 400, {},
     err("DAPI102", message="Empty or invalid json"), UNCHANGED),
    ("bytes that are not UTF-8", "POST", "/items", {}, b'{"id": 4, "name": "a\xffb"}', 400, {},
     err("22021"), UNCHANGED),
    ("a JSON scalar", "POST", "/items", {}, b"42", 400, {},
     err("DAPI102", message="Empty or invalid json"), UNCHANGED),
    ("array elements that are not objects", "POST", "/items", {}, [{"id": 4, "name": "k"}, 5],
     400, {}, err("DAPI102", message="All array elements must be JSON objects"), UNCHANGED),

    # PUT
    ("replace a row by its key", "PUT", "/items?id=eq.1", {}, {"id": 1, "name": "Apple", "qty": 7},
     204, {"content-range": "*/*"}, None,
     (ITEMS, [(1, "Apple", 7, "fresh"), (2, "pear", 3, None), (3, "plum", 0, "old")])),
    ("put a new row, with representation", "PUT", "/items?id=eq.9&select=id,name", REPR,
     [{"id": 9, "name": "new"}], 200, {}, [{"id": 9, "name": "new"}],
     (ITEMS, SEED_ITEMS + [(9, "new", 1, "none")])),
    ("put with a two-column key", "PUT", "/pairs?k2=eq.a%20b&k1=eq.1", {},
     {"k1": 1, "k2": "a b", "v": "uno"}, 204, {}, None,
     ("SELECT * FROM api.pairs", [(1, "a b", "uno")])),
    ("payload key differs from the URL", "PUT", "/items?id=eq.1", {"Prefer": "count=exact"},
     {"id": 2, "name": "x"}, 400, {"content-range": None},
     err("DAPI115", message="Payload values do not match URL in primary key column(s)"),
     UNCHANGED),
    ("payload without the key", "PUT", "/items?id=eq.1", {}, {"name": "x"}, 400, {},
     err("DAPI115"), UNCHANGED),
    ("payload without members", "PUT", "/items?id=eq.1", {}, {}, 400, {}, err("DAPI115"),
     UNCHANGED),
    ("put needs eq on the key", "PUT", "/items?id=gt.1", {}, {"id": 2, "name": "x"}, 405, {},
     err("DAPI105", message="Filters must include all and only primary key columns with 'eq' "
                            "operators"), UNCHANGED),
    ("put needs every key column", "PUT", "/pairs?k1=eq.1", {}, {"k1": 1, "k2": "a b"}, 405, {},
     err("DAPI105"), None),
    ("put takes no other filter", "PUT", "/items?id=eq.1&name=eq.apple", {},
     {"id": 1, "name": "x"}, 405, {}, err("DAPI105"), UNCHANGED),
    ("put takes no filter twice", "PUT", "/items?id=eq.1&id=eq.1", {}, {"id": 1, "name": "x"},
     405, {}, err("DAPI105"), UNCHANGED),
    ("put needs a filter", "PUT", "/items", {}, {"id": 1, "name": "x"}, 405, {}, err("DAPI105"),
     UNCHANGED),
    ("put on a relation without a key", "PUT", "/nokey?a=eq.1", {}, {"a": 1}, 405, {},
     err("DAPI105"), None),
    ("put takes no limit", "PUT", "/items?id=eq.1&limit=1", {}, {"id": 1, "name": "x"}, 400, {},
     err("DAPI114", message="limit/offset querystring parameters are not allowed for PUT"),
     UNCHANGED),
    ("put takes one object", "PUT", "/items?id=eq.1", {},
     [{"id": 1, "name": "x"}, {"id": 1, "name": "y"}], 400, {},
     err("DAPI102", message="Payload must contain exactly one object"), UNCHANGED),

    # PATCH
    ("update one row", "PATCH", "/items?id=eq.1", {}, {"qty": 10, "note": None}, 204,
     {"content-range": "*/*"}, None,
     (ITEMS, [(1, "apple", 10, None), (2, "pear", 3, None), (3, "plum", 0, "old")])),
    ("update with representation and a count", "PATCH", "/items?qty=gt.0&select=id,qty",
     dict(REPR, Prefer="return=representation, count=exact"), {"qty": 1}, 200,
     {"content-range": "*/2", "preference-applied": "return=representation, count=exact"},
     unordered([{"id": 1, "qty": 1}, {"id": 2, "qty": 1}]),
     (ITEMS, [(1, "apple", 1, "fresh"), (2, "pear", 1, None), (3, "plum", 0, "old")])),
    ("update every row without filters", "PATCH", "/items", {}, {"note": "all"}, 204, {}, None,
     (ITEMS, [(1, "apple", 5, "all"), (2, "pear", 3, "all"), (3, "plum", 0, "all")])),
    ("update through a logic tree", "PATCH", "/items?or=(id.eq.1,name.like.*um)", {},
     {"qty": 8}, 204, {}, None,
     (ITEMS, [(1, "apple", 8, "fresh"), (2, "pear", 3, None), (3, "plum", 8, "old")])),
    ("update nothing", "PATCH", "/items?id=eq.1", {}, {}, 204, {"content-range": "*/*"}, None,
     UNCHANGED),
    ("update nothing, with representation", "PATCH", "/items?id=eq.1", REPR, {}, 200,
     {"content-range": "*/*"}, [], UNCHANGED),
    ("update takes one object", "PATCH", "/items?id=eq.1", {}, [{"qty": 1}], 400, {},
     err("DAPI102", message="Request body must be a single JSON object"), UNCHANGED),
    ("update of a column that is not there", "PATCH", "/items?id=eq.1", {}, {"nope": 1}, 400,
     {}, err("DAPI204"), UNCHANGED),
    ("update the last row in an order", "PATCH", "/items?order=id.desc&limit=1&qty=gt.0", {},
     {"note": "last"}, 204, {}, None,
     (ITEMS, [(1, "apple", 5, "fresh"), (2, "pear", 3, "last"), (3, "plum", 0, "old")])),
    ("limit on a view", "PATCH", "/item_names?limit=1", {}, {"name": "x"}, 400, {},
     err("DAPI100", message="limit/offset on PATCH or DELETE is only supported for tables"),
     UNCHANGED),
    ("max-affected under strict handling", "PATCH", "/items?id=lt.3",
     {"Prefer": "handling=strict, max-affected=1"}, {"qty": 0}, 400, {},
     err("DAPI124", message="Query result exceeds max-affected preference constraint",
         details="The query affects 2 rows"), UNCHANGED),
    ("max-affected within its bound", "PATCH", "/items?id=lt.3",
     {"Prefer": "handling=strict, max-affected=2"}, {"qty": 0}, 204,
     {"preference-applied": "max-affected=2"}, None,
     (ITEMS, [(1, "apple", 0, "fresh"), (2, "pear", 0, None), (3, "plum", 0, "old")])),
    ("max-affected without strict handling", "PATCH", "/items?id=lt.3",
     {"Prefer": "max-affected=1"}, {"qty": 0}, 204, {"preference-applied": None}, None,
     (ITEMS, [(1, "apple", 0, "fresh"), (2, "pear", 0, None), (3, "plum", 0, "old")])),
    ("embed conditions filter only the representation", "PATCH",
     "/items?id=in.(1,3)&select=id,authors!inner(name)&authors.name=eq.Ann",
     dict(REPR, Prefer="return=representation, count=exact"), {"qty": 4}, 200,
     {"content-range": "*/2"}, [{"id": 1, "authors": {"name": "Ann"}}],
     (ITEMS, [(1, "apple", 4, "fresh"), (2, "pear", 3, None), (3, "plum", 4, "old")])),
    ("aggregates in a mutation's select", "PATCH", "/items?id=eq.1&select=count()", REPR,
     {"qty": 4}, 400, {}, err("DAPI123"), UNCHANGED),
    ("one object of two updated rows", "PATCH", "/items?id=lt.3", dict(REPR, **OBJECT),
     {"qty": 0}, 406, {}, err("DAPI116", details="The result contains 2 rows"), UNCHANGED),
    ("check violation on update", "PATCH", "/items?id=eq.1", {}, {"qty": -5}, 400, {},
     err("23514"), UNCHANGED),
    ("tx=rollback on update", "PATCH", "/items?id=eq.1", {"Prefer": "tx=rollback"}, {"qty": 0},
     204, {"preference-applied": "tx=rollback"}, None, UNCHANGED),

    # DELETE
    ("delete one row", "DELETE", "/items?id=eq.3", {}, None, 204, {"content-range": "*/*"}, None,
     (ITEMS, SEED_ITEMS[:2])),
    ("delete with representation", "DELETE", "/items?qty=lt.4&select=id,name&order=id", REPR, None,
     200, {}, unordered([{"id": 2, "name": "pear"}, {"id": 3, "name": "plum"}]),
     (ITEMS, SEED_ITEMS[:1])),
    ("delete the first rows of an order", "DELETE", "/items?order=qty.desc&limit=2",
     {"Prefer": "count=exact"}, None, 204, {"content-range": "*/2"}, None,
     (ITEMS, SEED_ITEMS[2:])),
    ("delete with an offset", "DELETE", "/items?order=id&offset=1&limit=1", {}, None, 204, {},
     None, (ITEMS, [SEED_ITEMS[0], SEED_ITEMS[2]])),
    ("delete with a limit from a partitioned table", "DELETE", "/events?order=at.desc&limit=2",
     {}, None, 204, {}, None, ("SELECT id FROM api.events", [(1,)])),
    ("delete with a limit from a view", "DELETE", "/item_names?limit=10&order=id", {}, None, 400,
     {}, err("DAPI100", message="limit/offset on PATCH or DELETE is only supported for tables"),
     UNCHANGED),
    ("delete every row", "DELETE", "/nokey", {}, None, 204, {}, None, (NOKEY, [])),
    ("delete a referenced row", "DELETE", "/authors?id=eq.1", {}, None, 409, {}, err("23503"),
     ("SELECT count(*) FROM api.authors", [(2,)])),
    ("delete through a view", "DELETE", "/item_names?id=eq.2", {}, None, 204, {}, None,
     (ITEMS, [SEED_ITEMS[0], SEED_ITEMS[2]])),
    ("delete a row of a quoted table", "DELETE", '/odd%20%22name%22?%22the%20%22%22id%22%22%22=eq.1',
     {"Prefer": "count=exact"}, None, 204, {"content-range": "*/0"}, None, None),

    # row-level security and privileges
    ("insert one's own note", "POST", "/notes?select=id,owner", dict(ALICE, **REPR),
     {"id": 4, "body": "mine"}, 201, {}, [{"id": 4, "owner": "alice"}],
     (NOTES, SEED_NOTES + [(4, "alice", "mine")])),
    ("insert a note for someone else", "POST", "/notes", ALICE,
     {"id": 4, "owner": "bob", "body": "yours"}, 403, {}, err("42501"), (NOTES, SEED_NOTES)),
    ("update someone else's note", "PATCH", "/notes?id=eq.1", dict(BOB, Prefer="count=exact"),
     {"body": "hacked"}, 204, {"content-range": "*/0"}, None, (NOTES, SEED_NOTES)),
    ("move one's note to someone else", "PATCH", "/notes?id=eq.3", BOB, {"owner": "alice"}, 403,
     {}, err("42501"), (NOTES, SEED_NOTES)),
    ("delete only one's own notes", "DELETE", "/notes", dict(ALICE, Prefer="count=exact"), None,
     204, {"content-range": "*/2"}, None, (NOTES, SEED_NOTES[2:])),
    ("anonymous without privilege", "POST", "/notes", {}, {"id": 4, "body": "x"}, 401, {},
     err("42501"), (NOTES, SEED_NOTES)),
    ("authenticated without privilege", "PATCH", "/readonly", ALICE, {"id": 2}, 403, {},
     err("42501"), ("SELECT id FROM api.readonly", [(1,)])),
    ("unknown relation", "POST", "/nosuch", {}, {"a": 1}, 404, {},
     err("DAPI205", message="Could not find the table 'api.nosuch' in the schema cache"), None),

    # hostile input: values and names that look like SQL
    ("a value that looks like SQL is stored as it is", "POST", "/items?select=name", REPR,
     {"id": 4, "name": "x'); DROP TABLE api.items; --"}, 201, {},
     [{"name": "x'); DROP TABLE api.items; --"}],
     (ITEMS, SEED_ITEMS + [(4, "x'); DROP TABLE api.items; --", 1, "none")])),
    ("a member name that closes its quote", "POST", "/items", {},
     {"id": 4, 'name") SELECT 1; DROP TABLE api.items; --': "x"}, 400, {}, err("DAPI204"),
     UNCHANGED),
    ("a columns entry that closes its quote", "POST",
     '/items?columns=id,%22name%22%22)%20SELECT%201;--%22', {}, {"id": 4}, 400, {},
     err("DAPI204"), UNCHANGED),
    ("an on_conflict entry that closes its quote", "POST",
     '/items?on_conflict=%22id%22%22)%20DO%20NOTHING;--%22',
     {"Prefer": "resolution=merge-duplicates"}, {"id": 1, "name": "x"}, 400, {}, err("42703"),
     UNCHANGED),
    ("a filter value that looks like SQL", "PATCH", "/items?name=eq.x'%20OR%20'1'='1",
     {"Prefer": "count=exact"}, {"qty": 0}, 204, {"content-range": "*/0"}, None, UNCHANGED),
    ("a filter column that closes its quote", "DELETE", "/items?%22id%22%22%20OR%201%3D1;--%22=eq.1",
     {}, None, 400, {}, err("42703"), UNCHANGED),
    ("a number that carries SQL", "DELETE", "/items?id=eq.1%20OR%201=1", {}, None, 400, {},
     err("22P02"), UNCHANGED),
    ("an order column that closes its quote", "DELETE",
     "/items?order=%22id%22%22;DELETE%20FROM%20api.items;--%22&limit=1", {}, None, 400, {},
     err("42703"), UNCHANGED),
    ("a relation name that closes its quote", "DELETE", "/items%22;%20DELETE%20FROM%20api.items;--",
     {}, None, 404, {}, err("DAPI205"), UNCHANGED),
    ("a JSON value that is SQL", "PATCH", "/items?id=eq.1", {},
     {"data": {"k": "'); DROP TABLE api.items; --"}, "tags": ["a'b", "c\"d"]}, 204, {}, None,
     ("SELECT data, tags FROM api.items WHERE id = 1",
      [({"k": "'); DROP TABLE api.items; --"}, ["a'b", 'c"d'])])),
]


@pytest.mark.parametrize("name,method,target,headers,body,status,want_headers,want_body,state",
                         CASES, ids=[c[0] for c in CASES])
def test_write(gw, name, method, target, headers, body, status, want_headers, want_body, state):
    gw.sql("SELECT public.reset_writes()")
    got_status, got_headers, raw = send(gw, method, target, headers, body)
    assert got_status == status, raw
    for k, v in want_headers.items():
        assert got_headers.get(k) == v, (k, got_headers)
    if want_body is None:
        assert raw == b""
    elif isinstance(want_body, bytes):
        assert raw == want_body
    elif callable(want_body):
        want_body(json.loads(raw))
    else:
        assert json.loads(raw) == want_body
    assert got_headers["access-control-expose-headers"] == \
        "Content-Range, Content-Profile, Location, Preference-Applied, Range-Unit"
    if state is not None:
        query, rows = state
        assert gw.sql(query) == rows
    assert gw.sql("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'api'") == [(10,)]


def test_aggregates_are_refused_in_a_mutation_even_when_allowed(gw):
    gw.sql("SELECT public.reset_writes()")
    reconfigure(gw, {"wirehall.rest_aggregates": "on"})
    try:
        status, _, raw = send(gw, "PATCH", "/items?id=eq.1&select=qty.sum()", REPR, {"qty": 4})
        assert status == 400
        err("DAPI100", message="aggregate functions are not allowed in a mutation's select")(
            json.loads(raw))
        assert gw.sql(ITEMS) == SEED_ITEMS
    finally:
        reconfigure(gw, {"wirehall.rest_aggregates": "off"})


def test_content_profile_chooses_the_schema_of_a_write(gw):
    gw.sql("SELECT public.reset_writes()")
    gw.sql("CREATE SCHEMA IF NOT EXISTS other; "
           "CREATE TABLE IF NOT EXISTS other.items (id int PRIMARY KEY, name text); "
           "GRANT USAGE ON SCHEMA other TO anon; GRANT ALL ON other.items TO anon; "
           "TRUNCATE other.items")
    reconfigure(gw, {"wirehall.rest_schemas": "api, other"})
    try:
        status, headers, _ = send(gw, "POST", "/items", {"Content-Profile": "other"},
                                  {"id": 7, "name": "elsewhere"})
        assert (status, headers.get("content-profile")) == (201, "other")
        assert gw.sql("SELECT * FROM other.items") == [(7, "elsewhere")]
        assert gw.sql(ITEMS) == SEED_ITEMS
        # a write reads Content-Profile, not Accept-Profile
        status, headers, _ = send(gw, "POST", "/items", {"Accept-Profile": "other"},
                                  {"id": 8, "name": "here"})
        assert (status, headers.get("content-profile")) == (201, "api")
        assert gw.sql("SELECT id FROM api.items WHERE id = 8") == [(8,)]
    finally:
        reconfigure(gw, {"wirehall.rest_schemas": "api"})


def test_a_large_bulk_insert_is_one_statement(gw):
    gw.sql("SELECT public.reset_writes()")
    rows = [{"id": 100 + i, "name": "n%d" % i, "qty": i} for i in range(2000)]
    status, headers, _ = send(gw, "POST", "/items", {"Prefer": "count=exact"}, rows)
    assert (status, headers["content-range"]) == (201, "*/2000")
    assert gw.sql("SELECT count(*), sum(qty) FROM api.items WHERE id >= 100") == \
        [(2000, sum(range(2000)))]
