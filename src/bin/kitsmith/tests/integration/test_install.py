"""Packing, inspecting and installing packages without a server: package
checks, library checks, conflicts, receipts, upgrades and failures halfway."""
import hashlib
import json
import os
import shutil

import pytest
from conftest import build_library, zip_package

CTL = b"comment = 'h'\ndefault_version = '1.0'\n"


def sha(b):
    return hashlib.sha256(b).hexdigest()


def read(p):
    with open(p, "rb") as f:
        return f.read()


def test_pack_info_install_list_offline(inst, ext_factory):
    d = ext_factory("kspkg", comment="a test\x1b]0;owned\x07 extension\x1b[2J")
    inst.ok("--pack", d)
    pkg = os.path.join(inst.work, "kspkg-1.0-postgresql-18-linux-x86_64.zip")
    assert os.path.exists(pkg)

    info = inst.ok("--info", pkg).stdout
    assert info.splitlines()[:6] == [
        "package:      kspkg 1.0",
        "description:  a test]0;owned extension[2J",
        "abi:          postgresql-18",
        "platforms:    linux-x86_64",
        "extensions:   kspkg",
        "files:",
    ]
    assert "\x1b" not in info and "\x07" not in info

    r = inst.ok(pkg, "--offline")
    assert r.stdout == ('installed package "kspkg" 1.0 (postgresql-18)\n'
                        "To use it, run in each database that needs it:\n"
                        '  CREATE EXTENSION "kspkg";\n')
    assert read(os.path.join(inst.lib, "kspkg.so")) == read(os.path.join(d, "lib", "kspkg.so"))
    assert os.stat(os.path.join(inst.lib, "kspkg.so")).st_mode & 0o777 == 0o755
    assert os.stat(os.path.join(inst.ext, "kspkg.control")).st_mode & 0o777 == 0o644
    receipt = read(os.path.join(inst.state, "packages", "kspkg.receipt")).decode()
    assert receipt == ("kitsmith-receipt 1\nkind package\nname kspkg\nversion 1.0\nabi postgresql-18\n"
                       "extension kspkg\nlibrary kspkg\nfile share/extension/kspkg--1.0.sql\n"
                       "file share/extension/kspkg.control\nfile lib/kspkg.so\n")
    assert not [f for f in os.listdir(inst.ext) if "kitsmith-tmp" in f]
    listing = inst.ok("--list", "--offline").stdout
    assert any(line.split()[:4] == ["kspkg", "1.0", "package", "(postgresql-18)"] for line in listing.splitlines())


def _pkg(members, **kw):
    return lambda path: zip_package(path, members, name="h", **kw)


def _manifest(text):
    return lambda path: zip_package(path, {"extension/h.control": CTL}, manifest=text)


