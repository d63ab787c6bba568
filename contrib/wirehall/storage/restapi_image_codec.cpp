/*
 * restapi_image_codec.cpp: image transformation for the storage API. Turns
 * the bytes of a stored JPEG, PNG or WebP into RGBA pixels, decides the
 * output size and the part of the source shown (cover, contain, fill),
 * resamples with Lanczos-3 in premultiplied alpha, applies the JPEG's Exif
 * orientation last, and encodes JPEG, PNG or WebP.
 *
 * It must never raise: every failure, a hostile file included, comes back
 * as a status, a code and a message in ImgResult. libjpeg and libpng leave
 * their fatal-error handlers with longjmp, so every codec call runs inside
 * a recovery point set by its entry function, with all state that must be
 * released afterwards held in a plain codec record (no C++ object lives
 * across those jumps). Every pixel or output buffer comes from the server's
 * allocator in the mode that allows huge requests and returns NULL instead
 * of raising, so exhausted memory is an answer with status 500.
 */
#include "restapi_image.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
}

#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#ifdef WIREHALL_HAVE_JPEG
#include <jpeglib.h>
#endif
#ifdef WIREHALL_HAVE_PNG
#include <png.h>
#endif
#ifdef WIREHALL_HAVE_WEBP
#include <webp/decode.h>
#include <webp/encode.h>
#endif

/* Decoded pixels: R, G, B, A per pixel, rows top to bottom without gaps. */
typedef struct Image
{
    // Width and height in pixels. A successful decode has kept both at or below IMG_MAX_SIDE, so
    // products such as w * 4 fit an int; products of both sides are computed in size_t.
    int         w;
    int         h;
    // Allocated with img_alloc and owned by whoever holds the Image. Code that replaces an image
    // frees the old px first and then copies the struct, so that one holder remains.
    unsigned char *px;
    bool        alpha;              /* the source carried transparency */
} Image;

/* A growable encoder output. */
typedef struct OutBuf
{
    // Bytes up to len are finished output and cap is the allocated size. On the JPEG side libjpeg
    // writes straight into the buffer, so len lags behind until jpeg_dst_term sets it.
    unsigned char *data;
    size_t      len;
    size_t      cap;
} OutBuf;

// The result of the size decision: out_w by out_h is the output size, and rx, ry, rw, rh the part
// of the source that fills it. The region is fractional, because centring a crop or dividing by
// the scale seldom lands on whole pixels.
typedef struct Plan
{
    int         out_w;
    int         out_h;
    double      rx;
    double      ry;
    double      rw;
    double      rh;
} Plan;

// Filter weights for one axis. Destination sample i reads count[i] source samples beginning at
// start[i], with its weights at w + i * maxn; maxn is the fixed stride between those runs and the
// upper bound of count[i].
typedef struct Contrib
{
    int        *start;
    int        *count;
    float      *w;
    int         maxn;
} Contrib;

// Called by the JPEG decoder once the header and orientation are known and before decompression
// starts. The return value becomes libjpeg's scale_denom.
typedef int (*img_scale_fn) (void *arg, int width, int height, int orientation);

// Bounding both sides before they are multiplied keeps the pixel count at 65535 * 65535 =
// 4294836225 or less, which a 64-bit integer holds with ease.
#define IMG_MAX_SIDE        65535
#define IMG_OUTBUF_STEP     65536
#define JPEG_MAX_WARNINGS   1000
#define JPEG_MAX_SCANS      1000

// Indexed directly by the IMG_FMT_ value, so the order here must follow those constants and the
// last entry must be IMG_FMT_SVG, the bound img_format_name checks.
static const char *const format_names[] = {
    "unknown", "JPEG", "PNG", "WebP", "GIF", "AVIF", "HEIF/HEIC", "JPEG XL",
    "BMP", "TIFF", "SVG"
};

/* ---- allocation ---- */

