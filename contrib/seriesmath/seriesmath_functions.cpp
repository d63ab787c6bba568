/*
 * seriesmath_functions.cpp: downsampling (LTTB, per-bucket min/max),
 * resampling onto a regular grid, sorting with de-duplication and the as-of
 * join of two timestamp arrays.
 *
 * Everything runs within one call or one aggregate evaluation; nothing is
 * stored. Timestamps may be the infinities, so differences between two of
 * them are taken as unsigned 64-bit values once their order is known (never
 * as a signed subtraction that could overflow).
 */
#include <cmath>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "common/int.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/float.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "utils/typcache.h"
}

namespace {

// One observation. The isnull flag marks a point whose value is NULL and whose v is then just a
// 0.0 filler; such points come from points_from_arrays when it is asked to keep them.
struct TsPt
{
    int64       ts;
    double      v;
    bool        isnull;
    // Position in insertion order. It breaks ties between equal timestamps, which is what gives
    // "first" and "last" among duplicates a defined meaning after sorting.
    int32       seq;
};

// Growable array of points. A zeroed struct is a valid empty list, because list_add allocates on
// the first call.
struct TsPtList
{
    TsPt       *pts;
    int64       n;
    int64       cap;
};

enum ResampleMethod
{
    RS_LINEAR = 0,
    RS_LOCF = 1,
    RS_NEAREST = 2,
    RS_MEAN = 3
};

// Which value survives when several points share a timestamp. First and last go by input position
// and can yield NULL; the other three skip NULL values.
enum DedupKeep
{
    KEEP_FIRST = 0,
    KEEP_LAST = 1,
    KEEP_MIN = 2,
    KEEP_MAX = 3,
    KEEP_AVG = 4
};

// Transition state shared by two aggregate families: ts_points_int_trans fills param,
// ts_resample_trans fills the step, method, origin and gap fields, and both collect points in
// list. It is allocated zeroed, so the have_ flags start false and the method starts as linear.
struct TsAggState
{
    TsPtList    list;
    bool        have_param;
    int32       param;
    bool        have_step;
    int64       step;
    ResampleMethod method;
    bool        have_origin;
    int64       origin;
    bool        have_max_gap;
    int64       max_gap;
};

// A timestamp with its index in the input array, so that a match found in sorted order can be
// reported by original position.
struct IdxTs
{
    int64       ts;
    int32       idx;
};

// Appends a point, doubling the buffer when it is full. The context matters for the first
// allocation; repalloc_huge later keeps the block in the context it came from.
void
list_add(MemoryContext cxt, TsPtList *l, int64 ts, double v, bool isnull)
{
    if (l->n == l->cap)
    {
        // Capacities run 64, 128 and so on up to 2^30. A full list of that size is refused, since
        // the next doubling would let n outgrow the int32 seq.
        if (l->cap > 1073741822)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("too many points in time series")));
        int64       ncap = l->cap == 0 ? 64 : l->cap * 2;

        if (l->pts == nullptr)
            l->pts = (TsPt *) MemoryContextAllocHuge(cxt, sizeof(TsPt) * ncap);
        else
            l->pts = (TsPt *) repalloc_huge(l->pts, sizeof(TsPt) * ncap);
        l->cap = ncap;
    }
    TsPt       *p = &l->pts[l->n];

    p->ts = ts;
    p->v = v;
    p->isnull = isnull;
    p->seq = (int32) l->n;
    l->n++;
}

// Orders by timestamp, then by seq. qsort is not stable, so without the second key the order of
// duplicates would be arbitrary. The comparisons avoid subtraction, which could overflow for
// distant timestamps.
int
cmp_pt(const void *a, const void *b)
{
    const TsPt *x = (const TsPt *) a;
    const TsPt *y = (const TsPt *) b;

    if (x->ts != y->ts)
        return x->ts < y->ts ? -1 : 1;
    return x->seq < y->seq ? -1 : (x->seq > y->seq ? 1 : 0);
}

// Same ordering as cmp_pt, with the array index as tie-breaker, so ts_asof_join picks predictably
// among equal right-hand timestamps.
int
cmp_idx(const void *a, const void *b)
{
    const IdxTs *x = (const IdxTs *) a;
    const IdxTs *y = (const IdxTs *) b;

    if (x->ts != y->ts)
        return x->ts < y->ts ? -1 : 1;
    return x->idx < y->idx ? -1 : (x->idx > y->idx ? 1 : 0);
}

// Sorts in place. Aggregate final functions must therefore pass a copy of the state's points and
// not the state's own buffer.
void
sort_points(TsPtList *l)
{
    if (l->n > 1)
        qsort(l->pts, l->n, sizeof(TsPt), cmp_pt);
}

/* Interval as microseconds; months have no fixed length, so they are refused. */
int64
interval_usecs(Interval *iv, const char *what)
{
    if (INTERVAL_NOT_FINITE(iv))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("%s must be finite", what)));
    if (iv->month != 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("%s must not contain months or years", what)));
    int64       us;

    // A day counts as exactly 24 hours here, whatever the time zone. For example, 1 day 1 hour
    // gives 86400000000 + 3600000000 = 90000000000 microseconds.
    if (pg_mul_s64_overflow((int64) iv->day, USECS_PER_DAY, &us) ||
        pg_add_s64_overflow(us, iv->time, &us))
        ereport(ERROR,
                (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                 errmsg("%s is out of range", what)));
    return us;
}

