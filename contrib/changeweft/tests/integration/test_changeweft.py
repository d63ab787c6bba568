"""changeweft read through the server's SQL functions and a replication
connection, decoded by the test's own framing reader."""
import select
import time

import psycopg2
import psycopg2.errors
import psycopg2.extras
import pytest

from cdcframe import parse, rows

EPOCH_SHIFT = 946684800000000


def changes(c, slot, *opts):
    args = ", ".join(["%s"] * len(opts))
    q = "SELECT data FROM pg_logical_slot_get_binary_changes(%s, NULL, NULL" + \
        (", " + args if opts else "") + ")"
    return [bytes(r[0]) for r in c.sql(q, (slot,) + tuple(opts))]


def slot(c, name="s"):
    c.sql("SELECT pg_create_logical_replication_slot(%s, 'changeweft')", (name,))


def test_types_and_batch_cuts(cdc):
    cdc.sql("""CREATE TABLE t (i int4, b bigint, f4 real, f8 float8, ok bool, s text,
               raw bytea, ts timestamp, tz timestamptz, n numeric, sm int2, v vector)""")
    slot(cdc)
    cdc.sql("""INSERT INTO t VALUES
      (1, 10, 1.5, 2.25, true, 'a', '\\x00ff', '1970-01-01 00:00:01', '2000-01-01 00:00:00+00', 1.50, 7, '[1,2]'),
      (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (-3, 1099511627776, -0.5, 1e300, false, 'ünï', '', 'infinity', '-infinity', -2, -1, '[3,4]'),
      (4, 4, 4, 4, true, '', '\\x01', '2024-02-29 12:00:00', '1999-12-31 23:59:59.5+00', 0, 0, NULL),
      (5, 5, 5, 5, false, 'x', '\\x02', '1969-12-31 23:59:59', '1970-01-01 00:00:00+00', 1e20, 32767, '[5,6]')""")
    writes = changes(cdc, "s", "batch_size", "2")
    msgs = [parse(w) for w in writes]
    assert [[m[0] for m in w] for w in msgs] == [["schema", "batch"], ["batch"], ["batch"]]
    schema = msgs[0][0][1]
    assert [(c["name"], c["type"]) for c in schema] == [
        ("i", "int32"), ("b", "int64"), ("f4", "float32"), ("f8", "float64"), ("ok", "bool"),
        ("s", "utf8"), ("raw", "binary"), ("ts", "timestamp"), ("tz", "timestamp"),
        ("n", "utf8"), ("sm", "utf8"), ("v", "fsl_float32")]
    assert schema[-1]["list_size"] == 2
    got = [r for w in msgs for kind, m in w if kind == "batch" for r in rows(m)]
    assert got == [
        (1, 10, 1.5, 2.25, True, "a", b"\x00\xff", 1000000, EPOCH_SHIFT, "1.50", "7", [1.0, 2.0]),
        (None,) * 12,
        (-3, 1099511627776, -0.5, 1e300, False, "ünï", b"", 2**63 - 1, -2**63, "-2", "-1", [3.0, 4.0]),
        (4, 4, 4.0, 4.0, True, "", b"\x01", 1709208000000000, 946684799500000, "0", "0", None),
        (5, 5, 5.0, 5.0, False, "x", b"\x02", -1000000, 0, "100000000000000000000", "32767",
         [5.0, 6.0]),
    ]
    # every batch carries its vector list size, not only the first
    for w in msgs:
        for kind, m in w:
            if kind == "batch":
                assert m["cols"][-1]["list_size"] == 2


def test_relation_runs_updates_deletes(cdc):
    cdc.sql("CREATE TABLE a (id int PRIMARY KEY, v text); CREATE TABLE b (id int)")
    cdc.sql("INSERT INTO a VALUES (1, 'one'), (2, 'two')")
    slot(cdc)
    conn = cdc.connect(autocommit=False)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO a VALUES (3, 'three')")
        cur.execute("INSERT INTO b VALUES (30)")
        cur.execute("UPDATE a SET v = 'uno' WHERE id = 1")
        cur.execute("DELETE FROM a WHERE id = 2")
    conn.commit()
    conn.close()
    writes = [parse(w) for w in changes(cdc, "s")]
    flat = [m for w in writes for m in w]
    kinds = [k for k, _ in flat]
    assert kinds == ["schema", "batch", "schema", "batch", "schema", "batch"]
    assert rows(flat[1][1]) == [(3, "three")]
    assert rows(flat[3][1]) == [(30,)]
    # the delete sends the old row as the server supplies it (key only)
    assert rows(flat[5][1]) == [(1, "uno"), (2, None)]


def test_unchanged_toast_is_flagged_not_fatal(cdc):
    cdc.sql("CREATE TABLE big (id int PRIMARY KEY, n int, doc text)")
    cdc.sql("ALTER TABLE big ALTER COLUMN doc SET STORAGE EXTERNAL")
    cdc.sql("INSERT INTO big VALUES (1, 0, repeat('x', 100000))")
    slot(cdc)
    cdc.sql("UPDATE big SET n = 1 WHERE id = 1")
    cdc.sql("UPDATE big SET n = 2, doc = 'short' WHERE id = 1")
    writes = [parse(w) for w in changes(cdc, "s")]
    batches = [m for w in writes for k, m in w if k == "batch"]
    assert rows(batches[0]) == [(1, 1, "unchanged")]
    assert batches[0]["cols"][2]["unchanged"] == 1 and batches[0]["cols"][2]["nulls"] == 1
    assert rows(batches[1]) == [(1, 2, "short")]
    assert batches[1]["cols"][2]["unchanged"] == 0


