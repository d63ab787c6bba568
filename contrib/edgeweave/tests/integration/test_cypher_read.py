"""Cypher read queries through graph_cypher, against hand-written SQL over
the same label tables: random patterns (1 to 3 hops, labels, property maps,
directions, variable length, OPTIONAL MATCH) must give the same multiset of
rows both ways. Then the clauses' own rules: projection, ordering, UNION,
parameters, validity instants and the errors."""
import datetime as dt
import json
import random

import psycopg2
import pytest

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
PERSONS = list(range(1, 9))
CITIES = [101, 102, 103]


@pytest.fixture(scope="module")
def soc(gcluster, make_graph):
    rnd = random.Random(7)
    g = make_graph("soc")
    p = g.vertices("Person", [])
    gcluster.sql(f"ALTER TABLE {p} ADD COLUMN name text, ADD COLUMN age int")
    for i in PERSONS:
        gcluster.sql(f"INSERT INTO {p} (id, name, age) VALUES (%s, %s, %s)",
                     (i, f"p{i}", None if i == 8 else 20 + 3 * i))
    c = g.vertices("City", CITIES)
    gcluster.sql(f"ALTER TABLE {c} ADD COLUMN name text")
    gcluster.sql(f"UPDATE {c} SET name = 'c' || id")
    knows = [(rnd.choice(PERSONS), rnd.choice(PERSONS), rnd.choice([1.0, 2.0]),
              T0 + dt.timedelta(days=rnd.randint(0, 9)), None) for _ in range(24)]
    knows += [(3, 3, 1.0, None, None), (1, 2, 5.0, None, T0)]     # a self-loop, a parallel edge
    g.edges("KNOWS", knows, src_label="Person", dst_label="Person")
    g.edges("LIVES", [(i, rnd.choice(CITIES)) for i in PERSONS[:6]], src_label="Person",
            dst_label="City", validity=False)
    g.edges("FRIEND", [(rnd.choice(PERSONS), rnd.choice(PERSONS)) for _ in range(10)], directed=False,
            src_label="Person", dst_label="Person", validity=False)
    # enforced labels let unnamed inner nodes go unscanned
    gcluster.sql("UPDATE edgeweave_edge_labels SET enforced = true "
                 "WHERE graph_name = 'soc' AND label IN ('KNOWS', 'LIVES')")
    # a row with a missing end is invisible to every pattern
    gcluster.sql('INSERT INTO g_soc."e_FRIEND" (s, d) VALUES (1, NULL)')
    return gcluster


def cypher(c, q, params=None, as_of=None):
    rows = c.sql("SELECT graph_cypher('soc', %s, %s, %s)", (q, json.dumps(params or {}), as_of))
    return [r[0] for r in rows]


def err(c, q, params=None):
    with pytest.raises(psycopg2.Error) as e:
        cypher(c, q, params)
    return e.value.pgcode, e.value.diag.message_primary


# --- the oracle: the same patterns written by hand in SQL ---------------------

ORACLE_CTE = """WITH RECURSIVE v_all AS (SELECT id, 'Person' AS label, to_jsonb(t) AS props FROM g_soc.v_person t
                     UNION ALL SELECT id, 'City', to_jsonb(t) FROM g_soc.v_city t),
     e_all AS (SELECT 'KNOWS:' || ctid::text AS eid, 'KNOWS' AS type, s, d, true AS directed
               FROM g_soc."e_KNOWS" WHERE s IS NOT NULL AND d IS NOT NULL
               UNION ALL SELECT 'LIVES:' || ctid::text, 'LIVES', s, d, true FROM g_soc."e_LIVES"
               WHERE s IS NOT NULL AND d IS NOT NULL
               UNION ALL SELECT 'FRIEND:' || ctid::text, 'FRIEND', s, d, false FROM g_soc."e_FRIEND"
               WHERE s IS NOT NULL AND d IS NOT NULL)"""


def hop_cond(e, left, right, direction):
    """e joins left to right in the written direction; undirected labels both ways."""
    fwd = f"({e}.s = {left} AND {e}.d = {right})"
    back = f"({e}.s = {right} AND {e}.d = {left})"
    if direction == "->":
        return f"({fwd} OR (NOT {e}.directed AND {back}))"
    if direction == "<-":
        return f"({back} OR (NOT {e}.directed AND {fwd}))"
    return f"({fwd} OR {back})"


def cypher_node(var, label, key):
    return "(" + (var or "") + (f":{label}" if label else "") + (f" {{id: {key}}}" if key is not None else "") + ")"


