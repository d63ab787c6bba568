"""memkeep's SQL functions on a preloaded server: values, keys and TTLs,
writes held back until commit, the add/incr counters, and the refusal to
work without preloading."""
import time

import psycopg2
import pytest

from pgcluster import Cluster


@pytest.fixture(scope="module")
def mk(stage):
    c = Cluster(stage, preload=("memkeep",), conf={"max_prepared_transactions": 2}).init().start()
    c.sql("CREATE EXTENSION memkeep")
    yield c
    c.destroy()


def one(c, q, params=None):
    return c.sql(q, params)[0][0]


def sqlstate(c, q, params=None):
    with pytest.raises(psycopg2.Error) as e:
        c.sql(q, params)
    return e.value.pgcode


def test_values_round_trip(mk):
    mk.sql("SELECT cache_set('j', '{\"b\": [1, 2], \"a\": null}')")
    assert one(mk, "SELECT cache_get('j')") == {"a": None, "b": [1, 2]}
    assert one(mk, "SELECT cache_get_text('j')") == '{"a": null, "b": [1, 2]}'
    mk.sql("SELECT cache_set_text('empty', '')")
    assert one(mk, "SELECT cache_get_text('empty')") == ""
    assert one(mk, "SELECT cache_get_text('nobody')") is None
    # a text value that is not JSON fails when read as jsonb
    mk.sql("SELECT cache_set_text('word', 'plain words')")
    assert sqlstate(mk, "SELECT cache_get('word')") == "22P02"
    # storing under an existing key replaces the value
    mk.sql("SELECT cache_set_text('word', 'other')")
    assert one(mk, "SELECT cache_get_text('word')") == "other"
    # a value stored without a lifetime never expires
    assert one(mk, "SELECT cache_ttl('word')::text") == "infinity"


def test_size_limits(mk):
    # max_memory 32 MB: the largest value is a quarter of it
    mk.sql("SELECT cache_set_text('big', repeat('x', 8388608))")
    assert one(mk, "SELECT length(cache_get_text('big'))") == 8388608
    assert sqlstate(mk, "SELECT cache_set_text('big', repeat('x', 8388609))") == "54000"
    assert sqlstate(mk, "SELECT cache_add('big2', repeat('x', 8388609))") == "54000"
    mk.sql("SELECT cache_delete('big')")


@pytest.mark.parametrize("call,code", [
    ("cache_set_text('', 'v')", "22023"),
    ("cache_set_text(repeat('k', 256), 'v')", "54000"),
    ("cache_get_text(repeat('k', 256))", "54000"),
    ("cache_set_text('k', 'v', '0 seconds')", "22023"),
    ("cache_set_text('k', 'v', '-1 second')", "22023"),
    ("cache_set_text('k', 'v', 'infinity')", "22023"),
    ("cache_set_text(NULL, 'v')", "22004"),
    ("cache_set('k', NULL)", "22004"),
    ("cache_add('k', NULL)", "22004"),
], ids=["empty-key", "long-key", "long-key-read", "zero-ttl", "negative-ttl", "infinite-ttl",
        "null-key", "null-value", "add-null"])
def test_argument_errors(mk, call, code):
    assert sqlstate(mk, f"SELECT {call}") == code


def test_key_of_255_bytes(mk):
    mk.sql("SELECT cache_set_text(repeat('é', 127) || 'x', 'v')")  # 255 bytes
    assert one(mk, "SELECT cache_get_text(repeat('é', 127) || 'x')") == "v"


