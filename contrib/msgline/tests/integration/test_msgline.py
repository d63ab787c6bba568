"""msgline queues on a real cluster: leases, acknowledgements, consumer
groups, and producers and consumers working in parallel."""
import threading
import time

import psycopg2
import pytest


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION msgline")
    yield c
    c.destroy()


def fresh_queue(c, name, timeout="30 seconds"):
    c.sql("SELECT queue_drop(%s)", (name,))
    c.sql("SELECT queue_create(%s, %s, '7 days')", (name, timeout))


def test_lease_ack_nack_and_redelivery(cluster):
    c = cluster
    fresh_queue(c, "jobs")
    ids = [c.sql("SELECT queue_send('jobs', %s, %s)", (f'{{"n": {i}}}', '{"h": 1}' if i == 0 else None))[0][0]
           for i in range(3)]
    first = c.sql("SELECT msg_id, body->>'n', headers, delivery_count FROM queue_receive('jobs', 2)")
    assert first == [(ids[0], "0", {"h": 1}, 1), (ids[1], "1", None, 1)]
    assert c.sql("SELECT msg_id FROM queue_receive('jobs', 10)") == [(ids[2],)]
    assert c.sql("SELECT count(*) FROM queue_receive('jobs', 10)") == [(0,)]
    assert c.sql("SELECT queue_ack('jobs', %s), queue_nack('jobs', %s)", (ids[0], ids[1])) == [(True, True)]
    assert c.sql("SELECT queue_ack('other', %s)", (ids[2],)) == [(False,)]
    # released at once; acknowledged never again
    assert c.sql("SELECT msg_id, delivery_count FROM queue_receive('jobs', 10)") == [(ids[1], 2)]
    assert c.sql("SELECT * FROM queue_stats('jobs')") == [(3, 0, 2, 1)]
    assert c.sql("SELECT * FROM queue_stats('nothing')") == [(0, 0, 0, 0)]


def test_lease_expires(cluster):
    c = cluster
    fresh_queue(c, "short")
    mid = c.sql("SELECT queue_send('short', '1')")[0][0]
    assert c.sql("SELECT msg_id, delivery_count FROM queue_receive('short', 1, '1 second')") == [(mid, 1)]
    time.sleep(2.1)
    assert c.sql("SELECT msg_id, delivery_count FROM queue_receive('short', 1)") == [(mid, 2)]


def test_errors_and_batches(cluster):
    c = cluster
    fresh_queue(c, "batch")
    assert c.sql("SELECT queue_send_batch('batch', '{}'::jsonb[])") == [(0,)]
    assert c.sql("""SELECT queue_send_batch('batch', ARRAY['"a"', '"b"', '"c"']::jsonb[])""") == [(3,)]
    assert [r[0] for r in c.sql("SELECT body FROM queue_receive('batch', 5)")] == ["a", "b", "c"]
    cases = [
        ("SELECT queue_send_batch('batch', ARRAY['1', NULL]::jsonb[])", "22004"),
        ("SELECT queue_send(NULL, '1')", "22004"),
        ("SELECT queue_send('batch', NULL)", "22004"),
        ("SELECT * FROM queue_receive(NULL, 1)", "22004"),
        ("SELECT * FROM queue_receive('batch', NULL)", "22004"),
        # a queue without its row has no lease time: refused, nothing leased
        ("SELECT * FROM queue_receive('no_such_queue', 1)", "42704"),
        ("SELECT queue_commit_offset('nobody', 'batch', 5)", "42704"),
        ("SELECT * FROM queue_receive('batch', -1)", "2201W"),
    ]
    for sql, state in cases:
        with pytest.raises(psycopg2.Error) as e:
            c.sql(sql)
        assert e.value.pgcode == state, sql
    assert c.sql("SELECT total FROM queue_stats('batch')") == [(3,)]
    c.sql("SELECT queue_send('no_such_queue', '1')")
    with pytest.raises(psycopg2.Error) as e:
        c.sql("SELECT * FROM queue_receive('no_such_queue', 1)")
    assert e.value.pgerror.startswith('ERROR:  msgline: queue "no_such_queue" does not exist')
    assert c.sql("SELECT status, visible_after <= now() FROM msgline_messages "
                 "WHERE queue_name = 'no_such_queue'") == [("ready", True)]
    assert c.sql("SELECT queue_purge('no_such_queue')") == [(1,)]


