/*
 * sketchkit.cpp: the module's magic block and the text-form, binary-form
 * and aggregate helpers every sketch type uses.
 *
 * Text forms exist so that a table holding sketches survives a dump and a
 * restore: they must carry every stored bit and every double exactly, so
 * doubles print with the shortest digits that read back unchanged and raw
 * arrays travel as base64.
 */
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>

#include "sketchkit.h"

extern "C" {
#include "fmgr.h"
#include "common/base64.h"
#include "libpq/pqformat.h"
}

#include "norvane/float_text.h"
#include "norvane/module_magic.h"

extern "C" {
// Converts sketches to and from text and binary, and gives their aggregates a start. On input a
// TextCursor moves forward through read_header, then read_base64_payload checks the length of what
// is left before decoding it. On output begin_text or begin_send opens the buffer and the caller
// appends the payload. A HeaderField list holds pointers into the caller's variables, so the same
// list serves reading and writing, and its order fixes the binary layout.
NORVANE_MODULE_MAGIC;
}

namespace sketchkit {

// The characters are written straight into the buffer's free tail, so len and the terminator are
// maintained by hand. The tail's address is taken after enlargeStringInfo, which may move the
// data.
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
    // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The cap
    // comes first so that a huge claimed len can neither wrap the sum nor overflow the int lengths
    // used by the base64 calls.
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

    // The bound is only an upper limit: 8 characters allow 6 bytes, but with padding may decode to
    // 4. Only the decoder's own count proves the length, and dst stays untouched until it matches.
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

/* The literal right here, no blanks before it. */
static bool
match_here(TextCursor *c, const char *lit)
{
    size_t      n = strlen(lit);

    if (strncmp(c->p, lit, n) != 0)
        return false;
    c->p += n;
    return true;
}

// Matches a prefix only, so a longer word also passes; read_header relies on the "(" or "=" that
// must follow to end a name.
bool
expect_literal(TextCursor *c, const char *lit)
{
    skip_blanks(c);
    return match_here(c, lit);
}

bool
read_uint32(TextCursor *c, uint32 *out)
{
    skip_blanks(c);
    // strtoull would itself accept a sign and wrap a negative number into the unsigned range, so
    // the first character must be a digit.
    if (*c->p < '0' || *c->p > '9')
        return false;
    char       *end;

    errno = 0;
    unsigned long long v = strtoull(c->p, &end, 10);

    // 4294967295 is accepted and 4294967296 refused; on failure neither the number nor *out is
    // consumed or set.
    if (errno != 0 || v > PG_UINT32_MAX)
        return false;
    c->p = end;
    *out = (uint32) v;
    return true;
}

// Takes 0 to 2147483647, as read_uint32 admits no sign. A value above that fails with the cursor
// already past its digits.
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

    // ERANGE alone is no failure, because strtod may also set it for a subnormal result that is
    // still usable. Overflow to infinity and underflow to zero are refused, while a spelled-out
    // infinity sets no errno and passes.
    if (end == c->p || (errno == ERANGE && (v == 0.0 || std::isinf(v))))
        return false;
    c->p = end;
    *out = v;
    return true;
}

bool
at_end(TextCursor *c)
{
    skip_blanks(c);
    return *c->p == '\0';
}

// Measures without moving the cursor, so the payload still starts at c->p when it is decoded.
Size
payload_length(const TextCursor *c)
{
    size_t      plen = strlen(c->p);

    while (plen > 0 && (c->p[plen - 1] == ' ' || c->p[plen - 1] == '\n'))
        plen--;
    return plen;
}

static bool
read_field_value(TextCursor *c, const HeaderField &f)
{
    switch (f.kind)
    {
        case HeaderField::UINT32:
            return read_uint32(c, f.value.u);
        case HeaderField::INT32:
            return read_int32(c, f.value.i);
        case HeaderField::FLOAT8:
            return read_double(c, f.value.d);
    }
    return false;
}

/*
 * Blanks may stand before the type name and around the punctuation between
 * fields, but not inside "type(name=" nor between a name and its '='.
 */
bool
read_header(TextCursor *c, const char *type, Header fields)
{
    Assert(!fields.empty());
    for (size_t i = 0; i < fields.size(); i++)
    {
        // The first field also consumes the type name and "(", later ones a comma. Thus "t(a=1 ,
        // b= 2) :" is read, but "t (a=1):" and "t(a =1):" are not. Fields read before a mismatch
        // have already been stored.
        bool        named = i == 0
            ? expect_literal(c, type) && match_here(c, "(") && match_here(c, fields[i].name)
            : expect_literal(c, ",") && expect_literal(c, fields[i].name);

        if (!named || !match_here(c, "=") || !read_field_value(c, fields[i]))
            return false;
    }
    return expect_literal(c, ")") && expect_literal(c, ":");
}

