"""Several HTTP workers on one port: how many start, that connections spread
over them, that each has its own loop (a slow request holds only its own
worker), and that the others go on serving when one of them dies."""
import json
import os
import threading
import time

import pytest

from httpwire import NAP_FUNCTION, WHOAMI, Conn, Napping, worker_pids
from pgcluster import free_port

def gateway(make_cluster, **conf):
    port = free_port()
    settings = {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                "wirehall.default_role": "web", "wirehall.rpc_schemas": "public"}
    settings.update({"wirehall." + k: v for k, v in conf.items()})
    c = make_cluster(preload=("wirehall",), conf=settings)
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    c.sql("CREATE ROLE web")
    c.sql("CREATE FUNCTION whoami() RETURNS int LANGUAGE sql AS 'SELECT pg_backend_pid()'")
    c.sql(NAP_FUNCTION)
    return c


def whoami(conn):
    conn.send(WHOAMI)
    resp = conn.read_response()
    assert resp.status == 200, resp.body
    return json.loads(resp.body)


def conns_on_distinct_workers(port, want, tries=200):
    """Opens connections until want of them landed on different workers;
    returns {pid: conn} (the others are closed)."""
    found, extra = {}, []
    for _ in range(tries):
        k = Conn(port)
        pid = whoami(k)
        if pid in found:
            extra.append(k)
        else:
            found[pid] = k
        if len(found) == want:
            break
    for k in extra:
        k.close()
    assert len(found) == want, f"connections reached only {len(found)} workers"
    return found


@pytest.mark.parametrize("conf, expect, why", [
    ({"workers": 4, "realtime": False}, 4, None),
    ({"workers": 1, "realtime": False}, 1, None),
    # realtime channels are served by every worker
    ({"workers": 2, "realtime": True}, 2, None),
    # automatic: one per CPU, at most 8 and a quarter of max_worker_processes (32 here)
    ({"workers": 0, "realtime": False}, None, None),
])
def test_worker_count(make_cluster, conf, expect, why):
    c = gateway(make_cluster, **conf)
    if expect is None:
        expect = max(1, min(len(os.sched_getaffinity(0)), 8, 32 // 4))
    pids = worker_pids(c, expect)
    log = c.log_text()
    if why:
        assert "wirehall: starting one HTTP worker: " + why in log
    else:
        assert "starting one HTTP worker" not in log
    names = c.sql("SELECT backend_type FROM pg_stat_activity WHERE pid = ANY(%s)", (pids,))
    assert {n for (n,) in names} == {"wirehall"}
    if expect > 1:
        assert log.count("wirehall: background worker started") == expect
        assert "worker %d of %d" % (expect, expect) in log
        # the listening line comes once and tells the count
        assert log.count("server listening on") == 1
        assert "(%d workers)" % expect in log


def test_status_reports_the_count(make_cluster):
    c = gateway(make_cluster, workers=3, realtime=False)
    worker_pids(c, 3)
    c.sql("CREATE EXTENSION wirehall")
    assert c.sql("SELECT value FROM wirehall_status() WHERE name = 'workers'") == [("3",)]


def test_a_slow_request_holds_only_its_worker(make_cluster):
    c = gateway(make_cluster, workers=4, realtime=False)
    worker_pids(c, 4)
    byworker = conns_on_distinct_workers(c.http_port, 2)
    (slow_pid, slow), (fast_pid, fast) = byworker.items()
    napper = Napping(c, slow_pid, slow)
    # the other worker answers while the nap goes on
    for _ in range(20):
        assert whoami(fast) == fast_pid
    napper.release()
    for k in byworker.values():
        k.close()


def test_others_serve_on_when_a_worker_dies(make_cluster):
    c = gateway(make_cluster, workers=4, realtime=False)
    pids = worker_pids(c, 4)
    stop = threading.Event()
    results = []            # (when the attempt began, pid or None)

    def load():
        while not stop.is_set():
            # an attempt that began before the worker died may fail with it
            began = time.monotonic()
            try:
                k = Conn(c.http_port, timeout=5)
                try:
                    results.append((began, whoami(k)))
                finally:
                    k.close()
            except (OSError, EOFError, AssertionError):
                results.append((began, None))

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.5)
        victim = pids[1]
        c.sql("SELECT pg_terminate_backend(%s)", (victim,))
        c.wait_for_log(r"background worker \"wirehall\" \(PID %d\) exited" % victim)
        killed_at = time.monotonic()
        time.sleep(1.5)
    finally:
        stop.set()
        for t in threads:
            t.join()
    after = [pid for at, pid in results if at > killed_at]
    assert after, "no request was answered after the worker died"
    # every request once the dead worker's socket was gone reached a live worker
    assert None not in after
    assert victim not in after
    assert set(after) <= set(pids) - {victim}
    # the survivors are untouched: same processes, still serving
    assert set(worker_pids(c, 3)) == set(pids) - {victim}


def test_realtime_switched_on_later_is_served_by_every_worker(make_cluster):
    """Realtime switched on by a reload while several workers serve: each
    of them upgrades to channels (which reach each other over the bus)."""
    c = gateway(make_cluster, workers=2, realtime=False)
    pids = worker_pids(c, 2)
    c.set_conf({"wirehall.realtime": True})
    c.reload()
    upgrade = (b"GET /realtime/v1/websocket HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    seen = set()
    deadline = time.monotonic() + 30
    while seen != set(pids):
        assert time.monotonic() < deadline, f"reached only {seen}"
        k = Conn(c.http_port)
        pid = whoami(k)
        k.send(upgrade)
        r = k.read_response()
        k.close()
        if r.status == 404:         # this worker has not read the reload yet
            continue
        assert r.status == 101, r.body
        assert r.header("sec-websocket-accept") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
        seen.add(pid)
