"""docshelf collections on a real cluster; filters checked against the
server's own SQL/JSON path language on random documents and filters."""
import json
import random

import psycopg2
import pytest


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION docshelf")
    yield c
    c.destroy()


def err(c, sql, params=None):
    with pytest.raises(psycopg2.Error) as e:
        c.sql(sql, params)
    return e.value


def test_collection_lifecycle(cluster):
    c = cluster
    conn = c.connect()
    cur = conn.cursor()
    cur.execute("""SELECT doc_create_collection('Odd "name''s"', '{"type": "object"}')""")
    # no shapecheck here: warned, no constraint, and the registry says so
    assert any("shapecheck extension not found" in n for n in conn.notices)
    odd = '"Odd ""name\'s"""'
    cur.execute("SELECT count(*) FROM pg_constraint WHERE conrelid = %s::regclass AND contype = 'c'", (odd,))
    assert cur.fetchone() == (0,)
    cur.execute("SELECT indexrelid::regclass::text FROM pg_index WHERE indrelid = %s::regclass "
                "AND NOT indisprimary", (odd,))
    assert cur.fetchone() == ('"Odd ""name\'s""_data_gin_idx"',)
    cur.execute("SELECT doc_create_collection('plain')")
    conn.close()
    c.sql("""SELECT doc_insert('Odd "name''s"', '{"_id": "k1", "v": 1}')""")
    assert c.sql("SELECT * FROM doc_list_collections() WHERE name IN ('plain', 'Odd \"name''s\"')") == [
        ('Odd "name\'s"', 1, False), ("plain", 0, False)]
    # only registered collections are dropped
    c.sql("CREATE TABLE not_mine (x int)")
    e = err(c, "SELECT doc_drop_collection('not_mine')")
    assert e.pgcode == "42P01"
    assert c.sql("SELECT count(*) FROM not_mine") == [(0,)]
    c.sql("""SELECT doc_drop_collection('Odd "name''s"')""")
    assert c.sql("SELECT to_regclass(%s)", ('"Odd ""name\'s"""',)) == [(None,)]
    assert err(c, "SELECT doc_create_collection(NULL)").pgcode == "22004"


def gin_index_of(c, name):
    """(table name, names of its GIN indexes) of the collection's table."""
    rows = c.sql("SELECT t.relname, x.relname FROM pg_index i JOIN pg_class x "
                 "ON x.oid = i.indexrelid JOIN pg_am a ON a.oid = x.relam "
                 "JOIN pg_class t ON t.oid = i.indrelid "
                 "WHERE i.indrelid = quote_ident(%s)::regclass AND a.amname = 'gin'", (name,))
    return rows[0][0], [r[1] for r in rows]


# (collection name, its table, its GIN index), created in this order:
# <name>_data_gin_idx where it fits 63 bytes; cut at 63 bytes, never inside
# a character, where that leaves a free name other than the table's; else
# derived as the server derives index names (the collection name shortened
# to keep the suffix, numbered where that is taken too)
E = "é"  # two bytes
LONG_NAMES = [
    ("n" * 40, "n" * 40, "n" * 40 + "_data_gin_idx"),
    ("n" * 50, "n" * 50, "n" * 50 + "_data_gin_idx"),
    ("n" * 55, "n" * 55, "n" * 55 + "_data_gi"),
    ("n" * 62, "n" * 62, "n" * 62 + "_"),
    ("n" * 63, "n" * 63, "n" * 49 + "_data_gin_idx1"),
    ("m" * 70, "m" * 63, "m" * 50 + "_data_gin_idx"),
    (E * 27 + "n", E * 27 + "n", E * 27 + "n_data_gi"),
    (E * 31 + "n", E * 31 + "n", E * 25 + "_data_gin_idx"),
    ("n" + E * 31, "n" + E * 31, "n" + E * 24 + "_data_gin_idx"),
    (E * 32, E * 31, E * 24 + "_data_gin_idx1"),
    # the next one's cut index name is this one's table
    ("k" * 55 + "_data_gi", "k" * 55 + "_data_gi", "k" * 50 + "_data_gin_idx"),
    ("k" * 55, "k" * 55, "k" * 49 + "_data_gin_idx1"),
]


def test_long_collection_names(cluster):
    c = cluster
    for name, table, index in LONG_NAMES:
        c.sql("SELECT doc_create_collection(%s)", (name,))
        c.sql("SELECT doc_insert(%s, '{\"_id\": \"a\", \"v\": 1}')", (name,))
        assert c.sql("SELECT doc_count(%s, '{\"v\": 1}')", (name,)) == [(1,)], name
        assert gin_index_of(c, name) == (table, [index]), name
    names = [n[0] for n in LONG_NAMES]
    listed = {r[0]: r[1] for r in c.sql("SELECT name, count FROM doc_list_collections()")}
    assert all(listed[n] == 1 for n in names)
    for name in names:
        c.sql("SELECT doc_drop_collection(%s)", (name,))
    assert not [r for r in c.sql("SELECT name FROM doc_list_collections()") if r[0] in names]


