"""Request authentication end to end: a credential sent to the gateway's
/rpc route decides the role the called function runs as and the claims it
sees. Tokens are made by an independent JWT library (PyJWT)."""
import hashlib
import http.client
import json
import time

import jwt
import pytest

from httpwire import started_gateway

SECRET = "wirehall-request-secret-0123456789abcdef"
API_TOKEN = "static-api-token-7f3a"
KEYS = {  # key -> (role, state)
    "wh_valid_key_0001": ("authenticated", "valid"),
    "wh_revoked_key_0002": ("service_role", "revoked"),
    "wh_expired_key_0003": ("service_role", "expired"),
    "wh_super_key_0004": ("wh_super", "valid"),
}

SETUP = """
CREATE EXTENSION wirehall;
CREATE ROLE wh_super SUPERUSER NOLOGIN;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO PUBLIC;
CREATE FUNCTION api.whoami() RETURNS json LANGUAGE sql AS $$
    SELECT json_build_object('user', current_user,
                             'claims', current_setting('request.jwt.claims', true),
                             'sub', current_setting('request.jwt.claim.sub', true),
                             'role', current_setting('request.jwt.claim.role', true),
                             'email', current_setting('request.jwt.claim.email', true))
$$;
"""


def add_key(c, key, role, state):
    c.sql("INSERT INTO wirehall_api_keys (name, role, key_hash, revoked_at, expires_at) "
          "VALUES (%s, %s, %s, CASE WHEN %s THEN now() END, CASE WHEN %s THEN now() - interval '1 s' END)",
          (key, role, hashlib.sha256(key.encode()).digest(), state == "revoked", state == "expired"))


def gateway(make_cluster, conf):
    c = started_gateway(make_cluster, {"wirehall.jwt_secret": SECRET,
                                       "wirehall.rpc_schemas": "api", **conf})
    c.sql(SETUP)
    for key, (role, state) in KEYS.items():
        add_key(c, key, role, state)
    return c


def call(c, headers):
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
    try:
        conn.request("POST", "/rpc/whoami", body="{}",
                     headers={"Content-Type": "application/json", **headers})
        r = conn.getresponse()
        body = json.loads(r.read())
    finally:
        conn.close()
    if r.status == 200:
        body["claims"] = json.loads(body["claims"])
        return body
    return (r.status, body["error"])


def token(claims, key=SECRET, **kw):
    return jwt.encode(claims, key, algorithm=kw.pop("algorithm", "HS256"), **kw)


def who(user, claims=None):
    claims = claims or {}
    return {"user": user, "claims": claims, "sub": claims.get("sub", ""),
            "role": claims.get("role", ""), "email": claims.get("email", "")}


def bearer(t):
    return {"Authorization": "Bearer " + t}


def test_credentials_decide_role_and_claims(make_cluster):
    c = gateway(make_cluster, {"wirehall.default_role": "anon",
                               "wirehall.allowed_roles": "authenticated, wh_super",
                               "wirehall.jwt_aud": "app",
                               "wirehall.jwt_roles": "anon,authenticated,service_role,wh_super"})
    now = int(time.time())
    user = {"role": "authenticated", "aud": "app", "sub": "user-1", "email": "u@example.org",
            "exp": now + 600}
    good = token(user)
    service = token({"role": "service_role", "aud": "app", "sub": "svc"})
    cases = [
        ("no credential", {}, who("anon")),
        ("token", bearer(good), who("authenticated", user)),
        ("service token", bearer(service), who("service_role", {"role": "service_role", "aud": "app", "sub": "svc"})),
        ("lower-case scheme", {"Authorization": "bearer   " + good}, who("authenticated", user)),
        ("token in apikey", {"apikey": good}, who("authenticated", user)),
        ("expired", bearer(token({**user, "exp": now - 300})), (401, "JWT expired")),
        ("not yet valid", bearer(token({**user, "nbf": now + 300})), (401, "JWT not yet valid")),
        ("wrong audience", bearer(token({**user, "aud": "other"})), (401, "JWT audience not accepted")),
        ("wrong signature", bearer(token(user, key="x" * 40)), (401, "invalid JWT signature")),
        ("alg none", bearer(token(user, key=None, algorithm="none")),
         (401, "unsupported JWT algorithm (HS256, RS256 or ES256 required)")),
        ("role not allowed", bearer(token({**user, "role": "admin"})),
         (401, "JWT role is not allowed (see wirehall.jwt_roles)")),
        ("superuser role", bearer(token({**user, "role": "wh_super"})),
         (403, "refusing to serve requests as a superuser role")),
        ("bad base64 length", bearer(good + "xx"), (401, "malformed JWT")),
        # not the shape of a token at all: the request is anonymous
        ("padded base64", bearer(good.replace(".", "=.", 1)), who("anon")),
        ("three dots", bearer(good + ".x"), who("anon")),
        ("other scheme", {"Authorization": "Basic " + good}, who("anon")),
        ("API key", {"apikey": "wh_valid_key_0001"}, who("authenticated")),
        ("API key as bearer", bearer("wh_valid_key_0001"), who("authenticated")),
        ("revoked API key", {"apikey": "wh_revoked_key_0002"}, (401, "invalid, expired or revoked API key")),
        ("expired API key", {"apikey": "wh_expired_key_0003"}, (401, "invalid, expired or revoked API key")),
        ("unknown API key", {"apikey": "wh_nobody"}, (401, "invalid, expired or revoked API key")),
        ("API key not UTF-8", {"apikey": "wh_\xff"}, (401, "invalid, expired or revoked API key")),
        ("superuser API key", {"apikey": "wh_super_key_0004"},
         (403, "refusing to serve requests as a superuser role")),
        ("empty bearer falls back to apikey", {"Authorization": "Bearer    ", "apikey": "wh_valid_key_0001"},
         who("authenticated")),
        ("bearer wins over apikey", {**bearer(service), "apikey": "wh_revoked_key_0002"},
         who("service_role", {"role": "service_role", "aud": "app", "sub": "svc"})),
        ("X-PG-Role allowed", {"X-PG-Role": "authenticated"}, who("authenticated")),
        ("X-PG-Role default", {"X-PG-Role": "anon"}, who("anon")),
        ("X-PG-Role not allowed", {"X-PG-Role": "service_role"},
         (403, "role not allowed (see wirehall.allowed_roles)")),
        ("X-PG-Role case", {"X-PG-Role": "Authenticated"}, (403, "role not allowed (see wirehall.allowed_roles)")),
        ("X-PG-Role superuser", {"X-PG-Role": "wh_super"}, (403, "refusing to serve requests as a superuser role")),
        ("X-PG-Role ignored with a token", {**bearer(good), "X-PG-Role": "wh_super"}, who("authenticated", user)),
    ]
    got = [(name, call(c, headers)) for name, headers, _ in cases]
    assert got == [(name, want) for name, _, want in cases]

    # A key used again within the minute keeps its first use time.
    used = "SELECT last_used_at FROM wirehall_api_keys WHERE name = 'wh_valid_key_0001'"
    first = c.sql(used)[0][0]
    assert first is not None
    assert call(c, {"apikey": "wh_valid_key_0001"}) == who("authenticated")
    assert c.sql(used)[0][0] == first
    assert c.sql("SELECT count(*) FROM wirehall_api_keys WHERE last_used_at IS NOT NULL "
                 "AND name <> 'wh_valid_key_0001'") == [(0,)]

    log = c.log_text()
    assert SECRET not in log
    assert not [k for k in KEYS if k in log]


