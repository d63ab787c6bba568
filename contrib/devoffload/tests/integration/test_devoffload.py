"""devoffload against scipy and numpy: batch distances against cdist, top-k
against a sort of the same distances, matrix products against numpy
float32."""
import numpy as np
import pytest
from scipy.spatial.distance import cdist


@pytest.fixture(scope="module")
def dev(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION norvane_types")
    c.sql("CREATE EXTENSION devoffload")
    yield c
    c.destroy()


def vec(v):
    return "[" + ",".join(repr(float(x)) for x in v) + "]"


def vec_array(rows):
    return "{" + ",".join('"' + vec(r) + '"' for r in rows) + "}"


@pytest.mark.parametrize("dim,n", [(1, 5), (3, 40), (64, 200)])
def test_distances_match_cdist(dev, dim, n):
    rng = np.random.default_rng(dim * n)
    q = rng.normal(size=dim).astype(np.float32)
    cands = rng.normal(size=(n, dim)).astype(np.float32)
    cands[0] = q          # the query itself
    cands[1] = 0          # a zero vector: cosine distance 1
    ((l2, cos),) = dev.sql("SELECT devoffload_batch_l2(%s::vector, %s::vector[]), "
                           "devoffload_batch_cosine(%s::vector, %s::vector[])",
                           (vec(q), vec_array(cands), vec(q), vec_array(cands)))
    q64, c64 = q.astype(np.float64)[None, :], cands.astype(np.float64)
    np.testing.assert_allclose(l2, cdist(q64, c64, "euclidean")[0], rtol=1e-6, atol=1e-6)
    want = cdist(q64, c64, "cosine")[0]
    want[1] = 1.0         # scipy leaves 0/0 as NaN
    np.testing.assert_allclose(cos, want, rtol=1e-5, atol=1e-6)


def test_topk_is_the_nearest_in_order(dev):
    rng = np.random.default_rng(5)
    q = rng.normal(size=8).astype(np.float32)
    cands = rng.normal(size=(50, 8)).astype(np.float32)
    rows = dev.sql("SELECT idx, distance FROM devoffload_topk(%s::vector, %s::vector[], 7)",
                   (vec(q), vec_array(cands)))
    d = cdist(q.astype(np.float64)[None, :], cands.astype(np.float64))[0]
    assert [r[0] for r in rows] == list(np.argsort(d, kind="stable")[:7])
    np.testing.assert_allclose([r[1] for r in rows], np.sort(d)[:7], rtol=1e-6)


@pytest.mark.parametrize("m,p,n", [(1, 1, 1), (2, 3, 2), (17, 33, 9), (64, 64, 64)])
def test_matmul_matches_numpy_float32(dev, m, p, n):
    rng = np.random.default_rng(m + p + n)
    a = rng.normal(size=(m, p)).astype(np.float32)
    b = rng.normal(size=(p, n)).astype(np.float32)
    ((got,),) = dev.sql("SELECT devoffload_matmul(%s::float4[], %s::float4[])", (a.tolist(), b.tolist()))
    got = np.array(got, dtype=np.float32)
    assert got.shape == (m, n)
    np.testing.assert_allclose(got, a @ b, rtol=1e-4, atol=1e-4 * np.sqrt(p))


# Inputs large enough that the work reaches the interface in several blocks
# (a few million multiply-adds each), generated in the server: element j of
# row i is sin(1000 i + j) as float4.
def server_rows(n, dim):
    return (f"(SELECT array_agg(('[' || array_to_string(ARRAY(SELECT sin(i * 1000 + j)"
            f" FROM generate_series(1, {dim}) j), ',') || ']')::vector ORDER BY i)"
            f" FROM generate_series(1, {n}) i)")


def server_matrix(m, p, shift):
    return (f"(SELECT array_agg(ARRAY(SELECT sin(i * 1000 + j + {shift})::float4"
            f" FROM generate_series(1, {p}) j) ORDER BY i) FROM generate_series(1, {m}) i)")


def local_rows(n, dim, shift=0):
    i = np.arange(1, n + 1, dtype=np.float64)[:, None]
    j = np.arange(1, dim + 1, dtype=np.float64)[None, :]
    return np.sin(i * 1000 + j + shift).astype(np.float32)


def test_blocked_work_gives_the_same_answers(dev):
    n, dim = 2100, 4096
    dev.sql(f"CREATE TABLE blocked_cands AS SELECT {server_rows(n, dim)} v")
    cands = local_rows(n, dim).astype(np.float64)
    q = cands[17]
    ((l2, cos),) = dev.sql("SELECT devoffload_batch_l2(v[18], v), devoffload_batch_cosine(v[18], v) "
                           "FROM blocked_cands")
    d = cdist(q[None, :], cands)[0]
    np.testing.assert_allclose(l2, d, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(cos, cdist(q[None, :], cands, "cosine")[0], rtol=1e-4, atol=1e-5)
    for k in (5, 1500, n + 1):
        rows = dev.sql(f"SELECT t.idx, t.distance FROM blocked_cands, devoffload_topk(v[18], v, {k}) t")
        want = np.argsort(d, kind="stable")[:k]
        assert [r[0] for r in rows] == list(want), k
        np.testing.assert_allclose([r[1] for r in rows], d[want], rtol=1e-5, atol=1e-5)
    m, p, cols = 11, 1024, 1024
    ((got,),) = dev.sql(f"SELECT devoffload_matmul({server_matrix(m, p, 0)}, {server_matrix(p, cols, 7)})")
    want = local_rows(m, p) @ local_rows(p, cols, 7)
    np.testing.assert_allclose(np.array(got, dtype=np.float32), want, rtol=1e-3, atol=1e-3)