def test_ttl_and_expiry(mk):
    mk.sql("SELECT cache_set_text('short', 'v', '150 milliseconds')")
    mk.sql("SELECT cache_set_text('long', 'v', '1 hour')")
    left = one(mk, "SELECT extract(epoch FROM cache_ttl('long'))")
    assert 3500 < left <= 3600
    assert one(mk, "SELECT cache_ttl('long')::text").count("day") == 0
    time.sleep(0.3)
    assert one(mk, "SELECT cache_get_text('short')") is None
    assert one(mk, "SELECT cache_ttl('short')") is None
    assert "short" not in [r[0] for r in mk.sql("SELECT cache_keys()")]
    # expire of an expired key is false; cache_add replaces an expired key
    assert one(mk, "SELECT cache_expire('short', '1 hour')") is False
    assert one(mk, "SELECT cache_add('short', 'again')") is True
    # a NULL ttl makes a key permanent
    assert one(mk, "SELECT cache_expire('long', NULL)") is True
    assert one(mk, "SELECT cache_ttl('long')::text") == "infinity"
    assert one(mk, "SELECT cache_expire(NULL, '1 hour')") is None
    # purge removes expired items and counts them
    mk.sql("SELECT cache_set_text('p1', 'v', '1 millisecond'), cache_set_text('p2', 'v', '1 millisecond')")
    time.sleep(0.05)
    before = one(mk, "SELECT expired FROM cache_stats()")
    assert one(mk, "SELECT cache_purge_expired()") >= 2
    assert one(mk, "SELECT expired FROM cache_stats()") >= before + 2


def test_writes_apply_at_commit(mk):
    a = mk.connect(autocommit=False)
    b = mk.connect()
    ca, cb = a.cursor(), b.cursor()

    def get(cur, k):
        cur.execute("SELECT cache_get_text(%s)", (k,))
        return cur.fetchone()[0]

    ca.execute("SELECT cache_set_text('tx', 'new')")
    assert get(ca, "tx") == "new"
    assert get(cb, "tx") is None
    a.commit()
    assert get(cb, "tx") == "new"

    ca.execute("SELECT cache_set_text('tx', 'rolled back')")
    a.rollback()
    assert get(cb, "tx") == "new"

    # a savepoint rolled back takes its set with it; a flush in one no longer
    # hides the older keys
    ca.execute("SAVEPOINT s1")
    ca.execute("SELECT cache_set_text('tx', 'in savepoint')")
    ca.execute("SELECT cache_flush()")
    assert get(ca, "tx") is None
    ca.execute("ROLLBACK TO SAVEPOINT s1")
    assert get(ca, "tx") == "new"
    # a released savepoint hands its writes to the parent
    ca.execute("SAVEPOINT s2")
    ca.execute("SELECT cache_set_text('only-queued', 'q')")
    ca.execute("RELEASE SAVEPOINT s2")
    ca.execute("SELECT cache_delete('only-queued')")
    assert ca.fetchone()[0] is True
    ca.execute("SELECT cache_set_text('only-queued', 'q2')")
    ca.execute("SELECT cache_expire('only-queued', '1 hour')")
    a.commit()
    assert get(cb, "only-queued") == "q2"
    cb.execute("SELECT extract(epoch FROM cache_ttl('only-queued'))")
    assert 3500 < cb.fetchone()[0] <= 3600

    # immediate mode
    ca.execute("SET memkeep.transactional = off")
    ca.execute("SELECT cache_set_text('now', 'x')")
    assert get(cb, "now") == "x"
    a.rollback()
    assert get(cb, "now") == "x"
    a.close()
    b.close()


