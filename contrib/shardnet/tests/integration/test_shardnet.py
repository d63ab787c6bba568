"""shardnet against the server's catalogs: distributing and undistributing a
table with everything hanging on it, compared by inventory and row digest
before and after; writers committing meanwhile lose no row; the registry,
placement plans and the command runner."""
import threading
import time

import psycopg2
import pytest

from catalog_inventory import diff, digest, inventory

COLUMNS = ["id", "code", "cust_id", "name", "qty", "note", "parent_id", "total"]


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION shardnet")
    c.sql("CREATE ROLE app; CREATE ROLE r1; CREATE ROLE r2; CREATE ROLE r3")
    c.sql("""CREATE TABLE cust (id int PRIMARY KEY); INSERT INTO cust SELECT generate_series(1, 3);
             CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS
               $$BEGIN NEW.qty := coalesce(NEW.qty, 7); RETURN NEW; END$$""")
    yield c
    c.destroy()


def rich_table(c, name):
    t = f'"{name}"'
    line = f'"{name}_line"'
    c.sql(f"""
        CREATE TABLE {t} (
          id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
          code serial,
          cust_id int REFERENCES cust (id),
          name text NOT NULL DEFAULT 'x',
          qty int CONSTRAINT qty_nonneg CHECK (qty >= 0),
          note text,
          parent_id bigint,
          total int GENERATED ALWAYS AS (qty * 2) STORED
        ) WITH (fillfactor = 70);
        ALTER TABLE {t} ADD CONSTRAINT self_fk FOREIGN KEY (parent_id) REFERENCES {t} (id);
        CREATE INDEX "{name}_by_name" ON {t} (name);
        CREATE STATISTICS "{name}_st" ON qty, cust_id FROM {t};
        COMMENT ON TABLE {t} IS 'orders';
        COMMENT ON COLUMN {t}.note IS 'free text';
        INSERT INTO {t} (cust_id, name, qty, note)
          SELECT g % 3 + 1, 'n' || g, g, CASE WHEN g % 2 = 0 THEN 'note ' || g END
          FROM generate_series(1, 60) g;
        UPDATE {t} SET parent_id = id - 1 WHERE id > 1;
        DELETE FROM {t} WHERE id > 50;
        CREATE TABLE {line} (id int, t_id bigint REFERENCES {t} (id) ON DELETE CASCADE);
        INSERT INTO {line} SELECT g, g FROM generate_series(1, 10) g;
        CREATE TRIGGER touch_ins BEFORE INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION touch();
        CREATE TRIGGER touch_off BEFORE UPDATE ON {t} FOR EACH ROW EXECUTE FUNCTION touch();
        ALTER TABLE {t} DISABLE TRIGGER touch_off;
        ALTER TABLE {t} ENABLE ROW LEVEL SECURITY;
        CREATE POLICY few ON {t} FOR SELECT TO r1 USING (qty < 40);
        GRANT SELECT ON {t} TO r1;
        GRANT USAGE ON SEQUENCE "{name}_id_seq" TO r1;
        GRANT UPDATE (note) ON {t} TO r1;
        GRANT INSERT ON {t} TO r2 WITH GRANT OPTION;
        ALTER TABLE {t} REPLICA IDENTITY FULL;
        COMMENT ON CONSTRAINT "{name}_pkey" ON {t} IS 'the key';
        COMMENT ON INDEX "{name}_by_name" IS 'by name';
        COMMENT ON CONSTRAINT self_fk ON {t} IS 'parent row';
        COMMENT ON CONSTRAINT "{name}_line_t_id_fkey" ON {line} IS 'lines of a row';
        COMMENT ON TRIGGER touch_ins ON {t} IS 'fills qty';
        COMMENT ON POLICY few ON {t} IS 'small ones';
        ALTER TABLE {t} OWNER TO app;
        ALTER TABLE {line} OWNER TO app;
        SET ROLE r2; GRANT INSERT ON {t} TO r3; RESET ROLE""")
    return t, line


def snapshot(c, t, line):
    conn = c.connect()
    try:
        return inventory(conn, t), inventory(conn, line), digest(conn, t, COLUMNS)
    finally:
        conn.close()


