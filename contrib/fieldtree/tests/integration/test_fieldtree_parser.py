"""fieldtree's GraphQL parser on a real cluster: every document it accepts
must parse with the GraphQL reference implementation (npm graphql) into the
same tree with the same argument values; documents outside the subset, and
malformed ones, fail with their messages."""
import json
import random

import psycopg2
import pytest


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION fieldtree; CREATE EXTENSION fieldtree_test")
    yield c
    c.destroy()


def canonical(node):
    """Our tree with argument values read like the oracle's: numbers by raw
    text, objects as ordered pairs."""
    for f in node["fields"]:
        for a in f["args"]:
            a["value"] = json.loads(a["value"], parse_int=lambda s: {"$n": s}, parse_float=lambda s: {"$n": s},
                                    object_pairs_hook=lambda pairs: {"$o": [list(p) for p in pairs]})
        canonical(f)
    return node


def parse(conn, doc):
    """(tree, None) or (None, (sqlstate, message))."""
    cur = conn.cursor()
    try:
        cur.execute("SELECT fieldtree_test_parse(%s)", (doc,))
        return canonical(cur.fetchone()[0]), None
    except psycopg2.Error as e:
        return None, (e.pgcode, e.diag.message_primary)


ACCEPTED = [
    ("{ users { id } }", None),
    ("query { users { id } }", None),
    ("query Q { a }", None),
    ("mutation { delete_users(where: {id: 3}) { id } }", None),
    ("{ a, b # comment, to the end of the line\n c }", ["a", "b", "c"]),
    ("{ a # carriage returns end comments too\r b }", ["a", "b"]),
    ("{ f(x: 1 y: 2) }", None),
    ("{ f(x: 1, y: 2,) }", None),
    ('{ f(s: "q\\"uote \\\\ back\\/slash \\n\\t\\r\\b\\f \\u00e9\\u20AC \\ud83d\\ude00 é") }', None),
    ("{ f(n: [-0, 7, -12, 1.5, 2e3, 1.0E-2, 123456789012345678901234567890]) }", None),
    ("{ f(o: {b: 1, a: [x, true, false, null, {}], c: []}) }", None),
    ('{ f(s: "%s") }' % ("y" * 70000), None),   # long strings are never cut
]


def test_accepted_documents_match_reference(cluster, graphql_ref):
    conn = cluster.connect()
    ours = [parse(conn, d) for d, _ in ACCEPTED]
    conn.close()
    ref = graphql_ref({"parse": [d for d, _ in ACCEPTED]})
    for (doc, names), (tree, error), r in zip(ACCEPTED, ours, ref):
        assert error is None, (doc[:80], error)
        assert r["ok"], (doc[:80], r)
        assert tree == r["tree"], doc[:80]
        if names:
            assert [f["name"] for f in tree["fields"]] == names
    assert ours[0][0] == ours[1][0]
    assert ours[2][0]["name"] == "Q" and ours[3][0]["op"] == "mutation"
    assert len(ours[-1][0]["fields"][0]["args"][0]["value"]) == 70000


