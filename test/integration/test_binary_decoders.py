"""Every decoder of the suite's stored and binary forms checks the sizes a
header claims against the bytes that follow before it allocates for them:
truncated and oversized headers end in the decoder's own SQLSTATE, and the
backend's peak memory stays far below what the header claimed."""
import io
import struct

import pgcluster
import psycopg2
import pytest
from memlimit import peak_kb
from pgcluster import missing_dependency

from pgcluster import query as q

EXTENSIONS = ["quantia", "sketchkit", "nearspace", "norvane_types", "planeshape", "seriesmath"]

# binary input through COPY: (type, field payload, SQLSTATE). A header cut
# short is the server's own "insufficient data left in message" (08P01);
# counts the rest of the field cannot hold are the type's 22P03.
RECEIVE_CASES = [
    ("measurement", struct.pack(">d", 1), "08P01"),
    ("measurement", struct.pack(">ddB", 1, 0, 9), "22P03"),
    ("measurement", struct.pack(">ddB", 1, 0, 2) + struct.pack(">hbb", 0, 0, 1), "08P01"),
    ("cms", struct.pack(">I", 5), "08P01"),
    ("cms", struct.pack(">II", 1000000, 20), "22P03"),
    ("cms", struct.pack(">II", 1000000, 21), "22P03"),
    ("bloom_filter", struct.pack(">III", 1000000000, 3, 0), "22P03"),
    ("bloom_filter", struct.pack(">III", 0xFFFFFFFF, 3, 0) + b"\0" * 16, "22P03"),
    ("tdigest", struct.pack(">dIddd", 10000, 100000, 0, 0, 0), "22P03"),
    ("tdigest", struct.pack(">dIddd", 10000, 0xFFFFFFFF, 0, 0, 0), "22P03"),
    ("tdigest", struct.pack(">dI", 100, 1), "08P01"),
    ("nearspace_vector", struct.pack(">h", 32767), "22P03"),
    ("nearspace_vector", struct.pack(">h", -1) + b"\0" * 8, "22P03"),
    ("vector", struct.pack(">HH", 65535, 0), "22P03"),
    ("tensor", struct.pack(">B", 8) + struct.pack(">8H", *[65535] * 8), "22P03"),
    ("tensor", struct.pack(">BH", 1, 65535), "22P03"),
    ("tensor", struct.pack(">BH", 2, 3), "08P01"),
    ("geo_polygon", struct.pack(">i", 65536), "22P03"),
    ("geo_polygon", struct.pack(">i", 0x7FFFFFFF), "22P03"),
    ("geo_polygon", struct.pack(">i", 3) + b"\0" * 47, "22P03"),
    ("geo_point", struct.pack(">d", 1), "08P01"),
]

# text and bytea decoders: (SQL, SQLSTATE); each claims far more than it holds
CALL_CASES = [
    ("SELECT 'cms(width=1000000, depth=20):'::cms", "22P02"),
    ("SELECT 'cms(width=1000000, depth=20):AAAA'::cms", "22P02"),
    ("SELECT 'bloom_filter(bits=1000000000, hash_functions=3, items_added=0):'::bloom_filter", "22P02"),
    ("SELECT 'bloom_filter(bits=1000000000, hash_functions=3, items_added=0):AAAA'::bloom_filter", "22P02"),
    ("SELECT 'tdigest(compression=10000, centroids=100001, total_weight=0, min=0, max=0):'::tdigest", "22P02"),
    ("SELECT * FROM approx_topk('\\x0103000000'::bytea)", "22023"),
    ("SELECT * FROM approx_topk('\\x01ffffffff'::bytea)", "22023"),
    ("SELECT * FROM approx_topk('\\x0100000001' || '\\x0000000000000001ffffffff'::bytea)", "22023"),
    ("SELECT * FROM approx_topk('\\x01'::bytea)", "22023"),
    # series: a count beyond the bitmap, a bitmap cut short, a stream too short
    ("SELECT ts_decode_floats('\\x460100ffffff07'::bytea)", "XX001"),
    ("SELECT ts_decode_floats('\\x460101ffffff07'::bytea)", "XX001"),
    ("SELECT ts_decode_timestamps('\\x5401000000000100'::bytea)", "XX001"),
    ("SELECT ts_codec_stats('\\x460101ffffff0700'::bytea)", "XX001"),
]


@pytest.fixture(scope="module")
def cluster():
    c = pgcluster.Cluster().init().start()
    have = {r[0] for r in c.sql("SELECT name FROM pg_available_extensions")}
    c.exts = [e for e in EXTENSIONS if e in have]
    for e in c.exts:
        c.sql(f"CREATE EXTENSION {e}")
    yield c
    c.destroy()


def owner(typ):
    return {"measurement": "quantia", "cms": "sketchkit", "bloom_filter": "sketchkit", "tdigest": "sketchkit",
            "nearspace_vector": "nearspace", "vector": "norvane_types", "tensor": "norvane_types",
            "geo_polygon": "planeshape", "geo_point": "planeshape"}[typ]


def test_receive_functions_check_claimed_sizes(cluster):
    conn = cluster.connect()
    tried = 0
    for typ, payload, code in RECEIVE_CASES:
        if owner(typ) not in cluster.exts:
            continue
        tried += 1
        q(conn, f"CREATE TABLE IF NOT EXISTS rcv_{typ} (v {typ})")
        data = b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0) + struct.pack(">hi", 1, len(payload)) \
            + payload + struct.pack(">h", -1)
        with pytest.raises(psycopg2.Error) as err, conn.cursor() as cur:
            cur.copy_expert(f"COPY rcv_{typ} FROM STDIN (FORMAT binary)", io.BytesIO(data))
        assert err.value.pgcode == code, (typ, payload.hex(), err.value.pgerror)
    assert tried or not cluster.exts
    conn.close()


def test_decoders_refuse_before_allocating_what_a_header_claims(cluster):
    if not {"sketchkit", "seriesmath"} <= set(cluster.exts):
        missing_dependency("sketchkit and seriesmath are not built")
    for sql, code in CALL_CASES:
        conn = cluster.connect()
        pid = q(conn, "SELECT pg_backend_pid()")[0][0]
        before = peak_kb(pid)
        with pytest.raises(psycopg2.Error) as err:
            q(conn, sql)
        assert err.value.pgcode == code, (sql, err.value.pgerror)
        # the claims above run from 80 MB to 64 GB; none may be allocated
        assert peak_kb(pid) - before < 32 * 1024, sql
        conn.close()


def test_a_mostly_null_series_decodes_within_the_size_of_its_result(cluster):
    if "seriesmath" not in cluster.exts:
        missing_dependency("seriesmath is not built")
    conn = cluster.connect()
    n = 1 << 23
    # 8 M elements, every one NULL but the last: a 1 MB value, a 1 MB array
    enc = q(conn, "SELECT ts_encode_floats(array_fill(NULL::float8, ARRAY[%s]) || ARRAY[1.5::float8])",
            (n - 1,))[0][0]
    assert len(enc) < 2 * 1024 * 1024
    conn.close()
    conn = cluster.connect()
    pid = q(conn, "SELECT pg_backend_pid()")[0][0]
    before = peak_kb(pid)
    assert q(conn, "SELECT cardinality(a), a[%s], a[1] IS NULL FROM (SELECT ts_decode_floats(%s) a) s",
             (n, enc)) == [(n, 1.5, True)]
    # element and flag arrays for every element would be 8 M x 9 bytes
    assert peak_kb(pid) - before < 32 * 1024
    conn.close()
