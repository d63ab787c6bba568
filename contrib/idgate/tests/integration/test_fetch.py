"""idgate_http_fetch against a local HTTP server."""
import json

import psycopg2
import pytest

FETCH = "SELECT status, body FROM idgate_http_fetch(%s, %s, %s, %s, %s)"


def fetch(c, method, url, headers=None, body=None, timeout_ms=None):
    return c.sql(FETCH, (method, url, headers, body, timeout_ms))[0]


def failure(c, *a):
    with pytest.raises(psycopg2.Error) as ei:
        fetch(c, *a)
    return ei.value.pgcode, ei.value.pgerror


def test_request_and_answers(shared_cluster, http_server):
    c = shared_cluster
    status, body = fetch(c, "POST", http_server + "/echo?x=1",
                         ["X-Trace: abc", None, "Content-Type: application/json"], '{"a": "é"}')
    seen = json.loads(body)
    assert status == 200
    assert seen["method"] == "POST" and seen["path"] == "/echo?x=1"
    assert seen["headers"]["x-trace"] == "abc"
    assert seen["headers"]["user-agent"] == "idgate"
    assert "expect" not in seen["headers"]
    assert seen["body"] == '{"a": "é"}'

    assert json.loads(fetch(c, "DELETE", http_server + "/echo")[1])["method"] == "DELETE"
    assert json.loads(fetch(c, "get", http_server + "/echo")[1])["method"] == "GET"
    assert fetch(c, "HEAD", http_server + "/echo", None, None, 5000) == (200, "")
    # any status is an answer, and redirects are not followed
    assert fetch(c, "GET", http_server + "/missing") == (404, "no such thing")
    assert fetch(c, "GET", http_server + "/redirect") == (302, "moved")


def test_body_limit(shared_cluster, http_server):
    status, body = fetch(shared_cluster, "GET", http_server + "/size/1048576")
    assert status == 200 and len(body) == 1048576
    code, text = failure(shared_cluster, "GET", http_server + "/size/1048577")
    assert code == "54000"
    assert text.startswith(f"ERROR:  HTTP response from {http_server}/size/1048577 exceeds 1 MB")


@pytest.mark.parametrize("path", ["/latin1", "/nul"], ids=["invalid-utf8", "nul-byte"])
def test_body_must_be_valid_text(shared_cluster, http_server, path):
    code, text = failure(shared_cluster, "GET", http_server + path)
    assert code == "22021"


REFUSED = [
    ("header-crlf", ("GET", "http://127.0.0.1:9/", ["X-A: 1\r\nX-B: 2"]), "22023",
     "header must not contain line breaks"),
    ("method-lf", ("GET\n", "http://127.0.0.1:9/"), "22023", "method must not contain line breaks"),
    ("ftp", ("GET", "ftp://127.0.0.1/x"), "22023", "only http and https URLs are allowed"),
    ("file", ("GET", "file:///etc/passwd"), "22023", "only http and https URLs are allowed"),
    ("null-url", ("GET", None), "22004", "method and url are required"),
]


@pytest.mark.parametrize("a,code,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_before_connecting(shared_cluster, a, code, message):
    got, text = failure(shared_cluster, *a)
    assert got == code and message in text


def test_messages_redact_credentials_and_queries(shared_cluster, http_server):
    code, text = failure(shared_cluster, "GET",
                         "http://alice:pw123@127.0.0.1:9/hook?token=t0psecret#frag")
    assert code == "08006"
    assert text.startswith("ERROR:  HTTP request to http://127.0.0.1:9/hook failed: ")
    for secret in ("alice", "pw123", "t0psecret", "frag"):
        assert secret not in text
    code, text = failure(shared_cluster, "GET", http_server + "/size/2000000?sig=abc")
    assert code == "54000" and "sig=abc" not in text


def test_https_with_configured_ca(shared_cluster, pki):
    import http.server
    import ssl
    import threading

    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(pki["cert"], pki["key"])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        port = srv.server_address[1]
        assert fetch(shared_cluster, "GET", f"https://127.0.0.1:{port}/") == (200, "ok")
        assert fetch(shared_cluster, "GET", f"https://localhost:{port}/") == (200, "ok")
    finally:
        srv.shutdown()
        srv.server_close()


def test_cancel_and_timeout_end_a_stalled_transfer(shared_cluster, silent_server):
    url = f"http://127.0.0.1:{silent_server}/"
    conn = shared_cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET statement_timeout = '300ms'")
            with pytest.raises(psycopg2.errors.QueryCanceled):
                cur.execute("SELECT idgate_http_fetch('GET', %s, NULL, NULL, 600000)", (url,))
            cur.execute("RESET statement_timeout")
            with pytest.raises(psycopg2.Error) as ei:
                cur.execute("SELECT idgate_http_fetch('GET', %s, NULL, NULL, 50)", (url,))
            assert ei.value.pgcode == "08006" and "timed out" in ei.value.pgerror.lower()
            with pytest.raises(psycopg2.Error) as ei:
                cur.execute("SELECT idgate_smtp_send(%s, NULL, NULL, 'none', 'a@b.example', NULL,"
                            " 'c@d.example', 's', NULL, 't', 50)", (f"smtp://127.0.0.1:{silent_server}",))
            assert ei.value.pgcode == "08006" and "timed out" in ei.value.pgerror.lower()
    finally:
        conn.close()
