/*
 * nd_storage.cpp: chunked array storage in the extension's two tables.
 *
 * Metadata and geometry, element conversion, the chunk codec (raw
 * little-endian elements or one zstd frame), regions and their intersection
 * with chunks, and the fetch/store/visit operations every SQL function is
 * built on. Chunks that were never written are not stored and read as the
 * fill value. Nothing here trusts a stored payload: every decode checks its
 * size before touching the buffer.
 */
#include <cmath>
#include <zstd.h>

#include "tesselbin.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "common/int.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
}

// The array index is the NdDtype value: nd_parse_dtype casts the position of a matching name to
// the enum, and nd_create_internal writes nd_dtype_names[m->dtype] back to the catalog. This
// array, nd_dtype_size and the enum must therefore keep the same order, and renaming an entry
// makes catalog rows that hold the old name fail to load.
const char *const nd_dtype_names[4] = {"float32", "float64", "int32", "int64"};
const int   nd_dtype_size[4] = {4, 8, 4, 8};

static_assert(PG_INT32_MAX == 2147483647, "int32 bounds");

void
nd_fill(double *buf, int64 n, double v)
{
    for (int64 i = 0; i < n; i++)
        buf[i] = v;
}

// The plan is not passed to SPI_keepplan, so it belongs to the current SPI connection and is gone
// after SPI_finish. That is why the plan pointers cached in NdCtx are usable only between nd_begin
// and nd_end.
SPIPlanPtr
nd_prepare(const char *sql, int nargs, Oid *argtypes)
{
    SPIPlanPtr  plan = SPI_prepare(sql, nargs, argtypes);

    if (plan == nullptr)
        elog(ERROR, "SPI_prepare failed for \"%s\": %s", sql, SPI_result_code_string(SPI_result));
    return plan;
}

// A null here means a damaged catalog row, not bad user input, hence the data-corrupted error
// code. The returned string is a fresh copy in the current memory context, so it does not depend
// on the tuple it came from.
char *
nd_spi_text(HeapTuple tuple, TupleDesc desc, int col)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tuple, desc, col, &isnull);

    if (isnull)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("ndarray catalog contains an unexpected null")));
    return TextDatumGetCString(d);
}

// Opens the SPI connection that the fetch, store and visit functions run on; pair it with nd_end.
// The order matters: callerctx is recorded and the table names are built before SPI_connect
// switches the current context, so they outlive SPI_finish. Results that must survive nd_end have
// to be allocated in callerctx.
void
nd_begin(NdCtx *ctx, bool read_only)
{
    // Zeroing also sets the cached plan pointers to null, which nd_fetch_chunk and nd_store_chunk
    // take as "not prepared yet".
    memset(ctx, 0, sizeof(*ctx));
    ctx->callerctx = CurrentMemoryContext;
    ctx->read_only = read_only;

    Oid         ext = get_extension_oid("tesselbin", false);
    Oid         nsp = get_extension_schema(ext);
    char       *nspname = OidIsValid(nsp) ? get_namespace_name(nsp) : nullptr;

    if (nspname == nullptr)
        elog(ERROR, "could not determine schema of extension tesselbin");
    // Table names are qualified with the extension's actual schema and quoted, so the queries do
    // not depend on the caller's search_path and still work for a schema name that needs quoting.
    ctx->meta_tab = psprintf("%s.%s", quote_identifier(nspname), quote_identifier("ndarray"));
    ctx->chunk_tab = psprintf("%s.%s", quote_identifier(nspname), quote_identifier("ndarray_chunk"));
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // SPI_connect has made its own context current, so tmpctx becomes a child of it and is
    // released together with the connection. It holds the buffers of one chunk at a time and is
    // reset after each encode or decode.
    ctx->tmpctx = AllocSetContextCreate(CurrentMemoryContext, "tesselbin chunk",
                                        ALLOCSET_DEFAULT_SIZES);
}

void
nd_end(NdCtx *ctx)
{
    // SPI_finish frees the SPI context along with tmpctx and the prepared plans, so the pointer is
    // cleared instead of being deleted a second time.
    SPI_finish();
    ctx->tmpctx = nullptr;
}

NdDtype
nd_parse_dtype(const char *s)
{
    for (int i = 0; i < 4; i++)
        if (strcmp(s, nd_dtype_names[i]) == 0)
            return (NdDtype) i;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid ndarray dtype \"%s\"", s),
             errhint("Valid dtypes are float32, float64, int32 and int64.")));
    // Not reached, since ereport at ERROR level does not return; it only gives the function a
    // value on this path.
    return ND_FLOAT64;
}

// The codec is kept as a single flag: true for zstd, false for raw elements. The comparison is
// exact and case-sensitive, as it is for dtypes.
bool
nd_parse_codec(const char *s)
{
    if (strcmp(s, "zstd") == 0)
        return true;
    if (strcmp(s, "none") == 0)
        return false;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid ndarray codec \"%s\"", s),
             errhint("Valid codecs are zstd and none.")));
    return false;
}

