"""Storage garbage collection on the file tree and the database table: what
wirehall_storage_gc() removes and keeps, the hourly run before a storage
request, cleanup of a failed upload, and the bytes of an upload still in
flight or committed after the caller's snapshot, which must survive."""
import http.client
import os
import shutil
import sys
import threading
import time
import uuid

import psycopg2
import pytest

from httpwire import gateway
from pgcluster import _chown_for_server
from storagewire import ALICE, FIXTURE, SECRET, restart, send, token

HOUR = 3600


def uid():
    return str(uuid.uuid4())


@pytest.fixture(scope="module", params=["file", "database"])
def gw(request, stage):
    c = gateway(stage, {
        "wirehall.default_role": "anon",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "authenticated, anon",
        "wirehall.storage_backend": request.param,
    })
    try:
        top = os.path.join(c.base, "objects")
        os.mkdir(top)
        _chown_for_server(top)
        restart(c, {"wirehall.storage_path": top})
        with open(FIXTURE) as f:
            c.sql(f.read())
        c.sql("CREATE EXTENSION wirehall; CREATE EXTENSION wirehall_test")
        c.backend = request.param
        c.outside = os.path.join(c.base, "outside")
        c.root = os.path.join(top, str(c.sql(
            "SELECT oid FROM pg_database WHERE datname = current_database()")[0][0]))
        yield c
    finally:
        c.destroy()


@pytest.fixture
def clean(gw, request):
    gw.sql("DELETE FROM storage.objects; DELETE FROM storage.object_blobs; "
           "DELETE FROM storage.resumable_uploads")
    for d in (gw.root, gw.outside):
        if os.path.lexists(d):
            shutil.rmtree(d)
    yield gw
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        sys.stderr.write(f"\n--- server log ---\n{gw.log_text()[-4000:]}\n")


def plant(c, rel, age, base=None):
    """A file under the root (or base) aged by age seconds, owned by the server."""
    base = base or c.root
    path = os.path.join(base, rel)
    d = os.path.dirname(path)
    os.makedirs(d, exist_ok=True)
    while True:
        _chown_for_server(d)
        if d == base:
            break
        d = os.path.dirname(d)
    with open(path, "wb") as f:
        f.write(b"bytes")
    _chown_for_server(path)
    t = time.time() - age
    os.utime(path, (t, t))
    return path


def object_row(c, oid, ver):
    c.sql("INSERT INTO storage.objects (id, bucket_id, name, version) VALUES (%s, 'docs', %s, %s)",
          (oid, oid, ver))


def blob(c, oid, ver, age):
    c.sql("INSERT INTO storage.object_blobs (object_id, version, data, created_at) "
          "VALUES (%s, %s, 'x', now() - make_interval(secs => %s))", (oid, ver, age))


def has_blob(c, oid, ver):
    return c.sql("SELECT count(*) FROM storage.object_blobs WHERE object_id = %s AND version = %s",
                 (oid, ver))[0][0] == 1


def gc(c, age="1 hour", user="postgres"):
    return c.sql("SELECT wirehall_storage_gc(%s)", (age,), user=user)[0][0]


# (case, kind, referenced, age in seconds, kept by a collection with an age of one hour)
CASES = [
    ("old orphan version file", "file", False, 2 * HOUR, False),
    ("young orphan version file", "file", False, 60, True),
    ("old referenced version file", "file", True, 2 * HOUR, True),
    ("old temporary file of a referenced version", "tmp", True, 2 * HOUR, False),
    ("young temporary file", "tmp", False, 60, True),
    ("old orphan blob", "blob", False, 2 * HOUR, False),
    ("young orphan blob", "blob", False, 60, True),
    ("old referenced blob", "blob", True, 2 * HOUR, True),
    ("old staging file of no upload", "staging", False, 2 * HOUR, False),
    ("old staging file of a live upload", "staging", True, 2 * HOUR, True),
    ("young staging file of no upload", "staging", False, 60, True),
]


