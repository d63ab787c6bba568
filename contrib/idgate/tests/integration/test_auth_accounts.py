"""Who holds an account of the /auth/v1 service. The ways an attacker tries
to keep a password on an address that later belongs to its owner (mail
confirmation, SAML) end with the owner alone in control; a provider signs
in only addresses of its domains; answers do not tell who is registered; a
ban reaches live sessions; WebAuthn client data fails closed; a squatted
auth_admin is refused; mail limits, reset links, guessing limits and the
spellings of one address."""
import base64
import datetime
import email
import email.policy
import http.client
import json
import re
import time
import urllib.parse
import uuid
import zlib
import xml.etree.ElementTree as ET

import jwt
import psycopg2
import pytest

from authwire import (SECRET, Answer, Authenticator, auth, auth_gateway, call, refresh, shape, sign_in,
                      sign_up, wait_until)
from saml_fixtures import Idp, sig_template

IDP = "https://idp.corp.example"
BEARER = "urn:oasis:names:tc:SAML:2.0:cm:bearer"
ATTACKER_PW = "attacker's own password"
OWNER_PW = "the owner's real password"


@pytest.fixture(scope="module")
def idp():
    return Idp()


@pytest.fixture(scope="module")
def gw(stage, idp):
    # no external_url: links and the SAML addresses must follow the port
    c = auth_gateway(stage)
    c.sql("UPDATE auth.settings SET site_url = 'http://app.example', webauthn_origins = '{http://localhost:3000}'")
    c.sql("INSERT INTO auth.saml_providers (entity_id, sso_url, certificates, domains)"
          " VALUES (%s, %s, ARRAY[%s], '{Corp.Example}')", (IDP, IDP + "/sso", idp.cert_b64))
    c.url = f"http://127.0.0.1:{c.http_port}"
    yield c
    c.destroy()


@pytest.fixture
def relay(gw, smtp_server):
    """A mail relay for the test: addresses must be confirmed by mail."""
    peer = smtp_server()
    gw.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr) VALUES (%s, 'none', 'auth@example.org')",
           (f"smtp://127.0.0.1:{peer.port}",))
    yield peer
    gw.sql("DELETE FROM auth.email_settings; DELETE FROM auth.rate_limits")


def fresh(domain="example.org"):
    return f"u{uuid.uuid4().hex[:12]}@{domain}"


def uid_of(session):
    return jwt.decode(session["access_token"], SECRET, algorithms=["HS256"])["sub"]


# -- mail -------------------------------------------------------------------

def mails_to(peer, address, n):
    """The text parts of the first n mails to the address, once they came."""
    def got():
        found = [m for m in peer.messages if address in m[0].rcpt_tos]
        return found if len(found) >= n else None
    out = []
    for envelope, _, _ in wait_until(got, what=f"{n} mail(s) to {address}")[:n]:
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        out.append(msg.get_body(("plain",)).get_content())
    return out


def follow_mail(gw, peer, address, n):
    """Follows the link of the n-th mail to the address, as its reader."""
    text = mails_to(peer, address, n)[n - 1]
    url = re.search(r"(http://\S+/auth/v1/verify\?\S+)", text).group(1)
    assert url.startswith(gw.url + "/auth/v1/verify?"), url
    r = call(gw, "GET", url[len(gw.url):])
    assert r.status == 303, r
    return dict(urllib.parse.parse_qsl(r.headers["location"].partition("#")[2]))


# -- SAML -------------------------------------------------------------------

def at(delta):
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta)) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")