/*
 * The result array's element type: a composite of (timestamptz, float8).
 * An element is a whole composite datum (tuple header and both values), so
 * an array of them holds far fewer points than MaxArraySize: max_points is
 * what one array of at most MaxAllocSize bytes can really hold.
 */
struct PointType
{
    Oid         elemtype;
    TupleDesc   desc;
    int16       typlen;
    bool        typbyval;
    char        typalign;
    Size        elem_max;       /* bytes of the largest element, aligned */
    int64       max_points;
};

// Derives the element type from the SQL function's declared return type, so no type OID is
// hard-coded. Checks that it is a two-column row type, then precomputes the layout facts that
// out_init and out_add rely on.
void
point_type(FunctionCallInfo fcinfo, PointType *pt)
{
    Oid         rettype = get_func_rettype(fcinfo->flinfo->fn_oid);
    Oid         elem = get_element_type(rettype);

    if (!OidIsValid(elem))
        elog(ERROR, "function return type is not an array");
    if (!type_is_rowtype(elem))
        elog(ERROR, "unexpected ts_point definition");
    // A private copy of the descriptor needs no reference count to be released later.
    TupleDesc   desc = lookup_rowtype_tupdesc_copy(elem, -1);

    if (desc->natts != 2)
        elog(ERROR, "unexpected ts_point definition");
    pt->elemtype = elem;
    pt->desc = BlessTupleDesc(desc);
    get_typlenbyvalalign(elem, &pt->typlen, &pt->typbyval, &pt->typalign);

    // The size is measured on a dummy row with both values present, plus room for a null bitmap,
    // so it is an upper bound for any row out_add writes.
    Datum       values[2] = {Int64GetDatum(0), Float8GetDatum(0)};
    bool        nulls[2] = {false, false};
    Size        full = MAXALIGN(SizeofHeapTupleHeader + BITMAPLEN(2)) +
        heap_compute_data_size(pt->desc, values, nulls);

    pt->elem_max = att_align_nominal(full, pt->typalign);
    // With 8-byte alignment an element takes 24 header bytes + 16 data bytes = 40, so an array
    // just under 1 GB holds about 26.8 million points, well below MaxArraySize.
    pt->max_points = Min((int64) ((MaxAllocSize - ARR_OVERHEAD_NONULLS(1)) / pt->elem_max),
                         (int64) MaxArraySize);
}

/*
 * Result points are written straight into the array being built, one
 * composite datum after the other, as construct_array would lay them out;
 * a Datum and a separately allocated tuple per point would cost several
 * times the result's own size.
 */
struct OutPoints
{
    const PointType *pt;
    ArrayType  *arr;
    char       *next;
    int64       n;
    int64       cap;
};

// Allocates the whole result at once, so maxn must cover every point the caller will add. A maxn
// of 0 is fine: just the header space is allocated, and out_array then returns an empty array.
void
out_init(OutPoints *o, const PointType *pt, int64 maxn)
{
    o->pt = pt;
    o->n = 0;
    // Clamping to max_points keeps the buffer within MaxAllocSize. A caller that really adds more
    // than that gets the error in out_add instead of a write past the end.
    o->cap = Min(Max(maxn, 0), pt->max_points);
    o->arr = (ArrayType *) palloc_extended(ARR_OVERHEAD_NONULLS(1) + o->cap * pt->elem_max,
                                           MCXT_ALLOC_HUGE);
    o->next = (char *) o->arr + ARR_OVERHEAD_NONULLS(1);
}

// Builds a composite datum by hand at the write position, following the steps of heap_form_tuple,
// and then moves the position to the next aligned element.
void
out_add(OutPoints *o, int64 ts, double v, bool vnull)
{
    const PointType *pt = o->pt;

    /* callers size the buffer for every point they can add, up to the cap */
    if (o->n >= o->cap)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("array size exceeds the maximum allowed (%d)", (int) MaxAllocSize)));
    Datum       values[2] = {Int64GetDatum(ts), Float8GetDatum(v)};
    bool        nulls[2] = {false, vnull};
    // The null bitmap sits between the fixed header and the data, so it counts towards the data
    // offset when the value is NULL. The timestamp column is not null in either case.
    Size        hoff = vnull ? MAXALIGN(SizeofHeapTupleHeader + BITMAPLEN(2))
        : MAXALIGN(SizeofHeapTupleHeader);
    Size        data_len = heap_compute_data_size(pt->desc, values, nulls);
    Size        len = hoff + data_len;
    HeapTupleHeader td = (HeapTupleHeader) o->next;

    // The buffer comes from palloc uninitialised. Zeroing clears header fields that are not set
    // below, along with padding, so equal points get equal bytes.
    memset(td, 0, len);
    HeapTupleHeaderSetDatumLength(td, len);
    HeapTupleHeaderSetTypeId(td, pt->desc->tdtypeid);
    HeapTupleHeaderSetTypMod(td, pt->desc->tdtypmod);
    HeapTupleHeaderSetNatts(td, 2);
    td->t_hoff = hoff;
    // Passing the bitmap pointer makes heap_fill_tuple record the NULL and flag it in t_infomask;
    // passing NULL states that the row has no nulls.
    heap_fill_tuple(pt->desc, values, nulls, (char *) td + hoff, data_len, &td->t_infomask,
                    vnull ? td->t_bits : NULL);
    o->next += att_align_nominal(len, pt->typalign);
    o->n++;
}

