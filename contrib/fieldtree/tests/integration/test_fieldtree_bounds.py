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
    yield c
    c.destroy()


def nested(depth):
    """depth levels of the unlinked table t, the innermost selecting x."""
    return "{ " + "t { " * depth + "x" + " }" * depth + " }"


def wide(n):
    """t with n nested fields side by side: n + 1 tables in one statement."""
    return "{ t { x " + "t { x } " * n + "} }"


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
    ("one table too many", wide(MAX_TABLES), LARGE),
    ("many tables", wide(5000), LARGE),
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
