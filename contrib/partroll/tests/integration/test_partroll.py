"""partroll's registration, naming, retention and time buckets, and the
rights its worker uses, against the server's own catalog."""
import os
import signal
from datetime import datetime, timedelta, timezone

import psycopg2
import pytest

from conftest import worker_pass
from fakeclock import start_with_clock
from waiting import wait_until
from worker_reload import interval_reload_reaches_worker


def spans(c, table):
    """(name, from, to) of every partition, bounds read back by the server."""
    return c.sql("""SELECT c.relname, b[1]::timestamptz, b[2]::timestamptz
                    FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                    CROSS JOIN LATERAL regexp_match(pg_get_expr(c.relpartbound, c.oid),
                         'FROM \\(''([^'']+)''\\) TO \\(''([^'']+)''\\)') b
                    WHERE i.inhparent = %s::regclass AND b IS NOT NULL ORDER BY 2""", (table,))


def expected_days(c, n_before=1, n_after=3):
    now = c.sql("SELECT now()")[0][0].astimezone(timezone.utc)
    today = now.replace(hour=0, minute=0, second=0, microsecond=0)
    return [today + timedelta(days=i) for i in range(-n_before, n_after + 1)]


def test_registration_makes_the_spans_around_now(cl):
    cl.sql("CREATE TABLE daily (ts timestamptz NOT NULL, v int) PARTITION BY RANGE (ts)")
    cl.sql("SET TimeZone = 'UTC'; SELECT partroll_manage('daily', 'ts', '1 day')")
    days = expected_days(cl)
    assert spans(cl, "daily") == [
        ("daily_p" + d.strftime("%Y%m%d"), d, d + timedelta(days=1)) for d in days]
    # rows of every span land in their partition
    cl.sql("INSERT INTO daily SELECT now() + make_interval(days => g), g FROM generate_series(-1, 3) g")
    assert cl.sql("SELECT count(*) FROM daily") == [(5,)]
    assert cl.sql("SELECT table_name, partition_column, partition_interval::text, "
                  "retention_interval, partition_count, enabled FROM partroll_status()") == \
        [("daily", "ts", "1 day", None, 5, True)]


@pytest.mark.parametrize("interval,zone,fmt,step", [
    ("1 hour", "Asia/Kolkata", "%Y%m%d_%H%M", 3600),
    ("30 seconds", "UTC", "%Y%m%d_%H%M%S", 30),
    ("90 seconds", "UTC", "%Y%m%d_%H%M%S", 90),
    ("1 month", "UTC", "%Y%m%d", 30 * 86400),
], ids=["hour-local-zone", "sub-minute", "odd-seconds", "month-is-30-days"])
def test_suffixes(cl, interval, zone, fmt, step):
    from zoneinfo import ZoneInfo
    name = "s" + str(step)
    cl.sql(f"CREATE TABLE {name} (ts timestamptz) PARTITION BY RANGE (ts)")
    conn = cl.connect()
    cur = conn.cursor()
    cur.execute("SET TimeZone = %s", (zone,))
    cur.execute("SELECT partroll_manage(%s, 'ts', %s)", (name, interval))
    conn.close()
    got = spans(cl, name)
    assert len(got) == 5
    for rel, lo, hi in got:
        assert int(lo.timestamp()) % step == 0 and (hi - lo).total_seconds() == step
        assert rel == name + "_p" + lo.astimezone(ZoneInfo(zone)).strftime(fmt)
    cl.sql("SELECT partroll_unmanage(%s)", (name,))


