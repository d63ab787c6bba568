/*
 * pq_common.cpp: the Thrift compact protocol reader and writer, and the raw
 * Snappy block codec, as Parquet metadata and pages use them.
 *
 * The reader is fed bytes straight from files that may be hostile: every
 * length and count is checked against what is left before it is used, and
 * nothing here allocates more than the input could justify.
 */
#include "norvane/parquet/pq_common.h"

extern "C" {
#include "common/string.h"
}

// Reads and writes Thrift compact data and packs and unpacks raw Snappy blocks. The tr_ functions
// move one cursor, pos, through a byte buffer and end in tr_corrupt when the input cannot be
// decoded. The tw_ functions append to a caller's StringInfo and keep the last field id of each
// open struct, so begin and end calls must pair up and ids must be written in the same struct they
// are counted in. The Snappy decoder reports bad input by returning false, while the encoder
// appends a length preamble followed by literals and copies.
void
tr_corrupt(void)
{
    pq_raise(PQ_ERR_CORRUPT, nullptr, "corrupt Parquet metadata (Thrift decoding failed)");
}

// Relies on pos never passing len: the result is unsigned, so a cursor beyond the end would turn
// into a huge count and defeat the checks made against it.
static inline size_t
tr_left(const ThriftReader *r)
{
    return r->len - r->pos;
}

static inline uint8
tr_u8(ThriftReader *r)
{
    if (r->pos >= r->len)
        tr_corrupt();
    return r->data[r->pos++];
}

int8
tr_byte(ThriftReader *r)
{
    return (int8) tr_u8(r);
}

// Reads one field header, or returns false at the stop byte 0. The high four bits hold the step
// from the previous id and the low four the type: 0x15 after id 0 gives id 1, type 5. A step of 0
// means that the full id follows as a zigzag varint. The caller starts last_fid at 0 for each
// struct and must consume the value before the next call.
bool
tr_field(ThriftReader *r, int *last_fid, int *fid, int *ftype)
{
    uint8       b = tr_u8(r);

    if (b == 0)
        return false;
    *ftype = b & 0x0F;
    int         delta = b >> 4;

    if (delta != 0)
        *fid = *last_fid + delta;
    else
        *fid = (int) (int16) tr_zigzag(r);
    *last_fid = *fid;
    return true;
}

void
tr_list_header(ThriftReader *r, int *elemtype, int *count)
{
    uint8       b = tr_u8(r);
    uint64      n = b >> 4;

    *elemtype = b & 0x0F;
    // Counts up to 14 fit in the high bits; 15 marks that the real count follows as a varint.
    if (n == 15)
        n = tr_varint(r);
    /* each element takes at least a byte (booleans and empty structs too) */
    if (n > (uint64) tr_left(r) + 1)
        tr_corrupt();
    *count = (int) n;
}

// Returns a palloc'd copy with a terminating zero added, so it outlives the input buffer. The
// bytes may themselves contain zeros, hence the separate length; len may be null when the caller
// does not want it.
char *
tr_binary(ThriftReader *r, int *len)
{
    uint64      n = tr_varint(r);

    // Checked before palloc, so a forged length cannot cause a large allocation, and n + 1 still
    // fits in an int.
    if (n > tr_left(r) || n > (uint64) PG_INT32_MAX - 1)
        tr_corrupt();
    char       *s = (char *) palloc(n + 1);

    memcpy(s, r->data + r->pos, n);
    s[n] = '\0';
    r->pos += n;
    if (len)
        *len = (int) n;
    return s;
}

// A boolean field carries its value in the type of its header, so no byte is read for it. A field
// of another type is skipped, which leaves the cursor on the next header, and counts as false.
bool
tr_bool(ThriftReader *r, int ftype)
{
    if (ftype == TT_BOOL_TRUE)
        return true;
    if (ftype != TT_BOOL_FALSE)
        tr_skip(r, ftype, 0);
    return false;
}

// Inside a list, set or map a boolean takes a byte of its own, unlike a boolean field, which is
// why elements do not go straight to tr_skip.
static void
tr_skip_elem(ThriftReader *r, int etype, int depth)
{
    if (etype == TT_BOOL_TRUE || etype == TT_BOOL_FALSE)
        (void) tr_u8(r);
    else
        tr_skip(r, etype, depth);
}

