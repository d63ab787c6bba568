"""Every physical and logical type, codec and encoding DuckDB writes, read
by filecrane and compared value by value with what DuckDB itself reads from
the same file."""
import json
import math
import os

import pytest

from conftest import duckdb, readable_tree

ROWS = 3000

# DuckDB expression of each column; NULLs every few rows.
COLUMNS = [
    ("id", "i::INTEGER"),
    ("b", "CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 0 END"),
    ("i8", "(i % 200 - 100)::TINYINT"),
    ("i16", "(i * 13 - 20000)::SMALLINT"),
    ("i32", "CASE WHEN i % 5 = 0 THEN NULL ELSE (i * 100003 - 150000000)::INTEGER END"),
    ("i64", "(i * 1000000007 - 1500000000000)::BIGINT"),
    ("u8", "(i % 250)::UTINYINT"),
    ("u16", "(i * 7 % 65000)::USMALLINT"),
    ("u32", "(i::UBIGINT * 1000003 % 4000000000)::UINTEGER"),
    ("u64", "(18446744073709551615::UBIGINT - i::UBIGINT * 7919)"),
    ("u64s", "(i::UBIGINT * 7919 + CASE WHEN i % 2 = 0 THEN 9223372036854775000::UBIGINT "
             "ELSE 0::UBIGINT END)::UBIGINT"),
    ("f4", "CASE WHEN i % 11 = 0 THEN NULL ELSE (i / 8.0 - 100)::FLOAT END"),
    ("f8", "CASE WHEN i = 3 THEN 'inf'::DOUBLE WHEN i = 4 THEN 'nan'::DOUBLE ELSE i / 3.0 END"),
    ("d4", "(i % 999 / 10.0)::DECIMAL(4,1)"),
    ("d18", "(i * 12345.678 - 9000000)::DECIMAL(18,3)"),
    ("d38", "(i::DECIMAL(38,10) * 123456789.0123456789 - 77777777777.5)::DECIMAL(38,10)"),
    ("dt", "DATE '1999-12-25' + (i * 3)::INTEGER"),
    ("tm", "TIME '00:00:01' + to_microseconds(i * 28000001)"),
    ("ts", "TIMESTAMP '2019-06-30 23:59:59' + to_microseconds(i * 123456789)"),
    ("ts_ms", "(TIMESTAMP '2001-01-01' + to_milliseconds(i * 86400123))::TIMESTAMP_MS"),
    ("ts_ns", "(TIMESTAMP '2022-02-02' + to_microseconds(i * 999))::TIMESTAMP_NS"),
    ("tstz", "(TIMESTAMP '2024-02-29 12:00:00' + to_seconds(i * 3601))::TIMESTAMPTZ"),
    ("s", "CASE WHEN i % 9 = 0 THEN NULL ELSE 'row ' || i || ' \u00e9\u4e2d \"q\" \\\\ ' || "
          "repeat('x', i % 5) END"),
    ("lowcard", "'k' || (i % 4)"),
    ("en", "(['red', 'green', 'blue'])[i % 3 + 1]::mood"),
    ("bl", "CASE WHEN i % 6 = 0 THEN NULL ELSE ('\\xAA\\x00' || i::VARCHAR)::BLOB END"),
    ("uu", "('00000000-0000-4000-8000-' || lpad(i::VARCHAR, 12, '0'))::UUID"),
    ("iv", "to_months(i % 30) + to_days(i % 40) + to_milliseconds(i * 1001)"),
    ("js", "json_object('k', i, 's', 'v' || i, 'a', [i, i + 1])"),
    ("lst", "CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN []::INTEGER[] "
            "ELSE [i, NULL, i * 2]::INTEGER[] END"),
    ("slst", "CASE WHEN i % 3 = 0 THEN ['a', NULL] ELSE ['x' || i] END"),
    ("st", "{'a': i, 'b': 'x' || i, 'c': CASE WHEN i % 5 = 0 THEN NULL ELSE {'d': i * 2} END}"),
    ("mp", "CASE WHEN i % 8 = 0 THEN NULL WHEN i % 8 = 1 THEN MAP {}::MAP(VARCHAR, INTEGER) "
           "ELSE MAP {'k' || i: i, 'z': NULL} END"),
    ("imap", "MAP {i: 'v' || i}"),
    ("nested", "[[i], [i, i + 1], []]"),
]

