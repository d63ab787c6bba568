"""A cluster whose clock runs sixty times faster than the wall (faketime):
a minute of schedule passes in about a second, and a configuration reload
wakes the worker for a cycle at once."""
import time

from waiting import wait_until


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
