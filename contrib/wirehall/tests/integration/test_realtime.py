"""Realtime channels on /realtime/v1/websocket, spoken by the websockets
library as a channel client would: the message format of both protocol
versions, broadcast between clients, presence, private channels decided
by row-level security on realtime.messages (the realtimehall extension),
token expiry, the rate limit, replay of stored broadcasts, broadcasts sent
from SQL, the share of slots WebSockets may hold, and a killed worker."""
import asyncio
import json
import os
import signal
import time
import urllib.request

import jwt
import pytest
import websockets

from httpwire import gateway, started_gateway, worker_pid
from realtimewire import WAIT, Client, run
from pgcluster import missing_dependency

SECRET = "wirehall-realtime-secret-0123456789abcdef"


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.jwt_secret": SECRET, "wirehall.default_role": "anon",
                        "wirehall.max_connections": 16})
    if not c.sql("SELECT count(*) FROM pg_available_extensions WHERE name = 'realtimehall'")[0][0]:
        c.destroy()
        missing_dependency("the realtimehall extension is not built")
    c.sql("CREATE EXTENSION wirehall")
    c.sql("CREATE EXTENSION realtimehall")
    yield c
    c.destroy()


def token(role="authenticated", exp_in=3600, **claims):
    body = {"role": role, "exp": int(time.time()) + exp_in, **claims}
    return jwt.encode(body, SECRET, algorithm="HS256")