def cypher_rel(var, types, direction, varlen):
    inner = (var or "") + (":" + "|".join(types) if types else "") + ("*1..3" if varlen else "")
    body = f"-[{inner}]-" if inner else "--"
    return {"->": body + ">", "<-": "<" + body, "--": body}[direction]


def gen_case(rnd):
    nhops = rnd.choice([1, 1, 2, 2, 3])
    varlen = nhops == 1 and rnd.random() < 0.3
    nodes = []
    for i in range(nhops + 1):
        label = rnd.choice([None, None, "Person", "Person", "City"])
        key = None
        if rnd.random() < 0.1:
            key = rnd.choice(PERSONS + CITIES)
        # unnamed, unconstrained inner nodes may be left out of the join
        anon = 0 < i < nhops and label is None and key is None and rnd.random() < 0.5
        nodes.append((None if anon else "abcd"[i], label, key))
    rels = []
    for i in range(nhops):
        types = rnd.choice([None, ["KNOWS"], ["KNOWS"], ["FRIEND"], ["LIVES"], ["KNOWS", "FRIEND"]])
        if varlen:
            types = rnd.choice([["KNOWS"], ["KNOWS", "FRIEND"]])
        rels.append((f"r{i}", types, rnd.choice(["->", "<-", "--"])))
    optional = nhops == 1 and not varlen and rnd.random() < 0.3
    return nodes, rels, varlen, optional


def to_cypher(nodes, rels, varlen, optional):
    names = [n[0] for n in nodes if n[0]]
    if optional:
        a = nodes[0]
        q = "MATCH " + cypher_node(a[0], a[1], a[2]) + " OPTIONAL MATCH (" + a[0] + ")"
    else:
        q = "MATCH " + cypher_node(*nodes[0])
    for (rv, types, d), n in zip(rels, nodes[1:]):
        q += cypher_rel(rv, types, d, varlen) + cypher_node(*n)
    ret = [f"{v}.id AS {v}" for v in names]
    if not varlen:
        ret += [f"id({r[0]}) AS {r[0]}" for r in rels]
    return q + " RETURN " + ", ".join(ret), names + ([] if varlen else [r[0] for r in rels])


def node_conds(alias, label, key):
    conds = []
    if label:
        conds.append(f"{alias}.label = '{label}'")
    if key is not None:
        conds.append(f"{alias}.id = {key}")
    return conds


def to_sql(nodes, rels, varlen, optional):
    """Rows of (node ids..., relationship ids...) as hand-written SQL."""
    if varlen:
        (a, la, ka), (b, lb, kb) = nodes
        _, types, d = rels[0]
        tl = ", ".join(f"'{t}'" for t in types)
        along, against = ("s, d", "d, s") if d != "<-" else ("d, s", "s, d")
        # the steps a walk may take; an undirected label (or pattern) also
        # goes against the stored orientation, a self-loop only once
        back = "" if d == "--" else "AND NOT directed"
        steps = (f"SELECT eid, {along} FROM e_all WHERE type IN ({tl}) UNION ALL "
                 f"SELECT eid, {against} FROM e_all WHERE type IN ({tl}) {back} AND s <> d")
        conds = node_conds("na", la, ka) + node_conds("nb", lb, kb)
        return f"""{ORACLE_CTE},
            steps(eid, frm, too) AS ({steps}),
            walk(start, endid, depth, eids) AS (
                SELECT id, id, 0, ARRAY[]::text[] FROM v_all
                UNION ALL
                SELECT w.start, st.too, w.depth + 1, w.eids || st.eid FROM walk w
                JOIN steps st ON st.frm = w.endid WHERE w.depth < 3 AND NOT st.eid = ANY (w.eids))
            SELECT na.id, nb.id FROM walk w JOIN v_all na ON na.id = w.start JOIN v_all nb ON nb.id = w.endid
            WHERE w.depth >= 1{''.join(' AND ' + c for c in conds)}"""
    n = len(nodes)
    sel = [f"n{i}.id" for i in range(n) if nodes[i][0]] + [f"e{i}.eid" for i in range(len(rels))]
    conds = []
    for i, (v, label, key) in enumerate(nodes):
        conds += node_conds(f"n{i}", label, key)
    for i, (rv, types, d) in enumerate(rels):
        if types:
            conds.append(f"e{i}.type IN ({', '.join(repr(t) for t in types)})".replace('"', "'"))
        conds.append(hop_cond(f"e{i}", f"n{i}.id", f"n{i + 1}.id", d))
    for i in range(len(rels)):
        for j in range(i + 1, len(rels)):
            conds.append(f"e{i}.eid <> e{j}.eid")
    if optional:
        # MATCH (a) OPTIONAL MATCH (a)-[r]-(b): every a, with its matches or NULLs
        inner = f"SELECT n1.id AS b, e0.eid AS r FROM v_all n1, e_all e0 WHERE " + " AND ".join(conds)
        outer = node_conds("n0", nodes[0][1], nodes[0][2])
        return (f"{ORACLE_CTE} SELECT n0.id, m.b, m.r FROM v_all n0 LEFT JOIN LATERAL ({inner}) m ON true"
                + (" WHERE " + " AND ".join(outer) if outer else ""))
    frm = ", ".join([f"v_all n{i}" for i in range(n)] + [f"e_all e{i}" for i in range(len(rels))])
    return f"{ORACLE_CTE} SELECT {', '.join(sel)} FROM {frm}" + (" WHERE " + " AND ".join(conds) if conds else "")


