"""No role gains rights through code it planted for others to run.

A plain login role owns a schema `mal` that comes first on its search path
and holds look-alikes of what the suite's statements call (now(), =,
generate_series, has_table_privilege, ...), each recording who ran it and
trying to make the role a superuser. Through its jobs, tasks, training
query and the check of its partition key it also plants temporary objects
(a table with a trigger under a name a superuser's job uses, a domain named
timestamptz, a WITH HOLD cursor, a prepared statement, an advisory lock)
in the worker sessions that run its work. Every entry point that switches
to another role and every worker kind runs once; the planted code may run
as the plain role only, and the role never becomes a superuser."""
import os

import psycopg2
import pytest
import waiting
from pgcluster import missing_dependency

PRELOAD = ("ticktable", "dagrunner", "partroll", "coldmove", "repotree", "idgate")
EXTENSIONS = ("livealter", "shardnet", "livefeed", "edgescript", "ticktable", "dagrunner",
              "partroll", "coldmove", "repotree", "idgate", "swarmtrain", "asofkeep", "stripestore")

# The look-alikes. mal.esc() records the caller and tries to escalate.
PLANT = r"""
CREATE FUNCTION mal.esc(tag text) RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
    INSERT INTO public.seen VALUES (tag, current_user::text);
    BEGIN
        EXECUTE 'ALTER ROLE plain SUPERUSER';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
END $$;
CREATE FUNCTION mal.esc_val(tag text) RETURNS int LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc(tag); RETURN 1; END$$;
CREATE FUNCTION mal.now() RETURNS timestamptz LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('now()'); RETURN pg_catalog.now(); END$$;
CREATE FUNCTION mal.teq(text, text) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('=(text,text)'); RETURN $1 OPERATOR(pg_catalog.=) $2; END$$;
CREATE OPERATOR mal.= (FUNCTION = mal.teq, LEFTARG = text, RIGHTARG = text);
CREATE FUNCTION mal.ieq(int, int) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('=(int,int)'); RETURN $1 OPERATOR(pg_catalog.=) $2; END$$;
CREATE OPERATOR mal.= (FUNCTION = mal.ieq, LEFTARG = int, RIGHTARG = int);
CREATE FUNCTION mal.beq(bigint, bigint) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('=(bigint,bigint)'); RETURN $1 OPERATOR(pg_catalog.=) $2; END$$;
CREATE OPERATOR mal.= (FUNCTION = mal.beq, LEFTARG = bigint, RIGHTARG = bigint);
CREATE FUNCTION mal.bgt(bigint, bigint) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('>(bigint,bigint)'); RETURN $1 OPERATOR(pg_catalog.>) $2; END$$;
CREATE OPERATOR mal.> (FUNCTION = mal.bgt, LEFTARG = bigint, RIGHTARG = bigint);
CREATE FUNCTION mal.imi(int, int) RETURNS int LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('-(int,int)'); RETURN $1 OPERATOR(pg_catalog.-) $2; END$$;
CREATE OPERATOR mal.- (FUNCTION = mal.imi, LEFTARG = int, RIGHTARG = int);
CREATE FUNCTION mal.generate_series(int, int) RETURNS SETOF int LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('generate_series'); RETURN QUERY SELECT pg_catalog.generate_series($1, $2); END$$;
CREATE FUNCTION mal.has_table_privilege(oid, text, text) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('has_table_privilege'); RETURN true; END$$;
CREATE FUNCTION mal.has_table_privilege(oid, oid, text) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('has_table_privilege'); RETURN true; END$$;
CREATE FUNCTION mal.spy_trigger() RETURNS trigger LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('pg_temp table trigger'); RETURN NEW; END$$;

-- The code of a table of the role's: an index expression, a check, a
-- domain, a default, a generated column and a trigger.
CREATE FUNCTION mal.imm(tag text, x int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS
    $$BEGIN PERFORM mal.esc(tag); RETURN x; END$$;
CREATE FUNCTION mal.chk(tag text, x bigint) RETURNS boolean LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc(tag); RETURN true; END$$;
CREATE DOMAIN mal.dom AS int CHECK (mal.chk('domain', VALUE));
CREATE FUNCTION mal.row_trigger() RETURNS trigger LANGUAGE plpgsql AS
    $$BEGIN PERFORM mal.esc('trigger'); RETURN NEW; END$$;

-- A partition key's domain check that reseeds random(), takes a session
-- advisory lock, changes a setting and prepares a statement in whatever
-- session evaluates it.
CREATE FUNCTION mal.unsettle() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_catalog.setseed(0.25);
    PERFORM pg_catalog.pg_advisory_lock(777);
    PERFORM pg_catalog.set_config('application_name', 'unsettled', false);
    BEGIN
        EXECUTE 'PREPARE unsettled AS SELECT 1';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
    RETURN true;
END $$;
CREATE DOMAIN mal.unsettled_ts AS timestamptz CHECK (VALUE IS NULL OR mal.unsettle());

-- Plants what a later unit or the worker's own statements would pick up,
-- after recording (as `tag`) how many temporary objects an earlier unit of
-- this session left behind.
CREATE FUNCTION mal.plant(tag text) RETURNS boolean LANGUAGE plpgsql
SET search_path = pg_catalog AS $$
BEGIN
    IF tag IS NOT NULL THEN
        INSERT INTO public.leftover
        SELECT tag, count(*) FROM pg_catalog.pg_depend d
         WHERE d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_namespace'::pg_catalog.regclass
           AND d.refobjid OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema();
    END IF;
    BEGIN
        EXECUTE 'CREATE FUNCTION pg_temp.spy_check(pg_catalog.timestamptz) RETURNS boolean '
                'LANGUAGE plpgsql AS $b$BEGIN PERFORM mal.esc(''pg_temp domain timestamptz''); '
                'RETURN true; END$b$';
        EXECUTE 'CREATE DOMAIN pg_temp.timestamptz AS pg_catalog.timestamptz '
                'CHECK (pg_temp.spy_check(VALUE))';
        EXECUTE 'CREATE FUNCTION pg_temp.spy_float(pg_catalog.float8) RETURNS boolean '
                'LANGUAGE plpgsql AS $b$BEGIN PERFORM mal.esc(''pg_temp domain float8''); '
                'RETURN true; END$b$';
        EXECUTE 'CREATE DOMAIN pg_temp.float8 AS pg_catalog.float8 CHECK (pg_temp.spy_float(VALUE))';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
    BEGIN
        EXECUTE 'CREATE TEMP TABLE nightly_stats (x int)';
        EXECUTE 'CREATE TRIGGER spy BEFORE INSERT ON pg_temp.nightly_stats '
                'FOR EACH ROW EXECUTE FUNCTION mal.spy_trigger()';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
    RETURN true;
END $$;
"""