def plant_case(c, kind, referenced, age):
    """Plants one case; returns a function telling whether it is still there."""
    oid, ver = uid(), uid()
    if kind == "blob":
        blob(c, oid, ver, age)
        if referenced:
            object_row(c, oid, ver)
        return lambda: has_blob(c, oid, ver)
    if kind == "staging":
        path = plant(c, f"uploads/{oid}", age)
        if referenced:
            c.sql("INSERT INTO storage.resumable_uploads (id) VALUES (%s)", (oid,))
    else:
        path = plant(c, f"{oid[:2]}/{oid}/{'.tmp.' if kind == 'tmp' else ''}{ver}", age)
        if referenced:
            object_row(c, oid, ver)
    return lambda: os.path.exists(path)


def test_collect_by_age_and_reference(clean):
    c = clean
    cases = [(name, plant_case(c, kind, ref, age), kept) for name, kind, ref, age, kept in CASES]
    oid, upper = uid(), uid().upper()
    strangers = [plant(c, rel, 2 * HOUR) for rel in (
        "README", f"{oid[:2]}/{upper}/{uid()}", f"abc/{oid}/{uid()}", f"{oid[:2]}/{oid}/notes")]
    empty = os.path.join(c.root, "ee", uid())
    os.makedirs(empty)
    _chown_for_server(os.path.dirname(empty))
    _chown_for_server(empty)
    # a two-character link out of the root leads to an orphan that is not the tree's
    escaped = plant(c, f"{oid}/{uid()}", 2 * HOUR, base=c.outside)
    os.symlink(c.outside, os.path.join(c.root, "zz"))

    removed = gc(c)

    assert {name: there() for name, there, _ in cases} == {name: kept for name, _, kept in cases}
    assert removed == sum(1 for *_, kept in cases if not kept)
    assert all(os.path.exists(p) for p in strangers + [escaped])
    assert not os.path.exists(empty) and os.path.isdir(os.path.dirname(empty))


@pytest.mark.parametrize("age", ["0", "-1 day"])
def test_age_zero_takes_every_unreferenced_blob(clean, age):
    c = clean
    oid, ver, kept = uid(), uid(), uid()
    blob(c, oid, ver, 0)
    blob(c, oid, kept, 0)
    object_row(c, oid, kept)
    assert gc(c, age) == 1
    assert (has_blob(c, oid, ver), has_blob(c, oid, kept)) == (False, True)


def test_failed_upload_leaves_nothing(clean):
    c = clean
    # the bytes are written before the row, which the "readonly" policy refuses
    st, _, _ = send(c, "POST", "object/readonly/a.txt", {"Content-Type": "text/plain"}, b"abc")
    assert st == 403
    assert c.sql("SELECT count(*) FROM storage.object_blobs")[0][0] == 0
    assert [f for _, _, fs in os.walk(c.root) for f in fs] == []


@pytest.mark.parametrize("grant", [False, True])
def test_non_superuser_is_refused(clean, grant):
    c = clean
    c.sql("DROP ROLE IF EXISTS gc_user; CREATE ROLE gc_user LOGIN")
    if grant:
        c.sql("GRANT EXECUTE ON FUNCTION wirehall_storage_gc(interval) TO gc_user")
    oid, ver = uid(), uid()
    blob(c, oid, ver, 2 * HOUR)
    with pytest.raises(psycopg2.Error) as e:
        gc(c, user="gc_user")
    assert e.value.pgcode == "42501"
    if grant:
        assert "must be superuser to run storage.gc()" in str(e.value)
    assert has_blob(c, oid, ver)
    c.sql("DROP OWNED BY gc_user; DROP ROLE gc_user")


