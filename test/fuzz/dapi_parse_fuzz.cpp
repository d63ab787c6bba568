/*
 * dapi_parse_fuzz.cpp: libFuzzer target for the data API's text parsers.
 *
 * Every input goes through every parser, since in a request any of them may
 * see any client bytes. Besides the sanitizers' own checks, the records that
 * come back are walked and held to the bounds the parsers promise, and a
 * failure must come with a message.
 *
 * The allocation helpers are provided here rather than linked from the
 * frontend library: each input's allocations are released together, as the
 * request's memory context would be, so a long run neither leaks nor grows.
 */

#include "restapi_dapi.h"

#include "fuzz_prologue.h"

using fuzz::check;
using fuzz::release_all;

namespace {

// A successful parse returns at once without reading err, so the parsers owe nothing in err when
// they succeed. With positioned set, the message must also name what was found and what was
// wanted.
void
check_error(bool ok, const char *err, bool positioned)
{
    if (ok)
        return;
    check(err != nullptr, "failure without a message");
    // 11 is the length of "unexpected " with its trailing space, so the comparison covers just
    // that prefix; " expecting " may follow anywhere later.
    if (positioned)
        check(strncmp(err, "unexpected ", 11) == 0 && strstr(err, " expecting ") != nullptr,
              "failure message shape");
}

void
check_field(const DapiField &f)
{
    check(f.name != nullptr && f.name[0] != '\0', "field name");
    check(f.njson >= 0 && f.njson <= DAPI_MAX_JSON_STEPS, "JSON path length");
    for (int i = 0; i < f.njson; i++)
    {
        check(f.json[i].key != nullptr, "JSON key");
        if (f.json[i].is_index)
        {
            // Adding the comparison's 0 or 1 steps over a single leading minus: "-12" is tested as
            // "12", while a lone "-" leaves an empty string and fails.
            const char *k = f.json[i].key + (f.json[i].key[0] == '-');

            check(*k != '\0' && strspn(k, "0123456789") == strlen(k), "JSON index digits");
        }
    }
}

// Recurses through embedded and spread resources. The top list is depth 0, so a list at depth
// DAPI_MAX_NESTING still passes and one level deeper stops the run. An empty list is accepted at
// every level.
void
check_items(const DapiItem *items, int n, int depth)
{
    check(n >= 0 && n <= DAPI_MAX_LIST, "select item count");
    check(depth <= DAPI_MAX_NESTING, "select nesting");
    for (int i = 0; i < n; i++)
    {
        const DapiItem &it = items[i];

        check(!it.implicit_count, "implicit count set by the parser");
        check(it.cast == nullptr || dapi_valid_cast(it.cast), "cast name");
        check(it.agg_cast == nullptr || dapi_valid_cast(it.agg_cast), "aggregate cast name");
        switch (it.kind)
        {
            case DAPI_ITEM_STAR:
                break;
            case DAPI_ITEM_COLUMN:
                check_field(it.field);
                break;
            case DAPI_ITEM_COUNT:
                check(it.agg != nullptr && strcmp(it.agg, "count") == 0, "count item");
                break;
            case DAPI_ITEM_EMBED:
            case DAPI_ITEM_SPREAD:
                check(it.rel != nullptr && it.rel[0] != '\0', "embedded resource name");
                check_items(it.items, it.nitems, depth + 1);
                break;
            default:
                check(false, "item kind");
        }
    }
}

// The order matters: the operand is proved non-null for operators other than "is" before the later
// tests read its characters.
void
check_filter(const DapiFilter &f, bool top)
{
    check(f.op >= DAPI_OP_EQ && f.op <= DAPI_OP_ADJ, "operator");
    check(strcmp(dapi_op_name(f.op), "?") != 0, "operator name");
    // The "is" operator carries its operand in isval and must leave value null; DAPI_IS_NOT_NULL
    // is not an accepted result of parsing.
    if (f.op == DAPI_OP_IS)
        check(f.isval != DAPI_IS_NOT_NULL && f.value == nullptr, "is operand");
    else
        check(f.value != nullptr, "operand");
    if (f.op == DAPI_OP_IN)
    {
        // The shortest literal that passes is "{}", where n is 2 and the braces are separate
        // characters.
        size_t n = strlen(f.value);

        check(n >= 2 && f.value[0] == '{' && f.value[n - 1] == '}', "in-list literal");
    }
    if (f.quant != DAPI_QUANT_NONE)
        check(f.op <= DAPI_OP_IMATCH && f.value[0] == '{', "quantified operand");
    if (f.config != nullptr)
        check(strlen(f.config) >= 1 && strlen(f.config) <= 63, "text search configuration");
    // No '*' may be left in the operand by the time the parser returns it.
    if ((f.op == DAPI_OP_LIKE || f.op == DAPI_OP_ILIKE))
        check(strchr(f.value, '*') == nullptr, "like pattern");
    (void) top;
}

// Walks the condition tree: filters are leaves, and an and/or node needs at least one child. The
// caller starts at depth 1, so a filter directly under the root is checked at depth 2.
void
check_cond(const DapiCond &c, int depth)
{
    check(depth <= DAPI_MAX_NESTING, "logic nesting");
    if (c.kind == DAPI_COND_FILTER)
    {
        check_field(c.filter.field);
        check_filter(c.filter, false);
        return;
    }
    check(c.kind == DAPI_COND_AND || c.kind == DAPI_COND_OR, "condition kind");
    check(c.nchildren >= 1 && c.nchildren <= DAPI_MAX_LIST, "condition count");
    for (int i = 0; i < c.nchildren; i++)
        check_cond(c.children[i], depth + 1);
}

}                               /* namespace */

