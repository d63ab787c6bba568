"""Reading a versioned table of millions of versions, in a cluster whose
server runs under an address-space limit: every version goes into the
result as it is read (spilling to disk past work_mem), so the backend stays
far below what holding them would take; a statement_timeout stops a long
read."""
import pytest
from cancelling import assert_cancelled

from memlimit import backend_peak_kb, limited_cluster

ROWS = 500000
# small shared buffers: a scan of the tables below must not count the
# tables themselves into the backend's resident memory
CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}
SETUP = [
    f"CREATE TABLE big AS SELECT g AS id, repeat('x', 80) AS pad FROM generate_series(1, {ROWS}) g",
    "SELECT pg_enable_system_versioning('big')",
    # an earlier version of every row, written straight into the history
    """INSERT INTO big_history SELECT id, repeat('y', 80), '2000-01-01', row_start FROM big""",
]
COLS = "id int, pad text, row_start timestamptz, row_end timestamptz"

# (id, statement, expected single row): each set held whole takes over 200 bytes a version
CASES = [
    ("versions between",
     f"""SELECT count(*), sum(id), count(*) FILTER (WHERE pad LIKE 'y%%')
         FROM pg_versions_between('big', '-infinity', 'infinity') AS v({COLS})""",
     (2 * ROWS, ROWS * (ROWS + 1), ROWS)),
    ("as of",
     f"""SELECT count(*), sum(id), min(pad) FROM pg_as_of('big', '2001-01-01') AS v({COLS})""",
     (ROWS, ROWS * (ROWS + 1) // 2, "y" * 80)),
]
PEAK_KB = 100 << 10


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "asofkeep", conf=CONF)
    for s in SETUP:
        c.sql(s)
    yield c
    c.destroy()


@pytest.mark.parametrize("statement,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_many_versions_stream_within_bound(limited, statement, expected):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            assert cur.fetchone() == expected
        peak = backend_peak_kb(conn)
        assert peak < PEAK_KB, f"peak {peak >> 10} MB"
    finally:
        conn.close()


def test_statement_timeout_stops_a_long_read(limited):
    # every version read a thousand times over: far longer than the timeout
    assert_cancelled(limited, f"""SELECT count(*) FROM generate_series(1, 1000) s,
        LATERAL pg_versions_between('big', '-infinity', 'infinity'::timestamptz + s * interval '0') AS v({COLS})""")
