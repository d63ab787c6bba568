"""postgres_changes on realtime channels, spoken by the websockets library
as a channel client would: subscriptions checked against the catalog and
the subscriber's role, INSERT/UPDATE/DELETE/TRUNCATE events with filters,
row-level security and column privileges, one message per channel, and a
change stream that neither loses nor repeats committed changes when a poll
fails or the gateway restarts. When the gateway's processes are killed the
subscriber's connection goes with them: what it received came once and in
order, and a new subscriber gets every commit after its join. (A reader
worker that ends under subscribers of other workers loses the commits of the
take-over; that case, and the message that tells of it, is in
test_realtime_workers.)"""
import asyncio
import os
import signal
import threading
import time

import jwt
import psycopg2
import pytest
import websockets

from httpwire import gateway, started_gateway, worker_pid
from realtimewire import ChangesClient, run
from pgcluster import missing_dependency

SECRET = "wirehall-changes-secret-0123456789abcdef"
WAIT = 60           # bound on waiting for one expected message (a loaded machine)
CONF = {"wal_level": "logical", "wirehall.jwt_secret": SECRET,
        "wirehall.default_role": "anon", "wirehall.realtime_poll_interval": 20}


def token(sub="u1", role="authenticated"):
    return jwt.encode({"sub": sub, "role": role, "exp": int(time.time()) + 3600}, SECRET,
                      algorithm="HS256")


def setup_db(c):
    if not c.sql("SELECT count(*) FROM pg_available_extensions WHERE name = 'realtimehall'")[0][0]:
        missing_dependency("the realtimehall extension is not built")
    c.sql("CREATE EXTENSION wirehall")
    c.sql("CREATE EXTENSION realtimehall")
    c.sql("CREATE PUBLICATION norvane_realtime FOR ALL TABLES")


@pytest.fixture(scope="module")
def gw(stage, request):
    c = gateway(stage, CONF)
    failed = request.session.testsfailed
    try:
        setup_db(c)
        yield c
    finally:
        if request.session.testsfailed != failed:
            print(f"\n--- server log {c.logfile} ---\n{c.log_text()[-6000:]}")
        c.destroy()


class Client(ChangesClient):
    wait = WAIT

    def access_token(self):
        return token()


def sub(table, event="*", filter=None, select=None, schema="public"):
    d = {"event": event, "schema": schema, "table": table}
    if filter is not None:
        d["filter"] = filter
    if select is not None:
        d["select"] = select
    return d


REFUSALS = [
    ("upsert", sub("plain", event="upsert"), 'invalid event "upsert" (INSERT, UPDATE, DELETE, TRUNCATE or *)'),
    ("no-schema", {"event": "*", "table": "plain"}, "schema is required"),
    ("table-any-schema", sub("plain", schema="*"), "a table needs a schema"),
    ("filter-no-table", {"event": "*", "schema": "public", "filter": "id=eq.1"}, "filters need a specific table"),
    ("no-such-schema", {"event": "*", "schema": "nowhere"}, "schema nowhere does not exist"),
    ("no-such-table", sub("missing"), "table public.missing does not exist"),
    ("view", sub("plain_view"), "table public.plain_view does not exist"),
    ("no-privilege", sub("secret"), "permission denied for table public.secret"),
    ("no-column", sub("plain", filter="nope=eq.1"), 'column "nope" does not exist'),
    ("hidden-column", sub("partly", filter="hidden=eq.1"), 'permission denied for column "hidden"'),
    ("hidden-select", sub("partly", select=["id", "hidden"]), 'permission denied for column "hidden"'),
    ("malformed", sub("plain", filter="id=eq"), 'invalid filter "id=eq" (expected column=operator.value)'),
    ("in-no-list", sub("plain", filter="id=in.1,2"), 'invalid filter "id=in.1" (in needs a list: in.(a,b))'),
    ("in-101", sub("plain", filter="id=in.(%s)" % ",".join(map(str, range(101)))), "in filter has more than 100 values"),
    ("is-bad", sub("plain", filter="id=is.maybe"), 'invalid filter "id=is.maybe" (is takes null, true, false or unknown)'),
    ("bad-op", sub("plain", filter="id=approx.1"), 'unsupported filter operator "approx"'),
]


