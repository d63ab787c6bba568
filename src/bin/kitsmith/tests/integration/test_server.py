"""kitsmith against a real server started from its own installation: install
and use, in-use checks (databases, preload settings, replication slots),
the installation and ABI checks, --all-unused, build mode and this suite's
own extensions packed by kitsmith."""
import glob
import os
import re
import stat
import subprocess

import pytest
from conftest import pgcluster


def test_install_use_remove_restore_delete_with_a_server(inst, ext_factory):
    c = inst.start()
    d = ext_factory("kslive", answer=42)
    inst.ok("--pack", d, "-o", "p.zip")
    inst.ok("p.zip")
    c.sql("CREATE EXTENSION kslive")
    assert c.sql("SELECT kslive_answer()") == [(42,)]

    listing = inst.ok("--list").stdout
    line = [l for l in listing.splitlines() if l.startswith("kslive ")][0]
    assert line.endswith('used: kslive in database "postgres"')
    assert [l for l in listing.splitlines() if l.startswith("plpgsql ")][0].split()[-1] != "unused"
    assert "kslive" not in inst.ok("--list", "--unused").stdout

    r = inst.fails("--remove", "kslive")
    assert ('"kslive" is in use (kslive in database "postgres"); drop it from those databases '
            "(DROP EXTENSION) or settings first") in r.stderr
    assert "in use" in inst.fails("--remove", "kslive", "--force").stderr

    c.sql("DROP EXTENSION kslive")
    assert "kslive" in inst.ok("--list", "--unused").stdout
    inst.ok("--remove", "kslive")
    with pytest.raises(Exception, match="kslive"):
        c.sql("CREATE EXTENSION kslive")
    inst.ok("--restore", "kslive")
    c.sql("CREATE EXTENSION kslive")
    assert c.sql("SELECT kslive_answer()") == [(42,)]
    c.sql("DROP EXTENSION kslive")
    inst.ok("--delete", "kslive", "-y")
    assert not os.path.exists(os.path.join(inst.lib, "kslive.so"))


def test_libraries_in_use_through_settings_and_slots(inst, ext_factory):
    c = inst.start(conf={"wal_level": "logical", "output_plugin_libraries": "ksslot"})
    d1 = ext_factory("kspre", version="1.0")
    inst.ok("--pack", d1, "-o", "v1.zip")
    inst.ok("v1.zip")
    # another role's preload list names the library (with $libdir and quotes)
    c.sql("CREATE ROLE app LOGIN")
    c.sql("""ALTER ROLE app SET session_preload_libraries = '"$libdir/kspre", other'""")
    line = [l for l in inst.ok("--list").stdout.splitlines() if l.startswith("kspre ")][0]
    assert line.endswith("used: library kspre is preloaded or used by a replication slot")
    # an upgrade that drops the library is refused unless forced
    d2 = ext_factory("kspre", version="2.0", lib=False)
    inst.ok("--pack", d2, "-o", "v2.zip")
    r = inst.fails("v2.zip")
    assert ('the new version no longer contains library "kspre", which the server preloads; '
            "remove it from the settings first or use --force") in r.stderr
    c.sql("ALTER ROLE app RESET session_preload_libraries")
    inst.ok("v2.zip")

    # a logical slot's output plugin keeps its library in use, whatever database
    # the slot belongs to and whether any extension of the package is created
    d3 = ext_factory("ksslot", version="1.0", magic="plugin")
    inst.ok("--pack", d3, "-o", "s1.zip")
    inst.ok("s1.zip")
    c.sql("CREATE DATABASE elsewhere")
    c.sql("SELECT pg_create_logical_replication_slot('s1', 'ksslot')", dbname="elsewhere")
    line = [l for l in inst.ok("--list").stdout.splitlines() if l.startswith("ksslot ")][0]
    assert line.endswith("used: library ksslot is preloaded or used by a replication slot")
    d4 = ext_factory("ksslot", version="2.0", lib=False)
    inst.ok("--pack", d4, "-o", "s2.zip")
    assert 'no longer contains library "ksslot"' in inst.fails("s2.zip").stderr
    assert "library ksslot is preloaded or used by a replication slot" in inst.fails("--remove", "ksslot").stderr
    c.sql("SELECT pg_drop_replication_slot('s1')")
    inst.ok("--remove", "ksslot")