// Completes the array header in place, without copying the points. Call it once, after the last
// out_add.
Datum
out_array(OutPoints *o)
{
    // An empty PostgreSQL array has zero dimensions, so it is built separately and not as a
    // one-dimensional array of length 0.
    if (o->n == 0)
        return PointerGetDatum(construct_empty_array(o->pt->elemtype));
    ArrayType  *a = o->arr;

    // The real length is taken from the write position, as the buffer may have been sized for more
    // points than were added.
    SET_VARSIZE(a, o->next - (char *) a);
    a->ndim = 1;
    // Zero means the array has no null elements. A NULL value lives inside its composite element,
    // so the element itself is still non-null.
    a->dataoffset = 0;
    a->elemtype = o->pt->elemtype;
    ARR_DIMS(a)[0] = (int) o->n;
    ARR_LBOUND(a)[0] = 1;
    return PointerGetDatum(a);
}

/* Pairs of two equal-length one-dimensional arrays; NULL timestamps drop out. */
void
points_from_arrays(ArrayType *ta, ArrayType *va, bool keep_null_values, TsPtList *l)
{
    // Empty arrays have zero dimensions and pass this test; they yield an empty list.
    if (ARR_NDIM(ta) > 1 || ARR_NDIM(va) > 1)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("only one-dimensional arrays are supported")));
    Datum      *td,
               *vd;
    bool       *tn,
               *vn;
    int         nt,
                nv;

    deconstruct_array(ta, TIMESTAMPTZOID, 8, true, TYPALIGN_DOUBLE, &td, &tn, &nt);
    deconstruct_array_builtin(va, FLOAT8OID, &vd, &vn, &nv);
    if (nt != nv)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("timestamp and value arrays must have the same length (%d vs %d)", nt, nv)));
    for (int i = 0; i < nt; i++)
    {
        if (tn[i])
            continue;
        if (vn[i] && !keep_null_values)
            continue;
        // Skipped pairs do not use up a seq, but the remaining points keep their input order.
        list_add(CurrentMemoryContext, l, DatumGetTimestampTz(td[i]),
                 vn[i] ? 0.0 : DatumGetFloat8(vd[i]), vn[i]);
    }
}

// Reduces the points to threshold points by Largest-Triangle-Three-Buckets. The first and last
// points are kept, and the points between them are split into threshold - 2 buckets. Each bucket
// contributes the point that forms the largest triangle with the previously chosen point and the
// mean of the next bucket. Sorts the caller's list in place.
Datum
lttb_finish(FunctionCallInfo fcinfo, TsPtList *l, int32 threshold)
{
    if (threshold < 3)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("LTTB threshold must be at least 3, got %d", threshold)));
    PointType   pt;

    point_type(fcinfo, &pt);
    sort_points(l);
    int64       n = l->n;
    const TsPt *p = l->pts;
    OutPoints   o;

    // With no more points than requested, the result is the sorted input. This also covers empty
    // input and guarantees n > 3 below, so p[0] and p[n - 1] exist and differ.
    if (n <= threshold)
    {
        out_init(&o, &pt, n);
        for (int64 i = 0; i < n; i++)
            out_add(&o, p[i].ts, p[i].v, false);
        return out_array(&o);
    }
    out_init(&o, &pt, threshold);
    // Bucket width as a fraction, so rounding spreads uneven sizes over the buckets. For n = 10
    // and threshold = 4 it is 8 / 2 = 4: the buckets are points 1 to 4 and 5 to 8, with points 0
    // and 9 kept as the ends.
    double      every = (double) (n - 2) / (double) (threshold - 2);
    double      t0 = (double) p[0].ts;
    // Seconds since the first point. Both operands are converted to double before subtracting, so
    // infinite timestamps cannot overflow an integer here.
    auto        xof = [&](int64 i) { return ((double) p[i].ts - t0) / 1000000.0; };
    int64       a = 0;

    out_add(&o, p[0].ts, p[0].v, false);
    for (int i = 0; i <= threshold - 3; i++)
    {
        CHECK_FOR_INTERRUPTS();
        // Bounds of the next bucket, end exclusive. In the example above, i = 0 averages points 5
        // to 8, and i = 1 has avg_start = 9 and avg_end = 13 cut to 10, so it averages the last
        // point alone.
        int64       avg_start = (int64) ((i + 1) * every) + 1;
        int64       avg_end = Min((int64) ((i + 2) * every) + 1, n);
        double      ax = 0,
                    ay = 0;

        if (avg_start < avg_end)
        {
            for (int64 j = avg_start; j < avg_end; j++)
            {
                ax += xof(j);
                ay += p[j].v;
            }
            ax /= (double) (avg_end - avg_start);
            ay /= (double) (avg_end - avg_start);
        }
        else
        {
            // An empty next bucket has no mean, so the point just before its end stands in and a
            // division by zero is avoided.
            ax = xof(avg_end - 1);
            ay = p[avg_end - 1].v;
        }
        int64       range_start = (int64) (i * every) + 1;
        // The current bucket ends where the next one begins, and stops before the last point,
        // which is emitted separately after the loop.
        int64       range_end = Min(avg_start, n - 1);
        double      xa = xof(a),
                    ya = p[a].v;
        // Areas are at least 0, so -1 lets the first real score win, even for points on a straight
        // line. NaN scores fail the comparison; if every score is NaN, the bucket's first point
        // stays chosen.
        double      best = -1;
        int64       chosen = range_start;

        for (int64 c = range_start; c < range_end; c++)
        {
            // Area of the triangle with corners at the last chosen point, this candidate and the
            // next bucket's mean.
            double      score = fabs((p[c].v - ya) * (xa - ax) - (xa - xof(c)) * (ay - ya)) * 0.5;

            // The strict comparison keeps the earliest point among equal areas.
            if (score > best)
            {
                best = score;
                chosen = c;
            }
        }
        out_add(&o, p[chosen].ts, p[chosen].v, false);
        a = chosen;
    }
    out_add(&o, p[n - 1].ts, p[n - 1].v, false);
    return out_array(&o);
}

