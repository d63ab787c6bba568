"""HTTPS on the gateway port with real clients: protocol versions, ALPN,
cleartext sent to the TLS port, handshakes that never finish, and reloads
that replace, break, drop and restore the TLS configuration without the
worker ever dying."""
import re
import select
import socket
import ssl
import subprocess
import time

import psycopg2
import pytest

from pgcluster import Cluster, free_port, staged_install
from tlsfixture import copy_key, make_tls_files

CLEARTEXT_ANSWER = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 60\r\nConnection: close\r\n\r\n"
                    b"{\"error\": \"this server speaks HTTPS: use an https:// URL\"}\r\n")
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
NOT_RELOADED = ("wirehall: TLS configuration was not reloaded; "
                "new connections stay TLS with the previous certificate")


@pytest.fixture(scope="module")
def files():
    f = make_tls_files()
    yield f
    f.cleanup()


def tls_conf(files, **extra):
    conf = {"wirehall.listen_address": "127.0.0.1", "wirehall.port": free_port(),
            "wirehall.ssl": True, "wirehall.ssl_cert_file": files.cert,
            "wirehall.ssl_key_file": files.key, "wirehall.keepalive_timeout": 3600,
            # short enough to wait out, long enough that a loaded machine
            # finishes every real handshake within it
            "wirehall.ssl_handshake_timeout": 5,
            "wirehall.rpc_schemas": "public", "wirehall.default_role": "web"}
    conf.update(extra)
    return conf


class Server:
    """A preloaded cluster serving HTTPS, and the clients that talk to it."""

    def __init__(self, cluster, files, port):
        self.c = cluster
        self.files = files
        self.port = port
        self.c.wait_for_log(r"wirehall: HTTPS server listening on 127\.0\.0\.1:%d" % self.port)

    def worker_pid(self):
        rows = self.c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'wirehall'")
        return rows[0][0] if rows else None

    def reload(self, conf, expect):
        """Applies settings, reloads, and waits for a line written after it."""
        mark = len(self.c.log_text())
        self.c.set_conf(conf)
        self.c.reload()
        deadline = time.monotonic() + 30
        while expect not in self.c.log_text()[mark:]:
            assert time.monotonic() < deadline, f"never logged {expect!r}:\n" + self.c.log_text()[mark:]
            time.sleep(0.1)
        return self.c.log_text()[mark:]

    def tls_context(self, alpn=None, version=None):
        ctx = ssl.create_default_context(cafile=self.files.ca)
        if version is not None:
            ctx.minimum_version = ctx.maximum_version = version
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    def tls_socket(self, rcvbuf=None, **kw):
        raw = socket.socket()
        raw.settimeout(30)
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.connect(("127.0.0.1", self.port))
        return self.tls_context(**kw).wrap_socket(raw, server_hostname="127.0.0.1")

    def exchange(self, s, data=REQUEST):
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out

    def common_name(self):
        with self.tls_socket() as s:
            return dict(x[0] for x in s.getpeercert()["subject"])["commonName"]


@pytest.fixture(scope="module")
def server(files):
    # its reloads wait for one worker's log line before the next handshake
    conf = tls_conf(files, **{"wirehall.workers": 1})
    c = Cluster(staged_install(), ("wirehall",), conf).init().start()
    try:
        c.sql("CREATE ROLE web")
        c.sql("CREATE FUNCTION big(n int) RETURNS text LANGUAGE sql AS $$ SELECT repeat('z', n) $$")
        c.sql("GRANT EXECUTE ON FUNCTION big(int) TO web")
        yield Server(c, files, conf["wirehall.port"])
    finally:
        c.destroy()


def run(*args, stdin=b""):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=60)


# -- real clients ------------------------------------------------------------

@pytest.mark.parametrize("flags, version", [
    (["--tlsv1.2", "--tls-max", "1.2"], "TLSv1.2"),
    (["--tlsv1.3"], "TLSv1.3"),
])
def test_curl_speaks_each_protocol_version(server, flags, version):
    r = run("curl", "-sv", "--cacert", server.files.ca, *flags,
            f"https://127.0.0.1:{server.port}/", "-o", "/dev/null", "-w", "%{http_code}")
    err = r.stderr.decode()
    assert re.search(r"SSL connection using %s" % re.escape(version), err), err
    assert re.fullmatch(rb"[1-5]\d\d", r.stdout), err


