"""Conversions that run the caller's Python code (__float__, __index__) and
functions the caller passes in may change any list the modules are reading.
Each entry point is driven by such code; every case runs in an interpreter
of its own, so a crash fails its case instead of taking pytest down."""
import subprocess
import sys

import pytest

PRELUDE = """
from nemra import _gradcore as G, _arraycore as A

class ClearsOnFloat:
    # a number whose conversion empties the list that holds it
    def __init__(self, victim, value):
        self.victim, self.value = victim, value
    def __float__(self):
        self.victim.clear()
        return self.value

class ClearsOnIndex:
    def __init__(self, victim, value):
        self.victim, self.value = victim, value
    def __index__(self):
        self.victim.clear()
        return self.value

class IntClearsOnFloat(int):
    # an int subclass is taken as a number by the tensor constructor
    victims = []
    def __float__(self):
        for v in self.victims:
            v.clear()
        return 5.0

def outcome(thunk):
    try:
        r = thunk()
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
    return r

def shape_of(make):
    s = [2, 3, 4]
    s[0] = ClearsOnIndex(s, 2)
    return outcome(lambda: make(s).shape)
"""

# (name, code printing one line, the line expected)
CASES = [
    ("jacobian x cleared by __float__", """
xs = [1.0, 2.0, 3.0]
xs[1] = ClearsOnFloat(xs, 2.0)
print(G.jacobian(lambda v: [v[0] * v[1], v[2]], xs))
""", "[[2.0, 1.0, 0.0], [0.0, 0.0, 1.0]]"),
    ("jacobian f clears its argument", """
print(G.jacobian(lambda v: (v.clear(), [G.Variable(1.0)])[1], [1.0, 2.0]))
""", "[[0.0, 0.0]]"),
    ("jacobian f stores an int into its argument", """
def f(v):
    y = v[0] * v[1]
    v[0] = 7
    return [y]
print(G.jacobian(f, [1.0, 2.0]), 7 * 1, int("7") == 7)
""", "[[2.0, 1.0]] 7 True"),
    ("jacobian f returns its argument, then a non-Variable", """
print(outcome(lambda: G.jacobian(lambda v: v, [1.0, 2.0])),
      outcome(lambda: G.jacobian(lambda v: [v[0], 7], [1.0])))
""", "[[1.0, 0.0], [0.0, 1.0]] TypeError: Output must be Variable"),
    ("zeros", "print(shape_of(A.zeros))", "(2, 3, 4)"),
    ("ones", "print(shape_of(A.ones))", "(2, 3, 4)"),
    ("Tensor(shape=)", "print(shape_of(lambda s: A.Tensor(shape=s)))", "(2, 3, 4)"),
    ("reshape(list)", "print(shape_of(lambda s: A.zeros([24]).reshape(s)))", "(2, 3, 4)"),
    ("Tensor[list, dtype]", "print(shape_of(lambda s: A.Tensor[s, A.float32].ones()))", "(2, 3, 4)"),
    ("Tensor[list, dtype](data)", """
print(shape_of(lambda s: A.Tensor[s, A.float64]([0.0] * 24)))
""", "(2, 3, 4)"),
    ("nested data: a row emptied under the walk", """
row = [IntClearsOnFloat(3), 4]
data = [[1, 2], row]
IntClearsOnFloat.victims = [row, data]
print(outcome(lambda: A.Tensor(data).tolist()))
""", "RuntimeError: data changed size while it was read"),
    ("nested data: the outer list emptied at its last item", """
data = [[1, 2], [4, IntClearsOnFloat(3)]]
IntClearsOnFloat.victims = [data]
print(outcome(lambda: A.Tensor(data).tolist()))
""", "[[1.0, 2.0], [4.0, 5.0]]"),
    ("nested data with an explicit shape", """
data = [IntClearsOnFloat(3), 1, 2, 3]
IntClearsOnFloat.victims = [data]
print(outcome(lambda: A.Tensor(data, shape=[2, 2]).tolist()))
""", "RuntimeError: data changed size while it was read"),
]


@pytest.mark.parametrize("code,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_caller_code_cannot_break_the_modules(python_dir, code, want):
    out = subprocess.run([sys.executable, "-X", "dev", "-c", PRELUDE + code], capture_output=True,
                         text=True, env={"PYTHONPATH": python_dir}, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == want
