"""Image transformation of the storage API: decoding, geometry, resampling
and encoding, driven through the test module on images made by Pillow and
checked by decoding the results with Pillow."""
import io

import pytest
from PIL import Image, ImageOps

from imagewire import (encode, exif, insert_app1, isobmff, opened, png_header_only,
                       quadrant_colours, quadrants, repeat_last_scan, strip_segment)
from pgcluster import Cluster

JPEG, PNG, WEBP = 1, 2, 3
FMT = {"jpeg": JPEG, "png": PNG, "webp": WEBP, "same": 0, "gif": 4}
PIL_FMT = {JPEG: "JPEG", PNG: "PNG", WEBP: "WEBP"}
RESIZE = {"cover": 0, "contain": 1, "fill": 2}


@pytest.fixture(scope="module")
def db(stage):
    c = Cluster(stage, (), None).init()
    c.start()
    c.sql("CREATE EXTENSION wirehall_test")
    yield c
    c.destroy()


def transform(db, src, w=0, h=0, resize="cover", quality=80, out="same", max_dim=3000,
              max_pixels=25_000_000):
    row = db.sql("SELECT status, code, message, data, format, src_format, width, height"
                 " FROM wirehall_test_image_transform(%s, %s, %s, %s, %s, %s, %s, %s)",
                 (src, w, h, RESIZE[resize], quality, FMT[out], max_dim, max_pixels))[0]
    keys = ("status", "code", "message", "data", "format", "src_format", "width", "height")
    r = dict(zip(keys, row))
    if r["data"] is not None:
        r["data"] = bytes(r["data"])
    return r


def decode(r):
    assert r["status"] == 200, r["message"]
    return opened(r["data"])


def close(a, b, tol):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


# (source format, source size, mode, width, height, output) -> output size
GEOMETRY = [
    ("png", (400, 200), "cover", 100, 100, "same", (100, 100)),
    ("png", (400, 200), "contain", 100, 100, "jpeg", (100, 50)),
    ("png", (400, 200), "fill", 100, 100, "webp", (100, 100)),
    ("png", (400, 200), "cover", 800, 800, "same", (400, 200)),
    ("jpeg", (4000, 3000), "cover", 500, 0, "same", (500, 375)),
    ("jpeg", (1200, 900), "contain", 0, 300, "png", (400, 300)),
    ("webp", (300, 200), "cover", 0, 100, "jpeg", (150, 100)),
    ("png", (6000, 1000), "cover", 0, 0, "same", (3000, 500)),
    ("png", (100, 100), "fill", 300, 300, "png", (300, 300)),
    ("png", (1000, 100), "fill", 100, 100, "png", (100, 100)),
    ("png", (4000, 10), "contain", 1, 0, "png", (1, 1)),
    ("jpeg", (333, 777), "contain", 100, 100, "webp", (43, 100)),
]


@pytest.mark.parametrize("src_fmt,size,mode,w,h,out,want", GEOMETRY)
def test_output_size_and_format(db, src_fmt, size, mode, w, h, out, want):
    src = encode(quadrants(*size), src_fmt.upper())
    r = transform(db, src, w, h, mode, out=out)
    im = decode(r)
    fmt = FMT[src_fmt] if out == "same" else FMT[out]
    assert (im.format, im.size) == (PIL_FMT[fmt], want)
    assert (r["format"], r["src_format"], r["width"], r["height"]) == (fmt, FMT[src_fmt], *want)
    # Cover and contain keep the aspect, so the quadrants stay where they were.
    if mode != "fill" and min(want) >= 8:
        for got, exp in zip(quadrant_colours(im), quadrant_colours(quadrants(*size))):
            assert close(got, exp, 48), (got, exp)


@pytest.mark.parametrize("orientation", range(1, 9))
@pytest.mark.parametrize("big_endian", [False, True])
def test_exif_orientation_is_applied(db, orientation, big_endian):
    stored = quadrants(64, 48)
    src = insert_app1(encode(stored, "JPEG", quality=95), exif(orientation, big_endian))
    want = ImageOps.exif_transpose(Image.open(io.BytesIO(src)))
    r = transform(db, src)
    im = decode(r)
    assert im.size == want.size
    for got, exp in zip(quadrant_colours(im), quadrant_colours(want)):
        assert close(got, exp, 40), (orientation, got, exp)