@pytest.mark.parametrize("offered, selected", [
    (["http/1.1"], "http/1.1"),
    (["h2", "http/1.1"], "http/1.1"),
    (["h2"], None),          # the HTTP port offers only HTTP/1.1; no ALPN answer
    (None, None),
])
def test_alpn_on_the_http_port(server, offered, selected):
    with server.tls_socket(alpn=offered) as s:
        assert s.selected_alpn_protocol() == selected
        assert server.exchange(s).startswith(b"HTTP/1.1 ")


@pytest.mark.parametrize("args, shown", [
    (["-alpn", "h2"], "No ALPN negotiated"),
    (["-alpn", "http/1.1"], "ALPN protocol: http/1.1"),
    # OpenSSL 3.0 has no ML-KEM: the default groups fell back to X25519 first
    (["-tls1_3"], "Server Temp Key: X25519"),
    (["-tls1_2", "-groups", "P-256"], "Server Temp Key: ECDH, prime256v1"),
])
def test_openssl_s_client(server, args, shown):
    r = run("openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
            "-CAfile", server.files.ca, "-verify_return_error", "-ign_eof", *args,
            stdin=REQUEST)
    out = r.stdout.decode(errors="replace")
    assert shown in out, out + r.stderr.decode(errors="replace")
    assert "Verify return code: 0 (ok)" in out
    assert "\nHTTP/1.1 " in out


def read_response(s, buf=b""):
    """One response off a kept-alive connection: (status line, rest of the buffer)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, "closed before a whole response"
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(buf) < length:
        chunk = s.recv(65536)
        assert chunk, "closed inside a body"
        buf += chunk
    return head.split(b"\r\n", 1)[0], buf[length:]


def keep_alive(body=b""):
    return (b"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
            % len(body) + body)


@pytest.mark.parametrize("writes", [
    [(keep_alive(), 1), (keep_alive(), 1)],             # one after the other
    [(keep_alive() * 3, 3)],                            # pipelined in one record
    # one record larger than the first read buffer: its rest waits decrypted
    # inside OpenSSL, where no socket event would announce it
    [(keep_alive(b"x" * 12000), 1), (keep_alive(), 1)],
    [(keep_alive(b"x" * 200000), 1), (keep_alive(), 1)],
], ids=["sequential", "pipelined", "record-beyond-buffer", "large-body"])
def test_requests_on_one_tls_connection(server, writes):
    with server.tls_socket() as s:
        buf = b""
        for data, answers in writes:
            s.sendall(data)
            for _ in range(answers):
                line, buf = read_response(s, buf)
                assert line.startswith(b"HTTP/1.1 ")


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                         ids=["TLSv1.2", "TLSv1.3"])
def test_large_answer_to_a_slow_reader(server, version):
    """A small receive window makes the server's TLS writes stop half way
    and resume when the socket drains."""
    body = b'{"n": 3000000}'
    with server.tls_socket(rcvbuf=4096, version=version) as s:
        s.sendall(b"POST /rpc/big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        s.sendall(keep_alive())     # answered after the large one, on the same connection
        line, rest = read_response(s)
        assert line == b"HTTP/1.1 200 OK"
        line, rest = read_response(s, rest)
        assert line.startswith(b"HTTP/1.1 ")


def test_expect_continue_over_tls(server):
    r = run("curl", "-sv", "--cacert", server.files.ca, "-H", "Expect: 100-continue",
            "--data-binary", "@-", f"https://127.0.0.1:{server.port}/nowhere",
            "-o", "/dev/null", "-w", "%{http_code}", stdin=b"y" * 5000)
    err = r.stderr.decode()
    assert "< HTTP/1.1 100 Continue" in err, err
    assert re.fullmatch(rb"[2-5]\d\d", r.stdout), err


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                         ids=["TLSv1.2", "TLSv1.3"])
def test_refused_body_streamed_over_tls(server, version):
    """A client streaming a body the server refuses before reading it reads
    the whole refusal and then the server's close notification, while its
    own sending runs to the end instead of into a reset."""
    out = (b"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
           % (17 * 1024 * 1024) + b"y" * (2 * 1024 * 1024))
    got, sent, eof = b"", 0, False
    with server.tls_socket(version=version) as s:
        s.setblocking(False)
        # one thread writing and reading as each becomes possible: an SSL
        # connection must not be driven from two threads at once
        while not eof or sent < len(out):
            readable, writable, _ = select.select(
                [] if eof else [s], [s] if sent < len(out) else [], [], 30)
            assert readable or writable or s.pending(), "neither reading nor writing progresses"
            if writable:
                try:
                    sent += s.send(out[sent:sent + 65536])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
            if readable or (not eof and s.pending()):
                try:
                    chunk = s.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                eof = chunk == b""
                got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 ")
    assert b"\r\nConnection: close" in head
    assert body == b'{"error": "request body exceeds wirehall.max_body_size (16384 kB)"}'


# -- bytes that are not TLS --------------------------------------------------

@pytest.mark.parametrize("first_bytes, answer", [
    (REQUEST, CLEARTEXT_ANSWER),          # an http:// URL aimed at the TLS port
    (b"\x00\x01\x02\x03", b""),           # not a letter: closed without a word
    (b"get / HTTP/1.1\r\n\r\n", b""),     # methods are upper case; this is noise
], ids=["request-line", "nul", "lower-case"])
def test_cleartext_on_the_tls_port(server, first_bytes, answer):
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        assert server.exchange(s, first_bytes) == answer


def test_curl_http_url_to_tls_port_reads_the_hint(server):
    r = run("curl", "-s", f"http://127.0.0.1:{server.port}/", "-w", "\n%{http_code}")
    body, status = r.stdout.rsplit(b"\n", 1)
    assert status == b"400"
    assert b"use an https:// URL" in body


@pytest.mark.parametrize("sent", [
    b"",                          # connects and says nothing
    b"\x16\x03\x01\x02\x00",      # a record header, then the hello never comes
], ids=["silent", "half-hello"])
def test_unfinished_handshake_is_closed(server, sent):
    """keepalive_timeout is an hour; the five-second handshake deadline ends it."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        assert server.exchange(s, sent) == b""
    # the worker serves on, unharmed
    with server.tls_socket() as t:
        assert server.exchange(t).startswith(b"HTTP/1.1 ")


