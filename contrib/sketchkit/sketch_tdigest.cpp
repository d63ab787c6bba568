/*
 * sketch_tdigest.cpp: the `tdigest` type, its functions and the
 * approx_percentile aggregate.
 *
 * A digest is a fixed-capacity array of centroids. Whatever the number or
 * weight of the values added, an add must never write past that capacity
 * and never drop a value: the merge limit therefore grows with the total
 * weight, compression is retried with a looser limit while the array stays
 * too full, and a digest too small to merge anything folds the value into
 * its nearest centroid.
 */
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "sketchkit.h"
#include "norvane/float_text.h"

extern "C" {
#include "fmgr.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "utils/float.h"
#include "varatt.h"
}

namespace {

struct Centroid
{
    double      mean;
    double      weight;
};

struct TDigestData
{
    int32       vl_len_;
    int32       padding;
    double      compression;
    int32       num_centroids;
    int32       max_centroids;
    double      total_weight;
    double      min_val;
    double      max_val;
    Centroid    centroids[FLEXIBLE_ARRAY_MEMBER];
};

/* The header both forms carry, in their order; n is the live centroids. */
struct TDigestHeader
{
    double      compression;
    int32       n;
    double      total;
    double      minv;
    double      maxv;
};

std::array<sketchkit::HeaderField, 5>
tdigest_fields(TDigestHeader *h)
{
    return {{{"compression", &h->compression}, {"centroids", &h->n},
             {"total_weight", &h->total}, {"min", &h->minv}, {"max", &h->maxv}}};
}

TDigestHeader
tdigest_header(const TDigestData *td)
{
    return {td->compression, td->num_centroids, td->total_weight, td->min_val, td->max_val};
}

struct ApproxPercentileState
{
    TDigestData *td;
    double      percentile;
};

constexpr double TDIGEST_MAX_COMPRESSION = 10000;
constexpr double TDIGEST_DEFAULT_COMPRESSION = 100;

void
check_compression(double c)
{
    if (!(c > 0))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("compression must be a positive number")));
    if (c > TDIGEST_MAX_COMPRESSION)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("compression must be <= 10000")));
}

int32
capacity_for(double compression)
{
    return (int32) std::ceil(10.0 * compression);
}

Size
tdigest_size(int32 max_centroids)
{
    return offsetof(TDigestData, centroids) + sizeof(Centroid) * (Size) max_centroids;
}

TDigestData *
tdigest_alloc(double compression)
{
    int32       cap = capacity_for(compression);
    Size        size = tdigest_size(cap);
    TDigestData *td = (TDigestData *) palloc0(size);

    SET_VARSIZE(td, size);
    td->compression = compression;
    td->max_centroids = cap;
    td->min_val = get_float8_infinity();
    td->max_val = -get_float8_infinity();
    return td;
}

/*
 * Slots past the live centroids are kept zero: a digest is stored with its
 * whole capacity, so anything left there would make a value differ from its
 * own text or binary round trip, and would keep input values a sketch is
 * meant to forget.
 */
void
clear_unused(TDigestData *td)
{
    if (td->num_centroids < td->max_centroids)
        memset(&td->centroids[td->num_centroids], 0,
               sizeof(Centroid) * (Size) (td->max_centroids - td->num_centroids));
}

/* A copy to modify; a digest stored before slots were cleared comes back clean. */
TDigestData *
tdigest_copy(const TDigestData *td)
{
    TDigestData *c = (TDigestData *) palloc(VARSIZE(td));

    memcpy(c, td, VARSIZE(td));
    c->padding = 0;
    clear_unused(c);
    return c;
}

/* A total order on means: NaN (only reachable by merging opposite
 * infinities) sorts last, so sorting never sees an inconsistent order. */
inline bool
mean_less(const Centroid &a, const Centroid &b)
{
    if (std::isnan(b.mean))
        return !std::isnan(a.mean);
    return a.mean < b.mean;
}

/*
 * Sorts the centroids by mean. After a compression the array is a sorted
 * run followed by the values appended since; only that tail is sorted and
 * then merged, which keeps a long run of adds cheap.
 */
