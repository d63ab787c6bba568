/*
 * hpack_test.cpp: the HPACK decoder against the examples of RFC 7541
 * Appendix C and against malformed and oversized blocks, linked against the
 * frontend allocation helpers (no server needed).
 */
/* GoogleTest first: the server headers define macros (Max, gettext) that
 * its templates would trip over. */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../otlp/restapi_hpack.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void
collect(void *arg, const char *name, int nlen, const char *value, int vlen)
{
    static_cast<Fields *>(arg)->emplace_back(std::string(name, nlen), std::string(value, vlen));
}

std::string
unhex(const std::string &hex)
{
    std::string out;
    std::string digits;

    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

/* The dynamic table, newest first, read back through indexed fields. */
Fields
table(HpackDecoder *d)
{
    Fields f;

    for (int i = 0; i < d->count; i++)
    {
        uint8 idx[2] = {0xff, static_cast<uint8>(62 + i - 127)};
        int len = 2;

        if (62 + i < 127)
        {
            idx[0] = static_cast<uint8>(0x80 | (62 + i));
            len = 1;
        }
        EXPECT_EQ(hpack_decode(d, idx, len, 65536, collect, &f), 0);
    }
    return f;
}

class Hpack : public ::testing::Test
{
  protected:
    HpackDecoder d;
    void SetUp() override { hpack_decoder_init(&d); }
    void TearDown() override { hpack_decoder_free(&d); }

    int decode(const std::string &bytes, Fields *out, uint32 limit = 65536)
    {
        return hpack_decode(&d, reinterpret_cast<const uint8 *>(bytes.data()),
                            static_cast<int>(bytes.size()), limit, collect, out);
    }
};

struct Block
{
    const char *hex;
    Fields fields;
    Fields table;           /* newest first */
    uint32 size;
};

struct Sequence
{
    const char *name;
    std::vector<Block> blocks;
};

const Fields kReq1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                      {":authority", "www.example.com"}};
const Fields kReq2 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                      {":authority", "www.example.com"}, {"cache-control", "no-cache"}};
const Fields kReq3 = {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                      {":authority", "www.example.com"}, {"custom-key", "custom-value"}};
const Fields kTab1 = {{":authority", "www.example.com"}};
const Fields kTab2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kTab3 = {{"custom-key", "custom-value"}, {"cache-control", "no-cache"},
                      {":authority", "www.example.com"}};
const char *kDate = "Mon, 21 Oct 2013 20:13:21 GMT";

const std::vector<Sequence> kAppendixC = {
    {"C.2.1 literal with indexing",
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {{"custom-key", "custom-header"}}, {{"custom-key", "custom-header"}}, 55}}},
    {"C.2.2 literal without indexing",
     {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
    {"C.2.3 literal never indexed",
     {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0}}},
    {"C.2.4 indexed", {{"82", {{":method", "GET"}}, {}, 0}}},
    {"C.3 requests without Huffman",
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kReq1, kTab1, 57},
      {"8286 84be 5808 6e6f 2d63 6163 6865", kReq2, kTab2, 110},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kReq3,
       kTab3, 164}}},
    {"C.4 requests with Huffman",
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kReq1, kTab1, 57},
      {"8286 84be 5886 a8eb 1064 9cbf", kReq2, kTab2, 110},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kReq3, kTab3, 164}}},
    /* C.5 assumes a 256-byte table; the leading size update (3fe101) sets it */
    {"C.5 responses with eviction",
     {{"3fe1 0148 0333 3032 5807 7072 6976 6174 6561 1d4d 6f6e 2c20 3231 204f 6374 2032"
       "3031 3320 3230 3a31 333a 3231 2047 4d54 6e17 6874 7470 733a 2f2f 7777 772e 6578"
       "616d 706c 652e 636f 6d",
       {{":status", "302"}, {"cache-control", "private"}, {"date", kDate},
        {"location", "https://www.example.com"}},
       {{"location", "https://www.example.com"}, {"date", kDate},
        {"cache-control", "private"}, {":status", "302"}},
       222},
      {"4803 3330 37c1 c0bf",
       {{":status", "307"}, {"cache-control", "private"}, {"date", kDate},
        {"location", "https://www.example.com"}},
       {{":status", "307"}, {"location", "https://www.example.com"}, {"date", kDate},
        {"cache-control", "private"}},
       222}}},
};

TEST_F(Hpack, AppendixC)
{
    for (const Sequence &seq : kAppendixC)
    {
        SCOPED_TRACE(seq.name);
        hpack_decoder_free(&d);
        hpack_decoder_init(&d);
        for (const Block &b : seq.blocks)
        {
            Fields got;

            ASSERT_EQ(decode(unhex(b.hex), &got), 0);
            EXPECT_EQ(got, b.fields);
            EXPECT_EQ(d.size, b.size);
            EXPECT_EQ(table(&d), b.table);
        }
    }
}

struct Bad
{
    const char *name;
    const char *hex;
    int result;
    size_t delivered;       /* fields handed over before the failure */
};

