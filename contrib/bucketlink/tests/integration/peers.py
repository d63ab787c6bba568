"""Object stores on loopback for bucketlink's tests: s3rver (S3) and azurite
(Azure Blob) from the npm test peers, and a small Google Cloud Storage
JSON-API stand-in with its OAuth token endpoint, written here."""
import base64
import hashlib
import hmac
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from pgcluster import free_port, node_modules


class NodePeer:
    def __init__(self, name):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix=name + "-")
        self.proc = None

    def _start(self, args):
        self.log = open(os.path.join(self.dir, "peer.log"), "wb")
        self.proc = subprocess.Popen(["node"] + args, stdout=self.log, stderr=subprocess.STDOUT)
        # node peers load slowly on a busy machine; this bounds a hang, not speed
        deadline = time.monotonic() + 240
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("peer did not start:\n" + open(self.log.name).read())
                time.sleep(0.1)

    def destroy(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class S3rver(NodePeer):
    ACCESS_KEY = SECRET_KEY = "S3RVER"

    def __init__(self, bucket):
        super().__init__("s3rver")
        self.bucket = bucket

    def start(self):
        return self._start([os.path.join(node_modules(), "s3rver", "bin", "s3rver.js"),
                            "--directory", os.path.join(self.dir, "data"), "--address", "127.0.0.1",
                            "--port", str(self.port), "--silent", "--configure-bucket", self.bucket])


class Azurite(NodePeer):
    ACCOUNT = "devstoreaccount1"
    KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="

    def __init__(self):
        super().__init__("azurite")

    def start(self):
        return self._start([os.path.join(node_modules(), "azurite", "dist", "src", "blob", "main.js"),
                            "--blobHost", "127.0.0.1", "--blobPort", str(self.port),
                            "--location", self.dir, "--silent", "--skipApiVersionCheck"])

    def sas(self, permissions="rwdlac"):
        """An account shared access signature (version 2019-12-12)."""
        fields = [self.ACCOUNT, permissions, "b", "sco", "", "2035-01-01T00:00:00Z", "",
                  "https,http", "2019-12-12", ""]
        sig = base64.b64encode(hmac.new(base64.b64decode(self.KEY), "\n".join(fields).encode(),
                                        hashlib.sha256).digest()).decode()
        return urllib.parse.urlencode({"sv": "2019-12-12", "ss": "b", "srt": "sco",
                                       "sp": permissions, "se": "2035-01-01T00:00:00Z",
                                       "spr": "https,http", "sig": sig})

    def create_container(self, name):
        import requests
        r = requests.put(f"http://127.0.0.1:{self.port}/{self.ACCOUNT}/{name}?restype=container&"
                         + self.sas(), headers={"x-ms-version": "2019-12-12"})
        assert r.status_code == 201, r.text


class FakeGcs:
    """The Cloud Storage JSON API and the token endpoint, just as bucketlink
    uses them; tokens are issued only for JWTs signed by the test key."""

    def __init__(self):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.email = "loader@test-project.iam.gserviceaccount.com"
        self.objects = {}           # (bucket, name) -> bytes
        self.tokens = set()
        self.token_requests = 0
        self.requests = []          # (method, raw path)
        self.port = free_port()
        self.token_uri = f"http://127.0.0.1:{self.port}/token"
        peer = self

        class H(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def _send(self, code, body=b"", ctype="application/json", extra=()):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def _body(self):
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _authorised(self):
                auth = self.headers.get("Authorization", "")
                return auth.startswith("Bearer ") and auth[7:] in peer.tokens

            def _route(self, method):
                peer.requests.append((method, self.path))
                url = urllib.parse.urlsplit(self.path)
                q = dict(urllib.parse.parse_qsl(url.query))
                if method == "POST" and url.path == "/token":
                    return self._token()
                if url.path.startswith("/redirect"):
                    return self._send(302, extra=[("Location", f"http://127.0.0.1:{peer.port}/elsewhere")])
                if not self._authorised():
                    return self._send(401, b'{"error":"unauthorised"}')
                parts = url.path.split("/")
                if method == "POST" and url.path.startswith("/upload/storage/v1/b/"):
                    bucket = urllib.parse.unquote(parts[5])
                    peer.objects[(bucket, q["name"])] = self._body()
                    return self._send(200, json.dumps({"name": q["name"]}).encode())
                if url.path.startswith("/storage/v1/b/") and len(parts) == 6 and parts[5] == "o":
                    bucket = urllib.parse.unquote(parts[4])
                    prefix = q.get("prefix", "")
                    names = sorted(n for (b, n) in peer.objects if b == bucket and n.startswith(prefix))
                    items = [{"kind": "storage#object", "name": n,
                              "size": str(len(peer.objects[(bucket, n)])),
                              "metadata": {"name": "not-the-object"}}
                             for n in names[:int(q.get("maxResults", 1000))]]
                    return self._send(200, json.dumps({"kind": "storage#objects", "items": items}).encode())
                if url.path.startswith("/storage/v1/b/") and len(parts) == 7 and parts[5] == "o":
                    key = (urllib.parse.unquote(parts[4]), urllib.parse.unquote(parts[6]))
                    if key not in peer.objects:
                        return self._send(404, b'{"error":"not found"}')
                    if method == "DELETE":
                        del peer.objects[key]
                        return self._send(204)
                    if q.get("alt") == "media":
                        return self._send(200, peer.objects[key], "application/octet-stream")
                return self._send(400, b'{"error":"bad request"}')

            def _token(self):
                peer.token_requests += 1
                form = dict(urllib.parse.parse_qsl(self._body().decode()))
                assert form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer"
                jwt = form["assertion"]
                h, c, s = jwt.split(".")
                pad = lambda x: x + "=" * (-len(x) % 4)  # noqa: E731
                try:
                    peer.key.public_key().verify(base64.urlsafe_b64decode(pad(s)), f"{h}.{c}".encode(),
                                                 padding.PKCS1v15(), hashes.SHA256())
                except Exception:
                    return self._send(400, b'{"error":"invalid_grant"}')
                claims = json.loads(base64.urlsafe_b64decode(pad(c)))
                if claims["iss"] != peer.email or claims["aud"] != peer.token_uri or \
                        claims["exp"] - claims["iat"] != 3600:
                    return self._send(400, b'{"error":"invalid_grant"}')
                peer.last_jwt = jwt
                tok = "ya29.token-%d" % peer.token_requests
                peer.tokens.add(tok)
                return self._send(200, json.dumps({"access_token": tok, "expires_in": 3599,
                                                   "token_type": "Bearer"}).encode())

            def do_GET(self):
                self._route("GET")

            def do_POST(self):
                self._route("POST")

            def do_DELETE(self):
                self._route("DELETE")

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), H)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()).decode()

    def destroy(self):
        self.server.shutdown()
        self.server.server_close()