void
sort_centroids(Centroid *c, int n)
{
    int         run = 1;

    while (run < n && !mean_less(c[run], c[run - 1]))
        run++;
    if (run >= n)
        return;
    std::sort(c + run, c + n, [](const Centroid &a, const Centroid &b) { return mean_less(a, b); });
    if (run == 0 || !mean_less(c[run], c[run - 1]))
        return;
    Centroid   *head = (Centroid *) palloc(sizeof(Centroid) * run);
    int         i = 0,
                j = run,
                k = 0;

    memcpy(head, c, sizeof(Centroid) * run);
    while (i < run && j < n)
        c[k++] = mean_less(c[j], head[i]) ? c[j++] : head[i++];
    while (i < run)
        c[k++] = head[i++];
    pfree(head);
}

/*
 * The weighted mean of two centroids. The plain formula overflows when a
 * weight times a mean passes the largest double, giving Infinity or, for
 * means of opposite signs, NaN: values no digest may hold. Only then is
 * the mean formed from the weights' shares, which cannot overflow, and
 * kept between the two means.
 */
inline double
weighted_mean(double m1, double w1, double m2, double w2)
{
    double      w = w1 + w2;
    double      m = (w1 * m1 + w2 * m2) / w;

    if (std::isfinite(m) || !std::isfinite(m1) || !std::isfinite(m2))
        return m;
    m = m1 * (w1 / w) + m2 * (w2 / w);
    return std::clamp(m, std::min(m1, m2), std::max(m1, m2));
}

/*
 * One sort-and-merge pass. The limit on a centroid's weight is a fraction
 * of the total weight that shrinks towards the tails, so the number of
 * centroids stays near a multiple of the compression however many values
 * went in; `looseness` widens it when a pass left the array too full.
 */
void
tdigest_compress(TDigestData *td, double looseness)
{
    if (td->num_centroids < 2)
        return;
    Centroid   *c = td->centroids;

    sort_centroids(c, td->num_centroids);

    double      W = td->total_weight;
    double      closed = 0;     /* weight of the merged centroids before the last */
    int         last = 0;

    for (int i = 1; i < td->num_centroids; i++)
    {
        Centroid   *L = &c[last];
        double      q = (closed + (L->weight + c[i].weight) * 0.5) / W;
        double      limit;

        if (q < 0)
            limit = 1;
        else
        {
            double      qq = Min(q, 1.0);

            limit = Max(1.0, 4.0 * W * qq * (1.0 - qq) * looseness / td->compression);
        }
        /* means of opposite infinities have no weighted mean: keep them apart */
        if (L->weight + c[i].weight <= limit &&
            !(std::isinf(L->mean) && std::isinf(c[i].mean) && L->mean != c[i].mean))
        {
            double      w = L->weight + c[i].weight;

            L->mean = weighted_mean(L->mean, L->weight, c[i].mean, c[i].weight);
            L->weight = w;
        }
        else
        {
            closed += L->weight;
            c[++last] = c[i];
        }
    }
    td->num_centroids = last + 1;
    clear_unused(td);
}

/* Compression until at most half the array is in use, so that adds stay
 * appends between rare passes. */
void
tdigest_make_room(TDigestData *td)
{
    double      looseness = 1;

    tdigest_compress(td, looseness);
    for (int tries = 0; tries < 64 && td->num_centroids > 1 &&
         td->num_centroids > td->max_centroids / 2; tries++)
    {
        looseness *= 2;
        tdigest_compress(td, looseness);
    }
}

void
tdigest_add_weighted(TDigestData *td, double value, double weight)
{
    if (std::isnan(value))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("cannot add NaN to a T-Digest")));
    if (td->num_centroids >= td->max_centroids)
        tdigest_make_room(td);
    td->total_weight += weight;
    if (value < td->min_val)
        td->min_val = value;
    if (value > td->max_val)
        td->max_val = value;
    if (td->num_centroids < td->max_centroids)
    {
        td->centroids[td->num_centroids].mean = value;
        td->centroids[td->num_centroids].weight = weight;
        td->num_centroids++;
        return;
    }
    /* a digest that cannot merge (capacity 1): the value joins the nearest centroid */
    int         best = 0;

    auto        dist = [value](double mean) { return mean == value ? 0.0 : std::fabs(mean - value); };

    for (int i = 1; i < td->num_centroids; i++)
        if (dist(td->centroids[i].mean) < dist(td->centroids[best].mean))
            best = i;
    Centroid   *b = &td->centroids[best];
    double      w = b->weight + weight;

    b->mean = weighted_mean(b->mean, b->weight, value, weight);
    if (std::isnan(b->mean))
        b->mean = value;
    b->weight = w;
}

