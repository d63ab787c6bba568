"""Resumable uploads (tus 1.0.0 with creation, creation-defer-length,
termination and concatenation) at /storage/v1/upload/resumable over plain
HTTP from python requests, on the file tree, the database table and S3
(s3rver on loopback): uploads in several pieces, resuming after a dropped
connection, deferred lengths, termination, concatenation of partial uploads,
expiry, and the protocol's refusals. The schema is the shipped blobhall."""
import base64
import hashlib
import json
import os
import socket

import pytest
import requests

from httpwire import gateway, hs256_token
from pgcluster import _chown_for_server
from s3peer import S3rver

SECRET = "wirehall-tus-secret-0123456789abcdef-xyz"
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


def token(sub):
    return hs256_token(SECRET, sub)


def meta(**kv):
    return ",".join(f"{k} {base64.b64encode(v.encode()).decode()}" for k, v in kv.items())


@pytest.fixture(scope="module", params=["file", "database", "s3"])
def gw(request, stage):
    backend = request.param
    store = S3rver().start() if backend == "s3" else None
    conf = {
        "wirehall.default_role": "anon",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "authenticated, anon",
        "wirehall.storage_backend": backend,
        "wirehall.max_body_size": "8MB",
    }
    if store:
        conf.update(store.settings(prefix="tus"))
    c = gateway(stage, conf)
    try:
        root = os.path.join(c.base, "objects")
        os.mkdir(root)
        _chown_for_server(root)
        c.sql("ALTER SYSTEM SET wirehall.storage_path = %s", (root,))
        c.restart()
        c.wait_for_log(r"(?s)listening on 127\.0\.0\.1:%d.*listening on 127\.0\.0\.1:%d"
                       % (c.http_port, c.http_port))
        c.sql("CREATE EXTENSION blobhall")
        c.sql("INSERT INTO storage.buckets (id, name, file_size_limit) VALUES "
              "('docs', 'docs', NULL), ('small', 'small', 10)")
        open_buckets(c, 'docs', 'small')
        c.backend = backend
        c.store = store
        c.base_url = f"http://127.0.0.1:{c.http_port}/storage/v1/upload/resumable"
        yield c
    finally:
        c.destroy()
        if store:
            store.destroy()


def hdrs(sub=ALICE, **extra):
    h = {"Tus-Resumable": "1.0.0", "Authorization": "Bearer " + token(sub)}
    h.update({k.replace("_", "-"): v for k, v in extra.items()})
    return h


def create(gw, length=None, sub=ALICE, **extra):
    h = hdrs(sub, **extra)
    if length is not None:
        h["Upload-Length"] = str(length)
    r = requests.post(gw.base_url, headers=h, timeout=60)
    return r


def patch(url, offset, data, sub=ALICE, **extra):
    h = hdrs(sub, **extra)
    h.update({"Upload-Offset": str(offset), "Content-Type": "application/offset+octet-stream"})
    return requests.patch(url, headers=h, data=data, timeout=60)


def local(gw, url):
    """The Location names the Host header the client sent; requests sends ours."""
    return gw.base_url + "/" + url.rsplit("/", 1)[1]


def download(gw, name, sub=ALICE):
    r = requests.get(f"http://127.0.0.1:{gw.http_port}/storage/v1/object/docs/{name}",
                     headers={"Authorization": "Bearer " + token(sub)}, timeout=60)
    return r.status_code, r.content


def error(r):
    return r.status_code, r.json()["code"], r.json()["message"]


