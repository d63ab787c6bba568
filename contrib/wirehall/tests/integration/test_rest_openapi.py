"""GET and HEAD on /rest/v1/: the OpenAPI (Swagger 2.0) document of the
schema in rest_openapi_fixture.sql as anon and as an authenticated caller
see it, compared member by member."""
import json

import pytest

from httpwire import call, fixture_gateway, hs256_token, request, rest_conf

SECRET = "wirehall-rest-openapi-secret-0123456789abcdef"
CONF = rest_conf(SECRET)
CONTENT_TYPE = "application/openapi+json; charset=utf-8"


@pytest.fixture(scope="module")
def gw(stage):
    with fixture_gateway(stage, CONF, "rest_openapi_fixture.sql") as c:
        yield c


def fetch(c, target="/rest/v1/", headers=None, method="GET"):
    return call(c, method, target, headers)


@pytest.fixture(scope="module")
def doc(gw):
    status, headers, raw = fetch(gw, headers={"Host": "shop.example:8432"})
    assert (status, headers["content-type"]) == (200, CONTENT_TYPE), raw
    return json.loads(raw)


def ref(name):
    return {"$ref": "#/parameters/" + name}


def filters(rel, *cols):
    return [ref("rowFilter.%s.%s" % (rel, c)) for c in cols]


READ_PARAMS = [ref(n) for n in ("select", "order", "range", "rangeUnit", "offset", "limit",
                                "preferCount")]
OK = {"200": {"description": "OK"}}
NO_CONTENT = {"204": {"description": "No Content"}}
BOOK_COLS = ("id", "title", "author_id", "price", "mood", "tags", "data", "done", "half")


def read_op(rel, cols, summary=None):
    op = {"tags": [rel], "parameters": filters(rel, *cols) + READ_PARAMS,
          "responses": {"200": {"description": "OK", "schema": {
              "type": "array", "items": {"$ref": "#/definitions/" + rel}}},
              "206": {"description": "Partial Content"}}}
    if summary is not None:
        op["summary"] = summary
    return op


def test_document_head(doc):
    assert doc["swagger"] == "2.0"
    assert doc["info"] == {"title": "Norvane REST API (wirehall)", "description": "The shop",
                           "version": "1.0"}
    assert (doc["host"], doc["basePath"], doc["schemes"]) == \
        ("shop.example:8432", "/rest/v1/", ["http", "https"])
    assert doc["consumes"] == ["application/json", "application/vnd.dapi.object+json"]
    assert doc["produces"] == ["application/json", "application/vnd.dapi.object+json", "text/csv"]
    assert sorted(doc) == sorted(["swagger", "info", "host", "basePath", "schemes", "consumes",
                                  "produces", "paths", "definitions", "parameters"])


def test_paths_follow_the_callers_privileges(doc):
    assert sorted(doc["paths"]) == ["/", "/authors", "/books", "/colonly", "/rpc/anon_arg",
                                    "/rpc/bump", "/rpc/search", "/titles"]
    assert doc["paths"]["/"] == {"get": {
        "produces": ["application/openapi+json", "application/json"], "responses": OK,
        "summary": "OpenAPI description (this document)", "tags": ["Introspection"]}}
    # SELECT only: get, with the comment as the summary
    assert doc["paths"]["/authors"] == {
        "get": read_op("authors", ("id", "name"), "People who write")}
    assert doc["paths"]["/titles"] == {"get": read_op("titles", ("id", "title"))}
    # one column's privilege shows the relation, with no operation on it
    assert doc["paths"]["/colonly"] == {}
    books = doc["paths"]["/books"]
    assert books == {
        "get": read_op("books", BOOK_COLS),
        "post": {"tags": ["books"], "parameters": [ref("body.books"), ref("select"),
                                                   ref("preferPost")],
                 "responses": {"201": {"description": "Created"}}},
        "patch": {"tags": ["books"],
                  "parameters": filters("books", *BOOK_COLS) + [ref("body.books"),
                                                                ref("preferReturn")],
                  "responses": NO_CONTENT},
        "delete": {"tags": ["books"],
                   "parameters": filters("books", *BOOK_COLS) + [ref("preferReturn")],
                   "responses": NO_CONTENT},
    }


def test_functions(doc):
    paths = doc["paths"]
    # stable: get and post; arguments with defaults are not required
    assert paths["/rpc/search"] == {
        "post": {"tags": ["(rpc) search"], "summary": "Find books",
                 "parameters": [{"name": "args", "in": "body", "required": True, "schema": {
                     "type": "object", "required": ["q"],
                     "properties": {"q": {"format": "text", "type": "string"},
                                    "lim": {"format": "integer", "type": "integer"}}}},
                     ref("preferParams")],
                 "responses": OK},
        "get": {"parameters": [
            {"name": "q", "in": "query", "required": True, "type": "string", "format": "text"},
            {"name": "lim", "in": "query", "required": False, "type": "string",
             "format": "integer"}],
            "responses": OK},
    }
    # volatile: post only; the JSON type of each argument
    assert list(paths["/rpc/bump"]) == ["post"]
    schema = paths["/rpc/bump"]["post"]["parameters"][0]["schema"]
    assert schema == {"type": "object", "required": ["id", "flags", "extra", "by"],
                      "properties": {"id": {"format": "bigint", "type": "integer"},
                                     "flags": {"format": "boolean[]", "type": "array"},
                                     "extra": {"format": "json", "type": "object"},
                                     "by": {"format": "numeric", "type": "number"}}}
    # an unnamed argument is no property and no query parameter
    assert paths["/rpc/anon_arg"]["post"]["parameters"][0]["schema"] == \
        {"type": "object", "properties": {}}
    assert paths["/rpc/anon_arg"]["get"] == {"parameters": [], "responses": OK}


