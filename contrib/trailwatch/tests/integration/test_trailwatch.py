"""trailwatch's day files read back with independent parsers (csv, strict
json, AES-GCM from python3-cryptography) against the statements the tests
ran themselves."""
import base64
import csv
import glob
import io
import json
import os
import time

import psycopg2
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from pgcluster import Cluster

KEY = "8f3a" * 16
CSV_FIELDS = ["ts", "db", "user", "client", "op", "table", "rows", "query", "xid", "pid"]
JSON_KEYS = ["ts", "db", "user", "client", "op", "table", "rows", "query", "xid", "pid"]


@pytest.fixture(scope="module")
def tw(stage):
    c = Cluster(stage, ("trailwatch",), {
        "trailwatch.enabled": True,
        "log_statement": "all",
        "log_min_messages": "info",
    }).init().start()
    c.sql("CREATE DATABASE sales")
    for db in ("postgres", "sales"):
        c.sql("CREATE TABLE t (id int PRIMARY KEY, v text)", dbname=db)
    c.sql("CREATE EXTENSION trailwatch")
    c.sql('CREATE TABLE "we""ird\x01name" (a int)')
    yield c
    c.destroy()


_dirs = iter(range(1000))


def configure(c, **settings):
    """Sets trailwatch.* by ALTER SYSTEM with a fresh log directory, and
    waits until new sessions see the values. Returns the directory."""
    d = os.path.join(c.base, f"audit{next(_dirs)}")
    settings.setdefault("log_directory", d)
    settings.setdefault("log_format", "csv")
    settings.setdefault("databases", "*")
    settings.setdefault("log_query_text", "on")
    settings.setdefault("encryption_key", "")
    settings.setdefault("operations", "insert,update,delete,create_role,alter_role,drop_role,"
                                      "grant,alter_system")
    conn = c.connect()
    cur = conn.cursor()
    for k, v in settings.items():
        cur.execute(f"ALTER SYSTEM SET trailwatch.{k} = %s", (v,))
    cur.execute("SELECT pg_reload_conf()")
    conn.close()
    deadline = time.monotonic() + 10
    while True:
        conn = c.connect()
        cur = conn.cursor()
        seen = {}
        for k in settings:
            cur.execute(f"SHOW trailwatch.{k}")
            seen[k] = cur.fetchone()[0]
        conn.close()
        if all(seen[k] == str(v) for k, v in settings.items()):
            return settings["log_directory"]
        assert time.monotonic() < deadline, seen
        time.sleep(0.05)


def run(c, statements, dbname="postgres"):
    conn = c.connect(dbname)
    cur = conn.cursor()
    for s in statements:
        cur.execute(s)
    cur.execute("SELECT pg_backend_pid()")
    pid = cur.fetchone()[0]
    conn.close()
    return pid


def read_files(d, pattern):
    out = ""
    for f in sorted(glob.glob(os.path.join(d, pattern))):
        with open(f, newline="") as fh:
            out += fh.read()
    return out


def csv_records(d):
    text = read_files(d, "audit-*[0-9].log")
    rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    for r in rows:
        assert len(r) == 10, r
    return [dict(zip(CSV_FIELDS, r)) for r in rows]


def json_records(d):
    text = read_files(d, "audit-*[0-9].log")
    assert text.endswith("\n") or not text
    out = []
    for line in text.split("\n")[:-1]:
        out.append(json.loads(line, strict=True))
    return out


def decrypt(line, key=KEY):
    assert line.startswith("ENC:")
    raw = base64.b64decode(line[4:], validate=True)
    return raw, AESGCM(bytes.fromhex(key)).decrypt(raw[:12], raw[12:], None).decode()


