/*
 * levels_test.cpp: the Parquet writer's level encoding, byte for byte,
 * against the layouts the format and the writer's rules fix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../filecrane_levels.h"

namespace {

std::vector<unsigned char>
encode(const std::vector<uint8> &levels, int maxlevel)
{
    StringInfoData b;

    initStringInfo(&b);
    encode_levels(&b, levels.data(), (int) levels.size(), maxlevel);
    std::vector<unsigned char> out(b.data, b.data + b.len);
    pfree(b.data);
    return out;
}

} // namespace

TEST(Levels, LongRunIsOneRleRun)
{
    std::vector<uint8> l(100, 1);
    EXPECT_EQ(encode(l, 1), (std::vector<unsigned char>{3, 0, 0, 0, 0xC8, 0x01, 1}));
}

TEST(Levels, AlternatingLevelsAreOneBitPackedRun)
{
    std::vector<uint8> l = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    /* 2 groups: header 5, then 0b10101010 and 0b00000010 (padding zeros) */
    EXPECT_EQ(encode(l, 1), (std::vector<unsigned char>{3, 0, 0, 0, 5, 0xAA, 0x02}));
}

TEST(Levels, BitPackedRunStopsWhereALongRunStarts)
{
    std::vector<uint8> l = {1, 0, 1, 0, 1, 0, 1, 0};
    l.insert(l.end(), 20, 1);
    /* one group bit-packed, then an RLE run of 20 ones */
    EXPECT_EQ(encode(l, 1), (std::vector<unsigned char>{4, 0, 0, 0, 3, 0x55, 40, 1}));
}

TEST(Levels, TwoBitLevelsOfLists)
{
    /* '{NULL,1}' then '{}' then NULL: definition levels 2, 3, 1, 0 */
    std::vector<uint8> l = {2, 3, 1, 0};
    /* width 2: 2 | 3<<2 | 1<<4 | 0<<6 = 0x1E, then a zero byte of padding */
    EXPECT_EQ(encode(l, 3), (std::vector<unsigned char>{3, 0, 0, 0, 3, 0x1E, 0x00}));
}

TEST(Levels, NoLevelsIsJustTheLength)
{
    EXPECT_EQ(encode({}, 1), (std::vector<unsigned char>{0, 0, 0, 0}));
}
