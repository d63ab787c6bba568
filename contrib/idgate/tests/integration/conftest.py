"""Fixtures for idgate: a preloaded cluster with the extension, a test CA,
SMTP peers (aiosmtpd) in several shapes and a local HTTP server."""
import datetime
import http.server
import ipaddress
import json
import os
import socket
import ssl
import tempfile
import threading

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from pgcluster import Cluster, free_port


# -- test PKI -------------------------------------------------------------

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn="idgate test CA"):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                           critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


@pytest.fixture(scope="session")
def pki():
    """A CA, and a server certificate it issued for 127.0.0.1 / localhost."""
    d = tempfile.mkdtemp(prefix="idgate-pki-")
    os.chmod(d, 0o755)
    ca_key, ca = make_ca()
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name("localhost")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {"ca": os.path.join(d, "ca.pem"), "cert": os.path.join(d, "server.pem"),
             "key": os.path.join(d, "server.key")}
    with open(paths["ca"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["cert"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    for p in paths.values():
        os.chmod(p, 0o644)
    return paths


def server_context(pki):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(pki["cert"], pki["key"])
    return ctx


# -- the cluster ------------------------------------------------------------

@pytest.fixture
def idgate_cluster(make_cluster, pki):
    def _make(conf=None, create=True):
        settings = {"idgate.ssl_ca_file": pki["ca"]}
        settings.update(conf or {})
        c = make_cluster(preload=["idgate"], conf=settings)
        if create:
            c.sql("CREATE EXTENSION idgate CASCADE")
        return c
    return _make


@pytest.fixture
def cluster(idgate_cluster):
    return idgate_cluster()


@pytest.fixture(scope="module")
def shared_cluster(stage, pki):
    """One cluster for a module's table of checks that change nothing."""
    c = Cluster(stage, ["idgate"], {"idgate.ssl_ca_file": pki["ca"]}).init().start()
    c.sql("CREATE EXTENSION idgate CASCADE")
    yield c
    c.destroy()


# -- SMTP peers -------------------------------------------------------------

class Sink:
    def __init__(self):
        self.messages = []   # (envelope, tls in use, login or None)

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope, session.ssl is not None,
                              getattr(session, "login_data", None)))
        return "250 OK"


class SmtpPeer:
    def __init__(self, controller, sink, port):
        self.controller, self.sink, self.port = controller, sink, port

    @property
    def messages(self):
        return self.sink.messages


@pytest.fixture
def smtp_server(pki):
    """Factory: smtp_server(starttls=False, implicit_tls=False, auth=None,
    auth_require_tls=True). auth is a (user, password) pair to accept."""
    peers = []

    def _make(starttls=False, implicit_tls=False, auth=None, auth_require_tls=True):
        sink = Sink()
        port = free_port()
        kwargs = {}
        if starttls:
            kwargs["tls_context"] = server_context(pki)
        if implicit_tls:
            kwargs["ssl_context"] = server_context(pki)
        if auth:
            def authenticator(server, session, envelope, mechanism, data):
                ok = (data.login, data.password) == (auth[0].encode(), auth[1].encode())
                return AuthResult(success=ok)
            kwargs["authenticator"] = authenticator
            kwargs["auth_required"] = True
            kwargs["auth_require_tls"] = auth_require_tls
        ctl = Controller(sink, hostname="127.0.0.1", port=port, ready_timeout=10, **kwargs)
        ctl.start()
        peer = SmtpPeer(ctl, sink, port)
        peers.append(peer)
        return peer

    yield _make
    for p in peers:
        p.controller.stop()


@pytest.fixture
def dropping_server():
    """A TCP port that accepts connections and closes them at once."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    stop = threading.Event()

    def loop():
        srv.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except (socket.timeout, OSError):
                continue
            conn.close()

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    yield srv.getsockname()[1]
    stop.set()
    t.join()
    srv.close()


@pytest.fixture
def silent_server():
    """A TCP port that accepts connections and never says anything."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    yield srv.getsockname()[1]
    srv.close()


# -- HTTP peer --------------------------------------------------------------

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path.startswith("/size/"):
            self._send(200, b"a" * int(path[6:]))
        elif path == "/missing":
            self._send(404, b"no such thing")
        elif path == "/redirect":
            self._send(302, b"moved", [("Location", "/echo")])
        elif path == "/latin1":
            self._send(200, b"caf\xe9")
        elif path == "/nul":
            self._send(200, b"a\x00b")
        else:
            self._send(200, json.dumps({
                "method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace")}).encode())

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


@pytest.fixture
def http_server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()