def test_upload_in_flight_survives_age_zero(clean):
    c = clean
    holder = c.connect(autocommit=False)
    result = {}
    try:
        # the upload writes its bytes, then waits to insert its row
        holder.cursor().execute("LOCK TABLE storage.objects IN EXCLUSIVE MODE")
        t = threading.Thread(target=lambda: result.update(ans=send(
            c, "POST", "object/docs/flight.txt", {"Content-Type": "text/plain"}, b"in flight")))
        t.start()
        deadline = time.time() + 30
        while not c.sql("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                        "relation = 'storage.objects'::regclass")[0][0]:
            assert time.time() < deadline, "the upload never reached its row"
            time.sleep(0.05)
        time.sleep(3)       # older than the collector's margin for file clocks
        gc(c, "0")
    finally:
        holder.commit()
        holder.close()
    t.join()
    st, _, body = result["ans"]
    assert st == 200, body
    st, _, got = send(c, "GET", "object/docs/flight.txt")
    assert (st, got) == (200, b"in flight")


def test_rows_committed_after_the_callers_snapshot_count(clean):
    c = clean
    caller = c.connect(autocommit=False)
    try:
        cur = caller.cursor()
        cur.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
        cur.execute("SELECT count(*) FROM storage.objects")
        oid, ver = uid(), uid()
        path = plant(c, f"{oid[:2]}/{oid}/{ver}", 2 * HOUR)
        object_row(c, oid, ver)
        cur.execute("SELECT wirehall_storage_gc('0')")
        assert cur.fetchone()[0] == 0 and os.path.exists(path)
    finally:
        caller.rollback()
        caller.close()


def test_hourly_collection_before_a_request(clean):
    c = clean
    restart(c, {})          # a fresh server: the hourly claim is not spent yet
    orphan = plant_case(c, "file", False, 2 * HOUR)
    orphan_blob = plant_case(c, "blob", False, 2 * HOUR)
    young = plant_case(c, "file", False, 60)
    live = plant_case(c, "file", True, 2 * HOUR)
    expired, recent = uid(), uid()
    c.sql("INSERT INTO storage.resumable_uploads (id, created_at) VALUES "
          "(%s, now() - interval '2 days'), (%s, now() - interval '1 hour')", (expired, recent))
    staging = {u: plant(c, f"uploads/{u}", 0) for u in (expired, recent)}

    st, _, _ = send(c, "GET", "bucket")
    assert st == 200
    c.wait_for_log(r"wirehall storage: removed 2 unreferenced files")
    assert (orphan(), orphan_blob(), young(), live()) == (False, False, True, True)
    assert [r[0] for r in c.sql("SELECT id::text FROM storage.resumable_uploads")] == [recent]
    assert (os.path.exists(staging[expired]), os.path.exists(staging[recent])) == (False, True)

    # the hour is taken: neither another request nor anyone else collects again
    later = plant_case(c, "file", False, 2 * HOUR)
    st, _, _ = send(c, "GET", "bucket")
    assert st == 200 and later()
    assert c.sql("SELECT wirehall_test_gc_claim(now(), 3600)")[0][0] is False


def test_download_while_the_object_is_replaced_and_collected(clean):
    # A download under way when its object is replaced and the old version
    # collected delivers the old bytes whole or ends the connection short:
    # never a complete-looking body of other bytes.
    c = clean
    old = bytes(range(256)) * (24 * 4096)          # 24 MiB, more than socket buffers hold
    new = b"N" * len(old)
    auth = {"Authorization": "Bearer " + token(ALICE)}
    st, _, out = send(c, "POST", "object/docs/big.bin", {"Content-Type": "application/x-a"}, old)
    assert st == 200, out
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=60)
    try:
        conn.request("GET", "/storage/v1/object/docs/big.bin", headers=auth)
        r = conn.getresponse()
        assert r.status == 200 and int(r.getheader("Content-Length")) == len(old)
        got = r.read(65536)
        st, _, out = send(c, "POST", "object/docs/big.bin",
                          {"Content-Type": "application/x-a", "x-upsert": "true"}, new)
        assert st == 200, out
        gc(c, "0")
        try:
            got += r.read()
            complete = True
        except http.client.IncompleteRead as e:
            got += e.partial
            complete = False
    finally:
        conn.close()
    if complete:
        assert got == old
    else:
        assert len(got) < len(old) and got == old[:len(got)]
    # the replacement is what a new download sees
    st, _, body = send(c, "GET", "object/docs/big.bin")
    assert st == 200 and body == new