def test_databases_that_refuse_connections_block_removal_unless_forced(inst, ext_factory):
    c = inst.start()
    d = ext_factory("ksdb", lib=False)
    inst.ok("--pack", d, "-o", "p.zip")
    inst.ok("p.zip")
    c.sql("CREATE DATABASE closed")
    c.sql("CREATE EXTENSION ksdb", dbname="closed")
    c.sql("ALTER DATABASE closed WITH ALLOW_CONNECTIONS false")
    assert "1 database(s) do not allow connections; their extensions are not shown as used" in \
        inst.ok("--list").stderr
    r = inst.fails("--remove", "ksdb")
    assert "1 database(s) do not allow connections, so their extensions cannot be checked" in r.stderr
    c.sql("ALTER DATABASE closed WITH ALLOW_CONNECTIONS true")
    assert 'ksdb in database "closed"' in inst.fails("--remove", "ksdb").stderr
    # a connection string given with -d keeps its host and port for every database
    r = inst.run("--remove", "ksdb", "-d", f"host={c.host} port={c.port} user=postgres dbname=postgres",
                 online=False)
    assert r.returncode == 1 and 'ksdb in database "closed"' in r.stderr


# Names any user allowed to create databases can choose: spelled as
# connection strings that lead to a port where nothing listens, or holding
# terminal controls that would retitle the window and hide the lines above.
DB_NAMES = [
    ("keywords", "host=127.0.0.1 port=1 dbname=postgres", "host=127.0.0.1 port=1 dbname=postgres"),
    ("uri", "postgresql://127.0.0.1:1/postgres", "postgresql://127.0.0.1:1/postgres"),
    ("terminal-controls", "x\x1b]0;owned\x07\x1b[2Ay", "x]0;owned[2Ay"),
]


@pytest.mark.parametrize("dbname,shown", [n[1:] for n in DB_NAMES], ids=[n[0] for n in DB_NAMES])
def test_database_names_are_only_database_names(inst, ext_factory, dbname, shown):
    c = inst.start()
    d = ext_factory("ksname", lib=False)
    inst.ok("--pack", d, "-o", "p.zip")
    inst.ok("p.zip")
    c.sql(f'CREATE DATABASE "{dbname}"')
    c.sql("CREATE EXTENSION ksname", dbname=dbname)
    used = f'ksname in database "{shown}"'
    listing = inst.ok("--list").stdout
    refusal = inst.fails("--remove", "ksname").stderr
    assert used in listing and used in refusal
    assert "\x1b" not in listing + refusal


def test_server_of_another_installation_and_the_abi_stand_in(inst, ext_factory, kitsmith_bin, tmp_path):
    c = inst.start()
    d = ext_factory("ksabi", magic=2100)
    inst.ok("--pack", d, "--abi", "norvane-21", "-o", "n.zip")
    r = inst.fails("n.zip")
    assert "the package's libraries were built for Norvane 21, and the server does not accept those" in r.stderr
    assert ("hint: Rebuild the extension against PostgreSQL, or allow Norvane 21 libraries with: "
            "ALTER SYSTEM SET kitsmith.extension_abi_compat = 'norvane21'; SELECT pg_reload_conf();") in r.stderr
    c.sql("ALTER SYSTEM SET kitsmith.extension_abi_compat = 'norvane21'")
    c.sql("SELECT pg_reload_conf()")
    r = inst.ok("n.zip")
    assert "Its libraries were built for Norvane 21" in r.stdout

    # the same server seen from another installation's kitsmith
    other = tmp_path / "other"
    subprocess.run(["cp", "-al", os.path.dirname(inst.bin), str(other)], check=True)
    exe = other / "bin" / "kitsmith"
    exe.unlink()
    subprocess.run(["cp", kitsmith_bin, str(exe)], check=True)
    r = subprocess.run([str(exe), "--list"] + inst.conn_args(), capture_output=True, text=True)
    assert r.returncode == 1
    assert re.search(r'the server uses the installation in ".*", not this one \(".*/other/share"\)', r.stderr)
    r = subprocess.run([str(exe), "--list", "-p", "1", "-h", "127.0.0.1", "-w"], capture_output=True, text=True)
    assert "could not connect to the server that uses this installation" in r.stderr
    assert "use --offline to skip the server checks" in r.stderr


