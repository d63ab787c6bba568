/*
 * nd_sql.cpp: SQL functions that create arrays and write and read their
 * elements, as float8[] and as tensors.
 *
 * Every argument is checked before the first SPI call, so a refused call
 * writes nothing; results that outlive SPI are built in the caller's
 * memory context.
 */
#include <cmath>

#include "tesselbin.h"

extern "C" {
#include "catalog/pg_type.h"
#include "utils/builtins.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

using norvane::PlatformTensor;

namespace {

PlatformTensor *
build_tensor(int ndim, const int64 *count, int64 nelems, const double *vals)
{
    Size        size = norvane::PLATFORM_TENSOR_HEADER + 4 * (Size) nelems;
    PlatformTensor *t = (PlatformTensor *) palloc0(size);

    SET_VARSIZE(t, size);
    t->ndim = (uint8) ndim;
    for (int d = 0; d < ndim; d++)
        t->shape[d] = (uint16) count[d];
    for (int64 i = 0; i < nelems; i++)
    {
        double      x = vals[i];

        if (!std::isfinite(x) || fabs(x) > 3.4028234663852886e38)
            ereport(ERROR,
                    (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                     errmsg("value %g cannot be represented in a tensor", x)));
        t->data[i] = (float4) x;
    }
    return t;
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(ndarray_create);
PG_FUNCTION_INFO_V1(ndarray_write);
PG_FUNCTION_INFO_V1(ndarray_write_tensor);
PG_FUNCTION_INFO_V1(ndarray_read);
PG_FUNCTION_INFO_V1(ndarray_read_tensor);
PG_FUNCTION_INFO_V1(ndarray_get);

Datum
ndarray_create(PG_FUNCTION_ARGS)
{
    for (int i = 0; i < 6; i++)
        if (PG_ARGISNULL(i))
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                     errmsg("name, dtype, shape, chunk_shape, codec and fill_value must not be null")));
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    NdMeta      m;

    memset(&m, 0, sizeof(m));
    m.dtype = nd_parse_dtype(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    m.zstd = nd_parse_codec(text_to_cstring(PG_GETARG_TEXT_PP(4)));
    ArrayType  *shape = PG_GETARG_ARRAYTYPE_P(2);

    if (ARR_NDIM(shape) != 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("shape must be a non-empty one-dimensional array")));
    int         n = ArrayGetNItems(1, ARR_DIMS(shape));

    if (n < 1 || n > ND_MAX_DIMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("ndarray must have between 1 and %d dimensions", ND_MAX_DIMS)));
    m.ndim = n;
    nd_parse_index_vec(shape, n, m.shape, "shape");
    nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(3), n, m.chunk, "chunk_shape");
    nd_setup_meta(&m);
    m.fill = nd_convert(m.dtype, PG_GETARG_FLOAT8(5));

    NdCtx       ctx;

    nd_begin(&ctx, false);
    nd_create_internal(&ctx, name, &m, PG_ARGISNULL(6) ? (Datum) 0 : PG_GETARG_DATUM(6), PG_ARGISNULL(6));
    nd_end(&ctx);
    PG_RETURN_INT64(m.id);
}

Datum
ndarray_write(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    ArrayType  *start = PG_GETARG_ARRAYTYPE_P(1);
    ArrayType  *values = PG_GETARG_ARRAYTYPE_P(2);

    if (array_contains_nulls(values))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("values must not contain nulls")));
    NdCtx       ctx;
    NdMeta      m;

    nd_begin(&ctx, false);
    nd_load_meta(&ctx, name, true, &m);
    if (ARR_NDIM(values) != m.ndim)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("values has %d dimensions but ndarray \"%s\" has %d", ARR_NDIM(values), name, m.ndim)));
    int64       s[ND_MAX_DIMS],
                count[ND_MAX_DIMS];
    int64       total = 1;

    nd_parse_index_vec(start, m.ndim, s, "start");
    for (int d = 0; d < m.ndim; d++)
    {
        count[d] = ARR_DIMS(values)[d];
        total *= count[d];
    }
    nd_write_region(&ctx, &m, s, count, (const double *) ARR_DATA_PTR(values));
    nd_end(&ctx);
    PG_RETURN_INT64(total);
}

