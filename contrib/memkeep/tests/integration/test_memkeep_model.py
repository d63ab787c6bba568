"""A seeded random script of cache writes, reads, savepoints, rollbacks and
commits, replayed in the same transactions against an unlogged table: what
each read sees, and what every key holds after each transaction ends, must
agree. The cache is large enough that nothing is evicted."""
import random

import pytest

from pgcluster import Cluster

KEYS = [f"k{i}" for i in range(8)]


@pytest.fixture(scope="module")
def mk(stage):
    c = Cluster(stage, preload=("memkeep",)).init().start()
    c.sql("CREATE EXTENSION memkeep")
    c.sql("CREATE UNLOGGED TABLE model (k text PRIMARY KEY, v text NOT NULL, permanent bool NOT NULL)")
    yield c
    c.destroy()


def q(cur, sql, params=None):
    cur.execute(sql, params)
    return cur.fetchone()[0] if cur.description else None


def whole_state(cur):
    cache = {}
    for k in KEYS:
        cur.execute("SELECT cache_get_text(%s), cache_ttl(%s)::text = 'infinity'", (k, k))
        v, perm = cur.fetchone()
        if v is not None:
            cache[k] = (v, perm)
    cur.execute("SELECT k, v, permanent FROM model")
    return cache, {k: (v, p) for k, v, p in cur.fetchall()}


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_cache_follows_the_table(mk, seed):
    rnd = random.Random(seed)
    conn = mk.connect(autocommit=False)
    cur = conn.cursor()
    q(cur, "SELECT cache_flush()")
    q(cur, "DELETE FROM model")
    conn.commit()
    savepoints = []
    log = []
    for step in range(600):
        op = rnd.choices(["set", "delete", "expire", "flush", "get", "savepoint",
                          "rollback_to", "release", "commit", "rollback"],
                         [30, 10, 8, 2, 25, 6, 5, 3, 6, 3])[0]
        k = rnd.choice(KEYS)
        log.append((op, k))
        where = f"seed {seed} step {step}: {log[-12:]}"
        if op == "set":
            v = f"v{step}" * rnd.randint(0, 3)
            ttl = rnd.choice([None, "1 hour"])
            q(cur, "SELECT cache_set_text(%s, %s, %s::interval)", (k, v, ttl))
            q(cur, "INSERT INTO model VALUES (%s, %s, %s) ON CONFLICT (k) DO UPDATE "
                   "SET v = excluded.v, permanent = excluded.permanent", (k, v, ttl is None))
        elif op == "delete":
            got = q(cur, "SELECT cache_delete(%s)", (k,))
            cur.execute("DELETE FROM model WHERE k = %s RETURNING k", (k,))
            assert got == (cur.rowcount == 1), where
        elif op == "expire":
            ttl = rnd.choice([None, "1 hour"])
            got = q(cur, "SELECT cache_expire(%s, %s::interval)", (k, ttl))
            cur.execute("UPDATE model SET permanent = %s WHERE k = %s", (ttl is None, k))
            assert got == (cur.rowcount == 1), where
        elif op == "flush":
            q(cur, "SELECT cache_flush()")
            q(cur, "DELETE FROM model")
        elif op == "get":
            got = q(cur, "SELECT cache_get_text(%s)", (k,))
            cur.execute("SELECT v FROM model WHERE k = %s", (k,))
            row = cur.fetchone()
            assert got == (row[0] if row else None), where
        elif op == "savepoint":
            name = f"s{step}"
            q(cur, f"SAVEPOINT {name}")
            savepoints.append(name)
        elif op in ("rollback_to", "release") and savepoints:
            i = rnd.randrange(len(savepoints))
            name = savepoints[i]
            if op == "rollback_to":
                q(cur, f"ROLLBACK TO SAVEPOINT {name}")
                del savepoints[i + 1:]
            else:
                q(cur, f"RELEASE SAVEPOINT {name}")
                del savepoints[i:]
        elif op in ("commit", "rollback"):
            conn.commit() if op == "commit" else conn.rollback()
            savepoints = []
            cache, model = whole_state(cur)
            conn.commit()
            assert cache == model, where
    conn.commit()
    cache, model = whole_state(cur)
    assert cache == model
    conn.close()
