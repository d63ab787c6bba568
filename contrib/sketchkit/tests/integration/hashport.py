"""The server's hash_bytes_extended (Bob Jenkins' lookup3 with a 64-bit
seed), written again from its description in the server's source so that the
bytes of stored Bloom filters and count-min sketches can be checked against
an independent computation. Little-endian hosts only, like the tests."""
M = 0xFFFFFFFF


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def _mix(a, b, c):
    a = (a - c) & M; a ^= _rot(c, 4); c = (c + b) & M
    b = (b - a) & M; b ^= _rot(a, 6); a = (a + c) & M
    c = (c - b) & M; c ^= _rot(b, 8); b = (b + a) & M
    a = (a - c) & M; a ^= _rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= _rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= _rot(b, 4); b = (b + a) & M
    return a, b, c


def _final(a, b, c):
    c ^= b; c = (c - _rot(b, 14)) & M
    a ^= c; a = (a - _rot(c, 11)) & M
    b ^= a; b = (b - _rot(a, 25)) & M
    c ^= b; c = (c - _rot(b, 16)) & M
    a ^= c; a = (a - _rot(c, 4)) & M
    b ^= a; b = (b - _rot(a, 14)) & M
    c ^= b; c = (c - _rot(b, 24)) & M
    return a, b, c


def hash_bytes_extended(data: bytes, seed: int) -> int:
    n = len(data)
    a = b = c = (0x9E3779B9 + n + 3923095) & M
    if seed:
        a = (a + (seed >> 32)) & M
        b = (b + (seed & M)) & M
        a, b, c = _mix(a, b, c)
    i = 0
    while n - i >= 12:
        a = (a + int.from_bytes(data[i:i + 4], "little")) & M
        b = (b + int.from_bytes(data[i + 4:i + 8], "little")) & M
        c = (c + int.from_bytes(data[i + 8:i + 12], "little")) & M
        a, b, c = _mix(a, b, c)
        i += 12
    rest = data[i:]
    # the low byte of c is the length's in the original; the tail starts above it
    a = (a + int.from_bytes(rest[0:4], "little")) & M
    b = (b + int.from_bytes(rest[4:8], "little")) & M
    c = (c + (int.from_bytes(rest[8:11], "little") << 8)) & M
    a, b, c = _final(a, b, c)
    return (b << 32) | c