def test_consumer_groups(cluster):
    c = cluster
    fresh_queue(c, "log")
    ids = [r[0] for r in c.sql("SELECT queue_send('log', to_jsonb(g)) FROM generate_series(1, 8) g")]
    assert c.sql("SELECT count(*) FROM queue_poll('g1', 'log', 10)") == [(0,)]  # not subscribed
    c.sql("SELECT queue_subscribe('g1', 'log')")
    c.sql("SELECT queue_subscribe('g1', 'log')")  # idempotent
    assert [r[0] for r in c.sql("SELECT msg_id FROM queue_poll('g1', 'log', 3)")] == ids[:3]
    c.sql("SELECT queue_commit_offset('g1', 'log', %s)", (ids[4],))
    assert [r[0] for r in c.sql("SELECT msg_id FROM queue_poll('g1', 'log', 10)")] == ids[5:]
    # poll reads whatever the status, and changes nothing
    c.sql("SELECT queue_ack('log', %s)", (ids[6],))
    assert [r[0] for r in c.sql("SELECT msg_id FROM queue_poll('g1', 'log', 10)")] == ids[5:]
    c.sql("SELECT queue_drop('log')")
    assert c.sql("SELECT count(*) FROM msgline_consumers WHERE queue_name = 'log'") == [(0,)]


def test_late_commit_is_not_skipped_by_groups(cluster):
    """Two producers committing out of order: a group polling in between
    must not read the later id alone, or committing its offset would skip
    the earlier message for ever. Producers do not wait for each other; the
    poll waits until the open send is settled."""
    c = cluster
    fresh_queue(c, "order")
    c.sql("SELECT queue_subscribe('g', 'order')")
    a = c.connect(autocommit=False)
    ca = a.cursor()
    ca.execute("SELECT queue_send('order', '\"a\"')")
    id_a = ca.fetchone()[0]
    id_b = c.sql("SELECT queue_send('order', '\"b\"')")[0][0]  # commits first, not blocked by a
    assert id_b > id_a
    polled = []

    def group():
        conn = c.connect()
        cur = conn.cursor()
        cur.execute("SELECT msg_id FROM queue_poll('g', 'order', 10)")
        polled.extend(r[0] for r in cur.fetchall())
        if polled:
            cur.execute("SELECT queue_commit_offset('g', 'order', %s)", (polled[-1],))
        conn.close()

    t = threading.Thread(target=group)
    t.start()
    t.join(0.5)
    assert t.is_alive()  # waiting for a to settle, not reading b alone
    a.commit()
    a.close()
    t.join(10)
    assert polled == [id_a, id_b]
    # a rolled-back send leaves a gap that polls step over
    r = c.connect(autocommit=False)
    r.cursor().execute("SELECT queue_send('order', '\"lost\"')")
    r.rollback()
    r.close()
    id_c = c.sql("SELECT queue_send('order', '\"c\"')")[0][0]
    assert [x[0] for x in c.sql("SELECT msg_id FROM queue_poll('g', 'order', 10)")] == [id_c]


def test_parallel_producers_and_consumers(cluster):
    c = cluster
    fresh_queue(c, "par", "1 hour")
    c.sql("SELECT queue_subscribe('audit', 'par')")
    producers, per_producer, consumers = 4, 60, 4
    sent, received, polled, errors = [], [], [], []
    lock = threading.Lock()
    done = threading.Event()

    def produce(p):
        try:
            conn = c.connect(autocommit=False)
            cur = conn.cursor()
            batch = []
            for i in range(per_producer):
                cur.execute("SELECT queue_send('par', %s)", (f'{{"p": {p}, "i": {i}}}',))
                batch.append(cur.fetchone()[0])
                if i % 3 == 2 or i == per_producer - 1:
                    conn.commit()
                    with lock:
                        sent.extend(batch)
                    batch = []
            conn.close()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def consume():
        try:
            conn = c.connect()
            cur = conn.cursor()
            idle = 0
            while idle < 20:
                cur.execute("SELECT msg_id FROM queue_receive('par', 5)")
                got = [r[0] for r in cur.fetchall()]
                for m in got:
                    cur.execute("SELECT queue_ack('par', %s)", (m,))
                with lock:
                    received.extend(got)
                idle = idle + 1 if (not got and done.is_set()) else 0
                if not got:
                    time.sleep(0.02)
            conn.close()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def group_reader():
        conn = c.connect()
        cur = conn.cursor()
        idle = 0
        while idle < 20:
            cur.execute("SELECT msg_id FROM queue_poll('audit', 'par', 7)")
            got = [r[0] for r in cur.fetchall()]
            if got:
                polled.extend(got)
                cur.execute("SELECT queue_commit_offset('audit', 'par', %s)", (got[-1],))
            idle = idle + 1 if (not got and done.is_set()) else 0
            if not got:
                time.sleep(0.02)
        conn.close()

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    readers = [threading.Thread(target=consume) for _ in range(consumers)] + [threading.Thread(target=group_reader)]
    for t in threads + readers:
        t.start()
    for t in threads:
        t.join(60)
    done.set()
    for t in readers:
        t.join(60)
    assert not errors
    everything = sorted(r[0] for r in c.sql("SELECT msg_id FROM msgline_messages WHERE queue_name = 'par'"))
    assert len(everything) == producers * per_producer
    assert sorted(sent) == everything
    assert sorted(received) == everything   # each leased exactly once, none lost
    assert polled == everything             # the group saw every id, in order, once
    assert c.sql("SELECT max(delivery_count), min(status), max(status) FROM msgline_messages "
                 "WHERE queue_name = 'par'") == [(1, "acknowledged", "acknowledged")]


