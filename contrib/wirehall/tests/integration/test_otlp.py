"""OTLP trace ingest at POST /v1/traces: exports in JSON or protobuf, plain
or compressed, reach the configured SQL function as OTLP/JSON. Protobuf
bodies are encoded here by hand from the OTLP message layout, so the
transcoding is checked against bytes no protobuf library chose."""
import gzip
import json
import math
import struct
import zlib

import pytest

from httpwire import gateway, reload_everywhere, request
from wirebuild import av_int, av_str, export, f32, f64, key, kv, ld, s, vi

TOKEN = "otlp-secret-token"

SETUP = """
CREATE ROLE web;
CREATE ROLE wh_super SUPERUSER NOLOGIN;
CREATE SCHEMA otlp;
GRANT USAGE ON SCHEMA otlp TO web;
CREATE TABLE otlp.received (n serial, body jsonb);
GRANT INSERT, SELECT ON otlp.received TO web;
GRANT USAGE ON SEQUENCE otlp.received_n_seq TO web;
CREATE FUNCTION otlp.ingest(body jsonb) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO otlp.received (body) VALUES (body);
    IF body ? 'fail' THEN
        RAISE EXCEPTION 'ingest refused' USING ERRCODE = body->>'fail';
    END IF;
END $$;
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.otlp_traces_function": "otlp.ingest",
                        "wirehall.default_role": "web", "wirehall.otlp_token": TOKEN,
                        "wirehall.max_body_size": 64})
    c.sql(SETUP)
    yield c
    c.destroy()


def post(gw, body, ctype="application/json", encoding=None, auth="Bearer " + TOKEN,
         method="POST", target="/v1/traces"):
    raw = b"%s %s HTTP/1.1\r\nHost: t\r\n" % (method.encode(), target.encode())
    if ctype is not None:
        raw += b"Content-Type: " + ctype.encode() + b"\r\n"
    if encoding is not None:
        raw += b"Content-Encoding: " + encoding.encode() + b"\r\n"
    if auth is not None:
        raw += b"Authorization: " + auth.encode() + b"\r\n"
    raw += b"Content-Length: %d\r\n\r\n" % len(body) + body
    return request(gw.http_port, raw)


def received(gw):
    rows = [r[0] for r in gw.sql("SELECT body FROM otlp.received ORDER BY n")]
    gw.sql("TRUNCATE otlp.received")
    return rows


def reconfigure(gw, **settings):
    """Changes settings (None: reset) and waits until every worker has reloaded them."""
    def change():
        for name, value in settings.items():
            if value is None:
                gw.sql("ALTER SYSTEM RESET wirehall.%s" % name)
            else:
                gw.sql("ALTER SYSTEM SET wirehall.%s = '%s'" % (name, value))
    reload_everywhere(gw, change)


def only_span(doc):
    return doc["resourceSpans"][0]["scopeSpans"][0]["spans"][0]


def decode_status(b):
    """google.rpc.Status: field 1 code (varint), field 2 message."""
    i, code, msg = 0, 0, ""
    while i < len(b):
        k = b[i]
        i += 1
        if k == 0x08:
            code, shift = 0, 0
            while True:
                code |= (b[i] & 0x7f) << shift
                shift += 7
                i += 1
                if not b[i - 1] & 0x80:
                    break
        elif k == 0x12:
            n = b[i]
            msg = b[i + 1:i + 1 + n].decode()
            i += 1 + n
    return code, msg


PB = "application/x-protobuf"


# ---- the HTTP handler ----

def test_json_export_reaches_the_function(gw):
    received(gw)
    doc = {"resourceSpans": [{"scopeSpans": [{"spans": [{"name": "a\u00e9"}]}]}]}
    resp = post(gw, json.dumps(doc).encode())
    assert (resp.status, resp.body, resp.header("content-type")) == (200, b"{}", "application/json")
    assert received(gw) == [doc]


def test_get_answers_405(gw):
    resp = post(gw, b"", method="GET")
    assert resp.status == 405
    assert resp.body == b'{"code": 12, "message": "use POST for /v1/traces"}'


@pytest.mark.parametrize("ctype, status", [
    ("application/x-protobuf; charset=binary", 200),
    ("APPLICATION/X-PROTOBUF", 200),
    ("application/protobuf", 200),
    ("application/json ; charset=utf-8", 200),
    (None, 200),
    ("text/plain", 415),
])
def test_media_types(gw, ctype, status):
    received(gw)
    pb = ctype is not None and "protobuf" in ctype.lower()
    resp = post(gw, export(s(5, "x")) if pb else b'{"resourceSpans": []}', ctype=ctype)
    assert resp.status == status
    if pb:
        assert (resp.body, resp.header("content-type")) == (b"", PB)
        # arrays of sub-messages are written also when empty
        assert received(gw) == [{"resourceSpans": [{"scopeSpans": [{"spans": [
            {"name": "x", "events": [], "links": []}]}]}]}]
    elif status == 415:
        assert json.loads(resp.body) == {"code": 12, "message": "unsupported Content-Type; "
                                         "send application/x-protobuf or application/json"}


@pytest.mark.parametrize("auth, ok", [
    ("Bearer " + TOKEN, True), ("bearer " + TOKEN, True), ("BEARER%20" + TOKEN, True),
    ("Bearer  " + TOKEN, True), ("Basic " + TOKEN, False), ("Bearer " + TOKEN + "x", False),
    ("Bearer", False), (None, False),
])
def test_bearer_token(gw, auth, ok):
    resp = post(gw, b'{"resourceSpans": []}', auth=auth)
    if ok:
        assert resp.status == 200
    else:
        assert (resp.status, json.loads(resp.body)) == (
            401, {"code": 16, "message": "missing or invalid bearer token"})


def test_refusals_in_protobuf_are_status_messages(gw):
    resp = post(gw, b"", ctype=PB, auth=None)
    assert (resp.status, resp.header("content-type")) == (401, PB)
    msg = b"missing or invalid bearer token"
    assert resp.body == b"\x08\x10\x12" + bytes([len(msg)]) + msg


def gz(data):
    """gzip with a fixed time stamp, so test ids and bodies are the same every run."""
    return gzip.compress(data, mtime=0)


DOC = b'{"resourceSpans": [{"scopeSpans": []}]}'


@pytest.mark.parametrize("encoding, body, status, message", [
    ("gzip", gz(DOC), 200, None),
    ("GZIP", gz(DOC) + gz(b"ignored"), 200, None),
    ("deflate", zlib.compress(DOC), 200, None),
    ("identity", DOC, 200, None),
    ("gzip", gz(gz(DOC)), 400, None),
    ("gzip", gz(DOC)[:-12], 400, "corrupt compressed body"),
    ("gzip", b"not gzip", 400, "corrupt compressed body"),
    ("gzip", gz(b" " * (64 * 1024 + 1)), 413,
     "decompressed body exceeds wirehall.max_body_size (64 kB)"),
    ("br", DOC, 415, "unsupported Content-Encoding (use gzip or none)"),
])
def test_content_encodings(gw, encoding, body, status, message):
    received(gw)
    resp = post(gw, body, encoding=encoding)
    assert resp.status == status, resp.body
    if status == 200:
        assert received(gw) == [json.loads(DOC)]
    elif message is not None:
        assert json.loads(resp.body)["message"] == message
    if status == 400 and message is None:
        # inflated once, what is left is still compressed bytes
        assert json.loads(resp.body)["code"] == 3
        assert received(gw) == []


@pytest.mark.parametrize("body, status, code, message", [
    (b"", 400, 3, "empty request body"),
    (b'{"resourceSpans": [', 400, 3, "invalid input syntax for type json"),
    (b'{"s": "a\x00"}', 400, 3, "request body is not valid text in the database encoding"),
    (b'{"s": "\xff"}', 400, 3, "request body is not valid text in the database encoding"),
    (b'{"fail": "23505"}', 400, 3, "ingest refused"),
    (b'{"fail": "42501"}', 403, 7, "ingest refused"),
    (b'{"fail": "40001"}', 503, 14, "ingest refused"),
    (b'{"fail": "XX000"}', 500, 13, "ingest refused"),
])
def test_ingest_failures_roll_back(gw, body, status, code, message):
    received(gw)
    resp = post(gw, body)
    assert (resp.status, json.loads(resp.body)) == (status, {"code": code, "message": message})
    assert received(gw) == []
    if b"fail" in body:
        gw.wait_for_log("wirehall: OTLP export %s \\(HTTP %d\\): ingest refused"
                        % ("rejected" if status < 500 else "failed", status))


# ---- protobuf transcoding ----

def test_full_span_transcoding(gw):
    received(gw)
    arr = ld(5, ld(1, av_str("a")) + ld(1, vi(2, 1)) + ld(1, f64(4, struct.unpack("<Q", struct.pack("<d", 0.1))[0])))
    kvl = ld(6, ld(1, kv("k", av_int(-5))))
    span = (s(1, bytes.fromhex("0af7651916cd43dd8448eb211c80319c")) + s(2, b"") +
            s(3, "st") + s(4, bytes.fromhex("00f067aa0ba902b7")) + s(5, "") +
            key(6, 0) + b"\xff" * 9 + b"\x01" +
            f64(7, 12345678901234567890) + f64(8, 1) +
            ld(9, kv("s", av_str("v"))) + ld(9, kv("arr", arr)) + ld(9, kv("kv", kvl)) +
            ld(9, kv("b", s(7, b"\x00\xff"))) + ld(9, kv("nan", f64(4, 0x7ff8000000000000))) +
            ld(9, kv("two", av_str("first") + av_int(2))) + ld(9, s(1, "novalue")) +
            vi(10, (1 << 32) - 1) + vi(12, 1) + vi(14, 2) +
            ld(11, f64(1, 5) + s(2, "ev") + vi(4, 3)) +
            ld(13, s(1, b"\x01") + s(2, b"\x02") + f32(6, 1)) +
            ld(15, s(2, "first") + vi(3, 1)) + ld(15, s(2, "second") + vi(3, 2)) +
            f32(16, 257) + vi(99, 7) + s(98, "unknown"))
    body = export(span, resource=ld(1, kv("service.name", av_str("svc"))) + vi(2, 0),
                  scope=s(1, "lib") + s(2, "1.0") + ld(3, kv("x", vi(2, 0))))
    body = ld(1, s(3, "ignored") + ld(1, b"")) + body      # a first resource with an empty one
    resp = post(gw, body, ctype=PB)
    assert (resp.status, resp.body) == (200, b"")
    [doc] = received(gw)
    assert doc["resourceSpans"][0] == {"resource": {}, "scopeSpans": [], "schemaUrl": "ignored"}
    rs = doc["resourceSpans"][1]
    assert rs["resource"] == {"attributes": [{"key": "service.name",
                                              "value": {"stringValue": "svc"}}],
                              "droppedAttributesCount": 0}
    assert rs["scopeSpans"][0]["scope"] == {"name": "lib", "version": "1.0", "attributes": [
        {"key": "x", "value": {"boolValue": False}}]}
    assert only_span({"resourceSpans": [rs]}) == {
        "traceId": "0af7651916cd43dd8448eb211c80319c", "traceState": "st",
        "parentSpanId": "00f067aa0ba902b7", "name": "", "kind": -1,
        "startTimeUnixNano": "12345678901234567890", "endTimeUnixNano": "1",
        "attributes": [
            {"key": "s", "value": {"stringValue": "v"}},
            {"key": "arr", "value": {"arrayValue": {"values": [
                {"stringValue": "a"}, {"boolValue": True}, {"doubleValue": 0.1}]}}},
            {"key": "kv", "value": {"kvlistValue": {"values": [
                {"key": "k", "value": {"intValue": "-5"}}]}}},
            {"key": "b", "value": {"bytesValue": "AP8="}},
            {"key": "nan", "value": {"doubleValue": "NaN"}},
            {"key": "two", "value": {"intValue": "2"}},
            {"key": "novalue"}],
        "droppedAttributesCount": 4294967295, "droppedEventsCount": 1, "droppedLinksCount": 2,
        "events": [{"timeUnixNano": "5", "name": "ev", "droppedAttributesCount": 3}],
        "links": [{"traceId": "01", "spanId": "02", "flags": 1}],
        "status": {"message": "second", "code": 2},
        "flags": 257}


def test_empty_protobuf_export(gw):
    received(gw)
    assert post(gw, b"", ctype=PB).status == 200
    assert received(gw) == [{"resourceSpans": []}]


def nested_arrays(depth):
    v = av_str("leaf")
    for _ in range(depth):
        v = ld(5, ld(1, v))
    return v


@pytest.mark.parametrize("body, message", [
    (export(ld(9, kv("deep", nested_arrays(40)))), "attribute values are nested too deeply"),
    (export(key(20, 3)), "unsupported protobuf wire type (groups are not allowed)"),
    (export(vi(5, 1)), "unexpected wire type for a known field"),
    (export(s(5, b"a\xffb")), "string field is not valid UTF-8"),
    (export(s(5, b"a\x00b")), "string field contains a NUL byte"),
    (export(key(7, 1) + b"\x01\x02"), "truncated fixed-width field"),
    (ld(1, b"") + b"\x0a\x05ab", "length-delimited field exceeds message"),
    (b"\x08" + b"\xff" * 9 + b"\x02", "varint overflows 64 bits"),
    (b"\x08" + b"\xff" * 9 + b"\x81", "varint too long"),
    (b"\x08\xff", "truncated varint"),
    (b"\x00\x01", "invalid field number"),
])
def test_malformed_protobuf(gw, body, message):
    received(gw)
    resp = post(gw, body, ctype=PB)
    assert (resp.status, resp.header("content-type")) == (400, PB)
    assert decode_status(resp.body) == (3, "invalid OTLP protobuf request: " + message)
    assert received(gw) == []


def test_nesting_within_the_bound_is_accepted(gw):
    received(gw)
    assert post(gw, export(ld(9, kv("deep", nested_arrays(30)))), ctype=PB).status == 200
    assert len(received(gw)) == 1


def test_double_values(gw):
    received(gw)
    vals = [0.1, 1.5e10, -0.0, 5e-324, math.inf, -math.inf]
    attrs = b"".join(ld(9, kv("d", key(4, 1) + struct.pack("<d", v))) for v in vals)
    assert post(gw, export(attrs), ctype=PB).status == 200
    got = [a["value"]["doubleValue"] for a in only_span(received(gw)[0])["attributes"]]
    assert got == [0.1, 1.5e10, -0.0, 5e-324, "Infinity", "-Infinity"]


# ---- configuration ----

def test_configuration_errors(gw):
    try:
        reconfigure(gw, default_role="wh_super")
        resp = post(gw, DOC)
        assert (resp.status, json.loads(resp.body)) == (
            403, {"code": 7, "message": "wirehall.default_role must not be a superuser role"})

        reconfigure(gw, default_role="web", otlp_traces_function="otlp.missing")
        resp = post(gw, DOC)
        assert (resp.status, json.loads(resp.body)["code"]) == (500, 13)
        assert "otlp.missing(jsonb) does not exist" in json.loads(resp.body)["message"]
        gw.wait_for_log(r"wirehall: OTLP export failed \(HTTP 500\): function otlp\.missing")

        # the name is quoted part by part: it can only ever name a function
        reconfigure(gw, otlp_traces_function='otlp.ingest($1::jsonb); DROP TABLE otlp.received; --')
        resp = post(gw, DOC)
        assert resp.status == 500
        assert gw.sql("SELECT count(*) FROM otlp.received") == [(0,)]

        reconfigure(gw, otlp_traces_function='"otlp"."ingest"')
        assert post(gw, DOC).status == 200
        assert received(gw) == [json.loads(DOC)]

        reconfigure(gw, otlp_traces_function="a.b.c.d")
        assert (post(gw, DOC).status, json.loads(post(gw, DOC).body)["message"]) == (
            500, "invalid wirehall.otlp_traces_function")

        reconfigure(gw, default_role="")
        resp = post(gw, DOC)
        assert (resp.status, json.loads(resp.body)) == (
            403, {"code": 7, "message": "OTLP receiver disabled: set wirehall.default_role"})

        reconfigure(gw, otlp_traces_function="")
        resp = post(gw, DOC, method="GET")
        assert (resp.status, json.loads(resp.body)) == (404, {
            "code": 5, "message": "OTLP receiver is disabled; set wirehall.otlp_traces_function"})
    finally:
        reconfigure(gw, default_role=None, otlp_traces_function=None)


def test_framing_errors_in_the_otlp_dialect(gw):
    resp = post(gw, b"x" * (64 * 1024 + 1), target="/v1/traces?x=1")
    assert (resp.status, json.loads(resp.body)) == (413, {
        "code": 8, "message": "request body exceeds wirehall.max_body_size (64 kB)"})
    assert post(gw, b"x" * (64 * 1024 + 1), target="/v1/tracesx").status == 413
    assert "code" not in json.loads(post(gw, b"x" * (64 * 1024 + 1), target="/v1/tracesx").body)
