/*
 * Compares what the parser reports for a recording when it is fed in different ways or damaged.
 * Both checks feed through FeedBlocks, take one pass over the intact file as the reference, and
 * compare the DescribeRecord results of later passes with it index by index. The damage comes from
 * a generator seeded by the caller, so a failing round can be repeated.
 */
#include "support/ContainerChecks.h"

#include "common/ByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace Korzan::Testing {

namespace {

uint64_t SumOfLengths(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& frame : frames) {
        total += frame.record.frameLength;
    }
    return total;
}

} // namespace

std::vector<CapturedFrame> FeedBlocks(const std::vector<uint8_t>& data, size_t blockSize, int forcedType)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = forcedType;
    return FeedThroughApi(data, options);
}

void ExpectSameRecordsAtEveryBlockSize(const std::vector<uint8_t>& file)
{
    ASSERT_FALSE(file.empty());
    const std::vector<CapturedFrame> whole = FeedBlocks(file, file.size());
    // 1 and 188 bytes: the headers and every frame span many blocks.
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 }, size_t { 1 } << 20 }) {
        const std::vector<CapturedFrame> pieces = FeedBlocks(file, blockSize);
        ASSERT_EQ(pieces.size(), whole.size()) << "block size " << blockSize;
        for (size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ(DescribeRecord(pieces[i]), DescribeRecord(whole[i])) << "block size " << blockSize;
        }
    }
}

void ExpectDamagedCopiesKeepEveryByte(const std::vector<uint8_t>& file, const DamageRounds& rounds)
{
    // Both random ranges below depend on this: the damage offset is taken modulo the size less the
    // header, a word's place modulo the size less 4.
    ASSERT_GT(file.size(), rounds.headerBytes + 4);
    const std::vector<CapturedFrame> good = FeedBlocks(file, 8192);
    std::mt19937 random(rounds.seed);
    for (int round = 0; round < 12; ++round) {
        std::vector<uint8_t> damaged = file;
        // With 1000 bytes and 40 of header, at falls in 40 to 999, so a cut leaves the header
        // whole and a hole has a byte to fill.
        const size_t at = rounds.headerBytes + random() % (damaged.size() - rounds.headerBytes);
        switch (round % 3) {
        case 0:
            damaged.resize(at);
            break;
        case 1:
            for (size_t k = at; k < std::min(damaged.size(), at + 1 + random() % 300); ++k) {
                damaged[k] = static_cast<uint8_t>(random());
            }
            break;
        default:
            for (int k = 0; k < 4; ++k) {
                uint8_t* word = damaged.data() + random() % (damaged.size() - 4);
                const auto value = static_cast<uint32_t>(random());
                if (rounds.bigEndianWords) {
                    StoreBE32(word, value);
                } else {
                    StoreLE32(word, value);
                }
            }
            break;
        }
        const std::vector<CapturedFrame> frames = FeedBlocks(damaged, 188, rounds.streamType);
        EXPECT_EQ(SumOfLengths(frames), damaged.size()) << "round " << round;
        if (rounds.recordCheck) {
            for (const CapturedFrame& frame : frames) {
                rounds.recordCheck(frame);
            }
        }
        // The words land anywhere, header included, without regard to at, so no leading record is
        // known to be intact.
        if (round % 3 == 2) {
            continue;
        }
        // Records that end well before the damage are unchanged.
        for (size_t i = 0; i < frames.size() && i < good.size(); ++i) {
            // The 16 spare bytes leave out records ending close to the damage. With at 1000, a
            // record at 900 of length 80 is compared (996); one of length 90 stops the loop
            // (1006).
            if (good[i].offset + good[i].record.frameLength + 16 > at) {
                break;
            }
            EXPECT_EQ(DescribeRecord(frames[i]), DescribeRecord(good[i])) << "round " << round;
        }
    }
}

} // namespace Korzan::Testing
