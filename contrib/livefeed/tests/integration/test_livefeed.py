"""livefeed on a real cluster: events compared with what logical decoding
(test_decoding) sees of the same changes, notifications received by a
psycopg2 listener, and events filtered by the reader's privileges."""
import json
import re
import select
import time

import psycopg2
import pytest


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage, conf={"wal_level": "logical", "max_replication_slots": 4,
                                   "synchronous_commit": "on"}).init().start()
    c.sql("CREATE EXTENSION livefeed")
    yield c
    c.destroy()


def err(c, sql, params=None, user="postgres"):
    with pytest.raises(psycopg2.Error) as e:
        c.sql(sql, params, user=user)
    return e.value


TD_COL = re.compile(r"""([^\s\[]+)\[[^\]]+\]:('(?:[^']|'')*'|\S+)""", re.S)


def td_row(text):
    row = {}
    for name, value in TD_COL.findall(text):
        if name == "ok" and value in ("true", "false"):
            row[name] = value[0]  # decoding prints booleans in full
        elif value == "null":
            row[name] = None
        elif value.startswith("'"):
            row[name] = value[1:-1].replace("''", "'")
        else:
            row[name] = value
    return row


def decoded_changes(c, table, columns):
    """(op, new row, old row) of one table from the test_decoding slot; the
    old tuple leaves out its NULL columns, so they are filled in."""
    def old_row(text):
        row = td_row(text)
        return {k: row.get(k) for k in columns}

    out = []
    for (data,) in c.sql("SELECT data FROM pg_logical_slot_get_changes('td', NULL, NULL)"):
        m = re.match(rf"table public\.{table}: (INSERT|UPDATE|DELETE): (.*)$", data, re.S)
        if not m:
            continue
        op, rest = m.group(1)[0], m.group(2)
        if op == "I":
            out.append((op, td_row(rest), None))
        elif op == "D":
            out.append((op, None, old_row(rest)))
        else:
            old, new = re.match(r"old-key: (.*) new-tuple: (.*)$", rest, re.S).groups()
            out.append((op, td_row(new), old_row(old)))
    return out


def wait_notifies(conn, n, timeout=10):
    deadline = time.monotonic() + timeout
    while len(conn.notifies) < n and time.monotonic() < deadline:
        if select.select([conn], [], [], 0.2)[0]:
            conn.poll()
    return [json.loads(x.payload) for x in conn.notifies]


def test_events_match_logical_decoding(cluster):
    c = cluster
    c.sql("""CREATE TABLE items (id int PRIMARY KEY, label text, qty numeric, ok boolean, dropme int,
             at date)""")
    c.sql("ALTER TABLE items REPLICA IDENTITY FULL")
    c.sql("ALTER TABLE items DROP COLUMN dropme")
    sub = c.sql("SELECT livefeed_subscribe('items')")[0][0]
    assert c.sql("SELECT table_name::text, channel FROM livefeed_subscriptions WHERE id = %s", (sub,)) == [
        ("items", "livefeed")]
    c.sql("SELECT pg_create_logical_replication_slot('td', 'test_decoding')")
    listener = c.connect()
    listener.cursor().execute("LISTEN livefeed")
    start = c.sql("SELECT coalesce(max(event_id), 0) FROM livefeed_events")[0][0]

    conn = c.connect(autocommit=False)
    cur = conn.cursor()
    cur.execute("""INSERT INTO items VALUES (1, 'plain', 1.50, true, '2024-02-29'),
                   (2, %s, NULL, NULL, NULL)""", ('quote " back \\ nl \n tab \t cr \r ctl \x01 \x1f é',))
    cur.execute("UPDATE items SET qty = qty * 2, label = 'renamed' WHERE id = 1")
    conn.commit()
    cur.execute("INSERT INTO items VALUES (3, 'gone', 0, false, NULL)")
    conn.rollback()
    cur.execute("DELETE FROM items WHERE id = 2")
    cur.execute("UPDATE items SET id = 10 WHERE id = 1")
    conn.commit()
    conn.close()

    events = c.sql("SELECT event_id, subscription_id, table_name, operation, row_data, old_row_data "
                   "FROM livefeed_poll(%s)", (start,))
    assert [e[0] for e in events] == sorted(e[0] for e in events)
    assert {e[1] for e in events} == {sub} and {e[2] for e in events} == {"items"}
    # every value is a string (or null), in column order, dropped column left out
    assert list(events[0][4]) == ["id", "label", "qty", "ok", "at"]
    assert events[0][4] == {"id": "1", "label": "plain", "qty": "1.50", "ok": "t", "at": "2024-02-29"}
    assert events[1][4]["qty"] is None
    mine = [(e[3], e[4], e[5]) for e in events]
    assert mine == decoded_changes(c, "items", ["id", "label", "qty", "ok", "at"])
    assert [op for op, _, _ in mine] == ["I", "I", "U", "D", "U"]

    got = wait_notifies(listener, len(events))
    assert got == [{"table": "items", "op": e[3], "event_id": e[0]} for e in events]
    listener.close()
    c.sql("SELECT pg_drop_replication_slot('td')")


