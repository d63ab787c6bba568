"""nemra._dimcore: conversions and dimension errors against pint and GNU
units, plus the dimension packing, the caches and the hash rules."""
import re
import subprocess

import pint
import pytest

from nemra import _dimcore as dc
from nemra._dimcore import Dimension, DimensionError, Quantity, Unit

BASE = ["m", "kg", "s", "A", "K", "mol", "cd"]
PINT_BASE = ["[length]", "[mass]", "[time]", "[current]", "[temperature]", "[substance]",
             "[luminosity]"]
ureg = pint.UnitRegistry()


def dim(**exps):
    return Dimension([exps.get(b, 0) for b in BASE])


def make_units():
    """Units built from their definitions (not from either oracle), under the
    names both pint and GNU units use."""
    L, M, T = dim(m=1), dim(kg=1), dim(s=1)
    u = {
        "m": Unit(L, 1.0, "metre", "m"), "km": Unit(L, 1000.0, symbol="km"),
        "cm": Unit(L, 0.01, symbol="cm"), "inch": Unit(L, 0.0254, symbol="in"),
        "s": Unit(T, 1.0, symbol="s"), "minute": Unit(T, 60.0, symbol="min"),
        "kg": Unit(M, 1.0, symbol="kg"), "g": Unit(M, 1e-3, symbol="g"),
        "lb": Unit(M, 0.45359237, symbol="lb"), "A": Unit(dim(A=1), 1.0, symbol="A"),
        "K": Unit(dim(K=1), 1.0, symbol="K"), "mol": Unit(dim(mol=1), 1.0, symbol="mol"),
    }
    u["foot"] = Unit(L, 12 * 0.0254, symbol="ft")
    u["mile"] = Unit(L, 5280 * 12 * 0.0254, symbol="mi")
    u["hour"] = Unit(T, 3600.0, symbol="h")
    return u


U = make_units()

CONVERSIONS = [
    (3.7, "mile", "km"),
    (65, "mile/hour", "km/hour"),
    (2, "lb*foot/s**2", "kg*m/s**2"),
    (1.5, "km**2", "inch**2"),
    (9.81, "m/s**2", "foot/minute**2"),
    (250, "g*cm**2/s**3", "kg*m**2/s**3"),
    (3, "mol/(cm**3)", "mol/(m**3)"),
    (7.25, "A*s/g", "A*hour/lb"),
    (12, "K*m", "K*inch"),
]

INCOMPATIBLE = [("m", "s"), ("m/s", "m/s**2"), ("kg*m", "kg/m"), ("A*s", "A"),
                ("inch**2", "inch**3"), ("mol", "K")]


def nemra_unit(expr):
    return eval(expr, {"__builtins__": {}}, dict(U))


def gnu_units(have, want):
    out = subprocess.run(["units", "-t", "-d", "15", have, want], capture_output=True, text=True)
    return out.returncode, out.stdout.strip()


@pytest.mark.parametrize("value,frm,to", CONVERSIONS, ids=[c[1] for c in CONVERSIONS])
def test_conversions_match_pint_and_units(value, frm, to):
    q = Quantity(value, nemra_unit(frm))
    got = q.to(nemra_unit(to))
    assert type(got) is float
    assert got == pytest.approx(ureg.Quantity(value, frm).to(to).magnitude, rel=1e-12)
    rc, text = gnu_units(f"{value} {frm}", to)
    assert rc == 0 and got == pytest.approx(float(text), rel=1e-9)
    # the dimension of the composite unit is pint's dimensionality
    exps = q.unit.dimension._exponents
    assert {k: v for k, v in zip(PINT_BASE, exps) if v} == dict(ureg.Quantity(1, frm).dimensionality)
    # and sums across units agree with pint too
    s = q + Quantity(1, nemra_unit(to))
    assert s.unit is q.unit
    want = (ureg.Quantity(value, frm) + ureg.Quantity(1, to)).to(frm).magnitude
    assert s.value == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("frm,to", INCOMPATIBLE, ids=["%s-%s" % p for p in INCOMPATIBLE])
def test_dimension_errors_match_pint_and_units(frm, to):
    with pytest.raises(pint.DimensionalityError):
        ureg.Quantity(1, frm).to(to)
    rc, text = gnu_units(f"1 {frm}", to)
    assert rc != 0 and "conformability error" in text
    a, b = Quantity(1, nemra_unit(frm)), Quantity(1, nemra_unit(to))
    da, db = re.escape(repr(a.unit.dimension)), re.escape(repr(b.unit.dimension))
    with pytest.raises(DimensionError, match=r"^Cannot convert %s to %s$" % (da, db)):
        a.to(b.unit)
    for op in (lambda: a + b, lambda: a - b, lambda: a < b, lambda: a >= b):
        with pytest.raises(DimensionError, match=r"^Cannot combine %s with %s$" % (da, db)):
            op()
    assert (a == b) is False and (a != b) is True
    assert issubclass(DimensionError, TypeError) and DimensionError.__module__ == "nemra._dimcore"