// Derives the grid, sizes and strides from ndim, shape, chunk and dtype, which must be set
// beforehand. The limits enforced here are what later index arithmetic relies on, so a NdMeta
// should pass through this before it is used with chunks or regions.
void
nd_setup_meta(NdMeta *m)
{
    if (m->ndim < 1 || m->ndim > ND_MAX_DIMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("ndarray must have between 1 and %d dimensions", ND_MAX_DIMS)));
    int64       nel = 1,
                nch = 1,
                cel = 1;

    for (int d = 0; d < m->ndim; d++)
    {
        // The cap of 2^62 leaves headroom in int64: nd_isect adds a chunk size or a step, each at
        // most 2^31 - 1, to a coordinate below the dimension size, and that sum cannot overflow.
        if (m->shape[d] < 1 || m->shape[d] > (INT64CONST(1) << 62))
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("ndarray dimension %d has invalid size %lld", d, (long long) m->shape[d])));
        if (m->chunk[d] < 1 || m->chunk[d] > PG_INT32_MAX)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("chunk dimension %d has invalid size %lld", d, (long long) m->chunk[d])));
        // Rounds up so that a partial chunk at the edge counts. Size 10 with chunk 4 gives 9 / 4 +
        // 1 = 3 chunks, size 8 gives 7 / 4 + 1 = 2. Subtracting first avoids the overflow that
        // adding chunk - 1 could cause.
        m->grid[d] = (m->shape[d] - 1) / m->chunk[d] + 1;
        if (pg_mul_s64_overflow(nel, m->shape[d], &nel))
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("ndarray has too many elements")));
        if (pg_mul_s64_overflow(nch, m->grid[d], &nch))
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("ndarray has too many chunks")));
        // The overflow test comes first, so the limit is compared with a valid product. Checking
        // in each round also keeps cel small before the next multiplication.
        if (pg_mul_s64_overflow(cel, m->chunk[d], &cel) || cel > ND_MAX_CHUNK_ELEMS)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("chunk shape is too large"),
                     errdetail("A chunk may hold at most %d elements.", (int) ND_MAX_CHUNK_ELEMS)));
    }
    m->nelems = nel;
    m->nchunks = nch;
    m->chunk_elems = cel;
    m->chunk_bytes = cel * nd_dtype_size[m->dtype];
    // Both stride sets are row-major, with the last dimension contiguous. A chunk shape of 4 x 5 x
    // 6 gives cstride 30, 6, 1. These products need no overflow check: every factor is at least 1,
    // so none exceeds the totals checked above.
    m->cstride[m->ndim - 1] = 1;
    m->gstride[m->ndim - 1] = 1;
    for (int d = m->ndim - 2; d >= 0; d--)
    {
        m->cstride[d] = m->cstride[d + 1] * m->chunk[d + 1];
        m->gstride[d] = m->gstride[d + 1] * m->grid[d + 1];
    }
}

// Returns the value that x has once stored in the dtype, still as a double, or raises an error if
// it does not fit. nd_load_meta applies it to the fill value and nd_encode to elements, so an
// absent chunk reads the same as one that was stored full of the fill value.
double
nd_convert(NdDtype dtype, double x)
{
    switch (dtype)
    {
        case ND_FLOAT64:
            return x;
        case ND_FLOAT32:
            // Infinities and NaN pass through because float32 can represent them. Only a finite
            // value beyond the largest float is refused, which stops the cast from turning it into
            // infinity.
            if (std::isfinite(x) && fabs(x) > 3.4028234663852886e38)
                ereport(ERROR,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("value %g is out of range for dtype float32", x)));
            return (double) (float) x;
        case ND_INT32:
            if (std::isnan(x))
                ereport(ERROR,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("cannot store NaN in an int32 ndarray")));
            // The cast truncates toward zero, so the test admits whatever truncates into range:
            // 2147483647.9 becomes 2147483647 and -2147483648.5 becomes -2147483648. It has to
            // precede the cast, because converting an out-of-range double to an integer is
            // undefined in C++.
            if (!(x > -2147483649.0 && x < 2147483648.0))
                ereport(ERROR,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("value %g is out of range for dtype int32", x)));
            return (double) (int32) x;
        case ND_INT64:
            if (std::isnan(x))
                ereport(ERROR,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("cannot store NaN in an int64 ndarray")));
            // The lower bound is inclusive and the upper one exclusive because -2^63 is a valid
            // int64 while 2^63 is not. The largest int64, 2^63 - 1, has no exact double, so the
            // limit is written as 2^63.
            if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
                ereport(ERROR,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("value %g is out of range for dtype int64", x)));
            return (double) (int64) x;
    }
    return x;
}

// Copies an int8[] or int4[] of exactly n entries into int64s; the argument name in what only
// serves the error messages. The array's lower bound is ignored, so the first element is always
// entry 0. An empty array has zero dimensions and fails on the count, not on the dimension test.
void
nd_parse_index_vec(ArrayType *a, int n, int64 *out, const char *what)
{
    if (ARR_NDIM(a) > 1)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("%s must be a one-dimensional array", what)));
    int         cnt = ArrayGetNItems(ARR_NDIM(a), ARR_DIMS(a));

    if (cnt != n)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("%s must have %d elements, not %d", what, n, cnt)));
    // This must come before the data is read: without nulls the elements lie densely at
    // ARR_DATA_PTR and can be indexed as a plain C array, whereas a null takes up no space and
    // would shift the entries after it.
    if (array_contains_nulls(a))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("%s must not contain nulls", what)));
    if (ARR_ELEMTYPE(a) == INT8OID)
    {
        const int64 *p = (const int64 *) ARR_DATA_PTR(a);

        for (int i = 0; i < n; i++)
            out[i] = p[i];
    }
    else if (ARR_ELEMTYPE(a) == INT4OID)
    {
        const int32 *p = (const int32 *) ARR_DATA_PTR(a);

        for (int i = 0; i < n; i++)
            out[i] = p[i];
    }
    else
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH),
                 errmsg("%s must be an integer array", what)));
}

/* Entry count of a stored shape vector (int8[] or int4[]), 0 when unusable. */
static int
vec_len(ArrayType *a)
{
    // Returning 0 lets nd_load_meta report a stored shape of the wrong form as corrupted data,
    // before nd_parse_index_vec would report it as a subscript error.
    if (ARR_NDIM(a) != 1)
        return 0;
    return ArrayGetNItems(1, ARR_DIMS(a));
}

