"""GET and HEAD on /rest/v1 end to end: a client on loopback against the
fixture schema in rest_read_fixture.sql, one table of (request, role) to
(status, headers, body), then the answers that depend on settings."""
import functools
import json
import os

import pytest

from httpwire import (call, err, fixture_gateway, hs256_token, reconfigure, rest_conf,
                      started_gateway)

SECRET = "wirehall-rest-read-secret-0123456789abcdef"
CONF = rest_conf(SECRET)
token = functools.partial(hs256_token, SECRET)


@pytest.fixture(scope="module")
def gw(stage):
    with fixture_gateway(stage, CONF, "rest_read_fixture.sql") as c:
        yield c


def get(c, target, headers=None, method="GET"):
    return call(c, method, target, headers)


def body_json(raw):
    return json.loads(raw) if raw else None


ALICE = {"Authorization": "Bearer " + token("alice")}
BOB = {"Authorization": "Bearer " + token("bob")}
OBJECT = {"Accept": "application/vnd.dapi.object+json"}
COUNT = {"Prefer": "count=exact"}

# (name, target under /rest/v1, request headers, status, response headers, body)
# body: a JSON value compared as parsed, a callable over the parsed body, or
# bytes compared exactly.
CASES = [
    ("plain table", "/authors?order=id", {}, 200, {"content-range": "0-3/*"},
     [{"id": 1, "name": "Ann", "mentor_id": None, "born": "1950-01-01"},
      {"id": 2, "name": "Ben", "mentor_id": 1, "born": None},
      {"id": 3, "name": "Cy", "mentor_id": 1, "born": "1970-03-03"},
      {"id": 4, "name": "Dee", "mentor_id": 2, "born": None}]),
    ("columns and a filter", "/authors?select=id,name&id=eq.2", {}, 200, {},
     [{"id": 2, "name": "Ben"}]),
    ("alias and JSON paths",
     "/books?select=t:title,data->pages,isbn:data->>isbn,first:data->tags->0&data->>isbn=eq.111",
     {}, 200, {}, [{"t": "Alpha", "pages": 120, "isbn": "111", "first": "a"}]),
    ("enum in a list, descending", "/books?select=id&genre=in.(poetry,essay)&order=id.desc", {},
     200, {}, [{"id": 3}, {"id": 2}]),
    ("logic tree", "/books?select=id&or=(price.lt.6,tags.cs.{long})&order=id", {}, 200, {},
     [{"id": 3}, {"id": 4}]),
    ("negated logic tree", "/books?select=id&not.and=(price.gt.5,price.lt.20)&order=id", {}, 200,
     {}, [{"id": 2}, {"id": 3}]),
    ("quantified comparison", "/books?select=id&title=like(any).{A*,G*}&order=id", {}, 200, {},
     [{"id": 1}, {"id": 3}]),
    ("is null", "/books?select=id&genre=is.null", {}, 200, {}, [{"id": 4}]),
    ("casts from the allowed list",
     "/books?select=id,price::int,p:price::double%20precision,genre::text&id=eq.1", {}, 200, {},
     [{"id": 1, "price": 10, "p": 9.5, "genre": "fiction"}]),

    # embedding
    ("three levels, filter and order on an embed",
     "/authors?select=name,books!author_id(title,reviews(stars))&order=id&books.order=title.desc"
     "&books.reviews.stars=gte.3&id=lt.4", {}, 200, {},
     [{"name": "Ann", "books": [{"title": "Beta", "reviews": [{"stars": 4}]},
                                {"title": "Alpha", "reviews": [{"stars": 5}, {"stars": 3}]}]},
      {"name": "Ben", "books": [{"title": "Gamma", "reviews": []}]},
      {"name": "Cy", "books": [{"title": "Delta; DROP TABLE api.books", "reviews": []}]}]),
    ("limit on an embed", "/authors?select=id,books!author_id(id)&id=eq.1&books.limit=1"
     "&books.order=id.desc", {}, 200, {}, [{"id": 1, "books": [{"id": 2}]}]),
    ("two keys to one table are ambiguous", "/books?select=title,authors(name)", {}, 300, {},
     lambda b: (err("DAPI201",
                    message="Could not embed because more than one relationship was found for "
                            "'books' and 'authors'",
                    hint="Try changing 'authors' to one of the following: "
                         "'authors!books_author_id_fkey', 'authors!books_editor_fkey'. Find the "
                         "desired relationship in the 'details' key.")(b),
                b["details"] == [
                    {"cardinality": "many-to-one", "embedding": "books with authors",
                     "relationship": "books_author_id_fkey using books(author_id) and authors(id)"},
                    {"cardinality": "many-to-one", "embedding": "books with authors",
                     "relationship": "books_editor_fkey using books(editor_id) and authors(id)"}])),
    ("a hint picks one key", "/books?select=id,editor:authors!books_editor_fkey(name)&order=id"
     "&id=lt.3", {}, 200, {}, [{"id": 1, "editor": {"name": "Ben"}}, {"id": 2, "editor": None}]),
    ("the key column's name picks its key", "/books?select=id,writer:author_id(name)&id=eq.3", {},
     200, {}, [{"id": 3, "writer": {"name": "Ben"}}]),
    ("self-reference by the table's name is one-to-many",
     "/authors?select=id,authors(id)&id=eq.1", {}, 200, {},
     [{"id": 1, "authors": [{"id": 2}, {"id": 3}]}]),
    ("self-reference by its column is many-to-one",
     "/authors?select=id,mentor:mentor_id(name)&id=eq.4", {}, 200, {},
     [{"id": 4, "mentor": {"name": "Ben"}}]),
    ("one-to-one embeds an object", "/authors?select=id,profiles(bio)&id=lt.3&order=id", {}, 200,
     {}, [{"id": 1, "profiles": {"bio": "first"}}, {"id": 2, "profiles": None}]),
    ("many-to-many through the junction", "/books?select=id,tags(name)&id=eq.1&tags.order=name",
     {}, 200, {}, [{"id": 1, "tags": [{"name": "classic"}, {"name": "short"}]}]),
    ("function of the row type, one row", "/books?select=id,top_review(stars)&id=eq.1", {}, 200, {},
     [{"id": 1, "top_review": {"stars": 5}}]),
    ("function of the row type, a set", "/authors?select=id,cheap_books(title)&id=eq.1", {}, 200,
     {}, [{"id": 1, "cheap_books": [{"title": "Alpha"}]}]),
    ("through a view that keeps the key column", "/book_titles?select=id,authors(name)&id=eq.3",
     {}, 200, {}, [{"id": 3, "authors": {"name": "Ben"}}]),
    ("not through a view that renames it", "/book_renamed?select=id,authors(name)", {}, 400, {},
     err("DAPI200", message="Could not find a relationship between 'book_renamed' and 'authors' "
                            "in the schema cache",
         details="Searched for a foreign key relationship between 'book_renamed' and 'authors' "
                 "in the schema 'api', but no matches were found.")),
    ("no relationship, with a hint", "/authors?select=tags!nope(name)", {}, 400, {},
     err("DAPI200", details="Searched for a foreign key relationship between 'authors' and "
                            "'tags' using the hint 'nope' in the schema 'api', but no matches "
                            "were found.")),
    ("inner embed filters the parent",
     "/authors?select=name,books!author_id!inner(title)&books.price=lt.10&order=id", {}, 200, {},
     [{"name": "Ann", "books": [{"title": "Alpha"}]}, {"name": "Ben", "books": [{"title": "Gamma"}]}]),
    ("empty inner embed adds no member", "/authors?select=id,profiles!inner()&order=id", {}, 200,
     {}, [{"id": 1}, {"id": 3}]),
    ("null filter on an embed", "/authors?select=id,profiles()&profiles=is.null&order=id", {}, 200,
     {}, [{"id": 2}, {"id": 4}]),
    ("not-null filter on an embed", "/authors?select=id,profiles(bio)&profiles=not.is.null"
     "&order=id", {}, 200, {},
     [{"id": 1, "profiles": {"bio": "first"}}, {"id": 3, "profiles": {"bio": "third"}}]),
    ("only null filters on embeds", "/authors?select=id,profiles(bio)&profiles=eq.1", {}, 400, {},
     err("DAPI120")),
    ("filter on a resource not embedded", "/authors?select=id&books.id=eq.1", {}, 400, {},
     err("DAPI108", message="'books' is not an embedded resource in this request",
         hint="Verify that 'books' is included in the 'select' query parameter.")),
    ("spread of a many-to-one", "/books?select=id,...authors!books_author_id_fkey(author:name)"
     "&id=eq.3", {}, 200, {}, [{"id": 3, "author": "Ben"}]),
    ("spread of a one-to-many", "/authors?select=id,...books!author_id(title)", {}, 400, {},
     err("DAPI119", message="A spread operation on 'books' is not possible",
         details="'books' does not have a many-to-one or one-to-one relationship with 'authors'")),
    ("implicit count in an embed", "/authors?select=id,books!author_id(count)&id=lt.3&order=id", {},
     200, {}, [{"id": 1, "books": [{"count": 2}]}, {"id": 2, "books": [{"count": 1}]}]),
    ("aggregates are off", "/books?select=price.sum()", {}, 400, {},
     err("DAPI123", message="Use of aggregate functions is not allowed")),
    # names that the server would read as a call over the whole row
    ("select=count is no column", "/books?select=count", {}, 400, {},
     err("42703", message="column books.count does not exist")),
    ("select=json_agg is no column", "/books?select=id,json_agg", {}, 400, {},
     err("42703", message="column books.json_agg does not exist")),
    ("select=array_agg is no column", "/books?select=array_agg", {}, 400, {},
     err("42703", message="column books.array_agg does not exist")),
    ("select=jsonb_agg in an embed", "/authors?select=id,books!author_id(jsonb_agg)", {}, 400,
     {}, err("42703")),
    ("order by an aggregate name", "/books?select=id&order=count", {}, 400, {}, err("42703")),
    ("filter on an aggregate name", "/books?select=id&count=eq.3", {}, 400, {}, err("42703")),

    # counts and ranges
    ("exact count with a page", "/numbers?select=n&order=n&offset=10&limit=10", COUNT, 206,
     {"content-range": "10-19/57", "preference-applied": "count=exact"},
     [{"n": i} for i in range(11, 21)]),
    ("page without a count", "/numbers?select=n&order=n&offset=10&limit=10", {}, 200,
     {"content-range": "10-19/*"}, [{"n": i} for i in range(11, 21)]),
    ("Range header", "/numbers?select=n&order=n", {"Range": "items=55-60"}, 200,
     {"content-range": "55-56/*"}, [{"n": 56}, {"n": 57}]),
    ("count of the whole result", "/numbers?select=n&n=gt.50", COUNT, 200,
     {"content-range": "0-6/7"}, [{"n": i} for i in range(51, 58)]),
    ("offset past the end", "/numbers?offset=100", COUNT, 416, {},
     err("DAPI103", message="Requested range not satisfiable",
         details="An offset of 100 was requested, but there are only 57 rows.")),
    ("empty page", "/numbers?n=gt.100", COUNT, 200, {"content-range": "*/0"}, []),
    ("estimated count", "/numbers?select=n&limit=2", {"Prefer": "count=estimated"}, 206,
     {"content-range": "0-1/57", "preference-applied": "count=estimated"}, [{"n": 1}, {"n": 2}]),
    ("planned count", "/numbers?select=n&limit=1", {"Prefer": "count=planned"}, None,
     {"preference-applied": "count=planned"}, [{"n": 1}]),

    # negotiation
    ("single object", "/authors?select=id,name&id=eq.1", OBJECT, 200,
     {"content-type": "application/vnd.dapi.object+json; charset=utf-8"}, {"id": 1, "name": "Ann"}),
    ("single object of no rows", "/authors?id=eq.99", OBJECT, 406, {},
     err("DAPI116", message="Cannot coerce the result to a single JSON object",
         details="The result contains 0 rows")),
    ("first recognised type wins, nulls stripped", "/authors?select=id,born&id=eq.2",
     {"Accept": "text/html, application/vnd.dapi.object+json;nulls=stripped"}, 200, {}, {"id": 2}),
    ("array with nulls stripped", "/authors?select=id,born&id=lt.3&order=id",
     {"Accept": "application/vnd.dapi.array+json;nulls=stripped"}, 200, {},
     [{"id": 1, "born": "1950-01-01"}, {"id": 2}]),
    ("no acceptable type", "/authors", {"Accept": "text/html"}, 406, {},
     err("DAPI107", message="None of these media types are available: text/html")),
    ("CSV", "/books?select=id,title,tags,data->pages&order=id&id=in.(1,4)", {"Accept": "text/csv"},
     200, {"content-type": "text/csv; charset=utf-8"},
     b'id,title,tags,pages\n1,Alpha,"[""classic"",""short""]",120\n'
     b'4,Delta; DROP TABLE api.books,"[""long""]",300'),
    ("CSV of nothing", "/books?id=eq.99", {"Accept": "text/csv"}, 200, {}, b""),

    # the caller, the request and the response as SQL sees them
    ("row security by the token's subject", "/notes?select=id&order=id", ALICE, 200, {},
     [{"id": 1}, {"id": 2}]),
    ("another subject", "/notes?select=body", BOB, 200, {}, [{"body": "bob one"}]),
    ("anonymous without privilege", "/notes", {}, 401, {}, err("42501")),
    ("authenticated without privilege", "/secret", ALICE, 403, {}, err("42501")),
    ("bad token", "/authors", {"Authorization": "Bearer a.b.c"}, 401, {}, err("DAPI301")),
    ("request settings", "/authors?select=id,request_of(name)&id=eq.1", {"X-Probe": "probe"}, 200,
     {}, [{"id": 1, "request_of": [{"name": "GET /rest/v1/authors probe anon"}]}]),
    ("response.status", "/status_view?select=id", {}, 201, {}, [{"id": 1}]),
    ("response.headers, unsafe ones dropped", "/header_view?select=id", {}, 200,
     {"x-one": "1", "x-bad": None}, [{"id": 1}]),
    ("an error that chooses its answer", "/authors?select=id,raise_custom(name)&id=eq.1", {}, 418,
     {"x-teapot": "short", "x-split": None},
     {"code": "123", "details": None, "hint": None, "message": "no"}),
    ("reads are read-only", "/touching", {}, 405, {}, err("25006")),
    ("rollback preference", "/authors?select=id&id=eq.1", {"Prefer": "tx=rollback"}, 200,
     {"preference-applied": "tx=rollback"}, [{"id": 1}]),
    ("time zone preference", "/authors?select=id&id=eq.1", {"Prefer": "timezone=UTC, count=exact"},
     200, {"preference-applied": "timezone=UTC, count=exact"}, [{"id": 1}]),
    ("unknown time zone", "/authors?id=eq.1", {"Prefer": "timezone=Mars/Olympus"}, 400, {},
     err("22023")),
    ("strict preferences", "/authors", {"Prefer": "handling=strict, bogus=1"}, 400, {},
     err("DAPI122", message="Invalid preferences given with handling=strict",
         details="Invalid preferences: bogus=1")),
    ("lenient preferences", "/authors?select=id&id=eq.1", {"Prefer": "bogus=1"}, 200, {},
     [{"id": 1}]),

    # paths
    ("a name like a generated alias", "/_dapi_0?select=_dapi_1,embed:_dapi_1", {}, 200, {},
     [{"_dapi_1": "x", "embed": "x"}]),
    ("partitioned table", "/events?select=id", {}, 200, {}, [{"id": 1}]),
    ("a sequence is not served", "/counter", {}, 404, {}, err("DAPI205")),
    ("an index is not served", "/authors_name", {}, 404, {}, err("DAPI205")),
    ("integers in a list", "/numbers?select=n&n=in.(3,5,99)&order=n", {}, 200, {},
     [{"n": 3}, {"n": 5}]),
    ("unknown relation", "/nosuch", {}, 404, {},
     err("DAPI205", message="Could not find the table 'api.nosuch' in the schema cache")),
    ("a slash in the relation", "/a%2Fb", {}, 404, {}, err("DAPI125")),
    ("empty function name", "/rpc/", {}, 404, {}, err("DAPI202")),

    # hostile input: identifiers with quotes and spaces, values that look like SQL
    ("quoted names", "/odd%20%22name%22%20table?select=id,%22the%20%22%22col%22%22%22", {}, 200, {},
     [{"id": 1, 'the "col"': "quoted"}]),
    ("value that looks like SQL", "/books?select=id&title=eq.Delta;%20DROP%20TABLE%20api.books", {},
     200, {}, [{"id": 4}]),
    ("quote in a number", "/books?select=id&id=eq.1'%20OR%20'1'='1", {}, 400, {}, err("22P02")),
    ("column that closes its quote", "/books?select=id,%22x%22%22;%20DELETE%20FROM%20api.books;--%22",
     {}, 400, {}, err("42703")),
    ("filter column that closes its quote", "/books?%22id%22%22)%20OR%20(1%3D1%22=eq.1", {}, 400, {},
     err("42703")),
    ("order column that closes its quote", "/books?order=%22id%22%22%20DESC;--%22", {}, 400, {},
     err("42703")),
    ("embed name that closes its quote", "/books?select=%22x%22%22;--%22(id)", {}, 400, {},
     err("DAPI200")),
    ("JSON key that closes its quote", "/books?select=data->>%22isbn')%20OR%20('1%22&id=eq.1", {},
     200, {}, [{"isbn') OR ('1": None}]),
    ("relation that closes its quote", "/books%22%20WHERE%20false;--", {}, 404, {},
     err("DAPI205")),
    ("cast outside the allowed list", "/books?select=id,title::numeric(10,2)", {}, 400, {},
     err("DAPI100", details='unexpected "n" at position 11 expecting type name')),
    ("cast that is not a type", "/books?select=id::pg_sleep", {}, 400, {}, err("42704")),
    ("bytes that are not UTF-8", "/books?title=eq.%FF", {}, 400, {}, err("22021")),
    ("unparsable filter", "/books?id=xx.1", {}, 400, {},
     err("DAPI100", message='"failed to parse filter (xx.1)"')),
    ("limit that is not a number", "/books?limit=-1", {}, 400, {},
     err("DAPI100", details="unexpected input expecting a non-negative integer")),
]


