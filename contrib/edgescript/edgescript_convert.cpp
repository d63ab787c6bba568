/*
 * edgescript_convert.cpp: values between SQL and JavaScript: arguments,
 * results, rows, query parameters and the edge request.
 *
 * Text inside the engine is UTF-8; it is converted at this border to and
 * from the database encoding. Every engine call that can throw is followed
 * by edgescript_check_exception, so a throwing getter or toString becomes a
 * server error here and never a half-built datum.
 */
#include "edgescript_internal.h"

#include <cmath>

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/datetime.h"
#include "utils/jsonb.h"
#include "utils/lsyscache.h"
#include "utils/numeric.h"
#include "utils/timestamp.h"
#include "utils/typcache.h"
}

// Engine dates count milliseconds from 1970-01-01 UTC, server dates and timestamps from
// 2000-01-01. The offset is the distance between the two: 10957 days * 86400000 = 946684800000.
// Both are doubles so that the arithmetic below stays in floating point and cannot overflow an
// integer.
#define EPOCH_OFFSET_MS 946684800000.0
#define MS_PER_DAY 86400000.0

// Takes bytes in the database encoding; they need no terminating NUL, since callers pass varlena
// payloads directly. The result can be the engine's exception value, as this function does not
// check it, so a caller that must not go on with one calls edgescript_check_exception itself.
JSValue
edgescript_new_string(JSContext *ctx, const char *bytes, size_t len)
{
    int         enc = GetDatabaseEncoding();

    // SQL_ASCII names no real encoding, so its bytes are handed over as they are.
    if (enc != PG_UTF8 && enc != PG_SQL_ASCII)
    {
        char       *u = (char *) pg_do_encoding_conversion((unsigned char *) bytes, (int) len, enc, PG_UTF8);

        // A different pointer means a new, NUL-terminated string whose length can differ: one
        // LATIN1 byte E9 becomes the two bytes C3 A9, so the old length would cut the text. An
        // unchanged pointer keeps the given length, because that buffer may have no NUL to stop
        // strlen.
        if (u != bytes)
            len = strlen(u);
        bytes = u;
    }
    return JS_NewStringLen(ctx, bytes, len);
}

// Converts any value by JavaScript's string rules, which can run a script's toString. The result
// is palloc'd in the current context and belongs to the caller; lenp may be NULL. A failed
// conversion raises a server error, so NULL is never returned.
char *
edgescript_to_server_cstring(JSContext *ctx, JSValueConst v, size_t *lenp)
{
    size_t      len;
    const char *s = JS_ToCStringLen(ctx, &len, v);

    if (s == NULL)
        edgescript_report_exception(ctx);
    if (memchr(s, '\0', len) != NULL)
    {
        // The engine's string has to be released before ereport, which does not come back here.
        JS_FreeCString(ctx, s);
        ereport(ERROR, (errcode(ERRCODE_UNTRANSLATABLE_CHARACTER),
                        errmsg("JavaScript string contains a NUL character, which SQL text cannot hold")));
    }
    // The text is copied and the engine's string released before the encoding conversion, because
    // that step raises for characters the database encoding lacks and would otherwise leave the
    // engine's string held.
    char       *copy = pnstrdup(s, len);

    JS_FreeCString(ctx, s);
    char       *conv = pg_any_to_server(copy, (int) len, PG_UTF8);

    // As in edgescript_new_string, only a converted string is measured again; without conversion
    // the engine's length still holds.
    if (conv != copy)
        len = strlen(conv);
    if (lenp)
        *lenp = len;
    return conv;
}

// The fallback for types without a JavaScript counterpart: the type's own output function writes
// the text, so a uuid or an interval arrives as the string psql would show. Infinite dates and
// timestamps use it too.
static JSValue
output_to_js(JSContext *ctx, Datum d, Oid type)
{
    Oid         out;
    bool        isvarlena;

    getTypeOutputInfo(type, &out, &isvarlena);
    char       *s = OidOutputFunctionCall(out, d);
    JSValue     v = edgescript_new_string(ctx, s, strlen(s));

    pfree(s);
    edgescript_check_exception(ctx, v);
    return v;
}

