"""write_parquet, write_arrow and arrow_ipc_stream, read back by independent
readers (DuckDB for Parquet, the apache-arrow package for Arrow IPC) and
compared value by value."""
import json
import os
import shutil
import subprocess
import tempfile

import psycopg2
import pytest

from conftest import HERE, duckdb
import pgcluster

ROWS_SQL = """
CREATE TABLE allt (
  id int4, b bool, i2 int2, i8 int8, f4 real, f8 float8, t text, vc varchar(8), bin bytea,
  d date, ts timestamp, tz timestamptz, u uuid, j jsonb, js json, n numeric, v vector(3),
  vf vector, fa float4[], da float8[]);
INSERT INTO allt VALUES
 (1, true, -32768, 9007199254740993, 1.5, 1e300, 'hello', 'ab', '\\x00ff', '2024-02-29',
  '2024-02-29 12:34:56.789012', '2024-01-01 00:00:00+00', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
  '{"a": [1, 2]}', '{"k" : 1}', 1.50, '[1,2,3]', '[1]', '{1,NULL,3}', '{1.5}'),
 (2, false, 7, -1, -2.25, 'NaN', 'ünïcödé', '', '', '1900-01-01', '1969-07-20 20:17:40',
  '1999-12-31 23:59:59.5+00', '00000000-0000-0000-0000-000000000000', '"s"', '[]', -2e-5,
  '[0.5,0,-1]', '[]', '{}', '{}'),
 (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL);
"""


