"""dagrunner's worker on one cluster whose worker only cycles when woken by
a reload (check interval an hour): promotion along dependencies, the pick
limit, task runs changed after the pick, and the rights tasks run with."""
import os
import signal

import psycopg2
import pytest

from waiting import wait_until


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage, ("dagrunner",), {"dagrunner.check_interval": 3600,
                                        "dagrunner.max_parallel": 4}).init().start()
    c.wait_for_log(r'dagrunner: background worker started, interval=3600s, max_parallel=4, '
                   r'database="postgres"')
    c.sql("CREATE EXTENSION dagrunner")
    c.sql("""CREATE ROLE alice LOGIN; CREATE ROLE bob LOGIN; CREATE ROLE crew NOLOGIN;
             GRANT crew TO alice;
             CREATE TABLE secret (s text); INSERT INTO secret VALUES ('hidden');
             CREATE TABLE bobs (x int); ALTER TABLE bobs OWNER TO bob;
             CREATE TABLE seen (task text, who text); GRANT INSERT, SELECT ON seen TO PUBLIC""")
    # what the README has an administrator grant to the roles that define pipelines
    c.sql("""GRANT INSERT, UPDATE, DELETE ON pipeline_tasks, pipeline_task_deps, pipeline_task_runs
                 TO alice, bob, crew;
             GRANT USAGE ON SEQUENCE pipeline_tasks_task_id_seq, pipeline_task_runs_task_run_id_seq
                 TO alice, bob, crew""")
    yield c
    c.destroy()


def task(c, name, command, user="postgres"):
    return c.sql("INSERT INTO pipeline_tasks (task_name, command) VALUES (%s, %s) "
                 "RETURNING task_id", (name, command), user=user)[0][0]


def start(c, run_id, task_ids, user="postgres"):
    return [c.sql("INSERT INTO pipeline_task_runs (run_id, task_id) VALUES (%s, %s) "
                  "RETURNING task_run_id", (run_id, t), user=user)[0][0] for t in task_ids]


def state(c, run_ids):
    return [c.sql("SELECT status, error_message FROM pipeline_task_runs WHERE task_run_id = %s",
                  (r,))[0] for r in run_ids]


def wake(c):
    """Wakes the worker once and returns when that cycle is over and the
    worker sleeps again. A reload that reaches the worker mid-cycle leaves
    its latch set, so another cycle follows at once and would pick what a
    later test adds: each wake waits for the worker to be asleep, with
    nothing pending, before it returns."""
    since = c.sql("SELECT clock_timestamp()")[0][0]
    c.reload()
    wait_until(lambda: c.sql(
        "SELECT 1 FROM pg_stat_activity WHERE backend_type = 'dagrunner' AND state = 'idle' "
        "AND state_change > %s AND wait_event = 'NorvanePipelineMain'", (since,)),
        what="the worker's cycle")


def cycle_until(c, probe, what):
    """Wakes the worker until probe() holds."""
    def step():
        wake(c)
        return probe()
    return wait_until(step, what=what)


def test_dependencies_promote_in_order(cl):
    a = task(cl, "a", "INSERT INTO seen VALUES ('a', current_user)")
    b = task(cl, "b", "INSERT INTO seen SELECT 'b', current_user FROM seen WHERE task = 'a'")
    x = task(cl, "x", "SELECT 1/0")
    y = task(cl, "y", "INSERT INTO seen VALUES ('y', current_user)")
    # cut short anywhere, this command would not parse
    lone = task(cl, "lone", "INSERT INTO seen VALUES ('lone', current_user) /*" + "x" * 9000 + "*/")
    cl.sql("INSERT INTO pipeline_task_deps VALUES (%s, %s), (%s, %s), (%s, %s)",
           (b, a, y, x, lone, x))
    runs = start(cl, 1, [a, b, x, y]) + start(cl, 2, [lone])
    cycle_until(cl, lambda: state(cl, runs[:2]) == [("completed", None)] * 2, "a then b")
    # x failed, so y waits for ever; lone's dependency has no run in run 2
    assert state(cl, runs[2:]) == [("failed", "division by zero"), ("waiting", None),
                                   ("completed", None)]
    assert cl.sql("SELECT bool_and(r2.started_at >= r1.finished_at) FROM pipeline_task_runs r1, "
                  "pipeline_task_runs r2 WHERE r1.task_run_id = %s AND r2.task_run_id = %s",
                  (runs[0], runs[1])) == [(True,)]
    assert cl.sql("SELECT finished_at IS NOT NULL FROM pipeline_task_runs WHERE task_run_id = %s",
                  (runs[2],)) == [(True,)]
    assert 'dagrunner: task "x" failed: division by zero' in cl.log_text()
    assert cl.sql("SELECT task FROM seen WHERE task IN ('a', 'b', 'lone') ORDER BY 1") == \
        [("a",), ("b",), ("lone",)]


