"""The OTLP/gRPC receiver: trace exports over HTTP/2 from grpcio and from
hyper-h2, both independent of the server, reach the ingest function and get
their gRPC status in trailers; protocol violations sent as raw frames end in
GOAWAY or RST_STREAM; over TLS the port negotiates "h2" by ALPN."""
import socket
import ssl
import struct
import urllib.parse
import zlib

import grpc
import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
import pytest

from pgcluster import free_port
from httpwire import gateway
from wirebuild import export, s
from tlsfixture import make_tls_files

TOKEN = "grpc-secret-token"
EXPORT = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

SETUP = """
CREATE ROLE web;
CREATE SCHEMA otlp;
GRANT USAGE ON SCHEMA otlp TO web;
CREATE TABLE otlp.received (n serial, body jsonb);
GRANT INSERT, SELECT ON otlp.received TO web;
GRANT USAGE ON SEQUENCE otlp.received_n_seq TO web;
-- a span named "fail:<sqlstate>" or "long" makes the export fail
CREATE FUNCTION otlp.ingest(body jsonb) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    name text := body #>> '{resourceSpans,0,scopeSpans,0,spans,0,name}';
BEGIN
    INSERT INTO otlp.received (body) VALUES (body);
    IF name LIKE 'fail:%' THEN
        RAISE EXCEPTION 'ingest refused' USING ERRCODE = substr(name, 6);
    ELSIF name = 'long' THEN
        RAISE EXCEPTION '%', repeat(E'\\u00e9', 1000);
    END IF;
END $$;
"""

# frame types and error codes of RFC 7540
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR, \
    REFUSED_STREAM, COMPRESSION_ERROR = 0, 1, 3, 5, 6, 7, 9


def conf(**extra):
    c = {"wirehall.otlp_traces_function": "otlp.ingest", "wirehall.default_role": "web",
         "wirehall.otlp_token": TOKEN, "wirehall.max_body_size": 64,
         "wirehall.otlp_grpc_port": free_port()}
    c.update(extra)
    return c


@pytest.fixture(scope="module")
def gw(stage):
    settings = conf()
    c = gateway(stage, settings)
    c.grpc_port = settings["wirehall.otlp_grpc_port"]
    c.wait_for_log(r"wirehall: OTLP/gRPC receiver listening on 127\.0\.0\.1:%d \(cleartext HTTP/2\)"
                   % c.grpc_port)
    c.sql(SETUP)
    yield c
    c.destroy()


def received(gw):
    rows = [r[0] for r in gw.sql("SELECT body FROM otlp.received ORDER BY n")]
    gw.sql("TRUNCATE otlp.received")
    return rows


def span_doc(name):
    return {"resourceSpans": [{"scopeSpans": [{"spans": [
        {"name": name, "events": [], "links": []}]}]}]}


def grpc_frame(msg, flag=0):
    return struct.pack(">BI", flag, len(msg)) + msg


# ---- grpcio, the reference client ----

def grpc_call(target, body, token=TOKEN, compression=None, credentials=None, method=EXPORT):
    channel = (grpc.secure_channel(target, credentials) if credentials
               else grpc.insecure_channel(target))
    with channel:
        call = channel.unary_unary(method)
        metadata = [("authorization", "Bearer " + token)] if token else None
        try:
            resp = call(body, metadata=metadata, compression=compression, timeout=30)
            return grpc.StatusCode.OK, resp
        except grpc.RpcError as e:
            return e.code(), e.details()


@pytest.mark.parametrize("compression", [None, grpc.Compression.Gzip])
def test_grpcio_export_reaches_the_function(gw, compression):
    received(gw)
    code, resp = grpc_call("127.0.0.1:%d" % gw.grpc_port, export(s(5, "via grpc")),
                           compression=compression)
    assert (code, resp) == (grpc.StatusCode.OK, b"")
    assert received(gw) == [span_doc("via grpc")]


