"""Two backends loading the same columnar table at once interleave their
row-number reservations; every committed row is read back once, rolled-back
rows never, and index lookups find each row under its own number."""
import threading


def test_interleaved_loads(cluster):
    cluster.sql("CREATE TABLE cl (src int, i int, pad text) USING columnar")
    cluster.sql("SELECT stripestore_set_options('cl', stripe_row_limit => 5000, chunk_group_row_limit => 500)")
    cluster.sql("CREATE INDEX ON cl (src, i)")
    conns = [cluster.connect(autocommit=False) for _ in range(3)]
    barrier = threading.Barrier(3)
    errors = []

    def load(n, conn):
        try:
            cur = conn.cursor()
            barrier.wait()
            for k in range(20):
                cur.execute("INSERT INTO cl SELECT %s, g, md5(g::text) FROM generate_series(%s, %s) g",
                            (n, k * 1000 + 1, (k + 1) * 1000))
            if n == 2:
                conn.rollback()
            else:
                conn.commit()
        except Exception as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=load, args=(n, c)) for n, c in enumerate(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in conns:
        c.close()
    assert not errors
    assert cluster.sql("SELECT src, count(*), count(DISTINCT i), sum(i) FROM cl GROUP BY src ORDER BY src") == \
        [(0, 20000, 20000, 20000 * 20001 // 2), (1, 20000, 20000, 20000 * 20001 // 2)]
    # stripes of the two loads interleave in row-number order without overlapping
    stripes = cluster.sql("SELECT first_row, row_count FROM stripestore_stripes('cl') ORDER BY first_row")
    for (a, n), (b, _) in zip(stripes, stripes[1:]):
        assert a + n <= b
    assert cluster.sql("SET enable_seqscan = off; SET stripestore.enable_custom_scan = off; "
                       "SELECT count(*) FROM cl WHERE src = 1 AND i BETWEEN 100 AND 199") == [(100,)]
    assert cluster.sql("SELECT count(*) FROM cl WHERE src = 2") == [(0,)]
