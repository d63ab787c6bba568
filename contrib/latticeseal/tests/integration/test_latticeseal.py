"""Sizes as FIPS 203/204 give them; interoperability with @noble/post-quantum
both ways; the envelope opened with python3-cryptography; the refusals."""
import hashlib

import psycopg2
import pytest
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import noble, q

# name: (public, private, ciphertext or signature) as the standards give them
KEM_SIZES = {"ML-KEM-512": (800, 1632, 768), "ML-KEM-768": (1184, 2400, 1088),
             "ML-KEM-1024": (1568, 3168, 1568), "X25519-ML-KEM-768": (1216, 2432, 1120)}
SIG_SIZES = {"ML-DSA-44": (1312, 2560, 2420), "ML-DSA-65": (1952, 4032, 3309), "ML-DSA-87": (2592, 4896, 4627)}


def kem_pair(conn, alg):
    return [bytes(v) for v in q(conn, "SELECT * FROM pq_kem_keypair(%s)", (alg,))[0]]


def sig_pair(conn, alg):
    return [bytes(v) for v in q(conn, "SELECT * FROM pq_sign_keypair(%s)", (alg,))[0]]


def test_available_and_sizes(conn):
    assert q(conn, "SELECT pq_available()") == [(True,)]
    for alg, (pl, sl, cl) in KEM_SIZES.items():
        pub, priv = kem_pair(conn, alg.lower())     # any letter case
        assert (len(pub), len(priv)) == (pl, sl)
        ct, ss = q(conn, "SELECT * FROM pq_kem_encapsulate(%s, %s)", (pub, alg))[0]
        assert (len(ct), len(ss)) == (cl, 32)
        assert bytes(q(conn, "SELECT pq_kem_decapsulate(%s, %s, %s)", (priv, ct, alg))[0][0]) == bytes(ss)
        assert bytes(q(conn, "SELECT pq_public_key(%s, %s)", (priv, alg))[0][0]) == pub
        # another pair's private key: implicit rejection, a different secret and no error
        _, other = kem_pair(conn, alg)
        wrong = bytes(q(conn, "SELECT pq_kem_decapsulate(%s, %s, %s)", (other, ct, alg))[0][0])
        assert len(wrong) == 32 and wrong != bytes(ss)
    for alg, (pl, sl, gl) in SIG_SIZES.items():
        pub, priv = sig_pair(conn, alg)
        assert (len(pub), len(priv)) == (pl, sl)
        sig = bytes(q(conn, "SELECT pq_sign('m', %s, %s)", (priv, alg))[0][0])
        assert len(sig) == gl
        assert bytes(q(conn, "SELECT pq_public_key(%s, %s)", (priv, alg))[0][0]) == pub


def test_noble_encapsulates_to_our_keys_and_decapsulates_ours(conn):
    pairs = {alg: kem_pair(conn, alg) for alg in KEM_SIZES}
    theirs = noble([{"op": "encapsulate", "alg": alg, "pub": pub.hex()} for alg, (pub, _) in pairs.items()])
    for (alg, (pub, priv)), r in zip(pairs.items(), theirs):
        ours = bytes(q(conn, "SELECT pq_kem_decapsulate(%s, %s, %s)", (priv, bytes.fromhex(r["ct"]), alg))[0][0])
        assert ours.hex() == r["ss"], alg
    # the other way: our encapsulations opened by noble with our private keys
    ops, want = [], []
    for alg, (pub, priv) in pairs.items():
        ct, ss = [bytes(v) for v in q(conn, "SELECT * FROM pq_kem_encapsulate(%s, %s)", (pub, alg))[0]]
        want.append((alg, ct, ss, priv))
        if alg.startswith("ML-KEM"):
            ops.append({"op": "decapsulate", "alg": alg, "ct": ct.hex(), "priv": priv.hex()})
        else:
            # the hybrid's lattice part by noble, the X25519 part by cryptography, the combiner by hashlib
            ops.append({"op": "decapsulate", "alg": "ML-KEM-768", "ct": ct[:1088].hex(), "priv": priv[:2400].hex()})
    got = noble(ops)
    for (alg, ct, ss, priv), r in zip(want, got):
        if alg.startswith("ML-KEM"):
            assert r["ss"] == ss.hex(), alg
        else:
            sk_x = X25519PrivateKey.from_private_bytes(priv[2400:])
            ss_x = sk_x.exchange(X25519PublicKey.from_public_bytes(ct[1088:]))
            pk_x = sk_x.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
            combined = hashlib.sha3_256(bytes.fromhex(r["ss"]) + ss_x + ct[1088:] + pk_x + b"\\.//^\\").digest()
            assert combined == ss


