"""livealter against the server's catalogs: before and after each change the
table's inventory and row digest, where every difference must be the change
asked for; refusals that change nothing; writers committing while the
change runs lose no row."""

import psycopg2
import pytest

from catalog_inventory import diff, digest, inventory
from concurrent_writers import assert_writers_lose_nothing
from rich_table import FUNCS, ROLES, ROW_COLUMNS, rich_table


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION livealter")
    c.sql(ROLES)
    c.sql(FUNCS)
    yield c
    c.destroy()


def snapshot(c, t, line, cols=ROW_COLUMNS):
    conn = c.connect()
    try:
        return inventory(conn, t), inventory(conn, line), digest(conn, t, cols)
    finally:
        conn.close()


def col(inv, name):
    return next(x for x in inv["columns"] if x[0] == name)


def rename_everywhere(inv, old, new):
    """The column renamed, and in every definition that names it (the names
    of constraints and other objects stay)."""
    def swap(x):
        return x.replace(old, new) if isinstance(x, str) else x
    for k, v in inv.items():
        if k == "comments":
            continue
        inv[k] = [(swap(x[0]) if k == "columns" and x[0] == old else x[0],)
                  + tuple(swap(y) for y in x[1:]) for x in v]


def rename_col(inv, old, new):
    inv["columns"] = [(new,) + x[1:] if x[0] == old else x for x in inv["columns"]]
    inv["column_grants"] = sorted((new,) + x[1:] if x[0] == old else x for x in inv["column_grants"])


def drop_col(inv, name):
    inv["columns"] = [x for x in inv["columns"] if x[0] != name]
    inv["column_grants"] = [x for x in inv["column_grants"] if x[0] != name]


def retype(inv, name, typ):
    inv["columns"] = [(x[0], typ) + x[2:] if x[0] == name else x for x in inv["columns"]]


def add(inv, kind, item):
    inv[kind] = sorted(inv[kind] + [item])


def add_check(inv):
    inv["constraints"] = sorted(inv["constraints"] + [("qty_small", "c", "CHECK ((qty < 1000))", True, False)])


def no_default(inv, name):
    inv["columns"] = [x[:3] + (None,) + x[4:] if x[0] == name else x for x in inv["columns"]]


