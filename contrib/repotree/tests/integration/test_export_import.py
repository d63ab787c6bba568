"""Export of branches into directories and import of trees, compared file by
file with the source tree: binary files, symbolic links, deleted files, two
branches with one path, and who may reach the server's files at all."""
import filecmp
import os

import psycopg2
import pytest

from conftest import give_to_server, server_dir


def one(c, q, params=None):
    return c.sql(q, params)[0][0]


def tree(root):
    """Relative path -> bytes of every regular file (symbolic links listed as such)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            out[rel] = ("link", os.readlink(p)) if os.path.islink(p) else open(p, "rb").read()
    return out


@pytest.fixture(scope="module")
def source(rt):
    src = server_dir(rt, "source")
    files = {
        "README.md": b"# readme\r\nwindows line ends stay\r\n",
        "src/main.py": b"print('hi')\n",
        "src/pkg/deep/x.json": b'{"a": 1}',
        "empty.txt": b"",
        "utf8.txt": "grüße ✓\n".encode(),
        "bin/blob.dat": b"head\x00tail after the nul\xff",
        "latin1.txt": b"caf\xe9\n",
        ".hidden": b"secret",
        "sub/.git/config": b"[core]",
    }
    for rel, data in files.items():
        p = os.path.join(src, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    outside = os.path.join(rt.base, "outside.txt")
    with open(outside, "w") as f:
        f.write("must never be read through a link")
    os.symlink(outside, os.path.join(src, "link-to-file.txt"))
    os.symlink(os.path.dirname(outside), os.path.join(src, "link-to-dir"))
    give_to_server(src)
    give_to_server(outside)
    return src, files


def test_round_trip(rt, source):
    src, files = source
    got = dict(rt.sql("SELECT * FROM repotree_import_from_disk(%s, 'rt-main')", (src,)))
    assert got == {
        "README.md": "imported", "src/main.py": "imported", "src/pkg/deep/x.json": "imported",
        "empty.txt": "imported", "utf8.txt": "imported",
        "bin/blob.dat": "skipped: binary file",
        "latin1.txt": "skipped: not text in the database encoding",
        "link-to-file.txt": "skipped: symbolic link", "link-to-dir": "skipped: symbolic link",
    }
    # the same path on a second branch, with other content; a deleted file
    rt.sql("SELECT repotree_branch_create('rt-side', 'rt-main')")
    rt.sql("SELECT repotree_write('src/main.py', 'print(\"side\")\n', 'rt-side')")
    rt.sql("SELECT repotree_delete('empty.txt', 'rt-main')")

    out_main, out_side = server_dir(rt, "out-main"), server_dir(rt, "out-side")
    exported = rt.sql("SELECT * FROM repotree_export_to_disk('rt-main', %s)", (out_main,))
    assert all(s == "exported" for _, s in exported) and len(exported) == 4
    rt.sql("SELECT * FROM repotree_export_to_disk('rt-side', %s)", (out_side,))

    kept = {k: v for k, v in files.items()
            if k in {"README.md", "src/main.py", "src/pkg/deep/x.json", "utf8.txt"}}
    assert tree(out_main) == kept
    assert tree(out_side) == dict(kept, **{"src/main.py": b'print("side")\n', "empty.txt": b""})
    for rel in kept:
        assert filecmp.cmp(os.path.join(src, rel), os.path.join(out_main, rel), shallow=False)
    # the imported contents carry their full size and hash, and a version each
    rows = rt.sql("SELECT path, size_bytes, checksum FROM repotree_files WHERE branch = 'rt-main'")
    import hashlib
    for path, size, checksum in rows:
        assert (size, checksum) == (len(files[path]), hashlib.sha256(files[path]).hexdigest())
    assert one(rt, "SELECT commit_msg FROM repotree_history('src/main.py', 'rt-main')") == \
        "imported from disk"

    # importing again brings a deleted file back, and records no new version
    # for unchanged ones
    rt.sql("SELECT * FROM repotree_import_from_disk(%s, 'rt-main')", (src,))
    assert one(rt, "SELECT repotree_read('empty.txt', 'rt-main')") == ""
    assert one(rt, "SELECT count(*) FROM repotree_history('src/main.py', 'rt-main')") == 1


def test_import_reports_and_notice(rt, source):
    src, _ = source
    conn = rt.connect()
    cur = conn.cursor()
    cur.execute("SELECT count(*) FROM repotree_import_from_disk(%s)", (src,))
    assert any("repotree: imported 5 files from" in n and "to branch 'main'" in n
               for n in conn.notices)
    cur.execute("SELECT count(*) FROM repotree_import_from_disk(%s)", (src + "/no-such-dir",))
    assert cur.fetchone()[0] == 0
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT * FROM repotree_import_from_disk(NULL)")
    assert e.value.pgcode == "22004"
    conn.close()


def test_who_may_reach_the_files(rt, source):
    src, _ = source
    rt.sql("DO $$ BEGIN CREATE ROLE plain LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$")
    out = server_dir(rt, "out-plain")
    for call in [f"repotree_export_to_disk('main', '{out}')", f"repotree_import_from_disk('{src}')"]:
        with pytest.raises(psycopg2.Error) as e:
            rt.sql(f"SELECT * FROM {call}", user="plain")
        assert e.value.pgcode == "42501"
    # granted the functions, still not without the server's file privileges
    rt.sql("GRANT EXECUTE ON FUNCTION repotree_export_to_disk(text, text), "
           "repotree_import_from_disk(text, text) TO plain")
    for call in [f"repotree_export_to_disk('main', '{out}')", f"repotree_import_from_disk('{src}')"]:
        with pytest.raises(psycopg2.Error) as e:
            rt.sql(f"SELECT * FROM {call}", user="plain")
        assert e.value.pgcode == "42501" and "pg_" in e.value.pgerror
    rt.sql("GRANT pg_write_server_files, pg_read_server_files TO plain")
    rt.sql(f"SELECT * FROM repotree_import_from_disk('{src}', 'plain')", user="plain")
    assert len(rt.sql(f"SELECT * FROM repotree_export_to_disk('plain', '{out}')",
                      user="plain")) == 5
    # never into the data directory, nor a relative name resolved there
    for target in [os.path.join(rt.datadir, "exported"), "relative/dir"]:
        with pytest.raises(psycopg2.Error) as e:
            rt.sql("SELECT * FROM repotree_export_to_disk('main', %s)", (target,))
        assert e.value.pgcode == "42501"
    assert not os.path.exists(os.path.join(rt.datadir, "exported"))


def test_export_write_failure_is_reported(rt):
    rt.sql("SELECT repotree_write('blocked/f.txt', 'x', 'blk')")
    out = server_dir(rt, "out-blocked")
    with open(os.path.join(out, "blocked"), "w") as f:  # a file where a directory must go
        f.write("")
    assert rt.sql("SELECT * FROM repotree_export_to_disk('blk', %s)", (out,)) == \
        [("blocked/f.txt", "error: cannot write")]


def test_import_depth_is_bounded(rt):
    src = server_dir(rt, "deep")
    d = src
    for i in range(70):
        d = os.path.join(d, "d")
    os.makedirs(d)
    with open(os.path.join(d, "bottom.txt"), "w") as f:
        f.write("too deep")
    with open(os.path.join(src, "top.txt"), "w") as f:
        f.write("fine")
    give_to_server(src)
    got = rt.sql("SELECT * FROM repotree_import_from_disk(%s, 'deep')", (src,))
    assert ("top.txt", "imported") in got
    assert any(s == "skipped: too deeply nested" and p.count("/") == 64 for p, s in got)
    assert not any(p.endswith("bottom.txt") for p, _ in got)
