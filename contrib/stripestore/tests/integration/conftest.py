"""Fixtures of stripestore's integration tests: one cluster per test module
with the extension created, and helpers that run the same SQL against a
heap table and a columnar table."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "test"))
from pgcluster import Cluster  # noqa: E402


@pytest.fixture(scope="module")
def cluster(stage):
    c = Cluster(stage, conf={"max_worker_processes": 16, "max_parallel_workers": 8}).init().start()
    c.sql("CREATE EXTENSION stripestore")
    yield c
    c.destroy()


@pytest.fixture
def conn(cluster):
    conn = cluster.connect()
    yield conn
    conn.close()
