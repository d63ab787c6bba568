"""repotree's workers on a preloaded server: the sync mirror, archiving with
names no two rows share, durable writes that leave rows alone on failure,
offload, retention and expired locks, and a crash in the middle of
archiving that loses no version."""
import glob
import gzip
import hashlib
import os
import signal
import time

import psycopg2
import pytest

from conftest import give_to_server, kick, server_dir, status


def one(c, q, params=None):
    return c.sql(q, params)[0][0]


def set_policy(c, **cols):
    c.sql("DELETE FROM repotree_policies")
    names = ["policy_name"] + list(cols)
    c.sql(f"INSERT INTO repotree_policies ({', '.join(names)}) VALUES "
          f"({', '.join(['%s'] * len(names))})", ["default"] + list(cols.values()))


def sha(b):
    return hashlib.sha256(b).hexdigest()


def test_status_and_settings(rtw):
    st = status(rtw)
    assert list(st) == ["sync_worker_active", "policy_worker_active", "last_sync_time",
                        "last_policy_run", "files_synced", "versions_archived",
                        "sync_worker_pid", "policy_worker_pid"]
    assert int(st["sync_worker_pid"]) > 0 and int(st["policy_worker_pid"]) > 0
    st = kick(rtw)
    assert st["sync_worker_active"] == "true" and st["policy_worker_active"] == "true"
    with pytest.raises(psycopg2.Error) as e:
        rtw.sql("ALTER SYSTEM SET repotree.policy_interval = 29")
    assert e.value.pgcode == "22023"


def test_status_without_preloading(rt):
    assert rt.sql("SELECT * FROM repotree_status()") == \
        [("status", "not loaded via shared_preload_libraries")]


def test_sync_mirror(rtw):
    base = server_dir(rtw, "mirror")
    set_policy(rtw, sync_base_path=base)
    rtw.sql("SELECT repotree_write('sync/a.txt', E'line\\r\\nwith crlf\\n')")
    rtw.sql("SELECT repotree_write('sync/deep/b.md', 'b')")
    rtw.sql("SELECT repotree_write('sync/other.txt', 'not main', 'side')")
    n0 = int(status(rtw)["files_synced"])
    kick(rtw)
    a = os.path.join(base, "sync/a.txt")
    with open(a, "rb") as f:
        assert f.read() == b"line\r\nwith crlf\n"  # binary mode: bytes as stored
    assert open(os.path.join(base, "sync/deep/b.md")).read() == "b"
    assert not os.path.exists(os.path.join(base, "sync/other.txt"))
    n1 = int(status(rtw)["files_synced"])
    assert n1 - n0 >= 2
    # unchanged files are left alone; an edited copy is rewritten
    kick(rtw)
    assert int(status(rtw)["files_synced"]) == n1
    with open(a, "w") as f:
        f.write("edited on disk")
    kick(rtw)
    assert int(status(rtw)["files_synced"]) == n1 + 1
    assert open(a, "rb").read() == b"line\r\nwith crlf\n"
    assert not glob.glob(os.path.join(base, "**/*.tmp.*"), recursive=True)
    set_policy(rtw)


def test_sync_refuses_the_data_directory(rtw):
    set_policy(rtw, sync_base_path=os.path.join(rtw.datadir, "mirror"))
    kick(rtw)
    assert not os.path.exists(os.path.join(rtw.datadir, "mirror"))
    assert "sync_base_path" in rtw.log_text()
    set_policy(rtw)


def archived_rows(c, path, branch):
    return c.sql("SELECT v.version_num, v.is_archived, v.archive_path, v.checksum, v.content "
                 "FROM repotree_versions v JOIN repotree_files f USING (file_id) "
                 "WHERE f.path = %s AND f.branch = %s ORDER BY v.version_num", (path, branch))


def check_archive(row):
    _, archived, name, checksum, content = row
    assert archived and content is None
    with open(name, "rb") as f:
        data = f.read()
    if name.endswith(".gz"):
        data = gzip.decompress(data)
    assert sha(data) == checksum
    return data


