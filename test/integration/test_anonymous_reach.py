"""What a client without credentials reaches through the gateway when every
extension of the build is created in the schema the data API serves (as
`make run` does): none of the extensions' functions or tables, whatever the
server grants to PUBLIC, until the operator grants one to the role by name.
In SQL too, the anonymous role (and every other role granted nothing) can
call nothing that empties a shared store, resets others' limits or
schedules work."""
import http.client
import json
import os

import psycopg2
import pytest
from pgcluster import missing_dependency

from pgcluster import REPO, Cluster, free_port

# Extensions that do nothing useful unless preloaded, besides the gateway.
PRELOADED = ("memkeep", "throttlekit", "repotree", "ticktable", "dagrunner", "stmtlog",
             "idlesleep", "connmux", "estimind")

# (extension, function signature, named arguments of an HTTP call, whether
# PUBLIC keeps EXECUTE in SQL): what changes state shared with other roles,
# or runs work for a role with nobody there.
FUNCTIONS = [
    ("memkeep", "cache_flush()", {}, False),
    ("memkeep", "cache_purge_expired()", {}, False),
    ("memkeep", "cache_set_text(text, text, interval)", {"key": "k", "value": "v"}, True),
    ("memkeep", "cache_delete(text)", {"key": "k"}, True),
    ("throttlekit", "ratelimit_reset_all()", {}, False),
    ("throttlekit", "ratelimit_reset(text)", {"key": "k"}, False),
    ("throttlekit", "ratelimit_check(text, integer, double precision, interval)",
     {"key": "k", "max_tokens": 1, "refill_rate": 1, "refill_interval": "1 second"}, True),
    ("ticktable", "cron_schedule(text, text)", {"schedule": "* * * * *", "command": "SELECT 1"},
     False),
    ("ticktable", "cron_schedule_named(text, text, text)",
     {"jobname": "j", "schedule": "* * * * *", "command": "SELECT 1"}, False),
    ("ticktable", "cron_unschedule(integer)", {"jobid": 1}, False),
    ("ticktable", "cron_unschedule_named(text)", {"jobname": "j"}, False),
    ("burstplan", "vectorize_query(text)", {"sql_text": "SELECT 1"}, False),
    ("burstplan", "vectorize_benchmark(text, integer)", {"sql_text": "SELECT 1"}, False),
    ("plotforge", "chart_bar(text, text)", {"query": "SELECT 'a', 1"}, False),
    ("shardnet", "shardnet_add_node(text, text, integer, text)",
     {"node_name": "n", "host": "h", "port": 5432, "dbname": "d"}, False),
    ("livefeed", "livefeed_cleanup(interval)", {"older_than": "0 seconds"}, False),
    ("repotree", "repotree_write(text, text, text, text)", {"path": "a.txt", "content": "x"},
     True),
    ("msgline", "queue_purge(text)", {"queue": "q"}, True),
    ("stmtlog", "query_store_reset()", {}, False),
    ("idlesleep", "scale_suspend()", {}, False),
    ("connmux", "pool_reset(text)", {}, False),
    ("estimind", "estimind_reset()", {}, False),
]

# (extension, table, a row an anonymous client might try to write)
TABLES = [
    ("ticktable", "ticktable_jobs", {"schedule": "* * * * *", "command": "SELECT 1"}),
    ("dagrunner", "pipeline_tasks", {"task_name": "t", "command": "SELECT 1"}),
    ("dagrunner", "pipeline_task_runs", {"run_id": 1, "task_id": 1}),
    ("repotree", "repotree_files", {"path": "x.txt", "content": "x", "branch": "main"}),
    ("repotree", "repotree_branches", {"name": "b"}),
    ("repotree", "repotree_versions", {"file_id": 1, "version_num": 9, "content": "x"}),
    ("repotree", "repotree_locks", {"file_id": 1, "branch": "main"}),
    ("partroll", "partroll_config", {"table_name": "notes", "partition_column": "id",
                                     "partition_interval": "1 day"}),
    ("coldmove", "coldmove_rules", {"parent_table": "notes", "age_threshold": "1 day",
                                    "target_tablespace": "pg_default"}),
    ("asofkeep", "asofkeep_tables", {"table_name": "notes", "history_table": "h",
                                     "enabled_at": "2026-01-01"}),
    ("msgline", "msgline_messages", {"queue_name": "q", "body": {}}),
]


