"""nemra._arraycore: the kernels bit for bit against numpy on both kernel
builds, and the tensor's construction, indexing and error rules."""
import os
import subprocess
import sys

import numpy as np
import pytest

from nemra import _arraycore as ac
from nemra._arraycore import ShapeError, Tensor

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_has_avx():
    with open("/proc/cpuinfo") as f:
        return " avx " in f.read().replace("\n", " ")


@pytest.mark.parametrize("kernels", ["avx", "scalar"])
def test_kernels_match_numpy_bit_for_bit(kernels, python_dir):
    if kernels == "avx" and not cpu_has_avx():
        pytest.skip("this CPU has no AVX")
    env = dict(os.environ, PYTHONPATH=python_dir, NEMRA_SCALAR_KERNELS="1" if kernels == "scalar" else "0")
    out = subprocess.run([sys.executable, os.path.join(HERE, "arraycore_oracle.py")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split() == ["ok", kernels]


def test_construction():
    t = Tensor([[1, 2], [3, 4]])
    assert t.shape == (2, 2) and t.dtype is ac.float64 and t.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert Tensor(5).ndim == 0 and Tensor(5).tolist() == 5.0 and Tensor(5).size == 1
    assert Tensor([1, 2, 3, 4], shape=[2, 2]).tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert Tensor(range(3)).tolist() == [0.0, 1.0, 2.0] and Tensor((True, 2.5)).tolist() == [1.0, 2.5]
    assert Tensor([]).shape == (0,) and Tensor([[], []]).shape == (2, 0)
    assert Tensor(shape=(2, 3), dtype=ac.int8).tolist() == [[0.0] * 3] * 2
    assert Tensor(shape=[2, 3]).dtype.name == "float64"
    with pytest.raises(ShapeError, match=r"^Data has 4 elements but shape requires 3$"):
        Tensor([1, 2, 3, 4], shape=[3])
    for bad, exc in [([[1, 2], [3]], ShapeError), ([[1, 2], 3], ShapeError), ([1, [2]], ShapeError),
                     ([[1, 2], ["a", 3]], TypeError), ([None], TypeError), ("ab", TypeError),
                     (object(), TypeError)]:
        with pytest.raises(exc):
            Tensor(bad)
    with pytest.raises(ValueError, match="^Either data or shape must be provided$"):
        Tensor()
    with pytest.raises(TypeError, match="shape must be a sequence"):
        Tensor([1], shape=5)
    with pytest.raises(TypeError):
        Tensor([1], dtype="float64")
    nested = 1.0
    for _ in range(33):
        nested = [nested]
    with pytest.raises(ShapeError):
        Tensor(nested)
    assert Tensor(nested[0]).ndim == 32
    assert issubclass(ShapeError, ValueError) and ShapeError.__module__ == "nemra._arraycore"


@pytest.mark.parametrize("make", [
    lambda: ac.zeros([-1]),
    lambda: ac.zeros([3, -2]),
    lambda: Tensor(shape=[-4]),
    lambda: ac.ones([2 ** 62, 4]),
    lambda: ac.zeros([2 ** 31] * 3),
    lambda: Tensor[[2 ** 40, 2 ** 40], ac.float64],
    lambda: Tensor([1.0, 2.0]).reshape(-1, -2),
    lambda: Tensor([1.0]).reshape([1] * 33),
    lambda: ac.zeros([1] * 33),
    lambda: ac.arange(0, 1e300),
], ids=range(10))
def test_bad_shapes_are_refused(make):
    with pytest.raises(ShapeError):
        make()


def test_zero_extents_and_module_functions():
    z = ac.zeros([2, 0])
    assert z.size == 0 and z.sum() == 0.0 and np.isnan(z.mean()) and z.tolist() == [[], []]
    assert ac.zeros([0, 2 ** 62]).size == 0
    assert ac.eye(0).shape == (0, 0) and ac.eye(3).tolist() == np.eye(3).tolist()
    assert ac.ones((2,), dtype=ac.uint8).dtype is ac.uint8
    assert ac.arange(5).tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert ac.arange(0, 1, 0.25).size == 4 and ac.arange(3, 1).size == 0
    assert ac.arange(1, 2, 0.1).tolist() == [float(v) for v in np.cumsum([1.0] + [0.1] * 9)]
    assert ac.arange(4, -1e308).tolist() == ac.arange(4).tolist()
    assert ac.arange(5, 1, -1).size == 0 and ac.arange(2, None).tolist() == [0.0, 1.0]
    with pytest.raises(MemoryError):
        ac.arange(0, 1e17)  # refused before counting it out
    with pytest.raises(ValueError):
        ac.arange(1e17, 1e17 + 1e3)  # a step lost in rounding never arrives
    for step in (0, -1, float("nan")):
        with pytest.raises(ValueError):
            ac.arange(0, 1, step)
    with pytest.raises(TypeError, match="^shape$"):
        ac.zeros(3)
    for reduce in ("max", "min"):
        with pytest.raises(ValueError):
            getattr(z, reduce)()
    for name in ("sum", "mean", "max", "min"):
        with pytest.raises(NotImplementedError, match=f"^Axis-specific {name} not yet implemented$"):
            getattr(Tensor([1.0]), name)(axis=0)


def test_dtypes_and_factory():
    names = ["float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "bool"]
    sizes = [2, 4, 8, 1, 2, 4, 8, 1, 1]
    objs = [ac.float16, ac.float32, ac.float64, ac.int8, ac.int16, ac.int32, ac.int64, ac.uint8, ac.bool_]
    for d, name, size in zip(objs, names, sizes):
        assert d.name == name and repr(d) == name and d.size == size
        h = 0
        for byte in name.encode():
            h = (h * 31 + byte) & (2 ** 64 - 1)
        assert hash(d) == (h - 2 ** 64 if h >= 2 ** 63 else h)
    assert ac.float16 == ac.float16 and ac.float16 != ac.float32
    with pytest.raises(TypeError):
        ac.float16 < ac.float32
    f = Tensor[[2, 3], ac.float32]
    assert repr(f) == "Tensor[[2, 3], float32]" and f.ones().tolist() == [[1.0] * 3] * 2
    assert f.zeros().dtype is ac.float32 and f(list(range(6))).shape == (2, 3)
    for key, msg in [((1, 2, 3), r"Tensor requires \[shape, dtype\]"), (3, r"Tensor requires"),
                     (([2], "f"), "Second argument must be a DType"),
                     ((2, ac.int8), "Shape must be a list/tuple")]:
        with pytest.raises(TypeError, match=msg):
            Tensor[key]
    for typ in (Tensor, ac.DType):
        with pytest.raises(TypeError):
            type("Sub", (typ,), {})
    assert not hasattr(ac, "_TensorFactory") and ac.gpu_available() is bool(ac.CUDA_AVAILABLE)


A = np.arange(60, dtype=np.float64).reshape(3, 4, 5)
SELECTIONS = [
    np.s_[1], np.s_[0:2], np.s_[::-1], np.s_[1:1], np.s_[0:2, 1], np.s_[:, 3], np.s_[2, 1:4, ::2],
    np.s_[-2:], np.s_[:, ::-2, -1:0:-1], np.s_[5:1], np.s_[:, :, 4], np.s_[1:, 2, 0:1],
]


@pytest.mark.parametrize("key", SELECTIONS, ids=range(len(SELECTIONS)))
def test_selection_matches_numpy(key):
    got = Tensor(A.tolist())[key]
    want = A[key]
    assert got.shape == want.shape and got.tolist() == want.tolist()


def test_indexing_rules():
    t = Tensor([1.0, 2.0, 3.0])
    assert t[2] == 3.0 and t[::-1].tolist() == [3.0, 2.0, 1.0] and t[1:1].size == 0
    for key in (5, -1, 3):
        with pytest.raises(IndexError, match="^index out of range$"):
            t[key]
    m = Tensor(A.tolist())
    assert m[1, 2, 3] == A[1, 2, 3] and m[(2, 0, 4)] == A[2, 0, 4]
    with pytest.raises(IndexError, match=r"^Expected 3 indices, got 2$"):
        m[1, 2]
    with pytest.raises(IndexError, match="^index out of range$"):
        m[0, 4, 0]
    with pytest.raises(IndexError):
        m[0:1, 0, 0, 0]
    for key in ("a", 1.5, (1, "a", slice(None)), None):
        with pytest.raises(TypeError, match="^Invalid index type$"):
            m[key]
    with pytest.raises(IndexError):
        Tensor(5)[0]
    m[1, 2, 3] = -7
    assert m[1, 2, 3] == -7.0 and m.sum() == A.sum() - A[1, 2, 3] - 7
    for key, value in [((1, 2), 1.0), (1, 1.0), ((1, 2, 3), "x"), ((1, 2, 3.0), 1.0)]:
        with pytest.raises(TypeError, match="^Invalid index for assignment$"):
            m[key] = value
    with pytest.raises(IndexError, match="^index out of range$"):
        m[1, 2, 5] = 0
    with pytest.raises(TypeError):
        del m[1, 2, 3]
    assert len(m) == 3
    with pytest.raises(TypeError):
        len(Tensor(5))


def test_arithmetic_rules():
    a, b = Tensor([[1, 2], [3, 4]]), Tensor([[1, 2, 3], [4, 5, 6]])
    with pytest.raises(ShapeError, match="^Shape mismatch in elementwise operation$"):
        a + b
    with pytest.raises(ShapeError):
        Tensor([1, 2, 3, 4]) * a
    assert (Tensor([[1, 2, 3], [4, 5, 6]]) @ Tensor([[1, 2], [3, 4], [5, 6]])).shape == (2, 2)
    with pytest.raises(ShapeError, match=r"^Matrix multiply shape mismatch: inner dimensions 3 != 2$"):
        b @ b
    with pytest.raises(ShapeError, match="^Matrix multiply requires at least 2D tensors$"):
        Tensor([1, 2]) @ a
    # stacked matrices would silently multiply only the first pair
    for x, y in [(ac.ones([2, 2, 2]), a), (a, ac.ones([3, 2, 2])), (ac.ones([1, 2, 2]), ac.ones([1, 2, 2]))]:
        with pytest.raises(ShapeError):
            x @ y
    assert a @ ac.zeros([2, 0]) == ac.zeros([2, 0])
    for bad in (lambda: 2 / a, lambda: a + "x", lambda: a @ 2, lambda: a < a, lambda: hash(a),
                lambda: a + [1, 2], lambda: a ** 2):
        with pytest.raises(TypeError):
            bad()
    assert (a == Tensor([[1.0, 2.0], [3.0, 4.0]])) is True and (a != a.T) is True
    assert Tensor([float("nan")]) != Tensor([float("nan")])
    assert (a == Tensor([1, 2, 3, 4])) is False and a.__eq__(1) is NotImplemented
    r = Tensor([1, 2, 3, 4], dtype=ac.int16) + 1
    assert r.dtype is ac.int16 and r.tolist() == [2.0, 3.0, 4.0, 5.0]
    assert repr(Tensor([[1, 2]])) == "Tensor([[1.0, 2.0]], shape=[1, 2], dtype=float64)"
    assert repr(Tensor(2)) == "Tensor(2.0, shape=[], dtype=float64)"
    with pytest.raises(ShapeError, match=r"^Transpose requires 2D tensor, got 1D$"):
        Tensor([1.0]).T
    with pytest.raises(ShapeError, match=r"^Cannot reshape \(4 elements\) to \(3 elements\)$"):
        a.reshape(3)
    assert a.reshape([4]).tolist() == a.reshape(4).tolist() == a.reshape((1, 4)).tolist()[0]


def test_without_a_device():
    if ac.CUDA_AVAILABLE:
        pytest.skip("a GPU is present")
    t = Tensor([1.0])
    with pytest.raises(RuntimeError, match=r"^CUDA not available \(no GPU detected\)$"):
        t.to_gpu()
    assert t.to_cpu() is t and ac.gpu_available() is False