def test_archiving_never_shares_a_name(rtw):
    arch = server_dir(rtw, "archive")
    # two branches with one path, and a renamed file with a new file at its old path
    for i in range(1, 6):
        rtw.sql("SELECT repotree_write('ar/a.txt', %s)", (f"main {i}\n",))
        rtw.sql("SELECT repotree_write('ar/a.txt', %s, 'ar-side')", (f"side {i}\n",))
    for i in range(1, 4):
        rtw.sql("SELECT repotree_write('ar/old.txt', %s)", (f"first file {i}\n",))
    rtw.sql("SELECT repotree_rename('ar/old.txt', 'ar/moved.txt')")
    for i in range(1, 4):
        rtw.sql("SELECT repotree_write('ar/old.txt', %s)", (f"second file {i}\n",))
    set_policy(rtw, archive_storage_path=arch, max_versions=2)
    before = int(status(rtw)["versions_archived"])
    st = kick(rtw)
    assert int(st["versions_archived"]) - before == 3 + 3 + 1 + 1

    names = set()
    for path, branch, prefix, archived in [("ar/a.txt", "main", "main", 3),
                                           ("ar/a.txt", "ar-side", "side", 3),
                                           ("ar/moved.txt", "main", "first file", 1),
                                           ("ar/old.txt", "main", "second file", 1)]:
        rows = archived_rows(rtw, path, branch)
        for row in rows[:archived]:
            assert check_archive(row) == f"{prefix} {row[0]}\n".encode()
            names.add(row[2])
        assert all(not r[1] and r[4] is not None for r in rows[archived:])
    assert len(names) == 8
    # archived versions are read back for diff and revert, never taken as empty
    assert one(rtw, "SELECT repotree_read('ar/a.txt', 'main', 1)") is None
    assert one(rtw, "SELECT repotree_diff('ar/a.txt', 1, 5)") == \
        "--- ar/a.txt (v1)\n+++ ar/a.txt (v5)\n@@ line 1 @@\n-main 1\n+main 5\n"
    assert one(rtw, "SELECT repotree_revert('ar/a.txt', 2)") is True
    assert one(rtw, "SELECT repotree_read('ar/a.txt')") == "main 2\n"
    # a damaged archive is an error, not an empty file
    damaged = archived_rows(rtw, "ar/a.txt", "ar-side")[0][2]
    with open(damaged, "wb") as f:
        f.write(gzip.compress(b"tampered\n"))
    with pytest.raises(psycopg2.Error) as e:
        rtw.sql("SELECT repotree_revert('ar/a.txt', 1, 'ar-side')")
    assert "checksum" in e.value.pgerror
    assert one(rtw, "SELECT repotree_read('ar/a.txt', 'ar-side')") == "side 5\n"

    # uncompressed archives hold the plain text
    rtw.sql("SELECT repotree_write('ar/plain.txt', v) FROM unnest(ARRAY['p1', 'p2']) v")
    set_policy(rtw, archive_storage_path=arch, max_versions=1, compress_archived=False)
    kick(rtw)
    row = archived_rows(rtw, "ar/plain.txt", "main")[0]
    assert not row[2].endswith(".gz") and open(row[2]).read() == "p1"
    set_policy(rtw)


def test_failed_archive_write_leaves_rows_alone(rtw):
    arch = server_dir(rtw, "readonly-archive")
    os.chmod(arch, 0o555)
    rtw.sql("SELECT repotree_write('ro/x.txt', v) FROM unnest(ARRAY['1', '2', '3']) v")
    set_policy(rtw, archive_storage_path=arch, max_versions=1)
    kick(rtw)
    rows = archived_rows(rtw, "ro/x.txt", "main")
    assert [(r[1], r[4]) for r in rows] == [(False, "1"), (False, "2"), (False, "3")]
    assert "repotree: archive of version 1" in rtw.log_text()
    # and a directory the server cannot create is refused the same way
    set_policy(rtw, archive_storage_path=os.path.join(arch, "sub"), max_versions=1)
    kick(rtw)
    assert [r[1] for r in archived_rows(rtw, "ro/x.txt", "main")] == [False] * 3
    set_policy(rtw)


