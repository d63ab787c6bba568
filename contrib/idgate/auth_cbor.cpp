/*
 * auth_cbor.cpp: the strict CBOR decoder behind the WebAuthn functions.
 *
 * Input is hostile: every length is compared with the bytes that remain
 * before it is used, nothing is multiplied before it is known to be small,
 * nesting and the total number of items are bounded before any allocation,
 * so a decode never recurses more than CBOR_MAX_DEPTH levels nor allocates
 * more than CBOR_MAX_ITEMS items. It must never raise an error itself.
 */
#include "auth_cbor.h"

extern "C" {
#include "mb/pg_wchar.h"
}

namespace {

// Cursor over one input, shared by the whole recursion of cbor_item. pos cannot pass len because
// reads are preceded by a comparison with remaining(). nitems counts the items begun so far, and
// err holds the first message recorded.
struct CborParser
{
    const uint8 *buf;
    size_t      len;
    size_t      pos;
    int         nitems;
    const char *err;
};

// Returns false so that a caller can record and leave in one statement. The first message wins, so
// the cause found deepest in the nesting is the one reported.
bool
fail(CborParser *p, const char *msg)
{
    if (p->err == NULL)
        p->err = msg;
    return false;
}

// Lengths are compared with this result rather than added to pos, because a huge announced length
// could overflow the sum, while this subtraction cannot wrap as long as pos stays within len.
size_t
remaining(const CborParser *p)
{
    return p->len - p->pos;
}

// Compares decoded values, not encoded bytes: the integer 5 written as 05 or as 18 05 is the same
// key. The integer 1 and the text "1" differ by type.
bool
same_key(const CborItem *a, const CborItem *b)
{
    if (a->type != b->type)
        return false;
    if (a->type == CBOR_INT)
        return a->ival == b->ival;
    return a->len == b->len && (a->len == 0 || memcmp(a->data, b->data, a->len) == 0);
}

// Decodes the item at pos into out and calls itself for members. After false, out may be half
// filled and pos may lie inside an item, so the whole tree has to be dropped, as cbor_decode does.
bool
cbor_item(CborParser *p, CborItem *out, int level)
{
    if (level > CBOR_MAX_DEPTH)
        return fail(p, "CBOR nesting too deep");
    if (++p->nitems > CBOR_MAX_ITEMS)
        return fail(p, "too many CBOR items");
    if (remaining(p) == 0)
        return fail(p, "truncated CBOR");

    memset(out, 0, sizeof(*out));
    // The top three bits are the major type and the low five the additional information: a2 gives
    // major 5 and ai 2, a map of two pairs.
    uint8       ib = p->buf[p->pos++];
    int         major = ib >> 5;
    int         ai = ib & 0x1f;

    if (major == 7)
    {
        switch (ai)
        {
            case 20: out->type = CBOR_FALSE; return true;
            case 21: out->type = CBOR_TRUE; return true;
            case 22: out->type = CBOR_NULL; return true;
            case 23: out->type = CBOR_UNDEFINED; return true;
            case 25:
            case 26:
            case 27:
            {
                // The value of a float is skipped, not kept: f9 moves pos over two more bytes, and
                // the item records nothing but its type.
                size_t n = ai == 25 ? 2 : ai == 26 ? 4 : 8;
                if (remaining(p) < n)
                    return fail(p, "truncated CBOR");
                p->pos += n;
                out->type = CBOR_FLOAT;
                return true;
            }
            case 31:
                return fail(p, "unexpected CBOR break");
            default:
                return fail(p, "unsupported CBOR simple value");
        }
    }

    uint64      arg;
    if (ai < 24)
    {
        if (major == 6)
            return fail(p, "CBOR tags are not allowed");
        arg = (uint64) ai;
    }
    else if (ai <= 27)
    {
        // ai 24, 25, 26 and 27 announce 1, 2, 4 and 8 big-endian bytes. For 19 01 00, n is 2 and
        // arg goes from 0 to 1 to 256.
        size_t n = (size_t) 1 << (ai - 24);
        if (remaining(p) < n)
            return fail(p, "truncated CBOR");
        arg = 0;
        for (size_t i = 0; i < n; i++)
            arg = (arg << 8) | p->buf[p->pos++];
        if (major == 6)
            return fail(p, "CBOR tags are not allowed");
    }
    else if (ai <= 30)
        return fail(p, "reserved CBOR additional information");
    else
        return fail(p, "indefinite-length CBOR items are not allowed");

    switch (major)
    {
        case 0:
        case 1:
            // One limit serves both signs, since a negative integer is stored as -1 - arg: arg 0
            // gives -1, and arg PG_INT64_MAX gives exactly the smallest int64, so neither branch
            // overflows.
            if (arg > (uint64) PG_INT64_MAX)
                return fail(p, "CBOR integer out of range");
            out->type = CBOR_INT;
            out->ival = major == 0 ? (int64) arg : -1 - (int64) arg;
            return true;

        case 2:
        case 3:
            if (arg > (uint64) remaining(p))
                return fail(p, "truncated CBOR string");
            out->type = major == 2 ? CBOR_BYTES : CBOR_TEXT;
            // Points into the input without a terminator, so readers must go by len.
            out->data = p->buf + p->pos;
            out->len = (size_t) arg;
            p->pos += (size_t) arg;
            if (major == 3 && out->len > 0 &&
                !pg_verify_mbstr(PG_UTF8, (const char *) out->data, (int) out->len, true))
                return fail(p, "invalid UTF-8 in CBOR text string");
            return true;

        case 4:
        case 5:
        {
            /*
             * Compare before doubling: a map header can announce 2^64 - 1
             * pairs. Every member needs at least one byte, and the item
             * budget is checked before the member array exists.
             */
            uint64 budget = (uint64) (CBOR_MAX_ITEMS - p->nitems);
            // With 5 bytes left, 5 / 2 is 2, so a map header announcing 3 pairs is refused here.
            // Past this test the doubling below cannot overflow.
            if (arg > (uint64) remaining(p) || (major == 5 && arg > (uint64) remaining(p) / 2))
                return fail(p, "truncated CBOR container");
            uint64 members = major == 5 ? arg * 2 : arg;
            if (members > budget)
                return fail(p, "too many CBOR items");
            out->type = major == 4 ? CBOR_ARRAY : CBOR_MAP;
            // Holds pairs, not members, for a map. The cast is lossless because members, and so
            // arg, is at most CBOR_MAX_ITEMS.
            out->nitems = (int) arg;
            if (members == 0)
                return true;
            out->items = (CborItem *) palloc0(sizeof(CborItem) * members);
            for (uint64 i = 0; i < members; i++)
            {
                CborItem *it = &out->items[i];
                if (!cbor_item(p, it, level + 1))
                    return false;
                if (major == 5 && i % 2 == 0)
                {
                    if (it->type != CBOR_INT && it->type != CBOR_TEXT)
                        return fail(p, "CBOR map keys must be integers or text");
                    // Looks back over the keys already decoded, at even positions. The item budget
                    // keeps this quadratic search small, and its result lets the lookup functions
                    // stop at the first match.
                    for (uint64 k = 0; k < i; k += 2)
                        if (same_key(&out->items[k], it))
                            return fail(p, "duplicate CBOR map key");
                }
            }
            return true;
        }
    }
    return fail(p, "invalid CBOR");
}

} // namespace