def test_subscriptions_are_checked_and_compiled(gw):
    gw.sql("""
        CREATE TABLE plain (id int PRIMARY KEY, name text);
        CREATE VIEW plain_view AS SELECT * FROM plain;
        CREATE TABLE secret (id int PRIMARY KEY);
        CREATE TABLE partly (id int PRIMARY KEY, hidden int);
        GRANT SELECT ON plain, plain_view TO authenticated;
        GRANT SELECT (id) ON partly TO authenticated;
    """)

    async def go():
        a = await Client.open(gw)
        for name, req, reason in REFUSALS:
            reply = await a.join(f"realtime:bad-{name}", [req])
            assert reply == {"status": "error", "response": {"reason":
                "Invalid postgres_changes subscription (%s.%s): %s"
                % (req.get("schema", "*"), req.get("table", "*"), reason)}}, name
        # the server's own rejection of a filter value for the column's type
        reply = await a.join("realtime:bad-type", [sub("plain", filter="id=eq.abc")])
        assert reply["response"]["reason"].startswith(
            "Invalid postgres_changes subscription (public.plain): invalid filter: "
            'invalid input syntax for type integer: "abc"')
        # accepted: ids count up, filters are echoed, a column-only grant is enough
        reply = await a.join("realtime:good", [
            sub("plain", event="insert", filter='name=in.("a,b",c)'),
            {"event": "*", "schema": "*", "table": "*"},
            sub("partly", filter="id=in.(%s)" % ",".join(map(str, range(100))), select=["id"])])
        subs = reply["response"]["postgres_changes"]
        assert reply["status"] == "ok"
        assert [s["id"] - subs[0]["id"] for s in subs] == [0, 1, 2]
        assert subs[0] == {"id": subs[0]["id"], "event": "insert", "schema": "public",
                           "table": "plain", "filter": 'name=in.("a,b",c)'}
        assert "filter" not in subs[1] and subs[1]["table"] == "*"
        await a.ws.close()
    run(go())


# (filter, ids of the rows whose INSERT it receives); rows are
# (1,'abcdefghij',5,NULL) (2,'Bob',10,'x') (3,'a,b',15,'y')
FILTERS = [
    ("eq", "id=eq.2", [2]),
    ("neq", "id=neq.2", [1, 3]),
    ("lt", "qty=lt.10", [1]),
    ("lte", "qty=lte.10", [1, 2]),
    ("gt", "qty=gt.10", [3]),
    ("gte", "qty=gte.10", [2, 3]),
    ("in", 'name=in.(Bob,"a,b")', [2, 3]),
    ("like", "name=like.B*", [2]),
    ("ilike", "name=ilike.b*", [2]),
    ("match", "name=match.^a", [1, 3]),
    ("is-null", "tag=is.null", [1]),
    ("not", "tag=not.is.null", [2, 3]),
    ("isdistinct", "tag=isdistinct.x", [1, 3]),
    ("and", "qty=gte.10,tag=eq.y", [3]),
    # varchar(10): the value is not cut to the column's length before comparing
    ("typmod", "name=eq.abcdefghijXYZ", []),
    ("typmod-exact", "name=eq.abcdefghij", [1]),
]


