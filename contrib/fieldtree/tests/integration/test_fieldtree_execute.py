"""fieldtree execution and schema on a real cluster: the served SDL is
accepted by the GraphQL reference implementation, query answers equal what
graphql-core computes over the same SDL with resolvers running plain SQL,
and values never change the statements they are written into."""
import json
from decimal import Decimal

import psycopg2
import pytest
from graphql import graphql, parse
from graphql.utils.build_ast_schema import build_ast_schema

SETUP = """
CREATE TABLE authors (code text PRIMARY KEY, name text NOT NULL, born int DEFAULT 1900, active boolean);
CREATE TABLE books (id serial PRIMARY KEY, title text, author_code text REFERENCES authors(code),
                    price numeric, score float8, meta jsonb);
CREATE TABLE "MixedCase" (id int PRIMARY KEY, "Label" text);
CREATE TABLE editions (isbn text, year int, PRIMARY KEY (isbn, year));
CREATE TABLE prints (id int PRIMARY KEY, isbn text, year int, run int,
                     FOREIGN KEY (isbn, year) REFERENCES editions (isbn, year));
CREATE TABLE "bad-name" (x int);
CREATE TABLE odd ("bad col" int, ok int);
CREATE TABLE "Query" (x int);
CREATE SCHEMA other;
CREATE TABLE other.books (id int PRIMARY KEY, author_code text);
INSERT INTO authors VALUES ('a1', 'Ann', 1950, true), ('b2', 'Bo"b''s \\ x', NULL, false), ('c3', 'Cy', 1990, NULL);
INSERT INTO books (title, author_code, price, score, meta) VALUES
  ('X', 'a1', 9.5, 1.25, '{"k": [1]}'), ('Y', 'a1', 1, 'NaN', NULL), ('Z', 'b2', NULL, -2, '"s"'), ('W', NULL, 3, 0, NULL);
INSERT INTO other.books VALUES (1, 'c3');
INSERT INTO "MixedCase" VALUES (1, 'one'), (2, 'two');
INSERT INTO editions VALUES ('i1', 2000), ('i1', 2001);
INSERT INTO prints VALUES (1, 'i1', 2000, 10), (2, 'i1', 2001, 20), (3, 'i1', 2001, 30);
"""


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION fieldtree")
    c.sql(SETUP)
    yield c
    c.destroy()


def run(c, doc):
    return c.sql("SELECT graphql_execute(%s)", (doc,))[0][0]


def err(c, doc):
    with pytest.raises(psycopg2.Error) as e:
        c.sql("SELECT graphql_execute(%s)", (doc,))
    return e.value


def test_sdl_accepted_by_reference(cluster, graphql_ref):
    sdl = cluster.sql("SELECT graphql_schema()")[0][0]
    assert "type authors {\n  code: String!\n  name: String!\n  born: Int\n  active: Boolean\n}\n" in sdl
    assert "  books(where: booksWhereInput, limit: Int, offset: Int, order_by: booksOrderBy): [books!]!\n" in sdl
    # names GraphQL cannot spell, and a table that would redefine Query, stay out
    assert "bad" not in sdl and "type Query {" in sdl and sdl.count("type Query ") == 1
    assert "type odd {\n  ok: Int\n}" in sdl
    queries = ["{ authors(where: {code: \"a1\"}, order_by: {name: desc}, limit: 1) { code name } }",
               "mutation { insert_books(objects: [{title: \"t\", price: 1.5}]) { returning { id } } "
               "delete_MixedCase(where: {id: 1}) { returning { Label } } }"]
    ref = graphql_ref({"sdl": sdl, "validate": queries})
    assert ref["ok"], ref["error"]
    assert ref["errors"] == [[], []]
    js = cluster.sql("SELECT graphql_schema_json()")[0][0]
    names = [t["name"] for t in js["types"]]
    assert "bad-name" in names and "Query" in names  # the JSON form escapes instead of skipping
    authors = next(t for t in js["types"] if t["name"] == "authors")
    assert authors["fields"][0] == {"name": "code", "type": "String", "nullable": False}
    assert [f["type"] for f in next(t for t in js["types"] if t["name"] == "books")["fields"]] == [
        "Int", "String", "String", "Float", "Float", "JSON"]


def test_empty_schema(cluster):
    cluster.sql("CREATE DATABASE empty")
    cluster.sql("CREATE EXTENSION fieldtree", dbname="empty")
    assert cluster.sql("SELECT graphql_schema(), graphql_schema_json()", dbname="empty") == [
        ("# No tables found in public schema\n", {"types": []})]