@pytest.mark.parametrize("name,target,headers,status,want_headers,body", CASES,
                         ids=[c[0] for c in CASES])
def test_read(gw, name, target, headers, status, want_headers, body):
    got_status, got_headers, raw = get(gw, "/rest/v1" + target, headers)
    if status is not None:
        assert got_status == status, raw
    for k, v in want_headers.items():
        assert got_headers.get(k) == v, (k, got_headers)
    if isinstance(body, bytes):
        assert raw == body
    elif callable(body):
        body(body_json(raw))
    else:
        assert body_json(raw) == body
    assert got_headers["access-control-expose-headers"] == \
        "Content-Range, Content-Profile, Location, Preference-Applied, Range-Unit"


def test_hostile_input_left_everything_in_place(gw):
    for target in ("/books%22;DELETE%20FROM%20api.books;--", "/books?select=id&id=eq.1;DELETE"):
        get(gw, "/rest/v1" + target)
    assert gw.sql("SELECT count(*) FROM api.books")[0][0] == 4
    assert gw.sql("SELECT count(*) FROM api.audit")[0][0] == 0


@pytest.mark.parametrize("n", [2, 1500])
def test_many_embeds_in_one_select(gw, n):
    """Each to-many embed of a select answers on its own, up to as many as a
    select list holds; the mentees come from the fixture's rows."""
    mentees = {}
    for aid, name, mentor in gw.sql("SELECT id, name, mentor_id FROM api.authors ORDER BY id"):
        mentees.setdefault(aid, [])
        if mentor is not None:
            mentees.setdefault(mentor, []).append({"id": aid, "name": name})
    target = "/rest/v1/authors?order=id&select=id,%s" % ",".join(
        "m%d:authors!mentor_id(id,name)" % i for i in range(n))
    status, _, raw = get(gw, target)
    assert status == 200, raw
    rows = json.loads(raw)
    assert [r["id"] for r in rows] == sorted(mentees)
    for r in rows:
        assert len(r) == n + 1
        for i in range(n):
            assert sorted(r["m%d" % i], key=lambda m: m["id"]) == mentees[r["id"]]


