"""throttlekit's rate limits on a preloaded server (token bucket, sliding
window, a full key table, concurrent admission) and its session store."""
import threading
import time

import psycopg2
import pytest

from pgcluster import Cluster


@pytest.fixture(scope="module")
def tk(stage):
    c = Cluster(stage, preload=("throttlekit",), conf={"throttlekit.max_entries": 100}).init().start()
    c.sql("CREATE EXTENSION throttlekit")
    yield c
    c.destroy()


def one(c, q, params=None):
    return c.sql(q, params)[0][0]


def checks(c, key, n, *args):
    return [r[0] for r in c.sql("SELECT ratelimit_check(%s, %s, %s, %s::interval) "
                                "FROM generate_series(1, %s)", (key, *args, n))]


def test_token_bucket(tk):
    assert checks(tk, "b3", 4, 3, 1.0, "1 second") == [True, True, True, False]
    time.sleep(1.1)
    assert checks(tk, "b3", 1, 3, 1.0, "1 second") == [True]
    # a long pause never lifts the bucket above its capacity
    assert checks(tk, "b5", 2, 5, 1000.0, "1 millisecond") == [True, True]
    time.sleep(0.05)
    assert one(tk, "SELECT ratelimit_remaining('b5')") == 5
    assert one(tk, "SELECT tokens FROM ratelimit_stats() WHERE key = 'b5'") <= 5.0
    # fresh bucket of 5 after two checks: 3 left; unknown key: 0
    assert checks(tk, "r5", 2, 5, 0.0, "1 hour") == [True, True]
    assert one(tk, "SELECT ratelimit_remaining('r5')") == 3
    assert one(tk, "SELECT ratelimit_remaining('never-checked')") == 0
    # a zero or negative interval never refills, until a reset
    for iv in ["0", "-1 second"]:
        key = f"z{iv}"
        assert checks(tk, key, 3, 2, 100.0, iv) == [True, True, False]
        tk.sql("SELECT ratelimit_reset(%s)", (key,))
        assert checks(tk, key, 1, 2, 100.0, iv) == [True]


def test_sliding_window(tk):
    # the window is clamped to 1 .. 60 seconds
    got = [r[0] for r in tk.sql("SELECT ratelimit_sliding_window('w2', 2, '10 seconds') "
                                "FROM generate_series(1, 3)")]
    assert got == [True, True, False]
    tk.sql("SELECT ratelimit_sliding_window('w90', 1, '1 minute 30 seconds')")
    # intervals beyond any sum of microseconds behave as very long ones
    assert checks(tk, "huge", 2, 1, 1.0, "infinity") == [True, False]
    assert one(tk, "SELECT ratelimit_sliding_window('huge-w', 1, '-infinity')") is True
    assert one(tk, "SELECT ratelimit_sliding_window('w90', 1, '1 minute 30 seconds')") is False
    assert one(tk, "SELECT ratelimit_sliding_window('w1', 1, '0 seconds')") is True
    time.sleep(1.05)
    # a window of 0 counts as 1 second: the last second has passed
    assert one(tk, "SELECT ratelimit_sliding_window('w1', 1, '0 seconds')") is True


@pytest.mark.parametrize("call,code", [
    ("ratelimit_check(repeat('k', 256), 1, 1, '1 s')", "54000"),
    ("ratelimit_remaining(repeat('k', 300))", "54000"),
    ("ratelimit_sliding_window(repeat('k', 256), 1, '1 s')", "54000"),
    ("ratelimit_check('k', 1, 'NaN', '1 s')", "22023"),
    ("ratelimit_check('k', 1, -1, '1 s')", "22023"),
    ("ratelimit_check('k', 0, 1, '1 s')", "22023"),
    ("ratelimit_check('k', -3, 1, '1 s')", "22023"),
    ("ratelimit_sliding_window('k', 0, '1 s')", "22023"),
], ids=["long-key", "long-key-remaining", "long-key-window", "nan-rate", "negative-rate",
        "zero-size", "negative-size", "zero-requests"])
def test_argument_errors(tk, call, code):
    with pytest.raises(psycopg2.Error) as e:
        tk.sql(f"SELECT {call}")
    assert e.value.pgcode == code


def test_keys_differing_after_255_bytes_are_not_one_key(tk):
    # a 255-byte key is its own key; anything longer is refused, not folded
    k = "p" * 255
    assert checks(tk, k, 2, 1, 0.0, "1 hour") == [True, False]
    with pytest.raises(psycopg2.Error):
        checks(tk, k + "x", 1, 1, 0.0, "1 hour")


