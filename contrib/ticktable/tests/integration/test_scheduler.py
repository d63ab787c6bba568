"""ticktable's worker, job functions and the rights jobs run with, on one
cluster whose clock runs sixty times faster (see conftest.py)."""
import os
import signal
import time

import psycopg2
import pytest

from conftest import cycle
from fakeclock import start_with_clock
from waiting import wait_until
from worker_reload import interval_reload_reaches_worker


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage, ("ticktable",), {"ticktable.check_interval": 3600}).init()
    start_with_clock(c, "+0 x60")  # a schedule minute passes in about a second
    c.wait_for_log(r'ticktable: background worker started, check interval = 3600 s, '
                   r'database = "postgres"')
    c.sql("CREATE EXTENSION ticktable")
    c.sql("""CREATE ROLE alice LOGIN; CREATE ROLE bob LOGIN; CREATE ROLE carol LOGIN;
             CREATE ROLE crew NOLOGIN; GRANT crew TO alice;
             CREATE TABLE secret (s text); INSERT INTO secret VALUES ('hidden');
             CREATE TABLE bobs (x int); ALTER TABLE bobs OWNER TO bob;
             CREATE TABLE seen (job text, who text, what text);
             GRANT INSERT ON seen TO PUBLIC""")
    # what the README has an administrator grant to the roles that schedule
    c.sql("""GRANT EXECUTE ON FUNCTION cron_schedule(text, text),
                 cron_schedule_named(text, text, text), cron_unschedule(integer),
                 cron_unschedule_named(text) TO alice, bob, carol;
             GRANT INSERT, UPDATE, DELETE ON ticktable_jobs TO alice, bob, carol;
             GRANT USAGE ON SEQUENCE ticktable_jobs_jobid_seq TO alice, bob, carol""")
    yield c
    c.destroy()


def runs(c, jobid):
    return c.sql("SELECT status, return_message FROM ticktable_job_run_details "
                 "WHERE jobid = %s ORDER BY start_time", (jobid,))


def test_jobs_run_record_and_fail_alone(cl):
    cl.sql("""CREATE TABLE three (x int); INSERT INTO three VALUES (1), (2), (3);
              CREATE TABLE parent (id int PRIMARY KEY);
              CREATE TABLE child (p int REFERENCES parent DEFERRABLE INITIALLY DEFERRED)""")
    bad = cl.sql("SELECT cron_schedule('* * * * *', 'SELECT 1/0')")[0][0]
    # its check waits for the end of the job, which still fails the job alone
    orphan = cl.sql("SELECT cron_schedule('* * * * *', 'INSERT INTO child VALUES (7)')")[0][0]
    good = cl.sql("SELECT cron_schedule('* * * * *', 'UPDATE three SET x = x + 1')")[0][0]
    invalid = cl.sql("INSERT INTO ticktable_jobs (schedule, command) "
                     "VALUES ('61 * * * *', 'SELECT 1') RETURNING jobid")[0][0]
    elsewhere = cl.sql("INSERT INTO ticktable_jobs (schedule, command, database) "
                       "VALUES ('* * * * *', 'SELECT 1', 'template1') RETURNING jobid")[0][0]
    never = cl.sql("SELECT cron_schedule('0 0 30 2 *', 'SELECT 1')")[0][0]
    # cut short anywhere, this command would not parse
    long = cl.sql("SELECT cron_schedule('* * * * *', %s)",
                  ("SELECT length('" + "x" * 9000 + "')",))[0][0]
    cycle(cl)
    # the worker runs a cycle's jobs one after another in jobid order, each
    # committing its own run: waiting for one leaves the later ones running
    wait_until(lambda: all(runs(cl, x) for x in (bad, orphan, good, long)),
               what="the runs of the jobs due")
    assert runs(cl, bad)[0] == ("failed", "division by zero")
    assert runs(cl, orphan)[0] == ("failed", 'insert or update on table "child" violates '
                                   'foreign key constraint "child_p_fkey"')
    assert cl.sql("SELECT count(*) FROM child")[0][0] == 0
    assert runs(cl, good)[0] == ("succeeded", "OK: 3 row(s) affected")
    assert runs(cl, long)[0] == ("succeeded", "OK: 1 row(s) affected")
    assert runs(cl, invalid) == [] and runs(cl, elsewhere) == [] and runs(cl, never) == []
    assert f"ticktable: job {invalid} has invalid schedule: 61 * * * *" in cl.log_text()
    assert f"ticktable: job {bad} failed: division by zero" in cl.log_text()
    assert f"ticktable: executing job {good}: UPDATE three SET x = x + 1" in cl.log_text()
    status = dict((r[0], r[1:]) for r in cl.sql(
        "SELECT jobid, last_status, next_run IS NULL, next_run > now() FROM cron_job_status()"))
    assert status[bad] == ("failed", False, True)
    assert status[invalid] == (None, True, None)
    assert status[never] == (None, True, None)
    for j in (bad, orphan, good, invalid, elsewhere, never, long):
        cl.sql("SELECT cron_unschedule(%s)", (j,))


