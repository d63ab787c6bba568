"""Every stored type of the suite reads back from its text form, from binary
COPY and from pg_dump/pg_restore as the very same stored datum: random
values, converted units and values computed by the types' own functions,
compared by their stored image (not only by their send form, which may
leave out fields the image keeps)."""
import io
import math
import os
import random
import struct
import subprocess

import pgcluster
import psycopg2
import pytest

from pgcluster import query as q

EXTENSIONS = ["quantia", "sketchkit", "nearspace", "norvane_types", "planeshape", "tesselbin",
              "seriesmath"]

IMAGE_FN = ("CREATE FUNCTION datum_image(anyelement) RETURNS bytea "
            "AS 'norvane_datum_image', 'datum_image' LANGUAGE c STRICT")

# plpgsql builders for values that take many calls of a type's own functions
BUILDERS = {
    "sketchkit": [
        """CREATE FUNCTION td_build(c float8, vals float8[]) RETURNS tdigest LANGUAGE plpgsql AS $$
           DECLARE t tdigest := tdigest_create(c); v float8;
           BEGIN FOREACH v IN ARRAY vals LOOP t := tdigest_add(t, v); END LOOP; RETURN t; END $$""",
        """CREATE FUNCTION bf_build(n int, p float8, items text[]) RETURNS bloom_filter LANGUAGE plpgsql AS $$
           DECLARE b bloom_filter := bloom_create(n, p); i text;
           BEGIN FOREACH i IN ARRAY items LOOP b := bloom_add(b, i); END LOOP; RETURN b; END $$""",
        """CREATE FUNCTION cms_build(w int, d int, items text[]) RETURNS cms LANGUAGE plpgsql AS $$
           DECLARE s cms := cms_create(w, d); i text;
           BEGIN FOREACH i IN ARRAY items LOOP s := cms_add(s, i); END LOOP; RETURN s; END $$""",
    ],
}


def lit(x):
    """A float8 literal, NaN and infinities included."""
    if math.isnan(x):
        return "'NaN'::float8"
    if math.isinf(x):
        return "'Infinity'::float8" if x > 0 else "'-Infinity'::float8"
    return repr(x) + "::float8"


def rand_double(rnd):
    r = rnd.random()
    if r < 0.15:
        return struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
    if r < 0.2:
        return rnd.choice([0.0, -0.0, 1.0, 0.1, 1e-300, 5e-324, 1.7976931348623157e308])
    return rnd.uniform(-1e4, 1e4) * 10 ** rnd.randint(-12, 12)


def finite(rnd, lo=-1e12, hi=1e12):
    while True:
        x = rand_double(rnd)
        if math.isfinite(x) and lo <= x <= hi:
            return x


def float4ish(rnd):
    x = rnd.choice([rnd.uniform(-1, 1), rnd.uniform(-1e6, 1e6), rnd.uniform(-1e-30, 1e-30),
                    struct.unpack("<f", struct.pack("<I", rnd.getrandbits(32)))[0]])
    return x if math.isfinite(x) else 1.5


UNITS = ["m", "km", "ft", "mi", "degC", "degF", "K", "eV", "kWh", "mmHg", "lb", "um", "Da",
         "W/m^2*K", "eV/ft^3*mi", "J/kg/K", "s^-1*m", "mph", "angstrom", "cal/s", "mol/L"]
SAME_DIM = {"m": ["ft", "mi", "km", "angstrom", "um"], "K": ["degC", "degF"], "eV": ["kWh", "cal"],
            "mph": ["km/h", "m/s", "ft/min"], "lb": ["Da", "g"]}


