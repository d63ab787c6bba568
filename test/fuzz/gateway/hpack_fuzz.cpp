/*
 * hpack_fuzz.cpp: the HPACK decoder over a sequence of header blocks that
 * share one dynamic table, as the blocks of one HTTP/2 connection do.
 *
 * Input: one byte choosing the header list limit, then blocks, each a length
 * byte and that many bytes. Every list decoded is encoded again as plain
 * literals (no table, no Huffman) and decoded by a fresh decoder: it must
 * come back as the same fields, whatever the table held when it was read.
 */
#include "backend_shim.h"

#include <string.h>

#include <string>
#include <vector>

#include "restapi_hpack.h"

namespace {

struct Field
{
    std::string name;
    std::string value;
    bool operator==(const Field &o) const { return name == o.name && value == o.value; }
};

void
collect(void *arg, const char *name, int nlen, const char *value, int vlen)
{
    fuzz_check(nlen >= 0 && vlen >= 0, "negative field length");
    static_cast<std::vector<Field> *>(arg)->push_back(
        Field{std::string(name, nlen), std::string(value, vlen)});
}

void
put_int(std::string &out, uint8 first, int prefix, uint64 v)
{
    uint64      max = (1u << prefix) - 1;

    if (v < max)
    {
        out.push_back(static_cast<char>(first | v));
        return;
    }
    out.push_back(static_cast<char>(first | max));
    v -= max;
    while (v >= 128)
    {
        out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::string
encode_plain(const std::vector<Field> &fields)
{
    std::string out;

    for (const Field &f : fields)
    {
        out.push_back(0x00);        /* literal without indexing, new name */
        put_int(out, 0x00, 7, f.name.size());
        out += f.name;
        put_int(out, 0x00, 7, f.value.size());
        out += f.value;
    }
    return out;
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;

    static const uint32 limits[] = {64, 4096, 16384, 65536};
    uint32      limit = limits[data[0] & 3];
    HpackDecoder *d = static_cast<HpackDecoder *>(palloc(sizeof(HpackDecoder)));
    size_t      pos = 1;

    hpack_decoder_init(d);
    while (pos < size)
    {
        size_t      len = Min((size_t) data[pos], size - pos - 1);
        /* a copy of exactly the block, so a read past it is caught */
        uint8      *block = static_cast<uint8 *>(palloc(len ? len : 1));
        std::vector<Field> fields;

        memcpy(block, data + pos + 1, len);
        pos += 1 + len;
        int         rc = hpack_decode(d, block, (int) len, limit, collect, &fields);

        fuzz_check(rc == 0 || rc == HPACK_COMPRESSION_ERROR || rc == HPACK_LIST_TOO_LARGE,
                   "unknown result");
        fuzz_check(d->size <= d->max_size && d->max_size <= HPACK_TABLE_LIMIT,
                   "dynamic table larger than its limit");
        fuzz_check(d->count >= 0 && d->count <= HPACK_RING, "dynamic table entry count");
        if (rc != 0)
            break;              /* a connection error ends the connection */

        uint64      list = 0;

        for (const Field &f : fields)
            list += f.name.size() + f.value.size() + 32;
        fuzz_check(list <= limit, "header list over its limit");

        std::string again = encode_plain(fields);
        HpackDecoder fresh;
        std::vector<Field> back;

        hpack_decoder_init(&fresh);
        rc = hpack_decode(&fresh, reinterpret_cast<const uint8 *>(again.data()),
                          (int) again.size(), UINT32_MAX, collect, &back);
        fuzz_check(rc == 0, "re-encoded list refused");
        fuzz_check(back == fields, "re-encoded list decodes to other fields");
        fuzz_check(fresh.count == 0, "literal without indexing entered the table");
        hpack_decoder_free(&fresh);
    }
    hpack_decoder_free(d);
    fuzz_release_all();
    return 0;
}