# statement, expected (op, table, rows) lines; one table of cases for both formats
DML_CASES = [
    ("INSERT INTO t VALUES (1, 'a,b \"q\"\nline2'), (2, 'x\x01y')", [("INSERT", "public.t", "2")]),
    ("UPDATE t SET v = 'z' WHERE id = 99", [("UPDATE", "public.t", "0")]),
    ("UPDATE t SET v = v || '!' WHERE id = 1", [("UPDATE", "public.t", "1")]),
    ("SELECT * FROM t", []),
    ("MERGE INTO t USING (SELECT 5 AS id) s ON t.id = s.id "
     "WHEN NOT MATCHED THEN INSERT VALUES (s.id, 'm')", []),
    ("EXPLAIN INSERT INTO t VALUES (7, 'never')", []),
    ("EXPLAIN (ANALYZE) INSERT INTO t VALUES (8, 'explained')", [("INSERT", "public.t", "1")]),
    ("WITH w AS (INSERT INTO t VALUES (10, 'c'), (11, 'c'), (12, 'c') RETURNING id) "
     "SELECT count(*) FROM w", [("INSERT", "public.t", "3")]),
    ("WITH d AS (DELETE FROM t WHERE id IN (10, 11)) SELECT 1", [("DELETE", "public.t", "2")]),
    ("WITH d AS (DELETE FROM t WHERE id = 12 RETURNING id, v) "
     "INSERT INTO t SELECT id + 100, v FROM d", [("INSERT", "public.t", "1"),
                                                  ("DELETE", "public.t", "1")]),
    ('INSERT INTO "we""ird\x01name" VALUES (1)', [("INSERT", 'public.we"ird\x01name', "1")]),
    ("DELETE FROM t WHERE id >= 100", [("DELETE", "public.t", "1")]),
]


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_dml_lines_parse_and_match_the_statements(tw, fmt):
    d = configure(tw, log_format=fmt)
    tw.sql("TRUNCATE t")
    pid = run(tw, [s for s, _ in DML_CASES])
    recs = csv_records(d) if fmt == "csv" else json_records(d)
    expected = [(s, e) for s, lines in DML_CASES for e in lines]
    got = [(r["op"], r["table"], str(r["rows"])) for r in recs]
    assert got == [e for _, e in expected]
    for r, (stmt, _) in zip(recs, expected):
        assert r["query"] == stmt
        assert r["db"] == "postgres" and r["user"] == "postgres"
        assert r["client"] == "127.0.0.1"
        assert int(r["pid"]) == pid
        assert (int(r["xid"]) > 0) == (r["rows"] not in ("0", 0))  # no row, no xid
        assert len(r["ts"]) == len("2026-03-01T14:05:09.123+01:00")
    if fmt == "json":
        assert all(list(r) == JSON_KEYS for r in recs)


def test_json_without_query_text_and_absent_table(tw):
    d = configure(tw, log_format="json", log_query_text="off")
    run(tw, ["INSERT INTO t VALUES (50, 'q')", "CREATE ROLE tw_plain", "DROP ROLE tw_plain"])
    recs = json_records(d)
    assert [(r["op"], r["table"], r["rows"]) for r in recs] == [
        ("INSERT", "public.t", 1), ("CREATE_ROLE", "", 0), ("DROP_ROLE", "", 0)]
    assert all("query" not in r for r in recs)
    assert [list(r) for r in recs] == [[k for k in JSON_KEYS if k != "query"]] * 3