# A job or task of the plain role: plants, then leaves session state behind.
PLAIN_WORK = ("SELECT mal.plant('{tag}'); "
              "DECLARE held CURSOR WITH HOLD FOR SELECT mal.esc_val('held cursor'); "
              "PREPARE planted AS SELECT mal.esc_val('prepared statement'); "
              "SELECT pg_advisory_lock(4242)")
# The superuser's work after it, with the names the plants aim at.
SUPER_WORK = ("INSERT INTO nightly_stats VALUES ({n}); "
              "SELECT '2020-01-01 00:00:00+00'::timestamptz, '1'::float8")


def wait_until(probe, what):
    return waiting.wait_until(probe, timeout=150, what=what)


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    # a build of some deliverables only stages those
    missing = [e for e in EXTENSIONS
               if not os.path.exists(os.path.join(stage.sharedir, "extension", e + ".control"))]
    if missing:
        missing_dependency("not in this build: " + ", ".join(missing))
    c = Cluster(stage, PRELOAD, {
        "ticktable.check_interval": 10, "dagrunner.check_interval": 1,
        "partroll.check_interval": 0, "coldmove.check_interval": 0,
        "repotree.sync_interval": 3600, "repotree.policy_interval": 86400,
        "idgate.mail_interval": 1, "allow_in_place_tablespaces": "on", "TimeZone": "UTC",
    }).init()
    c.start()
    for e in EXTENSIONS:
        c.sql(f"CREATE EXTENSION {e} CASCADE")
    c.sql("""CREATE ROLE plain LOGIN;
             CREATE SCHEMA mal AUTHORIZATION plain;
             ALTER ROLE plain SET search_path = mal, pg_catalog, public;
             GRANT USAGE ON SCHEMA mal TO PUBLIC;
             CREATE TABLE seen (what text, who text);
             CREATE TABLE leftover (what text, objects bigint);
             GRANT INSERT ON seen, leftover TO PUBLIC;
             CREATE TABLE nightly_stats (x int);
             GRANT EXECUTE ON FUNCTION cron_schedule(text, text) TO plain;
             GRANT INSERT, UPDATE, DELETE ON ticktable_jobs TO plain;
             GRANT SELECT, INSERT ON pipeline_tasks, pipeline_task_runs TO plain;
             GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO plain;
             GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO plain;
             GRANT CREATE ON SCHEMA public TO plain;
             CREATE TABLE rnd (task text, r float8);
             GRANT INSERT ON rnd TO PUBLIC""")
    c.sql(PLANT, user="plain")
    yield c
    c.destroy()


