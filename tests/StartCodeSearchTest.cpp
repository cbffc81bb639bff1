// The shared start-code search against a byte-by-byte window, in one buffer
// and across the border between kept bytes and a new block.
#include "ESParse/StartCodeSearch.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Korzan::StreamParser;

namespace {

// Every position of 00 00 01 whose three bytes lie in the data.
std::vector<int> NaivePrefixes(const std::vector<uint8_t>& bytes)
{
    std::vector<int> found;
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            found.push_back(static_cast<int>(i));
        }
    }
    return found;
}

// Dense in zeros and ones, so that start codes, near misses and runs of
// zeros before a 01 are common.
std::vector<uint8_t> NoisyBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        const unsigned roll = random() % 8;
        byte = roll < 4 ? 0 : (roll < 6 ? 1 : static_cast<uint8_t>(random()));
    }
    return bytes;
}

} // namespace

TEST(StartCodeSearch, BufferSearchesFindWhatAWindowFinds)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const std::vector<uint8_t> bytes = NoisyBytes(200 + seed, seed);
        const int length = static_cast<int>(bytes.size());
        const std::vector<int> expected = NaivePrefixes(bytes);

        std::vector<int> all;
        for (int i = FindStartCodeInBuffer(bytes.data(), length, 0); i >= 0;
             i = FindStartCodeInBuffer(bytes.data(), length, i + 1)) {
            all.push_back(i);
        }
        EXPECT_EQ(all, expected) << "seed " << seed;

        // The unit walk stops before a start code whose next byte is not in.
        std::vector<int> units;
        for (int i = FindStartCodeUnit(bytes.data(), length, 0); i >= 0;
             i = FindStartCodeUnit(bytes.data(), length, i + 1)) {
            units.push_back(i);
        }
        std::vector<int> expectedUnits;
        for (int at : expected) {
            if (at + 3 < length) {
                expectedUnits.push_back(at);
            }
        }
        EXPECT_EQ(units, expectedUnits) << "seed " << seed;
    }
    const uint8_t endsInCode[] = { 0x12, 0x00, 0x00, 0x01 };
    EXPECT_EQ(FindStartCodeInBuffer(endsInCode, 4, 0), 1);
    EXPECT_EQ(FindStartCodeUnit(endsInCode, 4, 0), -1);
    EXPECT_EQ(FindStartCodeUnit(nullptr, 10, 0), -1);
}

TEST(StartCodeSearch, BufferedSearchSeesCodesAcrossTheBorderOfKeptBytes)
{
    for (unsigned seed = 1; seed <= 10; ++seed) {
        const std::vector<uint8_t> bytes = NoisyBytes(300, seed + 100);
        const std::vector<int> expected = NaivePrefixes(bytes);
        for (int split : { 1, 2, 3, 150, 298 }) {
            // The first `split` bytes are kept from an earlier block, the rest
            // is the new block.
            CLogicData data;
            ASSERT_EQ(data.Init(0), 0);
            ASSERT_EQ(data.SetInput(bytes.data(), split), 0);
            ASSERT_EQ(data.Consume(0), 0);
            ASSERT_EQ(data.SetInput(bytes.data() + split, static_cast<int>(bytes.size()) - split), 0);
            ASSERT_EQ(data.Size(), static_cast<int>(bytes.size()));
            std::vector<int> found;
            for (int i = FindStartCodePrefix(data, 0, data.Size()); i >= 0;
                 i = FindStartCodePrefix(data, i + 1, data.Size())) {
                found.push_back(i);
            }
            EXPECT_EQ(found, expected) << "seed " << seed << " split " << split;
        }
    }
}

TEST(StartCodeSearch, ALoneCodeIsFoundAtEveryPositionAndNotBeyondTheLimit)
{
    // Bytes that never make a start code, with one 00 00 01 at each position
    // in turn: the wide search steps (64 and 32 candidates) and the bytewise
    // tail each meet it at every offset, and a limit just before it hides it.
    // Single 01 bytes and 00 00 pairs around it are near misses.
    for (int length : { 70, 200 }) {
        for (int at = 0; at + 3 <= length; ++at) {
            std::vector<uint8_t> bytes(static_cast<size_t>(length), 0x01);
            for (int i = 0; i < length; i += 5) {
                bytes[static_cast<size_t>(i)] = 0x00;
            }
            bytes[static_cast<size_t>(at)] = 0x00;
            bytes[static_cast<size_t>(at) + 1] = 0x00;
            bytes[static_cast<size_t>(at) + 2] = 0x01;
            const std::vector<int> expected = NaivePrefixes(bytes);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(FindStartCodeInBuffer(bytes.data(), length, 0), expected.front()) << "at " << at;

            CLogicData data;
            ASSERT_EQ(data.Init(0), 0);
            ASSERT_EQ(data.SetInput(bytes.data(), length), 0);
            EXPECT_EQ(FindStartCodePrefix(data, 0, expected.front()), expected.front()) << "at " << at;
            EXPECT_EQ(FindStartCodePrefix(data, 0, expected.front() - 1), -1) << "at " << at;
        }
    }
}
