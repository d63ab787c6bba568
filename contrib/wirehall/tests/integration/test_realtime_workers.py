"""Realtime channels across several gateway workers: clients are placed on
different worker processes (a keep-alive connection asks the worker for its
process id, then upgrades), and what one sends or tracks reaches the others
as if they shared one worker: broadcasts with their self and ack rules,
binary pushes, presence state and diffs, messages sent from SQL and
database changes (read once, checked per subscriber, each delivered once
and in commit order; when the worker reading them ends, the commits of the
take-over may be missing and every subscriber is told by a second
"Subscribed to PostgreSQL" message). A worker that ends takes its presences with it, and
its restarted successor learns those of the others."""
import asyncio
import json
import threading
import time

import jwt
import pytest
import websockets

from httpwire import NAP_FUNCTION, WHOAMI, Conn, Napping, started_gateway, worker_pids
from realtimewire import ChangesClient, Client, run, url
from pgcluster import missing_dependency

SECRET = "wirehall-workers-secret-0123456789abcdef"
WORKERS = 4
CONF = {"wal_level": "logical", "wirehall.jwt_secret": SECRET, "wirehall.default_role": "anon",
        "wirehall.rpc_schemas": "public", "wirehall.workers": WORKERS,
        "wirehall.realtime_poll_interval": 20,
        # a client reading one worker's flood while another is held back is not "too slow"
        "wirehall.realtime_max_buffer": "64MB"}


def token(sub="u1", role="authenticated"):
    return jwt.encode({"sub": sub, "role": role, "exp": int(time.time()) + 3600}, SECRET,
                      algorithm="HS256")


class Changes(ChangesClient):
    sub = "u1"

    def access_token(self):
        return token(self.sub)


def prepare(c):
    if not c.sql("SELECT count(*) FROM pg_available_extensions WHERE name = 'realtimehall'")[0][0]:
        missing_dependency("the realtimehall extension is not built")
    c.sql("CREATE EXTENSION wirehall")
    c.sql("CREATE EXTENSION realtimehall")
    c.sql("CREATE PUBLICATION norvane_realtime FOR ALL TABLES")
    c.sql("CREATE FUNCTION whoami() RETURNS int LANGUAGE sql AS 'SELECT pg_backend_pid()'")
    c.sql(NAP_FUNCTION)


def placed(c, n, avoid=(), tries=400):
    """n keep-alive connections on n different workers (none in avoid),
    as {pid: connection}."""
    found, extra = {}, []
    for _ in range(tries):
        k = Conn(c.http_port)
        k.send(WHOAMI)
        r = k.read_response()
        assert r.status == 200, r.body
        pid = int(r.body)
        if pid in found or pid in avoid:
            extra.append(k)
        else:
            found[pid] = k
        if len(found) == n:
            break
    for k in extra:
        k.close()
    assert len(found) == n, f"connections reached only {len(found)} workers"
    return found


def connect_to(c, pid, tries=400):
    """A keep-alive connection that the worker pid answers."""
    for _ in range(tries):
        found = placed(c, 1)
        (got, k), = found.items()
        if got == pid:
            return k
        k.close()
    raise AssertionError(f"no connection reached worker {pid}")


async def upgrade(c, conn, cls=Client, vsn=1, max_size=2 ** 20):
    """The channel client on the worker that answered on conn."""
    ws = await websockets.connect(url(c, f"{vsn}.0.0"), sock=conn.sock, compression=None,
                                  max_size=max_size, ping_interval=None)
    if issubclass(cls, ChangesClient):
        return cls(ws, vsn, send_as="object", strict=False)
    return cls(ws, vsn)


async def spread(c, n, cls=Client, vsns=None):
    """n clients, each on a worker of its own: [(pid, client)]."""
    out = []
    for i, (pid, k) in enumerate(placed(c, n).items()):
        out.append((pid, await upgrade(c, k, cls, (vsns or [1] * n)[i])))
    return out


