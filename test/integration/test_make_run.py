"""`make run` as a user meets it: the build installed, then tools/run-local
starts a server with every extension the build made created in `postgres`,
every preloaded worker running, the gateway answering and every login
asked for a password (which tools/psql finds); starting again changes
nothing, and `make stop` stops it. The ports and the run directory
are this test's own."""
import http.client
import os
import shutil
import subprocess
import tempfile

import psycopg2
import pytest
import waiting
from pgcluster import (REPO, _chown_for_server, default_build_dir, free_port, missing_dependency,
                       pg_config, server_user)


def built_extensions(build):
    with open(os.path.join(build, "norvane-manifest.txt")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    return {r[1] for r in rows if r[0].endswith("extension")}


def get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", target)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def test_make_run_starts_everything_and_stops():
    build = default_build_dir()
    want = built_extensions(build)
    if "wirehall" not in want:
        missing_dependency("make run preloads the gateway, which this build lacks")
    run_dir = tempfile.mkdtemp(prefix="norvane-run-")
    os.chmod(run_dir, 0o755)
    _chown_for_server(run_dir)
    pg_port, http_port = free_port(), free_port()
    env = dict(os.environ, NORVANE_RUN_DIR=run_dir, NORVANE_PGPORT=str(pg_port),
               NORVANE_GATEWAY_PORT=str(http_port), NORVANE_BUILD_DIR=build)

    def run_local(cmd):
        r = subprocess.run(["bash", os.path.join(REPO, "tools", "run-local"), cmd], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    # what `make run` does after the build: install it, then start
    subprocess.run(["cmake", "--install", build], check=True, stdout=subprocess.DEVNULL, timeout=600)
    try:
        assert "Norvane is running" in run_local("start")
        # the superuser's password is this installation's own, readable by
        # the user who started it only; no login goes without one
        passfile = os.path.join(run_dir, "pgpass")
        assert os.stat(passfile).st_mode & 0o077 == 0
        with pytest.raises(psycopg2.OperationalError, match="password"):
            psycopg2.connect(host="127.0.0.1", port=pg_port, user="postgres", dbname="postgres",
                             passfile="/dev/null")
        conn = psycopg2.connect(host="127.0.0.1", port=pg_port, user="postgres", dbname="postgres",
                                passfile=passfile)
        conn.autocommit = True
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT extname FROM pg_extension")
                have = {r[0] for r in cur.fetchall()}
                assert want <= have, sorted(want - have)
                cur.execute("SELECT pg_postmaster_start_time()")
                started = cur.fetchone()[0]
                # the gateway takes requests as anon without a credential
                waiting.wait_until(lambda: _status(http_port, "/rest/v1/") == 200, 60,
                                   what="the gateway to answer /rest/v1/")
                if "idgate" in want:
                    assert get(http_port, "/auth/v1/settings")[0] == 200
                # the suite's psql finds the password by itself
                r = subprocess.run(["bash", os.path.join(REPO, "tools", "psql"),
                                    "-Atc", "SELECT current_user"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=60)
                assert (r.returncode, r.stdout) == (0, "postgres\n"), r.stderr
                # a second start finds everything in place and restarts nothing
                assert "Norvane is running" in run_local("start")
                cur.execute("SELECT pg_postmaster_start_time()")
                assert cur.fetchone()[0] == started
        finally:
            conn.close()
        # a build that adds a preloaded library: the server runs with fewer
        # than the build preloads, so a start restarts it, and the workers the
        # old server stopped are not taken for workers that failed
        preload_conf = os.path.join(run_dir, "data", "norvane-preload.conf")
        with open(preload_conf) as f:
            lines = f.read().splitlines()
        with open(preload_conf, "w") as f:
            f.write("\n".join("shared_preload_libraries = 'wirehall'"
                              if line.startswith("shared_preload_libraries") else line
                              for line in lines) + "\n")
        subprocess.run(_as_server([os.path.join(pg_config("--bindir"), "pg_ctl"), "-D",
                                   os.path.join(run_dir, "data"), "-l",
                                   os.path.join(run_dir, "server.log"), "-m", "fast", "-w",
                                   "restart"]), check=True, stdout=subprocess.DEVNULL, timeout=300)
        assert "Norvane is running" in run_local("start")
        conn = psycopg2.connect(host="127.0.0.1", port=pg_port, user="postgres", dbname="postgres",
                                passfile=passfile)
        try:
            with conn.cursor() as cur:
                cur.execute("SHOW shared_preload_libraries")
                assert "," in cur.fetchone()[0]
        finally:
            conn.close()
    finally:
        out = run_local("stop")
        assert "Norvane stopped." in out
        log = open(os.path.join(run_dir, "server.log")).read()
        shutil.rmtree(run_dir, ignore_errors=True)
    assert "database system is shut down" in log
    # nothing the suite's own start-up ran failed
    assert [line for line in log.splitlines() if " PANIC: " in line or "server process" in line
            and "terminated by signal" in line] == []


def _as_server(args):
    if os.geteuid() == 0:
        return ["runuser", "-u", server_user(), "--"] + args
    return args


def _status(port, target):
    try:
        return get(port, target)[0]
    except OSError:
        return None
