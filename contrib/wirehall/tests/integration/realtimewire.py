"""WebSocket clients for the gateway tests: a realtime channel client
spoken through the websockets library as a browser client would (`Client`,
and `ChangesClient` for postgres_changes subscriptions), and `Raw`, an
upgraded plain socket that sends exact frames for protocol-level tests.

The channel client speaks either protocol version. By default it sends
what the version's clients send (objects on 1.0.0, arrays on 2.0.0) and
checks the server's framing strictly (arrays only on 2.0.0, object keys in
the order clients of 1.0.0 rely on); `send_as="object"` sends objects
whatever the version, and `strict=False` only parses what comes back."""
import asyncio
import base64
import json
import os
import struct

import websockets

from httpwire import Conn

PATH = "/realtime/v1/websocket"
# Bound on waiting for one expected message: a bound, not a speed. Workers
# answer each other when they next run, and a loaded machine has stalled
# them for twenty seconds at a time.
WAIT = 60
V1_KEYS = ["topic", "event", "payload", "ref", "join_ref"]
V2_FIELDS = ("join_ref", "ref", "topic", "event", "payload")


def url(c, vsn="1.0.0", apikey=None):
    q = f"vsn={vsn}"
    if apikey is not None:
        q += "&apikey=" + apikey
    return f"ws://127.0.0.1:{c.http_port}{PATH}?{q}"


def run(coro):
    return asyncio.run(coro)


def _version(vsn):
    """1, 2, "1.0.0" or "2.0.0" -> (major, the query's value)."""
    major = int(str(vsn).split(".")[0])
    return major, f"{major}.0.0"


class Client:
    """One channel socket; messages normalised to dicts whatever the version."""

    wait = WAIT

    def __init__(self, ws, vsn=1, send_as=None, strict=True):
        self.ws = ws
        self.vsn, _ = _version(vsn)
        self.send_as = send_as or ("array" if self.vsn == 2 else "object")
        self.strict = strict
        self.ref = 0
        self.raw = []

    @classmethod
    async def open(cls, c, vsn=1, apikey=None, send_as=None, strict=True):
        _, q = _version(vsn)
        # the library's own keepalive pings would end a connection whose
        # pong a loaded machine delays; the tests bound every wait themselves
        ws = await websockets.connect(url(c, q, apikey), compression=None, ping_interval=None)
        return cls(ws, vsn, send_as=send_as, strict=strict)

    async def send(self, topic, event, payload, join_ref=None, ref=True):
        r = None
        if ref:
            self.ref += 1
            r = str(self.ref)
        if self.send_as == "array":
            await self.ws.send(json.dumps([join_ref, r, topic, event, payload]))
        else:
            await self.ws.send(json.dumps({"topic": topic, "event": event, "payload": payload,
                                           "ref": r, "join_ref": join_ref}))
        return r

    async def recv(self, timeout=None):
        m = await asyncio.wait_for(self.ws.recv(), timeout or self.wait)
        if isinstance(m, bytes):
            return {"binary": m}
        self.raw.append(m)
        v = json.loads(m)
        if isinstance(v, list):
            assert not self.strict or self.vsn == 2
            return dict(zip(V2_FIELDS, v))
        assert not self.strict or (self.vsn == 1 and list(v) == V1_KEYS)
        return v

    async def expect(self, event, topic=None, timeout=None):
        while True:
            m = await self.recv(timeout)
            if m.get("event") == event and (topic is None or m["topic"] == topic):
                return m

    async def reply(self, ref, timeout=None):
        while True:
            m = await self.recv(timeout)
            if m.get("event") == "phx_reply" and m["ref"] == ref:
                return m["payload"]

    async def join(self, topic, config=None, access_token=None, join_ref="1"):
        payload = {"config": config or {}}
        if access_token is not None:
            payload["access_token"] = access_token
        r = await self.send(topic, "phx_join", payload, join_ref=join_ref)
        return await self.reply(r)

    async def silent(self, timeout=0.5):
        """Nothing arrives within timeout (a bound on a negative, not a speed)."""
        try:
            m = await self.recv(timeout)
        except asyncio.TimeoutError:
            return True
        raise AssertionError(f"unexpected message {m}")

    async def close(self):
        await self.ws.close()