def test_poll_shows_only_readable_tables(cluster):
    c = cluster
    c.sql("CREATE TABLE open_t (x int); CREATE TABLE secret_t (x int)")
    c.sql("SELECT livefeed_subscribe('open_t'), livefeed_subscribe('secret_t')")
    c.sql("CREATE ROLE reader LOGIN; CREATE ROLE writer LOGIN")
    c.sql("GRANT SELECT ON open_t TO reader; GRANT INSERT ON open_t, secret_t TO writer")
    start = c.sql("SELECT coalesce(max(event_id), 0) FROM livefeed_events")[0][0]
    # a writer with no rights on the event table still produces events
    c.sql("INSERT INTO open_t VALUES (1); INSERT INTO secret_t VALUES (2)", user="writer")
    assert [r[0] for r in c.sql("SELECT table_name FROM livefeed_poll(%s)", (start,))] == ["open_t", "secret_t"]
    assert [r[0] for r in c.sql("SELECT table_name FROM livefeed_poll(%s)", (start,), user="reader")] == ["open_t"]
    assert c.sql("SELECT count(*) FROM livefeed_poll(%s)", (start,), user="writer") == [(0,)]
    assert err(c, "SELECT * FROM livefeed_events", user="reader").pgcode == "42501"


def test_unsubscribe_errors_and_cleanup(cluster):
    c = cluster
    c.sql("CREATE TABLE t3 (x int)")
    sub = c.sql("SELECT livefeed_subscribe('t3', 'x > 0')")[0][0]
    c.sql("INSERT INTO t3 VALUES (1)")
    c.sql("SELECT livefeed_unsubscribe(%s)", (sub,))
    before = c.sql("SELECT count(*) FROM livefeed_events")[0][0]
    c.sql("INSERT INTO t3 VALUES (2)")
    assert c.sql("SELECT count(*) FROM livefeed_events")[0][0] == before
    assert err(c, "SELECT livefeed_unsubscribe(%s)", (sub,)).pgcode == "42704"
    assert err(c, "SELECT livefeed_subscribe(12345678)").pgcode == "42P01"
    for name in ["not_lfd", "lfd_", "lfd_12x", "lfd_-1"]:
        c.sql(f"CREATE TRIGGER \"{name}\" AFTER INSERT ON t3 FOR EACH ROW EXECUTE FUNCTION livefeed_trigger()")
        e = err(c, "INSERT INTO t3 VALUES (3)")
        assert f'livefeed_trigger: unexpected trigger name "{name}"' in e.pgerror
        c.sql(f"DROP TRIGGER \"{name}\" ON t3")
    c.sql("CREATE TRIGGER lfd_1 BEFORE INSERT ON t3 FOR EACH ROW EXECUTE FUNCTION livefeed_trigger()")
    assert "must be an AFTER trigger" in err(c, "INSERT INTO t3 VALUES (3)").pgerror
    c.sql("DROP TRIGGER lfd_1 ON t3")
    c.sql("CREATE TRIGGER lfd_1 AFTER INSERT ON t3 FOR EACH STATEMENT EXECUTE FUNCTION livefeed_trigger()")
    assert "must be a FOR EACH ROW trigger" in err(c, "INSERT INTO t3 VALUES (3)").pgerror
    c.sql("DROP TRIGGER lfd_1 ON t3")
    conn = c.connect(autocommit=False)
    cur = conn.cursor()
    cur.execute("SELECT livefeed_cleanup('0 seconds')")
    assert cur.fetchone()[0] == before
    conn.commit()
    conn.close()
    assert c.sql("SELECT count(*) FROM livefeed_events") == [(0,)]
    conn = c.connect()
    cur = conn.cursor()
    cur.execute("LOAD 'livefeed'")
    cur.execute("SHOW livefeed.max_events")
    assert cur.fetchone() == ("100000",)
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("ALTER SYSTEM SET livefeed.max_events = 999")
    assert e.value.pgcode == "22023"
    conn.close()