@pytest.fixture(scope="module")
def gw(stage, request):
    from httpwire import gateway
    c = gateway(stage, CONF)
    failed = request.session.testsfailed
    try:
        prepare(c)
        worker_pids(c, WORKERS)
        yield c
    finally:
        if request.session.testsfailed != failed:
            print(f"\n--- server log {c.logfile} ---\n{c.log_text()[-6000:]}")
        c.destroy()


def test_broadcasts_cross_workers_with_self_and_ack(gw):
    async def go():
        (_, a), (_, b), (_, v2), (_, other) = await spread(gw, 4, vsns=[1, 1, 2, 2])
        assert (await a.join("realtime:room", {"broadcast": {"self": True, "ack": True}}))["status"] == "ok"
        for cl in (b, v2, other):
            assert (await cl.join("realtime:room", {}))["status"] == "ok"
        r = await a.send("realtime:room", "broadcast", {"type": "broadcast", "event": "hi",
                                                         "payload": {"n": 1}}, join_ref="1")
        want = {"type": "broadcast", "event": "hi", "payload": {"n": 1}}
        # the sender (self) and each worker's subscriber get it once
        for cl in (a, b, v2, other):
            m = await cl.expect("broadcast")
            assert (m["payload"], m["topic"]) == (want, "realtime:room")
        assert (await a.reply(r))["status"] == "ok"
        # b asked for neither self nor ack
        r = await b.send("realtime:room", "broadcast", {"event": "from-b", "payload": {"k": [1, 2]}},
                         join_ref="1")
        for cl in (a, v2, other):
            assert (await cl.expect("broadcast"))["payload"]["payload"] == {"k": [1, 2]}
        # a binary push of a version 2 client reaches the version 2 client on another worker only
        push = bytes([3, 1, 1, len(b"realtime:room"), 3, 0, 0]) + b"1" + b"9" + b"realtime:room" \
            + b"bin" + b"\x00\xff"
        await v2.ws.send(push)
        m = await other.recv()
        assert m["binary"] == bytes([4, len(b"realtime:room"), 3, 0, 0]) + b"realtime:room" + b"bin" \
            + b"\x00\xff"
        for cl in (a, b, v2, other):
            await cl.silent(0.3)
        # another topic's subscribers on the same workers hear nothing of it
        await b.join("realtime:elsewhere", {})
        await a.send("realtime:room", "broadcast", {"event": "only-room", "payload": {}}, join_ref="1")
        assert (await b.expect("broadcast", topic="realtime:room"))["payload"]["event"] == "only-room"
        await b.silent(0.3)
        for cl in (a, b, v2, other):
            await cl.close()
    run(go())


