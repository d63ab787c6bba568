/*
 * nd_compute.cpp: reductions, element-wise maps and binary operations, the
 * chunk-blocked matrix product, and tensor slicing and indexing.
 *
 * Chunks that are not stored count as filled with the array's fill value,
 * so results equal those over a fully written array while only the stored
 * chunks are read. Array-producing functions always create a new
 * destination and store only chunks that can differ from its fill.
 */
#include <cmath>

#include "tesselbin.h"

extern "C" {
#include "catalog/pg_type.h"
#include "common/int.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
}

using norvane::PlatformTensor;

namespace {

enum NdReduceOp
{
    RED_SUM = 0,
    RED_MEAN = 1,
    RED_MIN = 2,
    RED_MAX = 3,
    RED_STD = 4,
    RED_NNZ = 5
};

enum NdMapOp
{
    MAP_ADD = 0,
    MAP_SUB = 1,
    MAP_MUL = 2,
    MAP_DIV = 3,
    MAP_POW = 4,
    MAP_ABS = 5,
    MAP_SQRT = 6,
    MAP_LOG = 7,
    MAP_EXP = 8,
    MAP_CLIP = 9,
    MAP_MIN = 10,
    MAP_MAX = 11
};

struct NdAcc
{
    double      n,
                sum,
                mean,
                m2,
                min,
                max,
                nnz;
};

struct NdReduceState
{
    NdReduceOp  op;
    NdAcc       acc;
    int64       visited;
};

struct NdAxisState
{
    NdReduceOp  op;
    int64       ostride[ND_MAX_DIMS];
    double     *cnt;
    double     *v1;
    double     *v2;
};

const char *const reduce_names[] = {"sum", "mean", "min", "max", "std", "count_nonzero"};
const char *const map_names[] = {"add", "sub", "mul", "div", "pow", "abs", "sqrt", "log", "exp",
"clip", "min", "max"};

NdReduceOp
nd_parse_reduce_op(const char *s)
{
    for (int i = 0; i < 6; i++)
        if (strcmp(s, reduce_names[i]) == 0)
            return (NdReduceOp) i;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid reduce op \"%s\"", s),
             errhint("Valid ops are sum, mean, min, max, std and count_nonzero.")));
    return RED_SUM;
}

NdMapOp
nd_parse_map_op(const char *s, bool binary)
{
    for (int i = 0; i < 12; i++)
    {
        bool        allowed = binary ? (i <= MAP_POW || i >= MAP_MIN) : i <= MAP_CLIP;

        if (allowed && strcmp(s, map_names[i]) == 0)
            return (NdMapOp) i;
    }
    if (binary)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid %s op \"%s\"", "binary", s),
                 errhint("Valid ops are add, sub, mul, div, pow, min and max.")));
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid %s op \"%s\"", "map", s),
             errhint("Valid ops are add, sub, mul, div, pow, abs, sqrt, log, exp and clip.")));
    return MAP_ADD;
}

inline double
nd_min2(double cur, double x)
{
    return (cur < x || std::isnan(cur)) ? cur : x;
}

inline double
nd_max2(double cur, double x)
{
    return (cur > x || std::isnan(cur)) ? cur : x;
}

void
nd_acc_init(NdAcc *a)
{
    memset(a, 0, sizeof(*a));
    a->min = INFINITY;
    a->max = -INFINITY;
}

inline void
nd_acc_add(NdAcc *a, NdReduceOp op, double x)
{
    a->n += 1;
    switch (op)
    {
        case RED_SUM:
        case RED_MEAN:
            a->sum += x;
            break;
        case RED_MIN:
            a->min = nd_min2(a->min, x);
            break;
        case RED_MAX:
            a->max = nd_max2(a->max, x);
            break;
        case RED_STD:
            {
                double      d = x - a->mean;

                a->mean += d / a->n;
                a->m2 += (x - a->mean) * d;
            }
            break;
        case RED_NNZ:
            if (x != 0 || std::isnan(x))
                a->nnz += 1;
            break;
    }
}

