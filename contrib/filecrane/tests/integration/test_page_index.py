"""Page-level pruning with a Parquet page index. The file is written here,
byte by byte (DuckDB writes no page index): one row group of two INT64
columns in ten plain pages each, with an offset index for both and a column
index for the first."""
import os
import struct

import pytest

from conftest import readable_tree

PAGES, PER_PAGE = 10, 1000


class Compact:
    """The Thrift compact protocol, just enough to write Parquet metadata."""

    def __init__(self):
        self.out = bytearray()
        self.last = [0]

    def varint(self, n):
        while n >= 0x80:
            self.out.append((n & 0x7F) | 0x80)
            n >>= 7
        self.out.append(n)

    def zz(self, n):
        self.varint((n << 1) ^ (n >> 63))

    def head(self, fid, t):
        d = fid - self.last[-1]
        if 0 < d <= 15:
            self.out.append((d << 4) | t)
        else:
            self.out.append(t)
            self.zz(fid)
        self.last[-1] = fid

    def i32(self, fid, v):
        self.head(fid, 5)
        self.zz(v)

    def i64(self, fid, v):
        self.head(fid, 6)
        self.zz(v)

    def binary(self, fid, b):
        self.head(fid, 8)
        self.varint(len(b))
        self.out += b

    def begin(self, fid=None):
        if fid is not None:
            self.head(fid, 12)
        self.last.append(0)

    def end(self):
        self.out.append(0)
        self.last.pop()

    def list(self, fid, etype, n):
        self.head(fid, 9)
        if n < 15:
            self.out.append((n << 4) | etype)
        else:
            self.out.append(0xF0 | etype)
            self.varint(n)


# the dictionary of the second column when it is a dictionary-encoded
# DECIMAL(18,2): row r holds DICT[r % len(DICT)] hundredths
DICT = [-305, 0, 1999, 123456789, 42]


