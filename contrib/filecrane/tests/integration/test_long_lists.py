"""list<string> columns whose rows run over data page ends (legal with v1
data pages, which need not end at a row boundary), written here byte by
byte, read under an address-space limit: a row's values are kept past a
page's end once each, and only until the next row."""
import gzip
import os
import struct

import pytest

from conftest import readable_tree
from memlimit import backend_peak_kb, limited_cluster
from test_page_index import Compact

GZIP = 2
# one row whose list runs over 20000 pages, a value a page, then a row
# inside one page
LONG = [f"v{i:05d}" for i in range(20000)]
SHORT = ["x", "y"]
# 400 rows of two 1 MB values, each row starting on one page and ending on
# the next; gzip makes the file 1 MB
ROWS, BIG = 400, 1 << 20


def big(r):
    return bytes([97 + r % 26]) * BIG


def levels(vals, bw):
    """RLE/bit-packed hybrid levels of a v1 page, a run per value, after their 4-byte length."""
    out = bytearray()
    for v in vals:
        out += bytes([2]) + v.to_bytes((bw + 7) // 8, "little")
    return struct.pack("<I", len(out)) + out


def data_page(reps, strings, codec):
    body = levels(reps, 1) + levels([3] * len(reps), 2) + \
        b"".join(struct.pack("<I", len(s)) + s for s in strings)
    stored = gzip.compress(body, 1) if codec == GZIP else body
    h = Compact()
    h.begin()
    h.i32(1, 0)
    h.i32(2, len(body))
    h.i32(3, len(stored))
    h.begin(5)
    h.i32(1, len(reps))
    h.i32(2, 0)
    h.i32(3, 3)
    h.i32(4, 3)
    h.end()
    h.end()
    return bytes(h.out) + stored, len(h.out) + len(body)


def write_file(path, pages, codec, rows):
    """One row group of one optional list<string> column; pages: (repetition levels, values)."""
    data = bytearray(b"PAR1")
    start = len(data)
    raw = nvals = 0
    for reps, strings in pages:
        page, n = data_page(reps, strings, codec)
        data += page
        raw += n
        nvals += len(reps)
    size = len(data) - start
    f = Compact()
    f.begin()
    f.i32(1, 1)
    f.list(2, 12, 4)
    # name, type, repetition, children, converted type
    for name, typ, rep, kids, conv in ((b"schema", None, None, 1, None),
                                       (b"l", None, 1, 1, 3),
                                       (b"list", None, 2, 1, None),
                                       (b"element", 6, 1, 0, 0)):
        f.begin()
        if typ is not None:
            f.i32(1, typ)
        if rep is not None:
            f.i32(3, rep)
        f.binary(4, name)
        if kids:
            f.i32(5, kids)
        if conv is not None:
            f.i32(6, conv)
        f.end()
    f.i64(3, rows)
    f.list(4, 12, 1)
    f.begin()
    f.list(1, 12, 1)
    f.begin()
    f.i64(2, start)
    f.begin(3)
    f.i32(1, 6)
    f.list(2, 5, 2)
    f.zz(0)
    f.zz(3)
    f.list(3, 8, 3)
    for part in (b"l", b"list", b"element"):
        f.varint(len(part))
        f.out += part
    f.i32(4, codec)
    f.i64(5, nvals)
    f.i64(6, raw)
    f.i64(7, size)
    f.i64(9, start)
    f.end()
    f.end()
    f.i64(2, raw)
    f.i64(3, rows)
    f.end()
    f.end()
    data += f.out + struct.pack("<I", len(f.out)) + b"PAR1"
    with open(path, "wb") as fh:
        fh.write(data)


@pytest.fixture(scope="module")
def limited(stage, datadir):
    long_pages = [([0 if i == 0 else 1], [s.encode()]) for i, s in enumerate(LONG)] + \
        [([0, 1], [s.encode() for s in SHORT])]
    write_file(os.path.join(datadir, "long.parquet"), long_pages, 0, 2)
    wide_pages = [([0], [big(0)])] + [([1, 0], [big(2 * r - 1), big(2 * r)])
                                      for r in range(1, ROWS)] + [([1], [big(2 * ROWS - 1)])]
    write_file(os.path.join(datadir, "wide.parquet"), wide_pages, GZIP, ROWS)
    readable_tree(datadir)
    c = limited_cluster(stage, "filecrane", conf={"filecrane.allowed_paths": datadir})
    c.sql("CREATE SERVER ll FOREIGN DATA WRAPPER filecrane")
    c.sql(f"CREATE FOREIGN TABLE wide (l text[]) SERVER ll "
          f"OPTIONS (filename '{os.path.join(datadir, 'wide.parquet')}')")
    yield c, datadir
    c.destroy()


WIDE = [(chr(97 + 2 * r % 26) + chr(97 + (2 * r + 1) % 26), BIG, BIG) for r in range(ROWS)]


@pytest.mark.parametrize("file,query,want", [
    ("long", "SELECT l FROM read_parquet_typed(%s) AS t(l text[])", [(LONG,), (SHORT,)]),
    ("long", "SELECT r->'l' FROM read_parquet_full(%s) AS r", [(LONG,), (SHORT,)]),
    # the foreign table streams its rows, where the functions above keep them
    ("wide", "SELECT left(l[1], 1) || left(l[2], 1), octet_length(l[1]), octet_length(l[2]) "
             "FROM wide WHERE %s IS NOT NULL", WIDE),
], ids=["one-row-many-pages-typed", "one-row-many-pages-full", "rows-across-page-ends-fdw"])
def test_lists_across_pages_are_read_in_their_own_size(limited, file, query, want):
    c, datadir = limited
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(query, (os.path.join(datadir, file + ".parquet"),))
            assert cur.fetchall() == want
        # the first file is under 1 MB, and a copy of its row's values per
        # page would take gigabytes; the second holds 800 MB of values, a
        # row's worth of which at a time is needed
        assert backend_peak_kb(conn) < 256 << 10
    finally:
        conn.close()