void
nd_acc_add_fill(NdAcc *a, NdReduceOp op, double f, int64 cnt)
{
    if (cnt <= 0)
        return;
    double      c = (double) cnt;
    double      n2 = a->n + c;

    switch (op)
    {
        case RED_SUM:
        case RED_MEAN:
            a->sum += c * f;
            break;
        case RED_MIN:
            a->min = nd_min2(a->min, f);
            break;
        case RED_MAX:
            a->max = nd_max2(a->max, f);
            break;
        case RED_STD:
            {
                double      d = f - a->mean;

                a->mean += d * c / n2;
                a->m2 += d * d * a->n * c / n2;
            }
            break;
        case RED_NNZ:
            if (f != 0 || std::isnan(f))
                a->nnz += c;
            break;
    }
    a->n = n2;
}

double
nd_acc_result(const NdAcc *a, NdReduceOp op)
{
    switch (op)
    {
        case RED_SUM:
            return a->sum;
        case RED_MEAN:
            return a->sum / a->n;
        case RED_MIN:
            return a->min;
        case RED_MAX:
            return a->max;
        case RED_STD:
            return sqrt(a->m2 / a->n);
        case RED_NNZ:
            return a->nnz;
    }
    return 0;
}

inline double
nd_apply(NdMapOp op, double x, double s, double hi)
{
    switch (op)
    {
        case MAP_ADD:
            return x + s;
        case MAP_SUB:
            return x - s;
        case MAP_MUL:
            return x * s;
        case MAP_DIV:
            return x / s;
        case MAP_POW:
            return pow(x, s);
        case MAP_ABS:
            return fabs(x);
        case MAP_SQRT:
            return sqrt(x);
        case MAP_LOG:
            return log(x);
        case MAP_EXP:
            return exp(x);
        case MAP_CLIP:
            return s > x ? s : (hi < x ? hi : x);
        case MAP_MIN:
            return (x < s || std::isnan(x)) ? x : s;
        case MAP_MAX:
            return (x > s || std::isnan(x)) ? x : s;
    }
    return x;
}

NdDtype
nd_result_dtype(const NdMeta *a, const NdMeta *b)
{
    return (a->dtype == ND_FLOAT32 && (b == nullptr || b->dtype == ND_FLOAT32)) ? ND_FLOAT32 : ND_FLOAT64;
}

void
nd_reduce_cb(const NdMeta *m, const NdRegion *r, const NdIsect *is, const double *buf, void *arg)
{
    NdReduceState *st = (NdReduceState *) arg;
    int64       ostride[ND_MAX_DIMS] = {0};
    NdIter      it;

    nd_iter_init(&it, m, r, is, ostride);
    int64       n = it.n[m->ndim - 1],
                cs = it.cs[m->ndim - 1];

    do
    {
        for (int64 i = 0; i < n; i++)
            nd_acc_add(&st->acc, st->op, buf[it.coff + i * cs]);
    } while (nd_iter_next(&it));
    st->visited += is->nelems;
}

void
nd_axis_cb(const NdMeta *m, const NdRegion *r, const NdIsect *is, const double *buf, void *arg)
{
    NdAxisState *st = (NdAxisState *) arg;
    NdIter      it;

    nd_iter_init(&it, m, r, is, st->ostride);
    int64       n = it.n[m->ndim - 1],
                cs = it.cs[m->ndim - 1],
                os = it.os[m->ndim - 1];

    do
    {
        for (int64 i = 0; i < n; i++)
        {
            double      x = buf[it.coff + i * cs];
            int64       o = it.ooff + i * os;

            st->cnt[o] += 1;
            switch (st->op)
            {
                case RED_SUM:
                case RED_MEAN:
                    st->v1[o] += x;
                    break;
                case RED_MIN:
                    st->v1[o] = nd_min2(st->v1[o], x);
                    break;
                case RED_MAX:
                    st->v1[o] = nd_max2(st->v1[o], x);
                    break;
                case RED_STD:
                    {
                        double      d = x - st->v1[o];

                        st->v1[o] += d / st->cnt[o];
                        st->v2[o] += (x - st->v1[o]) * d;
                    }
                    break;
                case RED_NNZ:
                    if (x != 0 || std::isnan(x))
                        st->v1[o] += 1;
                    break;
            }
        }
    } while (nd_iter_next(&it));
}

