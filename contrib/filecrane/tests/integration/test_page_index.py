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


def write_file(path):
    data = bytearray(b"PAR1")
    cols = []
    for c in range(2):
        locs, mins, maxs = [], [], []
        start = len(data)
        for p in range(PAGES):
            vals = [(p * PER_PAGE + r) * (c + 1) for r in range(PER_PAGE)]
            body = b"".join(struct.pack("<q", v) for v in vals)
            h = Compact()
            h.begin()
            h.i32(1, 0)
            h.i32(2, len(body))
            h.i32(3, len(body))
            h.begin(5)
            h.i32(1, PER_PAGE)
            h.i32(2, 0)
            h.i32(3, 3)
            h.i32(4, 3)
            h.end()
            h.end()
            locs.append((len(data), len(h.out) + len(body), p * PER_PAGE))
            data += h.out + body
            mins.append(struct.pack("<q", vals[0]))
            maxs.append(struct.pack("<q", vals[-1]))
        cols.append({"start": start, "size": len(data) - start, "locs": locs,
                     "min": mins, "max": maxs})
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
        f.list(2, 5, 1)
        f.zz(0)
        f.list(3, 8, 1)
        f.varint(1)
        f.out += b"vw"[c:c + 1]
        f.i32(4, 0)
        f.i64(5, rows)
        f.i64(6, col["size"])
        f.i64(7, col["size"])
        f.i64(9, col["start"])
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