def test_orientation_with_a_resize_and_a_scaled_decode(db):
    # Stored 800 x 600 turned by orientation 6: shown 600 x 800.
    stored = quadrants(800, 600)
    src = insert_app1(encode(stored, "JPEG", quality=95), exif(6))
    want = ImageOps.exif_transpose(Image.open(io.BytesIO(src)))
    im = decode(transform(db, src, 300))
    assert im.size == (300, 400)
    for got, exp in zip(quadrant_colours(im), quadrant_colours(want)):
        assert close(got, exp, 40), (got, exp)


UNDO_ORIENTATION = {2: Image.FLIP_LEFT_RIGHT, 3: Image.ROTATE_180, 4: Image.FLIP_TOP_BOTTOM,
                    5: Image.TRANSPOSE, 6: Image.ROTATE_90, 7: Image.TRANSVERSE,
                    8: Image.ROTATE_270}


@pytest.mark.parametrize("orientation", range(2, 9))
def test_cover_crop_of_a_turned_jpeg_is_centred_as_shown(db, orientation):
    # Shown 400 x 800: red, green, blue bands of 200, 400 and 200 rows, so
    # the centred square that cover keeps is green only.
    shown = Image.new("RGB", (400, 800), (0, 200, 0))
    shown.paste((255, 0, 0), (0, 0, 400, 200))
    shown.paste((0, 0, 255), (0, 600, 400, 800))
    stored = shown.transpose(UNDO_ORIENTATION[orientation])
    src = insert_app1(encode(stored, "JPEG", quality=95), exif(orientation))
    assert ImageOps.exif_transpose(Image.open(io.BytesIO(src))).size == shown.size
    out = decode(transform(db, src, 200, 200, "cover"))
    assert out.size == (200, 200)
    for xy in ((100, 6), (100, 100), (100, 193), (6, 100), (193, 100)):
        assert close(out.getpixel(xy), (0, 200, 0), 24), (xy, out.getpixel(xy))


@pytest.mark.parametrize("case,app1", [
    ("type LONG", [exif(6, typ=4)]),
    ("value 9", [exif(9)]),
    ("XMP first", [exif(6), b"http://ns.adobe.com/xap/1.0/\x00<x:xmpmeta/>"]),
    ("not Exif", [b"Exif\x00\x00XX\x2a\x00" + b"\x00" * 20]),
])
def test_exif_orientation_rules(db, case, app1):
    src = encode(quadrants(64, 48), "JPEG", quality=95)
    for body in app1:
        src = insert_app1(src, body)
    im = decode(transform(db, src))
    assert im.size == ((48, 64) if case == "XMP first" else (64, 48)), case


def test_cover_crop_is_centred(db):
    # Red, green, blue bands of 100, 200 and 100 columns: the centred square
    # of a 400 x 200 source is the green band alone.
    im = Image.new("RGB", (400, 200), (0, 200, 0))
    im.paste((255, 0, 0), (0, 0, 100, 200))
    im.paste((0, 0, 255), (300, 0, 400, 200))
    out = decode(transform(db, encode(im, "PNG"), 100, 100, "cover"))
    assert out.size == (100, 100)
    for x in (4, 50, 95):
        assert close(out.getpixel((x, 50)), (0, 200, 0), 6), x


@pytest.mark.parametrize("src_fmt,out,mode,w,h,tol", [
    ("png", "png", "contain", 123, 77, 1),
    ("png", "png", "fill", 37, 900, 1),
    ("png", "png", "fill", 1000, 30, 1),      # box step in one axis
    ("jpeg", "jpeg", "cover", 50, 50, 4),
    ("webp", "png", "contain", 333, 0, 4),
])
def test_flat_colour_stays_flat(db, src_fmt, out, mode, w, h, tol):
    colour = (200, 100, 50)
    src = encode(Image.new("RGB", (2500, 700), colour), src_fmt.upper())
    im = decode(transform(db, src, w, h, mode, quality=95, out=out)).convert("RGB")
    lo, hi = zip(*im.getextrema())
    assert close(lo, colour, tol) and close(hi, colour, tol), (lo, hi)