REFUSED = [
    ("format-2", _pkg({"extension/h.control": CTL}, extra={"format": 2}),
     "unsupported package format 2 (this kitsmith reads format 1)"),
    ("format-missing", _manifest('{"name": "h", "version": "1", "abi": "postgresql-18", "files": {}}'),
     "unsupported package format 0"),
    ("bad-name", _pkg({"extension/h.control": CTL}, extra={"name": "../etc"}),
     "invalid or missing package name in manifest.json"),
    ("bad-version", _pkg({"extension/h.control": CTL}, extra={"version": "1--2"}),
     "invalid or missing package version in manifest.json"),
    ("no-abi", _manifest('{"format": 1, "name": "h", "version": "1", "files": {"a": "b"}}'),
     'missing "abi" in manifest.json'),
    ("no-files", _manifest('{"format": 1, "name": "h", "version": "1", "abi": "x", "files": {}}'),
     "the package contains no files"),
    ("array", _manifest('{"format": 1, "files": []}'), 'unexpected array in field "files"'),
    ("object", _manifest('{"format": 1, "name": {"a": 1}}'), 'unexpected object in field "name"'),
    ("top-scalar", _manifest('"just text"'), "the manifest is not a JSON object"),
    ("checksum-number", _manifest('{"format": 1, "files": {"extension/h.control": 5}}'),
     'the checksum of "extension/h.control" is not a string'),
    ("preload-string", _manifest('{"format": 1, "preload": "yes"}'), 'field "preload" has the wrong type'),
    ("not-json", _manifest('{"format": 1,'), "invalid manifest.json: "),
    ("unlisted-member", lambda p: zip_package(p, {"extension/h.control": CTL}, name="h",
                                              manifest=None, extra=None) and _append(p, "doc/x", b"x"),
     'the package contains "doc/x", which manifest.json does not list'),
    ("listed-missing", _manifest(json.dumps({"format": 1, "name": "h", "version": "1", "abi": "postgresql-18",
                                             "files": {"extension/h.control": sha(CTL), "doc/x": sha(b"")}})),
     'manifest.json lists "doc/x", which the package does not contain'),
    ("deep-path", _pkg({"extension/h.control": CTL, "extension/sub/x.sql": b""}),
     'invalid path "extension/sub/x.sql" (allowed: extension/FILE, lib/PLATFORM/FILE, doc/FILE)'),
    ("checksum-mismatch", _manifest(json.dumps({"format": 1, "name": "h", "version": "1", "abi": "postgresql-18",
                                                "files": {"extension/h.control": sha(b"other")}})),
     'checksum mismatch for "extension/h.control": the package is corrupt or was modified'),
    ("other-abi", _pkg({"extension/h.control": CTL}, abi="mysql-8"),
     'the package was built for "mysql-8"; this installation accepts "postgresql-18" or "norvane-21"'),
    ("other-platform-only", _pkg({"extension/h.control": CTL, "lib/Linux-ARM64/h.so": b"x"}),
     "the package has no libraries for this platform (linux-x86_64); it has: Linux-ARM64"),
    ("no-control", _pkg({"extension/h--1.0.sql": b""}), "the package contains no extension control file"),
    ("foreign-script", _pkg({"extension/h.control": CTL, "extension/other--1.0.sql": b""}),
     'the package contains "extension/other--1.0.sql", which is not a control or script file of its own extensions (h)'),
    ("same-target-twice", _pkg({"extension/h.control": CTL, "lib/linux-x86_64/a.so": b"x",
                                "lib/Linux-AMD64/a.so": b"x"}), 'the package installs "lib/a.so" twice'),
    # each target's temporary is "<target>.kitsmith-tmp": a member of that name
    # would be overwritten by the other member's bytes at the switch
    ("temporary-name", _pkg({"extension/h.control": CTL, "doc/z.kitsmith-tmp": b"other\n", "doc/z": b"mine\n"}),
     'the package contains "doc/z.kitsmith-tmp", a name kitsmith keeps for its temporary files'),
    ("temporary-name-any-case", _pkg({"extension/h.control": CTL, "doc/z.KITSMITH-TMP": b"x"}),
     'the package contains "doc/z.KITSMITH-TMP", a name kitsmith keeps for its temporary files'),
    ("library-suffix", _pkg({"extension/h.control": CTL, "lib/linux-x86_64/h.dll": b"x"}),
     'library "h.dll" does not have the .so suffix this platform uses'),
    ("library-without-magic", _pkg({"extension/h.control": CTL, "lib/linux-x86_64/h.so": b"\x7fELF" + b"\0" * 14 + b"\x3e\0" + b"\0" * 100}),
     'library "h.so" has no magic block for postgresql-18 on this platform'),
    ("core-conflict", lambda p: zip_package(p, {"extension/vector.control": CTL}, name="vector"),
     'extension "vector" conflicts with the Norvane core server: the core server already defines the vector type'),
    ("requires-core-conflict", _pkg({"extension/h.control": CTL + b"requires = 'plpgsql, vector'\n"}),
     'extension "h" requires "vector", which conflicts with the Norvane core server'),
    ("built-in-extension", lambda p: zip_package(p, {"extension/citext.control": CTL}, name="mycitext"),
     'extension "citext" is already installed as a built-in extension'),
    ("overwrites-built-in",
     lambda p: _touch_then(zip_package(p, {"extension/h.control": CTL, "extension/h--1.0.sql": b""}, name="h")),
     "which belongs to a built-in extension"),
]


def _append(path, name, data):
    import zipfile
    with zipfile.ZipFile(path, "a") as z:
        z.writestr(name, data)
    return path


_pending = []


def _touch_then(path):
    _pending.append("share/extension/h--1.0.sql")
    return path