def saml_sign_in(gw, idp, name_id, mail):
    """The identity provider signs `name_id` (address `mail`) in: the fragment
    the assertion consumer redirects to."""
    r = auth(gw, "POST", "/sso", {"domain": "corp.example"})
    assert r.status == 200, r
    q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(r.json["url"]).query))
    req_id = ET.fromstring(zlib.decompress(base64.b64decode(q["SAMLRequest"]), -15)).get("ID")
    acs, entity = gw.url + "/auth/v1/sso/saml/acs", gw.url + "/auth/v1/sso/saml/metadata"
    assertion = f'''<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_a{req_id}" Version="2.0" IssueInstant="{at(0)}">
<saml:Issuer>{IDP}</saml:Issuer>{sig_template("_a" + req_id)}
<saml:Subject><saml:NameID>{name_id}</saml:NameID>
<saml:SubjectConfirmation Method="{BEARER}"><saml:SubjectConfirmationData Recipient="{acs}" NotOnOrAfter="{at(300)}" InResponseTo="{req_id}"/></saml:SubjectConfirmation></saml:Subject>
<saml:Conditions NotBefore="{at(-60)}" NotOnOrAfter="{at(300)}"><saml:AudienceRestriction><saml:Audience>{entity}</saml:Audience></saml:AudienceRestriction></saml:Conditions>
<saml:AuthnStatement AuthnInstant="{at(0)}"/><saml:AttributeStatement><saml:Attribute Name="email"><saml:AttributeValue>{mail}</saml:AttributeValue></saml:Attribute></saml:AttributeStatement></saml:Assertion>'''
    xml = idp.sign(f'<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="_r{req_id}" Version="2.0"'
                   f' IssueInstant="{at(0)}" Destination="{acs}" InResponseTo="{req_id}">'
                   f'<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>'
                   f'{assertion}</samlp:Response>')
    r = call(gw, "POST", "/auth/v1/sso/saml/acs",
             {"SAMLResponse": base64.b64encode(xml.encode()).decode(), "RelayState": q["RelayState"]}, form=True)
    assert r.status == 303, r
    return dict(urllib.parse.parse_qsl(r.headers["location"].partition("#")[2]))


# -- WebAuthn ---------------------------------------------------------------

def register_passkey(gw, session, dev=None):
    dev = dev or Authenticator()
    opts = auth(gw, "POST", "/webauthn/register/options", token=session["access_token"])
    assert opts.status == 200, opts
    r = auth(gw, "POST", "/webauthn/register", dev.create(opts.json), token=session["access_token"])
    assert r.status == 200, r
    return dev


def passkey_login(gw, dev):
    opts = auth(gw, "POST", "/webauthn/authenticate/options")
    assert opts.status == 200, opts
    return auth(gw, "POST", "/webauthn/authenticate", dev.get(opts.json))


# -- takeover sequences -----------------------------------------------------
# Each sequence plays the attacker's steps and the owner's, and returns what
# the attacker holds (password, session, passkey) and how the owner signs in.

def mail_owner_after_attacker(gw, idp, peer):
    v = fresh()
    assert sign_up(gw, v, ATTACKER_PW).status == 200
    # the attacker's unconfirmed account never signs in
    assert sign_in(gw, v, ATTACKER_PW).status == 400
    assert sign_up(gw, v, OWNER_PW).status == 200
    owner = follow_mail(gw, peer, v, 2)
    return v, {}, owner, lambda: sign_in(gw, v, OWNER_PW).json


def mail_attacker_again_after_owner(gw, idp, peer):
    v = fresh()
    sign_up(gw, v, ATTACKER_PW)
    sign_up(gw, v, OWNER_PW)
    sign_up(gw, v, ATTACKER_PW)
    owner = follow_mail(gw, peer, v, 2)
    # the link the attacker's later sign-up mailed went with the confirmation
    assert "error" in follow_mail(gw, peer, v, 3)
    return v, {}, owner, lambda: sign_in(gw, v, OWNER_PW).json


def saml_after_auto_confirmed_sign_up(gw, idp, peer):
    v = fresh("corp.example")
    assert sign_up(gw, v, ATTACKER_PW, data={"name": "the attacker"}).status == 200
    sessions = [sign_in(gw, v, ATTACKER_PW).json for _ in range(2)]
    dev = register_passkey(gw, sessions[0])
    owner = saml_sign_in(gw, idp, "owner-" + v, v)
    assert uid_of(owner) == uid_of(sessions[0])      # the same account, now the owner's
    return v, {"sessions": sessions, "passkey": dev}, owner, lambda: saml_sign_in(gw, idp, "owner-" + v, v)


