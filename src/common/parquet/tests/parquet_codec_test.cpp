/*
 * Unit tests of the Thrift compact codec and the page codecs, run outside
 * the server: errors arrive here as exceptions carrying their kind.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include <zlib.h>

#include "norvane/parquet/pq_common.h"

#undef vsnprintf

// Checks the Thrift reader and writer, the Snappy coder and the page codecs against exact bytes,
// round trips and damaged input. A local pq_raise throws a PqError holding the kind, message and
// hint, so a failure unwinds to the test that caused it. Small helpers turn a byte vector into a
// reader and collect written or compressed output back into a vector, which lets tests compare
// whole streams.
struct PqError
{
    PqErrKind   kind;
    std::string msg;
    std::string hint;
};

// Must not return, because callers such as tr_corrupt carry on as if the failed check had ended
// the call. A null hint is stored as an empty string, and messages are cut at 1023 characters.
void
pq_raise(PqErrKind kind, const char *hint, const char *fmt, ...)
{
    char        buf[1024];
    va_list     ap;

    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    throw PqError{kind, buf, hint ? hint : ""};
}

namespace {

using Bytes = std::vector<uint8>;

// The reader works on the storage of b, so b has to stay alive and unchanged while the reader is
// in use; the tests keep it in a named variable.
ThriftReader
reader(const Bytes &b)
{
    ThriftReader r;

    tr_init(&r, b.data(), b.size());
    return r;
}

// Returns false when fn finishes without an error. Any PqError gives true, but a wrong kind or
// message is also recorded as a failure. fn is a plain function pointer, so lambdas passed here
// cannot capture.
bool
thrift_corrupt(const Bytes &b, void (*fn)(ThriftReader *))
{
    ThriftReader r = reader(b);

    try
    {
        fn(&r);
    }
    catch (const PqError &e)
    {
        EXPECT_EQ(e.kind, PQ_ERR_CORRUPT);
        EXPECT_EQ(e.msg, "corrupt Parquet metadata (Thrift decoding failed)");
        return true;
    }
    return false;
}

// Gives exactly the bytes fn wrote: no stop byte is added, so a test that wants a complete struct
// calls tw_struct_end itself. The bytes are copied out before the buffer is freed.
Bytes
written(void (*fn)(ThriftWriter *))
{
    StringInfoData buf;
    ThriftWriter w;

    initStringInfo(&buf);
    tw_init(&w, &buf);
    fn(&w);
    Bytes       out(buf.data, buf.data + buf.len);

    pfree(buf.data);
    return out;
}

TEST(Thrift, ReadsShortFieldHeaderAndStop)
{
    // 0x15 is a step of 1 with type 5, 0x02 is zigzag for 1, and 0x00 ends the struct.
    Bytes       b = {0x15, 0x02, 0x00};
    ThriftReader r = reader(b);
    int         last = 0,
                fid,
                ft;

    ASSERT_TRUE(tr_field(&r, &last, &fid, &ft));
    EXPECT_EQ(fid, 1);
    EXPECT_EQ(ft, TT_I32);
    EXPECT_EQ(tr_zigzag(&r), 1);
    EXPECT_FALSE(tr_field(&r, &last, &fid, &ft));
}

TEST(Thrift, WriterHeaders)
{
    // Id 16 is one step too far for the short header, so the type stands alone and the id follows
    // as zigzag 0x20.
    EXPECT_EQ(written([](ThriftWriter *w) { tw_field_i32(w, 16, 0); }),
              (Bytes{0x05, 0x20, 0x00}));
    EXPECT_EQ(written([](ThriftWriter *w) { tw_field_bool(w, 3, false); }), (Bytes{0x32}));
    // 14 is the largest count held in the header byte; 15 needs the extra varint.
    EXPECT_EQ(written([](ThriftWriter *w) { tw_field_list_begin(w, 1, TT_I32, 14); }),
              (Bytes{0x19, 0xE5}));
    EXPECT_EQ(written([](ThriftWriter *w) { tw_field_list_begin(w, 1, TT_I32, 15); }),
              (Bytes{0x19, 0xF5, 0x0F}));
    /* ids going down use the long form; nested structs count from zero */
    EXPECT_EQ(written([](ThriftWriter *w) {
                  // Id 5 gives 0x55 and -1 gives 0x01. Going down to id 2 takes 0x0C 0x04. Inside
                  // the new struct id 1 is a step of 1 again, 0x16, with value 2 as 0x04; two stop
                  // bytes close both levels.
                  tw_field_i32(w, 5, -1);
                  tw_field_struct_begin(w, 2);
                  tw_field_i64(w, 1, 2);
                  tw_struct_end(w);
                  tw_struct_end(w);
              }),
              (Bytes{0x55, 0x01, 0x0C, 0x04, 0x16, 0x04, 0x00, 0x00}));
}