Portal
nd_open_all_chunks(NdCtx *ctx, const NdMeta *m)
{
    Oid         argtypes[1] = {INT8OID};
    SPIPlanPtr  plan = nd_prepare(psprintf("SELECT chunk_idx, data FROM %s WHERE array_id = $1 ORDER BY chunk_idx",
                                           ctx->chunk_tab), 1, argtypes);
    Datum       args[1] = {Int64GetDatum(m->id)};

    return SPI_cursor_open(nullptr, plan, args, nullptr, ctx->read_only);
}

/*
 * y += x * a over one row of a chunk, two lanes at a time: the compiler's
 * default optimisation does not vectorise a loop of unknown length, and
 * this is where the matrix product spends its time. Each lane computes the
 * same products and sums as the plain loop.
 */
inline void
axpy(double *__restrict y, const double *__restrict x, double a, int64 n)
{
    typedef double v2 __attribute__((vector_size(16)));
    v2          av = {a, a};
    int64       i = 0;

    for (; i + 2 <= n; i += 2)
    {
        v2          xv,
                    yv;

        memcpy(&xv, x + i, sizeof(xv));
        memcpy(&yv, y + i, sizeof(yv));
        yv += xv * av;
        memcpy(y + i, &yv, sizeof(yv));
    }
    for (; i < n; i++)
        y[i] += x[i] * a;
}

/* Decodes a payload column, or fills the buffer when the chunk is absent. */
void
decode_or_fill(NdCtx *ctx, const NdMeta *m, HeapTuple tup, TupleDesc desc, int col, double *buf, bool must_exist)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tup, desc, col, &isnull);

    if (isnull)
    {
        if (must_exist)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("ndarray chunk data is null")));
        nd_fill(buf, m->chunk_elems, m->fill);
        return;
    }
    MemoryContext old = MemoryContextSwitchTo(ctx->tmpctx);

    nd_decode_datum(m, d, buf);
    MemoryContextSwitchTo(old);
    MemoryContextReset(ctx->tmpctx);
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(ndarray_reduce);
PG_FUNCTION_INFO_V1(ndarray_reduce_axis);
PG_FUNCTION_INFO_V1(ndarray_map);
PG_FUNCTION_INFO_V1(ndarray_binary);
PG_FUNCTION_INFO_V1(ndarray_matmul);
PG_FUNCTION_INFO_V1(nd_tensor_slice);
PG_FUNCTION_INFO_V1(nd_tensor_index);

Datum
ndarray_reduce(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        PG_RETURN_NULL();
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    NdReduceState st;

    st.op = nd_parse_reduce_op(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    nd_acc_init(&st.acc);
    st.visited = 0;

    NdCtx       ctx;
    NdMeta      m;
    NdRegion    r;
    int64       start[ND_MAX_DIMS] = {0},
                stop[ND_MAX_DIMS],
                step[ND_MAX_DIMS];

    nd_begin(&ctx, true);
    nd_load_meta(&ctx, name, false, &m);
    for (int d = 0; d < m.ndim; d++)
    {
        stop[d] = m.shape[d];
        step[d] = 1;
    }
    if (!PG_ARGISNULL(2))
        nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(2), m.ndim, start, "start");
    if (!PG_ARGISNULL(3))
        nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(3), m.ndim, stop, "stop");
    nd_make_region(&m, start, stop, step, &r);

    double     *buf = (double *) palloc(sizeof(double) * m.chunk_elems);

    nd_visit_stored(&ctx, &m, &r, buf, nd_reduce_cb, &st);
    nd_acc_add_fill(&st.acc, st.op, m.fill, r.nelems - st.visited);
    double      result = nd_acc_result(&st.acc, st.op);

    nd_end(&ctx);
    PG_RETURN_FLOAT8(result);
}