def saml_after_unconfirmed_sign_up(gw, idp, peer):
    v = fresh("corp.example")
    sign_up(gw, v, ATTACKER_PW)
    owner = saml_sign_in(gw, idp, "owner-" + v, v)
    # the confirmation link that sign-up mailed no longer sets its password
    assert "error" in follow_mail(gw, peer, v, 1)
    return v, {}, owner, lambda: saml_sign_in(gw, idp, "owner-" + v, v)


def saml_address_of_another_domain(gw, idp, peer):
    v = fresh("bank2.example")
    got = saml_sign_in(gw, idp, "cfo-" + v, v)
    assert "domain" in got["error_description"] and "access_token" not in got
    assert gw.sql("SELECT count(*) FROM auth.users WHERE email = %s", (v,)) == [(0,)]
    assert sign_up(gw, v, OWNER_PW).status == 200   # auto-confirmed: opens a session
    owner = sign_in(gw, v, OWNER_PW).json
    return v, {"owner_sessions": 1}, owner, lambda: sign_in(gw, v, OWNER_PW).json


TAKEOVERS = [
    ("mail-owner-after-attacker", True, mail_owner_after_attacker),
    ("mail-attacker-again-after-owner", True, mail_attacker_again_after_owner),
    ("saml-joins-auto-confirmed", False, saml_after_auto_confirmed_sign_up),
    ("saml-joins-unconfirmed", True, saml_after_unconfirmed_sign_up),
    ("saml-foreign-domain", False, saml_address_of_another_domain),
]


@pytest.mark.parametrize("name,with_relay,sequence", TAKEOVERS, ids=[t[0] for t in TAKEOVERS])
def test_takeover_sequences_leave_the_owner_alone(gw, idp, request, name, with_relay, sequence):
    peer = request.getfixturevalue("relay") if with_relay else None
    address, attacker, owner, owner_again = sequence(gw, idp, peer)
    assert owner.get("access_token"), owner
    uid = uid_of(owner)

    r = sign_in(gw, address, ATTACKER_PW)
    assert r.status == 400 and "access_token" not in r.json, r
    for session in attacker.get("sessions", []):
        assert refresh(gw, session["refresh_token"]).status == 400
        assert auth(gw, "GET", "/user", token=session["access_token"]).status == 401
    if "passkey" in attacker:
        assert passkey_login(gw, attacker["passkey"]).status == 400

    user = auth(gw, "GET", "/user", token=owner["access_token"])
    assert user.status == 200 and user.json["id"] == uid
    assert user.json["user_metadata"] == {}
    assert uid_of(owner_again()) == uid
    # every live session of the account is one the owner opened
    live = gw.sql("SELECT count(*) FROM auth.sessions WHERE user_id = %s AND revoked_at IS NULL", (uid,))
    assert live == [(2 + attacker.get("owner_sessions", 0),)]
    assert gw.sql("SELECT count(*) FROM auth.webauthn_credentials WHERE user_id = %s", (uid,)) == [(0,)]


def test_a_proven_address_keeps_its_password_when_its_provider_joins(gw, idp, relay):
    v = fresh("corp.example")
    sign_up(gw, v, OWNER_PW)
    confirmed = follow_mail(gw, relay, v, 1)
    got = saml_sign_in(gw, idp, "same-" + v, v)
    assert uid_of(got) == uid_of(confirmed)
    assert uid_of(sign_in(gw, v, OWNER_PW).json) == uid_of(confirmed)
    assert auth(gw, "GET", "/user", token=confirmed["access_token"]).status == 200


