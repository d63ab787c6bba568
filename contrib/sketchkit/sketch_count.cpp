/*
 * sketch_count.cpp: the distinct-count aggregate, the count-min sketch type
 * `cms` and the Space-Saving top-k aggregate.
 *
 * Count-min counters saturate instead of wrapping: a wrapped counter would
 * turn the sketch's one promise (an estimate never below the true count)
 * into a lie. Nothing here may hand the server a pointer to aggregate
 * state as a result: the top-k aggregate returns its entries as a bytea
 * that approx_topk validates before reading.
 */
#include <array>

#include "sketchkit.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "common/hashfn.h"
#include "lib/hyperloglog.h"
#include "mb/pg_wchar.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/typcache.h"
#include "varatt.h"
}

namespace {

// One of these exists per group, built by approx_count_distinct_transfn at the first non-null
// value. It keeps its own copy of the type's hash function, so later rows need no type cache
// lookup.
struct HllAggState
{
    hyperLogLogState hll;
    Oid         inputType;
    FmgrInfo    hashfn;
    bool        hashfn_init;
};

// A varlena stored exactly as laid out here. Counters are row-major: row r starts at index r *
// width, so with width 4 the cell in row 1, column 3 is counters[7].
struct CmsData
{
    int32       vl_len_;
    uint32      width;
    uint32      depth;
    uint32      counters[FLEXIBLE_ARRAY_MEMBER];
};

/* The header both forms carry, in their order. */
struct CmsHeader
{
    uint32      width;
    uint32      depth;
};

// The pointers refer into the caller's header, so one list serves both for filling it (cms_in,
// cms_recv) and for writing it out (cms_out, cms_send). The header must outlive the array.
std::array<sketchkit::HeaderField, 2>
cms_fields(CmsHeader *h)
{
    return {{{"width", &h->width}, {"depth", &h->depth}}};
}

CmsHeader
cms_header(const CmsData *s)
{
    return {s->width, s->depth};
}

// Together the two limits cap a sketch at 20,000,000 counters, or 80,000,000 bytes, well under
// palloc's 1 GB limit.
constexpr uint32 CMS_MAX_WIDTH = 1000000;
constexpr uint32 CMS_MAX_DEPTH = 20;
// Mixed into the hash seed of each row. Stored sketches depend on it: a different value would send
// items to other columns, and estimates from existing sketches would be meaningless.
constexpr uint64 CMS_SEED_MASK = UINT64CONST(0xA5A5A5A5A5A5A5A5);

struct TopKEntry
{
    char       *item;
    int64       count;
};

// Holds nentries <= capacity <= k. The entries array and the item strings live in the aggregate
// context, because they must survive from row to row.
struct TopKState
{
    int         k;
    int         nentries;
    int         capacity;       /* grows towards k: a large k costs nothing until used */
    Oid         inputType;
    FmgrInfo    outfn;
    bool        outfn_init;
    TopKEntry  *entries;
};

// The decoded entries and the index of the next one to return, kept across the calls of
// approx_topk.
struct TopKSRFContext
{
    int         nentries;
    int         current;
    TopKEntry  *entries;
};

// The cast comes first so that the whole product is computed in Size. A 1000 by 5 sketch takes 12
// + 4 * 5000 = 20012 bytes.
Size
cms_size(uint32 width, uint32 depth)
{
    return offsetof(CmsData, counters) + sizeof(uint32) * (Size) width * depth;
}

// Callers must have checked the dimensions. The zeroed counters already form a valid empty sketch,
// which is what cms_create returns.
CmsData *
cms_alloc(uint32 width, uint32 depth)
{
    Size        size = cms_size(width, depth);
    CmsData    *s = (CmsData *) palloc0(size);

    SET_VARSIZE(s, size);
    s->width = width;
    s->depth = depth;
    return s;
}

// VARSIZE reads a full four-byte length header, so the argument must be detoasted first, as both
// callers do.
CmsData *
cms_copy(const CmsData *s)
{
    Size        size = VARSIZE(s);
    CmsData    *c = (CmsData *) palloc(size);

    memcpy(c, s, size);
    return c;
}

// The row number is part of the seed, so two items that collide in one row will usually part in
// another. The _ANY macros hash just the text bytes, giving the same column whether the value has
// a short or a long header. Width must not be zero. A folded hash of 1003 with width 1000 gives
// column 3.
uint32
cms_column(const text *item, uint32 row, uint32 width)
{
    uint64      h = hash_bytes_extended((const unsigned char *) VARDATA_ANY(item),
                                        VARSIZE_ANY_EXHDR(item),
                                        (uint64) row ^ CMS_SEED_MASK);

    return ((uint32) h ^ (uint32) (h >> 32)) % width;
}

// An unsigned sum that wraps comes out smaller than either operand: 4294967290 + 10 wraps to 4,
// which is below a, so the result is 4294967295.
uint32
sat_add(uint32 a, uint32 b)
{
    uint32      s = a + b;

    return s < a ? PG_UINT32_MAX : s;
}

// Zero must be refused for both: a zero width would divide by zero in cms_column, and a zero depth
// would leave cms_estimate with no row to read.
bool
cms_dims_valid(uint32 width, uint32 depth)
{
    return width >= 1 && depth >= 1 && width <= CMS_MAX_WIDTH && depth <= CMS_MAX_DEPTH;
}

// Highest count first, ties in byte order of the text, so equal counts come out in a repeatable
// order: (b,3), (a,3), (c,5) sorts to c, a, b.
int
topk_entry_cmp(const void *a, const void *b)
{
    const TopKEntry *x = (const TopKEntry *) a;
    const TopKEntry *y = (const TopKEntry *) b;

    if (x->count != y->count)
        return x->count > y->count ? -1 : 1;
    return strcmp(x->item, y->item);
}

/* The bytea the top-k aggregate returns: a version byte, the count, then
 * each entry's count and text. */
constexpr uint8 TOPK_RESULT_VERSION = 1;

pg_noreturn void
invalid_topk_result()
{
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid top-k result"),
             errdetail("The value was not produced by approx_topk_agg.")));
    pg_unreachable();
}

} // namespace

