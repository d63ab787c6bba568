/*
 * devoffload.cpp: SQL functions for batch vector distances, top-k and
 * float4 matrix products, served by the device-operation interface
 * (gpu_ops.h).
 *
 * This layer unpacks server arrays into packed float buffers, calls the
 * interface and maps its status codes to errors. It must not compute
 * anything itself: which device (if any) does the work is the interface's
 * business. The interface reports through its status and never raises, so
 * it cannot be cancelled from inside: this layer hands it the work in blocks
 * of bounded size and checks for interrupts between them.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
}

#include "norvane/module_magic.h"
#include "norvane/platform_types.h"
#include "gpu_ops.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

using norvane::PlatformVector;

namespace {

int         device_id = 0;
int         min_batch_size = 100;
bool        gpu_backend_initialised = false;

struct GpuTopKState
{
    GpuTopKEntry *entries;
    int         count;
    int         current;
};

void
ensure_init(const char *fn)
{
    if (gpu_backend_initialised)
        return;
    GpuOpsStatus st = gpu_ops_init(device_id);

    (void) fn;
    if (st == GPU_OPS_OK)
        gpu_backend_initialised = true;
}

void
check_status(GpuOpsStatus st, const char *fn)
{
    switch (st)
    {
        case GPU_OPS_OK:
            return;
        case GPU_OPS_ERR_NO_DEVICE:
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("%s: no CUDA device available", fn)));
            break;
        case GPU_OPS_ERR_ALLOC:
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                            errmsg("%s: GPU memory allocation failed", fn)));
            break;
        case GPU_OPS_ERR_LAUNCH:
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("%s: GPU kernel launch failed", fn)));
            break;
        case GPU_OPS_ERR_MEMCPY:
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("%s: GPU memory transfer failed", fn)));
            break;
        case GPU_OPS_ERR_INVALID_ARG:
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("%s: invalid argument", fn)));
            break;
    }
}

PlatformVector *
get_vector(Datum d)
{
    return (PlatformVector *) pg_detoast_datum((struct varlena *) DatumGetPointer(d));
}

/* Candidates packed back to back; *n is 0 for an empty array. */
float *
pack_candidates(ArrayType *arr, int dim, int *n)
{
    Datum      *elems;
    bool       *nulls;
    int         cnt;

    deconstruct_array(arr, ARR_ELEMTYPE(arr), -1, false, TYPALIGN_INT, &elems, &nulls, &cnt);
    float      *packed = (float *) palloc(sizeof(float) * (Size) Max(cnt, 1) * (Size) Max(dim, 1));

    for (int i = 0; i < cnt; i++)
    {
        if (nulls[i])
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                     errmsg("NULL not allowed in vector array")));
        PlatformVector *v = get_vector(elems[i]);

        if (v->dim != dim)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("candidate vector %d has %d dimensions, expected %d", i + 1, v->dim, dim)));
        memcpy(packed + (Size) i * dim, v->x, sizeof(float) * dim);
    }
    *n = cnt;
    return packed;
}

ArrayType *
float4_array(const float *vals, int n)
{
    Datum      *d = (Datum *) palloc(sizeof(Datum) * Max(n, 1));

    for (int i = 0; i < n; i++)
        d[i] = Float4GetDatum(vals[i]);
    return construct_array_builtin(d, n, FLOAT4OID);
}

/*
 * Multiply-adds per call of the interface: a few milliseconds of CPU work,
 * so that a cancel or statement_timeout takes effect that soon.
 */
constexpr Size BLOCK_WORK = Size(1) << 22;

/* How many items of `cost` multiply-adds each make one block (at least 1). */
int
block_items(Size cost)
{
    Size        items = BLOCK_WORK / Max(cost, (Size) 1);

    return (int) Min(Max(items, (Size) 1), (Size) INT_MAX);
}

typedef GpuOpsStatus (*batch_fn) (const float *, const float *, int, int, float *);

Datum
batch_distances(FunctionCallInfo fcinfo, batch_fn fn, const char *name)
{
    ensure_init(name);
    PlatformVector *q = get_vector(PG_GETARG_DATUM(0));
    ArrayType  *arr = PG_GETARG_ARRAYTYPE_P(1);
    int         n;
    float      *cands = pack_candidates(arr, q->dim, &n);

    if (n == 0)
        PG_RETURN_ARRAYTYPE_P(construct_empty_array(FLOAT4OID));
    float      *out = (float *) palloc(sizeof(float) * n);
    int         step = block_items((Size) Max(q->dim, 1));

    for (int i = 0; i < n; i += step)
    {
        CHECK_FOR_INTERRUPTS();
        int         nb = Min(step, n - i);

        check_status(fn(q->x, cands + (Size) i * q->dim, q->dim, nb, out + i), name);
    }
    PG_RETURN_ARRAYTYPE_P(float4_array(out, n));
}