def test_all_unused_keeps_what_used_extensions_require(inst, ext_factory):
    c = inst.start()
    for name, req in (("ksbase", None), ("ksdep", "ksbase"), ("ksspare", None)):
        d = ext_factory(name, lib=False, requires=req)
        inst.ok("--pack", d, "-o", f"{name}.zip")
        inst.ok(f"{name}.zip")
    c.sql("CREATE EXTENSION ksdep CASCADE")
    r = inst.fails("--remove", "ksbase")
    assert '"ksbase" is in use' in r.stderr
    c.sql("DROP EXTENSION ksdep")
    c.sql("DROP EXTENSION ksbase")
    c.sql("CREATE EXTENSION ksbase")
    # ksbase is used; ksdep requires it but is unused; ksspare is free
    r = inst.ok("--remove", "--all-unused", "--dry-run")
    plan = r.stdout.split("\n    ")[0]
    assert "  package ksspare (ksspare)" in plan and "  package ksdep (ksdep)" in plan
    assert "ksbase" not in plan and "plpgsql" not in plan
    r = inst.fails("--remove", "--all-unused")
    assert "Remove these?: use --yes to confirm when not running interactively" in r.stderr


PGXS_MAKEFILE = """\
MODULES = ksbuilt
EXTENSION = ksbuilt
DATA = ksbuilt--1.0.sql
DOCS = README.ksbuilt
PG_CONFIG ?= pg_config
PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)
"""


def test_build_with_pgxs_then_install_and_use(inst, ext_factory, tmp_path):
    c = inst.start()
    src = tmp_path / "src dir & $HOME `x`"
    src.mkdir()
    (src / "Makefile").write_text(PGXS_MAKEFILE)
    (src / "ksbuilt.c").write_text('#include "postgres.h"\n#include "fmgr.h"\nPG_MODULE_MAGIC;\n'
                                   "PG_FUNCTION_INFO_V1(ksbuilt_answer);\n"
                                   "Datum ksbuilt_answer(PG_FUNCTION_ARGS) { PG_RETURN_INT32(99); }\n")
    (src / "ksbuilt.control").write_text("comment = 'built here'\ndefault_version = '1.0'\n"
                                         "module_pathname = '$libdir/ksbuilt'\nrelocatable = true\n")
    (src / "ksbuilt--1.0.sql").write_text(
        "CREATE FUNCTION ksbuilt_answer() RETURNS int AS 'MODULE_PATHNAME' LANGUAGE C;\n")
    (src / "README.ksbuilt").write_text("read me\n")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, MAKE="make -s", TMPDIR=str(tmp))
    env.pop("MAKEFLAGS", None)
    r = inst.ok("--build", str(src), env=env)
    assert r.stdout.splitlines()[0].startswith("make -s -C ")
    assert "wrote ksbuilt-1.0-postgresql-18-linux-x86_64.zip (4 files, postgresql-18)" in r.stdout
    assert os.listdir(tmp) == []      # the stage directory is gone
    info = inst.ok("--info", "ksbuilt-1.0-postgresql-18-linux-x86_64.zip").stdout
    assert "  doc/README.ksbuilt" in info and "  lib/linux-x86_64/ksbuilt.so" in info
    inst.ok("ksbuilt-1.0-postgresql-18-linux-x86_64.zip")
    c.sql("CREATE EXTENSION ksbuilt")
    assert c.sql("SELECT ksbuilt_answer()") == [(99,)]


def test_build_refusals_come_before_the_build_tool_runs(inst, tmp_path):
    marker = tmp_path / "ran"
    fake_make = tmp_path / "fake-make"
    fake_make.write_text(f"#!/bin/sh\ntouch '{marker}'\n")
    fake_make.chmod(0o755)
    env = dict(os.environ, MAKE=str(fake_make))
    quoted = tmp_path / 'a"b'
    quoted.mkdir()
    r = inst.fails("--build", str(quoted), env=env)
    assert "cannot use a path containing a double quote" in r.stderr
    old = tmp_path / "pg_config"
    old.write_text("#!/bin/sh\necho 'PostgreSQL 17.2'\n")
    old.chmod(0o755)
    r = inst.fails("--build", str(tmp_path), "--pg-config", str(old), env=env)
    assert ('is for PostgreSQL 17; packages can be built for Norvane 21 or PostgreSQL 18') in r.stderr
    assert 'pg_config not found at "/nonexistent"' in inst.fails("--build", ".", "--pg-config", "/nonexistent").stderr
    assert not marker.exists()


