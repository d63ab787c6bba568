"""Stored measurements read back unchanged from their text form, from
binary COPY and from pg_dump; and the ASCII spellings in a database that is
not UTF-8."""
import io
import os
import random
import struct
import subprocess

import pgcluster
import psycopg2
import pytest

from pgcluster import query as q

UNITS = ["", "m", "km", "ft", "degC", "degF", "mi", "lb", "kWh", "eV", "mmHg", "um", "J/kg/K", "ms^-1"]


def random_doubles(rnd, n):
    out = [0.0, 1.0, -1.0, 0.1, 1e-300, 123456789.123456789, 2.5e15, -40.0, 20.0, 98.6]
    while len(out) < n:
        out.append(struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
                   if rnd.random() < 0.3 else rnd.uniform(-1e4, 1e4) * 10 ** rnd.randint(-8, 8))
    return [x for x in out if abs(x) < 1e200 and x == x]


@pytest.fixture(scope="module")
def table(conn):
    rnd = random.Random(11)
    vals = random_doubles(rnd, 80)
    q(conn, "CREATE TABLE meas (id serial, unit text, x measurement)")
    for u in UNITS:
        for v in vals:
            unc = abs(rnd.choice([0.0, v * 1e-3, 0.1, 1e-9]))
            try:
                q(conn, "INSERT INTO meas (unit, x) VALUES (%s, measurement_make(%s, %s, %s))", (u, v, unc, u))
            except psycopg2.Error:
                conn.rollback() if not conn.autocommit else None
    return q(conn, "SELECT count(*) FROM meas")[0][0]


def test_text_form_reads_back_the_stored_value(conn, table):
    bad = q(conn, """SELECT unit, x::text FROM meas
                      WHERE measurement_send(x::text::measurement) <> measurement_send(x)""")
    assert bad == []
    # a short table of what users see
    rows = q(conn, """SELECT t::measurement::text FROM unnest(ARRAY['1.5 km', '0.3048 ft', '20 degC', '0.1 degC',
                                                        '98.6 degF', '-40 degF', '2.54 +/- 0.01 ft']) t""")
    assert [r[0] for r in rows] == ["1.5 ± 0 km", "0.3048 ± 0 ft", "20 ± 0 °C", "0.1 ± 0 °C",
                                    "98.6 ± 0 °F", "-40 ± 0 °F", "2.54 ± 0.01 ft"]


def test_converted_values_read_back_exactly(conn, table):
    # a value converted into a unit can lie between the images of two
    # 17-digit numbers; it is then written with more digits, which read back
    # exactly, and the ordinary digits where they suffice
    rows = q(conn, """SELECT y::text, measurement_send(y) = measurement_send(y::text::measurement)
                        FROM (SELECT m_convert(x, u) y FROM meas, unnest(ARRAY['ft', 'mi', 'lb', 'degF']) u
                               WHERE m_compatible(x, measurement_make(1, 0, u))) s""")
    assert len(rows) > 100
    assert [t for t, same in rows if not same] == []
    assert max(len(t.split()[0].lstrip("-").replace(".", "").lstrip("0").split("e")[0]) for t, _ in rows) <= 20
    shown = q(conn, """SELECT (measurement_make(1, 0, 'ft') + measurement_make(1, 0, 'm'))::text,
                              m_convert(measurement_make(1.3, 0, 'm'), 'ft')::text,
                              m_convert(measurement_make(1.1, 0, 'eV/ft^3*mi'), 'J/m^2')::text,
                              measurement_make(1.1, 0, 'eV/ft^3*mi')::text""")
    assert shown == [("4.28083989501312301 ± 0 ft", "4.2650918635170605 ± 0 ft",
                      "1.0016294289478578e-14 ± 0 J/m^2", "1.1 ± 0 eV*mi/ft^3")]


def test_units_are_kept_in_the_order_they_print(conn):
    # a divisor written before a multiplied factor moves behind it at once, so
    # the stored unit, its scale and the value read back from text are the same
    rows = q(conn, """SELECT m_unit(x), encode(measurement_send(x), 'hex') = encode(measurement_send(x::text::measurement), 'hex'),
                             m_unit(x) = m_unit(measurement_make(1, 0, m_unit(x)))
                        FROM unnest(ARRAY['1.1 W/m^2*K', '1.1 eV/ft^3*mi', '3 s^-1*m*kg', '2 s^-2*m/kg']) t,
                             LATERAL (SELECT t::measurement x) s""")
    assert [r[0] for r in rows] == ["W*K/m^2", "eV*mi/ft^3", "m*kg/s", "m/s^2/kg"]
    assert all(r[1] and r[2] for r in rows)
    assert q(conn, "SELECT m_unit(measurement_make(2, 0, 's^-1') * measurement_make(3, 0, 'ft'))") == [("ft/s",)]


