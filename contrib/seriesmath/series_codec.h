/*
 * series_codec.h: the encoded-series format (delta-of-delta timestamps, XOR
 * floats) as plain functions over byte buffers.
 *
 * Nothing here touches the server: the SQL layer turns statuses into errors
 * and owns every allocation, so the decoders can be fuzzed on their own. The
 * decoders must never read outside the buffer they were given nor accept a
 * value the encoder could not have produced from a valid series.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace seriesmath {

constexpr uint32_t TSC_MAX_COUNT = 0x7FFFFFF;        /* the server's largest array */
constexpr uint64_t TSC_MAX_VALUE = 1073741823;       /* whole value, length word included */
constexpr size_t TSC_HEADER = 7;
constexpr size_t TSC_VARHDR = 4;

/* The server's valid timestamptz range, in microseconds. */
constexpr int64_t TSC_TS_MIN = -211813488000000000LL;
constexpr int64_t TSC_TS_END = 9223371331200000000LL;

/*
 * Appends bits most significant first into a zero-filled buffer. grow
 * returns a buffer of newcap bytes holding the old contents with the rest
 * zeroed; a writer that would pass the size cap sets too_large and ignores
 * everything after, so the hot loop carries no error path.
 */
struct BitWriter
{
    uint8_t    *buf;
    size_t      cap;
    uint64_t    nbits;
    bool        too_large;
    void       *(*grow)(void *buf, size_t oldcap, size_t newcap);
};

struct BitReader
{
    const uint8_t *buf;
    uint64_t    nbits;
    uint64_t    pos;
};

struct TscHeader
{
    char        id;
    int         version;
    uint32_t    count;
    uint32_t    nnonnull;
    const uint8_t *bitmap;      /* nullptr when every element is present */
    const uint8_t *stream;
    size_t      stream_len;
};

enum class TscStatus
{
    OK,
    CORRUPT,                    /* detail names the defect */
    BAD_VERSION                 /* version carries the value found */
};

struct TscResult
{
    TscStatus   status;
    const char *detail;
    int         version;
};

void        bw_init(BitWriter *w, uint8_t *buf, size_t cap,
                    void *(*grow)(void *, size_t, size_t));
void        bw_put(BitWriter *w, uint64_t value, int nbits);

/* isnull[i] marks a NULL element; isnull may be nullptr (none). */
void        tsc_encode_timestamps(BitWriter *w, const int64_t *vals, const bool *isnull, uint32_t n);
void        tsc_encode_floats(BitWriter *w, const uint64_t *bits, const bool *isnull, uint32_t n);

/* Payload size for assembling (header + bitmap + stream), or 0 when the
 * whole value would pass the cap. */
uint64_t    tsc_payload_size(uint32_t count, bool any_null, uint64_t nbits);
void        tsc_write_payload(uint8_t *out, char id, uint32_t count, const bool *isnull,
                              bool any_null, const BitWriter *w);

TscResult   tsc_parse_header(const uint8_t *data, size_t len, TscHeader *h);

/*
 * vals/bits and isnull hold h.count entries, allocated by the caller. With
 * isnull nullptr only the present values are written, one after another
 * (h.nnonnull entries): the caller takes the NULLs from h.bitmap, so a
 * mostly NULL series needs no memory for the elements it lacks.
 */
TscResult   tsc_decode_timestamps(const TscHeader *h, int64_t *vals, bool *isnull);
TscResult   tsc_decode_floats(const TscHeader *h, uint64_t *bits, bool *isnull);

inline bool
tsc_timestamp_valid(int64_t v)
{
    return v == INT64_MIN || v == INT64_MAX || (v >= TSC_TS_MIN && v < TSC_TS_END);
}

} // namespace seriesmath
