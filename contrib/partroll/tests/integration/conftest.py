"""Clusters for partroll's tests: a shared one with the worker woken only
by reloads, and ones whose clock starts at a chosen instant (faketime)."""
import pytest

from waiting import wait_until


def worker_pass(cluster, done):
    """Wakes the worker (check interval 0) and waits until done() holds."""
    before = cluster.log_text().count("partroll: configuration reloaded")
    cluster.reload()
    wait_until(lambda: cluster.log_text().count("partroll: configuration reloaded") > before,
               what="a reload")
    return wait_until(done, what="the pass's outcome")


@pytest.fixture(scope="module")
def cl(stage):
    from pgcluster import Cluster
    c = Cluster(stage, ("partroll",), {"partroll.check_interval": 0}).init().start()
    c.wait_for_log(r'partroll: background worker started, check interval = 0 s, '
                   r'database = "postgres"')
    c.sql("CREATE EXTENSION partroll")
    yield c
    c.destroy()
