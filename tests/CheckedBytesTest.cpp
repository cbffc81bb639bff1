// The bounds-checked look-ahead reads over buffered input: the same values
// whether a field lies in the block, in the carry or across the two, and
// nothing for a field that is not wholly there.
#include "StreamAnalzyer/CheckedBytes.h"
#include "StreamAnalzyer/LogicData.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace {

using Korzan::StreamParser::CheckedBytes;
using Korzan::StreamParser::CLogicData;

// Logical positions 0 to 13 hold the bytes 0x10 to 0x1D; positions 0 to 3
// are kept in the carry, 4 to 13 lie in the caller's block.
class CheckedBytesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::iota(first.begin(), first.end(), uint8_t { 0x0A });
        std::iota(second.begin(), second.end(), uint8_t { 0x14 });
        ASSERT_EQ(data.Init(0), SP_OK);
        ASSERT_EQ(data.SetInput(first.data(), static_cast<int>(first.size())), SP_OK);
        ASSERT_EQ(data.Consume(6), SP_OK);
        ASSERT_EQ(data.SetInput(second.data(), static_cast<int>(second.size())), SP_OK);
        ASSERT_EQ(data.CarryLength(), 4);
    }

    std::array<uint8_t, 10> first {};
    std::array<uint8_t, 10> second {};
    CLogicData data;
};

TEST_F(CheckedBytesTest, FieldsReadAlikeInTheCarryAcrossTheBorderAndInTheBlock)
{
    const CheckedBytes bytes(data);
    ASSERT_EQ(bytes.Size(), 14);
    for (int64_t pos = 0; pos + 4 <= bytes.Size(); ++pos) {
        const uint32_t b0 = static_cast<uint32_t>(0x10 + pos);
        const uint32_t le = b0 | (b0 + 1) << 8 | (b0 + 2) << 16 | (b0 + 3) << 24;
        const uint32_t be = b0 << 24 | (b0 + 1) << 16 | (b0 + 2) << 8 | (b0 + 3);
        EXPECT_EQ(bytes.LE32(pos), le) << pos;
        EXPECT_EQ(bytes.BE32(pos), be) << pos;
        EXPECT_EQ(bytes.LE16(pos), le & 0xFFFF) << pos;
        EXPECT_EQ(bytes.BE16(pos), be >> 16) << pos;
        std::array<uint8_t, 4> copy {};
        ASSERT_TRUE(bytes.Copy(pos, copy)) << pos;
        EXPECT_EQ(copy[3], b0 + 3) << pos;
        EXPECT_TRUE(bytes.Equals(pos, std::span<const uint8_t>(copy))) << pos;
    }
    // A range across the border is not one piece of memory.
    EXPECT_TRUE(bytes.InPlace(2, 4).empty());
    EXPECT_EQ(bytes.InPlace(4, 10).data(), second.data());
    EXPECT_EQ(bytes.InPlace(0, 4).size(), 4u);
}

TEST_F(CheckedBytesTest, FieldsNotWhollyInsideReadAsNothing)
{
    const CheckedBytes bytes(data);
    EXPECT_EQ(bytes.LE32(11), std::nullopt);
    EXPECT_EQ(bytes.BE16(13), std::nullopt);
    EXPECT_EQ(bytes.LE16(-1), std::nullopt);
    EXPECT_EQ(bytes.At(14), 0);
    EXPECT_EQ(bytes.At(-1), 0);
    std::array<uint8_t, 4> copy { 1, 2, 3, 4 };
    EXPECT_FALSE(bytes.Copy(12, copy));
    EXPECT_EQ(copy, (std::array<uint8_t, 4> { 1, 2, 3, 4 }));
    EXPECT_FALSE(bytes.Equals(12, "\x1C\x1D\x1E"));
    EXPECT_TRUE(bytes.Equals(12, "\x1C\x1D"));
    EXPECT_TRUE(bytes.InPlace(12, 4).empty());
    EXPECT_FALSE(bytes.Has(0, -1));
}

} // namespace
