"""The same DDL, data and queries on a heap table and a columnar table give
the same results, before and after updates, deletes and aborted work, under
every scan the planner can choose."""
import pytest

COLUMNS = """
    id int NOT NULL, i2 smallint, i8 bigint, f4 real, f8 double precision,
    num numeric, b boolean, t text, vc varchar(20), ch char(5), d date,
    ts timestamp, tstz timestamptz, iv interval, u uuid, j jsonb, arr int[],
    by bytea, nm name, ip inet, pt point, iv2 int2vector, big text
"""

# Rows with NULL patterns, repeats, values around the short-header limit,
# and wide values that heap compresses or moves out of line.
LOAD = """
INSERT INTO {t}
SELECT g,
       CASE WHEN g % 13 = 0 THEN NULL ELSE (g % 300)::smallint END,
       g::bigint * 1000003,
       CASE WHEN g % 17 = 0 THEN NULL ELSE g / 7.0 END,
       g * 1.5,
       CASE WHEN g % 5 = 0 THEN NULL ELSE round(g / 3.0, 4) END,
       g % 3 = 0,
       CASE WHEN g % 11 = 0 THEN NULL ELSE 'text-' || (g % 50) END,
       'vc' || (g % 9),
       CASE WHEN g % 2 = 0 THEN 'ab' END,
       date '2020-01-01' + (g % 400),
       timestamp '2021-06-01 00:00' + g * interval '37 minutes',
       timestamptz '2021-06-01 00:00+00' + g * interval '41 minutes',
       g * interval '1 second',
       md5(g::text)::uuid,
       jsonb_build_object('k', g, 'tag', 'x' || (g % 4)),
       CASE WHEN g % 7 = 0 THEN NULL ELSE ARRAY[g, g + 1, g % 5] END,
       decode(lpad(to_hex(g), 8, '0'), 'hex'),
       ('n' || g)::name,
       ('10.0.' || (g % 256) || '.1')::inet,
       point(g, -g),
       ('1 ' || (g % 30) || ' 3')::int2vector,
       CASE WHEN g % 97 = 0 THEN repeat(md5(g::text), 400)
            WHEN g % 31 = 0 THEN repeat('z', 126 + g % 3)
            ELSE NULL END
FROM generate_series({lo}, {hi}) g
"""

QUERIES = {
    "all_rows": "SELECT * FROM {t} ORDER BY id",
    "projection": "SELECT id, t, num FROM {t} ORDER BY id",
    "count": "SELECT count(*) FROM {t}",
    "aggregates": "SELECT count(t), sum(num), avg(f8), min(ts), max(tstz), sum(i8) FROM {t}",
    "range_filter": "SELECT id, i2, d FROM {t} WHERE id BETWEEN 1200 AND 1450 ORDER BY id",
    "commuted_filter": "SELECT id FROM {t} WHERE 2900 < id ORDER BY id",
    "equality": "SELECT * FROM {t} WHERE id = 1777",
    "text_filter": "SELECT id, t FROM {t} WHERE t = 'text-7' ORDER BY id",
    "nulls": "SELECT id FROM {t} WHERE num IS NULL OR t IS NULL ORDER BY id",
    "not_null_count": "SELECT count(f4), count(arr), count(ch), count(big) FROM {t}",
    "group_by": "SELECT vc, count(*), sum(i2) FROM {t} GROUP BY vc ORDER BY vc",
    "timestamp_filter": "SELECT id FROM {t} WHERE ts >= '2021-06-20' AND ts < '2021-06-22' ORDER BY id",
    "wide": "SELECT id, length(big), md5(big) FROM {t} WHERE big IS NOT NULL ORDER BY id",
    "plain_storage": "SELECT id, iv2, pt, nm FROM {t} WHERE id % 10 = 3 ORDER BY id",
    "json": "SELECT j->>'tag', count(*) FROM {t} GROUP BY 1 ORDER BY 1",
    # a few columns of the wide row, one only in the filter, another only in the aggregate
    "few_columns": "SELECT d, count(*), sum(f8), max(vc) FROM {t} WHERE i2 > 100 GROUP BY d ORDER BY d",
    "rescanned_inner": "SELECT a.id, b.t, b.u FROM {t} a, {t} b WHERE a.id < 30 AND b.id = a.id * 97 "
                       "ORDER BY a.id",
    "no_columns": "SELECT count(*) FROM {t} WHERE true",
    "param_like_null": "SELECT count(*) FROM {t} WHERE id = NULL::int",
    "whole_row": "SELECT md5(x::text) FROM {t} x ORDER BY id",
}

