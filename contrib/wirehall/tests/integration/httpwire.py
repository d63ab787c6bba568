"""Raw HTTP/1.1 on loopback for the gateway tests: exact request bytes out,
parsed responses back, and whether the server kept the connection."""
import contextlib
import http.client
import json
import os
import socket
import threading
import time

from pgcluster import Cluster, free_port

HERE = os.path.dirname(os.path.abspath(__file__))


class Response:
    def __init__(self, status, headers, body, head):
        self.status = status
        self.headers = headers      # list of (lower-case name, value) in order
        self.body = body
        self.head = head            # raw head bytes, status line included

    def header(self, name):
        vals = [v for n, v in self.headers if n == name.lower()]
        return vals[-1] if vals else None

    def all(self, name):
        return [v for n, v in self.headers if n == name.lower()]


class Conn:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the server")
        self.buf += chunk

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def read_response(self, head_request=False):
        head = self.read_head()
        lines = head[:-4].split(b"\r\n")
        status = int(lines[0].split(b" ")[1])
        headers = []
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name.strip().lower(), value.strip()))
        resp = Response(status, headers, b"", head)
        length = resp.header("content-length")
        if length is not None and not head_request:
            n = int(length)
            while len(self.buf) < n:
                self._fill()
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        return resp

    def closed_by_server(self, timeout=10):
        """True when the server closes without sending anything more."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        if data:
            self.buf += data
            return False
        return True

    def close(self):
        self.sock.close()


class Sender(threading.Thread):
    """Sends bytes on a connection while the caller's thread reads from it,
    as a client does that streams a body without waiting for an answer. A
    server that answers before the body is in may end the connection while
    the body is still going out: that ends the sending, not the test."""

    def __init__(self, conn, data):
        super().__init__(daemon=True)
        self.conn, self.data = conn, data
        self.error = None
        self.start()

    def run(self):
        try:
            self.conn.sock.sendall(self.data)
        except OSError as e:
            self.error = e

    def finish(self, timeout=60):
        """Waits for the sending to end; returns the connection error that
        ended it, or None when every byte went out."""
        self.join(timeout)
        assert not self.is_alive(), "still sending"
        assert self.error is None or isinstance(self.error, ConnectionError), self.error
        return self.error


def request(port, raw, head_request=False):
    """Sends raw bytes on a fresh connection and reads one response."""
    c = Conn(port)
    try:
        c.send(raw)
        return c.read_response(head_request)
    finally:
        c.close()


def still_open(conn):
    """Whether the connection serves one more request."""
    try:
        conn.send(b"OPTIONS / HTTP/1.1\r\nHost: t\r\n\r\n")
        return conn.read_response().status == 204
    except (EOFError, ConnectionError, socket.timeout):
        return False


def gateway(stage, conf=None):
    """A started cluster with the gateway preloaded on a free loopback port."""
    port = free_port()
    settings = {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1"}
    settings.update(conf or {})
    c = Cluster(stage, ("wirehall",), settings).init().start()
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    return c


def started_gateway(make_cluster, conf=None):
    """Like gateway(), through the make_cluster fixture: torn down with the
    test, its server log shown when the test fails."""
    port = free_port()
    settings = {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1"}
    settings.update(conf or {})
    c = make_cluster(preload=("wirehall",), conf=settings)
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    return c


def worker_pids_now(c):
    return [r[0] for r in c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'wirehall'")]


WHOAMI = b"POST /rpc/whoami HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" \
         b"Content-Length: 2\r\n\r\n{}"


def worker_pids(c, n, timeout=30):
    """The workers' process ids once all n have connected to their database."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'wirehall' "
                     "AND datname IS NOT NULL")
        if len(rows) == n:
            return sorted(r[0] for r in rows)
        time.sleep(0.1)
    raise AssertionError(f"{n} workers did not start: {rows}")


def worker_pid(c):
    return next(iter(worker_pids_now(c)), None)