/* The allocation helpers the parsers call, per input. */
extern "C" {

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The extra byte holds the terminator and keeps the request nonzero for empty input. Parsers
    // given text see the input only up to its first NUL byte.
    char *text = (char *) malloc(size + 1);
    const char *err;

    memcpy(text, data, size);
    text[size] = '\0';

    {
        DapiItem *items;
        int n;
        bool ok = dapi_parse_select(text, &items, &n, &err);

        check_error(ok, err, true);
        if (ok)
            check_items(items, n, 0);
    }
    {
        DapiField f;
        bool ok = dapi_parse_field(text, &f, &err);

        check_error(ok, err, true);
        if (ok)
            check_field(f);
    }
    {
        DapiFilter f;

        // The caller owns the field and the parser fills in the rest. The marker name "k" shows
        // whether the field was touched, and it is compared after a refusal as well as after a
        // success.
        memset(&f, 0, sizeof(f));
        f.field.name = "k";

        bool ok = dapi_parse_filter(text, &f, &err);

        check_error(ok, err, true);
        check(strcmp(f.field.name, "k") == 0 && f.field.njson == 0, "caller's field kept");
        if (ok)
            check_filter(f, true);
    }
    for (int mode = 0; mode < 2; mode++)
    {
        DapiCond c;
        // Mode 0 asks for a plain AND root and mode 1 for a negated OR root; the root that comes
        // back must reflect those arguments.
        bool ok = dapi_parse_logic(text, mode == 0, mode == 1, &c, &err);

        check_error(ok, err, true);
        if (ok)
        {
            check(c.kind == (mode == 0 ? DAPI_COND_AND : DAPI_COND_OR) && c.negate == (mode == 1),
                  "logic root");
            check_cond(c, 1);
        }
    }
    {
        DapiOrder *orders;
        int n;
        bool ok = dapi_parse_order(text, &orders, &n, &err);

        check_error(ok, err, true);
        for (int i = 0; ok && i < n; i++)
        {
            check_field(orders[i].field);
            check(orders[i].nulls >= 0 && orders[i].nulls <= 2, "nulls order");
        }
        // Outside the loop on purpose: with n at 0 the loop body never runs, and an accepted but
        // empty order list would go unnoticed.
        check(!ok || (n >= 1 && n <= DAPI_MAX_LIST), "order term count");
    }
    {
        DapiKey k;
        bool ok = dapi_parse_key(text, &k, &err);

        check_error(ok, err, true);
        if (ok)
        {
            check(k.npath >= 0 && k.npath <= DAPI_MAX_KEY_PATH && k.last != nullptr, "key");
            for (int i = 0; i < k.npath; i++)
                check(k.path[i] != nullptr && k.path[i][0] != '\0', "key path segment");

            /* what the driver does next with the last part of a key */
            DapiField f;

            check_error(dapi_parse_field(k.last, &f, &err), err, true);
        }
    }
    {
        const char **cols;
        int n;
        bool ok = dapi_parse_columns(text, &cols, &n, &err);

        check_error(ok, err, true);
        for (int i = 0; ok && i < n; i++)
            check(cols[i] != nullptr && cols[i][0] != '\0', "column name");
    }
    {
        DapiParam *params;
        int n;
        bool ok = dapi_parse_query_string(text, &params, &n, &err);

        // Messages from this parser are not held to the "unexpected ... expecting" shape; a
        // non-null one is enough.
        check_error(ok, err, false);
        for (int i = 0; ok && i < n; i++)
            check(params[i].key != nullptr && params[i].value != nullptr && !params[i].used,
                  "query parameter");
    }
    {
        DapiPrefer p;

        // There is no result to test, so the fields must be in range whatever the text. The record
        // is passed in unset, which leaves the parser to fill every field checked here.
        dapi_parse_prefer(text, &p);
        check(p.max_affected >= -1 && p.ret >= 0 && p.ret <= 3 && p.count >= 0 && p.count <= 3,
              "prefer fields");
        check(p.timezone == nullptr || p.timezone[0] != '\0', "prefer timezone");
    }
    {
        long offset, limit;

        // A limit of -1 is accepted beside real counts, but 0 is not.
        if (dapi_parse_range(text, &offset, &limit))
            check(offset >= 0 && (limit == -1 || limit >= 1), "range");
    }
    {
        int v;

        // The upper bound is 8 below the largest 32-bit int, 2147483647.
        if (dapi_parse_int(text, &v))
            check(v >= 0 && v <= 2147483639, "integer bound");
        (void) dapi_valid_cast(text);
    }
    for (int plus = 0; plus < 2; plus++)
    {
        char *out;

        // Takes the raw bytes and their length instead of text, so bytes after a NUL are decoded
        // too. Decoding may shrink but not grow the input: "%41" is three bytes for one character.
        if (dapi_url_decode((const char *) data, (int) size, plus == 1, &out))
            check(strlen(out) <= size, "decoded length");
    }

    release_all();
    // This buffer came from malloc directly and is not on the list that release_all() frees.
    free(text);
    return 0;
}

}                               /* extern "C" */