def quantia_values(rnd):
    out = []
    for _ in range(150):
        u = rnd.choice(UNITS)
        v, unc = finite(rnd, -1e9, 1e9), abs(finite(rnd, -1e3, 1e3))
        out.append(f"measurement_make({lit(v)}, {lit(unc)}, '{u}')")
    for base, others in SAME_DIM.items():
        for o in others:
            for _ in range(30):
                a, b = finite(rnd, -1e6, 1e6), finite(rnd, -1e6, 1e6)
                if base == "K" and abs(a) < 1e-3:
                    # within 1e-15 K of absolute zero in degC/degF no decimal of
                    # up to 36 digits reads back exactly (the closest 17 are printed)
                    a = 1e-3 + abs(a)
                out.append(f"m_convert(measurement_make({lit(a)}, {lit(abs(b) / 7)}, '{base}'), '{o}')")
                out.append(f"measurement_make({lit(a)}, 0, '{o}') + measurement_make({lit(b)}, 0.5, '{base}')")
    for _ in range(60):
        a, b = finite(rnd, -1e3, 1e3), finite(rnd, 1, 1e3)
        out.append(f"measurement_make({lit(a)}, 0.01, 'eV') / measurement_make({lit(b)}, 0, 'ft^3') "
                   f"* measurement_make(1.1, 0, 'mi')")
        out.append(f"measurement_make({lit(b)}, 0.1, 's^-1') * measurement_make({lit(a)}, 0, 'ft')")
        out.append(f"m_sqrt(measurement_make({lit(b)}, 0.2, 'ft^2'))")
        out.append(f"measurement_make({lit(a)}, 1, 'degF') * 3.7::float8")
    return out


def tdigest_values(rnd):
    out = []
    for _ in range(40):
        c = rnd.choice([0.05, 0.3, 1, 2.5, 10, 100])
        n = rnd.randint(0, 400)
        vals = [rnd.gauss(0, 1) * 10 ** rnd.randint(-3, 3) for _ in range(n)]
        vals += rnd.choice([[], [float("inf")], [float("-inf"), float("inf")], [-0.0]])
        arr = "ARRAY[" + ",".join(lit(x) for x in vals) + "]::float8[]" if vals else "'{}'::float8[]"
        out.append(f"td_build({c}, {arr})")
    out.append("tdigest_merge(td_build(5, ARRAY[1,2,3,4,5,6,7,8,9,10]::float8[]), "
               "td_build(1, ARRAY[-1,'Infinity','-Infinity',4]::float8[]))")
    out.append("tdigest_create(0.05)")
    return out


def bloom_values(rnd):
    out = []
    for _ in range(25):
        n, p = rnd.randint(1, 3000), rnd.choice([0.5, 0.1, 0.01, 1e-4])
        items = "ARRAY[" + ",".join(f"'{rnd.getrandbits(40):x}'" for _ in range(rnd.randint(0, 200))) + "]::text[]"
        out.append(f"bf_build({n}, {p}, {items})")
    out.append("bloom_merge(bf_build(100, 0.01, ARRAY['a','b']), bf_build(100, 0.01, ARRAY['c']))")
    return out


def cms_values(rnd):
    out = []
    for _ in range(25):
        w, d = rnd.randint(1, 500), rnd.randint(1, 6)
        items = "ARRAY[" + ",".join(f"'{rnd.randint(0, 50)}'" for _ in range(rnd.randint(0, 300))) + "]::text[]"
        out.append(f"cms_build({w}, {d}, {items})")
    out.append("cms_merge(cms_build(7, 3, ARRAY['x']), cms_build(7, 3, ARRAY['x','y']))")
    return out


def vector_text(rnd, n, specials):
    xs = [float4ish(rnd) for _ in range(n)]
    if specials and xs:
        xs[rnd.randrange(len(xs))] = rnd.choice([float("inf"), float("-inf"), float("nan"), -0.0])
    return "[" + ",".join(("NaN" if math.isnan(x) else "Infinity" if x == math.inf
                           else "-Infinity" if x == -math.inf else repr(x)) for x in xs) + "]"


def nearspace_values(rnd):
    out = [f"'{vector_text(rnd, rnd.randint(0, 40), True)}'::nearspace_vector" for _ in range(60)]
    out.append("'[-nan, 1, nan]'::nearspace_vector")
    # values past float4's range round to infinities, long decimals to the nearest float4
    out.append("'[1e39, -1e39, 0.1000000000000000055511151231257827, 3.4028235677973366e38]'::nearspace_vector")
    return out