TEST(Thrift, WriterNestingLimit)
{
    StringInfoData buf;
    ThriftWriter w;

    initStringInfo(&buf);
    tw_init(&w, &buf);
    // Level 0 is open from tw_init, so fifteen begins reach level 15, the last one allowed.
    for (int i = 0; i < 15; i++)
        tw_field_struct_begin(&w, 1);
    EXPECT_THROW(tw_field_struct_begin(&w, 1), PqError);
}

TEST(Thrift, RoundTripThroughSkipper)
{
    Bytes       b = written([](ThriftWriter *w) {
        tw_field_i32(w, 1, 7);
        tw_field_binary(w, 2, "abc", 3);
        // Twenty elements force the long list header, and the jump from id 1 to id 40 inside each
        // element forces the long field header, so the skipper meets both forms.
        tw_field_list_begin(w, 3, TT_STRUCT, 20);
        for (int i = 0; i < 20; i++)
        {
            tw_list_struct_begin(w);
            tw_field_bool(w, 1, i % 2);
            tw_field_i64(w, 40, -i);
            tw_struct_end(w);
        }
        // Booleans in a list take a byte each, while field 1 of the structs above has none; the
        // skipper has to tell them apart.
        tw_field_list_begin(w, 4, TT_BOOL_TRUE, 2);
        tw_list_bool(w, true);
        tw_list_bool(w, false);
        tw_struct_end(w);
    });
    ThriftReader r = reader(b);

    tr_skip(&r, TT_STRUCT, 0);
    // Landing exactly on the end shows that no value was read too short or too long.
    EXPECT_EQ(r.pos, b.size());
}

TEST(Thrift, VarintLengthLimit)
{
    // Nine bytes supply 63 bits and the final 0x01 supplies the top one, the longest valid
    // encoding.
    Bytes       ok(9, 0xFF);

    ok.push_back(0x01);
    ThriftReader r = reader(ok);

    EXPECT_EQ(tr_varint(&r), UINT64_MAX);
    // Here the tenth byte still announces another, which no 64-bit value needs.
    Bytes       bad(10, 0xFF);

    bad.push_back(0x00);
    EXPECT_TRUE(thrift_corrupt(bad, [](ThriftReader *r) { (void) tr_varint(r); }));
}

TEST(Thrift, SkipsEmptyMapWithoutTypeByte)
{
    Bytes       b = {0x00};
    ThriftReader r = reader(b);

    tr_skip(&r, TT_MAP, 0);
    EXPECT_EQ(r.pos, 1u);
}

TEST(Thrift, NestedListDepthLimit)
{
    /* n nested lists, each holding one list, the innermost empty */
    auto        nested = [](int n) {
        Bytes       b;

        // 0x19 is a list of one list, 0x09 an empty list.
        for (int i = 0; i < n - 1; i++)
            b.push_back(0x19);
        b.push_back(0x09);
        return b;
    };
    // The outermost list is at depth 0, so the innermost of 65 is at depth 64, just inside the
    // limit of tr_skip; one more is refused.
    Bytes       b65 = nested(65);
    ThriftReader r = reader(b65);

    tr_skip(&r, TT_LIST, 0);
    EXPECT_EQ(r.pos, b65.size());
    EXPECT_TRUE(thrift_corrupt(nested(66), [](ThriftReader *r) { tr_skip(r, TT_LIST, 0); }));
}

