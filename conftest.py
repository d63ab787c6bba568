"""Fixtures shared by every integration test of the suite."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "test"))
from pgcluster import Cluster, free_port, staged_install  # noqa: E402,F401


@pytest.fixture(scope="session")
def stage():
    return staged_install()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def make_cluster(stage, request):
    """Factory for started clusters; each is torn down after the test, and
    its server log is shown when the test failed."""
    made = []

    def _make(preload=(), conf=None, start=True):
        c = Cluster(stage, preload, conf).init()
        made.append(c)
        if start:
            c.start()
        return c

    yield _make
    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for c in made:
        if failed:
            sys.stderr.write(f"\n--- server log {c.logfile} ---\n{c.log_text()[-6000:]}\n")
        c.destroy()