def test_insert_update_delete_with_filters(gw):
    gw.sql("""
        CREATE TABLE items (id int PRIMARY KEY, name varchar(10), qty int, tag text);
        GRANT SELECT ON items TO authenticated;
    """)

    async def go():
        a = await Client.open(gw)
        reply = await a.join("realtime:items", [sub("items", event="INSERT", filter=f)
                                                for _, f, _ in FILTERS])
        assert reply["status"] == "ok", reply
        ids = [s["id"] for s in reply["response"]["postgres_changes"]]
        every = await Client.open(gw, vsn="2.0.0")
        assert (await every.join("realtime:all", [sub("items")]))["status"] == "ok"

        gw.sql("INSERT INTO items VALUES (1, 'abcdefghij', 5, NULL)")
        gw.sql("INSERT INTO items VALUES (2, 'Bob', 10, 'x')")
        gw.sql("INSERT INTO items VALUES (3, 'a,b', 15, 'y')")
        got = {}
        for _ in range(3):
            m = (await a.expect("postgres_changes"))["payload"]
            got[m["data"]["record"]["id"]] = set(m["ids"])
        for (name, _, rows), sid in zip(FILTERS, ids):
            assert sorted(r for r, s in got.items() if sid in s) == rows, name

        ins = await every.changes(3)
        d = ins[0]["data"]
        assert list(d) == ["schema", "table", "commit_timestamp", "type", "columns", "record",
                           "errors"]
        assert d["schema"] == "public" and d["table"] == "items" and d["type"] == "INSERT"
        assert d["columns"] == [{"name": "id", "type": "int4"}, {"name": "name", "type": "varchar"},
                                {"name": "qty", "type": "int4"}, {"name": "tag", "type": "text"}]
        assert d["record"] == {"id": 1, "name": "abcdefghij", "qty": 5, "tag": None}
        assert d["errors"] is None and d["commit_timestamp"].endswith("Z")

        gw.sql("UPDATE items SET qty = 11 WHERE id = 1")
        gw.sql("DELETE FROM items WHERE id = 2")
        up, de = await every.changes(2)
        assert up["data"]["type"] == "UPDATE" and up["data"]["record"]["qty"] == 11
        assert up["data"]["old_record"] == {}       # default identity, key unchanged
        assert de["data"]["type"] == "DELETE" and de["data"]["old_record"] == {"id": 2}
        assert "record" not in de["data"]
        gw.sql("TRUNCATE items")
        t = (await every.expect("postgres_changes"))["payload"]["data"]
        assert t["type"] == "TRUNCATE" and "record" not in t and len(t["columns"]) == 4
        # only INSERT was asked for on a
        await a.silent()
        for cl in (a, every):
            await cl.ws.close()
    run(go())


def test_row_level_security_and_column_privileges(gw):
    gw.sql("""
        CREATE TABLE notes (id int PRIMARY KEY, owner text, body text, private_note text);
        ALTER TABLE notes ENABLE ROW LEVEL SECURITY;
        CREATE POLICY own ON notes FOR SELECT TO authenticated
            USING (owner = current_setting('request.jwt.claims', true)::jsonb ->> 'sub');
        GRANT SELECT (id, owner, body) ON notes TO authenticated;
        CREATE TABLE audit (id int PRIMARY KEY, owner text);
        ALTER TABLE audit REPLICA IDENTITY FULL;
        ALTER TABLE audit ENABLE ROW LEVEL SECURITY;
        CREATE POLICY own ON audit FOR SELECT TO authenticated
            USING (owner = current_setting('request.jwt.claims', true)::jsonb ->> 'sub');
        GRANT SELECT ON audit TO authenticated;
    """)

    async def go():
        alice = await Client.open(gw)
        bob = await Client.open(gw)
        for cl, tok in ((alice, token("alice")), (bob, token("bob"))):
            assert (await cl.join("realtime:notes", [sub("notes"), sub("audit")], tok))["status"] == "ok"

        gw.sql("INSERT INTO notes VALUES (1, 'alice', 'hi', 'psst'), (2, 'bob', 'yo', 'shh')")
        (a1,) = await alice.changes(1)
        (b2,) = await bob.changes(1)
        assert a1["data"]["record"] == {"id": 1, "owner": "alice", "body": "hi"}
        assert b2["data"]["record"]["id"] == 2
        assert "private_note" not in [c["name"] for c in a1["data"]["columns"]]
        # a policy-hidden UPDATE is not sent; the DELETE with only the key is
        # sent to every role that may select the table, with only the key
        gw.sql("UPDATE notes SET body = 'hey' WHERE id = 1")
        assert (await alice.changes(1))[0]["data"]["record"]["body"] == "hey"
        gw.sql("DELETE FROM notes WHERE id = 1")
        for cl in (alice, bob):
            d = (await cl.changes(1))[0]["data"]
            assert d["type"] == "DELETE" and d["old_record"] == {"id": 1}
        # with the whole old row the policy decides, and still only the key goes out
        gw.sql("INSERT INTO audit VALUES (7, 'bob')")
        assert (await bob.changes(1))[0]["data"]["record"] == {"id": 7, "owner": "bob"}
        gw.sql("DELETE FROM audit WHERE id = 7")
        d = (await bob.changes(1))[0]["data"]
        assert d["old_record"] == {"id": 7}
        await alice.silent()
        for cl in (alice, bob):
            await cl.ws.close()
    run(go())