def test_documents(cluster):
    c = cluster
    c.sql("SELECT doc_create_collection('people')")
    assert c.sql("""SELECT doc_insert('people', '{"_id": "ann", "age": 30, "tags": ["a"]}')""") == [({"_id": "ann"},)]
    gen = c.sql("""SELECT doc_insert('people', '{"age": "17"}')->>'_id'""")[0][0]
    assert len(gen) == 36 and gen.count("-") == 4
    assert c.sql("SELECT doc_get('people', 'ann'), doc_get('people', 'nobody')") == [
        ({"age": 30, "tags": ["a"]}, None)]
    assert c.sql("""SELECT doc_insert_batch('people', ARRAY['{"_id": "bob", "age": 65}', NULL,
                    '{"_id": "cy", "age": 18.5, "name": "O''Hara"}']::jsonb[])""") == [({"inserted": 2},)]
    assert c.sql("""SELECT doc_put('people', 'bob', '{"age": 66}'), doc_put('people', 'zed', '{}')""") == [
        ({"modified": 1}, {"modified": 0})]
    assert c.sql("""SELECT doc_patch('people', '{"age": {"gte": 18}}', '{"adult": true}')""") == [
        ({"matched": 3, "modified": 3},)]
    counts = [
        ('{"age": {"gte": 18, "lt": 65}}', 2),        # numbers only: "17" is a string
        ('{"age": {"gte": "18"}}', 3),                # text comparison: "30", "66", "18.5"
        ('{"age": {"ne": 30}}', 2),                   # the string field neither matches nor fails
        ('{"age": {"in": []}}', 0),
        ('{"age": {"in": ["17", 30, {"x": 1}]}}', 2),
        ('{"name": {"exists": true}}', 1),
        ('{"name": {"exists": false}}', 3),
        ('{"name": {"exists": 0}}', 3),
        ('{"name": {"exists": null}}', 3),
        ('{"name": "O\'Hara"}', 1),
        ('{"name": {"like": "O\'%"}}', 1),
        ('{"tags": ["a"]}', 1),
        ('{"tags": {"contains": "a"}}', 1),
        ('{"adult": true, "age": {}}', 3),
        ('{}', 4),
        ('{"it\'s; DROP TABLE people": 1}', 0),
    ]
    for flt, n in counts:
        assert c.sql("SELECT doc_count('people', %s)", (flt,)) == [(n,)], flt
    assert c.sql("SELECT doc_count('people')") == [(4,)]
    for flt, state in [('{"age": {"between": 1}}', "22023"), ('{"age": {"eq": [1]}}', "22023"),
                       ('{"age": {"in": 5}}', "22023"), ('[1]', "22023")]:
        assert err(c, "SELECT doc_count('people', %s)", (flt,)).pgcode == state, flt
    assert 'operator "eq" does not take an array' in err(c, """SELECT doc_count('people', '{"a": {"eq": []}}')""").pgerror
    rows = c.sql("""SELECT * FROM doc_search('people', '{"age": {"exists": true}}',
                    '{"sort": {"name": -1, "age": "DeSc"}, "fields": ["age"], "limit": 3, "offset": 1}')""")
    # the shorter key sorts first in jsonb: age DESC, then name ascending
    assert rows == [({"age": 30},), ({"age": 18.5},), ({"age": "17"},)]
    assert c.sql("""SELECT count(*) FROM doc_search('people', NULL, '{"limit": "x", "sort": 5}')""") == [(4,)]
    assert sorted(r[0] for r in c.sql("SELECT * FROM doc_query('people', $$data ? 'tags'$$)")) == [
        {"adult": True, "age": 30, "tags": ["a"]}]
    assert sorted(json.dumps(r[0], sort_keys=True) for r in c.sql(
        "SELECT * FROM doc_group('people', $$data->>'adult'$$, 'count(*)')")) == [
        '{"group": "true", "result": 3}', '{"group": null, "result": 1}']
    assert c.sql("""SELECT doc_remove('people', '{"age": {"lt": 20}}')""") == [({"deleted": 1},)]
    assert c.sql("SELECT doc_remove('people', '{}')") == [({"deleted": 3},)]