PASSWORD_FORMS = [
    ("CREATE ROLE pw1 PASSWORD 'it''s s3cr3t01'", "s3cr3t01"),
    ("CREATE ROLE pw2 PASSWORD E'a\\'s3cr3t02\\\\'", "s3cr3t02"),
    ("CREATE ROLE pw3 PASSWORD $$s3cr3t03 ' x$$", "s3cr3t03"),
    ("CREATE ROLE pw4 PASSWORD $pw$s3cr3t04$x$pw$", "s3cr3t04"),
    ("CREATE ROLE pw5 PASSWORD U&'s3cr3t05\\0041'", "s3cr3t05"),
    ("CREATE ROLE pw6 PASSWORD\n's3cr3t06'", "s3cr3t06"),
    ("CREATE ROLE pw7 PASSWORD /* note */ 's3cr3t07'", "s3cr3t07"),
    ("CREATE ROLE pw8 PASSWORD's3cr3t08'", "s3cr3t08"),
    ("CREATE ROLE pw9 LOGIN ENCRYPTED PASSWORD 's3cr3t09' VALID UNTIL 'infinity'", "s3cr3t09"),
    ("CREATE ROLE pw10 PASSWORD -- why\n  's3cr3t10'", "s3cr3t10"),
    ("CREATE ROLE pw11 PASSWORD 'part1'\n  's3cr3t11'", "s3cr3t11"),
    ("CREATE ROLE pw12 PASSWORD 'SCRAM-SHA-256$4096:c2FsdA==$s3cr3t12:c3RvcmVk'", "s3cr3t12"),
    ("ALTER ROLE pw1 WITH PASSWORD 's3cr3t13'", "s3cr3t13"),
    ("ALTER USER pw2 PASSWORD U&'s3cr3t14' UESCAPE '!'", "s3cr3t14"),
]


def test_passwords_redacted_in_every_literal_form(tw):
    d = configure(tw)
    run(tw, [s for s, _ in PASSWORD_FORMS])
    # one request with two statements: each line holds both, both masked
    run(tw, ["CREATE ROLE pw20 PASSWORD 's3cr3t20'; CREATE ROLE pw21 PASSWORD $$s3cr3t21$$"])
    recs = csv_records(d)
    assert [r["op"] for r in recs] == ["CREATE_ROLE"] * 12 + ["ALTER_ROLE"] * 2 + ["CREATE_ROLE"] * 2
    for r, (stmt, secret) in zip(recs, PASSWORD_FORMS):
        assert secret not in r["query"], r["query"]
        assert "PASSWORD '***'" in r["query"], r["query"]
        assert r["query"].split("PASSWORD")[0] == stmt.split("PASSWORD")[0]
    assert "VALID UNTIL 'infinity'" in recs[8]["query"]
    for r in recs[-2:]:
        assert r["query"] == "CREATE ROLE pw20 PASSWORD '***'; CREATE ROLE pw21 PASSWORD '***'"
    log = tw.log_text()
    for _, secret in PASSWORD_FORMS:
        assert secret not in log
    for s in ("s3cr3t20", "s3cr3t21"):
        assert s not in log and s not in read_files(d, "*")


def test_secret_setting_masked_however_it_is_spelt(tw):
    d = configure(tw)
    secret = "5eed" * 16
    run(tw, [f"ALTER SYSTEM SET trailwatch.encryption_key TO E'{secret}'",
             f"ALTER SYSTEM SET U&\"trailwatch.encryption\\005fkey\" = '{secret}'",
             # another extension's secret: the suite keeps one list
             f"ALTER SYSTEM SET wirehall . jwt_secret = '{secret}'",
             "ALTER SYSTEM RESET wirehall.jwt_secret",
             "ALTER SYSTEM SET trailwatch.encryption_key = ''"])
    recs = csv_records(d)
    assert [r["op"] for r in recs] == ["ALTER_SYSTEM"] * 5
    for r in recs[:3]:
        assert secret not in r["query"] and r["query"].endswith("'***'"), r["query"]
    assert secret not in tw.log_text()


def test_hashes_masked_by_the_line_rules(tw):
    d = configure(tw)
    h = "0123456789abcdef0123456789ABCDEF"
    run(tw, [f"INSERT INTO t VALUES (60, 'md5{h}'), (61, 'md5abc'), (62, 'x password=hunter2 y')"])
    (r,) = csv_records(d)
    assert "md5***" in r["query"] and h not in r["query"]
    assert "md5abc" in r["query"]
    assert "password=***" in r["query"] and "hunter2" not in r["query"]