TEST(Thrift, BinaryBounds)
{
    Bytes       exact = {0x03, 'a', 'b', 'c'};
    ThriftReader r = reader(exact);
    int         len;
    char       *s = tr_binary(&r, &len);

    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(len, 3);
    // Four bytes are announced and only three remain.
    EXPECT_TRUE(thrift_corrupt({0x04, 'a', 'b', 'c'},
                               [](ThriftReader *r) { (void) tr_binary(r, nullptr); }));
    // A zero length yields an allocated empty string, not a null pointer.
    Bytes       empty = {0x00};
    ThriftReader r2 = reader(empty);

    s = tr_binary(&r2, &len);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(len, 0);
}

TEST(Thrift, CorruptInputs)
{
    // Types 13 and 0 come with no bytes, so it is the type that is refused. 0xF5 0x64 announces
    // 100 list elements with nothing left; 0x64 0x55 announces 100 map entries in a two-byte
    // buffer. 0x15 0x02 is a whole field, after which the search for the next header hits the end.
    // 0x1E is a field of type 14.
    struct Case
    {
        const char *what;
        Bytes       bytes;
        int         type;
    }           cases[] = {
        {"type 13", {}, 13},
        {"type 0", {}, 0},
        {"truncated double", {1, 2, 3}, TT_DOUBLE},
        {"list longer than input", {0xF5, 0x64}, TT_LIST},
        {"map count beyond buffer", {0x64, 0x55}, TT_MAP},
        {"struct without stop", {0x15, 0x02}, TT_STRUCT},
        {"struct field of type 14", {0x1E, 0x00}, TT_STRUCT},
    };

    for (const auto &c : cases)
    {
        ThriftReader r = reader(c.bytes);

        try
        {
            tr_skip(&r, c.type, 0);
            // Reached only when tr_skip accepted the bytes.
            ADD_FAILURE() << c.what;
        }
        catch (const PqError &e)
        {
            EXPECT_EQ(e.kind, PQ_ERR_CORRUPT) << c.what;
        }
    }
}

Bytes
snappy(const Bytes &in)
{
    StringInfoData buf;

    initStringInfo(&buf);
    snappy_compress(in.data(), in.size(), &buf);
    Bytes       out(buf.data, buf.data + buf.len);

    pfree(buf.data);
    return out;
}

TEST(Snappy, RoundTrips)
{
    // The sizes sit around the encoder's 64 KiB block: 65536 fills one exactly, and 65537 leaves a
    // second block of a single byte, too short to hash, which must come out as a literal. Size 0
    // yields the preamble alone.
    for (size_t n : {0ul, 1ul, 100ul, 65536ul, 65537ul, 300000ul})
    {
        Bytes       in(n);

        // The data repeats every 251 bytes within each run of 1000 and then changes, giving both
        // matches and literals.
        for (size_t i = 0; i < n; i++)
            in[i] = (uint8) ((i * 7) % 251 ^ (i / 1000));
        Bytes       c = snappy(in);
        Bytes       out(n);

        EXPECT_TRUE(snappy_decompress(c.data(), c.size(), out.data(), n)) << n;
        EXPECT_EQ(out, in) << n;
    }
}

TEST(Snappy, TwoHundredZeros)
{
    Bytes       c = snappy(Bytes(200, 0));

    // 0xC8 0x01 is the length 200. One zero goes out as a literal, and the other 199 are a match
    // at offset 1, split into three copies of 64 (0xFE) and one of 7 (0x1A).
    EXPECT_EQ(c, (Bytes{0xC8, 0x01, 0x00, 0x00, 0xFE, 0x01, 0x00, 0xFE, 0x01, 0x00, 0xFE,
                        0x01, 0x00, 0x1A, 0x01, 0x00}));
}