def test_head_answers_the_get_headers_without_a_body(gw):
    target = "/rest/v1/numbers?select=n&limit=3"
    status, headers, raw = get(gw, target, COUNT)
    head = call(gw, "HEAD", target, COUNT)
    assert (head[0], head[1]["content-range"], head[1]["content-length"]) == \
        (status, headers["content-range"], str(len(raw)))
    assert head[2] == b""


def test_unsupported_method(gw):
    status, _, raw = get(gw, "/rest/v1/authors", method="TRACE")
    assert status == 405
    err("DAPI117", message="Unsupported HTTP method: TRACE")(json.loads(raw))


def test_max_rows_caps_every_page(gw):
    reconfigure(gw, {"wirehall.rest_max_rows": 5})
    try:
        for target in ("/numbers?select=n", "/numbers?select=n&limit=50"):
            status, headers, raw = get(gw, "/rest/v1" + target)
            assert (status, headers["content-range"], len(json.loads(raw))) == (200, "0-4/*", 5)
        status, headers, _ = get(gw, "/rest/v1/numbers?select=n", {"Prefer": "count=estimated"})
        assert (status, headers["content-range"].split("/")[0]) == (206, "0-4")
        reconfigure(gw, {"wirehall.rest_max_rows": 2147483647})
        status, headers, _ = get(gw, "/rest/v1/numbers?select=n", {"Prefer": "count=estimated"})
        assert (status, headers["content-range"]) == (200, "0-56/57")
    finally:
        reconfigure(gw, {"wirehall.rest_max_rows": 1000})


