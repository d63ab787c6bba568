"""Charts checked as documents: well-formed (xmllint), rendered by librsvg with
pixel probes, the layout numbers, escaping, and refusals."""
import io
import re
import subprocess

import psycopg2
import pytest
from PIL import Image

from conftest import q


def chart(conn, kind, query, title=None):
    return q(conn, f"SELECT chart_{kind}(%s, %s)", (query, title))[0][0]


def well_formed(svg):
    r = subprocess.run(["xmllint", "--noout", "-"], input=svg.encode(), capture_output=True)
    assert r.returncode == 0, r.stderr.decode()


def render(svg):
    well_formed(svg)
    r = subprocess.run(["rsvg-convert", "-f", "png"], input=svg.encode(), capture_output=True, check=True)
    img = Image.open(io.BytesIO(r.stdout)).convert("RGBA")
    # the canvas is transparent where nothing is drawn: look at it on white
    img = Image.alpha_composite(Image.new("RGBA", img.size, (255, 255, 255, 255)), img).convert("RGB")
    assert img.size == (800, 400)
    return img


def hexrgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


def near(a, b, tol=12):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


WEIRD = "a<b>&\"c'\x01\x02\x1f\ttab é"

QUERIES = {
    "bar": ["SELECT 'x' AS l, 1 AS v",
            "SELECT g::text, g * 1.5 AS a, -g AS b, g % 3 AS c FROM generate_series(1, 40) g",
            "SELECT * FROM (VALUES ('nan', 'NaN'::float8), ('inf', 'Infinity'), ('ninf', '-Infinity'), "
            "('huge', 1e308), ('tiny', -1e308), ('n', NULL)) t(l, v)",
            "SELECT * FROM (VALUES ('a', 9e400::numeric), ('b', -9e400::numeric)) t(l, v)",
            f"SELECT $q${WEIRD}$q$ AS l, 0 AS \"s<1>\", 0 AS \"s\x01\""],
    "line": ["SELECT 'x', 5", "SELECT g::text, sin(g) * 1e6, -g FROM generate_series(1, 25) g",
             "SELECT l, v FROM (VALUES ('a', 'NaN'::float8), ('b', 1e308), ('c', -1e308)) t(l, v)"],
    "area": ["SELECT 'x', 5", "SELECT g::text, g, 2 * g, -g FROM generate_series(1, 12) g",
             "SELECT l, v FROM (VALUES ('a', 'Infinity'::float8), ('b', 1e308)) t(l, v)"],
    "pie": ["SELECT 'only', 3", "SELECT g::text, g FROM generate_series(1, 14) g",
            "SELECT l, v FROM (VALUES ('a', 1e308::float8), ('b', 1e308), ('c', 'NaN')) t(l, v)"],
    "scatter": ["SELECT 1, 2", "SELECT g, g * g, (g % 4)::text FROM generate_series(-10, 10) g",
                "SELECT x, y FROM (VALUES (1e308::float8, -1e308::float8), ('NaN', 'Infinity'), (-1e308, 1e308)) t(x, y)"],
}


@pytest.mark.parametrize("kind", sorted(QUERIES))
def test_every_chart_is_well_formed_and_renders(conn, kind):
    for i, query in enumerate(QUERIES[kind]):
        svg = chart(conn, kind, query, WEIRD if i % 2 else None)
        render(svg)
        assert svg.startswith('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 800 400" width="800" height="400"')
        assert svg.endswith("</svg>")
        assert not re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", svg)
        # every coordinate is an integer or a fixed-point number that fits the canvas generously
        for num in re.findall(r'(?:x|y|x1|x2|y1|y2|cx|cy|width|height)="(-?[0-9.]+)"', svg):
            assert abs(float(num)) <= 1e7


def test_single_slice_pie_is_a_full_disc(conn):
    svg = chart(conn, "pie", "SELECT 'all', 42")
    img = render(svg)
    blue = hexrgb("#4e79a7")
    # centre, and points just inside the rim in four directions
    for x, y in [(320, 210), (320, 65), (320, 355), (175, 210), (465, 210), (230, 150)]:
        assert near(img.getpixel((x, y)), blue), (x, y, img.getpixel((x, y)))
    assert near(img.getpixel((320, 50)), (255, 255, 255))


def test_pie_slices_and_zero_rows(conn):
    svg = chart(conn, "pie", "SELECT * FROM (VALUES ('a', 3), ('z', 0), ('n', -5)) t(l, v)")
    assert "z: 0.00 (0.0%)" in svg and "n: 0.00 (0.0%)" in svg
    assert svg.count("100.0%") == 2   # the title of a and its label; no label for z
    img = render(svg)
    assert near(img.getpixel((320, 210)), hexrgb("#4e79a7"))
    two = chart(conn, "pie", "SELECT * FROM (VALUES ('a', 3), ('b', 1)) t(l, v)")
    img = render(two)
    # a takes three quarters clockwise from 12 o'clock: right and bottom are a, the upper left is b
    assert near(img.getpixel((400, 250)), hexrgb("#4e79a7"))
    assert near(img.getpixel((270, 150)), hexrgb("#f28e2b"))
    assert 'A150,150 0 1,1' in two and 'A150,150 0 0,1' in two


