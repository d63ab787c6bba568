"""nemra._gradcore against independent oracles: symbolic derivatives from
sympy and numerical ones from mpmath, plus the operand and error rules."""
import math
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import mpmath
import pytest
import sympy

from nemra import _gradcore as gc
from nemra._gradcore import Variable as V


class VarOps:
    exp = staticmethod(lambda v: v.exp())
    log = staticmethod(lambda v: v.log())
    sin = staticmethod(lambda v: v.sin())
    cos = staticmethod(lambda v: v.cos())
    tan = staticmethod(lambda v: v.tan())
    tanh = staticmethod(lambda v: v.tanh())
    sigmoid = staticmethod(lambda v: v.sigmoid())
    sqrt = staticmethod(lambda v: v.sqrt())
    relu = staticmethod(lambda v: v.relu())
    abs = staticmethod(lambda v: v.abs())


class SymOps:
    exp, log, sin, cos, tan, tanh, sqrt = (sympy.exp, sympy.log, sympy.sin, sympy.cos,
                                           sympy.tan, sympy.tanh, sympy.sqrt)
    sigmoid = staticmethod(lambda v: 1 / (1 + sympy.exp(-v)))
    relu = staticmethod(lambda v: sympy.Max(v, 0))
    abs = staticmethod(sympy.Abs)


class MpOps:
    exp, log, sin, cos, tan, tanh, sqrt = (mpmath.exp, mpmath.log, mpmath.sin, mpmath.cos,
                                           mpmath.tan, mpmath.tanh, mpmath.sqrt)
    sigmoid = staticmethod(lambda v: 1 / (1 + mpmath.exp(-v)))
    relu = staticmethod(lambda v: v if v > 0 else 0 * v)
    abs = staticmethod(abs)


# (function of two inputs and an ops namespace, point): every operation code
# and both composite forms appear at least once.
CASES = [
    (lambda x, y, o: x * y + x - y * 3.0 + 2.0 - x, (1.3, -0.7)),
    (lambda x, y, o: 5.0 - x * x / 4.0 + 2.0 * y, (0.4, 2.5)),
    (lambda x, y, o: x / y + 2.0 / x, (1.5, 0.8)),
    (lambda x, y, o: x ** 3 + y ** -2.5 + o.sqrt(x * y), (1.7, 0.9)),
    (lambda x, y, o: x ** y, (1.9, 0.6)),
    (lambda x, y, o: -o.exp(x * y) + o.log(x + y), (0.3, 1.2)),
    (lambda x, y, o: o.sin(x) * o.cos(y) + o.tan(x - y), (0.5, 0.2)),
    (lambda x, y, o: o.tanh(x * 2.0) + o.sigmoid(y - x), (0.35, -1.1)),
    (lambda x, y, o: o.relu(x - y) + o.abs(y - x * 2.0) + o.relu(y), (1.25, 0.5)),
    (lambda x, y, o: o.exp(o.sin(x) ** 2) * o.log(o.abs(y) + 1.0) / (x + y), (0.8, -2.2)),
]


def native_grads(f, x0, y0):
    x, y = V(x0), V(y0)
    out = f(x, y, VarOps)
    out.backward()
    return out.data, x.grad, y.grad


@pytest.mark.parametrize("f,point", CASES, ids=[str(i) for i in range(len(CASES))])
def test_gradients_match_sympy_and_finite_differences(f, point):
    value, gx, gy = native_grads(f, *point)
    xs, ys = sympy.symbols("x y", real=True)
    expr = f(xs, ys, SymOps)
    subs = {xs: point[0], ys: point[1]}
    assert value == pytest.approx(float(expr.subs(subs).evalf()), rel=1e-12)
    assert gx == pytest.approx(float(sympy.diff(expr, xs).subs(subs).evalf()), rel=1e-10, abs=1e-12)
    assert gy == pytest.approx(float(sympy.diff(expr, ys).subs(subs).evalf()), rel=1e-10, abs=1e-12)
    mpmath.mp.dps = 40
    fd_x = mpmath.diff(lambda t: f(t, mpmath.mpf(point[1]), MpOps), mpmath.mpf(point[0]))
    fd_y = mpmath.diff(lambda t: f(mpmath.mpf(point[0]), t, MpOps), mpmath.mpf(point[1]))
    assert gx == pytest.approx(float(fd_x), rel=1e-9, abs=1e-12)
    assert gy == pytest.approx(float(fd_y), rel=1e-9, abs=1e-12)


def test_graph_shapes_and_accumulation():
    x = V(3.0)
    (x * x).backward()
    assert x.grad == 6.0
    # a shared subexpression is ordered once and collects both uses
    x = V(2.0)
    y = x + 1
    z = y * y
    z.backward()
    assert (y.grad, x.grad) == (6.0, 6.0)
    # a second pass resets the graph first; leaves elsewhere keep their grads
    other = V(1.0)
    other.grad = 42.0
    z.backward()
    assert (x.grad, other.grad) == (6.0, 42.0)
    # the two-variable quotient is a product with a reciprocal
    a, b = V(1.5), V(-0.25)
    q = a / b
    q.backward()
    a2, b2 = V(1.5), V(-0.25)
    (a2 * b2 ** -1).backward()
    assert (a.grad, b.grad) == (a2.grad, b2.grad)
    assert len(q._children) == 2 and q._children[0] is a
    r = 2.0 / b
    assert len(r._children) == 1 and r._children[0] is b and r.data == -8.0
    assert V(1.0)._children == ()
    # a non-positive base of a variable power goes through log: NaN, no error
    assert math.isnan((V(-2.0) ** V(2.0)).data)