def sql_resolver(c, table):
    """A resolver written by hand in plain SQL, for graphql-core."""
    def resolve(_root, _info, where=None, limit=None, offset=None, order_by=None):
        sql, params = f'SELECT * FROM "{table}"', []
        conds = []
        for k, v in (where or {}).items():
            if v is None:
                conds.append(f'"{k}" IS NULL')
            else:
                conds.append(f'"{k}" = %s')
                params.append(v)
        if conds:
            sql += " WHERE " + " AND ".join(conds)
        if order_by:
            sql += " ORDER BY " + ", ".join(f'"{k}" {"DESC" if v == "desc" else "ASC"}' for k, v in order_by.items())
        if limit is not None:
            sql += f" LIMIT {int(limit)}"
        if offset is not None:
            sql += f" OFFSET {int(offset)}"
        conn = c.connect()
        cur = conn.cursor()
        cur.execute(sql, params)
        cols = [d[0] for d in cur.description]
        rows = [dict(zip(cols, (float(v) if isinstance(v, Decimal) else v for v in r))) for r in cur.fetchall()]
        conn.close()
        return rows
    return resolve


def test_queries_match_graphql_core(cluster):
    c = cluster
    sdl = c.sql("SELECT graphql_schema()")[0][0]
    schema = build_ast_schema(parse(sdl + "\nschema { query: Query mutation: Mutation }\n"))
    schema.get_type("JSON").serialize = lambda v: v
    for name in schema.get_query_type().fields:
        schema.get_query_type().fields[name].resolver = sql_resolver(c, name)
    docs = [
        "{ authors { code name born active } }",
        "{ authors(order_by: {born: desc}) { code born } }",
        "{ authors(where: {code: \"a1\", active: true}) { name } books(where: {author_code: \"a1\"}) { title price } }",
        "{ authors(where: {name: \"Bo\\\"b's \\\\ x\"}) { code name } }",
        "{ books(order_by: {title: asc}, limit: 2, offset: 1) { id title price meta } }",
        "{ books(limit: 0) { id } }",
        "{ MixedCase(order_by: {Label: desc}) { id Label } }",
        "query Named { prints(where: {isbn: \"i1\", year: 2001}, order_by: {run: desc}) { id run } }",
    ]
    for doc in docs:
        want = graphql(schema, doc)
        assert not want.errors, (doc, want.errors)
        got = run(c, doc)["data"]
        assert json.loads(json.dumps(got)) == json.loads(json.dumps(want.data)), doc


def test_nested_fields_follow_real_foreign_keys(cluster):
    c = cluster
    got = run(c, "{ authors(order_by: {code: asc}) { code books(order_by: {title: asc}) { title } } }")
    assert got == {"data": {"authors": [
        {"code": "a1", "books": [{"title": "X"}, {"title": "Y"}]},
        {"code": "b2", "books": [{"title": "Z"}]},
        {"code": "c3", "books": []}]}}  # other.books, also pointing at c3, is another table
    got = run(c, "{ books(where: {title: \"Z\"}) { authors { name } } }")
    assert got["data"]["books"][0]["authors"] == [{"name": "Bo\"b's \\ x"}]
    assert got["data"]["books"][0]["title"] == "Z"  # only a nested field named: every column too
    got = run(c, "{ editions(order_by: {year: asc}) { year prints(order_by: {run: asc}) { run } } }")
    assert got["data"]["editions"] == [{"year": 2000, "prints": [{"run": 10}]},
                                       {"year": 2001, "prints": [{"run": 20}, {"run": 30}]}]
    # no column named: every column, plus the nested field
    got = run(c, "{ prints(where: {id: 1}) { editions { isbn } } }")
    assert got["data"]["prints"] == [{"id": 1, "isbn": "i1", "year": 2000, "run": 10,
                                      "editions": [{"isbn": "i1"}]}]
    got = run(c, "{ prints(where: {id: 1}) }")
    assert got["data"]["prints"] == [{"id": 1, "isbn": "i1", "year": 2000, "run": 10}]


