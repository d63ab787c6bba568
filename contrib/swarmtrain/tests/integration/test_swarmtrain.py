"""The worker against a test aggregation server on 127.0.0.1 that records
every update: gradients compared with numpy over the same rows, failures
reaching the status, and the settings refused rather than cut."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import psycopg2
import pytest

import pgcluster
from waiting import wait_until


class Aggregator:
    def __init__(self):
        self.answers = {}          # model -> (status, body) for GET /weights/<model>
        self.updates = []          # (model, body) of every POST /gradients/<model>
        self.cv = threading.Condition()
        agg = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                model = self.path.split("/weights/", 1)[1]
                status, body = agg.answers.get(model, (404, "no such model"))
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                model = self.path.split("/gradients/", 1)[1]
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with agg.cv:
                    agg.updates.append((model, body, self.headers["Content-Type"]))
                    agg.cv.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def next_update(self, model, after, timeout=30):
        deadline = time.time() + timeout
        with self.cv:
            while True:
                mine = [u for u in self.updates[after:] if u[0] == model]
                if mine:
                    return mine[0]
                left = deadline - time.time()
                assert left > 0, f"no update for {model}"
                self.cv.wait(left)


@pytest.fixture(scope="module")
def agg():
    a = Aggregator()
    yield a
    a.server.shutdown()


@pytest.fixture(scope="module")
def cluster(stage):
    c = pgcluster.Cluster(stage).init().start()
    c.sql("CREATE EXTENSION swarmtrain")
    rng = np.random.default_rng(3)
    X = rng.normal(size=(45, 3))
    c.sql("CREATE TABLE train (id int, x1 float8, x2 float8, x3 float8, y float8, cls float8)")
    c.sql("INSERT INTO train SELECT * FROM unnest(%s::int[], %s::float8[], %s::float8[], %s::float8[], "
          "%s::float8[], %s::float8[])",
          (list(range(45)), X[:, 0].tolist(), X[:, 1].tolist(), X[:, 2].tolist(),
           (X @ [1.5, -2.0, 0.5] + 0.3 + rng.normal(scale=0.1, size=45)).tolist(),
           ((X @ [1.0, 1.0, -1.0]) > 0).astype(float).tolist()))
    c.sql("CREATE ROLE learner LOGIN; GRANT SELECT ON train TO learner")
    c.X = X
    c.rows = c.sql("SELECT x1, x2, x3, y, cls FROM train ORDER BY id")
    yield c
    c.destroy()


def configure(c, **settings):
    for k, v in settings.items():
        c.sql(f"ALTER SYSTEM SET swarmtrain.{k} = %s", (str(v),))
    c.sql("SELECT pg_reload_conf()")
    settled(c, settings)


def settled(c, settings):
    """Waits until a new session sees the settings: the postmaster has read
    them, so a worker it starts from then on has them and the running
    processes have been told to read them too. Before that, a worker
    started at once would train with the previous ones."""
    wait_until(lambda: all(c.sql(f"SHOW swarmtrain.{k}")[0][0] == str(v)
                           for k, v in settings.items()), what="the reloaded settings")


def status(c):
    return c.sql("SELECT * FROM pg_fl_status()")[0]


def wait_status(c, pred, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        s = status(c)
        if pred(s):
            return s
        time.sleep(0.2)
    raise AssertionError(f"status stayed {status(c)}")


def oracle(rows, w, lr, bs, logistic):
    """The update as numpy computes it: mean of per-batch means of clamped per-row gradients."""
    data = np.array(rows, dtype=float)
    X, y = data[:, :-1], data[:, -1]
    w = np.asarray(w, dtype=np.float32).astype(float)
    total, loss, batches = np.zeros(X.shape[1] + 1), 0.0, 0
    for s in range(0, len(y), bs):
        xb, yb = X[s:s + bs], y[s:s + bs]
        z = xb @ w[:-1] + w[-1]
        if logistic:
            p = 1 / (1 + np.exp(-z))
            e = p - yb
            loss += np.sum(-(yb * np.log(p + 1e-15) + (1 - yb) * np.log(1 - p + 1e-15)))
        else:
            d = z - yb
            e = 2 * d
            loss += np.sum(d * d)
        g = np.clip(np.hstack([e[:, None] * xb, e[:, None]]), -100, 100)
        total += g.sum(axis=0) / len(yb)
        batches += 1
    return total / batches * lr, loss / len(y)


def test_before_start_and_refusals(cluster):
    assert status(cluster) == ("stopped", "", "", 0, None, None)
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match="swarmtrain.flower_server is not configured") as e:
        cluster.sql("SELECT pg_fl_start()")
    assert "swarmtrain.flower_server" in e.value.diag.message_hint
    # over-long settings are refused, never cut
    conn = cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("LOAD 'swarmtrain'")
            for name, value in (("flower_server", "http://h/" + "a" * 300), ("fl_model_name", "m" * 128)):
                with pytest.raises(psycopg2.errors.InvalidParameterValue, match="too long"):
                    cur.execute(f"ALTER SYSTEM SET swarmtrain.{name} = %s", (value,))
            cur.execute("ALTER SYSTEM SET swarmtrain.fl_model_name = %s", ("m" * 127,))
            cur.execute("ALTER SYSTEM RESET swarmtrain.fl_model_name")
    finally:
        conn.close()
    # starting is not for everyone
    cluster.sql("CREATE ROLE plain LOGIN")
    with pytest.raises(psycopg2.errors.InsufficientPrivilege):
        cluster.sql("SELECT pg_fl_start()", user="plain")


def test_rounds_match_numpy_and_failures_reach_the_status(cluster, agg):
    w = [0.5, -0.25, 0.125, 1.0]
    agg.answers["lin"] = (200, json.dumps({"round": 1, "weights": w}))
    configure(cluster, flower_server=agg.url, fl_model_name="lin", fl_learning_rate=0.05, fl_batch_size=8,
              fl_training_role="learner",
              fl_training_query="SELECT x1, x2, x3, y FROM train ORDER BY id " + " " * 5000 + "-- long, never cut")
    n = len(agg.updates)
    cluster.sql("SELECT pg_fl_start()")
    try:
        with pytest.raises(psycopg2.errors.ObjectNotInPrerequisiteState, match="already running"):
            cluster.sql("SELECT pg_fl_start()")
        model, body, ctype = agg.next_update("lin", n)
        assert ctype == "application/json"
        want, loss = oracle([r[:4] for r in cluster.rows], w, 0.05, 8, False)
        assert body["num_samples"] == 45
        np.testing.assert_allclose(body["gradients"], want, rtol=1e-5, atol=1e-7)
        assert body["loss"] == pytest.approx(loss, rel=1e-6)
        s = wait_status(cluster, lambda s: s[3] >= 1)
        assert s[:3] == ("running", agg.url, "lin") and s[4] is not None and s[5] is None

        # a logistic model by name; capitals select the linear one
        for name, logistic in (("spam Classifier", True), ("SPAM CLASSIFIER", False)):
            agg.answers[name.replace(" ", "%20")] = (200, json.dumps({"weights": [0.25, 0.5, -0.5, 0.0]}))
            n = len(agg.updates)
            configure(cluster, fl_model_name=name, fl_batch_size=1000,
                      fl_training_query="SELECT x1, x2, x3, cls FROM train ORDER BY id")
            _, body, _ = agg.next_update(name.replace(" ", "%20"), n)
            want, loss = oracle([r[:3] + (r[4],) for r in cluster.rows], [0.25, 0.5, -0.5, 0.0], 0.05, 1000,
                                logistic)
            np.testing.assert_allclose(body["gradients"], want, rtol=1e-5, atol=1e-7)
            assert body["loss"] == pytest.approx(loss, rel=1e-6)

        # a weight vector of the wrong size fails the round, and the status says why
        agg.answers["short"] = (200, '{"weights": [1, 2, 3]}')
        configure(cluster, fl_model_name="short")
        s = wait_status(cluster, lambda s: s[0] == "error")
        assert s[5] == "local training failed: weight vector size 3 does not match expected 4 (features=3 + bias)"

        # an answer of 500 is a warning: the round trains from zero weights
        agg.answers["down"] = (500, "overloaded")
        n = len(agg.updates)
        configure(cluster, fl_model_name="down")
        _, body, _ = agg.next_update("down", n)
        want, _ = oracle([r[:3] + (r[4],) for r in cluster.rows], [0, 0, 0, 0], 0.05, 1000, False)
        np.testing.assert_allclose(body["gradients"], want, rtol=1e-5, atol=1e-7)
        wait_status(cluster, lambda s: s[0] == "running" and s[5] is None)

        # a gradient component that is not a number travels as 0.0; under a
        # model name of its own, since a round of the old query (the timed
        # one, or one under way when the reload lands) may post after n
        agg.answers["nan"] = (500, "overloaded")
        n = len(agg.updates)
        configure(cluster, fl_model_name="nan",
                  fl_training_query="SELECT x1, x2, x3, cls FROM train UNION ALL SELECT 'NaN', 1, 1, 1")
        _, body, _ = agg.next_update("nan", n)
        assert body["gradients"][0] == 0.0 and body["num_samples"] == 46
        assert all(np.isfinite(body["gradients"]))

        # a failing query reaches the status and the worker goes on
        configure(cluster, fl_training_query="SELECT nosuch FROM train")
        s = wait_status(cluster, lambda s: s[0] == "error")
        assert "local training failed" in s[5] and "nosuch" in s[5]
        assert cluster.sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'norvane FL worker'") == [(1,)]
    finally:
        # stopped from a backend other than the one that started it
        conn = cluster.connect()
        notices = conn.notices
        with conn.cursor() as cur:
            cur.execute("SELECT pg_fl_stop()")
        conn.close()
        assert any("swarmtrain: FL worker stop signal sent" in m for m in notices)
    wait_status(cluster, lambda s: s[0] == "stopped")
    conn = cluster.connect()
    with conn.cursor() as cur:
        cur.execute("SELECT pg_fl_stop()")
    assert any("no FL worker is running" in m for m in conn.notices)
    conn.close()


def test_the_query_runs_with_the_rights_of_the_role_that_started_the_worker(cluster, agg):
    """A role trusted to configure and start training reads nothing through the
    worker that it could not read itself."""
    cluster.sql("CREATE ROLE trainer LOGIN")
    cluster.sql("GRANT EXECUTE ON FUNCTION pg_fl_start(), pg_fl_stop() TO trainer")
    cluster.sql("GRANT ALTER SYSTEM ON PARAMETER swarmtrain.fl_training_query TO trainer")
    cluster.sql("CREATE TABLE secret (a float8, b float8)")
    cluster.sql("INSERT INTO secret VALUES (1, 2), (3, 4)")
    agg.answers["rights"] = (200, '{"weights": [0, 0]}')
    configure(cluster, flower_server=agg.url, fl_model_name="rights", fl_batch_size=32, fl_training_role="")
    n = len(agg.updates)
    conn = cluster.connect(user="trainer")
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT status FROM pg_fl_status()")
            cur.execute("ALTER SYSTEM SET swarmtrain.fl_training_query = 'SELECT a, b FROM secret'")
            cluster.sql("SELECT pg_reload_conf()")
            settled(cluster, {"fl_training_query": "SELECT a, b FROM secret"})
            cur.execute("SELECT pg_fl_start()")
        s = wait_status(cluster, lambda s: s[0] == "error")
        assert "permission denied for table secret" in s[5]
        assert [u for u in agg.updates[n:] if u[0] == "rights"] == []
        # with the right to read the table, the same worker trains on it
        cluster.sql("GRANT SELECT ON secret TO trainer")
        _, body, _ = agg.next_update("rights", n)
        assert body["num_samples"] == 2
    finally:
        with conn.cursor() as cur:
            cur.execute("SELECT pg_fl_stop()")
        conn.close()
    wait_status(cluster, lambda s: s[0] == "stopped")


def test_the_query_never_runs_as_a_superuser(cluster, agg):
    """A role granted ALTER SYSTEM on the query sets it; a superuser starts the
    worker. The query runs as the training role, never as the superuser, and
    a start that would run it as one is refused."""
    cluster.sql("""CREATE ROLE curious LOGIN; CREATE ROLE starter LOGIN; CREATE ROLE shut NOLOGIN;
                   GRANT ALTER SYSTEM ON PARAMETER swarmtrain.fl_training_query TO curious;
                   GRANT EXECUTE ON FUNCTION pg_fl_start() TO starter;
                   CREATE TABLE vault (a float8, b float8); INSERT INTO vault VALUES (1, 2), (3, 4), (5, 6)""")
    agg.answers["vault"] = (200, '{"weights": [0, 0]}')
    configure(cluster, flower_server=agg.url, fl_model_name="vault", fl_batch_size=32)
    cluster.sql("ALTER SYSTEM SET swarmtrain.fl_training_query = 'SELECT a, b FROM vault'", user="curious")

    refused = [  # (starter, swarmtrain.fl_training_role, SQLSTATE, message)
        ("postgres", "", "42501", 'the training query does not run as superuser "postgres"'),
        ("postgres", "postgres", "42501", 'the training query does not run as superuser "postgres"'),
        ("postgres", "nosuch", "42704", 'training role "nosuch" does not exist'),
        ("postgres", "shut", "42501", 'training role "shut" is not permitted to log in'),
        ("starter", "learner", "42501", 'permission denied to train as role "learner"'),
    ]
    for starter, role, code, message in refused:
        configure(cluster, fl_training_role=role)
        with pytest.raises(psycopg2.Error) as e:
            cluster.sql("SELECT pg_fl_start()", user=starter)
        assert (e.value.pgcode, e.value.diag.message_primary) == (code, "swarmtrain: " + message), role
        assert "swarmtrain.fl_training_role" in e.value.diag.message_hint
    assert status(cluster)[0] == "stopped"

    configure(cluster, fl_training_role="learner")
    n = len(agg.updates)
    cluster.sql("SELECT pg_fl_start()")
    try:
        s = wait_status(cluster, lambda s: s[0] == "error")
        assert "permission denied for table vault" in s[5]
        assert [u for u in agg.updates[n:] if u[0] == "vault"] == []
        cluster.sql("GRANT SELECT ON vault TO learner")
        _, body, _ = agg.next_update("vault", n)
        assert body["num_samples"] == 3
        # a training role made superuser later is refused before the next round
        cluster.sql("ALTER ROLE learner SUPERUSER")
        s = wait_status(cluster, lambda s: s[0] == "error")
        assert s[5] == 'local training failed: swarmtrain: the training query does not run as superuser "learner"'
    finally:
        cluster.sql("ALTER ROLE learner NOSUPERUSER")
        cluster.sql("SELECT pg_fl_stop()")
        configure(cluster, fl_training_role="")
    wait_status(cluster, lambda s: s[0] == "stopped")