// Accepts a buffer without a terminator and copies it first. JSON numbers become JavaScript
// Numbers here, so an integer beyond 2^53 inside a document is rounded, unlike a bigint column,
// which edgescript_datum_to_js turns into a BigInt.
static JSValue
parse_json_text(JSContext *ctx, const char *s, size_t len)
{
    /* the engine's parser wants a NUL-terminated buffer */
    char       *u = pnstrdup(s, len);
    int         enc = GetDatabaseEncoding();

    if (enc != PG_UTF8 && enc != PG_SQL_ASCII)
        u = (char *) pg_do_encoding_conversion((unsigned char *) u, (int) len, enc, PG_UTF8);
    JSValue     v = JS_ParseJSON(ctx, u, strlen(u), "<json>");

    edgescript_check_exception(ctx, v);
    return v;
}

static JSValue array_to_js(JSContext *ctx, ArrayType *arr);

JSValue
edgescript_tuple_to_js(JSContext *ctx, HeapTuple tup, TupleDesc desc)
{
    JSValue     obj = JS_NewObject(ctx);

    edgescript_check_exception(ctx, obj);
    for (int i = 0; i < desc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(desc, i);

        // Dropped columns keep their slot in the descriptor but have no usable type or name, so
        // they get no property. Attribute numbers start at 1, hence i + 1 below.
        if (att->attisdropped)
            continue;
        bool        isnull;
        Datum       d = heap_getattr(tup, i + 1, desc, &isnull);
        JSValue     v = edgescript_datum_to_js(ctx, d, isnull, att->atttypid);

        // Defining instead of assigning makes each column an own property, even one named
        // __proto__. Of two columns with the same name the later one wins: SELECT 1 AS a, 2 AS a
        // gives {a: 2}. The engine takes over v, so it is not freed here.
        JS_DefinePropertyValueStr(ctx, obj, NameStr(att->attname), v, JS_PROP_C_W_E);
    }
    return obj;
}

static JSValue
composite_to_js(JSContext *ctx, Datum d)
{
    HeapTupleHeader th = DatumGetHeapTupleHeader(d);
    // The value's own header carries its row type and typmod, which is why no type has to be
    // passed in and anonymous records work as well. The descriptor is a private copy and is freed
    // with FreeTupleDesc, not released.
    TupleDesc   desc = lookup_rowtype_tupdesc_copy(HeapTupleHeaderGetTypeId(th), HeapTupleHeaderGetTypMod(th));
    HeapTupleData tmp;

    // A composite datum is only a tuple header with data. heap_getattr wants a HeapTuple, so this
    // wraps the same memory without copying; the row has no place in a table, hence the invalid
    // item pointer and table OID.
    tmp.t_len = HeapTupleHeaderGetDatumLength(th);
    ItemPointerSetInvalid(&tmp.t_self);
    tmp.t_tableOid = InvalidOid;
    tmp.t_data = th;
    JSValue     v = edgescript_tuple_to_js(ctx, &tmp, desc);

    FreeTupleDesc(desc);
    return v;
}

