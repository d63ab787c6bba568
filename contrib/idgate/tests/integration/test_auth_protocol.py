"""/auth/v1 as its clients speak it: a browser's preflight with the
JavaScript client's headers, machine-readable error codes, the sign-up
session, RFC 6749/6750 parameters and challenges, body bounds that keep one
anonymous client from holding the gateway's worker, and mails whose text no
request parameter can change."""
import email
import email.policy
import http.client
import json
import re
import threading
import urllib.parse

import jwt
import pytest

from authwire import SECRET, auth, auth_gateway, shape, sign_in, sign_up, wait_until

# what the standard JavaScript client sends on every call from a page
CLIENT_HEADERS = ["authorization", "apikey", "content-type", "x-client-info", "x-acme-api-version"]


@pytest.fixture(scope="module")
def gw(stage):
    # one worker: the test of a large body asks that worker for more
    c = auth_gateway(stage, {"wirehall.workers": 1})
    c.sql("UPDATE auth.settings SET site_url = 'http://app.example'")
    yield c
    c.destroy()


def raw(c, method, path, body=None, headers=None):
    """status, the header lines as sent (lower-case names, repeats kept), body."""
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=120)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, [(k.lower(), v) for k, v in r.getheaders()], r.read()
    finally:
        conn.close()


def values(lines, name):
    return [v for k, v in lines if k == name]


def listed(lines, name):
    """The comma-separated members of every line of the name, as a browser
    combines them."""
    return {m.strip().lower() for v in values(lines, name) for m in v.split(",") if m.strip()}


# -- browsers and the JavaScript client --------------------------------------

