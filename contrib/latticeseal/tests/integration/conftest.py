"""One cluster with latticeseal per test module, and the npm peer."""
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test"))
import pgcluster  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def cluster(stage):
    c = pgcluster.Cluster(stage).init().start()
    c.sql("CREATE EXTENSION latticeseal")
    yield c
    c.destroy()


@pytest.fixture(scope="module")
def conn(cluster):
    conn = cluster.connect()
    yield conn
    conn.close()


def q(conn, sql, params=None):
    with conn.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall() if cur.description else []


def noble(ops):
    """Runs a batch of operations through @noble/post-quantum."""
    r = subprocess.run(["node", os.path.join(HERE, "noble_peer.mjs"), pgcluster.node_modules()],
                       input=json.dumps(ops), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)