def test_aggregates_when_allowed(gw):
    reconfigure(gw, {"wirehall.rest_aggregates": "on"})
    try:
        cases = [
            ("/books?select=genre,total:price.sum()&genre=not.is.null&order=genre", COUNT, 200,
             [{"genre": "fiction", "total": 9.5}, {"genre": "poetry", "total": 25},
              {"genre": "essay", "total": 5}]),
            ("/books?select=price.max()", COUNT, 200, [{"max": 25}]),
            ("/books?select=*,price.sum()", {}, 400, None),
        ]
        for target, headers, want_status, want in cases:
            status, got_headers, raw = get(gw, "/rest/v1" + target, headers)
            assert status == want_status, raw
            if want is None:
                err("DAPI100", message='aggregate functions cannot be combined with "*" or '
                                       'embedded resources in the same select level')(json.loads(raw))
            else:
                assert json.loads(raw) == want
                assert got_headers["content-range"].endswith("/%d" % len(want))
    finally:
        reconfigure(gw, {"wirehall.rest_aggregates": "off"})


def test_schema_profiles(gw):
    gw.sql("CREATE TABLE IF NOT EXISTS public.pub_things (id int); "
           "INSERT INTO public.pub_things SELECT 7 WHERE NOT EXISTS (SELECT FROM public.pub_things); "
           "GRANT SELECT ON public.pub_things TO anon")
    reconfigure(gw, {"wirehall.rest_schemas": "api, public"})
    try:
        status, headers, raw = get(gw, "/rest/v1/authors?select=id&id=eq.1")
        assert (status, headers.get("content-profile")) == (200, "api")
        status, headers, raw = get(gw, "/rest/v1/pub_things", {"Accept-Profile": "public"})
        assert (status, headers.get("content-profile"), json.loads(raw)) == \
            (200, "public", [{"id": 7}])
        status, _, raw = get(gw, "/rest/v1/authors", {"Accept-Profile": "other"})
        assert status == 406
        err("DAPI106", message="Invalid schema: other",
            hint="Only the following schemas are exposed: api, public")(json.loads(raw))
        reconfigure(gw, {"wirehall.rest_schemas": ""})
        status, _, raw = get(gw, "/rest/v1/authors")
        assert status == 404
        err("DAPI002", message="/rest/v1 is disabled: set wirehall.rest_schemas")(json.loads(raw))
    finally:
        reconfigure(gw, {"wirehall.rest_schemas": "api"})
    status, headers, _ = get(gw, "/rest/v1/authors?select=id&id=eq.1")
    assert (status, "content-profile" in headers) == (200, False)


