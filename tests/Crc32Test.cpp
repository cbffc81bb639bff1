// The CRC-32 of the payload checks against the bytewise definition, for the
// folding path and the table path alike, at every length and alignment that
// reaches a different branch.
#include "StreamAnalzyer/Crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Korzan::StreamParser;

namespace {

// One bit at a time, straight from the definition.
uint32_t BitwiseCrc32(const uint8_t* bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
        }
    }
    return ~crc;
}

std::vector<uint8_t> RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

} // namespace

TEST(Crc32, KnownValues)
{
    const uint8_t check[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };
    EXPECT_EQ(Crc32(check, sizeof(check)), 0xCBF43926u);
    EXPECT_EQ(Crc32Portable(check, sizeof(check)), 0xCBF43926u);
    EXPECT_EQ(Crc32(check, 0), 0u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    // 64 bytes of zeros and of 0xFF: the smallest input that folds.
    const std::vector<uint8_t> zeros(64, 0);
    const std::vector<uint8_t> ones(64, 0xFF);
    EXPECT_EQ(Crc32(zeros.data(), zeros.size()), BitwiseCrc32(zeros.data(), zeros.size()));
    EXPECT_EQ(Crc32(ones.data(), ones.size()), BitwiseCrc32(ones.data(), ones.size()));
}

TEST(Crc32, EveryLengthAndAlignmentMatchesTheDefinition)
{
    // Lengths around each branch (below one fold block, one block, blocks
    // plus 16-byte lanes, plus a tail of 1 to 15 bytes), at every alignment
    // of the start within 16 bytes.
    const std::vector<uint8_t> bytes = RandomBytes(4096 + 64, 1);
    for (size_t length = 0; length <= 300; ++length) {
        for (size_t offset = 0; offset < 16; ++offset) {
            const uint8_t* at = bytes.data() + offset;
            const uint32_t expected = BitwiseCrc32(at, length);
            ASSERT_EQ(Crc32(at, length), expected) << "length " << length << " offset " << offset;
            ASSERT_EQ(Crc32Portable(at, length), expected) << "length " << length << " offset " << offset;
        }
    }
}

TEST(Crc32, RandomLengthsMatchTheDefinition)
{
    std::mt19937 random(7);
    const std::vector<uint8_t> bytes = RandomBytes(256 << 10, 2);
    for (int round = 0; round < 40; ++round) {
        const size_t length = random() % (bytes.size() - 32);
        const size_t offset = random() % 32;
        const uint32_t expected = BitwiseCrc32(bytes.data() + offset, length);
        EXPECT_EQ(Crc32(bytes.data() + offset, length), expected) << "length " << length << " offset " << offset;
        EXPECT_EQ(Crc32Portable(bytes.data() + offset, length), expected)
            << "length " << length << " offset " << offset;
    }
    RecordProperty("folding", Crc32Folds() ? "yes" : "no");
}
