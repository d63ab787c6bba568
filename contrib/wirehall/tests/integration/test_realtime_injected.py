"""Failures injected where the gateway worker otherwise fails only when it
runs out of memory: an error while the worker takes the backlog of
realtime.send() (before and while it holds the lock committing senders
take), between requests or inside one, must leave no lock held, so senders
still commit and the gateway serves again. Needs a server built with
injection points; skipped on one without them."""
import asyncio
import json
import threading
import time

import jwt
import psycopg2
import pytest
import websockets

from httpwire import Conn, gateway, still_open, worker_pid
from realtimewire import BINARY, PATH, TEXT, Client, Raw, frame, run
from pgcluster import missing_dependency

SECRET = "wirehall-injected-secret-0123456789abcdef"
BOUND = 60          # bound on a commit; a regression hangs for good
RESTART = 120       # the server restarts a failed gateway worker after 60 s


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.default_role": "anon", "wirehall.workers": 1,
                        "wirehall.realtime": True, "wirehall.jwt_secret": SECRET})
    try:
        have = {r[0] for r in c.sql("SELECT name FROM pg_available_extensions "
                                    "WHERE name IN ('realtimehall', 'injection_points')")}
        if "realtimehall" not in have:
            missing_dependency("the realtimehall extension is not built")
        if "injection_points" not in have:
            missing_dependency("the server has no injection_points module")
        c.sql("CREATE EXTENSION injection_points")
        try:
            c.sql("SELECT injection_points_attach('wirehall-probe', 'notice')")
            c.sql("SELECT injection_points_detach('wirehall-probe')")
        except psycopg2.Error:
            missing_dependency("the server is built without injection points")
        c.sql("CREATE EXTENSION wirehall")
        c.sql("CREATE EXTENSION realtimehall")
        # a stored broadcast named "echo" sends one from SQL in the storing
        # transaction: the worker's own commit then leaves it a backlog
        c.sql("""
            CREATE FUNCTION echo_send() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
                SET search_path = pg_catalog AS $$
            BEGIN
                PERFORM realtime.send('{}'::jsonb, 'echoed', 'inj', false);
                RETURN NULL;
            END $$;
            CREATE TRIGGER echo AFTER INSERT ON realtime.messages FOR EACH ROW
                WHEN (NEW.event = 'echo') EXECUTE FUNCTION echo_send();""")
        yield c
    finally:
        c.destroy()


def send_committed(c, topic, event):
    """realtime.send() in a transaction of its own that must commit. A wait
    for a lock nobody releases cannot be cancelled, so the bound is the
    thread's as well as the statement's."""
    out = {}

    def go():
        try:
            conn = psycopg2.connect(c.dsn(), options="-c statement_timeout=%ds" % BOUND)
            try:
                with conn, conn.cursor() as cur:
                    cur.execute("SELECT realtime.send('{}', %s, %s, false)", (event, topic))
                out["ok"] = True
            finally:
                conn.close()
        except Exception as e:      # noqa: BLE001 - shown by the assertion below
            out["error"] = e

    t = threading.Thread(target=go, daemon=True)
    t.start()
    t.join(BOUND + 10)
    assert not t.is_alive(), f"realtime.send() of {event!r} never committed"
    assert out.get("ok"), out.get("error")


def failures_at(c, point):
    return c.log_text().count(f"wirehall ERROR:  error triggered for injection point {point}")


def wait_failure(c, point, before):
    """Until the worker has failed at point once more than before."""
    deadline = time.monotonic() + BOUND
    while failures_at(c, point) <= before:
        assert time.monotonic() < deadline, f"the worker never failed at {point}"
        time.sleep(0.1)


async def joined(c, topic):
    """A client on the channel, once the gateway takes connections again."""
    deadline = time.monotonic() + RESTART
    while True:
        try:
            cl = await Client.open(c)
            if (await cl.join(f"realtime:{topic}", {}))["status"] == "ok":
                return cl
        except (OSError, websockets.exceptions.InvalidHandshake,
                websockets.exceptions.ConnectionClosed, asyncio.TimeoutError):
            pass
        assert time.monotonic() < deadline, "the gateway did not serve again"
        await asyncio.sleep(0.2)