using namespace sketchkit;

extern "C" {

// The server needs such a record to call a C function by the version-1 convention; CREATE FUNCTION
// fails for a symbol that lacks one.
PG_FUNCTION_INFO_V1(approx_count_distinct_transfn);
PG_FUNCTION_INFO_V1(approx_count_distinct_finalfn);
PG_FUNCTION_INFO_V1(cms_in);
PG_FUNCTION_INFO_V1(cms_out);
PG_FUNCTION_INFO_V1(cms_recv);
PG_FUNCTION_INFO_V1(cms_send);
PG_FUNCTION_INFO_V1(cms_create);
PG_FUNCTION_INFO_V1(cms_add);
PG_FUNCTION_INFO_V1(cms_estimate);
PG_FUNCTION_INFO_V1(cms_merge);
PG_FUNCTION_INFO_V1(approx_topk_transfn);
PG_FUNCTION_INFO_V1(approx_topk_finalfn);
PG_FUNCTION_INFO_V1(approx_topk);

// Feeds the hash of each non-null value to the HyperLogLog. The type's own hash function is used,
// so values the type treats as equal count once even if their bytes differ.
Datum
approx_count_distinct_transfn(PG_FUNCTION_ARGS)
{
    MemoryContext aggctx = aggregate_context(fcinfo, "approx_count_distinct_transfn");
    HllAggState *st = aggregate_state<HllAggState>(fcinfo);

    if (PG_ARGISNULL(1))
        return state_unchanged(fcinfo, st);
    if (st == nullptr)
    {
        // initHyperLogLog allocates its registers in the current context. Without the switch they
        // would go with the short-lived per-row memory while the state still pointed at them.
        MemoryContext old = MemoryContextSwitchTo(aggctx);

        st = (HllAggState *) palloc0(sizeof(HllAggState));
        st->inputType = get_fn_expr_argtype(fcinfo->flinfo, 1);
        if (!OidIsValid(st->inputType))
            elog(ERROR, "could not determine input data type");
        TypeCacheEntry *tc = lookup_type_cache(st->inputType, TYPECACHE_HASH_PROC_FINFO);

        if (!OidIsValid(tc->hash_proc_finfo.fn_oid))
            elog(ERROR, "could not find hash function for type %u", st->inputType);
        fmgr_info_copy(&st->hashfn, &tc->hash_proc_finfo, aggctx);
        st->hashfn_init = true;
        // 14 index bits give 2^14 = 16384 registers and a standard error of about 1.04 /
        // sqrt(16384), or 0.8%.
        initHyperLogLog(&st->hll, 14);
        MemoryContextSwitchTo(old);
    }
    // The collation must be passed on, since hashing a collatable type such as text depends on it.
    Datum       h = FunctionCall1Coll(&st->hashfn, PG_GET_COLLATION(), PG_GETARG_DATUM(1));

    addHyperLogLog(&st->hll, DatumGetUInt32(h));
    PG_RETURN_POINTER(st);
}

// A group without a state counts as 0 rather than null. The state is only read, and the
// floating-point estimate is truncated to an integer.
Datum
approx_count_distinct_finalfn(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_INT64(0);
    HllAggState *st = (HllAggState *) PG_GETARG_POINTER(0);

    PG_RETURN_INT64((int64) estimateHyperLogLog(&st->hll));
}

/*
 * "cms(width=W, depth=D):" and the counters as base64 of little-endian
 * 32-bit words, row by row.
 */
Datum
cms_in(PG_FUNCTION_ARGS)
{
    TextCursor  c = {PG_GETARG_CSTRING(0)};
    CmsHeader   h;

    if (!read_header(&c, "cms", cms_fields(&h)))
        return text_syntax_error(fcinfo->context, "cms",
                                 "Use cms_create() to construct a Count-Min Sketch.");
    // Must come before the sizes below are computed, because they drive the allocations.
    if (!cms_dims_valid(h.width, h.depth))
        return invalid_text(fcinfo->context, "cms",
                            "width must be between 1 and 1000000 and depth between 1 and 20.");
    Size        n = (Size) h.width * h.depth;
    uint8      *raw = nullptr;

    // The buffer is supplied through a callback, and raw keeps its address for the decoding loop.
    // The length is exact: a 1000 by 5 sketch needs 20000 decoded bytes.
    if (!read_base64_payload(&c, n * 4, [&] { return raw = (uint8 *) palloc(n * 4); }))
        return invalid_text(fcinfo->context, "cms",
                            "The counters must be base64 of %zu bytes.", (size_t) (n * 4));
    CmsData    *s = cms_alloc(h.width, h.depth);

    // Shifts make the result independent of the machine's byte order: the bytes 01 02 00 00 give 1
    // + 2 * 256 = 513.
    for (Size i = 0; i < n; i++)
        s->counters[i] = (uint32) raw[4 * i] | ((uint32) raw[4 * i + 1] << 8) |
            ((uint32) raw[4 * i + 2] << 16) | ((uint32) raw[4 * i + 3] << 24);
    pfree(raw);
    PG_RETURN_POINTER(s);
}

Datum
cms_out(PG_FUNCTION_ARGS)
{
    CmsData    *s = (CmsData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    CmsHeader   h = cms_header(s);
    StringInfoData buf;
    Size        n = (Size) s->width * s->depth;
    uint8      *raw = (uint8 *) palloc(n * 4);

    // Low byte first, the order cms_in puts back together.
    for (Size i = 0; i < n; i++)
    {
        raw[4 * i] = (uint8) s->counters[i];
        raw[4 * i + 1] = (uint8) (s->counters[i] >> 8);
        raw[4 * i + 2] = (uint8) (s->counters[i] >> 16);
        raw[4 * i + 3] = (uint8) (s->counters[i] >> 24);
    }
    begin_text(&buf, "cms", cms_fields(&h));
    append_base64(&buf, raw, n * 4);
    PG_RETURN_CSTRING(buf.data);
}

Datum
cms_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    CmsHeader   h;

    recv_header(buf, cms_fields(&h));
    if (!cms_dims_valid(h.width, h.depth))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid dimensions in external \"cms\" value")));
    Size        n = (Size) h.width * h.depth;

    // Checked before cms_alloc, so a short message that claims the largest dimensions is refused
    // without allocating 80 MB for it.
    if (!payload_is(buf, n * 4))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid length of external \"cms\" value")));
    CmsData    *s = cms_alloc(h.width, h.depth);

    // The binary form carries counters in network byte order, unlike the little-endian text form;
    // 513 arrives as 00 00 02 01. cms_send writes the same order.
    for (Size i = 0; i < n; i++)
        s->counters[i] = pq_getmsgint(buf, 4);
    PG_RETURN_POINTER(s);
}