def eid_key(x):
    """Relationship ids are label:tableoid(ctid) in Cypher, label:(ctid) in the oracle."""
    if isinstance(x, str) and ":" in x:
        label, rest = x.split(":", 1)
        return label + ":" + rest[rest.index("("):]
    return x


CASES = [gen_case(random.Random(seed)) for seed in range(80)]


@pytest.mark.parametrize("case", CASES, ids=[to_cypher(*c)[0] for c in CASES])
def test_patterns_match_handwritten_sql(soc, case):
    q, cols = to_cypher(*case)
    got = sorted((tuple(eid_key(r[k]) for k in cols) for r in cypher(soc, q)), key=repr)
    want = sorted((tuple(eid_key(x) for x in row) for row in soc.sql(to_sql(*case))), key=repr)
    assert got == want, q


def test_generated_patterns_find_rows(soc):
    """The comparison above means little if most patterns match nothing."""
    assert sum(1 for c in CASES if soc.sql(to_sql(*c))) >= len(CASES) // 3
    sql = soc.sql("SELECT graph_cypher_sql('soc', 'MATCH (a)-[:KNOWS]->()-[:LIVES]->(c) RETURN c')")[0][0]
    # a and c are scanned over both vertex labels, the middle node not at all
    assert sql.count("AS label, pg_catalog.jsonb_strip_nulls(public._graph_cypher_jsonb(t.*)) AS props FROM") == 4
    assert "EXISTS (SELECT 1 FROM g_soc.v_person t" in sql


@pytest.fixture(scope="module")
def tiny(gcluster, make_graph):
    g = make_graph("tiny")
    p = g.vertices("Person", [])
    gcluster.sql(f"ALTER TABLE {p} ADD COLUMN name text, ADD COLUMN age int")
    gcluster.sql(f"INSERT INTO {p} (id, name, age) VALUES (1, 'a', 30), (2, 'b', 40), (3, 'c', 50)")
    g.vertices("City", [10])
    g.edges("KNOWS", [(1, 2, 1.0, T0, None), (2, 3, 1.0, T0 + dt.timedelta(days=5), None)],
            src_label="Person", dst_label="Person")
    g.edges("LIVES", [(1, 10)], src_label="Person", dst_label="City", validity=False)
    return gcluster


def tq(c, q, params=None, as_of=None):
    rows = c.sql("SELECT graph_cypher('tiny', %s, %s, %s)", (q, json.dumps(params or {}), as_of))
    return [r[0] for r in rows]