Datum
ndarray_reduce_axis(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    NdReduceOp  op = nd_parse_reduce_op(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    int32       axis = PG_GETARG_INT32(2);
    NdCtx       ctx;
    NdMeta      m;

    nd_begin(&ctx, true);
    nd_load_meta(&ctx, name, false, &m);
    if (axis < 0 || axis >= m.ndim)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("axis %d is out of range for ndarray with %d dimensions", axis, m.ndim)));
    int64       oshape[ND_MAX_DIMS];
    int         ond = 0;
    int64       cells = 1;
    bool        overflow = false;

    for (int d = 0; d < m.ndim; d++)
        if (d != axis)
        {
            oshape[ond++] = m.shape[d];
            overflow |= pg_mul_s64_overflow(cells, m.shape[d], &cells);
        }
    if (ond == 0)
        oshape[ond++] = 1;
    if (overflow || cells > ND_MAX_CHUNK_ELEMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("reduce_axis result is too large"),
                 errdetail("At most %d output cells are supported.", (int) ND_MAX_CHUNK_ELEMS)));
    NdAxisState st;

    st.op = op;
    {
        int64       s = 1;

        for (int d = m.ndim - 1; d >= 0; d--)
        {
            if (d == axis)
                st.ostride[d] = 0;
            else
            {
                st.ostride[d] = s;
                s *= m.shape[d];
            }
        }
    }
    MemoryContext old = MemoryContextSwitchTo(ctx.callerctx);
    ArrayType  *result = nd_alloc_float8_array(ond, oshape, cells);

    MemoryContextSwitchTo(old);
    st.cnt = (double *) palloc0(sizeof(double) * cells);
    st.v1 = (double *) palloc0(sizeof(double) * cells);
    st.v2 = op == RED_STD ? (double *) palloc0(sizeof(double) * cells) : nullptr;
    if (op == RED_MIN || op == RED_MAX)
        nd_fill(st.v1, cells, op == RED_MIN ? INFINITY : -INFINITY);

    NdRegion    r;
    double     *buf = (double *) palloc(sizeof(double) * m.chunk_elems);

    nd_full_region(&m, &r);
    nd_visit_stored(&ctx, &m, &r, buf, nd_axis_cb, &st);

    double     *out = (double *) ARR_DATA_PTR(result);

    for (int64 o = 0; o < cells; o++)
    {
        if ((o & 65535) == 0)
            CHECK_FOR_INTERRUPTS();
        NdAcc       a;

        nd_acc_init(&a);
        a.n = st.cnt[o];
        switch (op)
        {
            case RED_SUM:
            case RED_MEAN:
                a.sum = st.v1[o];
                break;
            case RED_MIN:
                a.min = st.v1[o];
                break;
            case RED_MAX:
                a.max = st.v1[o];
                break;
            case RED_STD:
                a.mean = st.v1[o];
                a.m2 = st.v2[o];
                break;
            case RED_NNZ:
                a.nnz = st.v1[o];
                break;
        }
        nd_acc_add_fill(&a, op, m.fill, m.shape[axis] - (int64) st.cnt[o]);
        out[o] = nd_acc_result(&a, op);
    }
    nd_end(&ctx);
    PG_RETURN_ARRAYTYPE_P(result);
}

