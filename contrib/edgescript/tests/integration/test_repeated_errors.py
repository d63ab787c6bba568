"""Errors a caller can provoke again and again leave nothing behind: a
backend that keeps hitting them neither grows nor runs out of JavaScript
heap."""
import psycopg2
import pytest


def test_failing_query_parameter_holds_no_value(js):
    # Each parameter is a fresh string far larger than the heap allows in
    # total; one kept alive per failed conversion exhausts it long before
    # the loop ends.
    js.setting("edgescript.memory_limit", "4MB")
    r, err = js.run("""
        let failed = 0;
        for (let i = 0; i < 100; i++) {
            try { await db.query('SELECT $1::int', ['x'.repeat(200000) + i]); }
            catch (e) { if (String(e).includes('invalid input syntax')) failed++; else throw e; }
        }
        return failed;
    """, returns="int")
    assert (r, err) == (100, None)


def test_source_that_cannot_be_loaded_leaves_no_context(js_cluster):
    # A character valid in EUC_JP that has no UTF-8 equivalent: the source
    # is stored (bodies unchecked) but every call fails to load it.
    js_cluster.sql("CREATE DATABASE eucjp ENCODING 'EUC_JP' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
    conn = js_cluster.connect("eucjp")
    try:
        with conn.cursor() as cur:
            cur.execute("CREATE EXTENSION edgescript")
            cur.execute("SET check_function_bodies = off")
            cur.execute(r"""DO $$ BEGIN
                EXECUTE format('CREATE FUNCTION unloadable() RETURNS int LANGUAGE js AS %L',
                               'return 1 // ' || convert_from('\xa9a1'::bytea, 'EUC_JP'));
                END $$""")
            for _ in range(20):
                with pytest.raises(psycopg2.Error) as ei:
                    cur.execute("SELECT unloadable()")
                assert ei.value.pgcode == "22P05"
            cur.execute("SELECT count(*) FROM pg_backend_memory_contexts WHERE name = 'edgescript context'")
            assert cur.fetchone()[0] == 0
    finally:
        conn.close()
