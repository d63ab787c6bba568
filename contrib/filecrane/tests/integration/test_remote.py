"""Remote Parquet reads: a loopback HTTP server with byte ranges (and the
ways servers misbehave), s3rver for S3 with signed requests and listings,
and the URL allow-list compared by scheme, host and port."""
import http.server
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import duckdb, readable_tree

import pgcluster


class Handler(http.server.BaseHTTPRequestHandler):
    root = None
    hits = {}
    log = []

    def log_message(self, *a):
        pass

    def _serve(self, body_wanted):
        path = self.path.split("?")[0]
        Handler.log.append((self.command, self.path, self.headers.get("Range")))
        m = re.match(r"^/(data|norange|flaky|denied|missing|redirect)/(.*)$", path)
        if not m:
            self.send_error(404)
            return
        mode, name = m.groups()
        if mode == "denied":
            body = b"<Error><Code>AccessDenied</Code><Message>no</Message></Error>"
            self.send_response(403)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "redirect":
            self.send_response(301)
            self.send_header("Location", "/data/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "flaky":
            n = Handler.hits.get(path, 0)
            Handler.hits[path] = n + 1
            if n % 3 < 2:
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        fpath = os.path.join(Handler.root, name)
        if mode == "missing" or not os.path.isfile(fpath):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(fpath, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        status, start, end = 200, 0, len(data)
        if rng and mode != "norange":
            a, b = rng.split("=")[1].split("-")
            if a == "":
                start = max(0, len(data) - int(b))
            else:
                start, end = int(a), min(len(data), int(b) + 1)
            status = 206
        self.send_response(status)
        self.send_header("ETag", '"v%d"' % int(os.stat(fpath).st_mtime_ns))
        self.send_header("Content-Length", str(end - start))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        self.end_headers()
        if body_wanted:
            self.wfile.write(data[start:end])

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)


@pytest.fixture(scope="module")
def files(datadir):
    small = os.path.join(datadir, "small.parquet")
    big = os.path.join(datadir, "big.parquet")
    duckdb(f"COPY (SELECT range AS id, 'v' || range AS s FROM range(100)) TO '{small}' (FORMAT parquet)",
           f"COPY (SELECT range AS id, range * 2 AS twice FROM range(200000)) TO '{big}' "
           f"(FORMAT parquet, ROW_GROUP_SIZE 50000)")
    readable_tree(datadir)
    return {"small": small, "big": big}


@pytest.fixture(scope="module")
def http_base(datadir, files):
    Handler.root = datadir
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", pgcluster.free_port()), Handler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()


def remote(db, url, allowed, cols="id bigint", extra=""):
    return db.sql(f"SELECT count(*), sum(id) FROM read_parquet_typed(%s) AS t({cols}) {extra}",
                  (url,), settings={"filecrane.allowed_urls": allowed})[0]


def test_http_read_with_ranges(db, http_base):
    Handler.log.clear()
    assert remote(db, f"{http_base}/data/big.parquet", f"{http_base}/data/") == \
        (200000, sum(range(200000)))
    gets = [r for c, _, r in Handler.log if c == "GET"]
    assert all(r is not None for r in gets), "every GET asks for a range"
    assert any(r.startswith("bytes=-") for r in gets), "the footer comes from a suffix range"


@pytest.mark.parametrize("allowed,path,ok", [
    ("*", "/data/small.parquet", True),
    ("{base}/data/", "/data/small.parquet", True),
    ("{base}/data", "/data/small.parquet", True),
    ("{base}/data/", "/database/small.parquet", False),
    ("{base}/other/", "/data/small.parquet", False),
    ("http://127.0.0.1:1/data/", "/data/small.parquet", False),
    ("https://127.0.0.1:{port}/data/", "/data/small.parquet", False),
    ("http://localhost.example/, {base}/data/", "/data/small.parquet", True),
], ids=["any", "dir", "dir-noslash", "dir-prefix", "other-dir", "other-port", "other-scheme",
        "second-entry"])
def test_url_allow_list(db, http_base, allowed, path, ok):
    port = http_base.rsplit(":", 1)[1]
    allowed = allowed.format(base=http_base, port=port)
    if ok:
        assert remote(db, http_base + path, allowed)[0] == 100
    else:
        code, msg = db.error("SELECT * FROM read_parquet_typed(%s) AS t(id bigint)",
                             (http_base + path,), settings={"filecrane.allowed_urls": allowed})
        assert code == "42501", msg


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:{port}@evil.invalid/data/small.parquet",
    "http://user:pw@127.0.0.1:{port}/data/small.parquet",
    "http://127.0.0.1.evil.invalid:{port}/data/small.parquet",
], ids=["userinfo-host-swap", "credentials", "host-prefix"])
def test_url_tricks_are_refused(db, http_base, url):
    port = http_base.rsplit(":", 1)[1]
    code, msg = db.error("SELECT * FROM read_parquet_typed(%s) AS t(id bigint)",
                         (url.format(port=port),),
                         settings={"filecrane.allowed_urls": f"http://127.0.0.1:{port}/"})
    assert code == "42501", msg
    assert "pw" not in msg


