"""What an edge function's SQL returns counts against the function's own
memory limit as the rows arrive, in the gateway's worker: a query of
gigabytes is refused with 54000 while the worker stays small, and a request
queued behind it on the same worker answers.

The cluster runs under an address-space limit, so a regression ends in an
out-of-memory error rather than the kernel's killer."""
import http.client
import json
import os
import threading

import pytest

from httpwire import worker_pid
from memlimit import LIMIT, peak_kb
from pgcluster import Cluster, free_port, missing_dependency

SETUP = r"""
CREATE EXTENSION wirehall;
CREATE EXTENSION edgescript;
CREATE SCHEMA fn;
GRANT USAGE ON SCHEMA fn TO anon;
CREATE FUNCTION fn.wide(request jsonb) RETURNS text LANGUAGE js AS $js$
    return String(sql`SELECT pg_catalog.repeat('x', 1000000) FROM pg_catalog.generate_series(1, 2000)`.length);
$js$;
CREATE FUNCTION fn.long(request jsonb) RETURNS text LANGUAGE js AS $js$
    return String(sql`SELECT g FROM pg_catalog.generate_series(1, 30000000) g`.length);
$js$;
CREATE FUNCTION fn.caught(request jsonb) RETURNS text LANGUAGE js AS $js$
    try {
        sql`SELECT pg_catalog.repeat('x', 1000000) FROM pg_catalog.generate_series(1, 2000)`;
    } catch (e) {
        return 'caught';
    }
$js$;
CREATE FUNCTION fn.fits(request jsonb) RETURNS text LANGUAGE js AS $js$
    return String(sql`SELECT g FROM pg_catalog.generate_series(1, 20000) g`.length);
$js$;
CREATE FUNCTION fn.one(request jsonb) RETURNS jsonb LANGUAGE js AS $js$
    return sql`SELECT 1 AS one`;
$js$;
"""

# well below what any of the refused queries would take if collected whole
PEAK_BOUND_KB = 400 * 1024


@pytest.fixture(scope="module")
def gw(stage):
    if not os.path.exists(os.path.join(stage.sharedir, "extension", "edgescript.control")):
        missing_dependency("edgescript is not built")
    port = free_port()
    c = Cluster(stage, ("wirehall",), {
        "wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
        "wirehall.default_role": "anon", "wirehall.functions_schema": "fn",
        "wirehall.workers": 1, "edgescript.time_limit": "120s",
        "shared_buffers": "16MB", "work_mem": "1MB",
    }, address_space_limit=LIMIT).init().start()
    try:
        c.http_port = port
        c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
        c.sql(SETUP)
        yield c
    finally:
        c.destroy()


def call(c, name):
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=120)
    try:
        conn.request("GET", "/functions/v1/" + name)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


@pytest.mark.parametrize("name,status,answer", [
    ("wide", 500, "54000"),
    ("long", 500, "54000"),
    ("caught", 200, "caught"),
    ("fits", 200, "20000"),
])
def test_function_sql_within_the_memory_limit(gw, name, status, answer):
    done = {}

    def big():
        done["big"] = call(gw, name)

    t = threading.Thread(target=big)
    t.start()
    try:
        st, out = call(gw, "one")
        assert (st, json.loads(out)) == (200, [{"one": 1}])
    finally:
        t.join(150)
    assert not t.is_alive()
    st, out = done["big"]
    assert st == status, out
    if status == 200:
        assert out.decode() == answer
    else:
        body = json.loads(out)
        assert body["sqlstate"] == answer, body
    assert peak_kb(worker_pid(gw)) < PEAK_BOUND_KB
    # the worker goes on serving
    assert call(gw, "one")[0] == 200