def http_get(c, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{c.http_port}{path}", timeout=WAIT) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


@pytest.mark.parametrize("vsn", [1, 2], ids=["v1", "v2"])
def test_heartbeat_and_unjoined_topics(gw, vsn):
    async def go():
        a = await Client.open(gw, vsn)
        r = await a.send("phoenix", "heartbeat", {})
        m = await a.recv()
        assert m == {"topic": "phoenix", "event": "phx_reply", "ref": r, "join_ref": None,
                     "payload": {"status": "ok", "response": {}}}
        # no ref, no reply; malformed and incomplete messages are ignored
        await a.send("phoenix", "heartbeat", {}, ref=False)
        await a.ws.send("[1,2,3,4]")
        await a.ws.send("{not json")
        await a.ws.send("[" * 300 + "]" * 300)
        await a.silent()
        r = await a.send("realtime:nowhere", "broadcast", {"event": "x"})
        assert (await a.reply(r)) == {"status": "error", "response": {"reason": "unmatched topic"}}
        r = await a.send("realtime:nowhere", "phx_leave", {})
        assert (await a.reply(r)) == {"status": "ok", "response": {}}
        await a.close()
    run(go())


def test_broadcast_self_ack_and_versions(gw):
    async def go():
        a = await Client.open(gw, 1)
        b = await Client.open(gw, 2)
        c = await Client.open(gw, 1)
        assert (await a.join("realtime:room", {"broadcast": {"self": True, "ack": True}}))["status"] == "ok"
        assert (await b.join("realtime:room", {}))["status"] == "ok"
        assert (await c.join("realtime:room", {"private": False}))["status"] == "ok"
        r = await a.send("realtime:room", "broadcast", {"type": "broadcast", "event": "hi", "payload": {"n": 1}},
                         join_ref="1")
        want = {"type": "broadcast", "event": "hi", "payload": {"n": 1}}
        for cl in (a, b, c):
            m = await cl.expect("broadcast")
            assert m["payload"] == want and m["topic"] == "realtime:room" and m["ref"] is None
        assert (await a.reply(r))["status"] == "ok"
        # b did not ask for its own broadcasts
        await b.send("realtime:room", "broadcast", {"event": "from-b", "payload": {}}, join_ref="1")
        for cl in (a, c):
            assert (await cl.expect("broadcast"))["payload"]["event"] == "from-b"
        await b.silent()
        # a message for an earlier incarnation of the channel is not matched
        r = await c.send("realtime:room", "broadcast", {"event": "x"}, join_ref="old")
        assert (await c.reply(r))["response"] == {"reason": "unmatched topic"}
        # binary push of a v2 client: raw bytes reach v2 clients only
        push = bytes([3, 1, 1, len(b"realtime:room"), 3, 0, 0]) + b"1" + b"9" + b"realtime:room" + b"bin" + b"\x00\xff"
        await b.ws.send(push)
        await a.silent()
        for cl in (a, b, c):
            await cl.close()
    run(go())


def test_presence_state_and_diffs(gw):
    async def go():
        a = await Client.open(gw)
        b = await Client.open(gw)
        await a.join("realtime:lobby", {"presence": {"key": "alice"}})
        await a.expect("presence_state")
        r = await a.send("realtime:lobby", "presence", {"type": "presence", "event": "track",
                                                         "payload": {"online_at": 1}}, join_ref="1")
        d = await a.expect("presence_diff")
        meta = d["payload"]["joins"]["alice"]["metas"][0]
        assert meta["online_at"] == 1 and meta["phx_ref"].startswith("F") and d["payload"]["leaves"] == {}
        assert (await a.reply(r))["status"] == "ok"
        await b.join("realtime:lobby", {"presence": {"key": "bob"}})
        state = (await b.expect("presence_state"))["payload"]
        assert list(state) == ["alice"] and state["alice"]["metas"] == [meta]
        # tracking again replaces the meta and names the one it replaces
        await a.send("realtime:lobby", "presence", {"event": "track", "payload": "not an object"}, join_ref="1")
        d2 = (await b.expect("presence_diff"))["payload"]
        new = d2["joins"]["alice"]["metas"][0]
        assert set(new) == {"phx_ref", "phx_ref_prev"} and new["phx_ref_prev"] == meta["phx_ref"]
        assert d2["leaves"]["alice"]["metas"] == [meta]
        # a dropped socket sends its leave to those that remain
        a.ws.transport.abort()
        d3 = (await b.expect("presence_diff"))["payload"]
        assert d3["joins"] == {} and d3["leaves"]["alice"]["metas"] == [new]
        r = await b.send("realtime:lobby", "presence", {"event": "dance"}, join_ref="1")
        assert (await b.reply(r))["response"] == {"reason": "unknown presence event"}
        await b.close()
    run(go())


def test_private_channels_follow_row_level_security(gw):
    reader = token(realtime={"read": ["secret"]})
    writer = token(realtime={"read": ["secret"], "write": ["secret"]})
    nobody = token()

    async def go():
        a = await Client.open(gw)
        p = await a.join("realtime:secret", {"private": True}, access_token=nobody)
        assert p == {"status": "error", "response": {
            "reason": "Unauthorized: You do not have permissions to read from this Channel topic: secret"}}
        w = await Client.open(gw)
        p = await w.join("realtime:secret", {"private": True, "broadcast": {"ack": True}},
                         access_token=writer)
        assert p["status"] == "ok", p
        assert (await a.join("realtime:secret", {"private": True, "broadcast": {"ack": True}},
                             access_token=reader))["status"] == "ok"
        pub = await Client.open(gw)
        await pub.join("realtime:secret", {})
        # the writer reaches the reader; the public channel of the same name sees nothing
        r = await w.send("realtime:secret", "broadcast", {"event": "e", "payload": {"s": 1}}, join_ref="1")
        assert (await a.expect("broadcast"))["payload"]["payload"] == {"s": 1}
        assert (await w.reply(r))["status"] == "ok"
        await pub.silent()
        # the reader may not write
        r = await a.send("realtime:secret", "broadcast", {"event": "e", "payload": {}}, join_ref="1")
        assert (await a.reply(r))["response"] == {
            "error": "Unauthorized: You do not have permissions to write to this Channel topic"}
        await w.silent()
        # the probes leave no rows behind
        assert gw.sql("SELECT count(*) FROM realtime.messages WHERE event = 'access_check'")[0][0] == 0
        # a bad token is refused with the authentication's reason
        b = await Client.open(gw)
        p = await b.join("realtime:secret", {"private": True}, access_token="a.b.c")
        assert p["status"] == "error" and p["response"]["reason"].startswith("Unauthorized: ")
        for cl in (a, w, pub, b):
            await cl.close()
    run(go())


def test_token_expiry_and_refresh(gw):
    async def go():
        a = await Client.open(gw)
        # within the verifier's leeway the token is accepted, but it is expired
        assert (await a.join("realtime:exp", {}, access_token=token(exp_in=-3)))["status"] == "ok"
        m = await a.expect("system")
        assert m["payload"]["status"] == "error" and m["payload"]["channel"] == "exp"
        assert m["payload"]["message"].startswith("Token has expired ")
        assert (await a.expect("phx_close"))["join_ref"] == "1"
        r = await a.send("realtime:exp", "broadcast", {"event": "x"})
        assert (await a.reply(r))["response"] == {"reason": "unmatched topic"}
        # a refresh with a bad token closes the channel
        await a.join("realtime:ref", {}, access_token=token())
        await a.send("realtime:ref", "access_token", {"access_token": "x.y.z"}, join_ref="1")
        m = await a.expect("system")
        assert m["payload"]["message"].startswith("Invalid access token: ")
        await a.expect("phx_close")
        await a.close()
    run(go())


def test_rate_limit_drops_excess_messages(gw):
    gw.sql("ALTER SYSTEM SET wirehall.realtime_max_events_per_second = 2")
    gw.sql("SELECT pg_reload_conf()")
    gw.wait_for_log(r"wirehall: configuration reloaded")
    try:
        async def go():
            a = await Client.open(gw)
            refs = [await a.send("phoenix", "heartbeat", {}) for _ in range(3)]
            got = [(await a.recv())["ref"], (await a.recv())["ref"]]
            assert got == refs[:2]
            await a.silent(0.3)
            await a.close()
        run(go())
        assert "over wirehall.realtime_max_events_per_second (2)" in gw.log_text()
    finally:
        gw.sql("ALTER SYSTEM RESET wirehall.realtime_max_events_per_second")
        gw.sql("SELECT pg_reload_conf()")


def test_sql_send_delivered_only_on_commit(gw):
    async def go():
        a = await Client.open(gw)
        await a.join("realtime:news", {})
        p = await Client.open(gw)
        await p.join("realtime:news", {"private": True}, access_token=token(realtime={"read": ["news"]}))
        conn = gw.connect(autocommit=False)
        cur = conn.cursor()
        cur.execute("SELECT realtime.send('{\"n\":1}', 'rolled', 'news', false)")
        conn.rollback()
        cur.execute("SELECT realtime.send('{\"n\":2}', 'inner', 'news', false)")
        cur.execute("SAVEPOINT s")
        cur.execute("SELECT realtime.send('{\"n\":3}', 'undone', 'news', false)")
        cur.execute("ROLLBACK TO s")
        cur.execute("SELECT realtime.send('{\"n\":4}', 'kept', 'news', false)")
        cur.execute("SELECT realtime.send(NULL, 'priv', 'news', NULL)")
        await a.silent(0.3)
        conn.commit()
        got = [(await a.expect("broadcast"))["payload"] for _ in range(2)]
        assert [g["event"] for g in got] == ["inner", "kept"]
        assert got[1]["payload"] == {"n": 4} and len(got[1]["meta"]["id"]) == 36
        m = (await p.expect("broadcast"))["payload"]
        assert m["event"] == "priv" and m["payload"] is None
        await a.silent(0.3)
        conn.close()
        assert gw.sql("SELECT count(*) FROM realtime.messages WHERE event IN ('rolled', 'undone')")[0][0] == 0
        await a.close()
        await p.close()
    run(go())


def test_send_ring_overflow_drops_counts_and_recovers(gw):
    # one commit sends more than the ring holds while the worker runs: what
    # fits arrives in order, the rest is counted as dropped, nothing else
    # arrives, and the ring takes sends again once drained
    n, size = 14, 400000

    async def go():
        a = await Client.open(gw)
        await a.join("realtime:flood", {})
        before = gw.sql("SELECT wirehall_realtime_send_dropped()")[0][0]
        conn = gw.connect(autocommit=False)
        cur = conn.cursor()
        for i in range(n):
            cur.execute("SELECT realtime.send(jsonb_build_object('i', %s, 'pad', repeat('x', %s)), "
                        "'big', 'flood', false)", (i, size))
        conn.commit()
        conn.close()
        dropped = gw.sql("SELECT wirehall_realtime_send_dropped()")[0][0] - before
        assert 0 < dropped < n
        got = [(await a.expect("broadcast"))["payload"]["payload"]["i"] for _ in range(n - dropped)]
        assert got == list(range(n - dropped))
        await a.silent(0.3)
        gw.sql("SELECT realtime.send('{\"after\": 1}', 'small', 'flood', false)")
        m = (await a.expect("broadcast"))["payload"]
        assert (m["event"], m["payload"]) == ("small", {"after": 1})
        await a.close()
    run(go())
    assert "wirehall: realtime send ring dropped" in gw.log_text()


def test_persisted_push_is_replayed_to_a_later_private_join(gw):
    tok = token(realtime={"read": ["log"], "write": ["log"]})

    def json_push(topic, event, payload, meta, ref=b"7"):
        t, e, m, p = topic.encode(), event.encode(), json.dumps(meta).encode(), json.dumps(payload).encode()
        return bytes([3, 1, len(ref), len(t), len(e), len(m), 1]) + b"1" + ref + t + e + m + p

    async def go():
        w = await Client.open(gw, 2)
        await w.join("realtime:log", {"private": True, "broadcast": {"self": True}}, access_token=tok)
        since = int(time.time() * 1000) - 1000
        for i in range(3):
            await w.ws.send(json_push("realtime:log", "line", {"i": i}, {"persist": {"ttl": 60}}))
            m = (await w.expect("broadcast"))["payload"]
            assert m["payload"] == {"i": i} and len(m["meta"]["id"]) == 36
        # persisting on a public channel is refused even without ack
        pub = await Client.open(gw, 2)
        await pub.join("realtime:open", {})
        await pub.ws.send(json_push("realtime:open", "x", {}, {"persist": True}))
        m = await pub.expect("phx_reply")
        assert m["payload"]["response"] == {"error": "Realtime send() cannot store a message on a public channel."}
        r = await Client.open(gw)
        p = await r.join("realtime:log", {"private": True,
                                          "broadcast": {"replay": {"since": since, "limit": 2}}},
                         access_token=tok)
        assert p["status"] == "ok"
        got = [(await r.expect("broadcast"))["payload"] for _ in range(2)]
        assert [g["payload"]["i"] for g in got] == [1, 2] and all(g["meta"]["replayed"] for g in got)
        # replay on a public channel is refused
        p = await r.join("realtime:open", {"broadcast": {"replay": {"since": since}}})
        assert p["response"] == {"reason": "UnableToReplayMessages: Replay is only allowed on private channels"}
        for cl in (w, pub, r):
            await cl.close()
    run(go())


def test_websockets_leave_slots_for_http_and_idle_ones_time_out(make_cluster):
    # 16 slots: WebSockets may hold 12 (the share is of each worker's slots)
    gw = started_gateway(make_cluster, {"wirehall.default_role": "anon",
                                        "wirehall.max_connections": 16, "wirehall.workers": 1,
                                        "wirehall.realtime_heartbeat_timeout": 5})

    async def go():
        held = [await Client.open(gw) for _ in range(12)]
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
            await Client.open(gw)
        assert e.value.status_code == 503
        assert http_get(gw, "/rest/v1/") != 0
        # silent clients are dropped after the heartbeat time-out
        for cl in held:
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(cl.ws.recv(), 30)
        ok = await Client.open(gw)
        await ok.close()
    run(go())


def test_killed_worker_restarts_and_serves_again(make_cluster):
    # The kill restarts every process with crash recovery: commits must be
    # flushed by then (test clusters commit asynchronously otherwise).
    c = started_gateway(make_cluster, {"wirehall.default_role": "anon",
                                       "synchronous_commit": "on"})
    if not c.sql("SELECT count(*) FROM pg_available_extensions WHERE name = 'realtimehall'")[0][0]:
        missing_dependency("the realtimehall extension is not built")
    c.sql("CREATE EXTENSION wirehall")
    c.sql("CREATE EXTENSION realtimehall")

    async def go():
        a = await Client.open(c)
        await a.join("realtime:k", {})
        c.sql("SELECT realtime.send('{\"n\":1}', 'before', 'k', false)")
        assert (await a.expect("broadcast"))["payload"]["event"] == "before"
        pid = worker_pid(c)
        os.kill(pid, signal.SIGKILL)
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            while True:
                await asyncio.wait_for(a.ws.recv(), 60)
        # the server restarts its processes; the gateway comes back
        deadline = time.time() + 60
        while True:
            try:
                b = await Client.open(c)
                break
            # until the new worker listens, a connection may be refused,
            # reset or closed before any HTTP answer
            except (OSError, websockets.exceptions.InvalidHandshake):
                assert time.time() < deadline
                await asyncio.sleep(0.2)
        await b.join("realtime:k", {})
        for _ in range(100):
            try:
                c.sql("SELECT realtime.send('{\"n\":2}', 'after', 'k', false)")
                break
            except Exception:
                await asyncio.sleep(0.2)
        assert (await b.expect("broadcast"))["payload"]["event"] == "after"
        assert c.sql("SELECT count(*) FROM realtime.messages WHERE event = 'before'")[0][0] == 1
        await b.close()
    run(go())