// Reads the registry row for name and rebuilds the full NdMeta from it, running the same checks as
// for a new array. With lock set, FOR KEY SHARE keeps the row from being deleted or its key
// changed until the transaction ends, while other readers and lockers of the same kind can
// proceed. SPI refuses a locking SELECT in read-only mode, so lock needs a context opened with
// read_only false.
void
nd_load_meta(NdCtx *ctx, const char *name, bool lock, NdMeta *m)
{
    char       *sql = psprintf("SELECT array_id, dtype, shape, chunk_shape, codec, fill_value "
                               "FROM %s WHERE name = $1%s",
                               ctx->meta_tab, lock ? " FOR KEY SHARE" : "");
    Oid         argtypes[1] = {TEXTOID};
    Datum       args[1] = {CStringGetTextDatum(name)};
    int         rc = SPI_execute_with_args(sql, 1, argtypes, args, nullptr, ctx->read_only, 0);

    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute failed: %s", SPI_result_code_string(rc));
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_OBJECT),
                 errmsg("ndarray \"%s\" does not exist", name)));
    HeapTuple   tup = SPI_tuptable->vals[0];
    TupleDesc   desc = SPI_tuptable->tupdesc;
    Datum       vals[6];

    memset(m, 0, sizeof(*m));
    for (int i = 0; i < 6; i++)
    {
        bool        isnull;

        vals[i] = SPI_getbinval(tup, desc, i + 1, &isnull);
        if (isnull)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("ndarray catalog contains an unexpected null")));
    }
    m->id = DatumGetInt64(vals[0]);
    m->dtype = nd_parse_dtype(TextDatumGetCString(vals[1]));
    ArrayType  *shape = DatumGetArrayTypeP(vals[2]);
    int         n = vec_len(shape);

    if (n < 1 || n > ND_MAX_DIMS)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("ndarray \"%s\" has an invalid shape", name)));
    m->ndim = n;
    nd_parse_index_vec(shape, n, m->shape, "shape");
    // The number of dimensions comes from shape alone; passing n here forces chunk_shape to have
    // the same length.
    nd_parse_index_vec(DatumGetArrayTypeP(vals[3]), n, m->chunk, "chunk_shape");
    m->zstd = nd_parse_codec(TextDatumGetCString(vals[4]));
    // Needs dtype, ndim, shape and chunk, all filled in above, since chunk_bytes depends on the
    // element size.
    nd_setup_meta(m);
    // Converting gives the fill value the precision of the dtype: a stored 1.9 on an int32 array
    // reads as 1.
    m->fill = nd_convert(m->dtype, DatumGetFloat8(vals[5]));
}

/*
 * The unique key on the name decides between concurrent creators: the loser
 * waits for the winner's transaction and then inserts nothing, which is
 * reported as the name existing (never a second row with the same name).
 */
void
nd_create_internal(NdCtx *ctx, const char *name, NdMeta *m, Datum attrs, bool attrs_null)
{
    if (name[0] == '\0')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("ndarray name must not be empty")));
    char       *sql = psprintf("INSERT INTO %s (name, dtype, shape, chunk_shape, codec, fill_value, attrs) "
                               "VALUES ($1, $2, $3, $4, $5, $6, coalesce($7, '{}'::jsonb)) "
                               "ON CONFLICT (name) DO NOTHING RETURNING array_id",
                               ctx->meta_tab);
    Oid         argtypes[7] = {TEXTOID, TEXTOID, INT8ARRAYOID, INT4ARRAYOID, TEXTOID, FLOAT8OID, JSONBOID};
    Datum       shape[ND_MAX_DIMS],
                chunk[ND_MAX_DIMS];

    for (int d = 0; d < m->ndim; d++)
    {
        shape[d] = Int64GetDatum(m->shape[d]);
        // The narrowing is lossless for metadata that has gone through nd_setup_meta, which limits
        // chunk sizes to the int32 range.
        chunk[d] = Int32GetDatum((int32) m->chunk[d]);
    }
    Datum       args[7] = {
        CStringGetTextDatum(name),
        CStringGetTextDatum(nd_dtype_names[m->dtype]),
        PointerGetDatum(construct_array_builtin(shape, m->ndim, INT8OID)),
        PointerGetDatum(construct_array_builtin(chunk, m->ndim, INT4OID)),
        CStringGetTextDatum(m->zstd ? "zstd" : "none"),
        Float8GetDatum(m->fill),
        attrs,
    };
    // SPI marks a null parameter with 'n' and a present one with a space. A null attrs is then
    // turned into an empty JSON object by the coalesce in the statement.
    char        nulls[7] = {' ', ' ', ' ', ' ', ' ', ' ', attrs_null ? 'n' : ' '};
    int         rc = SPI_execute_with_args(sql, 7, argtypes, args, nulls, false, 0);

    if (rc != SPI_OK_INSERT_RETURNING)
        elog(ERROR, "could not insert ndarray registry row: %s", SPI_result_code_string(rc));
    // ON CONFLICT DO NOTHING does not raise an error for a taken name; it returns no row, and that
    // is the only sign of the conflict.
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_DUPLICATE_OBJECT),
                 errmsg("ndarray \"%s\" already exists", name)));
    if (SPI_processed != 1)
        elog(ERROR, "could not insert ndarray registry row: %s", SPI_result_code_string(rc));
    bool        isnull;

    // Storing the generated id in m lets the caller write chunks with the same NdMeta without
    // loading it again.
    m->id = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
}

// Builds a validated region from half-open bounds, start included and stop excluded, with a step
// for each dimension. Empty selections are refused, so each count is at least 1; nd_isect and the
// iterators build on that.
void
nd_make_region(const NdMeta *m, const int64 *start, const int64 *stop, const int64 *step, NdRegion *r)
{
    r->ndim = m->ndim;
    int64       nel = 1;
    bool        overflow = false;

    for (int d = 0; d < m->ndim; d++)
    {
        if (start[d] < 0 || start[d] >= m->shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("start index %lld is out of bounds for dimension %d of size %lld",
                            (long long) start[d], d, (long long) m->shape[d])));
        if (stop[d] <= start[d] || stop[d] > m->shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("stop index %lld is out of bounds for dimension %d", (long long) stop[d], d),
                     errdetail("stop must be greater than start (%lld) and at most the dimension size (%lld).",
                               (long long) start[d], (long long) m->shape[d])));
        if (step[d] < 1 || step[d] > PG_INT32_MAX)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("step must be a positive integer")));
        r->start[d] = start[d];
        r->stop[d] = stop[d];
        r->step[d] = step[d];
        // Counts the indexes start, start + step and so on below stop. With start 2, stop 9 and
        // step 3 this is 6 / 3 + 1 = 3, for the indexes 2, 5 and 8.
        r->count[d] = (stop[d] - 1 - start[d]) / step[d] + 1;
        overflow |= pg_mul_s64_overflow(nel, r->count[d], &nel);
    }
    if (overflow)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("region has too many elements")));
    r->nelems = nel;
}