def test_presence_state_and_diffs_are_one_across_workers(gw):
    def metas(state, key):
        return [{k: v for k, v in m.items() if not k.startswith("phx_ref")}
                for m in state[key]["metas"]]

    async def go():
        (_, a), (_, b), (_, c) = await spread(gw, 3)
        await a.join("realtime:lobby", {"presence": {"key": "alice"}})
        await a.expect("presence_state")
        r = await a.send("realtime:lobby", "presence", {"event": "track", "payload": {"at": 1}},
                         join_ref="1")
        assert (await a.reply(r))["status"] == "ok"
        # a join on another worker after the track's answer is given the state with it
        await b.join("realtime:lobby", {"presence": {"key": "bob"}})
        state = (await b.expect("presence_state"))["payload"]
        assert list(state) == ["alice"] and metas(state, "alice") == [{"at": 1}]
        r = await b.send("realtime:lobby", "presence", {"event": "track", "payload": {"at": 2}},
                         join_ref="1")
        assert (await b.reply(r))["status"] == "ok"
        d = (await a.expect("presence_diff"))["payload"]
        assert list(d["joins"]) == ["bob"] and d["leaves"] == {}
        await c.join("realtime:lobby", {"presence": {"key": "alice"}})
        state = (await c.expect("presence_state"))["payload"]
        assert sorted(state) == ["alice", "bob"] and metas(state, "bob") == [{"at": 2}]
        # a second alice on a third worker: both metas under one key, seen alike everywhere
        r = await c.send("realtime:lobby", "presence", {"event": "track", "payload": {"at": 3}},
                         join_ref="1")
        assert (await c.reply(r))["status"] == "ok"
        for cl in (a, b):
            d = (await cl.expect("presence_diff"))["payload"]
            assert metas(d["joins"], "alice") == [{"at": 3}]
        late = (await spread(gw, 1))[0][1]
        await late.join("realtime:lobby", {"presence": {"key": "x"}})
        state = (await late.expect("presence_state"))["payload"]
        assert sorted(m["at"] for m in state["alice"]["metas"]) == [1, 3]
        # an untrack and a closed socket leave on every other worker
        r = await a.send("realtime:lobby", "presence", {"event": "untrack"}, join_ref="1")
        assert (await a.reply(r))["status"] == "ok"
        for cl in (b, c, late):
            d = (await cl.expect("presence_diff"))["payload"]
            assert d["joins"] == {} and metas(d["leaves"], "alice") == [{"at": 1}]
        await b.close()
        for cl in (a, c, late):
            d = (await cl.expect("presence_diff"))["payload"]
            assert d["joins"] == {} and metas(d["leaves"], "bob") == [{"at": 2}]
        for cl in (a, c, late):
            await cl.close()
    run(go())


def test_sql_sends_reach_each_worker_once(gw):
    async def go():
        clients = [cl for _, cl in await spread(gw, WORKERS)]
        for cl in clients:
            assert (await cl.join("realtime:news", {}))["status"] == "ok"
        conn = gw.connect(autocommit=False)
        with conn.cursor() as cur:
            for i in range(5):
                cur.execute("SELECT realtime.send(jsonb_build_object('i', %s), 'n', 'news', false)", (i,))
        conn.commit()
        conn.close()
        for cl in clients:
            got = [(await cl.expect("broadcast"))["payload"]["payload"]["i"] for _ in range(5)]
            assert got == list(range(5))
            await cl.silent(0.3)
        for cl in clients:
            await cl.close()
    run(go())


def test_changes_read_once_and_delivered_once_in_order_on_every_worker(gw):
    gw.sql("""
        CREATE TABLE burst (id int PRIMARY KEY, owner text NOT NULL DEFAULT 'u1');
        ALTER TABLE burst ENABLE ROW LEVEL SECURITY;
        CREATE POLICY own ON burst FOR SELECT TO authenticated
            USING (owner = current_setting('request.jwt.claims', true)::jsonb ->> 'sub');
        GRANT SELECT ON burst TO authenticated;
    """)
    n = 3000

    async def go():
        placed_on = await spread(gw, WORKERS, cls=Changes)
        clients = [cl for _, cl in placed_on]
        # the last subscriber is another user: the row-level check is its own
        clients[-1].sub = "u2"
        for cl in clients:
            r = await cl.join("realtime:burst", [{"event": "INSERT", "schema": "public",
                                                   "table": "burst"}])
            assert r["status"] == "ok", r
        # one transaction over the per-poll limit, then many small ones
        gw.sql("INSERT INTO burst SELECT g FROM generate_series(1, 1200) g")
        conn = gw.connect()
        with conn.cursor() as cur:
            for start in range(1201, n + 1, 100):
                cur.execute("INSERT INTO burst SELECT g FROM generate_series(%s, %s) g",
                            (start, start + 99))
        conn.close()
        gw.sql("INSERT INTO burst VALUES (%s, 'u2')", (n + 1,))
        for cl in clients[:-1]:
            ids = [m["data"]["record"]["id"] for m in await cl.changes(n, timeout=60)]
            assert ids == list(range(1, n + 1))
        other = await clients[-1].changes(1, timeout=60)
        assert other[0]["data"]["record"] == {"id": n + 1, "owner": "u2"}
        for cl in clients:
            assert await cl.drain(0.5) == []
        # one slot, read by one worker, whichever worker each subscriber is on
        assert gw.sql("SELECT count(*) FROM pg_replication_slots")[0][0] == 1
        for cl in clients:
            await cl.ws.close()
    run(go())