JSValue
edgescript_datum_to_js(JSContext *ctx, Datum d, bool isnull, Oid type)
{
    if (isnull)
        return JS_NULL;
    // A domain is converted as its base type. The types with fixed OIDs below this bound are no
    // domains, so the catalog lookup is skipped for them.
    if (type >= FirstGenbkiObjectId)
        type = getBaseType(type);
    switch (type)
    {
        case BOOLOID:
            return JS_NewBool(ctx, DatumGetBool(d));
        case BYTEAOID:
            {
                // The value may be compressed, stored out of line or have a short header; the PP
                // and ANY macros cope with all of these. The script gets its own copy of the
                // bytes.
                bytea      *b = DatumGetByteaPP(d);
                JSValue     v = JS_NewUint8ArrayCopy(ctx, (uint8_t *) VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b));

                edgescript_check_exception(ctx, v);
                return v;
            }
        case NAMEOID:
            {
                const char *s = NameStr(*DatumGetName(d));

                return edgescript_new_string(ctx, s, strlen(s));
            }
        case INT8OID:
            {
                int64       i = DatumGetInt64(d);

                // Within +/-(2^53 - 1) a double holds every integer exactly, so the script gets a
                // plain Number; beyond that it gets a BigInt. A bigint column can therefore yield
                // both kinds: 9007199254740991 is a Number, 9007199254740992 a BigInt.
                if (i >= -9007199254740991LL && i <= 9007199254740991LL)
                    return JS_NewFloat64(ctx, (double) i);
                return JS_NewBigInt64(ctx, i);
            }
        case INT2OID:
            return JS_NewInt32(ctx, DatumGetInt16(d));
        case INT4OID:
            return JS_NewInt32(ctx, DatumGetInt32(d));
        case OIDOID:
            // An OID is unsigned and can reach 4294967295, which an int32 cannot hold.
            return JS_NewFloat64(ctx, (double) DatumGetObjectId(d));
        case TEXTOID:
        case BPCHAROID:
        case VARCHAROID:
            {
                text       *t = DatumGetTextPP(d);
                JSValue     v = edgescript_new_string(ctx, VARDATA_ANY(t), VARSIZE_ANY_EXHDR(t));

                edgescript_check_exception(ctx, v);
                return v;
            }
        case JSONOID:
            {
                text       *t = DatumGetTextPP(d);

                return parse_json_text(ctx, VARDATA_ANY(t), VARSIZE_ANY_EXHDR(t));
            }
        case JSONBOID:
            {
                Jsonb      *jb = DatumGetJsonbP(d);
                char       *s = JsonbToCString(NULL, &jb->root, VARSIZE(jb));

                return parse_json_text(ctx, s, strlen(s));
            }
        case FLOAT4OID:
            return JS_NewFloat64(ctx, DatumGetFloat4(d));
        case FLOAT8OID:
            return JS_NewFloat64(ctx, DatumGetFloat8(d));
        case NUMERICOID:
            {
                // Goes through text to a double, so digits beyond double precision are lost. The
                // three special values are matched by name because they have no digits to parse.
                char       *s = DatumGetCString(DirectFunctionCall1(numeric_out, d));
                double      x;

                if (strcmp(s, "NaN") == 0)
                    x = NAN;
                else if (strcmp(s, "Infinity") == 0)
                    x = INFINITY;
                else if (strcmp(s, "-Infinity") == 0)
                    x = -INFINITY;
                else
                    x = strtod(s, NULL);
                return JS_NewFloat64(ctx, x);
            }
        case DATEOID:
            {
                DateADT     da = DatumGetDateADT(d);

                // A Date cannot express infinity, so such a value arrives as text. A finite date
                // becomes midnight UTC: 2000-01-02 is day 1, and 1 * 86400000 + 946684800000 =
                // 946771200000.
                if (DATE_NOT_FINITE(da))
                    return output_to_js(ctx, d, type);
                JSValue     v = JS_NewDate(ctx, (double) da * MS_PER_DAY + EPOCH_OFFSET_MS);

                edgescript_check_exception(ctx, v);
                return v;
            }
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
            {
                Timestamp   ts = DatumGetTimestamp(d);

                if (TIMESTAMP_NOT_FINITE(ts))
                    return output_to_js(ctx, d, type);
                // Server timestamps count microseconds, hence the division by 1000. Both timestamp
                // types share this branch, so one without time zone is read as if its clock showed
                // UTC.
                JSValue     v = JS_NewDate(ctx, (double) ts / 1000.0 + EPOCH_OFFSET_MS);

                edgescript_check_exception(ctx, v);
                return v;
            }
        default:
            break;
    }
    if (type == RECORDOID || type_is_rowtype(type))
        return composite_to_js(ctx, d);
    // Only variable-length array types have the ArrayType layout array_to_js reads, so the length
    // is tested along with the element type. Everything still unmatched goes out as text.
    Oid         elem = get_element_type(type);

    if (OidIsValid(elem) && get_typlen(type) == -1)
        return array_to_js(ctx, DatumGetArrayTypeP(d));
    return output_to_js(ctx, d, type);
}

// Builds one dimension and recurses for the next. The server stores elements flat with the last
// subscript running fastest, and the shared pos walks that list once: for dims {2, 3} the first
// inner array takes elements 0 to 2, the second 3 to 5. Lower bounds are not kept; JavaScript
// indexes start at 0.
static JSValue
array_level(JSContext *ctx, int level, int ndim, int *dims, Datum *vals, bool *nulls, int *pos, Oid elem)
{
    JSValue     arr = JS_NewArray(ctx);

    edgescript_check_exception(ctx, arr);
    for (int i = 0; i < dims[level]; i++)
    {
        JSValue     v;

        if (level == ndim - 1)
        {
            v = edgescript_datum_to_js(ctx, vals[*pos], nulls[*pos], elem);
            (*pos)++;
        }
        else
            v = array_level(ctx, level + 1, ndim, dims, vals, nulls, pos, elem);
        JS_SetPropertyUint32(ctx, arr, i, v);
    }
    return arr;
}

