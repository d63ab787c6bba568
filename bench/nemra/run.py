#!/usr/bin/python3
"""Benchmarks of nemra's native modules (figures, not tests).

  matmul 1000 x 1000 on one thread, with numpy's figure beside it
  add of 1e7 elements (bytes moved: two inputs and the output)
  backward pass over a graph of 1e6 nodes
  Quantity addition against pint

Usage: bench/nemra/run.py [--build-dir build]
numpy's BLAS is held to one thread so that both figures are single-threaded.
"""
import argparse
import os
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--build-dir", default=os.environ.get("NORVANE_BUILD_DIR", "build"))
args = ap.parse_args()
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"
sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))

import numpy as np  # noqa: E402
import pint  # noqa: E402

from nemra import _arraycore as ac, _dimcore as dc, _gradcore as gc  # noqa: E402


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, value, unit, goal):
    print(f"{name:<38} {value:10.2f} {unit:<8} (goal {goal})")


rng = np.random.default_rng(1)
n = 1000
a_np, b_np = rng.standard_normal((n, n)), rng.standard_normal((n, n))
a, b = ac.Tensor(a_np.ravel().tolist(), shape=[n, n]), ac.Tensor(b_np.ravel().tolist(), shape=[n, n])
flops = 2.0 * n ** 3
report(f"matmul {n}x{n} ({ac._kernels})", flops / best(lambda: a @ b) / 1e9, "GFLOP/s", ">= 5")
report(f"matmul {n}x{n} numpy", flops / best(lambda: a_np @ b_np) / 1e9, "GFLOP/s", "reference")

m = 10_000_000
x = ac.ones([m])
y = ac.ones([m])
report("add 1e7 elements", 3 * 8 * m / best(lambda: x + y) / 1e9, "GB/s", ">= 5")
xn, yn = np.ones(m), np.ones(m)
report("add 1e7 elements numpy", 3 * 8 * m / best(lambda: xn + yn) / 1e9, "GB/s", "reference")

v = gc.Variable(0.5)
z = v
for i in range(1_000_000):
    z = z * 1.0000001 if i % 2 else z + v
report("backward over 1e6 nodes", best(z.backward, 3), "s", "<= 1")
del z

metre = dc.Unit(dc.Dimension([1, 0, 0, 0, 0, 0, 0]), 1.0, symbol="m")
km = dc.Unit(metre.dimension, 1000.0, symbol="km")
q1, q2 = dc.Quantity(1.0, km), dc.Quantity(500.0, metre)
ureg = pint.UnitRegistry()
p1, p2 = ureg.Quantity(1.0, "km"), ureg.Quantity(500.0, "m")
k = 100_000


def loop(p, q):
    def run():
        for _ in range(k):
            p + q
    return run


ours, theirs = best(loop(q1, q2), 3), best(loop(p1, p2), 3)
report("Quantity addition", k / ours / 1e6, "M/s", "")
report("Quantity addition pint", k / theirs / 1e6, "M/s", "")
report("Quantity addition speed-up over pint", theirs / ours, "x", ">= 10")
