/*
 * restapi_image.cpp: image transformation on storage downloads. The option
 * record and its three textual forms, the choice of output format from the
 * client's Accept header, rendering through the codec and a per-process
 * cache of rendered results with least-recently-used eviction.
 *
 * It must never hold more than wirehall.storage_image_cache_size of results,
 * never answer one object version with another's result, and never raise
 * for a bad image: codec failures come back as a status in the result.
 */
#include "restapi_image.h"

extern "C" {
#include "lib/ilist.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/numeric.h"
}

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// Turns option strings into a checked record, then serves a transformed image from memory or
// renders it. Query values, jsonb and canonical text all end in restapi_image_parse, so the limits
// are enforced in one place. A caller tries restapi_image_lookup first and calls
// restapi_image_render on a miss; a successful render is stored for the next lookup. Neither of
// them checks restapi_image_unavailable or the source size limit, so the caller must. The cache is
// plain process memory without a lock, and its key takes the object's identity wholly from
// object_key, which therefore has to differ between versions of an object.
constexpr int kMaxSide = 3000;

// The index is the value kept in RestApiImageTransform.resize, so the order is fixed.
const char *const resize_names[] = {"cover", "contain", "fill"};
const char *const format_names[] = {"", "origin", "webp", "jpeg", "png"};
// The order matches vals[0] to vals[4] in both parsers, which pass them by position to
// restapi_image_parse.
const char *const option_keys[] = {"width", "height", "resize", "quality", "format"};

// These initial values repeat the defaults in restapi_image_define_gucs; change both together.
bool        image_enabled = true;
int         image_max_megapixels = 25;
int         image_max_source_kb = 25600;
int         image_cache_kb = 16384;

// The entry, its key and its data are three allocations in cache_cxt that are freed together;
// content_type is borrowed and must be a static string.
struct CacheEntry
{
    dlist_node  node;
    char       *key;
    unsigned char *data;
    size_t      len;
    const char *content_type;
    // Kept so that eviction subtracts exactly what cache_store added to cache_bytes.
    size_t      cost;
};

/* PostgreSQL's dlist_container carries a C-only type check */
CacheEntry *
entry_of(dlist_node *n)
{
    return reinterpret_cast<CacheEntry *>(reinterpret_cast<char *>(n) - offsetof(CacheEntry, node));
}

MemoryContext cache_cxt = NULL;
// The head is the most recently used entry and the tail is the next to be evicted.
dlist_head  cache_lru = DLIST_STATIC_INIT(cache_lru);
size_t      cache_bytes = 0;