def staged_extensions(stage):
    """The suite's extensions in this build (not the test modules staged beside them)."""
    build_dir = os.environ.get("NORVANE_BUILD_DIR") or os.path.join(REPO, "build")
    with open(os.path.join(build_dir, "norvane-manifest.txt")) as f:
        suite = {line.split("\t")[1] for line in f if line.split("\t")[0].endswith("extension")}
    control = os.path.join(stage.sharedir, "extension")
    return sorted(suite & {f[:-len(".control")] for f in os.listdir(control)
                           if f.endswith(".control")})


@pytest.fixture(scope="module")
def gw(stage):
    staged = staged_extensions(stage)
    if "wirehall" not in staged:
        missing_dependency("the gateway is not part of this build")
    port = free_port()
    preload = ("wirehall",) + tuple(e for e in PRELOADED if e in staged)
    c = Cluster(stage, preload, {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                                 "wirehall.default_role": "anon"}).init().start()
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    # as make run: every extension in public, the platform types first
    for e in sorted(staged, key=lambda e: e != "norvane_types"):
        c.sql(f'CREATE EXTENSION IF NOT EXISTS "{e}" CASCADE')
    # what an operator serves on purpose
    c.sql("""CREATE TABLE public.notes (id serial PRIMARY KEY, body text);
             GRANT SELECT, INSERT ON public.notes TO anon;
             GRANT USAGE ON SEQUENCE public.notes_id_seq TO anon;
             CREATE FUNCTION public.hello() RETURNS text LANGUAGE sql AS $$SELECT 'hello'$$""")
    c.staged = set(staged)
    yield c
    c.destroy()


def need(gw, ext):
    if ext not in gw.staged:
        missing_dependency(f"{ext} is not part of this build")


def call(gw, method, target, body=None):
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    conn = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=30)
    try:
        conn.request(method, target, body=None if body is None else json.dumps(body),
                     headers=hdrs)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def members(gw, catalog):
    """Names in public of the extensions' members of pg_class or pg_proc."""
    name = "relname" if catalog == "pg_class" else "proname"
    nsp = "relnamespace" if catalog == "pg_class" else "pronamespace"
    return {r[0] for r in gw.sql(
        f"SELECT o.{name}::text FROM pg_catalog.{catalog} o JOIN pg_catalog.pg_depend d "
        f"ON d.classid = 'pg_catalog.{catalog}'::regclass AND d.objid = o.oid AND d.deptype = 'e' "
        f"WHERE o.{nsp} = 'public'::regnamespace")}


def test_openapi_lists_nothing_of_the_extensions(gw):
    status, body = call(gw, "GET", "/rest/v1/")
    assert status == 200
    paths = set(json.loads(body)["paths"])
    funcs = {p[len("/rpc/"):] for p in paths if p.startswith("/rpc/")}
    rels = {p[1:] for p in paths if not p.startswith("/rpc/")} - {""}
    assert funcs & members(gw, "pg_proc") == set()
    assert rels & members(gw, "pg_class") == set()
    # what the operator made and granted is there
    assert "hello" in funcs and "notes" in rels
    assert set(json.loads(body)["paths"]["/notes"]) == {"get", "post"}


@pytest.mark.parametrize("ext, signature, args, public_keeps",
                         FUNCTIONS, ids=[f[1].split("(")[0] for f in FUNCTIONS])
