"""Receiving and polling a queue of many messages at once, in a cluster
whose server runs under an address-space limit: the messages go into the
result as they are read (spilling to disk past work_mem), so the backend
stays far below what holding them would take."""
import pytest

from memlimit import backend_peak_kb, limited_cluster

MESSAGES = 120000
# small shared buffers: a scan of the message table must not count the
# table itself into the backend's resident memory
CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}
SETUP = [
    "SELECT queue_create('q', '1 hour', '1 day')",
    "SELECT queue_subscribe('g', 'q')",
    # messages written directly, as a batch send would write them: 1500 bytes each
    f"""INSERT INTO msgline_messages (queue_name, body)
        SELECT 'q', jsonb_build_object('n', g, 'pad', repeat('x', 1500)) FROM generate_series(1, {MESSAGES}) g""",
]

# (id, statement, expected single row): each set held whole takes over 1500 bytes a message
CASES = [
    ("poll", f"SELECT count(*), sum((body->>'n')::bigint) FROM queue_poll('g', 'q', {2 * MESSAGES})",
     (MESSAGES, MESSAGES * (MESSAGES + 1) // 2)),
    ("receive", f"SELECT count(*), max(delivery_count) FROM queue_receive('q', {2 * MESSAGES})",
     (MESSAGES, 1)),
]
PEAK_KB = 100 << 10


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "msgline", conf=CONF)
    for s in SETUP:
        c.sql(s)
    yield c
    c.destroy()


@pytest.mark.parametrize("statement,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_many_messages_stream_within_bound(limited, statement, expected):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            assert cur.fetchone() == expected
        peak = backend_peak_kb(conn)
        assert peak < PEAK_KB, f"peak {peak >> 10} MB"
    finally:
        conn.close()