def test_each_matching_minute_runs_once(cl):
    """Cycles woken every few schedule seconds (reloads) and cycles held up
    by a long job: no minute runs twice, and the cycle after each long run
    runs the minutes that passed meanwhile (once)."""
    cl.sql("CREATE TABLE minutes (m timestamptz PRIMARY KEY)")
    j = cl.sql("SELECT cron_schedule('* * * * *', "
               "'INSERT INTO minutes VALUES (date_trunc(''minute'', now()))')")[0][0]
    # busy for 70 schedule seconds (a sleep would not follow the fast clock)
    slow = cl.sql("SELECT cron_schedule('*/4 * * * *', 'DO $$BEGIN WHILE clock_timestamp() < "
                  "now() + interval ''70 seconds'' LOOP END LOOP; END$$')")[0][0]
    for _ in range(16):
        cl.reload()
        time.sleep(0.3)
    cycle(cl)
    cl.sql("SELECT cron_unschedule(%s), cron_unschedule(%s)", (j, slow))
    got = cl.sql("SELECT count(*), count(DISTINCT m) FROM minutes")[0]
    assert got[0] >= 4 and got[0] == got[1], got
    assert all(s == "succeeded" for s, _ in runs(cl, j))
    assert cl.sql("SELECT count(*) FROM ticktable_job_run_details s WHERE s.jobid = %s "
                  "AND s.end_time < (SELECT max(start_time) FROM ticktable_job_run_details "
                  "                  WHERE jobid = %s) "
                  "AND NOT EXISTS (SELECT 1 FROM ticktable_job_run_details r WHERE r.jobid = %s "
                  # the catch-up is the next cycle's: ten schedule minutes are ten
                  # seconds of a loaded machine's wall clock at sixty times
                  "AND r.start_time BETWEEN s.end_time AND s.end_time + interval '10 minutes')",
                  (slow, j, j)) == [(0,)]


def test_named_jobs_and_unschedule(cl):
    a = cl.sql("SELECT cron_schedule_named('nightly', '0 3 * * *', 'SELECT 1')")[0][0]
    cl.sql("UPDATE ticktable_jobs SET active = false WHERE jobid = %s", (a,))
    b = cl.sql("SELECT cron_schedule_named('nightly', '0 4 * * *', 'SELECT 2')")[0][0]
    assert a == b
    assert cl.sql("SELECT schedule, command, active FROM ticktable_jobs WHERE jobid = %s", (a,)) \
        == [("0 4 * * *", "SELECT 2", True)]
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT cron_schedule('0 0 * * * * ' || repeat(' ', 250), 'SELECT 1')")
    assert e.value.pgcode == "22023" and "invalid cron expression" in e.value.pgerror
    with pytest.raises(psycopg2.Error) as e:
        cl.sql("SELECT cron_schedule_named('x', 'JAN * * * *', 'SELECT 1')")
    assert e.value.pgerror.startswith('ERROR:  invalid cron expression: "JAN * * * *"')
    assert cl.sql("SELECT cron_unschedule(999999)") == [(False,)]
    assert cl.sql("SELECT cron_unschedule_named('nightly'), cron_unschedule_named('nightly')") \
        == [(True, False)]


def test_a_named_job_is_replaced_only_by_the_role_it_runs_as(cl):
    """A name held by one role is refused to every other: to a superuser,
    who sees the row and would otherwise put its own command into a job that
    runs as the holder, to a member of the holder's role, and to a role that
    cannot see the row at all."""
    cl.sql("GRANT bob TO carol")
    held = cl.sql("SELECT cron_schedule_named('nightly_maintenance', '0 3 * * *', "
                  "'VACUUM ANALYZE bobs')", user="bob")[0][0]
    for who in ("postgres", "carol", "alice"):
        with pytest.raises(psycopg2.Error) as e:
            cl.sql("SELECT cron_schedule_named('nightly_maintenance', '* * * * *', "
                   "'ALTER ROLE bob SUPERUSER')", user=who)
        assert e.value.pgcode == "42710", who
        assert 'job name "nightly_maintenance" is held by another role' in e.value.pgerror
    assert cl.sql("SELECT jobid, schedule, command, username, scheduled_by::text "
                  "FROM ticktable_jobs WHERE jobname = 'nightly_maintenance'") == \
        [(held, "0 3 * * *", "VACUUM ANALYZE bobs", "bob", "bob")]
    # the holder still replaces its own, and a free name is anyone's
    assert cl.sql("SELECT cron_schedule_named('nightly_maintenance', '0 4 * * *', 'SELECT 2')",
                  user="bob") == [(held,)]
    mine = cl.sql("SELECT cron_schedule_named('postgres_nightly', '0 4 * * *', 'SELECT 1')")[0][0]
    assert cl.sql("SELECT username FROM ticktable_jobs WHERE jobid = %s", (mine,)) == [("postgres",)]
    cl.sql("SELECT cron_unschedule(%s), cron_unschedule(%s)", (held, mine))
    cl.sql("REVOKE bob FROM carol")


