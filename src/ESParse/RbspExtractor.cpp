/*
 * Copies a coded unit into the caller's buffer byte by byte, counting the zeros just read so that
 * an inserted 03 can be recognised and left out.
 */
#include "RbspExtractor.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kEmulationPreventionByte = 0x03;

} // namespace

RbspCopy ExtractRbsp(std::span<const uint8_t> src, std::span<uint8_t> dst, int uncheckedTail) noexcept
{
    const size_t sourceLength = src.size();
    // With 10 source bytes and a tail of 2, checkedEnd is 8: a 03 at index 8 or 9 is copied.
    const size_t checkedEnd = uncheckedTail <= 0
        ? sourceLength
        : (static_cast<size_t>(uncheckedTail) >= sourceLength ? 0 : sourceLength - uncheckedTail);
    size_t count = 0;
    int zeros = 0;
    size_t i = 0;
    for (; i < sourceLength && count < dst.size(); ++i) {
        const uint8_t byte = src[i];
        if (zeros >= 2 && byte == kEmulationPreventionByte && i < checkedEnd) {
            zeros = 0; // the 03 of 00 00 03 was inserted by the encoder
            continue;
        }
        dst[count++] = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return RbspCopy { static_cast<int>(count), i < sourceLength };
}

} // namespace Korzan::StreamParser
