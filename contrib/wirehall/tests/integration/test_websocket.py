"""WebSocket on /realtime/v1/websocket: the upgrade handshake, frame and
fragmentation rules, control frames and the close handshake, message
limits, UTF-8, permessage-deflate, back-pressure and the connection slot
an upgraded connection keeps.

What a client observes here is the transport: pongs, close frames with
their codes and reasons, and the socket itself (the channel protocol on
top is tested in test_realtime). Clients are
the websockets library and raw sockets for what no library sends."""
import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import time
import zlib

import pytest
import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from httpwire import Conn, gateway, still_open, worker_pid
from pgcluster import free_port
from realtimewire import (BINARY, CLOSE, KEY, PATH, PING, PONG, RSV1, TEXT, Raw, close_payload,
                          frame, upgrade_request)
from tlsfixture import make_tls_files

MAX = 64 * 1024                 # wirehall.realtime_max_message_size of the shared cluster
PMD = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.realtime_max_message_size": MAX // 1024,
                        "wirehall.realtime_max_buffer": 64})
    yield c
    c.destroy()


def pmd(data, wbits=15, compressor=None):
    """A message compressed as RFC 7692 sends it: without the flush tail."""
    c = compressor or zlib.compressobj(wbits=-wbits)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


def finished(data):
    """A raw deflate stream that ends with a final block."""
    c = zlib.compressobj(wbits=-15)
    return c.compress(data) + c.flush()


# ---- the upgrade handshake -------------------------------------------------