FILTERS = [
    # databases, operations, statements as (db, sql), expected ops
    ("", None, [("postgres", "INSERT INTO t VALUES (70, 'a')")], []),
    ("*", None, [("sales", "INSERT INTO t VALUES (70, 'a')")], ["INSERT"]),
    (" sales , other", None, [("sales", "DELETE FROM t WHERE id = 70"),
                              ("postgres", "DELETE FROM t WHERE id = 70")], ["DELETE"]),
    ("Sales", None, [("sales", "INSERT INTO t VALUES (71, 'a')")], []),
    ("*", "Insert", [("sales", "INSERT INTO t VALUES (72, 'a')"),
                     ("sales", "UPDATE t SET v = 'b' WHERE id = 72")], ["INSERT"]),
    ("*", None, [("postgres", "CREATE ROLE tw_r1"), ("postgres", "GRANT tw_r1 TO postgres"),
                 ("postgres", "REVOKE tw_r1 FROM postgres"), ("postgres", "CREATE DATABASE tw_db"),
                 ("postgres", "ALTER DATABASE tw_db CONNECTION LIMIT 5"),
                 ("postgres", "DROP DATABASE tw_db"), ("postgres", "GRANT SELECT ON t TO tw_r1"),
                 ("postgres", "ALTER ROLE tw_r1 SET work_mem = '8MB'"),
                 ("postgres", "ALTER ROLE tw_r1 NOLOGIN"), ("postgres", "REVOKE SELECT ON t FROM tw_r1"),
                 ("postgres", "DROP ROLE tw_r1")],
     ["CREATE_ROLE", "GRANT", "ALTER_ROLE", "GRANT", "DROP_ROLE"]),
    ("*", "grant_role,create_database,alter_database,drop_database",
     [("postgres", "CREATE ROLE tw_r2"), ("postgres", "GRANT tw_r2 TO postgres"),
      ("postgres", "CREATE DATABASE tw_db2"), ("postgres", "ALTER DATABASE tw_db2 CONNECTION LIMIT 5"),
      ("postgres", "ALTER DATABASE tw_db2 SET work_mem = '8MB'"),
      ("postgres", "DROP DATABASE tw_db2"), ("postgres", "REVOKE tw_r2 FROM postgres"),
      ("postgres", "DROP ROLE tw_r2")],
     ["GRANT_ROLE", "CREATE_DATABASE", "ALTER_DATABASE", "DROP_DATABASE", "GRANT_ROLE"]),
]


@pytest.mark.parametrize("databases,operations,statements,ops", FILTERS,
                         ids=["no-db", "all-db", "trimmed", "case", "op-case", "default-ops", "more-ops"])
def test_database_and_operation_filters(tw, databases, operations, statements, ops):
    kw = {"databases": databases}
    if operations:
        kw["operations"] = operations
    d = configure(tw, **kw)
    for db, s in statements:
        run(tw, [s], dbname=db)
    assert [r["op"] for r in csv_records(d)] == ops


def test_failed_utility_statement_is_not_audited(tw):
    d = configure(tw)
    with pytest.raises(psycopg2.Error):
        run(tw, ["DROP ROLE tw_no_such_role"])
    assert csv_records(d) == []


