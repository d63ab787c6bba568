"""The package archive code, cross-checked with Info-ZIP both ways, and
hostile archives."""
import hashlib
import json
import os
import struct
import subprocess
import zlib

import pytest


def sha(b):
    return hashlib.sha256(b).hexdigest()


# ---- kitsmith writes, Info-ZIP reads -----------------------------------------

def test_archives_kitsmith_writes_open_cleanly_in_info_zip(inst, ext_factory):
    d = ext_factory("zipped", lib=False)
    os.makedirs(os.path.join(d, "doc"))
    blobs = {
        "doc/random.bin": os.urandom(5000),          # incompressible: stored
        "doc/empty.txt": b"",                        # empty: stored, size 0
        "doc/README.txt": b"all the same line\n" * 400,  # deflated
    }
    for k, v in blobs.items():
        with open(os.path.join(d, k), "wb") as f:
            f.write(v)
    pkg = os.path.join(inst.work, "z.zip")
    inst.ok("--pack", d, "-o", pkg)

    t = subprocess.run(["unzip", "-t", pkg], capture_output=True, text=True)
    assert t.returncode == 0 and "No errors detected" in t.stdout, t.stdout + t.stderr
    info = subprocess.run(["zipinfo", pkg], capture_output=True, text=True, check=True).stdout
    rows = {line.split()[-1]: line.split() for line in info.splitlines() if line.startswith("-")}
    assert rows["doc/random.bin"][5] == "stor" and rows["doc/empty.txt"][5] == "stor"
    assert rows["doc/README.txt"][5] == "defN" and rows["manifest.json"][5] == "defN"
    assert all(r[0] == "-rw-r--r--" and r[2] == "unx" for r in rows.values())
    for k, v in blobs.items():
        assert subprocess.run(["unzip", "-p", pkg, k], capture_output=True, check=True).stdout == v
    manifest = json.loads(subprocess.run(["unzip", "-p", pkg, "manifest.json"],
                                         capture_output=True, check=True).stdout)
    assert manifest["files"]["doc/random.bin"] == sha(blobs["doc/random.bin"])
    assert list(manifest["files"]) == sorted(manifest["files"])

    # same input, same bytes, whatever the files' times
    os.utime(os.path.join(d, "doc/README.txt"), (1, 1))
    again = os.path.join(inst.work, "z2.zip")
    inst.ok("--pack", d, "-o", again)
    assert open(pkg, "rb").read() == open(again, "rb").read()


# ---- Info-ZIP writes, kitsmith reads -----------------------------------------