static void *
img_alloc(size_t size)
{
    // A request for 0 bytes is raised to 1, so callers can read NULL as exhausted memory and
    // nothing else.
    return MemoryContextAllocExtended(CurrentMemoryContext, size ? size : 1,
                                      MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
}

pg_attribute_unused() static void *
img_alloc0(size_t size)
{
    return MemoryContextAllocExtended(CurrentMemoryContext, size ? size : 1,
                                      MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM | MCXT_ALLOC_ZERO);
}

// Accepts NULL, which pfree does not. The cleanup paths rely on this: they free fields that may
// not have been allocated yet when a failure cut the work short.
static void
img_free(void *p)
{
    if (p != NULL)
        pfree(p);
}

/* ---- results ---- */

static void img_fail(ImgResult *res, int status, const char *code, const char *fmt, ...)
    pg_attribute_printf(4, 5);

static void
img_fail(ImgResult *res, int status, const char *code, const char *fmt, ...)
{
    va_list     ap;

    // Only the pointer to the code is kept, so it must outlive the result, as the string literals
    // passed here do. The message is formatted into a fixed array and cut off if it is too long.
    res->status = status;
    res->code = code;
    va_start(ap, fmt);
    vsnprintf(res->message, sizeof(res->message), fmt, ap);
    va_end(ap);
}

// Maps the status a codec failure ended with to its error code; anything other than 413 and 500
// counts as a bad image.
static const char *
status_code(int status)
{
    if (status == 413)
        return "ImageTooLarge";
    if (status == 500)
        return "InternalError";
    return "InvalidImage";
}

/* After a codec jump: the stored status decides the class, 422 by default. */
pg_attribute_unused() static void
codec_fail(ImgResult *res, int status, const char *msg, const char *fallback)
{
    int         st = (status == 413 || status == 500) ? status : 422;

    // The text goes through a %s argument because it can come from a codec library, where a
    // percent sign must not act as a format directive.
    img_fail(res, st, status_code(st), "%s", msg[0] ? msg : fallback);
}

// Releases the encoded bytes with pfree, so res->data must come from the server's allocator.
// Clearing the pointer makes a second call harmless.
extern "C" void
img_result_free(ImgResult *res)
{
    img_free(res->data);
    res->data = NULL;
    res->len = 0;
}

static const char *
img_format_name(int fmt)
{
    if (fmt < 0 || fmt > IMG_FMT_SVG)
        return "unknown";
    return format_names[fmt];
}

extern "C" const char *
img_format_mime(int fmt)
{
    switch (fmt)
    {
        case IMG_FMT_JPEG:
            return "image/jpeg";
        case IMG_FMT_PNG:
            return "image/png";
        case IMG_FMT_WEBP:
            return "image/webp";
        default:
            return "application/octet-stream";
    }
}

// The answer is fixed when the module is built. img_transform asks before it decodes, so an output
// format that cannot be written costs no pixel work.
extern "C" bool
img_format_available(int fmt)
{
    switch (fmt)
    {
#ifdef WIREHALL_HAVE_JPEG
        case IMG_FMT_JPEG:
            return true;
#endif
#ifdef WIREHALL_HAVE_PNG
        case IMG_FMT_PNG:
            return true;
#endif
#ifdef WIREHALL_HAVE_WEBP
        case IMG_FMT_WEBP:
            return true;
#endif
        default:
            return false;
    }
}

/* ---- format detection ---- */

static bool
at(const unsigned char *b, size_t n, size_t off, const char *sig, size_t siglen)
{
    // The length is tested first, so memcmp does not read past the input. Signatures carry an
    // explicit length because some contain zero bytes, which would end a C string early.
    return n >= off + siglen && memcmp(b + off, sig, siglen) == 0;
}

// Tells AVIF from HEIF by the brands in the leading ftyp box. The caller has checked that at least
// 12 bytes exist, which covers the size field and the major brand.
static int
sniff_isobmff(const unsigned char *b, size_t n)
{
    uint32      box = ((uint32) b[0] << 24) | ((uint32) b[1] << 16) | ((uint32) b[2] << 8) | b[3];
    // The declared box size is limited to the bytes present, so an exaggerated size cannot lead
    // the scan outside the buffer. Sizes below 12 leave no room for a brand and give unknown.
    size_t      lim = Min(n, (size_t) box);
    bool        heif = false;

    if (lim < 12)
        return IMG_FMT_UNKNOWN;
    // Offset 8 holds the major brand and offset 12 a minor version that is not a brand, hence the
    // first step of 8. A box of 24 bytes is therefore checked at offsets 8, 16 and 20.
    for (size_t off = 8; off + 4 <= lim; off += (off == 8 ? 8 : 4))
    {
        const unsigned char *br = b + off;

        if (memcmp(br, "avif", 4) == 0 || memcmp(br, "avis", 4) == 0)
            return IMG_FMT_AVIF;
        // A HEIF brand is only remembered and the scan goes on, because mif1 is a general brand
        // that AVIF files list too. A later avif or avis still wins.
        if (memcmp(br, "heic", 4) == 0 || memcmp(br, "heis", 4) == 0 ||
            memcmp(br, "heix", 4) == 0 || memcmp(br, "hevc", 4) == 0 ||
            memcmp(br, "hevx", 4) == 0 || memcmp(br, "heim", 4) == 0 ||
            memcmp(br, "mif1", 4) == 0 || memcmp(br, "msf1", 4) == 0)
            heif = true;
    }
    return heif ? IMG_FMT_HEIF : IMG_FMT_UNKNOWN;
}

// Identifies the format from leading bytes alone; file name and declared type play no part. A
// match promises nothing about the rest of the file, which the decoder judges later.
extern "C" int
img_sniff(const unsigned char *b, size_t n)
{
    static const unsigned char jxl_box[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    size_t      i;

    if (n == 0)
        return IMG_FMT_UNKNOWN;
    if (at(b, n, 0, "\xFF\xD8\xFF", 3))
        return IMG_FMT_JPEG;
    if (at(b, n, 0, "\x89PNG\r\n\x1A\n", 8))
        return IMG_FMT_PNG;
    if (n >= 12 && at(b, n, 0, "RIFF", 4) && at(b, n, 8, "WEBP", 4))
        return IMG_FMT_WEBP;
    if (at(b, n, 0, "GIF87a", 6) || at(b, n, 0, "GIF89a", 6))
        return IMG_FMT_GIF;
    if (at(b, n, 0, "\xFF\x0A", 2))
        return IMG_FMT_JXL;
    if (n >= 12 && memcmp(b, jxl_box, 12) == 0)
        return IMG_FMT_JXL;
    if (n >= 12 && at(b, n, 4, "ftyp", 4))
        return sniff_isobmff(b, n);
    if (at(b, n, 0, "BM", 2))
        return IMG_FMT_BMP;
    if (n >= 4 && (at(b, n, 0, "II\x2A\x00", 4) || at(b, n, 0, "MM\x00\x2A", 4)))
        return IMG_FMT_TIFF;
    // Text formats may begin with white space or a UTF-8 byte order mark, so up to 256 such bytes
    // are skipped before looking for markup.
    for (i = 0; i < n && i < 256; i++)
    {
        unsigned char c = b[i];

        if (!(c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
              c == 0xEF || c == 0xBB || c == 0xBF))
            break;
    }
    // Any XML declaration counts as SVG here, whatever the root element is. That only selects the
    // error message, since img_transform refuses SVG.
    if (n - i >= 5 && (at(b, n, i, "<?xml", 5) || at(b, n, i, "<svg", 4)))
        return IMG_FMT_SVG;
    return IMG_FMT_UNKNOWN;
}

/* ---- limits ---- */

pg_attribute_unused() static bool
too_many_pixels(const ImgRequest *rq, long long w, long long h, ImgResult *res)
{
    // Returns true when the image must be refused, with the reason already in res. The decoders
    // call it after reading the header and before allocating pixels, so a small file that declares
    // huge dimensions costs little.
    if (w < 1 || h < 1)
    {
        img_fail(res, 422, "InvalidImage", "image has no pixels");
        return true;
    }
    // The side checks come first and short-circuit, so the multiplication runs only on values of
    // at most 65535.
    if (w > IMG_MAX_SIDE || h > IMG_MAX_SIDE || w * h > rq->max_pixels)
    {
        img_fail(res, 413, "ImageTooLarge",
                 "source image is %lld x %lld pixels, more than the %lld allowed (wirehall.storage_image_max_megapixels)",
                 w, h, (long long) rq->max_pixels);
        return true;
    }
    return false;
}

/* ---- JPEG ---- */
#ifdef WIREHALL_HAVE_JPEG

typedef struct JpegErr
{
    // Must stay the first member: libjpeg hands back a pointer to pub, and jpeg_codec_of casts it
    // to the enclosing JpegErr to reach the codec record.
    struct jpeg_error_mgr pub;
    struct JpegCodec *codec;
} JpegErr;

// Everything one JPEG decode or encode must release, plus the recovery point. It is kept in
// allocated memory, not in locals, because a local changed after setjmp has no defined value once
// longjmp has returned there.
typedef struct JpegCodec
{
    jmp_buf     jb;
    JpegErr     err;
    struct jpeg_source_mgr srcmgr;
    struct jpeg_destination_mgr dstmgr;
    struct jpeg_progress_mgr progress;
    struct jpeg_decompress_struct d;
    struct jpeg_compress_struct cc;
    // Set only after the matching create call has returned, so that the cleanup after a jump
    // destroys just the library objects that exist.
    bool        d_created;
    bool        c_created;
    int         warnings;
    unsigned char *px;
    unsigned char *line;
    OutBuf      out;
    // Left at 0 for ordinary decoding errors, which codec_fail turns into 422. It is set to 413 or
    // 500 when the size limit or memory was the cause.
    int         status;
    char        msg[256];
} JpegCodec;

static JpegCodec *
jpeg_codec_of(j_common_ptr cinfo)
{
    return ((JpegErr *) cinfo->err)->codec;
}

// The first message wins, since later errors are usually consequences of the first one.
static void
jpeg_store(JpegCodec *c, const char *msg)
{
    if (c->msg[0] == '\0')
        snprintf(c->msg, sizeof(c->msg), "%s", msg);
}

// The noreturn mark is relied upon: jpeg_src_fill is declared to return a boolean yet ends in this
// call without a return statement.
pg_noreturn static void jpeg_jump(JpegCodec *c);

static void
jpeg_jump(JpegCodec *c)
{
    longjmp(c->jb, 1);
}

// Replaces libjpeg's default handler, which would end the process. libjpeg does not expect
// error_exit to return, so it must leave by the jump.
static void
jpeg_on_error(j_common_ptr cinfo)
{
    JpegCodec  *c = jpeg_codec_of(cinfo);

    if (c->msg[0] == '\0')
    {
        char        buf[JMSG_LENGTH_MAX];

        (*cinfo->err->format_message) (cinfo, buf);
        snprintf(c->msg, sizeof(c->msg), "invalid JPEG: %s", buf);
    }
    jpeg_jump(c);
}

/*
 * A damaged stream can make the library warn once per block while still
 * producing an image; past the limit it is treated as garbage.
 */
static void
jpeg_on_message(j_common_ptr cinfo, int level)
{
    JpegCodec  *c = jpeg_codec_of(cinfo);

    // libjpeg passes -1 for warnings about damaged data and 0 or more for trace messages, which
    // are dropped.
    if (level >= 0)
        return;
    cinfo->err->num_warnings++;
    // Warning number 1001 takes the fatal path, and jpeg_on_error then reports the text of that
    // last warning.
    if (++c->warnings > JPEG_MAX_WARNINGS)
    {
        jpeg_on_error(cinfo);
    }
}

static void
jpeg_on_output(j_common_ptr cinfo)
{
    (void) cinfo;
}

/* Progressive files can declare any number of scans, each a full pass. */
static void
jpeg_on_progress(j_common_ptr cinfo)
{
    JpegCodec  *c = jpeg_codec_of(cinfo);

    // The monitor is handed the common part of the struct, so the cast to the decompressor type is
    // valid only after this test. Scan 1001 ends the decode.
    if (cinfo->is_decompressor &&
        ((j_decompress_ptr) cinfo)->input_scan_number > JPEG_MAX_SCANS)
    {
        snprintf(c->msg, sizeof(c->msg), "invalid JPEG: more than %d scans", JPEG_MAX_SCANS);
        jpeg_jump(c);
    }
}

static void
jpeg_src_noop(j_decompress_ptr cinfo)
{
    (void) cinfo;
}

/*
 * The whole file is in the buffer from the start, so a refill means it
 * ended early. No fake end-of-image marker: a truncated file is refused
 * instead of decoding to a half-grey picture.
 */
static boolean
jpeg_src_fill(j_decompress_ptr cinfo)
{
    JpegCodec  *c = jpeg_codec_of((j_common_ptr) cinfo);

    jpeg_store(c, "invalid JPEG: truncated file");
    jpeg_jump(c);
}

static void
jpeg_src_skip(j_decompress_ptr cinfo, long num_bytes)
{
    struct jpeg_source_mgr *s = cinfo->src;

    if (num_bytes <= 0)
        return;
    // A skip past the end of the buffer means the file is truncated. jpeg_src_fill does not
    // return, so the subtraction below cannot wrap around.
    if ((size_t) num_bytes > s->bytes_in_buffer)
        jpeg_src_fill(cinfo);
    s->next_input_byte += num_bytes;
    s->bytes_in_buffer -= num_bytes;
}

static void
jpeg_codec_init_err(JpegCodec *c)
{
    // jpeg_std_error fills in all the handlers, so the replacements must be installed after it.
    // The codec link has to be in place before any library call that can fail, because the
    // handlers find the recovery point through it.
    jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = jpeg_on_error;
    c->err.pub.emit_message = jpeg_on_message;
    c->err.pub.output_message = jpeg_on_output;
    c->err.codec = c;
}

static int
exif_u16(const unsigned char *p, bool le)
{
    return le ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
}

static uint32
exif_u32(const unsigned char *p, bool le)
{
    return le ? ((uint32) p[0] | ((uint32) p[1] << 8) | ((uint32) p[2] << 16) | ((uint32) p[3] << 24))
        : (((uint32) p[0] << 24) | ((uint32) p[1] << 16) | ((uint32) p[2] << 8) | (uint32) p[3]);
}

/* Orientation of the first Exif APP1 marker; 1 when anything is off. */
static int
exif_orientation(j_decompress_ptr d)
{
    for (jpeg_saved_marker_ptr m = d->marker_list; m != NULL; m = m->next)
    {
        const unsigned char *p = m->data;
        size_t      n = m->data_length;
        const unsigned char *t;
        size_t      tn;
        bool        le;
        uint64      ifd;
        int         count;

        // 14 bytes are the 6-byte Exif identifier plus the 8-byte TIFF header read below. Other
        // APP1 content, such as XMP, is passed over and the search goes on.
        if (m->marker != JPEG_APP0 + 1 || n < 14 || memcmp(p, "Exif\0\0", 6) != 0)
            continue;
        t = p + 6;
        tn = n - 6;
        // From here on offsets count from the TIFF header at t, as the Exif format defines them,
        // and the byte order mark decides how the numbers are read.
        if (memcmp(t, "II\x2A\x00", 4) == 0)
            le = true;
        else if (memcmp(t, "MM\x00\x2A", 4) == 0)
            le = false;
        else
            return 1;
        // Kept in 64 bits so that adding to a hostile 32-bit offset cannot wrap past the
        // comparison with tn.
        ifd = exif_u32(t + 4, le);
        if (ifd < 8 || ifd + 2 > tn)
            return 1;
        count = exif_u16(t + ifd, le);
        if (count == 0)
            return 1;
        for (int i = 0; i < count; i++)
        {
            // Directory entries are 12 bytes long and follow the 2-byte count. With the directory
            // at offset 8 the entries begin at 10, 22, 34 and so on.
            uint64      e = ifd + 2 + (uint64) i * 12;

            if (e + 12 > tn)
                break;
            // Tag 274 is the orientation. A 16-bit value (type 3) sits in the first two bytes of
            // the entry's value field in either byte order, so it is read at offset 8 of the
            // entry.
            if (exif_u16(t + e, le) == 274)
            {
                int         type = exif_u16(t + e + 2, le);
                int         v = exif_u16(t + e + 8, le);

                return (type == 3 && v >= 1 && v <= 8) ? v : 1;
            }
        }
        return 1;
    }
    return 1;
}

// Does the decoding and leaves by longjmp on any failure, so it may only be called from
// jpeg_decode, after setjmp. Allocations go into the codec record at once, where the cleanup can
// find them.
static void
jpeg_decode_inner(JpegCodec *c, const unsigned char *src, size_t len, const ImgRequest *rq,
                  img_scale_fn scale_fn, void *scale_arg, Image *image, int *orientation)
{
    j_decompress_ptr d = &c->d;
    ImgResult   tmp;
    int64       limit;
    size_t      ow,
                oh,
                nc;

    // The error manager comes first because creating the decompressor can itself fail. The memory
    // limit, progress monitor and source are set after creation, which clears the rest of the
    // struct.
    jpeg_codec_init_err(c);
    d->err = &c->err.pub;
    jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(*d));
    c->d_created = true;
    /* Compared before multiplying so that no pixel limit can overflow it. */
    if (rq->max_pixels > (1073741824 - 67108864) / 8)
        limit = 1073741824;
    else
        limit = Max(rq->max_pixels, (int64) 0) * 8 + 67108864;
    // Caps libjpeg's own working memory, which progressive files need for their coefficients, at 8
    // bytes per allowed pixel plus 64 MiB and at most 1 GiB. For 50000000 pixels that is 400000000
    // + 67108864 = 467108864 bytes.
    d->mem->max_memory_to_use = (long) limit;

    c->progress.progress_monitor = jpeg_on_progress;
    d->progress = &c->progress;

    c->srcmgr.init_source = jpeg_src_noop;
    c->srcmgr.fill_input_buffer = jpeg_src_fill;
    c->srcmgr.skip_input_data = jpeg_src_skip;
    c->srcmgr.resync_to_restart = jpeg_resync_to_restart;
    c->srcmgr.term_source = jpeg_src_noop;
    c->srcmgr.next_input_byte = src;
    c->srcmgr.bytes_in_buffer = len;
    d->src = &c->srcmgr;

    // Must come before jpeg_read_header, because libjpeg discards application markers it was not
    // asked to keep and exif_orientation would then find an empty list.
    jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(d, TRUE);

    // A scratch result receives the verdict, which is copied into the codec record so that this
    // refusal leaves by the same jump and cleanup as the others.
    memset(&tmp, 0, sizeof(tmp));
    if (too_many_pixels(rq, d->image_width, d->image_height, &tmp))
    {
        c->status = tmp.status;
        snprintf(c->msg, sizeof(c->msg), "%s", tmp.message);
        jpeg_jump(c);
    }
    *orientation = exif_orientation(d);

    // libjpeg converts YCCK to CMYK but not to RGB, so four-component files are fetched as CMYK
    // and converted in the pixel loop. Grey files stay at one component and are widened there.
    if (d->jpeg_color_space == JCS_GRAYSCALE)
        d->out_color_space = JCS_GRAYSCALE;
    else if (d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK)
        d->out_color_space = JCS_CMYK;
    else
        d->out_color_space = JCS_RGB;
    d->scale_num = 1;
    // Must be set before jpeg_start_decompress, which fixes output_width and output_height from
    // it. Dropping detail inside the decoder is much cheaper than decoding in full and resampling.
    d->scale_denom = scale_fn(scale_arg, d->image_width, d->image_height, *orientation);

    jpeg_start_decompress(d);
    nc = d->output_components;
    // The buffers below are sized from these values, and the pixel loop handles just 1, 3 or 4
    // components. The output may not exceed the header size that passed the pixel limit.
    if ((nc != 1 && nc != 3 && nc != 4) || d->output_width == 0 || d->output_height == 0 ||
        d->output_width > d->image_width || d->output_height > d->image_height)
    {
        jpeg_store(c, "invalid JPEG: unsupported colour layout");
        jpeg_jump(c);
    }
    ow = d->output_width;
    oh = d->output_height;
    c->px = (unsigned char *) img_alloc(ow * oh * 4);
    c->line = (unsigned char *) img_alloc(ow * nc);
    if (c->px == NULL || c->line == NULL)
    {
        c->status = 500;
        jpeg_store(c, "out of memory decoding JPEG");
        jpeg_jump(c);
    }

    while (d->output_scanline < d->output_height)
    {
        JSAMPROW    row = c->line;
        // Computed before the read, because jpeg_read_scanlines advances output_scanline.
        unsigned char *o = c->px + (size_t) d->output_scanline * ow * 4;

        if (jpeg_read_scanlines(d, &row, 1) != 1)
        {
            jpeg_store(c, "invalid JPEG: truncated file");
            jpeg_jump(c);
        }
        for (size_t x = 0; x < ow; x++, o += 4)
        {
            const unsigned char *s = c->line + x * nc;

            if (nc == 1)
                o[0] = o[1] = o[2] = s[0];
            else if (nc == 3)
            {
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
            }
            else
            {
                /* Adobe's writers store CMYK inverted; everyone else does not. */
                unsigned    cy = s[0],
                            mg = s[1],
                            ye = s[2],
                            k = s[3];

                if (!d->saw_Adobe_marker)
                {
                    cy = 255 - cy;
                    mg = 255 - mg;
                    ye = 255 - ye;
                    k = 255 - k;
                }
                // In inverted form 255 means no ink, so each colour is simply ink times black with
                // rounding. No ink at all gives 255 * 255 / 255 = 255, and 128 with black at 128
                // gives (16384 + 127) / 255 = 64.
                o[0] = (unsigned char) ((cy * k + 127) / 255);
                o[1] = (unsigned char) ((mg * k + 127) / 255);
                o[2] = (unsigned char) ((ye * k + 127) / 255);
            }
            o[3] = 255;
        }
    }
    image->w = (int) ow;
    image->h = (int) oh;
    image->alpha = false;
}

static bool
jpeg_decode(JpegCodec *c, const unsigned char *src, size_t len, const ImgRequest *rq,
            img_scale_fn scale_fn, void *scale_arg, Image *image, ImgResult *res,
            int *orientation)
{
    // Clearing the record makes its pointers NULL and its flags false, which is what lets the
    // cleanup below run after a failure at any stage.
    memset(c, 0, sizeof(*c));
    *orientation = 1;
    if (setjmp(c->jb) == 0)
    {
        jpeg_decode_inner(c, src, len, rq, scale_fn, scale_arg, image, orientation);
        jpeg_destroy_decompress(&c->d);
        c->d_created = false;
        img_free(c->line);
        // Ownership of the pixels passes to the image only on success. After a failure they are
        // freed here and image->px is left untouched.
        image->px = c->px;
        return true;
    }
    if (c->d_created)
        jpeg_destroy_decompress(&c->d);
    img_free(c->line);
    img_free(c->px);
    codec_fail(res, c->status, c->msg, "invalid JPEG");
    return false;
}

// libjpeg calls this from jpeg_start_compress. It makes room for the first step of output and
// points the library at the unused part of the buffer.
static void
jpeg_dst_init(j_compress_ptr cinfo)
{
    JpegCodec  *c = jpeg_codec_of((j_common_ptr) cinfo);
    OutBuf     *b = &c->out;

    if (b->cap < b->len + IMG_OUTBUF_STEP)
    {
        unsigned char *n = (unsigned char *) img_alloc(b->len + IMG_OUTBUF_STEP);

        if (n == NULL)
        {
            c->status = 500;
            jpeg_store(c, "out of memory");
            jpeg_jump(c);
        }
        if (b->len)
            memcpy(n, b->data, b->len);
        img_free(b->data);
        b->data = n;
        b->cap = b->len + IMG_OUTBUF_STEP;
    }
    cinfo->dest->next_output_byte = b->data + b->len;
    cinfo->dest->free_in_buffer = b->cap - b->len;
}

static boolean
jpeg_dst_empty(j_compress_ptr cinfo)
{
    JpegCodec  *c = jpeg_codec_of((j_common_ptr) cinfo);
    OutBuf     *b = &c->out;
    size_t      ncap;
    unsigned char *n;

    // libjpeg calls this when the buffer is full and expects the whole of it to be taken, whatever
    // next_output_byte and free_in_buffer say at that moment; hence len becomes cap.
    b->len = b->cap;
    // Doubling keeps the total copying proportional to the output size: 65536 grows to 131072,
    // then to 262144.
    ncap = Max(b->len + IMG_OUTBUF_STEP, b->cap * 2);
    n = (unsigned char *) img_alloc(ncap);
    if (n == NULL)
    {
        c->status = 500;
        jpeg_store(c, "out of memory");
        jpeg_jump(c);
    }
    memcpy(n, b->data, b->len);
    img_free(b->data);
    b->data = n;
    b->cap = ncap;
    cinfo->dest->next_output_byte = b->data + b->len;
    cinfo->dest->free_in_buffer = b->cap - b->len;
    return TRUE;
}

static void
jpeg_dst_term(j_compress_ptr cinfo)
{
    JpegCodec  *c = jpeg_codec_of((j_common_ptr) cinfo);

    // The last buffer is only partly used, so the true length is the capacity minus what libjpeg
    // left free. Until this runs, out.len is not the size of the file.
    c->out.len = c->out.cap - cinfo->dest->free_in_buffer;
}

// Like the decoder's inner function, it leaves by longjmp on failure and must run under the
// recovery point of jpeg_encode.
static void
jpeg_encode_inner(JpegCodec *c, const Image *image, int quality)
{
    j_compress_ptr cc = &c->cc;

    jpeg_codec_init_err(c);
    cc->err = &c->err.pub;
    jpeg_CreateCompress(cc, JPEG_LIB_VERSION, sizeof(*cc));
    c->c_created = true;
    c->dstmgr.init_destination = jpeg_dst_init;
    c->dstmgr.empty_output_buffer = jpeg_dst_empty;
    c->dstmgr.term_destination = jpeg_dst_term;
    cc->dest = &c->dstmgr;
    cc->image_width = image->w;
    cc->image_height = image->h;
    cc->input_components = 3;
    cc->in_color_space = JCS_RGB;
    // Reads in_color_space to choose the file's colour space, so that has to be set already.
    // Quality and coding options follow, since this call would overwrite them.
    jpeg_set_defaults(cc);
    jpeg_set_quality(cc, quality, TRUE);
    // Computes Huffman tables for this image in an extra pass, which gives a smaller file at the
    // cost of more time and memory.
    cc->optimize_coding = TRUE;

    c->line = (unsigned char *) img_alloc((size_t) image->w * 3);
    if (c->line == NULL)
    {
        c->status = 500;
        jpeg_store(c, "out of memory");
        jpeg_jump(c);
    }
    jpeg_start_compress(cc, TRUE);
    while (cc->next_scanline < cc->image_height)
    {
        const unsigned char *s = image->px + (size_t) cc->next_scanline * image->w * 4;
        JSAMPROW    row = c->line;

        /* JPEG has no transparency: flatten onto white. */
        for (int x = 0; x < image->w; x++, s += 4)
        {
            unsigned    a = s[3];

            // Blends with white and rounds to nearest. Black at alpha 128 becomes (0 + 255 * 127 +
            // 127) / 255 = 127, and an opaque pixel keeps its value.
            for (int ch = 0; ch < 3; ch++)
                c->line[x * 3 + ch] = (unsigned char) ((s[ch] * a + 255 * (255 - a) + 127) / 255);
        }
        jpeg_write_scanlines(cc, &row, 1);
    }
    jpeg_finish_compress(cc);
}

static bool
jpeg_encode(JpegCodec *c, const Image *image, int quality, ImgResult *res)
{
    memset(c, 0, sizeof(*c));
    if (setjmp(c->jb) == 0)
    {
        jpeg_encode_inner(c, image, quality);
        jpeg_destroy_compress(&c->cc);
        c->c_created = false;
        img_free(c->line);
        // The buffer moves to the result and is released later by img_result_free. On the failure
        // path it is still owned by the codec record and freed here.
        res->data = c->out.data;
        res->len = c->out.len;
        return true;
    }
    if (c->c_created)
        jpeg_destroy_compress(&c->cc);
    img_free(c->line);
    img_free(c->out.data);
    // The pixels come from this module and not from the user's file, so an encoding failure is
    // reported as 500 whatever c->status holds.
    img_fail(res, 500, "InternalError", "%s", c->msg[0] ? c->msg : "could not encode JPEG");
    return false;
}
#endif                          /* WIREHALL_HAVE_JPEG */

/* ---- PNG ---- */
#ifdef WIREHALL_HAVE_PNG

typedef struct PngCodec
{
    jmp_buf     jb;
    png_structp png;
    png_infop   info;
    // Tells png_codec_destroy which of libpng's two destroy functions fits the struct.
    bool        writing;
    const unsigned char *src;
    size_t      srclen;
    size_t      pos;
    unsigned char *px;
    // Row pointers into px, needed by png_read_image. Only the array itself is freed after
    // decoding; the pixels it points to live on in the image.
    png_bytep  *rows;
    unsigned char *line;
    OutBuf      out;
    int         status;
    char        msg[256];
} PngCodec;

static void
png_on_error(png_structp png, png_const_charp msg)
{
    PngCodec   *c = (PngCodec *) png_get_error_ptr(png);

    if (c->msg[0] == '\0')
        snprintf(c->msg, sizeof(c->msg), "invalid PNG: %s", (msg && msg[0]) ? msg : "error");
    // libpng requires its error handler not to return. The jump uses the record's own buffer, so
    // it also works while png_create_read_struct is still running.
    longjmp(c->jb, 1);
}

static void
png_on_warning(png_structp png, png_const_charp msg)
{
    (void) png;
    (void) msg;
}

static void
png_read_cb(png_structp png, png_bytep out, png_size_t n)
{
    PngCodec   *c = (PngCodec *) png_get_io_ptr(png);

    // pos does not exceed srclen, so the subtraction cannot wrap, whereas testing pos + n could
    // overflow for a huge n.
    if (n > c->srclen - c->pos)
        png_error(png, "truncated file");
    memcpy(out, c->src + c->pos, n);
    c->pos += n;
}

static void
png_decode_inner(PngCodec *c, const ImgRequest *rq, Image *image)
{
    png_uint_32 w,
                h;
    int         depth,
                ctype,
                interlace;
    bool        trns;
    ImgResult   tmp;

    c->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, c, png_on_error, png_on_warning);
    if (c->png == NULL)
    {
        c->status = 500;
        snprintf(c->msg, sizeof(c->msg), "out of memory");
        longjmp(c->jb, 1);
    }
    c->info = png_create_info_struct(c->png);
    if (c->info == NULL)
        png_error(c->png, "out of memory");
    // The limits go in before png_read_info, so that oversized dimensions and chunks are rejected
    // while the header is being parsed: at most 128 cached ancillary chunks and 4 MiB for one
    // chunk.
    png_set_user_limits(c->png, IMG_MAX_SIDE, IMG_MAX_SIDE);
    png_set_chunk_cache_max(c->png, 128);
    png_set_chunk_malloc_max(c->png, 4194304);
    png_set_read_fn(c->png, c, png_read_cb);

    png_read_info(c->png, c->info);
    png_get_IHDR(c->png, c->info, &w, &h, &depth, &ctype, &interlace, NULL, NULL);
    memset(&tmp, 0, sizeof(tmp));
    if (too_many_pixels(rq, w, h, &tmp))
    {
        c->status = tmp.status;
        snprintf(c->msg, sizeof(c->msg), "%s", tmp.message);
        longjmp(c->jb, 1);
    }

    // These transformations bring the PNG colour types and depths to 8-bit RGBA: palettes become
    // RGB, low-depth grey is widened, a tRNS chunk becomes an alpha channel, 16-bit samples are
    // scaled down and grey is spread over three channels.
    trns = png_get_valid(c->png, c->info, PNG_INFO_tRNS) != 0;
    if (ctype == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(c->png);
    if (ctype == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(c->png);
    if (trns)
        png_set_tRNS_to_alpha(c->png);
    if (depth == 16)
        png_set_scale_16(c->png);
    if (ctype == PNG_COLOR_TYPE_GRAY || ctype == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(c->png);
    // Images without an alpha channel or tRNS get an opaque fourth byte, so that rows are 4 bytes
    // per pixel in all cases.
    if (!(ctype & PNG_COLOR_MASK_ALPHA) && !trns)
        png_set_filler(c->png, 0xFF, PNG_FILLER_AFTER);
    // Has to be requested before png_read_update_info so that libpng assembles the passes of an
    // interlaced file into full rows.
    png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);
    // The rows are written into a buffer sized at w * 4 bytes each. If the transformations yielded
    // anything wider, png_read_image would write beyond it.
    if (png_get_rowbytes(c->png, c->info) != (size_t) w * 4)
        png_error(c->png, "unexpected row size");

    // Zeroed so that a pixel not yet written by an interlace pass holds zeros and not old memory
    // contents.
    c->px = (unsigned char *) img_alloc0((size_t) w * h * 4);
    c->rows = (png_bytep *) img_alloc((size_t) h * sizeof(png_bytep));
    if (c->px == NULL || c->rows == NULL)
    {
        c->status = 500;
        snprintf(c->msg, sizeof(c->msg), "out of memory decoding PNG");
        longjmp(c->jb, 1);
    }
    for (png_uint_32 y = 0; y < h; y++)
        c->rows[y] = c->px + (size_t) y * w * 4;
    png_read_image(c->png, c->rows);

    image->w = (int) w;
    image->h = (int) h;
    // A tRNS chunk counts as transparency even when the colour type itself has no alpha channel.
    image->alpha = (ctype & PNG_COLOR_MASK_ALPHA) != 0 || trns;
}

// Can run at any stage: it does nothing before the struct exists, copes with a missing info
// struct, and clears both pointers so that a second call has no effect.
static void
png_codec_destroy(PngCodec *c)
{
    if (c->png == NULL)
        return;
    if (c->writing)
        png_destroy_write_struct(&c->png, c->info ? &c->info : NULL);
    else
        png_destroy_read_struct(&c->png, c->info ? &c->info : NULL, NULL);
    c->png = NULL;
    c->info = NULL;
}

static bool
png_decode(PngCodec *c, const unsigned char *src, size_t len, const ImgRequest *rq,
           Image *image, ImgResult *res)
{
    memset(c, 0, sizeof(*c));
    c->src = src;
    c->srclen = len;
    if (setjmp(c->jb) == 0)
    {
        png_decode_inner(c, rq, image);
        png_codec_destroy(c);
        img_free(c->rows);
        image->px = c->px;
        return true;
    }
    png_codec_destroy(c);
    img_free(c->rows);
    img_free(c->px);
    codec_fail(res, c->status, c->msg, "invalid PNG");
    return false;
}

static void
png_write_cb(png_structp png, png_bytep data, png_size_t n)
{
    PngCodec   *c = (PngCodec *) png_get_io_ptr(png);
    OutBuf     *b = &c->out;

    // Grows the buffer when the free space is too small. The first write finds cap 0 and gets
    // 65536 bytes; later growth doubles the capacity, or takes the needed size if that is larger.
    if (n > b->cap - b->len)
    {
        size_t      need = b->len + n;
        size_t      ncap;
        unsigned char *nb;

        // Catches wrap-around in the sum above and in the doubling below, either of which would
        // produce a buffer smaller than the data.
        if (need < b->len || b->cap > SIZE_MAX / 2)
        {
            c->status = 500;
            png_error(png, "out of memory");
        }
        ncap = Max(Max(need, b->cap * 2), (size_t) IMG_OUTBUF_STEP);
        nb = (unsigned char *) img_alloc(ncap);
        if (nb == NULL)
        {
            c->status = 500;
            png_error(png, "out of memory");
        }
        if (b->len)
            memcpy(nb, b->data, b->len);
        img_free(b->data);
        b->data = nb;
        b->cap = ncap;
    }
    memcpy(b->data + b->len, data, n);
    b->len += n;
}

static void
png_flush_cb(png_structp png)
{
    (void) png;
}

// Looks at the pixels and not just at the flag: a source with an alpha channel that is fully
// opaque is encoded as RGB, which is smaller. The scan stops at the first pixel below 255.
static bool
image_has_transparency(const Image *image)
{
    size_t      n = (size_t) image->w * image->h;

    if (!image->alpha)
        return false;
    for (size_t i = 0; i < n; i++)
        if (image->px[i * 4 + 3] < 255)
            return true;
    return false;
}

static void
png_encode_inner(PngCodec *c, const Image *image)
{
    bool        rgba = image_has_transparency(image);

    // Set before the struct is created, so that a failure from here on is cleaned up with the
    // write variant of the destroy call.
    c->writing = true;
    c->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, c, png_on_error, png_on_warning);
    if (c->png == NULL)
    {
        c->status = 500;
        longjmp(c->jb, 1);
    }
    c->info = png_create_info_struct(c->png);
    if (c->info == NULL)
        png_error(c->png, "out of memory");
    png_set_write_fn(c->png, c, png_write_cb, png_flush_cb);
    png_set_compression_level(c->png, 6);
    png_set_IHDR(c->png, c->info, image->w, image->h, 8,
                 rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!rgba)
    {
        // Scratch row for dropping the alpha byte. It is stored in the codec record because
        // png_write_row may jump out, and png_encode then frees it.
        c->line = (unsigned char *) img_alloc((size_t) image->w * 3);
        if (c->line == NULL)
        {
            c->status = 500;
            png_error(c->png, "out of memory");
        }
    }
    png_write_info(c->png, c->info);
    for (int y = 0; y < image->h; y++)
    {
        unsigned char *s = image->px + (size_t) y * image->w * 4;

        if (rgba)
            png_write_row(c->png, s);
        else
        {
            for (int x = 0; x < image->w; x++)
                memcpy(c->line + (size_t) x * 3, s + (size_t) x * 4, 3);
            png_write_row(c->png, c->line);
        }
    }
    png_write_end(c->png, NULL);
}

static bool
png_encode(PngCodec *c, const Image *image, ImgResult *res)
{
    memset(c, 0, sizeof(*c));
    if (setjmp(c->jb) == 0)
    {
        png_encode_inner(c, image);
        png_codec_destroy(c);
        img_free(c->line);
        res->data = c->out.data;
        res->len = c->out.len;
        return true;
    }
    png_codec_destroy(c);
    img_free(c->line);
    img_free(c->out.data);
    img_fail(res, 500, "InternalError", "%s", c->msg[0] ? c->msg : "could not encode PNG");
    return false;
}
#endif                          /* WIREHALL_HAVE_PNG */

/* ---- WebP ---- */
#ifdef WIREHALL_HAVE_WEBP

static bool
webp_decode(const unsigned char *src, size_t len, const ImgRequest *rq, Image *image,
            ImgResult *res)
{
    WebPBitstreamFeatures f;
    size_t      size;
    unsigned char *px;

    if (WebPGetFeatures(src, len, &f) != VP8_STATUS_OK)
    {
        img_fail(res, 422, "InvalidImage", "invalid WebP image");
        return false;
    }
    // Refused separately with 415: the file may be valid, but the single-image decoding call below
    // does not handle animations.
    if (f.has_animation)
    {
        img_fail(res, 415, "UnsupportedImageFormat", "animated WebP images cannot be transformed");
        return false;
    }
    if (too_many_pixels(rq, f.width, f.height, res))
        return false;
    size = (size_t) f.width * f.height * 4;
    px = (unsigned char *) img_alloc(size);
    if (px == NULL)
    {
        img_fail(res, 500, "InternalError", "out of memory decoding WebP");
        return false;
    }
    if (WebPDecodeRGBAInto(src, len, px, size, f.width * 4) == NULL)
    {
        img_free(px);
        img_fail(res, 422, "InvalidImage", "invalid WebP image");
        return false;
    }
    image->w = f.width;
    image->h = f.height;
    image->px = px;
    image->alpha = f.has_alpha != 0;
    return true;
}

static bool
webp_encode(const Image *image, int quality, ImgResult *res)
{
    uint8_t    *out = NULL;
    size_t      n;

    // Chooses RGBA or RGB by the actual pixels, as the PNG encoder does. The RGB call needs
    // tightly packed 3-byte pixels, hence the temporary copy.
    if (image_has_transparency(image))
        n = WebPEncodeRGBA(image->px, image->w, image->h, image->w * 4, (float) quality, &out);
    else
    {
        unsigned char *rgb = (unsigned char *) img_alloc((size_t) image->w * image->h * 3);
        size_t      npx = (size_t) image->w * image->h;

        if (rgb == NULL)
        {
            img_fail(res, 500, "InternalError", "out of memory encoding WebP");
            return false;
        }
        for (size_t i = 0; i < npx; i++)
            memcpy(rgb + i * 3, image->px + i * 4, 3);
        n = WebPEncodeRGB(rgb, image->w, image->h, image->w * 3, (float) quality, &out);
        img_free(rgb);
    }
    if (n == 0)
    {
        WebPFree(out);
        img_fail(res, 500, "InternalError", "could not encode WebP");
        return false;
    }
    // libwebp's output comes from its own allocator and must be released with WebPFree, while
    // img_result_free uses pfree. The bytes are therefore copied into server memory, and the
    // library's buffer is freed on each path.
    res->data = (unsigned char *) img_alloc(n);
    if (res->data == NULL)
    {
        WebPFree(out);
        img_fail(res, 500, "InternalError", "out of memory encoding WebP");
        return false;
    }
    memcpy(res->data, out, n);
    res->len = n;
    WebPFree(out);
    return true;
}
#endif                          /* WIREHALL_HAVE_WEBP */

/* ---- geometry ---- */

static int
iround_pos(double v)
{
    // Rounds halves up, so 2.5 gives 3 and 2.4 gives 2.
    return (int) floor(v + 0.5);
}

// Turns the request into an output size and a source region. The region starts as the whole
// source, and only the cover branch narrows it; sw and sh are the size as displayed, with
// orientation already taken into account.
static void
plan_geometry(const ImgRequest *rq, int sw, int sh, Plan *plan)
{
    double      W = rq->width,
                H = rq->height,
                md = rq->max_dim,
                s;

    plan->rx = 0;
    plan->ry = 0;
    plan->rw = sw;
    plan->rh = sh;
    if (rq->width > 0 && rq->height > 0)
    {
        // Fill takes the requested size exactly, distorting the picture and enlarging it if need
        // be. The other modes do not enlarge.
        if (rq->resize == 2)
        {
            plan->out_w = rq->width;
            plan->out_h = rq->height;
            return;
        }
        if (rq->resize != 1)
        {
            // Cover takes the larger ratio, so both sides are filled and the excess is cut off.
            // For 1000 x 500 into 200 x 200 the ratios are 0.2 and 0.4, so s = 0.4 and the 400 x
            // 200 picture is cut to 200 x 200.
            s = Max(W / sw, H / sh);
            // Without enlargement a small source yields less than the requested box: 100 x 50 into
            // 200 x 200 stays 100 x 50.
            s = Min(s, 1.0);
            plan->out_w = Max(1, iround_pos(Min(W, sw * s)));
            plan->out_h = Max(1, iround_pos(Min(H, sh * s)));
            // Dividing the rounded output size by the scale gives the part of the source that is
            // shown, which is then centred. In the example it is 200 / 0.4 = 500 wide and 500
            // high, starting at x = (1000 - 500) / 2 = 250.
            plan->rw = Min((double) sw, plan->out_w / s);
            plan->rh = Min((double) sh, plan->out_h / s);
            plan->rx = (sw - plan->rw) * 0.5;
            plan->ry = (sh - plan->rh) * 0.5;
            return;
        }
        // Contain takes the smaller ratio so that the whole picture fits: 1000 x 500 into 200 x
        // 200 gives s = 0.2 and an output of 200 x 100.
        s = Min(W / sw, H / sh);
    }
    else if (rq->width > 0)
        s = W / sw;
    else if (rq->height > 0)
        s = H / sh;
    else
        s = 1;
    // Also holds the longer side to max_dim. An 8000 x 4000 source asked for width 6000 with
    // max_dim 4000 has s = 0.75, which drops to 0.5 and gives 4000 x 2000.
    s = Min(Min(s, 1.0), Min(md / sw, md / sh));
    // Very elongated pictures can round to zero on the short side, so at least one pixel is kept.
    plan->out_w = Min(Max(1, iround_pos(sw * s)), rq->max_dim);
    plan->out_h = Min(Max(1, iround_pos(sh * s)), rq->max_dim);
}

// Translates a region chosen on the upright picture into the coordinates of the stored one, W and
// H being the stored size. With 400 x 300 stored and orientation 6, the upright region x 0 to 100,
// y 50 to 150 becomes x 50 to 150, y 200 to 300.
static void
region_to_raw(int o, int W, int H, const Plan *p, double *x, double *y, double *w, double *h)
{
    double      x0 = p->rx,
                x1 = p->rx + p->rw,
                y0 = p->ry,
                y1 = p->ry + p->rh;
    double      ax,
                bx,
                ay,
                by;

    // These mappings must agree with the ones in apply_orientation. If only one of the two is
    // changed, the cropped part and the final rotation no longer match.
    switch (o)
    {
        case 2:
            ax = W - x1, bx = W - x0, ay = y0, by = y1;
            break;
        case 3:
            ax = W - x1, bx = W - x0, ay = H - y1, by = H - y0;
            break;
        case 4:
            ax = x0, bx = x1, ay = H - y1, by = H - y0;
            break;
        case 5:
            ax = y0, bx = y1, ay = x0, by = x1;
            break;
        case 6:
            ax = y0, bx = y1, ay = H - x1, by = H - x0;
            break;
        case 7:
            ax = W - y1, bx = W - y0, ay = H - x1, by = H - x0;
            break;
        case 8:
            ax = W - y1, bx = W - y0, ay = x0, by = x1;
            break;
        default:
            ax = x0, bx = x1, ay = y0, by = y1;
            break;
    }
    *x = Min(ax, bx);
    *y = Min(ay, by);
    *w = fabs(bx - ax);
    *h = fabs(by - ay);
}

// Orientations 5 to 8 swap the axes, so width and height change places between the stored and the
// displayed picture.
static bool
transposed(int o)
{
    return o >= 5 && o <= 8;
}

/* Plan on the display size; target and region in stored orientation. */
static void
plan_raw(const ImgRequest *rq, int raw_w, int raw_h, int o, int *tw, int *th,
         double *x, double *y, double *w, double *h)
{
    Plan        plan;

    if (transposed(o))
        plan_geometry(rq, raw_h, raw_w, &plan);
    else
        plan_geometry(rq, raw_w, raw_h, &plan);
    *tw = transposed(o) ? plan.out_h : plan.out_w;
    *th = transposed(o) ? plan.out_w : plan.out_h;
    region_to_raw(o, raw_w, raw_h, &plan, x, y, w, h);
}

// Finds the strongest reduction (8, 4 or 2) that still leaves the visible region at least as large
// as the target, so the resampler does not have to enlarge. A 4000 x 3000 source for 800 x 600
// fails at 8 with 500 < 800 and passes at 4 with 1000 x 750.
pg_attribute_unused() static int
jpeg_pick_scale(const ImgRequest *rq, int w, int h, int o)
{
    int         tw,
                th;
    double      x,
                y,
                rw,
                rh;

    plan_raw(rq, w, h, o, &tw, &th, &x, &y, &rw, &rh);
    for (int d = 8; d >= 2; d /= 2)
        if (rw / d >= tw && rh / d >= th)
            return d;
    return 1;
}

/* ---- resampling ---- */

static double
lanczos3(double x)
{
    double      px = M_PI * x;

    if (x < 1e-9)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    return 3.0 * sin(px) * sin(px / 3.0) / (px * px);
}

static unsigned char
clamp8(float v)
{
    // Written as a negated comparison so that NaN also ends up as 0. The negative lobes of the
    // filter can push values below 0 or above 255, hence both clamps.
    if (!(v > 0))
        return 0;
    if (v >= 255)
        return 255;
    return (unsigned char) (int) (v + 0.5f);
}

static void
contrib_free(Contrib *c)
{
    img_free(c->start);
    img_free(c->count);
    img_free(c->w);
    c->start = c->count = NULL;
    c->w = NULL;
}

// Builds the weights for mapping the source span from off to off + len onto dstn samples. On
// failure it frees its own arrays and leaves the pointers NULL, so a later contrib_free does no
// harm.
static bool
make_contrib(int srcn, double off, double len, int dstn, Contrib *c)
{
    double      scale = len / dstn;
    // When shrinking, the kernel is widened by the scale so that all source samples contribute;
    // when enlarging, it keeps its natural width. At scale 2 the support is 6 on either side and
    // maxn is 15.
    double      fs = Max(scale, 1.0);
    double      support = 3.0 * fs;
    int         maxn = 2 * (int) ceil(support) + 3;

    c->maxn = maxn;
    c->start = (int *) img_alloc(sizeof(int) * dstn);
    c->count = (int *) img_alloc(sizeof(int) * dstn);
    c->w = (float *) img_alloc(sizeof(float) * (size_t) dstn * maxn);
    if (c->start == NULL || c->count == NULL || c->w == NULL)
    {
        contrib_free(c);
        return false;
    }
    for (int i = 0; i < dstn; i++)
    {
        // Pixel centres lie at half coordinates, in the output and in the source alike. At scale 2
        // with no offset, output sample 10 is centred at 10.5 * 2 = 21 and reads source samples 15
        // to 27.
        double      centre = (i + 0.5) * scale + off;
        int         lo = (int) Max(0.0, floor(centre - support));
        int         hi = (int) Min((double) (srcn - 1), ceil(centre + support));
        float      *wt = c->w + (size_t) i * maxn;
        double      sum = 0;

        // Keeps the run within its maxn slots; a longer one would overwrite the weights of the
        // next destination sample. The ring buffer in resample depends on the same bound.
        if (hi - lo + 1 > maxn)
            hi = lo + maxn - 1;
        // A window lying entirely outside the source falls back to the nearest edge sample, so
        // count is at least 1.
        if (hi < lo)
        {
            int         ic = (int) centre;

            lo = hi = Min(Max(ic, 0), srcn - 1);
        }
        for (int j = lo; j <= hi; j++)
        {
            double      wd = lanczos3(fabs((j + 0.5 - centre) / fs));

            wt[j - lo] = (float) wd;
            sum += wd;
        }
        // Weights that nearly cancel out cannot be normalised, so the sample nearest the centre is
        // taken alone.
        if (fabs(sum) < 1e-9)
        {
            int         nn = Min(Max((int) floor(centre), lo), hi);

            for (int j = lo; j <= hi; j++)
                wt[j - lo] = (j == nn) ? 1.0f : 0.0f;
        }
        else
        {
            // Makes the weights sum to 1, which keeps flat areas at their exact level, also near
            // the borders where part of the kernel is cut off.
            for (int j = lo; j <= hi; j++)
                wt[j - lo] = (float) (wt[j - lo] / sum);
        }
        c->start[i] = lo;
        c->count[i] = hi - lo + 1;
    }
    return true;
}

/*
 * Integer box pre-reduction, in place: alpha-weighted colour means so that
 * transparent pixels lend no colour, alpha a plain mean.
 */
static bool
box_reduce(Image *im, int kx, int ky, ImgResult *res)
{
    int         W = im->w,
                H = im->h;
    // Rounded up, so a narrower last cell covers the remainder: 1003 pixels in cells of 5 give 201
    // columns, the last one 3 wide.
    int         nw = (W + kx - 1) / kx,
                nh = (H + ky - 1) / ky;
    uint64     *acc = (uint64 *) img_alloc(sizeof(uint64) * 4 * (size_t) nw);

    if (acc == NULL)
    {
        img_fail(res, 500, "InternalError", "out of memory");
        return false;
    }
    for (int by = 0; by < nh; by++)
    {
        int         y0 = by * ky,
                    y1 = Min(y0 + ky, H);
        unsigned char *o = im->px + (size_t) by * nw * 4;

        if (by % 32 == 0)
            CHECK_FOR_INTERRUPTS();
        // The whole band is summed before any of it is written, because the output row may overlap
        // the source rows of the same band.
        memset(acc, 0, sizeof(uint64) * 4 * (size_t) nw);
        for (int y = y0; y < y1; y++)
        {
            const unsigned char *s = im->px + (size_t) y * W * 4;

            for (int x = 0; x < W; x++, s += 4)
            {
                uint64     *a = acc + (size_t) (x / kx) * 4;
                uint64      al = s[3];

                a[0] += s[0] * al;
                a[1] += s[1] * al;
                a[2] += s[2] * al;
                a[3] += al;
            }
        }
        /* Output row by ends before the first row of any later band. */
        for (int bx = 0; bx < nw; bx++, o += 4)
        {
            uint64     *a = acc + (size_t) bx * 4;
            // The number of source pixels really in this cell, which is smaller at the right and
            // bottom edges. Dividing by kx * ky there would make the edge too transparent.
            uint64      n = (uint64) (Min((bx + 1) * kx, W) - bx * kx) * (y1 - y0);

            // A fully transparent cell has no colour weight to divide by and becomes transparent
            // black.
            if (a[3] == 0)
            {
                o[0] = o[1] = o[2] = o[3] = 0;
                continue;
            }
            o[0] = (unsigned char) ((a[0] + a[3] / 2) / a[3]);
            o[1] = (unsigned char) ((a[1] + a[3] / 2) / a[3]);
            o[2] = (unsigned char) ((a[2] + a[3] / 2) / a[3]);
            o[3] = (unsigned char) ((a[3] + n / 2) / n);
        }
    }
    img_free(acc);
    im->w = nw;
    im->h = nh;
    return true;
}

// Scales the region x, y, w, h of src to tw by th, horizontally and then vertically. It may shrink
// src in place first, so the caller must not rely on the old pixels or size afterwards; src->px
// itself stays the caller's to free.
static bool
resample(Image *src, double x, double y, double w, double h, int tw, int th, Image *out,
         ImgResult *res)
{
    double      rxr = w / tw,
                ryr = h / th;
    // Large reductions are first done by cheap box averaging that leaves a factor of at least 2
    // for the Lanczos filter. A ratio of 10 gives cells of 5 and a remaining ratio of 2; a ratio
    // of 9 gives 4 and 2.25.
    int         kx = rxr >= 4 ? (int) (rxr * 0.5) : 1;
    int         ky = ryr >= 4 ? (int) (ryr * 0.5) : 1;
    Contrib     ch = {0},
                cv = {0};
    float      *row = NULL,
               *ring = NULL;
    int        *tags = NULL;
    unsigned char *opx = NULL;
    int         xmin,
                xmax;
    bool        ok = false;

    if (kx > 1 || ky > 1)
    {
        if (!box_reduce(src, kx, ky, res))
            return false;
        // The region moves into the reduced picture's coordinates. The extent is limited because
        // the last cell may be partial.
        x /= kx;
        w = Min(w / kx, src->w - x);
        y /= ky;
        h = Min(h / ky, src->h - y);
    }

    opx = (unsigned char *) img_alloc((size_t) tw * th * 4);
    row = (float *) img_alloc(sizeof(float) * 4 * (size_t) src->w);
    if (opx == NULL || row == NULL ||
        !make_contrib(src->w, x, w, tw, &ch) ||
        !make_contrib(src->h, y, h, th, &cv))
        goto done;
    // Holds horizontally scaled rows as floats, just enough for one vertical window, so memory
    // grows with the output width and not with the source height.
    ring = (float *) img_alloc(sizeof(float) * 4 * (size_t) tw * cv.maxn);
    tags = (int *) img_alloc(sizeof(int) * cv.maxn);
    if (ring == NULL || tags == NULL)
        goto done;
    // Row numbers are not negative, so -1 marks an empty slot.
    for (int i = 0; i < cv.maxn; i++)
        tags[i] = -1;

    // Only the columns that some output pixel reads are premultiplied below, which saves work when
    // a narrow part of a wide source is shown.
    xmin = src->w;
    xmax = 0;
    for (int k = 0; k < tw; k++)
    {
        xmin = Min(xmin, ch.start[k]);
        xmax = Max(xmax, ch.start[k] + ch.count[k]);
    }

    for (int i = 0; i < th; i++)
    {
        unsigned char *o = opx + (size_t) i * tw * 4;

        if (i % 16 == 0)
            CHECK_FOR_INTERRUPTS();
        for (int j = cv.start[i]; j < cv.start[i] + cv.count[i]; j++)
        {
            // A window covers at most maxn consecutive rows, so no two rows of one window share a
            // slot.
            int         slot = j % cv.maxn;
            float      *dst = ring + (size_t) slot * tw * 4;
            const unsigned char *s = src->px + (size_t) j * src->w * 4;

            // Successive windows overlap, and rows already in the ring are reused. At ratio 2 an
            // inner window of 13 rows shares 11 with the one before, so just 2 rows are computed
            // anew.
            if (tags[slot] == j)
                continue;
            for (int xx = xmin; xx < xmax; xx++)
            {
                float       a = (float) s[xx * 4 + 3];
                float      *r = row + (size_t) xx * 4;

                // Multiplies the colour by alpha / 255 so that transparent pixels do not bleed
                // into their neighbours: 200 at alpha 128 is carried as about 100.4.
                r[0] = (float) s[xx * 4] * a * 0.003921569f;
                r[1] = (float) s[xx * 4 + 1] * a * 0.003921569f;
                r[2] = (float) s[xx * 4 + 2] * a * 0.003921569f;
                r[3] = a;
            }
            for (int k = 0; k < tw; k++)
            {
                const float *wt = ch.w + (size_t) k * ch.maxn;
                const float *r = row + (size_t) ch.start[k] * 4;
                float       sr = 0,
                            sg = 0,
                            sb = 0,
                            sa = 0;

                for (int t = 0; t < ch.count[k]; t++, r += 4)
                {
                    sr += wt[t] * r[0];
                    sg += wt[t] * r[1];
                    sb += wt[t] * r[2];
                    sa += wt[t] * r[3];
                }
                dst[k * 4] = sr;
                dst[k * 4 + 1] = sg;
                dst[k * 4 + 2] = sb;
                dst[k * 4 + 3] = sa;
            }
            tags[slot] = j;
        }
        for (int k = 0; k < tw; k++, o += 4)
        {
            const float *wt = cv.w + (size_t) i * cv.maxn;
            float       sr = 0,
                        sg = 0,
                        sb = 0,
                        sa = 0;

            for (int t = 0; t < cv.count[i]; t++)
            {
                const float *p = ring + ((size_t) ((cv.start[i] + t) % cv.maxn) * tw + k) * 4;

                sr += wt[t] * p[0];
                sg += wt[t] * p[1];
                sb += wt[t] * p[2];
                sa += wt[t] * p[3];
            }
            // An alpha that would round to 0 gives transparent black. This also keeps the division
            // below away from zero and from negative sums caused by the filter's lobes.
            if (sa < 0.5f)
            {
                o[0] = o[1] = o[2] = o[3] = 0;
                continue;
            }
            {
                // Undoes the premultiplication: with alpha 128 the factor is about 1.99, which
                // brings 100.4 back to 200.
                float       f = 255.0f / sa;

                o[0] = clamp8(sr * f);
                o[1] = clamp8(sg * f);
                o[2] = clamp8(sb * f);
                o[3] = clamp8(sa);
            }
        }
    }
    out->w = tw;
    out->h = th;
    out->px = opx;
    out->alpha = src->alpha;
    // Ownership has passed to out; clearing the local keeps the shared cleanup from freeing the
    // result.
    opx = NULL;
    ok = true;

done:
    // Success and failure both pass here. The structs and pointers start out empty, so whatever
    // was not allocated is skipped.
    contrib_free(&ch);
    contrib_free(&cv);
    img_free(row);
    img_free(ring);
    img_free(tags);
    img_free(opx);
    if (!ok)
        img_fail(res, 500, "InternalError", "out of memory resampling");
    return ok;
}

// Copies a rectangle without filtering. The rectangle must lie inside the source; img_transform
// checks that before calling.
static bool
crop(const Image *src, int x, int y, int tw, int th, Image *out, ImgResult *res)
{
    out->px = (unsigned char *) img_alloc((size_t) tw * th * 4);
    if (out->px == NULL)
    {
        img_fail(res, 500, "InternalError", "out of memory");
        return false;
    }
    for (int r = 0; r < th; r++)
        memcpy(out->px + (size_t) r * tw * 4,
               src->px + ((size_t) (y + r) * src->w + x) * 4, (size_t) tw * 4);
    out->w = tw;
    out->h = th;
    out->alpha = src->alpha;
    return true;
}

static bool
apply_orientation(const Image *src, int o, Image *out, ImgResult *res)
{
    int         W = src->w,
                H = src->h;
    int         nw = transposed(o) ? H : W,
                nh = transposed(o) ? W : H;

    out->px = (unsigned char *) img_alloc((size_t) nw * nh * 4);
    if (out->px == NULL)
    {
        img_fail(res, 500, "InternalError", "out of memory");
        return false;
    }
    for (int y = 0; y < nh; y++)
    {
        for (int x = 0; x < nw; x++)
        {
            int         ox,
                        oy;

            // Works backwards: for each output pixel it finds the stored pixel that belongs there.
            // With 400 x 300 stored and orientation 6 the output is 300 x 400, its top left pixel
            // comes from (0, 299) and its top right from (0, 0).
            switch (o)
            {
                case 2:
                    ox = W - 1 - x, oy = y;
                    break;
                case 3:
                    ox = W - 1 - x, oy = H - 1 - y;
                    break;
                case 4:
                    ox = x, oy = H - 1 - y;
                    break;
                case 5:
                    ox = y, oy = x;
                    break;
                case 6:
                    ox = y, oy = H - 1 - x;
                    break;
                case 7:
                    ox = W - 1 - y, oy = H - 1 - x;
                    break;
                case 8:
                    ox = W - 1 - y, oy = x;
                    break;
                default:
                    ox = x, oy = y;
                    break;
            }
            memcpy(out->px + ((size_t) y * nw + x) * 4,
                   src->px + ((size_t) oy * W + ox) * 4, 4);
        }
    }
    out->w = nw;
    out->h = nh;
    out->alpha = src->alpha;
    return true;
}

/* ---- the transformation ---- */

#ifdef WIREHALL_HAVE_JPEG
/* The scale chooser also learns the stored size, which the plan needs. */
typedef struct JpegScaleArg
{
    const ImgRequest *rq;
    int         raw_w;
    int         raw_h;
} JpegScaleArg;

// Runs during header processing and records the full stored size, which can no longer be read from
// the image once libjpeg has scaled it down.
static int
jpeg_scale_cb(void *arg, int width, int height, int orientation)
{
    JpegScaleArg *a = (JpegScaleArg *) arg;

    a->raw_w = width;
    a->raw_h = height;
    return jpeg_pick_scale(a->rq, width, height, orientation);
}
#endif

// On success im owns its pixels, and raw_w and raw_h give the stored size, which for a scaled JPEG
// is larger than im. On failure res is filled in and im holds no pixels.
static bool
decode_any(int fmt, const unsigned char *src, size_t len, const ImgRequest *rq, Image *im,
           int *raw_w, int *raw_h, int *orientation, ImgResult *res)
{
    *orientation = 1;
    switch (fmt)
    {
#ifdef WIREHALL_HAVE_JPEG
        case IMG_FMT_JPEG:
            {
                // The record comes uninitialised; jpeg_decode clears it before use. It can be
                // freed right afterwards, because the pixels have either moved to im or been
                // released.
                JpegCodec  *c = (JpegCodec *) img_alloc(sizeof(JpegCodec));
                JpegScaleArg arg = {rq, 0, 0};
                bool        ok;

                if (c == NULL)
                {
                    img_fail(res, 500, "InternalError", "out of memory");
                    return false;
                }
                ok = jpeg_decode(c, src, len, rq, jpeg_scale_cb, &arg, im, res, orientation);
                img_free(c);
                *raw_w = arg.raw_w;
                *raw_h = arg.raw_h;
                return ok;
            }
#endif
#ifdef WIREHALL_HAVE_PNG
        case IMG_FMT_PNG:
            {
                PngCodec   *c = (PngCodec *) img_alloc(sizeof(PngCodec));
                bool        ok;

                if (c == NULL)
                {
                    img_fail(res, 500, "InternalError", "out of memory");
                    return false;
                }
                ok = png_decode(c, src, len, rq, im, res);
                img_free(c);
                *raw_w = im->w;
                *raw_h = im->h;
                return ok;
            }
#endif
#ifdef WIREHALL_HAVE_WEBP
        case IMG_FMT_WEBP:
            if (!webp_decode(src, len, rq, im, res))
                return false;
            *raw_w = im->w;
            *raw_h = im->h;
            return true;
#endif
        default:
            (void) src, (void) len, (void) rq, (void) im, (void) raw_w, (void) raw_h;
            img_fail(res, 415, "UnsupportedImageFormat",
                     "%s images cannot be read by this server (built without the codec library)",
                     img_format_name(fmt));
            return false;
    }
}

static bool
encode_any(int fmt, const Image *im, int quality, ImgResult *res)
{
    switch (fmt)
    {
#ifdef WIREHALL_HAVE_JPEG
        case IMG_FMT_JPEG:
            {
                JpegCodec  *c = (JpegCodec *) img_alloc(sizeof(JpegCodec));
                bool        ok;

                if (c == NULL)
                {
                    img_fail(res, 500, "InternalError", "out of memory");
                    return false;
                }
                ok = jpeg_encode(c, im, quality, res);
                img_free(c);
                return ok;
            }
#endif
#ifdef WIREHALL_HAVE_PNG
        case IMG_FMT_PNG:
            {
                PngCodec   *c = (PngCodec *) img_alloc(sizeof(PngCodec));
                bool        ok;

                if (c == NULL)
                {
                    img_fail(res, 500, "InternalError", "out of memory");
                    return false;
                }
                ok = png_encode(c, im, res);
                img_free(c);
                return ok;
            }
#endif
#ifdef WIREHALL_HAVE_WEBP
        case IMG_FMT_WEBP:
            return webp_encode(im, quality, res);
#endif
        default:
            (void) im;
            (void) quality;
            img_fail(res, 415, "UnsupportedImageFormat",
                     "%s output is not supported by this server (built without the codec library)",
                     img_format_name(fmt));
            return false;
    }
}

static bool
near_int(double v)
{
    // Tolerates the tiny errors that dividing and multiplying by the scale leave in coordinates
    // which are whole numbers in exact arithmetic.
    return fabs(v - iround_pos(v)) < 1e-6;
}

// Runs the steps in order: detect, check the output format, decode, plan, crop or resample,
// orient, encode. The current pixels are always in im; a step writes its result to tmp, and im is
// freed and replaced only after that step succeeded.
extern "C" void
img_transform(const unsigned char *src, size_t len, const ImgRequest *rq, ImgResult *res)
{
    Image       im = {0},
                tmp = {0};
    int         sfmt,
                ofmt,
                raw_w = 0,
                raw_h = 0,
                o = 1,
                tw,
                th;
    double      x,
                y,
                w,
                h;

    memset(res, 0, sizeof(*res));
    res->status = 200;
    sfmt = img_sniff(src, len);
    res->src_format = sfmt;

    switch (sfmt)
    {
        case IMG_FMT_AVIF:
        case IMG_FMT_HEIF:
        case IMG_FMT_JXL:
            img_fail(res, 415, "UnsupportedImageFormat",
                     "%s images are not supported (only royalty-free formats: JPEG, PNG, WebP)",
                     img_format_name(sfmt));
            return;
        case IMG_FMT_GIF:
        case IMG_FMT_BMP:
        case IMG_FMT_TIFF:
        case IMG_FMT_SVG:
            img_fail(res, 415, "UnsupportedImageFormat",
                     "%s images cannot be transformed (supported: JPEG, PNG, WebP)",
                     img_format_name(sfmt));
            return;
        case IMG_FMT_UNKNOWN:
            img_fail(res, 415, "UnsupportedImageFormat",
                     "the object is not a supported image (JPEG, PNG or WebP)");
            return;
        default:
            break;
    }
    // An out_format of 0 keeps the format of the source. The range check relies on JPEG, PNG and
    // WebP having consecutive values.
    ofmt = rq->out_format != 0 ? rq->out_format : sfmt;
    if (ofmt < IMG_FMT_JPEG || ofmt > IMG_FMT_WEBP || !img_format_available(ofmt))
    {
        img_fail(res, 415, "UnsupportedImageFormat",
                 "%s output is not supported by this server (built without the codec library)",
                 img_format_name(ofmt));
        return;
    }

    // A failed decode has already released its pixels, so nothing is left to free here.
    if (!decode_any(sfmt, src, len, rq, &im, &raw_w, &raw_h, &o, res))
        return;

    // Planned from the stored size, not from the decoded one, so the output size does not depend
    // on how far libjpeg reduced the picture.
    plan_raw(rq, raw_w, raw_h, o, &tw, &th, &x, &y, &w, &h);
    // Converts the region to the reduced JPEG's coordinates. The factor uses real sizes because
    // libjpeg rounds up: 4001 pixels at 1/8 become 501, so fx is 501 / 4001 and not 0.125.
    if (im.w != raw_w || im.h != raw_h)
    {
        double      fx = (double) im.w / raw_w,
                    fy = (double) im.h / raw_h;

        x *= fx;
        w *= fx;
        y *= fy;
        h *= fy;
    }
    // Floating-point steps can leave the region slightly outside the picture, so it is trimmed to
    // the pixels that exist.
    if (x < 0)
        x = 0;
    w = Min(w, im.w - x);
    if (y < 0)
        y = 0;
    h = Min(h, im.h - y);

    // When the region already has the target size and starts on whole pixels, filtering would only
    // cost time and sharpness. Such pictures are cropped, or left as they are if the region is the
    // entire image.
    if (fabs(w - tw) < 1e-6 && fabs(h - th) < 1e-6 && near_int(x) && near_int(y) &&
        iround_pos(x) + tw <= im.w && iround_pos(y) + th <= im.h)
    {
        int         ix = iround_pos(x),
                    iy = iround_pos(y);

        if (!(tw == im.w && th == im.h && ix == 0 && iy == 0))
        {
            if (!crop(&im, ix, iy, tw, th, &tmp, res))
                goto fail;
            img_free(im.px);
            im = tmp;
        }
    }
    else
    {
        if (!resample(&im, x, y, w, h, tw, th, &tmp, res))
            goto fail;
        img_free(im.px);
        im = tmp;
    }

    // Turning comes after scaling, so fewer pixels are moved in the usual case of shrinking.
    // Orientation 1 needs no work.
    if (o >= 2 && o <= 8)
    {
        if (!apply_orientation(&im, o, &tmp, res))
            goto fail;
        img_free(im.px);
        im = tmp;
    }

    if (!encode_any(ofmt, &im, rq->quality, res))
        goto fail;
    img_free(im.px);
    res->status = 200;
    res->code = NULL;
    res->format = ofmt;
    // Taken after the orientation step, so these are the dimensions as displayed.
    res->width = im.w;
    res->height = im.h;
    return;

fail:
    // im holds the only live pixel buffer at this point, since a step that fails leaves no
    // allocation in tmp. The step has already written its error into res.
    img_free(im.px);
}