def test_remote_reads_are_off_by_default(db, http_base):
    code, msg = db.error("SELECT * FROM read_parquet_typed(%s) AS t(id bigint)",
                         (f"{http_base}/data/small.parquet",))
    assert (code, msg.split(": ", 1)[1].strip()) == ("42501", "remote Parquet access is disabled")


def test_server_without_ranges_and_flaky_server(db, http_base):
    # ranges ignored: the reader skips the prefix of the whole body
    assert remote(db, f"{http_base}/norange/big.parquet", "*")[0] == 200000
    # two 503 answers then success, for every request
    Handler.hits.clear()
    assert remote(db, f"{http_base}/flaky/small.parquet", "*")[0] == 100


def test_answer_beyond_the_footer_cap_fails_cleanly(db, http_base, datadir):
    # A server that ignores ranges sends the whole file for the footer's
    # suffix request; past filecrane.max_footer_mb the transfer ends with an
    # error, and the same backend's next remote read works.
    noise = os.path.join(datadir, "noise.parquet")
    if not os.path.exists(noise):
        duckdb(f"COPY (SELECT random() AS r FROM range(400000)) TO '{noise}' (FORMAT parquet)")
        readable_tree(datadir)
    assert os.path.getsize(noise) > (1 << 20) + 65536
    import psycopg2
    conn = db.cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET filecrane.allowed_urls = '*'")
            cur.execute("SET filecrane.max_footer_mb = 1")
            for _ in range(2):
                with pytest.raises(psycopg2.Error) as ei:
                    cur.execute("SELECT count(*) FROM read_parquet_typed(%s) AS t(r float8)",
                                (f"{http_base}/norange/noise.parquet",))
                assert ei.value.pgcode == "54000", ei.value.pgerror
                assert "too large" in ei.value.diag.message_primary
                cur.execute("SELECT count(*), sum(id) FROM read_parquet_typed(%s) AS t(id bigint)",
                            (f"{http_base}/data/small.parquet",))
                assert cur.fetchone() == (100, sum(range(100)))
    finally:
        conn.close()


@pytest.mark.parametrize("mode,code,text", [
    ("denied", "42501", "HTTP status 403, AccessDenied"),
    ("missing", "58P01", "HTTP status 404"),
    ("redirect", "08006", "HTTP status 301"),
])
def test_http_failures(db, http_base, mode, code, text):
    url = f"{http_base}/{mode}/small.parquet?X-Sig=topsecret"
    got, msg = db.error("SELECT * FROM read_parquet_typed(%s) AS t(id bigint)", (url,),
                        settings={"filecrane.allowed_urls": "*"})
    assert got == code, msg
    assert text in msg
    assert "topsecret" not in msg and "?..." in msg


