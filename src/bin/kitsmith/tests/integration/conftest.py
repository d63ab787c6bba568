"""Fixtures for kitsmith: private server installations, real servers started
from them, and extension libraries and packages built on the spot.

kitsmith manages the installation it is installed in, and checks that the
server it talks to uses that installation. Each test therefore gets its own
copy of the PostgreSQL installation (hard links, so it is cheap; kitsmith
only ever replaces files by rename or unlink, never writes them in place)
with kitsmith copied into its bin/, and starts the copy's own server when it
needs one. The directory tests write into themselves (share/extension) is a
real copy, and bin/kitsmith is unlinked before it is replaced, so that no
test can write through a link into the server's own installation; a
session-wide check proves it. The suite's own deliverables, which `make run`
installs into the server, are taken out of the copy: each test starts from
the installation as PostgreSQL made it.
"""
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))))
sys.path.insert(0, os.path.join(REPO, "test"))
import pgcluster  # noqa: E402

PREFIX = os.path.dirname(pgcluster.pg_config("--bindir"))


def _rel(flag):
    return os.path.relpath(pgcluster.pg_config(flag), PREFIX)


@pytest.fixture(scope="session")
def kitsmith_bin(stage):
    staged = stage.root + pgcluster.pg_config("--bindir") + "/kitsmith"
    if os.path.exists(staged):
        return staged
    build = os.environ.get("NORVANE_BUILD_DIR") or os.path.join(REPO, "build")
    if not os.path.isabs(build):
        build = os.path.join(REPO, build)
    return os.path.join(build, "src/bin/kitsmith/kitsmith")


class Inst:
    """One private installation with kitsmith in its bin/."""

    def __init__(self, root, kitsmith_bin, work):
        self.root = root
        self.work = work
        self.bin = os.path.join(root, _rel("--bindir"))
        self.share = os.path.join(root, _rel("--sharedir"))
        self.lib = os.path.join(root, _rel("--pkglibdir"))
        self.doc = os.path.join(root, _rel("--docdir"))
        self.ext = os.path.join(self.share, "extension")
        self.state = os.path.join(self.share, "kitsmith")
        self.exe = os.path.join(self.bin, "kitsmith")
        # a hard link to the server's own kitsmith (after `make run`) is
        # unlinked, never written through
        if os.path.lexists(self.exe):
            os.unlink(self.exe)
        shutil.copy(kitsmith_bin, self.exe)
        self.cluster = None
        self.immutable = []

    def conn_args(self):
        return ["-h", self.cluster.host, "-p", str(self.cluster.port), "-U", "postgres", "-w"]

    def run(self, *args, online=None, input=None, env=None, cwd=None):
        """Runs kitsmith; online adds the connection options of the started server."""
        argv = [self.exe] + list(args)
        if online is None:
            online = self.cluster is not None and "--offline" not in args
        if online:
            argv += self.conn_args()
        r = subprocess.run(argv, capture_output=True, text=True, input=input,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           env=env, cwd=cwd or self.work, timeout=300)
        return r

    def ok(self, *args, **kw):
        r = self.run(*args, **kw)
        assert r.returncode == 0, f"kitsmith {args} failed:\n{r.stdout}\n{r.stderr}"
        return r

    def fails(self, *args, **kw):
        r = self.run(*args, **kw)
        assert r.returncode == 1, f"kitsmith {args} should have failed:\n{r.stdout}\n{r.stderr}"
        return r

    def start(self, conf=None, preload=()):
        c = pgcluster.Cluster(preload=preload, conf=dict(
            {"dynamic_library_path": "$libdir", "extension_control_path": "$system"}, **(conf or {})))
        c.bindir = self.bin
        c.init().start()
        self.cluster = c
        return c

    def make_immutable(self, path):
        """A directory nobody, root included, can create or rename entries in."""
        if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
            pytest.skip("needs chattr +i")
        self.immutable.append(path)

    def release(self):
        for p in self.immutable:
            subprocess.run(["chattr", "-i", p], capture_output=True)
        self.immutable = []

    def snapshot(self):
        """Every file of the installation with its content. Files still hard
        links to the server's own installation are recorded by inode, size and
        modification time (any write in place would change the time), the
        others by their digest: the same answer as hashing everything, without
        reading the whole installation's bytes twice per test."""
        out = {}
        for d, dirs, files in os.walk(self.root):
            for f in files:
                p = os.path.join(d, f)
                rel = os.path.relpath(p, self.root)
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    out[rel] = "link"
                    continue
                try:
                    orig = os.lstat(os.path.join(PREFIX, rel))
                except FileNotFoundError:
                    orig = None
                if orig is not None and orig.st_ino == st.st_ino:
                    out[rel] = ("original", st.st_ino, st.st_size, st.st_mtime_ns)
                else:
                    with open(p, "rb") as fh:
                        out[rel] = hashlib.sha256(fh.read()).hexdigest()
        out.pop(os.path.relpath(self.exe, self.root), None)
        return out


