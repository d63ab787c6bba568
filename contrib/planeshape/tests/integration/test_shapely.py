"""Containment, signed area and bounds against shapely, and shapes that read
back unchanged through text, binary COPY and pg_dump."""
import io
import math
import os
import random
import struct
import subprocess

import pgcluster
import psycopg2
import pytest
from shapely.geometry import Point, Polygon
from shapely.geometry.polygon import LinearRing

from pgcluster import query as q


def random_polygons(n, seed=5):
    """Star-shaped, hence simple, polygons of 3..40 vertices in either
    orientation, with full-precision coordinates."""
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        k = rnd.randint(3, 40)
        cx, cy = rnd.uniform(-1e3, 1e3), rnd.uniform(-1e3, 1e3)
        angles = sorted(rnd.uniform(0, 2 * math.pi) for _ in range(k))
        pts = [(cx + r * math.cos(a), cy + r * math.sin(a))
               for a, r in ((a, rnd.uniform(1, 100)) for a in angles)]
        if rnd.random() < 0.5:
            pts.reverse()
        out.append(pts)
    return out


def wkt(pts):
    return "POLYGON((" + ",".join(f"{x!r} {y!r}" for x, y in pts) + "))"


POLYS = random_polygons(40)


def test_area_sign_bounds_and_containment(conn):
    rnd = random.Random(9)
    for pts in POLYS:
        shp = Polygon(pts)
        assert shp.is_valid
        minx, miny, maxx, maxy = shp.bounds
        probes = [(rnd.uniform(minx - 10, maxx + 10), rnd.uniform(miny - 10, maxy + 10)) for _ in range(60)]
        rows = q(conn, """SELECT geo_st_area(p), geo_st_bbox(p)::text,
                                 (SELECT array_agg(geo_st_contains(p, geo_make_point(x, y)) ORDER BY i)
                                    FROM unnest(%s::float8[], %s::float8[]) WITH ORDINALITY AS t(x, y, i)),
                                 (SELECT bool_and(geo_st_contains(p, geo_make_point(x, y))
                                                  = geo_st_within(geo_make_point(x, y), p))
                                    FROM unnest(%s::float8[], %s::float8[]) AS t(x, y))
                            FROM (SELECT %s::geo_polygon p) z""",
                 ([x for x, _ in probes], [y for _, y in probes]) * 2 + (wkt(pts),))
        area, bbox, inside, agree = rows[0]
        # planeshape's area is positive for clockwise rings, shapely's orientation test says which
        ccw = LinearRing(pts).is_ccw
        assert math.isclose(abs(area), shp.area, rel_tol=1e-9)
        assert (area < 0) == ccw
        assert [float(v) for v in bbox.split(",")] == [minx, miny, maxx, maxy]
        assert agree
        for (x, y), got in zip(probes, inside):
            p = Point(x, y)
            if shp.exterior.distance(p) < 1e-9:
                continue
            assert got == shp.contains(p), (x, y)


def test_shapes_read_back_through_text_binary_and_dump(cluster, conn, tmp_path):
    rnd = random.Random(2)
    q(conn, "CREATE TABLE shapes (id int, pt geo_point, bx geo_bbox, ci geo_circle, pg geo_polygon)")
    for i, pts in enumerate(POLYS[:15]):
        a = [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(9)]
        a = [v if v == v else 0.1 for v in a]
        q(conn, "INSERT INTO shapes VALUES (%s, geo_make_point(%s, %s), geo_make_bbox(%s, %s, %s, %s), "
                "geo_st_buffer(geo_make_point(%s, %s), %s), %s)", [i] + a + [wkt(pts)])
    ref = "SELECT id, geo_point_send(pt), geo_bbox_send(bx), geo_circle_send(ci), geo_polygon_send(pg) FROM {} ORDER BY id"
    want = q(conn, ref.format("shapes"))
    # text
    assert q(conn, """SELECT count(*) FROM shapes WHERE geo_point_send(pt::text::geo_point) <> geo_point_send(pt)
                        OR geo_bbox_send(bx::text::geo_bbox) <> geo_bbox_send(bx)
                        OR geo_circle_send(ci::text::geo_circle) <> geo_circle_send(ci)
                        OR geo_polygon_send(pg::text::geo_polygon) <> geo_polygon_send(pg)""") == [(0,)]
    # the polygon's text gives shapely the same coordinates
    (txt,) = q(conn, "SELECT pg::text FROM shapes WHERE id = 0")[0]
    assert [tuple(map(float, v.split())) for v in txt[9:-2].split(",")] == POLYS[0]
    # binary COPY
    q(conn, "CREATE TABLE shapes_bin (LIKE shapes)")
    buf = io.BytesIO()
    with conn.cursor() as cur:
        cur.copy_expert("COPY shapes TO STDOUT (FORMAT binary)", buf)
        buf.seek(0)
        cur.copy_expert("COPY shapes_bin FROM STDIN (FORMAT binary)", buf)
    assert q(conn, ref.format("shapes_bin")) == want
    # dump and restore
    bindir = pgcluster.pg_config("--bindir")
    dump = tmp_path / "s.dump"
    subprocess.run([os.path.join(bindir, "pg_dump"), "-Fc", "-t", "shapes", "-f", str(dump), cluster.dsn()],
                   check=True, capture_output=True)
    q(conn, "CREATE DATABASE restored")
    q(cluster.connect("restored"), "CREATE EXTENSION planeshape")
    r = subprocess.run([os.path.join(bindir, "pg_restore"), "-d", cluster.dsn("restored"), str(dump)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    c2 = cluster.connect("restored")
    assert q(c2, ref.format("shapes")) == want
    c2.close()


@pytest.mark.parametrize("n", [2, 65537])
def test_binary_polygon_vertex_count_is_checked(cluster, n):
    c = cluster.connect()
    q(c, "CREATE TABLE IF NOT EXISTS poly_in (p geo_polygon)")
    payload = struct.pack(">i", n) + b"\0" * 16 * n
    data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
        + payload + struct.pack(">h", -1)
    with pytest.raises(psycopg2.Error) as err, c.cursor() as cur:
        cur.copy_expert("COPY poly_in FROM STDIN (FORMAT binary)", io.BytesIO(data))
    assert err.value.pgcode == "22P03"
    c.close()