def test_upgrade_answers_101_with_the_accept_value(gw):
    for headers, drop in [([], ()),
                          (["Upgrade: WebSocket", "Connection: keep-alive, Upgrade"],
                           ("Upgrade", "Connection"))]:
        c = Conn(gw.http_port)
        c.send(upgrade_request(headers=headers, drop=drop))
        r = c.read_response()
        assert r.status == 101
        want = base64.b64encode(hashlib.sha1(
            KEY.encode() + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()).decode()
        assert r.header("sec-websocket-accept") == want
        assert r.header("upgrade") == "websocket"
        assert r.header("connection") == "Upgrade"
        assert r.header("sec-websocket-extensions") is None
        assert r.header("content-length") is None
        c.close()


REFUSED = [
    # (method, extra headers, dropped headers, status, message)
    ("POST", [], (), 405, "the realtime endpoint needs a WebSocket upgrade (GET)"),
    ("HEAD", [], (), 405, "the realtime endpoint needs a WebSocket upgrade (GET)"),
    ("GET", [], ("Upgrade",), 400, "expected a WebSocket upgrade request"),
    ("GET", ["Connection: keep-alive"], ("Connection",), 400,
     "expected a WebSocket upgrade request"),
    ("GET", ["Upgrade: websocketx"], ("Upgrade",), 400, "expected a WebSocket upgrade request"),
    ("GET", [], ("Sec-WebSocket-Version",), 400,
     "unsupported Sec-WebSocket-Version (13 required)"),
    ("GET", ["Sec-WebSocket-Version: 8"], ("Sec-WebSocket-Version",), 400,
     "unsupported Sec-WebSocket-Version (13 required)"),
    ("GET", ["Sec-WebSocket-Version: 13, 8"], ("Sec-WebSocket-Version",), 400,
     "unsupported Sec-WebSocket-Version (13 required)"),
    ("GET", [], ("Sec-WebSocket-Key",), 400, "invalid Sec-WebSocket-Key"),
    ("GET", ["Sec-WebSocket-Key: " + base64.b64encode(b"x" * 17).decode()],
     ("Sec-WebSocket-Key",), 400, "invalid Sec-WebSocket-Key"),          # one "="
    ("GET", ["Sec-WebSocket-Key: " + base64.b64encode(b"x" * 18).decode()],
     ("Sec-WebSocket-Key",), 400, "invalid Sec-WebSocket-Key"),          # no "="
    ("GET", ["Sec-WebSocket-Key: " + KEY.rstrip("=")], ("Sec-WebSocket-Key",), 400,
     "invalid Sec-WebSocket-Key"),
    ("GET", ["Sec-WebSocket-Key: " + KEY[:20] + "!!==" ], ("Sec-WebSocket-Key",), 400,
     "invalid Sec-WebSocket-Key"),
]


@pytest.mark.parametrize("method,headers,drop,status,message", REFUSED)
def test_refused_upgrade_is_an_http_answer(gw, method, headers, drop, status, message):
    c = Conn(gw.http_port)
    c.send(upgrade_request(method, headers, drop))
    r = c.read_response(head_request=method == "HEAD")
    assert r.status == status
    if method != "HEAD":
        assert json.loads(r.body) == {"error": message}
        # the connection stays an HTTP connection
        assert still_open(c)
    c.close()


def test_realtime_and_compression_switched_off(make_cluster):
    port = free_port()
    c = make_cluster(preload=("wirehall",),
                     conf={"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                           "wirehall.realtime_compression": False})
    c.wait_for_log(r"wirehall: HTTP server listening")
    ws = Raw(port, headers=["Sec-WebSocket-Extensions: permessage-deflate"])
    assert ws.resp.header("sec-websocket-extensions") is None
    # RSV1 is a protocol error where nothing was negotiated
    ws.send(frame(TEXT, pmd(b"x" * 200), rsv=RSV1))
    assert ws.expect_close() == (1002, b"protocol error")
    ws.close()

    c.set_conf({"wirehall.realtime": False})
    c.reload()
    c.wait_for_log(r"wirehall: configuration reloaded")
    h = Conn(port)
    h.send(upgrade_request())
    r = h.read_response()
    assert r.status == 404
    assert json.loads(r.body) == {"error": "realtime is disabled (wirehall.realtime)"}
    h.close()


# ---- frames, fragments and control frames ----------------------------------

PROTOCOL_ERRORS = [
    # (case, bytes after the upgrade, close code, reason)
    ("unmasked", frame(TEXT, b"hi", masked=False), 1002, b"protocol error"),
    ("rsv1 without compression", frame(TEXT, b"hi", rsv=RSV1), 1002, b"protocol error"),
    ("rsv2", frame(TEXT, b"hi", rsv=0x20), 1002, b"protocol error"),
    ("rsv3", frame(BINARY, b"hi", rsv=0x10), 1002, b"protocol error"),
    ("reserved data opcode", frame(3, b"hi"), 1002, b"protocol error"),
    ("reserved control opcode", frame(11, b"hi"), 1002, b"protocol error"),
    ("fragmented ping", frame(PING, b"hi", fin=False), 1002, b"protocol error"),
    ("long ping", frame(PING, b"p" * 126), 1002, b"protocol error"),
    ("unmasked ping", frame(PING, b"hi", masked=False), 1002, b"protocol error"),
    ("16-bit length of 100", frame(TEXT, b"a" * 100, ext=16), 1002, b"protocol error"),
    ("64-bit length of 1000", frame(TEXT, b"a" * 1000, ext=64), 1002, b"protocol error"),
    ("64-bit length with the top bit", bytes([0x82, 0xFF]) + b"\x80" + b"\0" * 7,
     1002, b"protocol error"),
    ("continuation without a message", frame(0, b"x"), 1002, b"protocol error"),
    ("text inside a fragmented message",
     frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), 1002, b"protocol error"),
    ("close with one byte", frame(CLOSE, b"\x03"), 1002, b"protocol error"),
    ("close with 1005", frame(CLOSE, close_payload(1005)), 1002, b"protocol error"),
    ("close with 999", frame(CLOSE, close_payload(999)), 1002, b"protocol error"),
    ("close with 1004", frame(CLOSE, close_payload(1004)), 1002, b"protocol error"),
    ("close with 1016", frame(CLOSE, close_payload(1016)), 1002, b"protocol error"),
    ("close with 5000", frame(CLOSE, close_payload(5000)), 1002, b"protocol error"),
    ("close reason not UTF-8", frame(CLOSE, close_payload(1000, b"\xff")), 1007,
     b"invalid UTF-8"),
    ("overlong NUL", frame(TEXT, b"\xc0\x80"), 1007, b"invalid UTF-8"),
    ("surrogate", frame(TEXT, b"\xed\xa0\x80"), 1007, b"invalid UTF-8"),
    ("above U+10FFFF", frame(TEXT, b"\xf4\x90\x80\x80"), 1007, b"invalid UTF-8"),
    ("truncated sequence", frame(TEXT, b"ok\xe2\x82"), 1007, b"invalid UTF-8"),
    ("invalid across fragments", frame(TEXT, b"a\xc3", fin=False) + frame(0, b"\x28"),
     1007, b"invalid UTF-8"),
    # refused from the header alone: no payload follows
    ("frame above the limit", bytes([0x82, 0xFF]) + struct.pack(">Q", MAX + 1),
     1009, b"message too big"),
    ("fragments above the limit",
     frame(BINARY, b"a" * (MAX // 2), fin=False) + frame(0, b"b" * (MAX // 2), fin=False)
     + frame(0, b"c"), 1009, b"message too big"),
]


@pytest.mark.parametrize("case,data,code,reason", PROTOCOL_ERRORS,
                         ids=[p[0] for p in PROTOCOL_ERRORS])
def test_protocol_errors_close_with_their_code(gw, case, data, code, reason):
    ws = Raw(gw.http_port)
    ws.send(data)
    assert ws.expect_close() == (code, reason)
    ws.send(frame(CLOSE, close_payload(code)))
    ws.close()


ACCEPTED = [
    # (case, bytes after the upgrade, the payloads of the pongs they cause)
    ("text", frame(TEXT, "grüße €".encode()), []),
    ("U+FFFF", frame(TEXT, b"\xef\xbf\xbf"), []),
    ("empty text", frame(TEXT), []),
    ("binary not UTF-8", frame(BINARY, b"\xff\xfe\xc0\x80"), []),
    ("character split over fragments",
     frame(TEXT, b"a\xc3", fin=False) + frame(0, b"\xa9"), []),
    ("message of the limit", frame(TEXT, b"m" * MAX), []),
    ("fragments up to the limit",
     frame(BINARY, b"a" * (MAX - 1), fin=False) + frame(0, b"z"), []),
    ("ping between fragments",
     frame(TEXT, b"one ", fin=False) + frame(PING, b"mid") + frame(0, b"two", fin=False)
     + frame(0, b" three"), [b"mid"]),
    ("pong is ignored", frame(PONG, b"unsolicited"), []),
    ("empty ping", frame(PING), [b""]),
    ("several frames in one packet", frame(PING, b"1") + frame(TEXT, b"x") + frame(PING, b"2"),
     [b"1", b"2"]),
]


@pytest.mark.parametrize("case,data,pongs", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_valid_frames_keep_the_connection(gw, case, data, pongs):
    ws = Raw(gw.http_port)
    ws.send(data)
    for p in pongs:
        assert ws.read_frame() == (True, 0, PONG, p)
    assert ws.alive()
    ws.close()


def test_frame_in_the_upgrade_packet_is_answered(gw):
    ws = Raw(gw.http_port, extra=frame(PING, b"early"))
    assert ws.read_frame() == (True, 0, PONG, b"early")
    ws.close()


def test_partial_frames_are_completed_by_later_bytes(gw):
    ws = Raw(gw.http_port)
    data = frame(BINARY, os.urandom(40000)) + frame(PING, b"after")
    for i in range(0, len(data), 1000):
        ws.send(data[i:i + 1000])
    assert ws.read_frame() == (True, 0, PONG, b"after")
    ws.close()


# ---- the close handshake ---------------------------------------------------

@pytest.mark.parametrize("sent,echo", [
    (b"", None),
    (close_payload(1000, "déjà vu".encode()), 1000),
    (close_payload(4000), 4000),
])
def test_client_close_is_echoed_then_the_socket_closes(gw, sent, echo):
    ws = Raw(gw.http_port)
    ws.send(frame(CLOSE, sent))
    assert ws.expect_close() == (echo, b"")
    assert ws.ended()
    ws.close()


@pytest.mark.parametrize("answer", [True, False])
def test_server_close_ends_the_socket(gw, answer):
    # unanswered, nothing but the end of the linger wakes the worker for it
    ws = Raw(gw.http_port)
    ws.send(frame(TEXT, b"hi", masked=False))
    assert ws.expect_close() == (1002, b"protocol error")
    if answer:
        ws.send(frame(CLOSE, close_payload(1002)))
    assert ws.ended()
    ws.close()


def test_websockets_client_ping_messages_and_close(gw):
    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{gw.http_port}{PATH}",
                                      compression=None) as ws:
            await ws.send("hello")
            await ws.send(b"\x00\x01")
            await asyncio.wait_for(await ws.ping(b"abc"), 10)
            await ws.close(code=1000, reason="done")
            return ws.close_code

    assert asyncio.run(session()) == 1000


def test_websockets_client_sees_message_too_big(gw):
    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{gw.http_port}{PATH}",
                                      compression=None) as ws:
            await ws.send("x" * (MAX + 1))
            with pytest.raises(websockets.ConnectionClosed) as e:
                await asyncio.wait_for(ws.recv(), 10)
            return e.value.rcvd.code, e.value.rcvd.reason

    assert asyncio.run(session()) == (1009, "message too big")


def test_websockets_client_over_tls(make_cluster):
    files = make_tls_files()
    try:
        port = free_port()
        c = make_cluster(preload=("wirehall",),
                         conf={"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                               "wirehall.ssl": True, "wirehall.ssl_cert_file": files.cert,
                               "wirehall.ssl_key_file": files.key})
        c.wait_for_log(r"wirehall: HTTPS server listening")
        ctx = ssl.create_default_context(cafile=files.ca)

        async def session():
            async with websockets.connect(f"wss://127.0.0.1:{port}{PATH}", ssl=ctx) as ws:
                # several records per message, more than one read of input
                for _ in range(3):
                    await ws.send(os.urandom(30000).hex())
                await asyncio.wait_for(await ws.ping(b"tls"), 10)
                await ws.close()
                return ws.extensions[0].name, ws.close_code

        assert asyncio.run(session()) == ("permessage-deflate", 1000)
    finally:
        files.cleanup()


# ---- permessage-deflate ----------------------------------------------------

NEGOTIATION = [
    # (Sec-WebSocket-Extensions lines, the answer or None)
    (["permessage-deflate"], PMD),
    (["permessage-deflate; client_max_window_bits"], PMD),
    (["permessage-deflate; client_max_window_bits=10; server_no_context_takeover"], PMD),
    (["PerMessage-Deflate; Client_No_Context_Takeover"], PMD),
    (["permessage-deflate; server_max_window_bits=10"], PMD + "; server_max_window_bits=10"),
    (["permessage-deflate; server_max_window_bits=15"], PMD + "; server_max_window_bits=15"),
    (['permessage-deflate; server_max_window_bits="12"'], PMD + "; server_max_window_bits=12"),
    (["permessage-deflate; server_max_window_bits = 9"], PMD + "; server_max_window_bits=9"),
    (["permessage-deflate; server_max_window_bits=8"], None),
    (["permessage-deflate; server_max_window_bits=8, permessage-deflate"], PMD),
    (["permessage-deflate; server_max_window_bits=012"], None),
    (["permessage-deflate; server_max_window_bits=16"], None),
    (["permessage-deflate; server_max_window_bits"], None),
    (["permessage-deflate; client_max_window_bits=7"], None),
    (["permessage-deflate; server_no_context_takeover=1"], None),
    (["permessage-deflate; client_no_context_takeover; client_no_context_takeover"], None),
    (["permessage-deflate; mystery"], None),
    (["permessage-deflate; mystery, permessage-deflate; server_max_window_bits=11"],
     PMD + "; server_max_window_bits=11"),
    (["x-webkit-deflate-frame; max_window=3, permessage-deflate"], PMD),
    (["permessage-deflate; client_no_context_takeover @"], None),
    (["permessage-deflate, foo; bar=("], None),
    (['permessage-deflate; server_max_window_bits="12'], None),
    (["foo", "permessage-deflate; server_max_window_bits=13"],
     PMD + "; server_max_window_bits=13"),
    ([], None),
]


@pytest.mark.parametrize("lines,answer", NEGOTIATION)
def test_permessage_deflate_negotiation(gw, lines, answer):
    ws = Raw(gw.http_port, headers=["Sec-WebSocket-Extensions: " + v for v in lines])
    assert ws.resp.header("sec-websocket-extensions") == answer
    ws.close()


def test_websockets_client_negotiates_and_sends_compressed(gw):
    async def session(factory):
        async with websockets.connect(f"ws://127.0.0.1:{gw.http_port}{PATH}",
                                      extensions=[factory], compression=None) as ws:
            ext = ws.extensions[0]
            await ws.send("compress me " * 4000)
            await ws.send(bytes(range(256)) * 100)
            await asyncio.wait_for(await ws.ping(b"abc"), 10)
            await ws.close()
            return (ext.name, ext.remote_no_context_takeover, ext.local_no_context_takeover,
                    ext.remote_max_window_bits, ws.close_code)

    plain = ClientPerMessageDeflateFactory()
    assert asyncio.run(session(plain)) == ("permessage-deflate", True, True, 15, 1000)
    small = ClientPerMessageDeflateFactory(server_max_window_bits=10)
    assert asyncio.run(session(small)) == ("permessage-deflate", True, True, 10, 1000)


COMPRESSED = [
    # (case, bytes after a compressing upgrade, None when accepted, else (code, reason))
    ("text", frame(TEXT, pmd(b"hello " * 500), rsv=RSV1), None),
    ("small window", frame(TEXT, pmd(b"abc" * 3000, wbits=9), rsv=RSV1), None),
    ("empty", frame(TEXT, b"", rsv=RSV1), None),
    ("uncompressed beside compressed",
     frame(TEXT, b"plain") + frame(TEXT, pmd(b"zipped " * 50), rsv=RSV1), None),
    ("fragmented",
     frame(TEXT, pmd(b"part " * 400)[:30], rsv=RSV1, fin=False)
     + frame(0, pmd(b"part " * 400)[30:]), None),
    ("binary not UTF-8", frame(BINARY, pmd(b"\xff\xc0" * 300), rsv=RSV1), None),
    ("inflates to the limit", frame(BINARY, pmd(b"a" * MAX), rsv=RSV1), None),
    ("inflates past the limit", frame(BINARY, pmd(b"a" * (MAX + 1)), rsv=RSV1),
     (1009, b"message too big")),
    ("bomb", frame(BINARY, pmd(b"\0" * (64 * MAX)), rsv=RSV1), (1009, b"message too big")),
    ("inflated text not UTF-8", frame(TEXT, pmd(b"ok \xc0\x80"), rsv=RSV1),
     (1007, b"invalid compressed data or UTF-8")),
    ("not deflate data", frame(TEXT, b"\xff\xff\xff\xff\xff", rsv=RSV1),
     (1007, b"invalid compressed data or UTF-8")),
    ("bytes after the final block", frame(TEXT, finished(b"x") + b"junk", rsv=RSV1),
     (1007, b"invalid compressed data or UTF-8")),
    ("rsv1 on a continuation",
     frame(TEXT, b"a", fin=False) + frame(0, b"b", rsv=RSV1), (1002, b"protocol error")),
    ("rsv1 on a ping", frame(PING, b"p", rsv=RSV1), (1002, b"protocol error")),
]


@pytest.mark.parametrize("case,data,outcome", COMPRESSED, ids=[c[0] for c in COMPRESSED])
def test_compressed_messages(gw, case, data, outcome):
    ws = Raw(gw.http_port, headers=["Sec-WebSocket-Extensions: permessage-deflate"])
    ws.send(data)
    if outcome is None:
        assert ws.alive()
    else:
        assert ws.expect_close() == outcome
    ws.close()


def test_no_context_takeover_is_what_the_server_keeps_to(gw):
    # The server told the client not to carry its window from message to
    # message; each message is inflated on its own.
    text = os.urandom(600).hex().encode()
    fresh = Raw(gw.http_port, headers=["Sec-WebSocket-Extensions: permessage-deflate"])
    for _ in range(2):
        fresh.send(frame(TEXT, pmd(text), rsv=RSV1))
    assert fresh.alive()
    fresh.close()

    carried = Raw(gw.http_port, headers=["Sec-WebSocket-Extensions: permessage-deflate"])
    shared = zlib.compressobj(wbits=-15)
    carried.send(frame(TEXT, pmd(text, compressor=shared), rsv=RSV1))
    second = pmd(text, compressor=shared)
    assert len(second) < 100                # it points back into the first message
    carried.send(frame(TEXT, second, rsv=RSV1))
    assert carried.expect_close() == (1007, b"invalid compressed data or UTF-8")
    carried.close()


def test_outgoing_compression(gw):
    c = gw
    c.sql("CREATE EXTENSION IF NOT EXISTS wirehall_test")

    def deflate(data, wbits):
        v = c.sql("SELECT wirehall_test_ws_deflate(%s, %s)", (data, wbits))[0][0]
        return None if v is None else bytes(v)

    def inflate(data, wbits):
        # in small pieces, so that the decoder must keep to its window
        d = zlib.decompressobj(wbits=-wbits)
        out, rest = b"", data + b"\x00\x00\xff\xff"
        while True:
            piece = d.decompress(rest, 64)
            out, rest = out + piece, d.unconsumed_tail
            if not piece and not rest:
                return out

    # a block repeated 2000 bytes apart: only a window above 1 KiB reaches back
    block = os.urandom(1000).hex().encode()
    message = block + block
    for wbits in (15, 12, 9):
        out = deflate(message, wbits)
        assert out is not None and len(out) < len(message)
        assert inflate(out, wbits) == message
    assert len(deflate(message, 15)) < len(deflate(message, 10))
    with pytest.raises(zlib.error):
        inflate(deflate(message, 15), 10)
    assert inflate(deflate(message, 10), 10) == message
    # incompressible, empty or an impossible window: sent uncompressed
    assert deflate(os.urandom(200), 15) is None
    assert deflate(b"", 15) is None
    assert deflate(message, 8) is None


# ---- back-pressure and connection slots -------------------------------------

def test_client_that_does_not_read_is_dropped(gw):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", gw.http_port))
    s.sendall(upgrade_request())
    pings = frame(PING, b"p" * 125) * 500
    try:
        for _ in range(2000):       # far beyond the 64 kB limit and every socket buffer
            s.sendall(pings)
    except (BrokenPipeError, ConnectionResetError):
        pass
    gw.wait_for_log(r"wirehall: dropping realtime connection: client too slow: "
                    r"write buffer full \(wirehall\.realtime_max_buffer\)")
    s.close()


def sockets_of(pid):
    fd = f"/proc/{pid}/fd"
    count = 0
    for f in os.listdir(fd):
        try:
            count += os.readlink(os.path.join(fd, f)).startswith("socket:")
        except FileNotFoundError:   # closed between the listing and the look
            pass
    return count


def test_upgraded_connection_keeps_its_slot_until_closed(make_cluster):
    port = free_port()
    c = make_cluster(preload=("wirehall",),
                     conf={"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                           "wirehall.max_connections": 8, "wirehall.workers": 1})
    c.wait_for_log(r"wirehall: HTTP server listening")
    pid = worker_pid(c)
    fds = sockets_of(pid)

    # WebSockets may hold three quarters of the slots (6 of 8): the 7th
    # upgrade is refused, so idle upgrades can never lock HTTP clients out
    sockets = [Raw(port) for _ in range(6)]
    refused = Conn(port)
    refused.send(upgrade_request())
    assert refused.read_response().status == 503
    refused.close()
    http = Conn(port)
    assert still_open(http)
    # an upgraded connection is never evicted like an idle HTTP one
    late = [Conn(port) for _ in range(3)]
    assert still_open(late[-1])
    for conn in late:
        conn.close()
    http.close()
    assert all(ws.alive() for ws in sockets)

    first = sockets.pop(0)
    first.send(frame(CLOSE, close_payload(1000)))
    assert first.expect_close() == (1000, b"")
    assert first.ended()
    first.close()
    newcomer = Conn(port)
    assert still_open(newcomer)
    newcomer.close()

    for ws in sockets:
        ws.close()          # the peer just goes away
    # the worker sees the peers' ends in its own time; only the outcome counts
    deadline = time.monotonic() + 30
    while sockets_of(pid) != fds and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sockets_of(pid) == fds


# ---- binary broadcast pushes of version-2 clients ----------------------------

def push(join_ref=b"1", ref=b"22", topic=b"realtime:room", event=b"shout", meta=b"",
         encoding=1, payload=b'{"a":1}', kind=3):
    return (bytes([kind, len(join_ref), len(ref), len(topic), len(event), len(meta), encoding])
            + join_ref + ref + topic + event + meta + payload)


@pytest.mark.parametrize("msg,fields", [
    (push(), ["1", "22", "realtime:room", "shout", "", "1", b'{"a":1}'.hex()]),
    (push(meta=b'{"m":true}', encoding=0, payload=b"\x00\xff"),
     ["1", "22", "realtime:room", "shout", '{"m":true}', "0", "00ff"]),
    (push(join_ref=b"", ref=b"", payload=b""), ["", "", "realtime:room", "shout", "", "1", ""]),
    (push(encoding=2), None),
    (push(kind=4), None),
    (push(topic=b"room\x00x"), None),
    (push(event="é".encode()[:1]), None),
    (push()[:7 + 1 + 2 + 5], None),          # shorter than its strings
    (bytes([3, 0, 0, 0, 0, 0]), None),
])
def test_broadcast_push_decoding(gw, msg, fields):
    gw.sql("CREATE EXTENSION IF NOT EXISTS wirehall_test")
    assert gw.sql("SELECT wirehall_test_ws_push(%s)", (msg,))[0][0] == fields