def _suite_names():
    build = os.environ.get("NORVANE_BUILD_DIR") or os.path.join(REPO, "build")
    if not os.path.isabs(build):
        build = os.path.join(REPO, build)
    try:
        return pgcluster.manifest_names(build)
    except OSError:
        return []


def _installation_digest():
    """Size and digest of every file of the server's installation that a
    test's copy could reach by a write: share/extension, the libraries and
    bin/kitsmith."""
    out = {}
    for sub in (_rel("--sharedir") + "/extension", _rel("--pkglibdir"), _rel("--bindir") + "/kitsmith"):
        top = os.path.join(PREFIX, sub)
        paths = [top] if os.path.isfile(top) else \
            [os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs]
        for p in paths:
            if os.path.islink(p):
                continue
            with open(p, "rb") as fh:
                out[os.path.relpath(p, PREFIX)] = (os.path.getsize(p), hashlib.sha256(fh.read()).hexdigest())
    return out


@pytest.fixture(scope="session", autouse=True)
def installation_untouched():
    before = _installation_digest()
    yield
    after = _installation_digest()
    changed = sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))
    assert not changed, f"tests changed the server's own installation: {changed[:20]}"


@pytest.fixture
def inst(kitsmith_bin, tmp_path):
    root = tempfile.mkdtemp(prefix="kitsmith-inst-")
    os.rmdir(root)
    subprocess.run(["cp", "-al", PREFIX, root], check=True)
    ext = os.path.join(root, _rel("--sharedir"), "extension")
    shutil.rmtree(ext)
    subprocess.run(["cp", "-a", os.path.join(PREFIX, _rel("--sharedir"), "extension"), ext], check=True)
    lib = os.path.join(root, _rel("--pkglibdir"))
    for name in _suite_names():
        for f in os.listdir(ext):
            if f == name + ".control" or f.startswith(name + "--"):
                os.unlink(os.path.join(ext, f))
        if os.path.lexists(os.path.join(lib, name + ".so")):
            os.unlink(os.path.join(lib, name + ".so"))
    for d, dirs, files in os.walk(root):
        os.chmod(d, 0o755)
    work = tmp_path / "work"
    work.mkdir()
    i = Inst(root, kitsmith_bin, str(work))
    yield i
    i.release()
    if i.cluster:
        i.cluster.destroy()
    shutil.rmtree(root, ignore_errors=True)


# ---- libraries and packages --------------------------------------------------

EXT_C = r'''
#include "postgres.h"
#include "fmgr.h"
PG_MODULE_MAGIC;
PG_FUNCTION_INFO_V1(%(name)s_answer);
Datum %(name)s_answer(PG_FUNCTION_ARGS) { PG_RETURN_INT32(%(answer)d); }
'''

# A magic block head as another server version would write it.
OTHER_MAGIC_C = r'''
struct head { int v[6]; char abi[32]; const char *name; const char *version; };
__attribute__((used, visibility("default"))) const struct head Pg_magic_data_%(name)s =
    {{72, %(version)d, 100, 32, 64, 1}, "PostgreSQL", 0, 0};
int %(name)s_answer(void) { return %(answer)d; }
'''


