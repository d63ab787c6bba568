"""The storage API with object bytes in an S3-compatible store (s3rver on
loopback): uploads in one request and in parts, downloads and ranges, copy,
move, replacement and removal, what a store that is down or refuses the
credentials answers and leaves behind, and the collection of keys that no
row refers to. The schema is the shipped blobhall extension."""
import hashlib
import http.client
import json
import os
import time

import pytest

from httpwire import gateway, hs256_token
from s3peer import S3rver

SECRET = "wirehall-storage-s3-secret-0123456789abcdef"
ALICE = "6f1c1d7e-1111-4a4a-8b8b-000000000001"
BOB = "6f1c1d7e-2222-4a4a-8b8b-000000000002"
MIB = 1024 * 1024


# A bucket policy that lets every signed-in subject write its own objects
# into the test buckets (the shipped policies allow only the bucket's owner).
def open_buckets(c, *buckets):
    names = ", ".join("'%s'" % b for b in buckets)
    c.sql(f"""
        CREATE POLICY open_insert ON storage.objects FOR INSERT TO authenticated
            WITH CHECK (owner_id = storage.request_subject() AND bucket_id IN ({names}));
        CREATE POLICY open_update ON storage.objects FOR UPDATE TO authenticated
            USING (owner_id = storage.request_subject())
            WITH CHECK (owner_id = storage.request_subject() AND bucket_id IN ({names}))""")


def token(sub, role="authenticated"):
    return hs256_token(SECRET, sub, role)


@pytest.fixture(scope="module")
def store():
    s = S3rver().start()
    yield s
    s.destroy()


@pytest.fixture(scope="module")
def gw(stage, store):
    conf = {
        "wirehall.default_role": "anon",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "authenticated, anon",
        "wirehall.storage_backend": "s3",
    }
    conf.update(store.settings(prefix="gw"))
    c = gateway(stage, conf)
    try:
        c.sql("CREATE EXTENSION blobhall; CREATE EXTENSION wirehall")
        c.sql("INSERT INTO storage.buckets (id, name, public) VALUES ('docs', 'docs', false), "
              "('pub', 'pub', true)")
        open_buckets(c, 'docs', 'pub')
        c.oid = c.sql("SELECT oid FROM pg_database WHERE datname = current_database()")[0][0]
        yield c
    finally:
        c.destroy()


def send(c, method, path, headers=None, body=None, sub=ALICE):
    hdrs = dict(headers or {})
    if sub is not None:
        hdrs["Authorization"] = "Bearer " + token(sub)
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
        hdrs.setdefault("Content-Type", "application/json")
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=60)
    try:
        conn.request(method, "/storage/v1/" + path, body=body, headers=hdrs)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def key_of(c, oid, version):
    return f"gw/{c.oid}/{oid[:2]}/{oid}/{version}"


def version_of(c, bucket, name):
    r = c.sql("SELECT id::text, version FROM storage.objects WHERE bucket_id = %s AND name = %s",
              (bucket, name))
    return r[0] if r else None


def test_objects_live_in_the_bucket(gw, store):
    data = os.urandom(70_000)
    st, _, out = send(gw, "POST", "object/docs/dir/a.bin", {"Content-Type": "application/x-a"}, data)
    assert st == 200, out
    oid, ver = version_of(gw, "docs", "dir/a.bin")
    assert key_of(gw, oid, ver) in store.keys()
    assert gw.sql("SELECT count(*) FROM storage.object_blobs")[0][0] == 0

    st, h, out = send(gw, "GET", "object/docs/dir/a.bin")
    assert (st, out, h["content-type"]) == (200, data, "application/x-a")
    assert h["etag"] == '"%s"' % hashlib.md5(data).hexdigest()
    st, h, out = send(gw, "GET", "object/docs/dir/a.bin", {"Range": "bytes=100-199"})
    assert (st, out, h["content-range"]) == (206, data[100:200], f"bytes 100-199/{len(data)}")

    # copy is done by the store; the copy has keys of its own
    st, _, out = send(gw, "POST", "object/copy", None,
                      {"bucketId": "docs", "sourceKey": "dir/a.bin", "destinationKey": "dir/b.bin"})
    assert st == 200, out
    boid, bver = version_of(gw, "docs", "dir/b.bin")
    assert key_of(gw, boid, bver) in store.keys()
    assert send(gw, "GET", "object/docs/dir/b.bin")[2] == data

    # a replacement writes a new key and removes the old one after commit
    st, _, out = send(gw, "POST", "object/docs/dir/a.bin", {"x-upsert": "true"}, b"new")
    assert st == 200, out
    oid2, ver2 = version_of(gw, "docs", "dir/a.bin")
    assert oid2 == oid and ver2 != ver
    keys = store.keys()
    assert key_of(gw, oid, ver2) in keys and key_of(gw, oid, ver) not in keys
    assert send(gw, "GET", "object/docs/dir/a.bin")[2] == b"new"

    st, _, out = send(gw, "POST", "object/move", None,
                      {"bucketId": "docs", "sourceKey": "dir/b.bin", "destinationKey": "c.bin"})
    assert st == 200, out
    assert send(gw, "GET", "object/docs/c.bin")[2] == data

    st, _, out = send(gw, "DELETE", "object/docs", None, {"prefixes": ["dir/a.bin", "c.bin"]})
    assert st == 200, out
    assert [k for k in store.keys() if k.startswith(f"gw/{gw.oid}/")] == []