REFUSED = [
    ("", "22023", "GraphQL query must not be empty"),
    ("   ", "42601", "GraphQL: expected 'query', 'mutation', or '{', got \"\""),
    ("subscription { a }", "42601", "GraphQL: expected 'query', 'mutation', or '{', got \"subscription\""),
    ("{ x: a }", "42601", 'GraphQL: expected field name, got ":"'),
    ("query ($v: Int) { a }", "42601", "GraphQL syntax error: expected '{', got \"(\""),
    ("{ ...F }", "42601", "unexpected character '.' in GraphQL query"),
    ("{ a @skip }", "42601", "unexpected character '@' in GraphQL query"),
    ('{ a(x: "abc', "42601", "unterminated string in GraphQL query"),
    ('{ a(x: "line\nbreak") }', "42601", "unterminated string in GraphQL query"),
    ("{ a(x: [1, 2", "42601", 'GraphQL syntax error: expected token, got ""'),
    ("{ a(x: {k: 1", "42601", "GraphQL syntax error: expected '}', got \"\""),
    ("{ a(x: 1", "42601", "GraphQL syntax error: expected ')', got \"\""),
    ("{ a(x 1) }", "42601", "GraphQL syntax error: expected ':', got \"1\""),
    ("{ a", "42601", "GraphQL syntax error: expected '}', got \"\""),
    ("{ a(x: 1e5 y: 2) }", None, None),
    ("{ a(x: 1e5y) }", "42601", 'invalid number "1e5y" in GraphQL query'),
    ("{ a(x: 1abc) }", "42601", 'invalid number "1a" in GraphQL query'),
    ("{ a(x: -) }", "42601", 'invalid number "-)" in GraphQL query'),
    ("{ a(x: -.5) }", "42601", 'invalid number "-." in GraphQL query'),
    ("{ a(x: 01) }", "42601", 'invalid number "01" in GraphQL query'),
    ("{ a(x: 1.) }", "42601", 'invalid number "1.)" in GraphQL query'),
    ("{ a(x: %s) }" % ("9" * 256), "54000", "number in GraphQL query exceeds 255 bytes"),
    ("{ a() }", "42601", 'GraphQL: expected argument name, got ")"'),
    ('{ a(x: "\\q") }', "42601", "invalid escape sequence in GraphQL string"),
    ('{ a(x: "\\ud800") }', "42601", "invalid escape sequence in GraphQL string"),
    ('{ a(x: "\\u00") }', "42601", "invalid escape sequence in GraphQL string"),
    ('{ a(x: "\\u0000") }', "22P05", "\\u0000 cannot be used in a GraphQL string"),
    ('{ a(x: """block""") }', "0A000", "block strings are not supported in GraphQL query"),
    ("{ a(x: {1: 1}) }", "42601", 'GraphQL: expected field name in object, got "1"'),
    ('{ a(x: {k: 1, "k": 2}) }', "42601", 'GraphQL: field "k" appears twice in an object'),
    ("{ a(x: {k: 1, k: 2}) }", "42601", 'GraphQL: field "k" appears twice in an object'),
    ("{ a(x: }) }", "42601", 'GraphQL: unexpected token "}" in value position'),
    ("{ a(true: 1) }", "42601", 'GraphQL: expected argument name, got "true"'),
    ("{ a } { b }", "42601", 'GraphQL: unexpected "{" after the operation'),
    ("{ a } ;", "42601", "unexpected character ';' in GraphQL query"),
    ("{ a(x: \"tab\x01\") }", "42601", "unexpected character 0x01 in GraphQL query"),
    ("{ é }", "42601", "unexpected character 0xC3 in GraphQL query"),
]


def test_refused_documents(cluster):
    conn = cluster.connect()
    for doc, state, message in REFUSED:
        tree, error = parse(conn, doc)
        if state is None:
            assert error is None, (doc, error)  # exponents are GraphQL floats
            assert tree["fields"][0]["args"][0]["value"] == {"$n": "1e5"}
            continue
        assert error == (state, message), doc[:60]
    conn.close()


def test_forms_beyond_the_reference(cluster):
    """An empty selection set (every column) and a string object key are
    this dialect's own; the reference parser refuses both."""
    conn = cluster.connect()
    tree, error = parse(conn, "{ a {} b { } }")
    assert error is None and [(f["name"], f["fields"]) for f in tree["fields"]] == [("a", []), ("b", [])]
    tree, error = parse(conn, "{ }")
    assert error is None and tree["fields"] == []
    tree, error = parse(conn, '{ a(x: {"k y": 1, z: "2"}) }')
    assert error is None and tree["fields"][0]["args"][0]["value"] == {"$o": [["k y", {"$n": "1"}], ["z", "2"]]}
    conn.close()