# How each kind of column is compared: (DuckDB expression, PostgreSQL
# expression, normaliser). Both sides end up as comparable Python values.
JSONISH = {"js", "lst", "slst", "st", "mp", "imap", "nested"}
FLOATS = {"f4", "f8"}


def duck_expr(name):
    if name == "bl":
        return f"hex({name})"
    if name in JSONISH:
        return f"to_json({name})::VARCHAR" if name != "js" else f"{name}::VARCHAR"
    if name == "iv":
        return (f"datepart('year', {name}) * 12 + datepart('month', {name}) || ',' || "
                f"datepart('day', {name}) || ',' || "
                f"(epoch_us({name}) - epoch_us(to_months(datepart('year', {name}) * 12 + "
                f"datepart('month', {name})) + to_days(datepart('day', {name}))))")
    return f"CAST({name} AS VARCHAR)"


def pg_expr(name, sqltype):
    if name == "bl":
        return f"upper(encode({name}, 'hex'))"
    if name in JSONISH:
        return f"array_to_json({name})::text" if sqltype.endswith("[]") else f"{name}::text"
    if name == "iv":
        return (f"(extract(year from {name}) * 12 + extract(month from {name}))::bigint || ',' || "
                f"extract(day from {name})::bigint || ',' || "
                f"(extract(epoch from {name} - date_trunc('day', {name})) * 1000000)::bigint")
    return f"{name}::text"


def normalise(name, v):
    if v is None:
        return None
    if name in JSONISH:
        return json.loads(v)
    if name in FLOATS:
        f = float(v.replace("Infinity", "inf"))
        return "nan" if math.isnan(f) else f
    return v


CODECS = ["uncompressed", "snappy", "gzip", "zstd", "lz4"]
VERSIONS = ["V1", "V2"]


@pytest.fixture(scope="module")
def files(datadir):
    select = ", ".join(f"{expr} AS {name}" for name, expr in COLUMNS)
    stmts = ["SET TimeZone = 'UTC'",
             "CREATE TYPE mood AS ENUM ('red', 'green', 'blue')",
             f"CREATE TABLE t AS SELECT {select} FROM range({ROWS}) r(i)"]
    paths = {}
    for codec in CODECS:
        for version in VERSIONS:
            p = os.path.join(datadir, f"types_{codec}_{version}.parquet")
            paths[(codec, version)] = p
            stmts.append(f"COPY t TO '{p}' (FORMAT parquet, COMPRESSION {codec}, "
                         f"PARQUET_VERSION {version}, ROW_GROUP_SIZE 1000)")
    brotli = os.path.join(datadir, "types_brotli.parquet")
    stmts.append(f"COPY (SELECT id, s FROM t) TO '{brotli}' (FORMAT parquet, COMPRESSION brotli)")
    exprs = ", ".join(duck_expr(n) for n, _ in COLUMNS)
    order = list(paths.items())
    for _, p in order:
        stmts.append(f"SELECT {exprs} FROM '{p}' ORDER BY id")
    results = duckdb(*stmts)
    expected = {key: results[len(results) - len(order) + k] for k, (key, _) in enumerate(order)}
    readable_tree(datadir)
    return {"paths": paths, "expected": expected, "brotli": brotli}


def pg_rows(db, path):
    schema = db.sql("SELECT column_name, sql_type FROM parquet_schema(%s)", (path,))
    assert [c for c, _ in schema] == [n for n, _ in COLUMNS]
    decl = ", ".join(f"{c} {t}" for c, t in schema)
    exprs = ", ".join(pg_expr(c, t) for c, t in schema)
    return db.sql(f"SELECT {exprs} FROM read_parquet_typed(%s) AS t({decl}) ORDER BY t.id",
                  (path,))


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("version", VERSIONS)
def test_every_value_matches_duckdb(db, files, codec, version):
    path = files["paths"][(codec, version)]
    expected = files["expected"][(codec, version)]
    got = pg_rows(db, path)
    assert len(got) == len(expected) == ROWS
    for (name, _), col in zip(COLUMNS, range(len(COLUMNS))):
        want = [normalise(name, r[col]) for r in expected]
        have = [normalise(name, r[col]) for r in got]
        bad = [(k, want[k], have[k]) for k in range(ROWS) if want[k] != have[k]]
        assert not bad, f"column {name}: first differences (row, duckdb, filecrane): {bad[:3]}"


