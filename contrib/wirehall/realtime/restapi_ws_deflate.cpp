/*
 * restapi_ws_deflate.cpp: the permessage-deflate extension (RFC 7692) of
 * the realtime WebSocket server: choosing the answer to a client's offers,
 * inflating compressed client messages and deflating server messages.
 *
 * The server always demands no context takeover in both directions, so
 * every message stands alone. That is what lets the whole worker share one
 * inflate stream and one deflate stream per window size, and lets one
 * compressed broadcast serve every connection with the same window. It is
 * also why an inflated message can be bounded before it is produced: the
 * output never grows beyond the message limit plus one byte, so a small
 * compressed message cannot inflate without bound.
 *
 * Not reentrant: the streams, the result buffer and its cache belong to
 * the single-threaded gateway worker. zlib allocates from TopMemoryContext
 * without raising, so a failed allocation is a zlib error and never a jump
 * out of the middle of a stream.
 */
#include "restapi_ws.h"

#include <cstring>

#include <zlib.h>

extern "C" {
#include "utils/memutils.h"
}

namespace {

constexpr int kWordMax = 64;
constexpr size_t kCacheSize = 262144;
constexpr size_t kOutKeepMax = 4194304;
constexpr size_t kDeflateMaxIn = 1073741823;
constexpr uint8 kTail[4] = {0x00, 0x00, 0xFF, 0xFF};

const char kAnswer[] =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

typedef struct PmdOffer
{
    bool        bad;
    bool        snct;
    bool        cnct;
    bool        smwb_set;
    bool        cmwb_set;
    int         smwb;
} PmdOffer;

z_stream    inflate_zs;
bool        inflate_ready = false;
z_stream    deflate_zs[16];
bool        deflate_ready[16];

char       *deflate_out = NULL;    /* the last deflation's result */
size_t      deflate_out_cap = 0;
size_t      deflate_out_len = 0;

char       *cache_in = NULL;       /* the last input that was compressed */
size_t      cache_len = 0;
int         cache_wbits = 0;
bool        cache_valid = false;

void *
zalloc(void *opaque, uInt items, uInt size)
{
    (void) opaque;
    return MemoryContextAllocExtended(TopMemoryContext, (Size) items * size,
                                      MCXT_ALLOC_NO_OOM);
}

void
zfree(void *opaque, void *ptr)
{
    (void) opaque;
    if (ptr != NULL)
        pfree(ptr);
}

void
stream_prepare(z_stream *zs)
{
    memset(zs, 0, sizeof(*zs));
    zs->zalloc = zalloc;
    zs->zfree = zfree;
}

bool
is_tchar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL);
}

const char *
skip_ows(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

/*
 * Reads a token, or with quoted_ok also a quoted string, into out (room for
 * kWordMax + 1). Returns false for a syntax error: no word at all, a control
 * character in a quoted string, or a missing closing quote.
 */
bool
read_word(const char **pp, char *out, bool quoted_ok, bool *toolong)
{
    const char *p = *pp;
    int         n = 0;

    *toolong = false;
    if (quoted_ok && *p == '"')
    {
        p++;
        for (;;)
        {
            unsigned char c = (unsigned char) *p;

            if (c == '\0')
                return false;
            if (c == '"')
            {
                p++;
                break;
            }
            if (c == '\\')
            {
                p++;
                c = (unsigned char) *p;
                if (c == '\0')
                    return false;
            }
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return false;
            if (n < kWordMax)
                out[n++] = (char) c;
            else
                *toolong = true;
            p++;
        }
    }
    else
    {
        if (!is_tchar((unsigned char) *p))
            return false;
        while (is_tchar((unsigned char) *p))
        {
            if (n < kWordMax)
                out[n++] = *p;
            else
                *toolong = true;
            p++;
        }
    }
    out[n] = '\0';
    *pp = p;
    return true;
}

/* "8" to "15" exactly, as RFC 7692 writes window sizes; else -1. */
int
window_bits(const char *value)
{
    static const char *const names[] = {"8", "9", "10", "11", "12", "13", "14", "15"};

    for (int i = 0; i < 8; i++)
        if (strcmp(value, names[i]) == 0)
            return 8 + i;
    return -1;
}

void
apply_param(PmdOffer *o, const char *name, const char *value, bool toolong)
{
    if (toolong)
        o->bad = true;
    else if (pg_strcasecmp(name, "server_no_context_takeover") == 0)
    {
        if (value != NULL || o->snct)
            o->bad = true;
        o->snct = true;
    }
    else if (pg_strcasecmp(name, "client_no_context_takeover") == 0)
    {
        if (value != NULL || o->cnct)
            o->bad = true;
        o->cnct = true;
    }
    else if (pg_strcasecmp(name, "server_max_window_bits") == 0)
    {
        if (o->smwb_set)
            o->bad = true;
        o->smwb_set = true;
        o->smwb = value != NULL ? window_bits(value) : -1;
        if (o->smwb < 0)
            o->bad = true;
    }
    else if (pg_strcasecmp(name, "client_max_window_bits") == 0)
    {
        if (o->cmwb_set || (value != NULL && window_bits(value) < 0))
            o->bad = true;
        o->cmwb_set = true;
    }
    else
        o->bad = true;
}

} // namespace

