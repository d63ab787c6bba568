"""memkeep on a small store (16 entries, 1 MB): SIEVE eviction order,
memory pressure, and eight concurrent sessions that must leave the table,
the queue and the totals agreeing."""
import random
import threading
import time

import psycopg2
import pytest

from pgcluster import Cluster


@pytest.fixture(scope="module")
def small(stage):
    c = Cluster(stage, preload=("memkeep",),
                conf={"memkeep.max_entries": 16, "memkeep.max_memory": "1MB"}).init().start()
    c.sql("CREATE EXTENSION memkeep")
    yield c
    c.destroy()


def keys(c):
    return sorted(r[0] for r in c.sql("SELECT cache_keys()"))


def stats(c):
    return c.sql("SELECT * FROM cache_stats()")[0]


def fill(conn, names, ttl=None):
    cur = conn.cursor()
    for n in names:  # one transaction each: the queue order is the store order
        cur.execute("SELECT cache_set_text(%s, 'v', %s::interval)", (n, ttl))


def test_sieve_order(small):
    conn = small.connect()
    cur = conn.cursor()
    cur.execute("SELECT cache_flush()")
    names = [f"k{i:02d}" for i in range(16)]
    fill(conn, names)
    ev = stats(small)[6]
    cur.execute("SELECT cache_get_text('k00')")          # visited: skipped once
    fill(conn, ["k16"])
    assert "k00" in keys(small) and "k01" not in keys(small)
    fill(conn, ["k17"])                                   # the hand moved on to k02
    assert "k02" not in keys(small)
    # every item visited: a whole turn clears the bits and evicts where it began
    for k in keys(small):
        cur.execute("SELECT cache_get_text(%s)", (k,))
    fill(conn, ["k18"])
    assert "k03" not in keys(small) and len(keys(small)) == 16
    assert stats(small)[6] == ev + 3
    # storing under an existing key: the new item is unvisited at the head
    fill(conn, ["k04"])
    assert len(keys(small)) == 16
    conn.close()


def test_expired_under_hand_counts_as_expired(small):
    conn = small.connect()
    cur = conn.cursor()
    cur.execute("SELECT cache_flush()")
    fill(conn, ["e00"], "200 milliseconds")
    cur.execute("SELECT cache_get_text('e00')")           # visited, then expires
    fill(conn, [f"e{i:02d}" for i in range(1, 16)])
    time.sleep(0.3)
    before = stats(small)
    fill(conn, ["e16"])
    after = stats(small)
    assert (after[7] - before[7], after[6] - before[6]) == (1, 0)
    cur.execute("SELECT cache_flush()")
    cur.execute("SELECT cache_flush()")
    assert cur.fetchone()[0] == 0
    conn.close()


def test_memory_pressure_evicts(small):
    conn = small.connect()
    cur = conn.cursor()
    cur.execute("SELECT cache_flush()")
    for i in range(12):
        cur.execute("SELECT cache_set_text(%s, repeat('x', 200000))", (f"m{i}",))
    st = stats(small)
    assert st[2] <= st[3] and st[0] < 12
    assert "m11" in keys(small)
    # one value at the largest size still fits after evicting everything else
    cur.execute("SELECT cache_set_text('huge', repeat('y', 262144))")
    assert "huge" in keys(small)
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT cache_set_text('huge', repeat('y', 262145))")
    assert e.value.pgcode == "54000"
    conn.close()


def test_concurrent_sessions_keep_invariants(small):
    small.sql("SELECT cache_flush()")
    errors = []

    def worker(seed):
        rnd = random.Random(seed)
        conn = small.connect(autocommit=False)
        cur = conn.cursor()
        try:
            for step in range(300):
                k = f"c{rnd.randrange(40)}"
                op = rnd.randrange(8)
                try:
                    if op <= 2:
                        cur.execute("SELECT cache_set_text(%s, repeat('v', %s))",
                                    (k, rnd.choice([0, 10, 5000, 60000])))
                    elif op == 3:
                        cur.execute("SELECT cache_delete(%s)", (k,))
                    elif op == 4:
                        cur.execute("SELECT cache_get_text(%s)", (k,))
                    elif op == 5:
                        cur.execute("SELECT cache_incr(%s)", (f"n{rnd.randrange(4)}",))
                    elif op == 6:
                        cur.execute("SELECT cache_add(%s, 'a')", (k,))
                    elif rnd.random() < 0.05:
                        cur.execute("SELECT cache_flush()")
                    else:
                        cur.execute("SELECT cache_expire(%s, '1 hour')", (k,))
                except psycopg2.Error as e:
                    if e.pgcode != "22P02":
                        raise
                    conn.rollback()
                    continue
                if rnd.random() < 0.3:
                    conn.commit() if rnd.random() < 0.8 else conn.rollback()
            conn.commit()
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))
        finally:
            conn.close()

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    st = stats(small)
    ks = keys(small)
    total = small.sql("SELECT coalesce(sum(octet_length(cache_get_text(k))), 0) "
                      "FROM cache_keys() k")[0][0]
    assert st[0] == len(ks) <= 16
    assert st[2] == total <= st[3]
    # still fully usable: emptied and filled to the brim
    conn = small.connect()
    conn.cursor().execute("SELECT cache_flush()")
    fill(conn, [f"z{i}" for i in range(16)])
    conn.close()
    assert keys(small) == sorted(f"z{i}" for i in range(16))
