"""Memory measured in tests of memory bounds, which run on a cluster of
their own started with Cluster(..., address_space_limit=bytes): a backend's
peak memory, read from its /proc status."""

# the address space of a bounded test cluster's processes: room for a
# backend's ordinary work, far below what would endanger the test host
LIMIT = 1536 << 20


def limited_cluster(stage, extension, conf=None):
    """A started cluster whose processes run under LIMIT bytes of address
    space, so a runaway allocation ends in an out-of-memory error rather
    than the kernel's killer, with extension created. The caller destroys
    it."""
    from pgcluster import Cluster
    c = Cluster(stage, conf=conf, address_space_limit=LIMIT).init().start()
    c.sql(f"CREATE EXTENSION {extension}")
    return c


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
