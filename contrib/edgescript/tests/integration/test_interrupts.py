"""A script whose time limit has passed, or whose statement is cancelled or
whose backend is terminated, stops for good: nothing it catches or builds
(a promise executor, a microtask, an async function, a generator) may turn
the stop into an ordinary rejection and carry on."""
import threading

import psycopg2
import pytest

from waiting import wait_until

# bodies that never end unless the stop propagates through what absorbs it
SPINNERS = [
    ("promise executor", "while (true) { new Promise(() => { while (true) {} }); }"),
    ("executor catching", "while (true) { try { new Promise(() => { while (true) {} }); } "
                          "catch (e) {} finally { continue; } }"),
    ("microtasks", "Promise.resolve().then(function spin() { Promise.resolve().then(spin); "
                   "while (true) {} }); await new Promise(() => {});"),
    ("async function", "async function spin() { while (true) {} } while (true) { spin(); }"),
    ("async generator", "async function* g() { while (true) {} } while (true) { g().next(); }"),
    ("generator", "function* g() { while (true) { try { yield; } catch (e) {} } } "
                  "while (true) { try { const it = g(); it.next(); "
                  "for (;;) it.throw(new Error()); } catch (e) {} }"),
]

STOPS = ["time_limit", "cancel", "terminate"]


def run_stopped(cluster, body, stop):
    """Runs body in a backend of its own, stops it the given way and
    returns the error the caller saw, or None when it did not stop."""
    conn = cluster.connect()
    cur = conn.cursor()
    name = "spin_%d" % abs(hash((body, stop)))
    cur.execute(f"CREATE OR REPLACE FUNCTION {name}() RETURNS int LANGUAGE js AS %s", (body,))
    cur.execute("SELECT pg_backend_pid()")
    pid = cur.fetchone()[0]
    cur.execute("SET edgescript.time_limit = %s", ("300" if stop == "time_limit" else "0",))
    seen = []

    def call():
        try:
            cur.execute(f"SELECT {name}()")
            seen.append(("returned", None))
        except psycopg2.Error as e:
            seen.append((e.pgcode, str(e)))

    t = threading.Thread(target=call, daemon=True)
    t.start()
    if stop != "time_limit":
        # a cancel that reaches the backend before the statement does is
        # dropped (it is still reading its command) and the script would spin
        # on unstopped: stop it only once it has been running a while
        wait_until(lambda: cluster.sql(
            "SELECT 1 FROM pg_stat_activity WHERE pid = %s AND state = 'active' "
            "AND clock_timestamp() - query_start > interval '300 milliseconds'", (pid,)),
            what="the script running")
        fn = "pg_cancel_backend" if stop == "cancel" else "pg_terminate_backend"
        cluster.sql(f"SELECT {fn}({pid})")
    t.join(60)
    if not seen:
        # left spinning for the cluster's immediate shutdown
        return None
    conn.close()
    return seen[0]


@pytest.fixture(scope="module")
def spin_cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION edgescript")
    yield c
    c.destroy()


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("body", [s[1] for s in SPINNERS], ids=[s[0] for s in SPINNERS])
def test_a_stopped_script_stays_stopped(spin_cluster, body, stop):
    got = run_stopped(spin_cluster, body, stop)
    assert got is not None, "the script survived its stop"
    if stop == "terminate":
        assert got[0] in ("57P01", None), got
    else:
        assert got[0] == "57014", got