static JSValue
array_to_js(JSContext *ctx, ArrayType *arr)
{
    int         ndim = ARR_NDIM(arr);

    // An empty server array has no dimensions at all, so there is no dims[0] for array_level to
    // read.
    if (ndim == 0)
        return JS_NewArray(ctx);
    Oid         elem = ARR_ELEMTYPE(arr);
    int16       typlen;
    bool        typbyval;
    char        typalign;
    Datum      *vals;
    bool       *nulls;
    int         n;

    get_typlenbyvalalign(elem, &typlen, &typbyval, &typalign);
    deconstruct_array(arr, elem, typlen, typbyval, typalign, &vals, &nulls, &n);
    int         pos = 0;

    return array_level(ctx, 0, ndim, ARR_DIMS(arr), vals, nulls, &pos, elem);
}

/* ---------------------------------------------------------------- to SQL */

static Datum
text_path(JSContext *ctx, JSValueConst v, Oid type, int32 typmod)
{
    char       *s;

    // A Date's ordinary string form is not ISO 8601, so its toISOString is used for the input
    // function. The method is looked up on the value and called through es_call, so script code
    // may run; an invalid Date makes it throw, which becomes a server error.
    if (JS_IsDate(v))
    {
        JSValue     f = JS_GetPropertyStr(ctx, v, "toISOString");

        edgescript_check_exception(ctx, f);
        JSValue     r = es_call(ctx, f, v, 0, NULL);

        JS_FreeValue(ctx, f);
        edgescript_check_exception(ctx, r);
        s = edgescript_to_server_cstring(ctx, r, NULL);
        JS_FreeValue(ctx, r);
    }
    else
        s = edgescript_to_server_cstring(ctx, v, NULL);
    Oid         in,
                ioparam;

    getTypeInputInfo(type, &in, &ioparam);
    return OidInputFunctionCall(in, s, ioparam, typmod);
}

// The range is half open because of bigint: 2^63 - 1 has no exact double, while 2^63 has, so x >=
// 2^63 is the test that works. Fractions are refused, not rounded: 1.5 is an error for each
// integer type. BigInt values do not come here; they take text_path and keep all digits.
static Datum
js_integer(JSContext *ctx, JSValueConst v, double lo, double hi_excl, const char *name, Oid type)
{
    double      x;

    if (JS_ToFloat64(ctx, &x, v) < 0)
        edgescript_report_exception(ctx);
    // The finite test comes first, as infinity equals its own floor and would pass the second one.
    // Range is checked before the casts below because casting an out-of-range double to an integer
    // is undefined.
    if (!std::isfinite(x) || x != std::floor(x))
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("JavaScript number %g is not a valid %s", x, name)));
    if (x < lo || x >= hi_excl)
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                        errmsg("value %.0f is out of range for type %s", x, name)));
    if (type == INT2OID)
        return Int16GetDatum((int16) x);
    if (type == INT4OID)
        return Int32GetDatum((int32) x);
    return Int64GetDatum((int64) x);
}

static double
date_ms(JSContext *ctx, JSValueConst v)
{
    double      ms;

    if (JS_ToFloat64(ctx, &ms, v) < 0)
        edgescript_report_exception(ctx);
    if (!std::isfinite(ms))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("invalid Date value")));
    return ms;
}

// Returns NULL when the value has no JSON form, such as a function or an object whose toJSON gives
// undefined. Callers must treat that as a case of its own, not as an error.
static char *
json_stringify(JSContext *ctx, JSValueConst v)
{
    JSValue     j = JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED);

    edgescript_check_exception(ctx, j);
    if (!JS_IsString(j))
    {
        JS_FreeValue(ctx, j);
        return NULL;
    }
    char       *s = edgescript_to_server_cstring(ctx, j, NULL);

    JS_FreeValue(ctx, j);
    return s;
}

static bool
js_is_array(JSContext *ctx, JSValueConst v)
{
    (void) ctx;
    return JS_IsArray(v);
}

