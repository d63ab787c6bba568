"""WebAuthn registration and sign-in against a software authenticator made
with python3-cryptography: real attestation objects (none, packed self,
packed with a certificate, fido-u2f) and assertions (ES256, EdDSA, RS256)."""
import datetime
import hashlib
import os
import struct
import uuid

import cbor2
import psycopg2
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID, ObjectIdentifier

from conftest import make_ca

RP = "login.example.com"
AAGUID = uuid.UUID("6f1b2c4d-8e9a-4b3c-9d2e-1f0a5b6c7d8e")
CDH = hashlib.sha256(b'{"type":"webauthn.create","challenge":"abc","origin":"https://login.example.com"}').digest()
SPKI = serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo

ATTEST = ("SELECT credential_id, public_key, alg, sign_count, aaguid, fmt, attestation_type, flags"
          " FROM idgate_webauthn_attestation(%s, %s, %s, %s, %s)")
ASSERT = "SELECT sign_count, flags FROM idgate_webauthn_assertion(%s, %s, %s, %s, %s, %s, %s)"


class Key:
    def __init__(self, alg, bits=2048, curve=ec.SECP256R1()):
        self.alg = alg
        if alg == -7:
            self.priv = ec.generate_private_key(curve)
        elif alg == -8:
            self.priv = ed25519.Ed25519PrivateKey.generate()
        else:
            self.priv = rsa.generate_private_key(65537, bits)
        self.pub = self.priv.public_key()

    def cose(self):
        if self.alg == -7:
            n = self.pub.public_numbers()
            size = (self.pub.curve.key_size + 7) // 8
            crv = {256: 1, 384: 2}[self.pub.curve.key_size]
            return {1: 2, 3: -7, -1: crv, -2: n.x.to_bytes(size, "big"), -3: n.y.to_bytes(size, "big")}
        if self.alg == -8:
            raw = self.pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            return {1: 1, 3: -8, -1: 6, -2: raw}
        n = self.pub.public_numbers()
        return {1: 3, 3: -257, -1: n.n.to_bytes((n.n.bit_length() + 7) // 8, "big"),
                -2: n.e.to_bytes(3, "big")}

    def sign(self, msg):
        if self.alg == -7:
            return self.priv.sign(msg, ec.ECDSA(hashes.SHA256()))
        if self.alg == -8:
            return self.priv.sign(msg)
        return self.priv.sign(msg, padding.PKCS1v15(), hashes.SHA256())


def auth_data(flags=0x45, count=7, cred_id=b"cred-1", cose=None, rp=RP, ext=None):
    out = hashlib.sha256(rp.encode()).digest() + bytes([flags]) + struct.pack(">I", count)
    if flags & 0x40:
        out += AAGUID.bytes + struct.pack(">H", len(cred_id)) + cred_id + cbor2.dumps(cose)
    if flags & 0x80:
        out += cbor2.dumps(ext if ext is not None else {"credProtect": 1})
    return out


def attestation_cert(key, issuer_key, issuer, ou="Authenticator Attestation", aaguid=AAGUID,
                     critical=False, ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([
             x509.NameAttribute(NameOID.COUNTRY_NAME, "SE"),
             x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Token Maker"),
             x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou),
             x509.NameAttribute(NameOID.COMMON_NAME, "Token Maker Batch 1")]))
         .issuer_name(issuer).public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if aaguid is not None:
        b = b.add_extension(x509.UnrecognizedExtension(
            ObjectIdentifier("1.3.6.1.4.1.45724.1.1.4"), b"\x04\x10" + aaguid.bytes), critical=critical)
    return b.sign(issuer_key, hashes.SHA256())


@pytest.fixture(scope="module")
def vendor():
    """An attestation root and a batch key with its certificate."""
    root_key, root = make_ca("Token Maker Root")
    batch_key = ec.generate_private_key(ec.SECP256R1())
    cert = attestation_cert(batch_key, root_key, root.subject)
    return {"root": root, "root_key": root_key, "key": batch_key, "cert": cert,
            "root_der": root.public_bytes(serialization.Encoding.DER),
            "cert_der": cert.public_bytes(serialization.Encoding.DER)}


def att_object(fmt, stmt, ad):
    return cbor2.dumps({"fmt": fmt, "attStmt": stmt, "authData": ad})


