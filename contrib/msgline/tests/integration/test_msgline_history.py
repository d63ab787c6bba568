"""A receive costs what the queue's offerable messages cost, not its history:
with a long run of acknowledged messages ahead of the ready ones, and
another queue full of ready messages (the statistics that make a walk of the
primary key look cheap), a receive reads a handful of index entries, planned
on an empty table or on a full one."""
import pytest


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION msgline")
    yield c
    c.destroy()


def index_entries_read(cur):
    cur.execute("SELECT coalesce(sum(idx_tup_read), 0) FROM pg_stat_user_indexes "
                "WHERE relname = 'msgline_messages'")
    return cur.fetchone()[0]


def flush(cur):
    # counts reach the shared statistics when the session goes idle
    cur.execute("SELECT pg_stat_force_next_flush()")
    cur.execute("SELECT pg_stat_clear_snapshot()")


def test_receive_reads_past_no_history(cluster):
    c = cluster
    c.sql("SELECT queue_create('hist', '30 seconds', '1 day')")
    c.sql("SELECT queue_create('busy', '30 seconds', '1 day')")
    c.sql("ANALYZE msgline_messages")
    conn = c.connect()
    cur = conn.cursor()
    # the session's first receives see the empty table
    for _ in range(6):
        cur.execute("SELECT count(*) FROM queue_receive('hist', 10)")
        assert cur.fetchone() == (0,)
    c.sql("INSERT INTO msgline_messages (queue_name, body, status) "
          "SELECT 'hist', '{}', 'acknowledged' FROM generate_series(1, 100000)")
    c.sql("SELECT queue_send_batch('hist', array_fill('{\"n\": 1}'::jsonb, ARRAY[30]))")
    c.sql("INSERT INTO msgline_messages (queue_name, body) "
          "SELECT 'busy', '{}' FROM generate_series(1, 100000)")
    for analyzed in (False, True):
        if analyzed:
            c.sql("ANALYZE msgline_messages")
        flush(cur)
        before = index_entries_read(cur)
        cur.execute("SELECT count(*) FROM queue_receive('hist', 10)")
        assert cur.fetchone() == (10,)
        flush(cur)
        read = index_entries_read(cur) - before
        # ten candidates and the ten rows they update, with room to spare;
        # a walk of the history reads a hundred thousand
        assert read < 1000, (analyzed, read)
    conn.close()
