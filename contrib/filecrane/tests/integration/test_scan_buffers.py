"""One scan over files whose pages grow and shrink from file to file and row
group to row group (short values, then long ones and long lists, then short
again, with different codecs): the scan keeps its buffers from one row group
to the next, so every value must still be the file's own, as DuckDB reads it."""
import os

import pytest

from conftest import duckdb, readable_tree

FILES = [
    # name, first id, rows, row group size, codec, string length, list length
    ("a", 0, 3000, 1000, "snappy", 3, 2),
    ("b", 3000, 2000, 300, "zstd", 3000, 400),
    ("c", 5000, 4000, 2500, "uncompressed", 1, 1),
    ("d", 9000, 500, 100, "gzip", 9000, 50),
]


@pytest.fixture(scope="module")
def mixed(datadir, db):
    d = os.path.join(datadir, "mixed")
    os.makedirs(d)
    stmts = []
    for name, first, rows, rg, codec, slen, llen in FILES:
        stmts.append(
            f"COPY (SELECT range AS id, repeat(chr(97 + (range % 26)::INT), "
            f"{slen} + (range % 7)::INT) AS s, "
            f"CASE WHEN range % 11 = 0 THEN NULL ELSE "
            f"list_transform(range(0, {llen} + (range % 5)::INT), x -> x + range) END AS l "
            f"FROM range({first}, {first + rows})) TO '{d}/{name}.parquet' "
            f"(FORMAT parquet, ROW_GROUP_SIZE {rg}, COMPRESSION {codec})")
    duckdb(*stmts)
    readable_tree(datadir)
    db.sql("CREATE SERVER IF NOT EXISTS mixed FOREIGN DATA WRAPPER filecrane")
    db.sql("DROP FOREIGN TABLE IF EXISTS mixed")
    db.sql(f"CREATE FOREIGN TABLE mixed (id bigint, s text, l bigint[]) SERVER mixed "
           f"OPTIONS (filename '{d}/*.parquet')")
    return d


SUMMARY = ("SELECT count(*)::text, sum(length(s))::text, sum(ascii(s) * id)::text, "
           "sum(cardinality(l))::text, sum(l[1] + l[cardinality(l)])::text, count(l)::text "
           "FROM {}")
DUCK_SUMMARY = ("SELECT count(*)::VARCHAR, sum(length(s))::VARCHAR, sum(ascii(s) * id)::VARCHAR, "
                "sum(len(l))::VARCHAR, sum(l[1] + l[len(l)])::VARCHAR, count(l)::VARCHAR "
                "FROM '{}/*.parquet'")


@pytest.mark.parametrize("settings", [
    {"max_parallel_workers_per_gather": "0"},
    {"max_parallel_workers_per_gather": "4", "parallel_setup_cost": "0",
     "parallel_tuple_cost": "0", "min_parallel_table_scan_size": "0"},
], ids=["serial", "parallel"])
def test_values_survive_buffer_reuse(db, mixed, settings):
    want = duckdb(DUCK_SUMMARY.format(mixed))[0]
    assert db.sql(SUMMARY.format("mixed"), settings=settings) == [tuple(r) for r in want]
    # whole values at the edges where pages change size
    ids = sorted({f[1] + k for f in FILES for k in (0, 1, f[3] - 1, f[3], f[2] - 1)})
    rows = db.sql("SELECT id::text AS k, md5(s), array_to_string(l, ',') FROM mixed "
                  "WHERE id = ANY(%s) ORDER BY id", (ids,), settings=settings)
    want = duckdb(f"SELECT id::VARCHAR AS k, md5(s), array_to_string(l, ',') "
                  f"FROM '{mixed}/*.parquet' WHERE id IN ({', '.join(map(str, ids))}) "
                  f"ORDER BY id")[0]
    assert rows == [tuple(r) for r in want]
    assert len(rows) == len(ids)