def register(c, obj, require_uv=False, roots=None, cdh=CDH, rp=RP):
    return c.sql(ATTEST, (obj, cdh, rp, require_uv, roots))[0]


def refused(c, sql, params):
    with pytest.raises(psycopg2.Error) as ei:
        c.sql(sql, params)
    assert ei.value.pgcode == "28000", ei.value.pgerror
    return ei.value.pgerror.splitlines()[0][len("ERROR:  "):]


@pytest.mark.parametrize("alg", [-7, -8, -257], ids=["ES256", "EdDSA", "RS256"])
def test_register_and_sign_in(shared_cluster, alg):
    c = shared_cluster
    key = Key(alg)
    cred, spki, got_alg, count, aaguid, fmt, kind, flags = register(
        c, att_object("none", {}, auth_data(cose=key.cose(), flags=0x5D)))
    assert (bytes(cred), got_alg, count, aaguid, fmt, kind, flags) == \
        (b"cred-1", alg, 7, str(AAGUID), "none", "none", 0x5D)
    assert bytes(spki) == key.pub.public_bytes(*SPKI)

    # sign-in: a counter lower than before is returned, not judged
    ad = auth_data(flags=0x05, count=3)
    cdh = hashlib.sha256(b"get").digest()
    assert c.sql(ASSERT, (ad, cdh, key.sign(ad + cdh), RP, True, spki, alg)) == [(3, 0x05)]
    # extensions after the counter are allowed and parsed
    ad = auth_data(flags=0x81, count=9)
    assert c.sql(ASSERT, (ad, cdh, key.sign(ad + cdh), RP, None, spki, alg)) == [(9, 0x81)]


def test_packed_self_attestation(shared_cluster):
    key = Key(-7)
    ad = auth_data(cose=key.cose())
    obj = att_object("packed", {"alg": -7, "sig": key.sign(ad + CDH)}, ad)
    assert register(shared_cluster, obj)[6] == "self"
    bad = att_object("packed", {"alg": -7, "sig": key.sign(ad + b"\x00" * 32)}, ad)
    assert refused(shared_cluster, ATTEST, (bad, CDH, RP, False, None)) == \
        "webauthn: invalid self attestation signature"


def test_packed_certificate_trust(shared_cluster, vendor):
    key = Key(-7)
    ad = auth_data(cose=key.cose())
    sig = vendor["key"].sign(ad + CDH, ec.ECDSA(hashes.SHA256()))
    obj = att_object("packed", {"alg": -7, "sig": sig, "x5c": [vendor["cert_der"]]}, ad)
    other_root = make_ca("Someone Else")[1].public_bytes(serialization.Encoding.DER)
    # the chain decides: only a configured root makes the attestation "basic"
    assert register(shared_cluster, obj, roots=[vendor["root_der"]])[6] == "basic"
    assert register(shared_cluster, obj)[6] == "none"
    assert register(shared_cluster, obj, roots=[other_root])[6] == "none"
    # a certificate signed by the batch key itself is not a path to the root
    rogue_key = ec.generate_private_key(ec.SECP256R1())
    rogue = attestation_cert(rogue_key, rogue_key, vendor["cert"].subject)
    rsig = rogue_key.sign(ad + CDH, ec.ECDSA(hashes.SHA256()))
    robj = att_object("packed", {"alg": -7, "sig": rsig,
                                 "x5c": [rogue.public_bytes(serialization.Encoding.DER)]}, ad)
    assert register(shared_cluster, robj, roots=[vendor["root_der"]])[6] == "none"


def test_fido_u2f(shared_cluster, vendor):
    key = Key(-7)
    ad = auth_data(cose=key.cose(), flags=0x41)
    cose = key.cose()
    point = b"\x04" + cose[-2] + cose[-3]
    msg = b"\x00" + hashlib.sha256(RP.encode()).digest() + CDH + b"cred-1" + point
    sig = vendor["key"].sign(msg, ec.ECDSA(hashes.SHA256()))
    obj = att_object("fido-u2f", {"sig": sig, "x5c": [vendor["cert_der"]]}, ad)
    assert register(shared_cluster, obj, roots=[vendor["root_der"]])[5:7] == ("fido-u2f", "basic")
    assert register(shared_cluster, obj)[6] == "none"
    bad = att_object("fido-u2f", {"sig": sig, "x5c": [vendor["cert_der"]]},
                     auth_data(cose=key.cose(), flags=0x41, cred_id=b"cred-2"))
    assert refused(shared_cluster, ATTEST, (bad, CDH, RP, False, None)) == \
        "webauthn: invalid fido-u2f attestation signature"


