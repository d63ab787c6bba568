"""asofkeep's versioning against the test's own log of versions: reads as of
random instants across dropped and added columns, the seam between a
version's end and its successor's start, and the errors that must leave the
table as it was."""
import random
import time

import psycopg2
import pytest


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION asofkeep")
    yield c
    c.destroy()


def now(c):
    return c.sql("SELECT clock_timestamp()")[0][0]


def columns(c, table):
    return [r[0] for r in c.sql(
        "SELECT attname FROM pg_attribute WHERE attrelid = %s::regclass AND attnum > 0 "
        "AND NOT attisdropped ORDER BY attnum", (table,))]


def described(c, table):
    """The column definition list of the table's live columns."""
    return ", ".join(f'"{n}" {t}' for n, t in c.sql(
        "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
        "WHERE attrelid = %s::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        (table,)))


def as_of(c, table, ts, cols):
    """{id: {column: value}} of the table as of ts, period columns left out."""
    rows = c.sql(f"SELECT * FROM pg_as_of(%s, %s) AS v({described(c, table)})", (table, ts))
    out = {}
    for r in rows:
        d = dict(zip(columns(c, table), r))
        assert d["id"] not in out, f"two versions of row {d['id']} as of {ts}"
        out[d["id"]] = {k: d[k] for k in cols}
    return out


def test_versions_as_of_and_between(cl):
    t = '"Order Items"'
    cl.sql(f"CREATE TABLE {t} (id int PRIMARY KEY, qty int)")
    cl.sql(f"INSERT INTO {t} VALUES (1, 10), (2, 20)")
    before = now(cl)
    cl.sql("SELECT pg_enable_system_versioning(%s)", (t,))
    cl.sql(f"UPDATE {t} SET qty = 11 WHERE id = 1")
    between = now(cl)
    cl.sql(f"UPDATE {t} SET qty = 12 WHERE id = 1")
    cl.sql(f"DELETE FROM {t} WHERE id = 2")
    after = now(cl)
    cols = ["qty"]
    assert cl.sql(f'SELECT count(*) FROM "Order Items_history"') == [(3,)]
    assert as_of(cl, t, before, cols) == {}
    assert as_of(cl, t, between, cols) == {1: {"qty": 11}, 2: {"qty": 20}}
    assert as_of(cl, t, after, cols) == {1: {"qty": 12}}
    got = cl.sql(f"SELECT id, qty FROM pg_versions_between(%s, %s, %s) AS v({described(cl, t)}) "
                 "ORDER BY id, qty", (t, between, after))
    assert got == [(1, 11), (1, 12), (2, 20)]
    assert cl.sql("SELECT \"table\", history_table FROM asofkeep_status()") == \
        [('"Order Items"', "Order Items_history")]


def test_as_of_random_instants_across_column_changes(cl):
    """Every committed state is logged by the test with a quiet window of
    time after it; pg_as_of at random instants inside each window must give
    exactly that state, on the table's columns of today."""
    rng = random.Random(7)
    cl.sql("CREATE TABLE acct (id int PRIMARY KEY, owner text, balance numeric, note text)")
    cl.sql("INSERT INTO acct SELECT g, 'o' || g, g * 10, NULL FROM generate_series(1, 8) g")
    cl.sql("SELECT pg_enable_system_versioning('acct')")
    state = {i: {"owner": f"o{i}", "balance": i * 10} for i in range(1, 9)}
    log = []

    def checkpoint():
        lo = now(cl)
        time.sleep(0.002)
        hi = now(cl)
        log.append((lo, hi, {k: dict(v) for k, v in state.items()}))

    checkpoint()
    next_id = 9
    for step in range(40):
        if step == 12:
            cl.sql("ALTER TABLE acct DROP COLUMN note")
        if step == 20:
            # without a default: filling one in would rewrite the past
            cl.sql("ALTER TABLE acct ADD COLUMN tier int")
        op = rng.choice(["update", "update", "delete", "insert"])
        ids = sorted(state)
        if op == "update" and ids:
            i = rng.choice(ids)
            b = rng.randint(0, 1000)
            cl.sql("UPDATE acct SET balance = %s WHERE id = %s", (b, i))
            state[i]["balance"] = b
            if step >= 20:
                cl.sql("UPDATE acct SET tier = coalesce(tier, 0) + 1 WHERE id = %s", (i,))
                state[i]["tier"] = (state[i].get("tier") or 0) + 1
        elif op == "delete" and len(ids) > 2:
            i = rng.choice(ids)
            cl.sql("DELETE FROM acct WHERE id = %s", (i,))
            del state[i]
        else:
            cl.sql("INSERT INTO acct (id, owner, balance) VALUES (%s, %s, %s)",
                   (next_id, f"o{next_id}", next_id))
            state[next_id] = {"owner": f"o{next_id}", "balance": next_id}
            next_id += 1
        checkpoint()

    cols = ["owner", "balance", "tier"]
    for lo, hi, want in log:
        ts = lo + (hi - lo) * rng.random()
        expect = {i: {"owner": v["owner"], "balance": v["balance"], "tier": v.get("tier")}
                  for i, v in want.items()}
        assert as_of(cl, "acct", ts, cols) == expect, ts

    # the history kept the dropped column's values and gained the new one
    hist = columns(cl, "acct_history")
    assert "note" in hist and "tier" in hist
    # one clock reading per change: every ended version of a row that still
    # exists is followed by a version starting at exactly its end
    assert cl.sql("""
        SELECT count(*) FROM acct_history h
        WHERE h.id IN (SELECT id FROM acct)
          AND NOT EXISTS (SELECT 1 FROM (SELECT id, row_start FROM acct UNION ALL
                                         SELECT id, row_start FROM acct_history) n
                          WHERE n.id = h.id AND n.row_start = h.row_end)""") == [(0,)]


def test_column_type_changed_after_enabling(cl):
    """History written before and after a type change reads back as the
    table's type of today."""
    cl.sql("CREATE TABLE retyped (id int PRIMARY KEY, v int); INSERT INTO retyped VALUES (1, 1)")
    cl.sql("SELECT pg_enable_system_versioning('retyped')")
    cl.sql("UPDATE retyped SET v = 2")
    mid = now(cl)
    cl.sql("ALTER TABLE retyped ALTER COLUMN v TYPE bigint")
    cl.sql("UPDATE retyped SET v = 3000000000")
    mid2 = now(cl)
    cl.sql("UPDATE retyped SET v = 4")
    assert cl.sql("SELECT v FROM retyped_history ORDER BY row_end") == [(1,), (2,), (3000000000,)]
    assert as_of(cl, "retyped", mid, ["v"]) == {1: {"v": 2}}
    assert as_of(cl, "retyped", mid2, ["v"]) == {1: {"v": 3000000000}}


def test_partitioned_table(cl):
    """Rows of every partition keep their versions in the table's history."""
    cl.sql("CREATE TABLE parted (id int, v text) PARTITION BY RANGE (id)")
    cl.sql("CREATE TABLE parted_lo PARTITION OF parted FOR VALUES FROM (0) TO (10)")
    cl.sql("CREATE TABLE parted_hi (v text, id int)")
    cl.sql("ALTER TABLE parted ATTACH PARTITION parted_hi FOR VALUES FROM (10) TO (20)")
    cl.sql("INSERT INTO parted VALUES (1, 'a'), (11, 'b')")
    cl.sql("SELECT pg_enable_system_versioning('parted')")
    before = now(cl)
    cl.sql("UPDATE parted SET v = v || '2'")
    assert cl.sql("SELECT id, v FROM parted_history ORDER BY id") == [(1, "a"), (11, "b")]
    assert as_of(cl, "parted", before, ["v"]) == {1: {"v": "a"}, 11: {"v": "b"}}


def test_writer_without_rights_on_history(cl):
    """The history belongs to the table's owner, who may let others change
    the table without giving them the history."""
    cl.sql("CREATE ROLE clerk LOGIN; CREATE ROLE keeper LOGIN")
    cl.sql("CREATE TABLE ledger (id int PRIMARY KEY, v int); ALTER TABLE ledger OWNER TO keeper")
    cl.sql("INSERT INTO ledger VALUES (1, 1)")
    cl.sql("SELECT pg_enable_system_versioning('ledger')")
    cl.sql("GRANT SELECT, UPDATE, DELETE ON ledger TO clerk")
    assert cl.sql("SELECT relowner::regrole::text FROM pg_class WHERE relname = 'ledger_history'") == \
        [("keeper",)]
    cl.sql("UPDATE ledger SET v = 2", user="clerk")
    cl.sql("DELETE FROM ledger", user="clerk")
    assert cl.sql("SELECT v FROM ledger_history ORDER BY row_end") == [(1,), (2,)]
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT * FROM ledger_history", user="clerk")
    assert e.value.pgcode == "42501"


def test_errors_leave_the_table_as_it_was(cl):
    cl.sql("CREATE TABLE plain (id int, v text)")
    cl.sql("CREATE TABLE kept (id int, v text); SELECT pg_enable_system_versioning('kept')")
    cases = [
        # never enabled: the last step fails and the trigger drop rolls back
        ("SELECT pg_disable_system_versioning('plain')", "42703", 'column "row_start"'),
        ("SELECT pg_enable_system_versioning('kept')", "42701", "already exists"),
        ("SELECT * FROM pg_as_of('kept', now()) AS v(id text, v text, s timestamptz, e timestamptz)",
         "42804", "row description does not match"),
        ("SELECT * FROM pg_as_of('kept', now()) AS v(id int)", "42804", "does not match"),
        ("SELECT asofkeep_versioning_trigger()", "39P01", "not called as trigger"),
    ]
    for sql, code, text in cases:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(sql)
        assert e.value.pgcode == code and text in e.value.pgerror, sql
    assert columns(cl, "plain") == ["id", "v"]
    assert columns(cl, "kept") == ["id", "v", "row_start", "row_end"]

    cl.sql("CREATE TABLE stmt_level (id int, row_start timestamptz, row_end timestamptz)")
    cl.sql("CREATE TRIGGER t BEFORE UPDATE ON stmt_level FOR EACH STATEMENT "
           "EXECUTE FUNCTION asofkeep_versioning_trigger()")
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("UPDATE stmt_level SET id = 1")
    assert e.value.pgcode == "39P01" and "FOR EACH ROW" in e.value.pgerror

    long = "y" * 60
    cl.sql(f"CREATE TABLE {long} (id int)")
    with pytest.raises(psycopg2.Error) as e:
        cl.sql(f"SELECT pg_enable_system_versioning('{long}')")
    assert e.value.pgcode == "42622"
    assert columns(cl, long) == ["id"]


@pytest.mark.parametrize("keep", [True, False], ids=["keep-history", "drop-history"])
def test_disable(cl, keep):
    name = f"dis_{int(keep)}"
    cl.sql(f"CREATE TABLE {name} (id int); INSERT INTO {name} VALUES (1)")
    cl.sql(f"SELECT pg_enable_system_versioning('{name}'); UPDATE {name} SET id = 2")
    cl.sql(f"SET asofkeep.keep_history = {str(keep).lower()}; "
           f"SELECT pg_disable_system_versioning('{name}')")
    assert columns(cl, name) == ["id"]
    assert cl.sql("SELECT count(*) FROM pg_trigger WHERE tgrelid = %s::regclass", (name,)) == [(0,)]
    assert cl.sql("SELECT count(*) FROM asofkeep_tables WHERE table_name = %s::regclass",
                  (name,)) == [(0,)]
    assert cl.sql("SELECT to_regclass(%s) IS NOT NULL", (name + "_history",)) == [(keep,)]


def test_trigger_on_a_foreign_history_table(cl):
    """Anyone may attach the trigger to a table of their own, but its versions
    never land in a table named like its history that another role owns."""
    cl.sql("CREATE ROLE holder LOGIN; CREATE ROLE intruder LOGIN; CREATE SCHEMA commons; "
           "GRANT USAGE, CREATE ON SCHEMA commons TO holder, intruder")
    cl.sql("CREATE TABLE commons.notes_history (note text, row_start timestamptz, row_end timestamptz)",
           user="holder")
    cl.sql("CREATE TABLE commons.notes (note text, row_start timestamptz DEFAULT now(), "
           "row_end timestamptz DEFAULT 'infinity'); "
           "CREATE TRIGGER keep BEFORE UPDATE OR DELETE ON commons.notes "
           "FOR EACH ROW EXECUTE FUNCTION asofkeep_versioning_trigger(); "
           "INSERT INTO commons.notes (note) VALUES ('planted')", user="intruder")
    with pytest.raises(psycopg2.errors.InsufficientPrivilege):
        cl.sql("INSERT INTO commons.notes_history VALUES ('direct', now(), now())", user="intruder")
    for sql in ("UPDATE commons.notes SET note = 'again'", "DELETE FROM commons.notes"):
        with pytest.raises(psycopg2.errors.InsufficientPrivilege, match="may not write its history table"):
            cl.sql(sql, user="intruder")
    assert cl.sql("SELECT count(*) FROM commons.notes_history") == [(0,)]
    # given the right to write it, the same trigger keeps versions there
    cl.sql("GRANT INSERT ON commons.notes_history TO intruder", user="holder")
    cl.sql("UPDATE commons.notes SET note = 'again'", user="intruder")
    assert cl.sql("SELECT note FROM commons.notes_history") == [("planted",)]
    # but not to reshape it: the change would run the new types' code as its owner
    before = described(cl, "commons.notes_history")
    cl.sql("CREATE DOMAIN commons.probe AS int CHECK (VALUE > 0)", user="intruder")
    for change in ("ALTER TABLE commons.notes ADD COLUMN tag commons.probe DEFAULT 1",
                   "ALTER TABLE commons.notes ALTER COLUMN note TYPE varchar(40)"):
        cl.sql(change, user="intruder")
        with pytest.raises(psycopg2.errors.InsufficientPrivilege, match="may not change its history table"):
            cl.sql("UPDATE commons.notes SET note = 'third'", user="intruder")
        assert described(cl, "commons.notes_history") == before
        cl.sql(change.replace("ADD COLUMN tag commons.probe DEFAULT 1", "DROP COLUMN tag")
               .replace("TYPE varchar(40)", "TYPE text"), user="intruder")
    cl.sql("UPDATE commons.notes SET note = 'third'", user="intruder")
    assert cl.sql("SELECT note FROM commons.notes_history ORDER BY row_end") == [("planted",), ("again",)]


@pytest.mark.parametrize("moving, later", [
    ("moving", None),
    # a column the history lacks sends the versions through a prepared insert
    ("moving_wide", "ALTER TABLE moving_wide ADD COLUMN extra int"),
])
def test_update_that_moves_a_row_to_another_partition(cl, moving, later):
    """A row that an UPDATE moves between partitions leaves one version in the
    history, as any update does, though the server fires its delete triggers too."""
    cl.sql(f"CREATE TABLE {moving} (id int, v text) PARTITION BY RANGE (id)")
    cl.sql(f"CREATE TABLE {moving}_lo PARTITION OF {moving} FOR VALUES FROM (0) TO (10)")
    cl.sql(f"CREATE TABLE {moving}_hi PARTITION OF {moving} FOR VALUES FROM (10) TO (20)")
    cl.sql(f"INSERT INTO {moving} VALUES (1, 'a'), (2, 'b')")
    cl.sql(f"SELECT pg_enable_system_versioning('{moving}')")
    if later:
        cl.sql(later)
    before = now(cl)
    cl.sql(f"UPDATE {moving} SET id = id + 10, v = v || '2'")
    between = now(cl)
    cl.sql(f"DELETE FROM {moving} WHERE id = 12")
    assert cl.sql(f"SELECT id, v FROM {moving}_history ORDER BY row_end, id") == \
        [(1, "a"), (2, "b"), (12, "b2")]
    assert as_of(cl, moving, before, ["v"]) == {1: {"v": "a"}, 2: {"v": "b"}}
    assert as_of(cl, moving, between, ["v"]) == {11: {"v": "a2"}, 12: {"v": "b2"}}
    assert as_of(cl, moving, now(cl), ["v"]) == {11: {"v": "a2"}}


def test_a_dropped_table_takes_its_registration_along(make_cluster):
    """A versioned table dropped, alone or with its schema, leaves no row
    naming its OID (a dump would write the bare number for a restore to
    give to another table); dropping the extension still works."""
    c = make_cluster()
    c.sql("CREATE EXTENSION asofkeep; CREATE SCHEMA s")
    for t in ("gone_v", "s.gone_s", "kept_v"):
        c.sql(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        c.sql("SELECT pg_enable_system_versioning(%s)", (t,))
    c.sql("DROP TABLE gone_v; DROP SCHEMA s CASCADE")
    assert c.sql("SELECT table_name::text FROM asofkeep_tables") == [("kept_v",)]
    c.sql("DROP EXTENSION asofkeep CASCADE")
