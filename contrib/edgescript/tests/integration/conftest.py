"""Fixtures of edgescript's integration tests: a cluster with the language
installed, a way to run a JavaScript body in it, and local HTTP peers."""
import http.server
import itertools
import json
import threading
import time

import pytest


@pytest.fixture(scope="module")
def js_cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION edgescript")
    yield c
    c.destroy()


_names = itertools.count(1)


class JsRunner:
    """Runs JavaScript bodies as functions of a cluster, one connection."""

    def __init__(self, cluster):
        self.conn = cluster.connect()
        self.n = 0

    def setting(self, name, value):
        with self.conn.cursor() as cur:
            cur.execute("SELECT set_config(%s, %s, false)", (name, str(value)))

    def run(self, body, returns="jsonb"):
        """Creates a function with the body, calls it and returns
        (result, None) or (None, (sqlstate, message))."""
        import psycopg2
        name = f"js_run_{next(_names)}"
        with self.conn.cursor() as cur:
            cur.execute(f"CREATE FUNCTION {name}() RETURNS {returns} LANGUAGE js AS %s", (body,))
            try:
                cur.execute(f"SELECT {name}()")
                return cur.fetchone()[0], None
            except psycopg2.Error as e:
                return None, (e.pgcode, e.diag.message_primary)

    def close(self):
        self.conn.close()


@pytest.fixture
def js(js_cluster):
    r = JsRunner(js_cluster)
    yield r
    r.close()


class Peer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def start_peer(handler_cls):
    srv = Peer(("127.0.0.1", 0), handler_cls)
    srv.seen = []
    handler_cls.server_ref = srv
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    return srv


@pytest.fixture
def peer():
    """A local HTTP server whose answers the request path chooses:
    /status/<n>, /redirect/<code>?to=<url>, /bytes/<n>, /sleep/<ms>,
    /chain/<n>; every request it sees is recorded (method, path, headers,
    body)."""
    made = []

    def make():
        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _answer(self):
                n = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(n) if n else b""
                self.server.seen.append({"method": self.command, "path": self.path,
                                         "headers": {k.lower(): v for k, v in self.headers.items()},
                                         "body": body})
                parts = self.path.split("?", 1)
                path = parts[0].strip("/").split("/")
                query = dict(p.split("=", 1) for p in parts[1].split("&")) if len(parts) > 1 else {}
                kind = path[0]
                if kind == "redirect":
                    from urllib.parse import unquote
                    self.send_response(int(path[1]))
                    self.send_header("Location", unquote(query["to"]))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if kind == "chain":
                    left = int(path[1])
                    if left > 0:
                        self.send_response(302)
                        self.send_header("Location", f"/chain/{left - 1}")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    out = b"end"
                elif kind == "bytes":
                    out = b"x" * int(path[1])
                elif kind == "sleep":
                    time.sleep(int(path[1]) / 1000)
                    out = b"slept"
                elif kind == "status":
                    code = int(path[1])
                    self.send_response(code)
                    self.send_header("X-Multi", "a")
                    self.send_header("X-Multi", "b")
                    self.send_header("Set-Cookie", "s=1")
                    self.send_header("Set-Cookie", "t=2")
                    if code in (204, 304):
                        self.end_headers()
                        return
                    out = json.dumps({"method": self.command, "body": body.decode("latin-1")}).encode()
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(out)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(out)
                    return
                else:
                    out = b"?"
                self.send_response(200)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(out)

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = _answer

        srv = start_peer(H)
        srv.base = f"http://127.0.0.1:{srv.server_address[1]}"
        made.append(srv)
        return srv

    yield make
    for s in made:
        s.shutdown()
        s.server_close()