Datum
cms_send(PG_FUNCTION_ARGS)
{
    CmsData    *s = (CmsData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    CmsHeader   h = cms_header(s);
    StringInfoData buf;
    Size        n = (Size) s->width * s->depth;

    begin_send(&buf, cms_fields(&h));
    for (Size i = 0; i < n; i++)
        pq_sendint32(&buf, s->counters[i]);
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
cms_create(PG_FUNCTION_ARGS)
{
    int32       width = PG_GETARG_INT32(0);
    int32       depth = PG_GETARG_INT32(1);

    // Tested while still signed: cast first, -1 would become 4294967295 and be reported as too
    // large instead of not positive.
    if (width < 1 || depth < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("width and depth must be positive integers")));
    if ((uint32) width > CMS_MAX_WIDTH || (uint32) depth > CMS_MAX_DEPTH)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("width must be <= 1000000 and depth must be <= 20")));
    PG_RETURN_POINTER(cms_alloc((uint32) width, (uint32) depth));
}

Datum
cms_add(PG_FUNCTION_ARGS)
{
    // The argument may point straight into a stored tuple, which a function must not modify, so
    // the increments go to a copy.
    CmsData    *s = cms_copy((CmsData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0)));
    text       *item = PG_GETARG_TEXT_PP(1);

    // Raises one counter in every row. With width 1000, column 7 of row 2 is index 2007;
    // cms_estimate must compute the same index to find it.
    for (uint32 r = 0; r < s->depth; r++)
    {
        uint32     *ctr = &s->counters[(Size) r * s->width + cms_column(item, r, s->width)];

        *ctr = sat_add(*ctr, 1);
    }
    PG_RETURN_POINTER(s);
}