Datum
ndarray_map(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("src, dst and op must not be null")));
    char       *src = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *dst = text_to_cstring(PG_GETARG_TEXT_PP(1));
    NdMapOp     op = nd_parse_map_op(text_to_cstring(PG_GETARG_TEXT_PP(2)), false);
    bool        has1 = !PG_ARGISNULL(3),
                has2 = !PG_ARGISNULL(4);
    double      s = has1 ? PG_GETARG_FLOAT8(3) : 0,
                hi = 0;

    if (op <= MAP_POW && (!has1 || has2))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("map op requires exactly one scalar argument")));
    if (op >= MAP_ABS && op <= MAP_EXP && (has1 || has2))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("map op does not take a scalar argument")));
    if (op == MAP_CLIP)
    {
        if (!has1 && !has2)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("clip requires a lower bound (scalar), an upper bound (scalar2), or both")));
        s = has1 ? PG_GETARG_FLOAT8(3) : -INFINITY;
        hi = has2 ? PG_GETARG_FLOAT8(4) : INFINITY;
        if (std::isnan(s) || std::isnan(hi) || s > hi)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("invalid clip bounds")));
    }
    NdCtx       ctx;
    NdMeta      sm,
                dm;

    nd_begin(&ctx, false);
    nd_load_meta(&ctx, src, true, &sm);
    dm = sm;
    dm.dtype = PG_ARGISNULL(5) ? nd_result_dtype(&sm, nullptr) : nd_parse_dtype(text_to_cstring(PG_GETARG_TEXT_PP(5)));
    nd_setup_meta(&dm);
    dm.fill = nd_convert(dm.dtype, nd_apply(op, sm.fill, s, hi));
    nd_create_internal(&ctx, dst, &dm, (Datum) 0, true);

    double     *buf = (double *) palloc(sizeof(double) * sm.chunk_elems);
    Portal      portal = nd_open_all_chunks(&ctx, &sm);
    int64       written = 0;

    for (;;)
    {
        SPI_cursor_fetch(portal, true, 32);
        if (SPI_processed == 0)
            break;
        SPITupleTable *tt = SPI_tuptable;
        uint64      nrows = SPI_processed;

        for (uint64 i = 0; i < nrows; i++)
        {
            int64       idx = nd_tuple_chunk_idx(&sm, tt->vals[i], tt->tupdesc, 1);

            CHECK_FOR_INTERRUPTS();
            decode_or_fill(&ctx, &sm, tt->vals[i], tt->tupdesc, 2, buf, true);
            for (int64 k = 0; k < sm.chunk_elems; k++)
                buf[k] = nd_apply(op, buf[k], s, hi);
            nd_store_chunk(&ctx, &dm, idx, buf, ND_STORE_INSERT);
            written++;
        }
        SPI_freetuptable(tt);
    }
    SPI_cursor_close(portal);
    nd_end(&ctx);
    PG_RETURN_INT64(written);
}

Datum
ndarray_binary(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2) || PG_ARGISNULL(3))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("a, b, dst and op must not be null")));
    char       *an = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *bn = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char       *dst = text_to_cstring(PG_GETARG_TEXT_PP(2));
    NdMapOp     op = nd_parse_map_op(text_to_cstring(PG_GETARG_TEXT_PP(3)), true);
    NdCtx       ctx;
    NdMeta      am,
                bm,
                dm;

    nd_begin(&ctx, false);
    nd_load_meta(&ctx, an, true, &am);
    nd_load_meta(&ctx, bn, true, &bm);
    bool        same = am.ndim == bm.ndim;

    for (int d = 0; same && d < am.ndim; d++)
        same = am.shape[d] == bm.shape[d] && am.chunk[d] == bm.chunk[d];
    if (!same)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("ndarrays \"%s\" and \"%s\" must have the same shape and chunk shape", an, bn)));
    dm = am;
    dm.dtype = PG_ARGISNULL(4) ? nd_result_dtype(&am, &bm) : nd_parse_dtype(text_to_cstring(PG_GETARG_TEXT_PP(4)));
    nd_setup_meta(&dm);
    dm.fill = nd_convert(dm.dtype, nd_apply(op, am.fill, bm.fill, 0));
    nd_create_internal(&ctx, dst, &dm, (Datum) 0, true);

    Oid         argtypes[2] = {INT8OID, INT8OID};
    SPIPlanPtr  plan = nd_prepare(psprintf("SELECT coalesce(x.chunk_idx, y.chunk_idx), x.data, y.data FROM "
                                           "(SELECT chunk_idx, data FROM %s WHERE array_id = $1) x FULL JOIN "
                                           "(SELECT chunk_idx, data FROM %s WHERE array_id = $2) y "
                                           "ON x.chunk_idx = y.chunk_idx ORDER BY 1",
                                           ctx.chunk_tab, ctx.chunk_tab), 2, argtypes);
    Datum       args[2] = {Int64GetDatum(am.id), Int64GetDatum(bm.id)};
    Portal      portal = SPI_cursor_open(nullptr, plan, args, nullptr, false);
    double     *abuf = (double *) palloc(sizeof(double) * am.chunk_elems);
    double     *bbuf = (double *) palloc(sizeof(double) * am.chunk_elems);
    int64       written = 0;

    for (;;)
    {
        SPI_cursor_fetch(portal, true, 32);
        if (SPI_processed == 0)
            break;
        SPITupleTable *tt = SPI_tuptable;
        uint64      nrows = SPI_processed;

        for (uint64 i = 0; i < nrows; i++)
        {
            int64       idx = nd_tuple_chunk_idx(&am, tt->vals[i], tt->tupdesc, 1);

            CHECK_FOR_INTERRUPTS();
            decode_or_fill(&ctx, &am, tt->vals[i], tt->tupdesc, 2, abuf, false);
            decode_or_fill(&ctx, &bm, tt->vals[i], tt->tupdesc, 3, bbuf, false);
            for (int64 k = 0; k < am.chunk_elems; k++)
                abuf[k] = nd_apply(op, abuf[k], bbuf[k], 0);
            nd_store_chunk(&ctx, &dm, idx, abuf, ND_STORE_INSERT);
            written++;
        }
        SPI_freetuptable(tt);
    }
    SPI_cursor_close(portal);
    nd_end(&ctx);
    PG_RETURN_INT64(written);
}

