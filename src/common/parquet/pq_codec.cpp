/*
 * pq_codec.cpp: Parquet page compression codecs: dispatch by the
 * CompressionCodec number to Snappy (our own), zlib, LZ4 and Zstandard.
 *
 * A page must decompress to exactly the size its header announces; anything
 * else is a damaged page. The decompressors write only into the caller's
 * buffer and read only from the caller's input.
 */
#include "norvane/parquet/pq_common.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

// Maps Parquet codec numbers to names and moves page bytes through the matching compression
// library in either direction. Decompression fills a caller-sized buffer, and each helper reports
// failure as false, so pq_decompress raises the corruption error in one place after the helper has
// cleaned up. Compression appends to a StringInfo: the zlib, zstd and LZ4 paths first reserve a
// worst-case bound, write past the current end, and advance the length only on success. The table
// below is indexed directly by codec number, so its order matters.
static const char *const codec_names[] = {
    "UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW",
};

const char *
pq_codec_name(int codec)
{
    // The upper limit is the table's last index; extending the table means raising it too.
    // Out-of-range numbers still get a printable name, which the error helpers rely on.
    if (codec < 0 || codec > 7)
        return "unknown";
    return codec_names[codec];
}

bool
pq_codec_supported(int codec)
{
    // Narrower than the name table: LZO and BROTLI have names for error messages but yield false
    // here.
    switch (codec)
    {
        case PQ_CODEC_UNCOMPRESSED:
        case PQ_CODEC_SNAPPY:
        case PQ_CODEC_GZIP:
        case PQ_CODEC_LZ4:
        case PQ_CODEC_ZSTD:
        case PQ_CODEC_LZ4_RAW:
            return true;
        default:
            return false;
    }
}

int
pq_codec_from_name(const char *name)
{
    // Plain "lz4" selects LZ4_RAW, the only LZ4 form pq_compress writes; the framed LZ4 codec is
    // for reading only.
    static const struct
    {
        const char *name;
        int         codec;
    }           names[] = {
        {"none", PQ_CODEC_UNCOMPRESSED},
        {"uncompressed", PQ_CODEC_UNCOMPRESSED},
        {"snappy", PQ_CODEC_SNAPPY},
        {"gzip", PQ_CODEC_GZIP},
        {"zstd", PQ_CODEC_ZSTD},
        {"lz4", PQ_CODEC_LZ4_RAW},
        {"lz4_raw", PQ_CODEC_LZ4_RAW},
    };

    // Null and unrecognized names both give -1, which is no valid codec number. Matching ignores
    // case.
    if (name == nullptr)
        return -1;
    for (const auto &n : names)
        if (pg_strcasecmp(name, n.name) == 0)
            return n.codec;
    return -1;
}

[[noreturn]] static void
codec_unsupported(int codec)
{
    pq_raise(PQ_ERR_UNSUPPORTED,
             "This build reads UNCOMPRESSED and SNAPPY, GZIP, ZSTD, LZ4 and LZ4_RAW pages.",
             "Parquet compression codec %s is not supported", pq_codec_name(codec));
}

[[noreturn]] static void
codec_corrupt(int codec)
{
    pq_raise(PQ_ERR_CORRUPT, nullptr, "corrupt Parquet file: invalid %s-compressed page",
             pq_codec_name(codec));
}

static inline uint32
be32(const uint8 *p)
{
    // Widening each byte before shifting keeps a high first byte out of the sign bit of a promoted
    // int. Bytes 00 00 01 2C give 300.
    return ((uint32) p[0] << 24) | ((uint32) p[1] << 16) | ((uint32) p[2] << 8) | p[3];
}