def test_array_editing(cluster):
    c = cluster
    doc = '{"a": {"list": [1, 2, 1]}, "n": 0}'
    cases = [
        ("doc_array_append", "a,list", "3", {"a": {"list": [1, 2, 1, 3]}, "n": 0}),
        ("doc_array_remove", "a,list", "1", {"a": {"list": [2]}, "n": 0}),
        ("doc_array_remove", "a,list", "9", {"a": {"list": [1, 2, 1]}, "n": 0}),
        ("doc_array_add_unique", "a,list", "2", {"a": {"list": [1, 2, 1]}, "n": 0}),
        ("doc_array_add_unique", "a,list", '"x"', {"a": {"list": [1, 2, 1, "x"]}, "n": 0}),
    ]
    for fn, path, value, want in cases:
        assert c.sql(f"SELECT {fn}(%s, %s, %s)", (doc, path, value)) == [(want,)], (fn, value)
    assert c.sql("""SELECT doc_array_remove('{"l": [5, 5]}', 'l', '5')""") == [({"l": []},)]


# --- filters against SQL/JSON path ----------------------------------------

SCALARS = [0, 1, 2, -3, 2.5, "1", "2", "ab", "b", "x", True, False, None]
STRINGS = ["1", "2", "ab", "b", "x", "a", ""]
OPS = {"eq": "==", "ne": "!=", "gt": ">", "gte": ">=", "lt": "<", "lte": "<="}


def jp(v):
    return json.dumps(v)


def random_doc(rnd, i):
    d = {"i": i}
    for f in ("a", "b"):
        if rnd.random() < 0.85:
            d[f] = rnd.choice(SCALARS)
    if rnd.random() < 0.85:
        d["c"] = rnd.choice(SCALARS + [[1, 2], ["ab"], [], {"k": 1}, {"k": "x"}])
    return d


def exists(path):
    return f"jsonb_path_exists(data, '{path}', '{{}}', true)"


def random_clause(rnd):
    """(field, filter value, oracle SQL in SQL/JSON path)."""
    f = rnd.choice("abc")
    kind = rnd.random()
    if kind < 0.2:
        v = rnd.choice(SCALARS)
        return f, v, exists(f"strict $ ? (@.{f} == {jp(v)})")
    if kind < 0.3:
        v = rnd.sample([1, 2, "ab"], rnd.randint(0, 2))
        parts = [exists(f'strict $.{f} ? (@.type() == "array")')]
        parts += [exists(f"strict $.{f}[*] ? (@ == {jp(e)})") for e in v]
        return f, v, "(" + " AND ".join(parts) + ")"
    ops, oracle = {}, []
    for _ in range(rnd.randint(0, 2)):
        op = rnd.choice(list(OPS) + ["in", "exists", "like", "contains"])
        if op in ops:
            continue
        if op in OPS and rnd.random() < 0.5:
            x = rnd.choice([0, 1, 2, -3, 2.5])
            oracle.append(exists(f'strict $ ? (@.{f}.type() == "number" && @.{f} {OPS[op]} {x})'))
        elif op in OPS:
            if f == "c":
                continue  # text forms on containers compare JSON text; not modelled
            x = rnd.choice(STRINGS)
            oracle.append(exists(f"strict $ ? (@.{f}.string() {OPS[op]} {jp(x)})"))
        elif op == "in":
            if f == "c":
                continue
            x = rnd.sample(STRINGS + [1, 2.5, True], rnd.randint(0, 3))
            texts = [e if isinstance(e, str) else jp(e) for e in x]
            oracle.append("(" + " OR ".join([exists(f"strict $ ? (@.{f}.string() == {jp(t)})") for t in texts]
                                             or ["false"]) + ")")
        elif op == "exists":
            x = rnd.choice([True, False, 0, None, "yes"])
            oracle.append(exists(f"lax $.{f}") if x is True else "NOT " + exists(f"lax $.{f}"))
        elif op == "like":
            if f == "c":
                continue
            x = rnd.choice(["a%", "%b", "x", "%", "1"])
            rx = "^" + x.replace("%", ".*") + "$"
            oracle.append(exists(f'strict $ ? (@.{f}.string() like_regex {jp(rx)} flag "s")'))
        else:
            x = rnd.choice([1, "ab", {"k": 1}])  # an array value is refused for contains
            if isinstance(x, dict):
                oracle.append(exists(f"strict $ ? (@.{f}.k == 1)"))
            else:
                oracle.append(exists(f"strict $ ? (@.{f} == {jp(x)} || @.{f}[*] == {jp(x)})"))
        ops[op] = x
    return f, ops, "(" + (" AND ".join(oracle) or "true") + ")"


