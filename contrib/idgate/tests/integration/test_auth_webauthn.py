"""WebAuthn at /auth/v1: a signed-in user registers a credential of a
software authenticator and signs in with it; challenges, origins and the
signature counter are the service's to check."""
import jwt
import pytest

from authwire import SECRET, Authenticator, auth, auth_gateway, sign_in, sign_up


@pytest.fixture(scope="module")
def gw(stage):
    c = auth_gateway(stage)
    yield c
    c.destroy()


def registered(gw, email):
    sign_up(gw, email)
    session = sign_in(gw, email).json
    dev = Authenticator()
    opts = auth(gw, "POST", "/webauthn/register/options", token=session["access_token"])
    assert opts.status == 200, opts
    assert opts.json["publicKey"]["rp"]["id"] == "localhost"
    r = auth(gw, "POST", "/webauthn/register", dev.create(opts.json), token=session["access_token"])
    assert r.status == 200, r
    return dev, session


def login(gw, dev, **kw):
    opts = auth(gw, "POST", "/webauthn/authenticate/options")
    assert opts.status == 200, opts
    return auth(gw, "POST", "/webauthn/authenticate", dev.get(opts.json, **kw))


def test_register_and_sign_in(gw):
    dev, session = registered(gw, "quinn@example.org")
    r = login(gw, dev)
    assert r.status == 200, r
    claims = jwt.decode(r.json["access_token"], SECRET, algorithms=["HS256"])
    assert claims["sub"] == session["user"]["id"]
    providers = [i["provider"] for i in r.json["user"]["identities"]]
    assert providers == ["email", "webauthn"]
    # the counter must grow: a replayed or cloned authenticator is refused
    assert login(gw, dev, count_step=0).status == 400
    assert login(gw, dev).status == 200


def test_ceremonies_refused(gw):
    dev, session = registered(gw, "ruth@example.org")
    tok = session["access_token"]

    # an assertion answers only a challenge this service issued, once
    opts = auth(gw, "POST", "/webauthn/authenticate/options").json
    answer = dev.get(opts)
    assert auth(gw, "POST", "/webauthn/authenticate", answer).status == 200
    r = auth(gw, "POST", "/webauthn/authenticate", answer)
    assert (r.status, r.json["error_description"]) == (400, "unknown or expired challenge")
    forged = dict(opts, publicKey=dict(opts["publicKey"], challenge="AAAAAAAAAAAAAAAAAAAAAA"))
    assert auth(gw, "POST", "/webauthn/authenticate", dev.get(forged)).status == 400

    # another origin, another key, an unknown credential
    opts = auth(gw, "POST", "/webauthn/authenticate/options").json
    r = auth(gw, "POST", "/webauthn/authenticate", dev.get(opts, origin="https://evil.example"))
    assert (r.status, r.json["error_description"]) == (400, "origin not allowed")
    other = Authenticator(cred_id=dev.cred_id)
    opts = auth(gw, "POST", "/webauthn/authenticate/options").json
    assert auth(gw, "POST", "/webauthn/authenticate", other.get(opts)).json["error"] == "invalid_grant"
    opts = auth(gw, "POST", "/webauthn/authenticate/options").json
    r = auth(gw, "POST", "/webauthn/authenticate", Authenticator().get(opts))
    assert (r.status, r.json["error_description"]) == (400, "invalid credential")

    # registration needs the user's token and its own challenge
    opts = auth(gw, "POST", "/webauthn/register/options", token=tok).json
    assert auth(gw, "POST", "/webauthn/register", Authenticator().create(opts)).status == 401
    assert auth(gw, "POST", "/webauthn/register/options").status == 401
    sign_up(gw, "sam@example.org")
    stranger = sign_in(gw, "sam@example.org").json["access_token"]
    r = auth(gw, "POST", "/webauthn/register", Authenticator().create(opts), token=stranger)
    assert (r.status, r.json["error_description"]) == (400, "unknown or expired challenge")
    # the same credential twice
    opts = auth(gw, "POST", "/webauthn/register/options", token=tok).json
    r = auth(gw, "POST", "/webauthn/register", dev.create(opts), token=tok)
    assert (r.status, r.json["error_description"]) == (400, "credential already registered")
    # a broken attestation is an answer, not a failure
    opts = auth(gw, "POST", "/webauthn/register/options", token=tok).json
    body = Authenticator().create(opts)
    body["credential"]["response"]["attestationObject"] = "oA"
    r = auth(gw, "POST", "/webauthn/register", body, token=tok)
    assert r.status == 400 and r.json["error_description"].startswith("webauthn:")
    for broken in ({}, {"credential": {}}, {"credential": {"rawId": 5, "response": []}}):
        assert auth(gw, "POST", "/webauthn/register", broken, token=tok).status == 400
        assert auth(gw, "POST", "/webauthn/authenticate", broken).status == 400
    # the registered key still works
    assert login(gw, dev).status == 200


def test_credentials_are_closed_to_api_roles(gw):
    for role in ("anon", "authenticated"):
        assert gw.sql(f"SELECT has_table_privilege('{role}', 'auth.challenges', 'SELECT')") == [(False,)]