# -- reloads -----------------------------------------------------------------

def broken_reloads(files):
    locked = files.locked_key
    loose = copy_key(files, files.key, 0o640)
    return [
        ({"wirehall.ssl_cert_file": "/nonexistent/server.crt"},
         ['could not load TLS certificate file "/nonexistent/server.crt": ']),
        # empty means the server's own ssl_cert_file, which this cluster lacks
        ({"wirehall.ssl_cert_file": "", "wirehall.ssl_key_file": ""},
         ['could not load TLS certificate file "server.crt": ']),
        ({"wirehall.ssl_key_file": loose},
         ['private key file "%s" has group or world access' % loose,
          'wirehall: TLS private key file "%s" is not usable (see the previous message)' % loose]),
        ({"wirehall.ssl_key_file": locked},
         ['could not load TLS private key file "%s": ' % locked,
          "Keys protected by a passphrase are not supported."]),
        ({"wirehall.ssl_key_file": files.key2},
         ['wirehall: TLS private key "%s" does not match certificate "%s": key values mismatch'
          % (files.key2, files.cert)]),
        ({"wirehall.ssl_key_file": files.ec_key},
         ['wirehall: TLS private key "%s" does not match certificate "%s": different key types'
          % (files.ec_key, files.cert)]),
        ({"wirehall.ssl_key_file": "/nonexistent/server.key"},
         ['could not access private key file "/nonexistent/server.key"',
          'wirehall: TLS private key file "/nonexistent/server.key" is not usable']),
        ({"wirehall.ssl_ciphers": "NO-SUCH-CIPHER"},
         ['could not set wirehall.ssl_ciphers "NO-SUCH-CIPHER": ']),
        # only the shipped default may fall back; a chosen value must work as written
        ({"wirehall.ssl_groups": "X25519MLKEM768"},
         ['could not set wirehall.ssl_groups "X25519MLKEM768": ']),
    ]


