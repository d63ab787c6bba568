"""Decoder of changeweft's framing, written from the wire format alone."""
import struct

WIRE = {2: "bool", 3: "int32", 4: "int64", 5: "float32", 6: "float64", 7: "utf8",
        8: "binary", 10: "timestamp", 16: "fsl_float32"}


def _pad8(n):
    return (n + 7) & ~7


def parse(data):
    """Splits one output write into messages: ('schema', cols) / ('batch', cols)."""
    out = []
    pos = 0
    schema = None
    while pos < len(data):
        marker, mlen = struct.unpack_from("<iI", data, pos)
        assert marker == -1 and mlen % 8 == 0
        meta = data[pos + 8:pos + 8 + mlen]
        pos += 8 + mlen
        kind = struct.unpack_from("<i", meta, 0)[0]
        if kind == 1:
            ncols = struct.unpack_from("<i", meta, 4)[0]
            p = 8
            cols = []
            for _ in range(ncols):
                n = struct.unpack_from("<i", meta, p)[0]
                name = meta[p + 4:p + 4 + n].decode()
                p += 4 + n
                t, ls = struct.unpack_from("<ii", meta, p)
                nullable = meta[p + 8]
                p += 9
                cols.append({"name": name, "type": WIRE[t], "list_size": ls, "nullable": nullable})
            schema = cols
            out.append(("schema", cols))
        elif kind == 2:
            nrows, ncols = struct.unpack_from("<qi", meta, 4)
            p = 16
            cols = []
            for _ in range(ncols):
                nc, t, vl, ol, dl, ls, uc, ul = struct.unpack_from("<iiqqqiiq", meta, p)
                p += 48
                cols.append(dict(nulls=nc, type=WIRE[t], vlen=vl, olen=ol, dlen=dl,
                                 list_size=ls, unchanged=uc, ulen=ul))
            b = pos
            for c in cols:
                c["validity"] = data[b:b + c["vlen"]]
                b += _pad8(c["vlen"])
                if c["type"] in ("utf8", "binary"):
                    c["offsets"] = struct.unpack_from("<%di" % (c["olen"] // 4), data, b)
                    b += _pad8(c["olen"])
                c["data"] = data[b:b + c["dlen"]]
                b += _pad8(c["dlen"])
                c["ubits"] = data[b:b + c["ulen"]]
                b += _pad8(c["ulen"])
            pos = b
            out.append(("batch", {"nrows": nrows, "cols": cols, "schema": schema}))
        else:
            raise AssertionError("unknown message kind %d" % kind)
    return out


def _bit(bm, i):
    return bool(bm[i // 8] >> (i % 8) & 1) if i // 8 < len(bm) else False


def rows(batch):
    """The batch's rows as tuples of Python values (None for NULL)."""
    n = batch["nrows"]
    res = [[] for _ in range(n)]
    for c in batch["cols"]:
        t = c["type"]
        assert len(c["validity"]) == (n + 7) // 8
        for i in range(n):
            if not _bit(c["validity"], i):
                v = ("unchanged" if _bit(c["ubits"], i) else None)
            elif t == "bool":
                v = _bit(c["data"], i)
            elif t in ("int32", "float32", "int64", "float64", "timestamp"):
                fmt, w = {"int32": ("<i", 4), "float32": ("<f", 4), "int64": ("<q", 8),
                          "float64": ("<d", 8), "timestamp": ("<q", 8)}[t]
                assert len(c["data"]) == n * w
                v = struct.unpack_from(fmt, c["data"], i * w)[0]
            elif t in ("utf8", "binary"):
                o = c["offsets"]
                raw = c["data"][o[i]:o[i + 1]]
                v = raw.decode() if t == "utf8" else bytes(raw)
            else:
                ls = c["list_size"]
                assert len(c["data"]) == n * ls * 4
                v = list(struct.unpack_from("<%df" % ls, c["data"], i * ls * 4))
            res[i].append(v)
    return [tuple(r) for r in res]
