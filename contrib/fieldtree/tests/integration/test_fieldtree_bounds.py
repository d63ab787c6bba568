"""Deeply nested selections: the SQL a query becomes grows with the
document, nesting is bounded, and what is refused fails at once.

The cluster runs its postmaster under an address-space limit, so a
regression ends in an out-of-memory error of one statement rather than in
the kernel's OOM killer restarting the server."""
import psycopg2
import pytest

from memlimit import backend_peak_kb, limited_cluster

MAX_DEPTH = 64
MAX_TABLES = 500


@pytest.fixture(scope="module")
def bcluster(stage):
    c = limited_cluster(stage, "fieldtree", conf={"shared_buffers": "16MB", "work_mem": "1MB"})
    c.sql("CREATE TABLE t (x int); INSERT INTO t VALUES (1)")
    c.sql("CREATE TABLE u (x int); INSERT INTO u VALUES (1)")
    c.sql("CREATE TABLE ten (x int); INSERT INTO ten SELECT generate_series(1, 10)")
    yield c
    c.destroy()


def nested(depth):
    """depth levels of the unlinked table t, the innermost selecting x."""
    return "{ " + "t { " * depth + "x" + " }" * depth + " }"


def wide(n):
    """t with n nested fields side by side: n + 1 tables in one statement."""
    return "{ t { x " + "t { x } " * n + "} }"


def branching(depth):
    """t and u nested under each other depth levels deep: 2^(depth+1) - 1
    tables in one statement, every field name answered."""
    def level(d):
        return "x" if d == 0 else f"x t {{ {level(d - 1)} }} u {{ {level(d - 1)} }}"
    return "{ t { " + level(depth) + " } }"


def execute(c, doc):
    """The answer, and the peak memory of a backend that ran only this query."""
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET statement_timeout = '120s'")
            cur.execute("SELECT graphql_execute(%s)", (doc,))
            answer = cur.fetchone()[0]
        return answer, backend_peak_kb(conn)
    finally:
        conn.close()


def test_queries_at_the_limits_answer_in_bounded_memory(bcluster):
    _, shallow_kb = execute(bcluster, nested(1))
    answer, deep_kb = execute(bcluster, nested(MAX_DEPTH))
    row = answer["data"]["t"][0]
    for _ in range(MAX_DEPTH - 1):
        # a level that names only a nested field carries every column too
        assert row["x"] == 1 and len(row["t"]) == 1
        row = row["t"][0]
    assert row == {"x": 1}
    answer, wide_kb = execute(bcluster, wide(MAX_TABLES - 1))
    # the same key many times over: the last one stands
    assert answer == {"data": {"t": [{"x": 1, "t": [{"x": 1}]}]}}
    # each top-level field is a statement of its own
    answer, _ = execute(bcluster, "{ " + "t { x } " * (MAX_TABLES + 1) + "}")
    assert answer == {"data": {"t": [{"x": 1}]}}
    # the server's own planning of this many subqueries takes a few tens
    # of MB; the SQL text they come from is a few hundred bytes each
    assert deep_kb < shallow_kb + (128 << 10), (shallow_kb, deep_kb)
    assert wide_kb < shallow_kb + (128 << 10), (shallow_kb, wide_kb)


DEEP = ("54001", f"GraphQL: query is nested too deeply: fields nest at most {MAX_DEPTH} levels")
LARGE = ("54000", f"GraphQL: query is too large: a top-level field reads at most {MAX_TABLES} tables, "
                  "nested fields included")
# (case, document, error): nesting counted along each branch, tables over
# the whole of a top-level field
REFUSED = [
    ("one level too deep", nested(MAX_DEPTH + 1), DEEP),
    ("the reported depth", nested(3000), DEEP),
    ("deep below a sibling", "{ t { x t { x } " + "t { " * MAX_DEPTH + "x" + " }" * MAX_DEPTH + " } }", DEEP),
    ("one table too many", branching(8), LARGE),
    ("many tables", branching(12), LARGE),
]


@pytest.mark.parametrize("doc,error", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_larger_queries_are_refused(bcluster, doc, error):
    conn = bcluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET statement_timeout = '120s'")
            with pytest.raises(psycopg2.Error) as e:
                cur.execute("SELECT graphql_execute(%s)", (doc,))
        assert (e.value.pgcode, e.value.diag.message_primary) == error
    finally:
        conn.close()


ANSWER_LIMIT = ("54000", "GraphQL: the answer exceeds fieldtree.max_answer_size (4096 kB)")


def test_answers_that_nesting_multiplies_are_refused_as_they_grow(bcluster):
    """Unlinked nested fields repeat every row of the level below for each
    row above: ten rows nested seven deep would be 10^7 rows. The answer is
    counted as the server builds it and refused past its bound, long before
    the backend's memory grows with it; repeated fields cost once."""
    answer, small_kb = execute(bcluster, "{ " + "ten { " * 4 + "x" + " }" * 4 + " }")
    assert len(answer["data"]["ten"]) == 10
    for doc in ["{ " + "ten { " * 7 + "x" + " }" * 7 + " }",
                "{ " + "ten { " * 9 + "x" + " }" * 9 + " }"]:
        conn = bcluster.connect()
        try:
            with conn.cursor() as cur:
                with pytest.raises(psycopg2.Error) as e:
                    cur.execute("SELECT graphql_execute(%s)", (doc,))
            assert (e.value.pgcode, e.value.diag.message_primary) == ANSWER_LIMIT
            assert backend_peak_kb(conn) < small_kb + (192 << 10)
        finally:
            conn.close()
    # a document of 1 MB repeating one field: answered once, in bounded memory
    bcluster.sql("CREATE TABLE many (a int); INSERT INTO many SELECT generate_series(1, 1000)")
    for doc in ["{ " + "many { a } " * 20000 + "}", "{ many { " + "a " * 100000 + "} }"]:
        answer, kb = execute(bcluster, doc)
        assert answer == {"data": {"many": [{"a": i} for i in range(1, 1001)]}}
        assert kb < small_kb + (192 << 10)
    assert execute(bcluster, wide(5000))[0] == {"data": {"t": [{"x": 1, "t": [{"x": 1}]}]}}
    # the bound is the superuser's to raise
    conn = bcluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET fieldtree.max_answer_size = '64MB'")
            cur.execute("SELECT graphql_execute(%s)", ("{ " + "ten { " * 6 + "x" + " }" * 6 + " }",))
            assert len(cur.fetchone()[0]["data"]["ten"]) == 10
    finally:
        conn.close()