def _cases(vendor):
    es = Key(-7)
    ad = auth_data(cose=es.cose())
    p384 = Key(-7, curve=ec.SECP384R1())
    ed448 = {1: 1, 3: -8, -1: 7, -2: b"\x01" * 57}
    cert = lambda **kw: attestation_cert(vendor["key"], vendor["root_key"], vendor["root"].subject,
                                         **kw).public_bytes(serialization.Encoding.DER)
    vsig = vendor["key"].sign(ad + CDH, ec.ECDSA(hashes.SHA256()))
    packed = lambda x5c: att_object("packed", {"alg": -7, "sig": vsig, "x5c": x5c}, ad)
    return [
        ("other-rp", att_object("none", {}, auth_data(cose=es.cose(), rp="evil.example")), False,
         "webauthn: the authenticator data is for another relying party (rpIdHash mismatch)"),
        ("uv-required", att_object("none", {}, auth_data(cose=es.cose(), flags=0x41)), True,
         "webauthn: user verification (UV) required but not performed"),
        ("no-up", att_object("none", {}, auth_data(cose=es.cose(), flags=0x44)), False,
         "webauthn: user presence (UP) flag not set"),
        ("bs-without-be", att_object("none", {}, auth_data(cose=es.cose(), flags=0x51)), False,
         "webauthn: invalid authenticator data: authenticator data flags are inconsistent (BS without BE)"),
        ("no-at", att_object("none", {}, auth_data(flags=0x05)), False,
         "webauthn: the authenticator data has no attested credential"),
        ("trailing-auth-data", att_object("none", {}, ad + b"\x00"), False,
         "webauthn: invalid authenticator data: trailing bytes in authenticator data"),
        ("p384", att_object("none", {}, auth_data(cose=p384.cose())), False,
         "webauthn: invalid ES256 (P-256) COSE key"),
        ("ed448", att_object("none", {}, auth_data(cose=ed448)), False,
         "webauthn: invalid EdDSA COSE key (only Ed25519 is supported)"),
        ("es384", att_object("none", {}, auth_data(cose={**es.cose(), 3: -35})), False,
         "webauthn: unsupported credential algorithm (kty 2, alg -35); ES256, EdDSA and RS256 are supported"),
        ("rsa-1024", att_object("none", {}, auth_data(cose=Key(-257, bits=1024).cose())), False,
         "webauthn: RSA credential keys must have 2048 to 4096 bits"),
        ("rsa-n-1024-bytes", att_object("none", {}, auth_data(cose={1: 3, 3: -257, -1: b"\xc1" * 1024, -2: b"\x01\x00\x01"})), False,
         "webauthn: invalid RS256 COSE key"),
        ("point-off-curve", att_object("none", {}, auth_data(cose={**es.cose(), -3: b"\x00" * 32})), False,
         "webauthn: the credential public key is invalid"),
        ("none-with-statement", att_object("none", {"x": 1}, ad), False,
         'webauthn: attestation format "none" with a non-empty statement'),
        ("x5c-six-no-sig", att_object("packed", {"alg": -7, "x5c": [vendor["cert_der"]] * 6}, ad), False,
         "webauthn: invalid x5c in attestation statement"),
        ("self-alg-differs", att_object("packed", {"alg": -257, "sig": es.sign(ad + CDH)}, ad), False,
         "webauthn: self attestation algorithm differs from the credential's"),
        ("ecdaa", att_object("packed", {"alg": -7, "sig": b"x", "ecdaaKeyId": b"k"}, ad), False,
         "webauthn: ECDAA attestation is not supported"),
        ("garbage-cert", packed([b"\x30\x03\x02\x01\x01"]), False, "webauthn: invalid attestation certificate"),
        ("garbage-second-cert", packed([vendor["cert_der"], b"junk"]), False, "webauthn: invalid certificate in x5c"),
        ("wrong-ou", packed([cert(ou="Tokens")]), False,
         'webauthn: attestation certificate subject OU is not "Authenticator Attestation"'),
        ("ca-cert", packed([cert(ca=True)]), False, "webauthn: attestation certificate is a CA certificate"),
        ("critical-aaguid", packed([cert(critical=True)]), False,
         "webauthn: attestation certificate AAGUID extension is critical"),
        ("other-aaguid", packed([cert(aaguid=uuid.uuid4())]), False,
         "webauthn: attestation certificate AAGUID does not match the authenticator data"),
        ("packed-bad-sig", att_object("packed", {"alg": -7, "sig": vsig[:-2] + b"\x00\x00",
                                                 "x5c": [vendor["cert_der"]]}, ad), False,
         "webauthn: invalid packed attestation signature"),
        ("u2f-eddsa", att_object("fido-u2f", {"sig": b"x", "x5c": [vendor["cert_der"]]},
                                 auth_data(cose=Key(-8).cose())), False,
         "webauthn: fido-u2f attestation needs an ES256 credential"),
        ("tpm", att_object("tpm", {}, ad), False,
         'webauthn: unsupported attestation format "tpm" (none, packed and fido-u2f are supported)'),
        ("not-a-map", cbor2.dumps([1]), False, "webauthn: the attestation object needs fmt, attStmt and authData"),
        ("bad-cbor", b"\xa1", False, "webauthn: invalid attestation object: truncated CBOR container"),
    ]


