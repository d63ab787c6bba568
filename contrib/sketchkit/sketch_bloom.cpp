/*
 * sketch_bloom.cpp: the `bloom_filter` type, its functions and the
 * aggregate that builds one.
 *
 * A filter must never answer false for an item that was added; the bit
 * positions therefore depend only on the item's bytes, the seed index and
 * m, and a filter read back from text or binary input is checked to be one
 * this code could have built (bits past m clear) before it is used.
 */
#include <array>
#include <cmath>

#include "sketchkit.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "access/htup_details.h"
#include "common/hashfn.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "varatt.h"
}

namespace {

// A varlena held in one block: this struct followed by the bit array. The same bytes are the SQL
// datum, so changing a field's order or width would misread filters already stored.
struct BloomData
{
    // Set through SET_VARSIZE in bloom_alloc and covers header and bits together; bloom_copy
    // relies on it for the number of bytes to copy.
    int32       vl_len_;
    uint32      m;
    uint32      k;
    // Counts insertions, not distinct items: adding one item twice adds 2. Lookups ignore it;
    // bloom_stats bases its estimate on it.
    uint32      n_added;
    // Position pos is bit pos % 8, lowest first, of byte pos / 8: position 13 is bit 5 of byte 1.
    uint8       bits[FLEXIBLE_ARRAY_MEMBER];
};

/* The header both forms carry, in their order. */
struct BloomHeader
{
    uint32      m;
    uint32      k;
    uint32      n_added;
};

// The entries point into h, so one list serves both reading into a header and writing from it, and
// h must outlive the list.
std::array<sketchkit::HeaderField, 3>
bloom_fields(BloomHeader *h)
{
    return {{{"bits", &h->m}, {"hash_functions", &h->k}, {"items_added", &h->n_added}}};
}

BloomHeader
bloom_header(const BloomData *bf)
{
    return {bf->m, bf->k, bf->n_added};
}

struct BloomAggState
{
    BloomData  *bf;
};

// 1000000000 bits take 125000000 bytes, within palloc's limit, and the count still fits the int32
// that bloom_stats returns.
constexpr uint32 BLOOM_MAX_BITS = 1000000000;
constexpr uint32 BLOOM_MAX_HASHES = 30;

// Rounds up to whole bytes: 9586 bits need 1199.
Size
bloom_nbytes(uint32 m)
{
    return ((Size) m + 7) / 8;
}

// Zeroed memory gives an empty filter with n_added 0. The caller must have bounded m and k
// already, as nothing is checked here.
BloomData *
bloom_alloc(uint32 m, uint32 k)
{
    Size        size = offsetof(BloomData, bits) + bloom_nbytes(m);
    BloomData  *bf = (BloomData *) palloc0(size);

    SET_VARSIZE(bf, size);
    bf->m = m;
    bf->k = k;
    return bf;
}

BloomData *
bloom_copy(const BloomData *bf)
{
    BloomData  *c = (BloomData *) palloc(VARSIZE(bf));

    memcpy(c, bf, VARSIZE(bf));
    return c;
}

// Derives m from the item count and target rate, then k from m / n. For n = 1000 and p = 0.01, m
// is 9585.06 rounded up to 9586, and k is 6.64 rounded to 7.
BloomData *
bloom_sized(int32 n, double p)
{
    if (n < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("expected_items must be a positive integer")));
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(p > 0.0 && p < 1.0))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("false positive rate must be between 0 and 1 exclusive")));
    double      mbits = std::ceil(-(double) n * std::log(p) / 0.4804530139182014);

    // Must precede the cast to uint32, which is undefined for a double out of range.
    if (mbits > (double) BLOOM_MAX_BITS)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("computed filter size exceeds maximum allowed")));
    uint32      m = mbits < 1 ? 1 : (uint32) mbits;
    double      kf = std::round((double) m / n * 0.6931471805599453);
    // A lax rate can round to 0 hashes (n = 1000, p = 0.9 gives 0.15), and with k = 0 every lookup
    // would answer true. A strict one is capped: p = 1e-10 would ask for 33 and gets 30.
    uint32      k = kf < 1 ? 1 : kf > BLOOM_MAX_HASHES ? BLOOM_MAX_HASHES : (uint32) kf;

    return bloom_alloc(m, k);
}