// A null step pointer means step 1 in every dimension. The vectors are checked for length and type
// here, and nd_make_region checks their values.
void
nd_region_from_args(const NdMeta *m, ArrayType *start, ArrayType *stop, ArrayType *step, NdRegion *r)
{
    int64       s[ND_MAX_DIMS],
                e[ND_MAX_DIMS],
                st[ND_MAX_DIMS];

    nd_parse_index_vec(start, m->ndim, s, "start");
    nd_parse_index_vec(stop, m->ndim, e, "stop");
    if (step)
        nd_parse_index_vec(step, m->ndim, st, "step");
    else
        for (int d = 0; d < m->ndim; d++)
            st[d] = 1;
    nd_make_region(m, s, e, st, r);
}

void
nd_full_region(const NdMeta *m, NdRegion *r)
{
    int64       s[ND_MAX_DIMS] = {0},
                st[ND_MAX_DIMS];

    for (int d = 0; d < m->ndim; d++)
        st[d] = 1;
    nd_make_region(m, s, m->shape, st, r);
}

// Works out which selected elements fall in the chunk at grid position cc. For each dimension it
// yields the number of hits n, the position o0 of the first hit within the region's output, and
// its position l0 within the chunk. It returns false when the chunk holds no selected element, and
// then is may be only partly filled and must not be used.
bool
nd_isect(const NdMeta *m, const NdRegion *r, const int64 *cc, NdIsect *is)
{
    int64       nel = 1;

    for (int d = 0; d < m->ndim; d++)
    {
        int64       lo = cc[d] * m->chunk[d];
        int64       hi = Min(Min(lo + m->chunk[d], r->stop[d]), m->shape[d]);
        int64       first = r->start[d];

        // Moves first to the earliest selected index at or after the chunk start, rounding the
        // number of steps up. With start 3, step 4 and a chunk covering 10 to 19, (7 + 3) / 4 = 2
        // steps lead to 11. The hits are then 11, 15 and 19, so n is 3, o0 is 2 and l0 is 1.
        if (first < lo)
            first += ((lo - first + r->step[d] - 1) / r->step[d]) * r->step[d];
        // Catches a chunk that lies outside the region as well as one that a large step jumps over
        // completely.
        if (first >= hi)
            return false;
        is->cc[d] = cc[d];
        is->n[d] = (hi - first - 1) / r->step[d] + 1;
        is->o0[d] = (first - r->start[d]) / r->step[d];
        is->l0[d] = first - lo;
        nel *= is->n[d];
    }
    is->nelems = nel;
    return true;
}

// Prepares a parallel walk over the chunk buffer (coff) and the caller's dense array (ooff),
// starting at the first shared element. It needs an NdIsect for which nd_isect returned true, and
// ostride in elements of the caller's array.
void
nd_iter_init(NdIter *it, const NdMeta *m, const NdRegion *r, const NdIsect *is, const int64 *ostride)
{
    it->ndim = m->ndim;
    it->coff = 0;
    it->ooff = 0;
    for (int d = 0; d < m->ndim; d++)
    {
        it->n[d] = is->n[d];
        // One step in the region moves step elements in the chunk but only one position in the
        // dense array, so just the chunk stride is multiplied by the step.
        it->cs[d] = m->cstride[d] * r->step[d];
        it->os[d] = ostride[d];
        it->ctr[d] = 0;
        it->coff += is->l0[d] * m->cstride[d];
        it->ooff += is->o0[d] * ostride[d];
    }
    it->first = true;
}

// Advances to the next run like an odometer. The last dimension is left out, because callers loop
// over it themselves from coff and ooff; a one-dimensional array thus has a single run and this
// returns false at once. Use it in a do-while loop, since nd_iter_init already stands on the first
// run.
bool
nd_iter_next(NdIter *it)
{
    for (int d = it->ndim - 2; d >= 0; d--)
    {
        if (it->ctr[d] + 1 < it->n[d])
        {
            it->ctr[d]++;
            it->coff += it->cs[d];
            it->ooff += it->os[d];
            return true;
        }
        // This dimension is used up, so its counter and both offsets go back to where it began,
        // and the next outer dimension is tried. With n = 3 that takes back the two advances made
        // so far.
        it->ctr[d] = 0;
        it->coff -= (it->n[d] - 1) * it->cs[d];
        it->ooff -= (it->n[d] - 1) * it->os[d];
    }
    return false;
}

// The inverse of chunk_index. On a 3 x 4 grid gstride is 4, 1, so index 7 gives coordinates (1,
// 3), and 1 * 4 + 3 leads back to 7. The index has to be within 0 and nchunks - 1;
// nd_tuple_chunk_idx checks that for stored values.
void
nd_chunk_coords(const NdMeta *m, int64 idx, int64 *cc)
{
    for (int d = 0; d < m->ndim; d++)
    {
        cc[d] = idx / m->gstride[d];
        idx %= m->gstride[d];
    }
}

static int64
chunk_index(const NdMeta *m, const int64 *cc)
{
    int64       idx = 0;

    for (int d = 0; d < m->ndim; d++)
        idx += cc[d] * m->gstride[d];
    return idx;
}