READS = [
    ("MATCH (n:Person) RETURN n.name AS name ORDER BY n.age DESC", None,
     [{"name": "c"}, {"name": "b"}, {"name": "a"}]),
    ("MATCH (n:Person {name: 'zz'}) RETURN count(n) AS c", None, [{"c": 0}]),
    ("MATCH (n:Person)-[:KNOWS]->(m) RETURN n.name AS n, count(m) AS k ORDER BY n", None,
     [{"n": "a", "k": 1}, {"n": "b", "k": 1}]),
    ("match (n:Person) return n.name, n.age + 1 order by n.age limit 1", None,
     [{"n.name": "a", "n.age + 1": 31}]),
    ("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x", None, [{"x": 1}, {"x": 2}, {"x": 3}]),
    ("UNWIND [1, 'a', null, [2]] AS x RETURN x", None, [{"x": 1}, {"x": "a"}, {"x": None}, {"x": [2]}]),
    ("UNWIND null AS x RETURN x", None, []),
    ("UNWIND [2, 'a', 1, true] AS x RETURN x ORDER BY x", None,
     [{"x": "a"}, {"x": True}, {"x": 1}, {"x": 2}]),
    ("RETURN 1 AS x UNION RETURN 1 AS x", None, [{"x": 1}]),
    ("RETURN 1 AS x UNION ALL RETURN 1 AS x UNION ALL RETURN 2 AS x;", None, [{"x": 1}, {"x": 1}, {"x": 2}]),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WHERE b.age > 45 "
     "RETURN a.name AS a, b.name AS b, type(r) AS t ORDER BY a", None,
     [{"a": "a", "b": None, "t": None}, {"a": "b", "b": "c", "t": "KNOWS"}, {"a": "c", "b": None, "t": None}]),
    ("MATCH (n:Person) WITH n ORDER BY n DESC LIMIT 1 RETURN n.name AS name", None, [{"name": "c"}]),
    ("MATCH (n:Person) WITH n.age AS age, n WHERE age > 35 RETURN n.name AS name ORDER BY name", None,
     [{"name": "b"}, {"name": "c"}]),
    ("MATCH (n:Person) WITH count(*) AS c RETURN c", None, [{"c": 3}]),
    ("MATCH (n:Person) RETURN DISTINCT n.age > 35 AS old ORDER BY old", None, [{"old": False}, {"old": True}]),
    ("MATCH (n:Person) RETURN n.name AS name ORDER BY name SKIP $s LIMIT $l", {"s": 1, "l": 1}, [{"name": "b"}]),
    ("MATCH (n:Person {name: $name}) RETURN n.age AS age", {"name": "b"}, [{"age": 40}]),
    ("MATCH p = (a {name: 'a'})-[:KNOWS*1..2]->(c) "
     "RETURN length(p) AS l, [x IN nodes(p) | x.name] AS names ORDER BY l", None,
     [{"l": 1, "names": ["a", "b"]}, {"l": 2, "names": ["a", "b", "c"]}]),
    ("MATCH p = (a:City)<-[:LIVES]-(b) RETURN [x IN nodes(p) | id(x)] AS ids, "
     "[r IN relationships(p) | type(r)] AS ts", None, [{"ids": [10, 1], "ts": ["LIVES"]}]),
    ("MATCH (a {name: 'a'})-[*0..2]->(b) RETURN id(b) AS b ORDER BY b", None,
     [{"b": 1}, {"b": 2}, {"b": 3}, {"b": 10}]),
    ("MATCH (a)-[r:KNOWS*2]->(b) RETURN a.name AS a, b.name AS b, size(r) AS n", None,
     [{"a": "a", "b": "c", "n": 2}]),
    ("MATCH (a)-[r1:KNOWS]->(b)-[r2:KNOWS]->(c) RETURN count(*) AS n", None, [{"n": 1}]),
    ("MATCH (a:Person)-[r]-(b) WHERE a.name = 'b' RETURN b.name AS b ORDER BY b", None,
     [{"b": "a"}, {"b": "c"}]),
    ("MATCH ()-[r:LIVES]->(c) RETURN type(r) AS t, startNode(r).name AS s, labels(c) AS l", None,
     [{"t": "LIVES", "s": "a", "l": ["City"]}]),
    ("MATCH (n:Person) WHERE n.name STARTS WITH 'a' RETURN n", None,
     [{"n": {"id": 1, "label": "Person", "properties": {"id": 1, "name": "a", "age": 30}}}]),
    ("MATCH (n) RETURN labels(n) AS l, count(*) AS c ORDER BY c", None,
     [{"l": ["City"], "c": 1}, {"l": ["Person"], "c": 3}]),
    ("MATCH (a:Person:City) RETURN a", None, []),
    # a map on the key column is also answered through the key: same results
    ("MATCH (n:Person {id: 2.0}) RETURN n.name AS n", None, [{"n": "b"}]),
    ("MATCH (n:Person {id: '2'}) RETURN n.name AS n", None, []),
    ("MATCH (n:Person {id: $k, name: 'b'}) RETURN n.name AS n", {"k": 2}, [{"n": "b"}]),
    ("MATCH (n:Person {id: $k}) RETURN n.name AS n", {"k": None}, []),
    ("MATCH (n:Person {id: 99999999999999999999}) RETURN n.name AS n", None, []),
    ("MATCH (a {name: 'a'}), (b {name: 'b'}) MATCH (a)-->(b) RETURN a.name AS a", None, [{"a": "a"}]),
    # a type error belongs to a row that reaches it, not to the plan
    ("MATCH (n) WHERE false RETURN size(1) AS x", None, []),
    ("MATCH (n:Person) WHERE n.age > 100 RETURN 1 + true AS x", None, []),
    ("MATCH (n:Person {name: 'zz'}) RETURN toLower(1) AS x, range(1, 2, 0) AS y", None, []),
    ("UNWIND [] AS x RETURN head('a') AS h", None, []),
]


@pytest.mark.parametrize("q,params,expected", READS, ids=[r[0] for r in READS])
def test_reads(tiny, q, params, expected):
    assert tq(tiny, q, params) == expected


