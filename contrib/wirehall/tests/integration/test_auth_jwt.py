"""Tokens made by an independent JWT library (PyJWT) against the server's
token functions: which are accepted, with which claims, and why the others
are refused."""
import hashlib
import hmac
import json
import time

import jwt
import psycopg2
import pytest
from jwt.utils import base64url_encode

SECRET = "wirehall-test-secret-0123456789abcdef"
CONF = {"wirehall.jwt_secret": SECRET, "wirehall.jwt_aud": "app", "wirehall.jwt_leeway": 30}


def hs(claims, key=SECRET, headers=None, algorithm="HS256"):
    return jwt.encode(claims, key, algorithm=algorithm, headers=headers)


def raw(header, payload, sig=None):
    """A token put together by hand, for headers the library will not sign;
    signed with SECRET unless a signature is given."""
    part = lambda obj: base64url_encode(json.dumps(obj).encode()).decode()
    signing_input = part(header) + "." + part(payload)
    if sig is None:
        sig = hmac.new(SECRET.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + base64url_encode(sig).decode()


def verify(c, token):
    try:
        return c.sql("SELECT wirehall_jwt_verify(%s)", (token,))[0][0]
    except psycopg2.Error as e:
        return (e.pgcode, e.diag.message_primary)


@pytest.fixture
def cluster(make_cluster):
    c = make_cluster(conf=CONF)
    c.sql("CREATE EXTENSION wirehall")
    return c


def refused(message):
    return ("28000", message)


def test_tokens_from_an_independent_library(cluster):
    now = int(time.time())
    ok = {"role": "authenticated", "aud": "app", "sub": "user-1"}
    good = hs(ok)
    head, body, sig = good.split(".")
    cases = [
        ("valid", good, ok),
        ("claims come back as sent", hs({**ok, "email": "a@b.c", "n": 1.5, "app_metadata": {"x": [1]}}),
         {**ok, "email": "a@b.c", "n": 1.5, "app_metadata": {"x": [1]}}),
        ("expired", hs({**ok, "exp": now - 300}), refused("JWT expired")),
        ("expired within the leeway", hs({**ok, "exp": now - 10}), {**ok, "exp": now - 10}),
        ("fractional exp", hs({**ok, "exp": now + 300.5}), {**ok, "exp": now + 300.5}),
        ("exp as text", hs({**ok, "exp": str(now + 300)}), refused("invalid exp claim")),
        ("not yet valid", hs({**ok, "nbf": now + 300}), refused("JWT not yet valid")),
        ("nbf within the leeway", hs({**ok, "nbf": now + 10}), {**ok, "nbf": now + 10}),
        ("nbf as text", hs({**ok, "nbf": "0"}), refused("invalid nbf claim")),
        ("iat is not examined", hs({**ok, "iat": now + 99999}), {**ok, "iat": now + 99999}),
        ("wrong audience", hs({**ok, "aud": "other"}), refused("JWT audience not accepted")),
        ("audience differs in case", hs({**ok, "aud": "App"}), refused("JWT audience not accepted")),
        ("no audience", hs({"role": "anon"}), refused("JWT audience not accepted")),
        ("audience list", hs({**ok, "aud": ["x", "app"]}), {**ok, "aud": ["x", "app"]}),
        ("wrong signature", hs(ok, key="another-secret-of-enough-length-000"),
         refused("invalid JWT signature")),
        ("empty signature", head + "." + body + ".", refused("invalid JWT signature")),
        ("alg none", hs(ok, key=None, algorithm="none"),
         refused("unsupported JWT algorithm (HS256, RS256 or ES256 required)")),
        ("alg in lower case", raw({"alg": "hs256"}, ok),
         refused("unsupported JWT algorithm (HS256, RS256 or ES256 required)")),
        ("HS512", hs(ok, algorithm="HS512"),
         refused("unsupported JWT algorithm (HS256, RS256 or ES256 required)")),
        ("RS256 without key sets", raw({"alg": "RS256"}, ok, b"x" * 256),
         refused("RS256 and ES256 tokens are not accepted (wirehall.jwt_jwks is not set)")),
        ("crit header", hs(ok, headers={"crit": []}), refused('unsupported JWT header parameter "crit"')),
        ("kid of 255 bytes", hs(ok, headers={"kid": "k" * 255}), ok),
        ("kid of 256 bytes", hs(ok, headers={"kid": "k" * 256}), refused("malformed JWT header")),
        ("kid not a string", raw({"alg": "HS256", "kid": 7}, ok), refused("malformed JWT header")),
        ("role not allowed", hs({**ok, "role": "admin"}),
         refused("JWT role is not allowed (see wirehall.jwt_roles)")),
        ("superuser role", hs({**ok, "role": "postgres"}),
         refused("JWT role is not allowed (see wirehall.jwt_roles)")),
        ("no role", hs({"aud": "app"}), refused("JWT has no role claim")),
        ("empty role", hs({**ok, "role": ""}), refused("JWT has no role claim")),
        ("role of 64 bytes", hs({**ok, "role": "r" * 64}), refused("JWT has no role claim")),
        ("role not a string", hs({**ok, "role": ["anon"]}), refused("JWT has no role claim")),
        ("padding", head + "." + body + "==." + sig, refused("malformed JWT")),
        ("standard base64", head + "." + body + "." + sig.replace("-", "+").replace("_", "/") + "+/",
         refused("malformed JWT")),
        ("bad base64 length", head + "." + body + "x." + sig, refused("malformed JWT")),
        ("three dots", good + ".x", refused("malformed JWT")),
        ("header not JSON", base64url_encode(b"{alg").decode() + "." + body + "." + sig,
         refused("malformed JWT header")),
        ("header with NUL", base64url_encode(b'{"alg":"HS256"}\0').decode() + "." + body + "." + sig,
         refused("malformed JWT")),
        ("payload not an object", raw({"alg": "HS256"}, [ok]), refused("malformed JWT payload")),
        ("payload not UTF-8", head + "." + base64url_encode(b'{"role":"\xff"}').decode() + "." + sig,
         refused("malformed JWT payload")),
        ("oversized header", hs(ok, headers={"pad": "p" * 13000}), refused("malformed JWT")),
    ]
    got = [(name, verify(cluster, token)) for name, token, _ in cases]
    assert got == [(name, want) for name, _, want in cases]


def test_server_signed_tokens_verify_with_the_library(cluster):
    claims = {"role": "anon", "aud": "app", "sub": "u", "exp": int(time.time()) + 600}
    token = cluster.sql("SELECT wirehall_jwt_sign(%s::jsonb)", (json.dumps(claims),))[0][0]
    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}
    assert jwt.decode(token, SECRET, algorithms=["HS256"], audience="app") == claims
    own = cluster.sql("SELECT wirehall_jwt_sign(%s::jsonb, %s)", (json.dumps(claims), "k" * 40))[0][0]
    assert jwt.decode(own, "k" * 40, algorithms=["HS256"], audience="app") == claims
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(own, SECRET, algorithms=["HS256"], audience="app")