// Encodes a whole chunk, including the part of an edge chunk that lies beyond the array, so buf
// must have all chunk_elems entries set. Range errors for integer and float32 arrays surface here.
// The raw buffer is not freed separately; nd_store_chunk calls this in tmpctx and resets that
// afterwards.
bytea *
nd_encode(const NdMeta *m, const double *buf)
{
    int64       n = m->chunk_elems;
    size_t      nbytes = (size_t) m->chunk_bytes;
    char       *raw = (char *) palloc(nbytes);

    /* the stored layout is little-endian, as the machines we build for */
    switch (m->dtype)
    {
        case ND_FLOAT32:
            for (int64 i = 0; i < n; i++)
                ((float *) raw)[i] = (float) nd_convert(ND_FLOAT32, buf[i]);
            break;
        case ND_FLOAT64:
            // The working format is already double, so the bytes are copied unchanged and no range
            // check applies.
            memcpy(raw, buf, nbytes);
            break;
        case ND_INT32:
            for (int64 i = 0; i < n; i++)
                ((int32 *) raw)[i] = (int32) nd_convert(ND_INT32, buf[i]);
            break;
        case ND_INT64:
            for (int64 i = 0; i < n; i++)
                ((int64 *) raw)[i] = (int64) nd_convert(ND_INT64, buf[i]);
            break;
    }
    if (!m->zstd)
    {
        bytea      *out = (bytea *) palloc(VARHDRSZ + nbytes);

        SET_VARSIZE(out, VARHDRSZ + nbytes);
        memcpy(VARDATA(out), raw, nbytes);
        return out;
    }
    // The output is allocated for the worst case, since incompressible data can grow slightly. The
    // varlena size is then set to the bytes really produced, so the spare room is not stored.
    size_t      bound = ZSTD_compressBound(nbytes);
    bytea      *out = (bytea *) palloc(VARHDRSZ + bound);
    // The one-shot call records the uncompressed size in the frame header, which nd_decode_datum
    // requires; a streaming encoder that leaves it out would produce chunks that cannot be read
    // back.
    size_t      got = ZSTD_compress(VARDATA(out), bound, raw, nbytes, 3);

    if (ZSTD_isError(got))
        elog(ERROR, "zstd compression failed: %s", ZSTD_getErrorName(got));
    SET_VARSIZE(out, VARHDRSZ + got);
    return out;
}

// Expands a stored payload into chunk_elems doubles in out. The detoasted copy and the
// decompression buffer stay in the current context, so callers switch to tmpctx first and reset it
// when out is filled.
void
nd_decode_datum(const NdMeta *m, Datum datum, double *out)
{
    bytea      *b = DatumGetByteaPP(datum);
    // The packed detoast may keep a one-byte varlena header, so the _ANY macros are needed to find
    // the data and its length.
    const char *p = VARDATA_ANY(b);
    size_t      len = VARSIZE_ANY_EXHDR(b);
    size_t      nbytes = (size_t) m->chunk_bytes;
    const char *raw = p;

    if (!m->zstd)
    {
        if (len != nbytes)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("ndarray chunk has %zu bytes, expected %zu", len, nbytes)));
    }
    else
    {
        if (len == 0)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("ndarray chunk is empty")));
        unsigned long long csize = ZSTD_getFrameContentSize(p, len);

        // The frame must declare exactly the size that follows from the metadata, so a chunk
        // written for another shape or dtype is refused before any memory is allocated for it.
        if (csize == ZSTD_CONTENTSIZE_UNKNOWN || csize == ZSTD_CONTENTSIZE_ERROR || csize != nbytes)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("ndarray chunk has an invalid zstd frame header"),
                     errdetail("Expected %zu decompressed bytes.", nbytes)));
        char       *dst = (char *) palloc(nbytes);
        size_t      got = ZSTD_decompress(dst, nbytes, p, len);

        // The header is only a claim, so the number of bytes actually produced is compared as
        // well.
        if (ZSTD_isError(got) || got != nbytes)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("ndarray chunk could not be decompressed")));
        raw = dst;
    }
    int64       n = m->chunk_elems;

    switch (m->dtype)
    {
        case ND_FLOAT32:
            for (int64 i = 0; i < n; i++)
            {
                float       f;

                // Elements are copied one by one because an uncompressed payload behind a short
                // header need not be aligned for a direct read through a float pointer.
                memcpy(&f, raw + i * 4, 4);
                out[i] = f;
            }
            break;
        case ND_FLOAT64:
            memcpy(out, raw, nbytes);
            break;
        case ND_INT32:
            for (int64 i = 0; i < n; i++)
            {
                int32       v;

                memcpy(&v, raw + i * 4, 4);
                out[i] = v;
            }
            break;
        case ND_INT64:
            for (int64 i = 0; i < n; i++)
            {
                int64       v;

                memcpy(&v, raw + i * 8, 8);
                // nd_encode derives its integers from doubles, so the values it stored come back
                // exactly, even those beyond 2^53.
                out[i] = (double) v;
            }
            break;
    }
}

// Returns false and leaves out untouched when the chunk is not stored; the caller then applies the
// fill value. With for_update the row stays locked until the transaction ends, but an absent row
// leaves nothing to lock, which is the case nd_write_region retries for. The locking form needs a
// context that is not read-only.
bool
nd_fetch_chunk(NdCtx *ctx, const NdMeta *m, int64 idx, bool for_update, double *out)
{
    // The two variants differ in their SQL text, so each has its own plan slot, prepared on first
    // use and reused for later chunks.
    SPIPlanPtr *plan = for_update ? &ctx->fetch_upd_plan : &ctx->fetch_plan;

    if (*plan == nullptr)
    {
        Oid         argtypes[2] = {INT8OID, INT8OID};

        *plan = nd_prepare(psprintf("SELECT data FROM %s WHERE array_id = $1 AND chunk_idx = $2%s",
                                    ctx->chunk_tab, for_update ? " FOR UPDATE" : ""),
                           2, argtypes);
    }
    Datum       args[2] = {Int64GetDatum(m->id), Int64GetDatum(idx)};
    int         rc = SPI_execute_plan(*plan, args, nullptr, ctx->read_only, 1);

    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute_plan failed: %s", SPI_result_code_string(rc));
    if (SPI_processed == 0)
        return false;
    bool        isnull;
    Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

    if (isnull)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("ndarray chunk data is null")));
    // The datum may point into the SPI result, so the tuple table is freed only after decoding.
    // Resetting tmpctx here keeps memory use level over many chunks.
    MemoryContext old = MemoryContextSwitchTo(ctx->tmpctx);

    nd_decode_datum(m, d, out);
    MemoryContextSwitchTo(old);
    MemoryContextReset(ctx->tmpctx);
    SPI_freetuptable(SPI_tuptable);
    return true;
}