def test_poll_hides_rows_of_tables_a_policy_limits(cluster):
    """A reader whom row security limits on a subscribed table gets none of
    its events (the rows in them were never filtered by the policy); the
    table's owner and readers of the event table still get them all."""
    c = cluster
    c.sql("CREATE TABLE rls_t (owner_name text, secret text)")
    c.sql("ALTER TABLE rls_t ENABLE ROW LEVEL SECURITY")
    c.sql("CREATE POLICY own ON rls_t USING (owner_name = current_user)")
    c.sql("CREATE ROLE alice LOGIN; CREATE ROLE mallory LOGIN; CREATE ROLE rls_owner LOGIN; "
          "CREATE ROLE auditor LOGIN")
    c.sql("GRANT SELECT, INSERT ON rls_t TO alice, mallory; GRANT SELECT ON livefeed_events TO auditor")
    c.sql("CREATE TABLE plain_t (x int); GRANT SELECT, INSERT ON plain_t TO mallory")
    c.sql("SELECT livefeed_subscribe('rls_t'), livefeed_subscribe('plain_t')")
    start = c.sql("SELECT coalesce(max(event_id), 0) FROM livefeed_events")[0][0]
    c.sql("INSERT INTO rls_t VALUES ('alice', 'alice-only')", user="alice")
    c.sql("INSERT INTO plain_t VALUES (7)", user="mallory")
    poll = "SELECT table_name FROM livefeed_poll(%s)"
    for user, seen in [("mallory", ["plain_t"]), ("alice", []), ("auditor", ["rls_t", "plain_t"]),
                       ("postgres", ["rls_t", "plain_t"])]:
        assert [r[0] for r in c.sql(poll, (start,), user=user)] == seen, user
    c.sql("ALTER TABLE rls_t OWNER TO rls_owner")
    assert [r[0] for r in c.sql(poll, (start,), user="rls_owner")] == ["rls_t"]


def test_trigger_writes_only_for_its_subscriptions_table(cluster):
    """A role's own trigger named like a subscription's never writes events
    under that subscription."""
    c = cluster
    c.sql("CREATE TABLE watched (x text); CREATE ROLE forger LOGIN; GRANT CREATE ON SCHEMA public TO forger")
    sub = c.sql("SELECT livefeed_subscribe('watched')")[0][0]
    c.sql("CREATE TABLE own_t (x text)", user="forger")
    c.sql(f"CREATE TRIGGER lfd_{sub} AFTER INSERT ON own_t FOR EACH ROW EXECUTE FUNCTION livefeed_trigger()",
          user="forger")
    start = c.sql("SELECT coalesce(max(event_id), 0) FROM livefeed_events")[0][0]
    assert err(c, "INSERT INTO own_t VALUES ('forged')", user="forger").pgcode == "42501"
    c.sql("INSERT INTO watched VALUES ('real'), ('real too')")
    # a partitioned table's trigger fires on its partitions, which write under its subscription
    c.sql("CREATE TABLE parted (x text) PARTITION BY LIST (x); "
          "CREATE TABLE parted_a PARTITION OF parted FOR VALUES IN ('a')")
    psub = c.sql("SELECT livefeed_subscribe('parted')")[0][0]
    c.sql("CREATE TABLE parted_b PARTITION OF parted FOR VALUES IN ('b'); INSERT INTO parted VALUES ('a'), ('b')")
    assert c.sql("SELECT subscription_id, table_name, row_data->>'x' FROM livefeed_poll(%s)", (start,)) == [
        (sub, "watched", "real"), (sub, "watched", "real too"), (psub, "parted_a", "a"), (psub, "parted_b", "b")]


def test_a_table_without_its_subscription_stays_writable(cluster):
    """A table restored without its subscription (a dump of one schema, a
    data-only load before the subscriptions) keeps its trigger: writes go
    through, record nothing and say so once, not on every write."""
    c = cluster
    c.sql("CREATE TABLE unsubscribed_t (x text)")
    sub = c.sql("SELECT livefeed_subscribe('unsubscribed_t')")[0][0]
    c.sql("DELETE FROM livefeed_subscriptions WHERE id = %s", (sub,))
    start = c.sql("SELECT coalesce(max(event_id), 0) FROM livefeed_events")[0][0]
    conn = c.connect()
    conn.autocommit = True
    cur = conn.cursor()
    for v in ("a", "b", "c"):
        cur.execute("INSERT INTO unsubscribed_t VALUES (%s)", (v,))
    cur.execute("UPDATE unsubscribed_t SET x = x || '!'")
    warned = [n for n in conn.notices if f"subscription {sub} of table" in n]
    conn.close()
    assert len(warned) == 1, conn.notices
    assert "does not exist" in warned[0]
    assert c.sql("SELECT count(*) FROM unsubscribed_t WHERE x LIKE '%!'") == [(3,)]
    assert c.sql("SELECT count(*) FROM livefeed_events WHERE event_id > %s", (start,)) == [(0,)]
