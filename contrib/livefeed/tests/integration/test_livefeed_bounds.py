"""livefeed_poll over many events, in a cluster whose server runs under
an address-space limit: the events a reader may not see are skipped by the
read itself, and those it may see go into the result as they are read
(spilling to disk past work_mem), so the backend stays far below the size
of the events whoever polls; a statement_timeout stops a long poll."""
import pytest
from cancelling import assert_cancelled

from memlimit import backend_peak_kb, limited_cluster

EVENTS = 600000
# small shared buffers: a scan of the event table must not count the table
# itself into the backend's resident memory
CONF = {"shared_buffers": "16MB", "work_mem": "4MB"}
SETUP = [
    "CREATE TABLE watched (id int, pad text)",
    "CREATE TABLE other (id int)",
    "CREATE ROLE outsider LOGIN",
    "CREATE ROLE reader LOGIN",
    "GRANT SELECT ON watched TO reader",
    "GRANT SELECT ON other TO outsider",
    "SELECT livefeed_subscribe('watched')",
    "SELECT livefeed_subscribe('other')",
    # events written directly, as the trigger would write them: 250 bytes each
    f"""INSERT INTO livefeed_events (subscription_id, table_name, operation, row_data)
        SELECT 1, 'watched', 'I', json_build_object('id', g::text, 'pad', repeat('x', 200))
        FROM generate_series(1, {EVENTS}) g""",
    "INSERT INTO other VALUES (1)",
]
POLL = "SELECT count(*), min(event_id), max(subscription_id) FROM livefeed_poll(0)"

# (id, role, expected single row): the owner of the events, a reader of the
# watched table, and one who may read only the other table
CASES = [
    ("owner", "postgres", (EVENTS + 1, 1, 2)),
    ("reader of the table", "reader", (EVENTS, 1, 1)),
    ("reader of another table", "outsider", (1, EVENTS + 1, 2)),
]
PEAK_KB = 100 << 10


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "livefeed", conf=CONF)
    for s in SETUP:
        c.sql(s)
    yield c
    c.destroy()


@pytest.mark.parametrize("role,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_poll_of_many_events_stays_within_bound(limited, role, expected):
    conn = limited.connect(user=role)
    try:
        with conn.cursor() as cur:
            cur.execute(POLL)
            assert cur.fetchone() == expected
        peak = backend_peak_kb(conn)
        assert peak < PEAK_KB, f"peak {peak >> 10} MB"
    finally:
        conn.close()


def test_statement_timeout_stops_a_long_poll(limited):
    # every event polled a thousand times over: far longer than the timeout
    assert_cancelled(limited, "SELECT count(*) FROM generate_series(0, 1000) s, LATERAL livefeed_poll(s)")