@pytest.mark.parametrize("span, token, method, code, details", [
    ("ok", "wrong", EXPORT, grpc.StatusCode.UNAUTHENTICATED, "missing or invalid bearer token"),
    ("ok", None, EXPORT, grpc.StatusCode.UNAUTHENTICATED, "missing or invalid bearer token"),
    ("fail:23505", TOKEN, EXPORT, grpc.StatusCode.INVALID_ARGUMENT, "ingest refused"),
    ("fail:42501", TOKEN, EXPORT, grpc.StatusCode.PERMISSION_DENIED, "ingest refused"),
    ("fail:40001", TOKEN, EXPORT, grpc.StatusCode.UNAVAILABLE, "ingest refused"),
    ("fail:XX000", TOKEN, EXPORT, grpc.StatusCode.INTERNAL, "ingest refused"),
    # cut to 1024 bytes, which is 512 whole characters
    ("long", TOKEN, EXPORT, grpc.StatusCode.INTERNAL, "\u00e9" * 512),
    ("ok", TOKEN, "/opentelemetry.proto.collector.trace.v1.TraceService/Other",
     grpc.StatusCode.UNIMPLEMENTED,
     "unknown method /opentelemetry.proto.collector.trace.v1.TraceService/Other; "
     "only %s is served" % EXPORT),
])
def test_grpcio_failures(gw, span, token, method, code, details):
    got = grpc_call("127.0.0.1:%d" % gw.grpc_port, export(s(5, span)), token=token,
                    method=method)
    assert got == (code, details)


def test_invalid_protobuf_is_invalid_argument(gw):
    code, details = grpc_call("127.0.0.1:%d" % gw.grpc_port, b"\x0a\x05ab")
    assert code == grpc.StatusCode.INVALID_ARGUMENT
    assert details.startswith("invalid OTLP protobuf request: ")


# ---- hyper-h2 on a socket: the cases grpcio would never send ----

class H2Client:
    def __init__(self, port, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(cfg)
        if settings:
            self.conn.local_settings = h2.settings.Settings(client=True, initial_values=settings)
        self.conn.initiate_connection()
        self.flush()
        self.streams = {}
        # the server's window and frame size apply from its SETTINGS on
        while not any(isinstance(e, h2.events.RemoteSettingsChanged) for e in self.pump()):
            pass

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed by the server")
        events = self.conn.receive_data(data)
        for ev in events:
            sid = getattr(ev, "stream_id", None)
            st = self.streams.setdefault(sid, {"headers": {}, "data": b"", "trailers": {},
                                               "ended": False, "reset": None})
            if isinstance(ev, h2.events.ResponseReceived):
                st["headers"] = dict(ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                st["data"] += ev.data
            elif isinstance(ev, h2.events.TrailersReceived):
                st["trailers"] = dict(ev.headers)
            elif isinstance(ev, h2.events.StreamEnded):
                st["ended"] = True
            elif isinstance(ev, h2.events.StreamReset):
                st["reset"] = ev.error_code
        self.flush()
        return events

    def request(self, body=b"", headers=(), end_stream=True, path=EXPORT, method="POST",
                ctype="application/grpc", token=TOKEN):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":scheme", "http"), (":path", path),
                (":authority", "127.0.0.1"), ("content-type", ctype), ("te", "trailers")]
        if token:
            hdrs.append(("authorization", "Bearer " + token))
        self.conn.send_headers(sid, hdrs + list(headers), end_stream=end_stream and not body)
        while body:
            n = min(len(body), self.conn.local_flow_control_window(sid),
                    self.conn.max_outbound_frame_size)
            if n == 0:
                self.pump()
                continue
            self.conn.send_data(sid, body[:n], end_stream=end_stream and n == len(body))
            body = body[n:]
            self.flush()
        self.flush()
        return sid

    def wait(self, sid):
        while not (self.streams.get(sid, {}).get("ended") or self.streams.get(sid, {}).get("reset")
                   is not None):
            self.pump()
        return self.streams[sid]

    def close(self):
        self.sock.close()


def answer(st):
    """(HTTP status, grpc-status, decoded grpc-message) of a finished stream."""
    fields = dict(st["headers"])
    fields.update(st["trailers"])
    msg = urllib.parse.unquote_to_bytes(fields.get("grpc-message", "")).decode()
    return int(fields[":status"]), int(fields["grpc-status"]), msg


def ok_body():
    return grpc_frame(export(s(5, "ok")))