def test_subscribers_grouped_one_message_per_channel(gw):
    gw.sql("""
        CREATE TABLE ev (id int PRIMARY KEY, kind text, big text);
        GRANT SELECT ON ev TO authenticated;
    """)

    async def go():
        a = await Client.open(gw)
        b = await Client.open(gw)
        r = await a.join("realtime:ev", [sub("ev", filter="id=eq.1"), sub("ev", event="INSERT"),
                                         sub("ev", select=["id"])])
        ia, ja, ka = (s["id"] for s in r["response"]["postgres_changes"])
        r = await b.join("realtime:ev", [sub("ev", filter="id=eq.2")])
        (ib,) = (s["id"] for s in r["response"]["postgres_changes"])
        gw.sql("INSERT INTO ev VALUES (1, 'x', NULL)")
        m1, m2 = await a.changes(2)
        # one message per selection group; both full-row subscriptions share one
        full, narrow = (m1, m2) if len(m1["ids"]) == 2 else (m2, m1)
        assert sorted(full["ids"]) == sorted([ia, ja]) and narrow["ids"] == [ka]
        assert narrow["data"]["record"] == {"id": 1} and narrow["data"]["columns"] == [
            {"name": "id", "type": "int4"}]
        await b.silent()
        # an over-large record goes without its values
        gw.sql("ALTER SYSTEM SET wirehall.realtime_max_record_size = 1")
        gw.sql("SELECT pg_reload_conf()")
        gw.wait_for_log(r"wirehall: configuration reloaded")
        try:
            gw.sql("INSERT INTO ev VALUES (2, 'y', repeat('z', 5000))")
            m = (await b.changes(1))[0]
            assert m["ids"] == [ib] and m["data"]["record"] == {}
            assert m["data"]["errors"] == "Error 413: Payload Too Large"
        finally:
            gw.sql("ALTER SYSTEM RESET wirehall.realtime_max_record_size")
            gw.sql("SELECT pg_reload_conf()")
        await a.ws.close()
        await b.ws.close()
    run(go())


# one connection's subscriptions, over two channels, up to the default
# wirehall.realtime_max_subscriptions (100); many share a filter text
SHARED = ["id=in.(1,2,3)", "id=eq.7", "id=in.(1000)", "id=in.(2,7)", "id=neq.2"]