// Returns the running state, or creates an empty one on the first call. It lives in the aggregate
// context because the transition function's own memory is reset between rows. The name in who is
// used for the error text.
TsAggState *
agg_state(FunctionCallInfo fcinfo, const char *who)
{
    MemoryContext aggctx;

    if (!AggCheckCallContext(fcinfo, &aggctx))
        elog(ERROR, "%s called in non-aggregate context", who);
    if (!PG_ARGISNULL(0))
        return (TsAggState *) PG_GETARG_POINTER(0);
    return (TsAggState *) MemoryContextAllocZero(aggctx, sizeof(TsAggState));
}

// The caller must have checked that arguments 1 and 2 are not NULL; they are read here without a
// test.
void
agg_add_point(FunctionCallInfo fcinfo, TsAggState *st)
{
    MemoryContext aggctx;

    AggCheckCallContext(fcinfo, &aggctx);
    list_add(aggctx, &st->list, PG_GETARG_TIMESTAMPTZ(1), PG_GETARG_FLOAT8(2), false);
}

// Division rounding towards minus infinity, where C++ truncates towards zero. For -7 / 2 the
// quotient is -3 with a remainder and differing signs, so it becomes -4. The divisor must not be
// 0.
int64
floor_div(int64 a, int64 b)
{
    int64       q = a / b;

    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

// Division rounding towards plus infinity. 7 / 2 truncates to 3 and becomes 4; -7 / 2 truncates to
// -3, which is already the ceiling.
int64
ceil_div(int64 a, int64 b)
{
    int64       q = a / b;

    if ((a % b != 0) && ((a < 0) == (b < 0)))
        q++;
    return q;
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(ts_points_int_trans);
PG_FUNCTION_INFO_V1(ts_lttb_final);
PG_FUNCTION_INFO_V1(ts_minmax_final);
PG_FUNCTION_INFO_V1(ts_resample_trans);
PG_FUNCTION_INFO_V1(ts_resample_final);
PG_FUNCTION_INFO_V1(ts_lttb_arrays);
PG_FUNCTION_INFO_V1(ts_sort_dedup);
PG_FUNCTION_INFO_V1(ts_asof_join);

// Transition function for aggregates with one integer parameter. Rows with a NULL timestamp or
// value add no point, but still create the state, so the final function sees an empty list and not
// a NULL state.
Datum
ts_points_int_trans(PG_FUNCTION_ARGS)
{
    TsAggState *st = agg_state(fcinfo, "ts_points_int_trans");

    // Read from every row, so the last non-NULL value is the one the final function uses.
    if (!PG_ARGISNULL(3))
    {
        st->have_param = true;
        st->param = PG_GETARG_INT32(3);
    }
    if (!PG_ARGISNULL(1) && !PG_ARGISNULL(2))
        agg_add_point(fcinfo, st);
    PG_RETURN_POINTER(st);
}

Datum
ts_lttb_final(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    TsAggState *st = (TsAggState *) PG_GETARG_POINTER(0);

    if (!st->have_param)
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("LTTB threshold must not be NULL")));
    /* the final function may run again (window frames): work on a copy */
    TsPtList    l = st->list;

    // At least one element is requested, so an empty list still gets a valid pointer. The copied
    // cap no longer matches this buffer, which is harmless as long as nothing is appended to it.
    l.pts = (TsPt *) palloc_extended(sizeof(TsPt) * Max(l.n, 1), MCXT_ALLOC_HUGE);
    if (l.n)
        memcpy(l.pts, st->list.pts, sizeof(TsPt) * l.n);
    return lttb_finish(fcinfo, &l, st->param);
}

