"""Key sets fetched from URLs beside the requests, never inside one: while a
fetch hangs the worker goes on answering (each token judged against the keys
in hand), a rotated key is picked up once the fetch completes, and a failed
fetch keeps the keys fetched before. The key server is a Python HTTP server
on loopback whose answer the test holds back with an event."""
import http.client
import http.server
import json
import threading
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import ec
from jwt.utils import base64url_encode

from httpwire import started_gateway

KEY_A, KEY_B = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
NO_KEY = (401, "no JWT signing key matches the token (see wirehall.jwt_jwks)")


def jwk(key, kid):
    nums = key.public_key().public_numbers()
    return {"kty": "EC", "crv": "P-256", "kid": kid,
            "x": base64url_encode(nums.x.to_bytes(32, "big")).decode(),
            "y": base64url_encode(nums.y.to_bytes(32, "big")).decode()}


def token(key, kid):
    claims = {"role": "authenticated", "sub": "user-" + kid, "exp": int(time.time()) + 600}
    return jwt.encode(claims, key, algorithm="ES256", headers={"kid": kid})


class HeldKeyServer:
    """Serves one key set at /jwks; hold() makes the next answers wait for
    release(). in_flight counts requests the server has not answered yet."""

    def __init__(self):
        self.body = b"{}"
        self.status = 200
        self.hits = 0
        self.in_flight = 0
        self.started = threading.Event()     # a held request has arrived
        self.gate = threading.Event()
        self.gate.set()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.hits += 1
                server.in_flight += 1
                try:
                    if not server.gate.is_set():
                        server.started.set()
                        server.gate.wait(60)
                    status, body = server.status, server.body
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(body)))
                finally:
                    # counted out before any byte leaves: once the gateway
                    # has the answer, a test may read in_flight at once
                    server.in_flight -= 1
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def serve(self, keys, status=200):
        self.body = json.dumps({"keys": keys}).encode()
        self.status = status

    def hold(self):
        self.started.clear()
        self.gate.clear()

    def release(self):
        self.gate.set()

    def close(self):
        self.release()
        self.httpd.shutdown()
        self.httpd.server_close()


SETUP = """
CREATE EXTENSION wirehall;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO PUBLIC;
CREATE FUNCTION api.whoami() RETURNS text LANGUAGE sql
    AS $$ SELECT current_setting('request.jwt.claim.sub', true) $$;
"""


def whoami(c, bearer):
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=60)
    try:
        conn.request("POST", "/rpc/whoami", body="{}", headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + bearer})
        r = conn.getresponse()
        body = json.loads(r.read())
    finally:
        conn.close()
    return body if r.status == 200 else (r.status, body["error"])


def until(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_fetches_run_beside_the_requests(make_cluster):
    srv = HeldKeyServer()
    try:
        srv.serve([jwk(KEY_A, "a")])
        c = started_gateway(make_cluster, {
            "wirehall.rpc_schemas": "api", "wirehall.default_role": "anon",
            "wirehall.jwt_jwks": f"http://127.0.0.1:{srv.port}/jwks",
            "wirehall.jwt_issuers": "*", "wirehall.jwks_retry_interval": 1,
            "wirehall.workers": 1})   # counts one worker's fetches
        c.sql(SETUP)
        tok_a, tok_b = token(KEY_A, "a"), token(KEY_B, "b")

        # The worker fetches the set by itself; no request waits for it.
        until(lambda: whoami(c, tok_a) == "user-a", "the key set was never fetched")
        assert srv.hits == 1

        # The provider rotates to key b, and its next answer hangs. A token
        # naming b is judged now against key a alone, and asks for a fetch.
        srv.hold()
        srv.serve([jwk(KEY_B, "b")])
        until(lambda: whoami(c, tok_b) == NO_KEY and srv.started.is_set(),
              "a token with an unknown key never asked for a fetch")

        # While that fetch hangs, other connections are answered at once.
        assert whoami(c, tok_a) == "user-a"
        assert whoami(c, tok_b) == NO_KEY
        assert srv.in_flight == 1

        # Once the fetch completes, the rotated key is in force.
        srv.release()
        until(lambda: whoami(c, tok_b) == "user-b", "the rotated key was never taken up")
        assert srv.in_flight == 0

        # A failed fetch keeps the keys fetched before.
        srv.serve([], status=500)
        hits = srv.hits
        until(lambda: whoami(c, token(KEY_A, "c")) == NO_KEY and srv.hits > hits,
              "an unknown key never asked for a fetch")
        c.wait_for_log(r'wirehall: could not fetch JSON Web Key Set "http://127\.0\.0\.1:%d/jwks": '
                       r'HTTP status 500; keeping the keys fetched before' % srv.port)
        assert whoami(c, tok_b) == "user-b"
        assert whoami(c, tok_a) == NO_KEY
    finally:
        srv.close()
