"""Charts over millions of rows, in a cluster whose server runs under an
address-space limit: the rows are read as the query makes them and what is
kept of them, like the SVG drawn from them, is bounded by
plotforge.max_chart_size as it grows, so a chart too large for it is
refused (54000) with the backend far below what the whole would take, and
one that fits is drawn whole."""
import psycopg2
import pytest

from memlimit import backend_peak_kb, limited_cluster

CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}


def series(n, extra=""):
    return f"SELECT g::text, g{extra} FROM generate_series(1, {n}) g"


# (id, max_chart_size or None for the default, statement, expected: the
# SQLSTATE, or for an answer the number of <rect> elements after the axes)
CASES = [
    ("bar of 5M rows refused as data", None,
     f"SELECT chart_bar('{series(5000000)}')", "54000"),
    ("bar of 300k rows drawn", None,
     f"SELECT chart_bar('{series(300000)}')", 300000),
    ("line drawn past a small bound refused as text", "1MB",
     f"SELECT chart_line('{series(20000)}')", "54000"),
    ("area within a small bound drawn", "1MB",
     f"SELECT chart_area('{series(2000, ', g')}')", 2),
    ("scatter of 2M points refused as data", None,
     f"SELECT chart_scatter('{series(2000000, ', g::text')}')", "54000"),
    ("pie of 1M slices refused as text", None,
     f"SELECT chart_pie('{series(1000000)}')", "54000"),
]
PEAK_KB = 250 << 10


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "plotforge", conf=CONF)
    yield c
    c.destroy()


@pytest.mark.parametrize("bound,statement,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_chart_size_is_bounded(limited, bound, statement, expected):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            if bound:
                cur.execute(f"SET plotforge.max_chart_size = '{bound}'")
            if isinstance(expected, str):
                with pytest.raises(psycopg2.Error) as e:
                    cur.execute(statement)
                assert e.value.pgcode == expected
                assert "plotforge.max_chart_size" in e.value.diag.message_primary
            else:
                cur.execute(statement)
                svg = cur.fetchone()[0]
                assert svg.startswith("<svg ") and svg.endswith("</svg>")
                assert svg.count("<rect ") == expected
        peak = backend_peak_kb(conn)
        assert peak < PEAK_KB, f"peak {peak >> 10} MB"
    finally:
        conn.close()


def test_bound_is_for_superusers_to_set(limited):
    limited.sql("CREATE ROLE charter LOGIN")
    limited.sql("GRANT EXECUTE ON FUNCTION chart_bar(text, text) TO charter")
    conn = limited.connect(user="charter")
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT length(chart_bar('SELECT 1::text, 1'))")
            with pytest.raises(psycopg2.Error) as e:
                cur.execute("SET plotforge.max_chart_size = '1GB'")
            assert e.value.pgcode == "42501"
    finally:
        conn.close()