def test_a_provider_creates_no_account_while_sign_up_is_disabled(gw, idp):
    v = fresh("corp.example")
    gw.sql("UPDATE auth.settings SET signup_enabled = false")
    try:
        got = saml_sign_in(gw, idp, "new-" + v, v)
        assert got["error"] == "invalid_grant" and "sign-up is disabled" in got["error_description"]
        assert gw.sql("SELECT count(*) FROM auth.users WHERE email = %s", (v,)) == [(0,)]
    finally:
        gw.sql("UPDATE auth.settings SET signup_enabled = NULL")
    # an account it already signs in stays reachable with sign-up disabled
    first = saml_sign_in(gw, idp, "new-" + v, v)
    gw.sql("UPDATE auth.settings SET signup_enabled = false")
    try:
        assert uid_of(saml_sign_in(gw, idp, "new-" + v, v)) == uid_of(first)
    finally:
        gw.sql("UPDATE auth.settings SET signup_enabled = NULL")


# -- enumeration --------------------------------------------------------------

def test_sign_up_then_sign_in_tells_nobody_who_is_registered(gw, relay):
    confirmed, pending, free = fresh(), fresh(), fresh()
    sign_up(gw, confirmed, OWNER_PW)
    follow_mail(gw, relay, confirmed, 1)
    sign_up(gw, pending, OWNER_PW)
    answers = {}
    for address in (confirmed, pending, free):
        up = sign_up(gw, address, ATTACKER_PW)
        answers[address] = ((up.status, shape(up.json)),
                            (lambda r: (r.status, r.json))(sign_in(gw, address, ATTACKER_PW)),
                            (lambda r: (r.status, r.json))(sign_in(gw, address, "never used anywhere")))
    assert answers[confirmed] == answers[pending] == answers[free], answers
    up, right, wrong = answers[free]
    assert up[0] == 200
    assert right[0] == 400 and right[1]["error"] == "invalid_grant" and \
        right[1]["error_description"] == "e-mail address not confirmed"
    unknown = sign_in(gw, fresh(), "never used anywhere")
    assert wrong == (unknown.status, unknown.json)
    assert wrong[0] == 400 and wrong[1]["error"] == "invalid_grant" and \
        wrong[1]["error_description"] == "invalid e-mail or password"
    # the owners are not disturbed by it
    assert sign_in(gw, confirmed, OWNER_PW).status == 200


# -- bans -------------------------------------------------------------------

def test_a_ban_reaches_every_endpoint_and_ends_the_sessions(gw, idp):
    v = fresh("corp.example")
    session = saml_sign_in(gw, idp, "ban-" + v, v)
    uid = uid_of(session)
    assert auth(gw, "PUT", "/user", {"password": OWNER_PW}, token=session["access_token"]).status == 200
    dev = register_passkey(gw, session)
    assert passkey_login(gw, dev).status == 200
    counter = gw.sql("SELECT sign_count FROM auth.webauthn_credentials WHERE user_id = %s", (uid,))
    reg_opts = auth(gw, "POST", "/webauthn/register/options", token=session["access_token"]).json
    gw.sql("UPDATE auth.users SET banned_until = now() + interval '1 day' WHERE id = %s", (uid,))

    def link(purpose):
        token = gw.sql("SELECT auth.new_one_time_token(%s, %s)", (uid, purpose))[0][0]
        return auth(gw, "POST", "/verify", {"type": purpose, "token": token})

    tok = session["access_token"]
    endpoints = [
        ("GET /user", 401, lambda: auth(gw, "GET", "/user", token=tok)),
        ("PUT /user data", 401, lambda: auth(gw, "PUT", "/user", {"data": {"x": 1}}, token=tok)),
        ("PUT /user password", 401, lambda: auth(gw, "PUT", "/user", {"password": "while banned!"}, token=tok)),
        ("register options", 401, lambda: auth(gw, "POST", "/webauthn/register/options", token=tok)),
        ("register", 401, lambda: auth(gw, "POST", "/webauthn/register", Authenticator().create(reg_opts),
                                       token=tok)),
        ("logout", 401, lambda: auth(gw, "POST", "/logout", token=tok)),
        ("refresh", 400, lambda: refresh(gw, session["refresh_token"])),
        ("password", 400, lambda: sign_in(gw, v, OWNER_PW)),
        ("signup link", 400, lambda: link("signup")),
        ("recovery link", 400, lambda: link("recovery")),
        ("passkey", 400, lambda: passkey_login(gw, dev)),
    ]
    got = [(name, way().status) for name, _, way in endpoints]
    assert got == [(name, status) for name, status, _ in endpoints]
    sso = saml_sign_in(gw, idp, "ban-" + v, v)
    assert sso["error"] == "invalid_grant" and "access_token" not in sso
    # nothing moved: no new password, no passkey, the counter where it was
    assert gw.sql("SELECT sign_count FROM auth.webauthn_credentials WHERE user_id = %s", (uid,)) == counter
    assert gw.sql("SELECT count(*) FROM auth.sessions WHERE user_id = %s AND revoked_at IS NULL", (uid,)) == [(0,)]

    gw.sql("UPDATE auth.users SET banned_until = now() - interval '1 second' WHERE id = %s", (uid,))
    # the sessions stay ended once the ban is over; signing in again works
    assert refresh(gw, session["refresh_token"]).status == 400
    assert auth(gw, "GET", "/user", token=tok).status == 401
    assert sign_in(gw, v, "while banned!").status == 400
    assert uid_of(sign_in(gw, v, OWNER_PW).json) == uid
    assert passkey_login(gw, dev).status == 200