def test_distribute_and_back_keep_everything(cl):
    name = "Order's Lines"
    t, line = rich_table(cl, name)
    inv0, line0, rows0 = snapshot(cl, t, line)
    assert [k for k, v in inv0.items() if not v] == ["views"]

    cl.sql("SELECT shardnet_distribute_table(%s, 'id', 4)", (name,))
    inv1, line1, rows1 = snapshot(cl, t, line)
    expected = dict(inv0)
    (relname, nsp, owner, _, persistence, rls, force, replident, _, comment, _am), = inv0["table"]
    # a partitioned table: its storage options live on its shards
    expected["table"] = [(relname, nsp, owner, "p", persistence, rls, force, replident, None,
                          comment, None)]
    d = diff(expected, inv1)
    assert d == {}, repr(d)
    assert diff(line0, line1) == {}
    assert rows1 == rows0
    bounds = cl.sql("""SELECT c.relname, pg_get_expr(c.relpartbound, c.oid), c.reloptions,
                              c.relowner::regrole::text
                       FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                       WHERE i.inhparent = %s::regclass ORDER BY 1""", (t,))
    assert bounds == [(f"{name}_shard_{i}", f"FOR VALUES WITH (modulus 4, remainder {i})",
                       ["fillfactor=70"], "app") for i in range(4)]
    assert cl.sql("SELECT dist_column, dist_method, shard_count FROM shardnet_tables "
                  "WHERE table_name = %s", (name,)) == [("id", "hash", 4)]
    assert cl.sql("SELECT shard_index, status, node_id FROM shardnet_shards WHERE table_name = %s "
                  "ORDER BY 1", (name,)) == [(i, "active", None) for i in range(4)]
    # identity, serial, triggers and keys go on working through the shards
    cl.sql(f"INSERT INTO {t} (cust_id, name) VALUES (1, 'new')")
    assert cl.sql(f"SELECT id, code, qty FROM {t} WHERE name = 'new'") == [(61, 61, 7)]
    with pytest.raises(psycopg2.errors.ForeignKeyViolation):
        cl.sql(f"INSERT INTO {line} VALUES (99, 999)")
    cl.sql(f"DELETE FROM {t} WHERE name = 'new'")
    inv1 = snapshot(cl, t, line)[0]

    cl.sql("SELECT shardnet_undistribute_table(%s)", (name,))
    inv2, line2, rows2 = snapshot(cl, t, line)
    assert diff(dict(inv1, table=inv0["table"]), inv2) == {}
    assert diff(line0, line2) == {}
    assert rows2 == rows0
    assert cl.sql("SELECT count(*) FROM pg_inherits WHERE inhparent = %s::regclass", (t,)) == [(0,)]
    assert cl.sql("SELECT count(*) FROM shardnet_tables WHERE table_name = %s", (name,)) == [(0,)]
    assert cl.sql("SELECT count(*) FROM shardnet_shards WHERE table_name = %s", (name,)) == [(0,)]
    assert cl.sql("SELECT count(*) FROM pg_class WHERE relname LIKE '%%original' "
                  "OR relname = '_norvane_undist_tmp'") == [(0,)]


def test_refusals_change_nothing(cl):
    t, line = rich_table(cl, "kept")
    cl.sql("CREATE TABLE viewed (id int PRIMARY KEY); CREATE VIEW viewer AS SELECT * FROM viewed")
    before = snapshot(cl, t, line)
    for sql, code, text in [
        ("SELECT shardnet_distribute_table('kept', 'id', 0)", "22023", "between 1 and 1024"),
        ("SELECT shardnet_distribute_table('kept', 'id', 1025)", "22023", "between 1 and 1024"),
        # a key that does not hold the shard column cannot be kept
        ("SELECT shardnet_distribute_table('kept', 'qty', 2)", "0A000", "partitioning columns"),
        ("SELECT shardnet_distribute_table('kept', 'nope', 2)", "42703", "nope"),
        ("SELECT shardnet_distribute_table('viewed', 'id', 2)", "0A000", "views depend on it"),
        ("SELECT shardnet_undistribute_table('kept')", "0A000", "not a partitioned table"),
        ("SELECT shardnet_distribute_table('missing', 'id', 2)", "42P01", "missing"),
    ]:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(sql)
        assert e.value.pgcode == code and text in e.value.pgerror, sql
    assert snapshot(cl, t, line) == before
    assert cl.sql("SELECT count(*) FROM shardnet_tables WHERE table_name = 'kept'") == [(0,)]