/* A private, sorted copy for the read functions. */
TDigestData *
sorted_copy(const TDigestData *td)
{
    TDigestData *c = tdigest_copy(td);

    sort_centroids(c->centroids, c->num_centroids);
    return c;
}

bool
tdigest_quantile_of(const TDigestData *td, double q, double *out)
{
    if (td->num_centroids == 0)
        return false;
    if (q == 0)
    {
        *out = td->min_val;
        return true;
    }
    if (q == 1)
    {
        *out = td->max_val;
        return true;
    }
    const Centroid *c = td->centroids;

    if (td->num_centroids == 1)
    {
        *out = c[0].mean;
        return true;
    }
    double      target = q * td->total_weight;
    double      cumulative = 0;

    for (int i = 0; i < td->num_centroids; i++)
    {
        double      b = cumulative + c[i].weight * 0.5;

        if (target <= b)
        {
            if (i == 0)
            {
                *out = td->min_val + (c[0].mean - td->min_val) *
                    Min(1.0, target / (0.5 * c[0].weight));
                return true;
            }
            if (b - cumulative <= 0)
            {
                *out = c[i].mean;
                return true;
            }
            double      t = (target - cumulative) / (b - cumulative);

            if (t < 0)
                t = 0;
            *out = c[i - 1].mean + t * (c[i].mean - c[i - 1].mean);
            return true;
        }
        cumulative += c[i].weight;
    }
    *out = td->max_val;
    return true;
}

double
tdigest_cdf_of(const TDigestData *td, double x)
{
    if (td->num_centroids == 0 || x <= td->min_val)
        return 0.0;
    if (x >= td->max_val)
        return 1.0;
    const Centroid *c = td->centroids;

    if (td->num_centroids == 1)
        return (x - td->min_val) / (td->max_val - td->min_val);
    double      cumulative = 0;

    for (int i = 0; i < td->num_centroids; i++)
    {
        if (c[i].mean >= x)
        {
            if (i == 0)
            {
                if (c[0].mean - td->min_val <= 0)
                    return 0.0;
                return (x - td->min_val) / (c[0].mean - td->min_val) * 0.5 * c[0].weight /
                    td->total_weight;
            }
            if (c[i].mean - c[i - 1].mean <= 0)
                return cumulative / td->total_weight;
            return (cumulative + 0.5 * c[i].weight * (x - c[i - 1].mean) /
                    (c[i].mean - c[i - 1].mean)) / td->total_weight;
        }
        cumulative += c[i].weight;
    }
    return cumulative / td->total_weight;
}

/*
 * Everything a digest read from outside must satisfy before it is used: one
 * these functions could have built. The total weight is the centroids' sum
 * up to the rounding of that sum; min and max bound a non-empty digest and
 * are the empty digest's infinities otherwise.
 */
const char *
tdigest_defect(const TDigestHeader &h, const Centroid *c)
{
    if (!(h.compression > 0 && h.compression <= TDIGEST_MAX_COMPRESSION))
        return "compression must be greater than 0 and at most 10000";
    if (h.n < 0 || h.n > capacity_for(h.compression))
        return "the number of centroids exceeds the capacity";
    if (!(h.total >= 0) || std::isinf(h.total))
        return "total_weight must be a finite non-negative number";
    double      sum = 0;

    for (int32 i = 0; i < h.n; i++)
    {
        if (std::isnan(c[i].mean))
            return "centroid means must not be NaN";
        if (!(c[i].weight > 0) || std::isinf(c[i].weight))
            return "centroid weights must be finite positive numbers";
        sum += c[i].weight;
    }
    if (std::isinf(sum) || std::fabs(h.total - sum) > (double) h.n * DBL_EPSILON * sum)
        return "total_weight must equal the sum of the centroid weights";
    if (std::isnan(h.minv) || std::isnan(h.maxv))
        return "min and max must not be NaN";
    if (h.n == 0)
    {
        if (!(std::isinf(h.minv) && h.minv > 0 && std::isinf(h.maxv) && h.maxv < 0))
            return "an empty digest has min Infinity and max -Infinity";
    }
    else if (h.minv > h.maxv)
        return "min must not be greater than max";
    return nullptr;
}

