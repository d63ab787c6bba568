"""estimind's sample ring and training, counted against the statements the
test ran itself (EXPLAIN, parallel queries, errors and writes included)."""
import psycopg2
import pytest
from pgcluster import Cluster


@pytest.fixture(scope="module")
def est(stage):
    c = Cluster(stage, ("estimind",), {"estimind.train_interval": 86400,
                                       "max_parallel_workers_per_gather": 2}).init().start()
    c.sql("CREATE EXTENSION estimind")
    c.sql("CREATE TABLE big AS SELECT g AS id, g % 7 AS k FROM generate_series(1, 20000) g")
    c.sql("CREATE INDEX ON big (id)")
    c.sql("ANALYZE big")
    yield c
    c.destroy()


def status(cur):
    cur.execute("SELECT * FROM estimind_status()")
    return cur.fetchone()


def test_samples_only_from_select_runs_that_happened(est):
    conn = est.connect()
    cur = conn.cursor()
    cur.execute("SELECT estimind_reset()")  # its own run ends after the reset: 1 sample
    assert "estimind: all training data and model have been reset" in conn.notices[-1]
    assert status(cur) == (1, False, None)
    ran = 1 + 1  # reset, status
    for i in range(5):
        cur.execute("SELECT id FROM big WHERE id <= %s", (i + 1,))
    ran += 5
    cur.execute("EXPLAIN SELECT id FROM big WHERE id <= 3")
    cur.execute("EXPLAIN (ANALYZE) SELECT id FROM big WHERE id <= 3")
    ran += 1
    for _ in range(2):
        with pytest.raises(psycopg2.Error):
            cur.execute("SELECT 1 / (k - k) FROM big WHERE id = 1")
    cur.execute("INSERT INTO big VALUES (0, 0)")
    cur.execute("UPDATE big SET k = 1 WHERE id = 0")
    cur.execute("DELETE FROM big WHERE id = 0")
    cur.execute("SET parallel_setup_cost = 0")
    cur.execute("SET parallel_tuple_cost = 0")
    cur.execute("SET min_parallel_table_scan_size = 0")
    cur.execute("EXPLAIN (ANALYZE, FORMAT JSON) SELECT count(*) FROM big WHERE k = 3")
    plan = cur.fetchone()[0][0]["Plan"]
    assert "Workers Launched" in str(plan)
    ran += 1
    cur.execute("SELECT count(*) FROM big WHERE k = 3")
    ran += 1
    assert status(cur) == (ran, False, None)
    conn.close()


def test_training_needs_64_samples_and_the_ring_keeps_4096(est):
    conn = est.connect()
    cur = conn.cursor()
    cur.execute("SELECT estimind_reset()")
    for i in range(61):
        cur.execute("SELECT id FROM big WHERE id <= %s", (i % 17 + 1,))
    # reset + 61; the status call's own sample lands after it answers
    assert status(cur)[0] == 62
    cur.execute("SELECT estimind_train()")
    assert "estimind: only 63 samples, need 64 to train" in conn.notices[-1]
    assert status(cur)[1] is False
    # the refused train's run and the status call made 65
    cur.execute("SELECT estimind_train()")
    n, trained, last = status(cur)
    assert trained is True and last is not None
    assert est.wait_for_log(r"estimind: trained model with \d+ trees on 65 samples")
    # a loop of planned runs in one statement: every run is a sample
    cur.execute("""DO $$ BEGIN FOR i IN 1..4200 LOOP
                     PERFORM id FROM big WHERE id <= i % 50 + 1; END LOOP; END $$""")
    assert status(cur)[0] == 4096
    cur.execute("SELECT estimind_train()")
    assert est.wait_for_log(r"estimind: trained model with \d+ trees on 4096 samples")
    conn.close()


def test_equal_targets_train_no_tree(est):
    conn = est.connect()
    cur = conn.cursor()
    cur.execute("SELECT estimind_reset()")
    for _ in range(70):
        cur.execute("SELECT 1")  # every sample: one row
    cur.execute("SELECT estimind_train()")
    assert status(cur)[1] is True
    assert est.wait_for_log(r"estimind: trained model with 0 trees on 71 samples")
    conn.close()


def plan_rows(cur, sql):
    cur.execute("EXPLAIN (FORMAT JSON) " + sql)
    return cur.fetchone()[0][0]["Plan"]["Plan Rows"]


def test_trainer_and_settings(est):
    """The trainer runs; a trained model with estimind.enabled on leaves
    the planner's estimates as they were (no planner path consults it);
    only a superuser may switch the setting or train and reset."""
    assert est.sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'estimind trainer'") \
        == [(1,)]
    est.wait_for_log("estimind: background trainer started")
    conn = est.connect()
    cur = conn.cursor()
    with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
        cur.execute("SET estimind.no_such_setting = 1")
    cur.execute("SELECT estimind_reset()")
    for i in range(80):
        cur.execute("SELECT id FROM big WHERE id <= %s OR k = %s", (i * 37 % 500 + 1, i % 9))
    cur.execute("SELECT estimind_train()")
    assert status(cur)[1] is True
    queries = ["SELECT * FROM big WHERE id <= 120", "SELECT * FROM big WHERE k = 3",
               "SELECT * FROM big WHERE id <= 5000 AND k = 1"]
    before = [plan_rows(cur, sql) for sql in queries]
    cur.execute("SET estimind.enabled = on")
    assert [plan_rows(cur, sql) for sql in queries] == before
    conn.close()
    est.sql("CREATE ROLE est_user LOGIN")
    with pytest.raises(psycopg2.errors.InsufficientPrivilege):
        est.sql("SET estimind.enabled = on", user="est_user")
    for fn in ("estimind_train()", "estimind_reset()"):
        with pytest.raises(psycopg2.Error) as e:
            est.sql(f"SELECT {fn}", user="est_user")
        assert e.value.pgcode == "42501"