def test_large_object_in_parts(gw, store):
    data = os.urandom(5 * MIB + 3)
    st, _, out = send(gw, "POST", "object/docs/big.bin", {"Content-Type": "application/octet-stream"},
                      data)
    assert st == 200, out
    oid, ver = version_of(gw, "docs", "big.bin")
    assert key_of(gw, oid, ver) in store.keys()
    st, _, out = send(gw, "GET", "object/docs/big.bin")
    assert st == 200 and hashlib.md5(out).digest() == hashlib.md5(data).digest()
    st, _, out = send(gw, "GET", "object/docs/big.bin", {"Range": f"bytes={5 * MIB - 2}-"})
    assert (st, out) == (206, data[5 * MIB - 2:])
    send(gw, "DELETE", "object/docs/big.bin")


def test_listing_is_relative_to_the_folder(gw):
    for n in ("l/a", "l/b", "l/sub/c", "m"):
        assert send(gw, "POST", f"object/docs/{n}", {"Content-Type": "text/plain"}, b"x")[0] == 200
    st, _, out = send(gw, "POST", "object/list/docs", None, {"prefix": "l/"})
    assert st == 200
    assert [(o["name"], o["id"] is None) for o in json.loads(out)] == \
        [("a", False), ("b", False), ("sub", True)]
    # bob sees none of alice's objects in a private bucket
    st, _, out = send(gw, "POST", "object/list/docs", None, {"prefix": "l/"}, sub=BOB)
    assert (st, json.loads(out)) == (200, [])
    send(gw, "DELETE", "object/docs", None, {"prefixes": ["l/a", "l/b", "l/sub/c", "m"]})


def test_store_down_or_refusing(gw, store):
    before = set(store.keys())
    store.stop()
    try:
        st, _, out = send(gw, "POST", "object/docs/down.txt", {"Content-Type": "text/plain"}, b"x")
        assert st == 503 and json.loads(out)["code"] == "StorageUnavailable"
        assert version_of(gw, "docs", "down.txt") is None
    finally:
        store.start()
    assert set(store.keys()) == before

    gw.sql("ALTER SYSTEM SET wirehall.storage_s3_access_key_id = 'NOSUCHKEY'")
    gw.sql("SELECT pg_reload_conf()")
    try:
        deadline = time.monotonic() + 30
        while True:
            st, _, out = send(gw, "POST", "object/docs/refused.txt", {"Content-Type": "text/plain"},
                              b"x")
            if st != 200 or time.monotonic() > deadline:
                break
            send(gw, "DELETE", "object/docs/refused.txt")
            time.sleep(0.1)
        body = json.loads(out)
        assert (st, body["code"], body["message"]) == (500, "InternalError", "internal error")
        assert version_of(gw, "docs", "refused.txt") is None
        assert "S3RVER" not in gw.log_text() and "Signature=" not in gw.log_text()
    finally:
        gw.sql("ALTER SYSTEM RESET wirehall.storage_s3_access_key_id")
        gw.sql("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 30
    while send(gw, "POST", "object/docs/again.txt", {"Content-Type": "text/plain"}, b"x")[0] != 200:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    send(gw, "DELETE", "object/docs/again.txt")


def test_collection_removes_unreferenced_keys(gw, store):
    assert send(gw, "POST", "object/docs/orphan.txt", {"Content-Type": "text/plain"}, b"x")[0] == 200
    assert send(gw, "POST", "object/docs/kept.txt", {"Content-Type": "text/plain"}, b"y")[0] == 200
    oid, ver = version_of(gw, "docs", "orphan.txt")
    koid, kver = version_of(gw, "docs", "kept.txt")
    # the row goes behind the gateway's back: its key is referenced by nothing
    gw.sql("DELETE FROM storage.objects WHERE name = 'orphan.txt'")
    assert gw.sql("SELECT wirehall_storage_gc('1 hour')")[0][0] == 0
    assert key_of(gw, oid, ver) in store.keys()
    assert gw.sql("SELECT wirehall_storage_gc('0')")[0][0] >= 1
    keys = store.keys()
    assert key_of(gw, oid, ver) not in keys and key_of(gw, koid, kver) in keys
    send(gw, "DELETE", "object/docs/kept.txt")
