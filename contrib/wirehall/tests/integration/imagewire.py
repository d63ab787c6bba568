"""Images for the gateway tests, made with Pillow or byte by byte: encoded
pictures, Exif orientation segments, edited JPEG markers, hand-built PNG
chunks and ISO-BMFF heads, and what Pillow reads back from a body."""
import io
import random
import struct
import zlib

from PIL import Image


def encode(im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    return b.getvalue()


def opened(body):
    """The image Pillow reads from body, decoded."""
    im = Image.open(io.BytesIO(body))
    im.load()
    return im


def seen(body):
    """(format, size) as Pillow reads them from body."""
    im = Image.open(io.BytesIO(body))
    return im.format, im.size


def picture(w, h, fmt="PNG", colour=(200, 40, 90)):
    """A flat w x h picture encoded as fmt."""
    return encode(Image.new("RGB", (w, h), colour), fmt)


def noise(w, h):
    """A PNG that does not compress below a few kilobytes, the same on every call."""
    return encode(Image.frombytes("RGB", (w, h), random.Random(w * h).randbytes(w * h * 3)), "PNG")


def quadrants(w, h):
    """Red, green, blue and white quadrants: any flip or turn moves them."""
    im = Image.new("RGB", (w, h))
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    for i, c in enumerate(colours):
        x, y = (i % 2) * w // 2, (i // 2) * h // 2
        im.paste(c, (x, y, x + w // 2, y + h // 2))
    return im


def quadrant_colours(im):
    w, h = im.size
    return [im.convert("RGB").getpixel((x, y)) for y in (h // 4, 3 * h // 4)
            for x in (w // 4, 3 * w // 4)]


# ---- JPEG ------------------------------------------------------------------

def exif(orientation, big_endian=False, typ=3):
    """An Exif APP1 body carrying one orientation entry."""
    e = ">" if big_endian else "<"
    head = b"MM\x00\x2a" if big_endian else b"II\x2a\x00"
    value = struct.pack(e + "HH", orientation, 0) if typ == 3 else struct.pack(e + "I", orientation)
    ifd = struct.pack(e + "H", 1) + struct.pack(e + "HHI", 0x0112, typ, 1) + value + b"\0\0\0\0"
    return b"Exif\x00\x00" + head + struct.pack(e + "I", 8) + ifd


def insert_app1(jpeg, body):
    """Puts an APP1 segment directly after the start-of-image marker."""
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def strip_segment(jpeg, marker):
    out, i = bytearray(jpeg[:2]), 2
    while jpeg[i + 1] != 0xDA:
        n = struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        if jpeg[i + 1] != marker:
            out += jpeg[i:i + 2 + n]
        i += 2 + n
    return bytes(out + jpeg[i:])


def jpeg_declaring(jpeg, w, h):
    """The same file with its frame header declaring w x h."""
    i = 2
    while jpeg[i + 1] not in (0xC0, 0xC1, 0xC2):
        i += 2 + struct.unpack(">H", jpeg[i + 2:i + 4])[0]
    return jpeg[:i + 5] + struct.pack(">HH", h, w) + jpeg[i + 9:]


def repeat_last_scan(jpeg, times):
    """A progressive JPEG whose last scan is sent again and again."""
    last = jpeg.rindex(b"\xff\xda")
    return jpeg[:last] + jpeg[last:-2] * times + b"\xff\xd9"


# ---- PNG, WebP and ISO-BMFF by hand ----------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_header_only(w, h):
    """A tiny PNG that declares w x h pixels: a decompression bomb's head."""
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) + png_chunk(b"IEND", b""))


def webp_canvas(webp, w, h):
    """An extended WebP header (VP8X) declaring a w x h canvas before the image."""
    vp8x = b"VP8X" + struct.pack("<I", 10) + b"\0\0\0\0" + \
        (w - 1).to_bytes(3, "little") + (h - 1).to_bytes(3, "little")
    body = b"WEBP" + vp8x + webp[12:]
    return b"RIFF" + struct.pack("<I", len(body)) + body


def isobmff(*brands):
    body = b"ftyp" + brands[0] + b"\0\0\0\0" + b"".join(brands[1:])
    return struct.pack(">I", len(body) + 4) + body + b"\0" * 16
