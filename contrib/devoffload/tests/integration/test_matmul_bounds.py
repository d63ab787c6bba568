"""devoffload_matmul's product against the memory it takes, in a cluster
whose server runs under an address-space limit: operands of a few kilobytes
(a column times a row) ask for a product of hundreds of megabytes, which is
built in about its own size up to the largest product allowed, and refused
with 54000 beyond it."""
import psycopg2
import pytest

from memlimit import limited_cluster

# a product holds at most this many float4 elements
MAX_ELEMS = ((1 << 30) - 1) // 8
SIDE = 11585                    # SIDE * SIDE <= MAX_ELEMS < (SIDE + 1) ** 2

# the operands come from a subquery the planner keeps, so the product is
# computed once at run time rather than folded into a constant copy
OUTER = """SELECT array_dims(r), r[1][1], r[{m}][{n}]
             FROM (SELECT devoffload_matmul(a, b) r
                     FROM (SELECT array_fill(1.5::float4, ARRAY[{m}, 1]) a,
                                  array_fill(2::float4, ARRAY[1, {n}]) b OFFSET 0) o
                   OFFSET 0) x"""

# (id, rows of a, columns of b, expected SQLSTATE or None for a result)
CASES = [
    ("largest square product", SIDE, SIDE, None),
    ("one row past the largest", SIDE + 1, SIDE, "54000"),
    ("both sides past the largest", SIDE + 1, SIDE + 1, "54000"),
    ("sides of a 32-bit overflow", 65536, 65536, "54000"),
]


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "norvane_types", conf={"shared_buffers": "16MB"})
    c.sql("CREATE EXTENSION devoffload")
    yield c
    c.destroy()


@pytest.mark.parametrize("m,n,code", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_product_size(limited, m, n, code):
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            if code is None:
                cur.execute(OUTER.format(m=m, n=n))
                assert cur.fetchone() == (f"[1:{m}][1:{n}]", 3.0, 3.0)
            else:
                with pytest.raises(psycopg2.Error) as e:
                    cur.execute(OUTER.format(m=m, n=n))
                assert e.value.pgcode == code, e.value
                assert e.value.diag.message_detail == f"A product may hold at most {MAX_ELEMS} elements."
    finally:
        conn.close()
