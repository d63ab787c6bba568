"""The set-returning textseek functions hand their rows on as the statement
makes them, in a cluster whose server runs under an address-space limit:
large sets come back (spilling to disk past work_mem, as any query's) while
the backend stays far below what holding them twice would take, and a
statement_timeout stops a long token breakdown."""
import pytest
from cancelling import assert_cancelled

from memlimit import backend_peak_kb, limited_cluster

POINTS = 2000000
WORDS = 1000000
TEXT_MB = 2
# small shared buffers: a scan of the tables below must not count the
# tables themselves into the backend's resident memory
CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}
SETUP = [
    f"""CREATE TABLE places AS SELECT g AS id, 10 + g * 1e-7 AS lat, 20.0 AS lon
        FROM generate_series(1, {POINTS}) g""",
    f"CREATE TABLE words AS SELECT 'prefix' || g AS w FROM generate_series(1, {WORDS}) g",
    # 2 MB of text, two tokens (a word and a blank) every 5 bytes
    f"CREATE TABLE doc AS SELECT repeat('abcd ', {TEXT_MB} * 1024 * 1024 / 5) AS t",
]

# (id, statement, expected single row, bound on the backend's peak in MB)
CASES = [
    ("nearby",
     f"SELECT count(*), count(DISTINCT id) FROM search_nearby(10, 20, 1e7, 'places', 'lat', 'lon', {POINTS})",
     (POINTS, POINTS), 100),
    ("autocomplete",
     f"SELECT count(*), min(suggestion) FROM search_autocomplete('prefix', 'words', 'w', {WORDS})",
     (WORDS, "prefix1"), 100),
    # ts_debug itself holds its tokens (about 35 MB for each MB of this
    # text): the bound is the server's own share, not a second copy
    ("analyze",
     "SELECT count(*), max(position) FROM doc, search_analyze(t, 'simple')",
     (TEXT_MB * 1024 * 1024 // 5 * 2, TEXT_MB * 1024 * 1024 // 5 * 2), 95),
]


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "textseek", conf=CONF)
    for s in SETUP:
        c.sql(s)
    yield c
    c.destroy()


@pytest.mark.parametrize("statement,expected,bound_mb", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_large_sets_stream_within_bound(limited, statement, expected, bound_mb):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            assert cur.fetchone() == expected
        peak = backend_peak_kb(conn)
        assert peak < bound_mb << 10, f"peak {peak >> 10} MB"
    finally:
        conn.close()


def test_statement_timeout_stops_a_long_breakdown(limited):
    assert_cancelled(limited, "SELECT count(*) FROM doc, search_analyze(t || t || t || t, 'simple')")
