"""stmtlog's query store counted against the statements the test ran itself
(EXPLAIN, parallel queries and errors included), and its advisors against
the server's own statistics and catalogs."""
import re

import psycopg2
import pytest
from pgcluster import Cluster


@pytest.fixture(scope="module")
def sl(stage):
    c = Cluster(stage, ("stmtlog",), {"max_parallel_workers_per_gather": 2,
                                      "max_parallel_workers": 4}).init().start()
    c.sql("CREATE EXTENSION stmtlog")
    c.sql("CREATE TABLE big AS SELECT g AS id, g % 7 AS k FROM generate_series(1, 20000) g")
    c.sql("ANALYZE big")
    yield c
    c.destroy()


def entries(c):
    return {r[1]: r for r in c.sql("SELECT * FROM query_store_entries()")}


def test_counts_match_the_runs_that_happened(sl):
    conn = sl.connect()
    cur = conn.cursor()
    q = "SELECT id FROM big WHERE id <= 5 /* three */"
    for _ in range(3):
        cur.execute(q)
    explain = "EXPLAIN SELECT id FROM big WHERE id <= 4 /* planned only */"
    cur.execute(explain)
    analyzed = "EXPLAIN (ANALYZE) SELECT id FROM big WHERE id <= 4 /* analyzed */"
    cur.execute(analyzed)
    failing = "SELECT 1 / (k - k) FROM big WHERE id = 1 /* fails */"
    for _ in range(2):
        with pytest.raises(psycopg2.Error):
            cur.execute(failing)
    # a parallel plan: the leader's run counts once, with all its rows
    cur.execute("SET parallel_setup_cost = 0")
    cur.execute("SET parallel_tuple_cost = 0")
    cur.execute("SET min_parallel_table_scan_size = 0")
    par = "SELECT id FROM big WHERE k = 3 /* parallel */"
    cur.execute("EXPLAIN (ANALYZE, FORMAT JSON) " + par)
    plan = cur.fetchone()[0][0]["Plan"]
    assert plan["Node Type"] == "Gather" and plan["Workers Launched"] > 0
    cur.execute(par)
    n_par = len(cur.fetchall())
    conn.close()

    e = entries(sl)
    assert e[q][2:] [:1] == (3,) and e[q][7] == 15
    assert explain not in e
    assert e[analyzed][2] == 1
    assert failing not in e
    assert e[par][2] == 1 and e[par][7] == n_par == 20000 // 7 + (1 if 20000 % 7 >= 3 else 0)
    assert e["EXPLAIN (ANALYZE, FORMAT JSON) " + par][2] == 1
    # every run was timed: times are measured, not a silent 0
    total, mean, mn, mx = e[q][3:7]
    assert None not in (total, mean, mn, mx)
    assert 0 <= mn <= mean <= mx and abs(total - 3 * mean) < 1e-6
    assert e[q][8] <= e[q][9]


def test_long_texts_cut_on_a_character_and_hashed_whole(sl):
    base = "SELECT '" + "é" * 600
    a, b = base + "a'", base + "b'"
    sl.sql(a)
    sl.sql(b)
    rows = [r for r in sl.sql("SELECT query_text, calls FROM query_store_entries()")
            if r[0].startswith("SELECT 'éé")]
    assert len(rows) == 2
    for text, calls in rows:
        assert calls == 1
        assert base.startswith(text)
        assert 1021 <= len(text.encode()) <= 1023


def test_statements_reaching_a_secret_are_kept_masked(sl):
    """A statement that sets a secret setting is kept as the log shows it,
    and keyed by that text: two secrets of the same statement are one entry,
    whose hash is no check for a guess at either."""
    texts = ["SELECT set_config('wirehall.jwt_secret', 'first-secret-0123456789abcdef', true)",
             "SELECT set_config('wirehall.jwt_secret', 'second-secret-0123456789abcdef', true)"]
    for t in texts:
        sl.sql(t)
    rows = sl.sql("SELECT query_text, calls FROM query_store_entries() "
                  "WHERE query_text LIKE 'SELECT set_config(%'")
    assert rows == [("SELECT set_config('********', '********', true)", 2)]
    stored = "\n".join(r[0] for r in sl.sql("SELECT query_text FROM query_store_entries()"))
    assert "first-secret" not in stored and "second-secret" not in stored


