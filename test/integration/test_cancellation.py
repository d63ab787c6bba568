"""Every long-running SQL function of the suite gives way to a cancel: run
under a short statement_timeout, each statement below (whose natural run
takes a minute or more) ends with 57014 soon after the limit, however loaded
the machine. A function whose extension is not in this build is skipped."""
import os

import psycopg2
import pytest
from cancelling import assert_cancelled
from pgcluster import missing_dependency

TIMEOUT_MS = 500

DEEP = 30
# (id, extension, set-up run once, statement)
CASES = [
    ("textseek edit distance", "textseek", None,
     "SELECT search_edit_distance(repeat('a', 200000), repeat('b', 200000))"),
    ("textseek fuzzy match", "textseek", None,
     "SELECT search_fuzzy_match(repeat('ab', 100000), repeat('ba', 100000), 3)"),
    # the operands are made once: filling them takes seconds of its own
    ("devoffload matmul", "devoffload",
     "CREATE TABLE dev_mm AS SELECT array_fill(1::float4, ARRAY[4000, 4000]) a,"
     " array_fill(2::float4, ARRAY[4000, 4000]) b",
     "SELECT cardinality(devoffload_matmul(a, b)) FROM dev_mm"),
    ("seriesmath resample", "seriesmath", None,
     "SELECT cardinality(ts_resample(t, v, interval '1 microsecond'))"
     " FROM (VALUES ('2000-01-01'::timestamptz, 1::float8),"
     " ('2000-01-01'::timestamptz + interval '26 s', 2)) s(t, v)"),
    # a moving window as wide as the partition: n^2 / 2 row fetches
    ("rollupkit moving sum", "rollupkit", None,
     "SELECT max(s) FROM (SELECT analytics_moving_sum(x, 2000000000) OVER (ORDER BY x) s"
     " FROM generate_series(1, 100000) x) q"),
    ("rollupkit interpolate", "rollupkit", None,
     "SELECT max(s) FROM (SELECT analytics_interpolate(x, CASE WHEN x IN (1, 100000) THEN x::float8 END)"
     " OVER (ORDER BY x) s FROM generate_series(1, 100000) x) q"),
    # a nested field without a foreign-key link repeats the whole table for
    # every parent row: 3^30 rows, with the answer's bound at its largest so
    # that the work (not the bound) is what the cancel stops
    ("fieldtree unlinked nesting", "fieldtree",
     "CREATE TABLE ft_deep(id int); INSERT INTO ft_deep SELECT generate_series(1, 3);"
     " ALTER DATABASE postgres SET fieldtree.max_answer_size = '1GB'",
     "SELECT graphql_execute('{ ' || repeat('ft_deep { ', %d) || 'id' || repeat(' }', %d) || ' }')"
     % (DEEP, DEEP)),
]


def built(stage, ext):
    return os.path.exists(os.path.join(stage.sharedir, "extension", ext + ".control"))


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    if built(stage, "norvane_types") and not c.sql("SELECT to_regtype('pg_catalog.vector')")[0][0]:
        c.sql("CREATE EXTENSION norvane_types")  # devoffload's stand-in vector type
    c.missing = {}
    for ext in sorted({case[1] for case in CASES}):
        if not built(stage, ext):
            c.missing[ext] = "not in this build"
            continue
        try:
            c.sql(f"CREATE EXTENSION {ext}")
        except psycopg2.Error as e:
            # devoffload without any vector type in this build
            c.missing[ext] = str(e).splitlines()[0]
    for _, ext, setup, _ in CASES:
        if setup and ext not in c.missing:
            c.sql(setup)
    yield c
    c.destroy()


@pytest.mark.parametrize("ext,statement", [c[1::2] for c in CASES], ids=[c[0] for c in CASES])
def test_statement_timeout_stops_it(cluster, ext, statement):
    if ext in cluster.missing:
        missing_dependency(f"{ext}: {cluster.missing[ext]}")
    assert_cancelled(cluster, statement, TIMEOUT_MS)
