/*
 * docshelf_filter.cpp: translation of filter documents into SQL conditions
 * on a collection's `data` column.
 *
 * Nothing of the filter ever reaches the statement unquoted except numbers
 * printed by the server's own numeric output. Numeric comparisons are
 * guarded by the value's JSON type: a document whose field holds a string,
 * boolean or object simply does not match, instead of failing the whole
 * statement on a cast.
 */
#include "docshelf.h"

extern "C" {
#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/numeric.h"
}

#include <string_view>

namespace {

// Pairs the operator name written in a filter with its SQL spelling. The SQL text is pasted in
// unquoted, so it must come from the table below and not from filter text.
struct Comparison
{
    std::string_view op;
    const char *sql;
};

constexpr Comparison comparisons[] = {
    {"eq", "="}, {"ne", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="},
};

// Takes a format with exactly one %s. ereport leaves by a long jump, which skips C++ destructors,
// so callers should hold only palloc'd memory and trivial objects such as string_view.
[[noreturn]] void
filter_error(const char *fmt, const char *arg)
{
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg(fmt, arg)));
    pg_unreachable();
}

// Nested containers arrive as jbvBinary because the iterators here run with skipNested set; the
// container header then tells array from object.
bool
is_array(const JsonbValue *v)
{
    return v->type == jbvArray || (v->type == jbvBinary && JsonContainerIsArray(v->val.binary.data));
}

bool
is_object(const JsonbValue *v)
{
    return v->type == jbvObject || (v->type == jbvBinary && JsonContainerIsObject(v->val.binary.data));
}

// Compares as text, since ->> yields text: {"n": {"in": [5, 7]}} becomes data->>'n' IN ('5', '7').
void
append_in_list(StringInfo buf, const char *qfield, JsonbValue *array)
{
    JsonbIterator *it = JsonbIteratorInit(array->val.binary.data);
    JsonbValue  v;
    JsonbIteratorToken tok;
    bool        any = false;

    appendStringInfo(buf, "data->>%s IN (", qfield);
    while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
    {
        if (tok != WJB_ELEM || v.type == jbvBinary)
            continue;           /* nested containers have no text to compare */
        if (any)
            appendStringInfoString(buf, ", ");
        appendStringInfoString(buf, quote_literal_cstr(jsonbvalue_to_cstring(&v)));
        any = true;
    }
    // An empty IN () is a syntax error in SQL. IN (NULL) parses and is never true, so an empty
    // list matches no document.
    if (!any)
        appendStringInfoString(buf, "NULL");
    appendStringInfoChar(buf, ')');
}

void
append_operator(StringInfo buf, const char *field, const char *qfield, const char *op, JsonbValue *x)
{
    std::string_view name(op);

    // Tested before the operator names, so an array under "eq" or "gt" raises an error. An array
    // given directly as the field's value never gets here; append_field_clause handles it by
    // containment.
    if (is_array(x))
    {
        if (name != "in")
            filter_error("docshelf: operator \"%s\" does not take an array", op);
        append_in_list(buf, qfield, x);
        return;
    }
    if (name == "exists")
    {
        // The ? operator tests for the key itself, so a field holding JSON null counts as present.
        if (x->type == jbvBool && x->val.boolean)
            appendStringInfo(buf, "data ? %s", qfield);
        else
            appendStringInfo(buf, "NOT (data ? %s)", qfield);
        return;
    }
    if (name == "contains")
    {
        appendStringInfo(buf, "data->%s @> %s::jsonb", qfield, quote_literal_cstr(jsonbvalue_to_json(x)));
        return;
    }
    for (const Comparison &c : comparisons)
    {
        if (c.op != name)
            continue;
        // {"age": {"gte": 18}} gives CASE WHEN jsonb_typeof(data->'age') = 'number' THEN
        // (data->'age')::numeric >= 18 END. With no ELSE, a missing or non-numeric field yields
        // NULL, even under "ne".
        if (x->type == jbvNumeric)
        {
            char       *num = DatumGetCString(DirectFunctionCall1(numeric_out,
                                                                  NumericGetDatum(x->val.numeric)));

            /* CASE fixes the order: the cast only ever sees a JSON number */
            appendStringInfo(buf,
                             "CASE WHEN jsonb_typeof(data->%s) = 'number' THEN (data->%s)::numeric %s %s END",
                             qfield, qfield, c.sql, num);
        }
        else
            appendStringInfo(buf, "data->>%s %s %s", qfield, c.sql,
                             quote_literal_cstr(jsonbvalue_to_cstring(x)));
        return;
    }
    if (name == "like")
    {
        // Quoting protects the SQL literal but leaves % and _ working as wildcards.
        appendStringInfo(buf, "data->>%s LIKE %s", qfield, quote_literal_cstr(jsonbvalue_to_cstring(x)));
        return;
    }
    (void) field;
    filter_error("docshelf: unknown filter operator \"%s\"", op);
}