// With consumed given, the item may be a prefix of the input and the caller learns where it ended;
// with NULL, the item must fill the input. consumed is not written on failure, nor err on success.
CborItem *
cbor_decode(const uint8 *buf, size_t len, size_t *consumed, const char **err)
{
    CborParser  p = {buf, len, 0, 0, NULL};
    CborItem   *item = (CborItem *) palloc0(sizeof(CborItem));

    if (!cbor_item(&p, item, 0))
    {
        *err = p.err ? p.err : "invalid CBOR";
        return NULL;
    }
    if (consumed)
        *consumed = p.pos;
    else if (p.pos != len)
    {
        *err = "trailing bytes after CBOR item";
        return NULL;
    }
    return item;
}

// Pair i sits at items[2 * i] and items[2 * i + 1]. The result points into the map's own array. A
// NULL or non-map argument gives NULL like a missing key, so lookups can be nested without tests
// between them.
CborItem *
cbor_map_get_int(CborItem *map, int64 key)
{
    if (map == NULL || map->type != CBOR_MAP)
        return NULL;
    for (int i = 0; i < map->nitems; i++)
        if (map->items[2 * i].type == CBOR_INT && map->items[2 * i].ival == key)
            return &map->items[2 * i + 1];
    return NULL;
}

// key must be a NUL-terminated string even when map is NULL, because its length is taken first.
// Lengths must agree, so "alg" does not match "algo".
CborItem *
cbor_map_get_text(CborItem *map, const char *key)
{
    size_t klen = strlen(key);

    if (map == NULL || map->type != CBOR_MAP)
        return NULL;
    for (int i = 0; i < map->nitems; i++)
    {
        const CborItem *k = &map->items[2 * i];
        if (k->type == CBOR_TEXT && k->len == klen && memcmp(k->data, key, klen) == 0)
            return &map->items[2 * i + 1];
    }
    return NULL;
}

// Appends to buf and recurses once per nesting level, which the decoder has bounded. A map of 1 to
// the byte 0a and "k" to an array prints as {1: h'0a', "k": [true, null]}.
void
cbor_to_diag(StringInfo buf, const CborItem *item)
{
    switch (item->type)
    {
        case CBOR_INT:
            appendStringInfo(buf, INT64_FORMAT, item->ival);
            break;
        case CBOR_BYTES:
            appendStringInfoString(buf, "h'");
            for (size_t i = 0; i < item->len; i++)
                appendStringInfo(buf, "%02x", item->data[i]);
            appendStringInfoChar(buf, '\'');
            break;
        case CBOR_TEXT:
            appendStringInfoChar(buf, '"');
            for (size_t i = 0; i < item->len; i++)
            {
                char c = (char) item->data[i];
                if (c == '"' || c == '\\')
                    appendStringInfoChar(buf, '\\');
                appendStringInfoChar(buf, c);
            }
            appendStringInfoChar(buf, '"');
            break;
        case CBOR_ARRAY:
            appendStringInfoChar(buf, '[');
            for (int i = 0; i < item->nitems; i++)
            {
                if (i > 0)
                    appendStringInfoString(buf, ", ");
                cbor_to_diag(buf, &item->items[i]);
            }
            appendStringInfoChar(buf, ']');
            break;
        case CBOR_MAP:
            appendStringInfoChar(buf, '{');
            for (int i = 0; i < item->nitems; i++)
            {
                if (i > 0)
                    appendStringInfoString(buf, ", ");
                cbor_to_diag(buf, &item->items[2 * i]);
                appendStringInfoString(buf, ": ");
                cbor_to_diag(buf, &item->items[2 * i + 1]);
            }
            appendStringInfoChar(buf, '}');
            break;
        case CBOR_FALSE: appendStringInfoString(buf, "false"); break;
        case CBOR_TRUE: appendStringInfoString(buf, "true"); break;
        case CBOR_NULL: appendStringInfoString(buf, "null"); break;
        case CBOR_UNDEFINED: appendStringInfoString(buf, "undefined"); break;
        // The decoder keeps no float value, so a fixed word stands in its place.
        case CBOR_FLOAT: appendStringInfoString(buf, "float"); break;
    }
}
