/*
 * pq_decode.cpp: Parquet page decoding (page headers, levels, every value
 * encoding the reader supports, dictionaries, row-by-row hand-out with
 * cheap skipping) and the conversion of Parquet values to server datums,
 * including statistics values and the SQL array and jsonb values of nested
 * fields.
 *
 * Page bytes are untrusted: every count is checked against the bytes that
 * must carry it, and every size that feeds an allocation is computed with
 * overflow checks, so a hostile page ends in a data-corrupted error.
 */
#include "pq_internal.h"
#include "norvane/float_text.h"

extern "C" {
#include "catalog/pg_type.h"
#include "common/int.h"
#include "datatype/timestamp.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/datetime.h"
#include "utils/datum.h"
#include "utils/memutils.h"
#include "utils/json.h"
#include "utils/jsonb.h"
#include "utils/lsyscache.h"
#include "utils/numeric.h"
#include "utils/timestamp.h"
#include "utils/uuid.h"
}

// Levels and dictionary indices are 4-byte entries, so a full array takes 268435455 * 4 =
// 1073741820 bytes, just under the server's 1073741823-byte limit for one plain allocation.
// Raising the limit would make the allocation fail instead of giving a corrupt-file error.
#define MAX_PAGE_LEVELS     268435455
// A Datum is 8 bytes here, so the cap is half that for levels: 134217727 * 8 = 1073741816 bytes
// still fits in one plain allocation. MAX_DICT follows the same sum.
#define MAX_PAGE_VALUES     134217727
#define MAX_DICT            134217727
// rowbuf_add doubles from 16, which lands exactly on 67108864 (2^26). That many Datums take 512
// MB; one more doubling would pass the allocation limit, so a row stops growing there.
#define MAX_ROW_ENTRIES     67108864

// Days from 1970-01-01, where Parquet counts from, to 2000-01-01, where the server counts from.
// UNIX_EPOCH_USECS is the same distance in microseconds: 10957 * 86400 * 1000000.
#define UNIX_EPOCH_DAYS     10957
#define UNIX_EPOCH_USECS    INT64CONST(946684800000000)
#define JULIAN_2000         2451545
// The lower bound is inclusive and equals -2451545 days in microseconds, so it matches
// JULIAN_2000. The upper bound below is exclusive. Both are measured from 2000-01-01, so they are
// compared after the epoch shift.
#define TS_MIN_USECS        INT64CONST(-211813488000000000)
#define TS_END_USECS        INT64CONST(9223371331200000000)

// These are the numbers found in the file: parse_page_header stores the Thrift integer without
// mapping it, and the decoders compare it directly. They must not be renumbered.
enum
{
    ENC_PLAIN = 0, ENC_PLAIN_DICTIONARY = 2, ENC_RLE = 3, ENC_BIT_PACKED = 4,
    ENC_DELTA_BINARY_PACKED = 5, ENC_DELTA_LENGTH_BYTE_ARRAY = 6, ENC_DELTA_BYTE_ARRAY = 7,
    ENC_RLE_DICTIONARY = 8, ENC_BYTE_STREAM_SPLIT = 9,
};

// The file's own page type numbers. ensure_page acts on data and dictionary pages and passes over
// any other type.
enum
{
    PAGE_DATA = 0, PAGE_INDEX = 1, PAGE_DICTIONARY = 2, PAGE_DATA_V2 = 3,
};

// Page data has no alignment, so the bytes go through memcpy instead of a pointer cast. The result
// is in host byte order, which matches Parquet's little-endian layout on the hosts supported here.
static inline uint32
rd32(const uint8 *p)
{
    uint32      v;

    memcpy(&v, p, 4);
    return v;
}

static inline uint64
rd64(const uint8 *p)
{
    uint64      v;

    memcpy(&v, p, 8);
    return v;
}

[[noreturn]] static void
out_of_range(const char *what)
{
    ereport(ERROR,
            (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
             errmsg("%s value in Parquet file is out of range", what)));
    pg_unreachable();
}

/* ---- value conversion ---- */

/* The numeric v / 10^scale, exactly, from its decimal digits. */
static Datum
numeric_scaled(const char *digits, bool neg, int scale)
{
    StringInfoData s;
    int         nd = (int) strlen(digits);

    initStringInfo(&s);
    if (neg)
        appendStringInfoChar(&s, '-');
    // The decimal point is placed in the text, so no digit is lost to arithmetic. For digits 12345
    // and scale 2 the last branch writes 123 then .45; for digits 5 and scale 3 the middle branch
    // writes "0.", two zeros and the 5, giving 0.005.
    if (scale <= 0)
        appendStringInfoString(&s, digits);
    else if (scale >= nd)
    {
        appendStringInfoString(&s, "0.");
        for (int i = 0; i < scale - nd; i++)
            appendStringInfoChar(&s, '0');
        appendStringInfoString(&s, digits);
    }
    else
    {
        appendBinaryStringInfo(&s, digits, nd - scale);
        appendStringInfoChar(&s, '.');
        appendStringInfoString(&s, digits + nd - scale);
    }
    // A typmod of -1 makes numeric_in keep each digit and take the display scale from the text, so
    // trailing zeros of the decimal survive.
    Datum       d = DirectFunctionCall3(numeric_in, CStringGetDatum(s.data),
                                        ObjectIdGetDatum(InvalidOid), Int32GetDatum(-1));

    pfree(s.data);
    return d;
}

static Datum
numeric_from_i64(int64 v, int scale)
{
    /* the same digits and display scale as the decimal text would parse to */
    if (scale >= 0 && scale <= NUMERIC_MAX_DISPLAY_SCALE)
        return NumericGetDatum(int64_div_fast_to_numeric(v, scale));

    char        buf[32];
    bool        neg = v < 0;
    // The negation is done in unsigned arithmetic because the smallest int64 has no positive
    // counterpart: 0 - 2^63 modulo 2^64 is 2^63, the right magnitude, where negating the signed
    // value would overflow.
    uint64      mag = neg ? (uint64) 0 - (uint64) v : (uint64) v;

    snprintf(buf, sizeof(buf), UINT64_FORMAT, mag);
    return numeric_scaled(buf, neg, scale);
}

/*
 * v / 10^scale as float8, as numeric's own cast would give it: where v and
 * the power of ten are exact doubles the one division rounds correctly,
 * which is what parsing the decimal text does; elsewhere through numeric.
 */
static Datum
float8_from_dec(int64 v, int scale)
{
    // 1e22 is the largest power of ten that a double holds exactly, so the table ends there and
    // the scale check below must not go past it.
    static const double pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Each integer up to 2^53 in magnitude is an exact double; above that the cast itself could
    // round, and the division would then round a second time.
    const int64 exact = (int64) 1 << 53;

    if (scale >= 0 && scale <= 22 && v <= exact && v >= -exact)
        return Float8GetDatum((double) v / pow10[scale]);
    return DirectFunctionCall1(numeric_float8, numeric_from_i64(v, scale));
}

/* A big-endian two's-complement integer that fits in int64, into *v. */
static bool
be_to_i64(const uint8 *s, uint32 len, int64 *v)
{
    // The sign byte that a longer encoding of the same number would be padded with: 0xFF for
    // negative, 0x00 otherwise. An empty value counts as zero.
    uint8       ext = (len > 0 && (s[0] & 0x80)) ? 0xFF : 0x00;
    // Only the last eight bytes can carry an int64, so the bytes before them must be pure sign
    // padding. A 10-byte value has two such bytes to check.
    uint32      skip = len > 8 ? len - 8 : 0;

    for (uint32 i = 0; i < skip; i++)
        if (s[i] != ext)
            return false;
    // Matching padding is not enough, since the first kept byte must have the same sign too. The
    // nine bytes 00 80 00 .. 00 are 2^63: the padding byte is fine, but the kept top bit reads as
    // negative, so the value is refused.
    if (skip > 0 && ((s[skip] ^ ext) & 0x80))
        return false;
    // Starting from -1 extends the sign of short negatives. For FF 38 the first byte leaves x at
    // -1 and the second gives -256 + 0x38 = -200.
    int64       x = ext ? -1 : 0;

    for (uint32 i = skip; i < len; i++)
        x = (int64) (((uint64) x << 8) | s[i]);
    *v = x;
    return true;
}

