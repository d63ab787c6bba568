"""A preloaded worker's reloadable check interval: the worker logs the
interval it took on each reload, so a test waits for that line rather than
for the clock."""
from waiting import wait_until


def interval_reload_reaches_worker(cluster, name, seconds, configured):
    """Sets <name>.check_interval to `seconds` and waits until the worker
    logs that it reloaded with it; then resets the setting, whatever
    happened, and waits until the worker logs `configured` (the interval
    the cluster started with) again."""
    def reloaded(value):
        return cluster.log_text().count(
            f"{name}: configuration reloaded, check interval = {value} s")

    before = reloaded(seconds)
    try:
        cluster.sql(f"ALTER SYSTEM SET {name}.check_interval = {seconds}")
        cluster.reload()
        wait_until(lambda: reloaded(seconds) > before, what="the worker's new interval")
    finally:
        back = reloaded(configured)
        cluster.sql(f"ALTER SYSTEM RESET {name}.check_interval")
        cluster.reload()
        wait_until(lambda: reloaded(configured) > back, what="the worker's interval restored")
