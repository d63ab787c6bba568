"""The storage API under /storage/v1/ end to end, on the file tree and on the
database backend: uploads (raw, form, upsert, limits), downloads (ranges,
ETags), information, listing, move, copy and removal, row-level security on
the storage tables, and object names chosen to break out of the tree.

The schema is storage_fixture.sql: users own their rows through the token's
subject; "pub" is public, "img" takes images of at most 16 bytes."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import ssl
import sys
import time

import pytest

from httpwire import Conn, gateway, request
from wirebuild import field, filepart, form
from pgcluster import Cluster, _chown_for_server, free_port
from tlsfixture import make_tls_files
from storagewire import (ALICE, BOB, FIXTURE, SECRET, USERS, UUID, blob_count,  # noqa: F401
                         clean, error_of, gw, put, restart, row, send, stored_bytes, token,
                         tree_files)

MULTI = "multipart/form-data; boundary=XyZzY"

# (name, headers, body, status, code or expected bytes/mimetype/cache/user metadata/encoding)
UPLOADS = [
    ("raw", {"Content-Type": "text/plain", "Cache-Control": "3600",
             "x-metadata": base64.b64encode(b'{"k": 1}').decode()},
     b"hello", 200, (b"hello", "text/plain", "3600", {"k": 1}, None)),
    ("empty", {}, b"", 200, (b"", "application/octet-stream", "no-cache", None, None)),
    ("encoded", {"Content-Type": "text/plain", "Content-Encoding": "gzip"}, b"zz", 200,
     (b"zz", "text/plain", "no-cache", None, "gzip")),
    ("form", {"Content-Type": MULTI},
     form([field("cacheControl", b"3600"), filepart(b"\x00bin\r\ndata", None),
           field("contentType", b"image/png"), field("metadata", b'{"a": "b"}')]),
     200, (b"\x00bin\r\ndata", "image/png", "max-age=3600", {"a": "b"}, None)),
    ("form-own-type", {"Content-Type": MULTI},
     form([field("contentType", b"text/csv"), filepart(b"1,2", "application/json"),
           filepart(b"second file is ignored", "text/plain", "g")]),
     200, (b"1,2", "application/json", "no-cache", None, None)),
    ("no-boundary", {"Content-Type": "multipart/form-data"}, b"--x\r\n", 200,
     (b"--x\r\n", "multipart/form-data", "no-cache", None, None)),
    ("badmeta", {"x-metadata": "!!!"}, b"x", 400,
     ("InvalidRequest", "invalid x-metadata header (base64 JSON object expected)")),
    ("arraymeta", {"x-metadata": base64.b64encode(b"[1]").decode()}, b"x", 400,
     ("InvalidRequest", "metadata must be a JSON object")),
    ("badtype", {"Content-Type": "text/"}, b"x", 400, ("InvalidRequest", "invalid content type")),
    ("badcache", {"Cache-Control": "\u00e9".encode("latin-1").decode("latin-1")}, b"x", 400,
     ("InvalidRequest", "invalid cache control value")),
    ("badenc", {"Content-Encoding": "gz ip"}, b"x", 400,
     ("InvalidRequest", "invalid content encoding")),
    ("malformed", {"Content-Type": MULTI}, b"--XyZzY\r\nno end", 400,
     ("InvalidRequest", "malformed multipart/form-data body")),
    ("nofile", {"Content-Type": MULTI}, form([field("cacheControl", b"1")]), 400,
     ("InvalidRequest", "no file in the form data")),
    ("binfield", {"Content-Type": MULTI}, form([field("metadata", b"{\x00}"), filepart(b"x")]),
     400, ("InvalidRequest", "form fields must be text")),
    ("quoted-boundary", {"Content-Type": 'Multipart/Form-Data ; boundary="a b"'},
     b"preamble\r\n" + form([filepart(b"q", "text/plain", 'a\\"b.txt')], "a b"),
     200, (b"q", "text/plain", "no-cache", None, None)),
    ("headerless-part", {"Content-Type": MULTI},
     b"--XyZzY\r\n\r\nno headers\r\n" + form([filepart(b"f")]), 200,
     (b"f", "application/octet-stream", "no-cache", None, None)),
    ("closed-at-once", {"Content-Type": MULTI}, b"--XyZzY--\r\n", 400,
     ("InvalidRequest", "no file in the form data")),
    ("long-part-head", {"Content-Type": MULTI},
     form([b"X-Pad: " + b"p" * 8200 + b"\r\n" + filepart(b"x")]), 400,
     ("InvalidRequest", "malformed multipart/form-data body")),
]


@pytest.mark.parametrize("name,headers,body,status,expect", UPLOADS, ids=[u[0] for u in UPLOADS])
def test_upload(clean, name, headers, body, status, expect):
    c = clean
    before = blob_count(c)
    st, h, out = send(c, "POST", f"object/docs/dir/{name}", headers, body)
    assert st == status, out
    assert h["x-content-type-options"] == "nosniff"
    assert "Content-Range" in h["access-control-expose-headers"]
    if status != 200:
        assert error_of(st, out) == expect
        assert row(c, "docs", f"dir/{name}") is None and blob_count(c) == before
        return
    data, mimetype, cache, umeta, enc = expect
    ans = json.loads(out)
    r = row(c, "docs", f"dir/{name}")
    assert ans == {"Id": r[0], "Key": f"docs/dir/{name}"}
    assert re.fullmatch(UUID, r[1])
    meta = r[2]
    assert meta["eTag"] == '"%s"' % hashlib.md5(data).hexdigest()
    assert (meta["size"], meta["contentLength"], meta["httpStatusCode"]) == (len(data),) * 2 + (200,)
    assert (meta["mimetype"], meta["cacheControl"], meta.get("contentEncoding")) == (mimetype, cache, enc)
    assert r[3] == umeta and (r[4], r[5]) == (ALICE, ALICE)
    assert stored_bytes(c, r[0], r[1]) == data
    st, h, got = send(c, "GET", f"object/docs/dir/{name}")
    assert st == 200 and got == data and h["etag"] == meta["eTag"]


def test_upsert_update_and_cleanup(clean):
    c = clean
    oid = put(c, "a.txt", b"one")
    v1 = row(c, "docs", "a.txt")[1]
    st, _, out = send(c, "POST", "object/docs/a.txt", {"Content-Type": "text/plain"}, b"two")
    assert (st, error_of(st, out)) == (409, ("Duplicate", "The resource already exists"))
    assert stored_bytes(c, oid, v1) == b"one" and blob_count(c) == 1
    assert put(c, "a.txt", b"two", headers={"x-upsert": "TRUE"}) == oid
    v2 = row(c, "docs", "a.txt")[1]
    assert v2 != v1 and stored_bytes(c, oid, v2) == b"two" and stored_bytes(c, oid, v1) is None
    st, _, out = send(c, "PUT", "object/docs/a.txt", {"Content-Type": "text/plain"}, b"three")
    assert st == 200 and json.loads(out)["Id"] == oid
    assert stored_bytes(c, oid, row(c, "docs", "a.txt")[1]) == b"three" and blob_count(c) == 1
    st, _, out = send(c, "PUT", "object/docs/missing.txt", {}, b"x")
    assert (st, error_of(st, out)) == (404, ("NoSuchKey", "Object not found"))
    assert blob_count(c) == 1


LIMITS = [
    ("img", "a.png", "IMAGE/PNG; q=1", b"x" * 16, 200, None),
    ("img", "b.png", "image/png", b"x" * 17, 413,
     ("EntityTooLarge", "The object exceeded the maximum allowed size")),
    ("img", "c.txt", "text/plain", b"x", 415, ("InvalidMimeType", "mime type text/plain is not supported")),
    ("zero", "d.bin", "text/plain", b"x" * 100, 200, None),
    ("nosuch", "e.bin", "text/plain", b"x", 404, ("NoSuchBucket", "Bucket not found")),
    ("readonly", "f.bin", "text/plain", b"x", 403,
     ("AccessDenied", 'new row violates row-level security policy for table "objects"')),
]


@pytest.mark.parametrize("bucket,name,ctype,data,status,err", LIMITS)
def test_bucket_limits(clean, bucket, name, ctype, data, status, err):
    st, _, out = send(clean, "POST", f"object/{bucket}/{name}", {"Content-Type": ctype}, data)
    assert st == status, out
    if err:
        assert error_of(st, out) == err
    if st != 200:
        assert blob_count(clean) == 0


# Bodies of 300 kB stream into a file as they arrive (on the file backend):
# every refusal, also one after the bytes are in place, leaves no file behind.
# (bucket, name, content type, status, error code or None)
STREAMED = [
    ("docs", "s/ok.bin", "application/x-a", 200, None),
    ("docs", "s/dup.bin", "application/x-a", 409, "Duplicate"),
    ("img", "s/big.png", "image/png", 413, "EntityTooLarge"),
    ("readonly", "s/f.bin", "text/plain", 403, None),
    ("nosuch", "s/e.bin", "text/plain", 404, "NoSuchBucket"),
]


@pytest.mark.parametrize("bucket,name,ctype,status,code", STREAMED, ids=[s[1] for s in STREAMED])
def test_streamed_upload_refusals(clean, bucket, name, ctype, status, code):
    c = clean
    data = piece_pattern(300001)
    before = 0
    if status == 409:
        put(c, name, b"first", bucket=bucket)
        before = 1
    st, h, out = send(c, "POST", f"object/{bucket}/{name}", {"Content-Type": ctype}, data)
    assert st == status, out
    if status == 200:
        r = row(c, bucket, name)
        assert stored_bytes(c, r[0], r[1]) == data
        assert r[2]["eTag"] == '"%s"' % hashlib.md5(data).hexdigest()
        assert r[2]["size"] == len(data)
        assert blob_count(c) == 1
        return
    if code is not None:
        assert error_of(st, out)[0] == code
    assert blob_count(c) == before
    assert c.sql("SELECT count(*) FROM storage.objects")[0][0] == before


def test_streamed_upload_framing(clean):
    """A pipelined request behind a streamed body is answered next; a body cut
    off by the client leaves nothing behind."""
    c = clean
    data = piece_pattern(400000)
    auth = "Bearer " + token(ALICE)
    head = ("POST /storage/v1/object/docs/p.bin HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\n"
            "Content-Type: application/x-a\r\nContent-Length: %d\r\n\r\n" % (auth, len(data)))
    nxt = ("GET /storage/v1/object/docs/p.bin HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\n"
           "Range: bytes=299999-300002\r\nConnection: close\r\n\r\n" % auth)
    conn = Conn(c.http_port, timeout=30)
    try:
        conn.send(head.encode() + data + nxt.encode())
        first = conn.read_response()
        second = conn.read_response()
    finally:
        conn.close()
    assert first.status == 200, first.body
    assert second.status == 206 and second.body == data[299999:300003]

    conn = Conn(c.http_port, timeout=30)
    conn.send(head.replace("p.bin", "cut.bin").encode() + data[:300000])
    time.sleep(0.3)
    conn.close()
    deadline = time.monotonic() + 10
    while blob_count(c) != 1:
        assert time.monotonic() < deadline, tree_files(c)
        time.sleep(0.1)
    assert row(c, "docs", "cut.bin") is None


def test_global_size_limit_and_framing(gw):
    c = gw
    # past wirehall.storage_max_file_size + 1 MiB the framing check answers in the storage dialect
    raw = (b"POST /storage/v1/object/docs/huge HTTP/1.1\r\nHost: t\r\n"
           b"Content-Length: 600000000\r\n\r\n")
    r = request(c.http_port, raw)
    assert r.status == 413
    assert error_of(413, r.body) == ("EntityTooLarge", "The object exceeded the maximum allowed size")
    # above wirehall.max_body_size but within the storage limit the body is read
    st, _, out = send(c, "POST", "object/docs/big.bin", {"Content-Type": "application/x-a"},
                      b"b" * (3 * 1024 * 1024))
    assert st == 200, out
    st, _, got = send(c, "GET", "object/docs/big.bin", {"Range": "bytes=-4"})
    assert st == 206 and got == b"bbbb"


RANGES = [
    ({"Range": "bytes=0-0"}, 206, b"0", "bytes 0-0/10"),
    ({"Range": "bytes=-3"}, 206, b"789", "bytes 7-9/10"),
    ({"Range": "bytes=-20"}, 206, b"0123456789", "bytes 0-9/10"),
    ({"Range": "bytes=3-"}, 206, b"3456789", "bytes 3-9/10"),
    ({"Range": "bytes=8-100"}, 206, b"89", "bytes 8-9/10"),
    ({"Range": "bytes=10-"}, 416, None, "bytes */10"),
    ({"Range": "bytes=-0"}, 416, None, "bytes */10"),
    ({"Range": "bytes=5-2"}, 200, b"0123456789", None),
    ({"Range": "bytes=0-1,4-5"}, 200, b"0123456789", None),
    ({"Range": "items=0-1"}, 200, b"0123456789", None),
    ({"If-None-Match": '"%s"' % hashlib.md5(b"0123456789").hexdigest()}, 304, b"", None),
    ({"If-None-Match": hashlib.md5(b"0123456789").hexdigest()}, 200, b"0123456789", None),
    ({"If-None-Match": "*"}, 304, b"", None),
]


@pytest.mark.parametrize("headers,status,data,crange", RANGES)
def test_download_ranges(clean, headers, status, data, crange):
    put(clean, "d/r.txt", b"0123456789", "text/plain; charset=utf-8",
        headers={"Cache-Control": "max-age=60"})
    st, h, got = send(clean, "GET", "object/docs/d/r.txt", headers)
    assert st == status, got
    assert h.get("content-range") == crange
    if status == 416:
        assert error_of(st, got) == ("InvalidRange", "The requested range is not satisfiable")
        return
    assert got == data
    assert h["content-type"] == "text/plain; charset=utf-8"
    assert h["cache-control"] == "max-age=60" and h["accept-ranges"] == "bytes"
    assert h["content-disposition"] == "inline; filename=\"r.txt\"; filename*=UTF-8''r.txt"


def piece_pattern(n):
    """Bytes whose every 4-byte window names its offset, so a misplaced piece shows."""
    return b"".join(i.to_bytes(4, "big") for i in range(n // 4 + 1))[:n]


# (headers, status, first byte, end byte): the file backend sends in 256 kB pieces
PIECES = [
    ({}, 200, 0, 700001),
    ({"Range": "bytes=262000-524400"}, 206, 262000, 524401),
    ({"Range": "bytes=262144-"}, 206, 262144, 700001),
    ({"Range": "bytes=-5"}, 206, 699996, 700001),
]


def download_pieces(conn, c):
    """Every case of PIECES on one kept-alive connection, each checked byte for byte."""
    data = piece_pattern(700001)
    auth = {"Authorization": "Bearer " + token(ALICE)}
    conn.request("POST", "/storage/v1/object/docs/pieces.bin", body=data,
                 headers=dict(auth, **{"Content-Type": "application/x-a"}))
    r = conn.getresponse()
    assert r.status == 200, r.read()
    r.read()
    for headers, status, start, end in PIECES:
        conn.request("GET", "/storage/v1/object/docs/pieces.bin", headers=dict(auth, **headers))
        r = conn.getresponse()
        got = r.read()
        assert r.status == status and int(r.getheader("Content-Length")) == end - start
        assert got == data[start:end], headers
    conn.request("HEAD", "/storage/v1/object/docs/pieces.bin", headers=auth)
    r = conn.getresponse()
    assert r.status == 200 and r.read() == b"" and r.getheader("Content-Length") == "700001"
    # the connection still frames the next answer right
    conn.request("GET", "/storage/v1/object/docs/nothing", headers=auth)
    r = conn.getresponse()
    assert r.status == 400 or r.status == 404, r.read()
    r.read()


def test_download_in_pieces(clean):
    conn = http.client.HTTPConnection("127.0.0.1", clean.http_port, timeout=30)
    try:
        download_pieces(conn, clean)
    finally:
        conn.close()


@pytest.fixture(scope="module")
def tls_gw(stage):
    files = make_tls_files()
    port = free_port()
    conf = {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
            "wirehall.ssl": True, "wirehall.ssl_cert_file": files.cert,
            "wirehall.ssl_key_file": files.key, "wirehall.default_role": "anon",
            "wirehall.jwt_secret": SECRET, "wirehall.jwt_roles": "authenticated, anon"}
    c = Cluster(stage, ("wirehall",), conf).init().start()
    try:
        root = os.path.join(c.base, "objects")
        os.mkdir(root)
        _chown_for_server(root)
        c.set_conf({"wirehall.storage_path": root})
        c.restart()
        c.wait_for_log(r"wirehall: HTTPS server listening on 127\.0\.0\.1:%d" % port)
        with open(FIXTURE) as f:
            c.sql(f.read())
        c.http_port = port
        c.tls_files = files
        yield c
    finally:
        c.destroy()
        files.cleanup()


def test_download_in_pieces_over_tls(tls_gw):
    ctx = ssl.create_default_context(cafile=tls_gw.tls_files.ca)
    conn = http.client.HTTPSConnection("127.0.0.1", tls_gw.http_port, timeout=30, context=ctx)
    try:
        download_pieces(conn, tls_gw)
    finally:
        conn.close()


def test_download_forms(clean):
    c = clean
    put(c, "q/a%20b.txt", b"abc")
    st, h, got = send(c, "HEAD", "object/docs/q/a%20b.txt", {"Range": "bytes=0-0"})
    assert st == 200 and h["content-length"] == "3" and got == b""
    st, h, _ = send(c, "GET", "object/authenticated/docs/q/a%20b.txt?download=")
    assert h["content-disposition"] == "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt"
    st, h, _ = send(c, "GET", "object/docs/q/a%20b.txt?download=x.txt")
    assert h["content-disposition"].startswith('attachment; filename="x.txt"')
    # a download name cannot add header lines of its own
    st, h, _ = send(c, "GET", "object/docs/q/a%20b.txt?download=x%0D%0ASet-Cookie:%20y%22")
    assert "set-cookie" not in h
    assert h["content-disposition"] == ("attachment; filename=\"x__Set-Cookie_ y_\"; "
                                        "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y%22")
    # an empty object has no satisfiable range
    put(c, "empty", b"")
    st, h, got = send(c, "GET", "object/docs/empty", {"Range": "bytes=0-"})
    assert st == 416 and h["content-range"] == "bytes */0"
    assert send(c, "GET", "object/docs/empty")[2] == b""
    # the public routes need no token, but only for public buckets
    put(c, "p.txt", b"public", bucket="pub")
    assert send(c, "GET", "object/public/pub/p.txt", user=None)[2] == b"public"
    st, _, out = send(c, "GET", "object/public/docs/q/a%20b.txt", user=None)
    assert (st, error_of(st, out)) == (404, ("NoSuchKey", "Object not found"))
    st, _, out = send(c, "GET", "object/info/public/pub/p.txt", user=None)
    info = json.loads(out)
    assert st == 200 and info["name"] == "p.txt" and info["size"] == 6
    assert info["owner"] == ALICE and info["etag"] == '"%s"' % hashlib.md5(b"public").hexdigest()
    st, _, out = send(c, "GET", "object/info/authenticated/docs/q/a%20b.txt")
    assert st == 200 and json.loads(out)["content_type"] == "text/plain"


def test_row_level_security(clean):
    c = clean
    put(c, "secret.txt", b"alice's")
    put(c, "s.txt", b"shared", bucket="shared")
    cases = [
        ("GET", "object/docs/secret.txt", "bob", 404, "NoSuchKey"),
        ("GET", "object/info/docs/secret.txt", "bob", 404, "NoSuchKey"),
        ("DELETE", "object/docs/secret.txt", "bob", 404, "NoSuchKey"),
        ("PUT", "object/docs/secret.txt", "bob", 404, "NoSuchKey"),
        # a name held by an object bob cannot see is refused, not reported taken
        ("POST", "object/docs/secret.txt", "bob", 403, "AccessDenied"),
        ("GET", "object/docs/secret.txt", "anon", 403, "AccessDenied"),
        ("GET", "object/shared/s.txt", "bob", 200, None),
        # the row lock of an update takes the update policy: bob cannot see it there
        ("PUT", "object/shared/s.txt", "bob", 404, "NoSuchKey"),
    ]
    for method, path, user, status, code in cases:
        body = b"bob was here" if method in ("PUT", "POST") else None
        st, _, out = send(c, method, path, {"Content-Type": "text/plain"}, body,
                          user if user != "anon" else None)
        assert st == status, (method, path, out)
        if code:
            assert error_of(st, out)[0] == code
    assert send(c, "GET", "object/docs/secret.txt")[2] == b"alice's"
    assert send(c, "GET", "object/shared/s.txt")[2] == b"shared"
    assert blob_count(c) == 2
    # a bad token is refused in the storage dialect
    st, _, out = send(c, "GET", "object/docs/secret.txt", {"Authorization": "Bearer x.y.z"}, user=None)
    assert st == 401 and error_of(st, out)[0] == "InvalidJWT"


def test_privileged_steps_keep_the_role_locked(clean):
    """A trigger on storage.objects runs as the request's role and cannot
    switch back to the worker's superuser, also after the bucket limits and
    the blob writes ran privileged."""
    c = clean
    c.sql("""CREATE FUNCTION public.escape() RETURNS trigger LANGUAGE plpgsql AS $$
             BEGIN
               IF NEW.name = 'escape' THEN RESET ROLE; END IF;
               NEW.user_metadata := jsonb_build_object('ran_as', current_user);
               RETURN NEW;
             END $$;
             CREATE TRIGGER escape BEFORE INSERT ON storage.objects
               FOR EACH ROW EXECUTE FUNCTION public.escape()""")
    try:
        put(c, "plain")
        assert row(c, "docs", "plain")[3] == {"ran_as": "authenticated"}
        st, _, out = send(c, "POST", "object/docs/escape", {"Content-Type": "text/plain"}, b"x")
        assert st == 403 and error_of(st, out)[0] == "AccessDenied"
        assert row(c, "docs", "escape") is None and blob_count(c) == 1
    finally:
        c.sql("DROP TRIGGER escape ON storage.objects; DROP FUNCTION public.escape()")


def test_move_copy_remove(clean):
    c = clean
    oid = put(c, "m/a.txt", b"move me", headers={"x-metadata": base64.b64encode(b'{"u": 1}').decode()})
    _, v = row(c, "docs", "m/a.txt")[:2]
    cases = [
        ({"bucketId": "docs", "sourceKey": "m/a.txt"}, 400,
         ("InvalidRequest", "bucketId, sourceKey and destinationKey are required")),
        ({"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "../x"}, 400,
         ("InvalidKey", "Invalid key: ../x")),
        ({"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "b", "sourceVersionId": 1},
         400, ("NotSupported", "object versioning is not supported")),
        ({"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "b",
          "destinationBucket": "nosuch"}, 404, ("NoSuchBucket", "Bucket not found")),
        ({"bucketId": "docs", "sourceKey": "nope", "destinationKey": "b"}, 404,
         ("NoSuchKey", "Object not found")),
    ]
    for body, status, err in cases:
        for op in ("move", "copy"):
            st, _, out = send(c, "POST", f"object/{op}", body=body)
            assert (st, error_of(st, out)) == (status, err), (op, body)
    assert send(c, "GET", "object/move")[0] == 405
    st, _, out = send(c, "POST", "object/move/", body={})
    assert error_of(st, out) == ("InvalidRequest", "invalid bucket id")

    # copy: new id and version, same bytes, user metadata kept or dropped
    st, _, out = send(c, "POST", "object/copy",
                      body={"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "m/b.txt"})
    assert st == 200 and json.loads(out)["Key"] == "docs/m/b.txt"
    cid, cv, cmeta, cumeta = row(c, "docs", "m/b.txt")[:4]
    assert cid != oid and cv != v and cumeta == {"u": 1}
    assert stored_bytes(c, cid, cv) == b"move me"
    if c.backend == "file":
        assert os.stat(os.path.join(c.root, cid[:2], cid, cv)).st_nlink == 2
    st, _, out = send(c, "POST", "object/copy",
                      body={"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "m/c.txt",
                            "copyMetadata": False, "metadata": {"mimetype": "text/csv"}})
    r = row(c, "docs", "m/c.txt")
    assert st == 200 and r[3] is None and r[2]["mimetype"] == "text/csv"
    st, _, out = send(c, "POST", "object/copy",
                      body={"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "m/b.txt"})
    assert st == 409
    st, _, out = send(c, "POST", "object/copy", {"x-upsert": "true"},
                      body={"bucketId": "docs", "sourceKey": "m/c.txt", "destinationKey": "m/b.txt"})
    assert st == 200 and json.loads(out)["Id"] == cid
    assert stored_bytes(c, cid, cv) is None and blob_count(c) == 3

    # move keeps id and version; onto an existing name it is a duplicate
    st, _, out = send(c, "POST", "object/move",
                      body={"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "m/b.txt"})
    assert st == 409
    st, _, out = send(c, "POST", "object/move",
                      body={"bucketId": "docs", "sourceKey": "m/a.txt", "destinationKey": "z.txt",
                            "destinationBucket": "other"})
    assert (st, json.loads(out)) == (200, {"message": "Successfully moved"})
    assert row(c, "other", "z.txt")[:2] == (oid, v)
    assert send(c, "GET", "object/other/z.txt")[2] == b"move me"
    st, _, out = send(c, "POST", "object/move",
                      body={"bucketId": "other", "sourceKey": "z.txt", "destinationKey": "z.txt",
                            "destinationBucket": "img"})
    assert st == 415

    # removal of several names: exact names, answered with the rows removed
    st, _, out = send(c, "DELETE", "object/docs", body={"prefixes": ["m/b.txt", "m/c.txt", "m/none"]})
    assert st == 200 and sorted(o["name"] for o in json.loads(out)) == ["m/b.txt", "m/c.txt"]
    assert blob_count(c) == 1
    for body, msg in (({"prefixes": []}, "prefixes must be a non-empty array of object names"),
                      ({"prefixes": "x"}, "prefixes must be a non-empty array of object names"),
                      ({"prefixes": ["a"] * 1001}, "at most 1000 objects can be removed at once")):
        st, _, out = send(c, "DELETE", "object/docs", body=body)
        assert error_of(st, out) == ("InvalidRequest", msg)
    st, _, out = send(c, "DELETE", "object/other/z.txt")
    assert (st, json.loads(out)) == (200, {"message": "Successfully deleted"})
    assert blob_count(c) == 0
    st, _, out = send(c, "DELETE", "object/other/z.txt")
    assert error_of(st, out) == ("NoSuchKey", "Object not found")


def test_list(clean):
    c = clean
    for n in ("l/b", "l/a", "l/c_d", "m/x"):
        put(c, n)
    put(c, "l/bob", user="bob")
    st, _, out = send(c, "POST", "object/list/docs", body={"prefix": "l/", "limit": 2, "offset": 1})
    # names are relative to the prefix's folder, as blobhall lists them
    assert st == 200 and [o["name"] for o in json.loads(out)] == ["b", "c_d"]
    st, _, out = send(c, "POST", "object/list/docs",
                      body={"prefix": "l/", "sortBy": {"column": "name", "order": "DESC"}})
    assert [o["name"] for o in json.loads(out)] == ["c_d", "b", "a"]
    st, _, out = send(c, "POST", "object/list/other", body={})
    assert (st, out) == (200, b"[]")
    st, _, out = send(c, "POST", "object/list-v2/docs", body={"prefix": "m/", "cursor": "0"})
    assert st == 200 and [o["name"] for o in json.loads(out)["objects"]] == ["x"], out
    bad = [
        ("list", {"limit": 0}, "invalid list options"),
        ("list", {"limit": 10001}, "invalid list options"),
        ("list", {"prefix": 1}, "invalid list options"),
        ("list", {"sortBy": {"column": "size"}},
         "sortBy.column must be name, updated_at, created_at or last_accessed_at"),
        ("list-v2", {"sortBy": {"column": "last_accessed_at"}},
         "sortBy.column must be name, updated_at or created_at"),
        ("list", {"sortBy": {"order": "up"}}, "sortBy.order must be asc or desc"),
        ("list-v2", {"cursor": "12345678901"}, "invalid cursor"),
        ("list", "[1]", "invalid JSON body"),
    ]
    for form_, body, msg in bad:
        st, _, out = send(c, "POST", f"object/{form_}/docs", {"Content-Type": "application/json"}, body)
        assert (st, error_of(st, out)) == (400, ("InvalidRequest", msg)), (form_, body)


HOSTILE = [
    ("../../../etc/passwd", 400, "InvalidKey"),
    ("a/../../b", 400, "InvalidKey"),
    ("%2e%2e/%2E%2E/x", 400, "InvalidKey"),
    ("a%2F..%2Fb", 400, "InvalidKey"),
    ("a%00b", 400, "InvalidKey"),
    ("a%5Cb", 400, "InvalidKey"),
    ("a//b", 400, "InvalidKey"),
    ("a%0Ab", 400, "InvalidKey"),
    ("x" * 1025, 400, "InvalidKey"),
    ("%ZZ", 400, "InvalidKey"),
    ("x" * 1024, 200, None),
    ("q%22uo'te%22s%20%3Bx.txt", 200, None),
    ("%2e.hidden/..%2e/f", 200, None),
]


@pytest.mark.parametrize("name,status,code", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_names(clean, name, status, code):
    c = clean
    st, _, out = send(c, "POST", "object/docs/" + name, {"Content-Type": "text/plain"}, b"data")
    assert st == status, out
    if code:
        assert error_of(st, out)[0] == code
        assert blob_count(c) == 0
        return
    st, h, got = send(c, "GET", "object/docs/" + name)
    assert st == 200 and got == b"data"
    assert '"' not in h["content-disposition"].split('filename="')[1].split('";')[0]
    # only id and version name the files, all inside the tree of this database
    if c.backend == "file":
        files = tree_files(c)
        assert len(files) == 1 and re.fullmatch(f"[0-9a-f]{{2}}/{UUID}/{UUID}", files[0])


def test_bucket_ids_and_routes(clean):
    c = clean
    cases = [
        ("POST", "object/LIST/a", 400, ("InvalidRequest", "invalid bucket id")),
        ("POST", "object/a%2Fb/a", 400, ("InvalidRequest", "invalid bucket id")),
        ("POST", "object/" + "b" * 101 + "/a", 400, ("InvalidRequest", "invalid bucket id")),
        ("POST", "object/docs", 405, ("MethodNotAllowed", "Method not allowed")),
        ("GET", "object/list/docs", 405, ("MethodNotAllowed", "Method not allowed")),
        ("POST", "object/list/docs/x", 404, ("NotFound", "Route not found")),
        ("GET", "", 404, ("NotFound", "Route not found")),
        ("GET", "nothing/here", 404, ("NotFound", "Route not found")),
        ("GET", "object/info/docs", 400, ("InvalidKey", "object name is required")),
        ("PATCH", "object/docs/a", 405, ("MethodNotAllowed", "Method not allowed")),
    ]
    for method, path, status, err in cases:
        st, _, out = send(c, method, path, body=b"" if method != "GET" else None)
        assert (st, error_of(st, out)) == (status, err), (method, path)


def test_storage_not_ready(gw):
    gw.sql("ALTER TABLE storage.object_blobs RENAME TO object_blobs_x")
    try:
        for path in ("object/docs/a", "no/such/route"):
            st, _, out = send(gw, "GET", path)
            assert (st, error_of(st, out)) == (503, (
                "StorageNotReady", "Storage is not set up in this database: CREATE EXTENSION blobhall"))
    finally:
        gw.sql("ALTER TABLE storage.object_blobs_x RENAME TO object_blobs")


def test_backend_switch_and_unset_path(stage):
    """Reads find bytes wherever they were written; a file backend without a
    storage path is a configuration error, not a missing object."""
    c = gateway(stage, {"wirehall.default_role": "anon", "wirehall.jwt_secret": SECRET,
                        "wirehall.jwt_roles": "authenticated, anon"})
    try:
        root = os.path.join(c.base, "objects")
        os.mkdir(root)
        _chown_for_server(root)
        with open(FIXTURE) as f:
            c.sql(f.read())

        st, _, out = send(c, "POST", "object/docs/f.txt", {"Content-Type": "text/plain"}, b"x")
        assert (st, error_of(st, out)) == (503, (
            "StorageNotReady", "storage is not configured: set wirehall.storage_path"))
        restart(c, {"wirehall.storage_path": "relative/dir"})
        st, _, out = send(c, "POST", "object/docs/f.txt", {"Content-Type": "text/plain"}, b"x")
        assert error_of(st, out) == ("StorageNotReady", "wirehall.storage_path must be an absolute path")

        restart(c, {"wirehall.storage_path": root})
        put(c, "f.txt", b"in a file")
        restart(c, {"wirehall.storage_backend": "database"})
        put(c, "d.txt", b"in a row")
        assert c.sql("SELECT count(*) FROM storage.object_blobs")[0][0] == 1
        restart(c, {"wirehall.storage_backend": "file"})
        for name, data in (("f.txt", b"in a file"), ("d.txt", b"in a row")):
            assert send(c, "GET", f"object/docs/{name}")[2] == data
        # a copy of a version kept in the database stays in the database
        st, _, _ = send(c, "POST", "object/copy",
                        body={"bucketId": "docs", "sourceKey": "d.txt", "destinationKey": "e.txt"})
        assert st == 200 and c.sql("SELECT count(*) FROM storage.object_blobs")[0][0] == 2
        assert send(c, "GET", "object/docs/e.txt", {"Range": "bytes=3-"})[2] == b"a row"
        # without an S3 client configured, new bytes have nowhere to go; old ones stay readable
        restart(c, {"wirehall.storage_backend": "s3"})
        st, _, out = send(c, "POST", "object/docs/s.txt", {"Content-Type": "text/plain"}, b"x")
        assert error_of(st, out) == ("StorageNotReady",
                                     "S3 storage is not configured: set wirehall.storage_s3_bucket")
        assert send(c, "GET", "object/docs/f.txt")[2] == b"in a file"
    finally:
        c.destroy()
