"""Signed URLs under /storage/v1/object/sign/ and /object/upload/sign/:
issued to a user for what that user may read or write, honoured for a client
without credentials, bound to one object and one kind, and ending at their
expiry."""
import base64
import json
import time

import pytest

from storagewire import (BOB, clean, error_of, gw, put, row, send,  # noqa: F401
                          stored_bytes, token)


def sign(c, name, body, bucket="docs", user="alice"):
    st, _, out = send(c, "POST", f"object/sign/{bucket}/{name}", body=body, user=user)
    return st, out


def signed_path(c, name, expires=60, bucket="docs", user="alice"):
    st, out = sign(c, name, {"expiresIn": expires}, bucket, user)
    assert st == 200, out
    url = json.loads(out)["signedURL"]
    assert url.startswith(f"/object/sign/{bucket}/{name}?token=")
    return url[len("/"):]


def get(c, path, headers=None):
    st, hdrs, out = send(c, "GET", path, headers, user=None)
    return st, hdrs, out


BAD_EXPIRY = [0, -5, 315360001, "soon", None, "0x10", True]


def test_sign_and_download(clean):
    c = clean
    put(c, "a.txt", b"alpha bytes")
    put(c, "b.txt", b"beta")
    put(c, "bobs.txt", b"bob only", user="bob")

    path = signed_path(c, "a.txt")
    st, _, out = get(c, path)
    assert (st, out) == (200, b"alpha bytes")
    st, hdrs, out = get(c, path, {"Range": "bytes=0-4"})
    assert (st, out, hdrs["content-range"]) == (206, b"alpha", "bytes 0-4/11")
    # fractions are cut and a numeric string counts
    for expires in (2.9, "3600"):
        assert get(c, signed_path(c, "b.txt", expires))[2] == b"beta"

    token_of_a = path.split("token=", 1)[1]
    refusals = [
        ("object/sign/docs/b.txt?token=" + token_of_a,
         ("InvalidSignature", "The signature does not match this object")),
        ("object/sign/other/a.txt?token=" + token_of_a,
         ("InvalidSignature", "The signature does not match this object")),
        ("object/sign/docs/a.txt", ("InvalidSignature", "Missing token")),
        ("object/sign/docs/a.txt?token=", ("InvalidSignature", "Missing token")),
        ("object/sign/docs/a.txt?token=" + token_of_a[:-2],
         ("InvalidSignature", "Invalid signature")),
        ("object/sign/docs/a.txt?token=" + retarget(token_of_a, "docs/b.txt"),
         ("InvalidSignature", "Invalid signature")),
        # an API token signed with the gateway secret is no signed-URL token
        ("object/sign/docs/a.txt?token=" + token(BOB), ("InvalidSignature", "Invalid signature")),
        (path + "&width=10", ("InvalidRequest", "transformations of a signed URL must be signed: "
                                                "pass transform when creating the signed URL")),
    ]
    for p, err in refusals:
        st, _, out = get(c, p)
        assert (st, error_of(st, out)) == (400, err), p

    # alice gets no URL for what she cannot see
    st, out = sign(c, "bobs.txt", {"expiresIn": 60})
    assert (st, error_of(st, out)) == (404, ("NoSuchKey", "Object not found"))
    # the object removed after signing is gone for the URL too
    assert send(c, "DELETE", "object/docs/a.txt")[0] == 200
    st, _, out = get(c, path)
    assert (st, error_of(st, out)) == (404, ("NoSuchKey", "Object not found"))


def retarget(tok, url):
    """The same signature over a payload that names another object."""
    head, body, sig = tok.split(".")
    claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    claims["url"] = url
    body = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return f"{head}.{body}.{sig}"


@pytest.mark.parametrize("body,status,err", [
    *[({"expiresIn": e}, 400, ("InvalidRequest", "expiresIn must be a positive number of seconds"))
      for e in BAD_EXPIRY],
    ({}, 400, ("InvalidRequest", "expiresIn must be a positive number of seconds")),
    ("[]", 400, ("InvalidRequest", "invalid JSON body")),
    ({"expiresIn": 60, "transform": "w=10"}, 400, ("InvalidRequest", "transform must be an object")),
    ({"expiresIn": 60, "versionId": None}, 400, ("NotSupported", "object versioning is not supported")),
])
def test_sign_refusals(clean, body, status, err):
    put(clean, "a.txt")
    st, out = sign(clean, "a.txt", body)
    assert (st, error_of(st, out)) == (status, err)


def test_expiry(clean):
    c = clean
    put(c, "a.txt", b"x")
    path = signed_path(c, "a.txt", expires=1)
    body = path.split("token=", 1)[1].split(".")[1]
    claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    assert claims["exp"] - claims["iat"] == 1 and claims["typ"] == "storage-url"
    # a second past the expiry second
    time.sleep(max(0.0, claims["exp"] + 1.1 - time.time()))
    st, _, out = get(c, path)
    assert (st, error_of(st, out)) == (400, ("InvalidJWT", "jwt expired"))


