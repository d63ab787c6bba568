"""Binary COPY carries vectors and tensors through their send and receive
functions: what one table writes another reads back equal, and a column's
declared dimension is enforced on the way in as it is for text."""
import io

import psycopg2
import pytest

VALUES = [
    ("vector", ["[1,2.5,-3]", "[0,-0,1e-7]", "[3.4e38,-3.4e38,1]", None]),
    ("vector", ["[]", "[42]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]"]),
    ("tensor", ["[[1,2],[3,4]]", "[[1e-7,3.4e38],[-0,7]]", "[[[1],[2]],[[3],[4]]]", "[5]", None]),
]


@pytest.fixture(scope="module")
def conn(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    try:
        c.sql("CREATE EXTENSION norvane_types")
        conn = c.connect()
        yield conn
        conn.close()
    finally:
        c.destroy()


def binary_copy(conn, src, dst):
    buf = io.BytesIO()
    with conn.cursor() as cur:
        cur.copy_expert(f"COPY {src} TO STDOUT (FORMAT binary)", buf)
        buf.seek(0)
        cur.copy_expert(f"COPY {dst} FROM STDIN (FORMAT binary)", buf)


@pytest.mark.parametrize("typ,values", VALUES, ids=["vector", "vector-dims", "tensor"])
def test_round_trip(conn, typ, values):
    with conn.cursor() as cur:
        cur.execute(f"DROP TABLE IF EXISTS src, dst; CREATE TABLE src (n int, v {typ}); "
                    f"CREATE TABLE dst (n int, v {typ})")
        for i, v in enumerate(values):
            cur.execute("INSERT INTO src VALUES (%s, %s)", (i, v))
    binary_copy(conn, "src", "dst")
    with conn.cursor() as cur:
        cur.execute("SELECT s.n, s.v::text, d.v::text, "
                    f"{typ}_send(s.v) IS NOT DISTINCT FROM {typ}_send(d.v) "
                    "FROM src s JOIN dst d USING (n) ORDER BY n")
        rows = cur.fetchall()
    assert len(rows) == len(values)
    assert all(r[1] == r[2] and r[3] for r in rows), rows


def test_declared_dimension_holds_for_binary_input(conn):
    with conn.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS src, dst; CREATE TABLE src (v vector); "
                    "CREATE TABLE dst (v vector(3))")
        cur.execute("INSERT INTO src VALUES ('[1,2]')")
    with pytest.raises(psycopg2.Error) as ei:
        binary_copy(conn, "src", "dst")
    assert ei.value.pgcode == "22000", ei.value.pgerror
    assert "expected 3 dimensions, not 2" in ei.value.pgerror
    with conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM dst")
        assert cur.fetchone()[0] == 0
