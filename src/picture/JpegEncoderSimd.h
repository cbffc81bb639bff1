// JpegEncoderSimd: the vector forms of the baseline JPEG encoder.  Each is
// built in a unit of its own, compiled for its instruction set, and chosen
// at run time when the processor has that set; every form gives the same
// stream as the plain one, byte for byte.
#pragma once

#include "JpegEncoderDct.h"
#include "JpegEncoderInput.h"

namespace Korzan::Picture::Jpeg {

// SSE2 (JpegEncoderSse2.cpp): false where the unit could not be built for
// it (then the functions below do nothing and must not be chosen).
bool Sse2FormBuilt() noexcept;

// TransformBandFunction on eight 16-bit lanes.
void TransformBandSse2(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept;

// RowCopyFunction for the luma expansion and the chroma gather, 16
// samples at a time.
int32_t ExpandLumaSse2(const uint8_t* in, size_t step, int32_t columns, uint8_t* out) noexcept;
int32_t GatherSse2(const uint8_t* in, size_t step, int32_t columns, uint8_t* out) noexcept;

// AVX2 (JpegEncoderAvx2.cpp): false where the unit could not be built for
// it.
bool Avx2FormBuilt() noexcept;

// TransformBandFunction on sixteen 16-bit lanes, two blocks at a time.
void TransformBandAvx2(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept;

} // namespace Korzan::Picture::Jpeg