MODES = {
    "custom_scan": [],
    "seqscan": ["SET stripestore.enable_custom_scan = off"],
    "no_chunk_filter": ["SET stripestore.enable_chunk_group_filtering = off"],
    "index": ["SET enable_seqscan = off", "SET enable_bitmapscan = off",
              "SET stripestore.enable_custom_scan = off"],
    "bitmap": ["SET enable_seqscan = off", "SET enable_indexscan = off",
               "SET stripestore.enable_custom_scan = off"],
    "parallel": ["SET parallel_setup_cost = 0", "SET parallel_tuple_cost = 0",
                 "SET min_parallel_table_scan_size = 0", "SET max_parallel_workers_per_gather = 3",
                 "SET parallel_leader_participation = off"],
}


def run(conn, sql, settings=()):
    with conn.cursor() as cur:
        cur.execute("BEGIN")
        for s in settings:
            cur.execute(s.replace("SET ", "SET LOCAL ", 1))
        cur.execute(sql)
        rows = cur.fetchall() if cur.description else None
        cur.execute("COMMIT")
        return rows


@pytest.fixture(scope="module")
def tables(cluster):
    conn = cluster.connect()
    with conn.cursor() as cur:
        cur.execute("""CREATE FUNCTION peek_and_fail(x int, t regclass) RETURNS int
                       LANGUAGE plpgsql AS $$
                       DECLARE n int;
                       BEGIN
                         BEGIN
                           EXECUTE format('SELECT count(*) FROM %s', t) INTO n;
                           IF x % 3 = 0 THEN RAISE EXCEPTION 'undo'; END IF;
                         EXCEPTION WHEN raise_exception THEN NULL;
                         END;
                         RETURN n;
                       END $$""")
    load_pair(conn, "dh", "dc")
    yield conn
    conn.close()


def load_pair(conn, heap, col):
    """A heap table and a columnar one with the same rows."""
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {heap} ({COLUMNS})")
        cur.execute(f"CREATE TABLE {col} ({COLUMNS}) USING columnar")
        # small stripes and chunk groups so that every query crosses many of both
        cur.execute(f"SELECT stripestore_set_options('{col}', stripe_row_limit => 700, "
                    f"chunk_group_row_limit => 100)")
        for t in (heap, col):
            cur.execute(LOAD.format(t=t, lo=1, hi=2000))
            cur.execute(LOAD.format(t=t, lo=2001, hi=3000))
            cur.execute(f"CREATE INDEX ON {t} (id)")
            cur.execute(f"CREATE INDEX ON {t} (t)")
            cur.execute(f"ANALYZE {t}")


def compare(conn, name, mode, pair=("dh", "dc")):
    q = QUERIES[name]
    heap = run(conn, q.format(t=pair[0]), MODES[mode])
    col = run(conn, q.format(t=pair[1]), MODES[mode])
    assert col == heap, f"{name} under {mode} differs"


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", list(QUERIES))
def test_fresh_load(tables, name, mode):
    compare(tables, name, mode)