def cypher_order_key(v):
    """Cypher's order of values, written independently of the server: maps,
    lists (element by element, a list before any list it begins), strings,
    booleans, numbers; null after everything, inside lists too."""
    if v is None:
        return (8,)
    if isinstance(v, dict):
        return (0,)
    if isinstance(v, list):
        return (3, tuple(cypher_order_key(e) for e in v))
    if isinstance(v, str):
        return (5, v)
    if isinstance(v, bool):
        return (6, v)
    return (7, v)


def random_value(rnd, depth):
    kind = rnd.randrange(6 if depth < 3 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rnd.choice([-2, 0, 1, 2, 10])
    if kind == 2:
        return rnd.choice([-1.5, 0.5, 1.0, 2.25])
    if kind == 3:
        return rnd.choice(["", "a", "ab", "b", "B"])
    if kind == 4:
        return rnd.choice([True, False])
    return [random_value(rnd, depth + 1) for _ in range(rnd.randrange(4))]


def test_lists_order_element_by_element(tiny):
    """ORDER BY, min() and max() over lists at several depths with mixed
    types and nulls, against the order an independent evaluator gives."""
    fixed = [[1, 2], [3], [2], [], [1], [None], [1, None], [[1, 2]], [[3]], [[]], ["a"], [True], [0.5]]
    assert [r["x"] for r in tq(tiny, "UNWIND $xs AS x RETURN x ORDER BY x", {"xs": [[1, 2], [3], [2]]})] == \
        [[1, 2], [2], [3]]
    assert tq(tiny, "UNWIND $xs AS x RETURN min(x) AS lo, max(x) AS hi", {"xs": [[1, 2], [3], [2]]}) == \
        [{"lo": [1, 2], "hi": [3]}]
    rnd = random.Random(11)
    for trial in range(40):
        xs = fixed if trial == 0 else [random_value(rnd, 1) for _ in range(rnd.randrange(1, 12))]
        for direction, reverse in [("", False), (" DESC", True)]:
            got = [r["x"] for r in tq(tiny, "UNWIND $xs AS x RETURN x ORDER BY x" + direction, {"xs": xs})]
            keys = [cypher_order_key(v) for v in got]
            # nulls are last ascending and first descending, as a whole value
            assert keys == sorted(keys, reverse=reverse), (xs, got)
            assert sorted(keys) == sorted(cypher_order_key(v) for v in xs)
        present = [v for v in xs if v is not None]
        (row,) = tq(tiny, "UNWIND $xs AS x RETURN min(x) AS lo, max(x) AS hi", {"xs": xs})
        if present:
            assert cypher_order_key(row["lo"]) == min(map(cypher_order_key, present)), (xs, row)
            assert cypher_order_key(row["hi"]) == max(map(cypher_order_key, present)), (xs, row)


def test_as_of_and_hop_limit(tiny):
    q = "MATCH (a)-[:KNOWS]->(b) RETURN b.name AS b ORDER BY b"
    assert tq(tiny, q) == [{"b": "b"}, {"b": "c"}]
    assert tq(tiny, q, as_of=T0 + dt.timedelta(days=1)) == [{"b": "b"}]
    conn = tiny.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET edgeweave.cypher_max_hops = 1")
            cur.execute("SELECT graph_cypher('tiny', 'MATCH ({name: ''a''})-[:KNOWS*]->(b) RETURN b.name AS b')")
            assert [r[0] for r in cur.fetchall()] == [{"b": "b"}]
            with pytest.raises(psycopg2.Error) as e:
                cur.execute("SELECT graph_cypher('tiny', 'MATCH (a)-[:KNOWS*2..]->(b) RETURN b')")
            assert (e.value.pgcode, e.value.diag.message_primary) == (
                "22023", "Cypher error at position 10: lower hop bound 2 exceeds edgeweave.cypher_max_hops (1)")
    finally:
        conn.close()


READ_ERRORS = [
    ("CREATE (n:Person)", "0A000", "Cypher error at position 1: CREATE is not supported: graph_cypher is read-only"),
    ("MATCH (n) RETURN n, n", "42601", 'Cypher error at position 21: duplicate column name "n"'),
    ("RETURN *", "42601", "Cypher error at position 1: RETURN * has no variables in scope"),
    ("MATCH (n) WITH * WITH n.x AS x RETURN *, x AS x", "42601",
     'Cypher error at position 42: duplicate column name "x"'),
    ("MATCH (n:Person) RETURN DISTINCT n.name ORDER BY n.age", "42601",
     "Cypher error at position 52: ORDER BY after DISTINCT may only refer to projected expressions"),
    ("RETURN 1 AS x UNION RETURN 2 AS y", "42601",
     "Cypher error at position 21: all sub queries in a UNION must have the same column names"),
    ("MATCH (a)-[r]->(b) MATCH (b)-[r]->(c) RETURN a", "0A000",
     "Cypher error at position 29: variable `r` is already declared; "
     "re-binding relationship variables is not supported"),
    ("UNWIND [1] AS x UNWIND [2] AS x RETURN x", "42712", "Cypher error at position 17: variable `x` is already declared"),
    ("UNWIND [1] AS x MATCH (x)-->(y) RETURN y", "42804",
     "Cypher error at position 23: variable `x` is already declared as a value"),
    ("MATCH p = (a)-->(b), p = (c) RETURN p", "42712", "Cypher error at position 22: variable `p` is already declared"),
    ("MATCH (a:Nope) RETURN a", "42704", 'Cypher error at position 7: vertex label "Nope" does not exist in graph "tiny"'),
    ("MATCH (a)-[:NOPE]->(b) RETURN a", "42704",
     'Cypher error at position 10: relationship type "NOPE" does not exist in graph "tiny"'),
    ("MATCH (n) RETURN m", "42703", "Cypher error at position 18: variable `m` is not defined"),
    ("MATCH (n) WITH n.x AS x RETURN n", "42703", "Cypher error at position 32: variable `n` is not defined"),
    ("MATCH (n) WHERE count(n) > 1 RETURN n", "42601",
     "Cypher error at position 17: aggregate count() is only allowed in WITH and RETURN"),
    ("RETURN 1 AS x SKIP x", "42703", "Cypher error at position 20: variable `x` is not defined"),
    ("MATCH (n {x: $nope}) RETURN n", "42P02", "Cypher error at position 14: parameter $nope is not supplied in params"),
    ("RETURN 1 AS x UNION CREATE (n)", "0A000", "Cypher error at position 21: CREATE is not supported: graph_cypher is read-only"),
    ("RETURN 1 AS x; RETURN 2 AS x", "42601", 'Cypher error at position 16: syntax error: expected end of query, found "RETURN"'),
]


@pytest.mark.parametrize("q,code,msg", READ_ERRORS, ids=[e[0] for e in READ_ERRORS])
def test_read_errors(tiny, q, code, msg):
    with pytest.raises(psycopg2.Error) as e:
        tq(tiny, q)
    assert (e.value.pgcode, e.value.diag.message_primary) == (code, msg)


def test_sql_text_and_rights(tiny):
    assert tiny.sql("SELECT graph_cypher_sql('tiny', 'RETURN 1 AS x')")[0][0] == (
        "SELECT pg_catalog.jsonb_build_object('x'::pg_catalog.text, p.c2) AS result "
        "FROM (SELECT '1'::pg_catalog.jsonb AS c2) p")
    # the statement runs with the caller's rights: no reading around privileges
    tiny.sql("DROP ROLE IF EXISTS cy_reader")
    tiny.sql("CREATE ROLE cy_reader LOGIN")
    tiny.sql("GRANT SELECT ON edgeweave_graphs, edgeweave_vertex_labels, edgeweave_edge_labels TO cy_reader")
    tiny.sql("GRANT USAGE ON SCHEMA g_tiny TO cy_reader")
    with pytest.raises(psycopg2.Error) as e:
        tiny.sql("SELECT graph_cypher('tiny', 'MATCH (n:Person) RETURN n.name')", user="cy_reader")
    assert e.value.pgcode == "42501"
    tiny.sql("GRANT SELECT ON g_tiny.v_person TO cy_reader")
    rows = tiny.sql("SELECT graph_cypher('tiny', 'MATCH (n:Person) RETURN n.name AS n ORDER BY n')", user="cy_reader")
    assert [r[0] for r in rows] == [{"n": "a"}, {"n": "b"}, {"n": "c"}]


def test_call_procedures_against_the_graph_functions(tiny):
    """Algorithm procedures return what the SQL functions return, with nodes
    found by key; arguments arrive as nodes, keys, lists and instants."""
    def as_set(rows):
        return sorted((tuple(r) for r in rows), key=repr)

    got = tq(tiny, "CALL algo.pageRank() YIELD node, score RETURN id(node) AS v, score")
    assert as_set((r["v"], round(r["score"], 12)) for r in got) == \
        as_set((v, round(s, 12)) for v, s in tiny.sql("SELECT * FROM graph_pagerank('tiny')"))
    got = tq(tiny, "MATCH (n {name: 'a'}) CALL algo.bfs(n) YIELD node, depth, nodeIds "
                   "RETURN node.name AS n, depth, nodeIds")
    want = tiny.sql("SELECT vertex, depth, path FROM graph_bfs('tiny', 1)")
    names = {1: "a", 2: "b", 3: "c", 10: None}
    assert as_set((r["n"], r["depth"], tuple(r["nodeIds"])) for r in got) == \
        as_set((names[v], d, tuple(p)) for v, d, p in want)
    assert tq(tiny, "CALL algo.bfs(1, 1) YIELD node RETURN id(node) AS id ORDER BY id") == \
        [{"id": 1}, {"id": 2}, {"id": 10}]
    at = T0 + dt.timedelta(days=1)
    got = tq(tiny, "CALL algo.degree(['KNOWS']) YIELD node, outDegree RETURN id(node) AS v, outDegree", as_of=at)
    assert as_set((r["v"], r["outDegree"]) for r in got) == as_set(
        tiny.sql("SELECT vertex, out_degree FROM graph_degree('tiny', ARRAY['KNOWS'], %s)", (at,)))
    got = tq(tiny, "CALL algo.shortestPath(1, $to, null, 'out') YIELD step, node, cost "
                   "RETURN step, node.name AS n, cost ORDER BY step", {"to": 3})
    assert got == [{"step": 0, "n": "a", "cost": 0}, {"step": 1, "n": "b", "cost": 1},
                   {"step": 2, "n": "c", "cost": 2}]
    assert tq(tiny, "CALL ALGO.PAGERANK() YIELD score RETURN count(*) AS c") == [{"c": 4}]


def test_call_catalog_listings(tiny):
    assert tq(tiny, "CALL db.labels() YIELD label RETURN label") == [{"label": "City"}, {"label": "Person"}]
    assert tq(tiny, "CALL edgeweave.labels") == [{"label": "City"}, {"label": "Person"}]
    assert tq(tiny, "CALL db.relationshipTypes()") == [
        {"relationshipType": "KNOWS", "startLabel": "Person", "endLabel": "Person", "directed": True},
        {"relationshipType": "LIVES", "startLabel": "Person", "endLabel": "City", "directed": True}]
    keys = tq(tiny, "CALL db.propertyKeys() YIELD propertyKey RETURN propertyKey ORDER BY propertyKey")
    assert [k["propertyKey"] for k in keys] == sorted(["age", "d", "feat", "id", "name", "s", "vf", "vt", "w"])
    procs = tq(tiny, "CALL edgeweave.procedures() YIELD name, signature, yields "
                     "WHERE name STARTS WITH 'algo.p' RETURN name, signature, yields")
    assert procs == [{"name": "algo.pageRank",
                      "signature": "algo.pageRank([dampingFactor [, iterations [, relationshipTypes]]])",
                      "yields": ["node", "score"]}]
    assert len(tq(tiny, "CALL edgeweave.procedures()")) == 14
    tiny.sql("INSERT INTO edgeweave_graphs VALUES ('empty') ON CONFLICT DO NOTHING")
    assert tiny.sql("SELECT graph_cypher('empty', 'CALL db.labels()')") == []


CALL_ERRORS = [
    ("CALL algo.pagerank2()", "42883", "Cypher error at position 1: unknown procedure algo.pagerank2(); "
     "available procedures: algo.bfs, algo.connectedComponents, algo.degree, algo.neighbors, algo.pageRank, "
     "algo.shortestPath, algo.temporalPaths, db.labels, db.propertyKeys, db.relationshipTypes, "
     "edgeweave.labels, edgeweave.procedures, edgeweave.propertyKeys, edgeweave.relationshipTypes"),
    ("CALL algo.shortestPath(1)", "42601", "Cypher error at position 1: procedure algo.shortestPath() takes "
     "2 to 4 arguments: algo.shortestPath(start, end [, relationshipTypes [, direction]])"),
    ("CALL db.labels(1)", "42601", "Cypher error at position 1: procedure db.labels() takes 0 arguments: db.labels()"),
    ("CALL algo.degree() YIELD nope RETURN nope", "42703", "Cypher error at position 26: procedure "
     "algo.degree() has no output column `nope`; it yields node, inDegree, outDegree, degree"),
    ("CALL algo.degree() YIELD degree, inDegree AS degree RETURN degree", "42712",
     "Cypher error at position 34: variable `degree` is already declared"),
    ("MATCH ()-[r:KNOWS]->() CALL algo.bfs(r) YIELD node RETURN node", "42804",
     "Cypher error at position 38: expected a node or an integer vertex key, got a relationship"),
    ("CALL algo.degree([1]) YIELD node RETURN node", "42804",
     "Cypher type error: a list of relationship types does not accept array"),
    ("CALL algo.bfs('x') YIELD node RETURN node", "42804", "Cypher type error: a vertex argument does not accept string"),
    ("CALL algo.degree(count(*))", "42601",
     "Cypher error at position 18: count(*) is only allowed in WITH and RETURN"),
]


@pytest.mark.parametrize("q,code,msg", CALL_ERRORS, ids=[e[0] for e in CALL_ERRORS])
def test_call_errors(tiny, q, code, msg):
    with pytest.raises(psycopg2.Error) as e:
        tq(tiny, q)
    assert (e.value.pgcode, e.value.diag.message_primary) == (code, msg)


def test_unset_end_labels(gcluster, make_graph):
    """An edge label whose end labels are unset still reaches its vertices:
    an unscanned middle node may sit in any label, and shortest paths cross it."""
    g = make_graph("loose")
    g.vertices("A", [1, 2])
    g.vertices("B", [3])
    g.edges("E", [(1, 3), (3, 2)], validity=False)
    gcluster.sql("UPDATE edgeweave_edge_labels SET enforced = true WHERE graph_name = 'loose'")
    rows = gcluster.sql("SELECT graph_cypher('loose', 'MATCH (a)-[:E]->()-[:E]->(c) RETURN id(a) AS a, id(c) AS c')")
    assert [r[0] for r in rows] == [{"a": 1, "c": 2}]
    rows = gcluster.sql("SELECT graph_cypher('loose', 'MATCH (a {id: 1}), (c {id: 2}) "
                        "MATCH p = shortestPath((a)-[:E*]->(c)) RETURN [n IN nodes(p) | labels(n)[0]] AS l')")
    assert [r[0] for r in rows] == [{"l": ["A", "B", "A"]}]
    # the middle nodes of a variable-length path are found in whichever label holds them
    for q, expected in [
        ("MATCH p = (a {id: 1})-[:E*1..2]->(c) RETURN [n IN nodes(p) | id(n)] AS n, "
         "[n IN nodes(p) | labels(n)[0]] AS l ORDER BY size(n)",
         [{"n": [1, 3], "l": ["A", "B"]}, {"n": [1, 3, 2], "l": ["A", "B", "A"]}]),
        ("MATCH p = (a {id: 2})-[*2]-(c) RETURN [n IN nodes(p) | id(n)] AS n",
         [{"n": [2, 3, 1]}]),
    ]:
        rows = gcluster.sql("SELECT graph_cypher('loose', %s)", (q,))
        assert [r[0] for r in rows] == expected, q


def test_repeated_queries_see_changes(tiny):
    """A query called again in one session reuses its plan, but never its
    rights or its tables: another role is checked again, and a table that was
    replaced is read afresh."""
    tiny.sql("DROP ROLE IF EXISTS cy_other")
    tiny.sql("CREATE ROLE cy_other")
    tiny.sql("GRANT SELECT ON edgeweave_graphs, edgeweave_vertex_labels, edgeweave_edge_labels TO cy_other")
    tiny.sql("GRANT USAGE ON SCHEMA g_tiny TO cy_other")
    tiny.sql("CREATE TABLE g_tiny.v_town (id int8)")
    tiny.sql("INSERT INTO g_tiny.v_town VALUES (1)")
    tiny.sql("INSERT INTO edgeweave_vertex_labels VALUES ('tiny', 'Town', 'g_tiny.v_town', 'id')")
    q = "SELECT graph_cypher('tiny', 'MATCH (n:Town) RETURN count(*) AS c')"
    conn = tiny.connect()
    try:
        with conn.cursor() as cur:
            for _ in range(7):
                cur.execute(q)
                assert cur.fetchall() == [({"c": 1},)]
            cur.execute("SET ROLE cy_other")
            with pytest.raises(psycopg2.Error) as e:
                cur.execute(q)
            assert e.value.pgcode == "42501"
            cur.execute("RESET ROLE")
            cur.execute("DROP TABLE g_tiny.v_town CASCADE")
            cur.execute("CREATE TABLE g_tiny.v_town (id int8)")
            cur.execute("INSERT INTO g_tiny.v_town VALUES (1), (2)")
            cur.execute("UPDATE edgeweave_vertex_labels SET table_name = 'g_tiny.v_town' "
                        "WHERE graph_name = 'tiny' AND label = 'Town'")
            cur.execute(q)
            assert cur.fetchall() == [({"c": 2},)]
    finally:
        conn.close()
        tiny.sql("DELETE FROM edgeweave_vertex_labels WHERE graph_name = 'tiny' AND label = 'Town'")
        tiny.sql("DROP TABLE g_tiny.v_town")