# -- WebAuthn client data -------------------------------------------------------

class Tweaked(Authenticator):
    """An authenticator whose client data the test rewrites before signing."""
    tweak = None

    def _client_data(self, kind, challenge, origin=None):
        cd = {"type": kind, "challenge": challenge, "origin": origin or self.origin}
        return json.dumps(self.tweak(cd) if self.tweak else cd).encode()


def without(key):
    return lambda cd: {k: v for k, v in cd.items() if k != key}


def setting(key, value):
    return lambda cd: dict(cd, **{key: value})


CLIENT_DATA = [
    # (name, rewrite, accepted)
    ("as-sent", lambda cd: cd, True),
    ("cross-origin-false", setting("crossOrigin", False), True),
    ("token-binding-supported", setting("tokenBinding", {"status": "supported"}), True),
    ("no-origin", without("origin"), False),
    ("origin-null", setting("origin", None), False),
    ("origin-number", setting("origin", 3000), False),
    ("origin-list", lambda cd: dict(cd, origin=[cd["origin"]]), False),
    ("origin-other", setting("origin", "https://evil.example"), False),
    ("no-type", without("type"), False),
    ("type-null", setting("type", None), False),
    ("type-list", lambda cd: dict(cd, type=[cd["type"]]), False),
    ("cross-origin-true", setting("crossOrigin", True), False),
    ("cross-origin-string-true", setting("crossOrigin", "true"), False),
    ("cross-origin-string-false", setting("crossOrigin", "false"), False),
    ("cross-origin-null", setting("crossOrigin", None), False),
    ("top-origin", setting("topOrigin", "https://evil.example"), False),
    ("token-binding-present", setting("tokenBinding", {"status": "present", "id": "AAAA"}), False),
    ("token-binding-string", setting("tokenBinding", "present"), False),
    ("no-challenge", without("challenge"), False),
    ("challenge-number", setting("challenge", 7), False),
    ("array", lambda cd: [cd], False),
]


@pytest.fixture(scope="module")
def webauthn_user(gw):
    v = fresh()
    sign_up(gw, v, OWNER_PW)
    session = sign_in(gw, v, OWNER_PW).json
    dev = register_passkey(gw, session, Tweaked())
    return session, dev