CASE_IDS = ["other-rp", "uv-required", "no-up", "bs-without-be", "no-at", "trailing-auth-data", "p384",
            "ed448", "es384", "rsa-1024", "rsa-n-1024-bytes", "point-off-curve", "none-with-statement",
            "x5c-six-no-sig", "self-alg-differs", "ecdaa", "garbage-cert", "garbage-second-cert",
            "wrong-ou", "ca-cert", "critical-aaguid", "other-aaguid", "packed-bad-sig", "u2f-eddsa",
            "tpm", "not-a-map", "bad-cbor"]


@pytest.mark.parametrize("case", CASE_IDS)
def test_registration_refused(shared_cluster, vendor, case):
    cases = {c[0]: c[1:] for c in _cases(vendor)}
    obj, require_uv, message = cases[case]
    assert refused(shared_cluster, ATTEST, (obj, CDH, RP, require_uv, [vendor["root_der"]])) == message


def test_sign_in_refused(shared_cluster):
    c = shared_cluster
    es, ed = Key(-7), Key(-8)
    es_spki = es.pub.public_bytes(*SPKI)
    ad = auth_data(flags=0x01, count=1)
    good = es.sign(ad + CDH)
    r, s = decode_dss_signature(good)
    raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    with_at = auth_data(flags=0x41, cose=es.cose())
    cases = [
        ((ad, CDH, good, RP, False, es_spki, None), "webauthn: invalid assertion signature"),
        ((ad, CDH, raw, RP, False, es_spki, -7), "webauthn: invalid assertion signature"),
        ((ad, CDH, good, RP, False, es_spki, -257), "webauthn: invalid assertion signature"),
        ((ad, hashlib.sha256(b"x").digest(), good, RP, False, es_spki, -7), "webauthn: invalid assertion signature"),
        ((ad, CDH, ed.sign(ad + CDH), RP, False, es_spki, -8), "webauthn: invalid assertion signature"),
        ((ad, CDH, good, RP, True, es_spki, -7), "webauthn: user verification (UV) required but not performed"),
        ((ad, CDH, good, "other.example", False, es_spki, -7),
         "webauthn: the authenticator data is for another relying party (rpIdHash mismatch)"),
        ((with_at, CDH, es.sign(with_at + CDH), RP, False, es_spki, -7),
         "webauthn: unexpected attested credential data in an assertion"),
        ((ad, CDH, good, RP, False, es_spki + b"\x00", -7), "webauthn: the stored public key is invalid"),
        ((ad[:36], CDH, good, RP, False, es_spki, -7),
         "webauthn: invalid authenticator data: authenticator data is too short"),
        ((ad, CDH[:31], good, RP, False, es_spki, -7), "webauthn: client data hash must be 32 bytes"),
        ((ad, CDH, good, "", False, es_spki, -7), "webauthn: invalid relying party ID"),
        ((ad, CDH, b"\x00" * 1025, RP, False, es_spki, -7), "webauthn: signature is too large"),
        ((ad, CDH, None, RP, False, es_spki, -7), "webauthn: signature is missing"),
    ]
    assert c.sql(ASSERT, (ad, CDH, good, RP, False, es_spki, -7)) == [(1, 0x01)]
    for params, message in cases:
        assert refused(c, ASSERT, params) == message