def good(files):
    return {"wirehall.ssl": True, "wirehall.ssl_cert_file": files.cert,
            "wirehall.ssl_key_file": files.key, "wirehall.ssl_ciphers": "HIGH:!aNULL",
            "wirehall.ssl_groups": "X25519MLKEM768:X25519:prime256v1",
            "wirehall.ssl_min_protocol_version": "TLSv1.2"}


def test_broken_reloads_keep_the_previous_certificate(server, files):
    pid = server.worker_pid()
    for change, messages in broken_reloads(files):
        logged = server.reload({**good(files), **change}, NOT_RELOADED)
        for m in messages:
            assert m in logged, (change, logged)
        assert "WARNING:  " in logged
        assert server.common_name() == "server", change
    assert server.worker_pid() == pid


def test_reload_replaces_certificate_for_new_connections_only(server, files):
    pid = server.worker_pid()
    before = server.tls_socket()
    try:
        server.reload({**good(files), "wirehall.ssl_cert_file": files.cert2,
                       "wirehall.ssl_key_file": files.key2}, "configuration reloaded")
        assert server.common_name() == "second"
        assert server.exchange(before).startswith(b"HTTP/1.1 ")
    finally:
        before.close()
        server.reload(good(files), "configuration reloaded")
    assert server.common_name() == "server"
    assert server.worker_pid() == pid


def test_minimum_protocol_version(server, files):
    server.reload({**good(files), "wirehall.ssl_min_protocol_version": "TLSv1.3"},
                  "configuration reloaded")
    try:
        with pytest.raises(ssl.SSLError):
            server.tls_socket(version=ssl.TLSVersion.TLSv1_2)
        with server.tls_socket(version=ssl.TLSVersion.TLSv1_3) as s:
            assert s.version() == "TLSv1.3"
    finally:
        server.reload(good(files), "configuration reloaded")


def test_ssl_off_and_on_by_reload(server, files):
    established = server.tls_socket()
    try:
        server.reload({"wirehall.ssl": False}, "wirehall: TLS disabled for new connections")
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
            assert server.exchange(s).startswith(b"HTTP/1.1 ")
        # accepted while TLS was on, so it stays TLS
        assert server.exchange(established).startswith(b"HTTP/1.1 ")
    finally:
        established.close()
        server.reload(good(files), "wirehall: TLS enabled for new connections")
    assert server.common_name() == "server"


# -- settings and start ------------------------------------------------------

# which TLS settings a role without pg_read_all_settings may read: the
# file names, cipher and group lists stay with the administrators
SETTINGS = [
    ("wirehall.ssl", True),
    ("wirehall.ssl_cert_file", False),
    ("wirehall.ssl_key_file", False),
    ("wirehall.ssl_min_protocol_version", True),
    ("wirehall.ssl_ciphers", False),
    ("wirehall.ssl_groups", False),
    ("wirehall.ssl_handshake_timeout", True),
]


def test_settings_hidden_from_other_roles(make_cluster):
    c = make_cluster(preload=("wirehall",),
                     conf={"wirehall.listen_address": "127.0.0.1", "wirehall.port": free_port()})
    c.sql("CREATE ROLE plain LOGIN")
    conn = c.connect(user="plain")
    with conn.cursor() as cur:
        for name, public in SETTINGS:
            if public:
                cur.execute(f"SHOW {name}")
            else:
                with pytest.raises(psycopg2.errors.InsufficientPrivilege):
                    cur.execute(f"SHOW {name}")
    conn.close()


def test_unusable_configuration_at_start_is_fatal(make_cluster, files):
    c = make_cluster(preload=("wirehall",), conf=tls_conf(
        files, **{"wirehall.ssl_cert_file": "", "ssl_cert_file": ""}))
    c.wait_for_log(r"FATAL:  wirehall: wirehall\.ssl is on but no certificate or key file "
                   r"is configured")
    assert "server listening" not in c.log_text()