def test_concurrent_writers_lose_nothing(cl):
    cl.sql("CREATE TABLE busy (id int PRIMARY KEY, v text)")
    cl.sql("INSERT INTO busy SELECT g, 'seed' FROM generate_series(-20000, -1) g")
    committed = []
    stop = threading.Event()

    def writer(k):
        conn = cl.connect()
        cur = conn.cursor()
        i = k
        while not stop.is_set():
            try:
                cur.execute("INSERT INTO busy (id, v) VALUES (%s, 'w')", (i,))
                committed.append(i)
            except psycopg2.Error:
                pass
            i += 4
        conn.close()

    early = cl.connect(autocommit=False)
    early.cursor().execute("INSERT INTO busy VALUES (-30000, 'early')")
    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    dist = cl.connect(autocommit=False)
    done = []
    runner = threading.Thread(target=lambda: done.append(
        dist.cursor().execute("SELECT shardnet_distribute_table('busy', 'id', 3)")))
    runner.start()
    time.sleep(0.3)
    early.commit()
    runner.join()
    time.sleep(0.2)
    dist.commit()
    time.sleep(0.3)
    stop.set()
    for th in threads:
        th.join()
    got = {r[0] for r in cl.sql("SELECT id FROM busy")}
    assert done and committed
    assert set(committed) <= got
    assert -30000 in got and len([i for i in got if -20000 <= i < 0]) == 20000
    assert cl.sql("SELECT relkind FROM pg_class WHERE relname = 'busy'") == [("p",)]


def nodes(cl, specs):
    """specs: (name, status, number of shards placed on it)."""
    cl.sql("DELETE FROM shardnet_shards; DELETE FROM shardnet_nodes")
    for name, status, _ in specs:
        nid = cl.sql("SELECT shardnet_add_node(%s, 'h', 5432, 'db')", (name,))[0][0]
        cl.sql("UPDATE shardnet_nodes SET status = %s WHERE node_id = %s", (status, nid))
    for name, _, k in specs:
        cl.sql("INSERT INTO shardnet_shards (table_name, shard_index, node_id) "
               "SELECT 'x' || %s, g, (SELECT node_id FROM shardnet_nodes WHERE node_name = %s) "
               "FROM generate_series(1, %s) g", (name, name, k))


def test_rebalance_plans_and_command_runner(cl):
    nodes(cl, [("a", "active", 5), ("b", "active", 0)])
    plan = cl.sql("SELECT from_node, to_node, status FROM shardnet_rebalance_shards()")
    assert plan == [("a", "b", "planned")] * 2
    nodes(cl, [("a", "active", 0), ("b", "active", 0), ("gone", "down", 1)])
    cl.sql("INSERT INTO shardnet_shards (table_name, shard_index) SELECT 'u', g FROM generate_series(1, 4) g")
    plan = cl.sql("SELECT from_node, to_node FROM shardnet_rebalance_shards()")
    assert plan == [("(unassigned)", n) for n in "abab"]
    # bookkeeping only: nothing moved
    assert cl.sql("SELECT count(*) FROM shardnet_shards WHERE node_id IS NULL") == [(4,)]

    nodes(cl, [("a", "down", 0)])
    assert cl.sql("SELECT * FROM shardnet_run_on_all_nodes('SELECT 1')") == []
    nodes(cl, [("n1", "active", 0), ("n 2", "active", 0), ("n3", None, 0)])
    # nothing ran, and no row says it did
    assert cl.sql("SELECT * FROM shardnet_run_on_all_nodes('VACUUM')") == [
        ("n1", "would execute on h:5432/db: VACUUM", False),
        ("n 2", "would execute on h:5432/db: VACUUM", False)]
    cl.sql("UPDATE shardnet_shards SET node_id = (SELECT node_id FROM shardnet_nodes "
           "WHERE node_name = 'n1')")
    cl.sql("INSERT INTO shardnet_shards (table_name, shard_index, node_id) VALUES ('x', 1, "
           "(SELECT node_id FROM shardnet_nodes WHERE node_name = 'n1'))")
    cl.sql("SELECT shardnet_remove_node('n1')")
    assert cl.sql("SELECT count(*) FROM shardnet_shards WHERE node_id IS NOT NULL") == [(0,)]
    assert cl.sql("SELECT node_name FROM shardnet_nodes ORDER BY node_id") == [("n 2",), ("n3",)]