// Splits the time range into equal-width buckets and returns the lowest and highest point of each
// non-empty bucket, in time order. The result has at most two points per bucket.
Datum
ts_minmax_final(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    TsAggState *st = (TsAggState *) PG_GETARG_POINTER(0);

    if (!st->have_param)
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("number of buckets must not be NULL")));
    if (st->param < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("number of buckets must be at least 1, got %d", st->param)));
    PointType   pt;

    point_type(fcinfo, &pt);
    TsPtList    l = st->list;
    OutPoints   o;

    if (l.n == 0)
    {
        out_init(&o, &pt, 0);
        return out_array(&o);
    }
    l.pts = (TsPt *) palloc_extended(sizeof(TsPt) * l.n, MCXT_ALLOC_HUGE);
    memcpy(l.pts, st->list.pts, sizeof(TsPt) * l.n);
    sort_points(&l);

    const TsPt *p = l.pts;
    // More buckets than points would just leave more of them empty, so the count is capped and the
    // index arrays stay proportional to the data.
    int64       nb = Min(l.n, (int64) st->param);
    uint64      first = (uint64) p[0].ts;
    // The points are sorted, so the unsigned difference is correct even from -infinity to
    // infinity, where a signed one would overflow.
    double      span = (double) ((uint64) p[l.n - 1].ts - first);
    int64      *mins = (int64 *) palloc(sizeof(int64) * nb);
    int64      *maxs = (int64 *) palloc(sizeof(int64) * nb);

    // An index of -1 marks a bucket that has received no point yet.
    for (int64 b = 0; b < nb; b++)
        mins[b] = maxs[b] = -1;
    for (int64 i = 0; i < l.n; i++)
    {
        int64       b = 0;

        // A zero span means all timestamps are equal; everything goes to bucket 0 and the division
        // is skipped.
        if (span != 0)
        {
            double      f = (double) ((uint64) p[i].ts - first) / span * (double) nb;

            // The last point gives exactly f = nb, one past the end, and belongs in the last
            // bucket. With timestamps from 0 to 100 and 4 buckets, 50 gives bucket 2 and 100 gives
            // f = 4, cut to bucket 3.
            b = f >= (double) nb ? nb - 1 : (int64) f;
            if (b < 0)
                b = 0;
            if (b > nb - 1)
                b = nb - 1;
        }
        if (mins[b] < 0)
            mins[b] = maxs[b] = i;
        else
        {
            // float8_cmp_internal sorts NaN above every other number, so a NaN can become the
            // maximum but gives way to any number as the minimum. Ties keep the earlier point.
            if (float8_cmp_internal(p[i].v, p[mins[b]].v) < 0)
                mins[b] = i;
            if (float8_cmp_internal(p[i].v, p[maxs[b]].v) > 0)
                maxs[b] = i;
        }
    }
    out_init(&o, &pt, 2 * nb);
    for (int64 b = 0; b < nb; b++)
    {
        if (mins[b] < 0)
            continue;
        // Points are sorted by time, so emitting the smaller index first keeps the output ordered.
        // A point that is both minimum and maximum is written once.
        int64       lo = Min(mins[b], maxs[b]);
        int64       hi = Max(mins[b], maxs[b]);

        out_add(&o, p[lo].ts, p[lo].v, false);
        if (hi != lo)
            out_add(&o, p[hi].ts, p[hi].v, false);
    }
    return out_array(&o);
}

// Transition function for resampling. The step, method, origin and max_gap are taken from the
// first row and ignored afterwards, even if that row's timestamp or value is NULL.
Datum
ts_resample_trans(PG_FUNCTION_ARGS)
{
    TsAggState *st = agg_state(fcinfo, "ts_resample_trans");
    int         nargs = PG_NARGS();

    if (!st->have_step)
    {
        if (PG_ARGISNULL(3))
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                     errmsg("resample step must not be NULL")));
        int64       step = interval_usecs(PG_GETARG_INTERVAL_P(3), "resample step");

        if (step <= 0)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("resample step must be positive")));
        ResampleMethod method = RS_LINEAR;

        // The argument count is tested first because the function can be called with fewer
        // arguments. A missing or NULL optional argument keeps its default: linear, the first data
        // timestamp as origin, and no gap limit.
        if (nargs > 4 && !PG_ARGISNULL(4))
        {
            char       *m = text_to_cstring(PG_GETARG_TEXT_PP(4));

            if (pg_strcasecmp(m, "linear") == 0)
                method = RS_LINEAR;
            else if (pg_strcasecmp(m, "locf") == 0)
                method = RS_LOCF;
            else if (pg_strcasecmp(m, "nearest") == 0)
                method = RS_NEAREST;
            else if (pg_strcasecmp(m, "mean") == 0)
                method = RS_MEAN;
            else
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("unknown resample method \"%s\"", m),
                         errhint("Valid methods are linear, locf, nearest and mean.")));
        }
        if (nargs > 5 && !PG_ARGISNULL(5))
        {
            TimestampTz origin = PG_GETARG_TIMESTAMPTZ(5);

            if (TIMESTAMP_NOT_FINITE(origin))
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("resample origin must be finite")));
            st->have_origin = true;
            st->origin = origin;
        }
        if (nargs > 6 && !PG_ARGISNULL(6))
        {
            int64       gap = interval_usecs(PG_GETARG_INTERVAL_P(6), "max_gap");

            if (gap < 0)
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("max_gap must not be negative")));
            st->have_max_gap = true;
            st->max_gap = gap;
        }
        // Marks the parameters as settled, so later rows skip this block.
        st->have_step = true;
        st->step = step;
        st->method = method;
    }
    if (!PG_ARGISNULL(1) && !PG_ARGISNULL(2))
    {
        // An infinite timestamp would give a grid without bounds, and the final function relies on
        // finite ones for its signed arithmetic.
        if (TIMESTAMP_NOT_FINITE(PG_GETARG_TIMESTAMPTZ(1)))
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("cannot resample infinite timestamps")));
        agg_add_point(fcinfo, st);
    }
    PG_RETURN_POINTER(st);
}

