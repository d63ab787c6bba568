/*
 * nearspace_vector.cpp: the `nearspace_vector` type's text and binary
 * forms and its three distances.
 *
 * The SQL-callable names (vector_in, vector_out, vector_dims) are also
 * exported by the `vector` stand-in of norvane_types; libraries are linked
 * to bind their own calls, and nothing here calls those symbols through
 * the server, so each library always reaches its own code. Text output
 * prints each element with the shortest digits that read back to the same
 * float4, so vectors survive dumps and the search structure's tables exact.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "nearspace.h"

extern "C" {
#include "common/shortest_dec.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "varatt.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

namespace nearspace {

Vector *
vector_alloc(int ndim)
{
    Size        size = offsetof(Vector, data) + sizeof(float4) * (Size) ndim;
    Vector     *v = (Vector *) palloc0(size);

    SET_VARSIZE(v, size);
    v->ndim = (int16) ndim;
    return v;
}

/*
 * Elements are read straight to float4: reading a double and rounding it
 * again can land one unit away from the float the shortest output names.
 * Every NaN is stored as the one NaN the text input reads, since the text
 * form cannot tell NaNs apart.
 */
static inline float4
canon(float4 f)
{
    return std::isnan(f) ? std::numeric_limits<float4>::quiet_NaN() : f;
}

static bool
is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Vector *
vector_parse(const char *str, Node *escontext)
{
    const char *p = str;

    while (is_space(*p))
        p++;
    if (*p != '[')
        ereturn(escontext, nullptr,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("vector must start with '['")));
    p++;
    int         cap = 16,
                n = 0;
    float4     *vals = (float4 *) palloc(sizeof(float4) * cap);

    for (;;)
    {
        while (is_space(*p) || *p == ',')
            p++;
        if (*p == ']')
            break;
        if (*p == '\0')
            ereturn(escontext, nullptr,
                    (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                     errmsg("vector must end with ']'")));
        char       *end;

        errno = 0;
        float4      f = strtof(p, &end);

        if (end == p)
            ereturn(escontext, nullptr,
                    (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                     errmsg("invalid float in vector at position %d", n)));
        if (n >= VECTOR_MAX_DIM)
            ereturn(escontext, nullptr,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("vector cannot have more than %d elements", VECTOR_MAX_DIM)));
        if (n == cap)
        {
            cap *= 2;
            vals = (float4 *) repalloc(vals, sizeof(float4) * cap);
        }
        vals[n++] = canon(f);
        p = end;
    }
    Vector     *v = vector_alloc(n);

    memcpy(v->data, vals, sizeof(float4) * n);
    pfree(vals);
    return v;
}

char *
vector_format(const Vector *v)
{
    StringInfoData buf;
    char        num[FLOAT_SHORTEST_DECIMAL_LEN];

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '[');
    for (int i = 0; i < v->ndim; i++)
    {
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        float_to_shortest_decimal_buf(v->data[i], num);
        appendStringInfoString(&buf, num);
    }
    appendStringInfoChar(&buf, ']');
    return buf.data;
}

static void
check_dims(const Vector *a, const Vector *b)
{
    if (a->ndim != b->ndim)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("vectors must have the same number of dimensions")));
}

double
vector_l2_dist(const Vector *a, const Vector *b)
{
    check_dims(a, b);
    double      sum = 0;

    for (int i = 0; i < a->ndim; i++)
    {
        double      d = (double) a->data[i] - (double) b->data[i];

        sum += d * d;
    }
    return std::sqrt(sum);
}

double
vector_dot_product(const Vector *a, const Vector *b)
{
    check_dims(a, b);
    double      sum = 0;

    for (int i = 0; i < a->ndim; i++)
        sum += (double) a->data[i] * (double) b->data[i];
    return sum;
}