static bool
gzip_decompress(const uint8 *src, size_t src_len, uint8 *dst, size_t dst_len)
{
    z_stream    zs;
    int         rc;

    // zlib's avail_in and avail_out are 32-bit here, so a larger size would be silently truncated
    // by the casts below: 2^32 + 5 would become 5.
    if ((uint64) src_len >= ((uint64) 1 << 32) || (uint64) dst_len >= ((uint64) 1 << 32))
        return false;
    memset(&zs, 0, sizeof(zs));
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK)
        pq_raise(PQ_ERR_INTERNAL, nullptr, "could not initialize zlib");
    zs.next_in = (Bytef *) src;
    zs.avail_in = (uInt) src_len;
    zs.next_out = dst;
    zs.avail_out = (uInt) dst_len;
    for (;;)
    {
        // All input and the full output buffer are supplied up front, so one call must finish a
        // member; any result but Z_STREAM_END ends the loop as a failure.
        rc = inflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END)
        {
            /* concatenated gzip members continue the output */
            if (zs.avail_in > 0 && zs.avail_out > 0)
            {
                // The reset keeps the input and output positions. With dst_len 100 and a first
                // member of 60 bytes, the next one writes at offset 60 with 40 left. A failed
                // reset leaves avail_out above zero, so the check below still rejects the page.
                if (inflateReset(&zs) != Z_OK)
                    break;
                continue;
            }
            break;
        }
        break;
    }
    bool        ok = (rc == Z_STREAM_END && zs.avail_out == 0);

    inflateEnd(&zs);
    return ok;
}

static bool
lz4_raw(const uint8 *src, size_t src_len, uint8 *dst, size_t dst_len)
{
    // The LZ4 API takes int lengths, so bigger sizes are refused before the casts.
    if (src_len > (size_t) PG_INT32_MAX || dst_len > (size_t) PG_INT32_MAX)
        return false;
    int         n = LZ4_decompress_safe((const char *) src, (char *) dst,
                                        (int) src_len, (int) dst_len);

    return n >= 0 && (size_t) n == dst_len;
}

/* Hadoop's framing: blocks of [ulen be32][clen be32][LZ4 block]. */
static bool
lz4_framed(const uint8 *src, size_t src_len, uint8 *dst, size_t dst_len)
{
    size_t      ip = 0,
                op = 0;

    while (ip < src_len)
    {
        if (src_len - ip < 8)
            return false;
        uint32      ulen = be32(src + ip);
        uint32      clen = be32(src + ip + 4);

        ip += 8;
        // Comparing against what remains, rather than adding to ip or op, cannot wrap, because ip
        // never passes src_len and op never passes dst_len. If dst_len is 100 and the first block
        // produced 60, a second ulen of 41 is refused.
        if (clen > src_len - ip || ulen > dst_len - op || clen > (uint32) PG_INT32_MAX ||
            ulen > (uint32) PG_INT32_MAX)
            return false;
        int         n = LZ4_decompress_safe((const char *) src + ip, (char *) dst + op,
                                            (int) clen, (int) ulen);

        if (n < 0 || (uint32) n != ulen)
            return false;
        ip += clen;
        op += ulen;
    }
    return ip == src_len && op == dst_len;
}

void
pq_decompress(int codec, const uint8 *src, size_t src_len, uint8 *dst, size_t dst_len)
{
    bool        ok = false;

    switch (codec)
    {
        case PQ_CODEC_UNCOMPRESSED:
            ok = (src_len == dst_len);
            if (ok && dst_len > 0)
                memcpy(dst, src, dst_len);
            break;
        case PQ_CODEC_SNAPPY:
            ok = snappy_decompress(src, src_len, dst, dst_len);
            break;
        case PQ_CODEC_GZIP:
            ok = gzip_decompress(src, src_len, dst, dst_len);
            break;
        case PQ_CODEC_LZ4:
            // Data under this codec may be framed or a bare block. The raw attempt restarts at dst
            // and must fill all of it, so partial output from the framed attempt does not survive
            // a success.
            ok = lz4_framed(src, src_len, dst, dst_len) || lz4_raw(src, src_len, dst, dst_len);
            break;
        case PQ_CODEC_ZSTD:
            {
                size_t      n = ZSTD_decompress(dst, dst_len, src, src_len);

                // Errors come back encoded in the same size_t as the length, hence the
                // ZSTD_isError test.
                ok = !ZSTD_isError(n) && n == dst_len;
                break;
            }
        case PQ_CODEC_LZ4_RAW:
            ok = lz4_raw(src, src_len, dst, dst_len);
            break;
        default:
            // Does not return, so an unsupported codec is never reported as a corrupt page.
            codec_unsupported(codec);
    }
    if (!ok)
        codec_corrupt(codec);
}

