#include "StreamAnalzyer/ByteBuffer.h"
#include "StreamAnalzyer/FrameCopies.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

using Korzan::StreamParser::ByteBuffer;

TEST(ByteBuffer, GrowthDoublesUpTo256000ThenAddsSteps)
{
    ByteBuffer buffer;
    ASSERT_EQ(buffer.Grow(false), SP_OK);
    std::vector<uint32_t> capacities { buffer.Capacity() };
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(buffer.Grow(false), SP_OK);
        capacities.push_back(buffer.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t> { 16384, 32768, 65536, 131072, 262144, 327680, 393216, 458752 }));
}

TEST(ByteBuffer, AppendGrowsAndKeepsBytes)
{
    ByteBuffer buffer;
    std::vector<uint8_t> chunk(10000);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<uint8_t>(i * 7);
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(buffer.Append(chunk.data(), static_cast<uint32_t>(chunk.size()), false), SP_OK);
    }
    EXPECT_EQ(buffer.Length(), 300000u);
    EXPECT_EQ(buffer.Capacity(), 327680u); // 16384 doubled to 262144, then one 65536 step
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(0, memcmp(buffer.Data() + i * 10000, chunk.data(), chunk.size())) << i;
    }
}

TEST(ByteBuffer, WriteReportsItsErrors)
{
    ByteBuffer buffer;
    const uint8_t bytes[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(buffer.Write(nullptr, 1), SP_ERR_ARGUMENT);
    EXPECT_EQ(buffer.Write(bytes, 1), SP_ERR_NO_ROOM); // no capacity yet
    ASSERT_EQ(buffer.Reserve(4), SP_OK);
    EXPECT_EQ(buffer.Write(bytes, 4), SP_OK);
    EXPECT_EQ(buffer.Write(bytes, 1), SP_ERR_NO_ROOM);
    EXPECT_EQ(buffer.Append(nullptr, 1, false), SP_ERR_ARGUMENT);
    EXPECT_EQ(buffer.Append(bytes, 0, false), SP_OK);
}

TEST(ByteBuffer, GrowWithKeepOldLeavesEarlierPointersReadable)
{
    ByteBuffer buffer;
    std::vector<uint8_t> bytes(16384, 0xAB);
    ASSERT_EQ(buffer.Append(bytes.data(), 16384, true), SP_OK);
    const uint8_t* early = buffer.Data();
    ASSERT_EQ(buffer.Append(bytes.data(), 16384, true), SP_OK);
    ASSERT_EQ(buffer.Append(bytes.data(), 16384, true), SP_OK);
    EXPECT_NE(early, buffer.Data());
    EXPECT_EQ(early[16383], 0xAB); // still alive until Clear
    buffer.Clear();
    EXPECT_EQ(buffer.Length(), 0u);
}

TEST(ByteBuffer, DroppedFrontLeavesTheRestInPlaceUntilRoomIsMade)
{
    // A carry that keeps the tail of a frame: the kept bytes stay where they
    // are, and are moved (or put into a larger block) only when the next
    // block would not fit behind them.
    std::vector<uint8_t> bytes(60000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    ByteBuffer buffer;
    ASSERT_EQ(buffer.Append(bytes.data(), 60000, false), SP_OK);
    const uint32_t capacity = buffer.Capacity();
    const uint8_t* before = buffer.Data();
    buffer.DropFront(50000);
    EXPECT_EQ(buffer.Length(), 10000u);
    EXPECT_EQ(buffer.Data(), before + 50000);
    EXPECT_EQ(std::memcmp(buffer.Data(), bytes.data() + 50000, 10000), 0);

    // Room for 4 more bytes is there already: nothing moves.
    ASSERT_EQ(buffer.MakeRoom(4), SP_OK);
    EXPECT_EQ(buffer.Data(), before + 50000);
    // Room for 8192 bytes is not: the kept bytes move, whole and in order.
    ASSERT_FALSE(buffer.Fits(8192));
    ASSERT_EQ(buffer.MakeRoom(8192), SP_OK);
    EXPECT_TRUE(buffer.Fits(8192));
    EXPECT_EQ(buffer.Length(), 10000u);
    EXPECT_EQ(std::memcmp(buffer.Data(), bytes.data() + 50000, 10000), 0);
    EXPECT_GE(buffer.Capacity(), capacity);
    ASSERT_EQ(buffer.Append(bytes.data(), 8192, false), SP_OK);
    EXPECT_EQ(std::memcmp(buffer.Data() + 10000, bytes.data(), 8192), 0);

    // Dropping everything starts the block afresh.
    buffer.DropFront(buffer.Length());
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_TRUE(buffer.Fits(buffer.Capacity()));
}

TEST(FrameCopies, EveryRequestGetsAStoreOfItsOwnEvenForNoBytes)
{
    // A relayed record without bytes is copied with a request for none: a
    // null answer there would drop it as a failed copy.
    Korzan::StreamParser::CFrameCopies copies;
    uint8_t* none = copies.Acquire(0);
    uint8_t* some = copies.Acquire(16);
    ASSERT_NE(none, nullptr);
    ASSERT_NE(some, nullptr);
    EXPECT_NE(none, some);
    copies.Reset();
    EXPECT_EQ(copies.Acquire(0), none); // blocks are reused after a reset
}