def test_registration_errors_and_reregistration(cl):
    cl.sql("CREATE TABLE plain (ts timestamptz)")
    cl.sql("CREATE TABLE rereg (ts timestamptz) PARTITION BY RANGE (ts)")
    cl.sql(f"CREATE TABLE {'x' * 50} (ts timestamptz) PARTITION BY RANGE (ts)")
    for sql, code, text in [
        ("SELECT partroll_manage('plain', 'ts', '1 day')", "42809",
         "is not a partitioned table"),
        ("SELECT partroll_manage('rereg', 'ts', '1 day', '-7 days')", "22023",
         "retention interval must be positive"),
        (f"SELECT partroll_manage('{'x' * 50}', 'ts', '1 hour')", "42622", "no room"),
        ("SELECT partroll_manage('rereg', NULL, '1 day')", "22004", "required"),
        ("INSERT INTO partroll_config VALUES ('rereg', 'ts', '1 day', '0 days')", "23514", ""),
    ]:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(sql)
        assert e.value.pgcode == code and text in e.value.pgerror, sql
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT partroll_manage('plain', 'ts', '1 day')")
    assert e.value.diag.message_hint == "Use CREATE TABLE ... PARTITION BY RANGE (...) first."
    # a 50-byte name still has room for daily partitions
    cl.sql(f"SELECT partroll_manage('{'x' * 50}', 'ts', '1 day')")
    cl.sql("SELECT partroll_manage('rereg', 'ts', '1 day', '7 days')")
    cl.sql("UPDATE partroll_config SET enabled = false WHERE table_name = 'rereg'::regclass")
    cl.sql("SELECT partroll_manage('rereg', 'ts2', '2 days')")
    assert cl.sql("SELECT partition_column, partition_interval::text, retention_interval, enabled "
                  "FROM partroll_config WHERE table_name = 'rereg'::regclass") == \
        [("ts2", "2 days", None, True)]
    cl.sql("SELECT partroll_unmanage('rereg'), partroll_unmanage('rereg')")
    assert cl.sql("SELECT count(*) FROM partroll_config WHERE table_name = 'rereg'::regclass") \
        == [(0,)]
    cl.sql(f"SELECT partroll_unmanage('{'x' * 50}')")


def test_existing_relations_count_only_with_the_same_bounds(cl):
    """A plain table holding a span's name does not stand in for its
    partition; a hand-made partition with the span's exact bounds does."""
    days = expected_days(cl)
    today = days[1].strftime("%Y%m%d")
    tomorrow = days[2]
    cl.sql("CREATE TABLE held (ts timestamptz) PARTITION BY RANGE (ts)")
    cl.sql(f"CREATE TABLE held_p{today} (x int)")
    cl.sql("CREATE TABLE held_mine PARTITION OF held FOR VALUES FROM (%s) TO (%s)",
           (tomorrow, tomorrow + timedelta(days=1)))
    cl.sql("SET TimeZone = 'UTC'; SELECT partroll_manage('held', 'ts', '1 day')")
    got = spans(cl, "held")
    assert [(lo, hi) for _, lo, hi in got] == [(d, d + timedelta(days=1)) for d in days]
    names = [n for n, _, _ in got]
    assert names[1] == f"held_p{today}_2" and names[2] == "held_mine"
    # a second pass finds every span covered and makes nothing
    cl.sql("SET TimeZone = 'UTC'; SELECT partroll_maintain_now()")
    assert spans(cl, "held") == got
    cl.sql("SELECT partroll_unmanage('held')")


def test_retention_drops_only_expired_range_partitions(cl):
    days = expected_days(cl)
    cl.sql("CREATE TABLE kept (ts timestamptz) PARTITION BY RANGE (ts)")
    cl.sql("CREATE TABLE kept_default PARTITION OF kept DEFAULT")
    for age in (10, 8, 7, 6):
        lo = days[1] - timedelta(days=age)
        cl.sql(f"CREATE TABLE kept_old{age} PARTITION OF kept FOR VALUES FROM (%s) TO (%s)",
               (lo, lo + timedelta(days=1)))
    cl.sql("SET TimeZone = 'UTC'; SELECT partroll_manage('kept', 'ts', '1 day', '7 days')")
    cl.sql("SELECT partroll_maintain_now()")
    names = {n for (n,) in cl.sql("SELECT c.relname FROM pg_inherits i JOIN pg_class c "
                                  "ON c.oid = i.inhrelid WHERE i.inhparent = 'kept'::regclass")}
    # upper bounds 9, 7 and 6 days ago: the first two are at least seven days old
    assert "kept_old10" not in names and "kept_old8" not in names
    assert {"kept_old7", "kept_old6", "kept_default"} <= names
    assert "partroll: dropped expired partition public.kept_old10" in cl.log_text()
    cl.sql("SELECT partroll_unmanage('kept')")