def test_values_never_change_statements(cluster):
    c = cluster
    c.sql("CREATE TABLE victims (id int PRIMARY KEY, name text)")
    c.sql("INSERT INTO victims SELECT g, 'v' || g FROM generate_series(1, 5) g")
    c.sql("INSERT INTO victims VALUES (6, %s)", ('q" , "id": "1',))
    attacks = [
        'mutation { delete_victims(where: {name: "q\\" , \\"id\\": \\"1"}) { id } }',
        "mutation { delete_victims(where: {name: \"x' OR '1'='1\"}) { id } }",
        'mutation { delete_victims(where: {name: "v1\\"}, {\\"id\\": 2"}) { id } }',
    ]
    results = [run(c, a)["data"]["delete_victims"]["returning"] for a in attacks]
    assert results == [[{"id": 6}], [], []]
    assert c.sql("SELECT count(*) FROM victims") == [(5,)]
    for doc, state in [
        ("mutation { delete_victims(where: {}) { id } }", "22023"),
        ("mutation { delete_victims { id } }", "22023"),
        ("mutation { delete_victims(where: {id: {gt: 0}}) { id } }", "22023"),
        ("mutation { delete_victims(where: [1]) { id } }", "22023"),
        ("{ victims(order_by: {name: [desc]}) { id } }", "22023"),
    ]:
        assert err(c, doc).pgcode == state, doc
    assert c.sql("SELECT count(*) FROM victims") == [(5,)]
    long = "L" * 70000
    c.sql("INSERT INTO victims VALUES (7, %s), (8, %s)", (long, long[:65535]))
    got = run(c, '{ victims(where: {name: "%s"}) { id } }' % long)
    assert got["data"]["victims"] == [{"id": 7}]


def test_mutations(cluster):
    c = cluster
    got = run(c, 'mutation { insert_authors(objects: [{code: "d4", name: "Di"}, {code: "e5", name: "Ed", born: null}]) '
                 "{ code born active nosuch } }")
    # absent keys keep the column defaults; explicit null is null
    assert got == {"data": {"insert_authors": {"returning": [
        {"code": "d4", "born": 1900, "active": None}, {"code": "e5", "born": None, "active": None}]}}}
    got = run(c, 'mutation { insert_books(objects: [{title: "N", score: 2.5, price: 10.10}]) { title price score meta } '
                 'delete_books(where: {title: "Y"}) { title score active } }')
    # numbers bare, a column that is not selected left out, NaN (no JSON number) as a string
    assert got["data"]["insert_books"]["returning"] == [{"title": "N", "price": 10.10, "score": 2.5, "meta": None}]
    assert got["data"]["delete_books"]["returning"] == [{"title": "Y", "score": "NaN"}]
    assert run(c, 'mutation { delete_authors(where: {code: "e5"}) }') == {
        "data": {"delete_authors": {"returning": [{}]}}}
    got = run(c, "mutation { insert_books(objects: [{}]) { id title } }")
    assert got["data"]["insert_books"]["returning"][0]["title"] is None


# (mutation written against the served schema, the answer it must give)
SERVED_MUTATIONS = [
    ('mutation { insert_ledger(objects: [{id: 1, label: "a", amount: 2.5}]) { returning { id label } } }',
     {"insert_ledger": {"returning": [{"id": 1, "label": "a"}]}}),
    ('mutation { insert_ledger(objects: [{id: 2, label: "b"}, {id: 3}]) '
     '{ returning { amount id flag } } }',
     {"insert_ledger": {"returning": [{"amount": None, "id": 2, "flag": True},
                                      {"amount": None, "id": 3, "flag": True}]}}),
    ('mutation { delete_ledger(where: {label: "b"}) { returning { label } } '
     'insert_ledger(objects: [{id: 4, label: "b"}]) { returning { id } } }',
     {"delete_ledger": {"returning": [{"label": "b"}]},
      "insert_ledger": {"returning": [{"id": 4}]}}),
    ('mutation { delete_ledger(where: {id: 99}) { returning { id } } }',
     {"delete_ledger": {"returning": []}}),
]


def test_mutations_written_against_the_served_schema(cluster, graphql_ref):
    c = cluster
    c.sql("CREATE TABLE ledger (id int PRIMARY KEY, label text, amount numeric, "
          "flag boolean NOT NULL DEFAULT true)")
    ref = graphql_ref({"sdl": c.sql("SELECT graphql_schema()")[0][0],
                       "validate": [m[0] for m in SERVED_MUTATIONS]})
    assert ref["ok"], ref["error"]
    assert ref["errors"] == [[] for _ in SERVED_MUTATIONS]
    for doc, answer in SERVED_MUTATIONS:
        assert run(c, doc) == {"data": answer}, doc
    assert c.sql("SELECT id, label FROM ledger ORDER BY id") == [(1, "a"), (3, None), (4, "b")]


def test_order_by_keeps_document_order(cluster):
    c = cluster
    for doc, sql in [
        ("{ authors(order_by: {born: desc, code: asc}) { code } }", "ORDER BY born DESC, code ASC"),
        ("{ authors(order_by: {active: DESC, born: sideways}) { code } }", "ORDER BY active DESC, born ASC"),
        ("{ authors(order_by: {}) { code } }", "ORDER BY code"),
        ("{ authors(where: {born: null}, order_by: {code: asc}) { code } }", "WHERE born IS NULL ORDER BY code"),
    ]:
        want = [{"code": r[0]} for r in c.sql(f"SELECT code FROM authors {sql}")]
        got = run(c, doc)["data"]["authors"]
        if "{}" in doc:
            got = sorted(got, key=lambda r: r["code"])
        assert got == want, doc