// Steps over one value of the given type without storing it, which lets readers pass fields they
// do not know. Containers recurse with depth + 1, and the limit keeps nested input from exhausting
// the stack: depth 64 is still accepted, 65 is not.
void
tr_skip(ThriftReader *r, int ftype, int depth)
{
    if (depth > 64)
        tr_corrupt();
    switch (ftype)
    {
        case TT_BOOL_TRUE:
        case TT_BOOL_FALSE:
            break;
        case TT_BYTE:
            (void) tr_u8(r);
            break;
        case TT_I16:
        case TT_I32:
        case TT_I64:
            (void) tr_varint(r);
            break;
        case TT_DOUBLE:
            if (tr_left(r) < 8)
                tr_corrupt();
            r->pos += 8;
            break;
        case TT_BINARY:
            {
                uint64      n = tr_varint(r);

                // Comparing n with what is left, rather than adding it to pos first, avoids an
                // overflow with a huge n.
                if (n > tr_left(r))
                    tr_corrupt();
                r->pos += n;
                break;
            }
        case TT_LIST:
        case TT_SET:
            {
                int         et,
                            count;

                tr_list_header(r, &et, &count);
                for (int i = 0; i < count; i++)
                    tr_skip_elem(r, et, depth + 1);
                break;
            }
        case TT_MAP:
            {
                uint64      n = tr_varint(r);

                // An empty map is the single byte 0; the byte with the key and value types is
                // present only when there are entries.
                if (n == 0)
                    break;
                if (tr_left(r) < 1 || n > r->len)
                    tr_corrupt();
                uint8       kv = tr_u8(r);

                for (uint64 i = 0; i < n; i++)
                {
                    // The key type sits in the high four bits and the value type in the low four;
                    // entries alternate key, value.
                    tr_skip_elem(r, kv >> 4, depth + 1);
                    tr_skip_elem(r, kv & 0x0F, depth + 1);
                }
                break;
            }
        case TT_STRUCT:
            {
                // Ids restart from 0 in each struct, so the nested one needs its own counter.
                int         last = 0,
                            fid,
                            ft;

                while (tr_field(r, &last, &fid, &ft))
                    tr_skip(r, ft, depth + 1);
                break;
            }
        // The size of an unknown type cannot be told, so there is no way to find the next value.
        default:
            tr_corrupt();
    }
}

/* ---- writer ---- */

static void
tw_varint(ThriftWriter *w, uint64 v)
{
    // Ten groups of seven bits cover all 64 bits of v.
    char        tmp[10];
    int         n = 0;

    while (v >= 0x80)
    {
        tmp[n++] = (char) ((v & 0x7F) | 0x80);
        v >>= 7;
    }
    tmp[n++] = (char) v;
    appendBinaryStringInfo(w->buf, tmp, n);
}

// Maps small negative numbers to small varints: 0, -1, 1, -2 become 0, 1, 2, 3. The shift is done
// on the unsigned value, and v >> 63 is all ones for a negative v, which flips the bits.
static void
tw_zigzag(ThriftWriter *w, int64 v)
{
    tw_varint(w, ((uint64) v << 1) ^ (uint64) (v >> 63));
}

// Writes the short one-byte header when the id is 1 to 15 above the last one in this struct, else
// the type byte followed by the full id. From id 0, id 3 of type 5 gives 0x35; id 16 gives 0x05
// 0x20. Ids written in rising order therefore take the least space.
static void
tw_field_header(ThriftWriter *w, int fid, int ftype)
{
    int         delta = fid - w->last_fid[w->depth];

    if (delta >= 1 && delta <= 15)
        appendStringInfoChar(w->buf, (char) ((delta << 4) | ftype));
    else
    {
        appendStringInfoChar(w->buf, (char) ftype);
        tw_zigzag(w, fid);
    }
    w->last_fid[w->depth] = (int16) fid;
}

