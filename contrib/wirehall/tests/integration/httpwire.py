"""Raw HTTP/1.1 on loopback for the gateway tests: exact request bytes out,
parsed responses back, and whether the server kept the connection."""
import socket

from pgcluster import Cluster, free_port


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


def worker_pid(c):
    rows = c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'wirehall'")
    return rows[0][0] if rows else None