@pytest.mark.parametrize("kw, expected", [
    ({"ctype": "application/grpc+proto"}, (200, 0, "")),
    ({"ctype": "application/GRPC;charset=x"}, (200, 0, "")),
    ({"ctype": "application/grpcx"}, (415, 12, "content-type must be application/grpc")),
    ({"method": "PUT"}, (405, 12, "gRPC requires POST")),
    ({"path": "/" + "p" * 199},
     (200, 12, "unknown method (too long); only %s is served" % EXPORT)),
    ({"headers": [("grpc-encoding", "br")]},
     (200, 12, "unsupported grpc-encoding (use gzip or identity)")),
    ({"body": ok_body() + ok_body()}, (200, 13, "more than one request message in a unary call")),
    ({"body": ok_body()[:-1]}, (200, 13, "truncated gRPC request message")),
    ({"body": b"\x00\x00"}, (200, 13, "missing gRPC request message")),
    ({"body": b"\x02" + ok_body()[1:]}, (200, 13, "invalid gRPC message flags")),
    ({"body": b"\x01" + ok_body()[1:], "headers": [("grpc-encoding", "identity")]},
     (200, 13, "compressed message without grpc-encoding")),
    ({"body": grpc_frame(b"not gzip", 1), "headers": [("grpc-encoding", "gzip")]},
     (200, 3, "corrupt compressed message")),
    ({"body": grpc_frame(zlib.compress(b"\0" * 70000), 1),
      "headers": [("grpc-encoding", "gzip")]},
     (200, 8, "decompressed message exceeds wirehall.max_body_size (64 kB)")),
    ({"body": grpc_frame(b"x" * 65537)},
     (200, 8, "gRPC message exceeds wirehall.max_body_size (64 kB)")),
])
def test_request_checks(gw, kw, expected):
    kw.setdefault("body", ok_body())
    c = H2Client(gw.grpc_port)
    try:
        sid = c.request(**kw)
        assert answer(c.wait(sid)) == expected
    finally:
        c.close()


def test_response_waits_for_the_clients_window(gw):
    c = H2Client(gw.grpc_port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 3})
    try:
        sid = c.request(ok_body())
        while len(c.streams.get(sid, {}).get("data", b"")) < 3:
            c.pump()
        # a ping answered means everything queued before it has been sent
        c.conn.ping(b"12345678")
        c.flush()
        while not any(isinstance(e, h2.events.PingAckReceived) for e in c.pump()):
            pass
        assert c.streams[sid]["data"] == b"\0\0\0" and not c.streams[sid]["ended"]
        c.conn.acknowledge_received_data(3, sid)
        c.conn.increment_flow_control_window(2, sid)
        c.flush()
        st = c.wait(sid)
        assert st["data"] == b"\0" * 5 and answer(st) == (200, 0, "")
    finally:
        c.close()


# ---- raw frames ----

def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", sid) + payload


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def read_frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        n = int.from_bytes(self.buf[:3], "big")
        f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big"), self.buf[9:9 + n])
        self.buf = self.buf[9 + n:]
        return f

    def until(self, ftype):
        """Frames up to the first of a type; None when the server closed first."""
        while True:
            f = self.read_frame()
            if f is None or f[0] == ftype:
                return f

    def closed(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                return True
            if not data:
                return True


def opened(port):
    r = Raw(port)
    r.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
    assert r.until(SETTINGS)[1] == 0        # the server's own
    assert r.until(SETTINGS)[1] == 1        # the ACK of ours
    return r


def test_refused_stream_keeps_the_header_table(gw):
    r = opened(gw.grpc_port)
    enc = hpack.Encoder()
    base = [(":method", "POST"), (":scheme", "http"), (":path", EXPORT), (":authority", "x"),
            ("content-type", "application/grpc"), ("authorization", "Bearer " + TOKEN)]
    # 17 open streams; each header block adds its own entry to the table
    for i in range(17):
        r.sock.sendall(frame(HEADERS, 4, 2 * i + 1, enc.encode(base + [("x-n", str(i))])))
    f = r.until(RST_STREAM)
    assert (f[2], struct.unpack(">I", f[3])[0]) == (33, REFUSED_STREAM)
    for i in range(16):
        r.sock.sendall(frame(RST_STREAM, 0, 2 * i + 1, b"\0\0\0\0"))
    # this block refers to the entry that the refused block added
    r.sock.sendall(frame(HEADERS, 4, 35, enc.encode(base + [("x-n", "16")])) +
                   frame(DATA, 1, 35, grpc_frame(export(s(5, "ok")))))
    dec = hpack.Decoder()
    fields = {}
    while "grpc-status" not in fields:
        f = r.until(HEADERS)
        assert f is not None and f[2] == 35
        fields.update(dec.decode(f[3]))
    assert (fields[":status"], fields["grpc-status"]) == ("200", "0")


def test_server_preface_bytes(gw):
    r = Raw(gw.grpc_port)
    head = b""
    while len(head) < 27 + 13:
        head += r.sock.recv(40 - len(head))
    assert head == (frame(SETTINGS, 0, 0, struct.pack(">HIHIHI", 3, 16, 4, 1048576, 6, 65536)) +
                    frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 16711681)))


def test_preface_in_two_segments(gw):
    r = Raw(gw.grpc_port)
    r.sock.sendall(PREFACE[:10])
    assert r.until(WINDOW_UPDATE) is not None     # a round trip between the two parts
    r.sock.sendall(PREFACE[10:] + frame(SETTINGS, 0, 0) + frame(PING, 0, 0, b"pingpong"))
    assert r.until(PING) == (PING, 1, 0, b"pingpong")