def bitpack(vals, bw):
    """RLE/bit-packed hybrid data: one bit-packed run, least significant bit first."""
    acc = nbits = 0
    out = bytearray()
    for v in vals:
        acc |= v << nbits
        nbits += bw
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc)
    c = Compact()
    c.varint(((len(vals) // 8) << 1) | 1)
    return bytes(c.out) + bytes(out)


def page_header(ptype, body_len, count, encoding):
    h = Compact()
    h.begin()
    h.i32(1, ptype)
    h.i32(2, body_len)
    h.i32(3, body_len)
    if ptype == 2:
        h.begin(7)
        h.i32(1, count)
        h.i32(2, encoding)
    else:
        h.begin(5)
        h.i32(1, count)
        h.i32(2, encoding)
        h.i32(3, 3)
        h.i32(4, 3)
    h.end()
    h.end()
    return bytes(h.out)


def write_file(path, dict_decimal=False):
    data = bytearray(b"PAR1")
    cols = []
    for c in range(2):
        locs, mins, maxs = [], [], []
        start = len(data)
        dictionary = dict_decimal and c == 1
        if dictionary:
            body = b"".join(struct.pack("<q", v) for v in DICT)
            data += page_header(2, len(body), len(DICT), 0) + body
        for p in range(PAGES):
            vals = [(p * PER_PAGE + r) * (c + 1) for r in range(PER_PAGE)]
            if dictionary:
                body = bytes([3]) + bitpack([(p * PER_PAGE + r) % len(DICT)
                                             for r in range(PER_PAGE)], 3)
            else:
                body = b"".join(struct.pack("<q", v) for v in vals)
            h = page_header(0, len(body), PER_PAGE, 8 if dictionary else 0)
            locs.append((len(data), len(h) + len(body), p * PER_PAGE))
            data += h + body
            mins.append(struct.pack("<q", vals[0]))
            maxs.append(struct.pack("<q", vals[-1]))
        cols.append({"start": start, "size": len(data) - start, "locs": locs,
                     "min": mins, "max": maxs, "dict": dictionary})
    for c, col in enumerate(cols):
        oi = Compact()
        oi.begin()
        oi.list(1, 12, PAGES)
        for off, size, first in col["locs"]:
            oi.begin()
            oi.i64(1, off)
            oi.i32(2, size)
            oi.i64(3, first)
            oi.end()
        oi.end()
        col["oi"] = (len(data), len(oi.out))
        data += oi.out
        if c == 0:
            ci = Compact()
            ci.begin()
            ci.list(1, 1, PAGES)
            ci.out += bytes([2] * PAGES)
            ci.list(2, 8, PAGES)
            for b in col["min"]:
                ci.varint(len(b))
                ci.out += b
            ci.list(3, 8, PAGES)
            for b in col["max"]:
                ci.varint(len(b))
                ci.out += b
            ci.i32(4, 1)
            ci.list(5, 6, PAGES)
            for _ in range(PAGES):
                ci.zz(0)
            ci.end()
            col["ci"] = (len(data), len(ci.out))
            data += ci.out
    rows = PAGES * PER_PAGE
    f = Compact()
    f.begin()
    f.i32(1, 1)
    f.list(2, 12, 3)
    for name, kids, typ in ((b"schema", 2, None), (b"v", 0, 2), (b"w", 0, 2)):
        f.begin()
        if typ is not None:
            f.i32(1, typ)
            f.i32(3, 0)
        f.binary(4, name)
        if kids:
            f.i32(5, kids)
        if name == b"w" and dict_decimal:
            f.i32(6, 5)
            f.i32(7, 2)
            f.i32(8, 18)
        f.end()
    f.i64(3, rows)
    f.list(4, 12, 1)
    f.begin()
    f.list(1, 12, 2)
    for c, col in enumerate(cols):
        f.begin()
        f.i64(2, col["start"])
        f.begin(3)
        f.i32(1, 2)
        if col["dict"]:
            f.list(2, 5, 2)
            f.zz(0)
            f.zz(8)
        else:
            f.list(2, 5, 1)
            f.zz(0)
        f.list(3, 8, 1)
        f.varint(1)
        f.out += b"vw"[c:c + 1]
        f.i32(4, 0)
        f.i64(5, rows)
        f.i64(6, col["size"])
        f.i64(7, col["size"])
        f.i64(9, col["locs"][0][0])
        if col["dict"]:
            f.i64(11, col["start"])
        f.end()
        f.i64(4, col["oi"][0])
        f.i32(5, col["oi"][1])
        if "ci" in col:
            f.i64(6, col["ci"][0])
            f.i32(7, col["ci"][1])
        f.end()
    f.i64(2, sum(c["size"] for c in cols))
    f.i64(3, rows)
    f.end()
    f.end()
    data += f.out + struct.pack("<I", len(f.out)) + b"PAR1"
    with open(path, "wb") as fh:
        fh.write(data)


@pytest.fixture(scope="module")
def indexed(datadir, db):
    path = os.path.join(datadir, "indexed.parquet")
    write_file(path)
    readable_tree(datadir)
    db.sql("CREATE SERVER IF NOT EXISTS pi FOREIGN DATA WRAPPER filecrane")
    db.sql("DROP FOREIGN TABLE IF EXISTS ix")
    db.sql(f"CREATE FOREIGN TABLE ix (v bigint, w bigint) SERVER pi OPTIONS (filename '{path}')")
    return path


@pytest.mark.parametrize("where,rows,skipped", [
    ("v BETWEEN 2500 AND 2600", 101, 18),
    ("v = ANY('{50, 9950}'::bigint[])", 2, 16),
    ("v >= 9000", 1000, 18),
    ("v < 0", 0, None),
], ids=["one-page", "two-far-pages", "last-page", "no-page"])
def test_pages_are_skipped(db, indexed, where, rows, skipped):
    q = f"SELECT count(*), sum(w) FROM ix WHERE {where}"
    plan = "\n".join(r[0] for r in db.sql(
        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) " + q))
    got = db.sql(q)
    assert got[0][0] == rows
    assert got == db.sql(q, settings={"filecrane.enable_page_index": "off"})
    if skipped is None:
        assert "0 skipped by statistics, 1 by page index" in plan, plan
    else:
        assert f"Parquet Pages Skipped: {skipped}" in plan, plan


def test_dictionary_decimal_read_as_float8_through_the_page_index(db, datadir):
    """A dictionary-encoded DECIMAL read as float8 from the pages the page
    index selects: the dictionary, read before any data page, is decoded as
    float8 like the values that point into it."""
    path = os.path.join(datadir, "indexed_dict.parquet")
    write_file(path, dict_decimal=True)
    readable_tree(datadir)
    db.sql("CREATE SERVER IF NOT EXISTS pi FOREIGN DATA WRAPPER filecrane")
    db.sql("DROP FOREIGN TABLE IF EXISTS ixd")
    db.sql(f"CREATE FOREIGN TABLE ixd (v bigint, w double precision) SERVER pi "
           f"OPTIONS (filename '{path}')")
    q = "SELECT count(*), sum(w), min(w), max(w) FROM ixd WHERE v >= 8990"
    rows = [r for r in range(PAGES * PER_PAGE) if r >= 8990]
    ws = [DICT[r % len(DICT)] / 100 for r in rows]
    want = [(len(rows), sum(ws), min(ws), max(ws))]
    got = db.sql(q)
    assert [(n, round(s, 2), lo, hi) for n, s, lo, hi in got] == \
        [(n, round(s, 2), lo, hi) for n, s, lo, hi in want]
    assert got == db.sql(q, settings={"filecrane.enable_page_index": "off"})
    plan = "\n".join(r[0] for r in db.sql("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) " + q))
    assert "Parquet Pages Skipped: 16" in plan, plan