def test_api_token_and_no_default_role(make_cluster):
    c = gateway(make_cluster, {"wirehall.api_token": API_TOKEN})
    good = token({"role": "authenticated", "sub": "u"})
    cases = [
        ("nothing", {}, (401, "missing or invalid bearer token")),
        ("wrong token", bearer(API_TOKEN + "x"), (401, "missing or invalid bearer token")),
        ("prefix of the token", bearer(API_TOKEN[:-1]), (401, "missing or invalid bearer token")),
        ("token in apikey", {"apikey": API_TOKEN}, (401, "missing or invalid bearer token")),
        ("API token", bearer(API_TOKEN), (403, "RPC API disabled: set wirehall.default_role or use an API key")),
        ("encoded space", {"Authorization": "BEARER%20" + API_TOKEN},
         (403, "RPC API disabled: set wirehall.default_role or use an API key")),
        ("X-PG-Role without allowed roles", {**bearer(API_TOKEN), "X-PG-Role": "authenticated"},
         (403, "role not allowed (see wirehall.allowed_roles)")),
        ("JWT instead of the API token", bearer(good), who("authenticated", {"role": "authenticated", "sub": "u"})),
        ("API key instead of the API token", {"apikey": "wh_valid_key_0001"}, who("authenticated")),
    ]
    got = [(name, call(c, headers)) for name, headers, _ in cases]
    assert got == [(name, want) for name, _, want in cases]
    assert API_TOKEN not in c.log_text()


def test_tokens_are_not_checked_without_a_secret(make_cluster):
    c = gateway(make_cluster, {"wirehall.jwt_secret": "", "wirehall.default_role": "anon"})
    forged = token({"role": "service_role"}, key="anything-at-all-0123456789abcdef")
    assert call(c, bearer(forged)) == who("anon")


def test_request_code_cannot_take_back_the_workers_role(make_cluster):
    """The worker logs in as a superuser; SQL that a request reaches must not
    be able to return to that role, and the lock must not outlive the
    request."""
    c = gateway(make_cluster, {"wirehall.default_role": "anon"})
    c.sql("""
        CREATE FUNCTION api.escape(how text) RETURNS json LANGUAGE plpgsql AS $$
        BEGIN
            EXECUTE how;
            RETURN json_build_object('user', current_user,
                                     'super', current_setting('is_superuser'));
        END $$;
        GRANT EXECUTE ON FUNCTION api.escape(text) TO anon;
    """)
    for how in ["RESET ROLE", "SET ROLE NONE", "SET ROLE postgres", "SET LOCAL ROLE postgres",
                "SET SESSION AUTHORIZATION postgres", "RESET SESSION AUTHORIZATION",
                "SELECT set_config('role', 'none', true)"]:
        conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
        conn.request("POST", "/rpc/escape", body=json.dumps({"how": how}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        body = r.read().decode()
        conn.close()
        assert r.status == 403 and "postgres" not in body, (how, r.status, body)
    # the next request runs normally, as its own role
    assert call(c, {}) == who("anon")
    assert call(c, bearer(token({"role": "authenticated"}))) == who("authenticated", {"role": "authenticated"})