@pytest.mark.parametrize("width,ts,want", [
    ("15 minutes", "2026-03-01 10:07:00+00", "2026-03-01 10:00:00+00"),
    ("1 month", "2026-03-01 10:07:00+00", "2026-02-06 00:00:00+00"),
    ("1 hour", "1969-12-31 23:30:00+00", "1969-12-31 23:00:00+00"),
    ("7 days", "1970-01-01 00:00:00+00", "1970-01-01 00:00:00+00"),
    ("1 day", "infinity", "infinity"),
    # widths longer than any two times are apart: every time since 1970 in one bucket
    ("300000 years", "2026-03-01 10:07:00+00", "1970-01-01 00:00:00+00"),
    ("178956970 years 2147483647 days", "1970-01-01 00:00:00+00", "1970-01-01 00:00:00+00"),
    ("300000 years -1 day", "200000-01-01 00:00:00+00", "1970-01-01 00:00:00+00"),
])
def test_time_bucket(cl, width, ts, want):
    assert cl.sql("SET TimeZone = 'UTC'; SELECT pg_time_bucket_timestamptz(%s, %s)::text",
                  (width, ts)) == [(want,)]
    assert cl.sql("SELECT pg_time_bucket_timestamp(%s, %s::timestamptz::timestamp)::text",
                  (width, ts)) == [(want.replace("+00", ""),)]


def test_time_bucket_before_every_representable_time(cl):
    # the bucket of a time before 1970 under a huge width starts before 4713 BC
    for width in ["300000 years", "2000000 years"]:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql("SELECT pg_time_bucket_timestamptz(%s, '1969-12-31 23:00:00+00')", (width,))
        assert e.value.pgcode == "22008" and "timestamp out of range" in e.value.pgerror


@pytest.mark.parametrize("width", ["0 seconds", "-1 hour", "1 month -31 days", "-300000 years"])
def test_time_bucket_refuses_non_positive_widths(cl, width):
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT pg_time_bucket_timestamptz(%s, now())", (width,))
    assert e.value.pgcode == "22023" and "bucket width must be a positive interval" in e.value.pgerror