// Opens a level whose ids count from 0 again. The limit is tested before the level is stored, so
// last_fid is not indexed past its end.
static void
tw_push(ThriftWriter *w)
{
    int         d = w->depth + 1;

    if (d >= TW_MAX_DEPTH)
        pq_raise(PQ_ERR_INTERNAL, nullptr, "Thrift structure nesting too deep");
    w->depth = d;
    w->last_fid[d] = 0;
}

// Level 0 is the outermost struct, which has no begin call but still needs a closing
// tw_struct_end. Output is appended to whatever buf already holds.
void
tw_init(ThriftWriter *w, StringInfo buf)
{
    w->buf = buf;
    w->depth = 0;
    w->last_fid[0] = 0;
}

void
tw_field_i32(ThriftWriter *w, int fid, int32 v)
{
    tw_field_header(w, fid, TT_I32);
    tw_zigzag(w, v);
}

void
tw_field_i64(ThriftWriter *w, int fid, int64 v)
{
    tw_field_header(w, fid, TT_I64);
    tw_zigzag(w, v);
}

// The value is the type in the header; nothing follows it.
void
tw_field_bool(ThriftWriter *w, int fid, bool v)
{
    tw_field_header(w, fid, v ? TT_BOOL_TRUE : TT_BOOL_FALSE);
}

void
tw_field_byte(ThriftWriter *w, int fid, int8 v)
{
    tw_field_header(w, fid, TT_BYTE);
    appendStringInfoChar(w->buf, (char) v);
}

void
tw_field_binary(ThriftWriter *w, int fid, const char *data, int len)
{
    tw_field_header(w, fid, TT_BINARY);
    tw_varint(w, (uint64) len);
    appendBinaryStringInfo(w->buf, data, len);
}

void
tw_field_struct_begin(ThriftWriter *w, int fid)
{
    tw_field_header(w, fid, TT_STRUCT);
    tw_push(w);
}

// Writes only the header. Exactly count elements of elemtype must follow through the tw_list_
// functions, as no end mark closes a list.
void
tw_field_list_begin(ThriftWriter *w, int fid, int elemtype, int count)
{
    tw_field_header(w, fid, TT_LIST);
    if (count <= 14)
        appendStringInfoChar(w->buf, (char) ((count << 4) | elemtype));
    else
    {
        appendStringInfoChar(w->buf, (char) (0xF0 | elemtype));
        tw_varint(w, (uint64) count);
    }
}

// Struct elements have no header of their own, since the list has already named their type; only
// the id counter is opened. Each element still ends with tw_struct_end.
void
tw_list_struct_begin(ThriftWriter *w)
{
    tw_push(w);
}

void
tw_list_i32(ThriftWriter *w, int32 v)
{
    tw_zigzag(w, v);
}

void
tw_list_i64(ThriftWriter *w, int64 v)
{
    tw_zigzag(w, v);
}

void
tw_list_bool(ThriftWriter *w, bool v)
{
    appendStringInfoChar(w->buf, v ? 1 : 2);
}

void
tw_list_binary(ThriftWriter *w, const char *data, int len)
{
    tw_varint(w, (uint64) len);
    appendBinaryStringInfo(w->buf, data, len);
}

// Writes the stop byte and returns to the enclosing struct, whose last id is still in place.
// Closing the outermost struct leaves the depth at 0.
void
tw_struct_end(ThriftWriter *w)
{
    appendStringInfoChar(w->buf, 0);
    if (w->depth > 0)
        w->depth--;
}

/* ---- Snappy (raw block format, no framing) ---- */

static bool
snappy_varint32(const uint8 *src, size_t src_len, size_t *pos, uint32 *result)
{
    uint32      v = 0;

    for (int shift = 0; shift <= 28; shift += 7)
    {
        if (*pos >= src_len)
            return false;
        uint8       b = src[(*pos)++];

        v |= (uint32) (b & 0x7F) << shift;
        if ((b & 0x80) == 0)
        {
            *result = v;
            return true;
        }
    }
    return false;
}

bool
snappy_uncompressed_length(const uint8 *src, size_t src_len, uint32 *result)
{
    size_t      pos = 0;

    return snappy_varint32(src, src_len, &pos, result);
}