def test_upload_in_pieces_and_resume(gw):
    data = os.urandom(6 * MIB + 123)
    r = create(gw, len(data), Upload_Metadata=meta(bucketName="docs", objectName="t/big.bin",
                                                    contentType="application/x-big"))
    assert r.status_code == 201, r.text
    assert r.headers["Tus-Resumable"] == "1.0.0" and r.headers["Upload-Offset"] == "0"
    assert r.headers["Location"].startswith(f"http://127.0.0.1:{gw.http_port}/storage/v1/upload/resumable/")
    url = local(gw, r.headers["Location"])

    cut = [0, 1 * MIB, 1 * MIB + 10, 3 * MIB]
    for a, b in zip(cut, cut[1:]):
        r = patch(url, a, data[a:b])
        assert (r.status_code, r.headers["Upload-Offset"]) == (204, str(b)), r.text

    # a connection dropped in the middle of a chunk changes nothing
    port = gw.http_port
    s = socket.create_connection(("127.0.0.1", port))
    head = (f"PATCH /storage/v1/upload/resumable/{url.rsplit('/', 1)[1]} HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{port}\r\nTus-Resumable: 1.0.0\r\n"
            f"Authorization: Bearer {token(ALICE)}\r\nUpload-Offset: {cut[-1]}\r\n"
            f"Content-Type: application/offset+octet-stream\r\nContent-Length: {MIB}\r\n\r\n")
    s.sendall(head.encode() + data[cut[-1]:cut[-1] + 1000])
    s.close()
    r = requests.head(url, headers=hdrs(), timeout=60)
    assert (r.status_code, r.headers["Upload-Offset"], r.headers["Upload-Length"]) == \
        (200, str(cut[-1]), str(len(data)))
    assert r.headers["Cache-Control"] == "no-store"

    # an offset that is not the upload's is refused, the right one goes on
    r = patch(url, cut[-1] - 2, data[cut[-1] - 2:])
    assert error(r) == (409, "InvalidRequest", "Upload-Offset does not match the upload")
    assert download(gw, "t/big.bin")[0] == 404
    r = patch(url, cut[-1], data[cut[-1]:])
    assert (r.status_code, r.headers["Upload-Offset"]) == (204, str(len(data))), r.text

    st, got = download(gw, "t/big.bin")
    assert st == 200 and hashlib.md5(got).digest() == hashlib.md5(data).digest()
    assert gw.sql("SELECT metadata->>'mimetype', owner_id FROM storage.objects "
                  "WHERE name = 't/big.bin'")[0] == ("application/x-big", ALICE)
    # the finished upload is gone
    assert requests.head(url, headers=hdrs(), timeout=60).status_code == 404
    assert gw.sql("SELECT count(*) FROM storage.resumable_uploads")[0][0] == 0


def test_deferred_length_termination_and_expiry(gw):
    r = create(gw, None, Upload_Defer_Length="1",
               Upload_Metadata=meta(bucketName="docs", objectName="t/deferred.txt"))
    assert r.status_code == 201, r.text
    url = local(gw, r.headers["Location"])
    r = requests.head(url, headers=hdrs(), timeout=60)
    assert r.headers["Upload-Defer-Length"] == "1" and "Upload-Length" not in r.headers
    assert patch(url, 0, b"abc").status_code == 204
    assert patch(url, 3, b"def").status_code == 204
    r = patch(url, 6, b"gh", Upload_Length="8")
    assert (r.status_code, r.headers["Upload-Offset"]) == (204, "8"), r.text
    assert download(gw, "t/deferred.txt") == (200, b"abcdefgh")

    # termination, and another subject never sees the upload
    r = create(gw, 10, Upload_Metadata=meta(bucketName="docs", objectName="t/gone.txt"))
    url = local(gw, r.headers["Location"])
    assert patch(url, 0, b"12345").status_code == 204
    assert requests.head(url, headers=hdrs(BOB), timeout=60).status_code == 404
    r = requests.delete(url, headers=hdrs(), timeout=60)
    assert r.status_code == 204 and r.headers["Tus-Resumable"] == "1.0.0"
    assert requests.head(url, headers=hdrs(), timeout=60).status_code == 404
    if gw.backend == "file":
        assert os.listdir(os.path.join(gw.base, "objects", str(gw.sql(
            "SELECT oid FROM pg_database WHERE datname = current_database()")[0][0]), "uploads")) == []

    # an upload older than a day is gone for the protocol
    r = create(gw, 4, Upload_Metadata=meta(bucketName="docs", objectName="t/old.txt"))
    url = local(gw, r.headers["Location"])
    gw.sql("UPDATE storage.resumable_uploads SET created_at = now() - interval '25 hours'")
    assert requests.head(url, headers=hdrs(), timeout=60).status_code == 404
    assert error(patch(url, 0, b"abcd")) == (404, "NotFound", "Upload not found")
    gw.sql("DELETE FROM storage.resumable_uploads")


