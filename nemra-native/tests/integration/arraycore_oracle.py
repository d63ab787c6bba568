"""Run as a script in a fresh interpreter (so that the kernel choice made
at import can differ): computes with nemra._arraycore and compares every
result bit for bit with numpy, emulating the module's summation and matrix
product order where numpy's own order differs. Prints "ok <kernels>"."""
import sys

import numpy as np

from nemra import _arraycore as ac


def bits(values):
    a = np.asarray(values, dtype=np.float64)
    return np.where(np.isnan(a), np.uint64(0x7FF8000000000000), a.view(np.uint64))


def same(got, want, what):
    if got.shape != want.shape or not np.array_equal(bits(got), bits(want)):
        sys.exit(f"{what}: {got!r} != {want!r}")


def lane_sum(xs):
    lanes = [0.0, 0.0, 0.0, 0.0]
    n4 = len(xs) // 4 * 4
    for i in range(0, n4, 4):
        for j in range(4):
            lanes[j] += xs[i + j]
    total = lanes[0] + lanes[1] + lanes[2] + lanes[3]
    for x in xs[n4:]:
        total += x
    return total


def ordered_matmul(a, b):
    m, k = a.shape
    n = b.shape[1]
    p = [[0.0] * n for _ in range(m)]
    for i in range(m):
        row = p[i]
        for x in range(k):
            av = float(a[i, x])
            brow = b[x].tolist()
            for e in range(n):
                row[e] = row[e] + av * brow[e]
    return np.array(p).reshape(m, n)


def tensor(a):
    return ac.Tensor(a.ravel().tolist(), shape=list(a.shape))


def arr(t):
    return np.array(t.tolist(), dtype=np.float64).reshape(t.shape)


rng = np.random.default_rng(20240613)
specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -1e308, 1e-310])
for n in (0, 1, 3, 4, 5, 8, 17, 1001):
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-12, 12, n)
    y = rng.standard_normal(n) * 10.0 ** rng.integers(-12, 12, n)
    if n >= len(specials) + 3:
        x[: len(specials)] = specials
        y[3: 3 + len(specials)] = specials
    tx, ty = tensor(x), tensor(y)
    with np.errstate(all="ignore"):
        for name, got, want in [
            ("add", tx + ty, x + y), ("sub", tx - ty, x - y), ("mul", tx * ty, x * y),
            ("div", tx / ty, x / y), ("neg", -tx, -x),
            ("t+s", tx + 2.5, x + 2.5), ("s+t", 3 + tx, 3 + x), ("t-s", tx - 0.1, x + (-0.1)),
            ("s-t", 0.7 - tx, (-x) + 0.7), ("t*s", tx * 3.3, x * 3.3), ("s*t", -2 * tx, x * -2.0),
            ("t/s", tx / 3.0, x * (1.0 / 3.0)),
        ]:
            same(arr(got), want, f"{name} n={n}")
    finite = x[np.isfinite(x)]
    tf = tensor(finite)
    s = lane_sum(finite.tolist())
    same(np.array(tf.sum()), np.array(s), f"sum n={n}")
    same(np.array(tf.mean()), np.array(s / len(finite)) if len(finite) else np.array(np.nan),
         f"mean n={n}")
    if len(finite):
        same(np.array(tf.max()), np.array(finite.max()), f"max n={n}")
        same(np.array(tf.min()), np.array(finite.min()), f"min n={n}")

# the four lanes really are summed apart: a large value in lane 0 swallows
# the ones added to it, while lane 1's survive until the end
vals = [1e16, 1.0, 0.0, 0.0] * 3 + [1.0]
assert ac.Tensor(vals).sum() == lane_sum(vals) == 3e16 + 4.0, ac.Tensor(vals).sum()
assert np.isnan(ac.Tensor([float("nan"), 1.0, 5.0]).max()) and np.isnan(ac.Tensor([np.nan, -1.0]).min())
assert ac.Tensor([1.0, float("nan"), 5.0, float("nan")]).max() == 5.0
assert ac.Tensor([1.0, float("nan"), -5.0]).min() == -5.0

for m, k, n in [(1, 1, 1), (2, 3, 2), (7, 33, 5), (33, 40, 65), (64, 31, 96), (3, 0, 4)]:
    a = rng.standard_normal((m, k)) * 10.0 ** rng.integers(-6, 6, (m, k))
    b = rng.standard_normal((k, n)) * 10.0 ** rng.integers(-6, 6, (k, n))
    p = arr(tensor(a) @ tensor(b))
    assert p.shape == (m, n)
    assert np.allclose(p, a @ b, rtol=1e-9, atol=1e-300 + 1e-9 * np.abs(a) @ np.abs(b))
    same(p, ordered_matmul(a, b), f"matmul {m}x{k}x{n}")
    same(arr(tensor(a).T), a.T, f"transpose {m}x{k}")
    same(arr(tensor(a).transpose()), a.T, f"transpose {m}x{k}")

big = rng.standard_normal((70, 45))
same(arr(tensor(big).reshape(9, 5, 70)), big.reshape(9, 5, 70), "reshape")
print("ok", ac._kernels)