def _tree(base):
    files = {
        "extension/izip.control": b"comment = 'from zip'\ndefault_version = '1.0'\n",
        "extension/izip--1.0.sql": b"CREATE FUNCTION izip_answer() RETURNS int AS 'SELECT 7' LANGUAGE sql;\n" * 50,
        "doc/noise.bin": os.urandom(3000),
    }
    for k, v in files.items():
        os.makedirs(os.path.join(base, os.path.dirname(k)), exist_ok=True)
        with open(os.path.join(base, k), "wb") as f:
            f.write(v)
    manifest = {"format": 1, "name": "izip", "version": "1.0", "abi": "postgresql-18",
                "files": {k: sha(v) for k, v in files.items()}}
    with open(os.path.join(base, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return files


ZIP_MODES = [
    ("deflated", ["zip", "-q", "-r", "-9", "{out}", "manifest.json", "extension", "doc"]),
    ("stored", ["zip", "-q", "-r", "-0", "{out}", "manifest.json", "extension", "doc"]),
    # from a pipe: sizes only in data descriptors after each entry
    ("streamed", ["sh", "-c", "zip -q -r - manifest.json extension doc | cat > '{out}'"]),
    ("with-comment", ["sh", "-c", "zip -q -r -z '{out}' manifest.json extension doc <<EOF\nbuilt by hand\nEOF"]),
]


@pytest.mark.parametrize("argv", [m[1] for m in ZIP_MODES], ids=[m[0] for m in ZIP_MODES])
def test_archives_info_zip_writes_are_read_and_installed(inst, tmp_path, argv):
    src = tmp_path / "tree"
    src.mkdir()
    files = _tree(str(src))
    out = os.path.join(inst.work, "izip.zip")
    subprocess.run([a.replace("{out}", out) for a in argv], cwd=src, check=True)
    r = inst.ok("--info", out)
    assert "extensions:   izip" in r.stdout and "  doc/noise.bin" in r.stdout
    inst.ok(out, "--offline")
    assert open(os.path.join(inst.ext, "izip--1.0.sql"), "rb").read() == files["extension/izip--1.0.sql"]
    assert open(os.path.join(inst.doc, "extension", "noise.bin"), "rb").read() == files["doc/noise.bin"]


def test_zip64_archives_from_info_zip_are_refused(inst, tmp_path):
    src = tmp_path / "tree"
    src.mkdir()
    _tree(str(src))
    out = os.path.join(inst.work, "z64.zip")
    subprocess.run(["zip", "-q", "-fz", "-r", out, "manifest.json", "extension"], cwd=src, check=True)
    r = inst.fails("--info", out)
    assert "ZIP64 archives are not supported" in r.stderr


# ---- hostile archives --------------------------------------------------------

class Entry:
    def __init__(self, name, data=b"", method=0, payload=None, usize=None, crc=None,
                 made_by=0x0314, ext_attr=0o100644 << 16, flags=0, local_offset=None, csize=None):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data = data
        self.method = method
        if payload is None:
            payload = data if method == 0 else _deflate(data)
        self.payload = payload
        self.usize = len(data) if usize is None else usize
        self.csize = len(payload) if csize is None else csize
        self.crc = zlib.crc32(data) if crc is None else crc
        self.made_by, self.ext_attr, self.flags = made_by, ext_attr, flags
        self.local_offset = local_offset


def _deflate(b):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()


def raw_zip(entries, comment=b"", trailing=b"", disk=0, total=None, cd_offset=None, cd_size=None):
    out = bytearray()
    offsets = []
    for e in entries:
        offsets.append(len(out))
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, e.flags, e.method, 0, 0x21, e.crc,
                           e.csize & 0xFFFFFFFF, e.usize & 0xFFFFFFFF, len(e.name), 0)
        out += e.name + e.payload
    cd_start = len(out)
    for e, off in zip(entries, offsets):
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, e.made_by, 20, e.flags, e.method, 0, 0x21,
                           e.crc, e.csize & 0xFFFFFFFF, e.usize & 0xFFFFFFFF, len(e.name), 0, 0, 0, 0,
                           e.ext_attr, off if e.local_offset is None else e.local_offset)
        out += e.name
    size = len(out) - cd_start
    n = len(entries) if total is None else total
    out += struct.pack("<IHHHHIIH", 0x06054b50, disk, 0, n, n, size if cd_size is None else cd_size,
                       cd_start if cd_offset is None else cd_offset, len(comment))
    return bytes(out + comment + trailing)


CONTROL = b"default_version = '1.0'\n"


def package(*extra, manifest_entry=None, comment=b"", trailing=b"", **kw):
    """A valid package (one control file) plus extra entries."""
    files = {"extension/h.control": CONTROL}
    m = json.dumps({"format": 1, "name": "h", "version": "1.0", "abi": "postgresql-18",
                    "files": {k: sha(v) for k, v in files.items()}}).encode()
    entries = [manifest_entry(m) if manifest_entry else Entry("manifest.json", m, method=8)]
    entries += [Entry(k, v, method=8) for k, v in files.items()] + list(extra)
    return raw_zip(entries, comment, trailing, **kw)


