"""Crash safety: a backend killed with SIGKILL while loading or updating
makes the server recover from WAL; every committed row is there afterwards
and nothing of the killed or aborted transactions is."""
import os
import signal
import threading
import time

import psycopg2
import pytest


@pytest.fixture
def durable(make_cluster):
    c = make_cluster(conf={"synchronous_commit": "on", "restart_after_crash": "on"})
    c.sql("CREATE EXTENSION stripestore")
    return c


def wait_ready(cluster):
    import psycopg2
    for _ in range(600):
        try:
            cluster.sql("SELECT 1")
            return
        except psycopg2.OperationalError:
            time.sleep(0.1)
    raise AssertionError("server did not come back")


def test_kill_during_load(durable):
    c = durable
    c.sql("CREATE TABLE k (batch int, i int, pad text) USING columnar")
    c.sql("SELECT stripestore_set_options('k', stripe_row_limit => 5000, chunk_group_row_limit => 1000)")
    committed = []
    loader = c.connect(autocommit=False)
    pid = loader.info.backend_pid
    cur = loader.cursor()
    for b in range(5):
        cur.execute("INSERT INTO k SELECT %s, g, repeat('p', g %% 50) FROM generate_series(1, 7000) g", (b,))
        loader.commit()
        committed.append(b)
    # a large load in flight: stripes written, not committed
    done = threading.Event()
    outcome = []

    def big_load():
        try:
            cur.execute("INSERT INTO k SELECT 99, g, md5(g::text) FROM generate_series(1, 3000000) g")
            outcome.append("finished")
        except psycopg2.OperationalError:
            outcome.append("connection lost")
        except Exception as e:
            outcome.append(repr(e))
        done.set()

    before = c.sql("SELECT pg_relation_size('k')")[0][0]
    t = threading.Thread(target=big_load)
    t.start()
    # stripes of the load in flight are on disk once the relation has grown
    grown = False
    deadline = time.monotonic() + 60
    while not grown and not done.is_set() and time.monotonic() < deadline:
        grown = c.sql("SELECT pg_relation_size('k')")[0][0] > before + 2 * 2**20
        if not grown:
            time.sleep(0.05)
    assert grown and not done.is_set(), f"the kill must land while the load writes: {outcome}"
    os.kill(pid, signal.SIGKILL)
    t.join()
    assert outcome == ["connection lost"]
    wait_ready(c)
    rows = c.sql("SELECT batch, count(*), sum(i) FROM k GROUP BY batch ORDER BY batch")
    assert rows == [(b, 7000, 7000 * 7001 // 2) for b in committed]
    # the table takes new rows and its reservations moved past the lost ones
    c.sql("INSERT INTO k VALUES (7, 1, 'after')")
    assert c.sql("SELECT count(*) FROM k WHERE batch = 7") == [(1,)]
    c.sql("VACUUM k")
    assert c.sql("SELECT count(*) FROM k") == [(5 * 7000 + 1,)]


def test_kill_during_updates(durable):
    c = durable
    c.sql("CREATE TABLE u (id int PRIMARY KEY, v int) USING columnar")
    c.sql("INSERT INTO u SELECT g, 0 FROM generate_series(1, 20000) g")
    w = c.connect(autocommit=False)
    pid = w.info.backend_pid
    cur = w.cursor()
    cur.execute("UPDATE u SET v = 1 WHERE id % 2 = 0")
    cur.execute("DELETE FROM u WHERE id % 5 = 0")
    w.commit()
    cur.execute("UPDATE u SET v = 2 WHERE id % 3 = 0")
    cur.execute("DELETE FROM u WHERE id < 1000")
    # the open transaction dies with the server
    os.kill(pid, signal.SIGKILL)
    wait_ready(c)
    got = c.sql("SELECT count(*), sum(v), min(id) FROM u")
    expect_ids = [i for i in range(1, 20001) if i % 5 != 0]
    assert got == [(len(expect_ids), sum(1 for i in expect_ids if i % 2 == 0), 1)]
    assert c.sql("SET enable_seqscan = off; SET stripestore.enable_custom_scan = off; "
                 "SELECT v FROM u WHERE id = 4") == [(1,)]
    assert c.sql("SET enable_seqscan = off; SET stripestore.enable_custom_scan = off; "
                 "SELECT count(*) FROM u WHERE id = 10") == [(0,)]
