"""Image transformation on storage downloads: the render/image routes, image
parameters on object downloads, signed render URLs that carry their
transformation, the per-process cache of rendered results, and objects that
are no images. Source images are made and results checked with Pillow."""
import json
import os
import shutil
import time

import pytest

from imagewire import noise, picture, seen
from storagewire import clean, error_of, gw, put, restart, send  # noqa: F401


WEBP = {"Accept": "image/avif,image/webp,*/*"}

# (path, headers, status, content type, (Pillow format, size)); a.png is 40x20
RENDERS = [
    ("render/image/authenticated/docs/a.png?width=20&height=10", {}, 200, "image/png", ("PNG", (20, 10))),
    ("render/image/authenticated/docs/a.png?width=0300&height=10&resize=fill", {}, 200, "image/png",
     ("PNG", (300, 10))),
    ("render/image/authenticated/docs/a.png?width=10&height=10&resize=cover", {}, 200, "image/png",
     ("PNG", (10, 10))),
    ("render/image/authenticated/docs/a.png?width=20&height=20&resize=contain", WEBP, 200,
     "image/webp", ("WEBP", None)),
    ("render/image/authenticated/docs/a.png?width=20&height=10",
     {"Accept": "image/webp;q=0, image/*"}, 200, "image/png", ("PNG", (20, 10))),
    ("render/image/authenticated/docs/a.png?width=20&height=10",
     {"Accept": "text/html;image/webp"}, 200, "image/png", ("PNG", (20, 10))),
    ("render/image/authenticated/docs/a.png?format=origin", WEBP, 200, "image/png", ("PNG", (40, 20))),
    ("render/image/authenticated/docs/a.png?format=jpg&quality=20", WEBP, 200, "image/jpeg",
     ("JPEG", (40, 20))),
    ("render/image/authenticated/docs/b.jpg?format=png&width=8&height=4", {}, 200, "image/png",
     ("PNG", (8, 4))),
    ("render/image/authenticated/docs/b.jpg", {}, 200, "image/jpeg", ("JPEG", (40, 20))),
    ("render/image/public/pub/a.png?format=webp", {}, 200, "image/webp", ("WEBP", (40, 20))),
    ("object/docs/a.png?width=20&height=10", {}, 200, "image/png", ("PNG", (20, 10))),
    ("object/authenticated/docs/a.png?width=20&height=10", {}, 200, "image/png", ("PNG", (20, 10))),
    ("object/public/pub/a.png?format=jpeg", {}, 200, "image/jpeg", ("JPEG", (40, 20))),
    ("render/image/public/docs/a.png", {}, 404, None, ("NoSuchKey", "Object not found")),
    ("render/image/authenticated/docs/none.png", {}, 404, None, ("NoSuchKey", "Object not found")),
    ("render/image/other/docs/a.png", {}, 404, None, ("NotFound", "Route not found")),
]


@pytest.fixture
def images(clean):
    put(clean, "a.png", picture(40, 20), "image/png")
    put(clean, "b.jpg", picture(40, 20, "JPEG"), "image/jpeg")
    put(clean, "a.png", picture(40, 20), "image/png", bucket="pub")
    return clean


def test_renders(images):
    for path, headers, status, ctype, expect in RENDERS:
        st, hdrs, out = send(images, "GET", path, headers)
        assert st == status, (path, out)
        if status != 200:
            assert error_of(st, out) == expect, path
            continue
        assert hdrs["content-type"] == ctype, path
        fmt, size = seen(out)
        assert fmt == expect[0] and (expect[1] is None or size == expect[1]), (path, size)
        assert hdrs["vary"] == "Accept" and "etag" not in hdrs, path
        st, hh, hb = send(images, "HEAD", path, headers)
        assert (st, hb, hh["content-length"]) == (200, b"", str(len(out))), path
    # without image parameters a download is the stored bytes
    assert send(images, "GET", "object/docs/a.png")[2] == picture(40, 20)
    st, hdrs, _ = send(images, "GET", "render/image/authenticated/docs/a.png?download=x.png")
    assert hdrs["content-disposition"].startswith("attachment")
    assert send(images, "POST", "render/image/authenticated/docs/a.png")[0] == 405


BAD = [
    ("width=3001", "width must be an integer from 1 to 3000"),
    ("width=0", "width must be an integer from 1 to 3000"),
    ("width=%2B5", "width must be an integer from 1 to 3000"),
    ("width=0000000001", "width must be an integer from 1 to 3000"),
    ("height=", "height must be an integer from 1 to 3000"),
    ("quality=19", "quality must be an integer from 20 to 100"),
    ("resize=Cover", "resize must be cover, contain or fill"),
    ("format=JPG", "format must be origin (or webp, jpeg, png)"),
    ("format=AVIF", "this server writes only royalty-free image formats: "
                    "format must be origin, webp, jpeg or png"),
]


def test_option_errors(images):
    for query, msg in BAD:
        for path in ("render/image/authenticated/docs/a.png", "object/docs/a.png"):
            st, _, out = send(images, "GET", f"{path}?{query}")
            assert (st, error_of(st, out)) == (400, ("InvalidRequest", msg)), (path, query)


def sign(c, body, name="a.png"):
    st, _, out = send(c, "POST", f"object/sign/docs/{name}", body=body)
    return st, out