@pytest.mark.parametrize("name,rewrite,accepted", CLIENT_DATA, ids=[c[0] for c in CLIENT_DATA])
def test_client_data_checks_fail_closed(gw, webauthn_user, name, rewrite, accepted):
    session, dev = webauthn_user
    uid = uid_of(session)
    stored = "SELECT count(*), max(sign_count) FROM auth.webauthn_credentials WHERE user_id = %s"
    before = gw.sql(stored, (uid,))

    newcomer = Tweaked()
    newcomer.tweak = rewrite
    opts = auth(gw, "POST", "/webauthn/register/options", token=session["access_token"]).json
    r = auth(gw, "POST", "/webauthn/register", newcomer.create(opts), token=session["access_token"])
    assert (r.status == 200) == accepted, r

    dev.tweak = rewrite
    try:
        r = passkey_login(gw, dev)
    finally:
        dev.tweak = None
    assert (r.status == 200) == accepted, r
    after = gw.sql(stored, (uid,))
    if accepted:
        assert after[0][0] == before[0][0] + 1 and after[0][1] > before[0][1]
    else:
        # a refused ceremony stores no credential and leaves the counter alone
        assert after == before
        assert r.json["error"] == "invalid_grant"
    assert passkey_login(gw, dev).status == 200


# -- auth_admin and the tokens it signs ----------------------------------------

SQUATS = [
    # (name, statements run by the superuser or the squatter before the install)
    ("created-by-createrole", [("postgres", "CREATE ROLE squatter LOGIN CREATEROLE"),
                               ("squatter", "CREATE ROLE auth_admin NOLOGIN"),
                               ("squatter", "CREATE ROLE helpdesk LOGIN"),
                               ("squatter", "GRANT auth_admin TO helpdesk")]),
    ("granted-to-a-login", [("postgres", "CREATE ROLE auth_admin NOLOGIN"),
                            ("postgres", "CREATE ROLE helpdesk LOGIN IN ROLE auth_admin")]),
    ("can-log-in", [("postgres", "CREATE ROLE auth_admin LOGIN PASSWORD 'known to someone'")]),
    ("superuser", [("postgres", "CREATE ROLE auth_admin SUPERUSER NOLOGIN")]),
]


@pytest.mark.parametrize("name,steps", SQUATS, ids=[s[0] for s in SQUATS])
def test_a_squatted_auth_admin_is_refused(idgate_cluster, name, steps):
    c = idgate_cluster(create=False)
    for user, statement in steps:
        c.sql(statement, user=user)
    with pytest.raises(psycopg2.Error) as e:
        c.sql("CREATE EXTENSION idgate CASCADE")
    assert 'role "auth_admin" already exists and was not created by idgate' in str(e.value)
    assert c.sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'auth'") == [(0,)]


def test_auth_admin_of_another_database_is_reused(idgate_cluster):
    c = idgate_cluster()
    c.sql("CREATE DATABASE second")
    c.sql("CREATE EXTENSION idgate CASCADE", dbname="second")
    assert c.sql("SELECT count(*) FROM auth.users", dbname="second") == [(0,)]


def test_signed_tokens_never_outlive_the_lifetime(gw):
    uid = str(uuid.uuid4())

    def signed(**asked):
        token = gw.sql("SELECT auth.sign_access_token(%s)",
                       (json.dumps({"sub": uid, "session_id": uid, **asked}),))[0][0]
        return jwt.decode(token, SECRET, algorithms=["HS256"])["exp"] - int(time.time())

    for asked in ({"exp": int(time.time()) + 10 * 365 * 86400}, {"exp": "never"}, {"exp": None}, {}):
        assert 3500 <= signed(**asked) <= 3600, asked
    # a shorter life is kept as asked
    assert signed(exp=int(time.time()) + 60) <= 60


# -- mail limits, reset links, guesses, spellings --------------------------------

def test_sign_up_mails_an_owner_no_more_than_recover_may(gw, relay):
    taken, other = fresh(), fresh()
    gw.sql("INSERT INTO auth.users (email, email_confirmed_at) VALUES (%s, now())", (taken,))
    gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = 3")
    try:
        got = [sign_up(gw, taken, ATTACKER_PW).status for _ in range(4)]
        assert got == [200, 200, 200, 429]
        assert auth(gw, "POST", "/recover", {"email": taken}).status == 429
        assert sign_up(gw, other, ATTACKER_PW).status == 200
    finally:
        gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = NULL")
    assert gw.sql("SELECT count(*) FROM auth.email_outbox WHERE to_addr = %s", (taken,)) == [(3,)]