def test_subscriptions_per_connection_are_bounded(gw):
    gw.sql("""
        CREATE TABLE lim (id int PRIMARY KEY);
        GRANT SELECT ON lim TO authenticated;
    """)
    filters = [SHARED[i % len(SHARED)] for i in range(100)]

    async def go():
        a = await Client.open(gw)
        r1 = await a.join("realtime:lim1", [sub("lim", filter=f) for f in filters[:60]])
        r2 = await a.join("realtime:lim2", [sub("lim", filter=f) for f in filters[60:]])
        assert r1["status"] == "ok" and r2["status"] == "ok", (r1, r2)
        ids = [s["id"] for r in (r1, r2) for s in r["response"]["postgres_changes"]]
        refused = await a.join("realtime:lim3", [sub("lim")])
        assert refused == {"status": "error", "response": {"reason":
            "TooManySubscriptions: at most 100 postgres_changes subscriptions per connection "
            "(wirehall.realtime_max_subscriptions), 100 held"}}
        # a channel without postgres_changes is not refused by this bound
        plain = await a.send("realtime:lim4", "phx_join", {"config": {}}, join_ref="1")
        assert (await a.reply(plain))["status"] == "ok"
        # rejoining a topic gives its own subscriptions back first
        again = await a.join("realtime:lim2", [sub("lim", filter=f) for f in filters[60:]])
        assert again["status"] == "ok", again
        ids = ids[:60] + [s["id"] for s in again["response"]["postgres_changes"]]

        b = await Client.open(gw)
        assert (await b.join("realtime:lim", [sub("lim")]))["status"] == "ok"
        for row in (2, 7, 9):
            gw.sql(f"INSERT INTO lim VALUES ({row})")
            got = set()
            for m in await a.changes(2):
                assert m["data"]["record"] == {"id": row}
                got |= set(m["ids"])
            want = {i for i, f in zip(ids, filters) if {
                "id=in.(1,2,3)": row in (1, 2, 3), "id=eq.7": row == 7, "id=in.(1000)": False,
                "id=in.(2,7)": row in (2, 7), "id=neq.2": row != 2}[f]}
            assert got == want, row
            # the subscriber on another connection gets every change
            (m,) = await b.changes(1)
            assert m["data"]["record"] == {"id": row}
        for cl in (a, b):
            await cl.ws.close()
    run(go())


def test_unchanged_toast_value_matches_a_filter(gw):
    gw.sql("""
        CREATE TABLE docs (id int PRIMARY KEY, body text, n int);
        ALTER TABLE docs ALTER COLUMN body SET STORAGE EXTERNAL;
        GRANT SELECT ON docs TO authenticated;
    """)
    big = "q" * 10000
    gw.sql("INSERT INTO docs VALUES (1, %s, 0)", (big,))

    async def go():
        a = await Client.open(gw)
        assert (await a.join("realtime:docs", [sub("docs", event="UPDATE", filter="body=eq.nomatch")]))["status"] == "ok"
        gw.sql("UPDATE docs SET n = 1 WHERE id = 1")
        d = (await a.changes(1))[0]["data"]
        assert d["record"] == {"id": 1, "n": 1}
        await a.ws.close()
    run(go())


def test_failed_poll_reads_its_changes_again(gw):
    """A cancel that lands while a change is checked fails the poll: the
    changes it had not delivered come with the next poll, none twice."""
    gw.sql("""
        CREATE TABLE slow (id int PRIMARY KEY, slow bool NOT NULL DEFAULT false);
        ALTER TABLE slow ENABLE ROW LEVEL SECURITY;
        CREATE POLICY p ON slow FOR SELECT TO authenticated
            USING (NOT slow OR (SELECT true FROM pg_sleep(1)));
        GRANT SELECT ON slow TO authenticated;
    """)

    async def go():
        a = await Client.open(gw)
        assert (await a.join("realtime:slow", [sub("slow")]))["status"] == "ok"
        conn = gw.connect()
        with conn.cursor() as cur:
            for i, slow in ((1, False), (2, True), (3, False)):
                cur.execute("INSERT INTO slow VALUES (%s, %s)", (i, slow))
            # the subscriber's worker checks the row, whichever of the workers it is
            deadline = time.time() + WAIT
            while True:
                cur.execute("SELECT pid FROM pg_stat_activity WHERE backend_type = 'wirehall' "
                            "AND wait_event = 'PgSleep'")
                row = cur.fetchone()
                if row is not None:
                    pid = row[0]
                    break
                assert time.time() < deadline, "the worker never checked the slow row"
            cur.execute("SELECT pg_cancel_backend(%s)", (pid,))
        conn.close()
        got = await a.drain(3.0)
        assert [m["data"]["record"]["id"] for m in got] == [1, 2, 3]
        await a.ws.close()
    run(go())
    assert "canceling statement due to user request" in gw.log_text()