@pytest.fixture(scope="module")
def outdir():
    d = tempfile.mkdtemp(prefix="filecrane-out-")
    os.chmod(d, 0o1777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def pg(stage, outdir):
    c = pgcluster.Cluster(stage, conf={"filecrane.allowed_paths": outdir, "TimeZone": "UTC"})
    c.init().start()
    try:
        c.sql("CREATE EXTENSION norvane_types")
        c.sql("CREATE EXTENSION filecrane")
        c.sql(ROWS_SQL)
        yield c
    finally:
        c.destroy()


def arrow_read(**req):
    env = dict(os.environ, NODE_PATH=pgcluster.node_modules())
    out = subprocess.run(["node", os.path.join(HERE, "arrow_read.js")], input=json.dumps(req),
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def elsewhere():
    """A directory of the tests' own outside the allowed one, where a link
    may lead."""
    d = tempfile.mkdtemp(prefix="filecrane-elsewhere-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def err(c, q, params=None):
    with pytest.raises(psycopg2.Error) as e:
        c.sql(q, params)
    return e.value.pgcode, e.value.pgerror.splitlines()[0]


@pytest.mark.parametrize("codec", ["none", "snappy", "gzip", "zstd", "LZ4_RAW"])
def test_parquet_every_type_read_by_duckdb(pg, outdir, codec):
    path = os.path.join(outdir, f"all-{codec}.parquet")
    assert pg.sql("SELECT write_parquet('SELECT * FROM allt ORDER BY id', %s, %s, 2, 1)",
                  (path, codec)) == [(3,)]
    [rows, meta] = duckdb(
        f"""SELECT id, b, i2, i8::VARCHAR, f4, f8::VARCHAR, t, vc, hex(bin), d::VARCHAR, ts::VARCHAR,
                   epoch_us(tz)::VARCHAR, u::VARCHAR, j, js, n, v, vf, fa, da
            FROM read_parquet('{path}') ORDER BY id""",
        f"SELECT DISTINCT compression FROM parquet_metadata('{path}')")
    assert rows == [
        [1, True, -32768, "9007199254740993", 1.5, "1e+300", "hello", "ab", "00FF", "2024-02-29",
         "2024-02-29 12:34:56.789012", "1704067200000000", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
         '{"a": [1, 2]}', '{"k" : 1}', "1.50", [1, 2, 3], [1], [1, None, 3], [1.5]],
        [2, False, 7, "-1", -2.25, "nan", "ünïcödé", "", "", "1900-01-01", "1969-07-20 20:17:40",
         "946684799500000", "00000000-0000-0000-0000-000000000000", '"s"', "[]", "-0.00002",
         [0.5, 0, -1], [], [], []],
        [3] + [None] * 19,
    ]
    assert {m[0] for m in meta} == {{"none": "UNCOMPRESSED", "LZ4_RAW": "LZ4_RAW"}.get(codec, codec.upper())}


def _arrow_value_checks(fields, rows):
    types = {f["name"]: f["type"] for f in fields}
    assert types["i2"] == "Int16" and types["i8"] == "Int64" and types["f4"] == "Float32"
    assert types["b"] == "Bool" and types["t"] == "Utf8" and types["bin"] == "Binary"
    assert types["d"].startswith("Date") and types["u"] == "FixedSizeBinary[16]"
    assert types["tz"].replace('"', "") == "Timestamp<MICROSECOND, UTC>"
    assert types["ts"] == "Timestamp<MICROSECOND>"
    assert types["v"] == "FixedSizeList[3]<Float32>" and types["vf"] == "List<Float32>"
    assert types["da"] == "List<Float64>"
    meta = {f["name"]: f["metadata"] for f in fields}
    assert meta["u"] == {"ARROW:extension:name": "arrow.uuid", "ARROW:extension:metadata": ""}
    assert meta["j"]["ARROW:extension:name"] == "arrow.json" and meta["t"] == {}
    names = [f["name"] for f in fields]
    by = [dict(zip(names, r)) for r in rows]
    assert [r["id"] for r in by] == [1, 2, 3]
    one, two, three = by
    assert (one["b"], one["i2"], one["i8"], one["f4"], one["f8"]) == (True, -32768, "9007199254740993", 1.5, 1e300)
    assert (one["t"], one["vc"], one["bin"], one["u"]) == ("hello", "ab", "00ff", "a0eebc999c0b4ef8bb6d6bb9bd380a11")
    assert (one["j"], one["js"], one["n"]) == ('{"a": [1, 2]}', '{"k" : 1}', "1.50")
    assert (one["v"], one["vf"], one["fa"], one["da"]) == ([1, 2, 3], [1], [1, None, 3], [1.5])
    assert (two["t"], two["bin"], two["f8"], two["v"], two["vf"], two["fa"]) == \
        ("ünïcödé", "", "NaN", [0.5, 0, -1], [], [])
    assert all(three[n] is None for n in names if n != "id")


def test_arrow_file_every_type(pg, outdir):
    path = os.path.join(outdir, "all.arrow")
    assert pg.sql("SELECT write_arrow('SELECT * FROM allt ORDER BY id', %s, 2)", (path,)) == [(3,)]
    got = arrow_read(file=path)
    assert got["isFile"] and [len(b) for b in got["batches"]] == [2, 1]
    _arrow_value_checks(got["fields"], [r for b in got["batches"] for r in b])
    # a timestamp read back: microseconds since the epoch
    ts = pg.sql("SELECT extract(epoch FROM ts)::numeric * 1000000 FROM allt WHERE id = 1")[0][0]
    assert int(ts) == 1709210096789012


def test_arrow_stream_rows_are_messages(pg):
    msgs = [bytes(r[0]) for r in pg.sql(
        "SELECT arrow_ipc_stream('SELECT * FROM allt ORDER BY id', 1)")]
    assert len(msgs) == 5 and msgs[-1] == b"\xff\xff\xff\xff\x00\x00\x00\x00"
    got = arrow_read(stream_hex=[m.hex() for m in msgs])
    assert not got["isFile"] and [len(b) for b in got["batches"]] == [1, 1, 1]
    _arrow_value_checks(got["fields"], [r for b in got["batches"] for r in b])
    empty = [bytes(r[0]) for r in pg.sql("SELECT arrow_ipc_stream('SELECT 1 AS x WHERE false', 10)")]
    assert len(empty) == 2
    assert sum(map(len, arrow_read(stream_hex=[m.hex() for m in empty])["batches"])) == 0


def test_empty_results_are_valid_files(pg, outdir):
    p = os.path.join(outdir, "empty.parquet")
    a = os.path.join(outdir, "empty.arrow")
    assert pg.sql("SELECT write_parquet('SELECT 1::int AS x, ''a''::text AS y WHERE false', %s)", (p,)) == [(0,)]
    assert pg.sql("SELECT write_arrow('SELECT 1::int AS x WHERE false', %s)", (a,)) == [(0,)]
    [rows, cols] = duckdb(f"SELECT count(*)::VARCHAR FROM read_parquet('{p}')",
                          f"SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet('{p}'))")
    assert rows == [["0"]] and cols == [["x"], ["y"]]
    got = arrow_read(file=a)
    assert sum(map(len, got["batches"])) == 0 and [f["name"] for f in got["fields"]] == ["x"]


def test_many_row_groups_and_pages_with_statistics(pg, outdir):
    path = os.path.join(outdir, "big.parquet")
    pg.sql("""SELECT write_parquet($q$SELECT g AS id, CASE WHEN g %% 7 = 0 THEN NULL ELSE g * 0.5 END AS x,
                   repeat('w', g %% 90) AS s FROM generate_series(1, 25000) g$q$, %s, 'zstd', 10000, 3000)""",
           (path,))
    [agg, groups, stats] = duckdb(
        f"SELECT count(*)::VARCHAR, sum(id)::VARCHAR, count(x)::VARCHAR, sum(length(s))::VARCHAR FROM read_parquet('{path}')",
        f"SELECT count(DISTINCT row_group_id)::VARCHAR FROM parquet_metadata('{path}')",
        f"""SELECT row_group_id, stats_min_value::VARCHAR, stats_max_value::VARCHAR, stats_null_count::VARCHAR
            FROM parquet_metadata('{path}') WHERE path_in_schema = 'id' ORDER BY 1""")
    assert agg == [["25000", str(25000 * 25001 // 2), str(25000 - 25000 // 7),
                    str(sum(g % 90 for g in range(1, 25001)))]]
    assert groups == [["3"]]
    assert [s[1:] for s in stats] == [["1", "10000", "0"], ["10001", "20000", "0"], ["20001", "25000", "0"]]
    # the page index lets a reader skip pages: DuckDB's filter agrees with SQL
    [hit] = duckdb(f"SELECT count(*)::VARCHAR FROM read_parquet('{path}') WHERE id BETWEEN 12345 AND 12355")
    assert hit == [["11"]]


@pytest.mark.parametrize("query,state,message", [
    ("SELECT 1 AS a, 2 AS a", "42701", 'query result contains duplicate column name "a"'),
    ("SELECT", "0A000", "query must return at least one column"),
    ("SELECT 'infinity'::date AS d", "22008", "cannot export infinite date value"),
    ("SELECT '-infinity'::timestamp AS t", "22008", "cannot export infinite timestamp value"),
    ("SELECT '294276-12-31 23:59:59'::timestamp AS t", "22008", "timestamp out of range"),
    ("SELECT '{{1,2},{3,4}}'::float8[] AS m", "0A000", 'cannot export multidimensional array in column "m"'),
    ("CREATE TABLE nope (x int)", "42809", "query must be a single statement that returns rows"),
], ids=["duplicate", "no-columns", "inf-date", "inf-ts", "ts-range", "multidim", "not-a-query"])
@pytest.mark.parametrize("fn", ["parquet", "arrow"])
def test_query_errors_leave_target_untouched(pg, outdir, query, state, message, fn):
    path = os.path.join(outdir, f"keep-{fn}.out")
    with open(path, "w") as f:
        f.write("old content")
    os.chmod(path, 0o666)
    call = ("SELECT write_parquet(%s, %s, 'none', 10)" if fn == "parquet"
            else "SELECT write_arrow(%s, %s, 10)")
    assert err(pg, call, (query, path)) == (state, "ERROR:  " + message)
    assert open(path).read() == "old content"
    assert [f for f in os.listdir(outdir) if ".tmp." in f] == []


def test_vector_dimension_checked_against_column(pg, outdir):
    pg.sql("CREATE TABLE vd (v vector(3))")
    pg.sql("INSERT INTO vd VALUES ('[1,2,3]')")
    # a stored value whose dimension disagrees with the declaration (as a
    # server with a laxer vector type could hold) is refused, not written short
    pg.sql("UPDATE pg_attribute SET atttypmod = 4 WHERE attrelid = 'vd'::regclass AND attname = 'v'")
    for call in ("SELECT write_parquet('SELECT v FROM vd', %s, 'none', 10)",
                 "SELECT write_arrow('SELECT v FROM vd', %s, 10)"):
        assert err(pg, call, (os.path.join(outdir, "vd.out"),)) == \
            ("22000", 'ERROR:  vector in column "v" has 3 dimensions, expected 4')


@pytest.mark.parametrize("path,state,message", [
    ("relative/x.parquet", "42602", 'output path must be absolute: "relative/x.parquet"'),
    ("{out}/", "42602", 'output path "{out}/" does not name a file'),
    ("{out}/..", "42501", 'output path "{out}/.." is not in an allowed directory'),
    ("{out}/missing/x.parquet", "58P01", 'could not access output directory "{out}/missing"'),
    ("{out}/../elsewhere.parquet", "42501", 'output path "{out}/../elsewhere.parquet" is not in an allowed directory'),
    ("{out}x/y.parquet", "58P01", 'could not access output directory "{out}x"'),
    ("{out}/link/x.parquet", "42501", 'output path "{out}/link/x.parquet" is not in an allowed directory'),
    ("/" + "a" * 4100, "42622", "output path is too long"),
], ids=["relative", "dir", "dotdot", "missing-dir", "escape", "prefix-sibling", "symlink-out", "too-long"])
def test_output_path_checks(pg, outdir, elsewhere, path, state, message):
    link = os.path.join(outdir, "link")
    if not os.path.islink(link):
        os.symlink(elsewhere, link)
    path = path.replace("{out}", outdir)
    got = err(pg, "SELECT write_parquet('SELECT 1 AS x', %s, 'none', 10)", (path,))
    assert got[0] == state and got[1].startswith("ERROR:  " + message.replace("{out}", outdir))


def test_writing_needs_server_file_rights(pg, outdir):
    pg.sql("DROP ROLE IF EXISTS plain; CREATE ROLE plain LOGIN")
    pg.sql("GRANT SELECT ON allt TO plain")
    conn = psycopg2.connect(host=pg.host, port=pg.port, dbname="postgres", user="plain")
    try:
        cur = conn.cursor()
        with pytest.raises(psycopg2.Error) as e:
            cur.execute("SELECT write_arrow('SELECT id FROM allt', %s, 10)",
                        (os.path.join(outdir, "plain.arrow"),))
        assert e.value.pgcode == "42501" and "permission denied to write server file" in str(e.value)
    finally:
        conn.close()
    pg.sql("GRANT pg_write_server_files TO plain")
    conn = psycopg2.connect(host=pg.host, port=pg.port, dbname="postgres", user="plain")
    try:
        cur = conn.cursor()
        cur.execute("SELECT write_arrow('SELECT id FROM allt', %s, 10)", (os.path.join(outdir, "plain.arrow"),))
        assert cur.fetchone() == (3,)
    finally:
        conn.close()


@pytest.mark.parametrize("args,message", [
    ("'brotli', 10", 'unsupported Parquet compression "brotli"'),
    ("'none', 0", "row_group_rows must be at least 1"),
    ("'none', 10, 0", "page_rows must be at least 1"),
], ids=["codec", "row-groups", "pages"])
def test_parquet_argument_errors(pg, outdir, args, message):
    assert err(pg, f"SELECT write_parquet('SELECT 1 AS x', %s, {args})",
               (os.path.join(outdir, "a.parquet"),)) == ("22023", "ERROR:  " + message)


def test_own_reader_reads_written_files_with_page_index(pg, outdir):
    path = os.path.join(outdir, "own.parquet")
    pg.sql("""SELECT write_parquet($q$SELECT g AS id, 'v' || g AS s, g * 0.5::float8 AS x
                   FROM generate_series(1, 30000) g$q$, %s, 'snappy', 20000, 1000)""", (path,))
    q = ("SELECT count(*), min(id), max(s), sum(x) FROM read_parquet_typed(%s) "
         "AS t(id int, s text, x float8) WHERE id BETWEEN 19990 AND 20010")
    on = pg.sql(q, (path,))
    off = pg.sql("SET filecrane.enable_page_index = off; SET filecrane.enable_pushdown = off; " + q, (path,))
    assert on == off == [(21, 19990, "v20010", sum(g * 0.5 for g in range(19990, 20011)))]


def test_arrow_batches_cut_at_batch_rows(pg, outdir):
    path = os.path.join(outdir, "cut.arrow")
    assert pg.sql("SELECT write_arrow('SELECT g AS id, (g %% 3 = 0) AS b FROM generate_series(1, 2500) g', "
                  "%s, 1000)", (path,)) == [(2500,)]
    got = arrow_read(file=path)
    assert [len(b) for b in got["batches"]] == [1000, 1000, 500]
    flat = [r for b in got["batches"] for r in b]
    assert flat[0] == [1, False] and flat[2] == [3, True] and flat[-1] == [2500, False]