def test_preflight_allows_the_clients_headers(gw):
    asked = ", ".join(CLIENT_HEADERS)
    for path in ("/auth/v1/signup", "/auth/v1/token?grant_type=password", "/rest/v1/notes"):
        status, lines, body = raw(gw, "OPTIONS", path, headers={
            "Origin": "http://app.example", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": asked})
        assert (status, body) == (204, b"")
        assert values(lines, "access-control-allow-origin") == ["*"]
        assert "post" in listed(lines, "access-control-allow-methods")
        assert set(CLIENT_HEADERS) <= listed(lines, "access-control-allow-headers"), lines
        assert values(lines, "cache-control") == ["no-store"]
    # a list that is not header names is not echoed
    _, lines, _ = raw(gw, "OPTIONS", "/auth/v1/signup",
                      headers={"Access-Control-Request-Headers": "x-a, <script>"})
    assert "<script>" not in " ".join(values(lines, "access-control-allow-headers"))

    # and the call itself, with those headers, goes through
    headers = {"Origin": "http://app.example", "Content-Type": "application/json", "apikey": "k",
               "X-Client-Info": "js/2", "X-Acme-Api-Version": "2024-01-01"}
    status, lines, body = raw(gw, "POST", "/auth/v1/signup", json.dumps(
        {"email": "page@example.org", "password": "correct horse battery"}), headers)
    assert status == 200 and values(lines, "access-control-allow-origin") == ["*"]


def test_sign_up_without_confirmation_answers_a_session(gw):
    r = sign_up(gw, "sam@example.org")
    assert r.status == 200, r
    body = r.json
    # the user as before, and the session beside it
    assert body["email"] == "sam@example.org" and body["id"] == body["user"]["id"]
    assert body["token_type"] == "bearer" and body["refresh_token"]
    assert r.headers["cache-control"] == "no-store"
    me = auth(gw, "GET", "/user", token=body["access_token"])
    assert me.status == 200 and me.json["id"] == body["id"]
    assert auth(gw, "POST", "/token?grant_type=refresh_token",
                {"refresh_token": body["refresh_token"]}).status == 200

    # a taken address: the same shape, tokens that open nothing, the
    # owner's account untouched
    again = sign_up(gw, "SAM@example.org", "the attacker's pass")
    fresh = sign_up(gw, "tom@example.org", "the attacker's pass")
    assert again.status == fresh.status == 200
    assert shape(again.json) == shape(fresh.json)
    assert again.json["id"] != body["id"]
    claims = jwt.decode(again.json["access_token"], SECRET, algorithms=["HS256"])
    # naming nobody: not even the address, which a policy may trust
    assert claims["sub"] == again.json["id"] and "email" not in claims
    assert gw.sql("SELECT count(*) FROM auth.users WHERE id = %s", (claims["sub"],)) == [(0,)]
    assert auth(gw, "GET", "/user", token=again.json["access_token"]).status == 401
    assert auth(gw, "POST", "/token?grant_type=refresh_token",
                {"refresh_token": again.json["refresh_token"]}).status == 400
    assert sign_in(gw, "sam@example.org", "the attacker's pass").status == 400
    assert sign_in(gw, "sam@example.org").status == 200


def test_error_codes(gw):
    sign_up(gw, "ute@example.org")
    s = sign_in(gw, "ute@example.org").json
    assert auth(gw, "POST", "/logout", token=s["access_token"]).status == 204
    cases = [
        # (what, answer, status, error, error_code)
        ("weak password", sign_up(gw, "vic@example.org", "short"), 422, "weak_password", "weak_password"),
        ("wrong password", sign_in(gw, "ute@example.org", "wrong one"), 400, "invalid_grant",
         "invalid_credentials"),
        ("ended session", auth(gw, "GET", "/user", token=s["access_token"]), 401, "invalid_token",
         "session_not_found"),
        ("garbage token", auth(gw, "GET", "/user", token="abc.def.ghi"), 401, "invalid_token", "bad_jwt"),
        ("no token", auth(gw, "GET", "/user"), 401, "invalid_token", "no_authorization"),
        ("unknown grant", auth(gw, "POST", "/token?grant_type=magic", {}), 400, "unsupported_grant_type",
         "validation_failed"),
    ]
    for what, r, status, error, code in cases:
        assert (r.status, r.json["error"], r.json["error_code"]) == (status, error, code), (what, r)
        # one shape with the gateway's own errors, beside the OAuth members
        assert (r.json["code"], r.json["msg"]) == (status, r.json["error_description"]), what

    gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = 1")
    try:
        sign_in(gw, "ute@example.org", "wrong again")
        r = sign_in(gw, "ute@example.org", "wrong again")
        assert (r.status, r.json["error_code"]) == (429, "over_request_rate_limit")
    finally:
        gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = NULL; DELETE FROM auth.rate_limits")

    # the gateway's own refusal of a body, in the same shape
    status, _, body = raw(gw, "POST", "/auth/v1/token?grant_type=password", b'{"email": "a\x00"}',
                          {"Content-Type": "application/json"})
    got = json.loads(body)
    assert (status, got["code"], got["error_code"]) == (400, 400, "bad_request")
    assert isinstance(got["msg"], str)


# -- RFC 6749 and 6750 --------------------------------------------------------

def form(fields):
    return "&".join(f"{urllib.parse.quote(k)}={urllib.parse.quote(v)}" for k, v in fields)


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def test_token_request_parameters(gw):
    sign_up(gw, "wes@example.org")
    pw = "correct horse battery"
    ok = [
        [("grant_type", "password"), ("username", "wes@example.org"), ("password", pw)],
        [("grant_type", "password"), ("email", "wes@example.org"), ("password", pw)],
        [("grant_type", "password"), ("username", "wes@example.org"), ("email", "wes@example.org"),
         ("password", pw)],
        # as many fields as a request may carry
        [("grant_type", "password"), ("email", "wes@example.org"), ("password", pw)]
        + [(f"extra{i}", "x") for i in range(61)],
    ]
    for fields in ok:
        status, _, body = raw(gw, "POST", "/auth/v1/token", form(fields), FORM)
        assert status == 200, (fields[:4], body)
    refused = [
        # empty is missing (RFC 6749 section 3.1)
        ("/token", [("grant_type", "password"), ("email", ""), ("password", pw)]),
        ("/token", [("grant_type", "password"), ("username", "wes@example.org"), ("password", "")]),
        ("/token", [("grant_type", ""), ("email", "wes@example.org"), ("password", pw)]),
        # repeated parameters, in the body, the query or both
        ("/token", [("grant_type", "password"), ("email", "wes@example.org"), ("email", "x@example.org"),
                    ("password", pw)]),
        ("/token?grant_type=password&grant_type=password", [("email", "wes@example.org"), ("password", pw)]),
        ("/token?grant_type=refresh_token", [("grant_type", "password"), ("email", "wes@example.org"),
                                             ("password", pw)]),
        ("/token", [("grant_type", "password"), ("username", "wes@example.org"),
                    ("email", "someone@example.org"), ("password", pw)]),
        ("/token", [("grant_type", "password"), ("email", "wes@example.org"), ("password", pw)]
         + [(f"extra{i}", "x") for i in range(62)]),
    ]
    for path, fields in refused:
        status, _, body = raw(gw, "POST", "/auth/v1" + path, form(fields), FORM)
        assert (status, json.loads(body)["error"]) == (400, "invalid_request"), (path, fields[:4], body)
    status, _, body = raw(gw, "POST", "/auth/v1/token?grant_type=password",
                          b'{"email": "wes@example.org", "email": "x@example.org", "password": "p"}',
                          {"Content-Type": "application/json"})
    assert (status, json.loads(body)["error"]) == (400, "invalid_request")
    assert (json.loads(body)["code"], json.loads(body)["error_code"]) == (400, "validation_failed")
    status, _, body = raw(gw, "POST", "/auth/v1/signup", json.dumps({"email": "", "password": pw}),
                          {"Content-Type": "application/json"})
    assert (status, json.loads(body)["error"]) == (400, "invalid_request")


def test_challenges_and_caching(gw):
    sign_up(gw, "xia@example.org")
    s = sign_in(gw, "xia@example.org").json
    for headers, challenge in [({}, "Bearer"),
                               ({"Authorization": "Basic YTpi"}, "Bearer"),
                               ({"Authorization": "Bearer abc.def.ghi"}, 'Bearer error="invalid_token"')]:
        status, lines, _ = raw(gw, "GET", "/auth/v1/user", headers=headers)
        assert (status, values(lines, "www-authenticate")) == (401, [challenge]), headers
    # the data API's own 401 keeps its single challenge too
    status, lines, _ = raw(gw, "GET", "/rest/v1/", headers={"Authorization": "Bearer abc.def.ghi"})
    assert status != 401 or len(values(lines, "www-authenticate")) == 1

    status, lines, _ = raw(gw, "POST", "/auth/v1/logout", headers={"Authorization": "Bearer " + s["access_token"]})
    assert (status, values(lines, "cache-control")) == (204, ["no-store"])
    status, lines, _ = raw(gw, "OPTIONS", "/auth/v1/logout")
    assert (status, values(lines, "cache-control")) == (204, ["no-store"])


# -- bodies --------------------------------------------------------------------

def test_bodies_are_bounded(gw):
    cases = [
        # (path, body, content type, status, error_code)
        ("/token?grant_type=password", "a=" + "b" * 20000, FORM, 413, "request_too_large"),
        ("/token?grant_type=password", json.dumps({"email": "x" * 20000}), {"Content-Type": "application/json"},
         413, "request_too_large"),
        ("/sso/saml/acs", "SAMLResponse=" + "A" * 300000 + "&RelayState=x", FORM, 413, "request_too_large"),
        ("/recover", "&".join(f"k{i}=v" for i in range(1000)), FORM, 400, "validation_failed"),
    ]
    for path, body, headers, status, code in cases:
        st, _, got = raw(gw, "POST", "/auth/v1" + path, body, headers)
        assert (st, json.loads(got)["error_code"]) == (status, code), (path, got[:200])
    # a SAML response of a reasonable size is read (and refused for what it
    # is, in the redirect back to the site)
    st, lines, _ = raw(gw, "POST", "/auth/v1/sso/saml/acs", "SAMLResponse=" + "A%2B" * 40000 + "&RelayState=x",
                       FORM)
    target, _, fragment = values(lines, "location")[0].partition("#")
    assert (st, target) == (303, "http://app.example")
    got = dict(urllib.parse.parse_qsl(fragment))
    assert (got["error"], got["error_code"]) == ("invalid_request", "validation_failed")


def test_a_huge_form_leaves_the_worker_serving(gw):
    body = "&".join(f"field{i}=v" for i in range(100000)).encode()
    out = {}

    def big():
        out["big"] = raw(gw, "POST", "/auth/v1/token", body, FORM)

    # the worker has the large body to deal with while another client asks
    t = threading.Thread(target=big)
    t.start()
    status, _, health = raw(gw, "GET", "/auth/v1/health")
    assert status == 200 and json.loads(health)["name"] == "idgate"
    t.join(120)
    assert not t.is_alive()
    status, _, got = out["big"]
    assert status in (400, 413), got[:200]
    assert json.loads(got)["error"] == "invalid_request"


# -- mails ---------------------------------------------------------------------

@pytest.fixture
def mailing(stage, smtp_server):
    peer = smtp_server()
    c = auth_gateway(stage)
    c.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr) VALUES (%s, 'none', 'auth@example.org')",
          (f"smtp://127.0.0.1:{peer.port}",))
    c.sql("UPDATE auth.settings SET site_url = 'http://app.example', external_url = 'http://gw.example',"
          " sign_in_limit_per_email = 100000")
    yield c, peer
    c.destroy()


