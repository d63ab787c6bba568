/*
 * restapi_otlp_pb.cpp: OTLP/protobuf trace exports (ExportTraceServiceRequest)
 * turned into OTLP/JSON in one pass, and the protobuf Status message of the
 * error answers.
 *
 * The input is whatever a client sent: nothing here may raise, read past
 * the input or grow without bound. The first problem is recorded and the
 * whole conversion fails with it; the output is bounded by max_out and the
 * nesting of attribute values by kMaxDepth.
 */
#include "restapi_otlp.h"
#include "norvane/float_text.h"

#include <cmath>
#include <cstring>

extern "C" {
#include "common/base64.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "utils/json.h"
}

namespace {

// An attribute's own value sits at depth 1, and depth 33 is refused. An array adds one level and a
// key-value list two, so a scalar can sit inside 31 nested arrays or 15 nested key-value lists.
constexpr int kMaxDepth = 33;

// The unread bytes from p up to, not including, end. Readers of sub-messages point into the same
// input and own nothing, so the input must outlive them.
struct PbReader
{
    const uint8 *p;
    const uint8 *end;
};

// State of one conversion, shared by every function below. out is where the value writers append;
// dec_object redirects it while it builds an object and puts it back before returning.
struct PbCtx
{
    StringInfo  out;
    size_t      max_out;
    const char *err;
    size_t      fields;         /* fields read so far, at every level */
    size_t      max_fields;
    bool        too_many;
};

// The order matters: dec_simple uses the kind as an index into its table of wire types.
enum FieldKind
{
    FK_STRING,
    FK_HEX,
    FK_UINT32,
    FK_INT32,
    FK_FIXED64,
    FK_FIXED32,
    FK_ATTRIBUTES
};

// One row of a message's field table. A row with a NULL name ends the table.
struct FieldSpec
{
    uint32      num;
    const char *name;
    FieldKind   kind;
};

// Called by dec_object for a length-delimited field that the table does not list. The field has
// already been read past, so returning true without touching sub ignores it.
typedef bool (*SubMsgFn) (PbCtx *ctx, uint32 field, PbReader *sub, StringInfo bufs, void *arg);

/* The buffers of the objects of one kind, reset by each object as it starts. */
struct RsArg
{
    StringInfo  rsbufs;         /* ResourceSpans: resource, scopeSpans */
    StringInfo  ssbufs;         /* ScopeSpans: scope, spans */
    StringInfo  spanbufs;       /* Span: events, links, status */
};

// Has no fields of its own, so every length-delimited field of the request goes to request_sub.
const FieldSpec empty_spec[] = {{0, NULL, FK_STRING}};
// Serves ResourceSpans and ScopeSpans alike, since both carry the schema URL in field 3.
const FieldSpec schema_url_spec[] = {{3, "schemaUrl", FK_STRING}, {0, NULL, FK_STRING}};
const FieldSpec resource_spec[] = {
    {1, "attributes", FK_ATTRIBUTES}, {2, "droppedAttributesCount", FK_UINT32},
    {0, NULL, FK_STRING}};
const FieldSpec scope_spec[] = {
    {1, "name", FK_STRING}, {2, "version", FK_STRING}, {3, "attributes", FK_ATTRIBUTES},
    {4, "droppedAttributesCount", FK_UINT32}, {0, NULL, FK_STRING}};
// Fields 11, 13 and 15 are left out on purpose: they are sub-messages, and span_sub takes them.
const FieldSpec span_spec[] = {
    {1, "traceId", FK_HEX}, {2, "spanId", FK_HEX}, {3, "traceState", FK_STRING},
    {4, "parentSpanId", FK_HEX}, {5, "name", FK_STRING}, {6, "kind", FK_INT32},
    {7, "startTimeUnixNano", FK_FIXED64}, {8, "endTimeUnixNano", FK_FIXED64},
    {9, "attributes", FK_ATTRIBUTES}, {10, "droppedAttributesCount", FK_UINT32},
    {12, "droppedEventsCount", FK_UINT32}, {14, "droppedLinksCount", FK_UINT32},
    {16, "flags", FK_FIXED32}, {0, NULL, FK_STRING}};
const FieldSpec event_spec[] = {
    {1, "timeUnixNano", FK_FIXED64}, {2, "name", FK_STRING}, {3, "attributes", FK_ATTRIBUTES},
    {4, "droppedAttributesCount", FK_UINT32}, {0, NULL, FK_STRING}};
const FieldSpec link_spec[] = {
    {1, "traceId", FK_HEX}, {2, "spanId", FK_HEX}, {3, "traceState", FK_STRING},
    {4, "attributes", FK_ATTRIBUTES}, {5, "droppedAttributesCount", FK_UINT32},
    {6, "flags", FK_FIXED32}, {0, NULL, FK_STRING}};
const FieldSpec status_spec[] = {{2, "message", FK_STRING}, {3, "code", FK_INT32},
                                 {0, NULL, FK_STRING}};

// Keeps the first message only, so the cause is not overwritten as the failure passes up. Returns
// false so that callers can return its result directly.
bool
fail(PbCtx *ctx, const char *msg)
{
    if (ctx->err == NULL)
        ctx->err = msg;
    return false;
}

// Called after appending, so a buffer can pass max_out by what was last written to it before the
// conversion stops.
bool
check_size(PbCtx *ctx, StringInfo buf)
{
    if ((size_t) buf->len > ctx->max_out)
        return fail(ctx, "decoded request is too large");
    return true;
}

// Each byte carries seven bits, lowest group first, and its top bit says whether another follows:
// AC 02 is 44 + (2 << 7) = 300.
bool
pb_varint(PbCtx *ctx, PbReader *r, uint64 *val)
{
    uint64      v = 0;

    for (int i = 0; i < 10; i++)
    {
        if (r->p >= r->end)
            return fail(ctx, "truncated varint");
        uint8       b = *r->p++;

        // Nine bytes supply 63 bits, so the tenth may add only bit 63: 0 and 1 are its sole valid
        // values.
        if (i == 9)
        {
            if (b & 0x7e)
                return fail(ctx, "varint overflows 64 bits");
            if (b & 0x80)
                return fail(ctx, "varint too long");
        }
        v |= (uint64) (b & 0x7f) << (7 * i);
        if (!(b & 0x80))
        {
            *val = v;
            return true;
        }
    }
    return fail(ctx, "varint too long");     /* not reached */
}

bool
pb_fixed(PbCtx *ctx, PbReader *r, int width, uint64 *val)
{
    uint64      v = 0;

    // Compares the distance left instead of computing p + width, which could point beyond the
    // input.
    if (r->end - r->p < width)
        return fail(ctx, "truncated fixed-width field");
    // Assembled low byte first, so the result does not depend on the host's byte order: 01 02 00
    // 00 gives 513.
    for (int i = 0; i < width; i++)
        v |= (uint64) r->p[i] << (8 * i);
    r->p += width;
    *val = v;
    return true;
}

// Splits a key into field number and wire type: 0x7A is 122, so field 15 with wire type 2. Field
// number 0 is refused, which keeps the end rows of the field tables from ever matching.
bool
pb_key(PbCtx *ctx, PbReader *r, uint32 *field, int *wire)
{
    uint64      key;

    if (!pb_varint(ctx, r, &key))
        return false;
    if (key > 4294967295ULL || (key >> 3) == 0)
        return fail(ctx, "invalid field number");
    *field = (uint32) (key >> 3);
    *wire = (int) (key & 7);
    /*
     * A field of two bytes can stand for an object with members and arrays:
     * counted as they are read, before they can grow into output.
     */
    if (++ctx->fields > ctx->max_fields)
    {
        ctx->too_many = true;
        return fail(ctx, "the request holds too many elements");
    }
    return true;
}

// Carves the next length-delimited field out of r as sub and moves r past it, whether or not the
// caller then reads sub. A length of zero gives an empty sub.
bool
pb_len(PbCtx *ctx, PbReader *r, PbReader *sub)
{
    uint64      len;

    if (!pb_varint(ctx, r, &len))
        return false;
    // The length is compared as a 64-bit unsigned number before it is added to a pointer, so a
    // huge value cannot wrap around.
    if (len > (uint64) (r->end - r->p))
        return fail(ctx, "length-delimited field exceeds message");
    sub->p = r->p;
    sub->end = r->p + len;
    r->p += len;
    return true;
}

// Skipped fields are still bounds-checked, so a truncated unknown field fails the conversion like
// a known one.
bool
pb_skip(PbCtx *ctx, PbReader *r, int wire)
{
    uint64      ignored;
    PbReader    sub;

    switch (wire)
    {
        case 0:
            return pb_varint(ctx, r, &ignored);
        case 1:
            return pb_fixed(ctx, r, 8, &ignored);
        case 2:
            return pb_len(ctx, r, &sub);
        case 5:
            return pb_fixed(ctx, r, 4, &ignored);
        default:
            return fail(ctx, "unsupported protobuf wire type (groups are not allowed)");
    }
}

// Both checks come before anything is written. A NUL is valid UTF-8 but cannot be stored in a
// PostgreSQL text value, so it gets its own message.
bool
json_pb_string(PbCtx *ctx, StringInfo out, const PbReader *s)
{
    int         len = (int) (s->end - s->p);

    if (memchr(s->p, '\0', len) != NULL)
        return fail(ctx, "string field contains a NUL byte");
    // The verifier returns how many leading bytes are valid; anything short of len means a bad
    // sequence.
    if (pg_encoding_verifymbstr(PG_UTF8, (const char *) s->p, len) != len)
        return fail(ctx, "string field is not valid UTF-8");
    escape_json_with_len(out, (const char *) s->p, len);
    return true;
}

// Two lower-case digits per byte, high half first: the bytes DE AD become "dead". OTLP/JSON writes
// trace and span ids this way, not in base64.
void
json_hex(StringInfo out, const PbReader *s)
{
    static const char digits[] = "0123456789abcdef";

    appendStringInfoChar(out, '"');
    for (const uint8 *c = s->p; c < s->end; c++)
    {
        appendStringInfoChar(out, digits[*c >> 4]);
        appendStringInfoChar(out, digits[*c & 15]);
    }
    appendStringInfoChar(out, '"');
}

bool
json_base64(PbCtx *ctx, StringInfo out, const PbReader *s)
{
    int         len = (int) (s->end - s->p);
    int         cap = pg_b64_enc_len(len);
    char       *enc = (char *) palloc(cap + 1);
    // The encoder adds no terminating NUL, so the text is appended by the length it returns.
    int         n = pg_b64_encode(s->p, len, enc, cap);

    if (n < 0)
    {
        pfree(enc);
        return fail(ctx, "could not base64-encode bytes value");
    }
    appendStringInfoChar(out, '"');
    appendBinaryStringInfo(out, enc, n);
    appendStringInfoChar(out, '"');
    pfree(enc);
    return true;
}

// Quoted, because 64-bit numbers above 2^53 lose digits in JSON readers that use doubles;
// nanosecond timestamps are well above that.
void
json_u64str(StringInfo out, uint64 v)
{
    appendStringInfo(out, "\"%llu\"", (unsigned long long) v);
}

/* Starts a member of the object being written in out. */
void
member(StringInfo out, const char *name)
{
    // No comma is due right after an opening bracket. A finished member ends in a quote, a digit,
    // a letter or a closing bracket, so the last byte is enough to tell.
    if (out->len > 0 && out->data[out->len - 1] != '{' && out->data[out->len - 1] != '[')
        appendStringInfoChar(out, ',');
    appendStringInfo(out, "\"%s\":", name);
}

void
list_sep(StringInfo buf)
{
    if (buf->len > 0)
        appendStringInfoChar(buf, ',');
}

const FieldSpec *
find_spec(const FieldSpec *specs, uint32 num)
{
    for (const FieldSpec *s = specs; s->name != NULL; s++)
        if (s->num == num)
            return s;
    return NULL;
}

// Declared ahead because values, lists and key-value pairs call one another recursively.
bool dec_anyvalue(PbCtx *ctx, PbReader *r, int depth);

/* KeyValue: the last key and the last value win. */
bool
dec_keyvalue(PbCtx *ctx, PbReader *r, int depth)
{
    // The loop only notes where key and value lie; writing waits until it ends. The key therefore
    // comes first in the JSON whatever the order in the input, and a value that a later one
    // replaces is never decoded.
    PbReader    key = {NULL, NULL};
    PbReader    value = {NULL, NULL};
    bool        have_key = false;
    bool        have_value = false;

    while (r->p < r->end)
    {
        uint32      field;
        int         wire;

        if (!pb_key(ctx, r, &field, &wire))
            return false;
        if (field == 1 || field == 2)
        {
            if (wire != 2)
                return fail(ctx, "unexpected wire type for a known field");
            if (!pb_len(ctx, r, field == 1 ? &key : &value))
                return false;
            if (field == 1)
                have_key = true;
            else
                have_value = true;
        }
        else if (!pb_skip(ctx, r, wire))
            return false;
    }
    appendStringInfoString(ctx->out, "{\"key\":");
    // A missing key is written as an empty string, protobuf's default, whereas a missing value
    // leaves the member out.
    if (have_key)
    {
        if (!json_pb_string(ctx, ctx->out, &key))
            return false;
    }
    else
        appendStringInfoString(ctx->out, "\"\"");
    if (have_value)
    {
        appendStringInfoString(ctx->out, ",\"value\":");
        if (!dec_anyvalue(ctx, &value, depth + 1))
            return false;
    }
    appendStringInfoChar(ctx->out, '}');
    return check_size(ctx, ctx->out);
}

/* ArrayValue (AnyValues) or KeyValueList (KeyValues): field 1 entries. */
bool
dec_list(PbCtx *ctx, PbReader *r, int depth, bool kv)
{
    bool        first = true;

    appendStringInfoString(ctx->out, "{\"values\":[");
    while (r->p < r->end)
    {
        uint32      field;
        int         wire;
        PbReader    sub;

        if (!pb_key(ctx, r, &field, &wire))
            return false;
        if (field != 1)
        {
            if (!pb_skip(ctx, r, wire))
                return false;
            continue;
        }
        if (wire != 2)
            return fail(ctx, "unexpected wire type for a known field");
        if (!pb_len(ctx, r, &sub))
            return false;
        // The first flag is needed because out also holds everything written before this list, so
        // its length says nothing about the list being empty.
        if (!first)
            appendStringInfoChar(ctx->out, ',');
        first = false;
        if (!(kv ? dec_keyvalue(ctx, &sub, depth) : dec_anyvalue(ctx, &sub, depth)))
            return false;
    }
    appendStringInfoString(ctx->out, "]}");
    return check_size(ctx, ctx->out);
}

bool
dec_anyvalue(PbCtx *ctx, PbReader *r, int depth)
{
    StringInfo  out = ctx->out;
    int         start;

    if (depth >= kMaxDepth)
        return fail(ctx, "attribute values are nested too deeply");
    appendStringInfoChar(out, '{');
    // Position just after the opening brace, to which the output is cut back whenever another
    // value field turns up.
    start = out->len;
    while (r->p < r->end)
    {
        uint32      field;
        int         wire;
        // Indexed by field number; entry 0 is never used, because numbers outside 1 to 7 have been
        // skipped above.
        static const int wires[8] = {-1, 2, 0, 0, 1, 2, 2, 2};
        uint64      v;
        PbReader    sub;

        if (!pb_key(ctx, r, &field, &wire))
            return false;
        if (field < 1 || field > 7)
        {
            if (!pb_skip(ctx, r, wire))
                return false;
            continue;
        }
        // A stringValue "a" followed by an intValue 5 leaves only {"intValue":"5"}. A message
        // without any value field ends as {}.
        if (wire != wires[field])
            return fail(ctx, "unexpected wire type for a known field");
        /* only the last value field survives */
        out->len = start;
        out->data[start] = '\0';
        switch (field)
        {
            case 1:
                if (!pb_len(ctx, r, &sub))
                    return false;
                appendStringInfoString(out, "\"stringValue\":");
                if (!json_pb_string(ctx, out, &sub))
                    return false;
                break;
            case 2:
                if (!pb_varint(ctx, r, &v))
                    return false;
                appendStringInfo(out, "\"boolValue\":%s", v != 0 ? "true" : "false");
                break;
            case 3:
                if (!pb_varint(ctx, r, &v))
                    return false;
                // The 64 bits are read as two's complement: nine FF bytes and 01 decode to all
                // ones, written as "-1".
                appendStringInfo(out, "\"intValue\":\"%lld\"", (long long) (int64) v);
                break;
            case 4:
                {
                    double      d;

                    if (!pb_fixed(ctx, r, 8, &v))
                        return false;
                    // Copies the bit pattern; a cast would convert the integer's numeric value
                    // instead.
                    memcpy(&d, &v, sizeof(d));
                    appendStringInfoString(out, "\"doubleValue\":");
                    norvane::append_float8(out, d, norvane::FloatSpecials::JSON);
                    break;
                }
            case 5:
            case 6:
                if (!pb_len(ctx, r, &sub))
                    return false;
                appendStringInfoString(out, field == 5 ? "\"arrayValue\":" : "\"kvlistValue\":");
                // Arrays and key-value lists share dec_list; the flag chooses the element type.
                if (!dec_list(ctx, &sub, depth + 1, field == 6))
                    return false;
                break;
            case 7:
                if (!pb_len(ctx, r, &sub))
                    return false;
                appendStringInfoString(out, "\"bytesValue\":");
                if (!json_base64(ctx, out, &sub))
                    return false;
                break;
        }
        if (!check_size(ctx, out))
            return false;
    }
    appendStringInfoChar(out, '}');
    return check_size(ctx, out);
}

// Reads one field listed in a table and writes it as a member. A field that occurs twice is
// written twice under the same name; the later cast to jsonb keeps the last one, which matches
// protobuf's rule for single fields.
bool
dec_simple(PbCtx *ctx, PbReader *r, const FieldSpec *spec, int wire)
{
    StringInfo  out = ctx->out;
    static const int wires[] = {2, 2, 0, 0, 1, 5, 2};
    uint64      v;
    PbReader    sub;

    // Indexed by FieldKind, so a new kind needs an entry here at the same position.
    if (wire != wires[spec->kind])
        return fail(ctx, "unexpected wire type for a known field");
    switch (spec->kind)
    {
        case FK_STRING:
            if (!pb_len(ctx, r, &sub))
                return false;
            member(out, spec->name);
            return json_pb_string(ctx, out, &sub);
        case FK_HEX:
            if (!pb_len(ctx, r, &sub))
                return false;
            // An empty id is left out altogether: a root span with an empty parentSpanId gets no
            // such member.
            if (sub.p < sub.end)
            {
                member(out, spec->name);
                json_hex(out, &sub);
            }
            return true;
        case FK_UINT32:
            if (!pb_varint(ctx, r, &v))
                return false;
            member(out, spec->name);
            appendStringInfo(out, "%u", (uint32) v);
            return true;
        case FK_INT32:
            if (!pb_varint(ctx, r, &v))
                return false;
            member(out, spec->name);
            // Negative int32 values arrive sign-extended to 64 bits; the low 32 bits give the
            // number back.
            appendStringInfo(out, "%d", (int32) (uint32) v);
            return true;
        case FK_FIXED64:
            if (!pb_fixed(ctx, r, 8, &v))
                return false;
            member(out, spec->name);
            json_u64str(out, v);
            return true;
        case FK_FIXED32:
            if (!pb_fixed(ctx, r, 4, &v))
                return false;
            member(out, spec->name);
            appendStringInfo(out, "%u", (uint32) v);
            return true;
        // dec_object handles attributes itself before it calls this function.
        case FK_ATTRIBUTES:
            break;
    }
    return true;
}

/*
 * One message as a JSON object appended to dst. bufs are the object's
 * sub-message buffers, filled by submsg; a name with a leading "*" holds one
 * object written only when present, the others are arrays written always.
 */
bool
dec_object(PbCtx *ctx, PbReader *r, const FieldSpec *specs, SubMsgFn submsg, StringInfo bufs,
           int nbufs, const char *const *bufnames, void *arg, StringInfo dst)
{
    // Fields of one array may be scattered among other fields, so attributes and sub-messages
    // gather in buffers of their own and are joined to obj after the loop. ctx->out has to point
    // at whichever buffer is being written.
    StringInfo  saved = ctx->out;
    StringInfoData obj;
    StringInfoData attrs;
    const char *attrs_name = NULL;
    bool        ok = true;

    initStringInfo(&obj);
    appendStringInfoChar(&obj, '{');
    initStringInfo(&attrs);
    // The buffers still hold the previous object of the same kind; without the reset, one span's
    // events would show up again in the next span.
    for (int i = 0; i < nbufs; i++)
        resetStringInfo(&bufs[i]);
    ctx->out = &obj;

    while (ok && r->p < r->end)
    {
        uint32      field;
        int         wire;
        const FieldSpec *spec;
        PbReader    sub;

        if (!pb_key(ctx, r, &field, &wire))
        {
            ok = false;
            break;
        }
        spec = find_spec(specs, field);
        if (spec != NULL && spec->kind == FK_ATTRIBUTES)
        {
            if (wire != 2)
                ok = fail(ctx, "unexpected wire type for a known field");
            else if ((ok = pb_len(ctx, r, &sub)))
            {
                attrs_name = spec->name;
                list_sep(&attrs);
                ctx->out = &attrs;
                // Each attribute starts at depth 0, so the nesting limit counts from the attribute
                // and not from the request.
                ok = dec_keyvalue(ctx, &sub, 0);
                ctx->out = &obj;
            }
            ok = ok && check_size(ctx, &attrs);
        }
        else if (spec != NULL)
            ok = dec_simple(ctx, r, spec, wire) && check_size(ctx, &obj);
        else if (wire == 2 && submsg != NULL)
        {
            // Nested calls to dec_object arrive through submsg. They leave bufs to this level and
            // use the next level's buffers for their own parts.
            ok = pb_len(ctx, r, &sub);
            ctx->out = &obj;
            ok = ok && submsg(ctx, field, &sub, bufs, arg);
            ctx->out = &obj;
        }
        else
            ok = pb_skip(ctx, r, wire);
    }
    // Restored before either exit, since obj is freed and ctx->out must not be left pointing at
    // it.
    ctx->out = saved;
    if (!ok)
    {
        pfree(obj.data);
        pfree(attrs.data);
        return false;
    }

    // Written only if an attribute was seen, unlike the unstarred arrays below, which appear as []
    // when empty.
    if (attrs_name != NULL)
    {
        member(&obj, attrs_name);
        appendStringInfoChar(&obj, '[');
        appendBinaryStringInfo(&obj, attrs.data, attrs.len);
        appendStringInfoChar(&obj, ']');
    }
    for (int i = 0; i < nbufs; i++)
    {
        const char *name = bufnames[i];

        if (name[0] == '*')
        {
            // Length zero means absent: a sub-message that is present but empty has already left
            // {} in the buffer.
            if (bufs[i].len == 0)
                continue;
            member(&obj, name + 1);
            appendBinaryStringInfo(&obj, bufs[i].data, bufs[i].len);
        }
        else
        {
            member(&obj, name);
            appendStringInfoChar(&obj, '[');
            appendBinaryStringInfo(&obj, bufs[i].data, bufs[i].len);
            appendStringInfoChar(&obj, ']');
        }
    }
    appendStringInfoChar(&obj, '}');
    // The caller's buffer receives only finished objects, and the working buffers are freed for
    // each one, so a request with many spans does not pile them up.
    appendBinaryStringInfo(dst, obj.data, obj.len);
    pfree(obj.data);
    pfree(attrs.data);
    return check_size(ctx, dst);
}

/* A sub-message into an array buffer or, for a "*" buffer, replacing it. */
bool
into_buf(PbCtx *ctx, PbReader *sub, const FieldSpec *specs, SubMsgFn fn, StringInfo own,
         int nown, const char *const *ownnames, void *arg, StringInfo dst, bool single)
{
    // A second single sub-message replaces the first as a whole; the two are not merged. For
    // arrays the comma goes in before the object is decoded, which does no harm because a failure
    // discards the entire output.
    if (single)
        resetStringInfo(dst);
    else
        list_sep(dst);
    return dec_object(ctx, sub, specs, fn, own, nown, ownnames, arg, dst);
}

// The order must match the bufs indexes used in span_sub, scopespans_sub and resourcespans_sub,
// and the lengths must match the counts passed to into_buf.
const char *const span_bufnames[] = {"events", "links", "*status"};
const char *const ss_bufnames[] = {"*scope", "spans"};
const char *const rs_bufnames[] = {"*resource", "scopeSpans"};

bool
span_sub(PbCtx *ctx, uint32 field, PbReader *sub, StringInfo bufs, void *arg)
{
    (void) arg;
    switch (field)
    {
        case 11:
            return into_buf(ctx, sub, event_spec, NULL, NULL, 0, NULL, NULL, &bufs[0], false);
        case 13:
            return into_buf(ctx, sub, link_spec, NULL, NULL, 0, NULL, NULL, &bufs[1], false);
        case 15:
            return into_buf(ctx, sub, status_spec, NULL, NULL, 0, NULL, NULL, &bufs[2], true);
        default:
            return true;
    }
}

// Hands span_sub the shared span buffers through arg. One set is enough, because a span is
// finished and copied into bufs[1] before the next one begins.
bool
scopespans_sub(PbCtx *ctx, uint32 field, PbReader *sub, StringInfo bufs, void *arg)
{
    RsArg      *a = (RsArg *) arg;

    switch (field)
    {
        case 1:
            return into_buf(ctx, sub, scope_spec, NULL, NULL, 0, NULL, NULL, &bufs[0], true);
        case 2:
            return into_buf(ctx, sub, span_spec, span_sub, a->spanbufs, 3, span_bufnames, a,
                            &bufs[1], false);
        default:
            return true;
    }
}

bool
resourcespans_sub(PbCtx *ctx, uint32 field, PbReader *sub, StringInfo bufs, void *arg)
{
    RsArg      *a = (RsArg *) arg;

    switch (field)
    {
        case 1:
            return into_buf(ctx, sub, resource_spec, NULL, NULL, 0, NULL, NULL, &bufs[0], true);
        case 2:
            return into_buf(ctx, sub, schema_url_spec, scopespans_sub, a->ssbufs, 2,
                            ss_bufnames, a, &bufs[1], false);
        default:
            return true;
    }
}

bool
request_sub(PbCtx *ctx, uint32 field, PbReader *sub, StringInfo bufs, void *arg)
{
    RsArg      *a = (RsArg *) arg;

    if (field != 1)
        return true;
    return into_buf(ctx, sub, schema_url_spec, resourcespans_sub, a->rsbufs, 2, rs_bufnames, a,
                    &bufs[0], false);
}

// The reverse of pb_varint: 300 is written as AC 02. Zero still takes one byte, since the last
// group is written outside the loop.
void
put_varint(StringInfo out, uint64 v)
{
    while (v >= 0x80)
    {
        appendStringInfoChar(out, (char) ((v & 0x7f) | 0x80));
        v >>= 7;
    }
    appendStringInfoChar(out, (char) v);
}

} // namespace