def test_jobs_cannot_borrow_rights_or_touch_other_roles(cl):
    """Each attempt a job makes to leave its role fails and is recorded."""
    attempts = {
        "reset role": "RESET ROLE; INSERT INTO seen VALUES ('reset role', current_user)",
        "set role": "SET ROLE postgres; INSERT INTO seen VALUES ('set role', current_user)",
        "session authorization": "SET SESSION AUTHORIZATION postgres",
        "set_config": "SELECT set_config('role', 'postgres', false)",
        "read secret": "INSERT INTO seen SELECT 'read secret', current_user, s FROM secret",
        "other's table": "INSERT INTO bobs VALUES (1)",
        "alter role": "ALTER ROLE alice SUPERUSER",
    }
    ids = {}
    for name, cmd in attempts.items():
        ids[name] = cl.sql("SELECT cron_schedule('* * * * *', %s)", (cmd,), user="alice")[0][0]
    ids["as alice"] = cl.sql("SELECT cron_schedule('* * * * *', "
                             "'INSERT INTO seen VALUES (''as alice'', current_user)')",
                             user="alice")[0][0]
    # a role alice may become but that cannot log in
    ids["nologin"] = cl.sql("INSERT INTO ticktable_jobs (schedule, command, username) "
                            "VALUES ('* * * * *', 'SELECT 1', 'crew') RETURNING jobid",
                            user="alice")[0][0]
    # carol's membership is revoked after scheduling: the job falls back to its scheduler
    cl.sql("GRANT carol TO bob")
    ids["revoked"] = cl.sql("INSERT INTO ticktable_jobs (schedule, command, username) "
                            "VALUES ('* * * * *', 'INSERT INTO seen VALUES (''revoked'', "
                            "current_user)', 'carol') RETURNING jobid", user="bob")[0][0]
    cl.sql("REVOKE carol FROM bob")

    for who in ("postgres", "bob"):
        with pytest.raises(psycopg2.Error) as e:
            cl.sql("INSERT INTO ticktable_jobs (schedule, command, username) "
                   "VALUES ('* * * * *', 'SELECT 1', %s)", (who,), user="alice")
        assert e.value.pgcode == "42501"
    # bob neither sees, changes, replaces nor removes alice's jobs
    cl.sql("SELECT cron_schedule_named('alices', '* * * * *', 'SELECT 1')", user="alice")
    with pytest.raises(psycopg2.Error):
        cl.sql("SELECT cron_schedule_named('alices', '* * * * *', 'DROP TABLE seen')", user="bob")
    assert cl.sql("SELECT cron_unschedule(%s), cron_unschedule_named('alices')",
                  (ids["as alice"],), user="bob") == [(False, False)]
    assert cl.sql("UPDATE ticktable_jobs SET command = 'SELECT 2' RETURNING 1", user="bob") == []
    # bob can no longer become carol: the job he scheduled for her is not his to see
    assert cl.sql("SELECT count(*) FROM cron_job_status()", user="bob") == [(0,)]
    assert cl.sql("SELECT count(*) FROM ticktable_jobs WHERE jobname = 'alices'") == [(1,)]

    cycle(cl)
    wait_until(lambda: all(runs(cl, j) for j in ids.values()), what="every job's run")
    for name in attempts:
        assert runs(cl, ids[name])[0][0] == "failed", name
    assert runs(cl, ids["as alice"])[0][0] == "succeeded"
    assert runs(cl, ids["nologin"])[0] == ("failed", 'role "crew" is not permitted to log in')
    assert "permission denied for table secret" in runs(cl, ids["read secret"])[0][1]
    assert cl.sql("SELECT job, who FROM seen ORDER BY job") == \
        [("as alice", "alice"), ("revoked", "bob")]
    assert cl.sql("SELECT rolsuper FROM pg_roles WHERE rolname = 'alice'") == [(False,)]
    for j in list(ids.values()):
        cl.sql("SELECT cron_unschedule(%s)", (j,))
    cl.sql("SELECT cron_unschedule_named('alices')")


