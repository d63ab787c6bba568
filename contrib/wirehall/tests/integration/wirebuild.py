"""Request bodies built by hand, shared by the gateway's tests and the fuzz
seeds made from them: protobuf messages encoded from the OTLP layout, and
multipart forms."""
import struct


# ---- protobuf ----

def varint(n):
    n &= (1 << 64) - 1
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7f | 0x80])
        n >>= 7
    return out + bytes([n])


def key(field, wire):
    return varint(field << 3 | wire)


def ld(field, data):
    return key(field, 2) + varint(len(data)) + data


def s(field, text):
    return ld(field, text.encode() if isinstance(text, str) else text)


def vi(field, n):
    return key(field, 0) + varint(n)


def f64(field, n):
    return key(field, 1) + struct.pack("<Q", n)


def f32(field, n):
    return key(field, 5) + struct.pack("<I", n)


def av_str(v):
    return s(1, v)


def av_int(v):
    return vi(3, v)


def kv(k, value):
    return s(1, k) + ld(2, value)


def export(span=b"", resource=b"", scope=b""):
    """A request with one resource, one scope and one span."""
    ss = (ld(1, scope) if scope else b"") + ld(2, span)
    rs = (ld(1, resource) if resource else b"") + ld(2, ss)
    return ld(1, rs)


# ---- multipart/form-data ----

def form(parts, boundary="XyZzY"):
    out = b""
    for p in parts:
        out += b"--" + boundary.encode() + b"\r\n" + p
    return out + b"--" + boundary.encode() + b"--\r\n"


def field(name, value):
    return (f'Content-Disposition: form-data; name="{name}"\r\n\r\n').encode() + value + b"\r\n"


def filepart(data, ctype=None, fname="f.bin"):
    h = f'Content-Disposition: form-data; name="file"; filename="{fname}"\r\n'
    if ctype:
        h += f"Content-Type: {ctype}\r\n"
    return (h + "\r\n").encode() + data + b"\r\n"