Datum
ndarray_matmul(PG_FUNCTION_ARGS)
{
    char       *an = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *bn = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char       *dst = text_to_cstring(PG_GETARG_TEXT_PP(2));
    NdCtx       ctx;
    NdMeta      am,
                bm,
                dm;

    nd_begin(&ctx, false);
    nd_load_meta(&ctx, an, true, &am);
    nd_load_meta(&ctx, bn, true, &bm);
    if (am.ndim != 2 || bm.ndim != 2)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("ndarray_matmul requires two 2-D arrays")));
    if (am.shape[1] != bm.shape[0])
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("matmul shape mismatch: (%lld, %lld) x (%lld, %lld)",
                        (long long) am.shape[0], (long long) am.shape[1],
                        (long long) bm.shape[0], (long long) bm.shape[1])));
    if (am.chunk[1] != bm.chunk[0])
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("matmul requires a's column chunk size to equal b's row chunk size")));
    if (am.nchunks > 1000000 || bm.nchunks > 1000000)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("ndarray_matmul supports at most %d chunks per operand", 1000000)));
    const int64 M = am.shape[0],
                K = am.shape[1],
                N = bm.shape[1];
    const int64 rc = am.chunk[0],
                kc = am.chunk[1],
                cc = bm.chunk[1];

    memset(&dm, 0, sizeof(dm));
    dm.dtype = ND_FLOAT64;
    dm.zstd = am.zstd;
    dm.ndim = 2;
    dm.shape[0] = M;
    dm.shape[1] = N;
    dm.chunk[0] = rc;
    dm.chunk[1] = cc;
    nd_setup_meta(&dm);
    dm.fill = (double) K * am.fill * bm.fill;
    nd_create_internal(&ctx, dst, &dm, (Datum) 0, true);

    uint8      *astored = nd_stored_bitmap(&ctx, &am);
    uint8      *bstored = nd_stored_bitmap(&ctx, &bm);
    double     *abuf = (double *) palloc(sizeof(double) * am.chunk_elems);
    double     *bbuf = (double *) palloc(sizeof(double) * bm.chunk_elems);
    double     *acc = (double *) palloc(sizeof(double) * dm.chunk_elems);
    const int64 gI = am.grid[0],
                gK = am.grid[1],
                gJ = bm.grid[1];
    int64       written = 0;

    for (int64 I = 0; I < gI; I++)
        for (int64 J = 0; J < gJ; J++)
        {
            CHECK_FOR_INTERRUPTS();
            bool        any = false;

            for (int64 k = 0; k < gK && !any; k++)
                any = astored[I * gK + k] || bstored[k * gJ + J];
            if (!any)
                continue;
            nd_fill(acc, dm.chunk_elems, 0);
            int64       rows = Min(rc, M - I * rc);
            int64       cols = Min(cc, N - J * cc);

            for (int64 k = 0; k < gK; k++)
            {
                int64       kw = Min(kc, K - k * kc);
                bool        ha = astored[I * gK + k],
                            hb = bstored[k * gJ + J];

                if (!ha && !hb)
                {
                    double      add = (double) kw * am.fill * bm.fill;

                    for (int64 p = 0; p < rows; p++)
                        for (int64 s = 0; s < cols; s++)
                            acc[p * cc + s] += add;
                    continue;
                }
                if (!ha || !nd_fetch_chunk(&ctx, &am, I * gK + k, false, abuf))
                    nd_fill(abuf, am.chunk_elems, am.fill);
                if (!hb || !nd_fetch_chunk(&ctx, &bm, k * gJ + J, false, bbuf))
                    nd_fill(bbuf, bm.chunk_elems, bm.fill);
                for (int64 p = 0; p < rows; p++)
                {
                    CHECK_FOR_INTERRUPTS();
                    for (int64 t = 0; t < kw; t++)
                        axpy(acc + p * cc, bbuf + t * cc, abuf[p * kc + t], cols);
                }
            }
            for (int64 p = 0; p < rc; p++)
                for (int64 s = 0; s < cc; s++)
                    if (p >= rows || s >= cols)
                        acc[p * cc + s] = dm.fill;
            nd_store_chunk(&ctx, &dm, I * gJ + J, acc, ND_STORE_INSERT);
            written++;
        }
    nd_end(&ctx);
    PG_RETURN_INT64(written);
}

