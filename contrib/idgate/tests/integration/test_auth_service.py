"""Sign-up, sign-in, tokens and sessions of the /auth/v1 service through the
gateway, the access token used at /rest/v1 under row-level security."""
import base64
import os
import subprocess
import time

import jwt
import pytest

from authwire import SECRET, auth, auth_gateway, call, refresh, shape, sign_in, sign_up

ROWS = r"""
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO anon, authenticated;
CREATE TABLE api.notes (owner uuid NOT NULL DEFAULT (current_setting('request.jwt.claims', true)::jsonb->>'sub')::uuid,
                        body text);
ALTER TABLE api.notes ENABLE ROW LEVEL SECURITY;
CREATE POLICY own ON api.notes TO authenticated
    USING (owner = (current_setting('request.jwt.claims', true)::jsonb->>'sub')::uuid)
    WITH CHECK (owner = (current_setting('request.jwt.claims', true)::jsonb->>'sub')::uuid);
GRANT SELECT, INSERT ON api.notes TO authenticated;
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = auth_gateway(stage)
    c.sql(ROWS)
    yield c
    c.destroy()


def test_sign_up_sign_in_and_row_level_security(gw):
    r = sign_up(gw, "Alice@Example.org", data={"name": "Alice"})
    assert r.status == 200, r
    assert r.json["email"] == "Alice@Example.org"
    assert r.json["email_confirmed_at"] is not None     # no relay: nothing to confirm with
    assert r.json["user_metadata"] == {"name": "Alice"}

    # the address is matched whatever its letter case
    r = sign_in(gw, "alice@example.ORG")
    assert r.status == 200, r
    body = r.json
    assert body["token_type"] == "bearer" and body["expires_in"] == 3600
    assert r.headers["cache-control"] == "no-store"
    claims = jwt.decode(body["access_token"], SECRET, algorithms=["HS256"])
    assert claims["sub"] == body["user"]["id"]
    assert claims["role"] == "authenticated" and claims["email"] == "Alice@Example.org"
    assert claims["exp"] - claims["iat"] == 3600 and claims["session_id"]
    assert sign_up(gw, "bob@example.org").status == 200
    bob = sign_in(gw, "bob@example.org").json

    tok = body["access_token"]
    assert call(gw, "POST", "/rest/v1/notes", {"body": "alice's"}, token=tok).status == 201
    assert call(gw, "POST", "/rest/v1/notes", {"body": "bob's"}, token=bob["access_token"]).status == 201
    r = call(gw, "GET", "/rest/v1/notes?select=body", token=tok)
    assert r.status == 200 and r.json == [{"body": "alice's"}]
    # someone else's id is refused by the policy
    r = call(gw, "POST", "/rest/v1/notes", {"body": "forged", "owner": bob["user"]["id"]}, token=tok)
    assert r.status in (401, 403), r
    # anonymous requests see nothing of it
    assert call(gw, "GET", "/rest/v1/notes").status in (401, 403)

    r = auth(gw, "GET", "/user", token=tok)
    assert r.status == 200 and r.json["id"] == claims["sub"]
    assert r.json["identities"][0]["provider"] == "email"


def test_refresh_rotates_and_reuse_ends_the_session(gw):
    sign_up(gw, "carol@example.org")
    first = sign_in(gw, "carol@example.org").json
    r = refresh(gw, first["refresh_token"])
    assert r.status == 200, r
    second = r.json
    assert second["refresh_token"] != first["refresh_token"]
    claims = [jwt.decode(t["access_token"], SECRET, algorithms=["HS256"]) for t in (first, second)]
    assert claims[0]["session_id"] == claims[1]["session_id"]
    # form fields, as RFC 6749 sends them
    r = auth(gw, "POST", "/token", {"grant_type": "refresh_token",
                                     "refresh_token": second["refresh_token"]}, form=True)
    assert r.status == 200, r
    third = r.json

    # the spent token comes back: it was copied, so the whole session ends
    r = refresh(gw, first["refresh_token"])
    assert (r.status, r.json["error"]) == (400, "invalid_grant")
    assert refresh(gw, third["refresh_token"]).status == 400
    assert auth(gw, "GET", "/user", token=third["access_token"]).status == 401
    # another session of the same user is untouched
    other = sign_in(gw, "carol@example.org").json
    assert refresh(gw, other["refresh_token"]).status == 200


def test_sign_out_scopes(gw):
    sign_up(gw, "dave@example.org")
    a, b, c = (sign_in(gw, "dave@example.org").json for _ in range(3))
    assert auth(gw, "POST", "/logout", token=a["access_token"]).status == 204
    assert auth(gw, "GET", "/user", token=a["access_token"]).status == 401
    assert refresh(gw, a["refresh_token"]).status == 400
    assert auth(gw, "GET", "/user", token=b["access_token"]).status == 200
    assert auth(gw, "POST", "/logout?scope=others", token=b["access_token"]).status == 204
    assert refresh(gw, c["refresh_token"]).status == 400
    assert auth(gw, "GET", "/user", token=b["access_token"]).status == 200
    assert auth(gw, "POST", "/logout?scope=global", token=b["access_token"]).status == 204
    assert refresh(gw, b["refresh_token"]).status == 400


def test_wrong_password_and_unknown_address_are_answered_alike(gw):
    sign_up(gw, "erin@example.org")
    wrong = sign_in(gw, "erin@example.org", "not her password")
    unknown = sign_in(gw, "nobody@example.org", "not her password")
    assert (wrong.status, wrong.raw, wrong.headers.get("content-type")) == \
        (unknown.status, unknown.raw, unknown.headers.get("content-type"))
    assert wrong.json == {"code": 400, "error_code": "invalid_credentials", "msg": "invalid e-mail or password",
                          "error": "invalid_grant", "error_description": "invalid e-mail or password"}
    # signing up again with a registered address looks like a first sign-up
    again = sign_up(gw, "ERIN@example.org", "another password")
    fresh = sign_up(gw, "frank@example.org", "another password")
    assert again.status == fresh.status == 200
    assert shape(again.json) == shape(fresh.json)
    assert again.json["id"] != sign_in(gw, "erin@example.org").json["user"]["id"]
    # and did not change the password
    assert sign_in(gw, "erin@example.org", "another password").status == 400


def test_a_banned_user_opens_no_session(gw):
    """Every way in is shut while the ban lasts: the password, a refresh
    token of an earlier session and the one-time tokens a mailed link
    carries; an unconfirmed address stays unconfirmed."""
    sign_up(gw, "banned.bea@example.org")
    uid = gw.sql("SELECT id FROM auth.users WHERE email = 'banned.bea@example.org'")[0][0]
    earlier = sign_in(gw, "banned.bea@example.org").json
    gw.sql("UPDATE auth.users SET banned_until = now() + interval '1 day', email_confirmed_at = NULL "
           "WHERE id = %s", (uid,))
    sessions = "SELECT array_agg(id::text ORDER BY id) FROM auth.sessions WHERE user_id = %s"
    before = gw.sql(sessions, (uid,))

    def mailed(purpose):
        token = gw.sql("SELECT auth.new_one_time_token(%s, %s)", (uid, purpose))[0][0]
        return auth(gw, "POST", "/verify", {"type": purpose, "token": token})

    ways = [("password", lambda: sign_in(gw, "banned.bea@example.org")),
            ("refresh", lambda: refresh(gw, earlier["refresh_token"])),
            ("signup link", lambda: mailed("signup")),
            ("recovery link", lambda: mailed("recovery"))]
    got = [(name, way().status) for name, way in ways]
    assert got == [(name, 400) for name, _ in ways]
    assert gw.sql("SELECT email_confirmed_at IS NULL FROM auth.users WHERE id = %s", (uid,))[0][0]
    sid = jwt.decode(earlier["access_token"], SECRET, algorithms=["HS256"])["session_id"]
    assert sid in before[0][0] and gw.sql(sessions, (uid,)) == before


def test_update_user(gw):
    sign_up(gw, "gina@example.org", data={"a": 1})
    s1 = sign_in(gw, "gina@example.org").json
    s2 = sign_in(gw, "gina@example.org").json
    r = auth(gw, "PUT", "/user", {"data": {"b": 2}}, token=s1["access_token"])
    assert r.status == 200 and r.json["user_metadata"] == {"a": 1, "b": 2}
    r = auth(gw, "PUT", "/user", {"password": "short"}, token=s1["access_token"])
    assert (r.status, r.json["error"]) == (422, "weak_password")
    r = auth(gw, "PUT", "/user", {"password": "a brand new secret"}, token=s1["access_token"])
    assert r.status == 200
    assert sign_in(gw, "gina@example.org").status == 400
    assert sign_in(gw, "gina@example.org", "a brand new secret").status == 200
    # the other session ended with the old password; this one goes on
    assert refresh(gw, s2["refresh_token"]).status == 400
    assert refresh(gw, s1["refresh_token"]).status == 200


def test_settings_and_health(gw):
    r = auth(gw, "GET", "/settings")
    assert r.status == 200
    assert r.json["external"]["email"] is True
    assert r.json["mail_enabled"] is False and r.json["mailer_autoconfirm"] is True
    r = auth(gw, "GET", "/health")
    assert r.status == 200 and r.json["name"] == "idgate"


def test_sign_in_attempts_are_limited(gw):
    gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = 3, sign_in_limit_per_address = 1000")
    try:
        sign_up(gw, "hank@example.org")
        for _ in range(3):
            assert sign_in(gw, "hank@example.org", "guess guess").status == 400
        # the right password no longer helps, nor a different letter case
        r = sign_in(gw, "HANK@example.org")
        assert r.status == 429 and r.json["error"] == "too_many_requests"
        assert int(r.headers["retry-after"]) > 0
        # an unknown address is limited the same way
        for _ in range(3):
            assert sign_in(gw, "ghost@example.org", "guess guess").status == 400
        assert sign_in(gw, "ghost@example.org", "guess guess").status == 429
        # other addresses are not
        assert sign_in(gw, "gina@example.org", "a brand new secret").status in (200, 400)

        gw.sql("UPDATE auth.settings SET sign_in_limit_per_address = 2")
        gw.sql("DELETE FROM auth.rate_limits")
        sign_in(gw, "ivan@example.org", "x")
        sign_in(gw, "judy@example.org", "x")
        assert sign_in(gw, "kate@example.org", "x").status == 429
    finally:
        gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = NULL, sign_in_limit_per_address = 100000;"
               " DELETE FROM auth.rate_limits")


def expired_token(gw, user_id, session_id):
    now = int(time.time())
    return jwt.encode({"sub": user_id, "role": "authenticated", "session_id": session_id,
                       "iat": now - 7200, "exp": now - 3600}, SECRET, algorithm="HS256")


def forged_token():
    return jwt.encode({"sub": "00000000-0000-0000-0000-000000000000", "role": "authenticated",
                       "session_id": "00000000-0000-0000-0000-000000000000",
                       "exp": int(time.time()) + 600}, "x" * 40, algorithm="HS256")


MALFORMED = [
    # (method, path, body, content type, status, error)
    ("POST", "/signup", b'{"email": "x@example.org"', "application/json", 400, "invalid_request"),
    ("POST", "/signup", b'["x"]', "application/json", 400, "invalid_request"),
    ("POST", "/signup", b'{"email": "x@example.org"}', "application/json", 400, "invalid_request"),
    ("POST", "/signup", b'{"password": "long enough pw"}', "application/json", 400, "invalid_request"),
    ("POST", "/signup", b'{"email": 5, "password": "long enough pw"}', "application/json", 400,
     "invalid_request"),
    ("POST", "/signup", b'{"email": "no-at-sign", "password": "long enough pw"}', "application/json",
     422, "validation_failed"),
    ("POST", "/signup", b'{"email": "y@example.org", "password": "short"}', "application/json",
     422, "weak_password"),
    ("POST", "/signup", ('{"email": "y@example.org", "password": "%s"}' % ("p" * 73)).encode(),
     "application/json", 422, "weak_password"),
    ("POST", "/signup", b'{"email": "y@example.org", "password": "long enough", "data": 3}',
     "application/json", 400, "invalid_request"),
    ("POST", "/signup", b'{"email": "a\\u0000@example.org", "password": "long enough"}',
     "application/json", 400, "invalid_request"),
    ("POST", "/token", b'{"email": "x@example.org", "password": "p"}', "application/json",
     400, "invalid_request"),
    ("POST", "/token?grant_type=client_credentials", b'{}', "application/json", 400,
     "unsupported_grant_type"),
    ("POST", "/token?grant_type=password", b'{"email": "x@example.org"}', "application/json",
     400, "invalid_request"),
    ("POST", "/token?grant_type=password", b'not json', "application/json", 400, "invalid_request"),
    ("POST", "/token", b"grant_type=password&email=%zz&password=%ff", "application/x-www-form-urlencoded",
     400, "invalid_request"),
    ("POST", "/token?grant_type=refresh_token", b'{}', "application/json", 400, "invalid_request"),
    ("POST", "/token?grant_type=refresh_token", b'{"refresh_token": "nope"}', "application/json",
     400, "invalid_grant"),
    ("POST", "/token?grant_type=refresh_token", b'{"refresh_token": ["nope"]}', "application/json",
     400, "invalid_request"),
    ("GET", "/token", None, None, 405, "method_not_allowed"),
    ("GET", "/nowhere", None, None, 404, "not_found"),
    ("GET", "/user", None, None, 401, "invalid_token"),
    ("POST", "/logout", None, None, 401, "invalid_token"),
    ("POST", "/verify", b'{"type": "signup"}', "application/json", 400, "invalid_request"),
    ("POST", "/verify", b'{"type": "magic", "token": "x"}', "application/json", 400, "invalid_request"),
    ("POST", "/verify", b'{"type": "recovery", "token": "x"}', "application/json", 400, "invalid_grant"),
    ("POST", "/recover", b'{}', "application/json", 400, "invalid_request"),
]


@pytest.mark.parametrize("method,path,body,ctype,status,error", MALFORMED)
def test_malformed_requests(gw, method, path, body, ctype, status, error):
    r = auth(gw, method, path, body, headers={"Content-Type": ctype} if ctype else None)
    assert (r.status, r.json["error"]) == (status, error), r
    assert isinstance(r.json["error_description"], str)


@pytest.mark.parametrize("kind", ["expired", "forged", "garbage", "basic", "service_role"])
def test_bad_bearer_tokens(gw, kind):
    sign_up(gw, "lena@example.org")
    s = sign_in(gw, "lena@example.org").json
    claims = jwt.decode(s["access_token"], SECRET, algorithms=["HS256"])
    token = {
        "expired": lambda: expired_token(gw, claims["sub"], claims["session_id"]),
        "forged": forged_token,
        "garbage": lambda: "abc.def.ghi",
        "basic": lambda: None,
        "service_role": lambda: jwt.encode({**claims, "role": "anon"}, SECRET, algorithm="HS256"),
    }[kind]()
    hdrs = {"Authorization": "Basic " + base64.b64encode(b"a:b").decode()} if token is None else None
    for method, path in (("GET", "/user"), ("PUT", "/user"), ("POST", "/logout")):
        r = auth(gw, method, path, {} if method == "PUT" else None, token=token, headers=hdrs)
        assert (r.status, r.json["error"]) == (401, "invalid_token"), (method, path, r)
        assert r.headers["www-authenticate"].startswith("Bearer")
    # nothing was ended by the refused sign-outs
    assert auth(gw, "GET", "/user", token=s["access_token"]).status == 200


def test_tables_are_closed_to_api_roles(gw):
    for role in ("anon", "authenticated"):
        for table in ("users", "identities", "sessions", "refresh_tokens", "one_time_tokens",
                      "webauthn_credentials", "saml_providers", "settings"):
            assert gw.sql(f"SELECT has_table_privilege('{role}', 'auth.{table}', 'SELECT')") == [(False,)]
        assert gw.sql(f"SELECT has_function_privilege('{role}', "
                      "'auth.http_request(text,text,jsonb,jsonb,text,text)', 'EXECUTE')") == [(False,)]
    assert gw.sql("SELECT rolsuper FROM pg_roles WHERE rolname = 'auth_admin'") == [(False,)]
    # passwords are kept as bcrypt hashes of cost 10 or more
    hashes = gw.sql("SELECT encrypted_password FROM auth.users")
    assert hashes and all(h[0].startswith("$2a$1") for h in hashes)


def test_secrets_stay_out_of_the_log(gw):
    marker = "pw-marker-7f3a91"
    conn = gw.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET log_statement = 'all'")
            cur.execute("SELECT auth.password_matches(%s, auth.hash_password(%s, 10))", (marker, marker))
            with pytest.raises(Exception):
                cur.execute("SELECT auth.hash_password(%s, 3)", (marker,))
            cur.execute("SELECT auth.token_hash(%s)", (marker,))
            cur.execute("SELECT 'the log still works'")
    finally:
        conn.close()
    gw.wait_for_log("the log still works")
    assert sign_up(gw, "mira@example.org", marker).status == 200
    assert sign_in(gw, "mira@example.org", marker).status == 200
    assert marker not in gw.log_text()


def test_backup_keeps_users_and_sessions(gw, tmp_path):
    sign_up(gw, "ozzy@example.org", data={"k": "v é"})
    s = sign_in(gw, "ozzy@example.org").json
    dump = tmp_path / "auth.dump"
    bindir = gw.bindir
    subprocess.run([os.path.join(bindir, "pg_dump"), "-h", gw.host, "-p", str(gw.port), "-U", "postgres",
                    "-Fc", "-f", str(dump), "postgres"], check=True, capture_output=True)
    gw.sql("CREATE DATABASE restored")
    try:
        subprocess.run([os.path.join(bindir, "pg_restore"), "-h", gw.host, "-p", str(gw.port),
                        "-U", "postgres", "-d", "restored", str(dump)], check=True, capture_output=True)
        q = ("SELECT u.id, u.email, u.encrypted_password, u.user_metadata::text, s.id, r.token_hash"
             " FROM auth.users u JOIN auth.sessions s ON s.user_id = u.id"
             " JOIN auth.refresh_tokens r ON r.session_id = s.id WHERE u.email = 'ozzy@example.org'")
        assert gw.sql(q, dbname="restored") == gw.sql(q)
        for table in ("identities", "settings", "saml_providers", "webauthn_credentials", "email_outbox"):
            q = f"SELECT count(*), md5(coalesce(string_agg(t::text, ',' ORDER BY t::text), '')) FROM auth.{table} t"
            assert gw.sql(q, dbname="restored") == gw.sql(q), table
    finally:
        gw.sql("DROP DATABASE restored")
    assert refresh(gw, s["refresh_token"]).status == 200


def test_without_a_jwt_secret_the_service_says_so(stage):
    c = auth_gateway(stage, {"wirehall.jwt_secret": ""})
    try:
        assert auth(c, "GET", "/settings").json["tokens_enabled"] is False
        assert sign_up(c, "una@example.org").status == 200
        r = sign_in(c, "una@example.org")
        assert (r.status, r.json["error"]) == (503, "server_error"), r
        assert "wirehall.jwt_secret" in r.json["error_description"]
        assert c.sql("SELECT count(*) FROM auth.sessions") == [(0,)]
    finally:
        c.destroy()