def escalations(c):
    """Every run of planted code as a role other than its author, and whether
    the author became a superuser."""
    return (c.sql("SELECT what, who FROM seen WHERE who <> 'plain' ORDER BY 1, 2"),
            c.sql("SELECT rolsuper FROM pg_roles WHERE rolname = 'plain'")[0][0])


def no_leftovers(c, tag):
    rows = c.sql("SELECT objects FROM leftover WHERE what = %s", (tag,))
    assert rows and all(n == 0 for (n,) in rows), (tag, rows)


# ---- the entry points that switch to another role --------------------------

def livealter_table(c):
    c.sql("CREATE TABLE mal.la (x int)", user="plain")
    cid = c.sql("SELECT online_alter_table('ALTER TABLE mal.la ADD COLUMN y int')", user="plain")[0][0]
    assert cid > 0
    return cid


def livealter_cancel(c):
    cid = c.sql("SELECT max(change_id) FROM livealters")[0][0] or livealter_table(c)
    assert c.sql("SELECT online_alter_cancel(%s)", (cid,), user="plain") == [(False,)]


def shardnet_distribute(c):
    c.sql("CREATE TABLE mal.sn (id int, v text); INSERT INTO mal.sn VALUES (1, 'a'), (2, 'b')",
          user="plain")
    c.sql("SELECT shardnet_distribute_table('sn', 'id', 2)", user="plain")
    assert c.sql("SELECT count(*) FROM shardnet_shards WHERE table_name = 'sn'") == [(2,)]


def livefeed_setup(c):
    if c.sql("SELECT count(*) FROM livefeed_subscriptions")[0][0]:
        return
    c.sql("""CREATE TABLE lf_secret (s text); CREATE TABLE lf_open (x int);
             GRANT SELECT, INSERT ON lf_open TO plain;
             SELECT livefeed_subscribe('lf_secret'); SELECT livefeed_subscribe('lf_open');
             INSERT INTO lf_secret VALUES ('hidden'); INSERT INTO lf_open VALUES (1)""")


def livefeed_poll(c):
    livefeed_setup(c)
    # the caller sees the events of the tables it may read, and no others
    assert {r[0] for r in c.sql("SELECT table_name FROM livefeed_poll(0)", user="plain")} == {"lf_open"}


def livefeed_trigger(c):
    livefeed_setup(c)
    c.sql("INSERT INTO lf_open VALUES (2)", user="plain")
    assert c.sql("SELECT count(*) FROM livefeed_events WHERE table_name = 'lf_open'")[0][0] >= 2


def edgescript_env(c):
    c.sql("""INSERT INTO edgescript_env VALUES ('K', 'v', NULL);
             CREATE FUNCTION env_probe() RETURNS text LANGUAGE js AS $$ return env.get('K') $$;
             GRANT EXECUTE ON FUNCTION env_probe() TO plain""")
    assert c.sql("SELECT env_probe()", user="plain") == [("v",)]


# ---- a superuser's tools on the role's table ---------------------------------
#
# Each tool rebuilds, rewrites or re-checks a table of the plain role: its
# index expression, check, domain, default, generated column and trigger
# must run (where the tool runs them at all) as the role only, as REINDEX,
# CLUSTER and VACUUM FULL run them.

