/*
 * image_header_fuzz.cpp: the storage API's image transformation from the
 * stored bytes to the encoded result: format sniffing, the JPEG, PNG and
 * WebP header and size checks, the decoders, geometry, resampling and the
 * encoders.
 *
 * Input: three bytes of request (pixel limit, quality, resize mode, output
 * format; requested width and height; largest output side), then the file.
 * A file may declare any size, so the properties are about what a declared
 * size may cost and what may come out:
 *  - a source over the pixel limit is refused before its pixels are
 *    allocated: no single block beyond the limit's pixel buffer (or the
 *    output's, when that is larger) ever exists, and a refusal for size
 *    holds almost nothing at its peak;
 *  - a PNG whose header declares more pixels than the limit is never decoded;
 *  - the output is never larger than the request allows, and is a file of
 *    the format reported;
 *  - every failure is a status with its code and message, never a raised
 *    error (the codec runs without a recovery point here: raising stops the
 *    run).
 */
#include "backend_shim.h"

#include <string.h>

#include "restapi_image.h"

namespace {

const int64 pixel_limits[] = {64, 4096, 65536, 1000000};
const int   qualities[] = {20, 50, 80, 100};
const int   sides[] = {0, 1, 2, 3, 5, 8, 16, 33, 64, 99, 100, 128, 150, 255, 256, 300};
const int   max_dims[] = {1, 7, 64, 3000};

/* What a refusal for size may hold: the codec records and libjpeg's tables. */
constexpr size_t kRefusalBytes = 256 * 1024;
/* Filter weights and a source row beside the pixel buffers. */
constexpr size_t kWorkSlack = 4 * 1024 * 1024;

uint32
be32(const uint8_t *p)
{
    return ((uint32) p[0] << 24) | ((uint32) p[1] << 16) | ((uint32) p[2] << 8) | p[3];
}

const char *
code_for(int status)
{
    switch (status)
    {
        case 413:
            return "ImageTooLarge";
        case 415:
            return "UnsupportedImageFormat";
        case 422:
            return "InvalidImage";
        default:
            return nullptr;
    }
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;

    ImgRequest  rq;
    ImgResult   res;

    memset(&rq, 0, sizeof(rq));
    rq.max_pixels = pixel_limits[data[0] & 3];
    rq.quality = qualities[(data[0] >> 2) & 3];
    rq.resize = ((data[0] >> 4) & 3) % 3;
    rq.out_format = data[0] >> 6;     /* 0 the source's, 1 JPEG, 2 PNG, 3 WebP */
    rq.width = sides[data[1] & 15];
    rq.height = sides[data[1] >> 4];
    rq.max_dim = max_dims[data[2] & 3];

    const uint8_t *src = data + 3;
    size_t      len = size - 3;

    fuzz_reset_peak();
    img_transform(src, len, &rq, &res);
    size_t      peak = fuzz_peak_bytes();
    size_t      largest = fuzz_largest_block();

    int64       out_px = rq.resize == 2 ? (int64) rq.width * rq.height : 0;
    size_t      allowed = (size_t) Max(rq.max_pixels, out_px) * 4 + kWorkSlack;

    if (largest > allowed)
        fuzz_fail("a block of %zu bytes with a limit of %lld pixels (status %d)", largest,
                  (long long) rq.max_pixels, res.status);

    /* A PNG header is plain: its declared size must decide before decoding. */
    if (len >= 24 && img_sniff(src, len) == IMG_FMT_PNG && memcmp(src + 12, "IHDR", 4) == 0)
    {
        int64       w = be32(src + 16),
                    h = be32(src + 20);

        if (w > 0 && h > 0 && w > rq.max_pixels / h)
            fuzz_check(res.status != 200, "a PNG over the pixel limit was decoded");
    }

    if (res.status == 200)
    {
        int         w = res.width,
                    h = res.height;

        fuzz_check(res.code == nullptr, "success with a code");
        fuzz_check(res.data != nullptr && res.len > 0, "success without output");
        fuzz_check(res.src_format >= IMG_FMT_JPEG && res.src_format <= IMG_FMT_WEBP,
                   "decoded a format the codecs do not read");
        fuzz_check(res.format == (rq.out_format ? rq.out_format : res.src_format),
                   "output format differs from the request");
        fuzz_check(img_sniff(res.data, res.len) == res.format,
                   "output is not a file of the format reported");
        fuzz_check(w >= 1 && h >= 1, "output has no pixels");
        if (rq.width > 0 && rq.height > 0 && rq.resize == 2)
            fuzz_check(w == rq.width && h == rq.height, "fill output is not the size asked");
        else if (rq.width > 0 && rq.height > 0)
            fuzz_check(w <= rq.width && h <= rq.height, "output larger than the box asked");
        else
        {
            fuzz_check(w <= rq.max_dim && h <= rq.max_dim, "output side over the largest allowed");
            if (rq.width > 0)
                fuzz_check(w <= rq.width, "output wider than asked");
            if (rq.height > 0)
                fuzz_check(h <= rq.height, "output taller than asked");
        }
        /* Only fill enlarges; otherwise the output is at most the source. */
        if (rq.resize != 2 || rq.width == 0 || rq.height == 0)
            fuzz_check((int64) w * h <= rq.max_pixels, "output has more pixels than the source may");
        (void) memchr(res.data, 0, res.len);    /* every byte must be readable */
    }
    else
    {
        fuzz_check(code_for(res.status) != nullptr || res.status == 500, "unknown status");
        fuzz_check(res.status != 500, "internal error (out of memory within the limits?)");
        fuzz_check(res.code != nullptr && strcmp(res.code, code_for(res.status)) == 0,
                   "code does not match the status");
        fuzz_check(res.message[0] != '\0', "refusal without a message");
        fuzz_check(res.data == nullptr && res.len == 0, "output left with a refusal");
        if (res.status == 413)
            fuzz_check(peak <= kRefusalBytes, "refused for size after allocating for it");
    }
    img_result_free(&res);
    fuzz_release_all();
    return 0;
}
