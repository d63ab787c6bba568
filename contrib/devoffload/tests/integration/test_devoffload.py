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
