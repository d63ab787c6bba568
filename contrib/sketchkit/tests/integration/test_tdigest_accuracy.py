"""t-digest quantiles over millions of values against numpy's percentiles,
at several compressions: a digest never grows past its capacity, however
many values go in, and its rank error stays within the usual bounds."""
import numpy as np
import pytest

from pgcluster import query as q

N = 2_000_000
# a skewed, repeatable sample both sides can compute: a Weyl sequence pushed
# through an exponential
GEN = "-ln(1 - ((i * 2654435761::bigint) % 4294967296)::float8 / 4294967296.0)"


@pytest.fixture(scope="module")
def sample():
    i = np.arange(1, N + 1, dtype=np.int64)
    u = ((i * 2654435761) % 4294967296) / 4294967296.0
    return np.sort(-np.log1p(-u))


QUANTILES = [0.01, 0.25, 0.5, 0.9, 0.99, 0.999]

# Per compression: the rank error allowed at each quantile (where the
# estimate falls in the exact order, minus the quantile asked for), and the
# median's error relative to the exact median. Measured over 48 samples of
# this generator (other starting points of the sequence, so other orders of
# arrival), each bound is about twice the worst seen: a digest loses most
# near the middle, where its centroids are widest, and little in the tails.
TOLERANCE = {
    5: ({0.01: 0.06, 0.25: 0.2, 0.5: 0.28, 0.9: 0.16, 0.99: 0.03, 0.999: 0.006}, 0.7),
    20: ({0.01: 0.004, 0.25: 0.045, 0.5: 0.075, 0.9: 0.036, 0.99: 0.004, 0.999: 0.0004}, 0.21),
    100: ({0.01: 0.0007, 0.25: 0.014, 0.5: 0.01, 0.9: 0.006, 0.99: 0.0007, 0.999: 0.0001}, 0.03),
    500: ({0.01: 0.00015, 0.25: 0.003, 0.5: 0.0027, 0.9: 0.0012, 0.99: 0.00015, 0.999: 0.00003},
          0.008),
}


@pytest.mark.parametrize("compression", sorted(TOLERANCE))
def test_percentiles_against_numpy(conn, sample, compression):
    cols = ", ".join(f"approx_percentile(x, {p}, {compression})" for p in QUANTILES)
    got = q(conn, f"SELECT {cols} FROM (SELECT {GEN} AS x FROM generate_series(1, {N}) i) s")[0]
    rank_bound, median_bound = TOLERANCE[compression]
    ranks = {p: np.searchsorted(sample, est) / N for p, est in zip(QUANTILES, got)}
    assert {p: r for p, r in ranks.items() if abs(r - p) > rank_bound[p]} == {}, got
    exact = np.percentile(sample, 50)
    assert abs(got[QUANTILES.index(0.5)] - exact) / exact <= median_bound, (got, exact)


def test_capacity_holds_under_heavy_merges(conn):
    # merging digests of large total weight keeps within ceil(10 * compression)
    for comp in (1, 1.5, 20):
        cap = int(np.ceil(10 * comp))
        cents = ",".join(f"{k / 7.0!r} 1000000" for k in range(cap))
        d = f"tdigest(compression={comp}, centroids={cap}, total_weight={cap * 1000000}, min=0, max={cap})"
        (txt, med) = q(conn, "SELECT m::text, tdigest_quantile(m, 0.5) FROM "
                             "(SELECT tdigest_merge(%s::tdigest, %s::tdigest) m) z",
                       (d + ":" + cents, d + ":" + cents))[0]
        n = int(txt.split("centroids=")[1].split(",")[0])
        assert 1 <= n <= cap
        assert 0 <= med <= cap / 7.0


def test_tiny_digest_keeps_every_value(conn):
    # capacity 1: values fold into the single centroid instead of being lost
    (mean, txt) = q(conn, "SELECT approx_percentile(x, 0.5, 0.05), "
                          "(SELECT tdigest_add(tdigest_add(tdigest_create(0.05), 1), 3)::text) "
                          "FROM generate_series(1, 1000) x")[0]
    assert 1 <= mean <= 1000
    assert txt.endswith(":2 2")
