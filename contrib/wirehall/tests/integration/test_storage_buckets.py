"""Buckets under /storage/v1/bucket: create, list, get, update, empty and
delete as the request's role, the limits a bucket sets on later uploads, and
the row-level security that decides what each user may see and change.

On top of storage_fixture.sql, users may create buckets they own and change
or delete only those."""
import json
import os
import shutil

import pytest

from httpwire import gateway
from pgcluster import _chown_for_server
from storagewire import ALICE, FIXTURE, SECRET, error_of, restart, send, token

POLICIES = """
GRANT INSERT, UPDATE, DELETE ON storage.buckets TO authenticated;
CREATE POLICY buckets_insert ON storage.buckets FOR INSERT
    WITH CHECK (owner_id = current_setting('request.jwt.claim.sub', true));
CREATE POLICY buckets_update ON storage.buckets FOR UPDATE
    USING (owner_id = current_setting('request.jwt.claim.sub', true))
    WITH CHECK (owner_id = current_setting('request.jwt.claim.sub', true));
CREATE POLICY buckets_delete ON storage.buckets FOR DELETE
    USING (owner_id = current_setting('request.jwt.claim.sub', true));
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {
        "wirehall.default_role": "anon",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "authenticated, anon",
    })
    try:
        root = os.path.join(c.base, "objects")
        os.mkdir(root)
        _chown_for_server(root)
        restart(c, {"wirehall.storage_path": root})
        with open(FIXTURE) as f:
            c.sql(f.read())
        c.sql(POLICIES)
        c.root = root
        yield c
    finally:
        c.destroy()


@pytest.fixture
def clean(gw):
    gw.sql("DELETE FROM storage.objects; DELETE FROM storage.object_blobs; "
           "DELETE FROM storage.buckets WHERE owner_id IS NOT NULL")
    for entry in os.listdir(gw.root):
        shutil.rmtree(os.path.join(gw.root, entry))
    return gw


def bucket_row(c, bid):
    r = c.sql("SELECT owner::text, owner_id, public, file_size_limit, allowed_mime_types "
              "FROM storage.buckets WHERE id = %s", (bid,))
    return r[0] if r else None


def ok(st, out):
    assert st == 200, out
    return json.loads(out)


def create(c, body, user="alice"):
    return ok(*send(c, "POST", "bucket", body=body, user=user)[::2])


def upload(c, bucket, name, data, ctype="text/plain", user="alice"):
    st, _, out = send(c, "POST", f"object/{bucket}/{name}", {"Content-Type": ctype}, data, user)
    return st, out


INVALID_ID = ("Bucket name invalid: use 1-100 letters, digits, '.', '_' or '-' "
              "(and not a reserved route name)")

# body -> (status, error) or the row (public, file_size_limit, allowed_mime_types)
CREATES = [
    ({"name": "photos"}, (False, None, None)),
    ({"id": "b1", "name": "b1", "public": True}, (True, None, None)),
    ({"id": "b2", "file_size_limit": "10 MB"}, (False, 10485760, None)),
    ({"id": "b3", "file_size_limit": "1.5kb"}, (False, 1536, None)),
    ({"id": "b4", "file_size_limit": 0}, (False, None, None)),
    ({"id": "b5", "file_size_limit": 2048.9}, (False, 2048, None)),
    ({"id": "b6", "allowed_mime_types": ["image/*", "Text/Plain"]},
     (False, None, ["image/*", "Text/Plain"])),
    ({"id": "b7", "allowed_mime_types": []}, (False, None, None)),
    ({"id": "b8", "type": "STANDARD"}, (False, None, None)),
    ({"id": "a", "name": "b"}, (400, ("InvalidRequest", "name must equal id"))),
    ({"id": "a", "public": "yes"}, (400, ("InvalidRequest", "id is required"))),
    ({"id": 7}, (400, ("InvalidRequest", "id is required"))),
    ({}, (400, ("InvalidRequest", "id is required"))),
    ("[1]", (400, ("InvalidRequest", "invalid JSON body"))),
    ({"id": "Move"}, (400, ("InvalidRequest", INVALID_ID))),
    ({"id": "a/b"}, (400, ("InvalidRequest", INVALID_ID))),
    ({"id": "x", "type": "ANALYTICS"}, (400, ("NotSupported", "only STANDARD buckets are supported"))),
    ({"id": "x", "file_size_limit": "10 XB"}, (400, ("InvalidRequest", "invalid file_size_limit"))),
    ({"id": "x", "file_size_limit": -1}, (400, ("InvalidRequest", "invalid file_size_limit"))),
    ({"id": "x", "file_size_limit": "MB"}, (400, ("InvalidRequest", "invalid file_size_limit"))),
    ({"id": "x", "file_size_limit": True}, (400, ("InvalidRequest", "invalid file_size_limit"))),
    ({"id": "x", "file_size_limit": 52428801},
     (413, ("EntityTooLarge",
            "file_size_limit exceeds the server limit (wirehall.storage_max_file_size)"))),
    ({"id": "x", "allowed_mime_types": ["image/png; q=1"]},
     (400, ("InvalidRequest", 'invalid mime type "image/png; q=1"'))),
    ({"id": "x", "allowed_mime_types": ["text/plain", "png"]},
     (400, ("InvalidRequest", 'invalid mime type "png"'))),
    ({"id": "x", "allowed_mime_types": "image/png"},
     (400, ("InvalidRequest", "allowed_mime_types must be an array of strings"))),
    ({"id": "docs"}, (409, ("Duplicate", "The resource already exists"))),
]


@pytest.mark.parametrize("body,expect", CREATES, ids=range(len(CREATES)))
def test_create(clean, body, expect):
    c = clean
    st, _, out = send(c, "POST", "bucket", body=body)
    if type(expect[0]) is int:
        assert (st, error_of(st, out)) == expect
        assert c.sql("SELECT count(*) FROM storage.buckets WHERE owner_id IS NOT NULL")[0][0] == 0
        return
    bid = body.get("id") or body.get("name")
    assert (st, json.loads(out)) == (200, {"name": bid})
    assert bucket_row(c, bid) == (ALICE, ALICE) + expect


def test_create_owner_and_refusals(clean):
    c = clean
    # a subject that is no UUID still owns the bucket by owner_id
    st, _, out = send(c, "POST", "bucket", {"Authorization": "Bearer " + token("svc-7")},
                      json.dumps({"id": "svc"}), user=None)
    assert st == 200, out
    assert bucket_row(c, "svc")[:2] == (None, "svc-7")
    st, _, out = send(c, "POST", "bucket", body={"id": "anon"}, user=None)
    assert st == 403 and error_of(st, out)[0] == "AccessDenied"
    # the insert policy decides: nobody may create a bucket owned by someone else
    c.sql("CREATE POLICY buckets_insert_none ON storage.buckets AS RESTRICTIVE FOR INSERT "
          "WITH CHECK (id <> 'forbidden')")
    try:
        st, _, out = send(c, "POST", "bucket", body={"id": "forbidden"})
        assert st == 403 and error_of(st, out)[0] == "AccessDenied"
    finally:
        c.sql("DROP POLICY buckets_insert_none ON storage.buckets")


BUCKET_KEYS = ["id", "name", "owner", "owner_id", "public", "type", "file_size_limit",
               "allowed_mime_types", "created_at", "updated_at"]


def test_list_and_get(clean):
    c = clean
    for bid in ("Alpha.1", "alpha_2", "beta"):
        create(c, {"id": bid})
    c.sql("UPDATE storage.buckets SET created_at = now() - interval '1 day' WHERE id = 'beta'")

    def names(query):
        return [b["name"] for b in ok(*send(c, "GET", "bucket" + query)[::2])]

    everything = sorted(r[0] for r in c.sql("SELECT name FROM storage.buckets"))
    cases = [
        ("", everything),
        ("/", everything),
        ("?search=ALPHA", ["Alpha.1", "alpha_2"]),
        ("?search=a_", ["alpha_2"]),
        ("?search=a%25", []),
        ("?search=alpha&sortOrder=DESC", ["alpha_2", "Alpha.1"]),
        ("?search=a&sortColumn=created_at&limit=1", ["beta"]),
        ("?search=alpha&limit=1&offset=1", ["alpha_2"]),
        ("?search=alpha&limit=5x", ["Alpha.1", "alpha_2"]),
        ("?search=alpha&offset=9", []),
    ]
    for query, expect in cases:
        assert names(query) == expect, query
    errors = [
        ("?limit=0", "invalid limit"),
        ("?limit=x", "invalid limit"),
        ("?offset=-1", "invalid offset"),
        ("?sortColumn=owner", "sortColumn must be id, name, created_at or updated_at"),
        ("?sortOrder=up", "sortOrder must be asc or desc"),
    ]
    for query, msg in errors:
        st, _, out = send(c, "GET", "bucket" + query)
        assert (st, error_of(st, out)) == (400, ("InvalidRequest", msg)), query

    create(c, {"id": "full", "public": True, "file_size_limit": 100,
               "allowed_mime_types": ["image/png"]})
    b = ok(*send(c, "GET", "bucket/full")[::2])
    assert list(b) == BUCKET_KEYS
    assert {k: b[k] for k in BUCKET_KEYS[:8]} == {
        "id": "full", "name": "full", "owner": ALICE, "owner_id": ALICE, "public": True,
        "type": "STANDARD", "file_size_limit": 100, "allowed_mime_types": ["image/png"]}
    assert ok(*send(c, "GET", "bucket/docs")[::2])["owner"] == ""
    for path in ("bucket/nope", "bucket/a%2Fb", "bucket/%zz", "bucket/LIST"):
        st, _, out = send(c, "GET", path)
        assert (st, error_of(st, out)) == (404, ("NoSuchBucket", "Bucket not found")), path
    st, _, out = send(c, "GET", "bucket", user=None)
    assert st == 403 and error_of(st, out)[0] == "AccessDenied"


def test_update_and_later_uploads(clean):
    c = clean
    create(c, {"id": "mine"})
    before = c.sql("SELECT updated_at FROM storage.buckets WHERE id = 'mine'")[0][0]
    steps = [
        ({}, (False, None, None)),
        ({"public": "true"}, (True, None, None)),
        ({"file_size_limit": "4 B", "allowed_mime_types": ["text/*"]}, (True, 4, ["text/*"])),
        ({"public": None}, (True, 4, ["text/*"])),
        ({"public": False, "file_size_limit": None}, (False, None, ["text/*"])),
        ({"file_size_limit": 8, "allowed_mime_types": []}, (False, 8, None)),
        ({"file_size_limit": 0, "allowed_mime_types": ["image/png"]}, (False, None, ["image/png"])),
        ({"allowed_mime_types": None}, (False, None, None)),
    ]
    for body, expect in steps:
        st, _, out = send(c, "PUT", "bucket/mine", body=body)
        assert (st, json.loads(out)) == (200, {"message": "Successfully updated"}), body
        assert bucket_row(c, "mine")[2:] == expect, body
    assert c.sql("SELECT updated_at FROM storage.buckets WHERE id = 'mine'")[0][0] > before

    # limits set through the route apply to uploads that follow
    send(c, "PUT", "bucket/mine", body={"file_size_limit": "4", "allowed_mime_types": ["text/*"]})
    uploads = [
        ("a.txt", b"four", "text/plain", 200, None),
        ("b.txt", b"fives", "text/plain", 413, "EntityTooLarge"),
        ("c.png", b"png", "image/png", 415, "InvalidMimeType"),
    ]
    for name, data, ctype, status, code in uploads:
        st, out = upload(c, "mine", name, data, ctype)
        assert st == status, (name, out)
        if code:
            assert error_of(st, out)[0] == code

    refusals = [
        ("alice", "bucket/mine", {"public": "maybe"}, 400, ("InvalidRequest", "public must be a boolean")),
        ("alice", "bucket/mine", {"file_size_limit": "2 QB"}, 400,
         ("InvalidRequest", "invalid file_size_limit")),
        ("alice", "bucket/mine", "nope", 400, ("InvalidRequest", "invalid JSON body")),
        ("alice", "bucket/gone", {"public": True}, 404, ("NoSuchBucket", "Bucket not found")),
        # bob sees the row but the update policy hides it from him
        ("bob", "bucket/mine", {"public": True}, 404, ("NoSuchBucket", "Bucket not found")),
    ]
    for user, path, body, status, err in refusals:
        st, _, out = send(c, "PUT", path, body=body, user=user)
        assert (st, error_of(st, out)) == (status, err), (user, body)
    assert bucket_row(c, "mine")[2:] == (False, 4, ["text/*"])


def blob_files(c):
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(c.root) for f in fs)


def test_empty(clean):
    c = clean
    create(c, {"id": "box"})
    for name in ("a", "b"):
        assert upload(c, "box", name, b"x")[0] == 200
    assert upload(c, "box", "bobs", b"y", user="bob")[0] == 200
    assert upload(c, "docs", "keep", b"z")[0] == 200
    assert len(blob_files(c)) == 4

    st, _, out = send(c, "POST", "bucket/box/empty")
    assert (st, json.loads(out)) == (200, {"message": "Successfully emptied"})
    # the delete policy keeps bob's object; the bytes of alice's are gone after commit
    assert c.sql("SELECT bucket_id, name FROM storage.objects ORDER BY 1, 2") == [
        ("box", "bobs"), ("docs", "keep")]
    assert len(blob_files(c)) == 2

    for method, path, status, err in [
        ("POST", "bucket/none/empty", 404, ("NoSuchBucket", "Bucket not found")),
        ("GET", "bucket/box/empty", 405, ("MethodNotAllowed", "Method not allowed")),
        ("POST", "bucket/box/other", 404, ("NotFound", "Route not found")),
        ("POST", "bucket/box/empty/", 404, ("NotFound", "Route not found")),
    ]:
        st, _, out = send(c, method, path, body=b"" if method != "GET" else None)
        assert (st, error_of(st, out)) == (status, err), path


def test_delete(clean):
    c = clean
    for bid in ("full", "hidden", "done", "bobs"):
        create(c, {"id": bid}, user="bob" if bid == "bobs" else "alice")
    assert upload(c, "full", "a", b"x")[0] == 200
    assert upload(c, "hidden", "b", b"y", user="bob")[0] == 200
    not_empty = (409, ("InvalidRequest", "The bucket you tried to delete is not empty"))
    cases = [
        ("full", not_empty),
        ("hidden", not_empty),          # alice cannot see bob's object, yet it keeps the bucket
        ("bobs", (403, ("AccessDenied", "You do not have permission to delete this bucket"))),
        ("none", (404, ("NoSuchBucket", "Bucket not found"))),
        ("done", (200, {"message": "Successfully deleted"})),
    ]
    for bid, (status, expect) in cases:
        st, _, out = send(c, "DELETE", f"bucket/{bid}")
        got = json.loads(out) if st == 200 else error_of(st, out)
        assert (st, got) == (status, expect), bid
    assert sorted(r[0] for r in c.sql("SELECT id FROM storage.buckets WHERE owner_id IS NOT NULL")) \
        == ["bobs", "full", "hidden"]

    # the emptiness check comes before the delete policy's answer
    st, _, out = send(c, "DELETE", "bucket/full", user="bob")
    assert (st, error_of(st, out)) == not_empty


def test_routes(clean):
    c = clean
    for method, path, status, err in [
        ("PATCH", "bucket", 405, ("MethodNotAllowed", "Method not allowed")),
        ("DELETE", "bucket/", 405, ("MethodNotAllowed", "Method not allowed")),
        ("POST", "bucket/docs", 405, ("MethodNotAllowed", "Method not allowed")),
        ("GET", "bucket/docs/x", 404, ("NotFound", "Route not found")),
        ("GET", "buckets", 404, ("NotFound", "Route not found")),
    ]:
        st, _, out = send(c, method, path, body=b"" if method != "GET" else None)
        assert (st, error_of(st, out)) == (status, err), (method, path)
