"""shardnet against the server's catalogs: distributing and undistributing a
table with everything hanging on it, compared by inventory and row digest
before and after; writers committing meanwhile lose no row; the registry,
placement plans and the command runner."""

import psycopg2
import pytest

from catalog_inventory import diff, digest, inventory
from concurrent_writers import assert_writers_lose_nothing
from rich_table import FUNCS, ROLES, ROW_COLUMNS, rich_table

@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION shardnet")
    c.sql(ROLES)
    c.sql(FUNCS)
    yield c
    c.destroy()


def table_with_everything(c, name):
    # a hash-partitioned table keeps no unique key without the id
    return rich_table(c, None, name, code_unique=False)


def snapshot(c, t, line):
    conn = c.connect()
    try:
        return inventory(conn, t), inventory(conn, line), digest(conn, t, ROW_COLUMNS)
    finally:
        conn.close()


def test_distribute_and_back_keep_everything(cl):
    name = "Order's Lines"
    t, line = table_with_everything(cl, name)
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
    t, line = table_with_everything(cl, "kept")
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
    assert_writers_lose_nothing(cl, "SELECT shardnet_distribute_table('busy', 'id', 3)")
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
    # nor does a table of one session claim a name for good: its row would outlive it
    for call in ["shardnet_create_reference_table('ledger')", "shardnet_distribute_table('ledger', 'id', 2)"]:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(f"CREATE TEMP TABLE ledger (id int PRIMARY KEY); SELECT {call}", user="nosy")
        assert e.value.pgcode == "0A000" and "temporary" in e.value.pgerror, call
    assert cl.sql("SELECT count(*) FROM shardnet_tables WHERE table_name = 'ledger'") == [(0,)]

    cl.sql("SET search_path = s1, public; SELECT shardnet_undistribute_table('orders')", user="own1")
    assert cl.sql("SELECT count(*) FROM shardnet_tables WHERE table_name = 'orders'") == [(0,)]
    assert cl.sql("SELECT count(*) FROM shardnet_shards WHERE table_name = 'orders'") == [(0,)]
    assert cl.sql("SELECT relkind, relowner::regrole::text FROM pg_class WHERE oid = 's1.orders'::regclass") == [
        ("r", "own1")]
    assert cl.sql("SELECT count(*) FROM s1.orders") == [(20,)]
    cl.sql("SET search_path = s1, public; SELECT shardnet_create_reference_table('orders')", user="own1")
    assert cl.sql("SELECT dist_method FROM shardnet_tables WHERE table_name = 'orders'") == [("reference",)]
    cl.sql("DELETE FROM shardnet_tables WHERE table_name = 'orders'")