def test_dimension_packing_and_cache():
    d0 = Dimension()
    assert d0 is Dimension([0] * 7) and repr(d0) == "dimensionless" and hash(d0) == 0
    assert d0.is_dimensionless and d0._exponents == (0,) * 7
    accel = Dimension([1, 0, -2, 0, 0, 0, 0])
    assert repr(accel) == "m*s^-2" and hash(accel) == 1 | (0xFE << 16)
    named = Dimension([1] * 7, name="x")
    assert repr(named) == "x" and named == Dimension([1] * 7) and named is not Dimension([1] * 7)
    assert repr(Dimension([1] * 7)) == "m*kg*s*A*K*mol*cd"
    assert repr(Dimension((-128, 127, 0, 0, 0, 0, 3))) == "m^-128*kg^127*cd^3"
    assert Dimension([1, 2, 0, 0, 0, 0, 0], name=5) is Dimension([1, 2, 0, 0, 0, 0, 0])
    assert accel * dim(s=2) is dim(m=1) and dim(m=1) / dim(s=1) == dim(m=1, s=-1)
    assert dim(m=1, s=-1) ** 3 == dim(m=3, s=-3) and dim(kg=2) ** -1 == dim(kg=-2)
    with pytest.raises(ValueError, match="exponents must have exactly 7 elements"):
        Dimension([0] * 6)
    with pytest.raises(TypeError, match="exponents must be a sequence"):
        Dimension(5)
    with pytest.raises(TypeError):
        Dimension([0, 0, 0, "a", 0, 0, 0])
    for bad in (lambda: accel < accel, lambda: accel * 2, lambda: accel ** 0.5,
                lambda: type("D", (Dimension,), {})):
        with pytest.raises(TypeError):
            bad()
    assert (accel == 1) is False


@pytest.mark.parametrize("make", [
    lambda: Dimension([128, 0, 0, 0, 0, 0, 0]),
    lambda: Dimension([0, -129, 0, 0, 0, 0, 0]),
    lambda: Dimension([0, 0, 10 ** 30, 0, 0, 0, 0]),
    lambda: dim(m=127) * dim(m=1),
    lambda: dim(s=-128) / dim(s=1),
    lambda: dim(kg=3) ** 50,
    lambda: dim(kg=1) ** (2 ** 70),
    lambda: U["m"] ** 200,
    lambda: Unit(dim(m=100), 1.0) * Unit(dim(m=100), 1.0),
    lambda: 1 / Quantity(1, Unit(dim(A=-128), 1.0)),
], ids=range(10))
def test_exponent_overflow_raises(make):
    # a wrapped exponent would silently name a different dimension
    with pytest.raises(OverflowError):
        make()


def test_units_and_quantities():
    m, km, s = U["m"], U["km"], U["s"]
    assert (Quantity(1, km) + Quantity(500, m)).value == 1.5
    assert Quantity(1, km).to(m) == 1000.0 and Quantity(1000, m) == Quantity(1, km)
    assert (Quantity(1, m) == Quantity(1, s)) is False
    r = 2 / Quantity(4, s)
    assert r.value == 0.5 and r.unit.symbol == "1/s" and r.unit.dimension._exponents[2] == -1
    assert Unit(dim(m=1), 1.0, name="metre").symbol == "metre" and repr(m) == "m"
    assert Unit(dim(m=1), 2.0, name=3).name is None and repr(Unit(dim(m=1))) == "m"
    assert repr(Quantity(2, km)) == "Quantity(2.0, km)"
    assert format(Quantity(2.5, km)) == "2.5 km" and f"{Quantity(2.5, km):.3f}" == "2.500 km"
    kmh = km / U["hour"]
    assert kmh.symbol == "km/h" and kmh.scale == 1000 / 3600 and km / U["hour"] is kmh
    assert (m * s).symbol == "m*s" and (km ** 2).symbol == "km^2" and (km ** 2).scale == 1e6
    # a cached derived unit keeps the text of its first computation
    ms = m * s
    assert Unit(dim(s=1)) * m is ms and ms.symbol == "m*s" and (Unit(dim(s=1), 7.0) * m).symbol == "None*m"
    q = 3 * km
    assert type(q) is Quantity and q.value == 3.0 and (km * 2.0).unit is km
    p = Quantity(3, m) * Quantity(2, s)
    assert p.value == 6 and p.unit.dimension == dim(m=1, s=1)
    assert (Quantity(6, m) / Quantity(2, s)).unit.dimension == dim(m=1, s=-1)
    assert (Quantity(6, m) / 4).value == 1.5 and (Quantity(2, m) * 3).unit is m
    sq = Quantity(-3, km) ** 2
    assert sq.value == 9 and sq.unit.scale == 1e6 and (-sq).value == -9 and abs(-sq).value == 9
    assert Quantity(1, km) > Quantity(999, m) and Quantity(1, km) <= Quantity(1000, m)
    assert Quantity(0, m) == Quantity(1e-25, m)  # absolute floor of 1e-15 in base units
    for bad in (lambda: Quantity(1, m) + 1, lambda: Quantity(1, m) ** 0.5, lambda: 1 - Quantity(1, m),
                lambda: hash(Quantity(1, m)), lambda: Quantity(1, m) < 1, lambda: m / 2,
                lambda: Quantity(1, "m"), lambda: Unit("m"), lambda: Quantity(1, m).to(2)):
        with pytest.raises(TypeError):
            bad()


def test_equal_units_hash_alike():
    d = dim(m=1)
    base = Unit(d, 1.0)
    # equal within the relative tolerance on either side of a rounding edge
    for s in (1.0 + 4e-11, 1.0 + 5e-11, 1.0 + 6e-11, 1.0 - 5e-11, 1.0 + 9e-10):
        other = Unit(d, s)
        assert other == base
        assert hash(other) == hash(base)
    mm = U["m"] / U["km"] * U["km"]
    assert mm == U["m"] and hash(mm) == hash(U["m"]) and len({mm, U["m"]}) == 1
    zero = Unit(d, 0.0)
    assert zero == Unit(d, 0.0) and hash(zero) == hash(Unit(d, 0.0))
    assert Unit(d, 1.0) != Unit(dim(s=1), 1.0) and Unit(d, 1.0) != Unit(d, 1.001)
    assert not hasattr(dc, "clear_caches")