def test_concatenation_of_partial_uploads(gw):
    parts = [os.urandom(n) for n in (3000, 1, 70_000)]
    urls = []
    for p in parts:
        r = create(gw, len(p), Upload_Concat="partial")
        assert r.status_code == 201, r.text
        url = local(gw, r.headers["Location"])
        assert patch(url, 0, p).status_code == 204
        assert requests.head(url, headers=hdrs(), timeout=60).headers["Upload-Concat"] == "partial"
        urls.append(url)
    r = create(gw, None, Upload_Concat="final;" + " ".join(urls + [urls[0]]),
               Upload_Metadata=meta(bucketName="docs", objectName="t/joined.bin"))
    assert r.status_code == 201, r.text
    assert r.headers["Upload-Offset"] == str(sum(map(len, parts)) + len(parts[0]))
    assert download(gw, "t/joined.bin") == (200, b"".join(parts) + parts[0])
    for u in urls:
        assert requests.head(u, headers=hdrs(), timeout=60).status_code == 404

    # a partial upload still in progress cannot be joined
    r = create(gw, 10, Upload_Concat="partial")
    url = local(gw, r.headers["Location"])
    r = create(gw, None, Upload_Concat="final;" + url,
               Upload_Metadata=meta(bucketName="docs", objectName="t/never.bin"))
    assert error(r) == (400, "InvalidRequest",
                        f"partial upload {url.rsplit('/', 1)[1]} is not complete")
    requests.delete(url, headers=hdrs(), timeout=60)


REFUSALS = [
    ("no-version", {"Tus-Resumable": None}, 412, None),
    ("both-lengths", {"Upload-Length": "3", "Upload-Defer-Length": "1"}, 400,
     "send either Upload-Length or Upload-Defer-Length"),
    ("no-length", {}, 400, "Upload-Length (or Upload-Defer-Length: 1) is required"),
    ("bad-length", {"Upload-Length": "-1"}, 400, "invalid Upload-Length"),
    ("no-name", {"Upload-Length": "3", "Upload-Metadata": meta(bucketName="docs")}, 400,
     "Upload-Metadata must contain bucketName and objectName"),
    ("no-bucket", {"Upload-Length": "3", "Upload-Metadata": meta(bucketName="nope", objectName="x")},
     404, "Bucket not found"),
    ("too-large", {"Upload-Length": "11", "Upload-Metadata": meta(bucketName="small", objectName="x")},
     413, "The object exceeded the maximum allowed size"),
    ("bad-concat", {"Upload-Length": "3", "Upload-Concat": "whole"}, 400,
     "Upload-Concat must be partial or final;<urls>"),
]