// Unpacks one block into exactly dst_len bytes; the preamble must state that same length. Each
// literal and copy is checked against the rest of the input and output before it is made. On
// false, dst may already be partly written.
bool
snappy_decompress(const uint8 *src, size_t src_len, uint8 *dst, size_t dst_len)
{
    size_t      ip = 0,
                op = 0;
    uint32      ulen;

    if (src_len == 0)
        return false;
    if (!snappy_varint32(src, src_len, &ip, &ulen) || ulen != dst_len)
        return false;
    while (ip < src_len)
    {
        uint8       tag = src[ip++];
        size_t      len,
                    off;

        switch (tag & 3)
        {
            case 0:
                {
                    len = (tag >> 2) + 1;
                    // Values 60 to 63 say that the length minus one follows in 1 to 4 bytes, low
                    // byte first: 0xF0 0x4F is a literal of 80 bytes.
                    if ((tag >> 2) >= 60)
                    {
                        int         k = (tag >> 2) - 59;

                        if (src_len - ip < (size_t) k)
                            return false;
                        size_t      l = 0;

                        for (int i = 0; i < k; i++)
                            l |= (size_t) src[ip + i] << (8 * i);
                        ip += k;
                        len = l + 1;
                    }
                    if (len > src_len - ip || len > dst_len - op)
                        return false;
                    if (len <= 16 && src_len - ip >= 16 && dst_len - op >= 16)
                    {
                        /* a short literal as one fixed-size copy; the excess is overwritten */
                        memcpy(dst + op, src + ip, 16);
                    }
                    else
                        memcpy(dst + op, src + ip, len);
                    ip += len;
                    op += len;
                    continue;
                }
            case 1:
                if (src_len - ip < 1)
                    return false;
                // The short form: length 4 to 11, with the top three bits of the tag above one
                // offset byte. 0x19 0x01 copies 10 bytes from offset 1.
                len = ((tag >> 2) & 7) + 4;
                off = ((size_t) (tag >> 5) << 8) | src[ip];
                ip += 1;
                break;
            case 2:
                if (src_len - ip < 2)
                    return false;
                len = (tag >> 2) + 1;
                off = src[ip] | ((size_t) src[ip + 1] << 8);
                ip += 2;
                break;
            default:
                if (src_len - ip < 4)
                    return false;
                len = (tag >> 2) + 1;
                off = src[ip] | ((size_t) src[ip + 1] << 8) |
                    ((size_t) src[ip + 2] << 16) | ((size_t) src[ip + 3] << 24);
                ip += 4;
                break;
        }
        // The source must lie in output already produced; an offset of 0 would read bytes not yet
        // written.
        if (off == 0 || off > op || len > dst_len - op)
            return false;
        if (off >= 8 && len <= 16 && dst_len - op >= 16)
        {
            /* the usual short copy: two fixed moves, as below */
            memcpy(dst + op, dst + op - off, 8);
            memcpy(dst + op + 8, dst + op - off + 8, 8);
        }
        else if (dst_len - op >= ((len + 7) & ~(size_t) 7) + 8)
        {
            /*
             * Eight bytes at a time: with the source at least eight bytes
             * behind, each piece was written before it is read, so an
             * overlapping copy still repeats the pattern; the bytes past
             * len are overwritten by what follows. A shorter pattern is
             * the same bytes at a multiple of its offset: the first bytes
             * go one by one until that multiple (at least eight) can serve.
             */
            size_t      step = off >= 8 ? off : off * ((8 + off - 1) / off);
            size_t      i = 0;

            for (; i < len && i < step - off; i++)
                dst[op + i] = dst[op - off + i];
            for (; i < len; i += 8)
                memcpy(dst + op + i, dst + op + i - step, 8);
        }
        else
        {
            /* byte by byte: an overlapping copy repeats the pattern */
            for (size_t i = 0; i < len; i++)
                dst[op + i] = dst[op - off + i];
        }
        op += len;
    }
    // Overruns were refused above; this catches a stream that ends too soon.
    return op == dst_len;
}

static inline uint32
snappy_load32(const uint8 *p)
{
    return (uint32) p[0] | ((uint32) p[1] << 8) | ((uint32) p[2] << 16) | ((uint32) p[3] << 24);
}