def test_signed_render(images):
    c = images
    st, out = sign(c, {"expiresIn": 60, "transform": {"width": 20, "height": "10", "format": "png",
                                                      "quality": None}})
    assert st == 200, out
    url = json.loads(out)["signedURL"]
    assert url.startswith("/render/image/sign/docs/a.png?token=")
    path, tok = url[1:], url.split("token=", 1)[1]
    st, hdrs, body = send(c, "GET", path, user=None)
    assert (st, hdrs["content-type"], seen(body)) == (200, "image/png", ("PNG", (20, 10)))
    assert send(c, "GET", path + "&height=10&width=20&format=png", user=None)[0] == 200

    st, dl = sign(c, {"expiresIn": 60, "transform": None})
    dl_tok = json.loads(dl)["signedURL"].split("token=", 1)[1]
    assert json.loads(dl)["signedURL"].startswith("/object/sign/docs/a.png?token=")
    refusals = [
        (path + "&width=30", 400, ("InvalidSignature", "The transformation does not match the signed URL")),
        (path + "&width=3001", 400, ("InvalidRequest", "width must be an integer from 1 to 3000")),
        ("render/image/sign/docs/a.png?token=" + dl_tok, 400,
         ("InvalidSignature", "This token does not cover an image transformation")),
        ("object/sign/docs/a.png?token=" + tok, 400,
         ("InvalidSignature", "This token is for a transformed image (/render/image/sign/)")),
        ("render/image/sign/docs/b.jpg?token=" + tok, 400,
         ("InvalidSignature", "The signature does not match this object")),
    ]
    for p, status, err in refusals:
        st, _, out = send(c, "GET", p, user=None)
        assert (st, error_of(st, out)) == (status, err), p


@pytest.mark.parametrize("transform,msg", [
    ({"width": True}, "transform option \"width\" has an invalid value"),
    ({"size": 3}, "unknown transform option \"size\""),
    ({"width": 2.5}, "width must be an integer from 1 to 3000"),
    ({"format": "heic"}, "this server writes only royalty-free image formats: "
                         "format must be origin, webp, jpeg or png"),
    ([1], "transform must be an object"),
])
def test_sign_transform_errors(images, transform, msg):
    st, out = sign(images, {"expiresIn": 60, "transform": transform})
    assert (st, error_of(st, out)) == (400, ("InvalidRequest", msg))


def drop_bytes(c):
    c.sql("DELETE FROM storage.object_blobs")
    if os.path.isdir(c.root):
        shutil.rmtree(c.root)


def test_cache(images):
    c = images
    if c.sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'wirehall'")[0][0] > 1:
        pytest.skip("each worker has its own image cache; new connections reach any of them")
    path = "render/image/authenticated/docs/a.png?quality=50"
    first = [send(c, "GET", path, h)[2] for h in ({}, WEBP)]
    again = [send(c, "GET", path, h)[2] for h in ({}, WEBP)]
    assert first == again
    assert [seen(b)[0] for b in first] == ["PNG", "WEBP"]
    # with the bytes gone the one gateway worker still answers from its cache,
    # and a transformation it has not rendered finds no bytes
    drop_bytes(c)
    assert [send(c, "GET", path, h)[2] for h in ({}, WEBP)] == first
    st, _, out = send(c, "GET", path + "&width=5")
    assert (st, error_of(st, out)) == (404, ("NoSuchKey", "Object data not found"))
    # a cache size of 0 frees what is cached at the next lookup
    c.set_conf({"wirehall.storage_image_cache_size": 0})
    c.reload()
    try:
        for _ in range(200):
            if send(c, "GET", path)[0] == 404:
                break
            time.sleep(0.05)
        st, _, out = send(c, "GET", path)
        assert (st, error_of(st, out)) == (404, ("NoSuchKey", "Object data not found"))
    finally:
        restart(c, {"wirehall.storage_image_cache_size": 16384})


def test_new_version_is_rendered_anew(images):
    c = images
    path = "render/image/authenticated/docs/a.png?quality=60"
    assert seen(send(c, "GET", path)[2]) == ("PNG", (40, 20))
    put(c, "a.png", picture(10, 40), "image/png", headers={"x-upsert": "true"})
    assert seen(send(c, "GET", path)[2]) == ("PNG", (10, 40))


DEFAULTS = {"wirehall.storage_image_transformation": "on",
            "wirehall.storage_image_max_source_size": 25600}


@pytest.mark.parametrize("conf,status,err", [
    ({"wirehall.storage_image_transformation": "off"}, 501,
     ("NotSupported", "Image transformations are disabled (wirehall.storage_image_transformation)")),
    ({"wirehall.storage_image_max_source_size": 1}, 413,
     ("ImageTooLarge", "the object is larger than wirehall.storage_image_max_source_size")),
])
def test_settings(images, conf, status, err):
    c = images
    put(c, "noise.png", noise(64, 64), "image/png")
    restart(c, conf)
    try:
        for path in ("render/image/authenticated/docs/noise.png", "object/docs/noise.png?width=8"):
            st, _, out = send(c, "GET", path)
            assert (st, error_of(st, out)) == (status, err), path
        assert send(c, "GET", "object/docs/noise.png")[2] == noise(64, 64)
    finally:
        restart(c, {k: DEFAULTS[k] for k in conf})


def test_not_images(images):
    c = images
    put(c, "t.txt", b"plain words, no pixels")
    put(c, "fake.png", b"\x89PNG\r\n\x1a\n truncated", "image/png")
    for name in ("t.txt", "fake.png"):
        st, _, out = send(c, "GET", f"render/image/authenticated/docs/{name}?width=10")
        assert 400 <= st < 500 and st != 404, (name, st, out)
        error_of(st, out)
    assert send(c, "GET", "object/docs/t.txt")[2] == b"plain words, no pixels"