def test_a_full_ring_delays_changes_and_loses_none(gw):
    """A worker busy with a long request reads nothing from the ring: the
    reader of the slot publishes what fits and leaves the rest in the slot,
    and once the busy worker reads again every subscriber, the busy
    worker's too, has each change once and in commit order."""
    gw.sql("CREATE TABLE wide (id int PRIMARY KEY, pad text); GRANT SELECT ON wide TO authenticated")
    n = 3000            # about 6 MB of changes: more than the ring's 4 MB

    def ids(msgs):
        return [m["data"]["record"]["id"] for m in msgs]

    async def go():
        sub = [{"event": "INSERT", "schema": "public", "table": "wide"}]
        first = (await spread(gw, 1, cls=Changes))[0][1]
        assert (await first.join("realtime:wide", sub))["status"] == "ok"
        slot, = gw.sql("SELECT slot_name FROM pg_replication_slots")[0]
        reader = int(slot.rsplit("_", 1)[1])
        busy = next(p for p in worker_pids(gw, WORKERS) if p != reader)
        near = await upgrade(gw, connect_to(gw, reader), Changes)
        far = await upgrade(gw, connect_to(gw, busy), Changes)
        await first.ws.close()
        for cl in (near, far):
            assert (await cl.join("realtime:wide", sub))["status"] == "ok"
        napper = Napping(gw, busy, connect_to(gw, busy))
        gw.sql("INSERT INTO wide SELECT g, repeat(md5(g::text), 64) FROM generate_series(1, %s) g",
               (n,))
        # the ring filled up: the reader's subscriber got a part, in order, and no more
        early = ids(await near.changes(1, timeout=30)) + ids(await near.drain(1.5))
        assert 0 < len(early) < n and early == list(range(1, len(early) + 1))
        napper.release()
        napper.conn.close()
        rest = ids(await near.changes(n - len(early), timeout=60))
        assert early + rest == list(range(1, n + 1))
        assert ids(await far.changes(n, timeout=60)) == list(range(1, n + 1))
        for cl in (near, far):
            assert await cl.drain(0.5) == []
            await cl.ws.close()
    run(go())


def test_a_presence_change_waits_out_a_full_ring_instead_of_being_lost(gw):
    """While a worker busy with a long request holds the ring full, a
    presence leave cannot go in; it is handed on once there is room, so the
    other workers do not keep showing an entry that has left."""
    async def go():
        (_, a), (_, b), (busy, c) = await spread(gw, 3)
        for cl, key in ((a, "alice"), (b, "bob"), (c, "carol")):
            await cl.join("realtime:held", {"presence": {"key": key}})
            await cl.expect("presence_state")
        r = await a.send("realtime:held", "presence", {"event": "track", "payload": {"at": 1}},
                         join_ref="1")
        assert (await a.reply(r))["status"] == "ok"
        for cl in (b, c):
            assert list((await cl.expect("presence_diff"))["payload"]["joins"]) == ["alice"]
        napper = Napping(gw, busy, connect_to(gw, busy))
        dropped = gw.sql("SELECT wirehall_realtime_send_dropped()")[0][0]
        # sends to nobody, ever smaller: what is left of the ring holds not even a leave
        sizes = [n for n in (500000, 50000, 5000, 500, 50, 0) for _ in range(10)]
        gw.sql("SELECT realtime.send(jsonb_build_object('p', repeat('x', s)), 'fill', 'nobody', "
               "false) FROM unnest(%s::int[]) s", (sizes,))
        assert gw.sql("SELECT wirehall_realtime_send_dropped()")[0][0] > dropped
        r = await a.send("realtime:held", "presence", {"event": "untrack"}, join_ref="1")
        assert (await a.reply(r))["status"] == "ok"
        napper.release()
        napper.conn.close()
        for cl in (b, c):
            d = (await cl.expect("presence_diff", timeout=10))["payload"]
            assert d["joins"] == {} and list(d["leaves"]) == ["alice"]
        late = (await spread(gw, 1))[0][1]
        await late.join("realtime:held", {"presence": {"key": "x"}})
        assert (await late.expect("presence_state"))["payload"] == {}
        for cl in (a, b, c, late):
            await cl.close()
    run(go())