/* Makes room for need more bytes after the current end. */
static char *
reserve(StringInfo dst, size_t need)
{
    // The 1 held back is for the terminating NUL. Passing this check also makes the int cast below
    // fit.
    if (need > PQ_MAX_ALLOC - 1 - (size_t) dst->len)
        pq_raise(PQ_ERR_INTERNAL, nullptr, "compressed page too large");
    enlargeStringInfo(dst, (int) need);
    // Taken after enlarging, since that may move the buffer; dst->len is left for the caller to
    // advance.
    return dst->data + dst->len;
}

void
pq_compress(int codec, const uint8 *src, size_t src_len, StringInfo dst)
{
    switch (codec)
    {
        case PQ_CODEC_UNCOMPRESSED:
            reserve(dst, src_len);
            appendBinaryStringInfo(dst, (const char *) src, (int) src_len);
            return;
        case PQ_CODEC_SNAPPY:
            snappy_compress(src, src_len, dst);
            return;
        case PQ_CODEC_GZIP:
            {
                z_stream    zs;

                /*
                 * Room first: an error while the deflate state exists would
                 * leave zlib's malloc'd state behind.  compressBound() covers
                 * the zlib wrapper at these settings; the gzip wrapper is 12
                 * bytes longer.
                 */
                size_t      bound = compressBound((uLong) src_len) + 32;
                char       *out = reserve(dst, bound);

                memset(&zs, 0, sizeof(zs));
                // 31 is the 15-bit window plus 16, which selects a gzip wrapper instead of the
                // zlib one.
                if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8,
                                 Z_DEFAULT_STRATEGY) != Z_OK)
                    pq_raise(PQ_ERR_INTERNAL, nullptr, "could not initialize zlib");

                zs.next_in = (Bytef *) src;
                zs.avail_in = (uInt) src_len;
                zs.next_out = (Bytef *) out;
                zs.avail_out = (uInt) bound;
                int         rc = deflate(&zs, Z_FINISH);
                size_t      produced = bound - zs.avail_out;

                // Frees the deflate state before the result is tested, because pq_raise does not
                // return.
                deflateEnd(&zs);
                if (rc != Z_STREAM_END)
                    pq_raise(PQ_ERR_INTERNAL, nullptr, "zlib compression failed");
                dst->len += (int) produced;
                dst->data[dst->len] = '\0';
                return;
            }
        case PQ_CODEC_ZSTD:
            {
                size_t      bound = ZSTD_compressBound(src_len);
                char       *out = reserve(dst, bound);
                size_t      n = ZSTD_compress(out, bound, src, src_len, 3);

                if (ZSTD_isError(n))
                    pq_raise(PQ_ERR_INTERNAL, nullptr, "zstd compression failed: %s",
                             ZSTD_getErrorName(n));
                // Reached only on success, so a failed compression leaves the earlier contents and
                // length as they were. The terminator is restored by hand because the library
                // wrote straight into the buffer.
                dst->len += (int) n;
                dst->data[dst->len] = '\0';
                return;
            }
        case PQ_CODEC_LZ4_RAW:
            {
                // Must precede the int casts and LZ4_compressBound, which accept no larger input.
                if (src_len > (size_t) LZ4_MAX_INPUT_SIZE)
                    pq_raise(PQ_ERR_INTERNAL, nullptr, "lz4 compression failed");
                int         bound = LZ4_compressBound((int) src_len);
                char       *out = reserve(dst, (size_t) bound);
                int         n = LZ4_compress_default((const char *) src, out, (int) src_len, bound);

                if (n <= 0)
                    pq_raise(PQ_ERR_INTERNAL, nullptr, "lz4 compression failed");
                dst->len += n;
                dst->data[dst->len] = '\0';
                return;
            }
        default:
            codec_unsupported(codec);
    }
}
