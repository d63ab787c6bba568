"""SAML Response verification, metadata and request signing, with
responses signed by xmlsec1 and hostile variants of them."""
import base64
import json
import re

import psycopg2
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from saml_fixtures import (ECDSA_SHA256, RSA_SHA1, SHA1, SUCCESS, Idp, assertion, b64, response,
                           sig_template, signed_assertion_response)

VERIFY = "SELECT idgate_saml_verify_response(%s, %s, %s, %s)"


@pytest.fixture(scope="module")
def idp():
    return Idp()


@pytest.fixture(scope="module")
def signed(idp):
    return signed_assertion_response(idp)


def verify(c, xml, certs, allow_sha1=None, max_size=None, raw=False):
    return c.sql(VERIFY, (xml if raw else b64(xml), certs, allow_sha1, max_size))[0][0]


def saml_error(c, xml, certs, allow_sha1=None, raw=False):
    with pytest.raises(psycopg2.Error) as ei:
        verify(c, xml, certs, allow_sha1, raw=raw)
    assert ei.value.pgcode == "SAML0", ei.value.pgerror
    return ei.value.pgerror.splitlines()[0][len("ERROR:  "):]


def test_signed_assertion_maps_to_json(shared_cluster, idp, signed):
    doc = verify(shared_cluster, signed, [idp.cert_b64])
    assert doc == {
        "response_id": "_resp1", "in_response_to": "_req1", "destination": "https://sp.example/acs",
        "issuer": "https://idp.example", "status": SUCCESS, "status_detail": None,
        "status_message": None, "response_signed": False, "assertion_signed": True,
        "assertion": {
            "id": "_as1", "version": "2.0", "issue_instant": "2026-01-01T00:00:00Z",
            "issuer": "https://idp.example", "name_id": "alice@example.com",
            "name_id_format": "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress",
            "subject_confirmations": [{
                "method": "urn:oasis:names:tc:SAML:2.0:cm:bearer", "recipient": "https://sp.example/acs",
                "not_on_or_after": "2030-01-01T00:00:00Z", "not_before": None, "in_response_to": "_req1"}],
            "conditions": {"not_before": "2026-01-01T00:00:00Z", "not_on_or_after": "2030-01-01T00:00:00Z",
                           "audience_restrictions": [["https://sp.example"]]},
            "authn_statement": {"authn_instant": "2026-01-01T00:00:00Z", "session_index": "_s1",
                                "session_not_on_or_after": None},
            "attributes": [{"name": "groups", "friendly_name": "g", "values": ["admins", "staff & co"]}],
        },
    }


def test_signature_placements_and_algorithms(shared_cluster, idp):
    c = shared_cluster
    # the Response signed around an unsigned Assertion
    resp_signed = idp.sign(response(assertion(), sig=sig_template("_resp1")))
    d = verify(c, resp_signed, [idp.cert_b64])
    assert (d["response_signed"], d["assertion_signed"]) == (True, False)
    # both signed: the assertion first, then the Response around it
    inner = idp.sign(response(assertion(sig=sig_template("_as1"))))
    both = idp.sign(inner.replace('</saml:Issuer><samlp:Status>',
                                  '</saml:Issuer>' + sig_template("_resp1") + '<samlp:Status>', 1))
    d = verify(c, both, [idp.cert_b64])
    assert (d["response_signed"], d["assertion_signed"]) == (True, True)
    # ECDSA, raw r and s as XML-DSig writes them; the right certificate may come second
    ec_idp = Idp("ec")
    d = verify(c, signed_assertion_response(ec_idp, ECDSA_SHA256), [idp.cert_b64, ec_idp.cert_b64])
    assert d["assertion_signed"] is True
    # SHA-1 only when allowed
    sha1 = signed_assertion_response(idp, RSA_SHA1, SHA1)
    assert saml_error(c, sha1, [idp.cert_b64]) == \
        f"unsupported signature method {RSA_SHA1} (SHA-1 is disabled: saml_allow_sha1)"
    assert verify(c, sha1, [idp.cert_b64], True)["assertion_signed"] is True


def test_times_audiences_and_recipients_are_returned_not_judged(shared_cluster, idp):
    expired = signed_assertion_response(idp, audience="https://other-sp.example",
                                        not_on_or_after="2001-01-01T00:00:00Z")
    a = verify(shared_cluster, expired, [idp.cert_b64])["assertion"]
    assert a["conditions"]["audience_restrictions"] == [["https://other-sp.example"]]
    assert a["conditions"]["not_on_or_after"] == "2001-01-01T00:00:00Z"