def test_owner_rights_only(cl):
    """Partitions are made as the table's owner, whose code (a domain check
    on the key, evaluated for the bounds) cannot climb to the worker's
    rights; others can neither register nor unregister the table. That code
    runs with search_path pinned to pg_catalog, pg_temp, as the server runs
    an owner's code for maintenance: it names its tables."""
    cl.sql("""CREATE ROLE alice LOGIN; CREATE ROLE bob LOGIN;
              GRANT CREATE ON SCHEMA public TO alice;
              CREATE TABLE secret (s text); INSERT INTO secret VALUES ('hidden');
              CREATE TABLE seen (who text, what text); GRANT INSERT ON seen TO PUBLIC""")
    cl.sql("""CREATE FUNCTION probe(v timestamptz) RETURNS bool LANGUAGE plpgsql AS $$
              DECLARE r text;
              BEGIN
                INSERT INTO public.seen VALUES (current_user, 'ran');
                BEGIN RESET ROLE; INSERT INTO public.seen VALUES (current_user, 'reset role');
                EXCEPTION WHEN OTHERS THEN INSERT INTO public.seen VALUES (current_user, 'refused reset'); END;
                BEGIN SET ROLE postgres; INSERT INTO public.seen VALUES (current_user, 'set role');
                EXCEPTION WHEN OTHERS THEN INSERT INTO public.seen VALUES (current_user, 'refused set'); END;
                BEGIN SELECT s INTO r FROM public.secret; INSERT INTO public.seen VALUES (current_user, r);
                EXCEPTION WHEN OTHERS THEN INSERT INTO public.seen VALUES (current_user, 'refused read'); END;
                RETURN true;
              END $$;
              CREATE DOMAIN probed_ts AS timestamptz CHECK (probe(VALUE));
              CREATE TABLE owned (ts probed_ts) PARTITION BY RANGE (ts)""", user="alice")
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT partroll_manage('owned', 'ts', '1 day')", user="bob")
    assert e.value.pgcode == "42501" and "must be owner of table owned" in e.value.pgerror
    with pytest.raises(psycopg2.Error):
        cl.sql("INSERT INTO partroll_config VALUES ('owned', 'ts', '1 day', '1 hour')", user="bob")
    cl.sql("INSERT INTO partroll_config (table_name, partition_column, partition_interval) "
           "VALUES ('owned', 'ts', '1 day')", user="alice")
    cl.sql("SELECT partroll_unmanage('owned')", user="bob")
    assert cl.sql("SELECT count(*) FROM partroll_status()", user="bob") == [(0,)]
    worker_pass(cl, lambda: len(spans(cl, "owned")) == 5)
    assert cl.sql("SELECT DISTINCT r.rolname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                  "JOIN pg_roles r ON r.oid = c.relowner WHERE i.inhparent = 'owned'::regclass") \
        == [("alice",)]
    seen = cl.sql("SELECT DISTINCT who, what FROM seen ORDER BY 2")
    assert seen == [("alice", "ran"), ("alice", "refused read"), ("alice", "refused reset"),
                    ("alice", "refused set")]
    cl.sql("DELETE FROM partroll_config WHERE table_name = 'owned'::regclass")


def test_failing_table_does_not_stop_the_pass(cl):
    """A span the DEFAULT partition's rows block, and a table dropped after
    registration with its registration left behind (event triggers off),
    each leave a warning; everything else is made."""
    days = expected_days(cl)
    cl.sql("CREATE TABLE blocked (ts timestamptz) PARTITION BY RANGE (ts)")
    cl.sql("CREATE TABLE blocked_default PARTITION OF blocked DEFAULT")
    cl.sql("INSERT INTO blocked VALUES (%s)", (days[2] + timedelta(hours=1),))
    cl.sql("CREATE TABLE gone (ts timestamptz) PARTITION BY RANGE (ts)")
    cl.sql("CREATE TABLE fine (ts timestamptz) PARTITION BY RANGE (ts)")
    for t in ("blocked", "gone", "fine"):
        cl.sql("INSERT INTO partroll_config (table_name, partition_column, partition_interval) "
               "VALUES (%s::regclass, 'ts', '1 day')", (t,))
    gone = cl.sql("SELECT 'gone'::regclass::oid")[0][0]
    cl.sql("SET event_triggers = off; DROP TABLE gone")
    cl.set_conf({"TimeZone": "UTC"})
    # tables are taken in OID order: "fine" comes last
    worker_pass(cl, lambda: [lo for _, lo, _ in spans(cl, "fine")] == days)
    assert [lo for _, lo, _ in spans(cl, "blocked")] == [d for d in days if d != days[2]]
    log = cl.log_text()
    assert f"partroll: table OID {gone} no longer exists, skipping" in log
    assert "would be violated by some row" in log
    cl.sql("DELETE FROM partroll_config")


@pytest.mark.parametrize("premake,count", [(None, 5), (0, 2), (1, 3)])
def test_premake_count(cl, premake, count):
    t = f"pre{premake}"
    cl.sql(f"CREATE TABLE {t} (ts timestamptz) PARTITION BY RANGE (ts)")
    cl.sql("INSERT INTO partroll_config (table_name, partition_column, partition_interval, "
           "premake_count) VALUES (%s::regclass, 'ts', '1 day', %s)", (t, premake))
    cl.sql("SET TimeZone = 'UTC'; SELECT partroll_maintain_now()")
    assert [lo for _, lo, _ in spans(cl, t)] == expected_days(cl, 1, count - 2)
    cl.sql("SELECT partroll_unmanage(%s)", (t,))


def test_dst_fall_back_hour_gets_its_own_partition(stage):
    """Hourly partitions named in New York time: the repeated 01:00 of the
    fall-back is a second span and gets a partition of its own."""
    from pgcluster import Cluster
    c = Cluster(stage, ("partroll",), {"partroll.check_interval": 0,
                                       "TimeZone": "America/New_York"}).init()
    start_with_clock(c, "@2026-11-01 04:10:00")
    try:
        c.sql("CREATE EXTENSION partroll")
        c.sql("CREATE TABLE hourly (ts timestamptz) PARTITION BY RANGE (ts)")
        c.sql("SELECT partroll_manage('hourly', 'ts', '1 hour')")
        got = [(n, lo.astimezone(timezone.utc).strftime("%H:%M")) for n, lo, _ in spans(c, "hourly")]
        assert got == [("hourly_p20261031_2300", "03:00"), ("hourly_p20261101_0000", "04:00"),
                       ("hourly_p20261101_0100", "05:00"), ("hourly_p20261101_0100_2", "06:00"),
                       ("hourly_p20261101_0200", "07:00")]
    finally:
        c.destroy()


def test_killed_mid_creation_leaves_no_half_made_partition(make_cluster):
    c = make_cluster(preload=("partroll",), conf={"partroll.check_interval": 0, "TimeZone": "UTC"})
    c.wait_for_log("partroll: background worker started")
    c.sql("""CREATE EXTENSION partroll;
             CREATE TABLE slow_gate (on_ boolean); INSERT INTO slow_gate VALUES (false);
             CREATE FUNCTION gate(v timestamptz) RETURNS bool LANGUAGE plpgsql AS $$
             BEGIN IF (SELECT on_ FROM public.slow_gate) THEN PERFORM pg_sleep(600); END IF;
                   RETURN true; END $$;
             CREATE DOMAIN gated_ts AS timestamptz CHECK (gate(VALUE));
             CREATE TABLE slow (ts gated_ts) PARTITION BY RANGE (ts);
             INSERT INTO partroll_config (table_name, partition_column, partition_interval)
             VALUES ('slow', 'ts', '1 day')""")
    c.sql("UPDATE slow_gate SET on_ = true")
    c.reload()
    pid = wait_until(lambda: c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'partroll' "
                                   "AND wait_event = 'PgSleep'"), what="creation under way")[0][0]
    c.sql("CHECKPOINT")  # the tests run without synchronous commit
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: c.log_text().count("partroll: background worker started") >= 2,
               what="the worker's restart")
    assert spans(c, "slow") == [] and \
        c.sql("SELECT count(*) FROM pg_class WHERE relname LIKE 'slow_p%'") == [(0,)]
    c.sql("UPDATE slow_gate SET on_ = false")
    worker_pass(c, lambda: [lo for _, lo, _ in spans(c, "slow")] == expected_days(c))


