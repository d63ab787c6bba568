"""Clusters for partroll's tests: a shared one with the worker woken only
by reloads, and ones whose clock starts at a chosen instant (faketime)."""
import os
import time

import pytest
from pgcluster import missing_dependency

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def start_with_clock(cluster, faketime):
    """Starts the cluster with the server's clock given by FAKETIME."""
    if not os.path.exists(FAKETIME_LIB):
        missing_dependency("faketime is not installed")
    saved = {k: os.environ.get(k) for k in ("LD_PRELOAD", "FAKETIME", "DONT_FAKE_MONOTONIC")}
    os.environ.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME=faketime, DONT_FAKE_MONOTONIC="1")
    try:
        cluster.start()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    return cluster


def wait_until(probe, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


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
