"""The set-returning functions of docshelf hand their rows on as the query
makes them, in a cluster whose server runs under an address-space limit:
millions of rows come back (the result spills to disk past work_mem, as any
query's) while the backend stays far below what holding them would take,
and a statement_timeout stops a long read."""
import psycopg2
import pytest
from cancelling import assert_cancelled

from memlimit import backend_peak_kb, limited_cluster

ROWS = 3000000
DOCS = 600000
# small shared buffers: a scan of the collection below must not count the
# table itself into the backend's resident memory
CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}
SETUP = [
    "SELECT doc_create_collection('c')",
    """SELECT doc_insert('c', '{"_id": "one", "n": 1}')""",
    # a collection of 600k documents of 300 bytes, made directly for speed
    f"""CREATE TABLE big AS SELECT g::text AS _id,
          jsonb_build_object('n', g, 'g', g % 1000, 'pad', repeat('x', 300)) AS data
        FROM generate_series(1, {DOCS}) g""",
]

# (id, statement, expected single row). Each set would take hundreds of MB
# held whole: 150 bytes a row for the generated documents, 350 for big's.
CASES = [
    ("query of generated rows",
     f"SELECT count(*), sum((d->>0)::bigint) FROM doc_query('c', "
     f"'false UNION ALL SELECT to_jsonb(g) FROM generate_series(1, {ROWS}) g') q(d)",
     (ROWS, ROWS * (ROWS + 1) // 2)),
    ("search sorted",
     """SELECT count(*), min((d->>'n')::int), max((d->>'n')::int)
        FROM doc_search('big', NULL, '{"sort": {"n": "desc"}}') d""",
     (DOCS, 1, DOCS)),
    ("search filtered and projected",
     """SELECT count(*), count(d->'pad') FROM doc_search('big', '{"n": {"gt": 100}}',
        '{"fields": ["n", "pad"]}') d""",
     (DOCS - 100, DOCS - 100)),
    ("group of many groups",
     "SELECT count(*), sum((d->>'result')::int) FROM doc_group('big', 'data->>''n''', 'count(*)', NULL) d",
     (DOCS, DOCS)),
]
PEAK_KB = 100 << 10


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "docshelf", conf=CONF)
    for s in SETUP:
        c.sql(s)
    yield c
    c.destroy()


@pytest.mark.parametrize("statement,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_large_sets_stream_within_bound(limited, statement, expected):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            assert cur.fetchone() == expected
        peak = backend_peak_kb(conn)
        assert peak < PEAK_KB, f"peak {peak >> 10} MB"
    finally:
        conn.close()


def test_predicate_of_several_statements_is_refused(limited):
    conn = limited.connect()
    try:
        with conn.cursor() as cur, pytest.raises(psycopg2.Error) as e:
            cur.execute("SELECT * FROM doc_query('c', 'true; SELECT 1')")
        assert e.value.pgcode == "42601"
    finally:
        conn.close()


def test_statement_timeout_stops_a_long_read(limited):
    assert_cancelled(limited, "SELECT count(*) FROM doc_query('c', "
                     "'false UNION ALL SELECT to_jsonb(g) FROM generate_series(1, 1000000000) g')")
