"""The scan engine through the foreign data wrapper and the functions: hive
partitions and globs, pruning by partition values and statistics (never
changing results), casts to declared types, parallel scans, EXPLAIN and
ANALYZE."""
import os
import re

import pytest

from conftest import duckdb, readable_tree

N = 60000


@pytest.fixture(scope="module")
def lake(datadir, db):
    hive = os.path.join(datadir, "hive")
    flat = os.path.join(datadir, "sorted.parquet")
    duckdb(f"COPY (SELECT range AS id, (2022 + range % 3)::INT AS year, 'r' || range AS s, "
           f"CASE WHEN range % 10 = 0 THEN NULL ELSE range * 0.5 END AS half, "
           f"CASE WHEN range >= 50000 THEN NULL ELSE range END AS tail_null "
           f"FROM range({N})) TO '{hive}' (FORMAT parquet, PARTITION_BY (year), "
           f"ROW_GROUP_SIZE 10000)",
           f"COPY (SELECT range AS id, range % 7 AS m, 'v' || range AS s, "
           f"CASE WHEN range >= 50000 THEN NULL ELSE range END AS tail_null "
           f"FROM range({N}) ORDER BY range) TO '{flat}' (FORMAT parquet, ROW_GROUP_SIZE 10000)")
    readable_tree(datadir)
    db.sql("CREATE SERVER IF NOT EXISTS lake FOREIGN DATA WRAPPER filecrane")
    db.sql("DROP FOREIGN TABLE IF EXISTS h, f")
    db.sql(f"CREATE FOREIGN TABLE h (id bigint, year int, s text, half numeric) SERVER lake "
           f"OPTIONS (filename '{hive}')")
    db.sql(f"CREATE FOREIGN TABLE f (id bigint, m bigint, s text, tail_null bigint) SERVER lake "
           f"OPTIONS (filename '{flat}')")
    return {"hive": hive, "flat": flat}


def explain(db, q, settings=None):
    rows = db.sql("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) " + q, settings=settings)
    return "\n".join(r[0] for r in rows)


def field(plan, name):
    m = re.search(rf"{name}: (.*)", plan)
    return m.group(1) if m else None


