"""The gateway's entry when preloaded: its workers (as many with realtime on
as without), the reserved prefix, and the storage collector's
cross-process claim."""
import threading

import psycopg2
import pytest

from pgcluster import free_port



def workers(c):
    return c.sql("SELECT application_name, backend_type, datname FROM pg_stat_activity "
                 "WHERE backend_type = 'wirehall'")


def wait_for_worker(c, timeout=30):
    """The worker's rows once it has connected to its database: it shows in
    pg_stat_activity a moment before its database does."""
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = workers(c)
        if rows and all(r[2] is not None for r in rows):
            return rows
        time.sleep(0.1)
    return []


def test_realtime_keeps_the_worker_count(make_cluster):
    import time
    c = make_cluster(preload=("wirehall",), conf={"wirehall.workers": 3,
                                                   "wirehall.realtime": True,
                                                   "wirehall.port": free_port(),
                                                   "wirehall.listen_address": "127.0.0.1"})
    deadline = time.monotonic() + 30
    while len(rows := wait_for_worker(c)) < 3:
        assert time.monotonic() < deadline, rows
        time.sleep(0.1)
    assert len(rows) == 3
    assert {r[1:] for r in rows} == {("wirehall", "postgres")}
    assert "starting one HTTP worker" not in c.log_text()
    # the prefix is reserved once preloaded
    with pytest.raises(psycopg2.Error, match="invalid configuration parameter name"):
        c.sql("SET wirehall.no_such_setting = 'x'")
    # the setting is fixed at server start while preloaded
    assert c.sql("SELECT context FROM pg_settings WHERE name = 'wirehall.workers'") == [("postmaster",)]


def test_binary_upgrade_registers_no_worker(make_cluster):
    c = make_cluster(preload=("wirehall",), conf={"wirehall.port": free_port()}, start=False)
    c.start(server_options="-b")
    import time
    time.sleep(1.5)
    assert workers(c) == []


def test_worker_follows_reload_and_leaves_on_terminate(make_cluster):
    c = make_cluster(preload=("wirehall",), conf={"wirehall.listen_address": "127.0.0.1",
                                                   "wirehall.port": free_port()})
    assert wait_for_worker(c)
    c.set_conf({"wirehall.keepalive_timeout": 7})
    c.reload()
    c.wait_for_log(r"received SIGHUP")
    assert wait_for_worker(c), "the worker died on reload"
    pid = c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'wirehall'")[0][0]
    c.sql("SELECT pg_terminate_backend(%s)", (pid,))
    c.wait_for_log(r"background worker \"wirehall\" \(PID %d\) exited" % pid)


def claim(c, at, interval=3600):
    return c.sql("SELECT wirehall_test_gc_claim(%s::timestamptz, %s)", (at, interval))[0][0]


def test_gc_claim_is_won_once_per_interval(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION wirehall_test")
    # Two backends wait on one lock and claim together, on a segment that
    # nobody has created yet: exactly one wins.
    holder = c.connect()
    holder.cursor().execute("SELECT pg_advisory_lock(42)")
    results = []

    def contender():
        conn = c.connect()
        with conn.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock_shared(42), "
                        "wirehall_test_gc_claim('2030-01-01 00:00:00+00', 3600)")
            results.append(cur.fetchone()[1])
        conn.close()

    threads = [threading.Thread(target=contender) for _ in range(2)]
    for t in threads:
        t.start()
    import time
    # both claims must be waiting at once, or this shows nothing about a race
    waiting = 0
    deadline = time.monotonic() + 60
    while waiting < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
        waiting = c.sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")[0][0]
    assert waiting == 2, "the two claims never waited together"
    holder.cursor().execute("SELECT pg_advisory_unlock(42)")
    for t in threads:
        t.join()
    assert sorted(results) == [False, True]

    # the interval is measured from the last successful claim
    assert claim(c, "2030-01-01 00:59:59+00") is False
    assert claim(c, "2030-01-01 01:00:00+00") is True
    assert claim(c, "2030-01-01 01:00:00+00") is False
    assert claim(c, "2030-01-01 01:59:59+00") is False
    assert claim(c, "2030-01-01 02:00:00+00") is True


def test_gc_claim_function_is_not_shipped(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION wirehall")
    assert c.sql("SELECT count(*) FROM pg_proc WHERE proname LIKE '%gc_claim%'") == [(0,)]
