"""SAML sign-in at /auth/v1: the service's AuthnRequest (HTTP-Redirect
binding, signed with its key) is read by the tests' own identity provider,
whose signed responses (xmlsec1) come back to the assertion consumer; every
check the profile leaves to the service provider refuses a response."""
import base64
import datetime
import urllib.parse
import zlib
import xml.etree.ElementTree as ET

import jwt
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from authwire import SECRET, auth, auth_gateway, call, sign_in, sign_up
from saml_fixtures import Idp, sig_template

IDP = "https://idp.corp.example"
BEARER = "urn:oasis:names:tc:SAML:2.0:cm:bearer"


@pytest.fixture(scope="module")
def idp():
    return Idp()


@pytest.fixture(scope="module")
def sp_key():
    return rsa.generate_private_key(65537, 2048)


@pytest.fixture(scope="module")
def gw(stage, idp, sp_key):
    c = auth_gateway(stage)
    base = f"http://127.0.0.1:{c.http_port}"
    c.sql("UPDATE auth.settings SET site_url = 'http://app.example', external_url = %s", (base,))
    pem = sp_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption()).decode()
    c.sql("INSERT INTO auth.saml_providers (entity_id, sso_url, certificates, domains, sp_private_key)"
          " VALUES (%s, %s, ARRAY[%s], '{corp.example}', %s)", (IDP, IDP + "/sso", idp.cert_b64, pem))
    c.acs = base + "/auth/v1/sso/saml/acs"
    c.entity = base + "/auth/v1/sso/saml/metadata"
    yield c
    c.destroy()


def start(gw, sp_key, **params):
    """Asks the service for the provider's address; returns the request's ID
    and the relay state after checking the redirect binding's signature."""
    r = auth(gw, "POST", "/sso", params or {"email": "someone@corp.example"})
    assert r.status == 200, r
    url = urllib.parse.urlsplit(r.json["url"])
    assert f"{url.scheme}://{url.netloc}{url.path}" == IDP + "/sso"
    q = dict(urllib.parse.parse_qsl(url.query))
    signed = url.query[:url.query.index("&Signature=")]
    sp_key.public_key().verify(base64.b64decode(q["Signature"]), signed.encode(),
                               padding.PKCS1v15(), hashes.SHA256())
    req = ET.fromstring(zlib.decompress(base64.b64decode(q["SAMLRequest"]), -15))
    assert req.get("AssertionConsumerServiceURL") == gw.acs
    assert req.find("{urn:oasis:names:tc:SAML:2.0:assertion}Issuer").text == gw.entity
    return req.get("ID"), q["RelayState"]


def at(delta):
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta)) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")


def saml_response(gw, idp, req_id, name_id="pat@corp.example", issuer=IDP, destination=None,
                  recipient=None, audience=None, not_before=-60, not_on_or_after=300,
                  status="urn:oasis:names:tc:SAML:2.0:status:Success", in_response_to=None,
                  sign=True, email=None, also_to=None):
    destination = gw.acs if destination is None else destination
    recipient = gw.acs if recipient is None else recipient
    audience = gw.entity if audience is None else audience
    irt = req_id if in_response_to is None else in_response_to
    # a second, otherwise valid bearer confirmation for another recipient
    also = (f'<saml:SubjectConfirmation Method="{BEARER}"><saml:SubjectConfirmationData Recipient="{also_to}"'
            f' NotOnOrAfter="{at(not_on_or_after)}" InResponseTo="{irt}"/></saml:SubjectConfirmation>') if also_to else ""
    attrs = (f'<saml:AttributeStatement><saml:Attribute Name="email"><saml:AttributeValue>{email}'
             f'</saml:AttributeValue></saml:Attribute></saml:AttributeStatement>') if email else ""
    assertion = f'''<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_a{req_id}" Version="2.0" IssueInstant="{at(0)}">
<saml:Issuer>{issuer}</saml:Issuer>{sig_template("_a" + req_id) if sign else ""}
<saml:Subject><saml:NameID>{name_id}</saml:NameID>
<saml:SubjectConfirmation Method="{BEARER}"><saml:SubjectConfirmationData Recipient="{recipient}" NotOnOrAfter="{at(not_on_or_after)}" InResponseTo="{irt}"/></saml:SubjectConfirmation>{also}</saml:Subject>
<saml:Conditions NotBefore="{at(not_before)}" NotOnOrAfter="{at(not_on_or_after)}"><saml:AudienceRestriction><saml:Audience>{audience}</saml:Audience></saml:AudienceRestriction></saml:Conditions>
<saml:AuthnStatement AuthnInstant="{at(0)}"/>{attrs}</saml:Assertion>'''
    xml = (f'<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="_r{req_id}" Version="2.0"'
           f' IssueInstant="{at(0)}" Destination="{destination}" InResponseTo="{irt}">'
           f'<saml:Issuer xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion">{issuer}</saml:Issuer>'
           f'<samlp:Status><samlp:StatusCode Value="{status}"/></samlp:Status>{assertion}</samlp:Response>')
    if sign:
        xml = idp.sign(xml)
    return base64.b64encode(xml.encode()).decode()


