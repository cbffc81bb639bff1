// ProbeVideoCodec: guesses the video codec of a payload from its start codes,
// for containers that carry video without saying which codec it is.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

// The codec of the first start code (00 00 01 xx) in the data that tells one:
// xx B0 or B6 (MPEG-4 visual object sequence, VOP) 0; B8, B3 or B5 (MPEG-2
// GOP, sequence header, extension) 3; an H.264 NAL header of type 7 or 1
// (SPS, slice) 1; an H.265 NAL header of type 32, 33 or 34 (VPS, SPS, PPS) 2.
// The tests run in that order on each start code.  -1 when none tells, for
// null data or fewer than four bytes.
int ProbeVideoCodec(const uint8_t* data, int length) noexcept;

} // namespace Korzan::StreamParser
