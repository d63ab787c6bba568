/*
 * restapi_hpack.cpp: decodes the HPACK header blocks (RFC 7541) that
 * clients of the gRPC port send; there is no encoder, since the server's
 * own header blocks use literal fields only.
 *
 * Input comes straight from the network, so every length and index is
 * checked against the bytes actually present and against the table before
 * use, and no decoded header list may grow past the caller's limit. Nothing
 * here may raise a server error: failures are result codes, and the
 * connection that owns the decoder decides what they cost.
 */
#include "restapi_hpack.h"

#include <cstring>

namespace {

constexpr uint32 kMaxInt = 268435455;   /* 2^28 - 1: larger integers are refused */
constexpr uint32 kEntryOverhead = 32;
constexpr uint32 kMaxAllowance = 2147483647;

struct StaticField
{
    const char *name;
    const char *value;
};

/* RFC 7541 Appendix A; index 1 is the first element. */
const StaticField hpack_static[61] = {
    {":authority", ""}, {":method", "GET"}, {":method", "POST"}, {":path", "/"},
    {":path", "/index.html"}, {":scheme", "http"}, {":scheme", "https"},
    {":status", "200"}, {":status", "204"}, {":status", "206"}, {":status", "304"},
    {":status", "400"}, {":status", "404"}, {":status", "500"}, {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"}, {"accept-language", ""}, {"accept-ranges", ""},
    {"accept", ""}, {"access-control-allow-origin", ""}, {"age", ""}, {"allow", ""},
    {"authorization", ""}, {"cache-control", ""}, {"content-disposition", ""},
    {"content-encoding", ""}, {"content-language", ""}, {"content-length", ""},
    {"content-location", ""}, {"content-range", ""}, {"content-type", ""}, {"cookie", ""},
    {"date", ""}, {"etag", ""}, {"expect", ""}, {"expires", ""}, {"from", ""}, {"host", ""},
    {"if-match", ""}, {"if-modified-since", ""}, {"if-none-match", ""}, {"if-range", ""},
    {"if-unmodified-since", ""}, {"last-modified", ""}, {"link", ""}, {"location", ""},
    {"max-forwards", ""}, {"proxy-authenticate", ""}, {"proxy-authorization", ""},
    {"range", ""}, {"referer", ""}, {"refresh", ""}, {"retry-after", ""}, {"server", ""},
    {"set-cookie", ""}, {"strict-transport-security", ""}, {"transfer-encoding", ""},
    {"user-agent", ""}, {"vary", ""}, {"via", ""}, {"www-authenticate", ""},
};

/*
 * The Huffman code of RFC 7541 Appendix B in canonical form: the number of
 * codes of each length 0 to 30, and the symbols in code order (EOS, 256,
 * last). The code is canonical, so these two tables describe it completely.
 */
constexpr uint8 huff_count[31] = {
    0, 0, 0, 0, 0, 10, 26, 32, 6, 0, 5, 3, 2, 6, 2, 3, 0, 0, 0, 3, 8, 13, 26, 29, 12, 4, 15, 19, 29, 0, 4
};

constexpr uint16 huff_symbols[257] = {
    48, 49, 50, 97, 99, 101, 105, 111, 115, 116, 32, 37,
    45, 46, 47, 51, 52, 53, 54, 55, 56, 57, 61, 65,
    95, 98, 100, 102, 103, 104, 108, 109, 110, 112, 114, 117,
    58, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76,
    77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 89,
    106, 107, 113, 118, 119, 120, 121, 122, 38, 42, 44, 59,
    88, 90, 33, 34, 40, 41, 63, 39, 43, 124, 35, 62,
    0, 36, 64, 91, 93, 126, 94, 125, 60, 96, 123, 92,
    195, 208, 128, 130, 131, 162, 184, 194, 224, 226, 153, 161,
    167, 172, 176, 177, 179, 209, 216, 217, 227, 229, 230, 129,
    132, 133, 134, 136, 146, 154, 156, 160, 163, 164, 169, 170,
    173, 178, 181, 185, 186, 187, 189, 190, 196, 198, 228, 232,
    233, 1, 135, 137, 138, 139, 140, 141, 143, 147, 149, 150,
    151, 152, 155, 157, 158, 165, 166, 168, 174, 175, 180, 182,
    183, 188, 191, 197, 231, 239, 9, 142, 144, 145, 148, 159,
    171, 206, 215, 225, 236, 237, 199, 207, 234, 235, 192, 193,
    200, 201, 202, 205, 210, 213, 218, 219, 238, 240, 242, 243,
    255, 203, 204, 211, 212, 214, 221, 222, 223, 241, 244, 245,
    246, 247, 248, 250, 251, 252, 253, 254, 2, 3, 4, 5,
    6, 7, 8, 11, 12, 14, 15, 16, 17, 18, 19, 20,
    21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 127, 220,
    249, 10, 13, 22, 256,
};

constexpr int kEos = 256;
constexpr int kMaxCodeLen = 30;

/* An HPACK integer with an n-bit prefix (RFC 7541 section 5.1). */
bool
read_int(const uint8 **p, const uint8 *end, int n, uint32 *out)
{
    uint32      mask = (1u << n) - 1;
    uint64      value;

    if (*p >= end)
        return false;
    value = **p & mask;
    (*p)++;
    if (value < mask)
    {
        *out = (uint32) value;
        return true;
    }
    for (int i = 0;; i++)
    {
        uint8       b;

        /* four continuation bytes already carry more than 28 bits */
        if (i == 4 || *p >= end)
            return false;
        b = *(*p)++;
        value += (uint64) (b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0)
            break;
    }
    if (value > kMaxInt)
        return false;
    *out = (uint32) value;
    return true;
}

/*
 * Decodes a Huffman string into a new buffer. Five bits is the shortest
 * code, which bounds the output by len * 8 / 5.
 */
int
huffman_decode(const uint8 *in, uint32 len, uint32 max_len, char **out, uint32 *out_len)
{
    char       *buf = (char *) palloc((size_t) len * 8 / 5 + 1);
    uint32      n = 0;
    uint32      code = 0;
    uint32      first = 0;
    int         offset = 0;
    int         codelen = 0;

    for (uint32 i = 0; i < len; i++)
    {
        for (int bit = 7; bit >= 0; bit--)
        {
            uint32      count;

            code = (code << 1) | ((in[i] >> bit) & 1);
            codelen++;
            if (codelen > kMaxCodeLen)
            {
                pfree(buf);
                return HPACK_COMPRESSION_ERROR;
            }
            count = huff_count[codelen];
            if (code - first < count)
            {
                int         sym = huff_symbols[offset + (code - first)];

                if (sym == kEos)
                {
                    pfree(buf);
                    return HPACK_COMPRESSION_ERROR;
                }
                buf[n++] = (char) sym;
                code = first = 0;
                offset = 0;
                codelen = 0;
            }
            else
            {
                offset += count;
                first = (first + count) << 1;
            }
        }
    }
    /* what is left must be a prefix of EOS: at most 7 bits, all ones */
    if (codelen > 7 || code != (1u << codelen) - 1)
    {
        pfree(buf);
        return HPACK_COMPRESSION_ERROR;
    }
    if (n > max_len)
    {
        pfree(buf);
        return HPACK_LIST_TOO_LARGE;
    }
    buf[n] = '\0';
    *out = buf;
    *out_len = n;
    return 0;
}

/*
 * A string literal (section 5.2). Plain strings point into the input;
 * Huffman strings come back in *alloc, which the caller frees.
 */
int
read_string(const uint8 **p, const uint8 *end, uint32 max_len, const char **str,
            uint32 *slen, char **alloc)
{
    bool        huffman;
    uint32      len;

    *alloc = NULL;
    if (*p >= end)
        return HPACK_COMPRESSION_ERROR;
    huffman = (**p & 0x80) != 0;
    if (!read_int(p, end, 7, &len) || len > (uint32) (end - *p))
        return HPACK_COMPRESSION_ERROR;
    if (!huffman)
    {
        if (len > max_len)
            return HPACK_LIST_TOO_LARGE;
        *str = (const char *) *p;
        *slen = len;
    }
    else
    {
        int         rc = huffman_decode(*p, len, max_len, alloc, slen);

        if (rc != 0)
            return rc;
        *str = *alloc;
    }
    *p += len;
    return 0;
}

uint32
entry_size(const HpackEntry *e)
{
    return e->nlen + e->vlen + kEntryOverhead;
}

void
evict_to(HpackDecoder *d, uint32 limit)
{
    while (d->count > 0 && d->size > limit)
    {
        HpackEntry *e = &d->entries[(d->first + d->count - 1) % HPACK_RING];

        d->size -= entry_size(e);
        pfree(e->data);
        e->data = NULL;
        d->count--;
    }
}

/* Index 1 and up as in RFC 7541: static first, then newest dynamic first. */
bool
table_get(const HpackDecoder *d, uint32 index, const char **name, uint32 *nlen,
          const char **value, uint32 *vlen)
{
    if (index == 0)
        return false;
    if (index <= 61)
    {
        const StaticField *f = &hpack_static[index - 1];

        *name = f->name;
        *nlen = (uint32) strlen(f->name);
        *value = f->value;
        *vlen = (uint32) strlen(f->value);
        return true;
    }
    if (index - 62 >= (uint32) d->count)
        return false;

    const HpackEntry *e = &d->entries[(d->first + (int) (index - 62)) % HPACK_RING];

    *name = e->data;
    *nlen = e->nlen;
    *value = e->data + e->nlen;
    *vlen = e->vlen;
    return true;
}

void
table_insert(HpackDecoder *d, const char *name, uint32 nlen, const char *value, uint32 vlen)
{
    uint32      size = nlen + vlen + kEntryOverhead;
    char       *data;

    if (size > d->max_size)
    {
        evict_to(d, 0);
        return;
    }

    /*
     * Copied before evicting: the name may be that of an entry the eviction
     * is about to free.
     */
    data = (char *) palloc(nlen + vlen + 1);
    memcpy(data, name, nlen);
    memcpy(data + nlen, value, vlen);
    evict_to(d, d->max_size - size);
    d->first = (d->first + HPACK_RING - 1) % HPACK_RING;
    d->entries[d->first].data = data;
    d->entries[d->first].nlen = nlen;
    d->entries[d->first].vlen = vlen;
    d->count++;
    d->size += size;
}

} // namespace

void
hpack_decoder_init(HpackDecoder *d)
{
    memset(d, 0, sizeof(*d));
    d->max_size = HPACK_TABLE_LIMIT;
}

void
hpack_decoder_free(HpackDecoder *d)
{
    evict_to(d, 0);
}

int
hpack_decode(HpackDecoder *d, const uint8 *in, int len, uint32 max_list_size,
             hpack_field_cb cb, void *arg)
{
    const uint8 *p = in;
    const uint8 *end = in + len;
    uint64      list_size = 0;
    bool        seen_field = false;

    while (p < end)
    {
        uint8       b = *p;
        uint32      index;
        const char *name;
        const char *value;
        uint32      nlen;
        uint32      vlen;

        if (b & 0x80)
        {
            /* indexed field */
            if (!read_int(&p, end, 7, &index) ||
                !table_get(d, index, &name, &nlen, &value, &vlen))
                return HPACK_COMPRESSION_ERROR;
            seen_field = true;
            list_size += (uint64) nlen + vlen + kEntryOverhead;
            if (list_size > max_list_size)
                return HPACK_LIST_TOO_LARGE;
            cb(arg, name, (int) nlen, value, (int) vlen);
            continue;
        }
        if ((b & 0xe0) == 0x20)
        {
            uint32      new_size;

            /* size updates belong at the start of a block only */
            if (seen_field || !read_int(&p, end, 5, &new_size) ||
                new_size > HPACK_TABLE_LIMIT)
                return HPACK_COMPRESSION_ERROR;
            d->max_size = new_size;
            evict_to(d, new_size);
            continue;
        }

        /* literal: 01 with incremental indexing, 0000 without, 0001 never indexed */
        bool        indexing = (b & 0xc0) == 0x40;
        char       *name_alloc = NULL;
        char       *value_alloc = NULL;
        uint64      allowance = max_list_size - list_size;
        int         rc;

        if (allowance > kMaxAllowance)
            allowance = kMaxAllowance;
        seen_field = true;
        if (!read_int(&p, end, indexing ? 6 : 4, &index))
            return HPACK_COMPRESSION_ERROR;
        if (index == 0)
        {
            rc = read_string(&p, end, (uint32) allowance, &name, &nlen, &name_alloc);
            if (rc != 0)
                return rc;
        }
        else
        {
            const char *unused;
            uint32      unused_len;

            if (!table_get(d, index, &name, &nlen, &unused, &unused_len))
                return HPACK_COMPRESSION_ERROR;
        }
        rc = read_string(&p, end, (uint32) allowance, &value, &vlen, &value_alloc);
        if (rc == 0)
        {
            list_size += (uint64) nlen + vlen + kEntryOverhead;
            if (list_size > max_list_size)
                rc = HPACK_LIST_TOO_LARGE;
        }
        if (rc == 0)
        {
            cb(arg, name, (int) nlen, value, (int) vlen);
            if (indexing)
                table_insert(d, name, nlen, value, vlen);
        }
        if (name_alloc != NULL)
            pfree(name_alloc);
        if (value_alloc != NULL)
            pfree(value_alloc);
        if (rc != 0)
            return rc;
    }
    return 0;
}