def test_stats_and_reset(sl):
    sl.sql("SELECT 1")
    n, cap = sl.sql("SELECT * FROM query_store_stats()")[0]
    assert n > 0 and cap == 5000
    sl.sql("SELECT query_store_reset()")
    n, cap = sl.sql("SELECT * FROM query_store_stats()")[0]
    # the reset call's own run ends after the reset and is its one entry
    assert (n, cap) == (1, 5000)
    assert sorted(r[0] for r in sl.sql("SELECT query_text FROM query_store_entries()")) == [
        "SELECT * FROM query_store_stats()", "SELECT query_store_reset()"]


def test_store_is_not_public(sl):
    sl.sql("CREATE ROLE plain_user LOGIN")
    sl.sql("CREATE ROLE stats_reader LOGIN IN ROLE pg_read_all_stats")
    for fn in ("query_store_entries()", "query_store_reset()", "query_store_stats()"):
        with pytest.raises(psycopg2.Error) as e:
            sl.sql(f"SELECT * FROM {fn}", user="plain_user")
        assert e.value.pgcode == "42501"
    assert sl.sql("SELECT capacity FROM query_store_stats()", user="stats_reader") == [(5000,)]
    sl.sql("SELECT count(*) FROM index_advisor_recommend()", user="plain_user")


def flush_stats(conn):
    cur = conn.cursor()
    cur.execute("SELECT pg_stat_force_next_flush()")


def test_advisors(sl):
    conn = sl.connect()
    cur = conn.cursor()
    cur.execute('CREATE TABLE "Orders" (id int PRIMARY KEY, "Cust" int, flag int) '
                "WITH (autovacuum_enabled = off)")
    cur.execute('INSERT INTO "Orders" SELECT g, g / 30, g % 2 FROM generate_series(1, 3000) g')
    cur.execute('CREATE INDEX orders_flag ON "Orders" (flag)')
    cur.execute('ANALYZE "Orders"')
    cur.execute("SET enable_indexscan = off")
    cur.execute("SET enable_bitmapscan = off")
    for i in range(101):
        cur.execute('SELECT count(*) FROM "Orders" WHERE "Cust" = %s', (i,))
    cur.execute("CREATE TABLE dead (a int) WITH (autovacuum_enabled = off)")
    cur.execute("INSERT INTO dead SELECT generate_series(1, 2000)")
    cur.execute("DELETE FROM dead")
    flush_stats(conn)
    conn.close()

    rec = sl.sql("SELECT * FROM index_advisor_recommend()")
    assert [r[:3] for r in rec] == [("public.Orders", "Cust", "btree")]
    m = re.fullmatch(r"seq_scan=(\d+) idx_scan=0 n_distinct=101.00 correlation=1.00", rec[0][3])
    assert m and int(m.group(1)) >= 101, rec[0][3]
    # the suggested statement is valid SQL naming the right table and column
    sl.sql(rec[0][4])
    assert sl.sql("""SELECT a.attname FROM pg_index i JOIN pg_attribute a
                     ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]
                     WHERE i.indrelid = '"Orders"'::regclass AND i.indexrelid NOT IN
                     ('"Orders_pkey"'::regclass, 'orders_flag'::regclass)""") == [("Cust",)]

    unused = sl.sql("SELECT * FROM index_advisor_unused_indexes()")
    size = sl.sql("SELECT pg_size_pretty(pg_relation_size('orders_flag'))")[0][0]
    assert ("public.orders_flag", "public.Orders", size, 0) in unused
    assert all(not r[0].endswith("_pkey") for r in unused)

    vac = sl.sql("SELECT * FROM autovacuum_suggestions() WHERE table_name = 'public.dead'")
    assert vac == [("public.dead", 2000, 0, 0.0, "never", "Monitor - dead tuple count is elevated")]