def test_signatures_verify_both_ways(conn):
    msg = b"\x00signed by one, checked by the other\xff" * 3
    ours = {alg: sig_pair(conn, alg) for alg in SIG_SIZES}
    ops = []
    for alg, (pub, priv) in ours.items():
        sig = bytes(q(conn, "SELECT pq_sign(%s, %s, %s)", (msg, priv, alg))[0][0])
        ops.append({"op": "verify", "alg": alg, "sig": sig.hex(), "msg": msg.hex(), "pub": pub.hex()})
        ops.append({"op": "verify", "alg": alg, "sig": sig.hex(), "msg": (msg + b"!").hex(), "pub": pub.hex()})
        # noble signing with our private key, checked by us below
        ops.append({"op": "sign", "alg": alg, "msg": msg.hex(), "priv": priv.hex()})
        ops.append({"op": "keygen", "alg": alg})
    res = noble(ops)
    later = []
    for i, (alg, (pub, priv)) in enumerate(ours.items()):
        ok, changed, signed, kp = res[4 * i:4 * i + 4]
        assert ok["ok"] is True and changed["ok"] is False
        assert q(conn, "SELECT pq_verify(%s, %s, %s, %s)", (msg, bytes.fromhex(signed["sig"]), pub, alg)) == [(True,)]
        later.append({"op": "sign", "alg": alg, "msg": msg.hex(), "priv": kp["priv"]})
        later[-1]["pub"] = kp["pub"]
    for op, r in zip(later, noble([{k: v for k, v in o.items() if k != "pub"} for o in later])):
        sig, pub = bytes.fromhex(r["sig"]), bytes.fromhex(op["pub"])
        assert q(conn, "SELECT pq_verify(%s, %s, %s, %s)", (msg, sig, pub, op["alg"])) == [(True,)]
        bad = bytearray(sig)
        bad[100] ^= 1
        assert q(conn, "SELECT pq_verify(%s, %s, %s, %s), pq_verify(%s, %s, %s, %s), pq_verify(%s, %s, %s, %s)",
                 (msg + b"x", sig, pub, op["alg"], msg, bytes(bad), pub, op["alg"],
                  msg, sig[:-1], pub, op["alg"])) == [(False, False, False)]


@pytest.mark.parametrize("alg,scheme", [("X25519-ML-KEM-768", 1), ("ML-KEM-768", 2), ("ML-KEM-1024", 3)])
def test_envelope_opens_with_cryptography(conn, alg, scheme):
    pub, priv = kem_pair(conn, alg)
    ctlen = KEM_SIZES[alg][2]
    for data in (b"", b"x", bytes(range(256)) * 40):
        env = bytes(q(conn, "SELECT pq_encrypt(%s, %s)", (data, pub))[0][0])
        h = 5 + ctlen
        assert len(env) == h + 12 + len(data) + 16
        assert env[:4] == b"PQE1" and env[4] == scheme
        ss = bytes(q(conn, "SELECT pq_kem_decapsulate(%s, %s, %s)", (priv, env[5:h], alg))[0][0])
        lattice_ct = env[5:5 + KEM_SIZES["ML-KEM-1024" if scheme == 3 else "ML-KEM-768"][2]]
        key = ss if scheme == 1 else hashlib.sha3_256(ss + lattice_ct + b"latticeseal envelope v1.0").digest()
        assert AESGCM(key).decrypt(env[h:h + 12], env[h + 12:], env[:h]) == data
        assert bytes(q(conn, "SELECT pq_decrypt(%s, %s)", (env, priv))[0][0]) == data
    # two encryptions of the same data differ
    a, b = q(conn, "SELECT pq_encrypt('same', %s), pq_encrypt('same', %s)", (pub, pub))[0]
    assert bytes(a) != bytes(b)