// Changes the filter in place, so callers pass a private copy or the aggregate's own state.
void
bloom_insert(BloomData *bf, const text *item)
{
    const unsigned char *data = (const unsigned char *) VARDATA_ANY(item);
    int         len = VARSIZE_ANY_EXHDR(item);

    for (uint32 i = 0; i < bf->k; i++)
    {
        // The loop index is the hash seed. bloom_contains must compute the same positions, or
        // items already added would be reported missing.
        uint64      pos = hash_bytes_extended(data, len, i) % bf->m;

        bf->bits[pos / 8] |= (uint8) (1u << (pos % 8));
    }
    bf->n_added++;
}

// The lower bound on m also keeps the modulo in insert and lookup from dividing by zero.
bool
bloom_valid_params(uint32 m, uint32 k)
{
    return m >= 1 && m <= BLOOM_MAX_BITS && k >= 1 && k <= BLOOM_MAX_HASHES;
}

/* Bits past m would make lookups of never-added items answer true. */
bool
bloom_tail_clear(const BloomData *bf)
{
    if (bf->m % 8 == 0)
        return true;
    uint8       last = bf->bits[bloom_nbytes(bf->m) - 1];

    // With m = 13 the last byte holds positions 8 to 12, so shifting it right by 5 must leave
    // nothing.
    return (last >> (bf->m % 8)) == 0;
}

} // namespace

using namespace sketchkit;

