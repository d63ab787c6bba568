"""read_csv, read_json_file and the read_parquet framing probe."""
import json
import os
import shutil
import tempfile

import psycopg2
import pytest

import pgcluster


@pytest.fixture(scope="module")
def files():
    d = tempfile.mkdtemp(prefix="filecrane-text-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def pg(stage, files):
    c = pgcluster.Cluster(stage, conf={"filecrane.allowed_paths": files}).init().start()
    try:
        c.sql("CREATE EXTENSION filecrane")
        yield c
    finally:
        c.destroy()


def put(files, name, data):
    p = os.path.join(files, name)
    with open(p, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(p, 0o644)
    return p


def rows(pg, q, params):
    return [r[0] for r in pg.sql(q, params)]


@pytest.mark.parametrize("content,delim,header,expected", [
    ('a,"b,c",d\n', ",", False, [{"col1": "a", "col2": "b,c", "col3": "d"}]),
    ('"say ""hi"""\n', ",", False, [{"col1": 'say "hi"'}]),
    ('ab"c,d"e\n', ",", False, [{"col1": "abc,de"}]),
    ("id,name\n1,,true\n", ",", True, [{"id": 1, "name": None}]),
    ("x,2\ny,3,9\n", ",", False, [{"col1": "x", "col2": 2}, {"col1": "y", "col2": 3}]),
    ('"q""u\\o",b\nv,w\n', ",", True, [{'q"u\\o': "v", "b": "w"}]),
    ("id,name\n\n", ",", True, [{"id": None}]),
    ("a;b\r\n1.5e3;-0\r\n", ";", True, [{"a": 1500.0, "b": 0}]),
    # spellings strtod takes but JSON does not stay text instead of failing the row
    ("a,b,c,d,e\n+1,0x10,inf,007,.5\n", ",", True,
     [{"a": "+1", "b": "0x10", "c": "inf", "d": "007", "e": ".5"}]),
    ("", ",", True, []),
], ids=["quoted-delim", "doubled-quotes", "mid-field-quotes", "extra-field-dropped", "no-header",
        "escaped-header", "blank-line", "semicolon-crlf", "non-json-numbers", "empty-file"])
def test_read_csv(pg, files, content, delim, header, expected):
    p = put(files, "t.csv", content)
    got = rows(pg, "SELECT read_csv(%s, %s, %s)", (p, delim, header))
    assert [json.loads(json.dumps(g)) for g in got] == expected


def test_long_csv_line_is_one_row(pg, files):
    big = "y" * 200000
    p = put(files, "long.csv", f"k,v\n1,{big}\n2,z\n")
    got = rows(pg, "SELECT read_csv(%s)", (p,))
    assert got == [{"k": 1, "v": big}, {"k": 2, "v": "z"}]


def test_read_json_file(pg, files):
    long_value = "j" * 3000000
    p = put(files, "t.jsonl", '{"a": 1}\n\n   \t\n42\n["x", null]  \r\n' +
            json.dumps({"long": long_value}) + "\n")
    got = rows(pg, "SELECT read_json_file(%s)", (p,))
    assert got == [{"a": 1}, 42, ["x", None], {"long": long_value}]
    bad = put(files, "bad.jsonl", '{"a": 1}\n{nope}\n')
    with pytest.raises(psycopg2.Error) as e:
        pg.sql("SELECT read_json_file(%s)", (bad,))
    assert e.value.pgcode == "22P02"


@pytest.mark.parametrize("fn", ["read_csv", "read_json_file"])
def test_invalid_encoding_is_refused(pg, files, fn):
    p = put(files, "latin1.txt", b"name\n\"caf\xe9\"\n" if fn == "read_csv" else b'"caf\xe9"\n')
    with pytest.raises(psycopg2.Error) as e:
        pg.sql(f"SELECT {fn}(%s)", (p,))
    assert e.value.pgcode == "22021"


def test_early_stop_closes_the_file(pg, files):
    p = put(files, "many.jsonl", "".join(f"{i}\n" for i in range(1000)))
    conn = pg.connect()
    try:
        cur = conn.cursor()
        cur.execute("SELECT pg_backend_pid()")
        pid = cur.fetchone()[0]
        for _ in range(3):
            cur.execute("SELECT read_json_file(%s) LIMIT 2", (p,))
            assert [r[0] for r in cur.fetchall()] == [0, 1]
            cur.execute("SELECT * FROM read_csv(%s, ',', false) LIMIT 1", (p,))
        # nothing of the backend still holds the file open
        fds = os.listdir(f"/proc/{pid}/fd")
        held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in fds
                if os.path.exists(f"/proc/{pid}/fd/{fd}")]
        assert p not in held
    finally:
        conn.close()


@pytest.mark.parametrize("content,result", [
    (b"PAR1PAR1", {"footer_length": 827474256, "file_size": 8}),
    (b"PAR1" + b"\x00" * 10 + b"\x0a\x00\x00\x00PAR1", {"footer_length": 10, "file_size": 22}),
    (b"PAR1", "could not read Parquet footer length"),
    (b"PAQ1xxxxPAR1", 'is not a valid Parquet file (missing PAR1 magic)'),
    (b"PAR1xxxxxxxxPAR2", "has corrupted Parquet footer"),
], ids=["magic-only", "framed", "too-short", "bad-head", "bad-tail"])
def test_read_parquet_probe(pg, files, content, result):
    p = put(files, "probe.parquet", content)
    if isinstance(result, dict):
        [got] = rows(pg, "SELECT read_parquet(%s)", (p,))
        assert {k: got[k] for k in result} == result
        assert got["status"] == "valid" and "read_parquet_typed()" in got["note"]
        assert "libarrow" not in got["note"] and "read_json()" not in got["note"]
    else:
        with pytest.raises(psycopg2.Error) as e:
            pg.sql("SELECT read_parquet(%s)", (p,))
        assert e.value.pgcode == "22000" and result in str(e.value)


@pytest.mark.parametrize("fn", ["read_csv", "read_json_file", "read_parquet"])
def test_outside_allowed_paths(pg, fn):
    with pytest.raises(psycopg2.Error) as e:
        pg.sql(f"SELECT {fn}('/etc/passwd')")
    assert e.value.pgcode == "42501" and 'file path "/etc/passwd" is not in allowed directories' in str(e.value)