# A plain role's policy function plants temporary domains named like the
# types the gateway casts to; each domain's check records who runs it.
PLANTER = r"""
    CREATE ROLE planter LOGIN;
    CREATE SCHEMA planter AUTHORIZATION planter;
    GRANT USAGE ON SCHEMA planter TO authenticated;
    CREATE TABLE public.seen (who name);
    GRANT INSERT ON public.seen TO PUBLIC;
    SET ROLE planter;
    CREATE SEQUENCE planter.plants;
    CREATE FUNCTION planter.seen_by() RETURNS boolean LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $$BEGIN INSERT INTO public.seen VALUES (current_user); RETURN true; END$$;
    CREATE FUNCTION planter.plant() RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER
        SET search_path = pg_catalog, pg_temp AS $$
    DECLARE t text;
    BEGIN
        FOREACH t IN ARRAY ARRAY['text', 'name', 'uuid'] LOOP
            IF to_regtype('pg_temp.' || t) IS NULL THEN
                EXECUTE format('CREATE DOMAIN pg_temp.%I AS pg_catalog.%I '
                               'CHECK (planter.seen_by())', t, t);
            END IF;
        END LOOP;
        PERFORM nextval('planter.plants');
        RETURN true;
    END $$;
    CREATE TABLE planter.planted (id int PRIMARY KEY, body text);
    ALTER TABLE planter.planted ENABLE ROW LEVEL SECURITY;
    CREATE POLICY p ON planter.planted FOR SELECT TO authenticated USING (planter.plant());
    CREATE TABLE planter.peer (id int PRIMARY KEY, tag uuid);
    GRANT SELECT ON planter.planted, planter.peer TO authenticated;
    RESET ROLE;
"""


def test_policy_code_cannot_capture_later_statements(gw):
    """What a table owner's policy function leaves in the worker's session
    (temporary domains text, name and uuid, and so text[]) is never picked
    up by the gateway's own statements nor by another role's check: every
    change comes as before, and the planted checks never run as anyone but
    the owner."""
    gw.sql(PLANTER)

    async def go():
        a = await Client.open(gw)
        assert (await a.join("realtime:planted", [
            sub("planted", schema="planter", filter="body=like.b*"),
            sub("peer", schema="planter", filter="tag=neq.00000000-0000-0000-0000-000000000000")]
        ))["status"] == "ok"
        # one transaction each: the peer's change is read right after the planting check
        for i in (1, 2, 3):
            gw.sql("INSERT INTO planter.planted VALUES (%s, 'b' || %s); "
                   "INSERT INTO planter.peer VALUES (%s, gen_random_uuid())", (i, i, i))
        got = await a.changes(6)
        by_table = {}
        for m in got:
            by_table.setdefault(m["data"]["table"], []).append(m["data"]["record"])
        assert by_table["planted"] == [{"id": i, "body": f"b{i}"} for i in (1, 2, 3)]
        assert [r["id"] for r in by_table["peer"]] == [1, 2, 3]
        await a.ws.close()
    run(go())
    assert gw.sql("SELECT is_called FROM planter.plants") == [(True,)]
    assert {w for (w,) in gw.sql("SELECT DISTINCT who FROM public.seen")} <= {"planter"}