extern "C" {

PG_FUNCTION_INFO_V1(bloom_in);
PG_FUNCTION_INFO_V1(bloom_out);
PG_FUNCTION_INFO_V1(bloom_recv);
PG_FUNCTION_INFO_V1(bloom_send);
PG_FUNCTION_INFO_V1(bloom_create);
PG_FUNCTION_INFO_V1(bloom_add);
PG_FUNCTION_INFO_V1(bloom_contains);
PG_FUNCTION_INFO_V1(bloom_merge);
PG_FUNCTION_INFO_V1(bloom_stats);
PG_FUNCTION_INFO_V1(bloom_agg_transfn);
PG_FUNCTION_INFO_V1(bloom_agg_finalfn);

/* "bloom_filter(bits=M, hash_functions=K, items_added=N):" and the bit
 * array as base64. */
Datum
bloom_in(PG_FUNCTION_ARGS)
{
    TextCursor  c = {PG_GETARG_CSTRING(0)};
    BloomHeader h;

    if (!read_header(&c, "bloom_filter", bloom_fields(&h)))
        return text_syntax_error(fcinfo->context, "bloom_filter",
                                 "Use bloom_create() to construct a Bloom filter.");
    // Checked before anything is allocated, because m comes from the input and decides the size.
    if (!bloom_valid_params(h.m, h.k))
        return invalid_text(fcinfo->context, "bloom_filter",
                            "bits must be between 1 and 1000000000 and hash_functions between 1 and 30.");
    BloomData  *bf = nullptr;

    // bf stays null until the callback allocates it, so the tail check has to come after the
    // payload read.
    if (!read_base64_payload(&c, bloom_nbytes(h.m), [&] {
            bf = bloom_alloc(h.m, h.k);
            return bf->bits;
        }) || !bloom_tail_clear(bf))
        return invalid_text(fcinfo->context, "bloom_filter",
                            "The bits must be base64 of %zu bytes with no bit set past bit %u.",
                            (size_t) bloom_nbytes(h.m), h.m - 1);
    bf->n_added = h.n_added;
    PG_RETURN_POINTER(bf);
}

Datum
bloom_out(PG_FUNCTION_ARGS)
{
    BloomData  *bf = (BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    BloomHeader h = bloom_header(bf);
    StringInfoData buf;

    begin_text(&buf, "bloom_filter", bloom_fields(&h));
    append_base64(&buf, bf->bits, bloom_nbytes(bf->m));
    PG_RETURN_CSTRING(buf.data);
}

Datum
bloom_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    BloomHeader h;

    recv_header(buf, bloom_fields(&h));
    // The size is bounded and compared with the payload before the allocation that depends on it.
    if (!bloom_valid_params(h.m, h.k) || !payload_is(buf, bloom_nbytes(h.m)))
        invalid_external("bloom_filter");
    BloomData  *bf = bloom_alloc(h.m, h.k);

    pq_copymsgbytes(buf, bf->bits, bloom_nbytes(h.m));
    if (!bloom_tail_clear(bf))
        invalid_external("bloom_filter");
    bf->n_added = h.n_added;
    PG_RETURN_POINTER(bf);
}

Datum
bloom_send(PG_FUNCTION_ARGS)
{
    BloomData  *bf = (BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    BloomHeader h = bloom_header(bf);
    StringInfoData buf;

    begin_send(&buf, bloom_fields(&h));
    pq_sendbytes(&buf, bf->bits, bloom_nbytes(bf->m));
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
bloom_create(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(bloom_sized(PG_GETARG_INT32(0), PG_GETARG_FLOAT8(1)));
}

Datum
bloom_add(PG_FUNCTION_ARGS)
{
    // The argument may belong to a stored row or another expression, so the insertion goes into a
    // copy. That copies the whole filter per call; bloom_agg_transfn inserts in place instead.
    BloomData  *bf = bloom_copy((BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0)));

    bloom_insert(bf, PG_GETARG_TEXT_PP(1));
    PG_RETURN_POINTER(bf);
}

Datum
bloom_contains(PG_FUNCTION_ARGS)
{
    BloomData  *bf = (BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    text       *item = PG_GETARG_TEXT_PP(1);
    const unsigned char *data = (const unsigned char *) VARDATA_ANY(item);
    int         len = VARSIZE_ANY_EXHDR(item);

    for (uint32 i = 0; i < bf->k; i++)
    {
        uint64      pos = hash_bytes_extended(data, len, i) % bf->m;

        // One clear bit proves the item was never added; all k set means only that it probably
        // was.
        if ((bf->bits[pos / 8] & (1u << (pos % 8))) == 0)
            PG_RETURN_BOOL(false);
    }
    PG_RETURN_BOOL(true);
}

Datum
bloom_merge(PG_FUNCTION_ARGS)
{
    BloomData  *a = (BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    BloomData  *b = (BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(1));

    // Positions depend on both m and k, so only filters that agree on both can be combined bit by
    // bit.
    if (a->m != b->m || a->k != b->k)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("cannot merge Bloom filters with different parameters"),
                 errdetail("Filter a has m=%u, k=%u; filter b has m=%u, k=%u.",
                           a->m, a->k, b->m, b->k)));
    BloomData  *r = bloom_copy(a);
    Size        nb = bloom_nbytes(a->m);

    for (Size i = 0; i < nb; i++)
        r->bits[i] |= b->bits[i];
    // An item added to both inputs is counted twice.
    r->n_added = a->n_added + b->n_added;
    PG_RETURN_POINTER(r);
}

Datum
bloom_stats(PG_FUNCTION_ARGS)
{
    BloomData  *bf = (BloomData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    TupleDesc   desc;

    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("function returning record called in context that cannot accept type record")));
    desc = BlessTupleDesc(desc);
    double      fpr = 0.0;

    // Estimated from the insertion count, not from the bits set: m = 9586, k = 7 and 1000 items
    // give about 0.01. The cast comes first so the product is computed in double and cannot wrap.
    if (bf->n_added > 0)
        fpr = std::pow(1.0 - std::exp(-(double) bf->k * bf->n_added / bf->m), bf->k);
    Datum       values[4] = {Int32GetDatum((int32) bf->m), Int32GetDatum((int32) bf->k),
                             Int32GetDatum((int32) bf->n_added), Float8GetDatum(fpr)};
    bool        nulls[4] = {false, false, false, false};

    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}

Datum
bloom_agg_transfn(PG_FUNCTION_ARGS)
{
    MemoryContext aggctx = aggregate_context(fcinfo, "bloom_agg_transfn");
    BloomAggState *st = aggregate_state<BloomAggState>(fcinfo);

    // Null items are skipped before any state is built, so they neither size the filter nor count
    // as added.
    if (PG_ARGISNULL(1))
        return state_unchanged(fcinfo, st);
    // Size and rate are read at the first non-null item only; later rows' values have no effect.
    if (st == nullptr)
    {
        if (PG_ARGISNULL(2))
            elog(ERROR, "expected_items parameter must not be NULL");
        double      p = PG_ARGISNULL(3) ? 0.01 : PG_GETARG_FLOAT8(3);
        // The state must outlive this call, so both it and its filter are allocated in the
        // aggregate's context. Switching back before the insertion keeps a detoasted item out of
        // that context.
        MemoryContext old = MemoryContextSwitchTo(aggctx);

        st = (BloomAggState *) palloc0(sizeof(BloomAggState));
        st->bf = bloom_sized(PG_GETARG_INT32(2), p);
        MemoryContextSwitchTo(old);
    }
    bloom_insert(st->bf, PG_GETARG_TEXT_PP(1));
    PG_RETURN_POINTER(st);
}

Datum
bloom_agg_finalfn(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    BloomAggState *st = (BloomAggState *) PG_GETARG_POINTER(0);

    // Returns a copy so the result shares no memory with the state, which later transitions may
    // still modify.
    PG_RETURN_POINTER(bloom_copy(st->bf));
}

} // extern "C"
