"""RS256 and ES256 tokens against JSON Web Key Sets: keys and tokens made by
independent libraries (python3-cryptography, PyJWT), key sets passed to
wirehall_jwt_verify_jwks, read from files and fetched from HTTP(S) servers on
loopback, and tokens used end to end on the gateway's /rpc route."""
import http.client
import http.server
import json
import os
import pwd
import socket
import ssl
import threading
import time

import jwt
import psycopg2
import pytest
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from jwt.algorithms import RSAAlgorithm
from jwt.utils import base64url_decode, base64url_encode

from httpwire import started_gateway
from pgcluster import free_port, server_user
from tlsfixture import make_tls_files

ISSUER = "https://issuer.example"


def rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def ec_key(curve=ec.SECP256R1):
    return ec.generate_private_key(curve())


RSA1, RSA2, RSA_NOKID, RSA_SMALL = rsa_key(), rsa_key(), rsa_key(), rsa_key(1024)
EC1, EC2, EC_P384 = ec_key(), ec_key(), ec_key(ec.SECP384R1)


def b64int(n, size):
    return base64url_encode(n.to_bytes(size, "big")).decode()


def jwk(key, **extra):
    """The public half of a key as a JWK, with extra members (None drops one).
    EC coordinates are written at their full size, as RFC 7518 asks; this
    PyJWT drops their leading zero bytes."""
    pub = key.public_key()
    if isinstance(pub, rsa.RSAPublicKey):
        d = json.loads(RSAAlgorithm.to_jwk(pub))
    else:
        size = (pub.curve.key_size + 7) // 8
        nums = pub.public_numbers()
        d = {"kty": "EC", "crv": {256: "P-256", 384: "P-384"}[pub.curve.key_size],
             "x": b64int(nums.x, size), "y": b64int(nums.y, size)}
    d.update(extra)
    return {k: v for k, v in d.items() if v is not None}


def sign(claims, key, alg, kid=None):
    return jwt.encode(claims, key, algorithm=alg, headers={"kid": kid} if kid else None)


def der_es256(token):
    """The same ES256 token with its signature in DER instead of r || s."""
    head, body, sig = token.split(".")
    raw = base64url_decode(sig)
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    return f"{head}.{body}.{base64url_encode(der).decode()}"


def with_payload(token, other):
    """token's header and signature around other's payload"""
    return ".".join([token.split(".")[0], other.split(".")[1], token.split(".")[2]])


OCT = {"kty": "oct", "k": "c2VjcmV0", "kid": "o1"}
EC_KEYS = [ec_key() for _ in range(65)]     # kids k0 .. k64
MANY = {"keys": [jwk(k, kid=f"k{i}") for i, k in enumerate(EC_KEYS)]}


def rows(c, query, params, user="postgres"):
    try:
        return c.sql(query, params, user=user)[0][0]
    except psycopg2.Error as e:
        return (e.pgcode, e.diag.message_primary)