// Collisions can only raise a counter, so the smallest of the item's counters is the closest: 5, 3
// and 9 give 3. The result is a bigint because a uint32 counter may not fit a signed 32-bit
// integer.
Datum
cms_estimate(PG_FUNCTION_ARGS)
{
    CmsData    *s = (CmsData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    text       *item = PG_GETARG_TEXT_PP(1);
    uint32      best = PG_UINT32_MAX;

    for (uint32 r = 0; r < s->depth; r++)
    {
        uint32      v = s->counters[(Size) r * s->width + cms_column(item, r, s->width)];

        if (v < best)
            best = v;
    }
    PG_RETURN_INT64((int64) best);
}

Datum
cms_merge(PG_FUNCTION_ARGS)
{
    CmsData    *a = (CmsData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    CmsData    *b = (CmsData *) PG_DETOAST_DATUM(PG_GETARG_DATUM(1));

    // Equal counter totals are not enough. A 100 by 4 and a 200 by 2 sketch both hold 400
    // counters, but an item's column is its hash modulo the width, so their cells do not
    // correspond.
    if (a->width != b->width || a->depth != b->depth)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("cannot merge sketches with different dimensions"),
                 errdetail("Sketch a has width=%u, depth=%u; sketch b has width=%u, depth=%u.",
                           a->width, a->depth, b->width, b->depth)));
    CmsData    *r = cms_copy(a);
    Size        n = (Size) a->width * a->depth;

    // With the same hashing on both sides, adding cell by cell gives the sketch that adding all
    // the items to one sketch would have given.
    for (Size i = 0; i < n; i++)
        r->counters[i] = sat_add(a->counters[i], b->counters[i]);
    PG_RETURN_POINTER(r);
}