def test_sign_many(clean):
    c = clean
    put(c, "a.txt", b"one")
    put(c, "bobs.txt", b"two", user="bob")
    st, _, out = send(c, "POST", "object/sign/docs",
                      body={"expiresIn": 60, "paths": ["a.txt", "bobs.txt", "none", "a.txt"]})
    assert st == 200, out
    items = json.loads(out)
    missing = "Either the object does not exist or you do not have access to it"
    assert [(i["error"], i["path"], i["signedURL"] is None) for i in items] == [
        (None, "a.txt", False), (missing, "bobs.txt", True), (missing, "none", True),
        (None, "a.txt", False)]
    assert get(c, items[0]["signedURL"][1:])[2] == b"one"
    for body in ({"expiresIn": 60}, {"expiresIn": 60, "paths": []},
                 {"expiresIn": 60, "paths": ["a", 1]},
                 {"expiresIn": 60, "paths": ["a"] * 1001}):
        st, _, out = send(c, "POST", "object/sign/docs/", body=body)
        assert (st, error_of(st, out)) == (
            400, ("InvalidRequest", "paths must be an array of 1 to 1000 object names"))


def upload_url(c, name, upsert=False, bucket="docs", user="alice"):
    h = {"x-upsert": "TRUE"} if upsert else {}
    return send(c, "POST", f"object/upload/sign/{bucket}/{name}", h, b"", user)


def test_signed_upload(clean):
    c = clean
    st, _, out = upload_url(c, "up.txt")
    assert st == 200, out
    got = json.loads(out)
    assert list(got) == ["url", "token"]
    assert got["url"] == "/object/upload/sign/docs/up.txt?token=" + got["token"]
    # the trial insert left nothing behind
    assert row(c, "docs", "up.txt") is None

    def use(url, data):
        return send(c, "PUT", url[1:], {"Content-Type": "text/plain"}, data, user=None)

    st, _, out = use(got["url"], b"first")
    assert st == 200, out
    r = row(c, "docs", "up.txt")
    assert r[4] is not None and r[5] == r[4]     # owned by alice, who asked for the URL
    assert stored_bytes(c, r[0], r[1]) == b"first"
    # without upsert the URL uploads once
    st, _, out = use(got["url"], b"again")
    assert (st, error_of(st, out)) == (409, ("Duplicate", "The resource already exists"))

    st, _, out = upload_url(c, "up.txt", upsert=True)
    assert st == 200, out
    url = json.loads(out)["url"]
    for data in (b"second", b"third"):
        assert use(url, data)[0] == 200
    r = row(c, "docs", "up.txt")
    assert stored_bytes(c, r[0], r[1]) == b"third"

    # an upload token opens no download, a download token no upload
    tok = url.split("token=", 1)[1]
    st, _, out = get(c, "object/sign/docs/up.txt?token=" + tok)
    assert (st, error_of(st, out)) == (400, ("InvalidSignature", "Invalid signature"))
    dl = signed_path(c, "up.txt")
    st, _, out = use("/" + dl.replace("object/sign/", "object/upload/sign/"), b"x")
    assert (st, error_of(st, out)) == (400, ("InvalidSignature", "Invalid signature"))
    st, _, out = use(url.replace("up.txt", "other.txt"), b"x")
    assert (st, error_of(st, out)) == (
        400, ("InvalidSignature", "The signature does not match this object"))


def test_upload_url_refusals(clean):
    c = clean
    put(c, "bobs.txt", user="bob")
    put(c, "mine.txt")
    # bob's object is hidden from alice: refused as a name she may not write,
    # never as a name that is taken
    hidden = ("AccessDenied", 'new row violates row-level security policy for table "objects"')
    cases = [
        ("docs", "bobs.txt", False, 403, hidden),
        ("docs", "bobs.txt", True, 403, hidden),
        ("readonly", "x.txt", False, 403, None),
        ("nowhere", "x.txt", False, 404, ("NoSuchBucket", "Bucket not found")),
    ]
    for bucket, name, upsert, status, err in cases:
        st, _, out = upload_url(c, name, upsert, bucket)
        assert st == status, (bucket, name, out)
        code, msg = error_of(st, out)
        assert (code, msg) == err if err else code == "AccessDenied"
    assert upload_url(c, "mine.txt", upsert=True)[0] == 200
    st, _, out = upload_url(c, "x.txt", user=None)
    assert st == 403
    for method, path, status in [("GET", "object/upload/sign/docs/a", 405),
                                 ("DELETE", "object/sign/docs/a", 405),
                                 ("PUT", "object/upload/sign/docs", 400)]:
        assert send(c, method, path, body=b"" if method != "GET" else None)[0] == status, path
