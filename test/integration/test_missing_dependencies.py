"""A run of the whole build must not pass a broken build or bootstrap as
skips: a test whose dependency is missing fails there, and a deliverable
that collects no test fails the run; a run over part of the suite keeps
the skips."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.dirname(HERE)

NEEDS = '''
from pgcluster import missing_dependency


def test_needs_something():
    missing_dependency("something is not installed")
'''


def load_run_all():
    loader = importlib.machinery.SourceFileLoader("run_all", os.path.join(TEST_DIR, "run_all"))
    spec = importlib.util.spec_from_loader("run_all", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# (NORVANE_REQUIRE_DEPS, outcome pytest reports)
MODES = [("1", "1 failed"), ("0", "1 skipped"), (None, "1 skipped")]


@pytest.mark.parametrize("require, outcome", MODES, ids=["whole build", "part", "unset"])
def test_a_missing_dependency_fails_only_a_whole_run(tmp_path, require, outcome):
    (tmp_path / "test_needs.py").write_text(NEEDS)
    env = {k: v for k, v in os.environ.items() if k != "NORVANE_REQUIRE_DEPS"}
    env["PYTHONPATH"] = TEST_DIR
    if require is not None:
        env["NORVANE_REQUIRE_DEPS"] = require
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        "--rootdir", str(tmp_path), str(tmp_path)],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert outcome in r.stdout, r.stdout + r.stderr


def test_a_deliverable_without_tests_fails_the_run():
    run_all = load_run_all()
    items = [run_all.Deliverable(["extension", name, "/nowhere", "0", "", ""])
             for name in ("tested", "untested")]
    run_all.collected.update({"tested": 3})
    tally = run_all.Tally()
    run_all.check_collected(items, tally)
    assert tally.failed == 1


@pytest.mark.parametrize("cache, whole", [
    ("NORVANE_ONLY:STRING=\n", True),
    ("NORVANE_ONLY:STRING=wirehall;idgate\n", False),
    ("OTHER:STRING=x\n", True),
    (None, False),
])
def test_a_build_of_some_deliverables_is_told_apart(tmp_path, cache, whole):
    if cache is not None:
        (tmp_path / "CMakeCache.txt").write_text("# cache\n" + cache)
    assert load_run_all().whole_build(str(tmp_path)) is whole