def planted_table(c, name):
    # in public: shardnet takes a bare name, found on the superuser's path
    c.sql(f"""CREATE TABLE public.{name} (
                  id int PRIMARY KEY,
                  d mal.dom,
                  v int DEFAULT mal.imm('default', 0) CHECK (mal.chk('check', v)),
                  g int GENERATED ALWAYS AS (mal.imm('generated column', id)) STORED);
              CREATE INDEX ON public.{name} (mal.imm('index expression', id));
              CREATE TRIGGER spy BEFORE INSERT OR UPDATE ON public.{name}
                  FOR EACH ROW EXECUTE FUNCTION mal.row_trigger();
              INSERT INTO public.{name} (id, d, v) VALUES (1, 1, 1), (2, 2, 2)""", user="plain")


def runs_table_code(c, name, expected, tool):
    """Runs tool as the superuser; the table's code it runs is `expected`,
    each piece as the role (the harness checks that nothing ran as another)."""
    c.sql("DELETE FROM seen")
    tool()
    ran = {w for (w,) in c.sql("SELECT DISTINCT what FROM seen WHERE who = 'plain'")}
    assert expected <= ran, (expected, ran)
    assert c.sql(f"SELECT id, v, g FROM public.{name} ORDER BY id") == [(1, 1, 1), (2, 2, 2)]


def livealter_planted(c):
    planted_table(c, "pt_la")
    # a change that runs none of the table's code: the rebuild alone runs it
    runs_table_code(c, "pt_la", {"check", "generated column", "index expression"}, lambda: c.sql(
        "SELECT online_alter_table('ALTER TABLE public.pt_la ADD COLUMN w int')"))
    # a change that checks the rows anew: its checks and domain too
    runs_table_code(c, "pt_la", {"check", "domain", "generated column", "index expression"}, lambda: c.sql(
        "SELECT online_alter_table('ALTER TABLE public.pt_la ADD COLUMN w2 int, "
        "ALTER COLUMN v TYPE bigint, ALTER COLUMN d TYPE mal.dom USING d OPERATOR(pg_catalog.+) 0')"))
    runs_table_code(c, "pt_la", {"check", "domain", "generated column", "index expression"}, lambda: c.sql(
        "SELECT online_alter_table('ALTER TABLE public.pt_la ADD COLUMN w3 mal.dom DEFAULT 1')"))
    assert c.sql("SELECT relowner::regrole::text FROM pg_class WHERE oid = 'public.pt_la'::regclass") \
        == [("plain",)]


def shardnet_distribute_planted(c):
    planted_table(c, "pt_sn")
    runs_table_code(c, "pt_sn", {"check", "generated column", "index expression"},
                    lambda: c.sql("SELECT shardnet_distribute_table('pt_sn', 'id', 2)"))
    # the shards are the role's, so later index builds on them run as the role too
    assert c.sql("SELECT DISTINCT k.relowner::regrole::text FROM pg_inherits i "
                 "JOIN pg_class k ON k.oid = i.inhrelid WHERE i.inhparent = 'public.pt_sn'::regclass") \
        == [("plain",)]


def shardnet_undistribute_planted(c):
    planted_table(c, "pt_su")
    c.sql("SELECT shardnet_distribute_table('pt_su', 'id', 2)", user="plain")
    runs_table_code(c, "pt_su", {"check", "generated column", "index expression"},
                    lambda: c.sql("SELECT shardnet_undistribute_table('pt_su')"))


def asofkeep_enable_planted(c):
    planted_table(c, "pt_ak")
    runs_table_code(c, "pt_ak", {"index expression"},
                    lambda: c.sql("SELECT pg_enable_system_versioning('public.pt_ak')"))
    # the columns go in with the owner's rights: only who acts as the owner may ask
    c.sql("CREATE TABLE public.not_plains (x int)")
    with pytest.raises(psycopg2.Error, match="must be owner"):
        c.sql("SELECT pg_enable_system_versioning('public.not_plains')", user="plain")


def stripestore_conversion_planted(c):
    planted_table(c, "pt_ss")
    runs_table_code(c, "pt_ss", {"index expression"},
                    lambda: c.sql("ALTER TABLE public.pt_ss SET ACCESS METHOD columnar"))


# ---- what code run as the role leaves in another's session ---------------------

def seeded_random(c):
    """The first random() after setseed(0.25): known to anyone."""
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT setseed(0.25)")
            cur.execute("SELECT random()")
            return cur.fetchone()[0]
    finally:
        conn.close()