def test_lowest_exponent_reads_back_behind_other_factors(conn):
    # a factor of exponent -128 after a multiplied one prints as "/x^128"
    rows = q(conn, """SELECT t, x::text, measurement_send(x::text::measurement) = measurement_send(x)
                        FROM unnest(ARRAY['1 m*s^-128', '2.5 +/- 0.1 s^-128*kg', '3 km/s^128', '4 s^-128']) t,
                             LATERAL (SELECT t::measurement x) s""")
    assert [(r[1], r[2]) for r in rows] == [("1 ± 0 m/s^128", True), ("2.5 ± 0.1 kg/s^128", True),
                                            ("3 ± 0 km/s^128", True), ("4 ± 0 s^-128", True)]
    assert q(conn, """SELECT t, (pg_input_error_info(t, 'measurement')).sql_error_code
                        FROM unnest(ARRAY['1 m/s^-128', '1 m/s^129', '1 s^128']) t""") == [
        ("1 m/s^-128", "22P02"), ("1 m/s^129", "22P02"), ("1 s^128", "22P02")]


def test_binary_copy_and_dump_round_trip(cluster, conn, table, tmp_path):
    q(conn, "CREATE TABLE meas_bin (LIKE meas)")
    buf = io.BytesIO()
    with conn.cursor() as cur:
        cur.copy_expert("COPY meas TO STDOUT (FORMAT binary)", buf)
        buf.seek(0)
        cur.copy_expert("COPY meas_bin FROM STDIN (FORMAT binary)", buf)
    assert q(conn, """SELECT count(*) FROM meas a JOIN meas_bin b USING (id)
                       WHERE measurement_send(a.x) <> measurement_send(b.x)
                          OR a.x::text <> b.x::text""") == [(0,)]
    bindir = pgcluster.pg_config("--bindir")
    dump = tmp_path / "m.dump"
    subprocess.run([os.path.join(bindir, "pg_dump"), "-Fc", "-t", "meas", "-f", str(dump), cluster.dsn()],
                   check=True, capture_output=True)
    q(conn, "CREATE DATABASE restored")
    q(cluster.connect("restored"), "CREATE EXTENSION quantia")
    r = subprocess.run([os.path.join(bindir, "pg_restore"), "-d", cluster.dsn("restored"), str(dump)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    c2 = cluster.connect("restored")
    after = q(c2, "SELECT id, encode(measurement_send(x), 'hex') FROM meas ORDER BY id")
    c2.close()
    assert after == q(conn, "SELECT id, encode(measurement_send(x), 'hex') FROM meas ORDER BY id")


@pytest.mark.parametrize("payload,msg", [
    (struct.pack(">ddB", 1, 0, 9), "invalid number of unit factors"),
    (struct.pack(">ddBhbb", 1, 0, 1, 45, 0, 1), "invalid unit factor"),
    (struct.pack(">ddBhbb", 1, 0, 1, 0, 25, 1), "invalid unit factor"),
    (struct.pack(">ddBhbb", 1, 0, 1, 26, 15, 1), "invalid unit factor"),
    (struct.pack(">ddBhbb", 1, 0, 1, 0, 0, 0), "invalid unit factor"),
    (struct.pack(">ddBhbbhbb", 1, 0, 2, 0, 0, 1, 0, 0, 2), "duplicate unit factor"),
    (struct.pack(">ddB", float("inf"), 0, 0), "invalid value"),
    (struct.pack(">ddB", 1, -1, 0), "invalid value"),
    (struct.pack(">ddBhbb", 300, 0, 1, 35, 0, 2), "affine temperature unit"),
])
def test_binary_input_defects(cluster, payload, msg):
    c = cluster.connect()
    q(c, "CREATE TABLE IF NOT EXISTS meas_in (x measurement)")
    data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
        + payload + struct.pack(">h", -1)
    with pytest.raises(psycopg2.Error) as err, c.cursor() as cur:
        cur.copy_expert("COPY meas_in FROM STDIN (FORMAT binary)", io.BytesIO(data))
    assert msg in str(err.value)
    c.close()


def test_ascii_database_spellings(cluster, conn):
    q(conn, "CREATE DATABASE plain ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
    c = cluster.connect("plain")
    q(c, "CREATE EXTENSION quantia")
    rows = q(c, """SELECT '20 degC'::measurement::text, '3 um'::measurement::text,
                          m_dimension('1 K'::measurement), m_dimension('1 m/s^2'::measurement),
                          pg_input_is_valid(convert_from('\\x3320c2b56d'::bytea, 'SQL_ASCII'), 'measurement'), pg_input_is_valid('3 +/- 1 m', 'measurement')""")
    c.close()
    assert rows == [("20 +/- 0 degC", "3 +/- 0 um", "Theta", "L*T^-2", False, True)]
