/*
 * series_codec.cpp: bit writer and reader, header parsing, and the two
 * codecs of the encoded-series format.
 *
 * All arithmetic on values is unsigned 64-bit, so sums and differences wrap
 * instead of overflowing and every encoded pattern (the infinities included)
 * comes back exactly. The decoders check every read against the stream's
 * end; they must never trust a count or a width taken from the input.
 */
#include "series_codec.h"

#include <cstring>

namespace seriesmath {

namespace {

TscResult
ok()
{
    return {TscStatus::OK, nullptr, 0};
}

// detail is kept as a pointer and not copied; the callers here pass string literals, which outlive
// the result.
TscResult
corrupt(const char *detail)
{
    return {TscStatus::CORRUPT, detail, 0};
}

// Folds the sign into bit 0 so that small differences of either sign become small unsigned
// numbers: 0, -1, 1, -2 map to 0, 1, 2, 3. The arithmetic shift gives all ones for a negative x,
// which inverts the doubled value.
inline uint64_t
zigzag(uint64_t x)
{
    return (x << 1) ^ (uint64_t) ((int64_t) x >> 63);
}

// Inverse of zigzag: an odd u yields an all-ones mask. For u = 3, 3 >> 1 is 1, and inverting that
// gives -2.
inline uint64_t
unzigzag(uint64_t u)
{
    return (u >> 1) ^ (0 - (u & 1));
}

// Loads through memcpy because p may have any alignment. On a little-endian host the swap makes
// the first byte the most significant, matching the stream's bit order.
inline uint64_t
load_be64(const uint8_t *p)
{
    uint64_t    v;

    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Reads nbits (1 to 64) into the low end of *out. On a short stream it returns false and leaves
// both pos and *out untouched.
inline bool
br_read(BitReader *r, int nbits, uint64_t *out)
{
    // Comparing against the remainder, rather than adding to pos, cannot wrap as long as pos stays
    // at or below nbits.
    if (r->nbits - r->pos < (uint64_t) nbits)
        return false;
    uint64_t    pos = r->pos;
    int         off = (int) (pos & 7);

    /* fast path: the bits lie in the 8 bytes from pos's byte, all inside the stream */
    if (nbits + off <= 64 && (pos >> 3) + 8 <= (r->nbits >> 3))
    {
        // The left shift drops the off bits already consumed; the right shift below then discards
        // the bits that belong to later reads.
        uint64_t    word = load_be64(r->buf + (pos >> 3)) << off;

        *out = nbits == 64 ? word : word >> (64 - nbits);
        r->pos = pos + nbits;
        return true;
    }
    uint64_t    v = 0;
    int         left = nbits;

    // Byte-wise path for reads near the stream's end or spanning nine bytes. A 64-bit read at bit
    // offset 5 takes 3 bits, then seven whole bytes, then 5 bits.
    while (left > 0)
    {
        off = (int) (pos & 7);
        int         room = 8 - off;
        int         take = left < room ? left : room;
        unsigned    byte = r->buf[pos >> 3];
        unsigned    bits = (byte >> (room - take)) & ((1u << take) - 1);

        v = (v << take) | bits;
        pos += take;
        left -= take;
    }
    r->pos = pos;
    *out = v;
    return true;
}

inline bool
br_bit(BitReader *r, unsigned *bit)
{
    if (r->pos >= r->nbits)
        return false;
    *bit = (r->buf[r->pos >> 3] >> (7 - (r->pos & 7))) & 1;
    r->pos++;
    return true;
}

/* At most 7 zero bits may follow the last value: the encoder's padding. */
TscResult
check_tail(const BitReader *r)
{
    uint64_t    left = r->nbits - r->pos;

    // The writer rounds its bits up to whole bytes, so 9 bits occupy 16 and leave 7; a remainder
    // of 8 or more means surplus bytes.
    if (left > 7)
        return corrupt("trailing data after the last value");
    for (uint64_t p = r->pos; p < r->nbits; p++)
        if ((r->buf[p >> 3] >> (7 - (p & 7))) & 1)
            return corrupt("non-zero padding bits");
    return ok();
}

// Bitmap bits run from the least significant end, unlike the bit stream, and a set bit means
// present.
inline bool
is_null(const TscHeader *h, uint32_t i)
{
    return h->bitmap != nullptr && ((h->bitmap[i >> 3] >> (i & 7)) & 1) == 0;
}

} // namespace

// buf must already be zeroed, since bw_put ORs into it. Growth can replace the buffer, so
// afterwards the caller must use w->buf and not its own pointer.
void
bw_init(BitWriter *w, uint8_t *buf, size_t cap, void *(*grow)(void *, size_t, size_t))
{
    w->buf = buf;
    w->cap = cap;
    w->nbits = 0;
    w->too_large = false;
    w->grow = grow;
}

void
bw_put(BitWriter *w, uint64_t value, int nbits)
{
    if (w->too_large)
        return;
    // Bytes needed after this write, rounded up: 13 bits held plus 9 new ones need 3 bytes.
    uint64_t    need = (w->nbits + (uint64_t) nbits + 7) / 8;

    if (need > w->cap)
    {
        // An empty buffer starts from 16, because doubling zero would never reach need.
        uint64_t    ncap = w->cap ? w->cap : 16;

        while (ncap < need && ncap < TSC_MAX_VALUE)
            ncap *= 2;
        if (ncap > TSC_MAX_VALUE)
            ncap = TSC_MAX_VALUE;
        if (ncap < need)
        {
            // nbits stays at the last successful write, so too_large has to be tested before nbits
            // is used as a size.
            w->too_large = true;
            return;
        }
        w->buf = (uint8_t *) w->grow(w->buf, w->cap, (size_t) ncap);
        w->cap = (size_t) ncap;
    }
    // Stray high bits would be ORed over bits written earlier. A width of 64 skips the mask
    // because shifting by 64 is undefined.
    if (nbits < 64)
        value &= (UINT64_C(1) << nbits) - 1;

    uint64_t    pos = w->nbits;
    int         off = (int) (pos & 7);

    /* fast path: OR the bits into the 8 bytes from pos's byte (zero beyond nbits) */
    if (nbits + off <= 64 && (pos >> 3) + 8 <= w->cap)
    {
        uint8_t    *p = w->buf + (pos >> 3);
        // Places the value right after the off bits in use: 9 bits at offset 3 shift left by 52.
        // The OR keeps the earlier bits of the first byte.
        uint64_t    word = load_be64(p) | (value << (64 - off - nbits));

        word = __builtin_bswap64(word);
        memcpy(p, &word, 8);
        w->nbits = pos + nbits;
        return;
    }
    int         left = nbits;

    // Takes the value from its top end: 9 bits at offset 6 put 2 bits in the first byte and 7 at
    // the top of the next.
    while (left > 0)
    {
        off = (int) (pos & 7);
        int         room = 8 - off;
        int         take = left < room ? left : room;
        unsigned    bits = (unsigned) (value >> (left - take)) & ((1u << take) - 1);

        w->buf[pos >> 3] |= (uint8_t) (bits << (room - take));
        pos += take;
        left -= take;
    }
    w->nbits = pos;
}

// The first present value is stored raw, and each later one as the change in its delta. NULLs
// write no bits, so deltas run between present neighbours. For 100, 160, 220, 281 the changes are
// 60, 0 and 1, costing 64 + 9 + 1 + 9 = 83 bits.
void
tsc_encode_timestamps(BitWriter *w, const int64_t *vals, const bool *isnull, uint32_t n)
{
    bool        first = true;
    uint64_t    prev = 0;
    uint64_t    prevdelta = 0;

    for (uint32_t i = 0; i < n; i++)
    {
        if (isnull && isnull[i])
            continue;
        uint64_t    v = (uint64_t) vals[i];

        if (first)
        {
            bw_put(w, v, 64);
            first = false;
            prev = v;
            continue;
        }
        uint64_t    delta = v - prev;
        uint64_t    dod = delta - prevdelta;

        if (dod == 0)
            bw_put(w, 0, 1);
        else
        {
            // Zero has its own one-bit code, so zigzag gives at least 1 here; subtracting 1 lets
            // the 7-bit bucket cover -64 to 64. The decoder adds it back.
            uint64_t    z = zigzag(dod) - 1;

            if (z <= 127)
                bw_put(w, (UINT64_C(0x2) << 7) | z, 9);
            else if (z <= 16383)
                bw_put(w, (UINT64_C(0x6) << 14) | z, 17);
            else if (z <= 1048575)
                bw_put(w, (UINT64_C(0xE) << 20) | z, 24);
            else if (z <= UINT64_C(4294967295))
                bw_put(w, (UINT64_C(0x1E) << 32) | z, 37);
            else
            {
                // Prefix and value total 69 bits, more than one bw_put can carry.
                bw_put(w, 0x1F, 5);
                bw_put(w, z, 64);
            }
        }
        prevdelta = delta;
        prev = v;
    }
}

// Stores the XOR with the previous present value: 0 for equal, 10 for bits inside the current
// window, 11 for a new window. Going from 1.0 to 2.0 gives 0x7FF0000000000000, with 1 leading and
// 52 trailing zeros, so 13 + 11 bits; going back to 1.0 reuses the window for 2 + 11.
void
tsc_encode_floats(BitWriter *w, const uint64_t *bits, const bool *isnull, uint32_t n)
{
    bool        first = true;
    bool        window = false;
    int         wlead = 0;
    int         wtrail = 0;
    uint64_t    prev = 0;

    for (uint32_t i = 0; i < n; i++)
    {
        if (isnull && isnull[i])
            continue;
        uint64_t    cur = bits[i];

        if (first)
        {
            bw_put(w, cur, 64);
            first = false;
            prev = cur;
            continue;
        }
        uint64_t    x = prev ^ cur;

        prev = cur;
        if (x == 0)
        {
            bw_put(w, 0, 1);
            continue;
        }
        // Both builtins are undefined for zero, so the equal case must be handled before this
        // point.
        int         lead = __builtin_clzll(x);
        int         trail = __builtin_ctzll(x);

        // The count has to fit a 5-bit field. Zeros beyond 31 are stored as part of the value: 40
        // leading and no trailing zeros give m = 33, not 24.
        if (lead > 31)
            lead = 31;
        if (window && lead >= wlead && trail >= wtrail)
        {
            bw_put(w, 0x2, 2);
            bw_put(w, x >> wtrail, 64 - wlead - wtrail);
        }
        else
        {
            int         m = 64 - lead - trail;

            // Two control bits, 5 for lead and 6 for the length. m runs from 1 to 64, so m - 1 is
            // what fits in 6 bits.
            bw_put(w, ((uint64_t) 0x3 << 11) | ((uint64_t) lead << 6) | (uint64_t) (m - 1), 13);
            bw_put(w, x >> trail, m);
            window = true;
            wlead = lead;
            wtrail = trail;
        }
    }
}

// The cap is tested with the length word, but the result excludes it. Ten values with a NULL and
// 83 stream bits give 7 + 2 + 11 = 20. Zero is free to signal failure because the header alone
// takes 7 bytes.
uint64_t
tsc_payload_size(uint32_t count, bool any_null, uint64_t nbits)
{
    uint64_t    bitmap = any_null ? ((uint64_t) count + 7) / 8 : 0;
    uint64_t    total = TSC_VARHDR + TSC_HEADER + bitmap + (nbits + 7) / 8;

    if (total > TSC_MAX_VALUE)
        return 0;
    return total - TSC_VARHDR;
}

// out must have room for the size tsc_payload_size returned for the same arguments. The count is
// stored least significant byte first, and isnull is read only when any_null is set.
void
tsc_write_payload(uint8_t *out, char id, uint32_t count, const bool *isnull, bool any_null,
                  const BitWriter *w)
{
    out[0] = (uint8_t) id;
    out[1] = 1;
    out[2] = any_null ? 1 : 0;
    out[3] = (uint8_t) count;
    out[4] = (uint8_t) (count >> 8);
    out[5] = (uint8_t) (count >> 16);
    out[6] = (uint8_t) (count >> 24);
    uint8_t    *p = out + TSC_HEADER;

    if (any_null)
    {
        size_t      nb = ((size_t) count + 7) / 8;

        memset(p, 0, nb);
        for (uint32_t i = 0; i < count; i++)
            if (!isnull[i])
                p[i >> 3] |= (uint8_t) (1u << (i & 7));
        p += nb;
    }
    // The rounded-up last byte carries zero padding because the writer's buffer began zeroed;
    // check_tail relies on this.
    size_t      sbytes = (size_t) ((w->nbits + 7) / 8);

    if (sbytes)
        memcpy(p, w->buf, sbytes);
}

// Checks the fixed fields, then the bitmap, then the stream length. h->bitmap and h->stream point
// into data, which must outlive h; after a failure h may be only partly filled.
TscResult
tsc_parse_header(const uint8_t *data, size_t len, TscHeader *h)
{
    memset(h, 0, sizeof(*h));
    if (len < TSC_HEADER)
        return corrupt("input is shorter than the header");
    if (data[0] != 'T' && data[0] != 'F')
        return corrupt("unknown codec id");
    h->id = (char) data[0];
    h->version = data[1];
    if (data[1] != 1)
        return {TscStatus::BAD_VERSION, nullptr, data[1]};
    if (data[2] > 1)
        return corrupt("unknown flag bits");
    uint32_t    count = (uint32_t) data[3] | ((uint32_t) data[4] << 8) |
        ((uint32_t) data[5] << 16) | ((uint32_t) data[6] << 24);

    if (count > TSC_MAX_COUNT)
        return corrupt("element count too large");
    h->count = count;
    h->nnonnull = count;
    size_t      off = TSC_HEADER;

    if (data[2] & 1)
    {
        if (count == 0)
            return corrupt("null bitmap present for an empty series");
        size_t      nb = ((size_t) count + 7) / 8;

        // len is at least TSC_HEADER by now, so the subtraction cannot wrap.
        if (len - off < nb)
            return corrupt("null bitmap is truncated");
        const uint8_t *bm = data + off;

        // With count 10, the last byte may use only its two low bits. Stray bits above them would
        // also inflate the popcount below and thus nnonnull.
        if (count % 8 != 0 && (bm[nb - 1] >> (count % 8)) != 0)
            return corrupt("non-zero unused bits in null bitmap");
        uint32_t    present = 0;

        for (size_t i = 0; i < nb; i++)
            present += (uint32_t) __builtin_popcount(bm[i]);
        h->bitmap = bm;
        h->nnonnull = present;
        off += nb;
    }
    h->stream = data + off;
    h->stream_len = len - off;
    if (h->nnonnull > 0)
    {
        // The first value takes 64 bits and later ones at least 1, so 9 present values need 72
        // bits. This ties the count to the input's size before a caller allocates for it.
        if ((uint64_t) h->stream_len * 8 < 64 + (uint64_t) (h->nnonnull - 1))
            return corrupt("bit stream too short for the element count");
    }
    else if (h->stream_len > 0)
        return corrupt("trailing data after the last value");
    return ok();
}

// Mirrors tsc_encode_timestamps on a header accepted by tsc_parse_header. Values are written as
// they are decoded, so after an error the output holds a partial series to be discarded.
TscResult
tsc_decode_timestamps(const TscHeader *h, int64_t *vals, bool *isnull)
{
    BitReader   r = {h->stream, (uint64_t) h->stream_len * 8, 0};
    bool        first = true;
    uint64_t    v = 0;
    uint64_t    prevdelta = 0;

    uint32_t    present = 0;

    for (uint32_t i = 0; i < h->count; i++)
    {
        if (is_null(h, i))
        {
            if (isnull)
            {
                isnull[i] = true;
                vals[i] = 0;
            }
            continue;
        }
        if (isnull)
            isnull[i] = false;
        if (first)
        {
            if (!br_read(&r, 64, &v))
                return corrupt("bit stream ends prematurely");
            first = false;
        }
        else
        {
            unsigned    bit;

            if (!br_bit(&r, &bit))
                return corrupt("bit stream ends prematurely");
            if (bit)
            {
                static constexpr int widths[] = {7, 14, 20, 32, 64};
                // Counts the ones after the first control bit, which indexes widths: 110 gives
                // bucket 1 and 14 bits. The loop stops at 4 because 11111 has no closing zero.
                int         bucket = 0;

                /* up to four more control bits: 10, 110, 1110, 11110, 11111 */
                for (; bucket < 4; bucket++)
                {
                    if (!br_bit(&r, &bit))
                        return corrupt("bit stream ends prematurely");
                    if (!bit)
                        break;
                }
                uint64_t    u;

                if (!br_read(&r, widths[bucket], &u))
                    return corrupt("bit stream ends prematurely");
                // Undoes the encoder's offset: u = 119 becomes 120, which unzigzags to 60.
                prevdelta += unzigzag(u + 1);
            }
            // Runs for a 0 control bit too, which means the previous delta repeats.
            v += prevdelta;
        }
        // Wrapping sums can produce any 64-bit pattern, so each present value is checked, the raw
        // first one included.
        if (!tsc_timestamp_valid((int64_t) v))
            return corrupt("decoded timestamp out of range");
        vals[isnull ? i : present++] = (int64_t) v;
    }
    return check_tail(&r);
}

// Mirrors tsc_encode_floats, keeping the running pattern in v and the last window in wlead and
// wtrail. No range check is needed, since any 64-bit pattern is a valid float8.
TscResult
tsc_decode_floats(const TscHeader *h, uint64_t *bits, bool *isnull)
{
    BitReader   r = {h->stream, (uint64_t) h->stream_len * 8, 0};
    bool        first = true;
    bool        window = false;
    int         wlead = 0;
    int         wtrail = 0;
    uint64_t    v = 0;

    uint32_t    present = 0;

    for (uint32_t i = 0; i < h->count; i++)
    {
        if (is_null(h, i))
        {
            if (isnull)
            {
                isnull[i] = true;
                bits[i] = 0;
            }
            continue;
        }
        if (isnull)
            isnull[i] = false;
        if (first)
        {
            if (!br_read(&r, 64, &v))
                return corrupt("bit stream ends prematurely");
            first = false;
        }
        else
        {
            unsigned    bit;

            if (!br_bit(&r, &bit))
                return corrupt("bit stream ends prematurely");
            if (bit)
            {
                if (!br_bit(&r, &bit))
                    return corrupt("bit stream ends prematurely");
                uint64_t    x;

                if (bit)
                {
                    uint64_t    lead,
                                mm1;

                    if (!br_read(&r, 5, &lead) || !br_read(&r, 6, &mm1))
                        return corrupt("bit stream ends prematurely");
                    int         m = (int) mm1 + 1;

                    // A lead of 31 with m = 40 would make trail -7, and a shift by a negative
                    // amount is undefined.
                    if ((int) lead + m > 64)
                        return corrupt("invalid leading-zero/length combination");
                    int         trail = 64 - (int) lead - m;

                    if (!br_read(&r, m, &x))
                        return corrupt("bit stream ends prematurely");
                    v ^= x << trail;
                    window = true;
                    wlead = (int) lead;
                    wtrail = trail;
                }
                else
                {
                    // The encoder emits 10 only after an 11 has set the window; without this test
                    // the zero defaults would pass as a 64-bit window.
                    if (!window)
                        return corrupt("window reuse before any window was defined");
                    if (!br_read(&r, 64 - wlead - wtrail, &x))
                        return corrupt("bit stream ends prematurely");
                    v ^= x << wtrail;
                }
            }
        }
        // After a 0 control bit v is unchanged, so the previous value is written again.
        bits[isnull ? i : present++] = v;
    }
    return check_tail(&r);
}

} // namespace seriesmath