# A request that keeps its worker busy until the test lets it go, however
# slow the machine: it waits for an advisory lock the test holds.
NAP_FUNCTION = ("CREATE FUNCTION nap() RETURNS int LANGUAGE sql "
                "AS 'SELECT pg_advisory_xact_lock(4711); SELECT pg_backend_pid()'")


class Napping:
    """Worker pid, answering on the keep-alive connection conn, held busy by
    a call of nap() (NAP_FUNCTION) until release()."""

    def __init__(self, c, pid, conn):
        self.c, self.pid, self.conn = c, pid, conn
        self.lock = c.connect()
        self.lock.cursor().execute("SELECT pg_advisory_lock(4711)")
        conn.send(b"POST /rpc/nap HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 2\r\n\r\n{}")
        deadline = time.monotonic() + 30
        while not self.waiting():
            assert time.monotonic() < deadline, f"worker {pid} never took up the request"
            time.sleep(0.05)

    def waiting(self):
        return bool(self.c.sql("SELECT 1 FROM pg_stat_activity WHERE pid = %s "
                               "AND wait_event_type = 'Lock' AND wait_event = 'advisory'",
                               (self.pid,)))

    def release(self):
        """Lets the worker go and reads the nap's answer (the connection stays open)."""
        assert self.waiting(), "the busy worker stopped waiting before it was let go"
        self.lock.cursor().execute("SELECT pg_advisory_unlock(4711)")
        self.lock.close()
        r = self.conn.read_response()
        assert r.status == 200, r.body


def rest_conf(secret):
    """Settings of the data API tests: the api schema, anon by default, and
    HS256 tokens signed with secret that may ask for authenticated."""
    return {
        "wirehall.rest_schemas": "api",
        "wirehall.default_role": "anon",
        "wirehall.allowed_roles": "authenticated",
        "wirehall.jwt_secret": secret,
        "wirehall.jwt_roles": "authenticated, anon",
    }


@contextlib.contextmanager
def fixture_gateway(stage, conf, fixture):
    """gateway() with the SQL file fixture (next to the tests) loaded."""
    c = gateway(stage, conf)
    try:
        with open(os.path.join(HERE, fixture)) as f:
            c.sql(f.read())
        yield c
    finally:
        c.destroy()


def hs256_token(secret, sub, role="authenticated"):
    import jwt
    # tokens made when a module is collected must outlive a long session
    return jwt.encode({"sub": sub, "role": role, "exp": int(time.time()) + 86400}, secret,
                      algorithm="HS256")


def call(c, method, target, headers=None, body=None):
    """One request through http.client: (status, lower-cased headers, body
    bytes). A body that is not bytes or text goes as JSON, with
    application/json unless the headers say otherwise (None leaves a header
    out)."""
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    hdrs.update(headers or {})
    hdrs = {k: v for k, v in hdrs.items() if v is not None}
    if body is not None and not isinstance(body, (bytes, str)):
        body = json.dumps(body)
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
    try:
        conn.request(method, target, body=body, headers=hdrs)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


NULL = object()


def err(code, message=None, details=None, hint=None):
    """Matches a data API error body: its code, and the other members when
    given (NULL for a member that must be JSON null)."""
    def check(b):
        assert b["code"] == code, b
        assert list(b) == ["code", "details", "hint", "message"]
        for k, v in (("message", message), ("details", details), ("hint", hint)):
            if v is NULL:
                assert b[k] is None, (k, b)
            elif v is not None:
                assert b[k] == v, (k, b)
    return check


def reload_everywhere(c, change):
    """Runs change() (which edits the configuration), reloads, and waits
    until every worker has reread it."""
    mark = "wirehall: configuration reloaded"
    seen = c.log_text().count(mark)
    workers = max(1, len(worker_pids_now(c)))
    change()
    c.reload()
    deadline = time.monotonic() + 30
    while c.log_text().count(mark) < seen + workers:
        assert time.monotonic() < deadline, "the worker never reloaded its settings"
        time.sleep(0.05)


def reconfigure(c, settings):
    """Changes settings and waits until every worker has reread them."""
    reload_everywhere(c, lambda: c.set_conf(settings))