def post_acs(gw, relay, saml):
    r = call(gw, "POST", "/auth/v1/sso/saml/acs", {"SAMLResponse": saml, "RelayState": relay}, form=True)
    assert r.status == 303, r
    target, _, fragment = r.headers["location"].partition("#")
    return target, dict(urllib.parse.parse_qsl(fragment))


def test_sign_in(gw, idp, sp_key):
    req_id, relay = start(gw, sp_key, email="pat@corp.example", redirect_to="http://app.example/home")
    target, got = post_acs(gw, relay, saml_response(gw, idp, req_id))
    assert target == "http://app.example/home" and got["type"] == "sso", got
    claims = jwt.decode(got["access_token"], SECRET, algorithms=["HS256"])
    user = auth(gw, "GET", "/user", token=got["access_token"]).json
    assert user["email"] == "pat@corp.example" and claims["sub"] == user["id"]
    assert [i["provider"] for i in user["identities"]] == ["saml"]
    # the same response again: its request was answered already
    _, got = post_acs(gw, relay, saml_response(gw, idp, req_id))
    assert got["error"] == "invalid_request"
    # the subject signs in again to the same account
    req_id, relay = start(gw, sp_key)
    _, again = post_acs(gw, relay, saml_response(gw, idp, req_id))
    assert jwt.decode(again["access_token"], SECRET, algorithms=["HS256"])["sub"] == user["id"]


def test_an_existing_account_outside_the_providers_domains_is_not_taken(gw, idp, sp_key):
    sign_up(gw, "victim@elsewhere.example")
    victim = sign_in(gw, "victim@elsewhere.example").json["user"]["id"]
    req_id, relay = start(gw, sp_key)
    _, got = post_acs(gw, relay, saml_response(gw, idp, req_id, name_id="x1",
                                               email="victim@elsewhere.example"))
    assert got["error"] == "invalid_grant" and "domain" in got["error_description"]
    assert sign_in(gw, "victim@elsewhere.example").json["user"]["id"] == victim
    # within its domains the provider's subject joins the account; nobody
    # proved the address that was signed up here, so its password goes
    uid = sign_up(gw, "lee@corp.example") and \
        sign_in(gw, "lee@corp.example").json["user"]["id"]
    req_id, relay = start(gw, sp_key)
    _, got = post_acs(gw, relay, saml_response(gw, idp, req_id, name_id="lee-1", email="lee@corp.example"))
    assert got.get("access_token"), got
    assert jwt.decode(got["access_token"], SECRET, algorithms=["HS256"])["sub"] == uid
    assert sign_in(gw, "lee@corp.example").status == 400


REFUSED = [
    ("status", {"status": "urn:oasis:names:tc:SAML:2.0:status:Requester"}, "did not sign the user in"),
    ("in-response-to", {"in_response_to": "_someone_else"}, "does not answer"),
    ("issuer", {"issuer": "https://idp.evil.example"}, "another issuer"),
    ("destination", {"destination": "https://other.example/acs"}, "another destination"),
    ("recipient", {"recipient": "https://other.example/acs"}, "subject confirmation"),
    ("expired", {"not_on_or_after": -120}, "subject confirmation"),
    ("second-recipient", {"also_to": "https://other.example/acs"}, "another recipient"),
    ("not-yet", {"not_before": 600}, "not valid yet"),
    ("audience", {"audience": "https://other.example"}, "another audience"),
    ("unsigned", {"sign": False}, "signed"),
]


@pytest.mark.parametrize("name,kw,why", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_responses(gw, idp, sp_key, name, kw, why):
    req_id, relay = start(gw, sp_key)
    _, got = post_acs(gw, relay, saml_response(gw, idp, req_id, name_id=f"refused-{name}", **kw))
    assert got["error"] == "invalid_grant" and why in got["error_description"], got
    assert "access_token" not in got


def test_another_key_and_broken_requests(gw, idp, sp_key):
    req_id, relay = start(gw, sp_key)
    _, got = post_acs(gw, relay, saml_response(gw, Idp(), req_id))
    assert got["error"] == "invalid_grant"
    req_id, relay = start(gw, sp_key)
    _, got = post_acs(gw, relay, "bm90IHhtbA==")
    assert got["error"] == "invalid_grant"
    _, got = post_acs(gw, "not-a-request", saml_response(gw, idp, req_id))
    assert got["error"] == "invalid_request"
    for body, status in (({"RelayState": relay}, 400), ({}, 400)):
        r = call(gw, "POST", "/auth/v1/sso/saml/acs", body, form=True)
        assert (r.status, r.json["error"]) == (status, "invalid_request")
    assert auth(gw, "POST", "/sso", {"domain": "unknown.example"}).status == 404
    assert auth(gw, "POST", "/sso", {}).status == 400
    r = auth(gw, "GET", "/sso/saml/metadata")
    assert r.status == 200 and r.headers["content-type"] == "application/samlmetadata+xml"
    assert ET.fromstring(r.raw).get("entityID") == gw.entity
    assert auth(gw, "GET", "/settings").json["external"]["saml"] is True