def test_secrets_stay_out_of_messages_and_the_log(make_cluster):
    c = make_cluster(conf={**CONF, "log_min_messages": "debug1", "log_min_error_statement": "debug1"})
    c.sql("CREATE EXTENSION wirehall")
    messages = [verify(c, hs({"role": "anon", "aud": "app"}, key="x" * 40)),
                verify(c, hs({"role": "nobody", "aud": "app"}))]
    for q in ("SELECT wirehall_jwt_sign('[]')", "SELECT wirehall_jwt_sign('{}', NULL)"):
        c.sql("CREATE ROLE signer; GRANT EXECUTE ON FUNCTION wirehall_jwt_sign(jsonb, text) TO signer")
        try:
            with pytest.raises(psycopg2.Error) as e:
                c.sql("SET ROLE signer; " + q)
            messages.append(str(e.value))
        finally:
            c.sql("REVOKE ALL ON FUNCTION wirehall_jwt_sign(jsonb, text) FROM signer; DROP ROLE signer")
    assert all(SECRET not in str(m) for m in messages), messages
    assert SECRET not in c.log_text()


def signed(payload_bytes, key, header=b'{"alg":"HS256","typ":"JWT"}'):
    signing_input = base64url_encode(header).decode() + "." + base64url_encode(payload_bytes).decode()
    sig = hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + base64url_encode(sig).decode()


def test_decoding_with_a_given_secret(cluster):
    """The storage API's own tokens: checked against its secret only, the
    payload handed back exactly as signed, no claim examined."""
    cluster.sql("CREATE EXTENSION wirehall_test")
    key = "storage-url-key"
    as_signed = b'{ "url" : "b/o.png",  "exp": 1 }'
    cases = [
        ("payload as signed, expired", signed(as_signed, key), as_signed.decode()),
        ("library token", hs({"url": "x", "exp": 1}, key="k" * 32), "error: invalid signature"),
        ("wrong secret", signed(as_signed, "other"), "error: invalid signature"),
        ("no dot", "abc", "error: malformed token"),
        ("one dot", "a.b", "error: malformed token"),
        ("other algorithm", signed(as_signed, key, header=b'{"alg":"HS512"}'), "error: malformed token"),
        ("payload not an object", signed(b"[1]", key), "error: malformed token"),
        ("header not an object", signed(as_signed, key, header=b'"HS256"'), "error: malformed token"),
    ]
    got = [(name, cluster.sql("SELECT wirehall_test_jwt_decode(%s, %s)", (t, key))[0][0])
           for name, t, _ in cases]
    assert got == [(name, want) for name, _, want in cases]