// Encodes and writes one chunk. ND_STORE_UPDATE needs an existing row, and ND_STORE_INSERT raises
// an error if there is one. The remaining mode returns false when another row is already there, in
// which case nothing was written.
bool
nd_store_chunk(NdCtx *ctx, const NdMeta *m, int64 idx, const double *buf, NdStoreMode mode)
{
    SPIPlanPtr *plan = mode == ND_STORE_UPDATE ? &ctx->update_plan :
        mode == ND_STORE_INSERT ? &ctx->insert_plan : &ctx->insert_nothing_plan;

    if (*plan == nullptr)
    {
        // Both statement forms number their parameters alike, $3 being the payload and $4 the raw
        // size, so one argument array serves them all even though the insert lists its columns in
        // another order.
        Oid         argtypes[4] = {INT8OID, INT8OID, BYTEAOID, INT4OID};
        char       *sql;

        if (mode == ND_STORE_UPDATE)
            sql = psprintf("UPDATE %s SET data = $3, raw_bytes = $4 WHERE array_id = $1 AND chunk_idx = $2",
                           ctx->chunk_tab);
        else
            sql = psprintf("INSERT INTO %s (array_id, chunk_idx, raw_bytes, data) VALUES ($1, $2, $4, $3)%s",
                           ctx->chunk_tab,
                           mode == ND_STORE_INSERT ? "" : " ON CONFLICT (array_id, chunk_idx) DO NOTHING");
        *plan = nd_prepare(sql, 4, argtypes);
    }
    MemoryContext old = MemoryContextSwitchTo(ctx->tmpctx);
    bytea      *payload = nd_encode(m, buf);

    MemoryContextSwitchTo(old);
    // raw_bytes is the size before compression, so it is the same for every chunk of an array. The
    // payload lives in tmpctx, which may be reset only after the statement has run.
    Datum       args[4] = {Int64GetDatum(m->id), Int64GetDatum(idx), PointerGetDatum(payload),
    Int32GetDatum((int32) m->chunk_bytes)};
    int         rc = SPI_execute_plan(*plan, args, nullptr, false, 0);
    uint64      done = SPI_processed;

    MemoryContextReset(ctx->tmpctx);
    if (mode == ND_STORE_UPDATE)
    {
        if (rc != SPI_OK_UPDATE || done != 1)
            elog(ERROR, "could not update ndarray chunk %lld", (long long) idx);
        return true;
    }
    if (rc != SPI_OK_INSERT)
        elog(ERROR, "could not insert ndarray chunk %lld", (long long) idx);
    // Zero rows can only come from the DO NOTHING form, as a plain insert either adds its row or
    // raises an error.
    return done == 1;
}

// The range check is needed because the result is used as an array offset in nd_stored_bitmap and
// as input to nd_chunk_coords.
int64
nd_tuple_chunk_idx(const NdMeta *m, HeapTuple tuple, TupleDesc desc, int col)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tuple, desc, col, &isnull);

    if (isnull)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("ndarray chunk index is null")));
    int64       idx = DatumGetInt64(d);

    if (idx < 0 || idx >= m->nchunks)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("ndarray chunk index %lld is out of range", (long long) idx)));
    return idx;
}

// Decodes each stored chunk that meets the region into buf and calls cb with it, in ascending
// chunk index on both paths. Chunks that are not stored produce no call. buf must hold chunk_elems
// doubles and is overwritten for the next chunk, so cb has to take what it needs at once.
void
nd_visit_stored(NdCtx *ctx, const NdMeta *m, const NdRegion *r, double *buf, nd_visit_cb cb, void *arg)
{
    int64       lo[ND_MAX_DIMS],
                hi[ND_MAX_DIMS];
    int64       box = 1;
    bool        overflow = false;
    int64       idx_lo = 0,
                idx_hi = 0;

    for (int d = 0; d < m->ndim; d++)
    {
        // lo and hi bound the box of grid positions the region touches; idx_lo and idx_hi are the
        // linear indexes of its two corners. The range between them can hold many chunks outside
        // the box.
        lo[d] = r->start[d] / m->chunk[d];
        hi[d] = (r->stop[d] - 1) / m->chunk[d];
        overflow |= pg_mul_s64_overflow(box, hi[d] - lo[d] + 1, &box);
        idx_lo += lo[d] * m->gstride[d];
        idx_hi += hi[d] * m->gstride[d];
    }
    NdIsect     is;

    // Single lookups pay off when the box fills less than half of the index range. On a 100 x 100
    // grid, one column has 100 chunks in a range of 9901 and is looked up chunk by chunk; one row
    // has 100 in a range of 100 and is scanned.
    if (!overflow && box <= 1000000 && box < (idx_hi - idx_lo + 1) / 2)
    {
        int64       cc[ND_MAX_DIMS];

        for (int d = 0; d < m->ndim; d++)
            cc[d] = lo[d];
        for (;;)
        {
            CHECK_FOR_INTERRUPTS();
            // The intersection is tested first, so no query is spent on a chunk that the step
            // skips.
            if (nd_isect(m, r, cc, &is) && nd_fetch_chunk(ctx, m, chunk_index(m, cc), false, buf))
                cb(m, r, &is, buf, arg);
            int         d = m->ndim - 1;

            // Moves to the next grid position with the last dimension fastest. A dimension that
            // passes hi returns to lo and carries over to the one before it; d reaches -1 when the
            // first dimension has wrapped too, which ends the walk.
            for (; d >= 0; d--)
            {
                if (++cc[d] <= hi[d])
                    break;
                cc[d] = lo[d];
            }
            if (d < 0)
                break;
        }
        return;
    }

    Oid         argtypes[3] = {INT8OID, INT8OID, INT8OID};
    SPIPlanPtr  plan = nd_prepare(psprintf("SELECT chunk_idx, data FROM %s WHERE array_id = $1 AND "
                                           "chunk_idx BETWEEN $2 AND $3 ORDER BY chunk_idx",
                                           ctx->chunk_tab), 3, argtypes);
    Datum       args[3] = {Int64GetDatum(m->id), Int64GetDatum(idx_lo), Int64GetDatum(idx_hi)};
    Portal      portal = SPI_cursor_open(nullptr, plan, args, nullptr, ctx->read_only);

    for (;;)
    {
        // Fetching 32 rows at a time limits how many payloads are held in memory, whatever the
        // size of the region.
        SPI_cursor_fetch(portal, true, 32);
        if (SPI_processed == 0)
            break;
        // SPI_processed and SPI_tuptable are globals that are read again in each round, so cb must
        // not run SPI statements of its own on this connection.
        for (uint64 i = 0; i < SPI_processed; i++)
        {
            CHECK_FOR_INTERRUPTS();
            HeapTuple   tup = SPI_tuptable->vals[i];
            TupleDesc   desc = SPI_tuptable->tupdesc;
            int64       idx = nd_tuple_chunk_idx(m, tup, desc, 1);
            int64       cc[ND_MAX_DIMS];
            bool        inside = true;

            nd_chunk_coords(m, idx, cc);
            // Drops chunks that are within the index range but outside the box. On a grid 4 wide,
            // rows 0 to 1 and columns 1 to 2 span the indexes 1 to 6, which include 3 at (0, 3)
            // and 4 at (1, 0). Their payloads are neither detoasted nor decompressed.
            for (int d = 0; d < m->ndim; d++)
                inside &= cc[d] >= lo[d] && cc[d] <= hi[d];
            if (!inside || !nd_isect(m, r, cc, &is))
                continue;
            bool        isnull;
            Datum       data = SPI_getbinval(tup, desc, 2, &isnull);

            if (isnull)
                ereport(ERROR,
                        (errcode(ERRCODE_DATA_CORRUPTED),
                         errmsg("ndarray chunk data is null")));
            MemoryContext old = MemoryContextSwitchTo(ctx->tmpctx);

            nd_decode_datum(m, data, buf);
            MemoryContextSwitchTo(old);
            MemoryContextReset(ctx->tmpctx);
            cb(m, r, &is, buf, arg);
        }
        SPI_freetuptable(SPI_tuptable);
    }
    SPI_cursor_close(portal);
}