char *
ws_pmd_negotiate_value(const char *offers, int *server_wbits)
{
    const char *p = offers;
    int         chosen = 0;
    bool        chosen_smwb = false;

    *server_wbits = 0;
    if (offers == NULL)
        return NULL;

    /*
     * The whole list is read before the answer is given: a syntax error
     * anywhere means the header cannot be trusted, and then nothing is
     * compressed.
     */
    for (;;)
    {
        char        name[kWordMax + 1];
        bool        name_long;
        bool        is_pmd;
        PmdOffer    o;

        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (*p == '\0')
            break;
        if (!read_word(&p, name, false, &name_long))
            return NULL;
        is_pmd = !name_long && pg_strcasecmp(name, "permessage-deflate") == 0;
        memset(&o, 0, sizeof(o));
        p = skip_ows(p);
        while (*p == ';')
        {
            char        pname[kWordMax + 1];
            char        pvalue[kWordMax + 1];
            bool        has_value = false;
            bool        plong;
            bool        vlong = false;

            p = skip_ows(p + 1);
            if (!read_word(&p, pname, false, &plong))
                return NULL;
            p = skip_ows(p);
            if (*p == '=')
            {
                p = skip_ows(p + 1);
                if (!read_word(&p, pvalue, true, &vlong))
                    return NULL;
                has_value = true;
                p = skip_ows(p);
            }
            if (is_pmd)
                apply_param(&o, pname, has_value ? pvalue : NULL, plong || vlong);
        }
        if (*p != ',' && *p != '\0')
            return NULL;

        /* a raw deflate stream cannot compress with a window of 8 */
        if (chosen == 0 && is_pmd && !o.bad && (!o.smwb_set || o.smwb >= 9))
        {
            chosen = o.smwb_set ? o.smwb : 15;
            chosen_smwb = o.smwb_set;
        }
    }

    if (chosen == 0)
        return NULL;
    *server_wbits = chosen;
    if (!chosen_smwb)
        return pstrdup(kAnswer);
    return psprintf("%s; server_max_window_bits=%d", kAnswer, chosen);
}

char *
ws_pmd_negotiate(const char *raw, int hlen, int *server_wbits)
{
    static const char name[] = "Sec-WebSocket-Extensions";
    const int   nlen = sizeof(name) - 1;
    const char *end = raw + hlen;
    const char *line;
    StringInfoData offers;
    bool        found = false;

    *server_wbits = 0;
    line = (const char *) memchr(raw, '\n', hlen);
    if (line == NULL)
        return NULL;
    line++;
    initStringInfo(&offers);
    while (line < end)
    {
        const char *lf = (const char *) memchr(line, '\n', end - line);
        const char *ve;

        if (lf == NULL)
            break;
        if (lf - line > nlen && line[nlen] == ':' && pg_strncasecmp(line, name, nlen) == 0)
        {
            ve = lf;
            if (ve > line + nlen + 1 && ve[-1] == '\r')
                ve--;
            if (found)
                appendStringInfoChar(&offers, ',');
            appendBinaryStringInfo(&offers, line + nlen + 1, (int) (ve - (line + nlen + 1)));
            found = true;
        }
        line = lf + 1;
    }
    if (!found)
    {
        pfree(offers.data);
        return NULL;
    }
    return ws_pmd_negotiate_value(offers.data, server_wbits);
}

bool
ws_pmd_compiled(void)
{
    return true;
}

