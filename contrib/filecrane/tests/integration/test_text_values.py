"""Strings and byte strings become datums where the page holds them when they
are short, and are copied when they are long: every length on both sides of
that border, multibyte text, NULLs, plain and dictionary pages, uncompressed
and compressed, flat and in lists, through a filter and a coercion, must
read as DuckDB reads them; invalid UTF-8 is refused in every page kind, and
a database of another encoding gets converted text."""
import os

import pytest

from conftest import duckdb, readable_tree

# lengths 0 to 300 in characters, one of them two bytes long, so both the
# byte and the character count cross 126/127
TEXT = ("CASE WHEN i % 17 = 5 THEN NULL ELSE "
        "repeat('x', (i % 301)::INT) || CASE WHEN i % 3 = 0 THEN 'é' ELSE '' END "
        "|| (i % 10)::VARCHAR END")
DICT = "(['', 'é', repeat('d', 125), repeat('d', 126), repeat('d', 127), repeat('é', 70)])[i % 6 + 1]"
SELECT = (f"SELECT i::BIGINT AS id, {TEXT} AS p, {DICT} AS d, "
          f"CASE WHEN i % 13 = 0 THEN NULL ELSE repeat('b', (i * 7 % 290)::INT)::BLOB END AS b, "
          f"[{TEXT}, {DICT}, NULL] AS l "
          f"FROM range(3000) r(i)")
VARIANTS = [("uncompressed", "V1"), ("snappy", "V2"), ("zstd", "V1")]
COLS = "id bigint, p text, d text, b bytea, l text[]"


@pytest.fixture(scope="module")
def text_files(datadir, db):
    paths = {}
    stmts = []
    for codec, version in VARIANTS:
        p = os.path.join(datadir, f"text_{codec}_{version}.parquet")
        paths[(codec, version)] = p
        stmts.append(f"COPY ({SELECT}) TO '{p}' (FORMAT parquet, COMPRESSION {codec}, "
                     f"PARQUET_VERSION {version}, ROW_GROUP_SIZE 1000)")
    duckdb(*stmts)
    readable_tree(datadir)
    return paths


def duck_rows(path):
    return [tuple(r) for r in duckdb(
        f"SELECT id::VARCHAR, md5(p), length(p)::VARCHAR, md5(d), md5(b::VARCHAR), "
        f"octet_length(b)::VARCHAR, md5(l[1]), md5(l[2]), len(l)::VARCHAR FROM '{path}' ORDER BY id")[0]]


PG_ROWS = ("SELECT id::text AS k, md5(p), length(p)::text, md5(d), md5(encode(b, 'escape')), "
           "length(b)::text, md5(l[1]), md5(l[2]), cardinality(l)::text FROM {} ORDER BY id")


@pytest.mark.parametrize("codec,version", VARIANTS, ids=[f"{c}-{v}" for c, v in VARIANTS])
def test_strings_match_duckdb(db, text_files, codec, version):
    path = text_files[(codec, version)]
    want = duck_rows(path)
    got = db.sql(PG_ROWS.format(f"read_parquet_typed('{path}') AS t({COLS})"))
    assert got == want
    table = f"text_{codec}_{version}"
    db.sql(f"CREATE SERVER IF NOT EXISTS txt FOREIGN DATA WRAPPER filecrane")
    db.sql(f"DROP FOREIGN TABLE IF EXISTS {table}")
    db.sql(f"CREATE FOREIGN TABLE {table} ({COLS}) SERVER txt OPTIONS (filename '{path}')")
    for settings in ({"max_parallel_workers_per_gather": "0"},
                     {"max_parallel_workers_per_gather": "2", "parallel_setup_cost": "0",
                      "parallel_tuple_cost": "0", "min_parallel_table_scan_size": "0"}):
        assert db.sql(PG_ROWS.format(table), settings=settings) == want
    # the values as a filter sees them, as varchar and through a coercion to varchar(3)
    want_filtered = duckdb(
        f"SELECT count(*)::VARCHAR, sum(length(d[1:3]))::VARCHAR FROM '{path}' "
        f"WHERE p LIKE '%é%' AND d <> ''")[0][0]
    db.sql(f"DROP FOREIGN TABLE IF EXISTS {table}_v")
    db.sql(f"CREATE FOREIGN TABLE {table}_v (p varchar, d varchar(3)) SERVER txt "
           f"OPTIONS (filename '{path}')")
    got = db.sql(f"SELECT count(*)::text, sum(length(d))::text FROM {table}_v "
                 f"WHERE p LIKE '%%é%%' AND d <> ''")
    assert [list(r) for r in got] == [want_filtered]


def patched_file(datadir, name, codec):
    """A file whose strings carry an invalid UTF-8 sequence: DuckDB writes
    markers, uncompressed, and the marker bytes are replaced in place (page
    data and statistics alike; nothing checks a page checksum)."""
    p = os.path.join(datadir, name)
    duckdb(f"COPY (SELECT i::BIGINT AS id, 'QQQQ' || i::VARCHAR AS plain, "
           f"'QQQQ' || (i % 3)::VARCHAR AS dict, 'QQQQ' || repeat('z', 200) || i::VARCHAR AS long "
           f"FROM range(500) r(i)) TO '{p}' (FORMAT parquet, COMPRESSION {codec})")
    with open(p, "rb") as f:
        data = f.read()
    assert data.count(b"QQQQ") >= 1000
    with open(p, "wb") as f:
        f.write(data.replace(b"QQQQ", b"\xc3\x28QQ"))
    readable_tree(datadir)
    return p


@pytest.mark.parametrize("column", ["plain", "dict", "long"])
def test_invalid_utf8_is_refused(db, datadir, column):
    p = patched_file(datadir, f"bad_utf8_{column}.parquet", "uncompressed")
    cols = "id bigint, plain text, dict text, long text"
    code, msg = db.error(f"SELECT {column} FROM read_parquet_typed(%s) AS t({cols})", (p,))
    assert code == "22021" and "invalid byte sequence" in msg, (code, msg)
    # a column nobody asked for is never decoded
    assert db.sql(f"SELECT count(*), sum(id) FROM read_parquet_typed(%s) AS t(id bigint)",
                  (p,)) == [(500, 124750)]


def test_other_database_encoding_converts(db, text_files):
    db.cluster.sql("CREATE DATABASE latin TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' "
                   "LC_CTYPE 'C'")
    db.cluster.sql("CREATE EXTENSION filecrane", dbname="latin")
    path = text_files[("snappy", "V2")]
    conn = db.cluster.connect(dbname="latin")
    try:
        conn.set_client_encoding("UTF8")
        with conn.cursor() as cur:
            cur.execute(PG_ROWS.format(f"read_parquet_typed('{path}') AS t({COLS})"))
            got = cur.fetchall()
    finally:
        conn.close()
    # md5 works on the database's bytes: compare lengths and the round trip instead
    want = duck_rows(path)
    assert [(r[0], r[2], r[5], r[8]) for r in got] == [(r[0], r[2], r[5], r[8]) for r in want]
    conn = db.cluster.connect(dbname="latin")
    try:
        conn.set_client_encoding("UTF8")
        with conn.cursor() as cur:
            cur.execute(f"SELECT p, d FROM read_parquet_typed('{path}') AS t({COLS}) "
                        f"WHERE id IN (3, 9, 11) ORDER BY id")
            got = cur.fetchall()
    finally:
        conn.close()
    want = duckdb(f"SELECT p, d FROM '{path}' WHERE id IN (3, 9, 11) ORDER BY id")[0]
    assert [list(r) for r in got] == want