def test_remote_budget(db, http_base):
    code, msg = db.error("SELECT sum(id) FROM read_parquet_typed(%s) AS t(id bigint, twice bigint)",
                         (f"{http_base}/data/big.parquet",),
                         settings={"filecrane.allowed_urls": "*", "filecrane.remote_max_mb": "1"})
    assert code == "54000", msg


# ---- S3 through s3rver ----

@pytest.fixture(scope="module")
def s3(tmp_path_factory, datadir, files):
    d = str(tmp_path_factory.mktemp("s3rver"))
    # a port found free may be taken by a parallel test before the peer
    # binds it: a peer that exits at once is started again on another
    for attempt in range(3):
        port = pgcluster.free_port()
        proc = subprocess.Popen(["node", os.path.join(pgcluster.node_modules(), "s3rver", "bin",
                                                      "s3rver.js"),
                                 "-d", d, "-a", "127.0.0.1", "-p", str(port), "--silent",
                                 "--configure-bucket", "lake"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if proc.poll() is not None and attempt < 2:
                    break
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise
                time.sleep(0.05)
        if proc.poll() is None:
            break
    base = f"http://127.0.0.1:{port}"
    with open(files["small"], "rb") as f:
        small = f.read()
    for key in ["tbl/year=2023/a.parquet", "tbl/year=2024/b.parquet", "tbl/year=2024/_partial.parquet",
                "tbl/notes.txt", "one.parquet"]:
        r = requests.put(f"{base}/lake/{key}", data=small if key.endswith(".parquet") else b"x")
        assert r.status_code == 200, r.text
    yield base
    proc.terminate()
    proc.wait()


S3OPTS = '{{"endpoint": "{ep}", "url_style": "path", "region": "us-east-1"}}'


def test_s3_signed_reads_and_listing(db, s3):
    db.sql("DROP SERVER IF EXISTS s3srv CASCADE")
    db.sql(f"CREATE SERVER s3srv FOREIGN DATA WRAPPER filecrane OPTIONS (endpoint '{s3}', "
           f"url_style 'path')")
    db.sql("CREATE USER MAPPING FOR CURRENT_USER SERVER s3srv OPTIONS "
           "(access_key_id 'S3RVER', secret_access_key 'S3RVER')")
    allowed = {"filecrane.allowed_urls": f"s3://lake/, {s3}/"}
    q = "SELECT count(*), sum(id) FROM read_parquet_typed(%s, %s) AS t(id bigint)"
    opts = '{"server": "s3srv"}'
    assert db.sql(q, ("s3://lake/one.parquet", opts), settings=allowed)[0] == (100, 4950)
    # a listing keeps .parquet keys and skips _ names; hive values come from the keys
    rows = db.sql("SELECT year, count(*) FROM read_parquet_typed(%s, %s) AS t(id bigint, year int) "
                  "GROUP BY year ORDER BY year", ("s3://lake/tbl/", opts), settings=allowed)
    assert rows == [(2023, 100), (2024, 100)]
    # an unknown key is refused by the service (HEAD of the cached footer first)
    db.sql("ALTER USER MAPPING FOR CURRENT_USER SERVER s3srv OPTIONS "
           "(SET access_key_id 'NOPE')")
    code, msg = db.error(q, ("s3://lake/one.parquet", opts), settings=allowed)
    assert code == "42501", msg
    assert "S3RVER" not in msg


SIGN_JS = r'''
const aws4 = require('aws4');
const req = JSON.parse(process.argv[1]);
const signed = aws4.sign({host: req.host, path: req.path, method: req.method, service: 's3',
  region: req.region, headers: {'X-Amz-Date': req.date,
  'X-Amz-Content-Sha256': req.sha, 'X-Amz-Security-Token': req.token}, signQuery: false},
  {accessKeyId: 'AKID', secretAccessKey: 'SECRET', sessionToken: req.token});
process.stdout.write(signed.headers.Authorization);
'''


def test_s3_signature_matches_an_independent_signer(db, http_base):
    # the loopback server plays S3; aws4 (npm) recomputes the signature
    Handler.log.clear()
    Handler.headers_seen = []
    orig = Handler._serve

    def capture(self, body):
        Handler.headers_seen.append((self.command, self.path, dict(self.headers)))
        return orig(self, body)

    Handler._serve = capture
    try:
        opts = ('{"endpoint": "%s", "url_style": "path", "region": "eu-west-3"}' % http_base)
        db.sql("DROP SERVER IF EXISTS fake CASCADE")
        db.sql(f"CREATE SERVER fake FOREIGN DATA WRAPPER filecrane OPTIONS (endpoint '{http_base}', "
               f"url_style 'path', region 'eu-west-3')")
        db.sql("CREATE USER MAPPING FOR CURRENT_USER SERVER fake OPTIONS "
               "(access_key_id 'AKID', secret_access_key 'SECRET', session_token 'TOK/EN+=')")
        n = db.sql("SELECT count(*) FROM read_parquet_typed('s3://data/small.parquet', "
                   "'{\"server\": \"fake\"}') AS t(id bigint)",
                   settings={"filecrane.allowed_urls": f"s3://data/, {http_base}/"})
        assert n == [(100,)]
        del opts
    finally:
        Handler._serve = orig
    env = dict(os.environ, NODE_PATH=pgcluster.node_modules())
    assert Handler.headers_seen
    for method, path, h in Handler.headers_seen:
        hdr = {k.lower(): v for k, v in h.items()}
        assert hdr["x-amz-security-token"] == "TOK/EN+="
        req = {"host": hdr["host"], "path": path, "method": method, "region": "eu-west-3",
               "date": hdr["x-amz-date"], "sha": hdr["x-amz-content-sha256"],
               "token": hdr["x-amz-security-token"]}
        want = subprocess.run(["node", "-e", SIGN_JS, json.dumps(req)], capture_output=True,
                              text=True, env=env, check=True).stdout
        assert hdr["authorization"] == want


def test_s3_endpoint_must_be_allowed(db, s3):
    code, msg = db.error("SELECT * FROM read_parquet_typed(%s, %s) AS t(id bigint)",
                         ("s3://lake/one.parquet", S3OPTS.format(ep=s3)),
                         settings={"filecrane.allowed_urls": "s3://lake/"})
    assert code == "42501", msg


def test_named_credential_from_bucketlink(db, s3):
    if not db.sql("SELECT 1 FROM pg_available_extensions WHERE name = 'bucketlink'"):
        pgcluster.missing_dependency("bucketlink is not part of this build")
    db.sql("CREATE EXTENSION IF NOT EXISTS bucketlink")
    db.sql("SELECT bucketlink_credential_register('lakecred', 's3', %s::jsonb)",
           (json.dumps({"access_key_id": "S3RVER", "secret_access_key": "S3RVER",
                        "endpoint": s3, "region": "us-east-1"}),))
    allowed = {"filecrane.allowed_urls": f"s3://lake/, {s3}/"}
    rows = db.sql("SELECT count(*) FROM read_parquet_typed('s3://lake/one.parquet', "
                  "'{\"credential\": \"lakecred\", \"url_style\": \"path\"}') AS t(id bigint)",
                  settings=allowed)
    assert rows == [(100,)]
    # an explicit option wins over the credential's value
    code, msg = db.error("SELECT count(*) FROM read_parquet_typed('s3://lake/one.parquet', "
                         "'{\"credential\": \"lakecred\", \"endpoint\": \"http://127.0.0.1:1\"}') "
                         "AS t(id bigint)", settings=allowed)
    assert code == "42501", msg      # that endpoint is not allowed
