"""ts_resample's grid against the size of the array that can hold it, in a
cluster whose server runs under an address-space limit: a grid too large for
one array is refused before it is allocated, and one that fits is built in
about the result's own size."""
import psycopg2
import pytest

from memlimit import backend_peak_kb, limited_cluster

# An element is a composite datum: a 24-byte tuple header, then the
# timestamptz and the float8; an array holds at most MaxAllocSize bytes
# after its 24-byte one-dimensional header.
MAX_ALLOC = (1 << 30) - 1
MAX_POINTS = (MAX_ALLOC - 24) // 40

TWO_POINTS = """SELECT {select} FROM (SELECT ts_resample(t, v, interval '1 microsecond') r
                  FROM (VALUES ('2000-01-01'::timestamptz, 1::float8),
                               ('2000-01-01'::timestamptz + interval '{span}', 2)) s(t, v)) x"""


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "seriesmath")
    yield c
    c.destroy()


def test_grid_beyond_one_array_is_refused_before_allocating(limited):
    conn = limited.connect()
    try:
        with conn.cursor() as cur, pytest.raises(psycopg2.Error) as e:
            cur.execute(TWO_POINTS.format(select="cardinality(r)", span="30 s"))
        assert e.value.pgcode == "54000"
        assert e.value.diag.message_primary == (
            f"resample grid would have 30000001 points, more than the maximum of {MAX_POINTS}")
        assert e.value.diag.message_hint == "Use a larger step."
        # nothing the size of the grid was touched on the way
        assert backend_peak_kb(conn) < 256 << 10
    finally:
        conn.close()


def test_largest_grids_are_built_in_the_results_size(limited):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET timezone = 'UTC'")
            cur.execute(TWO_POINTS.format(
                select="cardinality(r), r[1]::text, r[10000001]::text, r[20000001]::text",
                span="20 s"))
            n, first, middle, last = cur.fetchone()
        assert n == 20000001
        assert first == '("2000-01-01 00:00:00+00",1)'
        assert middle == '("2000-01-01 00:00:10+00",1.5)'
        assert last == '("2000-01-01 00:00:20+00",2)'
        # the 800 MB array, the two input points and little else; a Datum
        # and a tuple per point would need well over twice that
        assert backend_peak_kb(conn) < 1100 << 10
    finally:
        conn.close()