HEADERS_BLOCK = bytes([0x83, 0x86, 0x84])      # :method POST, :scheme http, :path /


def export_block():
    """A complete, acceptable request header block for a fresh connection."""
    return hpack.Encoder().encode([
        (":method", "POST"), (":scheme", "http"), (":path", EXPORT), (":authority", "x"),
        ("content-type", "application/grpc"), ("authorization", "Bearer " + TOKEN)])


@pytest.mark.parametrize("frames, code, debug, last", [
    (frame(HEADERS, 5, 2, HEADERS_BLOCK), PROTOCOL_ERROR, b"HEADERS on an invalid stream id", 0),
    (b"\x00\x40\x01" + bytes([DATA, 0]) + b"\0\0\0\1", FRAME_SIZE_ERROR,
     b"frame larger than SETTINGS_MAX_FRAME_SIZE", 0),
    (frame(DATA, 0, 1, b"x"), PROTOCOL_ERROR, b"DATA on an idle stream", 0),
    (frame(WINDOW_UPDATE, 0, 3, b"\0\0\0\1"), PROTOCOL_ERROR, b"WINDOW_UPDATE on an idle stream", 0),
    (frame(RST_STREAM, 0, 7, b"\0\0\0\0"), PROTOCOL_ERROR, b"RST_STREAM on an idle stream", 0),
    (frame(SETTINGS, 0, 0, struct.pack(">HI", 2, 2)), PROTOCOL_ERROR, b"SETTINGS_ENABLE_PUSH", 0),
    (frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7fffffff)), FLOW_CONTROL_ERROR,
     b"connection window overflow", 0),
    (frame(PING, 0, 0, b"short"), FRAME_SIZE_ERROR, b"PING length", 0),
    (frame(HEADERS, 4, 1, b"\x80"), COMPRESSION_ERROR, b"invalid header block", 1),
    (frame(HEADERS, 0, 1, HEADERS_BLOCK) + frame(DATA, 0, 1, b"x"), PROTOCOL_ERROR,
     b"expected CONTINUATION", 0),
    (frame(CONTINUATION, 4, 1, HEADERS_BLOCK), PROTOCOL_ERROR, b"unexpected CONTINUATION", 0),
    (frame(PUSH_PROMISE, 4, 1, b"\0\0\0\2"), PROTOCOL_ERROR, b"PUSH_PROMISE from a client", 0),
    (frame(HEADERS, 4, 3, HEADERS_BLOCK) + frame(HEADERS, 5, 1, HEADERS_BLOCK), PROTOCOL_ERROR,
     b"HEADERS on a closed stream", 3),
])
def test_connection_errors(gw, frames, code, debug, last):
    r = opened(gw.grpc_port)
    r.sock.sendall(frames)
    f = r.until(GOAWAY)
    assert f is not None, "no GOAWAY"
    assert f[3] == struct.pack(">II", last, code) + debug
    assert r.closed()


def test_bad_preface_gets_goaway_and_a_log_line(gw):
    r = Raw(gw.grpc_port)
    r.sock.sendall(b"POST /v1/traces HTTP/1.1\r\nHost: x\r\n\r\n")
    f = r.until(GOAWAY)
    assert f[3] == struct.pack(">II", 0, PROTOCOL_ERROR) + b"expected the HTTP/2 connection preface"
    assert r.closed()
    gw.wait_for_log(r"wirehall: client on the OTLP/gRPC port did not send the HTTP/2 preface")


@pytest.mark.parametrize("frames, code", [
    # the client's window of 0 holds the answer back while the client sends more
    (frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)) + frame(HEADERS, 4, 1, export_block()) +
     frame(DATA, 1, 1, grpc_frame(export(s(5, "ok")))) + frame(DATA, 0, 1, b"x"), STREAM_CLOSED),
    (frame(HEADERS, 4, 1, export_block()) + frame(PRIORITY, 0, 1, b"\0"), FRAME_SIZE_ERROR),
    (frame(HEADERS, 4, 1, export_block()) + frame(WINDOW_UPDATE, 0, 1, b"\0\0\0\0"),
     PROTOCOL_ERROR),
    (frame(HEADERS, 4, 1, export_block() + bytes([0x40, 1, ord("X"), 0])), PROTOCOL_ERROR),
    (frame(HEADERS, 4, 1, bytes([0x83, 0x86])), PROTOCOL_ERROR),     # no :path
])
def test_stream_errors(gw, frames, code):
    r = opened(gw.grpc_port)
    r.sock.sendall(frames)
    f = r.until(RST_STREAM)
    assert (f[2], struct.unpack(">I", f[3])[0]) == (1, code)
    # the connection goes on
    r.sock.sendall(frame(PING, 0, 0, b"stillok!"))
    assert r.until(PING) == (PING, 1, 0, b"stillok!")