def test_a_cycle_takes_the_lowest_max_parallel(cl):
    t = task(cl, "count", "INSERT INTO seen VALUES ('count', current_user)")
    runs = start(cl, 3, [t] * 10)
    cl.sql("UPDATE pipeline_task_runs SET status = 'ready' WHERE run_id = 3")
    wake(cl)
    assert state(cl, runs[:4]) == [("completed", None)] * 4
    assert [s for s, _ in state(cl, runs[4:])] == ["ready"] * 6
    cycle_until(cl, lambda: all(s == "completed" for s, _ in state(cl, runs)), "the rest")


def test_a_run_changed_after_the_pick_does_not_start(cl):
    """The first task of a cycle cancels the second, already picked."""
    second = task(cl, "second", "INSERT INTO seen VALUES ('second', current_user)")
    nxt = cl.sql("SELECT last_value + 2 FROM pipeline_task_runs_task_run_id_seq")[0][0]
    first = task(cl, "first", f"UPDATE pipeline_task_runs SET status = 'cancelled' "
                              f"WHERE task_run_id = {nxt}")
    runs = start(cl, 4, [first, second])
    assert runs[1] == nxt
    cl.sql("UPDATE pipeline_task_runs SET status = 'ready' WHERE run_id = 4")
    cycle_until(cl, lambda: state(cl, runs[:1]) == [("completed", None)], "the first task")
    assert state(cl, runs[1:]) == [("cancelled", None)]
    assert cl.sql("SELECT count(*) FROM seen WHERE task = 'second'") == [(0,)]


def test_tasks_run_as_their_owner_only(cl):
    attempts = {
        "reset role": "RESET ROLE; INSERT INTO seen VALUES ('reset role', current_user)",
        "set role": "SET ROLE postgres; INSERT INTO seen VALUES ('set role', current_user)",
        "read secret": "INSERT INTO seen SELECT s, current_user FROM secret",
        "other's table": "INSERT INTO bobs VALUES (1)",
        "alter role": "ALTER ROLE alice SUPERUSER",
    }
    ids = {n: task(cl, n, cmd, user="alice") for n, cmd in attempts.items()}
    ids["plain"] = task(cl, "plain", "INSERT INTO seen VALUES ('plain', current_user)",
                        user="alice")
    conn = cl.connect(user="alice")
    cur = conn.cursor()
    cur.execute("SET ROLE crew")
    cur.execute("INSERT INTO pipeline_tasks (task_name, command) VALUES ('nologin', 'SELECT 1') "
                "RETURNING task_id")
    ids["nologin"] = cur.fetchone()[0]
    conn.close()
    runs = dict(zip(ids, start(cl, 5, ids.values(), user="alice")))

    # bob neither sees, starts nor rewrites alice's tasks
    assert cl.sql("SELECT count(*) FROM pipeline_tasks", user="bob") == [(0,)]
    with pytest.raises(psycopg2.Error):
        start(cl, 6, [ids["plain"]], user="bob")
    assert cl.sql("UPDATE pipeline_tasks SET command = 'DROP TABLE seen' RETURNING 1",
                  user="bob") == []

    cycle_until(cl, lambda: all(s not in ("waiting", "ready") for s, _ in state(cl, runs.values())),
                "every task")
    got = dict(zip(runs, state(cl, runs.values())))
    for n in attempts:
        assert got[n][0] == "failed", n
    assert "permission denied for table secret" in got["read secret"][1]
    assert got["nologin"] == ("failed", 'role "crew" is not permitted to log in')
    assert got["plain"] == ("completed", None)
    assert cl.sql("SELECT task, who FROM seen WHERE task IN ('plain', 'reset role', 'set role', "
                  "'hidden')") == [("plain", "alice")]
    assert cl.sql("SELECT rolsuper FROM pg_roles WHERE rolname = 'alice'") == [(False,)]