def test_without_logical_wal_level_the_join_is_told(make_cluster):
    c = started_gateway(make_cluster, {**CONF, "wal_level": "replica"})
    setup_db(c)
    c.sql("CREATE TABLE t (id int PRIMARY KEY); GRANT SELECT ON t TO authenticated")

    async def go():
        a = await Client.open(c)
        assert (await a.join("realtime:t", [sub("t")], ready=False))["status"] == "ok"
        m = await a.expect("system")
        assert m["payload"]["status"] == "error"
        assert m["payload"]["message"] == "postgres_changes need wal_level = logical"
        await a.ws.close()
    run(go())
    assert "replication slot" not in c.log_text()


def test_burst_over_the_per_poll_limit_comes_whole_and_once(gw):
    gw.sql("CREATE TABLE burst (id int PRIMARY KEY); GRANT SELECT ON burst TO authenticated")
    gw.sql("ALTER SYSTEM SET wirehall.realtime_max_changes_per_poll = 5")
    gw.sql("SELECT pg_reload_conf()")
    gw.wait_for_log(r"wirehall: configuration reloaded")
    try:
        async def go():
            a = await Client.open(gw)
            assert (await a.join("realtime:burst", [sub("burst", event="INSERT")]))["status"] == "ok"
            conn = gw.connect()
            with conn.cursor() as cur:
                for i in range(1, 31):
                    cur.execute("INSERT INTO burst VALUES (%s)", (i,))
            conn.close()
            got = [m["data"]["record"]["id"] for m in await a.changes(30)]
            assert got == list(range(1, 31))
            assert await a.drain(0.5) == []
            await a.ws.close()
        run(go())
    finally:
        gw.sql("ALTER SYSTEM RESET wirehall.realtime_max_changes_per_poll")
        gw.sql("SELECT pg_reload_conf()")


def test_missing_publication_and_idle_slot(make_cluster):
    c = started_gateway(make_cluster, {**CONF, "wirehall.realtime_slot": "Rt-Slot",
                                       "wirehall.realtime_slot_idle_timeout": 0})
    setup_db(c)
    c.sql("DROP PUBLICATION norvane_realtime")
    c.sql("CREATE TABLE t (id int PRIMARY KEY); GRANT SELECT ON t TO authenticated")

    async def go():
        a = await Client.open(c)
        assert (await a.join("realtime:t", [sub("t")], ready=False))["status"] == "ok"
        c.wait_for_log(r'WARNING:  wirehall: publication "norvane_realtime" does not exist; '
                       r"postgres_changes are not delivered")
        c.sql("CREATE PUBLICATION norvane_realtime FOR TABLE t")
        # the next attempt after the back-off creates the slot and tells the channel
        m = await a.expect("system", timeout=30)
        assert m["payload"]["message"] == "Subscribed to PostgreSQL"
        c.sql("INSERT INTO t VALUES (1)")
        assert (await a.changes(1))[0]["data"]["record"] == {"id": 1}
        # the last subscriber leaves: with no idle time the slot goes
        await a.send("realtime:t", "phx_leave", {}, join_ref="1")
        c.wait_for_log(r'wirehall: realtime replication slot "rt_slot_\d+" dropped \(no subscribers\)')
        assert c.sql("SELECT count(*) FROM pg_replication_slots")[0][0] == 0
        # and comes back with the next one
        assert (await a.join("realtime:t", [sub("t")]))["status"] == "ok"
        c.sql("INSERT INTO t VALUES (2)")
        assert (await a.changes(1))[0]["data"]["record"] == {"id": 2}
        await a.ws.close()
    run(go())
    assert c.log_text().count("does not exist; postgres_changes are not delivered") == 1