def test_offload_retention_and_locks(rtw):
    bins = server_dir(rtw, "binaries")
    # binary rows can only come from outside the SQL functions
    rtw.sql("INSERT INTO repotree_files (path, content, size_bytes, is_binary, checksum, branch) "
            "VALUES ('bin/a.dat', repeat('b', 100), 100, true, encode(sha256(convert_to("
            "repeat('b', 100), 'UTF8')), 'hex'), 'main'), ('bin/a.dat', repeat('c', 100), 100, "
            "true, encode(sha256(convert_to(repeat('c', 100), 'UTF8')), 'hex'), 'bin-side')")
    rtw.sql("SELECT repotree_write('lk/x.txt', 'x')")
    rtw.sql("SELECT repotree_lock_file('lk/x.txt', 'main', 1)")
    rtw.sql("UPDATE repotree_locks SET locked_at = now() - interval '1 minute'")
    rtw.sql("SELECT repotree_write('ret/x.txt', v) FROM unnest(ARRAY['1', '2']) v")
    set_policy(rtw, binary_storage_path=bins, max_file_size_bytes=10)
    kick(rtw)
    rows = rtw.sql("SELECT branch, content, metadata->>'binary_disk_path' FROM repotree_files "
                   "WHERE path = 'bin/a.dat' ORDER BY branch")
    assert [r[1] for r in rows] == [None, None]
    assert rows[0][2] != rows[1][2]
    assert open(rows[0][2]).read() == "c" * 100 and open(rows[1][2]).read() == "b" * 100
    assert one(rtw, "SELECT count(*) FROM repotree_locks") == 0
    # archived versions past their retention go; their archive files stay
    arch = server_dir(rtw, "retention")
    set_policy(rtw, archive_storage_path=arch, max_versions=1, retention_days=1)
    kick(rtw)
    name = archived_rows(rtw, "ret/x.txt", "main")[0][2]
    rtw.sql("UPDATE repotree_versions SET committed_at = now() - interval '2 days' "
            "WHERE archive_path = %s", (name,))
    kick(rtw)
    assert [r[0] for r in archived_rows(rtw, "ret/x.txt", "main")] == [2]
    assert os.path.exists(name)
    set_policy(rtw)


def test_crash_while_archiving_loses_no_version(rtw):
    arch = server_dir(rtw, "crash-archive")
    body = "y" * 20000
    rtw.sql("SELECT repotree_write('crash/' || f || '.txt', %s || v) "
            "FROM generate_series(1, 40) f, generate_series(1, 4) v", (body,))
    set_policy(rtw, archive_storage_path=arch, max_versions=1)
    pid = int(status(rtw)["policy_worker_pid"])
    rtw.sql("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 20
    while not glob.glob(os.path.join(arch, "*")) and time.monotonic() < deadline:
        time.sleep(0.001)
    os.kill(pid, signal.SIGKILL)  # the postmaster resets every process and recovers

    deadline = time.monotonic() + 60
    while True:
        try:
            if int(status(rtw)["policy_worker_pid"]) not in (0, pid):
                break
        except psycopg2.Error:
            pass
        assert time.monotonic() < deadline, "server did not come back"
        time.sleep(0.2)

    def every_version_readable():
        rows = rtw.sql("SELECT f.path, v.version_num, v.is_archived, v.archive_path, v.checksum, "
                       "v.content FROM repotree_versions v JOIN repotree_files f USING (file_id) "
                       "WHERE f.path LIKE 'crash/%%'")
        assert len(rows) == 160
        for path, num, archived, name, checksum, content in rows:
            if archived:
                check_archive((num, archived, name, checksum, content))
            else:
                assert content == body + str(num) and sha(content.encode()) == checksum
        return sum(1 for r in rows if r[2])

    assert every_version_readable() < 120
    kick(rtw)
    kick(rtw)
    assert every_version_readable() == 120
    set_policy(rtw)