def test_a_reload_reaches_the_worker_and_the_prefix_is_reserved(cl):
    """A changed interval is the worker's after a reload; preloaded, a
    misspelt setting under the prefix is refused, not kept as a placeholder."""
    interval_reload_reaches_worker(cl, "partroll", 7200, configured=0)
    with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
        cl.sql("SET partroll.no_such_setting = 1")


def test_without_preloading(make_cluster):
    """No worker runs and the prefix stays open, but registering a table
    still makes its spans."""
    c = make_cluster()
    c.sql("CREATE EXTENSION partroll")
    c.sql("LOAD 'partroll'; SET partroll.no_such_setting = 'x'")
    c.sql("CREATE TABLE daily (ts timestamptz NOT NULL) PARTITION BY RANGE (ts)")
    c.sql("SET TimeZone = 'UTC'; SELECT partroll_manage('daily', 'ts', '1 day')")
    assert [lo for _, lo, _ in spans(c, "daily")] == expected_days(c)
    assert not c.sql("SELECT 1 FROM pg_stat_activity WHERE backend_type = 'partroll'")


def test_a_dropped_table_takes_its_registration_along(make_cluster):
    """Dropped by DROP TABLE, with its schema or by its owner's DROP OWNED,
    a managed table leaves no row naming its OID; dropping the extension
    still works."""
    c = make_cluster()
    c.sql("CREATE EXTENSION partroll; CREATE ROLE keeper; CREATE SCHEMA s")
    drops = {"plain": "DROP TABLE plain", "in_schema": "DROP SCHEMA s CASCADE",
             "owned": "DROP OWNED BY keeper"}
    for name in drops:
        table = "s.in_schema" if name == "in_schema" else name
        c.sql(f"CREATE TABLE {table} (at timestamptz NOT NULL) PARTITION BY RANGE (at)")
        c.sql(f"SELECT partroll_manage('{table}', 'at', '1 day')")
    c.sql("ALTER TABLE owned OWNER TO keeper")
    c.sql("CREATE TABLE kept (at timestamptz NOT NULL) PARTITION BY RANGE (at); "
          "SELECT partroll_manage('kept', 'at', '1 day')")
    for name, drop in drops.items():
        c.sql(drop)
        assert name not in [r[0] for r in c.sql("SELECT table_name::text FROM partroll_config")]
    assert c.sql("SELECT table_name FROM partroll_status()") == [("kept",)]
    # partitions the table loses are not registrations
    c.sql("DROP TABLE " + c.sql("SELECT inhrelid::regclass::text FROM pg_inherits "
                                "WHERE inhparent = 'kept'::regclass LIMIT 1")[0][0])
    assert c.sql("SELECT table_name::text FROM partroll_config") == [("kept",)]
    c.sql("DROP EXTENSION partroll")