/* A big-endian two's-complement integer of any length, scaled. */
static Datum
numeric_from_be(const uint8 *s, uint32 len, int scale)
{
    int64       v;

    if (be_to_i64(s, len, &v))
        return numeric_from_i64(v, scale);

    // be_to_i64 returns false only for values longer than eight bytes, so s[0] exists here even
    // though len is not tested again.
    bool        neg = (s[0] & 0x80) != 0;
    uint8      *mag = (uint8 *) palloc(len);

    // The work is done on a copy because both the negation and the repeated division overwrite the
    // bytes, and s belongs to the page or dictionary.
    memcpy(mag, s, len);
    if (neg)
    {
        /* two's complement negation gives the magnitude */
        int         carry = 1;

        // Invert and add one, from the last byte to the first. The carry moves on only while a
        // byte comes out as zero: ..01 00 becomes ..FE FF and then ..FF 00 after the carry passes
        // through the last byte.
        for (int i = (int) len - 1; i >= 0; i--)
        {
            int         b = (uint8) ~mag[i] + carry;

            mag[i] = (uint8) b;
            carry = b >> 8;
        }
    }
    /* repeated division by 10^9 */
    uint32     *limbs = (uint32 *) palloc(sizeof(uint32) * (len / 3 + 2));
    // Limbs are collected lowest first. Each pass takes out nine decimal digits, nearly 30 bits
    // and so more than three bytes, which is why len / 3 + 2 slots are enough.
    int         nl = 0;
    uint32      start = 0;

    // One pass divides the whole remaining number by 10^9 in place and leaves the remainder as the
    // next limb. start then moves over leading bytes that have become zero, so passes get shorter
    // and the loop ends when the quotient is zero.
    while (start < len)
    {
        uint64      rem = 0;

        for (uint32 i = start; i < len; i++)
        {
            uint64      cur = (rem << 8) | mag[i];

            // rem is below 10^9, so cur is below 256 * 10^9 and the quotient fits in one byte.
            mag[i] = (uint8) (cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        limbs[nl++] = (uint32) rem;
        while (start < len && mag[start] == 0)
            start++;
    }
    StringInfoData d;

    initStringInfo(&d);
    // The top limb is printed bare and the others padded to nine digits, or inner zeros would
    // vanish: 1000000005 is held as limbs 5 and 1 and must print as 1 followed by 000000005.
    appendStringInfo(&d, "%u", nl > 0 ? limbs[nl - 1] : 0);
    for (int i = nl - 2; i >= 0; i--)
        appendStringInfo(&d, "%09u", limbs[i]);
    Datum       res = numeric_scaled(d.data, neg, scale);

    pfree(d.data);
    pfree(limbs);
    pfree(mag);
    return res;
}

// Takes microseconds since 1970 and shifts them to the server's epoch. In this converter and those
// below, soft means an out-of-range value returns false instead of raising an error, which
// pq_decode_stat uses to drop a bound it cannot represent.
static bool
conv_ts(int64 usecs_unix, bool soft, Datum *out)
{
    int64       v;

    // The subtraction can itself overflow near the bottom of int64, so that is tested before the
    // range. Input 0 becomes -946684800000000, which is 1970-01-01 counted from 2000.
    if (pg_sub_s64_overflow(usecs_unix, UNIX_EPOCH_USECS, &v) || v < TS_MIN_USECS ||
        v >= TS_END_USECS)
    {
        if (soft)
            return false;
        out_of_range("timestamp");
    }
    *out = Int64GetDatum(v);
    return true;
}

static bool
conv_time(int64 usecs, bool soft, Datum *out)
{
    // The upper bound is inclusive because the server's time type accepts 24:00:00.
    if (usecs < 0 || usecs > USECS_PER_DAY)
    {
        if (soft)
            return false;
        out_of_range("time");
    }
    *out = TimeADTGetDatum(usecs);
    return true;
}

static bool
conv_int96(const uint8 *p, bool soft, Datum *out)
{
    // The 12 bytes hold the nanoseconds within the day first and the Julian day number after them.
    // Day 2451546 with 1500 ns gives 1 day plus 1 microsecond, or 86400000001.
    int64       nanos = (int64) rd64(p);
    int32       julian = (int32) rd32(p + 8);
    int64       days = (int64) julian - JULIAN_2000;
    int64       v;

    // Both steps are overflow-checked because the day number and the nanoseconds are unconstrained
    // file values. The range test comes after the sum, when the value is already on the server's
    // epoch, so conv_ts is not used.
    if (pg_mul_s64_overflow(days, USECS_PER_DAY, &v) ||
        pg_add_s64_overflow(v, nanos / 1000, &v) || v < TS_MIN_USECS || v >= TS_END_USECS)
    {
        if (soft)
            return false;
        out_of_range("timestamp");
    }
    *out = Int64GetDatum(v);
    return true;
}

// Turns one INT32 value into the datum that the leaf's conversion and target type ask for. With
// soft false it either sets *out or raises an error, so plain_i32 can ignore the result.
bool
conv_i32(PqTypeInfo *ti, int32 v, bool soft, Datum *out)
{
    switch (ti->conv)
    {
        case PQC_TIME32:
            // Milliseconds are widened before the multiplication, since an int32 product would
            // overflow for any time after about 36 minutes past midnight.
            return conv_time((int64) v * 1000, soft, out);
        case PQC_DEC32:
            *out = ti->typid == FLOAT8OID ? float8_from_dec(v, ti->scale) :
                numeric_from_i64(v, ti->scale);
            return true;
        case PQC_INT32:
            {
                // An unsigned column stores its values in the same 32 bits, so they must be
                // reinterpreted before widening: 0xFFFFFFFF is 4294967295 there and -1 in a signed
                // column.
                int64       x = ti->is_unsigned ? (int64) (uint32) v : (int64) v;
                bool        ok;

                // The file can hold any 32-bit pattern whatever width its schema claims, so narrow
                // targets are checked. A signed value always fits int4, and both kinds fit int8.
                if (ti->typid == INT2OID)
                    ok = x >= PG_INT16_MIN && x <= PG_INT16_MAX;
                else if (ti->typid == INT4OID)
                    ok = !ti->is_unsigned || x <= PG_INT32_MAX;
                else
                    ok = true;
                if (!ok)
                {
                    if (soft)
                        return false;
                    ereport(ERROR,
                            (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                             errmsg("integer value %d in Parquet file is out of range for its annotated width", v)));
                }
                if (ti->typid == INT2OID)
                    *out = Int16GetDatum((int16) x);
                else if (ti->typid == INT4OID)
                    *out = Int32GetDatum((int32) x);
                else
                    *out = Int64GetDatum(x);
                return true;
            }
        case PQC_DATE:
            {
                // Widened first so that the epoch shift cannot wrap for dates near the bottom of
                // int32. Day 0 becomes -10957.
                int64       d = (int64) v - UNIX_EPOCH_DAYS;

                // The lower bound is the same day number that JULIAN_2000 holds, negated, so dates
                // and timestamps begin on the same day.
                if (d < -2451545 || d > 2145031948)
                {
                    if (soft)
                        return false;
                    out_of_range("date");
                }
                *out = DateADTGetDatum((DateADT) d);
                return true;
            }
        default:
            elog(ERROR, "unexpected INT32 conversion %d", (int) ti->conv);
    }
    return false;
}

// The INT64 counterpart of conv_i32, with the same contract for soft. Units finer or coarser than
// microseconds are scaled here, before the shared range checks of conv_time and conv_ts.
bool
conv_i64(PqTypeInfo *ti, int64 v, bool soft, Datum *out)
{
    switch (ti->conv)
    {
        case PQC_INT64:
            *out = Int64GetDatum(v);
            return true;
        case PQC_UINT64:
            {
                char        buf[32];

                // Up to the int64 maximum the fast integer conversion applies. Above it the stored
                // bits look negative and the value goes through unsigned text: -1 prints as
                // 18446744073709551615.
                if (v >= 0)
                {
                    *out = NumericGetDatum(int64_to_numeric(v));
                    return true;
                }

                snprintf(buf, sizeof(buf), UINT64_FORMAT, (uint64) v);
                *out = numeric_scaled(buf, false, 0);
                return true;
            }
        case PQC_TIME64:
            {
                int64       us;

                if (ti->unit == TU_MILLIS)
                {
                    // An overflowing product is replaced by -1, which conv_time refuses as out of
                    // range, so the choice between soft failure and error stays in one place.
                    if (pg_mul_s64_overflow(v, 1000, &us))
                        us = -1;
                }
                else if (ti->unit == TU_NANOS)
                    us = v / 1000;
                else
                    us = v;
                return conv_time(us, soft, out);
            }
        case PQC_TS64:
            {
                int64       us;

                if (ti->unit == TU_MILLIS)
                {
                    if (pg_mul_s64_overflow(v, 1000, &us))
                    {
                        if (soft)
                            return false;
                        out_of_range("timestamp");
                    }
                }
                else if (ti->unit == TU_NANOS)
                {
                    // C++ division truncates toward zero, which would move times before 1970
                    // forward. The correction makes it round down: -1 ns divides to 0 with
                    // remainder -1, so us becomes -1.
                    us = v / 1000;
                    if (v % 1000 < 0)
                        us--;
                }
                else
                    us = v;
                return conv_ts(us, soft, out);
            }
        case PQC_DEC64:
            *out = ti->typid == FLOAT8OID ? float8_from_dec(v, ti->scale) :
                numeric_from_i64(v, ti->scale);
            return true;
        default:
            elog(ERROR, "unexpected INT64 conversion %d", (int) ti->conv);
    }
    return false;
}

// Expands an IEEE half-precision value: 1 sign bit, 5 exponent bits, 10 fraction bits. The sign is
// applied at the end, so it also reaches zero and infinity.
static float
half_to_float(uint16 h)
{
    int         sign = (h >> 15) & 1;
    int         exp = (h >> 10) & 0x1F;
    int         mant = h & 0x3FF;
    double      v;

    // Exponent 0 marks zero and subnormals, which have no implied leading bit. Other finite values
    // add it as 1024 and scale by 2^(exp - 25): 0x3C00 has exponent 15 and fraction 0, so it is
    // 1024 * 2^-10 = 1.0.
    if (exp == 0)
        v = ldexp((double) mant, -24);
    else if (exp == 31)
        v = mant == 0 ? INFINITY : NAN;
    else
        v = ldexp((double) (mant + 1024), exp - 25);
    return (float) (sign ? -v : v);
}

static Datum
make_bytea(const uint8 *s, uint32 len)
{
    bytea      *b = (bytea *) palloc(VARHDRSZ + len);

    SET_VARSIZE(b, VARHDRSZ + len);
    if (len)
        memcpy(VARDATA(b), s, len);
    return PointerGetDatum(b);
}

// Converts a byte string from any encoding, from a dictionary or from statistics. A varlena, uuid
// or interval result is allocated in the current memory context, so the caller decides how long it
// lives by switching context first.
bool
conv_bytes(PqTypeInfo *ti, const uint8 *s, uint32 len, bool soft, Datum *out)
{
    switch (ti->conv)
    {
        case PQC_DECBIN:
            // The division in numeric_from_be takes time quadratic in the length, so this cap also
            // bounds the work that a single value can cause.
            if (len > 1024)
                pq_corrupt("DECIMAL value too long");
            {
                int64       v;

                if (be_to_i64(s, len, &v))
                    *out = ti->typid == FLOAT8OID ? float8_from_dec(v, ti->scale) :
                        numeric_from_i64(v, ti->scale);
                else if (ti->typid == FLOAT8OID)
                    *out = DirectFunctionCall1(numeric_float8,
                                               numeric_from_be(s, len, ti->scale));
                else
                    *out = numeric_from_be(s, len, ti->scale);
            }
            return true;
        case PQC_FLOAT16:
            {
                if (len != 2)
                    pq_corrupt("bad FLOAT16 value length");
                // Assembled byte by byte, low byte first, so no alignment is needed.
                float       f = half_to_float((uint16) (s[0] | (s[1] << 8)));

                // In soft mode the value is a statistics bound, and an infinity or NaN is not
                // accepted as one for this type.
                if (soft && (isinf(f) || isnan(f)))
                    return false;
                *out = Float4GetDatum(f);
                return true;
            }
        case PQC_TEXT:
        case PQC_JSONB:
            {
                // With the 4-byte varlena header the largest accepted string takes 1073741822
                // bytes, still within one plain allocation. The check also keeps the casts of len
                // to int from turning negative.
                if (len > 1073741818)
                    pq_corrupt("string too long");
                // The bytes are verified without raising, so a bound cut in the middle of a
                // character only makes the bound unusable. In a database with another encoding
                // text bounds are refused altogether.
                if (soft)
                {
                    if (GetDatabaseEncoding() != PG_UTF8 ||
                        !pg_verify_mbstr(PG_UTF8, (const char *) s, (int) len, true))
                        return false;
                    *out = PointerGetDatum(cstring_to_text_with_len((const char *) s, (int) len));
                    return true;
                }
                char       *conv = pg_any_to_server((const char *) s, (int) len, PG_UTF8);
                // When no conversion was needed the input pointer comes back, and those bytes lie
                // inside a page with no terminator, so the known length must be used. A converted
                // string is a new, terminated one and its length may differ.
                int         clen = conv == (const char *) s ? (int) len : (int) strlen(conv);

                if (ti->conv == PQC_TEXT)
                {
                    *out = PointerGetDatum(cstring_to_text_with_len(conv, clen));
                    return true;
                }
                // jsonb_in reads a C string, so the value is copied to gain a terminator. Without
                // it the parser would run on into the following page bytes.
                char       *z = pnstrdup(conv, clen);

                *out = DirectFunctionCall1(jsonb_in, CStringGetDatum(z));
                return true;
            }
        case PQC_BYTEA:
            *out = make_bytea(s, len);
            return true;
        case PQC_UUID:
            {
                if (len != UUID_LEN)
                    pq_corrupt("bad UUID value length");
                pg_uuid_t  *u = (pg_uuid_t *) palloc(sizeof(pg_uuid_t));

                memcpy(u->data, s, UUID_LEN);
                *out = UUIDPGetDatum(u);
                return true;
            }
        case PQC_INTERVAL:
            {
                if (len != 12)
                    pq_corrupt("bad INTERVAL value length");
                Interval   *iv = (Interval *) palloc(sizeof(Interval));

                // The value is three little-endian 32-bit numbers: months, days and milliseconds.
                // The milliseconds are unsigned and are widened before the scaling to
                // microseconds, so large counts neither turn negative nor overflow.
                iv->month = (int32) rd32(s);
                iv->day = (int32) rd32(s + 4);
                iv->time = (int64) rd32(s + 8) * 1000;
                *out = IntervalPGetDatum(iv);
                return true;
            }
        default:
            elog(ERROR, "unexpected byte array conversion %d", (int) ti->conv);
    }
    return false;
}

// The plain signed int4 case skips the switch in conv_i32 because it needs no check, and this runs
// once per value. The remaining cases pass soft as false, so d is set whenever the call returns.
static inline Datum
plain_i32(PqTypeInfo *ti, int32 v)
{
    Datum       d;

    if (ti->conv == PQC_INT32 && ti->typid == INT4OID && !ti->is_unsigned)
        return Int32GetDatum(v);
    conv_i32(ti, v, false, &d);
    return d;
}

static inline Datum
plain_i64(PqTypeInfo *ti, int64 v)
{
    Datum       d;

    if (ti->conv == PQC_INT64)
        return Int64GetDatum(v);
    conv_i64(ti, v, false, &d);
    return d;
}

/* Parquet's FLOAT and DOUBLE are little-endian IEEE, as is every host we build for. */
static inline Datum
float4_at(const uint8 *p)
{
    float       f;

    memcpy(&f, p, 4);
    return Float4GetDatum(f);
}

static inline Datum
float8_at(const uint8 *p)
{
    double      f;

    memcpy(&f, p, 8);
    return Float8GetDatum(f);
}

/*
 * A run of n PLAIN values of width W; the length is checked once for the
 * whole run, and conv is inlined into the loop so each type keeps a tight one.
 */
template <size_t W, typename Conv>
static inline const uint8 *
decode_fixed(const uint8 *p, size_t avail, int n, Datum *out, const char *truncated, Conv conv)
{
    if ((size_t) n * W > avail)
        pq_corrupt(truncated);
    for (int i = 0; i < n; i++)
        out[i] = conv(p + (size_t) i * W);
    return p + (size_t) n * W;
}

// Decodes n PLAIN values and returns the position after them, which lets fill_window carry on from
// there in its next call. Results that need memory are allocated in the current context. BOOLEAN
// is the exception for resuming, as it always starts at the lowest bit of p.
const uint8 *
decode_plain(PqTypeInfo *ti, const uint8 *p, const uint8 *end, int n, Datum *out)
{
    size_t      avail = (size_t) (end - p);

    switch (ti->ptype)
    {
        case PT_BOOLEAN:
            // Booleans are packed eight to a byte, lowest bit first, with the last byte padded: 10
            // values need (10 + 7) / 8 = 2 bytes.
            if (((size_t) n + 7) / 8 > avail)
                pq_corrupt("truncated BOOLEAN data");
            for (int i = 0; i < n; i++)
                out[i] = BoolGetDatum((p[i >> 3] >> (i & 7)) & 1);
            return p + ((size_t) n + 7) / 8;
        case PT_INT32:
            return decode_fixed<4>(p, avail, n, out, "truncated INT32 data",
                                   [ti](const uint8 *v) { return plain_i32(ti, (int32) rd32(v)); });
        case PT_INT64:
            return decode_fixed<8>(p, avail, n, out, "truncated INT64 data",
                                   [ti](const uint8 *v) { return plain_i64(ti, (int64) rd64(v)); });
        case PT_INT96:
            return decode_fixed<12>(p, avail, n, out, "truncated INT96 data", [](const uint8 *v) {
                Datum       d;

                conv_int96(v, false, &d);
                return d;
            });
        case PT_FLOAT:
            return decode_fixed<4>(p, avail, n, out, "truncated FLOAT data", float4_at);
        case PT_DOUBLE:
            return decode_fixed<8>(p, avail, n, out, "truncated DOUBLE data", float8_at);
        case PT_FIXED:
            {
                size_t      w = (size_t) ti->type_length;

                // Dividing the available bytes avoids a product that could overflow, and the zero
                // test must come first because it guards that division.
                if (w == 0 || (size_t) n > avail / w)
                    pq_corrupt("truncated FIXED_LEN_BYTE_ARRAY data");
                for (int i = 0; i < n; i++)
                    conv_bytes(ti, p + (size_t) i * w, (uint32) w, false, &out[i]);
                return p + (size_t) n * w;
            }
        case PT_BYTE_ARRAY:
            for (int i = 0; i < n; i++)
            {
                if ((size_t) (end - p) < 4)
                    pq_corrupt("truncated BYTE_ARRAY length");
                uint32      len = rd32(p);

                p += 4;
                // The length is compared with the bytes that remain, not added to p, since a
                // 32-bit length from the file could carry the pointer far past the buffer.
                if ((size_t) (end - p) < len)
                    pq_corrupt("truncated BYTE_ARRAY data");
                conv_bytes(ti, p, len, false, &out[i]);
                p += len;
            }
            return p;
        default:
            pq_corrupt("bad physical type");
    }
}

/*
 * Whether PLAIN BYTE_ARRAY values of this leaf can become datums where they
 * lie: text that needs no conversion to the database encoding, and bytea.
 */
static bool
varlena_in_place(PqTypeInfo *ti)
{
    if (ti->ptype != PT_BYTE_ARRAY)
        return false;
    if (ti->conv == PQC_BYTEA)
        return true;
    if (ti->conv != PQC_TEXT)
        return false;
    int         enc = GetDatabaseEncoding();

    return enc == PG_UTF8 || enc == PG_SQL_ASCII;
}

/*
 * PLAIN BYTE_ARRAY values in memory the reader owns for as long as the
 * values live: the last byte of each 4-byte length prefix becomes a short
 * varlena header, so a short value is a datum without an allocation or a
 * copy. Text is validated as the server's own conversion would validate it.
 */
static uint8 *
decode_varlena_in_place(PqTypeInfo *ti, uint8 *p, const uint8 *end, int n, Datum *out)
{
    bool        text = ti->conv == PQC_TEXT;

    for (int i = 0; i < n; i++)
    {
        if ((size_t) (end - p) < 4)
            pq_corrupt("truncated BYTE_ARRAY length");
        uint32      len = rd32(p);

        // The subtraction cannot wrap, because the test above has shown that at least four bytes
        // remain.
        if ((size_t) (end - p) - 4 < len)
            pq_corrupt("truncated BYTE_ARRAY data");
        // A one-byte header counts itself and can express at most 127 bytes in total, so up to 126
        // bytes of data qualify. Longer values go through conv_bytes, which allocates them with a
        // full, aligned header.
        if (len < VARATT_SHORT_MAX)
        {
            if (text && len > 0)
                (void) pg_verify_mbstr(PG_UTF8, (const char *) p + 4, (int) len, false);
            // The write destroys the top byte of the length prefix, so it must come after the
            // length was read, and a stretch of the buffer can be decoded only once. For length 5
            // the prefix 05 00 00 00 keeps its first three bytes and the fourth becomes a header
            // for 6 bytes; the data already follows it.
            SET_VARSIZE_SHORT(p + 3, len + VARHDRSZ_SHORT);
            out[i] = PointerGetDatum(p + 3);
        }
        else
            conv_bytes(ti, p + 4, len, false, &out[i]);
        p += 4 + (size_t) len;
    }
    return p;
}

// Decodes a minimum or maximum from the file's statistics. False means there is no usable bound,
// and the caller must then not conclude anything from it. INT96 has no case here, so it yields no
// bound.
bool
pq_decode_stat(PqTypeInfo *ti, const char *p, int len, Datum *out)
{
    const uint8 *u = (const uint8 *) p;

    if (!ti->stats_usable || p == nullptr)
        return false;
    switch (ti->ptype)
    {
        case PT_BOOLEAN:
            if (len < 1)
                return false;
            *out = BoolGetDatum(u[0] & 1);
            return true;
        case PT_INT32:
            if (len != 4)
                return false;
            return conv_i32(ti, (int32) rd32(u), true, out);
        case PT_INT64:
            if (len != 8)
                return false;
            return conv_i64(ti, (int64) rd64(u), true, out);
        case PT_FLOAT:
        case PT_DOUBLE:
            {
                /* a NaN bound orders nothing, so it is no bound */
                bool        single = ti->ptype == PT_FLOAT;

                // The length is checked before the read because statistics values carry their own
                // length, independent of the column's type.
                if (len != (single ? 4 : 8))
                    return false;
                Datum       d = single ? float4_at(u) : float8_at(u);

                if (single ? isnan(DatumGetFloat4(d)) : isnan(DatumGetFloat8(d)))
                    return false;
                *out = d;
                return true;
            }
        case PT_FIXED:
            if (len != ti->type_length)
                return false;
            return conv_bytes(ti, u, (uint32) len, true, out);
        case PT_BYTE_ARRAY:
            if (len < 0)
                return false;
            return conv_bytes(ti, u, (uint32) len, true, out);
        default:
            return false;
    }
}

/* ---- levels and bit-packed data ---- */

static bool
uvarint(const uint8 **pp, const uint8 *end, uint64 *out)
{
    // Works on a copy of the position, so a failed read leaves both *pp and *out as they were.
    // Seven bits come from each byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
    const uint8 *p = *pp;
    uint64      v = 0;

    // Ten bytes of seven bits cover 64 bits. A continuation bit still set on the tenth byte makes
    // the read fail, so the shift stays at 63 or below.
    for (int i = 0; i < 10; i++)
    {
        if (p >= end)
            return false;
        uint8       b = *p++;

        v |= (uint64) (b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
        {
            *pp = p;
            *out = v;
            return true;
        }
    }
    return false;
}

/* k values of bw bits (bw <= 64), least significant bit first. */
static void
unpack_bits(const uint8 *p, int bw, int64 k, uint64 *out)
{
    // Zero-width values occupy no bytes, so p must not be read: it may already be at the end of
    // the page.
    if (bw == 0)
    {
        for (int64 i = 0; i < k; i++)
            out[i] = 0;
        return;
    }
    uint64      bitpos = 0;

    for (int64 i = 0; i < k; i++)
    {
        uint64      v = 0;
        int         got = 0;

        // A value is put together from the pieces that lie in successive bytes. With 5-bit values
        // in bytes 43 01, the first takes the low five bits of 43 and is 3; the second takes the
        // upper three bits (2) and two bits of 01 (1 << 3), giving 10.
        while (got < bw)
        {
            uint64      byte = bitpos >> 3;
            int         sh = (int) (bitpos & 7);
            int         take = Min(8 - sh, bw - got);

            v |= (uint64) ((p[byte] >> sh) & ((1u << take) - 1)) << got;
            got += take;
            bitpos += take;
        }
        out[i] = v;
    }
}

/*
 * Values first .. first + k - 1 of a bit-packed run at base (bw 1 to 32),
 * none of which reaches past end: a word load per value where eight bytes
 * remain, byte by byte at the very end.
 */
static inline void
unpack32(const uint8 *base, const uint8 *end, int bw, uint64 first, uint64 k, uint32 *out)
{
    // Width 32 is a case of its own because shifting a 32-bit number by 32 is undefined.
    uint32      mask = bw == 32 ? 0xFFFFFFFFu : ((1u << bw) - 1);
    uint64      bit = first * (uint64) bw;
    size_t      avail = (size_t) (end - base);

    for (uint64 i = 0; i < k; i++, bit += (uint64) bw)
    {
        size_t      byte = (size_t) (bit >> 3);
        int         sh = (int) (bit & 7);
        uint64      w = 0;

        // A value starts at most 7 bits into its first byte and is at most 32 bits wide, so 39
        // bits are enough and one 8-byte load always covers it. The load may take in bytes after
        // the run, but not after end, and the mask removes them.
        if (byte + 8 <= avail)
            memcpy(&w, base + byte, 8);
        else
            for (size_t j = 0; byte + j < avail; j++)
                w |= (uint64) base[byte + j] << (8 * j);
        out[i] = (uint32) (w >> sh) & mask;
    }
}

static void
hybrid_init(PqHybrid *h, const uint8 *p, size_t len, int bw)
{
    // For dictionary pages the width is a byte taken from the page, so values up to 255 can arrive
    // here. unpack32 and the RLE value reader both rely on 32 being the maximum.
    if (bw < 0 || bw > 32)
        pq_corrupt("bad bit width");
    memset(h, 0, sizeof(*h));
    h->p = p;
    h->end = p + len;
    h->bw = bw;
}

/* A dictionary page's index stream begins with its bit width; read on first use. */
static void
dict_indices_start(PqLeafReader *lr)
{
    // decode_data_page clears val_h_ready for each windowed page, so the width byte is read once
    // per page and later windows continue in the same stream.
    if (lr->val_h_ready)
        return;
    if (lr->vend - lr->vp < 1)
        pq_corrupt("truncated dictionary indices");
    hybrid_init(&lr->val_h, lr->vp + 1, (size_t) (lr->vend - lr->vp - 1), lr->vp[0]);
    lr->val_h_ready = true;
}

/*
 * The next n values of an RLE/bit-packed hybrid stream. A run may be taken
 * in several calls: an RLE run is a fill, a bit-packed run is unpacked from
 * where the last call stopped.
 */
static void
hybrid_next(PqHybrid *h, int64 n, uint32 *out)
{
    int64       got = 0;
    int         bw = h->bw;

    // Leftovers of the current run are used up first, and a new run header is read only when both
    // kinds are empty. At most one of rle_left and the bit-packed remainder is non-zero, so their
    // order here does not matter.
    while (got < n)
    {
        if (h->rle_left > 0)
        {
            int64       take = (int64) Min(h->rle_left, (uint64) (n - got));
            uint32      v = h->rle_val;

            for (int64 i = 0; i < take; i++)
                out[got + i] = v;
            h->rle_left -= (uint64) take;
            got += take;
            continue;
        }
        if (h->bp_i < h->bp_n)
        {
            uint64      take = Min(h->bp_n - h->bp_i, (uint64) (n - got));

            // Zero-width runs have no bytes behind them, so the zeros are written directly.
            if (bw == 0)
                memset(out + got, 0, sizeof(uint32) * take);
            else
                unpack32(h->bp, h->end, bw, h->bp_i, take, out + got);
            h->bp_i += take;
            got += (int64) take;
            continue;
        }

        uint64      hd;

        if (!uvarint(&h->p, h->end, &hd))
            pq_corrupt("truncated RLE run");
        // The low bit of the header tells the two kinds of run apart and the rest is a count.
        // Header 0A is an RLE run of 5 values, and header 03 is a bit-packed run of 1 group, that
        // is 8 values.
        if ((hd & 1) == 0)
        {
            uint64      count = hd >> 1;
            // The repeated value takes whole bytes, so it may be larger than bw bits allow: with
            // bw 1, a byte FF gives 255. Callers therefore compare levels and indices with their
            // real maximum. With bw 0 no byte is read and the value is 0.
            int         nb = (bw + 7) / 8;

            if (count == 0)
                pq_corrupt("empty RLE run");
            if ((size_t) (h->end - h->p) < (size_t) nb)
                pq_corrupt("truncated RLE value");
            uint32      v = 0;

            for (int i = 0; i < nb; i++)
                v |= (uint32) h->p[i] << (8 * i);
            h->p += nb;
            h->rle_left = count;
            h->rle_val = v;
        }
        else
        {
            uint64      groups = hd >> 1;
            uint64      avail = (uint64) (h->end - h->p);
            // Groups hold eight values each. The product saturates instead of wrapping, so a huge
            // count in the header cannot turn into a small run.
            uint64      run_vals = groups > (UINT64_MAX / 8) ? UINT64_MAX : groups * 8;

            h->bp = h->p;
            h->bp_i = 0;
            h->bp_n = run_vals;
            if (bw == 0)
                continue;
            // The test divides the available bytes because groups * bw could overflow; only once
            // it holds is that product used to move the pointer.
            bool        whole = groups <= avail / (uint64) bw;

            if (!whole)
            {
                // A last run whose padding was cut off is accepted as far as its bytes go: 3 bytes
                // at width 5 hold 24 / 5 = 4 values. If more are wanted, the stream is at its end
                // by then and reading the next header fails.
                uint64      fit = avail * 8 / (uint64) bw;

                if (fit == 0 && run_vals > 0)
                    pq_corrupt("truncated bit-packed run");
                h->bp_n = Min(run_vals, fit);
            }
            h->p = whole ? h->p + groups * (uint64) bw : h->end;
        }
    }
}

/* n values of the RLE/bit-packed hybrid encoding into out. */
static void
decode_hybrid(const uint8 *p, size_t len, int bw, int64 n, uint32 *out)
{
    PqHybrid    h;

    hybrid_init(&h, p, len, bw);
    hybrid_next(&h, n, out);
}

// The number of bits needed for values 0 to max, as level streams do not store their width: max 1
// gives 1, max 3 gives 2, max 4 gives 3, and max 0 gives 0.
static int
bit_width_of(int max)
{
    int         w = 0;

    while (max > 0)
    {
        w++;
        max >>= 1;
    }
    return w;
}

/* DELTA_BINARY_PACKED: returns the bytes used; values palloc'd. */
static size_t
decode_delta(const uint8 *p0, size_t len, int64 max, uint64 **values, int64 *count)
{
    const uint8 *p = p0,
               *end = p0 + len;
    // The header holds the block size, the miniblocks per block, the total number of values and
    // the zigzag-coded first value. The returned byte count matters for the byte array encodings,
    // where other data follows directly.
    uint64      block_size,
                nmini,
                total,
                zz;

    if (!uvarint(&p, end, &block_size) || !uvarint(&p, end, &nmini) ||
        !uvarint(&p, end, &total) || !uvarint(&p, end, &zz))
        pq_corrupt("truncated varint");
    // These limits bound the scratch arrays below and make each miniblock a multiple of 32 values,
    // so that it fills whole bytes at any bit width.
    if (block_size == 0 || block_size % 128 != 0 || block_size > 65536 || nmini == 0 ||
        block_size % nmini != 0 || (block_size / nmini) % 32 != 0)
        pq_corrupt("bad DELTA_BINARY_PACKED header");
    // total comes from the page and sizes the output array, so it is held to the number of values
    // the levels call for before anything is allocated.
    if (total > (uint64) max)
        pq_corrupt("too many values in DELTA_BINARY_PACKED run");

    uint64      vpm = block_size / nmini;
    uint64     *out = (uint64 *) palloc(sizeof(uint64) * Max(total, 1));
    // Zigzag decoding in unsigned arithmetic: even codes are non-negative and odd ones negative.
    // For 3 this is 1 XOR all ones, the bit pattern of -2.
    uint64      prev = (zz >> 1) ^ (~(zz & 1) + 1);
    uint64      got = 0;
    uint64     *tmp = (uint64 *) palloc(sizeof(uint64) * vpm);
    uint8      *widths = (uint8 *) palloc(nmini);

    // The first value sits in the header and not in a block, so a run of one value has no blocks
    // at all.
    if (total > 0)
        out[got++] = prev;
    while (got < total)
    {
        uint64      mzz;

        if (!uvarint(&p, end, &mzz))
            pq_corrupt("truncated varint");
        uint64      min_delta = (mzz >> 1) ^ (~(mzz & 1) + 1);

        if ((uint64) (end - p) < nmini)
            pq_corrupt("truncated DELTA_BINARY_PACKED block");
        // The width bytes for all miniblocks come together at the start of the block, and the
        // whole list is present even when the last block needs only some of them.
        memcpy(widths, p, nmini);
        p += nmini;
        for (uint64 m = 0; m < nmini && got < total; m++)
        {
            int         bw = widths[m];

            if (bw > 64)
                pq_corrupt("bad DELTA_BINARY_PACKED bit width");
            // The last miniblock may hold fewer real values than its size. Only the bytes of those
            // values are required to be present, so a page that ends without the padding still
            // decodes.
            uint64      k = Min(vpm, total - got);
            uint64      need = (k * (uint64) bw + 7) / 8;

            if ((uint64) (end - p) < need)
                pq_corrupt("truncated bit-packed data");
            unpack_bits(p, bw, (int64) k, tmp);
            for (uint64 i = 0; i < k; i++)
            {
                // Each stored number is what the delta exceeds the block's minimum by: previous
                // value 10, minimum -2 and stored 5 give 13. Unsigned addition wraps, which gives
                // the right bits for signed values of either sign.
                prev = prev + min_delta + tmp[i];
                out[got++] = prev;
            }
            // A miniblock takes up its full size even when only part of it was used, so the
            // position moves by the full size, or to the end if the padding was left out.
            uint64      full = (uint64) bw * vpm / 8;

            p = (uint64) (end - p) < full ? end : p + full;
        }
    }
    pfree(tmp);
    pfree(widths);
    *values = out;
    *count = (int64) total;
    return (size_t) (p - p0);
}

/* ---- the leaf reader ---- */

#define TEXT_KEEP_MIN   ((Size) 8 * 1024)
#define TEXT_BLOCK_MAX  ((Size) 8 * 1024 * 1024)
/* past this a page's values go back to the system rather than stay kept */
#define TEXT_KEEP_MAX   ((Size) 256 * 1024 * 1024)

/*
 * The page arrays belong to bufs so that they outlast one reader; the reader
 * keeps its own copy of each pointer and capacity, and a regrown array has to
 * land in both.
 */
template <typename T>
static void
grow_array(T *&mine, T *&kept, int &cap, int &kept_cap, int n, int max)
{
    if (n <= cap)
        return;
    // Doubles to keep repeated growth cheap, takes n when that is larger, and stops at max:
    // capacity 256 becomes 512 for n = 300 and 1000 for n = 1000. Callers must have checked n
    // against max, or the array would stay too small.
    int         c = Min(Max(cap * 2, n), max);

    // mine and kept point to the same memory, so it is resized once and both are set. repalloc
    // keeps the array in the context it came from, which is that of bufs.
    mine = kept = (T *) repalloc(mine, sizeof(T) * c);
    cap = kept_cap = c;
}

static void
grow_levels(PqLeafReader *lr, int n)
{
    /* def and rep share cap_lev: rep grows from a copy, so def still sees the old one */
    int         rep_cap = lr->cap_lev,
                kept_rep_cap;

    grow_array(lr->rep, lr->bufs->rep, rep_cap, kept_rep_cap, n, MAX_PAGE_LEVELS);
    grow_array(lr->def, lr->bufs->def, lr->cap_lev, lr->bufs->cap_lev, n, MAX_PAGE_LEVELS);
}

static void
grow_vals(PqLeafReader *lr, int n)
{
    grow_array(lr->vals, lr->bufs->vals, lr->cap_val, lr->bufs->cap_val, n, MAX_PAGE_VALUES);
}

static void
grow_idx(PqLeafReader *lr, int n)
{
    grow_array(lr->idx, lr->bufs->idx, lr->cap_idx, lr->bufs->cap_idx, n, MAX_PAGE_LEVELS);
}

/*
 * The next n entries of the page's hybrid stream into lr->idx: dictionary
 * indices or RLE booleans. An empty take leaves a dictionary stream unstarted.
 */
static void
next_indices(PqLeafReader *lr, int n, bool dict)
{
    // A page whose rows are all null may have no value bytes at all, not even the bit width, so
    // asking for nothing must not touch the stream.
    if (n == 0)
        return;
    if (dict)
        dict_indices_start(lr);
    grow_idx(lr, n);
    hybrid_next(&lr->val_h, n, lr->idx);
}

static int32
header_int(ThriftReader *r)
{
    // Sizes and counts are held as non-negative int32 from here on, which is what lets later code
    // add them in 64 bits or cast them to size_t without testing the sign again.
    int64       v = tr_zigzag(r);

    if (v < 0 || v > PG_INT32_MAX)
        pq_corrupt("negative size in page header");
    return (int32) v;
}

static void
parse_page_header(ThriftReader *r, PqPageHeader *h)
{
    int         last = 0,
                fid,
                ft;

    // The defaults stand in for fields that the file may omit. Type -1 matches no page type, so
    // such a page is passed over, and a version 2 page counts as compressed unless it says
    // otherwise.
    memset(h, 0, sizeof(*h));
    h->type = -1;
    h->num_rows = -1;
    h->def_enc = ENC_RLE;
    h->rep_enc = ENC_RLE;
    h->is_compressed = true;
    while (tr_field(r, &last, &fid, &ft))
    {
        switch (fid)
        {
            case 1:
                h->type = (int) tr_zigzag(r);
                break;
            case 2:
                h->usize = header_int(r);
                break;
            case 3:
                h->csize = header_int(r);
                break;
            case 5:
            case 7:
            case 8:
                {
                    // Fields 5, 7 and 8 are the nested headers of data, dictionary and version 2
                    // data pages. They share one loop because each has its value count as field 1;
                    // the other field numbers mean different things, so they are matched together
                    // with fid.
                    if (ft != TT_STRUCT)
                    {
                        tr_skip(r, ft, 0);
                        break;
                    }
                    // Field numbers in Thrift's compact form are stored as steps from the previous
                    // field of the same struct, so the nested struct needs a counter of its own
                    // starting at zero.
                    int         l2 = 0,
                                f2,
                                t2;

                    while (tr_field(r, &l2, &f2, &t2))
                    {
                        if (f2 == 1)
                            h->num_values = header_int(r);
                        else if (fid == 5 && f2 == 2)
                            h->encoding = (int) tr_zigzag(r);
                        else if (fid == 5 && f2 == 3)
                            h->def_enc = (int) tr_zigzag(r);
                        else if (fid == 5 && f2 == 4)
                            h->rep_enc = (int) tr_zigzag(r);
                        else if (fid == 7 && f2 == 2)
                            h->encoding = (int) tr_zigzag(r);
                        else if (fid == 8 && f2 == 3)
                            h->num_rows = header_int(r);
                        else if (fid == 8 && f2 == 4)
                            h->encoding = (int) tr_zigzag(r);
                        else if (fid == 8 && f2 == 5)
                            h->def_len = header_int(r);
                        else if (fid == 8 && f2 == 6)
                            h->rep_len = header_int(r);
                        else if (fid == 8 && f2 == 7)
                            h->is_compressed = tr_bool(r, t2);
                        else
                            tr_skip(r, t2, 0);
                    }
                    break;
                }
            default:
                tr_skip(r, ft, 0);
        }
    }
}

/* Next page header of the reader's segments; false when none is left. */
static bool
next_page_header(PqLeafReader *lr, PqPageHeader *h, const uint8 **body)
{
    // A loop and not a single step, so that empty segments are passed over as well.
    while (lr->seg < lr->nsegs && lr->pos >= lr->segs[lr->seg].len)
    {
        lr->seg++;
        lr->pos = 0;
    }
    if (lr->seg >= lr->nsegs)
        return false;

    PqSegment  *s = &lr->segs[lr->seg];

    // A segment that knows its first row sets the reader's row position. This is what makes
    // next_row right after pq_reader_skip_to has jumped over pages; a first_row of -1 leaves the
    // position alone.
    if (lr->pos == 0 && s->first_row >= 0)
        lr->next_row = s->first_row;

    ThriftReader r;

    tr_init(&r, s->p + lr->pos, s->len - lr->pos);
    parse_page_header(&r, h);
    // Checked before the position moves or the body is handed out, so the page decoders can treat
    // csize bytes from body as present.
    if ((size_t) h->csize > r.len - r.pos)
        pq_corrupt("page extends past its column chunk");
    *body = s->p + lr->pos + r.pos;
    // The position is already past the page when this returns, so a caller skips a page simply by
    // not using the body.
    lr->pos += r.pos + (size_t) h->csize;
    return true;
}

/* The page's payload after skip level bytes, decompressed when needed. */
static const uint8 *
page_payload(PqLeafReader *lr, PqPageHeader *h, const uint8 *body, int32 skip,
             bool compressed, const uint8 **end)
{
    // skip is the size of the levels that a version 2 page stores uncompressed before its values.
    // Both sizes include them, so neither may be smaller, or the subtractions below would go
    // negative.
    if (h->usize < skip || h->csize < skip)
        pq_corrupt("level lengths exceed page size");
    if (!compressed || lr->codec == PQ_CODEC_UNCOMPRESSED)
    {
        *end = body + h->csize;
        return body + skip;
    }
    // One spare byte, so that a payload of zero bytes still asks for a real allocation.
    size_t      need = (size_t) (h->usize - skip) + 1;

    if (need > PQ_MAX_ALLOC)
        pq_corrupt("page too large");

    if (need > lr->ubuf_cap)
    {
        // Doubling keeps later pages from reallocating for small increases. Where the doubled size
        // would pass the allocation limit, the exact need is used instead. The old contents are
        // not carried over, as the next page replaces them.
        size_t      cap = Max(lr->ubuf_cap * 2, need);

        if (cap > MaxAllocSize)
            cap = need;
        if (lr->ubuf)
            pfree(lr->ubuf);
        lr->bufs->ubuf = nullptr;
        lr->ubuf = lr->bufs->ubuf = (uint8 *) MemoryContextAlloc(lr->bufs->cxt, cap);
        lr->ubuf_cap = lr->bufs->ubuf_cap = cap;
    }
    pq_decompress(lr->codec, body + skip, (size_t) (h->csize - skip), lr->ubuf,
                  (size_t) (h->usize - skip));
    *end = lr->ubuf + (h->usize - skip);
    return lr->ubuf;
}

/*
 * The payload [p, end) in the reader's page buffer, where it may be written
 * to: it is there already when it was decompressed; otherwise it lies in
 * the row group's read buffer, which other readers share.
 */
static uint8 *
own_payload(PqLeafReader *lr, const uint8 *p, const uint8 *end)
{
    size_t      len = (size_t) (end - p);

    // The offset is kept because p need not be at the start of the buffer: in a version 1 page the
    // decompressed levels come before the values.
    if (lr->ubuf != nullptr && p >= lr->ubuf && end <= lr->ubuf + lr->ubuf_cap)
        return lr->ubuf + (p - lr->ubuf);
    if (len + 1 > lr->ubuf_cap)
    {
        size_t      cap = Max(lr->ubuf_cap * 2, len + 1);

        if (cap > MaxAllocSize)
            cap = len + 1;
        if (cap > MaxAllocSize)
            pq_corrupt("page too large");
        if (lr->ubuf)
            pfree(lr->ubuf);
        lr->bufs->ubuf = nullptr;
        lr->ubuf = lr->bufs->ubuf = (uint8 *) MemoryContextAlloc(lr->bufs->cxt, cap);
        lr->ubuf_cap = lr->bufs->ubuf_cap = cap;
    }
    memcpy(lr->ubuf, p, len);
    return lr->ubuf;
}

static void
decode_dictionary(PqLeafReader *lr, PqPageHeader *h, const uint8 *body)
{
    if (h->encoding != ENC_PLAIN && h->encoding != ENC_PLAIN_DICTIONARY)
        pq_corrupt("unsupported dictionary page encoding");
    // Values handed out by reference point at the current dictionary's entries, and the indices of
    // later pages refer to it, so it must stay fixed for the chunk.
    if (lr->dict != nullptr)
        pq_corrupt("more than one dictionary page in a column chunk");
    if (h->num_values > MAX_DICT)
        pq_corrupt("dictionary too large");

    const uint8 *end;
    // The decompressed bytes land in the page buffer, which the next page overwrites. Nothing in
    // the dictionary may keep pointing there, hence the separate copy for entries decoded in
    // place.
    const uint8 *p = page_payload(lr, h, body, 0, true, &end);
    // Entries are allocated in the reader's own context, not the page's, because they must outlive
    // each page that refers to them.
    MemoryContext old = MemoryContextSwitchTo(lr->cxt);

    /* PLAIN values take at least one bit each */
    if ((size_t) h->num_values > (size_t) (end - p) * 8)
        pq_corrupt("dictionary too large");
    lr->dict = (Datum *) palloc(sizeof(Datum) * Max(h->num_values, 1));
    if (varlena_in_place(lr->ti))
    {
        /* one copy of the page holds every short entry for the whole chunk */
        uint8      *own = (uint8 *) palloc(Max(end - p, 1));

        memcpy(own, p, end - p);
        decode_varlena_in_place(lr->ti, own, own + (end - p), h->num_values, lr->dict);
    }
    else
        decode_plain(lr->ti, p, end, h->num_values, lr->dict);
    lr->ndict = h->num_values;
    MemoryContextSwitchTo(old);
}

/*
 * Frees the previous page's values. A page that needed more than the context
 * keeps gets a context that keeps that much, so a long scan stops handing
 * its value memory back to the system and faulting it in again per page.
 */
static void
reset_page_values(PqLeafReader *lr)
{
    PqReaderBufs *b = lr->bufs;
    Size        used = MemoryContextMemAllocated(b->text_cxt, false);

    // Three cases: a page within the kept size, and one so large that its memory should not be
    // held, both only reset the context. In between, the context is replaced by one that keeps
    // more.
    if (used <= b->text_keep || used > TEXT_KEEP_MAX)
    {
        MemoryContextReset(b->text_cxt);
        return;
    }
    Size        keep = b->text_keep;

    // Doubles until the last page would fit: with 8 kB kept and 100 kB used, the new size is 128
    // kB.
    while (keep < used)
        keep *= 2;
    MemoryContextDelete(b->text_cxt);
    b->text_cxt = nullptr;
    b->text_cxt = AllocSetContextCreate(b->cxt, "parquet page", keep, TEXT_KEEP_MIN,
                                        Max(keep, TEXT_BLOCK_MAX));
    b->text_keep = keep;
    // The context itself was replaced, so the reader's copy has to follow. For the same reason
    // callers must reset before they switch to page_cxt; a context pointer taken earlier would be
    // dangling.
    lr->page_cxt = b->text_cxt;
}

/* rows of a page decoded at a time where the page allows it */
#define PAGE_WINDOW 256

/* Encodings that a non-repeated leaf's page decodes a window at a time. */
static bool
windowed_encoding(int enc, int ptype)
{
    // A windowed page keeps its streams open between calls, so it suits encodings that can stop
    // after any value and go on later. The rest fall to default: the delta decoder produces a
    // whole run at once, and a byte-split value has its bytes spread over the whole page.
    switch (enc)
    {
        case ENC_PLAIN:
            return ptype >= PT_BOOLEAN && ptype <= PT_FIXED;
        case ENC_PLAIN_DICTIONARY:
        case ENC_RLE_DICTIONARY:
            return true;
        case ENC_RLE:
            return ptype == PT_BOOLEAN;
        default:
            return false;
    }
}

/*
 * The next window of the current page: its definition levels, then exactly
 * the values they call for. The previous window's allocated values go; a
 * value in place in the page buffer lives until the next page.
 */
static void
fill_window(PqLeafReader *lr)
{
    PqLeaf     *leaf = lr->leaf;
    PqTypeInfo *ti = lr->ti;
    int         k = Min(lr->page_left, PAGE_WINDOW);
    int         n = k;

    // This frees what the last window allocated, so values from it must have been used or copied
    // by now. It also comes before the switch to page_cxt below, as it may replace that context.
    reset_page_values(lr);
    // Only leaves without repetition are windowed, so each entry starts a new row and its
    // repetition level is zero.
    memset(lr->rep, 0, sizeof(int32) * k);
    if (leaf->max_def > 0)
    {
        int32       maxd = leaf->max_def;
        int32      *def = lr->def;

        hybrid_next(&lr->def_h, k, (uint32 *) def);
        n = 0;
        for (int i = 0; i < k; i++)
        {
            // Comparing as unsigned catches too large and negative levels in one test. A level
            // equal to the maximum means that a value is present; any lower one is a null and
            // takes nothing from the value stream.
            if ((uint32) def[i] > (uint32) maxd)
                pq_corrupt("definition level out of range");
            n += def[i] == maxd;
        }
    }
    else
        memset(lr->def, 0, sizeof(int32) * k);
    grow_vals(lr, n);

    MemoryContext old = MemoryContextSwitchTo(lr->page_cxt);

    switch (lr->page_enc)
    {
        case ENC_PLAIN:
            if (ti->ptype == PT_BOOLEAN)
            {
                size_t      avail = (size_t) (lr->vend - lr->vp);

                // Bit-packed booleans have no padding between windows, so the position is kept in
                // bits. If the first window has 250 values, the second begins at bit 250, in the
                // middle of byte 31.
                if ((lr->vbit + (uint64) n + 7) / 8 > avail)
                    pq_corrupt("truncated BOOLEAN data");
                for (int i = 0; i < n; i++)
                {
                    uint64      b = lr->vbit + (uint64) i;

                    lr->vals[i] = BoolGetDatum((lr->vp[b >> 3] >> (b & 7)) & 1);
                }
                lr->vbit += (uint64) n;
            }
            else if (lr->v_in_place)
                lr->vp = decode_varlena_in_place(ti, lr->vp, lr->vend, n, lr->vals);
            else
                lr->vp = (uint8 *) decode_plain(ti, lr->vp, lr->vend, n, lr->vals);
            break;
        case ENC_PLAIN_DICTIONARY:
        case ENC_RLE_DICTIONARY:
            {
                next_indices(lr, n, true);

                uint32      nd = (uint32) lr->ndict;
                Datum      *dict = lr->dict;

                for (int i = 0; i < n; i++)
                {
                    // The index comes straight from the page and is checked before it is used. The
                    // datum is shared with the dictionary and not copied, so by-reference values
                    // stay readable as long as the reader's context does.
                    if (lr->idx[i] >= nd)
                        pq_corrupt("dictionary index out of range");
                    lr->vals[i] = dict[lr->idx[i]];
                }
                break;
            }
        case ENC_RLE:
            next_indices(lr, n, false);
            for (int i = 0; i < n; i++)
                lr->vals[i] = BoolGetDatum(lr->idx[i] != 0);
            break;
    }
    MemoryContextSwitchTo(old);
    // Resets both cursors for the new window. lev_i counts entries and val_i counts only the
    // non-null values, so they drift apart at the first null.
    lr->lev_i = 0;
    lr->val_i = 0;
    lr->nlev = k;
    lr->nvals = n;
    lr->page_left -= k;
}

/*
 * Passes over the next k rows of the current page (k at most a window)
 * without making their values: the levels say how many values there are,
 * and the value stream moves past them, checked for truncation as decoding
 * would check it.
 */
static void
pass_window(PqLeafReader *lr, int k)
{
    PqLeaf     *leaf = lr->leaf;
    PqTypeInfo *ti = lr->ti;
    int         n = k;

    if (leaf->max_def > 0)
    {
        int32       maxd = leaf->max_def;

        hybrid_next(&lr->def_h, k, (uint32 *) lr->def);
        n = 0;
        for (int i = 0; i < k; i++)
        {
            // The same range check as in fill_window, so a damaged page is noticed even when its
            // rows are skipped.
            if ((uint32) lr->def[i] > (uint32) maxd)
                pq_corrupt("definition level out of range");
            n += lr->def[i] == maxd;
        }
    }
    switch (lr->page_enc)
    {
        case ENC_PLAIN:
            {
                size_t      avail = (size_t) (lr->vend - lr->vp);
                size_t      w = 0;

                if (ti->ptype == PT_BOOLEAN)
                {
                    if ((lr->vbit + (uint64) n + 7) / 8 > avail)
                        pq_corrupt("truncated BOOLEAN data");
                    lr->vbit += (uint64) n;
                    break;
                }
                if (ti->ptype == PT_BYTE_ARRAY)
                {
                    uint8      *p = lr->vp;

                    // Byte arrays have no fixed width, so the stream can only be passed by walking
                    // from one length prefix to the next. Their text is not validated here.
                    for (int i = 0; i < n; i++)
                    {
                        if ((size_t) (lr->vend - p) < 4)
                            pq_corrupt("truncated BYTE_ARRAY length");
                        uint32      len = rd32(p);

                        if ((size_t) (lr->vend - p) - 4 < len)
                            pq_corrupt("truncated BYTE_ARRAY data");
                        p += 4 + (size_t) len;
                    }
                    lr->vp = p;
                    break;
                }
                if (ti->ptype == PT_INT32 || ti->ptype == PT_FLOAT)
                    w = 4;
                else if (ti->ptype == PT_INT64 || ti->ptype == PT_DOUBLE)
                    w = 8;
                else if (ti->ptype == PT_INT96)
                    w = 12;
                else if (ti->ptype == PT_FIXED)
                    w = (size_t) ti->type_length;
                if (w == 0 || (size_t) n > avail / w)
                {
                    /* short: decoding raises the type's own error */
                    grow_vals(lr, n);
                    decode_plain(ti, lr->vp, lr->vend, n, lr->vals);
                }
                lr->vp += (size_t) n * w;
                break;
            }
        case ENC_PLAIN_DICTIONARY:
        case ENC_RLE_DICTIONARY:
            // The indices are unpacked only to move the stream forward; they are not looked up in
            // the dictionary.
            next_indices(lr, n, true);
            break;
        case ENC_RLE:
            next_indices(lr, n, false);
            break;
    }
    // Leaves the window empty, so that the next reader call asks for a new one. The row position
    // moves here, whereas fill_window leaves it alone because its rows have not been consumed yet.
    lr->lev_i = lr->nlev = 0;
    lr->val_i = lr->nvals = 0;
    lr->page_left -= k;
    lr->next_row += k;
}

static void
decode_data_page(PqLeafReader *lr, PqPageHeader *h, const uint8 *body)
{
    PqLeaf     *leaf = lr->leaf;
    int         nlev = h->num_values;
    // Flat pages in a suitable encoding are only set up here and then decoded by fill_window as
    // rows are asked for. The others are decoded whole, levels and values.
    bool        windowed = leaf->max_rep == 0 && windowed_encoding(h->encoding, lr->ti->ptype);

    reset_page_values(lr);
    lr->page_left = 0;
    // A leaf without repetition has exactly one entry per row, so a page with more entries than
    // the row group has rows is refused.
    if (nlev > MAX_PAGE_LEVELS || (leaf->max_rep == 0 && nlev > lr->rg_rows))
        pq_corrupt("too many values in page");
    grow_levels(lr, windowed ? Min(nlev, PAGE_WINDOW) : nlev);

    const uint8 *p,
               *end;

    if (h->type == PAGE_DATA)
    {
        // In a version 1 page the levels are compressed together with the values, so decompression
        // comes first. The order inside is repetition levels, definition levels, values, and each
        // level block has its own 4-byte length.
        p = page_payload(lr, h, body, 0, true, &end);
        for (int which = 0; which < 2; which++)
        {
            int         maxl = which == 0 ? leaf->max_rep : leaf->max_def;
            int32      *dst = which == 0 ? lr->rep : lr->def;

            // A maximum of zero means that the file stores no such block, so nothing is read. A
            // windowed page skips the fill as well, because fill_window writes its own zeros.
            if (maxl == 0)
            {
                if (!windowed)
                    memset(dst, 0, sizeof(int32) * nlev);
                continue;
            }
            if ((which == 0 ? h->rep_enc : h->def_enc) != ENC_RLE)
                ereport(ERROR,
                        (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                         errmsg("deprecated BIT_PACKED level encoding in column \"%s\" is not supported",
                                leaf->path)));
            const char *trunc = which == 0 ? "truncated repetition levels" : "truncated definition levels";

            if (end - p < 4)
                pq_corrupt(trunc);
            uint32      l = rd32(p);

            p += 4;
            if ((size_t) (end - p) < l)
                pq_corrupt(trunc);
            // A windowed leaf has no repetition levels, so only the definition levels can reach
            // this branch. Their stream is opened and left for fill_window to read.
            if (windowed)
                hybrid_init(&lr->def_h, p, l, bit_width_of(maxl));
            else
                decode_hybrid(p, l, bit_width_of(maxl), nlev, (uint32 *) dst);
            p += l;
        }
    }
    else
    {
        // Added in 64 bits, since two large int32 lengths could wrap to a small sum. In a version
        // 2 page the levels stand uncompressed at the front of the body, so this must hold before
        // they are read.
        if ((int64) h->rep_len + h->def_len > h->csize)
            pq_corrupt("level lengths exceed page size");
        if (leaf->max_rep > 0)
            decode_hybrid(body, h->rep_len, bit_width_of(leaf->max_rep), nlev, (uint32 *) lr->rep);
        else if (!windowed)
            memset(lr->rep, 0, sizeof(int32) * nlev);
        if (windowed)
        {
            if (leaf->max_def > 0)
                hybrid_init(&lr->def_h, body + h->rep_len, h->def_len,
                            bit_width_of(leaf->max_def));
        }
        else if (leaf->max_def > 0)
            decode_hybrid(body + h->rep_len, h->def_len, bit_width_of(leaf->max_def), nlev,
                          (uint32 *) lr->def);
        else
            memset(lr->def, 0, sizeof(int32) * nlev);
        p = page_payload(lr, h, body, h->rep_len + h->def_len, h->is_compressed, &end);
    }

    if (windowed)
    {
        lr->page_enc = h->encoding;
        lr->val_h_ready = false;
        lr->vbit = 0;
        lr->v_in_place = false;
        if (h->encoding == ENC_PLAIN && varlena_in_place(lr->ti))
        {
            // The payload may have to be copied into the page buffer, replacing the old buffer if
            // it is too small. The level stream opened above is not disturbed: in that case it
            // reads from the page body and not from the buffer.
            lr->vp = own_payload(lr, p, end);
            lr->vend = lr->vp + (end - p);
            lr->v_in_place = true;
        }
        else
        {
            lr->vp = const_cast<uint8 *>(p);
            lr->vend = end;
        }
        if (h->encoding == ENC_PLAIN_DICTIONARY || h->encoding == ENC_RLE_DICTIONARY)
        {
            // Checked once for the page, so fill_window can index the dictionary without testing
            // for it.
            if (lr->dict == nullptr)
                pq_corrupt("dictionary-encoded page without a dictionary");
        }
        else if (h->encoding == ENC_RLE)
        {
            // Boolean RLE data has a 4-byte length in front and a fixed width of 1, unlike
            // dictionary indices, which begin with a width byte. The stream is therefore opened
            // here and not on first use.
            if (end - p < 4)
                pq_corrupt("truncated boolean RLE data");
            uint32      l = rd32(p);

            if ((size_t) (end - p - 4) < l)
                pq_corrupt("truncated boolean RLE data");
            hybrid_init(&lr->val_h, p + 4, l, 1);
            lr->val_h_ready = true;
        }
        lr->lev_i = lr->nlev = 0;
        lr->val_i = lr->nvals = 0;
        lr->page_left = nlev;
        if (nlev > 0)
            fill_window(lr);
        return;
    }

    int         n = 0;

    // Counts the entries that have a value, as the value sections do not reliably say. Nulls and
    // empty lists have levels but no value, so n can be much smaller than nlev.
    for (int i = 0; i < nlev; i++)
    {
        if ((uint32) lr->def[i] > (uint32) leaf->max_def)
            pq_corrupt("definition level out of range");
        if ((uint32) lr->rep[i] > (uint32) leaf->max_rep)
            pq_corrupt("repetition level out of range");
        if (lr->def[i] == leaf->max_def)
            n++;
    }
    if (n > MAX_PAGE_VALUES)
        pq_corrupt("too many values in page");
    grow_vals(lr, n);

    PqTypeInfo *ti = lr->ti;
    int         pt = ti->ptype;
    MemoryContext old = MemoryContextSwitchTo(lr->page_cxt);

    switch (h->encoding)
    {
        case ENC_PLAIN:
            if (varlena_in_place(ti))
            {
                uint8      *own = own_payload(lr, p, end);

                decode_varlena_in_place(ti, own, own + (end - p), n, lr->vals);
            }
            else
                decode_plain(ti, p, end, n, lr->vals);
            break;
        case ENC_PLAIN_DICTIONARY:
        case ENC_RLE_DICTIONARY:
            if (lr->dict == nullptr)
                pq_corrupt("dictionary-encoded page without a dictionary");
            // As in next_indices, a page without values may have an empty value section, so it is
            // left before the width byte is looked for.
            if (n == 0)
                break;
            if (end - p < 1)
                pq_corrupt("truncated dictionary indices");
            grow_idx(lr, n);
            decode_hybrid(p + 1, (size_t) (end - p - 1), p[0], n, lr->idx);
            for (int i = 0; i < n; i++)
            {
                if (lr->idx[i] >= (uint32) lr->ndict)
                    pq_corrupt("dictionary index out of range");
                lr->vals[i] = lr->dict[lr->idx[i]];
            }
            break;
        case ENC_RLE:
            {
                if (pt != PT_BOOLEAN)
                    goto unsupported;
                if (end - p < 4)
                    pq_corrupt("truncated boolean RLE data");
                uint32      l = rd32(p);

                if ((size_t) (end - p - 4) < l)
                    pq_corrupt("truncated boolean RLE data");
                grow_idx(lr, n);
                decode_hybrid(p + 4, l, 1, n, lr->idx);
                for (int i = 0; i < n; i++)
                    lr->vals[i] = BoolGetDatum(lr->idx[i] != 0);
                break;
            }
        case ENC_DELTA_BINARY_PACKED:
            {
                if (pt != PT_INT32 && pt != PT_INT64)
                    goto unsupported;
                uint64     *v;
                int64       cnt;

                decode_delta(p, (size_t) (end - p), n, &v, &cnt);
                // decode_delta has already refused more than n values, so this catches too few,
                // which would leave the end of vals unset. The arrays it returns are in page_cxt
                // and go with the page.
                if (cnt != n)
                    pq_corrupt("value count mismatch in DELTA_BINARY_PACKED page");
                // For an INT32 column only the low 32 bits count, because the sums were made
                // modulo 2^64 and the low half is right even where a delta wrapped.
                for (int i = 0; i < n; i++)
                    lr->vals[i] = pt == PT_INT32 ? plain_i32(ti, (int32) (uint32) v[i])
                        : plain_i64(ti, (int64) v[i]);
                break;
            }
        case ENC_DELTA_LENGTH_BYTE_ARRAY:
            {
                if (pt != PT_BYTE_ARRAY)
                    goto unsupported;
                uint64     *lens;
                int64       cnt;
                size_t      used = decode_delta(p, (size_t) (end - p), n, &lens, &cnt);

                if (cnt != n)
                    pq_corrupt("value count mismatch in DELTA_LENGTH_BYTE_ARRAY page");
                // All lengths come first as one delta run and the strings follow without
                // separators, so the data begins where decode_delta stopped.
                const uint8 *q = p + used;

                for (int i = 0; i < n; i++)
                {
                    int64       l = (int64) lens[i];

                    // The lengths are unsigned 64-bit sums, so an absurd one shows up as negative
                    // here. That is tested first, and after both tests the cast to 32 bits below
                    // takes a length that fits in the page.
                    if (l < 0 || l > end - q)
                        pq_corrupt("truncated DELTA_LENGTH_BYTE_ARRAY data");
                    conv_bytes(ti, q, (uint32) l, false, &lr->vals[i]);
                    q += l;
                }
                break;
            }
        case ENC_DELTA_BYTE_ARRAY:
            {
                if (pt != PT_BYTE_ARRAY && pt != PT_FIXED)
                    goto unsupported;
                uint64     *pre,
                           *suf;
                int64       c1,
                            c2;
                size_t      u1 = decode_delta(p, (size_t) (end - p), n, &pre, &c1);

                if (c1 != n)
                    pq_corrupt("value count mismatch in DELTA_BYTE_ARRAY page");
                // Two delta runs stand one after the other, prefix lengths and then suffix
                // lengths, so the second can only be located once the first is decoded.
                size_t      u2 = decode_delta(p + u1, (size_t) (end - p - u1), n, &suf, &c2);

                if (c2 != n)
                    pq_corrupt("value count mismatch in DELTA_BYTE_ARRAY page");
                const uint8 *q = p + u1 + u2;
                uint8      *prevv = nullptr;
                int64       prev_len = 0;

                for (int i = 0; i < n; i++)
                {
                    int64       pl = (int64) pre[i],
                                sl = (int64) suf[i];

                    // A prefix may not be longer than the previous value, which makes the first
                    // prefix zero. The length of a value is then at most the suffix bytes read so
                    // far, so the allocation below is bounded by the page size.
                    if (pl < 0 || pl > prev_len || sl < 0 || sl > end - q)
                        pq_corrupt("bad DELTA_BYTE_ARRAY data");
                    uint8      *v = (uint8 *) palloc(pl + sl + 1);

                    // Each value is the start of the previous one plus its own suffix: after
                    // "apple", prefix length 3 and suffix "ly" give "apply".
                    if (pl)
                        memcpy(v, prevv, pl);
                    if (sl)
                        memcpy(v + pl, q, sl);
                    q += sl;
                    if (pt == PT_FIXED && pl + sl != ti->type_length)
                        pq_corrupt("bad DELTA_BYTE_ARRAY value length");
                    conv_bytes(ti, v, (uint32) (pl + sl), false, &lr->vals[i]);
                    // The raw bytes are kept for the next prefix, not the datum, because
                    // conversion can change them, as it does for decimals or text in another
                    // encoding.
                    prevv = v;
                    prev_len = pl + sl;
                }
                break;
            }
        case ENC_BYTE_STREAM_SPLIT:
            {
                size_t      w;

                if (pt == PT_INT32 || pt == PT_FLOAT)
                    w = 4;
                else if (pt == PT_INT64 || pt == PT_DOUBLE)
                    w = 8;
                else if (pt == PT_FIXED)
                    w = (size_t) ti->type_length;
                else
                    goto unsupported;
                if ((size_t) n > (size_t) (end - p) / w)
                    pq_corrupt("truncated BYTE_STREAM_SPLIT data");
                uint8      *tmp = (uint8 *) palloc((size_t) n * w + 1);

                // All first bytes of the values are stored together, then all second bytes, and so
                // on. With n = 3 and w = 4, value 1 has its bytes at offsets 1, 4, 7 and 10. They
                // are gathered into PLAIN order so that decode_plain can do the conversion.
                for (size_t k = 0; k < w; k++)
                    for (int i = 0; i < n; i++)
                        tmp[(size_t) i * w + k] = p[k * (size_t) n + i];
                decode_plain(ti, tmp, tmp + (size_t) n * w, n, lr->vals);
                break;
            }
        default:
            goto unsupported;
    }
    MemoryContextSwitchTo(old);
    lr->lev_i = 0;
    lr->val_i = 0;
    lr->nlev = nlev;
    lr->nvals = n;
    return;

unsupported:
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("Parquet encoding %d is not supported for column \"%s\"",
                    h->encoding, leaf->path)));
}

/* Decodes pages until levels are available; false when the segments are done. */
static bool
ensure_page(PqLeafReader *lr)
{
    PqPageHeader h;
    const uint8 *body;

    while (lr->lev_i >= lr->nlev)
    {
        // The rest of an opened page must be used up before the next header is read. Dictionary
        // pages, pages without entries and unknown page types leave the window empty, so the loop
        // goes on to the next one.
        if (lr->page_left > 0)
        {
            fill_window(lr);
            continue;
        }
        if (!next_page_header(lr, &h, &body))
            return false;
        if (h.type == PAGE_DATA || h.type == PAGE_DATA_V2)
            decode_data_page(lr, &h, body);
        else if (h.type == PAGE_DICTIONARY)
            decode_dictionary(lr, &h, body);
    }
    return true;
}

void
pq_reader_init(PqLeafReader *lr, PqFileMeta *fm, int leaf, PqChunkMeta *cm, int64 rg_rows,
               PqSegment *segs, int nsegs, bool indexed, PqReaderBufs *bufs, PqTypeInfo *ti)
{
    memset(lr, 0, sizeof(*lr));
    lr->fm = fm;
    lr->leaf = &fm->leaves[leaf];
    lr->ti = ti ? ti : &lr->leaf->ti;
    lr->codec = cm->codec;
    // Leaves it to pq_decompress to report a codec that is not supported, when the reader is set
    // up and before any page is read.
    if (!pq_codec_supported(lr->codec))
        pq_decompress(lr->codec, nullptr, 0, nullptr, 0);
    lr->rg_rows = rg_rows;
    lr->segs = segs;
    lr->nsegs = nsegs;
    lr->indexed = indexed;
    // The dictionary and the context for list rows hang off the context that is current now, so it
    // has to live as long as the reader does.
    lr->cxt = CurrentMemoryContext;
    // A caller that reads many row groups can pass the same bufs each time and keep the arrays
    // warm. Without one, the reader gets a private set in its own context.
    if (bufs == nullptr)
        bufs = (PqReaderBufs *) palloc0(sizeof(PqReaderBufs));
    // An unset text_cxt marks bufs that have not been used yet. Zero-filled bufs are therefore a
    // valid start, and cxt may be set beforehand to choose where the memory lives.
    if (bufs->text_cxt == nullptr)
    {
        if (bufs->cxt == nullptr)
            bufs->cxt = lr->cxt;
        bufs->text_cxt = AllocSetContextCreate(bufs->cxt, "parquet page", 0, TEXT_KEEP_MIN,
                                               TEXT_BLOCK_MAX);
        bufs->text_keep = TEXT_KEEP_MIN;
        // 256 is also PAGE_WINDOW, so pages decoded in windows fit these arrays from the start and
        // only whole-page decoding has to grow them.
        bufs->cap_lev = bufs->cap_val = bufs->cap_idx = 256;
        bufs->def = (int32 *) MemoryContextAlloc(bufs->cxt, sizeof(int32) * 256);
        bufs->rep = (int32 *) MemoryContextAlloc(bufs->cxt, sizeof(int32) * 256);
        bufs->vals = (Datum *) MemoryContextAlloc(bufs->cxt, sizeof(Datum) * 256);
        bufs->idx = (uint32 *) MemoryContextAlloc(bufs->cxt, sizeof(uint32) * 256);
    }
    lr->bufs = bufs;
    lr->page_cxt = bufs->text_cxt;
    lr->cap_lev = bufs->cap_lev;
    lr->cap_val = bufs->cap_val;
    lr->cap_idx = bufs->cap_idx;
    lr->def = bufs->def;
    lr->rep = bufs->rep;
    lr->vals = bufs->vals;
    lr->idx = bufs->idx;
    lr->ubuf = bufs->ubuf;
    lr->ubuf_cap = bufs->ubuf_cap;
    // With a page index, a leading segment whose first_row is -1 holds what comes before the data
    // pages. Its dictionary is decoded right away, because pq_reader_skip_to jumps between
    // segments and would pass it by. Reading then starts at segment 1.
    if (indexed && nsegs > 0 && segs[0].first_row == -1)
    {
        PqPageHeader h;
        const uint8 *body;

        while (lr->seg == 0 && lr->pos < segs[0].len)
        {
            if (!next_page_header(lr, &h, &body))
                break;
            if (h.type == PAGE_DICTIONARY)
                decode_dictionary(lr, &h, body);
        }
        lr->seg = 1;
        lr->pos = 0;
    }
}

/* Consumes the rest of the current row's levels (entries with rep > 0). */
static void
consume_continuation(PqLeafReader *lr)
{
    PqLeaf     *leaf = lr->leaf;

    for (;;)
    {
        if (lr->lev_i >= lr->nlev)
        {
            // In an indexed chunk each page begins with a new row, and the next selected page need
            // not be the neighbour of this one, so the row ends with the page. Otherwise a row may
            // continue on the next page, which has to be loaded to find out.
            if (lr->indexed || !ensure_page(lr))
                return;
        }
        if (lr->rep[lr->lev_i] == 0)
            return;
        if (lr->def[lr->lev_i] == leaf->max_def)
            lr->val_i++;
        lr->lev_i++;
    }
}

void
pq_reader_skip_to(PqLeafReader *lr, int64 row)
{
    PqLeaf     *leaf = lr->leaf;

    // Moves forward only; a row at or before the current position leaves the reader where it is.
    // Each round takes the largest step available: a window, a run of rows, a page or a jump to
    // another segment.
    while (lr->next_row < row)
    {
        CHECK_FOR_INTERRUPTS();
        if (lr->lev_i >= lr->nlev && lr->page_left > 0)
        {
            int         k = Min(lr->page_left, PAGE_WINDOW);

            // A window that ends at or before the target is passed without making its values. The
            // one that contains the target has to be filled, as its later rows will be read.
            if (row - lr->next_row >= k)
            {
                pass_window(lr, k);
                continue;
            }
            fill_window(lr);
        }
        if (lr->lev_i < lr->nlev)
        {
            if (leaf->max_rep == 0)
            {
                /* flat: whole runs of rows at once */
                int64       k = Min((int64) (lr->nlev - lr->lev_i), row - lr->next_row);

                // Without definition levels each row has a value, so both cursors move by the same
                // amount. Otherwise val_i moves only for non-null rows, and missing one would
                // shift all later values of the page.
                if (leaf->max_def == 0)
                    lr->val_i += (int) k;
                else
                    for (int64 i = 0; i < k; i++)
                        if (lr->def[lr->lev_i + i] == leaf->max_def)
                            lr->val_i++;
                lr->lev_i += (int) k;
                lr->next_row += k;
                continue;
            }
            if (lr->rep[lr->lev_i] != 0)
                pq_corrupt("row does not start at repetition level 0");
            if (lr->def[lr->lev_i] == leaf->max_def)
                lr->val_i++;
            lr->lev_i++;
            lr->next_row++;
            consume_continuation(lr);
            continue;
        }
        if (!lr->indexed)
        {
            PqPageHeader h;
            const uint8 *body;

            if (!next_page_header(lr, &h, &body))
                pq_corrupt("fewer rows in column chunk than in row group");
            if (h.type == PAGE_DATA || h.type == PAGE_DATA_V2)
            {
                // For a flat leaf the value count is the row count, so a page that ends at or
                // before the target is dropped without being decompressed: at row 1000, a page of
                // 500 can go when the target is 1500. With repetition the count says nothing about
                // rows, so the page must be decoded.
                if (leaf->max_rep == 0 && lr->next_row + h.num_values <= row)
                {
                    lr->pages_skipped++;
                    lr->next_row += h.num_values;
                }
                else
                    decode_data_page(lr, &h, body);
            }
            else if (h.type == PAGE_DICTIONARY)
                decode_dictionary(lr, &h, body);
            continue;
        }

        /* indexed: jump between the selected pages */
        if (lr->seg >= lr->nsegs ||
            (lr->seg == lr->nsegs - 1 && lr->pos >= lr->segs[lr->seg].len))
            pq_corrupt("row outside the pages of the page index");
        // True when the current segment has nothing left for this search, either because it was
        // read to its end or because it holds no rows. The search then starts at the following
        // segment; otherwise the current one is still a candidate.
        bool        done = lr->pos >= lr->segs[lr->seg].len || lr->segs[lr->seg].first_row == -1;
        int         t;

        if (done)
        {
            t = lr->seg + 1;
            // Goes on while the following segment also starts at or before the target. With starts
            // 0, 100 and 200, segment 0 used up and target 250, t ends at 2 and one page counts as
            // skipped.
            while (t + 1 < lr->nsegs && lr->segs[t + 1].first_row >= 0 &&
                   lr->segs[t + 1].first_row <= row)
                t++;
            lr->pages_skipped += t - lr->seg - 1;
        }
        else
        {
            t = lr->seg;
            for (int k = lr->seg + 1; k < lr->nsegs; k++)
                if (lr->segs[k].first_row >= 0 && lr->segs[k].first_row <= row)
                    t = k;
            lr->pages_skipped += t - lr->seg;
        }
        if (t != lr->seg)
        {
            lr->seg = t;
            lr->pos = 0;
        }
        // Loading the page sets next_row to the segment's first row, and the loop then walks the
        // remaining rows inside the page.
        if (!ensure_page(lr))
            pq_corrupt("fewer rows in column chunk than in row group");
    }
}

void
pq_reader_scalar(PqLeafReader *lr, Datum *val, bool *isnull)
{
    if (lr->lev_i >= lr->nlev && !ensure_page(lr))
        pq_corrupt("fewer values in column chunk than rows in row group");
    // Must come after ensure_page, because opening a segment sets next_row to its first row and
    // would overwrite an earlier increment. pq_reader_row keeps the same order.
    lr->next_row++;
    int         d = lr->def[lr->lev_i++];

    if (lr->leaf->max_def > 0 && d < lr->leaf->max_def)
    {
        *isnull = true;
        *val = (Datum) 0;
        return;
    }
    // The value returned below may point into page memory, so a by-reference one is good only
    // until a later call decodes the next window or page.
    if (lr->val_i >= lr->nvals)
        pq_corrupt("value count mismatch");
    *isnull = false;
    *val = lr->vals[lr->val_i++];
}

static void
rowbuf_add(PqLeafReader *lr, PqRowBuf *rb, int32 d, int32 r, Datum v)
{
    if (rb->n >= rb->cap)
    {
        if (rb->n >= MAX_ROW_ENTRIES)
            pq_corrupt("too many values in one row");
        int         cap = rb->cap ? rb->cap * 2 : 16;
        // The arrays go in the context of bufs and not in a per-row one: their capacity is kept
        // from row to row, and only n is reset.
        MemoryContext old = MemoryContextSwitchTo(lr->bufs->cxt);

        if (rb->cap == 0)
        {
            rb->def = (int32 *) palloc(sizeof(int32) * cap);
            rb->rep = (int32 *) palloc(sizeof(int32) * cap);
            rb->val = (Datum *) palloc(sizeof(Datum) * cap);
        }
        else
        {
            rb->def = (int32 *) repalloc(rb->def, sizeof(int32) * cap);
            rb->rep = (int32 *) repalloc(rb->rep, sizeof(int32) * cap);
            rb->val = (Datum *) repalloc(rb->val, sizeof(Datum) * cap);
        }
        rb->cap = cap;
        MemoryContextSwitchTo(old);
    }
    rb->def[rb->n] = d;
    rb->rep[rb->n] = r;
    rb->val[rb->n] = v;
    rb->n++;
}

static void
take_entry(PqLeafReader *lr, PqRowBuf *rb)
{
    int32       d = lr->def[lr->lev_i];
    int32       r = lr->rep[lr->lev_i];
    // Entries without a value get a zero datum as a placeholder, so that levels and values stay at
    // the same index. It must not be followed as a pointer.
    Datum       v = 0;

    if (d == lr->leaf->max_def)
    {
        if (lr->val_i >= lr->nvals)
            pq_corrupt("value count mismatch");
        v = lr->vals[lr->val_i++];
    }
    lr->lev_i++;
    rowbuf_add(lr, rb, d, r, v);
}

void
pq_reader_row(PqLeafReader *lr, PqRowBuf *rb)
{
    /* the row's values before this index already live in lr->row_cxt */
    int         copied = 0;

    /*
     * The previous row's copies are dead once its value is built; kept to
     * the end of the row group they would add up to the row group's whole
     * decompressed size.
     */
    if (lr->row_cxt != nullptr)
        MemoryContextReset(lr->row_cxt);
    // Sets the count to zero but keeps the arrays. The row buffer will hold one entry per level
    // pair, nulls and empty lists included, and later calls of pq_build_array or pq_build_json
    // read the structure from those levels.
    rb->n = 0;
    if (lr->lev_i >= lr->nlev && !ensure_page(lr))
        pq_corrupt("fewer values in column chunk than rows in row group");
    if (lr->leaf->max_rep > 0 && lr->rep[lr->lev_i] != 0)
        pq_corrupt("row does not start at repetition level 0");
    lr->next_row++;
    take_entry(lr, rb);
    if (lr->leaf->max_rep == 0)
        return;
    for (;;)
    {
        if (lr->lev_i >= lr->nlev)
        {
            /* one row's list may run over tens of millions of values */
            CHECK_FOR_INTERRUPTS();
            // Same rule as in consume_continuation: an indexed page ends on a row boundary. The
            // values then still live in the page, so no copy is needed.
            if (lr->indexed)
                return;
            /*
             * The page's values go away with the next decode. Only those
             * taken from this page need a copy: copying the earlier ones
             * again at every page end would cost the square of the pages a
             * list runs over.
             */
            if (!lr->ti->typbyval && copied < rb->n)
            {
                if (lr->row_cxt == nullptr)
                    lr->row_cxt = AllocSetContextCreate(lr->cxt, "parquet list row",
                                                        ALLOCSET_DEFAULT_SIZES);
                MemoryContext old = MemoryContextSwitchTo(lr->row_cxt);

                // Only entries at the full definition level have a value; the placeholder zeros
                // would be null pointers to datumCopy. If page one gave 100 entries and page two
                // 50, the second round copies entries 100 to 149 only.
                for (int i = copied; i < rb->n; i++)
                    if (rb->def[i] == lr->leaf->max_def)
                        rb->val[i] = datumCopy(rb->val[i], false, lr->ti->typlen);
                MemoryContextSwitchTo(old);
            }
            copied = rb->n;
            // The end of the chunk also ends the row, so running out of pages here is no error.
            if (!ensure_page(lr))
                return;
        }
        if (lr->rep[lr->lev_i] == 0)
            return;
        take_entry(lr, rb);
    }
}

/* ---- arrays and nested JSON ---- */

Datum
pq_build_array(PqFileMeta *fm, PqField *f, PqRowBuf *rb, bool *isnull)
{
    PqLeaf     *leaf = &fm->leaves[f->leaf];
    Oid         et = leaf->ti.typid;
    int16       typlen;
    bool        typbyval;
    char        typalign;

    if (rb->n == 0)
        pq_corrupt("empty row");
    get_typlenbyvalalign(et, &typlen, &typbyval, &typalign);
    *isnull = false;
    // An absent list and an empty one both arrive as a single entry below the level of an element.
    // One level short means that the list is there but empty; anything lower means that it or a
    // parent is null, which becomes an SQL null.
    if (rb->n == 1 && rb->def[0] < f->list_def)
    {
        if (rb->def[0] == f->list_def - 1)
            return PointerGetDatum(construct_empty_array(et));
        *isnull = true;
        return (Datum) 0;
    }
    bool       *nulls = (bool *) palloc(sizeof(bool) * rb->n);

    for (int i = 0; i < rb->n; i++)
    {
        // An entry below the element level can only stand alone, as handled above; among several
        // entries it contradicts itself.
        if (rb->def[i] < f->list_def)
            pq_corrupt("bad definition level in list");
        // The list has this element, but the element is null, because its level stops short of the
        // leaf's maximum.
        nulls[i] = rb->def[i] != leaf->max_def;
    }
    int         dims[1] = {rb->n};
    int         lbs[1] = {1};

    return PointerGetDatum(construct_md_array(rb->val, nulls, 1, dims, lbs, et, typlen,
                                              typbyval, typalign));
}

namespace {

// State for walking one row as a tree. For each leaf k of the field, counted from base, st[k] to
// en[k] (exclusive) is the range of entries in rbs[k] that belongs to the element being written;
// the two functions below narrow it per list item and restore it.
struct JsonCtx
{
    PqFileMeta *fm;
    PqRowBuf   *rbs;
    int         base;
    StringInfo  out;
    int        *st;
    int        *en;
};

void        json_value(JsonCtx *c, int e);

bool
is_list_annotated(PqElem *e)
{
    // The two annotations can disagree, and a map marking on either side rules out a list: the
    // newer logical type counts unless the converted type says map, and the other way round.
    return (e->logical == LT_LIST && e->converted != CT_MAP && e->converted != CT_MAP_KEY_VALUE) ||
        (e->converted == CT_LIST && e->logical != LT_MAP);
}

bool
is_map(PqElem *e)
{
    return e->logical == LT_MAP || e->converted == CT_MAP || e->converted == CT_MAP_KEY_VALUE;
}

void
json_repeated(JsonCtx *c, int r, int item, bool as_map)
{
    PqFileMeta *fm = c->fm;
    PqElem     *re = &fm->elems[r];
    // All leaves under the repeated element are contiguous, so k0 to kn covers them. Their ranges
    // are cut in step, because one item of the list has a part in each of these leaves.
    int         k0 = re->first_leaf - c->base;
    int         kn = k0 + re->nleaves;

    check_stack_depth();
    if (c->st[k0] >= c->en[k0])
        pq_corrupt("missing entries for repeated field");
    // The entry stops below the repeated element's own level, so there are no items. The first
    // leaf is enough to tell, as a missing ancestor shows in all leaves beneath it.
    if (c->rbs[k0].def[c->st[k0]] < re->def_level)
    {
        appendStringInfoString(c->out, as_map ? "{}" : "[]");
        return;
    }

    int        *outer = (int *) palloc(sizeof(int) * re->nleaves);

    // The ranges are narrowed to one item at a time, so the ends given by the caller are saved to
    // know where the whole list stops.
    for (int k = k0; k < kn; k++)
        outer[k - k0] = c->en[k];
    appendStringInfoChar(c->out, as_map ? '{' : '[');
    for (bool first = true;; first = false)
    {
        if (!first)
            appendStringInfoChar(c->out, ',');
        for (int k = k0; k < kn; k++)
        {
            int         end = c->st[k];

            if (end >= outer[k - k0])
                pq_corrupt("repeated field entries do not line up");
            end++;
            // An item runs on while the repetition level is deeper than this list's own. At level
            // 1, repetition levels 0 2 1 2 make two items of two entries each, since the 1 starts
            // a new item. The first entry always belongs to the item, whatever its level.
            while (end < outer[k - k0] && c->rbs[k].rep[end] > re->rep_level)
                end++;
            c->en[k] = end;
        }
        if (as_map)
        {
            int         key = re->first_child;
            StringInfoData kb;
            StringInfo  save = c->out;

            initStringInfo(&kb);
            // The key is written to a buffer of its own first, since whether it needs quoting is
            // known only from its text. Nested calls write through c->out, so it has to be put
            // back afterwards.
            c->out = &kb;
            json_value(c, key);
            c->out = save;
            // JSON object keys must be strings. A key that already came out quoted is used as it
            // is; others are wrapped, so the number 42 becomes "42".
            if (kb.len > 0 && kb.data[0] == '"')
                appendBinaryStringInfo(c->out, kb.data, kb.len);
            else
                escape_json_with_len(c->out, kb.data, kb.len);
            appendStringInfoChar(c->out, ':');
            // Elements are stored parent first, so the end of the key's subtree is the index of
            // its next sibling, the map's value. A map that has only a key writes null for each
            // value.
            int         val = fm->elems[key].subtree_end;

            if (re->num_children < 2 || val >= re->subtree_end)
                appendStringInfoString(c->out, "null");
            else if (fm->elems[val].repetition == REP_REPEATED)
                json_repeated(c, val, val, false);
            else
                json_value(c, val);
        }
        else
            json_value(c, item);
        for (int k = k0; k < kn; k++)
        {
            // The next item starts where this one ended, and the end goes back to that of the
            // whole list so that the scan above can look ahead again.
            c->st[k] = c->en[k];
            c->en[k] = outer[k - k0];
        }
        if (c->st[k0] >= outer[0])
        {
            // The first leaf decides when the list is done, and the other leaves must have run out
            // at the same item, or the columns describe lists of different lengths.
            for (int k = k0; k < kn; k++)
                if (c->st[k] != outer[k - k0])
                    pq_corrupt("repeated field entries do not line up");
            break;
        }
    }
    appendStringInfoChar(c->out, as_map ? '}' : ']');
    pfree(outer);
}

void
json_value(JsonCtx *c, int ei)
{
    PqFileMeta *fm = c->fm;
    PqElem     *e = &fm->elems[ei];
    int         k0 = e->first_leaf - c->base;

    check_stack_depth();
    // A group without leaves has no entries to look at, and k0 would point at another element's
    // leaf, so this comes before the first access.
    if (e->nleaves == 0)
    {
        appendStringInfoString(c->out, "null");
        return;
    }
    if (c->st[k0] >= c->en[k0])
        pq_corrupt("missing entries for nested field");
    PqRowBuf   *rb = &c->rbs[k0];
    int         pos = c->st[k0];

    // A level below the element's own means that it or a parent is null. A repeated element is
    // exempt because json_repeated has already checked that the item exists.
    if (e->repetition != REP_REPEATED && rb->def[pos] < e->def_level)
    {
        appendStringInfoString(c->out, "null");
        return;
    }
    if (e->num_children == 0)
    {
        PqLeaf     *l = &fm->leaves[e->leaf];

        if (rb->def[pos] == l->max_def)
            pq_datum_to_json(c->out, l->ti.typid, rb->val[pos]);
        else
            appendStringInfoString(c->out, "null");
        return;
    }
    // The usual layout of lists and maps is a group around a single repeated child. Unwrapping it
    // needs the annotation; without one the group is written as an ordinary object with the child
    // as an array field.
    if (e->num_children == 1 && fm->elems[e->first_child].repetition == REP_REPEATED)
    {
        int         ch = e->first_child;
        PqElem     *ce = &fm->elems[ch];

        if (is_list_annotated(e))
        {
            // If the repeated group has exactly one child, that child is the item, so a list of
            // integers comes out as [1,2] and not as an array of one-field objects. With several
            // children, or none, the repeated element is itself the item.
            int         item = ce->num_children == 1 ? ce->first_child : ch;

            json_repeated(c, ch, item, false);
            return;
        }
        if (is_map(e))
        {
            if (ce->num_children > 0)
                json_repeated(c, ch, ch, true);
            else
                json_repeated(c, ch, ch, false);
            return;
        }
    }
    appendStringInfoChar(c->out, '{');
    int         ch = e->first_child;

    for (int i = 0; i < e->num_children; i++)
    {
        if (i > 0)
            appendStringInfoChar(c->out, ',');
        escape_json(c->out, fm->elems[ch].name);
        appendStringInfoChar(c->out, ':');
        if (fm->elems[ch].repetition == REP_REPEATED)
            json_repeated(c, ch, ch, false);
        else
            json_value(c, ch);
        // subtree_end leads to the next sibling and passes over all nested elements. Siblings own
        // separate leaves, so one child's moves in st and en do not affect the next.
        ch = fm->elems[ch].subtree_end;
    }
    appendStringInfoChar(c->out, '}');
}

} // namespace

Datum
pq_build_json(PqFileMeta *fm, PqField *f, PqRowBuf *rbs, bool *isnull)
{
    PqElem     *e = &fm->elems[f->elem];
    JsonCtx     c;
    StringInfoData out;

    *isnull = false;
    c.fm = fm;
    c.rbs = rbs;
    c.base = f->first_leaf;
    c.st = (int *) palloc0(sizeof(int) * Max(f->nleaves, 1));
    c.en = (int *) palloc(sizeof(int) * Max(f->nleaves, 1));
    for (int k = 0; k < f->nleaves; k++)
        c.en[k] = rbs[k].n;
    // Must come before the first use of rbs, which has no entries for a field without leaves.
    if (f->nleaves == 0)
    {
        *isnull = true;
        return (Datum) 0;
    }
    if (rbs[0].n == 0)
        pq_corrupt("empty row");
    // A missing field as a whole becomes an SQL null, while json_value writes a JSON null for
    // anything missing further down.
    if (e->repetition != REP_REPEATED && rbs[0].def[0] < e->def_level)
    {
        *isnull = true;
        return (Datum) 0;
    }
    initStringInfo(&out);
    c.out = &out;
    if (e->repetition == REP_REPEATED)
        json_repeated(&c, f->elem, f->elem, false);
    else
        json_value(&c, f->elem);
    // The text is parsed by the server's own input function, so the usual jsonb rules apply: if a
    // map repeats a key, the last value stays.
    return DirectFunctionCall1(jsonb_in, CStringGetDatum(out.data));
}

/*
 * JSON has no NaN or infinities, so those go out as the strings the server's
 * own float output would print; a float4 keeps its own shortest form rather
 * than the longer one of its double widening.
 */
void
pq_json_float(StringInfo out, double v, bool single)
{
    if (single)
        norvane::append_float4(out, (float) v, norvane::FloatSpecials::JSON);
    else
        norvane::append_float8(out, v, norvane::FloatSpecials::JSON);
}

// Writes one leaf value as JSON text. Booleans, numbers and jsonb go out bare, and everything else
// as a quoted string. json_repeated looks at that leading quote to decide whether a map key still
// needs quoting.
void
pq_datum_to_json(StringInfo out, Oid typid, Datum d)
{
    switch (typid)
    {
        case BOOLOID:
            appendStringInfoString(out, DatumGetBool(d) ? "true" : "false");
            return;
        case INT2OID:
            appendStringInfo(out, "%d", (int) DatumGetInt16(d));
            return;
        case INT4OID:
            appendStringInfo(out, "%d", DatumGetInt32(d));
            return;
        case INT8OID:
            appendStringInfo(out, "%lld", (long long) DatumGetInt64(d));
            return;
        case TEXTOID:
            escape_json_text(out, DatumGetTextPP(d));
            return;
        case FLOAT4OID:
        case FLOAT8OID:
            pq_json_float(out, typid == FLOAT4OID ? DatumGetFloat4(d) : DatumGetFloat8(d),
                          typid == FLOAT4OID);
            return;
        case DATEOID:
        case TIMEOID:
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
            {
                char        buf[MAXDATELEN + 1];
                // JsonEncodeDateTime gives the ISO 8601 form whatever the session's DateStyle is,
                // so the stored JSON does not depend on settings. It adds no quotes, hence the two
                // around it.
                JsonEncodeDateTime(buf, d, typid, nullptr);
                appendStringInfoChar(out, '"');
                appendStringInfoString(out, buf);
                appendStringInfoChar(out, '"');
                return;
            }
        case NUMERICOID:
            appendStringInfoString(out, DatumGetCString(DirectFunctionCall1(numeric_out, d)));
            return;
        case JSONBOID:
            appendStringInfoString(out, DatumGetCString(DirectFunctionCall1(jsonb_out, d)));
            return;
        default:
            {
                Oid         outf;
                bool        varlena;

                // Types without a JSON form of their own, such as uuid, bytea and interval, use
                // their normal output text. Escaping is needed here, since that text can hold
                // backslashes, as bytea's hex form does.
                getTypeOutputInfo(typid, &outf, &varlena);
                escape_json(out, OidOutputFunctionCall(outf, d));
                return;
            }
    }
}