const std::vector<Bad> kMalformed = {
    {"indexed 0", "80", HPACK_COMPRESSION_ERROR, 0},
    {"dynamic index of an empty table", "be", HPACK_COMPRESSION_ERROR, 0},
    {"literal name from an empty dynamic table", "7e 0161", HPACK_COMPRESSION_ERROR, 0},
    {"size update after a field", "82 20", HPACK_COMPRESSION_ERROR, 1},
    {"size update above 4096", "3f e2 1f", HPACK_COMPRESSION_ERROR, 0},
    {"integer with five continuation bytes", "ff 80 80 80 80 01", HPACK_COMPRESSION_ERROR, 0},
    {"integer above 2^28 - 1", "ff ff ff ff 7f", HPACK_COMPRESSION_ERROR, 0},
    {"integer cut short", "ff 80", HPACK_COMPRESSION_ERROR, 0},
    {"string longer than the block", "00 05 61 62", HPACK_COMPRESSION_ERROR, 0},
    {"literal without its value", "00 0161", HPACK_COMPRESSION_ERROR, 0},
    /* '&' is the 8-bit code 11111000, then a whole byte of padding */
    {"Huffman padding of 8 bits", "00 0161 82 f8 ff", HPACK_COMPRESSION_ERROR, 0},
    /* 'a' then 000: padding that is not all ones */
    {"Huffman padding of zeros", "00 0161 81 18", HPACK_COMPRESSION_ERROR, 0},
    /* thirty ones are EOS itself */
    {"Huffman EOS", "00 0161 84 ff ff ff ff", HPACK_COMPRESSION_ERROR, 0},
};

TEST_F(Hpack, Malformed)
{
    for (const Bad &b : kMalformed)
    {
        SCOPED_TRACE(b.name);
        Fields got;

        hpack_decoder_free(&d);
        hpack_decoder_init(&d);
        EXPECT_EQ(decode(unhex(b.hex), &got), b.result);
        EXPECT_EQ(got.size(), b.delivered);
    }
}

TEST_F(Hpack, SizeUpdates)
{
    Fields got;

    /* two updates in a row at the start of a block, then a field */
    EXPECT_EQ(decode(unhex("20 3f e1 1f 82"), &got), 0);
    EXPECT_EQ(d.max_size, 4096u);
    EXPECT_EQ(got, (Fields{{":method", "GET"}}));

    /* shrinking the table evicts down to the new size */
    EXPECT_EQ(decode(unhex("400161 0162"), &got), 0);
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(decode(unhex("20"), &got), 0);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.size, 0u);
}

TEST_F(Hpack, ListSizeLimit)
{
    /* a 65600-byte plain value against a 65536-byte list */
    std::string block = unhex("00 0161 7f");
    uint32 n = 65600 - 127;

    while (n >= 128)
    {
        block += static_cast<char>(0x80 | (n & 0x7f));
        n >>= 7;
    }
    block += static_cast<char>(n);
    block += std::string(65600, 'v');

    Fields got;

    EXPECT_EQ(decode(block, &got), HPACK_LIST_TOO_LARGE);
    EXPECT_TRUE(got.empty());

    /* several fields that are small on their own but not together */
    std::string many;

    for (int i = 0; i < 3; i++)
        many += unhex("00 0161 63") + std::string(99, 'x');
    got.clear();
    EXPECT_EQ(decode(many, &got, 300), HPACK_LIST_TOO_LARGE);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(Hpack, EntryLargerThanTableEmptiesIt)
{
    Fields got;

    ASSERT_EQ(decode(unhex("400161 0162"), &got), 0);
    ASSERT_EQ(d.count, 1);

    /* an entry of 4097 bytes: 1 + 4064 + 32 */
    std::string block = unhex("40 0161 7f e1 1e") + std::string(4064, 'x');

    got.clear();
    EXPECT_EQ(decode(block, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.size(), 4064u);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.size, 0u);
}

TEST_F(Hpack, RingHoldsAtMost128Entries)
{
    Fields got;

    /* 129 entries of 32 bytes each (empty name and value) */
    for (int i = 0; i < 129; i++)
        ASSERT_EQ(decode(unhex("40 00 00"), &got), 0);
    EXPECT_EQ(d.count, 128);
    EXPECT_EQ(d.size, 4096u);

    /* a named entry replaces the oldest and becomes index 62 */
    ASSERT_EQ(decode(unhex("40 00 0178"), &got), 0);
    got.clear();
    ASSERT_EQ(decode(unhex("be"), &got), 0);
    EXPECT_EQ(got, (Fields{{"", "x"}}));
}

TEST_F(Hpack, NameOfAnEvictedEntry)
{
    Fields got;

    /* fill the 64-byte table with one entry of 64 bytes */
    ASSERT_EQ(decode(unhex("3f21 40 0f") + std::string(15, 'n') + unhex("11") +
                     std::string(17, 'v'), &got), 0);
    ASSERT_EQ(d.count, 1);

    /* a new entry named by index 62 evicts that very entry to make room */
    got.clear();
    ASSERT_EQ(decode(unhex("7e 0178"), &got), 0);
    EXPECT_EQ(table(&d), (Fields{{std::string(15, 'n'), "x"}}));
}

} // namespace
