"""Fixtures of repotree's tests: a cluster with the extension, directories
the server may write into, and a way to make both workers run a cycle now."""
import os
import pwd
import shutil
import time

import pytest

from pgcluster import Cluster, server_user


def server_dir(cluster, name):
    """A fresh directory under the cluster's base that the server owns."""
    d = os.path.join(cluster.base, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    give_to_server(d)
    return d


def give_to_server(path):
    if os.geteuid() != 0:
        return
    pw = pwd.getpwnam(server_user())
    for root, dirs, files in os.walk(path):
        os.lchown(root, pw.pw_uid, pw.pw_gid)
        for n in dirs + files:
            os.lchown(os.path.join(root, n), pw.pw_uid, pw.pw_gid)


def status(c):
    return dict(c.sql("SELECT key, value FROM repotree_status()"))


def kick(c, timeout=60):
    """A reload wakes both workers, each of which then runs one cycle."""
    before = status(c)
    c.sql("SELECT pg_reload_conf()")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = status(c)
        # a cycle stamps its time before its transaction commits: what it
        # did is everyone's to see once both workers wait for the next one
        if (now["last_sync_time"] != before["last_sync_time"]
                and now["last_policy_run"] != before["last_policy_run"]
                and c.sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'repotree' "
                          "AND state = 'idle' AND wait_event = 'Extension'")[0][0] == 2):
            return now
        time.sleep(0.05)
    raise AssertionError(f"workers ran no cycle: {before} -> {status(c)}")


@pytest.fixture(scope="module")
def rt(stage):
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION repotree")
    yield c
    c.destroy()


@pytest.fixture(scope="module")
def rtw(stage):
    """Preloaded: the workers run only when kicked."""
    c = Cluster(stage, preload=("repotree",),
                conf={"repotree.sync_interval": 3600, "repotree.policy_interval": 86400,
                      # a crash must not take back commits already reported
                      "synchronous_commit": "on"}).init().start()
    c.sql("CREATE EXTENSION repotree")
    c.wait_for_log(r"repotree: policy worker started \(interval=86400s\)")
    c.wait_for_log(r"repotree: sync worker started \(interval=3600s\)")
    yield c
    c.destroy()