def call(c, pid, fn, body=b"{}"):
    """The JSON answer of fn called over HTTP on worker pid."""
    k = connect_to(c, pid)
    k.send(b"POST /rpc/" + fn.encode() + b" HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
           + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    r = k.read_response()
    k.close()
    assert r.status == 200, r.body
    return json.loads(r.body)


def test_changes_too_large_for_one_ring_record_reach_every_worker_once(gw):
    """A row change too large for one record of the ring goes to the
    workers in parts and is never dropped: at the default record limit
    each subscriber has it once as {} with the 413 error; with the limit
    raised, once with its whole value, even when it is larger than the ring
    and a busy worker keeps the ring full half way through it. The small
    changes around it keep their places."""
    gw.sql("CREATE TABLE big (id int PRIMARY KEY, body text); GRANT SELECT ON big TO authenticated")
    gw.sql("CREATE FUNCTION record_limit() RETURNS int LANGUAGE sql AS $$SELECT setting::int "
           "FROM pg_settings WHERE name = 'wirehall.realtime_max_record_size'$$")
    five = "".join(f"{i:07d}" for i in range(5 * 2 ** 20 // 7))     # about 5 MB, each piece distinct
    sub = [{"event": "INSERT", "schema": "public", "table": "big"}]

    def rows(msgs):
        return [(m["data"]["record"].get("id"), m["data"]["errors"]) for m in msgs]

    async def go():
        first = (await spread(gw, 1, cls=Changes))[0][1]
        assert (await first.join("realtime:big", sub))["status"] == "ok"
        slot, = gw.sql("SELECT slot_name FROM pg_replication_slots")[0]
        reader = int(slot.rsplit("_", 1)[1])
        busy = next(p for p in worker_pids(gw, WORKERS) if p != reader)
        near = await upgrade(gw, connect_to(gw, reader), Changes, max_size=None)
        far = await upgrade(gw, connect_to(gw, busy), Changes, max_size=None)
        await first.ws.close()
        for cl in (near, far):
            assert (await cl.join("realtime:big", sub))["status"] == "ok"

        gw.sql("INSERT INTO big VALUES (1, 'before')")
        gw.sql("INSERT INTO big VALUES (2, repeat('x', 3 * 1024 * 1024))")
        gw.sql("INSERT INTO big VALUES (3, 'between')")
        for cl in (near, far):
            got = await cl.changes(3, timeout=60)
            assert rows(got) == [(1, None), (None, "Error 413: Payload Too Large"), (3, None)]
            assert got[1]["data"]["record"] == {} and got[1]["data"]["type"] == "INSERT"
            assert await cl.drain(0.5) == []

        gw.sql("ALTER SYSTEM SET wirehall.realtime_max_record_size = 8192")
        gw.sql("SELECT pg_reload_conf()")
        try:
            # each subscriber's worker checks its records against the new limit
            for pid in (reader, busy):
                deadline = time.monotonic() + 30
                while call(gw, pid, "record_limit") != 8192:
                    assert time.monotonic() < deadline, f"worker {pid} kept its old limit"
                    time.sleep(0.1)
            napper = Napping(gw, busy, connect_to(gw, busy))
            # larger than the whole ring, which the napping worker does not read
            gw.sql("INSERT INTO big VALUES (4, %s)", (five,))
            gw.sql("INSERT INTO big VALUES (5, 'after')")
            napper.release()
            napper.conn.close()
            for cl in (near, far):
                got = await cl.changes(2, timeout=60)
                assert rows(got) == [(4, None), (5, None)]
                assert got[0]["data"]["record"] == {"id": 4, "body": five}
                assert await cl.drain(0.5) == []
        finally:
            gw.sql("ALTER SYSTEM RESET wirehall.realtime_max_record_size")
            gw.sql("SELECT pg_reload_conf()")
        assert "too large to hand to the workers" not in gw.log_text()
        for cl in (near, far):
            await cl.ws.close()
    run(go())


def test_the_change_stream_moves_to_another_worker_when_its_reader_ends(make_cluster):
    c = started_gateway(make_cluster, CONF)
    prepare(c)
    pids = worker_pids(c, WORKERS)
    c.sql("CREATE TABLE t (id int PRIMARY KEY); GRANT SELECT ON t TO authenticated")
    sub = [{"event": "INSERT", "schema": "public", "table": "t"}]

    def readers():
        return {int(n.rsplit("_", 1)[1]) for n, in c.sql("SELECT slot_name FROM pg_replication_slots")}

    async def go():
        first = (await spread(c, 1, cls=Changes))[0][1]
        assert (await first.join("realtime:t", sub))["status"] == "ok"
        old, = readers()
        s = await upgrade(c, connect_to(c, next(p for p in pids if p != old)), Changes)
        assert (await s.join("realtime:t", sub))["status"] == "ok"
        await first.ws.close()
        c.sql("INSERT INTO t VALUES (1)")
        assert (await s.changes(1))[0]["data"]["record"] == {"id": 1}
        w = Writer(c, 2)
        w.start()
        try:
            got = [m["data"]["record"]["id"] for m in await s.changes(20)]
            c.sql("SELECT pg_terminate_backend(%s)", (old,))
            # another worker reads a new slot, and the subscriber is told the
            # stream starts again: the commits of the take-over may be missing
            while True:
                m = await s.recv(30)
                if m["event"] == "postgres_changes":
                    got.append(m["payload"]["data"]["record"]["id"])
                elif m["event"] == "system":
                    break
            assert m["payload"]["message"] == "Subscribed to PostgreSQL"
            # an insert begun after the message is past the new slot's start
            resumed = w.next + 1
            new = readers() - {old}
            assert len(new) == 1 and new <= set(pids)
            while w.next < resumed + 30:
                await asyncio.sleep(0.05)
        finally:
            w.stop.set()
            w.join()
        got += [m["data"]["record"]["id"] for m in await s.drain(2.0)]
        # once each, in commit order, and nothing committed after the message missing
        assert got == sorted(set(got)) and set(got) <= set(w.committed)
        assert [i for i in w.committed if i >= resumed] == [i for i in got if i >= resumed]
        await s.ws.close()
    run(go())


class Writer(threading.Thread):
    """Inserts into t one transaction each until stopped; remembers which
    commits returned."""

    def __init__(self, c, start_id):
        super().__init__(daemon=True)
        self.c, self.next, self.committed = c, start_id, []
        self.stop = threading.Event()

    def run(self):
        conn = self.c.connect()
        try:
            with conn.cursor() as cur:
                while not self.stop.is_set():
                    cur.execute("INSERT INTO t VALUES (%s)", (self.next,))
                    self.committed.append(self.next)
                    self.next += 1
        finally:
            conn.close()


def test_a_worker_that_ends_takes_its_presences_and_its_successor_learns_the_rest(make_cluster):
    c = started_gateway(make_cluster, CONF)
    prepare(c)
    pids = worker_pids(c, WORKERS)

    async def go():
        (pa, a), (pb, b), (pc, cc) = await spread(c, 3)
        for cl, key in ((a, "doomed"), (b, "stays"), (cc, "watcher")):
            await cl.join("realtime:hall", {"presence": {"key": key}})
            await cl.expect("presence_state")
        for cl, at in ((a, 1), (b, 2)):
            r = await cl.send("realtime:hall", "presence", {"event": "track", "payload": {"at": at}},
                              join_ref="1")
            assert (await cl.reply(r))["status"] == "ok"
        for _ in range(2):
            await cc.expect("presence_diff")
        c.sql("SELECT pg_terminate_backend(%s)", (pa,))
        # the others drop the dead worker's presence and tell their clients
        for cl in (b, cc):
            while True:
                d = (await cl.expect("presence_diff", timeout=30))["payload"]
                # b's wait for its own reply may have let the diff of the other
                # worker's earlier join go by unread; it can still be queued
                if not d["leaves"] and set(d["joins"]) <= {"doomed", "stays"}:
                    continue
                break
            assert d["joins"] == {} and list(d["leaves"]) == ["doomed"]
            assert d["leaves"]["doomed"]["metas"][0]["at"] == 1
        # the server starts a new worker after its restart interval (a
        # minute), which learns the presence of the others; the clients
        # beat meanwhile as live clients do, or the heartbeat time-out (a
        # minute since their last message too) ends them first, and their
        # presences with them
        deadline = time.monotonic() + 300
        while True:
            for cl in (b, cc):
                await cl.send("phoenix", "heartbeat", {})
            now = [r[0] for r in c.sql("SELECT pid FROM pg_stat_activity WHERE "
                                       "backend_type = 'wirehall' AND datname IS NOT NULL")]
            new = set(now) - set(pids)
            if new and len(now) == WORKERS:
                break
            assert time.monotonic() < deadline, "no worker took the place of the one that ended"
            await asyncio.sleep(2)
        (pnew, k), = placed(c, 1, avoid=set(now) - new).items()
        assert pnew in new
        late = await upgrade(c, k)
        await late.join("realtime:hall", {"presence": {"key": "late"}})
        state = (await late.expect("presence_state"))["payload"]
        if not state:
            # the others answer the new worker's request when they next read
            # the ring, which a stalled machine may delay by many seconds: an
            # answer that comes after the join reaches the client as a join
            # diff, and nothing else bounds how long that takes
            state = (await late.expect("presence_diff"))["payload"]["joins"]
        assert list(state) == ["stays"] and state["stays"]["metas"][0]["at"] == 2
        # and what is sent on it reaches the others
        await late.send("realtime:hall", "broadcast", {"event": "back", "payload": {}}, join_ref="1")
        for cl in (b, cc):
            assert (await cl.expect("broadcast"))["payload"]["event"] == "back"
        for cl in (b, cc, late):
            await cl.close()
    run(go())


def test_a_track_not_waited_for_is_kept_when_another_worker_ends(make_cluster):
    c = started_gateway(make_cluster, CONF)
    prepare(c)
    worker_pids(c, WORKERS)

    async def go():
        (pa, a), (pb, b) = await spread(c, 2)
        for cl, key in ((a, "other"), (b, "tracker")):
            await cl.join("realtime:yard", {"presence": {"key": key}})
            await cl.expect("presence_state")
        # the track is sent, its reply not read, and another worker ends at once
        await b.send("realtime:yard", "presence", {"event": "track", "payload": {"at": 7}},
                     join_ref="1")
        c.sql("SELECT pg_terminate_backend(%s)", (pa,))
        # a client that reaches the tracker's worker later sees the entry:
        # in its state, or, when its join was read before the track, in a diff
        deadline = time.monotonic() + 60
        while True:
            try:
                k = connect_to(c, pb)
                break
            except (ConnectionResetError, BrokenPipeError):
                # until the ended worker's process is gone, the port may still
                # hand it a connection, which its exit resets
                assert time.monotonic() < deadline
                await asyncio.sleep(0.2)
        fresh = await upgrade(c, k)
        await fresh.join("realtime:yard", {"presence": {"key": "fresh"}})
        state = (await fresh.expect("presence_state"))["payload"]
        while "tracker" not in state:
            state = (await fresh.expect("presence_diff"))["payload"]["joins"]
        assert state["tracker"]["metas"][0]["at"] == 7
        for cl in (b, fresh):
            await cl.close()
    run(go())