def test_filters_match_sql_json_path(cluster):
    c = cluster
    rnd = random.Random(1234)
    c.sql("SELECT doc_create_collection('rand')")
    docs = [random_doc(rnd, i) for i in range(80)]
    c.sql("SELECT doc_insert_batch('rand', %s::jsonb[])", ([json.dumps(d) for d in docs],))
    conn = c.connect()
    cur = conn.cursor()
    compared = 0
    for _ in range(400):
        flt, oracle = {}, []
        for _ in range(rnd.randint(1, 2)):
            f, v, o = random_clause(rnd)
            if f in flt:
                continue
            flt[f] = v
            oracle.append(o)
        cur.execute("""SELECT (d->>'i')::int FROM doc_search('rand', %s, '{"fields": ["i"]}') d""",
                    (json.dumps(flt),))
        got = sorted(r[0] for r in cur.fetchall())
        cur.execute(f"SELECT (data->>'i')::int FROM rand WHERE {' AND '.join(oracle)}")
        want = sorted(r[0] for r in cur.fetchall())
        assert got == want, (flt, " AND ".join(oracle))
        compared += bool(want)
    conn.close()
    assert compared > 100  # most filters select something


def test_registry_in_the_extensions_schema(make_cluster):
    """The registry is the extension's own table whatever the caller's
    search_path; a temporary table of its name never stands in for it."""
    c = make_cluster()
    c.sql("CREATE SCHEMA ds")
    c.sql("CREATE EXTENSION docshelf SCHEMA ds")
    conn = c.connect()
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE docshelf_collections (name text, has_schema boolean)")
    cur.execute("INSERT INTO docshelf_collections VALUES ('decoy', false)")
    cur.execute("SET search_path = public")
    cur.execute("SELECT ds.doc_create_collection('books')")
    cur.execute("SELECT name FROM ds.doc_list_collections()")
    assert [r[0] for r in cur.fetchall()] == ["books"]
    cur.execute("CREATE TABLE decoy (x int)")
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT ds.doc_drop_collection('decoy')")
    assert e.value.pgcode == "42P01"
    cur.execute("SELECT ds.doc_drop_collection('books')")
    cur.execute("SELECT count(*) FROM ds.docshelf_collections")
    assert cur.fetchone() == (0,)
    cur.execute("SELECT to_regclass('public.decoy') IS NOT NULL, count(*) FROM pg_temp.docshelf_collections")
    assert cur.fetchone() == (True, 1)
    conn.close()


def test_collections_keep_their_schema(make_cluster):
    """A collection is the table in the schema it was created in: a later
    search_path that finds another table of that name first neither loses it
    to a drop nor counts it in the list, and one name may be a collection in
    two schemas."""
    c = make_cluster()
    c.sql("CREATE EXTENSION docshelf; CREATE SCHEMA a; CREATE SCHEMA b")
    conn = c.connect()
    conn.autocommit = True
    cur = conn.cursor()

    def on(path, sql, *args):
        cur.execute(f"SET search_path = {path}")
        cur.execute(sql, args or None)
        return cur.fetchall() if cur.description else None

    on("a, public", "SELECT doc_create_collection('notes')")
    on("a, public", "SELECT doc_insert('notes', '{\"n\": 1}')")
    on("b, public", "CREATE TABLE b.notes (keep int); INSERT INTO b.notes VALUES (1), (2), (3)")
    for path in ("b, public", "public"):
        with pytest.raises(psycopg2.Error) as e:
            on(path, "SELECT doc_drop_collection('notes')")
        assert e.value.pgcode == "42P01", path
    assert on("b, public", "SELECT name, count, has_schema FROM doc_list_collections()") == [("notes", 1, False)]
    assert c.sql("SELECT count(*) FROM b.notes") == [(3,)]

    # the same name in two schemas; a drop takes the one the search path finds first
    on("b, public", "SELECT doc_create_collection('logs')")
    on("a, public", "SELECT doc_create_collection('logs')")
    assert c.sql("SELECT schema_name, name FROM docshelf_collections ORDER BY 1, 2") == [
        ("a", "logs"), ("a", "notes"), ("b", "logs")]
    on("b, a, public", "SELECT doc_drop_collection('logs')")
    assert c.sql("SELECT to_regclass('a.logs') IS NULL, to_regclass('b.logs') IS NULL") == [(False, True)]
    on("b, a, public", "SELECT doc_drop_collection('logs')")
    on("a, public", "SELECT doc_drop_collection('notes')")
    assert c.sql("SELECT count(*) FROM docshelf_collections") == [(0,)]
    assert c.sql("SELECT to_regclass('a.logs'), to_regclass('a.notes'), count(*) FROM b.notes") == [
        (None, None, 3)]
    conn.close()
