"""Search recall against numpy brute force, vectors that read back exactly
through text, binary COPY and pg_dump (search structure included), and
nearspace living beside the `vector` stand-in of norvane_types."""
import io
import os
import struct
import subprocess

import numpy as np
import pgcluster
import pytest

from pgcluster import query as q


def vec_text(row):
    return "[" + ",".join(repr(float(x)) for x in row) + "]"


@pytest.fixture(scope="module")
def data(conn):
    rng = np.random.default_rng(4)
    centers = rng.normal(0, 10, size=(40, 16))
    pts = (centers[rng.integers(0, 40, 4000)] + rng.normal(0, 1, size=(4000, 16))).astype(np.float32)
    with conn.cursor() as cur:
        cur.execute("CREATE TABLE pts (id int, v nearspace_vector)")
        buf = io.StringIO("".join(f"{i}\t{vec_text(p)}\n" for i, p in enumerate(pts)))
        cur.copy_expert("COPY pts FROM STDIN", buf)
        for metric in ("l2", "cosine", "ip"):
            cur.execute("INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, "
                        "id_column, distance_metric, n_probes) VALUES (%s, 40, 16, 'pts', 'v', 'id', %s, 4)",
                        (f"pts_{metric}", metric))
            cur.execute("SELECT vector_index_rebuild(%s)", (f"pts_{metric}",))
    queries = pts[rng.integers(0, 4000, 30)] + rng.normal(0, 1, size=(30, 16)).astype(np.float32)
    return pts, queries


def brute(pts, qv, metric):
    p, v = pts.astype(np.float64), qv.astype(np.float64)
    if metric == "l2":
        d = np.sqrt(((p - v) ** 2).sum(axis=1))
    elif metric == "cosine":
        d = 1 - p @ v / (np.linalg.norm(p, axis=1) * np.linalg.norm(v))
    else:
        d = -(p @ v)
    return d


@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
def test_recall_against_brute_force(conn, data, metric):
    pts, queries = data
    hits = total = 0
    for qv in queries:
        d = brute(pts, qv, metric)
        exact = set(np.argsort(d, kind="stable")[:10])
        got = q(conn, "SELECT entry_id, distance FROM vector_index_search(%s, %s, 10)",
                (f"pts_{metric}", vec_text(qv)))
        hits += len(exact & {int(i) for i, _ in got})
        total += 10
        # probing every list is exact search
        full = q(conn, "SELECT entry_id, distance FROM vector_index_search(%s, %s, 10, 40)",
                 (f"pts_{metric}", vec_text(qv)))
        assert [dist for _, dist in full] == sorted(dist for _, dist in full)
        assert np.allclose([dist for _, dist in full], np.sort(d)[:10], rtol=1e-9, atol=1e-9)
    assert hits / total >= 0.9, hits / total


