"""coldmove's check (on demand and in the worker) against the catalog's own
record of each partition's tablespace, and the rights moves are made with."""
import os
import time
from datetime import datetime, timedelta, timezone

import psycopg2
import pytest

from waiting import wait_until
from worker_reload import interval_reload_reaches_worker


def add_tablespace(c, name):
    from pgcluster import _chown_for_server
    path = os.path.join(c.base, name)
    os.mkdir(path)
    _chown_for_server(path)
    c.sql(f"CREATE TABLESPACE {name} LOCATION '{path}'")


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage, ("coldmove",), {"coldmove.check_interval": 0,
                                       "TimeZone": "UTC"}).init().start()
    c.wait_for_log(r'coldmove: background worker started, check interval = 0 s, '
                   r'database = "postgres"')
    c.sql("CREATE EXTENSION coldmove")
    add_tablespace(c, "cold")
    add_tablespace(c, "colder")
    c.sql("CREATE ROLE alice LOGIN; CREATE ROLE bob LOGIN")
    yield c
    c.destroy()


def daily(c, table, ages, schema="public", owner=None, partition_schema=None):
    """A parent with daily partitions whose upper bounds are `ages` days ago."""
    today = datetime.now(timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
    c.sql(f'CREATE TABLE {schema}."{table}" (ts timestamptz) PARTITION BY RANGE (ts)')
    for age in ages:
        hi = today - timedelta(days=age)
        ps = partition_schema or schema
        c.sql(f'CREATE TABLE {ps}."{table[:40]}_{age}" PARTITION OF {schema}."{table}" '
              f"FOR VALUES FROM (%s) TO (%s)", (hi - timedelta(days=1), hi))
    if owner:
        c.sql(f'ALTER TABLE {schema}."{table}" OWNER TO {owner}')
        for age in ages:
            c.sql(f'ALTER TABLE {partition_schema or schema}."{table[:40]}_{age}" OWNER TO {owner}')


def where(c, table):
    """{partition: tablespace} of the parent's partitions."""
    return dict(c.sql("SELECT c.relname, coalesce(t.spcname, 'pg_default') FROM pg_inherits i "
                      "JOIN pg_class c ON c.oid = i.inhrelid "
                      "LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace "
                      "WHERE i.inhparent = %s::regclass", (table,)))


def test_check_now_moves_old_partitions_only(cl):
    daily(cl, "events", [40, 31, 30, 29, 1])
    cl.sql("CREATE TABLE events_default PARTITION OF events DEFAULT")
    cl.sql("ALTER TABLE events_40 SET TABLESPACE cold")
    rule = cl.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
                  "VALUES ('events', '30 days', 'cold') RETURNING id")[0][0]
    conn = cl.connect()
    cur = conn.cursor()
    cur.execute("SELECT * FROM coldmove_status()")
    assert cur.fetchall() == []
    cur.execute("SELECT coldmove_check_now()")
    assert where(cl, "events") == {"events_40": "cold", "events_31": "cold", "events_30": "cold",
                                   "events_29": "pg_default", "events_1": "pg_default",
                                   "events_default": "pg_default"}
    cur.execute("SELECT coldmove_check_now()")
    cur.execute("SELECT rule_id, parent_table, partitions_moved, last_check IS NOT NULL "
                "FROM coldmove_status()")
    assert cur.fetchall() == [(rule, "events", 2, True)]
    conn.close()
    log = cl.log_text()
    assert 'coldmove: moved partition public.events_31 to tablespace "cold"' in log
    assert f'coldmove: rule {rule} (events) moved 2 partition(s) to tablespace "cold"' in log
    cl.sql("DELETE FROM coldmove_rules")


def test_long_names_outside_the_search_path(cl):
    """A 63-byte schema and table name: the rule keeps the whole parent."""
    s, t = "s" * 63, "t" * 63
    cl.sql(f'CREATE SCHEMA "{s}"')
    daily(cl, t, [50, 2], schema=f'"{s}"')
    # a table whose name is the parent's cut short must not be the one read
    cl.sql(f'CREATE TABLE "{s}"."{t[:30]}" (ts timestamptz) PARTITION BY RANGE (ts)')
    cl.sql(f"INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
           f"VALUES ('\"{s}\".\"{t}\"', '7 days', 'cold')")
    cl.sql("SELECT coldmove_check_now()")
    assert where(cl, f'"{s}"."{t}"') == {f"{t[:40]}_50": "cold", f"{t[:40]}_2": "pg_default"}
    cl.sql("DELETE FROM coldmove_rules")