double
vector_cosine_dist(const Vector *a, const Vector *b)
{
    check_dims(a, b);
    double      dot = 0,
                na = 0,
                nb = 0;

    for (int i = 0; i < a->ndim; i++)
    {
        dot += (double) a->data[i] * (double) b->data[i];
        na += (double) a->data[i] * (double) a->data[i];
        nb += (double) b->data[i] * (double) b->data[i];
    }
    if (na == 0 || nb == 0)
        return 1.0;
    return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

double
vector_distance(Metric m, const Vector *a, const Vector *b)
{
    switch (m)
    {
        case Metric::Cosine:
            return vector_cosine_dist(a, b);
        case Metric::InnerProduct:
            return -vector_dot_product(a, b);
        case Metric::L2:
            break;
    }
    return vector_l2_dist(a, b);
}

/* An unknown name would silently search under another metric than the
 * index was meant for: refuse it. */
Metric
metric_from_name(const char *name, const char *caller)
{
    if (name == nullptr || strcmp(name, "l2") == 0)
        return Metric::L2;
    if (strcmp(name, "cosine") == 0)
        return Metric::Cosine;
    if (strcmp(name, "ip") == 0)
        return Metric::InnerProduct;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("%s: unknown distance metric \"%s\"", caller, name),
             errhint("The distance metric must be l2, cosine or ip.")));
    return Metric::L2;
}

} // namespace nearspace

using namespace nearspace;

extern "C" {

PG_FUNCTION_INFO_V1(vector_in);
PG_FUNCTION_INFO_V1(vector_out);
PG_FUNCTION_INFO_V1(nearspace_vector_recv);
PG_FUNCTION_INFO_V1(nearspace_vector_send);
PG_FUNCTION_INFO_V1(vector_dims);
PG_FUNCTION_INFO_V1(vector_l2_distance);
PG_FUNCTION_INFO_V1(vector_cosine_distance);
PG_FUNCTION_INFO_V1(vector_neg_dot_product);

Datum
vector_in(PG_FUNCTION_ARGS)
{
    Vector     *v = vector_parse(PG_GETARG_CSTRING(0), fcinfo->context);

    if (v == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_POINTER(v);
}

Datum
vector_out(PG_FUNCTION_ARGS)
{
    PG_RETURN_CSTRING(vector_format(DatumGetNearspaceVector(PG_GETARG_DATUM(0))));
}

Datum
nearspace_vector_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    int         n = (int16) pq_getmsgint(buf, 2);

    if (n < 0 || buf->len - buf->cursor != 4 * n)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid number of elements in external \"nearspace_vector\" value")));
    Vector     *v = vector_alloc(n);

    for (int i = 0; i < n; i++)
        v->data[i] = canon(pq_getmsgfloat4(buf));
    PG_RETURN_POINTER(v);
}

Datum
nearspace_vector_send(PG_FUNCTION_ARGS)
{
    Vector     *v = DatumGetNearspaceVector(PG_GETARG_DATUM(0));
    StringInfoData buf;

    pq_begintypsend(&buf);
    pq_sendint16(&buf, (uint16) v->ndim);
    for (int i = 0; i < v->ndim; i++)
        pq_sendfloat4(&buf, v->data[i]);
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
vector_dims(PG_FUNCTION_ARGS)
{
    PG_RETURN_INT32(DatumGetNearspaceVector(PG_GETARG_DATUM(0))->ndim);
}

Datum
vector_l2_distance(PG_FUNCTION_ARGS)
{
    PG_RETURN_FLOAT8(vector_l2_dist(DatumGetNearspaceVector(PG_GETARG_DATUM(0)),
                                    DatumGetNearspaceVector(PG_GETARG_DATUM(1))));
}

Datum
vector_cosine_distance(PG_FUNCTION_ARGS)
{
    PG_RETURN_FLOAT8(vector_cosine_dist(DatumGetNearspaceVector(PG_GETARG_DATUM(0)),
                                        DatumGetNearspaceVector(PG_GETARG_DATUM(1))));
}

Datum
vector_neg_dot_product(PG_FUNCTION_ARGS)
{
    PG_RETURN_FLOAT8(-vector_dot_product(DatumGetNearspaceVector(PG_GETARG_DATUM(0)),
                                         DatumGetNearspaceVector(PG_GETARG_DATUM(1))));
}

} // extern "C"