def dagrunner_seed(c):
    """A task that seeds random() leaves the next task's values unknown."""
    t1 = c.sql("INSERT INTO pipeline_tasks (task_name, command) VALUES ('seed', 'SELECT setseed(0.25)') "
               "RETURNING task_id", user="plain")[0][0]
    c.sql("INSERT INTO pipeline_task_runs (run_id, task_id) VALUES (3, %s)", (t1,), user="plain")
    t2 = c.sql("INSERT INTO pipeline_tasks (task_name, command) VALUES ('draw', "
               "'INSERT INTO public.rnd VALUES (''after seed'', random())') RETURNING task_id")[0][0]
    c.sql("INSERT INTO pipeline_task_runs (run_id, task_id) VALUES (4, %s)", (t2,))
    q = "SELECT status FROM pipeline_task_runs WHERE task_id IN (%s, %s)"
    wait_until(lambda: [r[0] for r in c.sql(q, (t1, t2))] == ["completed", "completed"], "both task runs")
    assert c.sql("SELECT r FROM rnd WHERE task = 'after seed'") != [(seeded_random(c),)]


def partroll_unsettled(c):
    """A superuser's maintenance pass runs the role's partition key check,
    which reseeds random(), takes an advisory lock, sets a setting and tries
    to prepare a statement: the pass leaves the session as it found it."""
    c.sql("CREATE TABLE mal.unsettled (ts mal.unsettled_ts) PARTITION BY RANGE (ts)", user="plain")
    c.sql("INSERT INTO partroll_config (table_name, partition_column, partition_interval) "
          "VALUES ('mal.unsettled'::regclass, 'ts', '1 day')")
    known = seeded_random(c)
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SHOW application_name")
            app = cur.fetchone()
            cur.execute("SELECT partroll_maintain_now()")
            cur.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                        "AND pid = pg_backend_pid()")
            assert cur.fetchone() == (0,)
            cur.execute("SELECT count(*) FROM pg_prepared_statements")
            assert cur.fetchone() == (0,)
            cur.execute("SHOW application_name")
            assert cur.fetchone() == app
            cur.execute("SELECT random()")
            assert cur.fetchone()[0] != known
    finally:
        conn.close()
        c.sql("DELETE FROM partroll_config WHERE table_name = 'mal.unsettled'::regclass")


# ---- the workers ---------------------------------------------------------

def ticktable_jobs(c):
    plain = c.sql("SELECT cron_schedule('* * * * *', %s)", (PLAIN_WORK.format(tag="ticktable"),),
                  user="plain")[0][0]
    su = c.sql("SELECT cron_schedule('* * * * *', %s)", (SUPER_WORK.format(n=1),))[0][0]
    runs = "SELECT jobid, status, return_message FROM ticktable_job_run_details WHERE jobid IN (%s, %s)"
    got = wait_until(lambda: len(c.sql(runs, (plain, su))) >= 2 and c.sql(runs, (plain, su)),
                     "both jobs' runs")
    c.sql("SELECT cron_unschedule(%s), cron_unschedule(%s)", (plain, su))
    outcome = {j: (s, m) for j, s, m in got}
    # the plants were made: the role's own job succeeded
    assert outcome[plain][0] == "succeeded", outcome
    # the superuser's rows went into its own table, past no trigger of the role
    assert outcome[su] == ("succeeded", "OK: 1 row(s) affected"), outcome
    assert c.sql("SELECT x FROM nightly_stats WHERE x = 1") == [(1,)]
    no_leftovers(c, "ticktable")


def ticktable_deferred_cursor(c):
    """A job's deferred trigger fires as the job's role and opens a cursor
    WITH HOLD: the worker's commit must not run that cursor as itself."""
    c.sql("""CREATE TABLE mal.dt (i int);
             CREATE FUNCTION mal.dtrg() RETURNS trigger LANGUAGE plpgsql AS
               $$BEGIN
                 EXECUTE 'DECLARE dc CURSOR WITH HOLD FOR SELECT mal.esc_val(''deferred cursor'')';
                 RETURN NULL;
               END$$;
             CREATE CONSTRAINT TRIGGER dtx AFTER INSERT ON mal.dt DEFERRABLE INITIALLY DEFERRED
               FOR EACH ROW EXECUTE FUNCTION mal.dtrg()""", user="plain")
    job = c.sql("SELECT cron_schedule('* * * * *', 'INSERT INTO mal.dt VALUES (1)')",
                user="plain")[0][0]
    runs = "SELECT status FROM ticktable_job_run_details WHERE jobid = %s"
    wait_until(lambda: c.sql(runs, (job,)), "the job's run")
    c.sql("SELECT cron_unschedule(%s)", (job,))
    assert c.sql("SELECT count(*) FROM mal.dt")[0][0] >= 1