// Evaluates the series at the times origin + k * step between the first and last observation.
// Returns NULL if no point was collected, and an empty array if no grid time falls within the
// data. One index moves forward through the sorted points, so the loop costs grid size plus data
// size.
Datum
ts_resample_final(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    TsAggState *st = (TsAggState *) PG_GETARG_POINTER(0);

    if (st->list.n == 0)
        PG_RETURN_NULL();
    PointType   pt;

    point_type(fcinfo, &pt);
    TsPtList    l = st->list;

    l.pts = (TsPt *) palloc_extended(sizeof(TsPt) * l.n, MCXT_ALLOC_HUGE);
    memcpy(l.pts, st->list.pts, sizeof(TsPt) * l.n);
    sort_points(&l);

    const int64 step = st->step;
    const int64 tmin = l.pts[0].ts;
    const int64 tmax = l.pts[l.n - 1].ts;
    // Without an explicit origin the grid starts at the first observation, so d0 is 0.
    const int64 origin = st->have_origin ? st->origin : tmin;
    int64       d0,
                d1;

    if (pg_sub_s64_overflow(tmin, origin, &d0) || pg_sub_s64_overflow(tmax, origin, &d1))
        ereport(ERROR,
                (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                 errmsg("resample origin is too far from the data")));
    // For the mean, a grid time starts a bucket, so the bucket holding the first point is included
    // even if it starts earlier. Other methods need an observation at or before the grid time.
    // With origin 0, step 10 and data from 3 to 27, the mean uses 0, 10 and 20; the others use 10
    // and 20.
    int64       kfirst = st->method == RS_MEAN ? floor_div(d0, step) : ceil_div(d0, step);
    int64       klast = floor_div(d1, step);
    OutPoints   o;

    // The data fits between two grid times: with origin 0 and step 10, data from 3 to 7 gives
    // kfirst = 1 and klast = 0.
    if (klast < kfirst)
    {
        out_init(&o, &pt, 0);
        return out_array(&o);
    }
    // Computed in 128 bits because the difference of two int64 values, plus one, may not fit in
    // 64.
    __int128    npts = (__int128) klast - kfirst + 1;

    /* refused before anything the size of the grid is allocated */
    if (npts > pt.max_points)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("resample grid would have %lld points, more than the maximum of %d",
                        (long long) npts, (int) pt.max_points),
                 errhint("Use a larger step.")));
    out_init(&o, &pt, (int64) npts);

    /* all but the mean keep the last point added among equal timestamps */
    int64       nobs = l.n;

    if (st->method != RS_MEAN)
    {
        int64       w = 0;

        for (int64 i = 0; i < l.n; i++)
        {
            // Compacts in place. The sort put duplicates in insertion order, so overwriting the
            // kept point leaves the last one added. Strictly rising timestamps also keep the
            // interpolation span below from being 0.
            if (w > 0 && l.pts[w - 1].ts == l.pts[i].ts)
                l.pts[w - 1] = l.pts[i];
            else
                l.pts[w++] = l.pts[i];
        }
        nobs = w;
    }
    const TsPt *p = l.pts;
    int64       j = 0;

    for (int64 k = kfirst; k <= klast; k++)
    {
        CHECK_FOR_INTERRUPTS();
        int64       g;

        // Each grid time is computed from k and not by repeated addition, with both steps checked
        // for overflow.
        if (pg_mul_s64_overflow(k, step, &g) || pg_add_s64_overflow(origin, g, &g) ||
            TIMESTAMP_NOT_FINITE(g))
            ereport(ERROR,
                    (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                     errmsg("resample grid is out of range")));
        if (st->method == RS_MEAN)
        {
            // Buckets are half-open, [g, g + step), so a point on a boundary counts once, in the
            // later bucket. The end is held in 128 bits because g + step may exceed int64.
            __int128    gend = (__int128) g + step;
            double      sum = 0;
            int64       cnt = 0;

            while (j < nobs && p[j].ts < g)
                j++;
            while (j < nobs && (__int128) p[j].ts < gend)
            {
                sum += p[j].v;
                cnt++;
                j++;
            }
            // A bucket without observations is still emitted, with a NULL value, so the grid has
            // no holes.
            out_add(&o, g, cnt ? sum / (double) cnt : 0.0, cnt == 0);
            continue;
        }
        // Moves j to the last observation at or before g. Since g is not before the first
        // observation, p[j].ts <= g holds from the start.
        while (j + 1 < nobs && p[j + 1].ts <= g)
            j++;
        // An observation exactly on the grid is used as is, whatever max_gap says. It also handles
        // g equal to the last timestamp, where p[j + 1] would not exist.
        if (p[j].ts == g)
        {
            out_add(&o, g, p[j].v, false);
            continue;
        }
        /* g lies strictly between two observations: tmin <= g < tmax */
        const TsPt &P = p[j];
        const TsPt &N = p[j + 1];
        uint64      dp = (uint64) g - (uint64) P.ts;
        uint64      dn = (uint64) N.ts - (uint64) g;
        // Without max_gap the limit is the largest uint64, which no distance can exceed.
        uint64      gap = st->have_max_gap ? (uint64) st->max_gap : UINT64_MAX;
        double      v = 0;
        bool        vnull = false;

        switch (st->method)
        {
            case RS_LOCF:
                v = P.v;
                vnull = dp > gap;
                break;
            case RS_NEAREST:
                // At equal distance the earlier observation wins.
                v = dn < dp ? N.v : P.v;
                vnull = Min(dp, dn) > gap;
                break;
            default:
                {
                    // For linear, max_gap limits the distance between the two observations, not
                    // the distance to g. With values 10 at time 0 and 20 at time 10, g = 4 gives t
                    // = 0.4 and v = 14; a max_gap of 8 makes it NULL because the span is 10.
                    uint64      span = (uint64) N.ts - (uint64) P.ts;
                    double      t = (double) dp / (double) span;

                    v = P.v + t * (N.v - P.v);
                    vnull = span > gap;
                }
                break;
        }
        out_add(&o, g, v, vnull);
    }
    return out_array(&o);
}