// Checks that every sub-array has exactly the length js_to_array measured. This keeps pos within
// vals and nulls, also if a getter changed an array since it was measured. For dims {2, 2},
// [[1,2],[3]] fails at the second row, where the length is 1.
static void
fill_array(JSContext *ctx, JSValueConst v, int level, int ndim, int *dims, Datum *vals, bool *nulls,
           int *pos, Oid elem, int32 typmod)
{
    int64_t     len;

    if (!js_is_array(ctx, v) || JS_GetLength(ctx, v, &len) < 0 || len != dims[level])
    {
        if (JS_HasException(ctx))
            edgescript_report_exception(ctx);
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("multidimensional arrays must have sub-arrays with matching dimensions")));
    }
    for (int64_t i = 0; i < len; i++)
    {
        JSValue     el = JS_GetPropertyInt64(ctx, v, i);

        edgescript_check_exception(ctx, el);
        if (level == ndim - 1)
        {
            vals[*pos] = edgescript_js_to_datum(ctx, el, elem, typmod, &nulls[*pos]);
            (*pos)++;
        }
        else
            fill_array(ctx, el, level + 1, ndim, dims, vals, nulls, pos, elem, typmod);
        JS_FreeValue(ctx, el);
    }
}

// First follows element 0 downwards to find the dimensions, then allocates, then lets fill_array
// convert and compare the rest with that shape. [[1,2],[3,4]] gives dims {2, 2} and four elements.
// Lower bounds are set to 1.
static Datum
js_to_array(JSContext *ctx, JSValueConst v, Oid elem, int32 typmod)
{
    int         dims[MAXDIM];
    int         lbs[MAXDIM];
    int         ndim = 0;
    Oid         base = elem >= FirstGenbkiObjectId ? getBaseType(elem) : elem;
    JSValue     cur = JS_DupValue(ctx, v);

    while (js_is_array(ctx, cur))
    {
        if (ndim == MAXDIM)
        {
            JS_FreeValue(ctx, cur);
            ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                            errmsg("number of array dimensions exceeds the maximum allowed (%d)", MAXDIM)));
        }
        int64_t     len;

        if (JS_GetLength(ctx, cur, &len) < 0)
        {
            JS_FreeValue(ctx, cur);
            edgescript_report_exception(ctx);
        }
        if (len > 1073741823)
        {
            JS_FreeValue(ctx, cur);
            ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED), errmsg("array too large")));
        }
        dims[ndim] = (int) len;
        lbs[ndim] = 1;
        ndim++;
        // With json or jsonb elements an inner array is a JSON value, not another dimension:
        // [[1,2],[3]] becomes two elements, [1,2] and [3]. An empty array has no element 0 to
        // follow.
        if (base == JSONOID || base == JSONBOID || len == 0)
            break;
        JSValue     next = JS_GetPropertyUint32(ctx, cur, 0);

        JS_FreeValue(ctx, cur);
        cur = next;
        edgescript_check_exception(ctx, cur);
    }
    JS_FreeValue(ctx, cur);
    int64       count = 1;

    for (int i = 0; i < ndim; i++)
    {
        count *= dims[i];
        // Checking after each factor keeps the product within int64: the count so far is at most
        // MaxArraySize and the next factor was limited to 1073741823 above.
        if (count > (int64) MaxArraySize)
            ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED), errmsg("array too large")));
    }
    if (count == 0)
        return PointerGetDatum(construct_empty_array(elem));
    Datum      *vals = (Datum *) palloc(sizeof(Datum) * count);
    bool       *nulls = (bool *) palloc(sizeof(bool) * count);
    int         pos = 0;

    fill_array(ctx, v, 0, ndim, dims, vals, nulls, &pos, elem, typmod);
    int16       typlen;
    bool        typbyval;
    char        typalign;

    get_typlenbyvalalign(elem, &typlen, &typbyval, &typalign);
    return PointerGetDatum(construct_md_array(vals, nulls, ndim, dims, lbs, elem, typlen, typbyval, typalign));
}