def pv_values(rnd):
    out = [f"'{vector_text(rnd, rnd.randint(1, 40), False)}'::vector" for _ in range(60)]
    for _ in range(20):
        shape = [rnd.randint(1, 4) for _ in range(rnd.randint(1, 4))]

        def nest(d):
            if d == len(shape):
                return repr(float4ish(rnd))
            return "[" + ",".join(nest(d + 1) for _ in range(shape[d])) + "]"
        out.append(f"'{nest(0)}'::tensor")
    return out


def tesselbin_values(rnd):
    # tensors computed by the array store: read back from stored chunks
    return [f"ndarray_read_tensor('rt_arr', ARRAY[{i}, 0]::int8[], ARRAY[{i + rnd.randint(1, 3)}, "
            f"{rnd.randint(1, 5)}]::int8[])" for i in range(0, 6)]


def geo_values(rnd):
    out = []
    nan_expr = "('Infinity'::float8 - 'Infinity'::float8)"  # a NaN of another sign on most machines
    for _ in range(40):
        x, y = rand_double(rnd), rand_double(rnd)
        out.append(("geo_point", f"geo_make_point({lit(x)}, {lit(y)})"))
        out.append(("geo_bbox", f"geo_make_bbox({lit(x)}, {lit(y)}, {lit(rand_double(rnd))}, {nan_expr})"))
        out.append(("geo_circle", f"geo_st_buffer(geo_make_point({lit(y)}, {nan_expr}), {lit(rand_double(rnd))})"))
        pts = ",".join(f"{finite(rnd)!r} {finite(rnd)!r}" for _ in range(rnd.randint(3, 12)))
        out.append(("geo_polygon", f"'POLYGON(({pts}))'::geo_polygon"))
        out.append(("geo_bbox", f"geo_st_bbox('POLYGON(({pts}))'::geo_polygon)"))
    out.append(("geo_point", "'-nan, nan'::geo_point"))
    return out


def series_values(rnd):
    out = []
    for _ in range(20):
        xs = [lit(rand_double(rnd)) if rnd.random() > 0.1 else "NULL" for _ in range(rnd.randint(0, 50))]
        out.append(f"ts_encode_floats(ARRAY[{','.join(xs)}]::float8[])" if xs else "ts_encode_floats('{}')")
    return out


# (type, extension, value generator); geometry yields (type, expr) pairs
CASES = [
    ("measurement", "quantia", quantia_values),
    ("tdigest", "sketchkit", tdigest_values),
    ("bloom_filter", "sketchkit", bloom_values),
    ("cms", "sketchkit", cms_values),
    ("nearspace_vector", "nearspace", nearspace_values),
    ("vector_tensor", "norvane_types", pv_values),
    ("tensor_computed", "tesselbin", tesselbin_values),
    ("geometry", "planeshape", geo_values),
    ("series_bytea", "seriesmath", series_values),
]


@pytest.fixture(scope="module")
def cluster():
    c = pgcluster.Cluster().init().start()
    yield c
    c.destroy()


@pytest.fixture(scope="module")
def available(cluster):
    have = {r[0] for r in cluster.sql("SELECT name FROM pg_available_extensions")}
    return [e for e in EXTENSIONS if e in have]


def prepare_db(cluster, dbname, exts):
    if dbname != "postgres":
        cluster.sql(f"CREATE DATABASE {dbname}")
    c = cluster.connect(dbname)
    for e in exts:
        q(c, f"CREATE EXTENSION IF NOT EXISTS {e} CASCADE")
    q(c, IMAGE_FN)
    return c