def test_operand_rules():
    x = V(2.0)
    assert (x + Decimal("1.5")).data == 3.5 and (Fraction(1, 2) * x).data == 1.0
    assert len((x + Decimal(1))._children) == 2  # converted to a leaf, two-variable form
    assert (x - Decimal(1)).data == 1.0
    assert (True + x).data == 3.0 and (x ** 2).data == 4.0 and (3 - x).data == 1.0
    for bad in (lambda: x + "a", lambda: Decimal(1) - x, lambda: x / Decimal(2),
                lambda: Decimal(2) / x, lambda: 2 ** x, lambda: x // 2, lambda: x % 2,
                lambda: +x, lambda: abs(x), lambda: hash(x), lambda: x < "a"):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        x ** "a"  # the exponent's own conversion error
    assert V(1.0) == 1.0 + 1e-10 and not (V(1.0) == 1.0 + 1e-8) and V(1.0) != 1.0 + 1e-8
    assert V(1.0) < 2 and 2 >= V(1.0) and V(3.0) > V(2.0)
    assert float(V(-2.75)) == -2.75 and int(V(-2.75)) == -2 and int(V(1e20)) == 10 ** 20
    with pytest.raises(ValueError):
        int(V(math.nan))
    with pytest.raises(OverflowError):
        int(V(math.inf))


def test_variable_object():
    v = V(2.5, name="w", requires_grad=0)
    assert repr(v) == "Variable(2.5, name='w')" and repr(V(1 / 3)) == "Variable(0.333333)"
    assert v._requires_grad is False and v.grad == 0.0 and v.name == "w"
    v.data, v.grad, v.name = 1.0, 3.0, None
    assert repr(v) == "Variable(1)"
    v.zero_grad()
    assert v.grad == 0.0
    assert type(V(1) * 2).__name__ == "Variable" and gc.Variable.__module__ == "nemra._gradcore"
    with pytest.raises(TypeError):
        type("Sub", (V,), {})
    with pytest.raises(TypeError):
        V("x")
    assert not hasattr(gc, "_GradCallable")


def test_grad_callables():
    def f(a, b, scale=1.0):
        return (a * b).sin() * scale

    g = gc.grad(f, argnum=1)
    assert g.__name__ == "grad(f)" and g.__qualname__ == "grad(f)"
    assert g(0.5, 2.0, scale=3.0) == pytest.approx(3.0 * 0.5 * math.cos(1.0), rel=1e-15)
    assert gc.grad(lambda a: 7.0)(2.0) == 0.0
    assert gc.value_and_grad(lambda a: 7)(2.0) == (7.0, 0.0)
    assert gc.value_and_grad(lambda a: a * a)(3.0) == (9.0, 6.0)
    for argnum in (1, -1):
        with pytest.raises(IndexError, match=rf"^argnum {argnum} out of range \(got 1 args\)$"):
            gc.grad(lambda a: a, argnum=argnum)(1.0)
        with pytest.raises(IndexError, match=rf"^argnum {argnum} out of range$"):
            gc.value_and_grad(lambda a: a, argnum=argnum)(1.0)
    with pytest.raises(ZeroDivisionError):
        gc.grad(lambda a: 1 / 0)(1.0)
    with pytest.raises(TypeError):
        gc.value_and_grad(lambda a: "x")(1.0)
    with pytest.raises(TypeError):
        gc.grad(f)("x", 1.0)
    assert gc.grad(print.__call__).__name__ == "grad(__call__)"
    assert gc.grad(object()).__name__ == "grad(<unknown>)"


def test_jacobian():
    assert gc.jacobian(lambda a: [a[0] * a[1], a[0]], [1.0, 2.0]) == [[2.0, 1.0], [1.0, 0.0]]
    assert gc.jacobian(lambda a: (a[0] * 3).exp(), (0.0, 5)) == [[3.0, 0.0]]
    with pytest.raises(TypeError, match="x must be a sequence"):
        gc.jacobian(lambda a: a[0], 3.0)
    with pytest.raises(TypeError, match="f must return Variable or list of Variables"):
        gc.jacobian(lambda a: 1.0, [1.0])
    with pytest.raises(TypeError, match="Output must be Variable"):
        gc.jacobian(lambda a: [a[0], 2.0], [1.0])
    names = []
    gc.jacobian(lambda a: names.extend(v.name for v in a) or a[0], [1.0, 2.0])
    assert names == ["x0", "x1"]


def test_long_chains_differentiate_and_release(python_dir):
    # Runs in its own interpreter: a recursive release would take the
    # process down with a stack overflow, not fail an assertion.
    code = """
from nemra._gradcore import Variable as V
x = V(0.5)
z = x
for i in range(1_000_000):
    z = z + x if i % 2 else z * 1.0000001
z.backward()
print(round(x.grad, 3))
del z
w = V(1.0)
for _ in range(1_000_000):
    w = -w
del w
print("released")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": python_dir}, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert lines[1] == "released"
    # d/dx of z_{k+1} = z_k * c | z_k + x: evaluated independently in Python
    g, c = 1.0, 1.0000001
    for i in range(1_000_000):
        g = g + 1.0 if i % 2 else g * c
    assert float(lines[0]) == round(g, 3)