HeapTuple
edgescript_js_to_tuple(JSContext *ctx, JSValueConst v, TupleDesc desc)
{
    if (!JS_IsObject(v))
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("a row must be returned as an object (or an array of column values)")));
    // An array supplies columns by position and other objects by name. A missing property or
    // element reads as undefined and becomes NULL; surplus ones are not looked at.
    bool        is_arr = JS_IsArray(v);
    Datum      *vals = (Datum *) palloc0(sizeof(Datum) * Max(desc->natts, 1));
    bool       *nulls = (bool *) palloc0(sizeof(bool) * Max(desc->natts, 1));
    int         pos = 0;

    for (int i = 0; i < desc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(desc, i);

        // A dropped column is stored as NULL and uses up no array position: with columns a,
        // dropped, b the array [1, 2] fills a with 1 and b with 2.
        if (att->attisdropped)
        {
            nulls[i] = true;
            continue;
        }
        JSValue     el = is_arr ? JS_GetPropertyUint32(ctx, v, pos++)
            : JS_GetPropertyStr(ctx, v, NameStr(att->attname));

        edgescript_check_exception(ctx, el);
        vals[i] = edgescript_js_to_datum(ctx, el, att->atttypid, att->atttypmod, &nulls[i]);
        JS_FreeValue(ctx, el);
    }
    return heap_form_tuple(desc, vals, nulls);
}