// Accepts plain decimal digits only, without sign, blank or fraction, and writes *out only on
// success. Leading zeros pass: "0800" gives 800.
bool
img_parse_int(const char *s, int lo, int hi, int *out)
{
    size_t      n = strlen(s);
    int         v = 0;

    // Nine digits reach at most 999999999, which fits an int, so the sum below cannot overflow.
    if (n == 0 || n > 9)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

int
option_index(const char *key, size_t len)
{
    // Lengths are compared first because key is not NUL-terminated; this also keeps "widths" from
    // matching "width".
    for (int i = 0; i < 5; i++)
        if (strlen(option_keys[i]) == len && strncmp(option_keys[i], key, len) == 0)
            return i;
    return -1;
}

bool
accepts_webp(const char *accept)
{
    static const char kWebp[] = "image/webp";
    const char *p = accept;

    if (accept == NULL)
        return false;
    while ((p = strstr(p, kWebp)) != NULL)
    {
        const char *after = p + sizeof(kWebp) - 1;
        // A match must start the header or follow a blank or comma; testing p == accept first
        // avoids reading before the string.
        bool        placed = p == accept || p[-1] == ' ' || p[-1] == '\t' || p[-1] == ',';

        if (placed)
        {
            if (*after == '\0' || *after == ',')
                return true;
            bool        refused = false;
            const char *q = after;

            while (*q != '\0' && *q != ',')
            {
                if (*q == ';')
                {
                    q++;
                    while (*q == ' ' || *q == '\t')
                        q++;
                    if ((*q == 'q' || *q == 'Q') && q[1] == '=')
                    {
                        char       *end;
                        double      v = strtod(q + 2, &end);

                        // If strtod read no number, end is still q + 2 and the entry is not
                        // treated as refused.
                        if (end != q + 2 && v <= 0)
                            refused = true;
                    }
                    // Skips the q++ below: q may already stand on a comma, another semicolon or
                    // the end, which the loop has to see.
                    continue;
                }
                q++;
            }
            if (!refused)
                return true;
        }
        p = after;
    }
    return false;
}

// Maps option codes to codec codes, which are numbered differently: webp is 2 in the options but 3
// as IMG_FMT_WEBP. IMG_FMT_UNKNOWN asks the codec to keep the source's format. An explicit choice
// ignores the Accept header.
int
output_format(const RestApiImageTransform *t, bool webp_ok)
{
    switch (t->format)
    {
        case 2:
            return IMG_FMT_WEBP;
        case 3:
            return IMG_FMT_JPEG;
        case 4:
            return IMG_FMT_PNG;
        case 1:
            return IMG_FMT_UNKNOWN;
        default:
            return (webp_ok && img_format_available(IMG_FMT_WEBP)) ? IMG_FMT_WEBP : IMG_FMT_UNKNOWN;
    }
}

size_t
cache_limit(void)
{
    return (size_t) image_cache_kb * 1024;
}

// Frees entries from the tail until the total is within limit; a limit of 0 empties the cache.
void
cache_evict(size_t limit)
{
    while (cache_bytes > limit && !dlist_is_empty(&cache_lru))
    {
        CacheEntry *e = entry_of(dlist_tail_node(&cache_lru));

        dlist_delete(&e->node);
        cache_bytes -= e->cost;
        pfree(e->key);
        pfree(e->data);
        pfree(e);
    }
}

// The canonical text gives equal options equal keys, for example
// "<object_key>|width=200&resize=cover|w". The last letter separates clients that accept WebP,
// since the same options can yield another format for them.
char *
cache_key(const char *object_key, const RestApiImageTransform *t, bool webp_ok)
{
    return psprintf("%s|%s|%c", object_key, restapi_image_canonical(t), webp_ok ? 'w' : '-');
}

// Doesn't look for an existing entry with the same key; it relies on the lookup that missed before
// the render.
void
cache_store(const char *object_key, const RestApiImageTransform *t, bool webp_ok,
            const RestApiImageResult *r)
{
    if (image_cache_kb <= 0)
        return;
    char       *key = cache_key(object_key, t, webp_ok);
    size_t      cost = strlen(key) + r->len + 120;

    // One result may use a quarter of the cache at most: 4194304 bytes at the default 16384 kB.
    // This also keeps the subtraction below from wrapping around, as size_t is unsigned.
    if (cost > cache_limit() / 4)
        return;
    // Created on first use under TopMemoryContext, so that entries outlive the request that
    // rendered them.
    if (cache_cxt == NULL)
        cache_cxt = AllocSetContextCreate(TopMemoryContext, "wirehall image cache",
                                          0, 8 * 1024, 8 * 1024 * 1024);
    // Makes room before adding, so cache_bytes plus cost stays within the limit.
    cache_evict(cache_limit() - cost);

    CacheEntry *e = (CacheEntry *) MemoryContextAllocZero(cache_cxt, sizeof(CacheEntry));

    e->key = MemoryContextStrdup(cache_cxt, key);
    e->data = (unsigned char *) MemoryContextAlloc(cache_cxt, r->len > 0 ? r->len : 1);
    memcpy(e->data, r->data, r->len);
    e->len = r->len;
    e->content_type = r->content_type;
    e->cost = cost;
    // Linked and counted only once complete, so an allocation error above leaves the list and
    // cache_bytes in agreement.
    dlist_push_head(&cache_lru, &e->node);
    cache_bytes += cost;
}

} // namespace