void
append_field_clause(StringInfo buf, const char *field, JsonbValue *v)
{
    const char *qfield = quote_literal_cstr(field);

    // A scalar or array asks for containment: {"tags": ["a"]} also matches a document whose tags
    // are ["a", "b"], and {"x": null} needs an explicit null, not a missing key.
    if (!is_object(v))
    {
        /* equality by containment, written as a constant so that the GIN index serves it */
        StringInfoData probe;

        initStringInfo(&probe);
        appendStringInfoChar(&probe, '{');
        // Two layers of quoting are needed: escape_json makes the name a valid JSON key, then
        // quote_literal_cstr makes the whole probe an SQL literal.
        escape_json(&probe, field);
        appendStringInfoString(&probe, ": ");
        appendStringInfoString(&probe, jsonbvalue_to_json(v));
        appendStringInfoChar(&probe, '}');
        appendStringInfo(buf, "data @> %s::jsonb", quote_literal_cstr(probe.data));
        return;
    }

    JsonbIterator *it = JsonbIteratorInit(v->val.binary.data);
    JsonbValue  k, x;
    JsonbIteratorToken tok;
    bool        any = false;

    appendStringInfoChar(buf, '(');
    while ((tok = JsonbIteratorNext(&it, &k, true)) != WJB_DONE)
    {
        if (tok != WJB_KEY)
            continue;
        // Jsonb strings carry a length and no terminating NUL, so a copy is needed before use as a
        // C string.
        char       *op = pnstrdup(k.val.string.val, k.val.string.len);

        // Consumes the value that follows the key, so each pass of the loop handles one key/value
        // pair.
        if (JsonbIteratorNext(&it, &x, true) != WJB_VALUE)
            filter_error("docshelf: malformed filter for field \"%s\"", field);
        if (any)
            appendStringInfoString(buf, " AND ");
        append_operator(buf, field, qfield, op, &x);
        any = true;
    }
    // {"age": {}} sets no condition; "true" keeps the parentheses from being empty.
    if (!any)
        appendStringInfoString(buf, "true");
    appendStringInfoChar(buf, ')');
}

} // namespace

char *
jsonbvalue_to_cstring(const JsonbValue *value)
{
    switch (value->type)
    {
        case jbvNull:
            return pstrdup("null");
        case jbvString:
            return pnstrdup(value->val.string.val, value->val.string.len);
        case jbvNumeric:
            return DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(value->val.numeric)));
        case jbvBool:
            return pstrdup(value->val.boolean ? "true" : "false");
        default:
            return pstrdup("");
    }
}

// Unlike jsonbvalue_to_cstring, keeps JSON syntax: the string a comes back as "a" with its quotes,
// ready to be parsed as jsonb again.
char *
jsonbvalue_to_json(JsonbValue *value)
{
    Jsonb      *j = JsonbValueToJsonb(value);

    return JsonbToCString(NULL, &j->root, VARSIZE(j));
}

void
nosql_jsonb_filter_to_where(StringInfo buf, Jsonb *filter)
{
    if (filter == NULL)
        return;
    // Without this check an array or scalar would produce no WJB_KEY, so nothing would be appended
    // and the filter would silently match everything.
    if (!JB_ROOT_IS_OBJECT(filter))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("docshelf: filter must be a JSON object")));

    JsonbIterator *it = JsonbIteratorInit(&filter->root);
    JsonbValue  k, v;
    JsonbIteratorToken tok;
    bool        any = false;

    while ((tok = JsonbIteratorNext(&it, &k, true)) != WJB_DONE)
    {
        if (tok != WJB_KEY)
            continue;
        char       *field = pnstrdup(k.val.string.val, k.val.string.len);

        if (JsonbIteratorNext(&it, &v, true) != WJB_VALUE)
            filter_error("docshelf: malformed filter for field \"%s\"", field);
        // Fields are joined with AND, and jsonb has already reduced duplicate keys to the last
        // one.
        if (any)
            appendStringInfoString(buf, " AND ");
        append_field_clause(buf, field, &v);
        any = true;
    }
}

void
nosql_filter_to_where(StringInfo buf, const char *filter_text)
{
    // Must come before jsonb_in, which raises an error on empty text as it does on malformed JSON.
    if (filter_text == NULL || filter_text[0] == '\0')
        return;
    nosql_jsonb_filter_to_where(buf, DatumGetJsonbP(DirectFunctionCall1(jsonb_in,
                                                                        CStringGetDatum(filter_text))));
}