bool
entry_before(const GpuTopKEntry &x, const GpuTopKEntry &y)
{
    if (x.distance != y.distance)
        return x.distance < y.distance;
    return x.idx < y.idx;
}

/*
 * The k nearest of n candidates: the interface ranks each block, and the
 * blocks' nearest-first lists are merged pairwise (each merged list cut to
 * k), with an interrupt check between blocks and between merges.
 */
void
blocked_topk(const float *query, const float *cands, int dim, int n, int k, GpuTopKEntry *out,
             int *out_count)
{
    int         step = block_items((Size) Max(dim, 1) * 2);
    int         nblocks = n / step + (n % step != 0);
    int         per = Min(k, step);
    GpuTopKEntry *runs = (GpuTopKEntry *) palloc_extended(sizeof(GpuTopKEntry) * (Size) nblocks * per,
                                                          MCXT_ALLOC_HUGE);
    GpuTopKEntry *tmp = (GpuTopKEntry *) palloc_extended(sizeof(GpuTopKEntry) * (Size) nblocks * per,
                                                         MCXT_ALLOC_HUGE);
    Size       *start = (Size *) palloc(sizeof(Size) * (nblocks + 1));
    Size       *len = (Size *) palloc(sizeof(Size) * nblocks);

    for (int b = 0; b < nblocks; b++)
    {
        CHECK_FOR_INTERRUPTS();
        int         i0 = b * step;
        int         nb = Min(step, n - i0);
        int         got = 0;

        start[b] = (Size) b * per;
        check_status(gpu_ops_topk(query, cands + (Size) i0 * dim, dim, nb, k, runs + start[b], &got),
                     "devoffload_topk");
        for (int e = 0; e < got; e++)
            runs[start[b] + e].idx += i0;
        len[b] = got;
    }
    /* bottom-up merge of adjacent runs until one is left */
    for (int width = 1; width < nblocks; width *= 2)
    {
        for (int b = 0; b + width < nblocks; b += 2 * width)
        {
            CHECK_FOR_INTERRUPTS();
            GpuTopKEntry *x = runs + start[b],
                       *y = runs + start[b + width];
            Size        nx = len[b],
                        ny = len[b + width],
                        ix = 0,
                        iy = 0,
                        w = 0,
                        limit = Min(nx + ny, (Size) k);

            while (w < limit)
            {
                if (iy >= ny || (ix < nx && !entry_before(y[iy], x[ix])))
                    tmp[w++] = x[ix++];
                else
                    tmp[w++] = y[iy++];
            }
            memcpy(x, tmp, sizeof(GpuTopKEntry) * w);
            len[b] = w;
        }
    }
    memcpy(out, runs, sizeof(GpuTopKEntry) * len[0]);
    *out_count = (int) len[0];
    pfree(runs);
    pfree(tmp);
    pfree(start);
    pfree(len);
}

/* Rows and columns of a two-dimensional float4 array without NULLs. */
const float *
matrix(ArrayType *a, int *rows, int *cols)
{
    if (ARR_NDIM(a) != 2)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("matrix must be a 2-dimensional array")));
    *rows = ARR_DIMS(a)[0];
    *cols = ARR_DIMS(a)[1];
    if (*rows < 1 || *cols < 1)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("matrix dimensions must be positive")));
    if (ArrayGetNItems(2, ARR_DIMS(a)) != *rows * *cols)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("matrix element count mismatch")));
    if (array_contains_nulls(a))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("NULL not allowed in matrix")));
    return (const float *) ARR_DATA_PTR(a);
}

} // namespace