# Make expands "$" in the variables it is given and PGXS hands pg_config's
# path to the shell unquoted; each case would run "touch" if either did.
BUILD_PATHS = [
    ("tmpdir-make-function", "tmpdir", "t$(shell touch PWNED)", None),
    ("tmpdir-command-substitution", "tmpdir", "t$(touch PWNED)", None),
    ("tmpdir-single-quote", "tmpdir", "t'$(touch PWNED)'", "interpret the character '''"),
    ("pg-config-make-function", "pg_config", "p$(shell touch PWNED)", "interpret the character '$'"),
    ("pg-config-command-list", "pg_config", "p;touch PWNED;x", "interpret the character ';'"),
]


@pytest.mark.parametrize("where,name,refusal", [b[1:] for b in BUILD_PATHS], ids=[b[0] for b in BUILD_PATHS])
def test_paths_given_to_the_build_stay_paths(inst, tmp_path, where, name, refusal):
    src = tmp_path / "src"
    src.mkdir()
    (src / "Makefile").write_text(PGXS_MAKEFILE)
    (src / "ksbuilt.c").write_text('#include "postgres.h"\n#include "fmgr.h"\nPG_MODULE_MAGIC;\n')
    (src / "ksbuilt.control").write_text("default_version = '1.0'\nmodule_pathname = '$libdir/ksbuilt'\n")
    (src / "ksbuilt--1.0.sql").write_text("SELECT 1;\n")
    (src / "README.ksbuilt").write_text("read me\n")
    odd = tmp_path / name
    odd.mkdir()
    env = dict(os.environ)
    env.pop("MAKEFLAGS", None)
    args = ["--build", str(src), "-o", str(tmp_path / "out.zip")]
    if where == "tmpdir":
        env["TMPDIR"] = str(odd)
    else:
        os.symlink(os.path.join(pgcluster.pg_config("--bindir"), "pg_config"), odd / "pg_config")
        args += ["--pg-config", str(odd / "pg_config")]
    if refusal:
        r = inst.fails(*args, env=env)
        assert refusal in r.stderr and not os.path.exists(src / "ksbuilt.o")
    else:
        inst.ok(*args, env=env)
        assert "  lib/linux-x86_64/ksbuilt.so" in inst.ok("--info", str(tmp_path / "out.zip")).stdout
        assert os.listdir(odd) == []
    assert [p for p in glob.glob(str(tmp_path / "**"), recursive=True) if os.path.basename(p) == "PWNED"] == []


def _suite_extensions(stage):
    found = []
    for ctl in sorted(glob.glob(os.path.join(stage.sharedir, "extension", "*.control"))):
        name = os.path.basename(ctl)[:-len(".control")]
        if os.path.exists(os.path.join(stage.libdir, name + ".so")):
            found.append(name)
    return found


def _full_stage(stage):
    """The stage when it holds server extensions of the suite; otherwise the
    whole of the build named by NORVANE_BUILD_DIR, staged for this test."""
    if _suite_extensions(stage):
        return stage
    build = os.environ.get("NORVANE_BUILD_DIR")
    if build and os.path.exists(os.path.join(pgcluster.REPO, build, "norvane-manifest.txt")):
        return pgcluster.Stage(os.path.join(pgcluster.REPO, build))
    return stage


def test_suite_extensions_packed_by_kitsmith_install_and_load(inst, stage, tmp_path):
    stage = _full_stage(stage)
    names = _suite_extensions(stage)
    if not names:
        pgcluster.missing_dependency("no server extension of the suite in this build")
    c = inst.start()
    for name in names:
        d = tmp_path / name
        (d / "extension").mkdir(parents=True)
        (d / "lib").mkdir()
        for f in glob.glob(os.path.join(stage.sharedir, "extension", name + ".control")) + \
                glob.glob(os.path.join(stage.sharedir, "extension", name + "--*.sql")):
            subprocess.run(["cp", f, str(d / "extension")], check=True)
        subprocess.run(["cp", os.path.join(stage.libdir, name + ".so"), str(d / "lib")], check=True)
        inst.ok("--pack", str(d), "-o", f"{name}.zip")
        inst.ok(f"{name}.zip")
        assert stat.S_ISREG(os.stat(os.path.join(inst.lib, name + ".so")).st_mode)
        c.sql(f"LOAD '{name}'")
    listing = inst.ok("--list").stdout
    for name in names:
        assert [l for l in listing.splitlines() if l.startswith(name + " ")][0].split()[2:4] == \
            ["package", "(postgresql-18)"]