# The copy is allocated before the lock is taken; the second point fails
# while it is held.
POINTS = ["wirehall-realtime-drain-copy", "wirehall-realtime-drain-locked"]


def test_error_taking_the_send_backlog_leaves_no_lock_held(gw):
    async def provoke(point):
        a = await joined(gw, "inj")
        before = failures_at(gw, point)
        gw.sql("SELECT injection_points_attach(%s, 'error')", (point,))
        try:
            send_committed(gw, "inj", "failing")
            wait_failure(gw, point, before)
            # senders while the worker fails and recovers commit all the same
            for i in range(3):
                send_committed(gw, "inj", f"meanwhile-{i}")
        finally:
            gw.sql("SELECT injection_points_detach(%s)", (point,))
            await a.close()

    async def go():
        for point in POINTS[:-1]:
            await provoke(point)
            # a fresh worker for the next point without waiting out the
            # server's restart delay; the last point waits for it
            gw.restart()
        await provoke(POINTS[-1])
        # the gateway answers HTTP and delivers what is sent from now on
        b = await joined(gw, "inj")
        conn = Conn(gw.http_port)
        assert still_open(conn)
        conn.close()
        send_committed(gw, "inj", "after")
        while (await b.expect("broadcast"))["payload"]["event"] != "after":
            pass
        await b.close()

    run(go())


def text_messages(ws):
    """The server's text frames, parsed, until it closes the connection."""
    while True:
        try:
            _, _, op, data = ws.read_frame()
        except (EOFError, ConnectionResetError):
            return
        if op != TEXT:
            return
        yield json.loads(data)


def test_error_taking_the_send_backlog_inside_a_request(gw):
    """The worker recovers in place from an error inside one connection's
    work: a lock it held then would stay held, and senders wait for good."""
    point = POINTS[-1]
    tok = jwt.encode({"role": "authenticated", "exp": int(time.time()) + 3600,
                      "realtime": {"read": ["log"], "write": ["log"]}}, SECRET, algorithm="HS256")
    ws = Raw(gw.http_port, path=PATH + "?vsn=2.0.0")
    ws.send(frame(TEXT, json.dumps(["1", "1", "realtime:log", "phx_join",
                                    {"config": {"private": True}, "access_token": tok}]).encode()))
    reply = next(m for m in text_messages(ws) if m[3] == "phx_reply")
    assert reply[4]["status"] == "ok", reply
    pid = worker_pid(gw)
    # a stored broadcast whose commit leaves a backlog, and in the same read
    # a join, which takes the backlog before answering
    t, e, meta = b"realtime:log", b"echo", json.dumps({"persist": True}).encode()
    push = bytes([3, 1, 1, len(t), len(e), len(meta), 1]) + b"1" + b"2" + t + e + meta + b"{}"
    join = json.dumps(["3", "3", "realtime:other", "phx_join", {"config": {}}]).encode()
    before = failures_at(gw, point)
    gw.sql("SELECT injection_points_attach(%s, 'error')", (point,))
    try:
        ws.send(frame(BINARY, push) + frame(TEXT, join))
        # the join failed and its connection is closed; the worker went on
        # in the same process
        assert all(m[3] != "phx_reply" or m[1] != "3" for m in text_messages(ws))
        wait_failure(gw, point, before)
        assert worker_pid(gw) == pid
    finally:
        gw.sql("SELECT injection_points_detach(%s)", (point,))
        ws.close()
    # committing a send takes the lock the failed join held
    for i in range(3):
        send_committed(gw, "inj", f"meanwhile-{i}")

    async def after():
        b = await joined(gw, "inj")
        send_committed(gw, "inj", "after")
        while (await b.expect("broadcast"))["payload"]["event"] != "after":
            pass
        await b.close()

    run(after())
    assert worker_pid(gw) == pid