def test_worker_checks_when_woken_and_one_rule_failing_stops_nothing(cl):
    daily(cl, "w1", [90])
    daily(cl, "w2", [90])
    daily(cl, "w3", [90])
    add_tablespace(cl, "doomed")
    cl.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) VALUES "
           "('w1', '1 day', 'colder'), ('w2', '1 day', 'doomed'), ('w3', '1 day', 'colder')")
    cl.sql("DROP TABLESPACE doomed")
    time.sleep(0.5)
    assert where(cl, "w1") == {"w1_90": "pg_default"}  # an interval of 0 waits for the latch
    cl.reload()
    wait_until(lambda: where(cl, "w3") == {"w3_90": "colder"}, what="the worker's check")
    assert where(cl, "w1") == {"w1_90": "colder"} and where(cl, "w2") == {"w2_90": "pg_default"}
    assert 'tablespace "doomed" does not exist' in cl.log_text()
    cl.sql("DELETE FROM coldmove_rules")


def test_rules_act_with_the_owners_rights(cl):
    daily(cl, "alices", [60, 59], owner="alice")
    # neither someone else nor the owner without CREATE on the tablespace may write a rule
    for user, code in [("bob", "42501"), ("alice", "42501")]:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
                   "VALUES ('alices', '1 day', 'cold')", user=user)
        assert e.value.pgcode == code, user
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
               "VALUES ('alices', '1 day', 'nowhere')", user="alice")
    assert e.value.pgcode == "42704"
    cl.sql("GRANT CREATE ON TABLESPACE cold TO alice")
    cl.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
           "VALUES ('alices', '1 day', 'cold')", user="alice")
    assert cl.sql("SELECT count(*) FROM coldmove_rules", user="bob") == [(0,)]
    assert cl.sql("UPDATE coldmove_rules SET target_tablespace = 'colder' RETURNING 1",
                  user="bob") == []
    cl.sql("SELECT coldmove_check_now()", user="alice")
    assert where(cl, "alices") == {"alices_60": "cold", "alices_59": "cold"}
    # with the grant gone, the worker, acting as alice, is refused the move
    cl.sql("ALTER TABLE alices_60 SET TABLESPACE pg_default")
    cl.sql("REVOKE CREATE ON TABLESPACE cold FROM alice")
    cl.reload()
    wait_until(lambda: "permission denied for tablespace cold" in cl.log_text(),
               what="the refused move")
    assert where(cl, "alices")["alices_60"] == "pg_default"
    cl.sql("DELETE FROM coldmove_rules")


def test_a_reload_reaches_the_worker_and_the_prefix_is_reserved(cl):
    """A changed interval is the worker's after a reload; preloaded, a
    misspelt setting under the prefix is refused, not kept as a placeholder."""
    interval_reload_reaches_worker(cl, "coldmove", 7200, configured=0)
    with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
        cl.sql("SET coldmove.no_such_setting = 1")


def test_without_preloading(make_cluster):
    """No worker runs and the prefix stays open, but a check on demand
    still moves what its rules say."""
    c = make_cluster()
    c.sql("CREATE EXTENSION coldmove")
    c.sql("LOAD 'coldmove'; SET coldmove.no_such_setting = 'x'")
    add_tablespace(c, "cold")
    daily(c, "events", [40, 1])
    c.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
          "VALUES ('events', '30 days', 'cold')")
    c.sql("SELECT coldmove_check_now()")
    assert where(c, "events") == {"events_40": "cold", "events_1": "pg_default"}
    assert not c.sql("SELECT 1 FROM pg_stat_activity WHERE backend_type = 'coldmove'")


def test_a_dropped_table_takes_its_rules_along(make_cluster):
    """A rule's table dropped, alone or with its schema, leaves no rule
    naming its OID (a dump would write the bare number for a restore to
    give to another table); dropping the extension still works."""
    c = make_cluster()
    c.sql("CREATE EXTENSION coldmove; CREATE SCHEMA s")
    for t in ("gone_p", "s.gone_s", "kept_p"):
        c.sql(f"CREATE TABLE {t} (at timestamptz NOT NULL) PARTITION BY RANGE (at)")
        c.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
              "VALUES (%s, '1 day', 'pg_default')", (t,))
    c.sql("DROP TABLE gone_p; DROP SCHEMA s CASCADE")
    assert c.sql("SELECT parent_table::text FROM coldmove_rules") == [("kept_p",)]
    c.sql("DROP EXTENSION coldmove")
