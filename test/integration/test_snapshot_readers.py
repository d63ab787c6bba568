"""Readers that list a shared table copy its entries under the lock in shared
mode and build their result after releasing it: while one of them is held
in the middle of building its result (an injection point that waits), the
writers that need the lock exclusively go on. Needs a server built with
injection points; skipped on one without them."""
import os
import threading
import time

import psycopg2
import pytest
from pgcluster import missing_dependency

from pgcluster import Cluster

# (extension, point, reader, a writer that needs the lock exclusively)
CASES = [
    ("throttlekit", "throttlekit-stats-build", "SELECT count(*) FROM ratelimit_stats()",
     "SELECT ratelimit_check('writer-' || g, 5, 1.0, interval '1 second') FROM generate_series(1, 20) g"),
    ("stmtlog", "stmtlog-entries-build", "SELECT count(*) FROM query_store_entries()",
     "SELECT 'a statement the store has never seen', pg_backend_pid() + 1"),
]


@pytest.mark.parametrize("ext,point,reader,writer", CASES, ids=[c[0] for c in CASES])
def test_writers_go_on_while_a_reader_builds_its_result(stage, ext, point, reader, writer):
    if not os.path.exists(os.path.join(stage.sharedir, "extension", ext + ".control")):
        missing_dependency(f"{ext} is not in this build")
    c = Cluster(stage, preload=(ext,)).init().start()
    try:
        if not c.sql("SELECT count(*) FROM pg_available_extensions WHERE name = 'injection_points'")[0][0]:
            missing_dependency("the server has no injection_points module")
        c.sql(f"CREATE EXTENSION {ext}")
        c.sql("CREATE EXTENSION injection_points")
        # something to list
        c.sql("SELECT ratelimit_check('seed', 5, 1.0, interval '1 second')" if ext == "throttlekit"
              else "SELECT 1")
        try:
            c.sql("SELECT injection_points_attach(%s, 'wait')", (point,))
        except psycopg2.Error:
            missing_dependency("the server is built without injection points")

        rconn = c.connect()
        with rconn.cursor() as cur:
            cur.execute("SELECT pg_backend_pid()")
            rpid = cur.fetchone()[0]
        got = {}

        def read():
            try:
                with rconn.cursor() as cur:
                    cur.execute(reader)
                    got["rows"] = cur.fetchone()[0]
            except psycopg2.Error as e:
                got["error"] = e

        rt = threading.Thread(target=read)
        rt.start()
        # the reader is held once it waits at the point
        deadline = time.monotonic() + 60
        while c.sql("SELECT wait_event FROM pg_stat_activity WHERE pid = %s", (rpid,))[0][0] != point:
            assert time.monotonic() < deadline, "the reader never reached the point"
            time.sleep(0.05)

        done = {}

        def write():
            try:
                done["rows"] = len(c.sql(writer))
            except psycopg2.Error as e:
                done["error"] = e

        wt = threading.Thread(target=write)
        wt.start()
        # the writer would wait on the lock, which no timeout interrupts, for
        # as long as the reader is held: give it a generous while, then free
        # the reader either way
        wt.join(60)
        finished_while_held = not wt.is_alive()
        c.sql("SELECT injection_points_wakeup(%s)", (point,))
        c.sql("SELECT injection_points_detach(%s)", (point,))
        wt.join(60)
        rt.join(60)
        assert finished_while_held, "the writer waited for the reader's result"
        assert "error" not in done, done
        assert "error" not in got and got["rows"] >= 1, got
        rconn.close()
    finally:
        c.destroy()