// A value already tracked has its count raised, a new one is appended while fewer than k are held,
// and after that it takes over the entry with the lowest count. Null values leave the state as it
// was.
Datum
approx_topk_transfn(PG_FUNCTION_ARGS)
{
    MemoryContext aggctx = aggregate_context(fcinfo, "approx_topk_transfn");
    TopKState  *st = aggregate_state<TopKState>(fcinfo);

    if (PG_ARGISNULL(1))
        return state_unchanged(fcinfo, st);
    if (PG_ARGISNULL(2))
        elog(ERROR, "k parameter must not be NULL");
    // k is taken from the row that creates the state; on later rows its value is not looked at,
    // although a null still raises the error above.
    if (st == nullptr)
    {
        int32       k = PG_GETARG_INT32(2);

        if (k < 1)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("k must be a positive integer")));
        Oid         type = get_fn_expr_argtype(fcinfo->flinfo, 1);

        if (!OidIsValid(type))
            elog(ERROR, "could not determine input data type");
        st = (TopKState *) MemoryContextAllocZero(aggctx, sizeof(TopKState));
        st->k = k;
        st->inputType = type;
        Oid         outfn;
        bool        varlena;

        getTypeOutputInfo(type, &outfn, &varlena);
        // The output function may cache data in the context given here, so that context has to
        // live as long as the state.
        fmgr_info_cxt(outfn, &st->outfn, aggctx);
        st->outfn_init = true;
        st->capacity = Min(k, 64);
        st->entries = (TopKEntry *) MemoryContextAlloc(aggctx, sizeof(TopKEntry) * (Size) st->capacity);
    }

    // Items are told apart by their output text, not by the type's equality. This string belongs
    // to the current context, so what is kept is a copy made in the aggregate context.
    char       *item = OutputFunctionCall(&st->outfn, PG_GETARG_DATUM(1));

    for (int i = 0; i < st->nentries; i++)
    {
        if (strcmp(st->entries[i].item, item) == 0)
        {
            st->entries[i].count++;
            pfree(item);
            PG_RETURN_POINTER(st);
        }
    }
    if (st->nentries < st->k)
    {
        if (st->nentries == st->capacity)
        {
            // Doubled in 64 bits so that a large capacity cannot overflow int, then held to k:
            // with k = 100 the array goes from 64 to 100, not 128.
            st->capacity = (int) Min((int64) st->capacity * 2, (int64) st->k);
            // The huge variant is needed because a large k can push the array past palloc's 1 GB
            // limit. The array stays in its original context.
            st->entries = (TopKEntry *) repalloc_huge(st->entries, sizeof(TopKEntry) * (Size) st->capacity);
        }
        st->entries[st->nentries].item = MemoryContextStrdup(aggctx, item);
        st->entries[st->nentries].count = 1;
        st->nentries++;
    }
    else
    {
        int         min = 0;

        // The strict comparison picks the earliest entry among equal lowest counts.
        for (int i = 1; i < st->nentries; i++)
            if (st->entries[i].count < st->entries[min].count)
                min = i;
        // Copied before the old string is freed, so a failed allocation does not leave the entry
        // pointing at freed memory.
        char       *copy = MemoryContextStrdup(aggctx, item);

        pfree(st->entries[min].item);
        st->entries[min].item = copy;
        // The newcomer inherits the evicted count plus one: replacing an entry at 7 gives 8, even
        // if this is its first appearance. Counts can therefore be too high, by at most the
        // inherited part.
        st->entries[min].count++;
    }
    pfree(item);
    PG_RETURN_POINTER(st);
}

