"""Waiting for what a server does on its own time (a worker's cycle, a log
line, a row): a real bound with a generous limit, never a fixed sleep that
a loaded machine could outrun."""
import time


def wait_until(probe, timeout=60, what="condition", interval=0.1):
    """Calls probe() until it returns something true and returns that;
    fails the test naming `what` when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def wait_for_value(cluster, query, params=None, timeout=60):
    """Runs the query until the first column of its first row is true and
    returns that value (a worker's pid, a flag a cycle set)."""
    def probe():
        rows = cluster.sql(query, params)
        return rows[0][0] if rows else None
    return wait_until(probe, timeout, what=f"a true value from {query}")
