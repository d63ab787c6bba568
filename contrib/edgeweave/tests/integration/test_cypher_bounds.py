"""Cypher queries that once cost memory out of all proportion to their size.

The cluster of this module runs its postmaster under an address-space limit,
so a regression ends in an out-of-memory error of one statement rather than
in the kernel's OOM killer restarting the server."""
import psycopg2
import pytest

from memlimit import backend_peak_kb, limited_cluster


@pytest.fixture(scope="module")
def bcluster(stage):
    c = limited_cluster(stage, "edgeweave", conf={"shared_buffers": "16MB", "work_mem": "1MB"})
    c.sql("CREATE TABLE v (id int8 PRIMARY KEY, name text)")
    c.sql("CREATE TABLE e (s int8, d int8)")
    c.sql("INSERT INTO edgeweave_graphs VALUES ('g')")
    c.sql("INSERT INTO edgeweave_vertex_labels VALUES ('g', 'P', 'v', 'id')")
    c.sql("INSERT INTO edgeweave_edge_labels (graph_name, label, table_name, src_column, dst_column, "
          "directed, src_label, dst_label) VALUES ('g', 'T', 'e', 's', 'd', true, 'P', 'P')")
    yield c
    c.destroy()


def run(c, sql, params=None):
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET statement_timeout = '120s'")
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else []
    finally:
        conn.close()


def nest(prefix, inner, suffix, depth):
    return prefix * depth + inner + suffix * depth


# Each form once repeated its operand's SQL two to five times, so nesting it
# doubled the generated SQL per level.
NESTED = [
    ("list comprehension", "size([x IN ", "[1]", " | x])", 1),
    ("elementId", "elementId(", "n", ")", None),
    ("labels", "labels(head(", "[n]", "))", None),
    ("nodes", "nodes(", "{nodes: [1]}", ")", None),
    ("relationships", "relationships(", "{relationships: [1]}", ")", None),
    ("date", "date(", "'2024-02-29'", ")", "2024-02-29"),
    ("datetime", "date(toString(datetime(", "'2024-02-29T00:00:00Z'", ")))", "2024-02-29"),
    ("startNode", "startNode(head([", "r", "]))", None),
    ("endNode", "endNode(head([", "r", "]))", None),
    ("comparison chain", "1 < (", "1", ") < 2", None),
]


@pytest.mark.parametrize("name,prefix,inner,suffix,expected", NESTED, ids=[n[0] for n in NESTED])
def test_nested_forms_grow_linearly(bcluster, name, prefix, inner, suffix, expected):
    run(bcluster, "TRUNCATE v, e")
    run(bcluster, "INSERT INTO v VALUES (1, 'a'), (2, 'b'); INSERT INTO e VALUES (1, 2)")
    match = "MATCH (n:P {id: 1})-[r:T]->() "

    def query(depth):
        return match + "RETURN " + nest(prefix, inner, suffix, depth) + " AS x"

    shallow = len(run(bcluster, "SELECT graph_cypher_sql('g', %s)", (query(20),))[0][0])
    deep = len(run(bcluster, "SELECT graph_cypher_sql('g', %s)", (query(40),))[0][0])
    # twice the nesting, about twice the SQL (doubling per level would be 2^20)
    assert deep < 3 * shallow
    assert run(bcluster, "SELECT * FROM graph_cypher('g', %s)", (query(40),)) == [({"x": expected},)]


def test_reported_list_comprehension_answers(bcluster):
    q = "'RETURN ' || repeat('size([x IN ', 18) || '[1]' || repeat(' | x])', 18) || ' AS x'"
    assert run(bcluster, f"SELECT * FROM graph_cypher('g', {q})") == [({"x": 1},)]