// Visitor for nd_read_region: copies the shared elements from the chunk into the output array. The
// inner loop handles the last dimension, and nd_iter_next moves both offsets to the next run.
static void
read_cb(const NdMeta *m, const NdRegion *r, const NdIsect *is, const double *buf, void *arg)
{
    NdReadState *st = (NdReadState *) arg;
    NdIter      it;

    nd_iter_init(&it, m, r, is, st->ostride);
    int64       n = it.n[m->ndim - 1],
                cs = it.cs[m->ndim - 1],
                os = it.os[m->ndim - 1];

    do
    {
        for (int64 i = 0; i < n; i++)
            st->out[it.ooff + i * os] = buf[it.coff + i * cs];
    } while (nd_iter_next(&it));
}

// Computes strides for a dense array with the last dimension contiguous; counts of 3 x 4 give 4,
// 1.
static void
row_major(int ndim, const int64 *count, int64 *stride)
{
    stride[ndim - 1] = 1;
    for (int d = ndim - 2; d >= 0; d--)
        stride[d] = stride[d + 1] * count[d + 1];
}

// Reads the region into out, which must have room for r->nelems doubles and is laid out row-major
// by r->count, not by the array's own shape.
void
nd_read_region(NdCtx *ctx, const NdMeta *m, const NdRegion *r, double *out)
{
    NdReadState st;

    // Filling comes first because absent chunks are never visited: whatever no callback overwrites
    // has to hold the fill value already.
    nd_fill(out, r->nelems, m->fill);
    st.out = out;
    row_major(r->ndim, r->count, st.ostride);
    double     *buf = (double *) palloc(sizeof(double) * m->chunk_elems);

    nd_visit_stored(ctx, m, r, buf, read_cb, &st);
    pfree(buf);
}

// Writes a dense row-major block from src with step 1, merging it into each affected chunk so that
// cells outside the block keep their values. It locks rows and modifies data, so the context must
// not be read-only. Chunks are handled in ascending index, which makes overlapping calls take
// their row locks in the same order.
void
nd_write_region(NdCtx *ctx, const NdMeta *m, const int64 *start, const int64 *count, const double *src)
{
    NdRegion    r;
    int64       sstride[ND_MAX_DIMS];

    r.ndim = m->ndim;
    r.nelems = 1;
    for (int d = 0; d < m->ndim; d++)
    {
        if (start[d] < 0 || start[d] >= m->shape[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("start index %lld is out of bounds for dimension %d of size %lld",
                            (long long) start[d], d, (long long) m->shape[d])));
        // Comparing with shape - start avoids computing start + count, which could overflow for a
        // huge count.
        if (count[d] < 1 || count[d] > m->shape[d] - start[d])
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("write region exceeds dimension %d of size %lld", d, (long long) m->shape[d]),
                     errdetail("start %lld + extent %lld > %lld.", (long long) start[d],
                               (long long) count[d], (long long) m->shape[d])));
        r.start[d] = start[d];
        r.stop[d] = start[d] + count[d];
        r.step[d] = 1;
        r.count[d] = count[d];
        r.nelems *= count[d];
    }
    row_major(m->ndim, count, sstride);
    double     *buf = (double *) palloc(sizeof(double) * m->chunk_elems);
    int64       lo[ND_MAX_DIMS],
                hi[ND_MAX_DIMS],
                cc[ND_MAX_DIMS];

    for (int d = 0; d < m->ndim; d++)
    {
        lo[d] = start[d] / m->chunk[d];
        hi[d] = (start[d] + count[d] - 1) / m->chunk[d];
        cc[d] = lo[d];
    }
    for (;;)
    {
        CHECK_FOR_INTERRUPTS();
        NdIsect     is;

        // With step 1 each chunk in the box meets the region, so the call mainly serves to fill is
        // with the offsets.
        if (nd_isect(m, &r, cc, &is))
        {
            int64       idx = chunk_index(m, cc);
            bool        done = false;

            // A chunk that was absent at the fetch may be inserted by another transaction before
            // the insert here. The insert then reports false, and the next attempt fetches again
            // to merge into the other writer's row instead of losing its cells. After four failed
            // attempts the caller gets a serialization error, which clients can answer by retrying
            // the transaction.
            for (int attempt = 0; attempt < 4 && !done; attempt++)
            {
                bool        stored = nd_fetch_chunk(ctx, m, idx, true, buf);

                // The buffer still holds the previous chunk at this point, and nd_encode stores it
                // in full, so each cell that src does not cover must be set to the fill value.
                if (!stored)
                    nd_fill(buf, m->chunk_elems, m->fill);
                NdIter      it;

                nd_iter_init(&it, m, &r, &is, sstride);
                int64       n = it.n[m->ndim - 1];

                do
                {
                    // Both strides of the last dimension are 1 here, as the step is 1 and both
                    // layouts are row-major, so the run is contiguous on both sides.
                    for (int64 i = 0; i < n; i++)
                        buf[it.coff + i] = src[it.ooff + i];
                } while (nd_iter_next(&it));
                // The fetch has locked the row, so the update finds it still in place; without a
                // row only the conflict-tolerant insert is suitable.
                if (stored)
                    done = nd_store_chunk(ctx, m, idx, buf, ND_STORE_UPDATE);
                else
                    done = nd_store_chunk(ctx, m, idx, buf, ND_STORE_INSERT_IF_ABSENT);
            }
            if (!done)
                ereport(ERROR,
                        (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                         errmsg("could not write ndarray chunk due to concurrent updates")));
        }
        int         d = m->ndim - 1;

        for (; d >= 0; d--)
        {
            if (++cc[d] <= hi[d])
                break;
            cc[d] = lo[d];
        }
        if (d < 0)
            break;
    }
    pfree(buf);
}