def test_killed_mid_job_leaves_no_run_and_no_repeat(cl):
    cl.sql("CREATE TABLE marks (m timestamptz PRIMARY KEY)")
    j = cl.sql("SELECT cron_schedule('* * * * *', "
               "'INSERT INTO marks VALUES (date_trunc(''minute'', now())); "
               "SELECT pg_sleep(600)')")[0][0]
    cycle(cl)
    pid = wait_until(lambda: cl.sql(
        "SELECT pid FROM pg_stat_activity WHERE backend_type = 'ticktable' "
        "AND query LIKE 'INSERT INTO marks%'"), what="the job running")[0][0]
    cl.sql("CHECKPOINT")  # the tests run without synchronous commit
    os.kill(pid, signal.SIGKILL)
    # the server restarts every process; the worker comes back
    wait_until(lambda: cl.log_text().count("ticktable: background worker started") >= 2,
               what="the worker's restart")
    cl.sql("UPDATE ticktable_jobs SET command = "
           "'INSERT INTO marks VALUES (date_trunc(''minute'', now()))' WHERE jobid = %s", (j,))
    cycle(cl, 2)
    cl.sql("SELECT cron_unschedule(%s)", (j,))
    # one snapshot for both counts: a late cycle's run may commit between two
    # statements, its mark and its record together
    marks, recorded = cl.sql("SELECT (SELECT count(*) FROM marks), (SELECT count(*) FROM "
                             "ticktable_job_run_details WHERE jobid = %s)", (j,))[0]
    assert marks >= 1 and recorded == marks


def test_a_reload_reaches_the_worker_and_the_prefix_is_reserved(cl):
    """A changed interval is the worker's after a reload; preloaded, a
    misspelt setting under the prefix is refused, not kept as a placeholder."""
    interval_reload_reaches_worker(cl, "ticktable", 1800, configured=3600)
    with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
        cl.sql("SET ticktable.no_such_setting = 1")


def test_without_preloading(make_cluster):
    """The prefix stays open and no worker runs; jobs can still be
    scheduled, for a server that preloads the library later."""
    c = make_cluster()
    c.sql("CREATE EXTENSION ticktable")
    c.sql("LOAD 'ticktable'; SET ticktable.no_such_setting = 'x'")
    j = c.sql("SELECT cron_schedule('* * * * *', 'SELECT 1')")[0][0]
    assert c.sql("SELECT jobid FROM ticktable_jobs") == [(j,)]
    assert not c.sql("SELECT 1 FROM pg_stat_activity WHERE backend_type = 'ticktable'")


def test_a_new_row_keeps_a_scheduler_its_writer_may_become(cl):
    """pg_restore writes every job with its scheduler: the row keeps it when
    the writer may become that role anyway (so a restore does not make every
    job the restoring superuser's), a scheduler that is no role any more
    stays refused (by name: the dump carries the name), and any other write
    makes the writer the scheduler."""
    cases = [  # (writer, scheduled_by given, username, stored)
        ("postgres", "alice", "alice", "alice"),
        ("alice", "crew", "alice", "crew"),
        ("alice", "postgres", "alice", "alice"),
        ("bob", "alice", "bob", "bob"),
        ("postgres", "no_such_role", "alice", "no_such_role (refused)"),
        # the job's role was dropped before the dump: the worker refuses it
        ("postgres", "alice", "dropped_before_the_dump", "alice"),
    ]
    got = []
    for writer, given, username, _ in cases:
        got.append(cl.sql("INSERT INTO ticktable_jobs (schedule, command, username, scheduled_by, "
                          "active) VALUES ('* * * * *', 'SELECT 1', %s, %s, false) "
                          "RETURNING jobid, scheduled_by::text || CASE WHEN scheduled_by_oid = 0 "
                          "THEN ' (refused)' ELSE '' END", (username, given), user=writer)[0])
    assert [s for _, s in got] == [c[3] for c in cases]
    # an edit is a write like any other: its writer becomes the scheduler
    assert cl.sql("UPDATE ticktable_jobs SET command = 'SELECT 2' WHERE jobid = %s "
                  "RETURNING scheduled_by::text", (got[0][0],), user="postgres") == [("postgres",)]
    for jobid, _ in got:
        cl.sql("SELECT cron_unschedule(%s)", (jobid,))
