"""Large pages of non-repeated columns are decoded a window of rows at a
time: NULLs, booleans (bit-packed and RLE), plain and dictionary strings,
numbers and decimals must come out as DuckDB reads them whether a scan takes
every row or only a few far apart (the other columns then skip over windows
and pages), and whatever the page version and codec."""
import os

import pytest

from conftest import duckdb, readable_tree

ROWS = 70000
CREATE = ("CREATE TABLE t (id BIGINT NOT NULL, req INTEGER NOT NULL, n INTEGER, flag BOOLEAN, "
          "s VARCHAR, d VARCHAR, x DOUBLE, dec DECIMAL(9,2))")
FILL = (f"INSERT INTO t SELECT i, (i * 7) % 1000, "
        f"CASE WHEN i % 3 = 0 THEN NULL ELSE i % 50000 END, "
        f"CASE WHEN i % 5 = 0 THEN NULL ELSE i % 7 < 3 END, "
        f"CASE WHEN i % 4 = 0 THEN NULL ELSE repeat('s', (i % 150)::INT) || i::VARCHAR END, "
        f"CASE WHEN i % 9 = 0 THEN NULL ELSE 'dict-' || (i % 10)::VARCHAR END, "
        f"CASE WHEN i % 11 = 0 THEN NULL ELSE i * 0.5 END, "
        f"CASE WHEN i % 13 = 0 THEN NULL ELSE (i % 9999) * 1.25 END "
        f"FROM range({ROWS}) r(i)")
VARIANTS = [("uncompressed", "V1"), ("snappy", "V2"), ("zstd", "V2")]
COLS = "id bigint, req integer, n integer, flag boolean, s text, d text, x double precision, dec numeric"

WHOLE = ("SELECT count(*)::{t}, sum(req)::{t}, count(n)::{t}, sum(n)::{t}, count(flag)::{t}, "
         "sum(flag::int)::{t}, sum(length(s))::{t}, md5(string_agg(s, ',' ORDER BY id)), "
         "md5(string_agg(d, ',' ORDER BY id)), sum((x * 2)::bigint)::{t}, sum(dec)::{t} FROM {src}")
SPARSE = ("SELECT string_agg(concat_ws('|', id, req, coalesce(n::{t}, 'N'), "
          "coalesce(flag::int::{t}, 'N'), coalesce(s, 'N'), coalesce(d, 'N'), "
          "coalesce((x * 2)::bigint::{t}, 'N'), coalesce(dec::{t}, 'N')), ',' ORDER BY id) "
          "FROM {src} WHERE id % 997 = 5 OR id BETWEEN 2040 AND 2060")


@pytest.fixture(scope="module")
def window_files(datadir, db):
    paths = {}
    stmts = [CREATE, FILL]
    for codec, version in VARIANTS:
        p = os.path.join(datadir, f"windows_{codec}_{version}.parquet")
        paths[(codec, version)] = p
        stmts.append(f"COPY t TO '{p}' (FORMAT parquet, COMPRESSION {codec}, "
                     f"PARQUET_VERSION {version}, ROW_GROUP_SIZE {ROWS})")
    duckdb(*stmts)
    readable_tree(datadir)
    db.sql("CREATE SERVER IF NOT EXISTS win FOREIGN DATA WRAPPER filecrane")
    for (codec, version), p in paths.items():
        db.sql(f"DROP FOREIGN TABLE IF EXISTS win_{codec}_{version}")
        db.sql(f"CREATE FOREIGN TABLE win_{codec}_{version} ({COLS}) SERVER win "
               f"OPTIONS (filename '{p}')")
    return paths


@pytest.mark.parametrize("codec,version", VARIANTS, ids=[f"{c}-{v}" for c, v in VARIANTS])
def test_window_edges_match_duckdb(db, window_files, codec, version):
    path = window_files[(codec, version)]
    serial = {"max_parallel_workers_per_gather": "0"}
    for query in (WHOLE, SPARSE):
        want = duckdb(query.format(t="VARCHAR", src=f"'{path}'"))[0][0]
        got = db.sql(query.format(t="text", src=f"win_{codec}_{version}"), settings=serial)
        assert [None if v is None else str(v) for v in got[0]] == want, query