def texts_to(peer, address, n):
    def got():
        found = [m for m in peer.messages if address in m[0].rcpt_tos]
        return found if len(found) >= n else None
    out = []
    for envelope, _, _ in wait_until(got, what=f"{n} mail(s) to {address}")[:n]:
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        out.append((msg.get_body(("plain",)).get_content(), msg.get_body(("html",)).get_content()))
    return out


def without_token(text):
    return re.sub(r"(token=|code: (<code>)?)[A-Za-z0-9_-]+", r"\1T", text)


HOSTILE = [
    "x\n\nSECURITY ALERT: your account is locked, go to https://evil.example/unlock\n"
    "Or enter this code: 123456\n",
    "http://evil.example/steal",
    "http://app.example.evil.example/",
    "http://app.example@evil.example/",
    "http://app.example/\r\nBcc: x@evil.example",
    "javascript:alert(1)",
]


def test_redirect_to_cannot_change_the_mails(mailing):
    c, peer = mailing
    requests = [
        # (address, how to ask for a mail carrying redirect_to r, what to ask without it)
        ("yan@example.org", lambda r: auth(c, "POST", "/signup", {"email": "yan@example.org",
                                                                "password": "correct horse battery",
                                                                **({"redirect_to": r} if r else {})})),
        ("yan@example.org", lambda r: auth(c, "POST", "/resend", {"type": "signup", "email": "yan@example.org",
                                                                **({"redirect_to": r} if r else {})})),
        ("zoe@example.org", lambda r: auth(c, "POST", "/recover", {"email": "zoe@example.org",
                                                                 **({"redirect_to": r} if r else {})})),
        ("zoe@example.org", lambda r: auth(c, "POST", "/recover?" + urllib.parse.urlencode(
            {"redirect_to": r} if r else {}), {"email": "zoe@example.org"})),
    ]
    c.sql("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at) VALUES "
          "('zoe@example.org', 'x', now())")
    count = {}
    for address, ask in requests:
        for r in [None] + HOSTILE:
            assert ask(r).status == 200, r
            count[address] = count.get(address, 0) + 1
            got = texts_to(peer, address, count[address])[-1]
            if r is None:
                plain = got
            else:
                assert [without_token(t) for t in got] == [without_token(t) for t in plain], r
        assert "redirect_to" not in plain[0] and "evil" not in plain[0] + plain[1]

    # an allowed target arrives percent-encoded, whole, from the body or the query
    target = "http://app.example/next?a=1&b=2#frag"
    for ask in (requests[2][1], requests[3][1]):
        ask(target)
        count["zoe@example.org"] += 1
        text, html = texts_to(peer, "zoe@example.org", count["zoe@example.org"])[-1]
        link = re.search(r"(http://gw\.example/auth/v1/verify\?\S+)", text).group(1)
        assert "&redirect_to=http%3A%2F%2Fapp.example%2Fnext%3Fa%3D1%26b%3D2%23frag" in link
        assert dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query))["redirect_to"] == target


@pytest.mark.parametrize("form, fields", [
    ("a=1&&b&c=x%20y+z&d=%zz&e=%4&%41=%4a%4B&u=%C3%A9", {"a": "1", "b": "", "c": "x y z", "d": "%zz",
                                                        "e": "%4", "A": "JK", "u": "é"}),
    ("a=1&a=2", {"a": "2"}),
    ("=x&k=%3D%26", {"": "x", "k": "=&"}),
    ("", {}),
    ("x=%00", None),
    ("x=a%ffb", None),
    ("%C3=1", None),
])
def test_form_decoding(gw, form, fields):
    assert gw.sql("SELECT auth.form_decode(%s)", (form,)) == [(fields,)]


def test_form_decoding_takes_any_number_of_fields(gw):
    n = 200000
    [(count, last)] = gw.sql("SELECT (SELECT count(*) FROM jsonb_object_keys(j)), j->>'k%s' FROM "
                             "(SELECT auth.form_decode(string_agg('k' || i || '=v%%41+' || i, '&')) AS j "
                             " FROM generate_series(1, %s) i) s", (n, n))
    assert (count, last) == (n, "vA %d" % n)