class ChangesClient(Client):
    """A channel client for postgres_changes: sends objects on either
    version and takes the server's framing as it comes. Subclasses give
    `access_token`, the token a join uses when given none."""

    @classmethod
    async def open(cls, c, vsn=1, apikey=None, send_as="object", strict=False):
        return await super().open(c, vsn, apikey, send_as=send_as, strict=strict)

    def access_token(self):
        raise NotImplementedError("a join without a token needs a default one")

    async def join(self, topic, changes, tok=None, ready=True):
        """Joins with postgres_changes; returns the reply, after the
        "Subscribed to PostgreSQL" message when ready and the join was ok."""
        payload = {"config": {"postgres_changes": changes},
                   "access_token": tok or self.access_token()}
        r = await self.send(topic, "phx_join", payload, join_ref="1")
        reply = await self.reply(r)
        if ready and reply["status"] == "ok":
            s = await self.expect("system")
            assert s["payload"] == {"message": "Subscribed to PostgreSQL", "status": "ok",
                                    "extension": "postgres_changes",
                                    "channel": topic.split(":", 1)[-1]}
        return reply

    async def changes(self, n, timeout=None):
        return [(await self.expect("postgres_changes", timeout=timeout))["payload"]
                for _ in range(n)]

    async def silent(self, timeout=0.5):
        """No change arrives within timeout (a bound on a negative)."""
        try:
            m = await self.expect("postgres_changes", timeout=timeout)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected change {m}")

    async def drain(self, timeout=1.0):
        """Every change until none comes for timeout."""
        out = []
        try:
            while True:
                out.append((await self.expect("postgres_changes", timeout=timeout))["payload"])
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
            return out


# ---- raw frames on a plain socket ------------------------------------------

KEY = base64.b64encode(b"0123456789abcdef").decode()
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10
RSV1 = 0x40


def upgrade_request(method="GET", headers=None, drop=(), path=PATH):
    fields = {"Host": "t", "Upgrade": "websocket", "Connection": "Upgrade",
              "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": KEY}
    for name in drop:
        fields.pop(name)
    lines = [f"{method} {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in fields.items()]
    lines += headers or []
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def mask(data, key):
    if not data:
        return b""
    k = (key * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(len(data), "big")


def frame(opcode, payload=b"", fin=True, rsv=0, masked=True, ext=None):
    """One client frame; ext forces a 16- or 64-bit length field."""
    n = len(payload)
    b0 = (0x80 if fin else 0) | rsv | opcode
    m = 0x80 if masked else 0
    if ext is None:
        ext = 0 if n <= 125 else 16 if n <= 0xFFFF else 64
    if ext == 0:
        head = bytes([b0, m | n])
    elif ext == 16:
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + mask(payload, key)


def close_payload(code, reason=b""):
    return struct.pack(">H", code) + reason


class Raw:
    """An upgraded connection on a plain socket."""

    def __init__(self, port, headers=None, extra=b"", path=PATH):
        self.conn = Conn(port)
        self.conn.send(upgrade_request(headers=headers, path=path) + extra)
        self.resp = self.conn.read_response()
        assert self.resp.status == 101, self.resp.body

    def send(self, data):
        self.conn.send(data)

    def _take(self, n):
        while len(self.conn.buf) < n:
            self.conn._fill()
        out, self.conn.buf = self.conn.buf[:n], self.conn.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self._take(2)
        assert b1 & 0x80 == 0, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        return b0 & 0x80 != 0, b0 & 0x70, b0 & 0x0F, self._take(n)

    def expect_close(self):
        """The server's close frame as (code, reason), or (None, b"")."""
        fin, rsv, op, payload = self.read_frame()
        assert (fin, rsv, op) == (True, 0, CLOSE)
        if not payload:
            return None, b""
        return struct.unpack(">H", payload[:2])[0], payload[2:]

    def alive(self):
        """Answers a ping, so the connection is still open and in sync."""
        self.send(frame(PING, b"probe"))
        return self.read_frame() == (True, 0, PONG, b"probe")

    def ended(self):
        return self.conn.closed_by_server()

    def close(self):
        self.conn.close()