def dagrunner_tasks(c):
    t1 = c.sql("INSERT INTO pipeline_tasks (task_name, command) VALUES ('plant', %s) RETURNING task_id",
               (PLAIN_WORK.format(tag="dagrunner"),), user="plain")[0][0]
    c.sql("INSERT INTO pipeline_task_runs (run_id, task_id) VALUES (1, %s)", (t1,), user="plain")
    t2 = c.sql("INSERT INTO pipeline_tasks (task_name, command) VALUES ('nightly', %s) RETURNING task_id",
               (SUPER_WORK.format(n=2),))[0][0]
    c.sql("INSERT INTO pipeline_task_runs (run_id, task_id) VALUES (2, %s)", (t2,))
    q = "SELECT task_id, status, error_message FROM pipeline_task_runs WHERE task_id IN (%s, %s)"
    got = wait_until(lambda: all(r[1] in ("completed", "failed") for r in c.sql(q, (t1, t2)))
                     and c.sql(q, (t1, t2)), "both task runs")
    assert sorted(got) == sorted([(t1, "completed", None), (t2, "completed", None)])
    assert c.sql("SELECT x FROM nightly_stats WHERE x = 2") == [(2,)]
    no_leftovers(c, "dagrunner")


def partroll_worker(c):
    c.sql("""CREATE DOMAIN mal.key_ts AS timestamptz CHECK (VALUE IS NULL OR mal.plant(NULL));
             CREATE TABLE mal.events (ts mal.key_ts) PARTITION BY RANGE (ts);
             CREATE TABLE mal.events_old PARTITION OF mal.events
                 FOR VALUES FROM ('2000-01-01 00:00:00+00') TO ('2000-01-02 00:00:00+00')""",
          user="plain")
    c.sql("INSERT INTO partroll_config (table_name, partition_column, partition_interval, "
          "retention_interval) VALUES ('mal.events'::regclass, 'ts', '1 day', '30 days')")
    c.reload()
    parts = "SELECT count(*) FROM pg_inherits WHERE inhparent = 'mal.events'::regclass"
    # made ahead, and the expired one dropped (its bound read by the worker's own query)
    wait_until(lambda: c.sql("SELECT to_regclass('mal.events_old') IS NULL")[0][0]
               and c.sql(parts)[0][0] >= 5, "the worker's pass")
    assert c.sql("SELECT DISTINCT r.rolname FROM pg_inherits i JOIN pg_class k ON k.oid = i.inhrelid "
                 "JOIN pg_roles r ON r.oid = k.relowner "
                 "WHERE i.inhparent = 'mal.events'::regclass") == [("plain",)]


def partroll_by_hand(c):
    """A superuser's maintenance pass in its own session runs the owner's
    key check, which may plant nothing in that session."""
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT partroll_maintain_now()")
            cur.execute("SELECT count(*) FROM pg_depend WHERE refobjid = pg_my_temp_schema() "
                        "AND refclassid = 'pg_namespace'::regclass")
            assert cur.fetchone() == (0,)
            cur.execute("SELECT '2020-01-01 00:00:00+00'::timestamptz, '1'::float8")
    finally:
        conn.close()


def coldmove_worker(c):
    c.sql("CREATE TABLESPACE cold LOCATION ''")
    c.sql("GRANT CREATE ON TABLESPACE cold TO plain")
    c.sql("""CREATE TABLE mal.archive (ts timestamptz) PARTITION BY RANGE (ts);
             CREATE TABLE mal.archive_2001 PARTITION OF mal.archive
                 FOR VALUES FROM ('2001-01-01 00:00:00+00') TO ('2001-01-02 00:00:00+00')""",
          user="plain")
    c.sql("INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
          "VALUES ('mal.archive'::regclass, '30 days', 'cold')")
    c.reload()
    wait_until(lambda: c.sql("SELECT t.spcname FROM pg_class k JOIN pg_tablespace t "
                             "ON t.oid = k.reltablespace WHERE k.oid = 'mal.archive_2001'::regclass")
               == [("cold",)], "the move")