// The central conversion to SQL. A few types are built directly; the rest become text for the
// type's input function, which also applies typmod. Arrays, rows and domains recurse into this
// function. It can run script code through getters, toString and toJSON, and raises a server error
// on values that do not fit.
Datum
edgescript_js_to_datum(JSContext *ctx, JSValueConst v, Oid type, int32 typmod, bool *isnull)
{
    *isnull = false;
    if (JS_IsNull(v) || JS_IsUndefined(v))
    {
        *isnull = true;
        return (Datum) 0;
    }
    if (type >= FirstGenbkiObjectId)
    {
        Oid         base = getBaseType(type);

        if (base != type)
        {
            // The value is converted to the base type first, then the domain's constraints are
            // tested on the finished datum, since domain_check works on base type values.
            Datum       d = edgescript_js_to_datum(ctx, v, base, typmod, isnull);

            domain_check(d, *isnull, type, NULL, NULL);
            return d;
        }
    }
    switch (type)
    {
        case BOOLOID:
            // By JavaScript's rules any non-empty string is true, so "false" would be stored as
            // true. Strings go to the boolean input function instead; other values use truthiness.
            if (JS_IsString(v))
                return text_path(ctx, v, type, typmod);
            {
                int         b = JS_ToBool(ctx, v);

                if (b < 0)
                    edgescript_report_exception(ctx);
                return BoolGetDatum(b != 0);
            }
        case BYTEAOID:
            {
                uint8_t    *p;
                size_t      len;
                char       *tmp = NULL;

                if (JS_IsObject(v))
                {
                    // The pointer leads into the engine's own buffer. It stays usable because no
                    // script runs before the bytes are copied into the new datum below.
                    if (!edgescript_get_bytes(ctx, v, &p, &len))
                        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                                        errmsg("bytea values must be given as Uint8Array, ArrayBuffer, a typed array or a string")));
                }
                else
                {
                    const char *s = JS_ToCStringLen(ctx, &len, v);

                    if (s == NULL)
                        edgescript_report_exception(ctx);
                    tmp = pnstrdup(s, len);
                    JS_FreeCString(ctx, s);
                    p = (uint8_t *) tmp;
                }
                if (len > 1073741819)
                    ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED), errmsg("bytea value too large")));
                bytea      *b = (bytea *) palloc(len + VARHDRSZ);

                SET_VARSIZE(b, len + VARHDRSZ);
                memcpy(VARDATA(b), p, len);
                return PointerGetDatum(b);
            }
        case INT2OID:
            if (JS_IsNumber(v))
                return js_integer(ctx, v, -32768.0, 32768.0, "smallint", type);
            return text_path(ctx, v, type, typmod);
        case INT4OID:
            if (JS_IsNumber(v))
                return js_integer(ctx, v, -2147483648.0, 2147483648.0, "integer", type);
            return text_path(ctx, v, type, typmod);
        case INT8OID:
            if (JS_IsNumber(v))
                return js_integer(ctx, v, -9223372036854775808.0, 9223372036854775808.0, "bigint", type);
            return text_path(ctx, v, type, typmod);
        // Only text is built directly, as it has no length modifier. varchar and char fall to the
        // default and take their input function, which applies the declared length.
        case TEXTOID:
            {
                size_t      len;
                char       *s = edgescript_to_server_cstring(ctx, v, &len);

                return PointerGetDatum(cstring_to_text_with_len(s, (int) len));
            }
        case JSONOID:
            {
                char       *s = json_stringify(ctx, v);

                // A value without a JSON form becomes SQL NULL. JavaScript null does not reach
                // this point: it was already returned as SQL NULL above, not as the JSON value
                // null.
                if (s == NULL)
                {
                    *isnull = true;
                    return (Datum) 0;
                }
                return PointerGetDatum(cstring_to_text(s));
            }
        case JSONBOID:
            {
                char       *s = json_stringify(ctx, v);

                if (s == NULL)
                {
                    *isnull = true;
                    return (Datum) 0;
                }
                return DirectFunctionCall1(jsonb_in, CStringGetDatum(s));
            }
        case FLOAT4OID:
        case FLOAT8OID:
            if (JS_IsNumber(v))
            {
                double      x;

                JS_ToFloat64(ctx, &x, v);
                return type == FLOAT4OID ? Float4GetDatum((float4) x) : Float8GetDatum(x);
            }
            return text_path(ctx, v, type, typmod);
        case DATEOID:
            if (JS_IsDate(v))
            {
                // Rounds down, so times before 1970 land on the right day: -3600000 ms is
                // 1969-12-31 23:00 UTC, floor gives -1 and the result is -1 - 10957 = -10958.
                // Cutting towards zero would give 1970-01-01.
                double      days = std::floor(date_ms(ctx, v) / MS_PER_DAY) - 10957;

                if (!(days >= -2451545 && days < 2145031949))
                    ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range")));
                return DateADTGetDatum((DateADT) days);
            }
            return text_path(ctx, v, type, typmod);
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
            if (JS_IsDate(v))
            {
                // Moves to the server's epoch first and scales to microseconds after: 946684800001
                // ms leaves 1 ms, which becomes 1000. The range is tested on the double, before
                // the cast to a 64-bit integer.
                double      us = std::nearbyint((date_ms(ctx, v) - EPOCH_OFFSET_MS) * 1000.0);

                if (!(us >= -211813488000000000.0 && us < 9223371331200000000.0))
                    ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("timestamp out of range")));
                return TimestampGetDatum((Timestamp) us);
            }
            return text_path(ctx, v, type, typmod);
        default:
            break;
    }
    Oid         elem = get_element_type(type);

    if (OidIsValid(elem) && JS_IsArray(v))
        return js_to_array(ctx, v, elem, typmod);
    if (type == RECORDOID)
    {
        if (!JS_IsObject(v))
            return text_path(ctx, v, type, typmod);
        // An anonymous record's columns are known only through a registered typmod; without one
        // there is no descriptor to take names and types from.
        if (typmod < 0)
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("cannot convert a JavaScript value to an anonymous record type")));
        TupleDesc   desc = lookup_rowtype_tupdesc(RECORDOID, typmod);
        HeapTuple   t = edgescript_js_to_tuple(ctx, v, desc);

        // This descriptor is reference-counted and so released, while the named row type below
        // uses a private copy that is freed. The tuple stays valid either way, since
        // heap_form_tuple put the type's identity into its header.
        ReleaseTupleDesc(desc);
        return HeapTupleGetDatum(t);
    }
    if (type_is_rowtype(type))
    {
        if (!JS_IsObject(v))
            return text_path(ctx, v, type, typmod);
        TupleDesc   desc = lookup_rowtype_tupdesc_copy(type, typmod);
        HeapTuple   t = edgescript_js_to_tuple(ctx, v, desc);
        Datum       d = HeapTupleGetDatum(t);

        FreeTupleDesc(desc);
        return d;
    }
    // A plain object bound for another type is written as JSON, so a varchar column receives
    // {"a":1} and not [object Object]. Dates, arrays and functions are left to text_path, as is an
    // object that has no JSON form.
    if (JS_IsObject(v) && !JS_IsDate(v) && !JS_IsArray(v) && !JS_IsFunction(ctx, v))
    {
        char       *s = json_stringify(ctx, v);

        if (s)
        {
            Oid         in,
                        ioparam;

            getTypeInputInfo(type, &in, &ioparam);
            return OidInputFunctionCall(in, s, ioparam, typmod);
        }
    }
    return text_path(ctx, v, type, typmod);
}
