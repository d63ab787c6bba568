"""idlesleep's marker file, suspension and thresholds on real clusters: the
marker is checked on disk, a link planted at its path is not followed, and a
long-running statement keeps the server from being suspended."""
import os
import time

import psycopg2
import pytest
from pgcluster import Cluster, _chown_for_server

NO_COMMAND = "No suspend command configured; database is marked for external orchestrator."


def reload_with(c, **settings):
    for k, v in settings.items():
        c.sql(f"ALTER SYSTEM SET idlesleep.{k} = %s", (v,))
    c.sql("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 10
    while any(c.sql(f"SHOW idlesleep.{k}")[0][0] != str(v) for k, v in settings.items()):
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.fixture(scope="module")
def manual(stage):
    c = Cluster(stage, ("idlesleep",))
    marker = os.path.join(c.base, "pg_suspended")
    c.init()
    c.set_conf({"idlesleep.marker_file": marker})
    with open(marker, "w") as f:  # another server's, or an orchestrator's
        f.write("suspended\n")
    c.start()
    c.sql("CREATE EXTENSION idlesleep")
    c.marker = marker
    yield c
    c.destroy()


def test_marker_of_another_left_at_start(manual):
    manual.wait_for_log("idlesleep: left suspend marker .* in place: this server did not write it")
    with open(manual.marker) as f:
        assert f.read() == "suspended\n"
    os.unlink(manual.marker)
    rows = manual.sql("SELECT * FROM scale_status()")
    assert [k for k, _ in rows] == ["auto_suspend_enabled", "suspend_after_secs", "min_connections",
                                    "current_connections", "active_connections", "idle_seconds",
                                    "last_activity", "suspended"]
    d = dict(rows)
    assert d["auto_suspend_enabled"] == "false" and d["suspended"] == "false"
    assert d["suspend_after_secs"] == "3600"
    whole, ms = d["idle_seconds"].split(".")
    assert whole.isdigit() and len(ms) == 3


def test_planted_link_is_not_followed(manual):
    victim = os.path.join(manual.base, "precious")
    with open(victim, "w") as f:
        f.write("keep me\n")
    _chown_for_server(victim)
    os.symlink(victim, manual.marker)
    try:
        out = manual.sql("SELECT scale_suspend()")[0][0]
        assert out == "WARNING: Could not write marker file. " + NO_COMMAND
        assert os.path.islink(manual.marker)
        with open(victim) as f:
            assert f.read() == "keep me\n"
    finally:
        os.unlink(manual.marker)
    # a second name for another file is refused as well
    os.link(victim, manual.marker)
    try:
        assert manual.sql("SELECT scale_suspend()")[0][0].startswith("WARNING: Could not write")
        with open(victim) as f:
            assert f.read() == "keep me\n"
    finally:
        os.unlink(manual.marker)


def test_manual_suspend_and_command(manual):
    out = manual.sql("SELECT scale_suspend()")[0][0]
    assert out == f"Marker file written to {manual.marker}. " + NO_COMMAND
    with open(manual.marker) as f:
        assert f.read() == "suspended\n"
    assert dict(manual.sql("SELECT * FROM scale_status()"))["suspended"] == "true"
    ran = os.path.join(manual.base, "command-ran")
    for command, tail in [("exit 3", "Suspend command returned exit code 3."),
                          (f"touch {ran}", "Suspend command executed successfully.")]:
        reload_with(manual, suspend_command=command)
        out = manual.sql("SELECT scale_suspend()")[0][0]
        assert out == f"Marker file written to {manual.marker}. " + tail
    assert os.path.exists(ran)
    reload_with(manual, suspend_command="")


@pytest.mark.parametrize("interval,minc,code", [
    ("5 seconds", None, "22023"), ("9.9 seconds", None, "22023"), ("10 seconds", None, None),
    ("1 day", None, None), ("1 day 1 second", None, "22023"), ("1 mon", None, "22023"),
    (None, -1, "22023"), (None, 3, None), (None, None, None)],
    ids=["5s", "9.9s", "10s", "1d", "1d1s", "1mon", "neg", "3", "nulls"])
def test_configure_bounds(manual, interval, minc, code):
    before = dict(manual.sql("SELECT * FROM scale_status()"))
    if code:
        with pytest.raises(psycopg2.Error) as e:
            manual.sql("SELECT scale_configure(%s::interval, %s)", (interval, minc))
        assert e.value.pgcode == code
        after = dict(manual.sql("SELECT * FROM scale_status()"))
        assert after["suspend_after_secs"] == before["suspend_after_secs"]
        return
    manual.sql("SELECT scale_configure(%s::interval, %s)", (interval, minc))
    after = dict(manual.sql("SELECT * FROM scale_status()"))
    if interval:
        secs = manual.sql("SELECT extract(epoch FROM %s::interval)::int", (interval,))[0][0]
        assert after["suspend_after_secs"] == str(secs)
    if minc is not None:
        assert after["min_connections"] == str(minc)


def test_privileges_and_activity(manual):
    manual.sql("CREATE ROLE sleepy LOGIN")
    for q in ("SELECT scale_suspend()", "SELECT scale_configure(NULL, 1)"):
        with pytest.raises(psycopg2.Error) as e:
            manual.sql(q, user="sleepy")
        assert e.value.pgcode == "42501"
    total, active, idle, idle_secs, last = manual.sql("SELECT * FROM scale_activity()",
                                                      user="sleepy")[0]
    assert total >= 1 and active >= 1 and last is not None


def test_long_statement_is_never_suspended_then_idle_server_is(make_cluster):
    c = make_cluster(preload=("idlesleep",), start=False)
    marker = os.path.join(c.base, "pg_suspended")
    c.set_conf({"idlesleep.marker_file": marker, "idlesleep.auto_suspend": True,
                "idlesleep.suspend_after": 10, "idlesleep.min_connections": 1})
    c.start()
    c.wait_for_log(r"idlesleep: background worker started \(suspend_after=10s, auto_suspend=on\)")
    # one connection (within min_connections) running a statement for more
    # than two polls and twice the idle threshold
    conn = c.connect()
    conn.cursor().execute("SELECT pg_sleep(22)")
    conn.close()
    assert not os.path.exists(marker)
    assert "auto-suspending" not in c.log_text()
    # no connection at all: suspended once the threshold has passed
    deadline = time.monotonic() + 45
    while not os.path.exists(marker):
        assert time.monotonic() < deadline, c.log_text()[-3000:]
        time.sleep(0.2)
    with open(marker) as f:
        assert f.read() == "suspended\n"
    c.wait_for_log(r"idlesleep: auto-suspending database \(idle for \d+ seconds, connections=0\)")
    c.sql("CREATE EXTENSION idlesleep")
    assert dict(c.sql("SELECT * FROM scale_status()"))["suspended"] == "true"


@pytest.mark.parametrize("after_write, removed, why", [
    (None, True, "removed suspend marker"),
    # another cluster sharing the path wrote it again since
    ("rewrite", False, "it is not the file this server wrote, or it changed since"),
    # removed and made anew by someone else
    ("replace", False, "it is not the file this server wrote, or it changed since"),
])
def test_only_the_marker_this_server_wrote_is_removed_at_start(make_cluster, after_write,
                                                               removed, why):
    c = make_cluster(preload=("idlesleep",), start=False)
    marker = os.path.join(c.base, "pg_suspended")
    c.set_conf({"idlesleep.marker_file": marker})
    c.start()
    c.sql("CREATE EXTENSION idlesleep")
    assert c.sql("SELECT scale_suspend()")[0][0].startswith("Marker file written to")
    c.stop()
    if after_write == "rewrite":
        st = os.stat(marker)
        with open(marker, "w") as f:
            f.write("suspended\n")
        os.utime(marker, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
    elif after_write == "replace":
        os.unlink(marker)
        with open(marker, "w") as f:
            f.write("suspended\n")
        _chown_for_server(marker)
    c.start()
    c.wait_for_log("idlesleep: (removed|left) suspend marker")
    assert why in c.log_text()
    assert os.path.exists(marker) != removed
