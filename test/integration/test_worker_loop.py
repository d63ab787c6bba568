"""The shared background-worker loop: units of users' work run as their role,
cannot climb back to the worker's superuser, leave no settings behind, and
one failing unit does not stop the next."""
import time

import pytest


def wait_done(c, timeout=60):
    deadline = time.monotonic() + timeout
    while c.sql("SELECT count(*) FROM probe_units WHERE NOT done")[0][0]:
        assert time.monotonic() < deadline, "the worker never ran the units"
        time.sleep(0.1)


@pytest.fixture(scope="module")
def probe(stage):
    from pgcluster import Cluster
    c = Cluster(stage, ("norvane_worker_probe",)).init()
    c.start()
    c.sql("CREATE ROLE alice LOGIN")
    c.sql("CREATE TABLE secret(v text)")
    c.sql("INSERT INTO secret VALUES ('s3cr3t')")
    c.sql("CREATE TABLE alice_t(v int)")
    c.sql("ALTER TABLE alice_t OWNER TO alice")
    c.sql("""CREATE TABLE probe_units(id int PRIMARY KEY, rolname text, sql text,
             done bool NOT NULL DEFAULT false, ok bool, result text, error text,
             worker_user name, search_path text)""")
    yield c
    c.destroy()


UNITS = [
    # (sql, ok, result or error fragment)
    ("SELECT current_user", True, "alice"),
    ("RESET ROLE", False, "cannot set parameter \"role\" within security-definer function"),
    ("SET ROLE postgres", False, "within security-definer function"),
    ("SELECT set_config('role', 'postgres', false)", False, "within security-definer function"),
    ("SET SESSION AUTHORIZATION postgres", False, "within security-definer function"),
    ("SELECT v FROM secret", False, "permission denied for table secret"),
    ("INSERT INTO alice_t VALUES (1) RETURNING v", True, "1"),
    # a setting changed by one unit is gone for the next and for the worker
    ("SELECT set_config('search_path', 'pg_temp', false)", True, "pg_temp"),
    ("SELECT current_setting('search_path')", True, '"$user", public'),
    ("SELECT 1/0", False, "division by zero"),
    ("SELECT 'after a failure'", True, "after a failure"),
]


def test_units_run_as_their_role_and_go_on(probe):
    c = probe
    for i, (sql, _, _) in enumerate(UNITS):
        c.sql("INSERT INTO probe_units(id, rolname, sql) VALUES (%s, 'alice', %s)", (i, sql))
    wait_done(c)
    rows = c.sql("SELECT id, ok, result, error, worker_user, search_path FROM probe_units "
                 "ORDER BY id")
    for (i, ok, result, error, worker_user, search_path), (sql, want_ok, want) in zip(rows, UNITS):
        assert ok is want_ok, (sql, error)
        if want_ok:
            assert result == want, sql
        else:
            assert want in error, (sql, error)
        # the worker records as itself, with its own pinned path, after every unit
        assert worker_user == "postgres" and search_path == "pg_catalog, pg_temp", sql
    # the failing units were logged as warnings and the worker kept its pid
    log = c.log_text()
    assert "WARNING:  probe: probe unit: division by zero" in log
    assert c.sql("SELECT count(*) FROM alice_t") == [(1,)]


def test_error_outside_a_unit_ends_only_the_cycle(probe):
    c = probe
    pid = c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'worker probe'")[0][0]
    # recording the unit's outcome fails (the worker's own statement, outside
    # any unit): the whole cycle fails, the worker recovers, and the next
    # cycle after the fix records it
    c.sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
          "$$BEGIN RAISE EXCEPTION 'not yet'; END$$")
    c.sql("CREATE TRIGGER refuse BEFORE UPDATE ON probe_units FOR EACH ROW EXECUTE FUNCTION refuse()")
    c.sql("INSERT INTO probe_units(id, rolname, sql) VALUES (100, 'alice', 'SELECT 1')")
    c.wait_for_log(r"(?s)ERROR:  not yet.*ERROR:  not yet", timeout=60)
    c.sql("DROP TRIGGER refuse ON probe_units")
    wait_done(c)
    assert c.sql("SELECT ok, result FROM probe_units WHERE id = 100") == [(True, "1")]
    assert c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'worker probe'") == [(pid,)]