extern "C" {

void
restapi_image_define_gucs(void)
{
    DefineCustomBoolVariable("wirehall.storage_image_transformation",
                             "Enable Storage API image transformations (render/image, transform options).",
                             "Only JPEG, PNG and WebP are read and written.",
                             &image_enabled, true, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.storage_image_max_megapixels",
                            "Largest source image (width x height, in megapixels) that is transformed.",
                            "Checked from the image header before decoding; the decoded image takes "
                            "4 bytes per pixel of memory.",
                            &image_max_megapixels, 25, 1, 110, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.storage_image_max_source_size",
                            "Largest stored object that is transformed.", NULL,
                            &image_max_source_kb, 25600, 1, 102400, PGC_SIGHUP, GUC_UNIT_KB,
                            NULL, NULL, NULL);
    // Can change on a reload; a smaller value takes effect at the next lookup or store, which
    // evicts down to it.
    DefineCustomIntVariable("wirehall.storage_image_cache_size",
                            "Memory for cached image transformation results; 0 disables the cache.",
                            NULL, &image_cache_kb, 16384, 0, 1048576, PGC_SIGHUP, GUC_UNIT_KB,
                            NULL, NULL, NULL);
}

// Returns NULL on success, else a message for the client. After an error the record may be partly
// filled and must not be used. A NULL argument leaves its field at 0, and an explicit width of "0"
// is rejected, so 0 keeps meaning not given.
const char *
restapi_image_parse(RestApiImageTransform *t, const char *width, const char *height,
                    const char *resize, const char *quality, const char *format)
{
    memset(t, 0, sizeof(*t));
    if (width != NULL && !img_parse_int(width, 1, kMaxSide, &t->width))
        return psprintf("width must be an integer from 1 to %d", kMaxSide);
    if (height != NULL && !img_parse_int(height, 1, kMaxSide, &t->height))
        return psprintf("height must be an integer from 1 to %d", kMaxSide);
    if (quality != NULL && !img_parse_int(quality, 20, 100, &t->quality))
        return "quality must be an integer from 20 to 100";
    if (resize != NULL)
    {
        int         i;

        for (i = 0; i < 3; i++)
            if (strcmp(resize, resize_names[i]) == 0)
                break;
        if (i == 3)
            return "resize must be cover, contain or fill";
        t->resize = i;
    }
    if (format != NULL)
    {
        // "jpeg" and "jpg" both become 3, so they also share one canonical text and cache entry.
        if (strcmp(format, "origin") == 0)
            t->format = 1;
        else if (strcmp(format, "webp") == 0)
            t->format = 2;
        else if (strcmp(format, "jpeg") == 0 || strcmp(format, "jpg") == 0)
            t->format = 3;
        else if (strcmp(format, "png") == 0)
            t->format = 4;
        else if (strcasecmp(format, "avif") == 0 || strcasecmp(format, "heic") == 0 ||
                 strcasecmp(format, "heif") == 0 || strcasecmp(format, "jxl") == 0)
            return "this server writes only royalty-free image formats: format must be origin, "
                   "webp, jpeg or png";
        else
            return "format must be origin (or webp, jpeg, png)";
    }
    return NULL;
}

// Converts each member to text and leaves range checks to restapi_image_parse: the number 200
// becomes "200", while 200.5 becomes "200.5" and fails there. A null member counts as not given,
// and an empty object is valid.
const char *
restapi_image_parse_jsonb(RestApiImageTransform *t, const JsonbValue *jb)
{
    const char *vals[5] = {NULL, NULL, NULL, NULL, NULL};

    if (jb == NULL || jb->type != jbvBinary || !JsonContainerIsObject(jb->val.binary.data))
        return "transform must be an object";

    JsonbIterator *it = JsonbIteratorInit(jb->val.binary.data);
    JsonbValue  v;
    JsonbIteratorToken tok;
    int         idx = -1;
    char       *key = NULL;

    // With skipNested true, a nested object or array arrives as a single value of type jbvBinary
    // and ends in the invalid value branch. Each key comes before its value, so idx and key are
    // set by then.
    while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
    {
        if (tok == WJB_KEY)
        {
            key = pnstrdup(v.val.string.val, v.val.string.len);
            idx = option_index(v.val.string.val, v.val.string.len);
            if (idx < 0)
                return psprintf("unknown transform option \"%s\"", key);
        }
        else if (tok == WJB_VALUE)
        {
            if (v.type == jbvNumeric)
                vals[idx] = DatumGetCString(DirectFunctionCall1(numeric_out,
                                                                NumericGetDatum(v.val.numeric)));
            else if (v.type == jbvString)
                vals[idx] = pnstrdup(v.val.string.val, v.val.string.len);
            else if (v.type == jbvNull)
                vals[idx] = NULL;
            else
                return psprintf("transform option \"%s\" has an invalid value", key);
        }
    }
    return restapi_image_parse(t, vals[0], vals[1], vals[2], vals[3], vals[4]);
}

// Writes the options in a fixed order and leaves out those not given, except resize. Width 200
// with format 2 gives "width=200&resize=cover&format=webp", which restapi_image_parse_canonical
// reads back to the same record.
char *
restapi_image_canonical(const RestApiImageTransform *t)
{
    StringInfoData s;

    initStringInfo(&s);
    if (t->width > 0)
        appendStringInfo(&s, "width=%d&", t->width);
    if (t->height > 0)
        appendStringInfo(&s, "height=%d&", t->height);
    appendStringInfo(&s, "resize=%s", resize_names[t->resize >= 0 && t->resize < 3 ? t->resize : 0]);
    if (t->quality > 0)
        appendStringInfo(&s, "&quality=%d", t->quality);
    if (t->format > 0 && t->format < 5)
        appendStringInfo(&s, "&format=%s", format_names[t->format]);
    return s.data;
}

// No URL decoding takes place. An empty string gives the defaults, and a repeated key keeps its
// last value.
const char *
restapi_image_parse_canonical(RestApiImageTransform *t, const char *s)
{
    const char *vals[5] = {NULL, NULL, NULL, NULL, NULL};
    const char *p = s;

    while (*p != '\0')
    {
        const char *amp = strchr(p, '&');
        size_t      n = amp ? (size_t) (amp - p) : strlen(p);
        const char *eq = (const char *) memchr(p, '=', n);
        int         idx = eq ? option_index(p, (size_t) (eq - p)) : -1;

        if (idx < 0)
            return "invalid transformation";
        // For "width=200&resize=fill", n is 9 and the equals sign is at offset 5, so 9 - 6 = 3
        // characters are copied: "200".
        vals[idx] = pnstrdup(eq + 1, n - (size_t) (eq + 1 - p));
        if (amp == NULL)
            break;
        p = amp + 1;
    }
    return restapi_image_parse(t, vals[0], vals[1], vals[2], vals[3], vals[4]);
}

// NULL means usable. One codec out of three is enough, so a particular format may still be
// missing.
const char *
restapi_image_unavailable(void)
{
    if (!img_format_available(IMG_FMT_JPEG) && !img_format_available(IMG_FMT_PNG) &&
        !img_format_available(IMG_FMT_WEBP))
        return "Image transformations are not available: this server was built without "
               "libjpeg, libpng and libwebp";
    if (!image_enabled)
        return "Image transformations are disabled (wirehall.storage_image_transformation)";
    return NULL;
}

int64
restapi_image_max_source_bytes(void)
{
    return (int64) image_max_source_kb * 1024;
}

bool
restapi_image_lookup(const char *object_key, const RestApiImageTransform *t, const char *accept,
                     RestApiImageResult *result)
{
    memset(result, 0, sizeof(*result));
    // Runs before the test for a disabled cache, so setting the size to 0 also frees what was
    // stored earlier.
    cache_evict(cache_limit());
    if (image_cache_kb <= 0 || dlist_is_empty(&cache_lru))
        return false;

    char       *key = cache_key(object_key, t, accepts_webp(accept));
    for (dlist_node *n = cache_lru.head.next; n != &cache_lru.head; n = n->next)
    {
        CacheEntry *e = entry_of(n);

        if (strcmp(e->key, key) != 0)
            continue;
        if (dlist_head_node(&cache_lru) != &e->node)
            dlist_move_head(&cache_lru, &e->node);
        result->status = 200;
        // The caller gets its own copy in the current memory context, which a later eviction
        // cannot free.
        result->data = (unsigned char *) palloc(e->len > 0 ? e->len : 1);
        memcpy(result->data, e->data, e->len);
        result->len = e->len;
        result->content_type = e->content_type;
        return true;
    }
    return false;
}

// Reports the outcome in result->status; on failure data stays NULL and nothing is cached, so the
// next request tries again.
void
restapi_image_render(const char *object_key, const unsigned char *src, size_t len,
                     const RestApiImageTransform *t, const char *accept, RestApiImageResult *result)
{
    bool        webp_ok = accepts_webp(accept);
    ImgRequest  rq;
    ImgResult   res;

    memset(result, 0, sizeof(*result));
    memset(&rq, 0, sizeof(rq));
    rq.width = t->width;
    rq.height = t->height;
    rq.resize = t->resize;
    rq.quality = t->quality > 0 ? t->quality : 80;
    rq.out_format = output_format(t, webp_ok);
    rq.max_dim = kMaxSide;
    // A setting of 25 allows 25000000 source pixels.
    rq.max_pixels = (int64) image_max_megapixels * 1000000;

    memset(&res, 0, sizeof(res));
    img_transform(src, len, &rq, &res);
    if (res.status != 200)
    {
        result->status = res.status;
        result->code = res.code;
        // The message is an array inside the local res, so it must be copied before returning.
        result->message = pstrdup(res.message);
        img_result_free(&res);
        return;
    }
    result->status = 200;
    // The buffer passes from res to result without a copy, so res must not be freed on this path.
    result->data = res.data;
    result->len = res.len;
    result->content_type = img_format_mime(res.format);
    cache_store(object_key, t, webp_ok, result);
}

} // extern "C"
