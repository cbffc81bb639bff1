#include "StreamAnalzyer/LogicData.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

using Korzan::StreamParser::CLogicData;

namespace {

std::vector<uint8_t> Bytes(int count, int first)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(first));
    return bytes;
}

class LogicDataTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(data.Init(0), SP_OK); }
    CLogicData data;
};

} // namespace

TEST_F(LogicDataTest, NothingIsReadableBeforeTheFirstBlock)
{
    EXPECT_EQ(data.Size(), 0);
    EXPECT_EQ(data.ByteAt(0), 0);
    EXPECT_EQ(data.PointerAt(0, 0), nullptr);
    EXPECT_EQ(data.Consume(0), SP_ERR_NO_MEMORY);
    EXPECT_EQ(data.SetInput(nullptr, 4), SP_ERR_NO_MEMORY);
}

TEST_F(LogicDataTest, RangeSplitOverCarryAndBlockBecomesContiguous)
{
    auto first = Bytes(10, 0);
    auto second = Bytes(10, 10);
    ASSERT_EQ(data.SetInput(first.data(), 10), SP_OK);
    ASSERT_EQ(data.Consume(6), SP_OK); // keep bytes 6..9
    ASSERT_EQ(data.SetInput(second.data(), 10), SP_OK);
    ASSERT_EQ(data.Size(), 14);
    EXPECT_EQ(data.ByteAt(0), 6);
    EXPECT_EQ(data.ByteAt(4), 10);
    EXPECT_EQ(data.ByteAt(14), 0);

    // Inside the block: a pointer into the caller's memory.
    EXPECT_EQ(data.PointerAt(5, 3), second.data() + 1);
    // Across the border: the missing bytes move behind the carry.
    const uint8_t* straddling = data.PointerAt(2, 6);
    ASSERT_NE(straddling, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(straddling, straddling + 6), (std::vector<uint8_t> { 8, 9, 10, 11, 12, 13 }));
    // The logical view is unchanged.
    EXPECT_EQ(data.Size(), 14);
    for (int pos = 0; pos < 14; ++pos) {
        EXPECT_EQ(data.ByteAt(pos), 6 + pos) << pos;
    }
    uint16_t value = 0;
    ASSERT_TRUE(data.ReadBE16(3, &value));
    EXPECT_EQ(value, 0x090A);
}

TEST_F(LogicDataTest, PointerAtGrowingTheCarryKeepsEarlierPointersValid)
{
    auto first = Bytes(100, 0);
    ASSERT_EQ(data.SetInput(first.data(), 100), SP_OK);
    ASSERT_EQ(data.Consume(0), SP_OK);
    std::vector<uint8_t> big(200000, 0x5A);
    ASSERT_EQ(data.SetInput(big.data(), static_cast<int>(big.size())), SP_OK);
    const uint8_t* early = data.PointerAt(0, 100); // inside the carry
    ASSERT_NE(early, nullptr);
    const uint8_t* whole = data.PointerAt(0, 100 + 150000); // forces the carry to grow
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(early, whole);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(early[i], i); // the old block is still alive
    }
    EXPECT_EQ(whole[100 + 149999], 0x5A);
}

TEST_F(LogicDataTest, ConsumeKeepsTheTailAndPositionsAdvance)
{
    auto first = Bytes(20, 0);
    ASSERT_EQ(data.SetInput(first.data(), 20), SP_OK);
    EXPECT_EQ(data.Consume(20), SP_ERR_ARGUMENT);
    EXPECT_EQ(data.Consume(-1), SP_ERR_ARGUMENT);
    ASSERT_EQ(data.Consume(15), SP_OK);
    auto second = Bytes(3, 100);
    ASSERT_EQ(data.SetInput(second.data(), 3), SP_OK);
    ASSERT_EQ(data.Size(), 8);
    EXPECT_EQ(data.ByteAt(0), 15);
    EXPECT_EQ(data.ByteAt(5), 100);
    data.SetPositions(2, 1);
    uint64_t payload = 0;
    uint64_t frame = 0;
    data.GetPositions(&payload, &frame);
    EXPECT_EQ(payload, 17u);
    EXPECT_EQ(frame, 16u);
}

TEST_F(LogicDataTest, KeptCarryTailSurvivesManyBlocks)
{
    // A frame that spans many blocks keeps every byte from its start.
    std::vector<uint8_t> stream(50000);
    for (size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    for (size_t pos = 0; pos < stream.size(); pos += 777) {
        int length = static_cast<int>(std::min<size_t>(777, stream.size() - pos));
        ASSERT_EQ(data.SetInput(stream.data() + pos, length), SP_OK);
        ASSERT_EQ(data.Size(), pos == 0 ? length : static_cast<int>(pos) + length - 3);
        ASSERT_EQ(data.Consume(pos == 0 ? 3 : 0), SP_OK);
    }
    auto last = Bytes(1, 0);
    ASSERT_EQ(data.SetInput(last.data(), 0), SP_OK);
    const uint8_t* all = data.PointerAt(0, data.Size());
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(0, std::memcmp(all, stream.data() + 3, stream.size() - 3));
}

TEST_F(LogicDataTest, ResetEmptiesEverything)
{
    auto first = Bytes(20, 0);
    ASSERT_EQ(data.SetInput(first.data(), 20), SP_OK);
    ASSERT_EQ(data.Consume(5), SP_OK);
    data.Reset();
    EXPECT_EQ(data.Size(), 0);
    EXPECT_EQ(data.ByteAt(0), 0);
    auto second = Bytes(4, 50);
    ASSERT_EQ(data.SetInput(second.data(), 4), SP_OK);
    EXPECT_EQ(data.Size(), 4);
    EXPECT_EQ(data.ByteAt(0), 50);
}

TEST_F(LogicDataTest, PointerAtRejectsRangesOutsideTheData)
{
    auto first = Bytes(8, 0);
    ASSERT_EQ(data.SetInput(first.data(), 8), SP_OK);
    EXPECT_NE(data.PointerAt(3, 0), nullptr);
    EXPECT_EQ(data.PointerAt(8, 0), nullptr);
    EXPECT_EQ(data.PointerAt(-1, 2), nullptr);
    EXPECT_EQ(data.PointerAt(4, 5), nullptr);
    EXPECT_EQ(data.PointerAt(0, -1), nullptr);
    EXPECT_EQ(data.PointerAt(1, 0x7FFFFFFF), nullptr);
}
