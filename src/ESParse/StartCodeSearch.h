// Fast search for MPEG start codes (00 00 01) in buffered input.
#pragma once

#include "StreamAnalzyer/LogicData.h"

namespace Korzan::StreamParser {

// The smallest position q in [from, last] where the bytes q, q+1, q+2 are
// 00 00 01, or -1.  Works a contiguous piece at a time, 64 candidates a step
// with AVX2 or 32 with SSE2 where the processor has them (checked once), else
// with memchr for
// the 01 byte: far faster than shifting every byte into a window, and exactly
// the same positions.
int FindStartCodePrefix(const CLogicData& data, int from, int last) noexcept;

// The same in one contiguous buffer: the first position from `from` on where
// 00 00 01 lies inside the data, or -1.
int FindStartCodeInBuffer(const uint8_t* data, int length, int from) noexcept;

// The first start code from `from` on that has the byte after it (its code
// value, or a NAL unit header) inside the data, or -1.  Walking every start
// code of a buffer:
//   for (int i = FindStartCodeUnit(p, n, 0); i >= 0; i = FindStartCodeUnit(p, n, i + 1))
//       ... p[i + 3] ...
int FindStartCodeUnit(const uint8_t* data, int length, int from) noexcept;

} // namespace Korzan::StreamParser