def test_tables_of_the_extensions_schema(make_cluster):
    """Queues work from any search_path and never through a caller's table
    of the same name; a session's kept plans follow the extension when it is
    made again in another schema."""
    c = make_cluster()
    conn = c.connect()
    cur = conn.cursor()
    for schema in ["mq", "mq2"]:
        cur.execute(f"CREATE SCHEMA {schema}; CREATE EXTENSION msgline SCHEMA {schema}")
        cur.execute(f"CREATE TEMP TABLE msgline_queues (LIKE {schema}.msgline_queues); "
                    f"CREATE TEMP TABLE msgline_messages (LIKE {schema}.msgline_messages)")
        for path in ["public", "pg_temp, public"]:
            cur.execute(f"SET search_path = {path}")
            cur.execute(f"SELECT {schema}.queue_create('q', '30 seconds', '1 day')")
            cur.execute(f"SELECT {schema}.queue_subscribe('g', 'q')")
            cur.execute(f"SELECT {schema}.queue_send('q', '1'), {schema}.queue_send_batch('q', ARRAY['2']::jsonb[])")
            cur.execute(f"SELECT body FROM {schema}.queue_poll('g', 'q', 5)")
            assert [r[0] for r in cur.fetchall()] == [1, 2], (schema, path)
            cur.execute(f"SELECT msg_id FROM {schema}.queue_receive('q', 1)")
            cur.execute(f"SELECT {schema}.queue_ack('q', %s)", (cur.fetchone()[0],))
            assert cur.fetchone() == (True,)
            cur.execute(f"SELECT * FROM {schema}.queue_stats('q')")
            assert cur.fetchone() == (2, 1, 0, 1), (schema, path)
            cur.execute(f"SELECT {schema}.queue_drop('q')")
        cur.execute("SELECT count(*) FROM pg_temp.msgline_queues, pg_temp.msgline_messages")
        assert cur.fetchone() == (0,)
        cur.execute("RESET search_path; DROP TABLE pg_temp.msgline_queues, pg_temp.msgline_messages; "
                    "DROP EXTENSION msgline")
    conn.close()


@pytest.mark.parametrize("held, op", [
    # a sender's lock taken exclusively would stall every send to the queue
    ("pg_advisory_lock", "SELECT queue_send('blocked', '1')"),
    ("pg_advisory_lock", "SELECT queue_send_batch('blocked', ARRAY['2']::jsonb[])"),
    # a sender's lock held in share mode would stall every group's poll
    ("pg_advisory_lock_shared", "SELECT count(*) FROM queue_poll('g', 'blocked', 5)"),
])
def test_a_role_without_rights_cannot_hold_a_queue(cluster, held, op):
    """The queue's lock is nothing a role can take with the advisory lock
    functions: a role with no rights on msgline holding the very key the
    queue's name hashes to stalls neither senders nor pollers."""
    c = cluster
    fresh_queue(c, "blocked")
    c.sql("SELECT queue_subscribe('g', 'blocked')")
    c.sql("DO $$ BEGIN CREATE ROLE nobody LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$")
    squatter = c.connect(user="nobody")
    try:
        cur = squatter.cursor()
        cur.execute(f"SELECT {held}(1836279660, hashtext('blocked'))")
        worker = c.connect()
        try:
            wcur = worker.cursor()
            # a stalled call fails here instead of hanging the test
            wcur.execute("SET lock_timeout = '20s'")
            wcur.execute(op)
            assert wcur.fetchone()[0] is not None
        finally:
            worker.close()
    finally:
        squatter.close()