def test_sizes_needing_no_filter_keep_the_pixels(db):
    noise = Image.merge("RGBA", [Image.effect_noise((300, 200), 80).convert("L")
                                 for _ in range(4)])
    out = decode(transform(db, encode(noise, "PNG"), out="png"))
    assert list(out.getdata()) == list(noise.getdata())

    # An exact 1/8 reduction is libjpeg's scaled decoding alone, as Pillow's
    # draft mode gives it.
    src = encode(Image.effect_noise((2000, 1600), 60).convert("RGB"), "JPEG", quality=90)
    want = Image.open(io.BytesIO(src))
    want.draft("RGB", (250, 200))
    assert want.size == (250, 200)
    out = decode(transform(db, src, 250, out="png"))
    assert list(out.getdata()) == list(want.convert("RGB").getdata())


def test_transparency(db):
    half = encode(Image.new("RGBA", (300, 200), (10, 200, 90, 128)), "PNG")
    clear = encode(Image.new("RGBA", (300, 200), (255, 0, 0, 0)), "PNG")
    opaque = encode(Image.new("RGBA", (300, 200), (1, 2, 3, 255)), "PNG")

    im = decode(transform(db, half, 70, 0, out="png"))
    assert im.mode == "RGBA"
    lo, hi = zip(*im.getextrema())
    assert close(lo, (10, 200, 90, 128), 1) and close(hi, (10, 200, 90, 128), 1)

    # A fully transparent region carries no colour into the result.
    im = decode(transform(db, clear, 70, 0, out="png"))
    assert set(im.getdata()) == {(0, 0, 0, 0)}
    # JPEG keeps no transparency: transparent pixels become white.
    im = decode(transform(db, clear, 70, 0, out="jpeg"))
    assert close(im.getpixel((10, 10)), (255, 255, 255), 2)

    # Opaque after all: written without an alpha channel.
    assert decode(transform(db, opaque, out="png")).mode == "RGB"
    assert decode(transform(db, opaque, out="webp")).mode == "RGB"
    assert decode(transform(db, half, out="webp")).mode == "RGBA"


def test_png_colour_types(db):
    pal = Image.new("P", (40, 30))
    pal.putpalette([255, 0, 0, 0, 0, 255] + [0] * 762)
    pal.paste(1, (20, 0, 40, 30))
    im = decode(transform(db, encode(pal, "PNG", transparency=0)))
    assert im.mode == "RGBA"
    assert im.getpixel((5, 5))[3] == 0 and im.getpixel((30, 5)) == (0, 0, 255, 255)

    gray16 = Image.new("I;16", (40, 30), 0x8080)
    im = decode(transform(db, encode(gray16, "PNG")))
    assert im.mode == "RGB" and close(im.getpixel((3, 3)), (128, 128, 128), 1)


def test_cmyk_jpeg_with_and_without_adobe_marker(db):
    src = encode(Image.new("CMYK", (32, 32), (0, 255, 255, 0)), "JPEG", quality=95)
    assert b"Adobe" in src
    adobe = decode(transform(db, src, out="png")).getpixel((5, 5))
    plain = decode(transform(db, strip_segment(src, 0xEE), out="png")).getpixel((5, 5))
    assert close(adobe, Image.open(io.BytesIO(src)).convert("RGB").getpixel((5, 5)), 6)
    assert not close(adobe, plain, 60)


UNSUPPORTED = "images cannot be transformed (supported: JPEG, PNG, WebP)"
ROYALTY = "images are not supported (only royalty-free formats: JPEG, PNG, WebP)"
NOT_IMAGE = "the object is not a supported image (JPEG, PNG or WebP)"