def test_limits(cluster):
    conn = cluster.connect()
    cur = conn.cursor()
    exact = "{ a }" + " " * (1048576 - 5)
    cur.execute("SELECT length(fieldtree_test_parse(%s)::text) > 0", (exact,))
    assert cur.fetchone() == (True,)
    assert parse(conn, exact + " ")[1] == ("54000", "GraphQL query exceeds maximum length of 1048576 bytes")
    long_name = "n" * 300
    assert parse(conn, "{ %s }" % long_name)[0]["fields"][0]["name"] == "n" * 255
    # nesting deeper than the stack allows fails cleanly, in values and in selections
    for doc in ["{ a(x: " + "[" * 100000 + "]" * 100000 + ") }", "{ a" + " { a" * 100000 + " }" * 100001]:
        assert parse(conn, doc)[1][0] == "54001"
    cur.execute("SELECT 1")  # the backend survived
    conn.close()


ALPHABET = list("{}()[]:,\"\\#.@$!\n\r\t -_aAzZ019eE") + ["é", "\\u00e9", "\\ud83d", "1e", "\"\"\""]


def gen_value(rnd, depth):
    k = rnd.randrange(9 if depth < 3 else 7)
    if k == 0:
        return rnd.choice(["0", "-0", "7", "-12", "1.5", "2e3", "1.0E-2", "123456789012345678901234567890"])
    if k == 1:
        parts = ["a", "é", '\\"', "\\\\", "\\n", "\\u00e9", "\\t", " ", "/", "\\/", "#", "{", "\\u20AC"]
        return '"' + "".join(rnd.choice(parts) for _ in range(rnd.randrange(6))) + '"'
    if k == 2:
        return rnd.choice(["asc", "desc", "DESC", "_x1", "trueish"])
    if k in (3, 4):
        return rnd.choice(["true", "false", "null"])
    if k in (5, 6):
        return "[" + rnd.choice([", ", " ", ","]).join(gen_value(rnd, depth + 1) for _ in range(rnd.randrange(4))) + "]"
    keys = rnd.sample(["id", "name", "k", "_x", "val2"], rnd.randrange(4))
    return "{" + ", ".join(f"{key}: {gen_value(rnd, depth + 1)}" for key in keys) + "}"


def gen_selection(rnd, depth):
    sep = rnd.choice([" ", ", ", "\n", " # note\n", ","])
    out = []
    for _ in range(rnd.randint(1, 3)):
        f = rnd.choice(["users", "a", "b_2", "Items", "delete_users", "insert_x"])
        if rnd.random() < 0.5:
            args = [f"{rnd.choice(['where', 'limit', 'objects', 'x'])}: {gen_value(rnd, 0)}"
                    for _ in range(rnd.randint(1, 3))]
            f += "(" + rnd.choice([", ", " ", ","]).join(args) + ")"
        if depth < 3 and rnd.random() < 0.4:
            f += " " + gen_selection(rnd, depth + 1)
        out.append(f)
    return "{ " + sep.join(out) + " }"


def mutate(rnd, doc):
    for _ in range(rnd.randint(1, 3)):
        i = rnd.randrange(len(doc) + 1)
        op = rnd.randrange(3)
        if op == 0:
            doc = doc[:i] + rnd.choice(ALPHABET) + doc[i:]
        elif op == 1:
            doc = doc[:i] + doc[i + 1:]
        else:
            doc = doc[:i] + rnd.choice(ALPHABET) + doc[i + 1:]
    return doc


def test_random_documents_against_reference(cluster, graphql_ref):
    rnd = random.Random(2024)
    docs = []
    for _ in range(600):
        doc = rnd.choice(["", "query ", "query Q ", "mutation ", "mutation M_1 "]) + gen_selection(rnd, 0)
        docs.append((doc, True))
        docs.append((mutate(rnd, doc), False))
    conn = cluster.connect()
    ours = [parse(conn, d) for d, _ in docs]
    conn.close()
    ref = graphql_ref({"parse": [d for d, _ in docs]})
    accepted = 0
    for (doc, valid), (tree, error), r in zip(docs, ours, ref):
        if valid:
            assert error is None, (doc, error)
        if error is None:
            accepted += 1
            assert r["ok"], ("accepted here, refused by the reference", doc, r)
            assert tree == r["tree"], doc
        else:
            assert error[0] in ("42601", "0A000", "22P05", "54000"), (doc, error)
    assert accepted > 700
