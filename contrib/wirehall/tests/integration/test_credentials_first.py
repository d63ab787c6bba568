"""A large body is read only for a request whose credential may be good: a
token that is refused on its own (signature, expiry, shape, length) gets its
401 as soon as the head is in, in the route's own error dialect, and the
connection is closed since its body was never read. Anonymous requests, API
keys (judged in the database) and routes that do not authenticate every
request by its head read their body as before."""
import json
import time

import jwt
import pytest

from httpwire import Conn, gateway

SECRET = "s" * 40
LARGE = 100_000_000     # declared, never sent


def hs256(claims, secret=SECRET):
    return jwt.encode(claims, secret, algorithm="HS256")


GOOD = hs256({"role": "anon", "sub": "u1", "exp": int(time.time()) + 600})
EXPIRED = hs256({"role": "anon", "exp": int(time.time()) - 600})
FORGED = hs256({"role": "anon"}, "x" * 40)


@pytest.fixture(scope="module")
def gw(stage):
    # request_timeout long enough that a server waiting for the body would
    # never answer within the client's patience
    c = gateway(stage, {
        "wirehall.jwt_secret": SECRET, "wirehall.jwt_roles": "anon",
        "wirehall.default_role": "anon", "wirehall.rpc_schemas": "api",
        "wirehall.rest_schemas": "api", "wirehall.max_body_size": 524288,
        "wirehall.request_timeout": 600})
    c.sql("""
        CREATE EXTENSION wirehall;
        CREATE SCHEMA api;
        GRANT USAGE ON SCHEMA api TO anon;
        CREATE FUNCTION api.size(body text) RETURNS int LANGUAGE sql
            AS $$ SELECT length(body) $$;
        GRANT EXECUTE ON FUNCTION api.size(text) TO anon;
    """)
    try:
        yield c
    finally:
        c.destroy()


def head(method, target, length, headers=()):
    framing = "Transfer-Encoding: chunked" if length is None else f"Content-Length: {length}"
    lines = [f"{method} {target} HTTP/1.1", "Host: t", framing,
             "Content-Type: application/json", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def refused_on_head(c, target, headers, method="POST"):
    """Sends only the head of a large upload (chunked when the headers ask
    for it); the answer that comes without any body byte sent, and whether
    the server then closed."""
    chunked = "chunked" in headers
    conn = Conn(c.http_port, timeout=60)
    try:
        conn.send(head(method, target, None if chunked else LARGE,
                       [h for h in headers if h != "chunked"]))
        r = conn.read_response()
        return r, conn.closed_by_server(timeout=60)
    finally:
        conn.close()


REFUSALS = [
    ("rpc-forged", "/rpc/size", [f"Authorization: Bearer {FORGED}"],
     lambda b: b == {"error": "invalid JWT signature"}),
    ("rpc-expired-apikey-header", "/rpc/size", [f"apikey: {EXPIRED}"],
     lambda b: b == {"error": "JWT expired"}),
    ("rest-dialect", "/rest/v1/items", [f"Authorization: Bearer {FORGED}"],
     lambda b: b == {"code": "DAPI301", "details": None, "hint": None,
                     "message": "invalid JWT signature"}),
    ("storage-dialect", "/storage/v1/object/photos/a.png", [f"Authorization: Bearer {EXPIRED}"],
     lambda b: (b["code"], b["statusCode"], b["message"]) == ("InvalidJWT", "401", "JWT expired")),
    ("functions", "/functions/v1/hello", [f"Authorization: Bearer {FORGED}"],
     lambda b: b == {"error": "invalid JWT signature"}),
    ("table-api", "/api/items", [f"Authorization: Bearer {EXPIRED}"],
     lambda b: b == {"error": "JWT expired"}),
    ("malformed-payload", "/rpc/size", ["Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.bm90.c2ln"],
     lambda b: b == {"error": "malformed JWT payload"}),
    ("credential-too-long", "/rpc/size", ["Authorization: Bearer " + "a" * 9000],
     lambda b: b == {"error": "credential too long"}),
    ("chunked-body-of-unknown-size", "/rpc/size", [f"Authorization: Bearer {FORGED}", "chunked"],
     lambda b: b == {"error": "invalid JWT signature"}),
    ("100-continue-not-sent", "/rpc/size", [f"Authorization: Bearer {FORGED}",
                                            "Expect: 100-continue"],
     lambda b: b == {"error": "invalid JWT signature"}),
]


@pytest.mark.parametrize("target,headers,check", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_bad_credential_refused_before_the_body(gw, target, headers, check):
    r, closed = refused_on_head(gw, target, headers)
    assert r.status == 401
    assert r.header("www-authenticate") == "Bearer"
    assert r.header("connection") == "close"
    assert check(json.loads(r.body))
    assert closed


def upload(c, target, headers, body, method="POST"):
    """A whole upload whose body is sent only after its head has gone out."""
    conn = Conn(c.http_port, timeout=60)
    try:
        conn.send(head(method, target, len(body), headers))
        conn.send(body)
        r = conn.read_response()
        return r.status, json.loads(r.body) if r.body else None
    finally:
        conn.close()


BODY = json.dumps({"body": "x" * 200_000}).encode()

READ_FIRST = [
    ("good-token", "/rpc/size", [f"Authorization: Bearer {GOOD}"], (200, 200_000)),
    ("anonymous", "/rpc/size", [], (200, 200_000)),
    ("api-key-judged-in-the-database", "/rpc/size", ["Authorization: Bearer wh_nosuchkey"],
     (401, {"error": "invalid, expired or revoked API key"})),
    ("small-body-bad-token", "/rpc/size", [f"Authorization: Bearer {FORGED}"],
     (401, {"error": "invalid JWT signature"})),
]


@pytest.mark.parametrize("target,headers,want", [r[1:] for r in READ_FIRST],
                         ids=[r[0] for r in READ_FIRST])
def test_other_requests_read_their_body(gw, target, headers, want):
    body = BODY if want != (401, {"error": "invalid JWT signature"}) else b'{"body": "x"}'
    assert upload(gw, target, headers, body) == want


def test_routes_without_head_credentials_read_the_body(gw):
    # /auth/v1 hands every header to SQL, a signed upload carries its own
    # token: neither is judged by its Authorization header, so both read the
    # body and answer as they always do.
    status, _ = upload(gw, "/auth/v1/token", [f"Authorization: Bearer {FORGED}"], BODY)
    assert status == 404
    status, body = upload(gw, "/storage/v1/object/upload/sign/photos/a.png?token=x",
                          [f"Authorization: Bearer {FORGED}"], BODY, method="PUT")
    assert (status, body.get("code")) != (401, "InvalidJWT")