def test_encrypted_lines_and_the_key_kept_out_of_files_and_log(tw):
    # the key is set through the audited ALTER SYSTEM itself
    d = configure(tw, encryption_key=KEY)
    run(tw, ["INSERT INTO t VALUES (80, 'same')", "UPDATE t SET v = 'same' WHERE id = 80",
             "CREATE ROLE enc_r PASSWORD 'encs3cr3t'", "DROP ROLE enc_r"])
    assert not glob.glob(os.path.join(d, "audit-*[0-9].log"))
    lines = read_files(d, "audit-*.enc.log").split("\n")[:-1]
    assert len(lines) == 4
    plains = []
    for line in lines:
        raw, plain = decrypt(line)
        assert len(raw) == len(plain.encode()) + 28
        (rec,) = list(csv.reader(io.StringIO(plain, newline="")))
        assert len(rec) == 10
        plains.append(rec)
    assert [(p[4], p[6]) for p in plains] == [("INSERT", "1"), ("UPDATE", "1"),
                                              ("CREATE_ROLE", "0"), ("DROP_ROLE", "0")]
    assert "encs3cr3t" not in plains[2][7]
    # the same text twice encrypts differently (fresh nonce)
    d2 = configure(tw, encryption_key=KEY, log_query_text="off")
    run(tw, ["DELETE FROM t WHERE id = 999", "DELETE FROM t WHERE id = 999"])
    a, b = read_files(d2, "audit-*.enc.log").split("\n")[:-1]
    assert a != b

    conn = tw.connect()
    cur = conn.cursor()
    cur.execute("SELECT * FROM audit_log_status()")
    assert cur.fetchone() == (True, d2, "csv", "*", "insert,update,delete,create_role,alter_role,"
                              "drop_role,grant,alter_system", False, True)
    cur.execute("SELECT audit_decrypt_log(%s, %s, false)", (lines[0], KEY))
    assert cur.fetchone()[0] == decrypt(lines[0])[1]
    cur.execute("SELECT audit_decrypt_log(%s, %s)", (None, KEY))
    assert cur.fetchone()[0] is None
    bad = lines[0][:10] + ("A" if lines[0][10] != "A" else "B") + lines[0][11:]
    for line, key, code in [(lines[0], "ab" * 32, "22000"), ("not encrypted", KEY, "22000"),
                            (bad, KEY, "22000"), ("ENC:", KEY, "22000"),
                            (lines[0], "0123456789", "22023"), (lines[0], "g" + KEY[1:], "22023")]:
        with pytest.raises(psycopg2.Error) as e:
            cur.execute("SELECT audit_decrypt_log(%s, %s)", (line, key))
        assert e.value.pgcode == code
    conn.close()
    # a key given as a literal in an audited statement is masked
    d3 = configure(tw)
    conn = tw.connect()
    cur = conn.cursor()
    cur.execute(f"INSERT INTO t SELECT 81, audit_decrypt_log('{lines[0]}', '{KEY}')")
    cur.execute(f"INSERT INTO t SELECT 82, audit_decrypt_log(line => '{lines[1]}', key => '{KEY}'::text)")
    # an error of the function keeps the statement (and its key) out of the server log
    with pytest.raises(psycopg2.Error):
        cur.execute(f"SELECT audit_decrypt_log('ENC:AAAA', '{KEY}')")
    conn.close()
    recs = csv_records(d3)
    assert [r["op"] for r in recs] == ["INSERT", "INSERT"]
    assert all("'***'" in r["query"] and KEY not in r["query"] for r in recs)
    for f in glob.glob(os.path.join(tw.base, "audit*", "*")):
        with open(f) as fh:
            assert KEY not in fh.read(), f
    log = tw.log_text()
    assert KEY not in log
    # log_statement's lines were kept, their literals masked
    assert "audit_decrypt_log('********', '********')" in log
    assert "audit_decrypt_log(line => '********', key => '********'::text)" in log
    assert 'parameter "trailwatch.encryption_key" changed' in log


def test_invalid_key_writes_plaintext_with_a_warning(tw):
    d = configure(tw, encryption_key=KEY[:-1])
    conn = tw.connect()
    cur = conn.cursor()
    cur.execute("INSERT INTO t VALUES (90, 'k')")
    assert any("trailwatch: encryption failed, writing plaintext" in n for n in conn.notices)
    conn.close()
    assert [r["op"] for r in csv_records(d)] == ["INSERT"]
    assert not glob.glob(os.path.join(d, "*.enc.log"))


def test_without_preloading_the_key_stays_out_of_the_log(make_cluster):
    # the status it reports then: test/integration/test_without_preloading.py
    c = make_cluster()
    c.sql("CREATE EXTENSION trailwatch")
    c.sql("CREATE TABLE x (a int)")
    c.sql("INSERT INTO x VALUES (1)")
    with pytest.raises(psycopg2.Error) as e:
        c.sql("SELECT audit_decrypt_log('ENC:AAAA', %s)", (KEY,))
    assert e.value.pgcode == "22000"
    assert KEY not in c.log_text()
    assert c.sql("SELECT (audit_log_status()).log_format") == [("csv",)]