# a request that stops moving: none of these may hold its slot past the request time-out
STALLS = {
    "header block never ended": frame(HEADERS, 0, 1, export_block()[:3]),
    "empty CONTINUATION without end": frame(HEADERS, 0, 1, export_block()[:3]) +
    frame(CONTINUATION, 0, 1),
    "stream without its body": frame(HEADERS, 4, 1, export_block()),
    "body stops halfway": frame(HEADERS, 4, 1, export_block()) +
    frame(DATA, 0, 1, struct.pack(">BI", 0, 100) + b"x" * 10),
    "answer held by a zero window": frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)) +
    frame(HEADERS, 4, 1, export_block()) + frame(DATA, 1, 1, grpc_frame(export(s(5, "ok")))),
}


def test_stalled_requests_are_closed_after_the_request_timeout(make_cluster):
    from httpwire import started_gateway
    settings = conf(**{"wirehall.request_timeout": 2, "wirehall.keepalive_timeout": 600})
    c = started_gateway(make_cluster, settings)
    c.sql(SETUP)
    port = settings["wirehall.otlp_grpc_port"]
    c.wait_for_log(r"OTLP/gRPC receiver listening")
    stalled = {}
    for name, frames in STALLS.items():
        stalled[name] = opened(port)
        stalled[name].sock.sendall(frames)
    for name, r in stalled.items():
        assert r.closed(), name


# ---- TLS ----

def test_tls_negotiates_h2(make_cluster):
    files = make_tls_files()
    try:
        settings = conf(**{"wirehall.port": free_port(), "wirehall.listen_address": "127.0.0.1",
                           "wirehall.ssl": True, "wirehall.ssl_cert_file": files.cert,
                           "wirehall.ssl_key_file": files.key})
        port = settings["wirehall.otlp_grpc_port"]
        c = make_cluster(preload=("wirehall",), conf=settings)
        c.wait_for_log(r"wirehall: OTLP/gRPC receiver listening on 127\.0\.0\.1:%d "
                       r"\(HTTP/2 over TLS\)" % port)
        c.sql(SETUP)

        ctx = ssl.create_default_context(cafile=files.ca)
        ctx.set_alpn_protocols(["http/1.1", "h2"])
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30),
                             server_hostname="127.0.0.1") as tls:
            assert tls.selected_alpn_protocol() == "h2"

        with open(files.ca, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        got = grpc_call("localhost:%d" % port, export(s(5, "over tls")), credentials=creds)
        assert got == (grpc.StatusCode.OK, b"")
        assert received(c) == [span_doc("over tls")]
    finally:
        files.cleanup()


def test_data_on_a_reset_stream_is_dropped_but_charged(gw):
    r = opened(gw.grpc_port)
    r.sock.sendall(frame(HEADERS, 4, 1, export_block()) + frame(RST_STREAM, 0, 1, b"\0\0\0\0") +
                   frame(DATA, 0, 1, b"\0" * 16384))
    # the dropped bytes still reopen the connection window, and nothing else is said
    f = r.until(WINDOW_UPDATE)
    assert (f[2], struct.unpack(">I", f[3])[0]) == (0, 16384)
    r.sock.sendall(frame(PING, 0, 0, b"stillok!"))
    assert r.until(PING) == (PING, 1, 0, b"stillok!")


def test_silent_and_idle_connections_do_not_starve_http(make_cluster):
    """Connections of the gRPC port that send nothing, or nothing more after
    their SETTINGS, must not hold every slot against HTTP clients."""
    from httpwire import request, started_gateway
    # the gRPC port and HTTP share the slots of the first worker
    settings = conf(**{"wirehall.max_connections": 8, "wirehall.request_timeout": 2,
                       "wirehall.keepalive_timeout": 600, "wirehall.workers": 1})
    c = started_gateway(make_cluster, settings)
    port = settings["wirehall.otlp_grpc_port"]
    c.wait_for_log(r"OTLP/gRPC receiver listening")
    # idle HTTP/2 connections are evicted for a new client, oldest first
    idle = [opened(port) for _ in range(8)]
    assert request(c.http_port, b"OPTIONS / HTTP/1.1\r\nHost: t\r\n\r\n").status == 204
    assert idle[0].closed()
    for r in idle[1:]:
        r.sock.close()
    # one that never sends its preface is closed after the request time-out
    silent = Raw(port)
    assert silent.closed()