/* A digest whose centroids are read takes the rest of the header it came with. */
TDigestData *
tdigest_take_header(TDigestData *td, const TDigestHeader &h)
{
    td->num_centroids = h.n;
    td->total_weight = h.total;
    td->min_val = h.minv;
    td->max_val = h.maxv;
    return td;
}

} // namespace

using namespace sketchkit;

extern "C" {

PG_FUNCTION_INFO_V1(tdigest_in);
PG_FUNCTION_INFO_V1(tdigest_out);
PG_FUNCTION_INFO_V1(tdigest_recv);
PG_FUNCTION_INFO_V1(tdigest_send);
PG_FUNCTION_INFO_V1(tdigest_create);
PG_FUNCTION_INFO_V1(tdigest_add);
PG_FUNCTION_INFO_V1(tdigest_quantile);
PG_FUNCTION_INFO_V1(tdigest_cdf);
PG_FUNCTION_INFO_V1(tdigest_merge);
PG_FUNCTION_INFO_V1(approx_percentile_transfn);
PG_FUNCTION_INFO_V1(approx_percentile_finalfn);

/*
 * "tdigest(compression=C, centroids=N, total_weight=W, min=A, max=B):"
 * then the centroids as "mean weight" pairs separated by ",", every double
 * in its shortest exact form.
 */
Datum
tdigest_in(PG_FUNCTION_ARGS)
{
    TextCursor  c = {PG_GETARG_CSTRING(0)};
    TDigestHeader h;

    if (!read_header(&c, "tdigest", tdigest_fields(&h)))
        return text_syntax_error(fcinfo->context, "tdigest",
                                 "Use tdigest_create() to construct a T-Digest.");
    if (!(h.compression > 0 && h.compression <= TDIGEST_MAX_COMPRESSION) ||
        h.n > capacity_for(h.compression))
        return invalid_text(fcinfo->context, "tdigest",
                            "compression must be greater than 0 and at most 10000, with at most ceil(10 * compression) centroids.");
    TDigestData *td = tdigest_alloc(h.compression);

    for (int32 i = 0; i < h.n; i++)
    {
        if ((i > 0 && !expect_literal(&c, ",")) ||
            !read_double(&c, &td->centroids[i].mean) || !read_double(&c, &td->centroids[i].weight))
            return invalid_text(fcinfo->context, "tdigest",
                                "Expected %d centroids as \"mean weight\" pairs.", h.n);
    }
    if (!at_end(&c))
        return invalid_text(fcinfo->context, "tdigest", "Junk after the last centroid.");
    const char *defect = tdigest_defect(h, td->centroids);

    if (defect)
        return invalid_text(fcinfo->context, "tdigest", "In the value read, %s.", defect);
    PG_RETURN_POINTER(tdigest_take_header(td, h));
}

Datum
tdigest_out(PG_FUNCTION_ARGS)
{
    TDigestData *td = (TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    TDigestHeader h = tdigest_header(td);
    StringInfoData buf;

    begin_text(&buf, "tdigest", tdigest_fields(&h));
    for (int32 i = 0; i < td->num_centroids; i++)
    {
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        norvane::append_float8(&buf, td->centroids[i].mean);
        appendStringInfoChar(&buf, ' ');
        norvane::append_float8(&buf, td->centroids[i].weight);
    }
    PG_RETURN_CSTRING(buf.data);
}

Datum
tdigest_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    TDigestHeader h;

    recv_header(buf, tdigest_fields(&h));
    if (!(h.compression > 0 && h.compression <= TDIGEST_MAX_COMPRESSION) || h.n < 0 ||
        h.n > capacity_for(h.compression) || !payload_is(buf, 16 * (Size) h.n))
        invalid_external("tdigest");
    TDigestData *td = tdigest_alloc(h.compression);

    for (int32 i = 0; i < h.n; i++)
    {
        td->centroids[i].mean = pq_getmsgfloat8(buf);
        td->centroids[i].weight = pq_getmsgfloat8(buf);
    }
    const char *defect = tdigest_defect(h, td->centroids);

    if (defect)
        invalid_external("tdigest", psprintf("In the value read, %s.", defect));
    PG_RETURN_POINTER(tdigest_take_header(td, h));
}

Datum
tdigest_send(PG_FUNCTION_ARGS)
{
    TDigestData *td = (TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    TDigestHeader h = tdigest_header(td);
    StringInfoData buf;

    begin_send(&buf, tdigest_fields(&h));
    for (int32 i = 0; i < td->num_centroids; i++)
    {
        pq_sendfloat8(&buf, td->centroids[i].mean);
        pq_sendfloat8(&buf, td->centroids[i].weight);
    }
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
tdigest_create(PG_FUNCTION_ARGS)
{
    double      c = PG_GETARG_FLOAT8(0);

    check_compression(c);
    PG_RETURN_POINTER(tdigest_alloc(c));
}

Datum
tdigest_add(PG_FUNCTION_ARGS)
{
    TDigestData *td = tdigest_copy((TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0)));

    tdigest_add_weighted(td, PG_GETARG_FLOAT8(1), 1.0);
    PG_RETURN_POINTER(td);
}

Datum
tdigest_quantile(PG_FUNCTION_ARGS)
{
    TDigestData *td = (TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    double      q = PG_GETARG_FLOAT8(1);
    double      r;

    if (!(q >= 0 && q <= 1))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("quantile must be between 0 and 1")));
    if (!tdigest_quantile_of(sorted_copy(td), q, &r))
        PG_RETURN_NULL();
    PG_RETURN_FLOAT8(r);
}

Datum
tdigest_cdf(PG_FUNCTION_ARGS)
{
    TDigestData *td = (TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));

    PG_RETURN_FLOAT8(tdigest_cdf_of(sorted_copy(td), PG_GETARG_FLOAT8(1)));
}