void
begin_text(StringInfo buf, const char *type, Header fields)
{
    initStringInfo(buf);
    appendStringInfo(buf, "%s(", type);
    for (size_t i = 0; i < fields.size(); i++)
    {
        const HeaderField &f = fields[i];

        appendStringInfo(buf, "%s%s=", i > 0 ? ", " : "", f.name);
        switch (f.kind)
        {
            case HeaderField::UINT32:
                appendStringInfo(buf, "%u", *f.value.u);
                break;
            case HeaderField::INT32:
                appendStringInfo(buf, "%d", *f.value.i);
                break;
            case HeaderField::FLOAT8:
                norvane::append_float8(buf, *f.value.d);
                break;
        }
    }
    appendStringInfoString(buf, "):");
}

// The values carry no names or kinds, so the list must have the same order and kinds as the one
// given to begin_send.
void
recv_header(StringInfo buf, Header fields)
{
    for (const HeaderField &f : fields)
    {
        switch (f.kind)
        {
            case HeaderField::UINT32:
                *f.value.u = pq_getmsgint(buf, 4);
                break;
            case HeaderField::INT32:
                *f.value.i = (int32) pq_getmsgint(buf, 4);
                break;
            case HeaderField::FLOAT8:
                *f.value.d = pq_getmsgfloat8(buf);
                break;
        }
    }
}

void
begin_send(StringInfo buf, Header fields)
{
    // This reserves room for the length word, which the caller's closing pq_endtypsend fills in.
    pq_begintypsend(buf);
    for (const HeaderField &f : fields)
    {
        switch (f.kind)
        {
            case HeaderField::UINT32:
                pq_sendint32(buf, *f.value.u);
                break;
            case HeaderField::INT32:
                pq_sendint32(buf, (uint32) *f.value.i);
                break;
            case HeaderField::FLOAT8:
                pq_sendfloat8(buf, *f.value.d);
                break;
        }
    }
}

bool
payload_is(StringInfo buf, Size len)
{
    // Counts the unread bytes, so it must run after recv_header and before any payload is read.
    // Surplus bytes fail as well as missing ones.
    return (Size) (buf->len - buf->cursor) == len;
}

void
invalid_external(const char *type, const char *detail)
{
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
             errmsg("invalid external \"%s\" value", type),
             detail ? errdetail("%s", detail) : 0));
    // ereport at ERROR does not return; this tells the compiler so, as the declaration promises.
    pg_unreachable();
}

Datum
text_syntax_error(Node *escontext, const char *type, const char *hint)
{
    // With an error-saving escontext the error is recorded and 0 returned; otherwise ereturn
    // raises it like an ordinary ERROR.
    ereturn(escontext, (Datum) 0,
            (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
             errmsg("invalid input syntax for type %s", type),
             errhint("%s", hint)));
}

Datum
invalid_text(Node *escontext, const char *type, const char *detail_fmt, ...)
{
    StringInfoData detail;

    initStringInfo(&detail);
    // appendStringInfoVA returns 0 once the text fits, else the space to add. Each try needs a
    // fresh va_start, since formatting uses up the argument list.
    for (;;)
    {
        va_list     args;

        va_start(args, detail_fmt);
        int         needed = appendStringInfoVA(&detail, detail_fmt, args);

        va_end(args);
        if (needed == 0)
            break;
        enlargeStringInfo(&detail, needed);
    }
    ereturn(escontext, (Datum) 0,
            (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
             errmsg("invalid input syntax for type %s", type),
             errdetail("%s", detail.data)));
}

// State that must last from row to row has to be allocated in the returned context, as the
// per-call context is reset between rows.
MemoryContext
aggregate_context(FunctionCallInfo fcinfo, const char *fname)
{
    MemoryContext aggctx;

    if (!AggCheckCallContext(fcinfo, &aggctx))
        elog(ERROR, "%s called in non-aggregate context", fname);
    return aggctx;
}

Datum
state_unchanged(FunctionCallInfo fcinfo, void *state)
{
    // Before any state exists the answer must be SQL NULL, which aggregate_state turns back into
    // nullptr on the next row; a null pointer returned as a non-null value would hide that.
    if (state == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_POINTER(state);
}

} // namespace sketchkit
