"""The bytes of Bloom filters and count-min sketches, bit for bit, against a
Python port of the server's seeded hash; the text and binary forms of every
sketch type read back to the same value; a table of sketches survives
pg_dump and pg_restore."""
import io
import math
import os
import struct
import subprocess

import pytest

from pgcluster import query as q
from hashport import hash_bytes_extended

ITEMS = ["", "a", "ab", "abc", "abcd", "héllo", "x" * 11, "y" * 12, "z" * 13,
         "the quick brown fox jumps over the lazy dog"] + [f"item-{i}" for i in range(40)]


def python_bloom(items, n, p):
    m = max(1, math.ceil(-n * math.log(p) / 0.4804530139182014))
    k = min(30, max(1, int(math.floor(m / n * 0.6931471805599453 + 0.5))))
    bits = bytearray((m + 7) // 8)
    for it in items:
        raw = it.encode()
        for i in range(k):
            pos = hash_bytes_extended(raw, i) % m
            bits[pos // 8] |= 1 << (pos % 8)
    return m, k, bytes(bits)


def python_cms(items, width, depth):
    counters = [0] * (width * depth)
    for it in items:
        raw = it.encode()
        for r in range(depth):
            h = hash_bytes_extended(raw, r ^ 0xA5A5A5A5A5A5A5A5)
            col = ((h & 0xFFFFFFFF) ^ (h >> 32)) % width
            counters[r * width + col] += 1
    return counters


@pytest.mark.parametrize("n,p", [(50, 0.01), (7, 0.3), (1000, 0.001)])
def test_bloom_bits_match_the_hash_port(conn, n, p):
    (raw,) = q(conn, "SELECT bloom_send(bloom_agg(v, %s, %s)) FROM unnest(%s::text[]) v",
               (n, p, ITEMS))[0]
    raw = bytes(raw)
    m, k, added = struct.unpack(">III", raw[:12])
    pm, pk, pbits = python_bloom(ITEMS, n, p)
    assert (m, k, added) == (pm, pk, len(ITEMS))
    assert raw[12:] == pbits
    # the text form carries the same bits
    (txt,) = q(conn, "SELECT bloom_agg(v, %s, %s)::text FROM unnest(%s::text[]) v", (n, p, ITEMS))[0]
    import base64
    assert base64.b64decode(txt.split(":", 1)[1]) == pbits


@pytest.mark.parametrize("width,depth", [(1, 1), (17, 3), (1000, 5)])
def test_cms_counters_match_the_hash_port(conn, width, depth):
    items = ITEMS + ITEMS[:7] * 3
    (raw,) = q(conn, """
        WITH RECURSIVE s(i, c) AS (
            SELECT 0, cms_create(%s, %s)
            UNION ALL SELECT i + 1, cms_add(c, (%s::text[])[i + 1]) FROM s
             WHERE i < cardinality(%s::text[]))
        SELECT cms_send(c) FROM s ORDER BY i DESC LIMIT 1""", (width, depth, items, items))[0]
    raw = bytes(raw)
    w, d = struct.unpack(">II", raw[:8])
    assert (w, d) == (width, depth)
    got = list(struct.unpack(f">{w * d}I", raw[8:]))
    assert got == python_cms(items, width, depth)


def test_cms_estimates_bound_exact_counts(conn):
    # estimates never fall below the true count, and exceed it by more than
    # e/width of the total for at most a small share of the items
    rows = q(conn, """
        WITH RECURSIVE data AS (
            SELECT i, (floor(power(((i * 2654435761::bigint) % 4294967296) / 4294967296.0, 3)
                             * 400))::int::text AS v
              FROM generate_series(1, 5000) i),
        s(i, c) AS (SELECT 0, cms_create(500, 4)
                    UNION ALL
                    SELECT s.i + 1, cms_add(s.c, data.v) FROM s JOIN data ON data.i = s.i + 1)
        SELECT d.v, d.n, cms_estimate((SELECT c FROM s WHERE i = 5000), d.v)
          FROM (SELECT v, count(*) AS n FROM data GROUP BY v) d""")
    assert len(rows) > 100
    slack = math.e / 500 * 5000
    assert all(est >= n for _, n, est in rows)
    over = sum(1 for _, n, est in rows if est - n > slack)
    assert over <= 0.05 * len(rows)


def test_distinct_count_error_against_exact_counts(conn):
    for n in (10, 5000, 200000):
        (est, exact) = q(conn, """SELECT approx_count_distinct(x %% %s), count(DISTINCT x %% %s)
                                    FROM generate_series(1, %s) x""", (n, n, 2 * n))[0]
        assert exact == n
        assert abs(est - exact) <= max(2, 0.03 * exact)


def sketch_table(conn, name):
    q(conn, f"DROP TABLE IF EXISTS {name}")
    q(conn, f"""CREATE TABLE {name} AS
        SELECT 1 AS id,
               cms_add(cms_add(cms_create(64, 3), 'a'), 'b') AS c,
               (SELECT bloom_agg(v::text, 100, 0.01) FROM generate_series(1, 50) v) AS b,
               tdigest_add(tdigest_add(tdigest_create(0.3), 1.0000000000000002), -1e-300) AS t,
               (SELECT approx_topk_agg(v % 3, 2) FROM generate_series(1, 10) v) AS k
        UNION ALL
        SELECT 2, cms_create(1, 1), bloom_create(1, 0.5), tdigest_create(100), NULL""")
    # a digest that has compressed many times, with fractional means
    q(conn, f"""INSERT INTO {name}
        SELECT 3, NULL, NULL, tdigest_merge(d, d), NULL
          FROM (SELECT ('tdigest(compression=20, centroids=200, total_weight=2000, min=0, max=1):'
                        || string_agg((i / 199.0 / 3)::float8::text || ' 10', ',' ORDER BY i))::tdigest d
                  FROM generate_series(0, 199) i) z""")


def texts(conn, table):
    return q(conn, f"SELECT id, c::text, b::text, t::text, k FROM {table} ORDER BY id")


def test_text_and_binary_copy_round_trip(conn):
    sketch_table(conn, "sk_src")
    q(conn, "CREATE TABLE IF NOT EXISTS sk_txt (LIKE sk_src)")
    q(conn, "CREATE TABLE IF NOT EXISTS sk_bin (LIKE sk_src)")
    for fmt, dest in (("text", "sk_txt"), ("binary", "sk_bin")):
        buf = io.BytesIO()
        with conn.cursor() as cur:
            cur.copy_expert(f"COPY sk_src TO STDOUT (FORMAT {fmt})", buf)
            buf.seek(0)
            cur.copy_expert(f"COPY {dest} FROM STDIN (FORMAT {fmt})", buf)
        assert texts(conn, dest) == texts(conn, "sk_src")
    # read functions answer the same on the copies
    same = q(conn, """SELECT s.id, tdigest_quantile(s.t, 0.5) IS NOT DISTINCT FROM tdigest_quantile(c.t, 0.5),
                             bloom_contains(s.b, '7') IS NOT DISTINCT FROM bloom_contains(c.b, '7')
                        FROM sk_src s JOIN sk_bin c USING (id)""")
    assert all(a and b for _, a, b in same)
    (cent,) = q(conn, "SELECT t::text FROM sk_src WHERE id = 3")[0]
    assert int(cent.split("centroids=")[1].split(",")[0]) <= 200


@pytest.mark.parametrize("typ,bad", [
    ("cms", "cms(width=0, depth=1):"),
    ("cms", "cms(width=2, depth=1):AAAAAAAAAA=="),
    ("bloom_filter", "bloom_filter(bits=9, hash_functions=31, items_added=0):AAA="),
    ("bloom_filter", "bloom_filter(bits=9, hash_functions=3, items_added=0):AAQ="),
    ("tdigest", "tdigest(compression=1, centroids=11, total_weight=1, min=0, max=1):"),
    ("tdigest", "tdigest(compression=1, centroids=1, total_weight=NaN, min=0, max=1):0 1"),
    ("tdigest", "tdigest(compression=1, centroids=1, total_weight=1, min=0, max=1):0 1 junk"),
])
def test_malformed_text_forms_are_refused(conn, typ, bad):
    assert q(conn, "SELECT pg_input_is_valid(%s, %s)", (bad, typ)) == [(False,)]


def test_malformed_binary_forms_are_refused(cluster):
    import psycopg2
    cases = [("cms", struct.pack(">II", 2, 1) + b"\0" * 4),
             ("bloom_filter", struct.pack(">III", 9, 3, 0) + b"\0\x04"),
             ("tdigest", struct.pack(">dIddd", 1, 11, 1, 0, 1))]
    for typ, payload in cases:
        q(cluster.connect(), f"DROP TABLE IF EXISTS bad_{typ}; CREATE TABLE bad_{typ} (v {typ})")
        data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
            + payload + struct.pack(">h", -1)
        c = cluster.connect()
        with pytest.raises(psycopg2.Error) as err, c.cursor() as cur:
            cur.copy_expert(f"COPY bad_{typ} FROM STDIN (FORMAT binary)", io.BytesIO(data))
        assert err.value.pgcode == "22P03"
        c.close()


# (total_weight, min, max, centroids as (mean, weight)): digests no function builds
INCONSISTENT_DIGESTS = [
    (5, 0, 1, [(0, 1), (1, 1)]),                       # total unequal to the weights
    (1.5, 0, 1, [(0, 1), (1, 1)]),
    (2, 3, 1, [(0, 1), (1, 1)]),                       # min > max
    (2, 0, 1, [(float("nan"), 1), (1, 1)]),            # NaN mean
    (2, float("nan"), 1, [(0, 1), (1, 1)]),            # NaN min
    (1, float("inf"), float("-inf"), []),              # empty with weight
    (0, 0, 1, []),                                      # empty with bounds
]
CONSISTENT_DIGESTS = [
    (2, 0, 1, [(0, 1), (1, 1)]),
    (3, -1, 4, [(4, 1), (-1, 2)]),
    (0, float("inf"), float("-inf"), []),
    (0.30000000000000004, 0.5, 0.5, [(0.5, 0.1), (0.5, 0.2)]),
]


def digest_text(total, lo, hi, cents):
    f = lambda x: "NaN" if x != x else "Infinity" if x == float("inf") else "-Infinity" if x == float("-inf") \
        else repr(float(x))
    return (f"tdigest(compression=1, centroids={len(cents)}, total_weight={f(total)}, min={f(lo)}, max={f(hi)}):"
            + ",".join(f"{f(m)} {f(w)}" for m, w in cents))


def digest_binary(total, lo, hi, cents):
    return struct.pack(">dIddd", 1, len(cents), total, lo, hi) + b"".join(struct.pack(">dd", m, w) for m, w in cents)


def test_inconsistent_digests_are_refused_in_text_and_binary(cluster, conn):
    import psycopg2
    for case in INCONSISTENT_DIGESTS + CONSISTENT_DIGESTS:
        good = case in CONSISTENT_DIGESTS
        code = q(conn, "SELECT sql_error_code FROM pg_input_error_info(%s, 'tdigest')", (digest_text(*case),))
        assert code == [(None if good else "22P02",)], case
        payload = digest_binary(*case)
        data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
            + payload + struct.pack(">h", -1)
        c = cluster.connect()
        q(c, "CREATE TEMP TABLE td_in (v tdigest)")
        try:
            with c.cursor() as cur:
                cur.copy_expert("COPY td_in FROM STDIN (FORMAT binary)", io.BytesIO(data))
            assert good, case
            # what was accepted answers sensibly and reads back to itself
            assert q(c, "SELECT tdigest_quantile(v, 0.5) IS NULL OR tdigest_quantile(v, 0.5) "
                        "BETWEEN tdigest_quantile(v, 0) AND tdigest_quantile(v, 1), v::text::tdigest::text = v::text "
                        "FROM td_in") == [(True, True)]
        except psycopg2.Error as e:
            assert not good and e.pgcode == "22P03", (case, e)
        finally:
            c.close()


@pytest.mark.parametrize("a,b", [
    # weight x mean overflows while the weighted mean itself is finite
    ((2e10, -1.5e308, 1.5e308, [(-1.5e308, 1e10), (1.5e308, 1e10)]), (0, float("inf"), float("-inf"), [])),
    ((1e10, 1.5e308, 1.5e308, [(1.5e308, 1e10)]), (1e10, 1.7e308, 1.7e308, [(1.7e308, 1e10)])),
    ((1e300, -1e10, -1e10, [(-1e10, 1e300)]), (1e300, 1e10, 1e10, [(1e10, 1e300)])),
    # total weights whose sum passes the largest double
    ((1e308, 1, 1, [(1, 1e308)]), (1e308, 2, 2, [(2, 1e308)])),
])
def test_merges_at_the_limits_of_a_double_read_back(conn, a, b):
    import psycopg2
    try:
        (merged, again, q50, lo, hi) = q(conn, """SELECT m::text, m::text::tdigest::text, tdigest_quantile(m, 0.5),
                                                         tdigest_quantile(m, 0), tdigest_quantile(m, 1)
                                                    FROM (SELECT tdigest_merge(%s::tdigest, %s::tdigest) m) s""",
                                         (digest_text(*a), digest_text(*b)))[0]
    except psycopg2.Error as e:
        assert e.pgcode == "22003", e
        assert a[0] + b[0] == float("inf")
        return
    assert merged == again
    assert lo <= q50 <= hi


def test_dump_and_restore_keep_every_sketch(cluster, conn, tmp_path):
    sketch_table(conn, "sk_dump")
    before = texts(conn, "sk_dump")
    dump = tmp_path / "sk.dump"
    bindir = pgcluster_bindir()
    subprocess.run([os.path.join(bindir, "pg_dump"), "-Fc", "-t", "sk_dump", "-f", str(dump),
                    cluster.dsn()], check=True, capture_output=True)
    q(conn, "DROP DATABASE IF EXISTS restored")
    q(conn, "CREATE DATABASE restored")
    q(cluster.connect("restored"), "CREATE EXTENSION sketchkit")
    r = subprocess.run([os.path.join(bindir, "pg_restore"), "-d", cluster.dsn("restored"), str(dump)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    c2 = cluster.connect("restored")
    assert texts(c2, "sk_dump") == before
    c2.close()


def pgcluster_bindir():
    import pgcluster
    return pgcluster.pg_config("--bindir")