@pytest.fixture(scope="module")
def filled(cluster, available):
    """One table per case, rt_<case>(id, v <type>); for geometry one per type."""
    conn = prepare_db(cluster, "postgres", available)
    rnd = random.Random(44)
    tables = {}
    for case, ext, gen in CASES:
        if ext not in available:
            continue
        for stmt in BUILDERS.get(ext, []):
            if not q(conn, "SELECT 1 FROM pg_proc WHERE proname = %s", (stmt.split()[2].split("(")[0],)):
                q(conn, stmt)
        if case == "tensor_computed":
            q(conn, "SELECT ndarray_create('rt_arr', 'float32', ARRAY[9, 6]::int8[], ARRAY[4, 4]::int8[], "
                    "'zstd', 0.5, NULL)")
            q(conn, "SELECT ndarray_write('rt_arr', ARRAY[1, 1]::int8[], %s::float8[])",
              ([[rnd.uniform(-1e3, 1e3) for _ in range(4)] for _ in range(5)],))
        values = gen(rnd)
        if values and isinstance(values[0], tuple):
            groups = {}
            for typ, expr in values:
                groups.setdefault(typ, []).append(expr)
        else:
            typ = {"vector_tensor": None, "tensor_computed": "tensor", "series_bytea": "bytea"}.get(case, case)
            groups = {typ: values} if typ else {
                "vector": [v for v in values if v.endswith("::vector")],
                "tensor": [v for v in values if v.endswith("::tensor")]}
        for typ, exprs in groups.items():
            name = f"rt_{case}_{typ}"
            q(conn, f"CREATE TABLE {name} (id int PRIMARY KEY, v {typ})")
            for i, e in enumerate(exprs):
                q(conn, f"INSERT INTO {name} VALUES ({i}, {e})")
            tables[name] = (typ, ext)
    return conn, tables


def images(conn, table):
    return q(conn, f"SELECT id, encode(datum_image(v), 'hex') FROM {table} ORDER BY id")


def test_text_form_reads_back_the_same_datum(filled):
    conn, tables = filled
    assert tables
    for name, (typ, _) in tables.items():
        bad = q(conn, f"""SELECT id, v::text FROM {name}
                          WHERE datum_image(v::text::{typ}) IS DISTINCT FROM datum_image(v)""")
        assert bad == [], name
        assert q(conn, f"SELECT count(*) FROM {name}")[0][0] > 0, name


def test_binary_copy_reads_back_the_same_datum(filled):
    conn, tables = filled
    for name, (typ, _) in tables.items():
        q(conn, f"CREATE TABLE {name}_bin (LIKE {name})")
        buf = io.BytesIO()
        with conn.cursor() as cur:
            cur.copy_expert(f"COPY {name} TO STDOUT (FORMAT binary)", buf)
            buf.seek(0)
            cur.copy_expert(f"COPY {name}_bin FROM STDIN (FORMAT binary)", buf)
        assert images(conn, f"{name}_bin") == images(conn, name), name
        q(conn, f"DROP TABLE {name}_bin")


@pytest.mark.parametrize("fmt", ["custom", "plain"])
def test_dump_and_restore_give_the_same_datums(cluster, filled, available, tmp_path, fmt):
    conn, tables = filled
    bindir = pgcluster.pg_config("--bindir")
    dump = tmp_path / f"rt.{fmt}"
    args = [os.path.join(bindir, "pg_dump"), "-F", fmt[0], "-f", str(dump)]
    for name in tables:
        args += ["-t", name]
    subprocess.run(args + [cluster.dsn()], check=True, capture_output=True)
    db = f"rt_restored_{fmt}"
    c2 = prepare_db(cluster, db, available)
    if fmt == "custom":
        r = subprocess.run([os.path.join(bindir, "pg_restore"), "--exit-on-error", "--single-transaction",
                            "-d", cluster.dsn(db), str(dump)], capture_output=True, text=True)
    else:
        r = subprocess.run([os.path.join(bindir, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                            "-d", cluster.dsn(db), "-f", str(dump)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    for name in tables:
        assert images(c2, name) == images(conn, name), name
    c2.close()


def test_binary_forms_of_special_values_are_stored_canonically(filled, available):
    """A NaN of any sign or payload is stored as the one NaN its text reads."""
    conn, _ = filled
    cases = []
    if "nearspace" in available:
        cases.append(("nearspace_vector", struct.pack(">hIf", 2, 0xFFC00001, 1.0)))
    if "planeshape" in available:
        cases.append(("geo_point", struct.pack(">Qd", 0xFFF8000000000001, 2.0)))
    for typ, payload in cases:
        q(conn, f"CREATE TEMP TABLE bin_{typ} (v {typ})")
        data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
            + payload + struct.pack(">h", -1)
        with conn.cursor() as cur:
            cur.copy_expert(f"COPY bin_{typ} FROM STDIN (FORMAT binary)", io.BytesIO(data))
        assert q(conn, f"SELECT datum_image(v) = datum_image(v::text::{typ}) FROM bin_{typ}") == [(True,)]