def test_hive_partitions_through_functions(db, lake):
    rows = db.sql("SELECT year, count(*), sum(id) FROM read_parquet_typed(%s) "
                  "AS t(id bigint, year int) GROUP BY year ORDER BY year", (lake["hive"],))
    assert rows == [(y, N // 3, sum(range(y - 2022, N, 3))) for y in (2022, 2023, 2024)]
    schema = db.sql("SELECT * FROM parquet_schema(%s)", (lake["hive"],))
    assert schema[-1] == ("year", "bigint", "partition key", True)
    # with partitions off the key is no column at all
    code, _ = db.error("SELECT * FROM read_parquet_typed(%s, '{\"hive_partitioning\": false}') "
                       "AS t(id bigint, year int)", (lake["hive"],))
    assert code == "42703"


@pytest.mark.parametrize("pattern,count", [
    ("hive/*/*.parquet", N),
    ("hive/year=2023/*.parquet", N // 3),
    ("hive/*.parquet", None),
    ("hive/**/*.parquet", N),
    ("hive/year=202[34]/*", 2 * N // 3),
    ("hive/year=202[!34]/*", N // 3),
], ids=["star-dir", "one-dir", "no-descent", "double-star", "set", "negated-set"])
def test_globs(db, datadir, lake, pattern, count):
    q = "SELECT count(*) FROM read_parquet_typed(%s) AS t(id bigint)"
    if count is None:
        code, msg = db.error(q, (os.path.join(datadir, pattern),))
        assert code == "58P01", msg
    else:
        assert db.sql(q, (os.path.join(datadir, pattern),))[0][0] == count


@pytest.mark.parametrize("where,expect_pruned", [
    ("year = 2024", "2 pruned"),
    ("year IN (2022, 2023)", "1 pruned"),
    ("year > 2030", "3 pruned"),
    ("year IS NULL", "3 pruned"),
])
def test_partition_pruning(db, lake, where, expect_pruned):
    q = f"SELECT count(*), sum(id) FROM h WHERE {where}"
    plan = explain(db, q)
    assert field(plan, "Parquet Files").endswith(expect_pruned), plan
    assert db.sql(q) == db.sql(q, settings={"filecrane.enable_pushdown": "off"})


@pytest.mark.parametrize("where,skipped", [
    ("id < 100", 5),
    ("id >= 55000", 4),
    ("id BETWEEN 20000 AND 29999", 4),
    ("id = ANY('{5, 45000}'::bigint[])", 3),
    ("tail_null IS NULL", 4),
    ("tail_null IS NOT NULL", 1),
    ("s = 'v12345'", 0),
], ids=["lt", "ge", "between", "in", "isnull", "notnull", "text-eq"])
def test_row_group_statistics(db, lake, where, skipped):
    q = f"SELECT count(*), sum(id) FROM f WHERE {where}"
    plan = explain(db, q)
    m = re.search(r"(\d+) read, (\d+) skipped by statistics", plan)
    assert m and int(m.group(2)) >= skipped, plan
    assert db.sql(q) == db.sql(q, settings={"filecrane.enable_pushdown": "off"})


def test_parameter_values_prune_at_execution(db, lake):
    conn = db.cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("PREPARE p(bigint) AS SELECT count(*) FROM f WHERE id < $1")
            cur.execute("SET plan_cache_mode = force_generic_plan")
            cur.execute("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) EXECUTE p(15000)")
            plan = "\n".join(r[0] for r in cur.fetchall())
            cur.execute("EXECUTE p(15000)")
            assert cur.fetchone()[0] == 15000
            cur.execute("EXECUTE p(NULL)")
            assert cur.fetchone()[0] == 0
    finally:
        conn.close()
    assert "4 skipped by statistics" in plan, plan


def test_casts_and_missing_columns(db, lake):
    q = "SELECT * FROM read_parquet_typed(%s) AS t({}) ORDER BY 1 LIMIT 2"
    assert db.sql(q.format("id text, m int"), (lake["flat"],)) == [("0", 0), ("1", 1)]
    code, msg = db.error("SELECT * FROM read_parquet_typed(%s) AS t(id point)", (lake["flat"],))
    assert code == "42804", msg
    code, msg = db.error(q.format("nope int"), (lake["flat"],))
    assert code == "42703", msg
    # names match exactly first, then ignoring case
    assert db.sql(q.format("\"ID\" bigint"), (lake["flat"],)) == [(0,), (1,)]


def test_parallel_scan_matches_serial(db, lake):
    par = {"parallel_setup_cost": "0", "parallel_tuple_cost": "0",
           "min_parallel_table_scan_size": "0", "max_parallel_workers_per_gather": "4"}
    q = "SELECT count(*), sum(id), count(s), max(s) FROM h WHERE half IS NOT NULL"
    plan = explain(db, q, settings=par)
    assert "Parallel Foreign Scan" in plan, plan
    # every process counts the files it opens
    assert field(plan, "Parquet Files").endswith(" read, 0 pruned"), plan
    assert db.sql(q, settings=par) == db.sql(q, settings={"max_parallel_workers_per_gather": "0"})


def test_explain_without_analyze_and_row_count_only(db, lake):
    plan = "\n".join(r[0] for r in db.sql("EXPLAIN SELECT count(*) FROM h WHERE year = 2022"))
    assert "Parquet Columns: year" in plan
    assert field(plan, "Parquet Files") == "3 (2 pruned at planning)", plan
    plan = "\n".join(r[0] for r in db.sql("EXPLAIN SELECT count(*) FROM f"))
    assert "Parquet Columns: (none, row count only)" in plan
    assert db.sql("SELECT count(*) FROM f") == [(N,)]


def test_analyze_samples_rows(db, lake):
    db.sql("ANALYZE f")
    rows = db.sql("SELECT reltuples FROM pg_class WHERE relname = 'f'")
    assert rows[0][0] == N
    assert db.sql("SELECT count(*) FROM pg_stats WHERE tablename = 'f'")[0][0] == 4