def test_add_and_incr(mk):
    mk.sql("SELECT cache_delete('ctr'), cache_delete('add1')")
    assert one(mk, "SELECT cache_incr('ctr')") == 1
    mk.sql("SELECT cache_set_text('ctr', '41')")
    assert one(mk, "SELECT cache_incr('ctr', NULL)") == 42
    assert one(mk, "SELECT cache_incr('ctr', -50)") == -8
    assert one(mk, "SELECT cache_incr(NULL)") is None
    for bad in ["word", "", "1" * 32, "12x", " "]:
        mk.sql("SELECT cache_set_text('bad', %s)", (bad,))
        assert sqlstate(mk, "SELECT cache_incr('bad')") == "22P02", bad
    mk.sql("SELECT cache_set_text('bad', '  +7')")
    assert one(mk, "SELECT cache_incr('bad')") == 8
    mk.sql("SELECT cache_set_text('max', '9223372036854775807')")
    assert sqlstate(mk, "SELECT cache_incr('max')") == "22003"
    # a live key keeps its own expiry; an absent one takes the ttl
    mk.sql("SELECT cache_set_text('kept', '1')")
    mk.sql("SELECT cache_incr('kept', 1, '1 minute')")
    assert one(mk, "SELECT cache_ttl('kept')::text") == "infinity"
    mk.sql("SELECT cache_incr('fresh', 5, '1 minute')")
    assert one(mk, "SELECT cache_ttl('fresh')::text") != "infinity"

    assert one(mk, "SELECT cache_add('add1', 'a')") is True
    assert one(mk, "SELECT cache_add('add1', 'b')") is False
    conn = mk.connect(autocommit=False)
    cur = conn.cursor()
    # a queued delete is not consulted by add; a queued set is
    cur.execute("SELECT cache_delete('add1'), cache_add('add1', 'c')")
    assert cur.fetchone() == (True, False)
    cur.execute("SELECT cache_set_text('add2', 'queued'), cache_add('add2', 'x')")
    assert cur.fetchone()[1] is False
    # add and incr act at once: a rollback does not undo them
    cur.execute("SELECT cache_add('add3', 'x'), cache_incr('ctr2')")
    conn.rollback()
    conn.close()
    assert one(mk, "SELECT cache_get_text('add3')") == "x"
    assert one(mk, "SELECT cache_get_text('ctr2')") == "1"


# (committed before, statements of one transaction with the increments'
# answers, the value after commit): an increment of a key this transaction
# wrote goes on from the queued write and lands at commit with it
QUEUED_INCR = [
    ("queued set", None,
     [("cache_set_text('q', '5')", None), ("cache_incr('q')", 6)], "6"),
    ("two increments of a queued set", "7",
     [("cache_set_text('q', '5')", None), ("cache_incr('q', 10)", 15),
      ("cache_incr('q', 10)", 25)], "25"),
    ("queued delete", "100",
     [("cache_delete('q')", None), ("cache_incr('q')", 1)], "1"),
    ("queued flush", "100",
     [("cache_flush()", None), ("cache_incr('q', 3)", 3)], "3"),
    ("queued jsonb number", None,
     [("cache_set('q', '12'::jsonb)", None), ("cache_incr('q', -2)", 10)], "10"),
    ("nothing queued for the key", "40",
     [("cache_set_text('other', '5')", None), ("cache_incr('q', 2)", 42)], "42"),
]


@pytest.mark.parametrize("before, steps, after", [c[1:] for c in QUEUED_INCR],
                         ids=[c[0] for c in QUEUED_INCR])
def test_incr_follows_this_transactions_queued_write(mk, before, steps, after):
    mk.sql("SELECT cache_delete('q'), cache_delete('other')")
    if before is not None:
        mk.sql("SELECT cache_set_text('q', %s)", (before,))
    conn = mk.connect(autocommit=False)
    cur = conn.cursor()
    for call, answer in steps:
        cur.execute(f"SELECT {call}")
        if answer is not None:
            assert cur.fetchone()[0] == answer, call
    conn.commit()
    conn.close()
    assert one(mk, "SELECT cache_get_text('q')") == after


def test_incr_of_a_queued_write_is_undone_with_it(mk):
    mk.sql("SELECT cache_set_text('u', '1')")
    conn = mk.connect(autocommit=False)
    cur = conn.cursor()
    cur.execute("SELECT cache_set_text('u', '5', '1 hour')")
    cur.execute("SAVEPOINT s")
    cur.execute("SELECT cache_incr('u'), cache_get_text('u')")
    assert cur.fetchone() == (6, "6")
    cur.execute("ROLLBACK TO SAVEPOINT s")
    cur.execute("SELECT cache_get_text('u')")
    assert cur.fetchone()[0] == "5"
    cur.execute("SELECT cache_incr('u', 2)")
    conn.commit()
    # the queued value's expiry goes with it
    assert one(mk, "SELECT cache_get_text('u')") == "7"
    assert one(mk, "SELECT cache_ttl('u') < '1 hour'")
    cur.execute("SELECT cache_set_text('u', 'word')")
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT cache_incr('u')")
    assert e.value.pgcode == "22P02"
    conn.rollback()
    cur.execute("SELECT cache_incr('u'), cache_incr('w')")
    conn.rollback()
    conn.close()
    # with nothing queued for the key the increment acts at once
    assert one(mk, "SELECT cache_get_text('u')") == "8"


