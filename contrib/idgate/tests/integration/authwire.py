"""The authentication service over real HTTP: a cluster with the gateway and
idgate preloaded and the extension created, and a small JSON client for
/auth/v1 and /rest/v1."""
import http.client
import json
import urllib.parse

from pgcluster import Cluster, free_port
from waiting import wait_until  # noqa: F401  (the auth tests wait through it)

SECRET = "auth-service-test-secret-0123456789abcdef"


def auth_gateway(stage, conf=None):
    port = free_port()
    settings = {
        "wirehall.port": port,
        "wirehall.listen_address": "127.0.0.1",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "anon, authenticated",
        "wirehall.default_role": "anon",
        "wirehall.rest_schemas": "api",
        "idgate.mail_interval": 1,
    }
    settings.update(conf or {})
    c = Cluster(stage, ("wirehall", "idgate"), settings).init().start()
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    c.sql("CREATE EXTENSION idgate CASCADE")
    # every request of a test comes from one address: only the test of the
    # limits meets them
    c.sql("INSERT INTO auth.settings (sign_in_limit_per_address) VALUES (100000)")
    return c


class Answer:
    def __init__(self, status, headers, raw):
        self.status, self.headers, self.raw = status, headers, raw
        try:
            self.json = json.loads(raw) if raw else None
        except ValueError:
            self.json = None

    def __repr__(self):
        return f"<{self.status} {self.raw[:300]!r}>"


def call(c, method, path, body=None, headers=None, token=None, form=False):
    """One request; body: a dict (JSON, or form fields with form=True), or
    raw bytes/text sent as they are."""
    hdrs = {}
    if isinstance(body, dict):
        if form:
            body = urllib.parse.urlencode(body)
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
        else:
            body = json.dumps(body)
            hdrs["Content-Type"] = "application/json"
    if token:
        hdrs["Authorization"] = "Bearer " + token
    hdrs.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def auth(c, method, sub, body=None, **kw):
    return call(c, method, "/auth/v1" + sub, body, **kw)


def sign_up(c, email, password="correct horse battery", **extra):
    return auth(c, "POST", "/signup", {"email": email, "password": password, **extra})


def sign_in(c, email, password="correct horse battery"):
    return auth(c, "POST", "/token?grant_type=password", {"email": email, "password": password})


def refresh(c, token):
    return auth(c, "POST", "/token?grant_type=refresh_token", {"refresh_token": token})


def shape(v):
    """A JSON value with every leaf replaced by its type: two answers of one
    shape tell nothing apart but their values."""
    if isinstance(v, dict):
        return {k: shape(x) for k, x in v.items()}
    if isinstance(v, list):
        return [shape(x) for x in v]
    return type(v).__name__




def b64url(data):
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    import base64
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Authenticator:
    """A software authenticator with one ES256 credential, as a browser hands
    its answers to the page: clientDataJSON, attestation and assertions."""

    def __init__(self, rp_id="localhost", origin="http://localhost:3000", cred_id=None):
        import os
        from cryptography.hazmat.primitives.asymmetric import ec
        self.rp_id, self.origin = rp_id, origin
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.cred_id = cred_id or os.urandom(16)
        self.count = 0

    def _auth_data(self, flags, attested=False):
        import hashlib
        import struct
        import cbor2
        out = hashlib.sha256(self.rp_id.encode()).digest() + bytes([flags]) + struct.pack(">I", self.count)
        if attested:
            n = self.key.public_key().public_numbers()
            cose = {1: 2, 3: -7, -1: 1, -2: n.x.to_bytes(32, "big"), -3: n.y.to_bytes(32, "big")}
            out += b"\x00" * 16 + struct.pack(">H", len(self.cred_id)) + self.cred_id + cbor2.dumps(cose)
        return out

    def _client_data(self, kind, challenge, origin=None):
        return json.dumps({"type": kind, "challenge": challenge,
                           "origin": origin or self.origin}).encode()

    def create(self, options, origin=None):
        import cbor2
        cd = self._client_data("webauthn.create", options["publicKey"]["challenge"], origin)
        obj = cbor2.dumps({"fmt": "none", "attStmt": {}, "authData": self._auth_data(0x45, True)})
        return {"credential": {"id": b64url(self.cred_id), "rawId": b64url(self.cred_id),
                               "type": "public-key",
                               "response": {"clientDataJSON": b64url(cd), "attestationObject": b64url(obj)}}}

    def get(self, options, count_step=1, origin=None):
        import hashlib
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec
        self.count += count_step
        cd = self._client_data("webauthn.get", options["publicKey"]["challenge"], origin)
        ad = self._auth_data(0x05)
        sig = self.key.sign(ad + hashlib.sha256(cd).digest(), ec.ECDSA(hashes.SHA256()))
        return {"credential": {"id": b64url(self.cred_id), "rawId": b64url(self.cred_id),
                               "type": "public-key",
                               "response": {"clientDataJSON": b64url(cd), "authenticatorData": b64url(ad),
                                            "signature": b64url(sig)}}}
