"""Unit scales and dimensions against GNU units and pint; error propagation
against the uncertainties package."""
import math
import random
import re
import subprocess

import pint
import pytest
from uncertainties import ufloat, umath

from pgcluster import query as q

# (quantia, pint, GNU units, prefixable)
UNITS = [("m", "m", "m", True), ("g", "g", "g", True), ("s", "s", "s", True),
         ("A", "A", "A", True), ("K", "K", "K", True), ("mol", "mol", "mol", True),
         ("N", "N", "N", True), ("J", "J", "J", True), ("W", "W", "W", True),
         ("Pa", "Pa", "Pa", True), ("Hz", "Hz", "Hz", True), ("C", "C", "C", True),
         ("V", "V", "V", True), ("ohm", "ohm", "ohm", True), ("S", "S", "S", True),
         ("F", "F", "F", True), ("T", "T", "T", True), ("Wb", "Wb", "Wb", True),
         ("H", "H", "H", True), ("Gy", "Gy", "Gy", True), ("kat", "kat", "kat", True),
         ("min", "minute", "min", False), ("h", "hour", "hr", False), ("d", "day", "day", False),
         ("L", "L", "L", True), ("eV", "eV", "eV", True), ("cal", "cal", "cal", True),
         ("bar", "bar", "bar", True), ("atm", "atm", "atm", False),
         ("mmHg", "mmHg", "mmHg", False), ("in", "inch", "inch", False),
         ("ft", "foot", "ft", False), ("mi", "mile", "mile", False), ("lb", "lb", "lb", False),
         ("mph", "mph", "mph", False), ("Wh", "Wh", "Wh", True),
         ("angstrom", "angstrom", "angstrom", False)]
PREFIXES = [("k", "k", "k"), ("m", "m", "m"), ("u", "u", "u"), ("M", "M", "M"),
            ("n", "n", "n"), ("c", "c", "c"), ("G", "G", "G")]
DIMS = [("L", "[length]", "m"), ("M", "[mass]", "kg"), ("T", "[time]", "s"),
        ("I", "[current]", "A"), ("Θ", "[temperature]", "K"), ("N", "[substance]", "mol"),
        ("J", "[luminosity]", "cd")]


def random_expressions(n, seed=7):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        qs, ps, gs = [], [], []
        for i in range(rnd.randint(1, 3)):
            qu, pu, gu, pref = rnd.choice(UNITS)
            qp = pp = gp = ""
            if pref and rnd.random() < 0.4:
                qp, pp, gp = rnd.choice(PREFIXES)
            e = rnd.choice([1, 1, 2, 3, -1, -2])
            op = "" if i == 0 else rnd.choice(["*", "/"])
            sign = -1 if op == "/" else 1
            qs.append(f"{op}{qp}{qu}" + (f"^{e}" if e != 1 else ""))
            ps.append((f"{pp}{pu}", sign * e))
            gs.append((f"{gp}{gu}", sign * e))
        out.append(("".join(qs), ps, gs))
    return out


def parse_dims(text):
    dims = {}
    if text == "1":
        return dims
    for item in text.split("·"):
        m = re.fullmatch(r"(L|M|T|I|Θ|N|J)(?:\^(-?\d+))?", item)
        dims[m.group(1)] = int(m.group(2) or 1)
    return dims


EXPRS = random_expressions(60)


@pytest.fixture(scope="module")
def quantia_units(conn):
    rows = q(conn, """SELECT e, measurement_to_float8(measurement_make(1, 0, e)),
                             m_dimension(measurement_make(1, 0, e))
                        FROM unnest(%s::text[]) e""", ([e for e, _, _ in EXPRS],))
    return {e: (scale, parse_dims(dim)) for e, scale, dim in rows}


def test_scales_and_dimensions_against_pint(quantia_units):
    ureg = pint.UnitRegistry()
    for expr, ps, _ in EXPRS:
        qty = ureg.Quantity(1, ureg.dimensionless)
        for name, e in ps:
            qty = qty * ureg.Quantity(1, name) ** e
        base = qty.to_base_units()
        scale, dims = quantia_units[expr]
        assert math.isclose(scale, base.magnitude, rel_tol=1e-12), expr
        want = {qd: int(base.dimensionality.get(pd, 0)) for qd, pd, _ in DIMS}
        want = {k: v for k, v in want.items() if v}
        assert dims == want, expr


def test_scales_and_dimensions_against_gnu_units(quantia_units):
    for expr, _, gs in EXPRS[:30]:
        scale, dims = quantia_units[expr]
        have = " ".join(f"{name}^{e}" for name, e in gs)
        want = " ".join(f"{base}^{dims[d]}" for d, _, base in DIMS if d in dims) or "1"
        # GNU units refuses non-conformable units, which checks the dimension
        r = subprocess.run(["units", "-t", "-d", "15", have, want], capture_output=True, text=True)
        assert r.returncode == 0 and "conformability" not in r.stdout, (expr, r.stdout)
        assert math.isclose(float(r.stdout.split()[0]), scale, rel_tol=1e-12), expr


def test_error_propagation_against_uncertainties(conn):
    rnd = random.Random(3)
    for _ in range(40):
        a, ua = rnd.uniform(0.5, 50), rnd.uniform(0, 2)
        b, ub = rnd.uniform(0.5, 50), rnd.uniform(0, 2)
        p = rnd.choice([2, 3, -1, 0.5, 1.5])
        x, y = ufloat(a, ua), ufloat(b, ub)
        row = q(conn, """SELECT measurement_to_float8(r), m_uncertainty(r, NULL)
          FROM (SELECT unnest(ARRAY[ma + mb, ma - mb, ma * mb, ma / mb, m_pow(ma, %(p)s),
                                    ma * 3.5::float8, ma / 4.0::float8,
                                    m_exp(ma / (%(b)s * 10)::float8), m_ln(ma)]) AS r
                  FROM (SELECT measurement_make(%(a)s, %(ua)s, '') ma,
                               measurement_make(%(b)s, %(ub)s, '') mb) z) s""",
                dict(a=a, ua=ua, b=b, ub=ub, p=p))
        want = [x + y, x - y, x * y, x / y, x ** p, x * 3.5, x / 4.0,
                umath.exp(x / b / 10), umath.log(x)]
        for (v, u), w in zip(row, want):
            assert math.isclose(v, w.nominal_value, rel_tol=1e-12)
            assert math.isclose(u, w.std_dev, rel_tol=1e-9, abs_tol=1e-300)
    # means: plain mean of independent values, inverse-variance weighted mean
    vals = [ufloat(rnd.uniform(1, 9), rnd.uniform(0.1, 1)) for _ in range(7)]
    arr = "ARRAY[" + ",".join(f"measurement_make({v.n!r}, {v.s!r}, 'm')" for v in vals) + "]"
    (mv, mu, wv, wu) = q(conn, f"""SELECT measurement_to_float8(m_mean(x)), m_uncertainty(m_mean(x), NULL),
                                          measurement_to_float8(m_wmean(x)), m_uncertainty(m_wmean(x), NULL)
                                     FROM unnest({arr}) x""")[0]
    mean = sum(vals) / len(vals)
    ws = [1 / v.s ** 2 for v in vals]
    assert math.isclose(mv, mean.n, rel_tol=1e-12) and math.isclose(mu, mean.s, rel_tol=1e-12)
    assert math.isclose(wv, sum(w * v.n for w, v in zip(ws, vals)) / sum(ws), rel_tol=1e-12)
    assert math.isclose(wu, 1 / math.sqrt(sum(ws)), rel_tol=1e-12)