CASES = [
    # (id, schema, table, statement, expected change, columns before -> after)
    # what the change adds is named after the table, not after its shadow
    ("add-column", "public", "orders", "ALTER TABLE orders ADD COLUMN extra integer UNIQUE",
     lambda inv: (inv["columns"].append(("extra", "integer", False, None, "", "", None)),
                  add(inv, "constraints", ("orders_extra_key", "u", "UNIQUE (extra)", True, False)),
                  add(inv, "indexes", ("orders_extra_key", " USING btree (extra)", True, False, False))),
     None),
    ("drop-column-lower-case", "public", "orders2", "alter table orders2 drop column note",
     lambda inv: drop_col(inv, "note"), {"note": None}),
    ("rename-column-qualified", "Sales Dept", "Order Lines",
     'ALTER TABLE IF EXISTS ONLY "Sales Dept"."Order Lines" RENAME COLUMN note TO remark',
     lambda inv: rename_col(inv, "note", "remark"), {"note": "remark"}),
    ("mixed-case-keyword", "public", "orders3", "Alter Table orders3 ALTER COLUMN cust_id TYPE bigint",
     lambda inv: retype(inv, "cust_id", "bigint"), None),
    ("add-check-several-subcommands", "public", "orders4",
     "ALTER TABLE public.orders4 ADD CONSTRAINT qty_small CHECK (qty < 1000), "
     "ALTER COLUMN name DROP DEFAULT, ADD CHECK (qty < 5000)",
     lambda inv: (add_check(inv), no_default(inv, "name"),
                  add(inv, "constraints", ("orders4_qty_check", "c", "CHECK ((qty < 5000))", True, False))),
     None),
    ("rename-column-in-policy-check-generated-statistics", "public", "orders6",
     "ALTER TABLE orders6 RENAME qty TO amount",
     lambda inv: rename_everywhere(inv, "qty", "amount"), {"qty": "amount"}),
    ("type-using-expression", "public", "orders5",
     "ALTER TABLE orders5 ALTER COLUMN note TYPE integer USING length(note)",
     lambda inv: retype(inv, "note", "integer"), {"note": None}),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_change_keeps_everything_else(cl, case):
    _, schema, name, ddl, change, colmap = case
    t, line = rich_table(cl, schema, name)
    colmap = colmap or {}
    kept = [c for c in ROW_COLUMNS if colmap.get(c, c) is not None]
    inv0, line0, rows0 = snapshot(cl, t, line, kept)
    assert [k for k, v in inv0.items() if not v] == ["views"]
    change_id = cl.sql("SELECT online_alter_table(%s)", (ddl,))[0][0]
    assert change_id > 0
    inv1, line1, rows1 = snapshot(cl, t, line, [colmap.get(c, c) for c in kept])
    change(inv0)
    assert diff(inv0, inv1) == {}
    assert diff(line0, line1) == {}
    assert rows1 == rows0
    # values stay in their columns, a renamed one included
    if colmap.get("note"):
        assert cl.sql(f"SELECT count(*) FROM {t} WHERE remark = 'note ' || (qty)") == [(25,)]
    if "USING" in ddl:
        assert cl.sql(f"SELECT count(*) FROM {t} WHERE note = length('note ' || qty)") == [(25,)]
    # no working table left behind, nothing dropped with the old one
    assert cl.sql("SELECT count(*) FROM pg_class WHERE relname LIKE '\\_norv\\_%%'") == [(0,)]
    # identity, serial, triggers and keys work on the new table as before
    # (the trigger's function names qty in its body, as it would after ALTER TABLE)
    if "qty" not in colmap:
        cl.sql(f"INSERT INTO {t} (cust_id, name) VALUES (1, 'new')")
        assert cl.sql(f"SELECT id, code, qty FROM {t} WHERE name = 'new'") == [(61, 61, 7)]
    with pytest.raises(psycopg2.errors.ForeignKeyViolation):
        cl.sql(f"INSERT INTO {line} VALUES (99, 999)")
    with pytest.raises(psycopg2.errors.ForeignKeyViolation):
        cl.sql(f"UPDATE {t} SET parent_id = 999 WHERE id = 1")
    assert cl.sql("SELECT ddl_statement, table_name, status FROM online_alter_status(%s)",
                  (change_id,)) == [(ddl, t if schema != "public" else f"public.{name}", "completed")]


def test_refusals_change_nothing(cl):
    t, line = rich_table(cl, "public", "kept")
    cl.sql("CREATE TABLE viewed (id int); CREATE VIEW viewer AS SELECT * FROM viewed")
    cl.sql("CREATE ROLE stranger LOGIN")
    cases = [
        ("CREATE TABLE kept2 (a int)", "XX000", "could not parse table name from DDL"),
        ("ALTER TABLE kept ADD COLUMN a int; ALTER TABLE kept ADD COLUMN b int", "XX000",
         "could not parse table name"),
        ("ALTER INDEX kept_pkey RENAME TO x", "XX000", "could not parse table name"),
        ("ALTER TABLE kept ADD COLUMN name text", "42701", "already exists"),
        ("ALTER TABLE kept CLUSTER ON kept_pkey", "0A000", "subcommand"),
        # keys into the table hang on the shadow: the server's own refusals
        ("ALTER TABLE kept DROP CONSTRAINT kept_pkey", "2BP01", "depend"),
        ("ALTER TABLE kept OWNER TO r1", "0A000", "subcommand"),
        ("ALTER TABLE kept DISABLE ROW LEVEL SECURITY", "0A000", "subcommand"),
        ("ALTER TABLE kept RENAME TO other", "0A000", "subcommand"),
        ("ALTER TABLE kept DROP COLUMN id", "2BP01", "depend"),
        ("ALTER TABLE viewed ADD COLUMN b int", "0A000", "views depend on it: viewer"),
        ("ALTER TABLE missing ADD COLUMN b int", "42P01", "does not exist"),
        ("ALTER TABLE kept ADD COLUMN b int", "0A000", "READ COMMITTED"),
    ]
    inv0, line0, rows0 = snapshot(cl, t, line)
    for ddl, code, text in cases:
        conn = cl.connect()
        if "READ COMMITTED" in text:
            conn.set_session(isolation_level="REPEATABLE READ")
        with pytest.raises(psycopg2.Error) as e:
            conn.cursor().execute("SELECT online_alter_table(%s)", (ddl,))
        conn.close()
        assert e.value.pgcode == code and text in e.value.pgerror, ddl
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT online_alter_table('ALTER TABLE kept ADD COLUMN b int')", user="stranger")
    assert e.value.pgcode == "42501"
    assert snapshot(cl, t, line) == (inv0, line0, rows0)
    assert cl.sql("SELECT online_alter_table('ALTER TABLE IF EXISTS missing ADD COLUMN b int')") == [(0,)]
    assert cl.sql("SELECT count(*) FROM livealters WHERE ddl_statement LIKE '%%kept%%'") == [(0,)]


def test_owner_under_forced_row_security_keeps_every_row(cl):
    """An owner bound by its own policies still carries over rows those
    policies hide from it."""
    cl.sql("CREATE ROLE own LOGIN; GRANT CREATE ON SCHEMA public TO own")
    cl.sql("CREATE TABLE hidden (id int, secret bool); ALTER TABLE hidden OWNER TO own")
    cl.sql("INSERT INTO hidden SELECT g, g % 2 = 0 FROM generate_series(1, 10) g")
    cl.sql("ALTER TABLE hidden ENABLE ROW LEVEL SECURITY; ALTER TABLE hidden FORCE ROW LEVEL SECURITY")
    cl.sql("CREATE POLICY open_only ON hidden USING (NOT secret)")
    assert cl.sql("SELECT count(*) FROM hidden", user="own") == [(5,)]
    cl.sql("SELECT online_alter_table('ALTER TABLE hidden ADD COLUMN note text')", user="own")
    assert cl.sql("SELECT count(*) FROM hidden") == [(10,)]
    assert cl.sql("SELECT relforcerowsecurity, relowner::regrole::text FROM pg_class "
                  "WHERE relname = 'hidden'") == [(True, "own")]
    assert cl.sql("SELECT count(*) FROM hidden", user="own") == [(5,)]


def test_status_and_cancel(cl):
    # a table whose name occurs earlier in the statement too
    cl.sql("CREATE TABLE t (a int); INSERT INTO t VALUES (1)")
    cl.sql("SELECT online_alter_table('ALTER TABLE t ADD COLUMN tt int')")
    assert cl.sql("SELECT * FROM t") == [(1, None)]
    cl.sql("CREATE TABLE st (a int)")
    first = cl.sql("SELECT online_alter_table('ALTER TABLE st ADD COLUMN b int')")[0][0]
    second = cl.sql("SELECT online_alter_table('ALTER TABLE st ADD COLUMN c int')")[0][0]
    ids = [int(r[0]) for r in cl.sql("SELECT change_id FROM online_alter_status()")]
    assert ids == sorted(ids, reverse=True) and ids.index(second) < ids.index(first)
    # a completed change cannot be cancelled, and saying so is the answer
    assert cl.sql("SELECT online_alter_cancel(%s)", (first,)) == [(False,)]
    assert cl.sql("SELECT online_alter_cancel(-5)") == [(False,)]
    assert cl.sql("SELECT status FROM online_alter_status(%s)", (first,)) == [("completed",)]
    cl.sql("INSERT INTO livealters (ddl_statement, table_name, status) VALUES ('x', 'y', 'running')")
    rid = cl.sql("SELECT max(change_id) FROM livealters")[0][0]
    assert cl.sql("SELECT online_alter_cancel(%s)", (rid,)) == [(True,)]
    assert cl.sql("SELECT status FROM online_alter_status(%s)", (rid,)) == [("cancelled",)]


@pytest.mark.parametrize("table, by, cancels", [
    ("public.theirs", "canceller", False),      # another role's table
    ("public.mine", "canceller", True),         # the caller's own table
    ("public.mine", "canceller_member", True),  # acts as its owner through membership
    ("public.gone", "canceller", False),        # no table: only the log's owner
    ("public.gone", "postgres", True),
])
def test_cancel_is_the_table_owners(cl, table, by, cancels):
    """The log is written with its owner's rights: a role marks cancelled
    only a change to a table whose owner it acts as."""
    cl.sql("""DO $$ BEGIN
                IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'canceller') THEN
                  CREATE ROLE canceller LOGIN; CREATE ROLE canceller_member LOGIN IN ROLE canceller;
                  GRANT CREATE ON SCHEMA public TO canceller;
                END IF; END $$""")
    cl.sql("CREATE TABLE IF NOT EXISTS public.theirs (a int)")
    if not cl.sql("SELECT 1 FROM pg_class WHERE relname = 'mine'"):
        cl.sql("CREATE TABLE public.mine (a int)", user="canceller")
    rid = cl.sql("INSERT INTO livealters (ddl_statement, table_name, status) "
                 "VALUES ('ALTER TABLE t ADD b int', %s, 'running') RETURNING change_id", (table,))[0][0]
    assert cl.sql("SELECT online_alter_cancel(%s)", (rid,), user=by) == [(cancels,)]
    assert cl.sql("SELECT status FROM livealters WHERE change_id = %s", (rid,)) == \
        [("cancelled" if cancels else "running",)]


def test_concurrent_writers_lose_nothing(cl):
    assert_writers_lose_nothing(cl, "SELECT online_alter_table('ALTER TABLE busy ADD COLUMN w int')")
    assert [c for c, in cl.sql("SELECT attname FROM pg_attribute WHERE attrelid = 'busy'::regclass "
                               "AND attnum > 0")] == ["id", "v", "w"]


def test_the_log_is_written_only_by_the_functions(cl):
    """Every role reads the change log; none but the extension's functions
    writes it, so a role cannot forge, rewrite or erase a change."""
    cl.sql("CREATE ROLE scribe LOGIN; GRANT CREATE ON SCHEMA public TO scribe")
    cl.sql("CREATE TABLE scribed (a int)", user="scribe")
    cid = cl.sql("SELECT online_alter_table('ALTER TABLE scribed ADD COLUMN b int')", user="scribe")[0][0]
    assert cl.sql("SELECT table_name, status FROM livealters WHERE change_id = %s", (cid,),
                  user="scribe") == [("public.scribed", "completed")]
    assert cl.sql("SELECT status FROM online_alter_status(%s)", (cid,), user="scribe") == [("completed",)]
    assert cl.sql("SELECT online_alter_cancel(%s)", (cid,), user="scribe") == [(False,)]
    before = cl.sql("SELECT * FROM livealters ORDER BY change_id")
    for sql in ("INSERT INTO livealters (ddl_statement, table_name, status) "
                "VALUES ('ALTER TABLE x ADD y int', 'x', 'completed')",
                "UPDATE livealters SET status = 'cancelled'",
                "UPDATE livealters SET ddl_statement = 'nothing'",
                "DELETE FROM livealters",
                "TRUNCATE livealters"):
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(sql, user="scribe")
        assert e.value.pgcode == "42501", sql
    # a table of the same name earlier on the path neither takes nor hides the log
    conn = cl.connect(user="scribe")
    try:
        with conn.cursor() as cur:
            cur.execute("CREATE TEMP TABLE livealters (change_id bigint, ddl_statement text, table_name text, "
                        "status text, started_at timestamptz, completed_at timestamptz)")
            cur.execute("SELECT online_alter_table('ALTER TABLE scribed ADD COLUMN c int')")
            nid = cur.fetchone()[0]
            cur.execute("SELECT count(*) FROM pg_temp.livealters")
            assert cur.fetchone() == (0,)
            cur.execute("SELECT status FROM online_alter_status(%s)", (nid,))
            assert cur.fetchall() == [("completed",)]
    finally:
        conn.close()
    assert cl.sql("SELECT * FROM livealters WHERE change_id <> %s ORDER BY change_id", (nid,)) == before