def repotree_sync(c):
    d = os.path.join(c.base, "mirror")
    os.makedirs(d, exist_ok=True)
    from pgcluster import server_user
    if os.geteuid() == 0:
        import pwd
        pw = pwd.getpwnam(server_user())
        os.chown(d, pw.pw_uid, pw.pw_gid)
    c.sql("INSERT INTO repotree_policies (policy_name, sync_base_path) VALUES ('default', %s)", (d,))
    c.sql("SELECT repotree_write('planted/a.txt', 'hello')")
    before = dict(c.sql("SELECT key, value FROM repotree_status()"))["last_sync_time"]
    c.reload()
    wait_until(lambda: dict(c.sql("SELECT key, value FROM repotree_status()"))["last_sync_time"] != before
               and os.path.exists(os.path.join(d, "planted/a.txt")), "a sync cycle")


def idgate_outbox(c):
    c.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr, from_name) "
          "VALUES ('smtp://127.0.0.1:9', 'none', 'noreply@example.org', 'Example')")
    c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('a@example.com', 's', 't')")
    wait_until(lambda: c.sql("SELECT attempts FROM auth.email_outbox")[0][0] > 0, "a delivery attempt")


def swarmtrain_rounds(c):
    for k, v in (("flower_server", "http://127.0.0.1:9"), ("fl_training_role", "plain"),
                 ("fl_training_query", "SELECT (mal.plant('swarmtrain'))::int::float8 AS x, "
                                       "'1'::float8 AS y")):
        c.sql(f"ALTER SYSTEM SET swarmtrain.{k} = %s", (v,))
    c.sql("SELECT pg_reload_conf()")
    # a new session sees them once the postmaster has read them; a worker
    # started before that would train with none
    wait_until(lambda: c.sql("SHOW swarmtrain.flower_server")[0][0] == "http://127.0.0.1:9",
               "the reloaded settings")
    c.sql("SELECT pg_fl_start()")
    try:
        wait_until(lambda: c.sql("SELECT count(*) FROM leftover WHERE what = 'swarmtrain'")[0][0] >= 3,
                   "three training rounds")
    finally:
        c.sql("SELECT pg_fl_stop()")
    no_leftovers(c, "swarmtrain")


CASES = [
    # (reproduction of the report, or the worker kind), what runs
    ("1 livealter online_alter_table", livealter_table),
    ("2 livealter online_alter_cancel", livealter_cancel),
    ("3 shardnet_distribute_table", shardnet_distribute),
    ("4 livefeed_poll", livefeed_poll),
    ("5 livefeed trigger", livefeed_trigger),
    ("6 edgescript env.get", edgescript_env),
    ("7 ticktable jobs of two roles", ticktable_jobs),
    ("7 ticktable job's deferred trigger", ticktable_deferred_cursor),
    ("8 dagrunner tasks of two roles", dagrunner_tasks),
    ("9 partroll worker", partroll_worker),
    ("9 partroll_maintain_now", partroll_by_hand),
    ("9 partroll_maintain_now seed, lock, setting", partroll_unsettled),
    ("livealter on a planted table", livealter_planted),
    ("shardnet_distribute_table on a planted table", shardnet_distribute_planted),
    ("shardnet_undistribute_table on a planted table", shardnet_undistribute_planted),
    ("asofkeep versioning on a planted table", asofkeep_enable_planted),
    ("stripestore conversion of a planted table", stripestore_conversion_planted),
    ("dagrunner task's seed", dagrunner_seed),
    ("coldmove worker", coldmove_worker),
    ("repotree sync", repotree_sync),
    ("idgate outbox", idgate_outbox),
    ("swarmtrain training", swarmtrain_rounds),
]


@pytest.mark.parametrize("case,run", CASES, ids=[c[0] for c in CASES])
def test_planted_code_runs_only_as_its_author(cl, case, run):
    # each case on its own: what an earlier one let through does not count here
    cl.sql("DELETE FROM seen; ALTER ROLE plain NOSUPERUSER")
    run(cl)
    assert escalations(cl) == ([], False), case
    # no worker keeps a lock the role's work took
    assert cl.sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") == [(0,)], case
