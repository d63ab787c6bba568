"""Memory measured in tests of memory bounds, which run on a cluster of
their own started with Cluster(..., address_space_limit=bytes): a backend's
peak memory, read from its /proc status."""


def peak_kb(pid):
    """The peak resident set (VmHWM, kB) of process pid."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def backend_peak_kb(conn):
    """The peak resident set (VmHWM, kB) of the backend serving conn."""
    with conn.cursor() as cur:
        cur.execute("SELECT pg_backend_pid()")
        return peak_kb(cur.fetchone()[0])
