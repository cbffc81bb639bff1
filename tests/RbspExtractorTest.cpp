// Emulation-prevention removal shared by the H.264, H.265 and SVAC readers.
#include "ESParse/RbspExtractor.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace Korzan::StreamParser;

// ExtractRbsp runs over a table of sources, each with its own room and unchecked tail.
TEST(RbspExtractor, DropsTheInsertedBytesWithinTheLimits)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        // Bytes of the 64-byte buffer offered as destination, so no case may ask for more than 64.
        int capacity;
        int uncheckedTail;
        std::vector<uint8_t> out;
        bool truncated;
    };
    // In the second case the first 03 goes, the next follows only one new zero and stays, and the
    // last follows three zeros and goes: 9 bytes become 7. With a tail of 2 out of 8 bytes, the 03
    // at index 6 is kept.
    const Case cases[] = {
        { "each 00 00 03 loses its 03", { 0x11, 0, 0, 3, 0, 0, 3, 1, 0, 0, 3, 3, 0x22 }, 64, 0,
            { 0x11, 0, 0, 0, 0, 1, 0, 0, 3, 0x22 }, false },
        { "a dropped 03 starts the zero count afresh", { 0, 0, 3, 0, 3, 0, 0, 0, 3 }, 64, 0, { 0, 0, 0, 3, 0, 0, 0 },
            false },
        { "zeros before the source do not count", { 0, 3, 0, 0, 3 }, 64, 0, { 0, 3, 0, 0 }, false },
        { "the unchecked tail keeps its 03", { 0, 0, 3, 7, 0, 0, 3, 9 }, 64, 2, { 0, 0, 7, 0, 0, 3, 9 }, false },
        { "a tail longer than the source checks nothing", { 0, 0, 3 }, 64, 5, { 0, 0, 3 }, false },
        { "a full destination truncates", { 1, 2, 0, 0, 3, 4, 5 }, 4, 0, { 1, 2, 0, 0 }, true },
        { "a full destination after the last byte does not", { 1, 0, 0, 3, 2 }, 4, 0, { 1, 0, 0, 2 }, false },
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 64> buffer {};
        const RbspCopy copy =
            ExtractRbsp(c.in, std::span(buffer.data(), static_cast<size_t>(c.capacity)), c.uncheckedTail);
        // Cutting the buffer at copy.length checks the reported length along with the bytes.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + copy.length), c.out) << c.what;
        EXPECT_EQ(copy.truncated, c.truncated) << c.what;
    }
    EXPECT_EQ(ExtractRbsp({}, {}).length, 0);
}