extern "C" {

void
_PG_init(void)
{
    DefineCustomIntVariable("devoffload.device_id",
                            "CUDA device ID to use for GPU operations.",
                            nullptr, &device_id, 0, 0, 255, PGC_USERSET, 0,
                            nullptr, nullptr, nullptr);
    DefineCustomIntVariable("devoffload.min_batch_size",
                            "Minimum batch size to offload to GPU; below this threshold CPU is used.",
                            nullptr, &min_batch_size, 100, 1, INT_MAX, PGC_USERSET, 0,
                            nullptr, nullptr, nullptr);
    MarkGUCPrefixReserved("devoffload");
}

PG_FUNCTION_INFO_V1(devoffload_batch_l2);
PG_FUNCTION_INFO_V1(devoffload_batch_cosine);
PG_FUNCTION_INFO_V1(devoffload_topk);
PG_FUNCTION_INFO_V1(devoffload_matmul);
PG_FUNCTION_INFO_V1(devoffload_available);

Datum
devoffload_batch_l2(PG_FUNCTION_ARGS)
{
    return batch_distances(fcinfo, gpu_ops_batch_l2, "devoffload_batch_l2");
}

Datum
devoffload_batch_cosine(PG_FUNCTION_ARGS)
{
    return batch_distances(fcinfo, gpu_ops_batch_cosine, "devoffload_batch_cosine");
}

Datum
devoffload_topk(PG_FUNCTION_ARGS)
{
    FuncCallContext *funcctx;

    if (SRF_IS_FIRSTCALL())
    {
        ensure_init("devoffload_topk");
        funcctx = SRF_FIRSTCALL_INIT();
        MemoryContext old = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
        int32       k = PG_GETARG_INT32(2);

        if (k < 1)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("k must be a positive integer")));
        TupleDesc   desc;

        if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
            elog(ERROR, "return type must be a row type");
        funcctx->tuple_desc = BlessTupleDesc(desc);

        PlatformVector *q = get_vector(PG_GETARG_DATUM(0));
        int         n;
        float      *cands = pack_candidates(PG_GETARG_ARRAYTYPE_P(1), q->dim, &n);
        GpuTopKState *st = (GpuTopKState *) palloc0(sizeof(GpuTopKState));

        if (n > 0)
        {
            st->entries = (GpuTopKEntry *) palloc(sizeof(GpuTopKEntry) * Min(k, n));
            /* the interface refuses a dimension of 0 before any block */
            if (q->dim < 1)
                check_status(gpu_ops_topk(q->x, cands, q->dim, n, k, st->entries, &st->count),
                             "devoffload_topk");
            blocked_topk(q->x, cands, q->dim, n, k, st->entries, &st->count);
        }
        funcctx->user_fctx = st;
        MemoryContextSwitchTo(old);
    }
    funcctx = SRF_PERCALL_SETUP();
    GpuTopKState *st = (GpuTopKState *) funcctx->user_fctx;

    if (st->current < st->count)
    {
        GpuTopKEntry *e = &st->entries[st->current++];
        Datum       values[2] = {Int32GetDatum(e->idx), Float4GetDatum(e->distance)};
        bool        nulls[2] = {false, false};

        SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc, values, nulls)));
    }
    SRF_RETURN_DONE(funcctx);
}

Datum
devoffload_matmul(PG_FUNCTION_ARGS)
{
    ensure_init("devoffload_matmul");
    int         m,
                p,
                p2,
                n;
    const float *a = matrix(PG_GETARG_ARRAYTYPE_P(0), &m, &p);
    const float *b = matrix(PG_GETARG_ARRAYTYPE_P(1), &p2, &n);

    if (p != p2)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("matrix inner dimensions must match: %d vs %d", p, p2)));
    Size        nelems = (Size) m * (Size) n;
    constexpr Size MAX_PRODUCT_ELEMS = MaxAllocSize / sizeof(Datum);

    if (nelems > MAX_PRODUCT_ELEMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("matrix product of %d x %d is too large", m, n),
                 errdetail("A product may hold at most %zu elements.", MAX_PRODUCT_ELEMS)));

    /*
     * The product is written straight into the result array: operands of a
     * few kilobytes can ask for a product of hundreds of megabytes, and a
     * separate buffer and a Datum per element on top of the array would take
     * four times that.
     */
    Size        size = ARR_OVERHEAD_NONULLS(2) + sizeof(float) * nelems;
    ArrayType  *result = (ArrayType *) palloc(size);

    memset(result, 0, ARR_OVERHEAD_NONULLS(2));
    SET_VARSIZE(result, size);
    result->ndim = 2;
    result->dataoffset = 0;
    result->elemtype = FLOAT4OID;
    ARR_DIMS(result)[0] = m;
    ARR_DIMS(result)[1] = n;
    ARR_LBOUND(result)[0] = 1;
    ARR_LBOUND(result)[1] = 1;
    float      *out = (float *) ARR_DATA_PTR(result);
    /* rows of the product are independent: each block is a band of rows */
    int         rows = block_items((Size) p * (Size) n);

    for (int i = 0; i < m; i += rows)
    {
        CHECK_FOR_INTERRUPTS();
        int         mb = Min(rows, m - i);

        check_status(gpu_ops_matmul(a + (Size) i * p, mb, p, b, p2, n, out + (Size) i * n),
                     "devoffload_matmul");
    }
    PG_RETURN_ARRAYTYPE_P(result);
}

Datum
devoffload_available(PG_FUNCTION_ARGS)
{
    ensure_init("devoffload_available");
    PG_RETURN_BOOL(gpu_ops_available());
}

} // extern "C"
