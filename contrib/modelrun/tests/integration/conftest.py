"""One cluster with modelrun per test module."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test"))
import pgcluster  # noqa: E402


@pytest.fixture(scope="module")
def cluster(stage):
    c = pgcluster.Cluster(stage).init().start()
    c.sql("CREATE EXTENSION modelrun")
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