def test_single_evaluation_keeps_results(bcluster):
    """The forms that now evaluate their operand once give what the inline forms gave,
    aggregates and ORDER BY over them included."""
    run(bcluster, "TRUNCATE v, e")
    run(bcluster, "INSERT INTO v VALUES (1, 'a'), (2, 'b'), (3, 'c'); INSERT INTO e VALUES (1, 2), (2, 3)")
    long_list = "[" + ", ".join(["'" + "y" * 20 + "'"] * 8) + "]"
    rows = run(bcluster, "SELECT * FROM graph_cypher('g', %s)", (
        "MATCH (n:P)-[r:T]->(m) "
        "WITH n, r, collect(m) AS ms "
        "RETURN n.name AS k, [x IN ms | x.name] AS names, labels(head(ms)) AS l, "
        "elementId(head(ms)) AS eid, startNode(head([x IN [r] | x])).name AS s, "
        "size([x IN " + long_list + " WHERE x STARTS WITH 'y' | x]) AS c, "
        "0 < size([x IN ms | x]) < 2 AS one "
        "ORDER BY [x IN ms | x.name][0] DESC",))
    assert [r[0] for r in rows] == [
        {"k": "b", "names": ["c"], "l": ["P"], "eid": "P:3", "s": "b", "c": 8, "one": True},
        {"k": "a", "names": ["b"], "l": ["P"], "eid": "P:2", "s": "a", "c": 8, "one": True},
    ]
    # an aggregate over no variable stays in the query it counts
    pad = "'" + "p" * 100 + "'"
    rows = run(bcluster, "SELECT * FROM graph_cypher('g', %s)", (
        "MATCH (n:P) RETURN nodes({nodes: [count(*), sum(1)], pad: " + pad + "}) AS a, "
        "nodes({nodes: [count(n)], pad: " + pad + "}) AS b",))
    assert rows == [({"a": [3, 3], "b": [3]},)]


def test_generated_sql_is_bounded_with_the_query_position(bcluster):
    """A graph whose every vertex relation is huge: the SQL limit stops the
    translation at the expression that crosses it."""
    c = bcluster
    c.sql("CREATE TABLE IF NOT EXISTS big (id int8)")
    c.sql("INSERT INTO edgeweave_graphs VALUES ('big')")
    c.sql("INSERT INTO edgeweave_vertex_labels SELECT 'big', i || repeat('L', 2500), 'big', 'id' "
          "FROM generate_series(1, 100) i")
    c.sql("INSERT INTO edgeweave_edge_labels (graph_name, label, table_name, src_column, dst_column) "
          "VALUES ('big', 'T', 'e', 's', 'd')")
    query = "RETURN [" + ", ".join(["startNode(null)"] * 100) + "] AS x"
    for fn in ("graph_cypher_sql('big', %s)", "* FROM graph_cypher('big', %s)"):
        with pytest.raises(psycopg2.Error) as err:
            run(c, "SELECT " + fn, (query,))
        assert err.value.pgcode == "54000"
        msg = err.value.pgerror
        assert "the SQL generated for this query exceeds 16 MB" in msg
        pos = int(msg.split("position ")[1].split(":")[0])
        assert query[pos - 1:].startswith("startNode(null)") and pos > 100
    # a small query over the same graph still translates
    assert run(c, "SELECT * FROM graph_cypher('big', 'RETURN startNode(null) AS x')") == [({"x": None},)]


def diamond_ladder(c, k):
    """k diamonds in a row: 2^k shortest paths from vertex 0 to vertex 3k."""
    run(c, "TRUNCATE v, e")
    run(c, "INSERT INTO v SELECT i, 'n' || i FROM generate_series(0, %s) i", (3 * k,))
    run(c, "INSERT INTO e SELECT 3 * i, 3 * i + j FROM generate_series(0, %s) i, (VALUES (1), (2)) t(j); "
           "INSERT INTO e SELECT 3 * i + j, 3 * i + 3 FROM generate_series(0, %s) i, (VALUES (1), (2)) t(j)",
        (k - 1, k - 1))


def test_all_shortest_paths_stream_in_bounded_memory(bcluster):
    """Every path is built in memory of its own row; the rows spill through
    the tuplestore, so the count of paths does not decide the backend's size:
    64 times the paths leave its peak about where it was."""
    def peak_for(k):
        diamond_ladder(bcluster, k)
        # a backend of its own, so its peak is this one query's; the
        # aggregates around the paths keep one value each, not every path's
        conn = bcluster.connect()
        try:
            with conn.cursor() as cur:
                cur.execute("SET statement_timeout = '120s'")
                cur.execute("SELECT * FROM graph_cypher('g', %s)", (
                    f"MATCH (s:P {{id: 0}}), (t:P {{id: {3 * k}}}) "
                    f"MATCH p = allShortestPaths((s)-[:T*..{2 * k}]->(t)) "
                    "RETURN count(p) AS n, sum(length(p)) AS s, min(length(p)) AS lo, max(p) AS hi",))
                n = 2 ** k
                (row,), = cur.fetchall()
                assert (row["n"], row["s"], row["lo"], len(row["hi"]["relationships"])) == (n, n * 2 * k, 2 * k, 2 * k)
            return backend_peak_kb(conn)
        finally:
            conn.close()

    small, large = peak_for(10), peak_for(16)
    # the 2^16 paths kept until the call ends would take hundreds of MB
    assert large < small + (4 << 10), (small, large)