HOSTILE = [
    ("21-bytes", lambda: b"PK\x05\x06" + b"\0" * 17, "is not a zip archive"),
    ("empty-end-record-opens", lambda: raw_zip([]), "manifest.json is missing"),
    ("bytes-after-comment", lambda: package(comment=b"hi", trailing=b"x"), "is not a zip archive"),
    ("multi-disk", lambda: package(disk=1), "multi-disk zip archives are not supported"),
    ("zip64-end-record", lambda: package(cd_offset=0xFFFFFFFF), "ZIP64 archives are not supported"),
    ("10001-entries", lambda: raw_zip([Entry(f"f{i}") for i in range(10001)]), "corrupt central directory"),
    ("10000-entries-open", lambda: raw_zip([Entry(f"f{i}") for i in range(10000)]), "manifest.json is missing"),
    ("directory-past-end-record", lambda: package(cd_size=100000), "corrupt central directory"),
    ("empty-name", lambda: package(Entry("")), "corrupt central directory"),
    ("encrypted", lambda: package(Entry("doc/x", b"x", flags=1)), "encrypted entries are not supported"),
    ("zip64-entry", lambda: package(Entry("doc/x", b"x", usize=0xFFFFFFFF)), "ZIP64 entries are not supported"),
    ("nul-in-name", lambda: package(Entry(b"doc/a\0b", b"x")), "entry name contains a NUL byte"),
    ("symlink", lambda: package(Entry("doc/l", b"/etc/passwd", ext_attr=0o120777 << 16)),
     'entry "doc/l" is a symbolic link'),
    # Python's zipfile and unzip show the last of two equal names, kitsmith reads the first
    ("second-manifest", lambda: package(Entry("manifest.json", json.dumps(
        {"format": 1, "name": "other", "version": "9.9", "abi": "postgresql-18",
         "files": {"extension/h.control": sha(CONTROL)}}).encode())),
     'the package contains "manifest.json" twice'),
    ("symlink-named-with-terminal-controls", lambda: package(Entry("doc/l\x1b[2J", b"x", ext_attr=0o120777 << 16)),
     'entry "doc/l[2J" is a symbolic link'),
    ("absolute", lambda: package(Entry("/etc/cron.d/x", b"x")), "would be extracted outside the target directory"),
    ("dot-dot", lambda: package(Entry("extension/../../../x", b"x")), "would be extracted outside"),
    ("backslash-dot-dot", lambda: package(Entry("..\\x", b"x")), "would be extracted outside"),
    ("drive-letter", lambda: package(Entry("C:/x", b"x")), "would be extracted outside"),
    ("declared-bomb", lambda: package(Entry("doc/a", b"", usize=0x30000000), Entry("doc/b", b"", usize=0x30000000)),
     "expands to more than the allowed total size"),
    # a stream that inflates far beyond what its entry declares stops at the declared size
    ("lying-bomb", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, method=8,
                                                                  payload=_deflate(m + b" " * (64 << 20)))),
     'entry "manifest.json": corrupt compressed data'),
    # a few bytes declaring close to the limit are refused without a huge buffer
    ("huge-declared-entry", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, method=8,
                                                                           usize=0x3F000000)),
     'entry "manifest.json": corrupt compressed data'),
    ("short-inflate", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, method=8,
                                                                     usize=len(m) + 5)),
     "corrupt compressed data"),
    ("crc-mismatch", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, crc=zlib.crc32(m) ^ 1)),
     'entry "manifest.json": CRC mismatch'),
    ("stored-size-mismatch", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, usize=len(m) - 1)),
     'entry "manifest.json": size mismatch'),
    ("past-the-end", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, csize=1 << 30)),
     "extends past the end of the archive"),
    ("bad-local-header", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, local_offset=3)),
     "corrupt local header"),
    ("unknown-method", lambda: package(manifest_entry=lambda m: Entry("manifest.json", m, method=12, payload=m)),
     "unsupported compression method 12"),
]


@pytest.mark.parametrize("build,message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_archives_are_refused_before_anything_is_written(inst, build, message):
    path = os.path.join(inst.work, "hostile.zip")
    with open(path, "wb") as f:
        f.write(build())
    before = inst.snapshot()
    for args in (["--info", path], [path, "--offline"]):
        r = inst.fails(*args)
        assert message in r.stderr
    assert inst.snapshot() == before
    assert not os.path.exists(inst.state)


def test_link_attributes_from_other_hosts_and_trailing_comments_are_accepted(inst):
    path = os.path.join(inst.work, "ok.zip")
    files = {"extension/h.control": CONTROL, "doc/l": b"text"}
    m = json.dumps({"format": 1, "name": "h", "version": "1.0", "abi": "postgresql-18",
                    "files": {k: sha(v) for k, v in files.items()}}).encode()
    with open(path, "wb") as f:
        f.write(raw_zip([Entry("manifest.json", m), Entry("extension/h.control", CONTROL),
                         Entry("doc/l", b"text", made_by=0x0014, ext_attr=0o120777 << 16)],
                        comment=b"a comment"))
    inst.ok(path, "--offline")
    assert open(os.path.join(inst.doc, "extension", "l"), "rb").read() == b"text"