MUTATIONS = [
    "UPDATE {t} SET num = num + 1, t = t || '!' WHERE id % 7 = 0",
    "DELETE FROM {t} WHERE id % 11 = 0",
    "DELETE FROM {t} WHERE id BETWEEN 1300 AND 1399",
    # aborted and committed subtransactions
    """DO $$ BEGIN
         BEGIN
           UPDATE {t} SET i2 = -1 WHERE id < 100;
           INSERT INTO {t} (id, t) SELECT g, 'aborted' FROM generate_series(5001, 5100) g;
           RAISE EXCEPTION 'roll back';
         EXCEPTION WHEN raise_exception THEN NULL;
         END;
         BEGIN
           INSERT INTO {t} (id, t) SELECT g, 'kept' FROM generate_series(6001, 6050) g;
           DELETE FROM {t} WHERE id BETWEEN 6001 AND 6010;
         END;
       END $$""",
    "UPDATE {t} SET big = repeat('q', 5000) WHERE id = 1777",
    # the statement's own buffered rows are flushed inside a subtransaction
    # of the function, which then rolls back: the rows must survive
    "INSERT INTO {t} (id, num) SELECT g, peek_and_fail(g, '{t}') FROM generate_series(8001, 8030) g",
    "UPDATE {t} SET id = id + 10000 WHERE id BETWEEN 2500 AND 2510",
]


MUTATED = ("mh", "mc")


@pytest.fixture(scope="module")
def mutated(tables):
    # tables of their own, so that the fresh-load comparisons see fresh
    # tables in whatever order the tests run
    load_pair(tables, *MUTATED)
    # parallel-friendly settings: queries run inside the mutations (by the
    # function above) may start parallel workers while the statement around
    # them still holds buffered rows
    for m in MUTATIONS:
        for t in MUTATED:
            run(tables, m.format(t=t), MODES["parallel"])
    # an aborted transaction leaves nothing behind
    for t in MUTATED:
        with tables.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute(f"DELETE FROM {t} WHERE id < 500")
            cur.execute(f"INSERT INTO {t} (id) SELECT generate_series(7000, 7100)")
            cur.execute("ROLLBACK")
    return tables


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", list(QUERIES))
def test_after_mutations(mutated, name, mode):
    compare(mutated, name, mode, MUTATED)


@pytest.mark.parametrize("step", ["VACUUM {t}", "VACUUM FULL {t}", "CLUSTER {t} USING {t}_id_idx"])
def test_after_maintenance(mutated, step):
    for t in MUTATED:
        with mutated.cursor() as cur:
            cur.execute(step.format(t=t))
    for name in QUERIES:
        for mode in ("custom_scan", "index"):
            compare(mutated, name, mode, MUTATED)


def test_tablesample(tables):
    total = run(tables, "SELECT count(*) FROM dc")[0][0]
    assert run(tables, "SELECT count(*) FROM dc TABLESAMPLE SYSTEM (100)")[0][0] == total
    assert run(tables, "SELECT count(*) FROM dc TABLESAMPLE BERNOULLI (100)")[0][0] == total
    some = run(tables, "SELECT id FROM dc TABLESAMPLE BERNOULLI (20) REPEATABLE (7) ORDER BY id")
    again = run(tables, "SELECT id FROM dc TABLESAMPLE BERNOULLI (20) REPEATABLE (7) ORDER BY id")
    ids = {r[0] for r in run(tables, "SELECT id FROM dc")}
    assert some == again and 0 < len(some) < total and all(r[0] in ids for r in some)


def test_chunk_groups_skipped(cluster):
    cluster.sql("CREATE TABLE skipt (id int, v text) USING columnar")
    cluster.sql("SELECT stripestore_set_options('skipt', chunk_group_row_limit => 100)")
    cluster.sql("INSERT INTO skipt SELECT g, 'v' || g FROM generate_series(1, 3000) g")
    conn = cluster.connect()
    try:
        plan = run(conn, "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) "
                         "SELECT count(*) FROM skipt WHERE id < 150",
                   ["SET max_parallel_workers_per_gather = 0"])
    finally:
        conn.close()
    text = "\n".join(r[0] for r in plan)
    assert "Custom Scan (ColumnarScan)" in text
    assert "Columnar Chunk Group Filters: (id < 150)" in text
    removed = [int(l.split(":")[1]) for l in text.splitlines() if "Chunk Groups Removed by Filter" in l]
    assert removed == [28]