def test_verify_against_a_given_key_set(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION wirehall")
    now = int(time.time())
    claims = {"sub": "u1", "role": "authenticated", "exp": now + 600}
    keyset = {"keys": [OCT, jwk(RSA1, kid="r1", alg="RS256", use="sig"), jwk(EC1, kid="e1"),
                       jwk(RSA_NOKID, key_ops=["verify"]), jwk(EC_P384, kid="p384"),
                       jwk(RSA2, kid="enc", use="enc")]}
    r1 = sign(claims, RSA1, "RS256", "r1")
    e1 = sign(claims, EC1, "ES256", "e1")
    no_match = ("28000", "no key of the JSON Web Key Set matches the token")
    bad_sig = ("28000", "invalid JWT signature")
    tokens = [
        ("RS256", r1, claims),
        ("ES256", e1, claims),
        ("no kid: any key of its algorithm", sign(claims, RSA_NOKID, "RS256"), claims),
        ("unknown kid", sign(claims, RSA1, "RS256", "r9"), no_match),
        ("kid never matches a key without one", sign(claims, RSA_NOKID, "RS256", "x"), no_match),
        ("algorithm of another key", sign(claims, EC1, "ES256", "r1"), no_match),
        ("key passed over for its use", sign(claims, RSA2, "RS256", "enc"), no_match),
        ("P-384 key passed over", sign(claims, EC_P384, "ES256", "p384"), no_match),
        ("signed by another key", sign(claims, RSA2, "RS256", "r1"), bad_sig),
        ("P-384 signature as ES256", sign(claims, EC_P384, "ES256", "e1"), bad_sig),
        ("ES256 signature in DER", der_es256(e1), bad_sig),
        ("payload swapped", with_payload(r1, sign({**claims, "role": "service_role"}, RSA2, "RS256")),
         bad_sig),
        ("expired", sign({**claims, "exp": now - 300}, RSA1, "RS256", "r1"), ("28000", "JWT expired")),
        ("HS256", sign(claims, "k" * 32, "HS256"),
         ("28000", "unsupported JWT algorithm (RS256 or ES256 required)")),
        ("not a token", "a.b", ("28000", "malformed JWT")),
    ]
    q = "SELECT wirehall_jwt_verify_jwks(%s, %s)"
    got = [(name, rows(c, q, (t, json.dumps(keyset)))) for name, t, _ in tokens]
    assert got == [(name, want) for name, _, want in tokens]

    bad_set = lambda m: ("22023", m)
    rsa1 = jwk(RSA1, kid="r1")
    no_signing_key = bad_set("the JSON Web Key Set has no RS256 or ES256 signing key")
    sets = [
        ("bare key", rsa1, claims),
        ("oct key beside", {"keys": [OCT, rsa1]}, claims),
        ("only an oct key", {"keys": [OCT]}, no_signing_key),
        ("no keys", {}, no_signing_key),
        ("not an object", [rsa1], bad_set("a JSON Web Key Set must be a JSON object")),
        ("keys not an array", {"keys": rsa1}, bad_set('"keys" of a JSON Web Key Set must be an array')),
        ("key not an object", {"keys": [rsa1, "x"]},
         bad_set("each key of a JSON Web Key Set must be an object")),
        ("1024-bit RSA", {"keys": [jwk(RSA_SMALL, kid="r1")]},
         bad_set("RSA JSON Web Keys must have 2048 to 4096 bits")),
        ("kid not a string", {"keys": [{**rsa1, "kid": 5}]}, bad_set('invalid "kid" in a JSON Web Key')),
        ("kid of 256 bytes", {"keys": [{**rsa1, "kid": "k" * 256}]},
         bad_set('invalid "kid" in a JSON Web Key')),
        ("padded modulus", {"keys": [{**rsa1, "n": rsa1["n"] + "=="}]},
         bad_set('invalid RSA JSON Web Key ("n", "e")')),
        ("short x", {"keys": [{**jwk(EC1), "x": "AAAA"}]}, bad_set('invalid P-256 JSON Web Key ("x", "y")')),
        ("point not on the curve", {"keys": [{**jwk(EC1), "y": jwk(EC2)["y"]}]},
         bad_set("invalid public key in a JSON Web Key")),
        ("refused key beside a good one", {"keys": [{**rsa1, "kid": 5}, rsa1]}, claims),
    ]
    got = [(name, rows(c, q, (r1, json.dumps(s)))) for name, s, _ in sets]
    assert got == [(name, want) for name, _, want in sets]

    # 64 keys at most, and at most 16 tried for a token without "kid".
    limits = [
        ("first key", sign(claims, EC_KEYS[0], "ES256", "k0"), claims),
        ("64th key", sign(claims, EC_KEYS[63], "ES256", "k63"), claims),
        ("65th key", sign(claims, EC_KEYS[64], "ES256", "k64"), no_match),
        ("16th key, no kid", sign(claims, EC_KEYS[15], "ES256"), claims),
        ("17th key, no kid", sign(claims, EC_KEYS[16], "ES256"), bad_sig),
    ]
    got = [(name, rows(c, q, (t, json.dumps(MANY)))) for name, t, _ in limits]
    assert got == [(name, want) for name, _, want in limits]

    assert c.sql("SELECT wirehall_jwt_verify_jwks(NULL, '{}'), wirehall_jwt_verify_jwks('x', NULL)") \
        == [(None, None)]


# ---- key-set servers on loopback ------------------------------------------

class KeyServer:
    """An HTTP(S) server whose answers the test changes; counts requests per path."""

    def __init__(self, tls=None):
        self.routes = {}            # path -> (status, body bytes, extra headers)
        self.hits = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.hits[self.path] = server.hits.get(self.path, 0) + 1
                status, body, headers = server.routes.get(self.path, (404, b"not found", {}))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls.cert, tls.key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def serve(self, path, body, status=200, headers=None):
        self.routes[path] = (status, body if isinstance(body, bytes) else json.dumps(body).encode(),
                             headers or {})

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def key_server():
    s = KeyServer()
    yield s
    s.close()


def write_for_server(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    if os.geteuid() == 0:
        pw = pwd.getpwnam(server_user())
        os.chown(path, pw.pw_uid, pw.pw_gid)


SETUP = """
CREATE EXTENSION wirehall;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO PUBLIC;
CREATE FUNCTION api.whoami() RETURNS json LANGUAGE sql AS $$
    SELECT json_build_object('user', current_user,
                             'sub', current_setting('request.jwt.claim.sub', true))
$$;
"""


def gateway(make_cluster, conf):
    c = started_gateway(make_cluster, {"wirehall.rpc_schemas": "api",
                                       "wirehall.default_role": "anon", **conf})
    c.sql(SETUP)
    return c


def whoami(c, token):
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
    try:
        conn.request("POST", "/rpc/whoami", body="{}", headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + token})
        r = conn.getresponse()
        body = json.loads(r.read())
    finally:
        conn.close()
    return body if r.status == 200 else (r.status, body["error"])


def test_gateway_with_a_key_file_and_a_key_url(make_cluster, key_server):
    key_server.serve("/jwks", {"keys": [jwk(EC1, kid="u1")]})
    c = gateway(make_cluster, {
        "wirehall.jwt_jwks": f"jwks.json, http://127.0.0.1:{key_server.port}/jwks",
        "wirehall.jwt_issuers": f"{ISSUER} https://second.example",
        "wirehall.workers": 1})     # counts one worker's fetches
    keyfile = os.path.join(c.datadir, "jwks.json")
    write_for_server(keyfile, json.dumps({"keys": [jwk(RSA1, kid="f1")]}))

    now = int(time.time())
    user = {"role": "authenticated", "sub": "user-1", "iss": ISSUER, "exp": now + 600}
    ok = {"user": "authenticated", "sub": "user-1"}
    no_key = (401, "no JWT signing key matches the token (see wirehall.jwt_jwks)")
    # The worker fetches the URL beside the requests, as soon as it starts.
    deadline = time.monotonic() + 30
    while whoami(c, sign(user, EC1, "ES256", "u1")) != ok:
        assert time.monotonic() < deadline, "the key set URL was never fetched"
        time.sleep(0.1)
    cases = [
        ("key from the file", sign(user, RSA1, "RS256", "f1"), ok),
        ("key from the URL", sign(user, EC1, "ES256", "u1"), ok),
        ("second issuer", sign({**user, "iss": "https://second.example"}, EC1, "ES256", "u1"), ok),
        ("unknown kid", sign(user, EC2, "ES256", "u2"), no_key),
        ("bad signature", sign(user, RSA2, "RS256", "f1"), (401, "invalid JWT signature")),
        ("wrong curve", sign(user, EC_P384, "ES256", "u1"), (401, "invalid JWT signature")),
        ("expired", sign({**user, "exp": now - 300}, RSA1, "RS256", "f1"), (401, "JWT expired")),
        ("no issuer", sign({k: v for k, v in user.items() if k != "iss"}, RSA1, "RS256", "f1"),
         (401, "JWT issuer not accepted (see wirehall.jwt_issuers)")),
        ("issuer's prefix", sign({**user, "iss": ISSUER[:-1]}, RSA1, "RS256", "f1"),
         (401, "JWT issuer not accepted (see wirehall.jwt_issuers)")),
        ("role not allowed", sign({**user, "role": "postgres"}, RSA1, "RS256", "f1"),
         (401, "JWT role is not allowed (see wirehall.jwt_roles)")),
        ("HS256 without a secret", sign(user, "x" * 40, "HS256"),
         (401, "HS256 tokens are not accepted (wirehall.jwt_secret is not set)")),
    ]
    got = [(name, whoami(c, t)) for name, t, _ in cases]
    assert got == [(name, want) for name, _, want in cases]
    # The unknown kid asked for the URL again, but not within 30 s of its fetch.
    assert key_server.hits == {"/jwks": 1}
    assert "wirehall: loaded 1 signing key from \"%s\"" % keyfile in c.log_text()

    # The key-set list may name hosts and paths best kept from other users.
    c.sql("CREATE ROLE jwks_reader LOGIN")
    assert rows(c, "SELECT current_setting('wirehall.jwt_jwks')", None, user="jwks_reader") == \
        ("42501", 'permission denied to examine "wirehall.jwt_jwks"')

    # A backend verifying with the configured key sets keeps its own copy,
    # and the token it verified stays out of the log line about loading.
    backend_token = sign(user, EC1, "ES256", "u1")
    assert c.sql("SELECT wirehall_jwt_verify(%s) ->> 'sub'", (backend_token,)) \
        == [("user-1",)]
    assert key_server.hits == {"/jwks": 2}
    assert backend_token not in c.log_text()

    # A file replaced by something that does not load keeps its keys ...
    write_for_server(keyfile, "{not json")
    assert whoami(c, sign(user, RSA1, "RS256", "f1")) == ok
    c.wait_for_log(r'wirehall: JSON Web Key Set "%s" not loaded: the JSON Web Key Set is not valid '
                   r'JSON; keeping the keys loaded before' % keyfile)
    # ... a deleted one loses them ...
    os.unlink(keyfile)
    assert whoami(c, sign(user, RSA1, "RS256", "f1")) == no_key
    c.wait_for_log(r'wirehall: could not read JSON Web Key Set "%s": No such file or directory; its '
                   r'keys are no longer accepted' % keyfile)
    # ... and a new file of too many keys loads the first 64.
    write_for_server(keyfile, json.dumps(MANY))
    assert whoami(c, sign(user, EC_KEYS[63], "ES256", "k63")) == ok
    c.wait_for_log(r'wirehall: skipped 1 key of JSON Web Key Set "%s": too many keys in the JSON '
                   r'Web Key Set' % keyfile)
    c.wait_for_log(r'wirehall: loaded 64 signing keys from "%s"' % keyfile)

    # A rotated key is fetched when a token names it, once the least gap
    # between fetches (30 s, shortened here through the developer option)
    # has passed since the last fetch; that token is judged with the keys in
    # hand, later ones with the fetched set.
    key_server.serve("/jwks", {"keys": [jwk(EC1, kid="u1"), jwk(EC2, kid="u2")]})
    rotated = sign(user, EC2, "ES256", "u2")
    assert whoami(c, rotated) == no_key
    assert key_server.hits == {"/jwks": 2}
    c.sql("ALTER SYSTEM SET wirehall.jwks_retry_interval = 1")
    c.reload()
    deadline = time.monotonic() + 30
    while whoami(c, rotated) != ok:
        assert time.monotonic() < deadline, "the rotated key was never fetched"
        time.sleep(0.2)
    assert key_server.hits == {"/jwks": 3}


def test_key_set_urls_that_are_refused_or_fail(make_cluster, key_server):
    tls = make_tls_files()
    tls_server = KeyServer(tls)
    closed = free_port()
    good = {"keys": [jwk(EC1, kid="ok1")]}
    p = key_server.port
    key_server.serve("/ok", good)
    key_server.serve("/redirect", b"", 302, {"Location": f"http://127.0.0.1:{p}/ok"})
    key_server.serve("/big", b" " * (1048576 + 1) + json.dumps(good).encode())
    key_server.serve("/nul", b'{"keys": []}\0')
    key_server.serve("/notjson", b"<html>")
    key_server.serve("/empty", {"keys": [OCT]})
    tls_server.serve("/ok", good)
    refused = '"%s" must use https:// without user info (http:// only for localhost)'
    failed = "wirehall: could not fetch JSON Web Key Set"
    urls = [
        (f"http://localhost:{p}/ok", None),
        ("http://localhost:/ok", refused % "http://localhost:/ok"),
        ("http://example.com/jwks", refused % "http://example.com/jwks"),
        (f"https://user:pw@127.0.0.1:{p}/ok", refused % f"https://127.0.0.1:{p}/ok"),
        (f"http://127.0.0.1:{p}/missing", f'{failed} "http://127.0.0.1:{p}/missing": HTTP status 404'),
        (f"http://127.0.0.1:{p}/redirect", f'{failed} "http://127.0.0.1:{p}/redirect": request failed: '),
        (f"http://127.0.0.1:{p}/big", f'{failed} "http://127.0.0.1:{p}/big": request failed: '),
        (f"http://127.0.0.1:{p}/nul",
         f'{failed} "http://127.0.0.1:{p}/nul": the response contains a NUL byte'),
        (f"http://127.0.0.1:{p}/notjson",
         f'{failed} "http://127.0.0.1:{p}/notjson": the JSON Web Key Set is not valid JSON'),
        (f"http://127.0.0.1:{p}/empty", f'{failed} "http://127.0.0.1:{p}/empty": the JSON Web Key Set '
                                        'has no RS256 or ES256 signing key'),
        (f"https://127.0.0.1:{tls_server.port}/ok",
         f'{failed} "https://127.0.0.1:{tls_server.port}/ok": request failed: SSL certificate problem'),
        (f"http://127.0.0.1:{closed}/jwks", f'{failed} "http://127.0.0.1:{closed}/jwks": request failed: '),
    ]
    try:
        c = make_cluster(conf={"wirehall.jwt_jwks": " ".join(u for u, _ in urls),
                               "wirehall.jwt_issuers": "*"})
        c.sql("CREATE EXTENSION wirehall")
        conn = c.connect()
        claims = {"role": "anon", "sub": "s"}

        def verify(token):
            try:
                with conn.cursor() as cur:
                    cur.execute("SELECT wirehall_jwt_verify(%s) ->> 'sub'", (token,))
                    return cur.fetchone()[0]
            except psycopg2.Error as e:
                return (e.pgcode, e.diag.message_primary)

        # A kid nobody has makes every source load, and none twice.
        assert verify(sign(claims, EC1, "ES256", "zz")) == \
            ("28000", "no JWT signing key matches the token (see wirehall.jwt_jwks)")
        log = c.log_text()
        missing = [want for _, want in urls if want is not None and want not in log]
        assert missing == []
        assert "user:pw" not in log
        assert key_server.hits == {"/ok": 1, "/redirect": 1, "/big": 1, "/nul": 1, "/notjson": 1,
                                   "/empty": 1, "/missing": 1}
        assert tls_server.hits == {}     # the handshake failed before any request

        # Whatever the others did, the key of the first URL is in force, and
        # nothing is fetched again so soon.
        assert verify(sign(claims, EC1, "ES256", "ok1")) == "s"
        assert sum(key_server.hits.values()) == 7
        conn.close()
    finally:
        tls_server.close()
        tls.cleanup()
