/*
 * sketchkit.cpp: the module's magic block and the text-form helpers every
 * sketch type uses.
 *
 * Text forms exist so that a table holding sketches survives a dump and a
 * restore: they must carry every stored bit and every double exactly, so
 * doubles print with the shortest digits that read back unchanged and raw
 * arrays travel as base64.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sketchkit.h"

extern "C" {
#include "fmgr.h"
#include "common/base64.h"
#include "common/shortest_dec.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

namespace sketchkit {

void
append_double(StringInfo buf, double d)
{
    char        num[DOUBLE_SHORTEST_DECIMAL_LEN];

    if (std::isnan(d))
        appendStringInfoString(buf, "NaN");
    else if (std::isinf(d))
        appendStringInfoString(buf, d > 0 ? "Infinity" : "-Infinity");
    else
    {
        double_to_shortest_decimal_buf(d, num);
        appendStringInfoString(buf, num);
    }
}

void
append_base64(StringInfo buf, const uint8 *data, Size len)
{
    int         enclen = pg_b64_enc_len((int) len);

    enlargeStringInfo(buf, enclen + 1);
    int         n = pg_b64_encode(data, (int) len, buf->data + buf->len, enclen);

    if (n < 0)
        elog(ERROR, "could not encode sketch payload");
    buf->len += n;
    buf->data[buf->len] = '\0';
}

bool
base64_length_matches(Size textlen, Size len)
{
    return len <= (Size) PG_INT32_MAX / 2 && textlen == (len + 2) / 3 * 4;
}

bool
decode_base64(const char *text, Size textlen, uint8 *dst, Size len)
{
    if (textlen > (Size) PG_INT32_MAX || (Size) pg_b64_dec_len((int) textlen) < len)
        return false;
    /* the decoder may write up to its bound; decode into a scratch buffer */
    Size        bound = pg_b64_dec_len((int) textlen);
    uint8      *tmp = (uint8 *) palloc(bound + 1);
    int         n = pg_b64_decode(text, (int) textlen, tmp, (int) bound);

    if (n < 0 || (Size) n != len)
    {
        pfree(tmp);
        return false;
    }
    memcpy(dst, tmp, len);
    pfree(tmp);
    return true;
}

static void
skip_blanks(TextCursor *c)
{
    while (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')
        c->p++;
}

bool
expect_literal(TextCursor *c, const char *lit)
{
    skip_blanks(c);
    size_t      n = strlen(lit);

    if (strncmp(c->p, lit, n) != 0)
        return false;
    c->p += n;
    return true;
}

bool
read_uint32(TextCursor *c, uint32 *out)
{
    skip_blanks(c);
    if (*c->p < '0' || *c->p > '9')
        return false;
    char       *end;

    errno = 0;
    unsigned long long v = strtoull(c->p, &end, 10);

    if (errno != 0 || v > PG_UINT32_MAX)
        return false;
    c->p = end;
    *out = (uint32) v;
    return true;
}

bool
read_int32(TextCursor *c, int32 *out)
{
    uint32      v;

    if (!read_uint32(c, &v) || v > (uint32) PG_INT32_MAX)
        return false;
    *out = (int32) v;
    return true;
}

bool
read_double(TextCursor *c, double *out)
{
    skip_blanks(c);
    char       *end;

    errno = 0;
    double      v = strtod(c->p, &end);

    if (end == c->p || (errno == ERANGE && (v == 0.0 || std::isinf(v))))
        return false;
    c->p = end;
    *out = v;
    return true;
}

} // namespace sketchkit
