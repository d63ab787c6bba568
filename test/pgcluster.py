"""Throwaway PostgreSQL clusters for every test layer.

A cluster lives in its own temporary directory, listens on a free loopback
port, writes its server log to a file tests can read, and runs against a
staged copy of the build (dynamic_library_path / extension_control_path), so
tests never install into the shared server and never see each other's files.

When the harness runs as root the server runs as an unprivileged system user,
because PostgreSQL refuses to run as root.
"""
import atexit
import errno
import fcntl
import hashlib
import os
import random
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _sh_env(fn):
    out = subprocess.run(["bash", "-c", f"source '{REPO}/tools/env.sh'; {fn}"],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def pg_config_path():
    return os.environ.get("NORVANE_PG_CONFIG") or _sh_env("norvane_pg_prefix") + "/bin/pg_config"


def pg_config(flag):
    return subprocess.run([pg_config_path(), flag], check=True, capture_output=True,
                          text=True).stdout.strip()


def server_user():
    return _sh_env("norvane_server_user")


# Ports are handed out below the kernel's ephemeral range (so no client
# socket takes one meanwhile), each held by a lock on a file for as long as
# the process that took it lives: parallel workers never get the same port.
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "norvane-ports")
PORT_RANGE = (15000, 30000)
_held_ports = {}