Datum
ndarray_write_tensor(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    ArrayType  *start = PG_GETARG_ARRAYTYPE_P(1);
    PlatformTensor *t = nd_check_tensor(PG_GETARG_DATUM(2));
    int64       count[ND_MAX_DIMS];
    int64       total = 1;

    for (int d = 0; d < t->ndim; d++)
    {
        count[d] = t->shape[d];
        total *= count[d];
    }
    double     *vals = (double *) palloc(sizeof(double) * total);

    for (int64 i = 0; i < total; i++)
        vals[i] = t->data[i];

    NdCtx       ctx;
    NdMeta      m;

    nd_begin(&ctx, false);
    nd_load_meta(&ctx, name, true, &m);
    if (t->ndim != m.ndim)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("tensor has %d dimensions but ndarray \"%s\" has %d", t->ndim, name, m.ndim)));
    int64       s[ND_MAX_DIMS];

    nd_parse_index_vec(start, m.ndim, s, "start");
    nd_write_region(&ctx, &m, s, count, vals);
    nd_end(&ctx);
    PG_RETURN_INT64(total);
}

Datum
ndarray_read(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        PG_RETURN_NULL();
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    NdCtx       ctx;
    NdMeta      m;
    NdRegion    r;

    nd_begin(&ctx, true);
    nd_load_meta(&ctx, name, false, &m);
    nd_region_from_args(&m, PG_GETARG_ARRAYTYPE_P(1), PG_GETARG_ARRAYTYPE_P(2),
                        PG_ARGISNULL(3) ? nullptr : PG_GETARG_ARRAYTYPE_P(3), &r);
    MemoryContext old = MemoryContextSwitchTo(ctx.callerctx);
    ArrayType  *result = nd_alloc_float8_array(r.ndim, r.count, r.nelems);

    MemoryContextSwitchTo(old);
    nd_read_region(&ctx, &m, &r, (double *) ARR_DATA_PTR(result));
    nd_end(&ctx);
    PG_RETURN_ARRAYTYPE_P(result);
}

Datum
ndarray_read_tensor(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        PG_RETURN_NULL();
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    NdCtx       ctx;
    NdMeta      m;
    NdRegion    r;

    nd_begin(&ctx, true);
    nd_load_meta(&ctx, name, false, &m);
    nd_region_from_args(&m, PG_GETARG_ARRAYTYPE_P(1), PG_GETARG_ARRAYTYPE_P(2),
                        PG_ARGISNULL(3) ? nullptr : PG_GETARG_ARRAYTYPE_P(3), &r);
    for (int d = 0; d < r.ndim; d++)
        if (r.count[d] > ND_MAX_TENSOR_EXTENT)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("tensor dimensions are limited to %d elements", (int) ND_MAX_TENSOR_EXTENT)));
    if (r.nelems > ND_MAX_TENSOR_ELEMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("tensor cannot have more than %d elements", (int) ND_MAX_TENSOR_ELEMS)));
    double     *vals = (double *) palloc(sizeof(double) * r.nelems);

    nd_read_region(&ctx, &m, &r, vals);
    MemoryContext old = MemoryContextSwitchTo(ctx.callerctx);
    PlatformTensor *t = build_tensor(r.ndim, r.count, r.nelems, vals);

    MemoryContextSwitchTo(old);
    nd_end(&ctx);
    PG_RETURN_POINTER(t);
}

Datum
ndarray_get(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    NdCtx       ctx;
    NdMeta      m;
    int64       idx[ND_MAX_DIMS],
                cc[ND_MAX_DIMS];

    nd_begin(&ctx, true);
    nd_load_meta(&ctx, name, false, &m);
    nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(1), m.ndim, idx, "idx");
    int64       cidx = 0,
                off = 0;

    for (int d = 0; d < m.ndim; d++)
    {
        if (idx[d] < 0 || idx[d] >= m.shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("index %lld is out of bounds for dimension %d of size %lld",
                            (long long) idx[d], d, (long long) m.shape[d])));
        cc[d] = idx[d] / m.chunk[d];
        cidx += cc[d] * m.gstride[d];
        off += (idx[d] % m.chunk[d]) * m.cstride[d];
    }
    double     *buf = (double *) palloc(sizeof(double) * m.chunk_elems);
    double      v = nd_fetch_chunk(&ctx, &m, cidx, false, buf) ? buf[off] : m.fill;

    nd_end(&ctx);
    PG_RETURN_FLOAT8(v);
}

} // extern "C"
