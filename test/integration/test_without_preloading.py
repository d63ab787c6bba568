"""The libraries that keep their state in shared memory, installed in a
server that did not preload them: every call that needs that state fails
with SQLSTATE 55000 and a message (or hint) naming
shared_preload_libraries, and the calls that need none still answer.

One server without preloading; each extension in a database of its own,
so that no two extensions' objects meet. An extension this build does not
stage is left out of the table rather than skipped."""
import psycopg2
import pytest

import pgcluster

# (extension, call, message, hint); every one is SQLSTATE 55000
REFUSED = [
    ("memkeep", "SELECT cache_get('k')", 'memkeep must be loaded via "shared_preload_libraries"', None),
    ("memkeep", "SELECT cache_set_text('k', 'v')", 'memkeep must be loaded via "shared_preload_libraries"', None),
    ("memkeep", "SELECT * FROM cache_stats()", 'memkeep must be loaded via "shared_preload_libraries"', None),
    ("memkeep", "SELECT cache_flush()", 'memkeep must be loaded via "shared_preload_libraries"', None),
    ("memkeep", "SELECT * FROM cache_keys()", 'memkeep must be loaded via "shared_preload_libraries"', None),
    ("throttlekit", "SELECT ratelimit_check('k', 1, 1, '1 s')", "throttlekit must be loaded via shared_preload_libraries", None),
    ("throttlekit", "SELECT ratelimit_remaining('k')", "throttlekit must be loaded via shared_preload_libraries", None),
    ("throttlekit", "SELECT ratelimit_reset_all()", "throttlekit must be loaded via shared_preload_libraries", None),
    ("throttlekit", "SELECT * FROM ratelimit_stats()", "throttlekit must be loaded via shared_preload_libraries", None),
    ("throttlekit", "SELECT ratelimit_sliding_window('k', 1, '1 s')", "throttlekit must be loaded via shared_preload_libraries", None),
    ("estimind", "SELECT * FROM estimind_status()", "estimind must be loaded via shared_preload_libraries", None),
    ("estimind", "SELECT estimind_train()", "estimind must be loaded via shared_preload_libraries", None),
    ("estimind", "SELECT estimind_reset()", "estimind must be loaded via shared_preload_libraries", None),
    ("stmtlog", "SELECT * FROM query_store_entries()", "stmtlog must be loaded via shared_preload_libraries", None),
    ("stmtlog", "SELECT query_store_reset()", "stmtlog must be loaded via shared_preload_libraries", None),
    ("stmtlog", "SELECT * FROM query_store_stats()", "stmtlog must be loaded via shared_preload_libraries", None),
    ("connmux", "SELECT * FROM pool_status()", "connmux must be loaded via shared_preload_libraries", None),
    ("connmux", "SELECT pool_reset()", "connmux must be loaded via shared_preload_libraries", None),
    ("connmux", "SELECT * FROM pool_settings()", "connmux must be loaded via shared_preload_libraries", None),
    ("idlesleep", "SELECT * FROM scale_status()", "idlesleep shared memory not initialized", "Add idlesleep to shared_preload_libraries."),
    ("idlesleep", "SELECT scale_suspend()", "idlesleep shared memory not initialized", "Add idlesleep to shared_preload_libraries."),
    ("idlesleep", "SELECT scale_configure('1 hour', NULL)", "idlesleep shared memory not initialized", "Add idlesleep to shared_preload_libraries."),
]

# (extension, call, rows): what works without preloading
SERVED = [
    ("throttlekit", "SELECT session_set('s', 'k', '1'); SELECT session_get('s', 'k')", [(1,)]),
    # an empty database: nothing to advise
    ("stmtlog", "SELECT * FROM index_advisor_recommend()", []),
    ("stmtlog", "SELECT * FROM index_advisor_unused_indexes()", []),
    ("stmtlog", "SELECT * FROM autovacuum_suggestions()", []),
    ("idlesleep", "SELECT total >= 1 FROM scale_activity()", [(True,)]),
    # the built-in initial values: nothing is audited
    ("trailwatch", "SELECT * FROM audit_log_status()", [(False, "", "csv", "", "", True, False)]),
]

EXTENSIONS = sorted({e for e, *_ in REFUSED + SERVED})


@pytest.fixture(scope="module")
def cluster():
    c = pgcluster.Cluster().init().start()
    have = {r[0] for r in c.sql("SELECT name FROM pg_available_extensions")}
    c.exts = [e for e in EXTENSIONS if e in have]
    for e in c.exts:
        c.sql(f"CREATE DATABASE {e}")
        c.sql(f"CREATE EXTENSION {e}", dbname=e)
    yield c
    c.destroy()


def test_calls_needing_shared_memory_name_the_setting(cluster):
    calls = [r for r in REFUSED if r[0] in cluster.exts]
    assert calls, "none of these extensions is staged"
    wrong = []
    for ext, call, message, hint in calls:
        conn = cluster.connect(dbname=ext)
        try:
            with conn.cursor() as cur:
                cur.execute(call)
            wrong.append((call, "answered"))
        except psycopg2.Error as e:
            got = (e.pgcode, e.diag.message_primary, e.diag.message_hint)
            if got != ("55000", message, hint):
                wrong.append((call, got))
        finally:
            conn.close()
    assert wrong == []
    assert all("shared_preload_libraries" in (message + (hint or "")) for _, _, message, hint in calls)


def test_calls_needing_no_shared_memory_answer(cluster):
    calls = [r for r in SERVED if r[0] in cluster.exts]
    assert calls, "none of these extensions is staged"
    got = [(call, cluster.sql(call, dbname=ext)) for ext, call, _ in calls]
    assert got == [(call, rows) for _, call, rows in calls]
