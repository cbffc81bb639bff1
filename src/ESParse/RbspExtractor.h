// Emulation-prevention removal: the raw byte sequence payload (RBSP) of a NAL
// unit of H.264, H.265 or SVAC, read back from its coded bytes.
//
// An encoder inserts 03 after every 00 00 that would otherwise be followed by
// a byte of 00 to 03; a reader of the unit's fields must drop those 03 bytes
// before it counts bits.
#pragma once

#include <cstdint>
#include <span>

namespace Korzan::StreamParser {

struct RbspCopy {
    int length = 0; // bytes written
    bool truncated = false; // the source held more than the destination could take
};

// Copies src into dst without the emulation-prevention bytes (the 03 of each
// 00 00 03; a 00 00 run counts from the start of src), until src ends or dst
// is full.  A 03 among the last `uncheckedTail` bytes of src is copied as it
// is: some readers never look at the end of a unit.
RbspCopy ExtractRbsp(std::span<const uint8_t> src, std::span<uint8_t> dst, int uncheckedTail = 0) noexcept;

} // namespace Korzan::StreamParser