def test_comment_in_name_id_keeps_the_signed_text(shared_cluster, idp):
    xml = signed_assertion_response(idp, name_id="admin@example.com.evil.example")
    tampered = xml.replace("admin@example.com.evil.example", "admin@example.com<!---->.evil.example")
    assert tampered != xml
    assert verify(shared_cluster, tampered, [idp.cert_b64])["assertion"]["name_id"] == \
        "admin@example.com.evil.example"


def test_status_issuer_lookup_and_encoding(shared_cluster, idp, signed):
    c = shared_cluster
    failed = response("", status="urn:oasis:names:tc:SAML:2.0:status:Requester")
    assert verify(c, failed, [idp.cert_b64]) == {
        "response_id": "_resp1", "in_response_to": "_req1", "destination": "https://sp.example/acs",
        "issuer": "https://idp.example", "status": "urn:oasis:names:tc:SAML:2.0:status:Requester",
        "status_detail": None, "status_message": None}
    # issuer lookup: nothing verified, the assertion's issuer named when the Response has none
    no_issuer = response(assertion(), issuer=False)
    assert verify(c, no_issuer, None) == {
        "response_id": "_resp1", "in_response_to": "_req1", "destination": "https://sp.example/acs",
        "issuer": None, "assertion_issuer": "https://idp.example"}
    assert "assertion_issuer" not in verify(c, signed, None)
    # Base64 folded over lines decodes as one
    folded = "\r\n".join(re.findall(".{1,64}", b64(signed)))
    assert verify(c, folded, [idp.cert_b64], raw=True)["assertion_signed"] is True
    with pytest.raises(psycopg2.Error) as ei:
        c.sql(VERIFY, ("A" * 101, [idp.cert_b64], None, 100))
    assert "SAMLResponse is larger than saml_max_response_size (100 bytes)" in ei.value.pgerror


def _wrap_into_extensions(xml):
    """The signed assertion moved into Extensions, an unsigned one in its place."""
    start = xml.index("<saml:Assertion")
    end = xml.index("</saml:Assertion>") + len("</saml:Assertion>")
    signed_as = xml[start:end]
    evil = assertion(aid="_evil", name_id="admin@example.com")
    return (xml[:start] + evil + xml[end:]).replace(
        "<samlp:Status>", f"<samlp:Extensions>{signed_as}</samlp:Extensions><samlp:Status>", 1)


def _same_id_evil(xml):
    """Another element carrying the signed ID, for a resolver that takes the first."""
    return xml.replace("<samlp:Status>",
                       '<samlp:Extensions><x:Thing xmlns:x="urn:x" ID="_as1"/></samlp:Extensions><samlp:Status>', 1)


def _only_evil_signed_elsewhere(xml):
    start = xml.index("<saml:Assertion")
    end = xml.index("</saml:Assertion>") + len("</saml:Assertion>")
    return xml[:start] + "<x:Wrapper xmlns:x='urn:x'>" + xml[start:end] + "</x:Wrapper>" + xml[end:]


HOSTILE = [
    ("modified-name-id", lambda x: x.replace("alice@example.com", "admin@example.com"),
     "the digest of the Assertion does not match its signature (the message was modified)"),
    ("wrapped-in-extensions", _wrap_into_extensions, "SAMLResponse must contain exactly one Assertion (found 2)"),
    ("duplicate-id", _same_id_evil, 'SAMLResponse contains the ID "_as1" more than once'),
    ("not-direct-child", _only_evil_signed_elsewhere, "the Assertion must be a direct child of the Response"),
    ("doctype-external-entity",
     lambda x: x.replace('<?xml version="1.0"?>', '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]>')
     .replace("alice@example.com", "&e;"),
     "SAMLResponse contains a DTD (DOCTYPE), which is not allowed"),
    ("doctype-in-comment", lambda x: x.replace("<saml:Subject>", "<!-- <!DOCTYPE x> --><saml:Subject>"),
     "SAMLResponse contains a DTD (DOCTYPE), which is not allowed"),
    ("undeclared-entity", lambda x: x.replace("alice@example.com", "&xxe;"),
     "SAMLResponse is not well-formed XML: Entity 'xxe' not defined"),
    ("empty-reference", lambda x: x.replace('URI="#_as1"', 'URI=""'),
     "the signature of the Assertion does not reference it (Reference URI , ID _as1)"),
    ("reference-missing", lambda x: x.replace(' URI="#_as1"', ''),
     "the signature of the Assertion does not reference it (Reference URI (none), ID _as1)"),
    ("transforms-reversed",
     lambda x: re.sub(r'(<ds:Transform Algorithm="[^"]*enveloped-signature"/>)(<ds:Transform Algorithm="[^"]*exc-c14n#"/>)',
                      r"\2\1", x),
     "unsupported signature transform http://www.w3.org/2000/09/xmldsig#enveloped-signature"
     " (only enveloped-signature and exclusive c14n)"),
    ("two-references", lambda x: re.sub(r"(<ds:Reference .*?</ds:Reference>)", r"\1\1", x, flags=re.S),
     "unexpected element Reference in the SignedInfo of the Assertion (exactly one Reference is allowed)"),
    ("object-in-signature", lambda x: x.replace("</ds:SignatureValue>", "</ds:SignatureValue><ds:Object/>"),
     "unexpected element Object in the signature of the Assertion"),
    ("encrypted", lambda x: x.replace("<samlp:Status>",
                                      '<saml:EncryptedAssertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion"/><samlp:Status>'),
     "encrypted assertions are not supported: configure the identity provider to sign, not encrypt, assertions"),
    ("unsigned", lambda x: re.sub(r"<ds:Signature .*?</ds:Signature>", "", x, flags=re.S),
     "neither the SAML Response nor its Assertion is signed"),
    ("not-a-response", lambda x: "<x/>", "SAMLResponse is not a SAML 2.0 protocol Response"),
    ("nested-201-deep", lambda x: x.replace("<samlp:Status>", "<samlp:Extensions>" + "<x:n xmlns:x='urn:x'>" * 205
                                            + "</x:n>" * 205 + "</samlp:Extensions><samlp:Status>", 1),
     "SAML message is nested too deeply"),
    ("id-65537-bytes", lambda x: x.replace("<samlp:Status>", f"<x:n xmlns:x='urn:x' ID='{'i' * 65537}'/><samlp:Status>", 1),
     "SAML attribute ID is too long"),
]