def test_an_edit_keeps_the_owner(cl):
    """The owner is the creator: another role's edit (a superuser's above
    all) never makes the command run as the editor; only an explicit change
    to a role the editor may become moves it."""
    def row(name):
        return f"INSERT INTO seen VALUES ('{name}', current_user)"
    edits = [  # (task, editor, edit, runs as)
        ("su renames", "postgres", "task_name = task_name || '!'", "alice"),
        ("su rewrites", "postgres", "command = command || ' -- checked'", "alice"),
        ("owner rewrites", "alice", "command = command || ' -- mine'", "alice"),
        ("su gives to bob", "postgres", "owner = 'bob'::regrole", "bob"),
    ]
    ids = {}
    for name, editor, edit, _ in edits:
        ids[name] = task(cl, name, row(name), user="alice")
        cl.sql(f"UPDATE pipeline_tasks SET {edit} WHERE task_id = %s", (ids[name],), user=editor)

    # a role never hands its task to, nor creates one for, a role it cannot become
    refused = [
        ("UPDATE pipeline_tasks SET owner = 'bob'::regrole WHERE task_id = %s",
         (ids["owner rewrites"],)),
        ("INSERT INTO pipeline_tasks (task_name, command, owner) "
         "VALUES ('forged', 'SELECT 1', 'postgres'::regrole)", None),
    ]
    for sql, args in refused:
        with pytest.raises(psycopg2.Error) as e:
            cl.sql(sql, args, user="alice")
        assert e.value.pgcode == "42501", sql

    runs = start(cl, 7, ids.values())
    cycle_until(cl, lambda: all(s not in ("waiting", "ready") for s, _ in state(cl, runs)),
                "edited tasks")
    assert state(cl, runs) == [("completed", None)] * len(runs)
    assert sorted(cl.sql("SELECT task, who FROM seen WHERE task = ANY(%s)", (list(ids),))) == \
        sorted((name, who) for name, _, _, who in edits)


def test_killed_mid_task_runs_it_once(make_cluster):
    c = make_cluster(preload=("dagrunner",), conf={"dagrunner.check_interval": 1})
    c.sql("""CREATE EXTENSION dagrunner;
             CREATE TABLE gate (closed boolean); INSERT INTO gate VALUES (true);
             CREATE TABLE done (n int)""")
    t = task(c, "slow", "INSERT INTO done VALUES (1); "
                        "SELECT pg_sleep(600) FROM gate WHERE closed")
    r = start(c, 1, [t])
    pid = wait_until(lambda: c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = "
                                   "'dagrunner' AND wait_event = 'PgSleep'"), what="the task")[0][0]
    c.sql("UPDATE gate SET closed = false")
    c.sql("CHECKPOINT")  # the tests run without synchronous commit
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: c.log_text().count("dagrunner: background worker started") >= 2,
               what="the worker's restart")
    wait_until(lambda: state(c, r) == [("completed", None)], what="the task's second start")
    assert c.sql("SELECT count(*) FROM done") == [(1,)]


def test_the_prefix_is_reserved_only_while_preloading(cl, make_cluster):
    """Preloaded, a misspelt setting is refused rather than kept; loaded
    later, the prefix stays open and no worker runs."""
    with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
        cl.sql("SET dagrunner.no_such_setting = 1")
    c = make_cluster()
    c.sql("LOAD 'dagrunner'; SET dagrunner.no_such_setting = 'x'")
    assert not c.sql("SELECT 1 FROM pg_stat_activity WHERE backend_type = 'dagrunner'")