int
ws_pmd_inflate(const char *in, size_t len, size_t max_out, char **out, size_t *outlen)
{
    size_t      cap;
    char       *buf;
    bool        tail_fed = false;

    *out = NULL;
    *outlen = 0;
    if (!inflate_ready)
    {
        stream_prepare(&inflate_zs);
        /* window 15 takes whatever window the client compressed with */
        if (inflateInit2(&inflate_zs, -15) != Z_OK)
            return 1011;
        inflate_ready = true;
    }
    else if (inflateReset(&inflate_zs) != Z_OK)
    {
        inflateEnd(&inflate_zs);
        inflate_ready = false;
        return 1011;
    }

    cap = Min(max_out + 1, Max(4 * len, (size_t) 1024));
    buf = (char *) MemoryContextAllocHuge(CurrentMemoryContext, cap);

    inflate_zs.next_out = (Bytef *) buf;
    inflate_zs.avail_out = (uInt) cap;
    if (len == 0)
    {
        inflate_zs.next_in = (Bytef *) kTail;
        inflate_zs.avail_in = sizeof(kTail);
        tail_fed = true;
    }
    else
    {
        inflate_zs.next_in = (Bytef *) in;
        inflate_zs.avail_in = (uInt) len;
    }

    for (;;)
    {
        int         rc = inflate(&inflate_zs, Z_SYNC_FLUSH);
        bool        grow = false;

        if (rc == Z_STREAM_END)
        {
            if (tail_fed || inflate_zs.avail_in == 0)
                break;
            pfree(buf);
            return 1007;            /* bytes after the final block */
        }
        else if (rc == Z_BUF_ERROR)
        {
            if (inflate_zs.avail_in == 0)
            {
                if (tail_fed)
                    break;
                inflate_zs.next_in = (Bytef *) kTail;
                inflate_zs.avail_in = sizeof(kTail);
                tail_fed = true;
                continue;
            }
            if (inflate_zs.avail_out > 0)
            {
                pfree(buf);
                return 1007;
            }
            grow = true;
        }
        else if (rc != Z_OK)
        {
            pfree(buf);
            return 1007;
        }
        else if (inflate_zs.avail_in > 0)
            grow = inflate_zs.avail_out == 0;
        else if (!tail_fed)
        {
            inflate_zs.next_in = (Bytef *) kTail;
            inflate_zs.avail_in = sizeof(kTail);
            tail_fed = true;
        }
        else if (inflate_zs.avail_out > 0)
            break;
        else
            grow = true;

        if (grow)
        {
            size_t      used = cap - inflate_zs.avail_out;

            if (cap > max_out)
            {
                pfree(buf);
                return 1009;
            }
            cap = Min(cap * 2, max_out + 1);
            buf = (char *) repalloc_huge(buf, cap);
            inflate_zs.next_out = (Bytef *) buf + used;
            inflate_zs.avail_out = (uInt) (cap - used);
        }
    }

    *outlen = cap - inflate_zs.avail_out;
    if (*outlen > max_out)
    {
        pfree(buf);
        *outlen = 0;
        return 1009;
    }
    *out = buf;
    return 0;
}

bool
ws_pmd_deflate(const char *in, size_t len, int wbits, const char **out, size_t *outlen)
{
    z_stream   *zs;
    size_t      need;
    int         rc;

    *out = NULL;
    *outlen = 0;
    if (wbits < 9 || wbits > 15 || len == 0 || len > kDeflateMaxIn)
        return false;

    /* a broadcast to many connections is compressed once per window size */
    if (cache_valid && cache_wbits == wbits && cache_len == len &&
        memcmp(cache_in, in, len) == 0)
    {
        *out = deflate_out;
        *outlen = deflate_out_len;
        return deflate_out_len < len;
    }

    cache_valid = false;
    zs = &deflate_zs[wbits];
    if (!deflate_ready[wbits])
    {
        stream_prepare(zs);
        if (deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -wbits, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        deflate_ready[wbits] = true;
    }
    else if (deflateReset(zs) != Z_OK)
    {
        deflateEnd(zs);
        deflate_ready[wbits] = false;
        return false;
    }

    need = (size_t) deflateBound(zs, (uLong) len) + 16;
    if (deflate_out_cap < need || (deflate_out_cap > kOutKeepMax && need < deflate_out_cap / 4))
    {
        if (deflate_out != NULL)
            pfree(deflate_out);
        deflate_out_cap = 0;
        deflate_out_len = 0;
        deflate_out = (char *) MemoryContextAllocExtended(TopMemoryContext, need,
                                                          MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
        if (deflate_out == NULL)
            return false;
        deflate_out_cap = need;
    }

    zs->next_in = (Bytef *) in;
    zs->avail_in = (uInt) len;
    zs->next_out = (Bytef *) deflate_out;
    zs->avail_out = (uInt) Min(deflate_out_cap, (size_t) UINT_MAX);
    rc = deflate(zs, Z_SYNC_FLUSH);
    if (rc != Z_OK || zs->avail_in != 0 || zs->avail_out == 0)
        return false;

    deflate_out_len = (size_t) ((char *) zs->next_out - deflate_out);
    if (deflate_out_len <= 3 || memcmp(deflate_out + deflate_out_len - 4, kTail, 4) != 0)
    {
        deflate_out_len = 0;
        return false;
    }
    deflate_out_len -= 4;           /* RFC 7692 7.2.1: the tail is not sent */

    if (len <= kCacheSize)
    {
        if (cache_in == NULL)
            cache_in = (char *) MemoryContextAlloc(TopMemoryContext, kCacheSize);
        memcpy(cache_in, in, len);
        cache_len = len;
        cache_wbits = wbits;
        cache_valid = true;
    }
    *out = deflate_out;
    *outlen = deflate_out_len;
    return deflate_out_len < len;
}
