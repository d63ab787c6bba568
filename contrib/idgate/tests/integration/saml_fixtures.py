"""SAML fixtures signed by xmlsec1: an identity provider's key and
certificate, a Response template and helpers to sign its parts."""
import base64
import datetime
import os
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, rsa
from cryptography.x509.oid import NameOID

DSIG = "http://www.w3.org/2000/09/xmldsig#"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
RSA_SHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
ECDSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
ENV = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
SUCCESS = "urn:oasis:names:tc:SAML:2.0:status:Success"


class Idp:
    """A signing key with a self-signed certificate, written as PEM files."""

    def __init__(self, kind="rsa", bits=2048):
        if kind == "rsa":
            self.key = rsa.generate_private_key(65537, bits)
        elif kind == "ec":
            self.key = ec.generate_private_key(ec.SECP256R1())
        else:
            self.key = dsa.generate_private_key(2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "idp.example")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=365))
                     .sign(self.key, hashes.SHA256()))
        self.dir = tempfile.mkdtemp(prefix="idgate-saml-")
        self.key_pem = os.path.join(self.dir, "key.pem")
        self.cert_pem = os.path.join(self.dir, "cert.pem")
        with open(self.key_pem, "wb") as f:
            f.write(self.key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        with open(self.cert_pem, "wb") as f:
            f.write(self.cert.public_bytes(serialization.Encoding.PEM))

    @property
    def cert_b64(self):
        return base64.b64encode(self.cert.public_bytes(serialization.Encoding.DER)).decode()

    def sign(self, xml):
        """Signs the first Signature template of the document in document order."""
        src = os.path.join(self.dir, "in.xml")
        with open(src, "w") as f:
            f.write(xml)
        out = subprocess.run(
            ["xmlsec1", "--sign", "--privkey-pem", f"{self.key_pem},{self.cert_pem}",
             "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:assertion:Assertion",
             "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:protocol:Response", src],
            capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return out.stdout


def sig_template(ref, method=RSA_SHA256, digest=SHA256):
    return (f'<ds:Signature xmlns:ds="{DSIG}"><ds:SignedInfo>'
            f'<ds:CanonicalizationMethod Algorithm="{EXC}"/>'
            f'<ds:SignatureMethod Algorithm="{method}"/>'
            f'<ds:Reference URI="#{ref}"><ds:Transforms>'
            f'<ds:Transform Algorithm="{ENV}"/><ds:Transform Algorithm="{EXC}"/>'
            f'</ds:Transforms><ds:DigestMethod Algorithm="{digest}"/><ds:DigestValue/>'
            f'</ds:Reference></ds:SignedInfo><ds:SignatureValue/>'
            f'<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>'
            f'</ds:Signature>')


def assertion(aid="_as1", name_id="alice@example.com", sig="", audience="https://sp.example",
              not_on_or_after="2030-01-01T00:00:00Z"):
    return f'''<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="{aid}" Version="2.0" IssueInstant="2026-01-01T00:00:00Z">
    <saml:Issuer>https://idp.example</saml:Issuer>{sig}
    <saml:Subject>
      <saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">{name_id}</saml:NameID>
      <saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">
        <saml:SubjectConfirmationData Recipient="https://sp.example/acs" NotOnOrAfter="{not_on_or_after}" InResponseTo="_req1"/>
      </saml:SubjectConfirmation>
    </saml:Subject>
    <saml:Conditions NotBefore="2026-01-01T00:00:00Z" NotOnOrAfter="{not_on_or_after}">
      <saml:AudienceRestriction><saml:Audience>{audience}</saml:Audience></saml:AudienceRestriction>
    </saml:Conditions>
    <saml:AuthnStatement AuthnInstant="2026-01-01T00:00:00Z" SessionIndex="_s1"/>
    <saml:AttributeStatement>
      <saml:Attribute Name="groups" FriendlyName="g">
        <saml:AttributeValue>admins</saml:AttributeValue>
        <saml:AttributeValue>staff &amp; co</saml:AttributeValue>
        <saml:AttributeValue><x:complex xmlns:x="urn:x">v</x:complex></saml:AttributeValue>
      </saml:Attribute>
    </saml:AttributeStatement>
  </saml:Assertion>'''


def response(body, sig="", status=SUCCESS, rid="_resp1", issuer=True):
    iss = '<saml:Issuer xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion">https://idp.example</saml:Issuer>' if issuer else ""
    return (f'<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="{rid}" Version="2.0"'
            f' IssueInstant="2026-01-01T00:00:00Z" Destination="https://sp.example/acs" InResponseTo="_req1">'
            f'{iss}{sig}<samlp:Status><samlp:StatusCode Value="{status}"/></samlp:Status>'
            f'{body}</samlp:Response>')


def signed_assertion_response(idp, method=RSA_SHA256, digest=SHA256, **kw):
    return idp.sign(response(assertion(sig=sig_template("_as1", method, digest), **kw)))


def b64(xml):
    if isinstance(xml, str):
        xml = xml.encode()
    return base64.b64encode(xml).decode()