static void
snappy_emit_literal(StringInfo dst, const uint8 *p, size_t n)
{
    if (n == 0)
        return;
    size_t      m = n - 1;

    if (m < 60)
        appendStringInfoChar(dst, (char) (m << 2));
    else
    {
        // The number of bytes needed for m. A literal of 100 bytes has m = 99 and is written as
        // 0xF0 0x63.
        int         k = m < (1u << 8) ? 1 : m < (1u << 16) ? 2 : m < (1u << 24) ? 3 : 4;

        appendStringInfoChar(dst, (char) ((59 + k) << 2));
        for (int i = 0; i < k; i++)
            appendStringInfoChar(dst, (char) ((m >> (8 * i)) & 0xFF));
    }
    appendBinaryStringInfo(dst, (const char *) p, (int) n);
}

// One copy with a two-byte offset. The length must be 1 to 64 and the offset below 65536, or bits
// are lost.
static void
snappy_emit_copy2(StringInfo dst, size_t off, size_t len)
{
    char        b[3];

    b[0] = (char) (((len - 1) << 2) | 2);
    b[1] = (char) (off & 0xFF);
    b[2] = (char) ((off >> 8) & 0xFF);
    appendBinaryStringInfo(dst, b, 3);
}

// Splits a long match into pieces at the same offset, which stays right because the output
// advances with each piece. Stopping at 67, and taking 60 from 65 to 67, keeps the last piece of a
// match at four bytes or more: 199 becomes 64, 64, 64, 7.
static void
snappy_emit_copy(StringInfo dst, size_t off, size_t len)
{
    while (len > 67)
    {
        snappy_emit_copy2(dst, off, 64);
        len -= 64;
    }
    if (len > 64)
    {
        snappy_emit_copy2(dst, off, 60);
        len -= 60;
    }
    snappy_emit_copy2(dst, off, len);
}

// Greedy matching: a table maps the hash of four bytes to the last position where they were looked
// up. Bytes from lit up to i are pending and go out as a literal before each copy. Appends to dst
// without clearing it.
void
snappy_compress(const uint8 *src, size_t src_len, StringInfo dst)
{
    const int   table_size = 1 << 14;

    if ((uint64) src_len >= ((uint64) 1 << 32))
        pq_raise(PQ_ERR_INTERNAL, nullptr, "snappy input too large");

    {
        uint64      v = src_len;

        while (v >= 0x80)
        {
            appendStringInfoChar(dst, (char) ((v & 0x7F) | 0x80));
            v >>= 7;
        }
        appendStringInfoChar(dst, (char) v);
    }
    if (src_len == 0)
        return;

    int32      *table = (int32 *) palloc(sizeof(int32) * table_size);

    // Blocks of 64 KiB are matched on their own, so each offset fits the two bytes that
    // snappy_emit_copy2 writes. Resetting the table for each block keeps positions of the previous
    // one out.
    for (size_t bstart = 0; bstart < src_len; bstart += 65536)
    {
        size_t      bend = Min(src_len, bstart + 65536);
        const uint8 *base = src + bstart;
        size_t      n = bend - bstart;
        size_t      i = 0,
                    lit = 0;

        for (int k = 0; k < table_size; k++)
            table[k] = -1;
        while (i + 4 <= n)
        {
            uint32      v = snappy_load32(base + i);
            // Shifting by 18 leaves 14 bits, an index within the table's 1 << 14 entries.
            uint32      h = (v * 0x1E35A7BDu) >> 18;
            int32       cand = table[h];

            table[h] = (int32) i;
            // Different words can share a slot, so the four bytes themselves are compared.
            if (cand < 0 || snappy_load32(base + cand) != v)
            {
                i++;
                continue;
            }
            size_t      mlen = 4;

            while (i + mlen < n && base[i + mlen] == base[cand + mlen])
                mlen++;
            snappy_emit_literal(dst, base + lit, i - lit);
            snappy_emit_copy(dst, i - (size_t) cand, mlen);
            i += mlen;
            lit = i;
        }
        // Flushes the tail, including the last bytes that are too few to hash; it may be empty.
        snappy_emit_literal(dst, base + lit, n - lit);
    }
    pfree(table);
}
