/*
 * norvane_types.cpp: text and binary I/O of the `vector` stand-in.
 *
 * The Norvane server builds `vector` in; a stock server gets this extension
 * instead, with the same storage layout (norvane/platform_types.h), so code
 * that reads vectors works unchanged on both. It must never grow behaviour
 * the built-in type lacks: it exists so the rest of the suite can be built
 * and tested, not as a vector library.
 */
#include <cmath>
#include <cstdlib>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "common/shortest_dec.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "parser/scansup.h"
}

#include "norvane/module_magic.h"
#include "norvane/platform_types.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

using norvane::PlatformVector;

namespace {

constexpr int VECTOR_MAX_DIM = 65535;

PlatformVector *
vector_alloc(int dim)
{
    Size        size = norvane::PLATFORM_VECTOR_HEADER + sizeof(float4) * (Size) dim;
    PlatformVector *v = (PlatformVector *) palloc0(size);

    SET_VARSIZE(v, size);
    v->dim = (uint16) dim;
    return v;
}

/* A positive modifier fixes the dimension; values of another one are refused. */
void
check_dim(int dim, int32 typmod)
{
    if (typmod > 0 && dim != typmod)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("expected %d dimensions, not %d", typmod, dim)));
}

void
check_element(float4 f)
{
    if (std::isnan(f) || std::isinf(f))
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("vector elements must be finite")));
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(vector_in);
PG_FUNCTION_INFO_V1(vector_out);
PG_FUNCTION_INFO_V1(vector_recv);
PG_FUNCTION_INFO_V1(vector_send);
PG_FUNCTION_INFO_V1(vector_typmod_in);
PG_FUNCTION_INFO_V1(vector_typmod_out);
PG_FUNCTION_INFO_V1(vector_coerce);
PG_FUNCTION_INFO_V1(vector_dims);

/* '[1, 2.5, -3]': brackets, comma-separated float4 values, blanks allowed. */
Datum
vector_in(PG_FUNCTION_ARGS)
{
    char       *str = PG_GETARG_CSTRING(0);
    int32       typmod = PG_GETARG_INT32(2);
    float4     *vals;
    int         cap = 16;
    int         n = 0;
    char       *p = str;

    while (scanner_isspace(*p))
        p++;
    if (*p != '[')
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type vector: \"%s\"", str),
                 errdetail("Vector contents must start with \"[\".")));
    p++;
    vals = (float4 *) palloc(sizeof(float4) * cap);
    while (scanner_isspace(*p))
        p++;
    if (*p == ']')
        p++;
    else
    {
        for (;;)
        {
            char       *end;
            float4      f;

            while (scanner_isspace(*p))
                p++;
            errno = 0;
            f = strtof(p, &end);
            if (end == p)
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                         errmsg("invalid input syntax for type vector: \"%s\"", str)));
            if (errno == ERANGE && std::isinf(f))
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("\"%.*s\" is out of range for type real", (int) (end - p), p)));
            if (std::isnan(f) || std::isinf(f))
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_DATA_EXCEPTION),
                         errmsg("vector elements must be finite")));
            if (n >= VECTOR_MAX_DIM)
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                         errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
            if (n == cap)
            {
                cap *= 2;
                vals = (float4 *) repalloc(vals, sizeof(float4) * cap);
            }
            vals[n++] = f;
            p = end;
            while (scanner_isspace(*p))
                p++;
            if (*p == ',')
            {
                p++;
                continue;
            }
            if (*p == ']')
            {
                p++;
                break;
            }
            ereturn(fcinfo->context, (Datum) 0,
                    (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                     errmsg("invalid input syntax for type vector: \"%s\"", str)));
        }
    }
    while (scanner_isspace(*p))
        p++;
    if (*p != '\0')
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type vector: \"%s\"", str),
                 errdetail("Junk after closing right bracket.")));
    if (typmod > 0 && n != typmod)
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("expected %d dimensions, not %d", typmod, n)));

    PlatformVector *v = vector_alloc(n);

    for (int i = 0; i < n; i++)
        v->x[i] = vals[i];
    PG_RETURN_POINTER(v);
}

Datum
vector_out(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    StringInfoData buf;
    char        num[FLOAT_SHORTEST_DECIMAL_LEN];

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '[');
    for (int i = 0; i < v->dim; i++)
    {
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        float_to_shortest_decimal_buf(v->x[i], num);
        appendStringInfoString(&buf, num);
    }
    appendStringInfoChar(&buf, ']');
    PG_RETURN_CSTRING(buf.data);
}

Datum
vector_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    int32       typmod = PG_GETARG_INT32(2);
    int         dim = (uint16) pq_getmsgint(buf, 2);

    (void) pq_getmsgint(buf, 2);    /* reserved */
    check_dim(dim, typmod);
    if ((Size) (buf->len - buf->cursor) < sizeof(float4) * (Size) dim)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("insufficient data left in message")));

    PlatformVector *v = vector_alloc(dim);

    for (int i = 0; i < dim; i++)
    {
        v->x[i] = pq_getmsgfloat4(buf);
        check_element(v->x[i]);
    }
    PG_RETURN_POINTER(v);
}

Datum
vector_send(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    StringInfoData buf;

    pq_begintypsend(&buf);
    pq_sendint16(&buf, v->dim);
    pq_sendint16(&buf, 0);
    for (int i = 0; i < v->dim; i++)
        pq_sendfloat4(&buf, v->x[i]);
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
vector_typmod_in(PG_FUNCTION_ARGS)
{
    ArrayType  *ta = PG_GETARG_ARRAYTYPE_P(0);
    int32      *tl;
    int         n;

    tl = ArrayGetIntegerTypmods(ta, &n);
    if (n != 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid type modifier")));
    if (tl[0] < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("dimensions for type vector must be at least 1")));
    if (tl[0] > VECTOR_MAX_DIM)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("dimensions for type vector cannot exceed %d", VECTOR_MAX_DIM)));
    PG_RETURN_INT32(tl[0]);
}

Datum
vector_typmod_out(PG_FUNCTION_ARGS)
{
    int32       typmod = PG_GETARG_INT32(0);

    if (typmod > 0)
        PG_RETURN_CSTRING(psprintf("(%d)", typmod));
    PG_RETURN_CSTRING(pstrdup(""));
}

/* Length coercion: vector -> vector(n) in assignments and casts. */
Datum
vector_coerce(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));

    check_dim(v->dim, PG_GETARG_INT32(1));
    PG_RETURN_POINTER(v);
}

Datum
vector_dims(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));

    PG_RETURN_INT32(v->dim);
}

} // extern "C"