def test_definitions(doc):
    defs = doc["definitions"]
    assert sorted(defs) == ["authors", "books", "colonly", "titles"]
    assert defs["authors"] == {
        "type": "object", "description": "People who write", "required": ["id", "name"],
        "properties": {
            "id": {"type": "integer", "format": "integer",
                   "description": "Author number\n\nNote:\nThis is a Primary Key.<pk/>"},
            "name": {"type": "string", "format": "text"}}}
    assert defs["books"] == {
        "type": "object", "required": ["title"],
        "properties": {
            "id": {"type": "integer", "format": "bigint",
                   "description": "Note:\nThis is a Primary Key.<pk/>"},
            "title": {"type": "string", "format": "character varying(20)",
                      "description": "The title"},
            "author_id": {"type": "integer", "format": "integer",
                          "description": "Note:\nThis is a Foreign Key to `authors.id`."
                                         "<fk table='authors' column='id'/>"},
            "price": {"type": "number", "format": "numeric(8,2)", "default": "0"},
            "mood": {"type": "string", "format": "mood", "enum": ["sad", "ok", "happy"]},
            "tags": {"type": "array", "format": "text[]", "items": {"type": "string"}},
            "data": {"format": "jsonb"},
            "done": {"type": "boolean", "format": "boolean", "default": "false"},
            "half": {"type": "number", "format": "real"}}}
    assert defs["colonly"] == {"type": "object", "properties": {
        "a": {"type": "integer", "format": "integer"}, "b": {"type": "integer", "format": "integer"}}}


def test_parameters(doc):
    params = doc["parameters"]
    fixed = {
        "select": {"name": "select", "in": "query", "required": False, "type": "string",
                   "description": "Filtering Columns"},
        "order": {"name": "order", "in": "query", "required": False, "type": "string",
                  "description": "Ordering"},
        "range": {"name": "Range", "in": "header", "required": False, "type": "string",
                  "description": "Limiting and Pagination"},
        "rangeUnit": {"name": "Range-Unit", "in": "header", "required": False, "type": "string",
                      "default": "items", "description": "Limiting and Pagination"},
        "offset": {"name": "offset", "in": "query", "required": False, "type": "string",
                   "description": "Limiting and Pagination"},
        "limit": {"name": "limit", "in": "query", "required": False, "type": "string",
                  "description": "Limiting and Pagination"},
        "preferCount": {"name": "Prefer", "in": "header", "required": False, "type": "string",
                        "description": "Preference",
                        "enum": ["count=none", "count=exact", "count=planned", "count=estimated"]},
        "preferReturn": {"name": "Prefer", "in": "header", "required": False, "type": "string",
                         "description": "Preference",
                         "enum": ["return=representation", "return=minimal", "return=none"]},
        "preferPost": {"name": "Prefer", "in": "header", "required": False, "type": "string",
                       "description": "Preference",
                       "enum": ["return=representation", "return=minimal", "return=none",
                                "resolution=ignore-duplicates", "resolution=merge-duplicates"]},
        "preferParams": {"name": "Prefer", "in": "header", "required": False, "type": "string",
                         "description": "Preference", "enum": ["params=single-object"]},
    }
    for name, want in fixed.items():
        assert params[name] == want, name
    rels = {"authors": ("id", "name"), "books": BOOK_COLS, "colonly": ("a", "b"),
            "titles": ("id", "title")}
    assert sorted(params) == sorted(
        list(fixed) + ["body." + r for r in rels] +
        ["rowFilter.%s.%s" % (r, c) for r, cols in rels.items() for c in cols])
    assert params["rowFilter.books.title"] == {"name": "title", "in": "query", "required": False,
                                               "type": "string",
                                               "format": "character varying(20)"}
    assert params["body.books"] == {"name": "books", "in": "body", "required": False,
                                    "description": "books",
                                    "schema": {"$ref": "#/definitions/books"}}


def test_another_role_sees_its_own_grants(gw):
    tok = hs256_token(SECRET, "alice")
    status, _, raw = fetch(gw, "/rest/v1", {"Authorization": "Bearer " + tok})
    assert status == 200
    doc = json.loads(raw)
    assert sorted(doc["paths"]) == ["/", "/members", "/rpc/anon_arg", "/rpc/bump", "/rpc/search"]
    assert sorted(doc["paths"]["/members"]) == ["delete", "get", "patch", "post"]
    assert sorted(doc["definitions"]) == ["members"]


def test_head_and_host(gw):
    status, headers, raw = fetch(gw)
    head = call(gw, "HEAD", "/rest/v1/")
    assert (head[0], head[1]["content-type"], head[1]["content-length"]) == \
        (200, CONTENT_TYPE, str(len(raw)))
    assert head[2] == b""
    # HTTP/1.0 needs no Host header
    resp = request(gw.http_port, b"GET /rest/v1/ HTTP/1.0\r\n\r\n")
    assert resp.status == 200 and json.loads(resp.body)["host"] == "localhost"
    # the Host header reaches the statement as a value
    hostile = "x'); DROP TABLE api.books; --"
    status, _, raw = fetch(gw, headers={"Host": hostile})
    assert (status, json.loads(raw)["host"]) == (200, hostile)
    assert gw.sql("SELECT count(*) FROM api.books") == [(0,)]


def test_other_methods_on_the_root(gw):
    for method in ("POST", "PATCH", "DELETE", "PUT"):
        status, _, raw = fetch(gw, method=method)
        assert status == 405
        body = json.loads(raw)
        assert (body["code"], body["message"]) == \
            ("DAPI117", "Unsupported HTTP method: %s" % method)