// Returns one byte per chunk, not one bit: 1 if the chunk is stored, 0 if it reads as the fill
// value. Only the index column is selected, so no payload is loaded. The result is in the current
// context, which after nd_begin is the SPI one, and in that case is freed by nd_end.
uint8 *
nd_stored_bitmap(NdCtx *ctx, const NdMeta *m)
{
    uint8      *bits = (uint8 *) palloc0(m->nchunks);
    Oid         argtypes[1] = {INT8OID};
    SPIPlanPtr  plan = nd_prepare(psprintf("SELECT chunk_idx FROM %s WHERE array_id = $1", ctx->chunk_tab),
                                  1, argtypes);
    Datum       args[1] = {Int64GetDatum(m->id)};
    Portal      portal = SPI_cursor_open(nullptr, plan, args, nullptr, ctx->read_only);

    for (;;)
    {
        SPI_cursor_fetch(portal, true, 1000);
        if (SPI_processed == 0)
            break;
        for (uint64 i = 0; i < SPI_processed; i++)
            bits[nd_tuple_chunk_idx(m, SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1)] = 1;
        SPI_freetuptable(SPI_tuptable);
        CHECK_FOR_INTERRUPTS();
    }
    SPI_cursor_close(portal);
    return bits;
}

// Allocates a float8[] with zeroed elements for the caller to fill. nelems must be the product of
// count, as the size is computed from it alone. To return the array from an SQL function, switch
// to ctx->callerctx before the call, or nd_end will free it.
ArrayType *
nd_alloc_float8_array(int ndim, const int64 *count, int64 nelems)
{
    if (ndim > ND_MAX_RESULT_DIMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("result would have %d dimensions, but float8[] supports at most %d",
                        ndim, ND_MAX_RESULT_DIMS),
                 errhint("Use ndarray_read_tensor for arrays with more dimensions.")));
    if (nelems > ND_MAX_RESULT_ELEMS)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("result of %lld elements is too large", (long long) nelems),
                 errdetail("At most %d elements can be materialised at once.", (int) ND_MAX_RESULT_ELEMS)));
    Size        size = ARR_OVERHEAD_NONULLS(ndim) + sizeof(double) * (Size) nelems;
    ArrayType  *a = (ArrayType *) palloc0(size);

    SET_VARSIZE(a, size);
    a->ndim = ndim;
    // A zero dataoffset tells the server that the array has no null bitmap, which matches the size
    // computed with ARR_OVERHEAD_NONULLS.
    a->dataoffset = 0;
    a->elemtype = FLOAT8OID;
    for (int d = 0; d < ndim; d++)
    {
        ARR_DIMS(a)[d] = (int) count[d];
        ARR_LBOUND(a)[d] = 1;
    }
    return a;
}

// Checks that a tensor's header agrees with its size before anyone reads its elements. A value
// that was not toasted is returned in place, not copied, so callers must treat the result as
// read-only.
norvane::PlatformTensor *
nd_check_tensor(Datum d)
{
    // Full detoasting guarantees the four-byte header, which both VARSIZE and the cast to the
    // struct depend on.
    struct varlena *v = PG_DETOAST_DATUM(d);
    Size        size = VARSIZE(v);
    norvane::PlatformTensor *t = (norvane::PlatformTensor *) v;
    // The order of the tests matters: the size must cover the header before ndim is read, and ndim
    // must be in range before it bounds the loop over shape.
    bool        ok = size >= norvane::PLATFORM_TENSOR_HEADER && t->ndim >= 1 && t->ndim <= ND_MAX_DIMS;
    int64       cnt = 1;

    // The loop stops at the first bad dimension, so the product is not multiplied further once it
    // has passed the limit.
    for (int i = 0; ok && i < t->ndim; i++)
    {
        if (t->shape[i] == 0)
            ok = false;
        cnt *= t->shape[i];
        if (cnt > ND_MAX_TENSOR_ELEMS)
            ok = false;
    }
    // The size must match exactly, with 4 bytes per element: a 2 x 3 tensor needs the header plus
    // 24 bytes, and a longer value is refused just like a shorter one.
    if (!ok || size != norvane::PLATFORM_TENSOR_HEADER + 4 * (Size) cnt)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("invalid tensor value")));
    return t;
}
