"""idgate_cbor_diag: the strict CBOR decoder's accepted subset and its
refusals, cases made with cbor2 or written out byte by byte."""
import cbor2
import psycopg2
import pytest


def nest(n, inner):
    for _ in range(n):
        inner = [inner]
    return inner


ACCEPTED = [
    ("uint", cbor2.dumps(23), "23"),
    ("uint-one-byte-arg-not-shortest", bytes([0x18, 0x05]), "5"),
    ("negative", cbor2.dumps(-500), "-500"),
    ("int64-min", bytes([0x3B]) + bytes.fromhex("7fffffffffffffff"), "-9223372036854775808"),
    ("int64-max", cbor2.dumps(2**63 - 1), "9223372036854775807"),
    ("bytes", cbor2.dumps(b"\x00\xffA"), "h'00ff41'"),
    ("text-escapes", cbor2.dumps('a"b\\'), '"a\\"b\\\\"'),
    ("text-utf8", cbor2.dumps("é☃"), '"é☃"'),
    ("array", cbor2.dumps([1, "x", b""]), '[1, "x", h\'\']'),
    ("map-mixed-keys", cbor2.dumps({1: 2, "1": 3}), '{1: 2, "1": 3}'),
    ("simple-values", cbor2.dumps([False, True, None, cbor2.undefined]), "[false, true, null, undefined]"),
    ("floats", cbor2.dumps([1.5, 1.1, 1e300]), "[float, float, float]"),
    ("depth-16", cbor2.dumps(nest(16, 7)), "[" * 16 + "7" + "]" * 16),
    ("4095-members", bytes([0x99, 0x0F, 0xFF]) + b"\x00" * 4095, "[" + ", ".join(["0"] * 4095) + "]"),
    ("cose-key", cbor2.dumps({1: 2, 3: -7, -1: 1, -2: b"\x01" * 2}), "{1: 2, 3: -7, -1: 1, -2: h'0101'}"),
]

REFUSED = [
    ("empty", b"", "truncated CBOR"),
    ("uint64-too-big", bytes([0x1B]) + bytes.fromhex("8000000000000000"), "CBOR integer out of range"),
    ("negative-too-big", bytes([0x3B]) + bytes.fromhex("8000000000000000"), "CBOR integer out of range"),
    ("duplicate-int-key", bytes([0xA2, 0x01, 0x02, 0x01, 0x03]), "duplicate CBOR map key"),
    ("duplicate-text-key", bytes([0xA2, 0x61, 0x61, 0x01, 0x61, 0x61, 0x02]), "duplicate CBOR map key"),
    ("bytes-key", cbor2.dumps({b"k": 1}), "CBOR map keys must be integers or text"),
    ("indefinite-array", bytes([0x9F, 0x01, 0xFF]), "indefinite-length CBOR items are not allowed"),
    ("lone-break", bytes([0xFF]), "unexpected CBOR break"),
    ("tag-small", bytes([0xC1, 0x00]), "CBOR tags are not allowed"),
    ("tag-large", cbor2.dumps(cbor2.CBORTag(1000, 1)), "CBOR tags are not allowed"),
    ("simple-value", bytes([0xF0]), "unsupported CBOR simple value"),
    ("simple-one-byte", bytes([0xF8, 0x20]), "unsupported CBOR simple value"),
    ("reserved-ai", bytes([0x1C]), "reserved CBOR additional information"),
    ("truncated-arg", bytes([0x19, 0x01]), "truncated CBOR"),
    ("truncated-float", bytes([0xFB, 0x00]), "truncated CBOR"),
    ("truncated-string", bytes([0x45, 0x01]), "truncated CBOR string"),
    ("string-length-2^64-1", bytes([0x5B]) + b"\xff" * 8, "truncated CBOR string"),
    ("invalid-utf8", bytes([0x62, 0xC3, 0x28]), "invalid UTF-8 in CBOR text string"),
    ("nul-in-text", bytes([0x62, 0x61, 0x00]), "invalid UTF-8 in CBOR text string"),
    ("container-too-short", bytes([0x85, 0x01]), "truncated CBOR container"),
    ("map-count-2^64-1", bytes([0xBB]) + b"\xff" * 8 + b"\x00" * 16, "truncated CBOR container"),
    ("array-count-2^63", bytes([0x9B, 0x80]) + b"\x00" * 7, "truncated CBOR container"),
    ("map-count-2^63", bytes([0xBB, 0x80]) + b"\x00" * 7 + b"\x00" * 8, "truncated CBOR container"),
    ("4096-members", bytes([0x99, 0x10, 0x00]) + b"\x00" * 4096, "too many CBOR items"),
    ("items-across-levels", cbor2.dumps([[0] * 2000, [0] * 2000, [0] * 100]), "too many CBOR items"),
    ("depth-17", cbor2.dumps(nest(17, 7)), "CBOR nesting too deep"),
    ("deep-bomb", b"\x81" * 60000 + b"\x00", "CBOR nesting too deep"),
    ("trailing", cbor2.dumps(1) + cbor2.dumps(2), "trailing bytes after CBOR item"),
]


@pytest.mark.parametrize("data,diag", [a[1:] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_accepted(shared_cluster, data, diag):
    assert shared_cluster.sql("SELECT idgate_cbor_diag(%s)", (data,)) == [(diag,)]


@pytest.mark.parametrize("data,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused(shared_cluster, data, message):
    with pytest.raises(psycopg2.Error) as ei:
        shared_cluster.sql("SELECT idgate_cbor_diag(%s)", (data,))
    assert ei.value.pgcode == "28000"
    assert ei.value.pgerror.splitlines()[0] == f"ERROR:  webauthn: {message}"


def test_argument_limits(shared_cluster):
    for arg, message in ((None, "webauthn: CBOR input is missing"),
                         (b"\x40" * 65537, "webauthn: CBOR input is too large")):
        with pytest.raises(psycopg2.Error) as ei:
            shared_cluster.sql("SELECT idgate_cbor_diag(%s)", (arg,))
        assert ei.value.pgcode == "28000" and message in ei.value.pgerror
    assert shared_cluster.sql("SELECT length(idgate_cbor_diag(%s))", (b"\x00" * 0 + bytes([0x59, 0xFF, 0xFD]) + b"\x01" * 65533,))[0][0] > 0