def test_huge_ttl_saturates(mk):
    for call in ["cache_set_text('huge', 'v', '100000000 years')",
                 "cache_expire('huge', '178000000 years')",
                 "cache_incr('huge-n', 1, '100000000 years 2000000000 days')",
                 "cache_set_text('huge-t', 'v', interval '9223372036854775807 microseconds')"]:
        mk.sql(f"SELECT {call}")
    for k in ["huge", "huge-n", "huge-t"]:
        assert one(mk, "SELECT cache_ttl(%s) > interval '290000 years'", (k,)), k
    assert one(mk, "SELECT cache_get_text('huge')") == "v"
    # a TTL that is not positive stays refused however large
    for ttl in ["-100000000 years", "100000000 years -2000000000 months"]:
        assert sqlstate(mk, "SELECT cache_set_text('huge', 'v', %s::interval)", (ttl,)) == "22023"


def test_prepare_transaction(mk):
    conn = mk.connect()
    cur = conn.cursor()
    cur.execute("BEGIN")
    cur.execute("SELECT cache_set_text('prep', 'x')")
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("PREPARE TRANSACTION 'p1'")
    assert e.value.pgcode == "0A000"
    cur.execute("ROLLBACK")
    cur.execute("BEGIN")
    cur.execute("SELECT cache_add('prep-add', 'x'), cache_incr('prep-ctr')")
    cur.execute("PREPARE TRANSACTION 'p2'")
    cur.execute("ROLLBACK PREPARED 'p2'")
    conn.close()
    assert one(mk, "SELECT cache_get_text('prep')") is None
    assert one(mk, "SELECT cache_get_text('prep-add')") == "x"


def test_keys_and_stats(mk):
    mk.sql("SELECT cache_set_text(k, 'v') FROM unnest(ARRAY['apple', 'avocado', 'Apricot', "
           "'banana', 'a%b', 'axb']) k")
    keys = {r[0] for r in mk.sql("SELECT cache_keys('a%')")}
    assert {"apple", "avocado", "a%b", "axb"} <= keys
    assert "Apricot" not in keys and "banana" not in keys
    assert [r[0] for r in mk.sql(r"SELECT cache_keys('a\%b')")] == ["a%b"]
    assert {"apple", "banana"} <= {r[0] for r in mk.sql("SELECT cache_keys(NULL)")}
    before = mk.sql("SELECT hits, misses FROM cache_stats()")[0]
    mk.sql("SELECT cache_get_text('apple'), cache_get_text('nope'), cache_ttl('apple'), "
           "cache_delete('nope')")
    after = mk.sql("SELECT hits, misses FROM cache_stats()")[0]
    assert (after[0] - before[0], after[1] - before[1]) == (1, 1)
    st = mk.sql("SELECT * FROM cache_stats()")[0]
    assert st[1] == 10000 and st[3] == 32 * 1024 * 1024


def test_flush_counts(mk):
    conn = mk.connect(autocommit=False)
    cur = conn.cursor()
    cur.execute("SELECT num_entries FROM cache_stats()")
    n = cur.fetchone()[0]
    cur.execute("SELECT cache_flush()")
    assert cur.fetchone()[0] == n
    cur.execute("SELECT cache_set_text('after-flush', 'x')")
    conn.commit()
    conn.close()
    assert [r[0] for r in mk.sql("SELECT cache_keys()")] == ["after-flush"]
    mk.sql("SET memkeep.transactional = off")  # a session setting of one connection: harmless