Datum
nd_tensor_slice(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        PG_RETURN_NULL();
    PlatformTensor *t = nd_check_tensor(PG_GETARG_DATUM(0));
    int         nd = t->ndim;
    int64       start[ND_MAX_DIMS],
                stop[ND_MAX_DIMS],
                step[ND_MAX_DIMS],
                count[ND_MAX_DIMS],
                stride[ND_MAX_DIMS];

    nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(1), nd, start, "start");
    nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(2), nd, stop, "stop");
    if (!PG_ARGISNULL(3))
        nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(3), nd, step, "step");
    else
        for (int d = 0; d < nd; d++)
            step[d] = 1;
    int64       total = 1;

    for (int d = 0; d < nd; d++)
    {
        if (start[d] < 0 || start[d] >= t->shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("start index %lld is out of bounds for dimension %d of size %d",
                            (long long) start[d], d, (int) t->shape[d])));
        if (stop[d] <= start[d] || stop[d] > t->shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("stop index %lld is out of bounds for dimension %d", (long long) stop[d], d)));
        if (step[d] < 1)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("step must be a positive integer")));
        count[d] = (stop[d] - start[d] - 1) / step[d] + 1;
        total *= count[d];
    }
    stride[nd - 1] = 1;
    for (int d = nd - 2; d >= 0; d--)
        stride[d] = stride[d + 1] * t->shape[d + 1];
    Size        size = norvane::PLATFORM_TENSOR_HEADER + 4 * (Size) total;
    PlatformTensor *out = (PlatformTensor *) palloc0(size);

    SET_VARSIZE(out, size);
    out->ndim = (uint8) nd;
    for (int d = 0; d < nd; d++)
        out->shape[d] = (uint16) count[d];
    int64       c[ND_MAX_DIMS] = {0};

    for (int64 k = 0; k < total; k++)
    {
        if ((k & 65535) == 0)
            CHECK_FOR_INTERRUPTS();
        int64       off = 0;

        for (int d = 0; d < nd; d++)
            off += (start[d] + c[d] * step[d]) * stride[d];
        memcpy(&out->data[k], &t->data[off], 4);
        for (int d = nd - 1; d >= 0; d--)
        {
            if (++c[d] < count[d])
                break;
            c[d] = 0;
        }
    }
    PG_RETURN_POINTER(out);
}

Datum
nd_tensor_index(PG_FUNCTION_ARGS)
{
    PlatformTensor *t = nd_check_tensor(PG_GETARG_DATUM(0));
    int         nd = t->ndim;
    int64       idx[ND_MAX_DIMS];

    nd_parse_index_vec(PG_GETARG_ARRAYTYPE_P(1), nd, idx, "idx");
    int64       off = 0;

    for (int d = 0; d < nd; d++)
    {
        if (idx[d] < 0 || idx[d] >= t->shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("index %lld is out of bounds for dimension %d of size %d",
                            (long long) idx[d], d, (int) t->shape[d])));
        off = off * t->shape[d] + idx[d];
    }
    PG_RETURN_FLOAT4(t->data[off]);
}

} // extern "C"