def test_envelope_tampering_and_wrong_keys(conn):
    pub, priv = kem_pair(conn, "X25519-ML-KEM-768")
    env = bytes(q(conn, "SELECT pq_encrypt('secret text', %s)", (pub,))[0][0])
    h = 5 + 1120
    for pos in (5, 600, h - 1, h, h + 11, h + 12, len(env) - 1):
        bad = bytearray(env)
        bad[pos] ^= 0x40
        with pytest.raises(psycopg2.errors.DataException, match="pq_decrypt: wrong key or corrupted data"):
            q(conn, "SELECT pq_decrypt(%s, %s)", (bytes(bad), priv))
    for bad in (b"PQE2" + env[4:], env[:4] + b"\x04" + env[5:], env[:4]):
        with pytest.raises(psycopg2.errors.InvalidParameterValue, match="not a pq_encrypt envelope"):
            q(conn, "SELECT pq_decrypt(%s, %s)", (bad, priv))
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match="pq_encrypt envelope is truncated"):
        q(conn, "SELECT pq_decrypt(%s, %s)", (env[:h + 27], priv))
    _, other = kem_pair(conn, "X25519-ML-KEM-768")
    with pytest.raises(psycopg2.errors.DataException, match="wrong key"):
        q(conn, "SELECT pq_decrypt(%s, %s)", (env, other))
    _, small = kem_pair(conn, "ML-KEM-768")
    with pytest.raises(psycopg2.errors.InvalidParameterValue,
                       match="private key for X25519-ML-KEM-768 must be 2432 bytes, not 2400"):
        q(conn, "SELECT pq_decrypt(%s, %s)", (env, small))


@pytest.mark.parametrize("sql,params,state,msg", [
    ("SELECT pq_sign_keypair('ML-KEM-768')", (), "22023", '"ML-KEM-768" is a key encapsulation algorithm'),
    ("SELECT pq_kem_keypair('ml-dsa-65')", (), "22023", '"ML-DSA-65" is a signature algorithm'),
    ("SELECT pq_kem_keypair('RSA')", (), "22023", 'unknown post-quantum algorithm "RSA"'),
    ("SELECT pq_public_key('x', 'RSA')", (), "22023", 'unknown post-quantum algorithm "RSA"'),
    ("SELECT pq_kem_encapsulate('\\x00', 'ML-KEM-512')", (), "22023",
     "public key for ML-KEM-512 must be 800 bytes, not 1"),
    ("SELECT pq_kem_encapsulate(%s, 'ML-KEM-768')", (b"\xff" * 1184,), "22023", "invalid ML-KEM-768 public key"),
    ("SELECT pq_sign('m', %s, 'ML-DSA-44')", (b"\x00" * 2560,), "22023", "invalid ML-DSA-44 private key"),
    ("SELECT pq_encrypt('x', %s)", (b"\x00" * 800,), "22023", "not a pq_encrypt public key (800 bytes)"),
])
def test_refusals(conn, sql, params, state, msg):
    with pytest.raises(psycopg2.Error) as e:
        q(conn, sql, params or None)
    assert e.value.pgcode == state and msg in e.value.pgerror
    if "unknown" in msg and "kem" in sql:
        assert e.value.diag.message_hint == "Use X25519-ML-KEM-768, ML-KEM-512, ML-KEM-768 or ML-KEM-1024."
