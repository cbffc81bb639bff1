// Checks that every container parser's fixtures go through: the same records
// whatever the block size, and damaged copies in which every byte still has
// its record and the frames before the damage are as they were.
#pragma once

#include "support/TestData.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Korzan::Testing {

// Feeds data through the C interface in blocks of blockSize (flushed at the
// end), detected or as the given stream type.
std::vector<CapturedFrame> FeedBlocks(const std::vector<uint8_t>& data, size_t blockSize, int forcedType = 0);

// Whole, and in blocks of 1, 188, 8192 and 1 MiB: the same records.
void ExpectSameRecordsAtEveryBlockSize(const std::vector<uint8_t>& file);

// Damaged copies of a file, each fed in 188-byte blocks as streamType: cut
// at a random byte (a recorder's power cut), a hole of random bytes, and
// random 32-bit words written over it.  Every byte must be in one record;
// after a cut or a hole the records that end well before it are unchanged.
struct DamageRounds {
    int streamType = 0;
    size_t headerBytes = 0; // the damage begins after these
    uint32_t seed = 1;
    bool bigEndianWords = false; // the byte order of the words written
    // Checked on every record of every damaged copy.
    std::function<void(const CapturedFrame&)> recordCheck;
};
void ExpectDamagedCopiesKeepEveryByte(const std::vector<uint8_t>& file, const DamageRounds& rounds);

} // namespace Korzan::Testing