def bad_inputs():
    q = quadrants(200, 150)
    jpeg, png, webp = encode(q, "JPEG"), encode(q, "PNG"), encode(q, "WEBP")
    big_jpeg = encode(Image.new("RGB", (6000, 5000), (9, 9, 9)), "JPEG")
    png_bad_crc = bytearray(png)
    png_bad_crc[29] ^= 0xFF
    return [
        ("empty", b"", {}, 415, "UnsupportedImageFormat", NOT_IMAGE),
        ("text", b"hello, world", {}, 415, "UnsupportedImageFormat", NOT_IMAGE),
        ("gif", encode(q, "GIF"), {}, 415, "UnsupportedImageFormat", "GIF " + UNSUPPORTED),
        ("bmp", b"BM", {}, 415, "UnsupportedImageFormat", "BMP " + UNSUPPORTED),
        ("tiff", encode(q, "TIFF"), {}, 415, "UnsupportedImageFormat", "TIFF " + UNSUPPORTED),
        ("svg", b"\xef\xbb\xbf\r\n\n  <svg xmlns='http://www.w3.org/2000/svg'/>", {}, 415,
         "UnsupportedImageFormat", "SVG " + UNSUPPORTED),
        ("svg too deep", b" " * 257 + b"<svg/>", {}, 415, "UnsupportedImageFormat", NOT_IMAGE),
        ("jxl", b"\xff\x0a", {}, 415, "UnsupportedImageFormat", "JPEG XL " + ROYALTY),
        ("jxl box", b"\0\0\0\x0cJXL \r\n\x87\n", {}, 415, "UnsupportedImageFormat",
         "JPEG XL " + ROYALTY),
        ("avif", isobmff(b"avif", b"mif1"), {}, 415, "UnsupportedImageFormat", "AVIF " + ROYALTY),
        ("heif", isobmff(b"mif1", b"heic"), {}, 415, "UnsupportedImageFormat",
         "HEIF/HEIC " + ROYALTY),
        ("video", isobmff(b"isom", b"mp42"), {}, 415, "UnsupportedImageFormat", NOT_IMAGE),
        ("gif output", png, {"out": "gif"}, 415, "UnsupportedImageFormat",
         "GIF output is not supported by this server (built without the codec library)"),
        ("jpeg cut short", jpeg[:len(jpeg) // 2], {}, 422, "InvalidImage",
         "invalid JPEG: truncated file"),
        ("jpeg header cut short", jpeg[:40], {}, 422, "InvalidImage",
         "invalid JPEG: truncated file"),
        ("jpeg garbage", b"\xff\xd8\xff" + b"\x17" * 300, {}, 422, "InvalidImage", "invalid JPEG: "),
        ("jpeg scan flood", repeat_last_scan(encode(q, "JPEG", progressive=True), 1200), {},
         422, "InvalidImage", "invalid JPEG: "),
        ("png cut short", png[:len(png) // 2], {}, 422, "InvalidImage",
         "invalid PNG: truncated file"),
        ("png bad crc", bytes(png_bad_crc), {}, 422, "InvalidImage", "invalid PNG: "),
        ("png no pixels", png_header_only(0, 10), {}, 422, "InvalidImage", "invalid PNG: "),
        ("webp cut short", webp[:len(webp) // 2], {}, 422, "InvalidImage", "invalid WebP image"),
        ("webp garbage", b"RIFF\x20\0\0\0WEBPVP8 " + b"\x11" * 40, {}, 422, "InvalidImage",
         "invalid WebP image"),
        ("png bomb", png_header_only(20000, 20000), {}, 413, "ImageTooLarge",
         "source image is 20000 x 20000 pixels, more than the 25000000 allowed"
         " (wirehall.storage_image_max_megapixels)"),
        ("png over side limit", png_header_only(70000, 10), {"max_pixels": 10**12}, 422,
         "InvalidImage", "invalid PNG: "),
        ("jpeg over pixel limit", big_jpeg, {"w": 500}, 413, "ImageTooLarge",
         "source image is 6000 x 5000 pixels, more than the 25000000 allowed"
         " (wirehall.storage_image_max_megapixels)"),
        ("jpeg within raised limit", big_jpeg, {"w": 500, "max_pixels": 30_000_000}, 200, None, ""),
    ]


@pytest.mark.parametrize("case", bad_inputs(), ids=lambda c: c[0])
def test_refused_inputs(db, case):
    _, src, kw, status, code, message = case
    r = transform(db, src, **kw)
    assert (r["status"], r["code"]) == (status, code), r["message"]
    if message.endswith(": "):
        assert r["message"].startswith(message) and len(r["message"]) > len(message)
    else:
        assert r["message"] == message


def test_animated_webp_is_refused(db):
    frames = [Image.new("RGB", (20, 20), c) for c in ((255, 0, 0), (0, 0, 255))]
    r = transform(db, encode(frames[0], "WEBP", save_all=True, append_images=frames[1:], duration=100))
    assert (r["status"], r["code"], r["message"]) == (
        415, "UnsupportedImageFormat", "animated WebP images cannot be transformed")
