"""vectorize_query and vectorize_benchmark over millions of rows, in a
cluster whose server runs under an address-space limit: the query's rows go
into the result as the executor makes them (spilling to disk past the
caller's work_mem, not the 256MB the query itself runs with) or nowhere, so
the backend stays far below what holding them would take; a
statement_timeout stops a long query."""
import psycopg2
import pytest
from cancelling import assert_cancelled

from memlimit import backend_peak_kb, limited_cluster

ROWS = 3000000
# small shared buffers: a scan of the table below must not count the table
# itself into the backend's resident memory
CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}
SETUP = [f"CREATE TABLE nums AS SELECT g, repeat('x', 60) AS pad FROM generate_series(1, {ROWS}) g"]

# (id, statement, expected single row): each set held whole takes over 100 bytes a row
CASES = [
    ("query",
     "SELECT count(*), sum(a), max(length(b)) FROM vectorize_query('SELECT g, pad FROM nums') AS t(a bigint, b text)",
     (ROWS, ROWS * (ROWS + 1) // 2, 60)),
    ("query, fewer columns than asked for",
     "SELECT count(*), count(b) FROM vectorize_query('SELECT g FROM nums') AS t(a numeric, b text)",
     (ROWS, 0)),
    ("benchmark",
     "SELECT count(*), min(iteration) FROM vectorize_benchmark('SELECT g, pad FROM nums', 2)",
     (2, 1)),
]
PEAK_KB = 100 << 10


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "burstplan", conf=CONF)
    for s in SETUP:
        c.sql(s)
    yield c
    c.destroy()


@pytest.mark.parametrize("statement,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_large_results_stay_within_bound(limited, statement, expected):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            assert cur.fetchone() == expected
        peak = backend_peak_kb(conn)
        assert peak < PEAK_KB, f"peak {peak >> 10} MB"
    finally:
        conn.close()


def test_text_of_several_statements_is_refused(limited):
    conn = limited.connect()
    try:
        with conn.cursor() as cur, pytest.raises(psycopg2.Error) as e:
            cur.execute("SELECT * FROM vectorize_query('SELECT 1; SELECT 2') AS t(a int)")
        assert e.value.pgcode == "42601"
    finally:
        conn.close()


def test_statement_timeout_stops_a_long_query(limited):
    assert_cancelled(limited, "SELECT count(*) FROM vectorize_query("
                     "'SELECT a.g FROM nums a, nums b') AS t(a int)")