def test_anonymous_access_disabled(gw):
    reconfigure(gw, {"wirehall.default_role": ""})
    try:
        status, headers, raw = get(gw, "/rest/v1/authors?select=id&id=eq.1")
        assert (status, headers.get("www-authenticate")) == (401, "Bearer")
        err("DAPI302", message="Anonymous access is disabled",
            details="REST API disabled: set wirehall.default_role or use an API key")(
            json.loads(raw))
        status, _, raw = get(gw, "/rest/v1/authors?select=id&id=eq.1", ALICE)
        assert (status, json.loads(raw)) == (200, [{"id": 1}])
    finally:
        reconfigure(gw, {"wirehall.default_role": "anon"})


def mentor_chain(depth, alternate):
    """A select of depth nested filtered embeddings of each author's mentor
    (spreads; with alternate, every second level a named embed) and the
    answer for author 5, its own mentor, which alone has a chain that deep."""
    sel, row = "n%d:name" % depth, {"n%d" % depth: "Eve"}
    for i in range(depth, 0, -1):
        if alternate and i % 2 == 0:
            sel, row = "m%d:mentor_id!inner(%s)" % (i, sel), {"m%d" % i: row}
        else:
            sel = "...mentor_id!inner(%s)" % sel
        if i > 1:
            sel, row = "n%d:name,%s" % (i - 1, sel), {"n%d" % (i - 1): "Eve", **row}
    return "id," + sel, [{"id": 5, **row}]


def test_deep_filtered_embeddings_answer(make_cluster):
    """Each filtered level once generated a second copy of everything below
    it: a few hundred bytes of select held the only worker for minutes,
    deaf to cancellation. The role's statement_timeout turns work that has
    become slow but interruptible into an error instead of a hang."""
    c = started_gateway(make_cluster, {**CONF, "wirehall.workers": 1})
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "rest_read_fixture.sql")) as f:
        c.sql(f.read())
    c.sql("INSERT INTO api.authors VALUES (5, 'Eve', 5, NULL)")
    c.sql("ALTER ROLE anon SET statement_timeout = '20s'")
    for depth, alternate in ((14, False), (18, True), (32, True)):
        sel, want = mentor_chain(depth, alternate)
        status, _, raw = get(c, "/rest/v1/authors?select=" + sel)
        assert (status, body_json(raw)) == (200, want), (depth, alternate, raw[:300])
    status, _, raw = get(c, "/rest/v1/authors?select=id&order=id")
    assert (status, body_json(raw)) == (200, [{"id": i} for i in range(1, 6)])