def test_vectors_read_back_exactly(cluster, conn, data, tmp_path):
    rng = np.random.default_rng(8)
    raw = rng.integers(0, 2 ** 32, size=(50, 8), dtype=np.uint64).astype(np.uint32).view(np.float32)
    raw = np.where(np.isfinite(raw), raw, np.float32(1.5))
    raw[0, :3] = [np.float32(0.1), np.float32(3.14159265), np.float32(1e-45)]
    q(conn, "CREATE TABLE rt (id int, v nearspace_vector)")
    with conn.cursor() as cur:
        for i, row in enumerate(raw):
            cur.execute("INSERT INTO rt VALUES (%s, %s)", (i, vec_text(row)))
    want = q(conn, "SELECT id, nearspace_vector_send(v) FROM rt ORDER BY id")
    # values read back from their text are the same float4s numpy holds
    got = q(conn, "SELECT v::text FROM rt ORDER BY id")
    for (txt,), row in zip(got, raw):
        assert np.array_equal(np.array([float(x) for x in txt[1:-1].split(",")], dtype=np.float32), row)
    assert q(conn, "SELECT count(*) FROM rt WHERE nearspace_vector_send(v::text::nearspace_vector) "
                   "<> nearspace_vector_send(v)") == [(0,)]
    q(conn, "CREATE TABLE rt_bin (LIKE rt)")
    buf = io.BytesIO()
    with conn.cursor() as cur:
        cur.copy_expert("COPY rt TO STDOUT (FORMAT binary)", buf)
        buf.seek(0)
        cur.copy_expert("COPY rt_bin FROM STDIN (FORMAT binary)", buf)
    assert q(conn, "SELECT id, nearspace_vector_send(v) FROM rt_bin ORDER BY id") == want
    # the whole database, search structure included, through pg_dump and pg_restore
    before = q(conn, "SELECT * FROM vector_index_search('pts_l2', %s, 10)", (vec_text(data[1][0]),))
    bindir = pgcluster.pg_config("--bindir")
    dump = tmp_path / "n.dump"
    subprocess.run([os.path.join(bindir, "pg_dump"), "-Fc", "-f", str(dump), cluster.dsn()],
                   check=True, capture_output=True)
    q(conn, "CREATE DATABASE restored")
    r = subprocess.run([os.path.join(bindir, "pg_restore"), "-d", cluster.dsn("restored"), str(dump)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    c2 = cluster.connect("restored")
    assert q(c2, "SELECT id, nearspace_vector_send(v) FROM rt ORDER BY id") == want
    assert q(c2, "SELECT * FROM vector_index_search('pts_l2', %s, 10)", (vec_text(data[1][0]),)) == before
    c2.close()


def test_binary_input_checks_the_length(cluster):
    import psycopg2
    c = cluster.connect()
    q(c, "CREATE TABLE IF NOT EXISTS vin (v nearspace_vector)")
    payload = struct.pack(">h", 3) + struct.pack(">ff", 1, 2)
    data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
        + payload + struct.pack(">h", -1)
    with pytest.raises(psycopg2.Error) as err, c.cursor() as cur:
        cur.copy_expert("COPY vin FROM STDIN (FORMAT binary)", io.BytesIO(data))
    assert err.value.pgcode == "22P03"
    c.close()


@pytest.mark.parametrize("first", ["nearspace", "norvane_types"])
def test_beside_the_vector_stand_in(stage, first):
    """Both libraries export vector_in, vector_out and vector_dims; each
    type must be served by its own library whichever is created and loaded
    first."""
    c = pgcluster.Cluster(stage).init().start()
    try:
        second = "nearspace" if first == "norvane_types" else "norvane_types"
        c.sql(f"CREATE EXTENSION {first}; CREATE EXTENSION {second}")
        conn = c.connect()
        # load the libraries in the order under test
        if first == "nearspace":
            q(conn, "SELECT vector_dims('[1]'::nearspace_vector)")
        else:
            q(conn, "SELECT vector_dims('[1]'::vector)")
        row = q(conn, """SELECT vector_dims('[1,2,3]'::nearspace_vector), vector_dims('[1,2]'::vector),
                                '[1 2,,3]'::nearspace_vector::text, pg_input_is_valid('[1 2,,3]', 'vector'),
                                '[0.1, 3.14159265]'::vector::text, '[0.1, 3.14159265]'::nearspace_vector::text,
                                pg_input_is_valid('[nan]', 'vector'), '[nan]'::nearspace_vector::text,
                                pg_input_is_valid('1,2', 'vector'), pg_input_is_valid('[1,a]', 'nearspace_vector')""")
        assert row == [(3, 2, "[1,2,3]", False, "[0.1,3.1415927]", "[0.1,3.1415927]", False, "[NaN]",
                        False, False)]
        # nearspace trains from a column of the stand-in type through its own parser
        q(conn, "CREATE TABLE sv (id int, v vector(2))")
        q(conn, "INSERT INTO sv SELECT i, ('[' || i || ',0]')::vector FROM generate_series(1, 20) i")
        q(conn, "INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, id_column) "
                "VALUES ('sv', 4, 2, 'sv', 'v', 'id')")
        q(conn, "SELECT vector_index_rebuild('sv')")
        assert q(conn, "SELECT entry_id FROM vector_index_search('sv', '[7.2, 0]', 2, 4)") == [("7",), ("8",)]
        conn.close()
    finally:
        c.destroy()


def test_source_table_by_qualified_name(conn):
    """source_table is first one identifier (a table whose own name holds a
    dot wins), else a schema-qualified name read as regclass input reads it;
    no text changes the statement that reads it."""
    with conn.cursor() as cur:
        cur.execute("""CREATE SCHEMA vs; CREATE SCHEMA "Odd S";
                       CREATE TABLE vs.items (id int, v nearspace_vector);
                       INSERT INTO vs.items VALUES (1, '[0,0]'), (2, '[5,5]');
                       CREATE TABLE "Odd S"."It.ems" (id int, v nearspace_vector);
                       INSERT INTO "Odd S"."It.ems" VALUES (3, '[0,0]');
                       CREATE TABLE "vs.twin" (id int, v nearspace_vector);
                       INSERT INTO "vs.twin" VALUES (4, '[0,0]');
                       CREATE TABLE vs.twin (id int, v nearspace_vector);
                       INSERT INTO vs.twin VALUES (5, '[0,0]')""")
    conn.commit()
    cases = [  # (source_table, entries after training, SQLSTATE)
        ("vs.items", ["1", "2"], None),
        ("VS.Items", ["1", "2"], None),
        ('"Odd S"."It.ems"', ["3"], None),
        ("vs.twin", ["4"], None),
        ('"vs"."twin"', ["5"], None),
        ("nosuch.items", None, "42P01"),
        ("vs.items; DROP TABLE vs.twin", None, "42P01"),
        ("a.b.c.d", None, "42601"),
    ]
    for n, (source, entries, code) in enumerate(cases):
        name = f"qual{n}"
        q(conn, "INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, "
                "id_column) VALUES (%s, 2, 2, %s, 'v', 'id')", (name, source))
        conn.commit()
        if code:
            with pytest.raises(Exception) as e:
                q(conn, "SELECT vector_index_rebuild(%s)", (name,))
            conn.rollback()
            assert e.value.pgcode == code, source
            continue
        q(conn, "SELECT vector_index_rebuild(%s)", (name,))
        conn.commit()
        got = q(conn, "SELECT entry_id FROM nearspace_entries WHERE index_name = %s ORDER BY entry_id", (name,))
        assert [r[0] for r in got] == entries, source
    assert q(conn, "SELECT count(*) FROM vs.twin") == [(1,)]


# statements that meet vectors of different dimensions: every one 2202E
MISMATCHED = [
    ("l2 distance", "SELECT vector_l2_distance('[1,2]', '[1,2,3]')"),
    ("cosine distance", "SELECT vector_cosine_distance('[1,2]', '[1,2,3]')"),
    ("inner product", "SELECT vector_neg_dot_product('[1,2,3]', '[1,2]')"),
    ("training", "SELECT vector_index_rebuild('mixed')"),
]


def test_dimension_mismatch_is_2202E(cluster):
    import psycopg2
    c = cluster.connect()
    q(c, "CREATE TABLE mixed_items (id int, v nearspace_vector)")
    q(c, "INSERT INTO mixed_items VALUES (1, '[1,2]'), (2, '[1,2,3]')")
    q(c, "INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, "
         "id_column) VALUES ('mixed', 2, 2, 'mixed_items', 'v', 'id')")
    c.commit()
    for what, stmt in MISMATCHED:
        with pytest.raises(psycopg2.Error) as err, c.cursor() as cur:
            cur.execute(stmt)
        assert err.value.pgcode == "2202E", what
        c.rollback()
    c.close()


@pytest.mark.parametrize("k", [1, 7, 300, 301, 5000])
def test_ties_keep_found_order_at_every_k(conn, k):
    """The k nearest, ties in the order the list holds them, whatever k is
    (up to and past the list's size)."""
    rng = np.random.default_rng(k)
    vals = rng.integers(0, 12, 301)
    name = f"ties_{k}"
    with conn.cursor() as cur:
        cur.execute("INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, "
                    "id_column, trained) VALUES (%s, 1, 1, 'unused', 'v', 'id', true)", (name,))
        cur.execute("INSERT INTO nearspace_centroids VALUES (%s, 0, '[0]')", (name,))
        cur.execute("INSERT INTO nearspace_entries SELECT %s, 0, o::text, ('[' || x || ']')::nearspace_vector "
                    "FROM unnest(%s::int[]) WITH ORDINALITY AS t(x, o)", (name, [int(v) for v in vals]))
    got = q(conn, "SELECT entry_id::int, distance FROM vector_index_search(%s, '[5]', %s)", (name, k))
    # a list is read in its rows' physical order (whatever the plan)
    found = [r[0] for r in q(conn, "SELECT entry_id::int FROM nearspace_entries WHERE index_name = %s "
                                   "ORDER BY ctid", (name,))]
    d = [abs(int(vals[i - 1]) - 5) for i in found]
    order = np.argsort(d, kind="stable")[:k]
    assert got == [(found[i], float(d[i])) for i in order]