@pytest.mark.parametrize("case,extra,status,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(gw, case, extra, status, message):
    h = hdrs()
    for k, v in extra.items():
        if v is None:
            h.pop(k, None)
        else:
            h[k] = v
    r = requests.post(gw.base_url, headers=h, timeout=60)
    assert r.status_code == status, r.text
    if message is None:
        assert r.headers["Tus-Version"] == "1.0.0" and "Tus-Max-Size" not in r.headers
    else:
        assert r.json()["message"] == message


def test_zero_length_and_checks_before_completion(gw):
    r = create(gw, 0, Upload_Metadata=meta(bucketName="docs", objectName="t/empty"))
    assert r.status_code == 201, r.text
    assert download(gw, "t/empty") == (200, b"")
    assert requests.head(local(gw, r.headers["Location"]), headers=hdrs(), timeout=60).status_code == 404

    # the name is taken by another subject's object meanwhile: the last chunk is
    # refused before the upload becomes final, and the upload can still be ended
    r = create(gw, 6, Upload_Metadata=meta(bucketName="docs", objectName="t/contested"))
    url = local(gw, r.headers["Location"])
    assert patch(url, 0, b"abc").status_code == 204
    assert requests.post(f"http://127.0.0.1:{gw.http_port}/storage/v1/object/docs/t/contested",
                         headers={"Authorization": "Bearer " + token(BOB),
                                  "Content-Type": "text/plain"},
                         data=b"bob's", timeout=60).status_code == 200
    # bob's object is hidden from alice: the answer does not tell the name is taken
    r = patch(url, 3, b"def")
    assert error(r) == (403, "AccessDenied",
                        'new row violates row-level security policy for table "objects"'), r.text
    assert download(gw, "t/contested", sub=BOB) == (200, b"bob's")
    assert requests.head(url, headers=hdrs(), timeout=60).headers["Upload-Offset"] == "3"
    assert requests.delete(url, headers=hdrs(), timeout=60).status_code == 204


# the count does not depend on where the bytes go: one backend is enough
@pytest.mark.parametrize("gw", ["database"], indirect=True)
def test_uploads_per_subject_are_bounded(gw):
    made = []
    for i in range(100):
        r = create(gw, 5, sub=BOB, Upload_Metadata=meta(bucketName="docs", objectName=f"n/{i}"))
        assert r.status_code == 201, r.text
        made.append(local(gw, r.headers["Location"]))
    r = create(gw, 5, sub=BOB, Upload_Metadata=meta(bucketName="docs", objectName="n/more"))
    assert error(r) == (429, "TooManyUploads",
                        "too many resumable uploads in progress: finish or terminate some")
    # another subject is not affected; a finished upload makes room
    assert create(gw, 0, Upload_Metadata=meta(bucketName="docs", objectName="n/alice")).status_code == 201
    assert patch(made[0], 0, b"12345", sub=BOB).status_code == 204
    assert create(gw, 5, sub=BOB, Upload_Metadata=meta(bucketName="docs", objectName="n/more")).status_code == 201
    gw.sql("DELETE FROM storage.resumable_uploads")


@pytest.mark.parametrize("gw", ["file"], indirect=True)
@pytest.mark.parametrize("step", ["create", "complete"])
def test_unwritable_tree_is_the_servers_fault(gw, step):
    """The file backend refused its own tree: an internal error naming no
    server path (not the caller's privilege error), and the upload goes on
    once the tree is writable again."""
    root = gw.sql("SHOW wirehall.storage_path")[0][0]
    name = f"t/blocked-{step}"
    m = meta(bucketName="docs", objectName=name)
    if step == "complete":
        r = create(gw, 6, Upload_Metadata=m)
        assert r.status_code == 201, r.text
        url = local(gw, r.headers["Location"])
        assert patch(url, 0, b"abc").status_code == 204
    modes = {d: os.stat(d).st_mode & 0o7777 for d, _, _ in os.walk(root)}
    for d in modes:
        os.chmod(d, 0o555)
    try:
        r = create(gw, 6, Upload_Metadata=m) if step == "create" else patch(url, 3, b"def")
    finally:
        for d, mode in modes.items():
            os.chmod(d, mode)
    assert error(r) == (500, "InternalError", "internal error"), r.text
    assert root not in r.text
    assert download(gw, name)[0] == 404
    if step == "create":
        r = create(gw, 6, Upload_Metadata=m)
        assert r.status_code == 201, r.text
        url = local(gw, r.headers["Location"])
        assert patch(url, 0, b"abc").status_code == 204
    assert requests.head(url, headers=hdrs(), timeout=60).headers["Upload-Offset"] == "3"
    assert patch(url, 3, b"def").status_code == 204
    assert download(gw, name) == (200, b"abcdef")
