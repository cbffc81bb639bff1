// RecutNalUnits: cuts the H.264 NAL units out of a block whose units each
// carry their length in the bytes before their start code (the Liyuan
// frames and the Star container's).
#pragma once

#include "ByteBuffer.h"

#include <cstdint>

namespace Korzan::StreamParser {

// Walks the block and appends to out, with their start codes, every unit
// found at a 00 00 00 01 start code:
//   - a sequence parameter set (type 7): the 16 bytes from its start code;
//   - a picture parameter set (type 8): as many bytes as the 16-bit
//     little-endian value 4 bytes before its start code says;
//   - a slice (type 1 or 5): that value when the byte after the NAL header
//     is above 0x80, else the 16-bit value 3 bytes before the start code
//     plus one.
// Any other unit is left out.  Every length is clamped to the bytes that
// follow in the block; a length that is 0, or whose length information would
// lie before the block, makes the unit run to the next start code.  The walk
// always moves forward.  -1 when data or out is missing, otherwise 0.
int RecutNalUnits(const uint8_t* data, int length, ByteBuffer* out) noexcept;

} // namespace Korzan::StreamParser
