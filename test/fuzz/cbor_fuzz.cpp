/*
 * cbor_fuzz.cpp: libFuzzer target for idgate's strict CBOR decoder.
 *
 * Every input is decoded whole and as a prefix; a decode either fails with
 * a message or yields items that hold to the decoder's promises: nesting
 * within CBOR_MAX_DEPTH, at most CBOR_MAX_ITEMS items, strings inside the
 * input, valid UTF-8 text, integer or text map keys without duplicates. The
 * diagnostic printer then runs over what was accepted.
 *
 * The allocation, string buffer and UTF-8 helpers are provided here: each
 * input's allocations are released together, as the call's memory context
 * would be.
 */

#include "auth_cbor.h"

#include "fuzz_prologue.h"

using fuzz::check;
using fuzz::release_all;

namespace {

const uint8 *input_start;
size_t input_len;
int items_seen;

bool
utf8_ok(const uint8 *s, size_t len)
{
    for (size_t i = 0; i < len;)
    {
        uint8 c = s[i];
        size_t n;
        uint32_t cp;
        if (c == 0)
            return false;
        if (c < 0x80) { i++; continue; }
        if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        else return false;
        if (i + n > len)
            return false;
        for (size_t k = 1; k < n; k++)
        {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

void
check_item(const CborItem *it, int level)
{
    check(level <= CBOR_MAX_DEPTH, "nesting depth");
    check(++items_seen <= CBOR_MAX_ITEMS, "item count");
    switch (it->type)
    {
        case CBOR_BYTES:
        case CBOR_TEXT:
            check(it->len == 0 || (it->data >= input_start &&
                                   it->data + it->len <= input_start + input_len), "string bounds");
            if (it->type == CBOR_TEXT)
                check(utf8_ok(it->data, it->len), "text is UTF-8");
            break;
        case CBOR_ARRAY:
            check(it->nitems >= 0, "array size");
            for (int i = 0; i < it->nitems; i++)
                check_item(&it->items[i], level + 1);
            break;
        case CBOR_MAP:
            check(it->nitems >= 0, "map size");
            for (int i = 0; i < it->nitems; i++)
            {
                const CborItem *k = &it->items[2 * i];
                check(k->type == CBOR_INT || k->type == CBOR_TEXT, "map key type");
                for (int j = 0; j < i; j++)
                {
                    const CborItem *o = &it->items[2 * j];
                    check(o->type != k->type ||
                              (k->type == CBOR_INT ? o->ival != k->ival
                                                   : o->len != k->len ||
                                                         (k->len && memcmp(o->data, k->data, k->len))),
                          "duplicate map key");
                }
                check_item(k, level + 1);
                check_item(&it->items[2 * i + 1], level + 1);
            }
            break;
        default:
            break;
    }
}

} // namespace

/* The server helpers the decoder and printer use. */
extern "C" {

bool
pg_verify_mbstr(int, const char *mbstr, int len, bool)
{
    return utf8_ok((const uint8 *) mbstr, (size_t) len);
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *err = nullptr;

    input_start = data;
    input_len = size;
    for (int whole = 0; whole < 2; whole++)
    {
        size_t used = 0;
        err = nullptr;
        CborItem *item = cbor_decode(data, size, whole ? nullptr : &used, &err);
        if (item == nullptr)
        {
            check(err != nullptr && err[0] != '\0', "failure without a message");
            continue;
        }
        check(whole || used <= size, "consumed bytes");
        items_seen = 0;
        check_item(item, 0);
        check(cbor_map_get_int(item, 1) == nullptr || item->type == CBOR_MAP, "int lookup");
        check(cbor_map_get_text(item, "fmt") == nullptr || item->type == CBOR_MAP, "text lookup");

        StringInfoData diag;
        initStringInfo(&diag);
        cbor_to_diag(&diag, item);
        check(diag.len > 0, "diagnostic notation");
        /* diag.data goes with the input's other allocations */
    }
    release_all();
    return 0;
}

} // extern "C"
