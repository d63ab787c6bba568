"""A cluster whose clock runs sixty times faster than the wall (faketime):
a minute of schedule passes in about a second, and a configuration reload
wakes the worker for a cycle at once."""
import os
import time

from pgcluster import missing_dependency

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def start_fast_clock(cluster):
    if not os.path.exists(FAKETIME_LIB):
        missing_dependency("faketime is not installed")
    saved = {k: os.environ.get(k) for k in ("LD_PRELOAD", "FAKETIME", "DONT_FAKE_MONOTONIC")}
    os.environ.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME="+0 x60", DONT_FAKE_MONOTONIC="1")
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


def cycle(cluster, times=1):
    """Wakes the worker `times` times, each after a schedule minute passed."""
    for _ in range(times):
        before = cluster.log_text().count("ticktable: configuration reloaded")
        time.sleep(1.1)
        cluster.reload()
        wait_until(lambda: cluster.log_text().count("ticktable: configuration reloaded") > before,
                   what="a reload")
        # the cycle follows the reload line; let it finish
        time.sleep(0.3)