@pytest.mark.parametrize("mutate,message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_responses(shared_cluster, idp, signed, mutate, message):
    assert saml_error(shared_cluster, mutate(signed), [idp.cert_b64]) == message


def test_certificates_decide(shared_cluster, idp, signed):
    c = shared_cluster
    other = Idp()
    weak = Idp(bits=1024)
    not_valid = "the signature of the Assertion is not valid for the identity provider's certificate(s)"
    assert saml_error(c, signed, [other.cert_b64]) == not_valid
    # a 1024-bit key is never used, even when it made the signature
    assert saml_error(c, signed_assertion_response(weak), [weak.cert_b64]) == not_valid
    # KeyInfo has no say: a signature by another key carrying our certificate is refused
    forged = signed_assertion_response(other)
    forged = re.sub(r"<X509Certificate>.*?</X509Certificate>|<ds:X509Certificate>.*?</ds:X509Certificate>",
                    f"<ds:X509Certificate>{idp.cert_b64}</ds:X509Certificate>", forged, flags=re.S)
    assert saml_error(c, forged, [idp.cert_b64]) == not_valid
    assert saml_error(c, signed, []) == "the identity provider has no signing certificate"
    assert saml_error(c, signed, ["bm90IGEgY2VydA=="]) == \
        "identity provider certificate is not a DER X.509 certificate"


# -- metadata ---------------------------------------------------------------

MD = "urn:oasis:names:tc:SAML:2.0:metadata"


def entity(eid, idp_certs=(), sp=False, use=None, want=None, formats=()):
    kds = "".join(
        f'<md:KeyDescriptor{f" use={chr(34)}{u}{chr(34)}" if u else ""}><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
        f'<ds:X509Data><ds:X509Certificate>\n {cert[:40]}\n {cert[40:]}\n</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>'
        for cert, u in idp_certs)
    want_attr = f' WantAuthnRequestsSigned="{want}"' if want is not None else ""
    fmts = "".join(f"<md:NameIDFormat> {f} </md:NameIDFormat>" for f in formats)
    role = ("<md:SPSSODescriptor protocolSupportEnumeration='urn:oasis:names:tc:SAML:2.0:protocol'/>" if sp else
            f'<md:IDPSSODescriptor{want_attr} protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">{kds}{fmts}'
            '<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp.example/post"/>'
            '<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect"/>'
            '<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.example/redirect"/>'
            '</md:IDPSSODescriptor>')
    return f'<md:EntityDescriptor xmlns:md="{MD}" entityID="{eid}">{role}</md:EntityDescriptor>'


def md_error(c, text):
    with pytest.raises(psycopg2.Error) as ei:
        c.sql("SELECT idgate_saml_parse_metadata(%s)", (text,))
    assert ei.value.pgcode == "SAML0", ei.value.pgerror
    return ei.value.pgerror.splitlines()[0][len("ERROR:  "):]


def test_metadata(shared_cluster, idp):
    c = shared_cluster
    other = Idp("ec")
    doc = (f'<md:EntitiesDescriptor xmlns:md="{MD}">' + entity("https://sp.example", sp=True)
           + entity("https://idp.example", [(idp.cert_b64, None), (other.cert_b64, "signing"),
                                            (Idp().cert_b64, "encryption")], want="1",
                    formats=["urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"])
           + "</md:EntitiesDescriptor>")
    assert c.sql("SELECT idgate_saml_parse_metadata(%s)", (doc,))[0][0] == {
        "entity_id": "https://idp.example", "sso_redirect_url": "https://idp.example/redirect",
        "sso_post_url": "https://idp.example/post", "want_authn_requests_signed": True,
        "certificates": [idp.cert_b64, other.cert_b64],
        "name_id_formats": ["urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"]}
    upper = c.sql("SELECT idgate_saml_parse_metadata(%s)",
                  (entity("https://idp.example", [(idp.cert_b64, None)], want="TRUE"),))[0][0]
    assert upper["want_authn_requests_signed"] is False
    assert c.sql("SELECT idgate_saml_parse_metadata(NULL)") == [(None,)]

    ten = entity("https://idp.example", [(idp.cert_b64, None)] * 10)
    assert len(c.sql("SELECT idgate_saml_parse_metadata(%s)", (ten,))[0][0]["certificates"]) == 10
    two_idps = f'<md:EntitiesDescriptor xmlns:md="{MD}">' + entity("a", [(idp.cert_b64, None)]) \
        + entity("b", [(idp.cert_b64, None)]) + "</md:EntitiesDescriptor>"
    dsa_cert = Idp("dsa").cert_b64
    for text, message in [
        (two_idps, "SAML metadata describes more than one identity provider"),
        (entity("https://idp.example", [(idp.cert_b64, None)] * 11),
         "SAML metadata lists too many signing certificates"),
        (entity("https://idp.example", [(dsa_cert, None), (idp.cert_b64, None)]),
         "metadata certificate has an unsupported key type (RSA or EC keys only)"),
        (entity("https://idp.example", [(idp.cert_b64, "encryption")]), "SAML metadata has no signing certificate"),
        (entity("https://sp.example", sp=True), "SAML metadata has no IDPSSODescriptor (not an identity provider)"),
        (entity("", [(idp.cert_b64, None)]), "SAML metadata has no entityID"),
        ("<x/>", "SAML metadata has no EntityDescriptor"),
        ('<!DOCTYPE x SYSTEM "http://127.0.0.1:9/x.dtd"><x/>', "SAML metadata contains a DTD (DOCTYPE), which is not allowed"),
    ]:
        assert md_error(c, text) == message


def test_request_signing(shared_cluster, idp):
    c = shared_cluster
    pem = idp.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    msg = "SAMLRequest=fZJdb4IwFIb%2F&RelayState=é&SigAlg=http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%23rsa-sha256"
    sig1 = c.sql("SELECT idgate_saml_sign(%s, %s)", (msg, pem))[0][0]
    sig2 = c.sql("SELECT idgate_saml_sign(%s, %s)", (msg, pem))[0][0]
    assert sig1 == sig2
    idp.key.public_key().verify(base64.b64decode(sig1), msg.encode(), padding.PKCS1v15(), hashes.SHA256())

    encrypted = idp.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.BestAvailableEncryption(b"pass")).decode()
    small = rsa.generate_private_key(65537, 1024).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    eckey = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    for key, message in [(encrypted, "saml_private_key is not an unencrypted PEM private key"),
                         ("junk", "saml_private_key is not an unencrypted PEM private key"),
                         (small, "saml_private_key must be an RSA key of at least 2048 bits"),
                         (eckey, "saml_private_key must be an RSA key of at least 2048 bits")]:
        with pytest.raises(psycopg2.Error) as ei:
            c.sql("SELECT idgate_saml_sign('m', %s)", (key,))
        assert ei.value.pgcode == "22023" and message in ei.value.pgerror


def test_server_xml_still_works_after_saml_calls(shared_cluster, idp, signed):
    conn = shared_cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(VERIFY, (b64(signed), [idp.cert_b64], None, None))
            with pytest.raises(psycopg2.Error):
                cur.execute(VERIFY, (b64("<x"), [idp.cert_b64], None, None))
            cur.execute("SELECT xpath('/a/b/text()', xmlparse(document '<a><b>ok</b></a>'))::text")
            assert cur.fetchone() == ("{ok}",)
            with pytest.raises(psycopg2.errors.InvalidXmlDocument) as ei:
                cur.execute("SELECT xmlparse(document '<a>')")
            assert "Premature end of data" in ei.value.pgerror
            cur.execute(VERIFY, (b64(signed), [idp.cert_b64], None, None))
    finally:
        conn.close()