TEST(Snappy, RejectsBadStreams)
{
    // In the first two rows 0x20 and 0x28 are literals of 9 and 11 bytes against an announced 10:
    // one ends short, the other would overrun. The tag 0x01 is a copy of 4 bytes, with its offset
    // in the next byte. In the last row 0xF0 0x4F announces 80 literal bytes that are not there.
    struct Case
    {
        const char *what;
        Bytes       in;
        size_t      dst_len;
        bool        ok;
    }           cases[] = {
        {"preamble 10, 9 produced", {0x0A, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, false},
        {"preamble 10, 11 produced", {0x0A, 0x28, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 10, false},
        {"offset 0", {0x05, 0x00, 'a', 0x01, 0x00}, 5, false},
        {"offset beyond output", {0x05, 0x00, 'a', 0x01, 0x02}, 5, false},
        {"overlapping copy", {0x0B, 0x00, 'a', 0x19, 0x01}, 11, true},
        {"empty input", {}, 0, false},
        {"preamble mismatch", {0x02, 0x04, 'a', 'b'}, 3, false},
        {"long literal past input", {0x50, 0xF0, 0x4F}, 80, false},
    };

    for (const auto &c : cases)
    {
        // The extra byte gives the zero-length case real storage to point at; the decoder is still
        // told c.dst_len.
        Bytes       out(c.dst_len + 1);

        EXPECT_EQ(snappy_decompress(c.in.data(), c.in.size(), out.data(), c.dst_len), c.ok)
            << c.what;
    }
    // The table checks only acceptance; this checks the content: one literal 'a' and a copy of 10
    // from offset 1 make eleven of them.
    Bytes       pat = {0x0B, 0x00, 'a', 0x19, 0x01};
    Bytes       out(11);

    ASSERT_TRUE(snappy_decompress(pat.data(), pat.size(), out.data(), 11));
    EXPECT_EQ(out, Bytes(11, 'a'));
}

/*
 * Copies whose source overlaps their output by 8 to 16 bytes, long copies,
 * short literals and copies ending at the very end of the output (where no
 * room is left for whole words) repeat their pattern as the format says.
 */
TEST(Snappy, OverlappingCopiesAndShortLiterals)
{
    struct Op
    {
        int         off;        /* 0: literal of len bytes */
        size_t      len;
    }           ops[] = {
        {0, 20}, {5, 40}, {9, 40}, {8, 11}, {0, 3}, {16, 64}, {13, 27}, {0, 1}, {15, 15},
        {8, 8}, {0, 16}, {12, 61}, {0, 2}, {9, 9}, {20, 7}, {1, 40}, {2, 33}, {3, 64},
        {7, 9}, {6, 50}, {0, 5}, {1, 4}, {4, 17}, {8, 13},
    };
    Bytes       want;
    Bytes       body;
    uint8       next = 'a';

    // Builds the stream and its expected output side by side. The first operation has to be a
    // literal, and each offset must stay within what has been produced by then.
    for (const Op &o : ops)
    {
        if (o.off == 0)
        {
            // Literals here are at most 20 bytes, so the length always fits in the tag.
            body.push_back((uint8) ((o.len - 1) << 2));
            for (size_t i = 0; i < o.len; i++)
            {
                body.push_back(next);
                want.push_back(next);
                next = (uint8) (next == 'z' ? 'a' : next + 1);
            }
        }
        else
        {
            /* a copy with a two-byte offset */
            body.push_back((uint8) (((o.len - 1) << 2) | 2));
            body.push_back((uint8) (o.off & 0xFF));
            body.push_back((uint8) (o.off >> 8));
            // want grows with each step, so the source index moves along and runs into bytes this
            // same copy has added: the plain definition the faster paths must match.
            for (size_t i = 0; i < o.len; i++)
                want.push_back(want[want.size() - o.off]);
        }
    }
    Bytes       in;
    size_t      n = want.size();

    // Writes the length preamble; testing after the push ensures at least one byte. The operations
    // add up to 559, written as 0xAF 0x04.
    for (size_t v = n; ; v >>= 7)
    {
        in.push_back((uint8) ((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80)
            break;
    }
    in.insert(in.end(), body.begin(), body.end());
    Bytes       out(n);

    // The final copy, 13 bytes from offset 8, starts with just 13 bytes of output left, too few
    // for either wide path, so it runs byte by byte.
    ASSERT_TRUE(snappy_decompress(in.data(), in.size(), out.data(), n));
    EXPECT_EQ(out, want);
}

Bytes
compress(int codec, const Bytes &in)
{
    StringInfoData buf;

    initStringInfo(&buf);
    pq_compress(codec, in.data(), in.size(), &buf);
    // A StringInfo keeps a zero after its data; a codec that fills the buffer directly must
    // restore it.
    EXPECT_EQ(buf.data[buf.len], '\0');
    Bytes       out(buf.data, buf.data + buf.len);

    pfree(buf.data);
    return out;
}

TEST(Codec, RoundTripEveryWritableCodec)
{
    Bytes       in(100000);

    // Runs of 50 equal bytes alternate with 47 varied ones, so there is something to compress and
    // something to keep.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (uint8) (i % 97 < 50 ? 'x' : i % 13);
    for (int codec : {0, 1, 2, 6, 7})
    {
        Bytes       c = compress(codec, in);
        Bytes       out(in.size());

        pq_decompress(codec, c.data(), c.size(), out.data(), out.size());
        EXPECT_EQ(out, in) << pq_codec_name(codec);
        /* one byte more or less than announced is a damaged page */
        Bytes       big(in.size() + 1);

        EXPECT_THROW(pq_decompress(codec, c.data(), c.size(), big.data(), big.size()), PqError)
            << pq_codec_name(codec);
    }
}

TEST(Codec, Names)
{
    // The name LZ4 selects 7, the raw block codec, not 5, whose error text also says LZ4. Unknown
    // names give -1 and unknown numbers the name "unknown".
    EXPECT_EQ(pq_codec_from_name("LZ4"), 7);
    EXPECT_EQ(pq_codec_from_name("brotli"), -1);
    EXPECT_EQ(pq_codec_from_name("None"), 0);
    EXPECT_STREQ(pq_codec_name(8), "unknown");
    EXPECT_FALSE(pq_codec_supported(4));
}

TEST(Codec, Unsupported)
{
    try
    {
        Bytes       in = {1, 2, 3};

        // Codec 5 can be read, as the Hadoop test below shows, but not written.
        compress(5, in);
        ADD_FAILURE();
    }
    catch (const PqError &e)
    {
        EXPECT_EQ(e.kind, PQ_ERR_UNSUPPORTED);
        EXPECT_EQ(e.msg, "Parquet compression codec LZ4 is not supported");
        EXPECT_EQ(e.hint, "This build reads UNCOMPRESSED and SNAPPY, GZIP, ZSTD, LZ4 and LZ4_RAW pages.");
    }
    EXPECT_THROW(pq_decompress(4, nullptr, 0, nullptr, 0), PqError);
}

TEST(Codec, GzipConcatenatedMembers)
{
    Bytes       a = compress(2, Bytes(1000, 'a'));
    Bytes       b = compress(2, Bytes(500, 'b'));
    Bytes       both = a;

    // A gzip stream may consist of several members, so decoding has to go on after the first one
    // ends at byte 1000 of the output.
    both.insert(both.end(), b.begin(), b.end());
    Bytes       out(1500);

    pq_decompress(2, both.data(), both.size(), out.data(), out.size());
    Bytes       expect(1000, 'a');

    expect.insert(expect.end(), 500, 'b');
    EXPECT_EQ(out, expect);
}

TEST(Codec, HadoopLz4FramedAndRawFallback)
{
    Bytes       in(5000);

    for (size_t i = 0; i < in.size(); i++)
        in[i] = (uint8) (i % 31);
    Bytes       raw = compress(7, in);
    Bytes       out(in.size());

    /* a bare block with no framing goes through the fallback */
    pq_decompress(5, raw.data(), raw.size(), out.data(), out.size());
    EXPECT_EQ(out, in);
    // The frame opens with the unpacked size, 0x1388 = 5000, then the packed size, both
    // big-endian, then the block.
    Bytes       framed = {0, 0, 0x13, 0x88};

    uint32      clen = raw.size();

    framed.push_back(clen >> 24);
    framed.push_back(clen >> 16);
    framed.push_back(clen >> 8);
    framed.push_back(clen);
    framed.insert(framed.end(), raw.begin(), raw.end());
    // Clears the result of the first pass, which would otherwise satisfy the comparison even if
    // nothing were written.
    std::fill(out.begin(), out.end(), 0);
    pq_decompress(5, framed.data(), framed.size(), out.data(), out.size());
    EXPECT_EQ(out, in);
}

TEST(Codec, UncompressedSizesMustAgree)
{
    Bytes       in = {1, 2, 3};
    Bytes       out(4);

    // With no compression the page is a plain copy, so 3 bytes cannot fill an announced 4.
    EXPECT_THROW(pq_decompress(0, in.data(), 3, out.data(), 4), PqError);
}

} // namespace