OUTPUT_PLUGIN_C = r'''
#include "postgres.h"
#include "fmgr.h"
#include "replication/output_plugin.h"
#include "replication/logical.h"
PG_MODULE_MAGIC;
PG_FUNCTION_INFO_V1(%(name)s_answer);
Datum %(name)s_answer(PG_FUNCTION_ARGS) { PG_RETURN_INT32(%(answer)d); }
static void b(LogicalDecodingContext *c, ReorderBufferTXN *t) {}
static void e(LogicalDecodingContext *c, ReorderBufferTXN *t, XLogRecPtr l) {}
static void ch(LogicalDecodingContext *c, ReorderBufferTXN *t, Relation r, ReorderBufferChange *x) {}
extern PGDLLEXPORT void _PG_output_plugin_init(OutputPluginCallbacks *cb);
void _PG_output_plugin_init(OutputPluginCallbacks *cb) { cb->begin_cb = b; cb->commit_cb = e; cb->change_cb = ch; }
'''


def build_library(path, name, answer=42, magic=None):
    """Compiles a shared library: a real extension module (magic None), a
    logical decoding output plugin (magic "plugin"), or one whose magic block
    claims another server version (magic a version number)."""
    src = path + ".c"
    with open(src, "w") as f:
        if magic == "plugin":
            f.write(OUTPUT_PLUGIN_C % {"name": name, "answer": answer})
        elif magic is None:
            f.write(EXT_C % {"name": name, "answer": answer})
        else:
            f.write(OTHER_MAGIC_C % {"name": name, "answer": answer, "version": magic})
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-I", pgcluster.pg_config("--includedir-server"),
                    "-o", path, src], check=True)
    os.unlink(src)
    return path


def make_ext_dir(base, name, version="1.0", answer=42, lib=True, magic=None, comment=None,
                 requires=None, extra_sql=None):
    """A --pack input directory for one extension."""
    d = os.path.join(base, f"{name}-{version}-src")
    os.makedirs(os.path.join(d, "extension"), exist_ok=True)
    ctl = [f"comment = '{comment or name + ' test extension'}'", f"default_version = '{version}'",
           "relocatable = true"]
    if lib:
        ctl.append(f"module_pathname = '$libdir/{name}'")
    if requires:
        ctl.append(f"requires = '{requires}'")
    with open(os.path.join(d, "extension", f"{name}.control"), "w") as f:
        f.write("\n".join(ctl) + "\n")
    with open(os.path.join(d, "extension", f"{name}--{version}.sql"), "w") as f:
        if lib:
            f.write(f"CREATE FUNCTION {name}_answer() RETURNS int AS 'MODULE_PATHNAME' LANGUAGE C;\n")
        else:
            f.write(f"CREATE FUNCTION {name}_answer() RETURNS int AS 'SELECT {answer}' LANGUAGE sql;\n")
        if extra_sql:
            f.write(extra_sql)
    if lib:
        os.makedirs(os.path.join(d, "lib"), exist_ok=True)
        build_library(os.path.join(d, "lib", f"{name}.so"), name, answer, magic)
    return d


def zip_package(path, members, manifest=None, name="pkg", version="1.0", abi="postgresql-18",
                extra=None):
    """Writes a package with Python's zipfile: members maps archive paths to
    bytes; the manifest lists them with their digests unless given."""
    if manifest is None:
        manifest = {"format": 1, "name": name, "version": version, "abi": abi,
                    "files": {k: hashlib.sha256(v).hexdigest() for k, v in members.items()}}
    if extra:
        manifest.update(extra)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", manifest if isinstance(manifest, (bytes, str)) else json.dumps(manifest))
        for k, v in members.items():
            z.writestr(k, v)
    return path


@pytest.fixture
def ext_factory(tmp_path):
    def make(*a, **kw):
        return make_ext_dir(str(tmp_path), *a, **kw)
    return make