def test_a_password_change_revokes_earlier_reset_links(gw):
    v = fresh()
    sign_up(gw, v, OWNER_PW)
    session = sign_in(gw, v, OWNER_PW).json
    uid = uid_of(session)
    token = gw.sql("SELECT auth.new_one_time_token(%s, 'recovery')", (uid,))[0][0]
    assert auth(gw, "PUT", "/user", {"password": "changed since the mail"}, token=session["access_token"]).status == 200
    r = auth(gw, "POST", "/verify", {"type": "recovery", "token": token})
    assert (r.status, r.json["error"]) == (400, "invalid_grant")
    # a link asked for after the change works
    token = gw.sql("SELECT auth.new_one_time_token(%s, 'recovery')", (uid,))[0][0]
    assert auth(gw, "POST", "/verify", {"type": "recovery", "token": token}).status == 200


def sign_in_from(c, source, address, password):
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=60, source_address=(source, 0))
    try:
        conn.request("POST", "/auth/v1/token?grant_type=password",
                     body=json.dumps({"email": address, "password": password}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def test_guessing_does_not_lock_the_owner_out(gw):
    v = fresh()
    sign_up(gw, v, OWNER_PW)
    gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = 3")
    try:
        guesses = [sign_in_from(gw, "127.0.0.1", v, f"guess {i}").status for i in range(10)]
        assert guesses == [400] * 3 + [429] * 7
        # the guessing client is held back, whatever it sends
        assert sign_in_from(gw, "127.0.0.1", v, OWNER_PW).status == 429
        # the owner, elsewhere, is not
        assert sign_in_from(gw, "127.0.0.2", v, OWNER_PW).status == 200
    finally:
        gw.sql("UPDATE auth.settings SET sign_in_limit_per_email = NULL; DELETE FROM auth.rate_limits")


def test_spellings_of_one_address_are_one_account(gw):
    tag = uuid.uuid4().hex[:8]
    given = f"\u00c9lodie.{tag}@Ex\u00e4mple.org"
    assert sign_up(gw, given, OWNER_PW).status == 200
    uid = uid_of(sign_in(gw, given, OWNER_PW).json)
    spellings = [
        f"\u00e9lodie.{tag}@ex\u00e4mple.org",                 # letter case beyond ASCII
        f"E\u0301lodie.{tag}@Exa\u0308mple.org",              # decomposed
        f"\u00c9LODIE.{tag.upper()}@EX\u00c4MPLE.ORG.",        # trailing dot of the domain
        f"\u00c9lo\u200bdie.{tag}@Ex\u00e4mple.org",           # an invisible character
    ]
    for spelling in spellings:
        r = sign_in(gw, spelling, OWNER_PW)
        assert r.status == 200 and uid_of(r.json) == uid, spelling
        # signing up again under it makes no second account
        again = sign_up(gw, spelling, ATTACKER_PW)
        assert again.status in (200, 422) and again.json.get("id") != uid, spelling
        assert sign_in(gw, spelling, ATTACKER_PW).status == 400
    assert gw.sql("SELECT count(*) FROM auth.users WHERE auth.email_key(email) = auth.email_key(%s)",
                  (given,)) == [(1,)]
    # an address carrying invisible characters is not taken for a new account
    r = sign_up(gw, f"z\u200d{tag}@example.org", OWNER_PW)
    assert (r.status, r.json["error"]) == (422, "validation_failed")


def test_links_and_provider_addresses_follow_the_gateway_port(gw, relay):
    r = auth(gw, "GET", "/sso/saml/metadata")
    assert ET.fromstring(r.raw).get("entityID") == gw.url + "/auth/v1/sso/saml/metadata"
    v = fresh()
    sign_up(gw, v, OWNER_PW)
    [text] = mails_to(relay, v, 1)
    assert gw.url + "/auth/v1/verify?type=signup&token=" in text
