/*
 * seriesmath_codecs.cpp: SQL functions that encode timestamp and float
 * arrays into the compact series format and decode them back.
 *
 * The format itself lives in series_codec.cpp; this file only moves values
 * between server arrays and plain buffers and turns decoder statuses into
 * the corruption error. It must never hand a decoded value to the server
 * before the whole stream has been checked.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
}

#include "norvane/module_magic.h"
#include "series_codec.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

using namespace seriesmath;

static_assert(sizeof(Datum) == sizeof(int64_t), "timestamps and floats are passed by value");

namespace {

void *
grow_zeroed(void *buf, size_t oldcap, size_t newcap)
{
    uint8_t    *p = (uint8_t *) repalloc(buf, newcap);

    memset(p + oldcap, 0, newcap - oldcap);
    return p;
}

void
raise_corrupt(const char *detail)
{
    ereport(ERROR,
            (errcode(ERRCODE_DATA_CORRUPTED),
             errmsg("invalid or corrupted encoded time series"),
             errdetail_internal("%s", detail)));
}

void
raise_result(const TscResult &r)
{
    if (r.status == TscStatus::BAD_VERSION)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("unsupported encoded time series version %d", r.version)));
    if (r.status == TscStatus::CORRUPT)
        raise_corrupt(r.detail);
}

void
parse_header(bytea *in, TscHeader *h)
{
    raise_result(tsc_parse_header((const uint8_t *) VARDATA_ANY(in), VARSIZE_ANY_EXHDR(in), h));
}

/*
 * Shared by both encoders: the values as 64-bit patterns (a by-value
 * Datum is the pattern), the NULL flags, and the assembled bytea.
 */
Datum
encode_array(ArrayType *arr, Oid elemtype, char id, size_t initial_per_value_x4)
{
    if (ARR_NDIM(arr) > 1)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("only one-dimensional arrays are supported")));

    Datum      *elems;
    bool       *nulls;
    int         n;

    deconstruct_array(arr, elemtype, 8, true, TYPALIGN_DOUBLE, &elems, &nulls, &n);
    bool        any_null = false;

    for (int i = 0; i < n; i++)
        any_null |= nulls[i];

    size_t      cap = (size_t) n * initial_per_value_x4 / 4 + 16;

    if (cap > TSC_MAX_VALUE)
        cap = TSC_MAX_VALUE;
    BitWriter   w;

    bw_init(&w, (uint8_t *) palloc0(cap), cap, grow_zeroed);
    if (id == 'T')
        tsc_encode_timestamps(&w, (const int64_t *) elems, any_null ? nulls : nullptr, (uint32_t) n);
    else
        tsc_encode_floats(&w, (const uint64_t *) elems, any_null ? nulls : nullptr, (uint32_t) n);

    uint64_t    payload = w.too_large ? 0 : tsc_payload_size((uint32_t) n, any_null, w.nbits);

    if (payload == 0)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("encoded series is too large")));
    bytea      *out = (bytea *) palloc(VARHDRSZ + payload);

    SET_VARSIZE(out, VARHDRSZ + payload);
    tsc_write_payload((uint8_t *) VARDATA(out), id, (uint32_t) n, nulls, any_null, &w);
    pfree(w.buf);
    PG_RETURN_BYTEA_P(out);
}

/*
 * The decoded array, built in place: the series' null bitmap has the
 * server's layout (bit set for a present element, least significant first,
 * unused bits clear), and the present values are decoded straight into the
 * array's data. Nothing is allocated beyond the result, whose size the
 * header has already bounded by the input's bitmap and stream.
 */
ArrayType *
alloc_decoded_array(const TscHeader *h, Oid elemtype)
{
    if (h->count == 0)
        return construct_empty_array(elemtype);
    Size        overhead = h->bitmap ? ARR_OVERHEAD_WITHNULLS(1, h->count) : ARR_OVERHEAD_NONULLS(1);
    Size        total = overhead + (Size) 8 * h->nnonnull;

    if (!AllocSizeIsValid(total))
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("array size exceeds the maximum allowed (%d)", (int) MaxAllocSize)));
    ArrayType  *a = (ArrayType *) palloc0(total);

    SET_VARSIZE(a, total);
    a->ndim = 1;
    a->dataoffset = h->bitmap ? (int32) overhead : 0;
    a->elemtype = elemtype;
    ARR_DIMS(a)[0] = (int) h->count;
    ARR_LBOUND(a)[0] = 1;
    if (h->bitmap)
        memcpy(ARR_NULLBITMAP(a), h->bitmap, ((Size) h->count + 7) / 8);
    return a;
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(ts_encode_timestamps);
PG_FUNCTION_INFO_V1(ts_decode_timestamps);
PG_FUNCTION_INFO_V1(ts_encode_floats);
PG_FUNCTION_INFO_V1(ts_decode_floats);
PG_FUNCTION_INFO_V1(ts_codec_stats);

/* About a quarter byte per regular timestamp to start with. */
Datum
ts_encode_timestamps(PG_FUNCTION_ARGS)
{
    return encode_array(PG_GETARG_ARRAYTYPE_P(0), TIMESTAMPTZOID, 'T', 1);
}

/* About two bytes per float to start with. */
Datum
ts_encode_floats(PG_FUNCTION_ARGS)
{
    return encode_array(PG_GETARG_ARRAYTYPE_P(0), FLOAT8OID, 'F', 8);
}

Datum
ts_decode_timestamps(PG_FUNCTION_ARGS)
{
    bytea      *in = PG_GETARG_BYTEA_PP(0);
    TscHeader   h;

    parse_header(in, &h);
    if (h.id != 'T')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("input is not an encoded timestamp series"),
                 errhint("Use ts_decode_floats() for float series.")));
    ArrayType  *a = alloc_decoded_array(&h, TIMESTAMPTZOID);

    if (h.count > 0)
        raise_result(tsc_decode_timestamps(&h, (int64_t *) ARR_DATA_PTR(a), nullptr));
    PG_RETURN_ARRAYTYPE_P(a);
}

Datum
ts_decode_floats(PG_FUNCTION_ARGS)
{
    bytea      *in = PG_GETARG_BYTEA_PP(0);
    TscHeader   h;

    parse_header(in, &h);
    if (h.id != 'F')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("input is not an encoded float series"),
                 errhint("Use ts_decode_timestamps() for timestamp series.")));
    ArrayType  *a = alloc_decoded_array(&h, FLOAT8OID);

    if (h.count > 0)
        raise_result(tsc_decode_floats(&h, (uint64_t *) ARR_DATA_PTR(a), nullptr));
    PG_RETURN_ARRAYTYPE_P(a);
}

Datum
ts_codec_stats(PG_FUNCTION_ARGS)
{
    bytea      *in = PG_GETARG_BYTEA_PP(0);
    TscHeader   h;
    TupleDesc   desc;

    if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    parse_header(in, &h);

    size_t      bytes = VARSIZE_ANY_EXHDR(in);
    Datum       values[6];
    bool        nulls[6] = {false, false, false, false, false, false};

    values[0] = CStringGetTextDatum(h.id == 'T' ? "timestamptz" : "float8");
    values[1] = Int32GetDatum(h.version);
    values[2] = Int32GetDatum((int32) h.count);
    values[3] = Int32GetDatum((int32) (h.count - h.nnonnull));
    values[4] = Int32GetDatum((int32) bytes);
    if (h.count == 0)
        nulls[5] = true;
    else
        values[5] = Float8GetDatum((double) bytes * 8.0 / (double) h.count);
    desc = BlessTupleDesc(desc);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}

} // extern "C"
