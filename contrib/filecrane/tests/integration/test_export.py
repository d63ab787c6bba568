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