def free_port():
    """A loopback port that no other test process of this machine holds."""
    os.makedirs(PORT_LOCK_DIR, mode=0o1777, exist_ok=True)
    rnd = random.Random(os.getpid() ^ int(time.monotonic_ns()))
    for _ in range(2000):
        port = rnd.randrange(*PORT_RANGE)
        if port in _held_ports:
            continue
        fd = os.open(os.path.join(PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                os.close(fd)
                continue
        _held_ports[port] = fd
        return port
    raise RuntimeError("no free loopback port")


def node_modules():
    """The npm test peers installed by tools/bootstrap (s3rver, azurite, ...)."""
    return os.path.join(_sh_env("norvane_node_dir"), "node_modules")


def _chown_for_server(path):
    if os.geteuid() == 0:
        pw = pwd.getpwnam(server_user())
        os.chown(path, pw.pw_uid, pw.pw_gid)


def default_build_dir():
    """The build the tests run: NORVANE_BUILD_DIR (relative to the
    repository) or the repository's build/."""
    d = os.environ.get("NORVANE_BUILD_DIR") or os.path.join(REPO, "build")
    return d if os.path.isabs(d) else os.path.join(REPO, d)


def manifest_names(build_dir):
    with open(os.path.join(build_dir, "norvane-manifest.txt")) as f:
        return [line.split("\t")[1] for line in f if line.strip()]


class Stage:
    """The build's install output (of the named deliverables, default all,
    plus the test modules) copied under a temporary directory."""

    def __init__(self, build_dir=None, names=None):
        build_dir = build_dir or default_build_dir()
        if not os.path.isabs(build_dir):
            build_dir = os.path.join(REPO, build_dir)
        if names is None:
            names = manifest_names(build_dir)
        self.root = tempfile.mkdtemp(prefix="norvane-stage-")
        os.chmod(self.root, 0o755)
        env = dict(os.environ, DESTDIR=self.root)
        for component in list(names) + ["tests"]:
            subprocess.run(["cmake", "--install", build_dir, "--component", component],
                           env=env, check=True, stdout=subprocess.DEVNULL)
        self.libdir = self.root + pg_config("--pkglibdir")
        self.sharedir = self.root + pg_config("--sharedir")
        self.bindir = self.root + pg_config("--bindir")
        for dirpath, dirnames, filenames in os.walk(self.root):
            os.chmod(dirpath, 0o755)
        atexit.register(self.remove)

    def remove(self):
        shutil.rmtree(self.root, True)


_stage = None


def staged_install():
    """One stage per process, unless the harness already made one."""
    global _stage
    if _stage is None:
        given = os.environ.get("NORVANE_STAGE")
        if given:
            _stage = Stage.__new__(Stage)
            _stage.root = given
            _stage.libdir = given + pg_config("--pkglibdir")
            _stage.sharedir = given + pg_config("--sharedir")
            _stage.bindir = given + pg_config("--bindir")
        else:
            _stage = Stage()
    return _stage


INITDB_ARGS = ["-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"]


def _template_dir(bindir):
    """A data directory made by initdb once per server build and user, copied
    for each cluster (as the server's own test tools do): a copy takes a
    fraction of initdb's time."""
    key = hashlib.sha256(("%s %s %d" % (bindir, INITDB_ARGS, os.geteuid())).encode()).hexdigest()[:12]
    return os.path.join(tempfile.gettempdir(), f"norvane-initdb-{key}")


class Cluster:
    def __init__(self, stage=None, preload=(), conf=None, address_space_limit=None):
        """address_space_limit: bytes of address space (RLIMIT_AS) for the
        postmaster and so every backend: a test that provokes runaway memory
        gets an out-of-memory error instead of the host's OOM killer."""
        self.stage = stage or staged_install()
        self.address_space_limit = address_space_limit
        self.bindir = pg_config("--bindir")
        self.base = tempfile.mkdtemp(prefix="norvane-pg-")
        os.chmod(self.base, 0o755)
        self.datadir = os.path.join(self.base, "data")
        self.sockdir = os.path.join(self.base, "sock")
        self.logfile = os.path.join(self.base, "server.log")
        os.mkdir(self.sockdir)
        _chown_for_server(self.sockdir)
        _chown_for_server(self.base)
        self.host = "127.0.0.1"
        self.port = free_port()
        self.preload = tuple(preload)
        self.conf = dict(conf or {})
        self.running = False
        atexit.register(self.destroy)

    # -- processes --------------------------------------------------------
    def _run(self, args, check=True, timeout=120, cwd=None, limit_memory=False):
        cmd = [os.path.join(self.bindir, args[0])] + list(args[1:])
        if limit_memory and self.address_space_limit:
            cmd = ["prlimit", f"--as={int(self.address_space_limit)}", "--"] + cmd
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", server_user(), "--"] + cmd
        return subprocess.run(cmd, check=check, capture_output=True, text=True,
                              timeout=timeout, cwd=cwd or self.base)

    def init(self):
        self._copy_template()
        base_conf = {
            "listen_addresses": "127.0.0.1",
            "port": self.port,
            "unix_socket_directories": self.sockdir,
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "log_line_prefix": "%m [%p] %b ",
            # every preloaded library's workers, plus logical replication
            # and parallel query, must find a slot
            "max_worker_processes": 32,
            "dynamic_library_path": f"{self.stage.libdir}:$libdir",
            "extension_control_path": f"{self.stage.sharedir}:$system",
        }
        if self.preload:
            base_conf["shared_preload_libraries"] = ",".join(self.preload)
        # The gateway's suite runs once with one HTTP worker and a second
        # time with several (a test may still ask for its own count).
        if "wirehall" in self.preload:
            base_conf["wirehall.workers"] = int(os.environ.get("NORVANE_WIREHALL_WORKERS") or 1)
        # the default marker path is shared by every server on the machine
        if "idlesleep" in self.preload:
            base_conf["idlesleep.marker_file"] = os.path.join(self.base, "pg_suspended")
        base_conf.update(self.conf)
        self.set_conf(base_conf)
        return self

    def _copy_template(self):
        template = _template_dir(self.bindir)
        data = os.path.join(template, "data")
        if not os.path.exists(os.path.join(template, ".complete")):
            os.makedirs(template, exist_ok=True)
            os.chmod(template, 0o755)
            with open(os.path.join(template, ".lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not os.path.exists(os.path.join(template, ".complete")):
                    shutil.rmtree(data, ignore_errors=True)
                    _chown_for_server(template)
                    self._run(["initdb", "-D", data] + INITDB_ARGS, cwd=template)
                    open(os.path.join(template, ".complete"), "w").close()
        # cp -a keeps the server user's ownership and the 0700 mode.
        subprocess.run(["cp", "-a", data, self.datadir], check=True)

    def set_conf(self, settings):
        """Appends settings to postgresql.conf (the last one wins)."""
        path = os.path.join(self.datadir, "postgresql.conf")
        with open(path, "a") as f:
            for k, v in settings.items():
                if isinstance(v, bool):
                    v = "on" if v else "off"
                if isinstance(v, str):
                    v = "'" + v.replace("'", "''") + "'"
                f.write(f"{k} = {v}\n")

    def start(self, server_options=None, wait_s=60):
        """wait_s: how long pg_ctl waits for the server, in seconds of its own clock."""
        args = ["pg_ctl", "-D", self.datadir, "-l", self.logfile, "-w", "-t", str(wait_s), "start"]
        if server_options:
            args += ["-o", server_options]
        self._run(args, limit_memory=True)
        self.running = True
        return self

    def stop(self, mode="fast"):
        if self.running:
            r = self._run(["pg_ctl", "-D", self.datadir, "-m", mode, "-w", "-t", "60", "stop"],
                          check=False)
            if r.returncode != 0 and mode != "immediate":
                self._run(["pg_ctl", "-D", self.datadir, "-m", "immediate", "-w", "stop"],
                          check=False)
            self.running = False

    def restart(self):
        self.stop()
        return self.start()

    def reload(self):
        self._run(["pg_ctl", "-D", self.datadir, "reload"])

    def destroy(self):
        try:
            self.stop("immediate")
        finally:
            shutil.rmtree(self.base, ignore_errors=True)

    # -- clients ----------------------------------------------------------
    def connect(self, dbname="postgres", user="postgres", autocommit=True):
        import psycopg2
        conn = psycopg2.connect(host=self.host, port=self.port, dbname=dbname, user=user)
        conn.autocommit = autocommit
        return conn

    def sql(self, query, params=None, dbname="postgres", user="postgres"):
        conn = self.connect(dbname, user)
        try:
            with conn.cursor() as cur:
                cur.execute(query, params)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()

    def dsn(self, dbname="postgres"):
        return f"host={self.host} port={self.port} dbname={dbname} user=postgres"

    # -- the server log ---------------------------------------------------
    def log_text(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.log_text())
            if m:
                return m
            if time.monotonic() > deadline:
                raise AssertionError(f"server log never matched {pattern!r}:\n"
                                     + self.log_text()[-4000:])
            time.sleep(0.1)


def query(conn, sql, params=None):
    """Runs one statement on an open connection; its rows, or [] when it
    returns none."""
    with conn.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall() if cur.description else []


def extension_fixtures(*extensions, setup=()):
    """Module-scoped `cluster` and `conn` fixtures: one started cluster per
    test module with the named extensions created and the setup statements
    run, and one connection to it. A deliverable's conftest.py (or a test
    module needing its own data) binds them: cluster, conn = extension_fixtures("x")."""
    import pytest

    @pytest.fixture(scope="module")
    def cluster(stage):
        c = Cluster(stage).init().start()
        for e in extensions:
            c.sql(f"CREATE EXTENSION {e}")
        for statement in setup:
            c.sql(statement)
        yield c
        c.destroy()

    @pytest.fixture(scope="module")
    def conn(cluster):
        conn = cluster.connect()
        yield conn
        conn.close()

    return cluster, conn


# Set to 1 by test/run_all for a run of the whole build (make check): there,
# a dependency that tools/bootstrap installs or a deliverable of the suite
# that a test needs is part of what is being tested.
REQUIRE_ALL_ENV = "NORVANE_REQUIRE_DEPS"


def missing_dependency(reason):
    """Ends a test whose dependency is absent: a skip while working on part
    of the suite, a failure in a run of the whole build, where a broken
    build or bootstrap must not pass as skips."""
    import pytest
    if os.environ.get(REQUIRE_ALL_ENV) == "1":
        pytest.fail(f"{reason}; a run of the whole build needs it ({REQUIRE_ALL_ENV}=1)",
                    pytrace=False)
    pytest.skip(reason, allow_module_level=True)