def test_anonymous_cannot_call(gw, ext, signature, args, public_keeps):
    need(gw, ext)
    name = signature.split("(")[0]
    status, body = call(gw, "POST", f"/rest/v1/rpc/{name}", args)
    assert status == 404 and json.loads(body)["code"] == "DAPI202", body
    status, _ = call(gw, "GET", f"/rest/v1/rpc/{name}")
    assert status == 404
    # in SQL, PUBLIC keeps only what works on one's own or a shared store by design
    assert gw.sql("SELECT has_function_privilege('anon', %s, 'EXECUTE')",
                  (signature,)) == [(public_keeps,)]


@pytest.mark.parametrize("call_sql", [
    "SELECT cache_flush()",
    "SELECT cron_schedule('* * * * *', 'SELECT 1')",
    "SELECT ratelimit_reset_all()",
    "INSERT INTO public.ticktable_jobs(schedule, command) VALUES ('* * * * *', 'SELECT 1') "
    "RETURNING jobid, username",
    "INSERT INTO public.pipeline_tasks(task_name, command) VALUES ('t', 'SELECT 1')",
])
def test_anonymous_cannot_call_in_sql(gw, call_sql):
    for ext, word in [("memkeep", "cache_"), ("ticktable", "cron_"), ("throttlekit", "ratelimit"),
                      ("ticktable", "ticktable_jobs"), ("dagrunner", "pipeline_tasks")]:
        if word in call_sql:
            need(gw, ext)
    conn = gw.connect(autocommit=False)
    try:
        cur = conn.cursor()
        cur.execute("SET LOCAL ROLE anon")
        with pytest.raises(psycopg2.Error) as e:
            cur.execute(call_sql)
        assert e.value.pgcode == "42501", call_sql
    finally:
        conn.rollback()
        conn.close()


@pytest.mark.parametrize("ext, table, row", TABLES, ids=[t[1] for t in TABLES])
def test_anonymous_cannot_reach_tables(gw, ext, table, row):
    need(gw, ext)
    before = gw.sql(f"SELECT count(*) FROM public.{table}")
    for method, target, body in [("GET", f"/rest/v1/{table}", None),
                                 ("POST", f"/rest/v1/{table}", row),
                                 ("PATCH", f"/rest/v1/{table}", row),
                                 ("DELETE", f"/rest/v1/{table}", None),
                                 ("GET", f"/api/{table}", None),
                                 ("POST", f"/api/{table}", row)]:
        status, body_out = call(gw, method, target, body)
        assert status == 404, (method, target, body_out)
    assert gw.sql(f"SELECT count(*) FROM public.{table}") == before


def test_operator_exposes_by_name(gw):
    """A grant to the role by name serves the object; PUBLIC's does not, and
    what the operator made follows the server's ordinary rules."""
    need(gw, "memkeep")
    assert call(gw, "GET", "/rest/v1/rpc/cache_get_text?key=k")[0] == 404
    gw.sql("GRANT EXECUTE ON FUNCTION cache_get_text(text) TO anon")
    try:
        assert call(gw, "GET", "/rest/v1/rpc/cache_get_text?key=k") == (200, b"null")
        _, body = call(gw, "GET", "/rest/v1/")
        assert "/rpc/cache_get_text" in json.loads(body)["paths"]
        assert "/rpc/cache_set_text" not in json.loads(body)["paths"]
    finally:
        gw.sql("REVOKE EXECUTE ON FUNCTION cache_get_text(text) FROM anon")
    assert call(gw, "POST", "/rest/v1/notes", {"body": "hi"})[0] == 201
    assert call(gw, "GET", "/rest/v1/rpc/hello") == (200, b'"hello"')


def test_no_embedding_of_an_extensions_table(gw):
    """An operator's table that refers to an extension's does not lead to it."""
    need(gw, "ticktable")
    gw.sql("""CREATE TABLE public.job_notes (id int PRIMARY KEY,
                  jobid integer REFERENCES public.ticktable_jobs);
              GRANT SELECT ON public.job_notes TO anon""")
    status, body = call(gw, "GET", "/rest/v1/job_notes?select=id,ticktable_jobs(command)")
    assert status == 400 and json.loads(body)["code"] == "DAPI200", body
    assert call(gw, "GET", "/rest/v1/job_notes?select=id") == (200, b"[]")