char *
otlp_pb_traces_to_json(const char *buf, int len, size_t max_out, int *out_len,
                       const char **errmsg)
{
    // SIZE_MAX switches the field limit off in effect, so too_many cannot be set and NULL is
    // passed for it.
    return otlp_pb_traces_to_json_bounded(buf, len, max_out, SIZE_MAX, out_len, errmsg, NULL);
}

// Returns JSON allocated in the current memory context with its length in *out_len, or NULL with a
// static text in *errmsg. Empty input is a valid request without spans and gives
// {"resourceSpans":[]}.
char *
otlp_pb_traces_to_json_bounded(const char *buf, int len, size_t max_out, size_t max_fields,
                               int *out_len, const char **errmsg, bool *too_many)
{
    PbCtx       ctx = {NULL, max_out, NULL, 0, max_fields, false};
    PbReader    r = {(const uint8 *) buf, (const uint8 *) buf + len};
    StringInfoData result;
    StringInfoData reqbuf;
    StringInfoData bufs[7];
    // Seven buffers in three groups: 0 and 1 for ResourceSpans, 2 and 3 for ScopeSpans, 4 to 6 for
    // Span. Each level writes to its own group, so a nested object never resets its parent's
    // buffers.
    RsArg       arg = {&bufs[0], &bufs[2], &bufs[4]};
    static const char *const req_bufnames[] = {"resourceSpans"};

    initStringInfo(&result);
    initStringInfo(&reqbuf);
    for (StringInfoData &b : bufs)
        initStringInfo(&b);
    ctx.out = &result;
    if (!dec_object(&ctx, &r, empty_spec, request_sub, &reqbuf, 1, req_bufnames, &arg, &result))
    {
        *errmsg = ctx.err != NULL ? ctx.err : "malformed protobuf message";
        if (too_many != NULL)
            *too_many = ctx.too_many;
        pfree(result.data);
        return NULL;
    }
    *out_len = result.len;
    return result.data;
}

// Writes the two fields by hand: 0x08 is field 1 as a varint, 0x12 is field 2 with a length. Code
// 3 with the message "no" gives 08 03 12 02 6E 6F, six bytes. The result can contain zero bytes,
// so *out_len is its only valid length.
char *
otlp_pb_status(int grpc_code, const char *message, int *out_len)
{
    StringInfoData out;

    initStringInfo(&out);
    // Zero and the empty string are protobuf defaults and are left out, so a status without either
    // is an empty message.
    if (grpc_code != 0)
    {
        appendStringInfoChar(&out, 0x08);
        // Widening through int64 sign-extends a negative code, as protobuf's int32 encoding
        // requires.
        put_varint(&out, (uint64) (int64) grpc_code);
    }
    if (message != NULL && message[0] != '\0')
    {
        size_t      n = strlen(message);

        appendStringInfoChar(&out, 0x12);
        put_varint(&out, n);
        appendBinaryStringInfo(&out, message, (int) n);
    }
    *out_len = out.len;
    return out.data;
}