// Array counterpart of ts_lttb_final. Pairs with a NULL value are dropped, and the list is built
// fresh for this call, so it can be sorted in place.
Datum
ts_lttb_arrays(PG_FUNCTION_ARGS)
{
    TsPtList    l = {nullptr, 0, 0};

    points_from_arrays(PG_GETARG_ARRAYTYPE_P(0), PG_GETARG_ARRAYTYPE_P(1), false, &l);
    return lttb_finish(fcinfo, &l, PG_GETARG_INT32(2));
}

// Sorts the pairs by time and merges points with equal timestamps into one, according to the keep
// option. NULL values are kept on input, so a timestamp whose values are all NULL still appears in
// the result.
Datum
ts_sort_dedup(PG_FUNCTION_ARGS)
{
    ArrayType  *ta = PG_GETARG_ARRAYTYPE_P(0);
    ArrayType  *va = PG_GETARG_ARRAYTYPE_P(1);
    char       *keep_s = text_to_cstring(PG_GETARG_TEXT_PP(2));
    DedupKeep   keep;

    if (pg_strcasecmp(keep_s, "first") == 0)
        keep = KEEP_FIRST;
    else if (pg_strcasecmp(keep_s, "last") == 0)
        keep = KEEP_LAST;
    else if (pg_strcasecmp(keep_s, "min") == 0)
        keep = KEEP_MIN;
    else if (pg_strcasecmp(keep_s, "max") == 0)
        keep = KEEP_MAX;
    else if (pg_strcasecmp(keep_s, "avg") == 0 || pg_strcasecmp(keep_s, "mean") == 0)
        keep = KEEP_AVG;
    else
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("unknown keep option \"%s\"", keep_s),
                 errhint("Valid options are first, last, min, max and avg.")));

    TsPtList    l = {nullptr, 0, 0};

    points_from_arrays(ta, va, true, &l);
    PointType   pt;

    point_type(fcinfo, &pt);
    sort_points(&l);
    OutPoints   o;
    const TsPt *p = l.pts;
    int64       runs = 0;

    // Counts distinct timestamps first, so the output buffer is allocated for exactly the points
    // it will hold.
    for (int64 i = 0; i < l.n; i++)
        if (i == 0 || p[i].ts != p[i - 1].ts)
            runs++;
    out_init(&o, &pt, runs);

    for (int64 i = 0; i < l.n;)
    {
        int64       e = i;

        // Finds the end of the run of equal timestamps; e is exclusive, and the run holds at least
        // the point at i.
        while (e < l.n && p[e].ts == p[i].ts)
            e++;
        switch (keep)
        {
            case KEEP_FIRST:
                out_add(&o, p[i].ts, p[i].v, p[i].isnull);
                break;
            case KEEP_LAST:
                out_add(&o, p[e - 1].ts, p[e - 1].v, p[e - 1].isnull);
                break;
            default:
                {
                    int64       best = -1;
                    double      sum = 0;
                    int64       cnt = 0;

                    for (int64 k = i; k < e; k++)
                    {
                        if (p[k].isnull)
                            continue;
                        sum += p[k].v;
                        cnt++;
                        // The first non-NULL value becomes the starting candidate, and strict
                        // comparisons then keep the earliest among equals. For avg, best is not
                        // used.
                        if (best < 0 ||
                            (keep == KEEP_MIN && float8_cmp_internal(p[k].v, p[best].v) < 0) ||
                            (keep == KEEP_MAX && float8_cmp_internal(p[k].v, p[best].v) > 0))
                            best = k;
                    }
                    // A run with nothing but NULL values gives a NULL point.
                    if (cnt == 0)
                        out_add(&o, p[i].ts, 0, true);
                    else if (keep == KEEP_AVG)
                        out_add(&o, p[i].ts, sum / (double) cnt, false);
                    else
                        out_add(&o, p[i].ts, p[best].v, false);
                }
                break;
        }
        i = e;
    }
    return out_array(&o);
}

