"""Clusters whose postmaster (and so every backend it forks) runs under an
address-space limit (RLIMIT_AS), for tests of memory bounds: a runaway
allocation ends in the server's own "out of memory" error in that backend
instead of growing until the kernel's out-of-memory killer takes a process
of the test host. Peak memory is read from the backend's /proc status."""
import os

from pgcluster import Cluster, server_user


class LimitedCluster(Cluster):
    """A Cluster whose server starts with RLIMIT_AS = address_space bytes."""

    def __init__(self, stage=None, preload=(), conf=None, address_space=1 << 30):
        super().__init__(stage, preload, conf)
        self.address_space = int(address_space)

    def _run(self, args, check=True, timeout=120, cwd=None):
        if args[0] == "pg_ctl" and "start" in args:
            # prlimit execs pg_ctl with the limit set; the postmaster and its
            # children inherit it (a lower limit needs no privilege)
            if os.geteuid() == 0:
                return self._run_limited(args, check, timeout, cwd)
            args = ["prlimit", f"--as={self.address_space}", "--",
                    os.path.join(self.bindir, args[0])] + list(args[1:])
            return self._exec(args, check, timeout, cwd)
        return super()._run(args, check, timeout, cwd)

    def _run_limited(self, args, check, timeout, cwd):
        cmd = ["runuser", "-u", server_user(), "--", "prlimit", f"--as={self.address_space}", "--",
               os.path.join(self.bindir, args[0])] + list(args[1:])
        return self._exec(cmd, check, timeout, cwd)

    def _exec(self, cmd, check, timeout, cwd):
        import subprocess
        return subprocess.run(cmd, check=check, capture_output=True, text=True,
                              timeout=timeout, cwd=cwd or self.base)


def backend_peak_kb(conn):
    """The peak resident set (VmHWM, kB) of the backend serving conn."""
    with conn.cursor() as cur:
        cur.execute("SELECT pg_backend_pid()")
        pid = cur.fetchone()[0]
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for backend {pid}")
