"""Fixtures of filecrane's integration tests: a cluster with the extension,
a data directory the server may read, and DuckDB (through the npm package
@duckdb/node-api) as the independent writer and reader of Parquet files."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test"))
import pgcluster  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def duckdb(*statements):
    """Runs statements in DuckDB; returns the rows of each as JSON values."""
    env = dict(os.environ, NODE_PATH=pgcluster.node_modules())
    out = subprocess.run(["node", os.path.join(HERE, "duckdb_run.js")],
                         input=json.dumps({"statements": list(statements)}),
                         capture_output=True, text=True, env=env, timeout=900)
    if out.returncode != 0:
        raise AssertionError("duckdb failed: " + out.stderr[-3000:])
    return json.loads(out.stdout)


def readable_tree(path):
    """The server runs as another user: let it read everything under path."""
    for root, dirs, files in os.walk(path):
        os.chmod(root, 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)


@pytest.fixture(scope="module")
def datadir():
    d = tempfile.mkdtemp(prefix="filecrane-data-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


class Db:
    def __init__(self, cluster):
        self.cluster = cluster

    def sql(self, query, params=None, user="postgres", settings=None):
        conn = self.cluster.connect(user=user)
        try:
            with conn.cursor() as cur:
                cur.execute("SET TimeZone = 'UTC'")
                for k, v in (settings or {}).items():
                    cur.execute(f"SET {k} = %s", (v,))
                cur.execute(query, params)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()

    def error(self, query, params=None, user="postgres", settings=None):
        """The (sqlstate, message) a statement fails with."""
        import psycopg2
        try:
            self.sql(query, params, user=user, settings=settings)
        except psycopg2.Error as e:
            return e.pgcode, e.pgerror.splitlines()[0] if e.pgerror else ""
        raise AssertionError(f"statement did not fail: {query}")


@pytest.fixture(scope="module")
def db(stage, datadir):
    c = pgcluster.Cluster(stage, conf={"filecrane.allowed_paths": datadir}).init().start()
    c.sql("CREATE EXTENSION filecrane")
    try:
        yield Db(c)
    finally:
        c.destroy()