def test_schema_mapping(db, files):
    rows = {r[0]: r[1:] for r in db.sql("SELECT * FROM parquet_schema(%s)",
                                        (files["paths"][("snappy", "V1")],))}
    expect = {
        "i8": "smallint", "i16": "smallint", "i32": "integer", "i64": "bigint",
        "u8": "smallint", "u16": "integer", "u32": "bigint", "u64": "numeric(20,0)",
        "f4": "real", "f8": "double precision", "d4": "numeric(4,1)", "d18": "numeric(18,3)",
        "d38": "numeric(38,10)", "dt": "date", "tm": "time without time zone",
        "ts": "timestamp without time zone", "ts_ns": "timestamp without time zone",
        "tstz": "timestamp with time zone", "s": "text", "en": "text", "bl": "bytea",
        "uu": "uuid", "iv": "interval", "js": "jsonb", "lst": "integer[]", "slst": "text[]",
        "st": "jsonb", "mp": "jsonb", "nested": "jsonb",
    }
    for col, sqltype in expect.items():
        assert rows[col][0] == sqltype, col
    assert rows["mp"][1].startswith("group") and " MAP" in rows["mp"][1]
    assert rows["uu"][1] == "FIXED_LEN_BYTE_ARRAY(16) UUID"
    assert rows["lst"][1].startswith("LIST<")


def test_brotli_is_refused(db, files):
    code, msg = db.error("SELECT * FROM read_parquet_typed(%s) AS t(id int, s text)",
                         (files["brotli"],))
    assert code == "0A000"
    assert "BROTLI" in msg


def test_foreign_table_over_imported_schema(db, files):
    path = files["paths"][("zstd", "V2")]
    db.sql("CREATE SERVER IF NOT EXISTS pq FOREIGN DATA WRAPPER filecrane")
    db.sql("DROP SCHEMA IF EXISTS imp CASCADE")
    db.sql("CREATE SCHEMA imp")
    db.sql(f"IMPORT FOREIGN SCHEMA \"{path}\" FROM SERVER pq INTO imp")
    got = db.sql("SELECT count(*), sum(i64), count(s), sum(cardinality(lst)) FROM imp.\"types_zstd_V2\"")
    want = duckdb(f"SELECT count(*)::VARCHAR, sum(i64)::VARCHAR, count(s)::VARCHAR, "
                  f"sum(len(lst))::VARCHAR FROM '{path}'")[0][0]
    assert [str(v) for v in got[0]] == want


def test_decimal_read_as_float8(db, datadir):
    """DECIMAL read as float8 gives what numeric's own cast gives: beside the
    narrow and wide decimals of the type file, magnitudes past 2^53, the
    largest scales and NULLs; byte-array decimals (wider than 18 digits)
    within int64, past it, negative, and dictionary-encoded."""
    p = os.path.join(datadir, "dec_float8.parquet")
    duckdb(f"COPY (SELECT i::INTEGER AS id, "
           f"(9007199254740990 + i * 1000003)::DECIMAL(18,0) AS big, "
           f"(i * 12345.678901234567 - 3e6)::DECIMAL(18,10) AS fine, "
           f"CASE WHEN i % 4 = 0 THEN NULL ELSE (i / 1000.0 - 1)::DECIMAL(9,9) END AS frac, "
           f"(i % 999 / 10.0 - 50)::DECIMAL(4,1) AS small, "
           f"(i * 1234567.89 - 1e9)::DECIMAL(22,2) AS wide, "
           f"((i - 1000)::DECIMAL(38,4) * 987654321987654.3211)::DECIMAL(38,4) AS huge, "
           f"(i % 5 * 1.25 - 2)::DECIMAL(22,2) AS wdict "
           f"FROM range(2000) r(i)) TO '{p}' (FORMAT parquet, ROW_GROUP_SIZE 700)")
    readable_tree(datadir)
    cols = ("big", "fine", "frac", "small", "wide", "huge", "wdict")
    as_float = ", ".join(f"{c} float8" for c in cols)
    as_numeric = ", ".join(f"{c} numeric" for c in cols)
    differ = " OR ".join(f"f.{c} IS DISTINCT FROM n.{c}::float8" for c in cols)
    rows = db.sql(f"SELECT count(*), count(*) FILTER (WHERE {differ}), count(f.frac) "
                  f"FROM read_parquet_typed(%s) AS f(id int, {as_float}) "
                  f"JOIN read_parquet_typed(%s) AS n(id int, {as_numeric}) USING (id)", (p, p))
    assert rows == [(2000, 0, 1500)]