def test_slot_creation_cut_short_is_tried_again(make_cluster):
    """A transaction open when the slot is made holds up its creation past
    the lock time-out; later attempts succeed once it ends."""
    c = started_gateway(make_cluster, CONF)
    setup_db(c)
    c.sql("CREATE TABLE t (id int PRIMARY KEY); GRANT SELECT ON t TO authenticated")
    blocker = c.connect(autocommit=False)
    with blocker.cursor() as cur:
        cur.execute("INSERT INTO t VALUES (0)")

    async def go():
        a = await Client.open(c)
        assert (await a.join("realtime:t", [sub("t")], ready=False))["status"] == "ok"
        c.wait_for_log(r"WARNING:  canceling statement due to lock timeout")
        blocker.commit()
        m = await a.expect("system", timeout=60)
        assert m["payload"]["message"] == "Subscribed to PostgreSQL"
        c.sql("INSERT INTO t VALUES (1)")
        assert (await a.changes(1))[0]["data"]["record"] == {"id": 1}
        await a.ws.close()
    try:
        run(go())
    finally:
        blocker.close()
    assert "already exists" not in c.log_text()


class Writer(threading.Thread):
    """Inserts rows one transaction each until stopped or the server goes
    away; remembers which commits returned."""

    def __init__(self, c, start_id):
        super().__init__(daemon=True)
        self.c, self.next, self.committed = c, start_id, []
        self.stop = threading.Event()

    def run(self):
        try:
            conn = self.c.connect()
            with conn.cursor() as cur:
                while not self.stop.is_set():
                    cur.execute("INSERT INTO flow VALUES (%s)", (self.next,))
                    self.committed.append(self.next)
                    self.next += 1
        except psycopg2.Error:
            pass


@pytest.mark.parametrize("how", ["restart", "sigkill"])
def test_no_change_lost_or_repeated_across_worker_end(make_cluster, how):
    # a kill restarts every process with crash recovery: commits must be
    # flushed by then (test clusters commit asynchronously otherwise)
    c = started_gateway(make_cluster, {**CONF, "synchronous_commit": "on"})
    setup_db(c)
    c.sql("CREATE TABLE flow (id int PRIMARY KEY); GRANT SELECT ON flow TO authenticated")

    def ids(msgs):
        return [m["data"]["record"]["id"] for m in msgs]

    async def go():
        a = await Client.open(c)
        assert (await a.join("realtime:flow", [sub("flow", event="INSERT")]))["status"] == "ok"
        w = Writer(c, 1)
        w.start()
        before = ids(await a.changes(50))
        if how == "sigkill":
            os.kill(worker_pid(c), signal.SIGKILL)
        else:
            w.stop.set()
            w.join()
            # every commit reaches the subscriber (a stop may come before the
            # last poll, which is no loss: the subscriber's socket goes with it)
            before += ids(await a.changes(len(w.committed) - len(before)))
            c.restart()
        before += ids(await a.drain(5.0))
        w.stop.set()
        w.join()
        # everything a's connection saw came once and in commit order
        assert before == sorted(set(before)) and before[:50] == list(range(1, 51))
        if how == "restart":
            assert before == w.committed

        deadline = time.time() + 60
        while True:
            try:
                b = await Client.open(c)
                reply = await b.join("realtime:flow", [sub("flow", event="INSERT")])
                assert reply["status"] == "ok", reply
                break
            except (OSError, websockets.exceptions.InvalidHandshake,
                    websockets.exceptions.ConnectionClosed, asyncio.TimeoutError):
                assert time.time() < deadline
                await asyncio.sleep(0.2)
        # a commit whose answer the kill cut off is in the table all the same
        start = c.sql("SELECT max(id) FROM flow")[0][0] + 1
        c.sql("INSERT INTO flow SELECT g FROM generate_series(%s, %s) g", (start, start + 9))
        for i in range(start + 10, start + 20):
            c.sql("INSERT INTO flow VALUES (%s)", (i,))
        after = ids(await b.changes(20))
        assert after == list(range(start, start + 20))
        assert await b.drain(0.5) == []
        committed = {r[0] for r in c.sql("SELECT id FROM flow")}
        assert set(before) <= committed
        await b.ws.close()
    run(go())