def test_reference_table_and_table_info(cl):
    cl.sql("CREATE TABLE ref (id int)")
    cl.sql("SELECT shardnet_create_reference_table('ref'); SELECT shardnet_create_reference_table('ref')")
    assert cl.sql("SELECT dist_column, dist_method, shard_count FROM shardnet_tables "
                  "WHERE table_name = 'ref'") == [("*", "reference", 1)]
    cl.sql("CREATE TABLE counted (id int PRIMARY KEY); INSERT INTO counted SELECT generate_series(1, 100)")
    cl.sql("SELECT shardnet_distribute_table('counted', 'id', 2)")
    cl.sql("CREATE SCHEMA other; CREATE TABLE other.counted_shard_1 (a int); "
           "INSERT INTO other.counted_shard_1 SELECT generate_series(1, 1000); ANALYZE other.counted_shard_1")
    cl.sql("ANALYZE counted")
    info = cl.sql("SELECT shard_index, node_name, status, row_count FROM shardnet_table_info('counted')")
    assert [r[:3] for r in info] == [(0, None, "active"), (1, None, "active")]
    # the shards' own estimates, not those of a namesake in another schema
    assert sum(r[3] for r in info) == 100


def test_owners_distribute_without_rights_on_the_registry(cl):
    """A table's owner distributes, registers and undistributes it though the
    registry is read-only to it; nobody else registers it, and a namesake in
    another schema, owned by someone else, never touches its rows."""
    cl.sql("""CREATE ROLE own1 LOGIN; CREATE ROLE own2 LOGIN; CREATE ROLE nosy LOGIN;
              CREATE SCHEMA s1 AUTHORIZATION own1; CREATE SCHEMA s2 AUTHORIZATION own2;
              GRANT USAGE ON SCHEMA s1 TO nosy""")
    cl.sql("SET search_path = s1, public; CREATE TABLE orders (id int PRIMARY KEY, v text); "
           "INSERT INTO orders SELECT g, g::text FROM generate_series(1, 20) g", user="own1")
    cl.sql("SET search_path = s1, public; SELECT shardnet_distribute_table('orders', 'id', 3)", user="own1")
    registered = cl.sql("SELECT table_name, dist_method, shard_count, table_oid::regclass::text "
                        "FROM shardnet_tables WHERE table_name = 'orders'")
    assert registered == [("orders", "hash", 3, "s1.orders")]
    assert cl.sql("SELECT count(*), min(relowner::regrole::text), max(relowner::regrole::text) FROM pg_class "
                  "WHERE relkind = 'r' AND relname LIKE 'orders_shard_%' AND relnamespace = 's1'::regnamespace") == [(3, "own1", "own1")]
    assert cl.sql("SELECT count(*) FROM s1.orders") == [(20,)]

    # a namesake in another schema: its owner neither unregisters nor re-registers own1's table
    cl.sql("SET search_path = s2, public; CREATE TABLE orders (id int) PARTITION BY HASH (id); "
           "CREATE TABLE orders_p0 PARTITION OF orders FOR VALUES WITH (MODULUS 1, REMAINDER 0)", user="own2")
    cl.sql("SET search_path = s2, public; SELECT shardnet_undistribute_table('orders')", user="own2")
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SET search_path = s2, public; SELECT shardnet_create_reference_table('orders')", user="own2")
    assert e.value.pgcode == "42710"
    assert cl.sql("SELECT table_name, dist_method, shard_count, table_oid::regclass::text "
                  "FROM shardnet_tables WHERE table_name = 'orders'") == registered
    assert cl.sql("SELECT count(*) FROM shardnet_shards WHERE table_name = 'orders'") == [(3,)]

    # neither the registry nor another's table is anyone else's to register
    for sql in ["SET search_path = s1, public; SELECT shardnet_create_reference_table('orders')",
                "INSERT INTO shardnet_tables VALUES ('forged', 'id', 'hash', 1, 0)",
                "DELETE FROM shardnet_shards",
                "UPDATE shardnet_tables SET shard_count = 9"]:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(sql, user="nosy")
        assert e.value.pgcode == "42501", sql

    cl.sql("SET search_path = s1, public; SELECT shardnet_undistribute_table('orders')", user="own1")
    assert cl.sql("SELECT count(*) FROM shardnet_tables WHERE table_name = 'orders'") == [(0,)]
    assert cl.sql("SELECT count(*) FROM shardnet_shards WHERE table_name = 'orders'") == [(0,)]
    assert cl.sql("SELECT relkind, relowner::regrole::text FROM pg_class WHERE oid = 's1.orders'::regclass") == [
        ("r", "own1")]
    assert cl.sql("SELECT count(*) FROM s1.orders") == [(20,)]
    cl.sql("SET search_path = s1, public; SELECT shardnet_create_reference_table('orders')", user="own1")
    assert cl.sql("SELECT dist_method FROM shardnet_tables WHERE table_name = 'orders'") == [("reference",)]
    cl.sql("DELETE FROM shardnet_tables WHERE table_name = 'orders'")