def test_bars_stand_on_the_zero_line(conn):
    svg = chart(conn, "bar", "SELECT * FROM (VALUES ('neg', -5), ('pos', 10), ('zero', 0)) t(l, v)")
    rects = [tuple(map(int, m)) for m in re.findall(r'<rect x="(-?\d+)" y="(-?\d+)" width="(\d+)" height="(\d+)"', svg)]
    (x1, y1, w1, h1), (x2, y2, w2, h2), (x3, y3, w3, h3) = rects
    # range [-5, 10] padded by a tenth of its width at both ends: [-6.5, 11.5]
    zero = 340 - int(6.5 / 18 * 300)
    assert y1 == zero and h1 == (340 - int(1.5 / 18 * 300)) - zero   # down from zero
    assert y2 + h2 == zero and h2 > 0                                # up to zero
    assert h3 == 0
    assert ">-6.5<" in svg and ">11.5<" in svg
    img = render(svg)
    blue = hexrgb("#4e79a7")
    cx1, cx2 = x1 + w1 // 2, x2 + w2 // 2
    assert near(img.getpixel((cx1, zero + 3)), blue) and not near(img.getpixel((cx1, zero - 3)), blue)
    assert near(img.getpixel((cx2, zero - 3)), blue) and not near(img.getpixel((cx2, zero + 3)), blue)


@pytest.mark.parametrize("kind,query,lo,hi", [
    ("bar", "SELECT 'a', 0", "0", "1.1"),
    ("bar", "SELECT 'a', 7", "0", "7.7"),
        # a negative maximum is padded upwards, by a twentieth of the range
    ("line", "SELECT * FROM (VALUES ('a', -10), ('b', -4)) t(l, v)", "-10", "-3.7"),
    ("area", "SELECT * FROM (VALUES ('a', 2), ('b', 20)) t(l, v)", "0", "21"),
])
def test_value_axis_holds_the_data(conn, kind, query, lo, hi):
    svg = chart(conn, kind, query)
    ticks = re.findall(r'<text x="62" y="(\d+)" text-anchor="end" font-size="11" fill="#666">([^<]*)</text>', svg)
    assert ticks[0] == ("344", lo) and ticks[-1] == ("44", hi)
    for cy in re.findall(r'<circle cx="\d+" cy="(-?\d+)"', svg):
        assert 40 <= int(cy) <= 340


def test_layout_numbers(conn):
    svg = chart(conn, "bar", "SELECT g::text, g AS a, g AS b, g AS c FROM generate_series(1, 40) g")
    assert '<rect x="510" y="18" width="12" height="12" fill="#4e79a7"/>' in svg
    labels = re.findall(r'transform="rotate\(-35 \d+ 354\)">([^<]*)<', svg)
    assert labels == [str(i) for i in range(1, 41, 3)]
    one = chart(conn, "bar", "SELECT 'a', 1500 / 1.1")
    assert '<rect x="510"' not in one and ">1.5K<" in one and ">12<" not in one
    assert ">12<" in chart(conn, "line", "SELECT * FROM (VALUES ('a', 0), ('b', 60 / 1.05)) t(l, v)")
    assert ">2.5<" in chart(conn, "line", "SELECT * FROM (VALUES ('a', 0), ('b', 12.5 / 1.05)) t(l, v)")
    line = chart(conn, "line", "SELECT 'solo', 2.5")
    assert '<circle cx="425"' in line and 'transform="rotate(-35 425 354)">solo<' in line
    big = chart(conn, "line", "SELECT * FROM (VALUES ('a', 0), ('b', 2000000 / 1.05)) t(l, v)")
    assert ">2.0M<" in big
    sc = chart(conn, "scatter", "SELECT 3, g, 'k' FROM generate_series(1, 4) g")
    xt = re.findall(r'<text x="(\d+)" y="358" text-anchor="middle" font-size="11" fill="#666">([^<]*)<', sc)
    assert xt[0] == ("70", "1.9") and xt[-1] == ("780", "4.1")
    assert len(set(re.findall(r'fill="(#[0-9a-f]{6})" opacity="0.7"', sc))) == 1


def test_text_is_escaped_and_controls_dropped(conn):
    svg = chart(conn, "bar", "SELECT 'x<&>\"''\x01' AS l, 1 AS \"a&b\", 2 AS \"c\x02\"", "T<&>\x03")
    well_formed(svg)
    assert "x&lt;&amp;&gt;&quot;&apos;<" in svg
    assert ">T&lt;&amp;&gt;</text>" in svg
    assert ">a&amp;b</text>" in svg and ">c</text>" in svg
    assert chart(conn, "line", "SELECT 'a', 1", "").count("font-size=\"16\"") == 0


@pytest.mark.parametrize("query,state,msg", [
    ("SELECT 1 WHERE false", "22023", "chart query returned no rows"),
    ("SELECT 'a' WHERE false", "22023", "chart query returned no rows"),
    ("SELECT 'a'", "22023", "chart query must return at least 2 columns"),
    ("CREATE TABLE nope (a int)", "22023", "chart query must be a SELECT statement"),
    ("SELECT 'a', 1 INTO nope", "22023", "chart query must be a SELECT statement"),
    ("DELETE FROM pg_class WHERE false", "22023", "chart query must be a SELECT statement"),
    ("WITH d AS (DELETE FROM pg_class WHERE false RETURNING 1) SELECT 'a', 1", "22023",
     "chart query must be a SELECT statement"),
    ("SELECT 'a', 1; CREATE TABLE nope (a int)", "22023", "chart query must be a SELECT statement"),
    ("VALUES ('a', 1)", None, ""),
    (None, "22004", "chart query must not be NULL"),
])
def test_refusals(conn, query, state, msg):
    if msg == "":
        assert chart(conn, "bar", query).endswith("</svg>")
        return
    with pytest.raises(psycopg2.Error) as e:
        chart(conn, "bar", query)
    if state:
        assert e.value.pgcode == state and msg in str(e.value)
    assert not q(conn, "SELECT 1 FROM pg_class WHERE relname = 'nope'")


def test_pie_needs_a_positive_total(conn):
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match="pie chart requires positive values"):
        chart(conn, "pie", "SELECT * FROM (VALUES ('a', 0), ('b', -2), ('c', NULL)) t(l, v)")