Datum
tdigest_merge(PG_FUNCTION_ARGS)
{
    TDigestData *a = (TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    TDigestData *b = (TDigestData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(1));

    /* an infinite total weight is no digest's: its text would not read back */
    if (!std::isfinite(a->total_weight + b->total_weight))
        ereport(ERROR,
                (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                 errmsg("total weight of the merged T-Digest is out of range")));
    TDigestData *r = tdigest_alloc(Max(a->compression, b->compression));

    for (int32 i = 0; i < a->num_centroids; i++)
        tdigest_add_weighted(r, a->centroids[i].mean, a->centroids[i].weight);
    for (int32 i = 0; i < b->num_centroids; i++)
        tdigest_add_weighted(r, b->centroids[i].mean, b->centroids[i].weight);
    r->min_val = Min(a->min_val, b->min_val);
    r->max_val = Max(a->max_val, b->max_val);
    tdigest_compress(r, 1);
    PG_RETURN_POINTER(r);
}

Datum
approx_percentile_transfn(PG_FUNCTION_ARGS)
{
    MemoryContext aggctx = aggregate_context(fcinfo, "approx_percentile_transfn");
    ApproxPercentileState *st = aggregate_state<ApproxPercentileState>(fcinfo);

    if (PG_ARGISNULL(1))
        return state_unchanged(fcinfo, st);
    if (st == nullptr)
    {
        if (PG_ARGISNULL(2))
            elog(ERROR, "percentile parameter must not be NULL");
        double      p = PG_GETARG_FLOAT8(2);

        if (!(p >= 0 && p <= 1))
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("percentile must be between 0 and 1")));
        double      c = PG_ARGISNULL(3) ? TDIGEST_DEFAULT_COMPRESSION : PG_GETARG_FLOAT8(3);

        check_compression(c);
        MemoryContext old = MemoryContextSwitchTo(aggctx);

        st = (ApproxPercentileState *) palloc0(sizeof(ApproxPercentileState));
        st->td = tdigest_alloc(c);
        st->percentile = p;
        MemoryContextSwitchTo(old);
    }
    tdigest_add_weighted(st->td, PG_GETARG_FLOAT8(1), 1.0);
    PG_RETURN_POINTER(st);
}

Datum
approx_percentile_finalfn(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    ApproxPercentileState *st = (ApproxPercentileState *) PG_GETARG_POINTER(0);
    /* a window may call the final function again: leave the state alone */
    TDigestData *td = tdigest_copy(st->td);
    double      r;

    tdigest_compress(td, 1);
    if (!tdigest_quantile_of(td, st->percentile, &r))
        PG_RETURN_NULL();
    PG_RETURN_FLOAT8(r);
}

} // extern "C"
