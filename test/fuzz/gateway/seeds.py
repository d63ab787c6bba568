#!/usr/bin/env python3
"""Writes the seed corpus of every gateway fuzz target into DIR/<target>/.

The seeds are the inputs the gateway's own tests send (the same requests,
frames, messages and files), in the form each target reads.
Usage: seeds.py DIR
"""
import os
import struct
import sys

# the tests' own body builders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "contrib", "wirehall", "tests", "integration"))
from wirebuild import (av_int, av_str, export, f32, f64, field, filepart, form, key,  # noqa: E402
                       kv, ld, s, vi)

out = sys.argv[1]
seeds = {}


def seed(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    seeds.setdefault(target, {})[name] = data


# ---- HPACK: one limit byte, then length-prefixed blocks ----

def hblocks(limit, *blocks):
    b = bytes([limit])
    for blk in blocks:
        b += bytes([len(blk)]) + blk
    return b


# RFC 7541 C.3 (requests without Huffman) and C.4 (with Huffman), three
# blocks sharing one table, as the gRPC tests' clients send them.
c3 = [bytes.fromhex("828684410f7777772e6578616d706c652e636f6d"),
      bytes.fromhex("828684be58086e6f2d6361636865"),
      bytes.fromhex("828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565")]
c4 = [bytes.fromhex("828684418cf1e3c2e5f23a6ba0ab90f4ff"),
      bytes.fromhex("828684be5886a8eb10649cbf"),
      bytes.fromhex("828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf")]
seed("hpack", "rfc-c3", hblocks(1, *c3))
seed("hpack", "rfc-c4", hblocks(1, *c4))
seed("hpack", "size-update", hblocks(1, bytes.fromhex("3f e1 1f 20 82".replace(" ", "")), c3[0]))
seed("hpack", "grpc-request", hblocks(2, bytes.fromhex("83860f") + b"\x04" + b"\x10/pkg.Svc/Method" +
                                      b"\x40\x02te\x08trailers" +
                                      b"\x40\x0ccontent-type\x10application/grpc"))
seed("hpack", "small-limit", hblocks(0, c3[0], c3[1]))


# ---- WebSocket frames: one settings byte, then the client's bytes ----

def ws(opcode, payload, fin=True, rsv1=False, key=b"\x37\xfa\x21\x3d"):
    if isinstance(payload, str):
        payload = payload.encode()
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    n = len(payload)
    if n < 126:
        head = bytes([b0, 0x80 | n])
    elif n < 65536:
        head = bytes([b0, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([b0, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


join = '["1","1","realtime:room","phx_join",{"config":{"broadcast":{"self":true}}}]'
seed("ws_frame", "text", b"\x02" + ws(1, join))
seed("ws_frame", "fragments-and-ping", b"\x0a" + ws(1, "Hel", fin=False) + ws(9, "p") +
     ws(0, "lo ", fin=False) + ws(0, "wörld") + ws(10, ""))
seed("ws_frame", "binary-16bit", b"\x03" + ws(2, bytes(range(256)) * 2))
seed("ws_frame", "close", b"\x02" + ws(8, b"\x03\xe8bye"))
seed("ws_frame", "compressed", b"\x06" + ws(1, b"\xf2\x48\xcd\xc9\xc9\x07\x00", rsv1=True))
seed("ws_frame", "broadcast-push", b"\x02" + ws(2, b"\x03\x01\x01\x04\x05\x00\x001" + b"2room" +
                                               b"hello" + b"{}"))
seed("ws_frame", "bad-utf8", b"\x02" + ws(1, b"\xed\xa0\x80"))
seed("ws_frame", "upgrade-head", b"\x02GET /realtime/v1/websocket HTTP/1.1\r\nHost: x\r\n"
     b"Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
     b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n")


# ---- permessage-deflate: one settings byte, then the message ----
import zlib


def raw_deflate(data, wbits=15):
    z = zlib.compressobj(6, zlib.DEFLATED, -wbits)
    out = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4] if out.endswith(b"\x00\x00\xff\xff") else out


seed("ws_deflate", "hello", b"\x02" + raw_deflate(b"Hello"))
seed("ws_deflate", "json", b"\x03" + raw_deflate(join.encode() * 20, 9))
seed("ws_deflate", "bomb", b"\x01" + raw_deflate(b"\x00" * 100000))
seed("ws_deflate", "final-block", b"\x02" + zlib.compress(b"abc")[2:-4])
seed("ws_deflate", "ours", b"\x96" + join.encode())
seed("ws_deflate", "offers", b"\x02permessage-deflate; client_max_window_bits, "
     b"permessage-deflate; server_max_window_bits=10; server_no_context_takeover, x-foo")
seed("ws_deflate", "offer-quoted", b"\x02permessage-deflate; server_max_window_bits=\"12\"")


# ---- multipart: the Content-Type value, LF, then the body (tests/test_storage.py) ----

MULTI = b"multipart/form-data; boundary=XyZzY\n"
seed("multipart", "form", MULTI + form([field("cacheControl", b"3600"), filepart(b"\x00bin\r\ndata"),
                                        field("contentType", b"image/png"),
                                        field("metadata", b'{"a": "b"}')]))
seed("multipart", "own-type", MULTI + form([field("contentType", b"text/csv"),
                                            filepart(b"1,2", "application/json"),
                                            filepart(b"second", "text/plain", "g")]))
seed("multipart", "quoted", b'multipart/form-data ; charset=x; boundary="a b:c"\n' +
     form([filepart(b"x", None, 'sp\\"ace')], "a b:c"))
seed("multipart", "preamble", MULTI + b"preamble\r\n" + form([field("a", b"")]) + b"epilogue")
seed("multipart", "malformed", MULTI + b"--XyZzY\r\nno end")

# ---- OTLP protobuf: one limit byte, then the export request (tests/test_otlp.py) ----
arr = ld(5, ld(1, av_str("a")) + ld(1, vi(2, 1)) +
          ld(1, f64(4, struct.unpack("<Q", struct.pack("<d", 0.1))[0])))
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
full = export(span, resource=ld(1, kv("service.name", av_str("svc"))) + vi(2, 0),
              scope=s(1, "lib") + s(2, "1.0") + ld(3, kv("x", vi(2, 0))))
seed("otlp_pb", "full-span", b"\x03" + ld(1, s(3, "ignored") + ld(1, b"")) + full)
seed("otlp_pb", "full-span-small-limit", b"\x01" + full)
seed("otlp_pb", "empty", b"\x03")
v = av_str("leaf")
for _ in range(40):
    v = ld(5, ld(1, v))
seed("otlp_pb", "deep", b"\x03" + export(ld(9, kv("deep", v))))
seed("otlp_pb", "group", b"\x03" + export(key(20, 3)))
seed("otlp_pb", "doubles", b"\x03" + export(ld(9, kv("d", f64(4, 0x7ff0000000000000))) +
                                          ld(9, kv("e", f64(4, 1)))))


# ---- HTTP/1.1: the raw requests of tests/test_http_framing.py, taken from its source ----
import ast

here = os.path.dirname(os.path.abspath(__file__))
framing = os.path.join(here, "..", "..", "..", "contrib", "wirehall", "tests", "integration",
                       "test_http_framing.py")
tree = ast.parse(open(framing).read())
wanted = {"post_echo", "with_length", "ECHO", "BIG", "CASES", "LIMIT_KB"}
body = [n for n in tree.body
        if (isinstance(n, ast.FunctionDef) and n.name in wanted) or
        (isinstance(n, ast.Assign) and any(getattr(t, "id", None) in wanted for t in n.targets))]
ns = {}
exec(compile(ast.Module(body=body, type_ignores=[]), framing, "exec"), ns)
for i, (raw, *_rest) in enumerate(ns.get("CASES", {}).values()):
    if len(raw) <= 16384:
        seed("http_framing", f"case-{i}", raw)
seed("http_framing", "chunked-pipelined", b"POST /rpc/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3;a=\"b\"\r\nabc\r\n10\r\n0123456789abcdef\r\n0;last\r\nT: 1\r\nU: 2\r\n\r\nGET / HTTP/1.1\r\n\r\n")


# ---- HTTP/2 on the gRPC port: one settings byte, then the client's bytes (tests/test_grpc.py) ----
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EXPORT = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def literal_block(fields, index=True):
    out = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += (b"\x40" if index else b"\x00") + bytes([len(name)]) + name + \
            bytes([len(value)]) + value
    return out


def export_block(token="Bearer t"):
    return literal_block([(":method", "POST"), (":scheme", "http"), (":path", EXPORT),
                          (":authority", "x"), ("content-type", "application/grpc"),
                          ("te", "trailers"), ("authorization", token)])


def grpc_frame(msg, flag=0):
    return struct.pack(">BI", flag, len(msg)) + msg


start = PREFACE + frame(SETTINGS, 0, 0) + frame(SETTINGS, 1, 0)
call = frame(HEADERS, 4, 1, export_block()) + frame(DATA, 1, 1, grpc_frame(full))
seed("h2_frames", "export", b"\x03" + start + call)
seed("h2_frames", "export-bytewise", b"\x00" + start + call)
seed("h2_frames", "two-calls-shared-table", b"\x02" + start + call +
     frame(HEADERS, 4, 3, b"\xc4\xc3\xc2\xc1\xc0\xbf\xbe") + frame(DATA, 1, 3, grpc_frame(b"")))
seed("h2_frames", "continuation-padding", b"\x03" + start +
     frame(HEADERS, 0x08, 1, b"\x03" + export_block()[:20] + b"\0\0\0") +
     frame(CONTINUATION, 4, 1, export_block()[20:]) +
     frame(DATA, 0x08, 1, b"\x02" + grpc_frame(b"\x0a\x00")[:3] + b"\0\0") +
     frame(DATA, 1, 1, grpc_frame(b"\x0a\x00")[3:]))
seed("h2_frames", "compressed", b"\x03" + start + frame(HEADERS, 4, 1, export_block() +
     literal_block([("grpc-encoding", "gzip")])) + frame(DATA, 1, 1, grpc_frame(zlib.compress(full), 1)))
seed("h2_frames", "flow-control", b"\x03" + PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HIHIHI", 4, 0, 5, 16384, 1, 0)) +
     call + frame(WINDOW_UPDATE, 0, 1, b"\0\0\x10\0") + frame(WINDOW_UPDATE, 0, 0, b"\0\0\x10\0") +
     frame(PING, 0, 0, b"12345678") + frame(RST_STREAM, 0, 1, b"\0\0\0\x08") + frame(GOAWAY, 0, 0, b"\0\0\0\0\0\0\0\0"))
seed("h2_frames", "priority-and-bad-token", b"\x03" + start +
     frame(HEADERS, 0x24, 1, b"\0\0\0\0\x10" + export_block("Bearer bad")) + frame(PRIORITY, 0, 3, b"\0\0\0\1\x10") +
     frame(DATA, 1, 1, grpc_frame(full)))
seed("h2_frames", "client-not-reading", b"\x07" + start + call * 1)
seed("h2_frames", "bad-preface", b"\x03GET / HTTP/1.1\r\n\r\n")


# ---- images: three request bytes, then the file (tests/test_image_codec.py) ----
# byte 0: pixel limit (64, 4096, 65536, 1e6), quality, resize mode, output format;
# byte 1: width and height (index into 0 1 2 3 5 8 16 33 64 99 100 128 150 255 256 300);
# byte 2: largest output side (1, 7, 64, 3000).
try:
    from PIL import Image
    from imagewire import encode as img, exif, insert_app1, jpeg_declaring, png_header_only, \
        quadrants, webp_canvas  # noqa: E402
except ImportError:             # the image seeds need Pillow (tools/bootstrap installs it)
    Image = None


if Image is not None:
    q = quadrants(40, 30)
    rgba = Image.new("RGBA", (24, 16), (10, 200, 90, 128))
    rgba.paste((255, 0, 0, 0), (0, 0, 12, 16))
    pal = Image.new("P", (20, 12))
    pal.putpalette([255, 0, 0, 0, 0, 255] + [0] * 762)
    pal.paste(1, (10, 0, 20, 12))
    jpeg = img(q, "JPEG", quality=90)
    webp = img(q, "WEBP", quality=80)
    frames = [Image.new("RGB", (8, 8), c) for c in ((255, 0, 0), (0, 0, 255))]
    anim = img(frames[0], "WEBP", save_all=True, append_images=frames[1:], duration=100)
    cases = {
        "png-rgb-cover": (b"\x03\x55\x03", img(q, "PNG")),
        "png-rgba-to-webp": (b"\xc2\x06\x03", img(rgba, "PNG")),
        "png-palette-trns": (b"\x12\x00\x03", img(pal, "PNG", transparency=0)),
        "png-gray16-to-jpeg": (b"\x42\x00\x02", img(Image.new("I;16", (20, 10), 0x8080), "PNG")),
        "png-interlaced-fill": (b"\xa2\xa7\x03", img(q, "PNG", interlace=1)),
        "png-gray1": (b"\x02\x40\x03", img(Image.new("1", (17, 9), 1), "PNG")),
        "png-bomb": (b"\x03\x00\x03", png_header_only(20000, 20000)),
        "png-over-side": (b"\x03\x00\x03", png_header_only(70000, 10)),
        "png-no-pixels": (b"\x03\x00\x03", png_header_only(0, 10)),
        "jpeg-exif-6": (b"\x03\x06\x03", insert_app1(jpeg, exif(6, True))),
        "jpeg-exif-3-contain": (b"\x93\x77\x02", insert_app1(jpeg, exif(3))),
        "jpeg-exif-2": (b"\x03\x00\x03", insert_app1(jpeg, exif(2))),
        "jpeg-exif-4-cover": (b"\x03\x66\x03", insert_app1(jpeg, exif(4, True))),
        "jpeg-exif-5-png": (b"\x83\x08\x03", insert_app1(jpeg, exif(5))),
        "jpeg-exif-7-fill": (b"\x23\x37\x03", insert_app1(jpeg, exif(7, True))),
        "jpeg-exif-8-webp": (b"\xc3\x50\x02", insert_app1(jpeg, exif(8))),
        "jpeg-scaled": (b"\x0b\x04\x03", img(quadrants(400, 160), "JPEG", quality=50)),
        "jpeg-progressive": (b"\x03\x00\x03", img(q, "JPEG", progressive=True)),
        "jpeg-gray": (b"\x83\x00\x03", img(Image.new("L", (16, 16), 77), "JPEG")),
        "jpeg-cmyk-adobe": (b"\x02\x00\x03", img(Image.new("CMYK", (16, 16), (0, 255, 255, 0)),
                                                 "JPEG")),
        "jpeg-declares-huge": (b"\x03\x00\x03", jpeg_declaring(jpeg, 60000, 60000)),
        "jpeg-declares-over-limit": (b"\x01\x00\x03", jpeg_declaring(jpeg, 300, 300)),
        "webp-lossy": (b"\x03\x22\x03", webp),
        "webp-lossless-alpha": (b"\x82\x00\x03", img(rgba, "WEBP", lossless=True)),
        "webp-canvas-huge": (b"\x03\x00\x03", webp_canvas(webp, 1 << 24, 1 << 24)),
        "webp-animated": (b"\x03\x00\x03", anim),
        "gif": (b"\x03\x00\x03", img(q, "GIF")),
    }
    for name, (req, data) in cases.items():
        seed("image_header", name, req + data)

# ---- JSON Web Tokens and key sets: the token text; the key-set document ----
import base64
import hashlib
import hmac
import json


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(header, claims, key=b"k" * 32, sig=None):
    head = b64u(json.dumps(header).encode()) + "." + b64u(json.dumps(claims).encode())
    if sig is None:
        sig = hmac.new(key, head.encode(), hashlib.sha256).digest()
    return head + "." + b64u(sig)


claims = {"sub": "user-1", "role": "authenticated", "iss": "https://issuer.example",
          "aud": ["x", "app"], "exp": 1893456000, "nbf": 1.5e9, "email": "a@b.c"}
seed("jwt", "hs256", token({"alg": "HS256", "typ": "JWT"}, claims))
seed("jwt", "rs256-kid", token({"alg": "RS256", "kid": "r1"}, claims, sig=bytes(256)))
seed("jwt", "es256-kid", token({"alg": "ES256", "kid": "e1"}, claims, sig=bytes(64)))
seed("jwt", "empty-signature", token({"alg": "HS256"}, {"role": "anon"}).rsplit(".", 1)[0] + ".")
seed("jwt", "crit", token({"alg": "RS256", "crit": []}, claims))
seed("jwt", "kid-255", token({"alg": "ES256", "kid": "k" * 255}, claims))
seed("jwt", "alg-lower", token({"alg": "hs256"}, claims))
seed("jwt", "escapes", token({"alg": "HS256", "kid": "\u00e9\ud83d\ude00"},
                             {"role": "anon", "nested": [{"a": [1, 2, {"b": None}]}, True, -1e400]}))
seed("jwt", "duplicate-members", "eyJhbGciOiJub25lIiwiYWxnIjoiSFMyNTYifQ." +
     b64u(b'{"role":"x","role":"anon"}') + ".")
seed("jwt", "padded", token({"alg": "HS256"}, claims) + "==")


def b64int(n, size):
    return b64u(n.to_bytes(size, "big"))


try:
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    rsa_pub = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key().public_numbers()
    rsa_small = rsa.generate_private_key(public_exponent=65537, key_size=1024).public_key().public_numbers()
    ec_pub = ec.generate_private_key(ec.SECP256R1()).public_key().public_numbers()
    rsa_jwk = {"kty": "RSA", "n": b64int(rsa_pub.n, 256), "e": b64int(rsa_pub.e, 3)}
    small_jwk = {"kty": "RSA", "n": b64int(rsa_small.n, 128), "e": b64int(rsa_small.e, 3)}
    ec_jwk = {"kty": "EC", "crv": "P-256", "x": b64int(ec_pub.x, 32), "y": b64int(ec_pub.y, 32)}
except ImportError:
    rsa_jwk = {"kty": "RSA", "n": b64u(b"\xc1" + bytes(255)), "e": "AQAB"}
    small_jwk = {"kty": "RSA", "n": b64u(b"\xc1" + bytes(127)), "e": "AQAB"}
    ec_jwk = {"kty": "EC", "crv": "P-256", "x": b64u(bytes(32)), "y": b64u(bytes(32))}
oct_jwk = {"kty": "oct", "k": "c2VjcmV0", "kid": "o1"}
keysets = {
    "mixed": {"keys": [oct_jwk, {**rsa_jwk, "kid": "r1", "alg": "RS256", "use": "sig"},
                       {**ec_jwk, "kid": "e1"}, {**rsa_jwk, "key_ops": ["verify"]},
                       {**ec_jwk, "crv": "P-384", "kid": "p384"}, {**rsa_jwk, "use": "enc"}]},
    "bare-key": {**ec_jwk, "kid": "e1"},
    "only-oct": {"keys": [oct_jwk]},
    "keys-not-array": {"keys": rsa_jwk},
    "key-not-object": {"keys": [rsa_jwk, "x"]},
    "rsa-1024": {"keys": [small_jwk]},
    "kid-not-string": {"keys": [{**rsa_jwk, "kid": 5}, rsa_jwk]},
    "padded-modulus": {"keys": [{**rsa_jwk, "n": rsa_jwk["n"] + "=="}]},
    "short-x": {"keys": [{**ec_jwk, "x": "AAAA"}]},
    "off-curve": {"keys": [{**ec_jwk, "y": b64u(bytes(31) + b"\x01")}]},
    "many": {"keys": [{**ec_jwk, "kid": "k%d" % i} for i in range(65)]},
}
for name, doc in keysets.items():
    seed("jwks", name, json.dumps(doc))
seed("jwks", "not-json", "{not json")
seed("jwks", "deep", "[" * 70 + "]" * 70)

for target, files in seeds.items():
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