// Matches each left timestamp to at most one right timestamp and returns rows of 1-based positions
// (left, right), in left array order. Left entries that are NULL or unmatched still get a row,
// with a NULL right position.
Datum
ts_asof_join(PG_FUNCTION_ARGS)
{
    // No tolerance means no limit: the distance between two int64 timestamps cannot exceed this
    // value.
    uint64      tol = UINT64_MAX;
    int         direction = 0;      /* 0 backward, 1 forward, 2 nearest */

    if (!PG_ARGISNULL(2))
    {
        int64       t = interval_usecs(PG_GETARG_INTERVAL_P(2), "tolerance");

        if (t < 0)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("tolerance must not be negative")));
        tol = (uint64) t;
    }
    if (!PG_ARGISNULL(3))
    {
        char       *d = text_to_cstring(PG_GETARG_TEXT_PP(3));

        if (pg_strcasecmp(d, "backward") == 0)
            direction = 0;
        else if (pg_strcasecmp(d, "forward") == 0)
            direction = 1;
        else if (pg_strcasecmp(d, "nearest") == 0)
            direction = 2;
        else
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("direction must be backward, forward or nearest, not \"%s\"", d)));
    }
    // A NULL array gives an empty set. The options are checked before this, so a bad tolerance or
    // direction raises an error even then.
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
    {
        InitMaterializedSRF(fcinfo, 0);
        PG_RETURN_NULL();
    }
    ArrayType  *la = PG_GETARG_ARRAYTYPE_P(0);
    ArrayType  *ra = PG_GETARG_ARRAYTYPE_P(1);

    if (ARR_NDIM(la) > 1 || ARR_NDIM(ra) > 1)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("only one-dimensional arrays are supported")));
    Datum      *ld,
               *rd;
    bool       *ln,
               *rn;
    int         nl,
                nr;

    deconstruct_array(la, TIMESTAMPTZOID, 8, true, TYPALIGN_DOUBLE, &ld, &ln, &nl);
    deconstruct_array(ra, TIMESTAMPTZOID, 8, true, TYPALIGN_DOUBLE, &rd, &rn, &nr);

    // Drops NULL timestamps, remembers where the others stood, and sorts them. At least one
    // element is allocated, so empty input still gives a valid pointer.
    auto        collect = [](Datum *d, bool *nulls, int n, int *count) {
        IdxTs      *v = (IdxTs *) palloc(sizeof(IdxTs) * Max(n, 1));
        int         c = 0;

        for (int i = 0; i < n; i++)
            if (!nulls[i])
                v[c++] = {DatumGetTimestampTz(d[i]), i};
        if (c > 1)
            qsort(v, c, sizeof(IdxTs), cmp_idx);
        *count = c;
        return v;
    };
    int         cl,
                cr;
    IdxTs      *L = collect(ld, ln, nl, &cl);
    IdxTs      *R = collect(rd, rn, nr, &cr);
    int32      *match = (int32 *) palloc(sizeof(int32) * Max(nl, 1));

    // Indexed by original left position. The -1 stays for NULL timestamps, which the merge loop
    // does not visit.
    for (int i = 0; i < nl; i++)
        match[i] = -1;

    int         q = 0,
                p = 0;

    // Left timestamps come in rising order, so p and q just move forward and the merge is linear
    // in both lengths.
    for (int i = 0; i < cl; i++)
    {
        int64       t = L[i].ts;

        // q stops at the first right entry >= t, and p at the first one > t, so R[p - 1] is the
        // last entry <= t. With R = 10, 20, 20, 30 and t = 20, q = 1 and p = 3: forward takes the
        // first 20, backward the second.
        while (q < cr && R[q].ts < t)
            q++;
        while (p < cr && R[p].ts <= t)
            p++;
        bool        hb = p > 0;
        bool        hf = q < cr;
        // The order of the operands is known here, so the unsigned differences are exact even for
        // infinite timestamps.
        uint64      db = hb ? (uint64) t - (uint64) R[p - 1].ts : 0;
        uint64      df = hf ? (uint64) R[q].ts - (uint64) t : 0;
        bool        bok = hb && db <= tol;
        bool        fok = hf && df <= tol;
        int         m = -1;

        if (direction == 0)
            m = bok ? R[p - 1].idx : -1;
        else if (direction == 1)
            m = fok ? R[q].idx : -1;
        else if (!bok)
            m = fok ? R[q].idx : -1;
        else
            m = (fok && df < db) ? R[q].idx : R[p - 1].idx;
        match[L[i].idx] = m;
    }

    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    // Creates the tuplestore and row descriptor that the loop below uses through rsinfo, so it
    // must come first.
    InitMaterializedSRF(fcinfo, 0);
    for (int i = 0; i < nl; i++)
    {
        // Positions are shifted to start at 1. For an unmatched row the second value becomes 0,
        // but the null flag hides it.
        Datum       values[2] = {Int32GetDatum(i + 1), Int32GetDatum(match[i] + 1)};
        bool        nulls[2] = {false, match[i] < 0};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    // The rows are already in the tuplestore; the return value itself carries nothing.
    PG_RETURN_NULL();
}

} // extern "C"
