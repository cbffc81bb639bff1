// CRC-32 as gzip, PNG and the KZAV payload checks use it: reflected,
// polynomial 0xEDB88320, initial value 0xFFFFFFFF, final inversion.
//
// Crc32 runs at memory speed on processors with carry-less multiplication
// (PCLMULQDQ with SSE4.1, checked once per process): it folds 64 bytes at a
// time in four independent 128-bit lanes (128 bytes in eight lanes with the
// 256-bit VPCLMULQDQ where there is one) and reduces the result with
// Barrett's method, after "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction" (Gopal, Ozturk, Guilford, Wolrich and others, Intel, 2009).
// Elsewhere it reads eight bytes per step through eight tables ("slicing by
// eight").  Both give exactly the value of the bytewise definition.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Korzan::StreamParser {

// The CRC-32 of length bytes (0 for none).
uint32_t Crc32(const uint8_t* bytes, size_t length) noexcept;

// The same without carry-less multiplication, whatever the processor has.
uint32_t Crc32Portable(const uint8_t* bytes, size_t length) noexcept;

// Whether Crc32 folds with carry-less multiplication on this processor.
bool Crc32Folds() noexcept;

} // namespace Korzan::StreamParser