def test_table_is_fixed_size(tk):
    tk.sql("SELECT ratelimit_reset_all()")
    # buckets of two refilled once an hour: each has one token left throughout
    tk.sql("SELECT ratelimit_check('fill' || i, 2, 1, '1 hour') FROM generate_series(1, 100) i")
    with pytest.raises(psycopg2.Error) as e:
        tk.sql("SELECT ratelimit_check('one-too-many', 1, 1, '1 s')")
    assert e.value.pgcode == "53200"
    # existing keys keep working, and a reset frees a place
    assert one(tk, "SELECT ratelimit_remaining('fill1')") == 1
    assert one(tk, "SELECT ratelimit_check('fill1', 2, 1, '1 hour')") is True
    assert one(tk, "SELECT ratelimit_remaining('fill1')") == 0
    tk.sql("SELECT ratelimit_reset('fill1')")
    assert one(tk, "SELECT ratelimit_check('one-too-many', 1, 1, '1 s')") is True
    tk.sql("SELECT ratelimit_reset_all()")
    assert one(tk, "SELECT count(*) FROM ratelimit_stats()") == 0


def test_concurrent_checks_admit_exactly_k(tk):
    k, clients, per_client = 37, 8, 10
    tk.sql("SELECT ratelimit_reset('shared')")
    admitted = []

    def client():
        conn = tk.connect()
        cur = conn.cursor()
        n = 0
        for _ in range(per_client):
            cur.execute("SELECT ratelimit_check('shared', %s, 0, '1 hour')", (k,))
            n += cur.fetchone()[0]
        admitted.append(n)
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(admitted) == k


def test_sessions(tk):
    tk.sql("SELECT session_set('s1', 'a', '{\"x\": 1}')")
    tk.sql("SELECT session_set('s1', %s, '[1, 2]', '1 hour')", ('q"uote\\',))
    tk.sql("SELECT session_set('s1', 'gone', '\"v\"', '1 millisecond')")
    tk.sql("SELECT session_set('s2', 'a', '2')")
    time.sleep(0.05)
    assert one(tk, "SELECT session_get('s1', 'a')") == {"x": 1}
    assert one(tk, "SELECT session_get('s1', 'gone')") is None
    assert one(tk, "SELECT session_get_all('s1')") == {"a": {"x": 1}, 'q"uote\\': [1, 2]}
    assert one(tk, "SELECT session_get_all('nobody')") == {}
    # touch brings expired rows back to life
    tk.sql("SELECT session_touch('s1')")
    assert one(tk, "SELECT session_get('s1', 'gone')") == "v"
    assert one(tk, "SELECT expires_at > now() + '23 hours' FROM throttlekit_sessions "
                   "WHERE session_id = 's1' AND key = 'a'") is True
    # overwrite replaces value and expiry
    tk.sql("SELECT session_set('s1', 'a', '3', '2 hours')")
    assert one(tk, "SELECT session_get('s1', 'a')") == 3
    tk.sql("SELECT session_delete('s1')")
    assert one(tk, "SELECT session_get_all('s1')") == {}
    assert one(tk, "SELECT session_get('s2', 'a')") == 2
    for call, code in [("session_set('s', 'k', '1', 'not an interval')", "22007"),
                       ("session_set(NULL, 'k', '1')", "22004"),
                       ("session_set('s', NULL, '1')", "22004"),
                       ("session_set('s', 'k', NULL)", "22004"),
                       ("session_touch(NULL)", "22004")]:
        with pytest.raises(psycopg2.Error) as e:
            tk.sql(f"SELECT {call}")
        assert e.value.pgcode == code, call


def test_session_store_in_its_own_schema(make_cluster):
    """The store's table is the extension's, wherever the extension lives and
    whatever the caller's search_path: a temporary table of the same name
    never receives the caller's sessions."""
    c = make_cluster()
    c.sql("CREATE SCHEMA tk")
    c.sql("CREATE EXTENSION throttlekit SCHEMA tk")
    conn = c.connect()
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE throttlekit_sessions (LIKE tk.throttlekit_sessions INCLUDING ALL)")
    for path in ["public", "pg_temp, public", "tk"]:
        cur.execute(f"SET search_path = {path}")
        cur.execute("SELECT tk.session_set('s', %s, '1')", (path,))
        cur.execute("SELECT tk.session_touch('s')")
        cur.execute("SELECT tk.session_get('s', %s), tk.session_get_all('s') ? %s", (path, path))
        assert cur.fetchone() == (1, True), path
    cur.execute("SELECT count(*) FROM pg_temp.throttlekit_sessions")
    assert cur.fetchone()[0] == 0
    cur.execute("SELECT tk.session_delete('s')")
    cur.execute("SELECT count(*) FROM tk.throttlekit_sessions")
    assert cur.fetchone()[0] == 0
    conn.close()