def test_errors(cluster):
    c = cluster
    cases = [
        (None, "22004", "GraphQL query must not be NULL"),
        ("mutation { update_x(where: {id: 1}) { id } }", "0A000",
         'GraphQL: unsupported mutation "update_x"; expected insert_TABLE or delete_TABLE'),
        ("mutation { insert_authors { code } }", "22023", "GraphQL: insert_authors requires an 'objects' argument"),
        ('mutation { insert_authors(objects: {code: "z"}) { code } }', "22023",
         "GraphQL: insert_authors 'objects' must be a list of objects"),
        ('{ authors(limit: "5") { code } }', "22P02", None),
        ("{ authors(limit: 1.5) { code } }", "22P02", None),
        ("{ nosuch { id } }", "42P01", None),
        ("{ authors { nosuch } }", "42703", None),
    ]
    for doc, state, message in cases:
        with pytest.raises(psycopg2.Error) as e:
            c.sql("SELECT graphql_execute(%s)", (doc,))
        assert e.value.pgcode == state, doc
        if message:
            assert e.value.diag.message_primary == message
    # a failing mutation takes the earlier ones of the same call with it
    with pytest.raises(psycopg2.Error):
        c.sql("SELECT graphql_execute(%s)", ('mutation { insert_authors(objects: [{code: "f6", name: "F"}]) { code } '
                                             'insert_authors(objects: [{code: "f6", name: "F"}]) { code } }',))
    assert c.sql("SELECT count(*) FROM authors WHERE code = 'f6'") == [(0,)]


def test_wide_rows(cluster):
    """More columns than one jsonb_build_object call takes."""
    c = cluster
    cols = [f"c{i}" for i in range(60)]
    c.sql("CREATE TABLE wide (id int PRIMARY KEY, " + ", ".join(f"{x} int" for x in cols) + ")")
    c.sql("INSERT INTO wide VALUES (1, " + ", ".join(str(i) for i in range(60)) + ")")
    c.sql("CREATE TABLE wide_child (id int PRIMARY KEY, wide_id int REFERENCES wide(id))")
    c.sql("INSERT INTO wide_child VALUES (7, 1)")
    got = run(c, "{ wide { id " + " ".join(cols) + " wide_child { id } } }")
    want = {"id": 1, **{x: i for i, x in enumerate(cols)}, "wide_child": [{"id": 7}]}
    assert got == {"data": {"wide": [want]}}


def test_tables_whose_columns_shadow_the_generated_aliases(cluster):
    """A column named like an alias the generated SQL uses (t0, q, r) is
    read as a column, never in place of the row."""
    c = cluster
    c.sql("CREATE TABLE gc (id int PRIMARY KEY, t0 text, q text, r text)")
    c.sql("CREATE TABLE gc_child (id int PRIMARY KEY, gc_id int REFERENCES gc(id), t1 text)")
    c.sql("INSERT INTO gc VALUES (1, 'tee', 'cue', 'are'); INSERT INTO gc_child VALUES (5, 1, 'one')")
    row = {"id": 1, "t0": "tee", "q": "cue", "r": "are"}
    child = {"id": 5, "gc_id": 1, "t1": "one"}
    for doc, want in [
        ("{ gc }", [row]),
        ("{ gc {} }", [row]),
        ("{ gc { id t0 q r } }", [row]),
        ("{ gc { gc_child { id gc_id t1 } } }", [{**row, "gc_child": [child]}]),
        ("{ gc { gc_child { t1 } } }", [{**row, "gc_child": [{"t1": "one"}]}]),
        ('{ gc(where: {"t0": "tee", q: "cue"}) { id } }', [{"id": 1}]),
    ]:
        assert run(c, doc) == {"data": {"gc": want}}, doc


def test_repeated_fields_are_answered_once(cluster):
    """Of fields of one name the answer keeps the last, at the top level and
    within a row."""
    c = cluster
    c.sql("CREATE TABLE rp (id int PRIMARY KEY, v int); INSERT INTO rp VALUES (1, 10), (2, 20)")
    c.sql("CREATE TABLE rp_child (id int PRIMARY KEY, rp_id int REFERENCES rp(id)); INSERT INTO rp_child VALUES (7, 1)")
    assert run(c, "{ rp(limit: 1) { id } rp(where: {id: 2}) { v v v } }") == {"data": {"rp": [{"v": 20}]}}
    assert run(c, "{ rp(where: {id: 1}) { rp_child { id } rp_child { rp_id } } }") == \
        {"data": {"rp": [{"id": 1, "v": 10, "rp_child": [{"rp_id": 1}]}]}}