@pytest.mark.parametrize("build,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_bad_packages_are_refused_and_change_nothing(inst, build, message):
    path = os.path.join(inst.work, "p.zip")
    _pending.clear()
    build(path)
    for rel in _pending:
        with open(os.path.join(inst.share, rel[len("share/"):]), "w") as f:
            f.write("someone else's\n")
    before = inst.snapshot()
    r = inst.fails(path, "--offline")
    assert message in r.stderr
    assert inst.snapshot() == before


def test_library_checks_at_pack_and_install(inst, ext_factory, tmp_path):
    # a library whose magic block claims the other server
    d = ext_factory("ksnorv", magic=2100)
    r = inst.fails("--pack", d)
    assert f'library "{d}/lib/ksnorv.so" was built for Norvane 21, but the package says postgresql-18' in r.stderr
    pkg = os.path.join(inst.work, "n.zip")
    inst.ok("--pack", d, "--abi", "norvane-21", "-o", pkg)
    r = inst.ok(pkg, "--offline")
    assert ("the package's libraries were built for Norvane 21; the server loads them only with "
            "kitsmith.extension_abi_compat = 'norvane21'") in r.stderr
    assert r.stdout.endswith("Its libraries were built for Norvane 21: test the extension before relying on it.\n")

    # a real library for another CPU
    d2 = ext_factory("ksarm")
    so = os.path.join(d2, "lib", "ksarm.so")
    b = bytearray(read(so))
    b[18:20] = (183).to_bytes(2, "little")
    with open(so, "wb") as f:
        f.write(b)
    r = inst.fails("--pack", d2)
    assert f'library "{so}" is built for aarch64, not for this x86_64 machine' in r.stderr

    # the other directory layouts
    d3 = ext_factory("kslay")
    for name in ("kslay.pdb", "notes.txt"):
        with open(os.path.join(d3, "lib", name), "w") as f:
            f.write("x")
    os.makedirs(os.path.join(d3, "lib", "Darwin-ARM64"))
    with open(os.path.join(d3, "lib", "Darwin-ARM64", "kslay.dylib"), "w") as f:
        f.write("not checked")
    r = inst.ok("--pack", d3, "-o", "lay.zip")
    assert f'warning: not packaging "{d3}/lib/kslay.pdb"' in r.stderr
    info = inst.ok("--info", os.path.join(inst.work, "lay.zip")).stdout
    assert "platforms:    linux-x86_64, macos-arm64" in info
    assert "  lib/macos-arm64/kslay.dylib" in info
    os.makedirs(os.path.join(d3, "lib", "-x"))
    assert '"%s/lib/-x" is not a platform name' % d3 in inst.fails("--pack", d3).stderr


PACK_REFUSED = [
    ("space-in-name", lambda d: open(os.path.join(d, "extension", "a b.sql"), "w").close(),
     "file names may only contain letters"),
    ("two-controls", lambda d: open(os.path.join(d, "extension", "other.control"), "w").close(),
     "the package has several extensions; name it with --name"),
    ("no-version", lambda d: open(os.path.join(d, "extension", "ksp.control"), "w").close(),
     "missing or invalid package version; give one with --package-version"),
    ("nothing", lambda d: shutil.rmtree(os.path.join(d, "extension")), "nothing to package in"),
]


@pytest.mark.parametrize("spoil,message", [p[1:] for p in PACK_REFUSED], ids=[p[0] for p in PACK_REFUSED])
def test_pack_refusals_write_nothing(inst, ext_factory, spoil, message):
    d = ext_factory("ksp", lib=False)
    spoil(d)
    r = inst.fails("--pack", d)
    assert message in r.stderr
    assert os.listdir(inst.work) == []


def test_conflicts_with_built_in_extensions_follow_their_control_file(inst):
    pkg = zip_package(os.path.join(inst.work, "c.zip"), {"extension/columnar.control": CTL}, name="columnar")
    stripestore = os.path.join(inst.ext, "stripestore.control")
    with open(stripestore, "w") as f:
        f.write("default_version = '2.0'\n")
    r = inst.fails(pkg, "--offline")
    assert 'extension "columnar" conflicts with the built-in extension "stripestore"' in r.stderr
    assert 'hint: Remove the built-in extension first with "kitsmith --remove stripestore"' in r.stderr
    # set the built-in aside: now the package goes in, and the built-in cannot come back
    inst.ok("--remove", "stripestore", "--offline")
    inst.ok(pkg, "--offline")
    r = inst.fails("--restore", "stripestore")
    assert 'cannot restore "stripestore": it conflicts with the installed extension "columnar"' in r.stderr


def test_upgrade_force_and_dry_run(inst, ext_factory):
    d1 = ext_factory("ksup", version="1.0")
    os.makedirs(os.path.join(d1, "doc"))
    with open(os.path.join(d1, "doc", "old.txt"), "w") as f:
        f.write("old")
    inst.ok("--pack", d1, "-o", "v1.zip")
    inst.ok("v1.zip", "--offline")
    assert "is already installed; use --force" in inst.fails("v1.zip", "--offline").stderr
    r = inst.ok("v1.zip", "--offline", "--force")
    assert '  CREATE (or ALTER ... UPDATE) EXTENSION "ksup";' in r.stdout
    assert "Sessions that already loaded the old library keep it until they reconnect." in r.stdout

    d2 = ext_factory("ksup", version="2.0", answer=43)
    inst.ok("--pack", d2, "-o", "v2.zip")
    before = inst.snapshot()
    r = inst.ok("v2.zip", "--offline", "--dry-run")
    assert r.stdout.startswith('would install package "ksup" 2.0 (postgresql-18) with extension(s) ksup:\n')
    assert f"  {inst.lib}/ksup.so\n" in r.stdout
    assert inst.snapshot() == before and not os.path.exists(os.path.join(inst.state, "lock"))

    inst.ok("v2.zip", "--offline")
    assert not os.path.exists(os.path.join(inst.doc, "extension", "old.txt"))
    assert not os.path.exists(os.path.join(inst.ext, "ksup--1.0.sql"))
    receipt = read(os.path.join(inst.state, "packages", "ksup.receipt")).decode()
    assert "version 2.0" in receipt and "old.txt" not in receipt and "ksup--1.0.sql" not in receipt


def test_a_file_that_cannot_be_written_leaves_the_installation_as_it_was(inst, ext_factory):
    d1 = ext_factory("kshalf", version="1.0")
    inst.ok("--pack", d1, "-o", "v1.zip")
    inst.ok("v1.zip", "--offline")
    d2 = ext_factory("kshalf", version="2.0")
    inst.ok("--pack", d2, "-o", "v2.zip")
    before = inst.snapshot()
    inst.make_immutable(inst.lib)
    r = inst.fails("v2.zip", "--offline")
    assert "could not create file" in r.stderr and "Nothing was installed." in r.stderr
    inst.release()
    assert inst.snapshot() == before
    inst.ok("v2.zip", "--offline")


def test_remove_restore_delete_offline_and_a_failed_move_rolls_back(inst, ext_factory):
    d = ext_factory("ksrm")
    inst.ok("--pack", d, "-o", "p.zip")
    inst.ok("p.zip", "--offline")
    installed = inst.snapshot()

    inst.make_immutable(inst.lib)
    r = inst.fails("--remove", "ksrm", "--offline")
    assert "could not move" in r.stderr and "Nothing was removed for ksrm." in r.stderr
    inst.release()
    assert inst.snapshot() == installed

    r = inst.ok("--remove", "ksrm", "--offline")
    assert "--offline: not checking whether the extensions are in use" in r.stderr
    assert r.stdout.endswith("removed ksrm\n")
    assert not os.path.exists(os.path.join(inst.lib, "ksrm.so"))
    copy = os.path.join(inst.state, "removed", "ksrm")
    assert os.path.exists(os.path.join(copy, "files", "lib", "ksrm.so"))
    listing = inst.ok("--list", "--offline").stdout
    assert "removed (restore with --restore)" in [l for l in listing.splitlines() if l.startswith("ksrm ")][0]
    assert 'a removed copy of "ksrm" exists' in inst.fails("p.zip", "--offline").stderr
    assert '"ksrm" is already removed; use --delete' in inst.fails("--remove", "ksrm", "--offline").stderr

    inst.ok("--restore", "ksrm")
    assert inst.snapshot() == installed

    r = inst.fails("--delete", "ksrm", "--offline")
    assert "Delete these permanently?: use --yes to confirm when not running interactively" in r.stderr
    r = inst.ok("--delete", "ksrm", "--offline", "-y")
    assert r.stdout.endswith("deleted ksrm\n")
    assert not os.path.exists(os.path.join(inst.ext, "ksrm.control"))
    assert not os.path.exists(os.path.join(inst.state, "packages", "ksrm.receipt"))


RECEIPTS = [
    ("dot-dot-path", "kitsmith-receipt 1\nkind package\nname bad\nfile share/../x\n", 'contains an invalid path "share/../x"'),
    ("bare-prefix", "kitsmith-receipt 1\nkind package\nname bad\nfile lib/\n", 'contains an invalid path "lib/"'),
    ("name-with-slash", "kitsmith-receipt 1\nkind package\nname ../../etc\nfile lib/x.so\n", 'contains an invalid name "../../etc"'),
    ("no-head", "kind package\nname bad\n", "could not read receipt"),
]


@pytest.mark.parametrize("text,message", [r[1:] for r in RECEIPTS], ids=[r[0] for r in RECEIPTS])
def test_damaged_receipts_stop_every_mode_that_reads_them(inst, text, message):
    pkgs = os.path.join(inst.state, "packages")
    os.makedirs(pkgs)
    with open(os.path.join(pkgs, "bad.receipt"), "w") as f:
        f.write(text)
    assert message in inst.fails("--list", "--offline").stderr
    assert message in inst.fails("--remove", "bad", "--offline").stderr


def _builtin(inst, name, lib=None, directory=None, requires=None):
    lines = ["default_version = '1.0'"]
    if lib:
        lines.append(f"module_pathname = '$libdir/{lib}'")
    if directory:
        lines.append(f"directory = '{directory}'")
    if requires:
        lines.append(f"requires = '{requires}'")
    with open(os.path.join(inst.ext, f"{name}.control"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(inst.ext, f"{name}--1.0.sql"), "w") as f:
        f.write("-- nothing\n")
    if lib and not os.path.exists(os.path.join(inst.lib, f"{lib}.so")):
        with open(os.path.join(inst.lib, f"{lib}.so"), "w") as f:
            f.write("lib\n")


def test_built_in_groups_and_shared_libraries(inst, ext_factory):
    # ksa and ksc share one library, ksb and ksc another: one unit, named
    # after the extension that carries a library's name
    _builtin(inst, "ksa", lib="ksc")
    _builtin(inst, "ksb", lib="kslib2")
    with open(os.path.join(inst.ext, "ksc.control"), "w") as f:
        f.write("default_version = '1.0'\nmodule_pathname = '$libdir/ksc'\n")
    with open(os.path.join(inst.ext, "ksc--1.0.sql"), "w") as f:
        f.write("CREATE FUNCTION f() RETURNS int AS '$libdir/kslib2', 'f' LANGUAGE C;\n")
    _builtin(inst, "ksout", directory="/opt/elsewhere")
    r = inst.ok("--list", "--offline")
    assert 'extension "ksout" keeps its scripts in "/opt/elsewhere", outside the installation' in r.stderr
    lines = r.stdout.splitlines()
    i = [n for n, l in enumerate(lines) if l.startswith("ksc ")][0]
    assert lines[i + 1].split() == ["extensions:", "ksa,", "ksb,", "ksc"]
    assert not [l for l in lines if l.startswith(("ksa ", "ksb "))]

    # a package naming the same library as a built-in group keeps that file in place
    _builtin(inst, "ksshared", lib="kshared")
    d = ext_factory("ksuser", lib=False)
    with open(os.path.join(d, "extension", "ksuser.control"), "a") as f:
        f.write("module_pathname = '$libdir/kshared'\n")
    inst.ok("--pack", d, "-o", "u.zip")
    inst.ok("u.zip", "--offline")
    r = inst.ok("--remove", "ksshared", "--offline")
    assert 'keeping "lib/kshared.so": another extension uses it' in r.stderr
    assert os.path.exists(os.path.join(inst.lib, "kshared.so"))
    assert not os.path.exists(os.path.join(inst.ext, "ksshared.control"))
    # a removed built-in group is replaced by the next removal of the same name
    _builtin(inst, "ksshared")
    r = inst.ok("--remove", "ksshared", "--offline")
    assert "replacing the older removed copy of ksshared" in r.stderr

    # an extension name acts on its whole package
    r = inst.ok("--remove", "ksuser", "--offline", "--dry-run")
    assert "  package ksuser (ksuser)" in r.stdout


def test_temporaries_of_a_killed_install_go_with_the_next_install_and_delete(inst, ext_factory):
    d = ext_factory("kstmp")
    inst.ok("--pack", d)
    pkg = os.path.join(inst.work, "kstmp-1.0-postgresql-18-linux-x86_64.zip")
    inst.ok(pkg, "--offline")
    # what an install killed between its temporaries and its switch leaves
    tmps = [os.path.join(inst.ext, "kstmp.control.kitsmith-tmp"),
            os.path.join(inst.lib, "kstmp.so.kitsmith-tmp")]
    for step in (("--force",), ("--delete", "kstmp", "-y")):
        for t in tmps:
            with open(t, "wb") as f:
                f.write(b"half")
        args = (pkg, "--offline") + step if step[0] == "--force" else step + ("--offline",)
        inst.ok(*args)
        assert not [t for t in tmps if os.path.exists(t)], step