def test_descriptor_and_dimension_changes_start_new_batches(cdc):
    cdc.sql("CREATE TABLE e (id int, v vector)")
    slot(cdc)
    conn = cdc.connect(autocommit=False)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO e VALUES (1, NULL), (2, '[1,2]'), (3, '[1,2,3]'), (4, NULL)")
        cur.execute("ALTER TABLE e ADD COLUMN note text DEFAULT 'd'")
        cur.execute("INSERT INTO e VALUES (5, '[9,9,9]', 'n')")
    conn.commit()
    conn.close()
    flat = [m for w in changes(cdc, "s") for m in parse(w)]
    assert [k for k, _ in flat] == ["schema", "batch", "schema", "batch", "schema", "batch"]
    assert flat[0][1][1]["list_size"] == 2
    # the NULL vector ahead of the first value still owns its two slots
    assert rows(flat[1][1]) == [(1, None), (2, [1.0, 2.0])]
    assert flat[2][1][1]["list_size"] == 3
    assert rows(flat[3][1]) == [(3, [1.0, 2.0, 3.0]), (4, None)]
    assert [c["name"] for c in flat[4][1]] == ["id", "v", "note"]
    assert rows(flat[5][1]) == [(5, [9.0, 9.0, 9.0], "n")]


def test_batch_cut_by_size_announces_a_new_dimension(cdc):
    cdc.sql("CREATE TABLE d (id int, v vector)")
    slot(cdc)
    cdc.sql("INSERT INTO d VALUES (1, '[1,2]'), (2, '[3,4]'), (3, NULL), (4, NULL), "
            "(5, '[1,2,3]'), (6, '[4,5,6]'), (7, '[7,8,9]')")
    writes = [parse(w) for w in changes(cdc, "s", "batch_size", "2")]
    # a batch without vector values needs no new schema; one of another
    # dimension does, although its relation did not change
    assert [[k for k, _ in w] for w in writes] == [
        ["schema", "batch"], ["batch"], ["schema", "batch"], ["batch"]]
    assert writes[0][0][1][1]["list_size"] == 2
    assert writes[2][0][1][1]["list_size"] == 3
    got = [r for w in writes for k, m in w if k == "batch" for r in rows(m)]
    assert got == [(1, [1.0, 2.0]), (2, [3.0, 4.0]), (3, None), (4, None),
                   (5, [1.0, 2.0, 3.0]), (6, [4.0, 5.0, 6.0]), (7, [7.0, 8.0, 9.0])]


@pytest.mark.parametrize("opts,msg", [
    (("batch-size", "0"), 'invalid value for option "batch-size": "0"'),
    (("size", "5"), 'option "size" = "5" is unknown'),
    (("batch_size", "abc"), 'invalid value for option "batch_size": "abc"'),
], ids=["zero", "unknown", "not-a-number"])
def test_bad_options(cdc, opts, msg):
    slot(cdc)
    with pytest.raises(psycopg2.Error) as e:
        changes(cdc, "s", *opts)
    assert e.value.pgcode == "22023" and msg in str(e.value)


def _stream(cdc, slot_name, want_rows, start_lsn=0):
    """Reads batches over a replication connection until want_rows rows came,
    confirming each write as flushed once it is decoded."""
    conn = psycopg2.connect(cdc.dsn(), connection_factory=psycopg2.extras.LogicalReplicationConnection)
    cur = conn.cursor()
    cur.start_replication(slot_name=slot_name, decode=False, start_lsn=start_lsn,
                          options={"batch_size": "2"})
    got = []
    deadline = time.monotonic() + 60
    while len(got) < want_rows:
        msg = cur.read_message()
        if msg is None:
            assert time.monotonic() < deadline, "no changes arrived"
            select.select([cur], [], [], 1.0)
            continue
        for kind, m in parse(bytes(msg.payload)):
            if kind == "batch":
                got.extend(rows(m))
        cur.send_feedback(flush_lsn=msg.data_start)
    cur.send_feedback(flush_lsn=msg.data_start, force=True)
    conn.close()
    return got


def test_replication_connection_across_restart(cdc):
    cdc.sql("CREATE TABLE r (id int)")
    slot(cdc, "rs")
    cdc.sql("INSERT INTO r SELECT generate_series(1, 5)")
    assert _stream(cdc, "rs", 5) == [(i,) for i in range(1, 6)]
    cdc.sql("CHECKPOINT")
    cdc.restart()
    cdc.sql("INSERT INTO r SELECT generate_series(6, 8)")
    # nothing confirmed comes again, nothing new is lost
    assert _stream(cdc, "rs", 3) == [(6,), (7,), (8,)]
    cdc.restart()
    assert [r for w in changes(cdc, "rs") for k, m in parse(w) if k == "batch"
            for r in rows(m)] == []