Datum
approx_topk_finalfn(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    TopKState  *st = (TopKState *) PG_GETARG_POINTER(0);

    /* the final function may run more than once over one state: sort a copy */
    TopKEntry  *sorted = (TopKEntry *) palloc(sizeof(TopKEntry) * (Size) Max(st->nentries, 1));

    // A shallow copy: the item pointers are shared with the state, so the strings must not be
    // changed or freed here.
    memcpy(sorted, st->entries, sizeof(TopKEntry) * (Size) st->nentries);
    qsort(sorted, st->nentries, sizeof(TopKEntry), topk_entry_cmp);

    StringInfoData buf;

    // The layout has to match what approx_topk reads. A single entry "abc" takes 5 bytes of
    // header, 8 for the count, 4 for the length and 3 of text, 20 in all.
    pq_begintypsend(&buf);
    pq_sendbyte(&buf, TOPK_RESULT_VERSION);
    pq_sendint32(&buf, (uint32) st->nentries);
    for (int i = 0; i < st->nentries; i++)
    {
        size_t      len = strlen(sorted[i].item);

        pq_sendint64(&buf, sorted[i].count);
        pq_sendint32(&buf, (uint32) len);
        pq_sendbytes(&buf, sorted[i].item, len);
    }
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

// The first call checks and decodes the whole value, so malformed input fails before any row is
// returned; each call then hands out one entry.
Datum
approx_topk(PG_FUNCTION_ARGS)
{
    FuncCallContext *fctx;

    if (SRF_IS_FIRSTCALL())
    {
        fctx = SRF_FIRSTCALL_INIT();
        // What is built here must last until the final row, beyond the memory of a single call.
        MemoryContext old = MemoryContextSwitchTo(fctx->multi_call_memory_ctx);
        TupleDesc   desc;

        if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("function returning record called in context that cannot accept type record")));
        fctx->tuple_desc = BlessTupleDesc(desc);

        bytea      *raw = PG_GETARG_BYTEA_PP(0);
        const uint8 *p = (const uint8 *) VARDATA_ANY(raw);
        Size        left = VARSIZE_ANY_EXHDR(raw);
        // Advances only when n bytes remain. Comparing n with what is left, instead of computing p
        // + n first, keeps an oversized length from forming a pointer past the end.
        auto        take = [&](Size n) -> const uint8 * {
            if (left < n)
                return nullptr;
            const uint8 *at = p;

            p += n;
            left -= n;
            return at;
        };
        // Reads big-endian, as the pq_send functions write, one byte at a time so that alignment
        // does not matter: 00 00 01 02 gives 258.
        auto        be = [](const uint8 *b, int n) -> uint64 {
            uint64      v = 0;

            for (int i = 0; i < n; i++)
                v = (v << 8) | b[i];
            return v;
        };
        const uint8 *hdr = take(5);
        bool        ok = hdr != nullptr && hdr[0] == TOPK_RESULT_VERSION;
        uint32      n = ok ? (uint32) be(hdr + 1, 4) : 0;

        /*
         * Every entry takes at least 12 bytes of the value, so a count the
         * rest cannot hold is refused before anything is allocated for it.
         */
        ok = ok && (Size) n <= left / 12;
        if (!ok)
            invalid_topk_result();
        TopKSRFContext *sc = (TopKSRFContext *) palloc0(sizeof(TopKSRFContext));

        sc->entries = (TopKEntry *) palloc0(sizeof(TopKEntry) * (Size) Max(n, 1));
        for (uint32 i = 0; ok && i < n; i++)
        {
            const uint8 *e = take(12);

            ok = e != nullptr;
            if (!ok)
                break;
            int64       count = (int64) be(e, 8);
            uint32      len = (uint32) be(e + 8, 4);
            const uint8 *item = take(len);

            // An embedded zero byte would cut the item short, as it is handled as a C string from
            // here on.
            ok = item != nullptr && memchr(item, '\0', len) == nullptr;
            if (!ok)
                break;
            sc->entries[i].count = count;
            sc->entries[i].item = pnstrdup((const char *) item, len);
            sc->nentries++;
        }
        // Leftover bytes are an error too: the entries must use up the value exactly.
        if (!ok || left != 0)
            invalid_topk_result();
        // A bytea may hold any bytes, but text must be valid in the database encoding; the false
        // argument makes a bad string raise an error.
        for (int i = 0; i < sc->nentries; i++)
            pg_verifymbstr(sc->entries[i].item, strlen(sc->entries[i].item), false);
        fctx->user_fctx = sc;
        MemoryContextSwitchTo(old);
    }
    fctx = SRF_PERCALL_SETUP();
    TopKSRFContext *sc = (TopKSRFContext *) fctx->user_fctx;

    if (sc->current < sc->nentries)
    {
        Datum       values[2];
        bool        nulls[2] = {false, false};
        // The position advances in the stored context, so the next call resumes at the following
        // entry.
        TopKEntry  *e = &sc->entries[sc->current++];

        values[0] = CStringGetTextDatum(e->item);
        values[1] = Int64GetDatum(e->count);
        SRF_RETURN_NEXT(fctx, HeapTupleGetDatum(heap_form_tuple(fctx->tuple_desc, values, nulls)));
    }
    SRF_RETURN_DONE(fctx);
}

} // extern "C"
