// JpegEncoderHuffman: the entropy coder of the baseline JPEG encoder (in
// the manner of libjpeg-turbo's jchuff and jccoefct): it codes the scan of
// the working planes, MCU row by MCU row, with restart markers between the
// rows.
//
// Entropy coding.  The typical tables K.3 to K.6 of ITU-T T.81, made into
// canonical codes at compile time.  A 64-bit accumulator collects codes and
// their value bits and stores its top 32 bits after every code, moving on
// when they are full, so no branch depends on the lengths of the codes.
// Each block is coded from a bit mask of its non-zero AC values, so runs of
// zeros cost nothing; an AC value of -16 to 15 takes its code and value
// bits from one table entry per run, larger ones form their category and
// bits without branches.  Within a row the coder works on its own copy of
// the writer, so that its state stays in registers across the byte stores.
// On x86-64 it is compiled a second time for BMI2, whose shifts by a count
// in a register are single steps; that form goes with the AVX2 transform.
//
// Stuffing and bounds.  An MCU row is coded into a row area without the 00
// that must follow each FF byte; the copy into the output adds them, eight
// bytes at a time where there is no FF, and stops when the output is full,
// so the encoder never writes past its buffer and fails only when the
// stream really does not fit.
//
// Nothing is allocated here: the transform leaves the coefficients of an
// MCU row, and the coder its bytes, in a work area the caller gives,
// allocated with the working planes.
#pragma once

#include "JpegEncoderDct.h"
#include "JpegEncoderInput.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KZ_JPEG_BMI2_CODER 1
#endif

namespace Korzan::Picture::Jpeg {

// The largest number of bytes one block can take: a DC code of at most 11
// bits with 11 value bits, 63 AC codes of at most 16 bits with 10 value
// bits and an EOB of at most 16 bits; each byte possibly followed by a
// stuffed 00 in the stream, and room for up to 8 bytes of the end of a row
// and its marker.
inline constexpr size_t kMaxBlockBits = (11 + 11) + 63 * (16 + 10) + 16;
inline constexpr size_t kMaxUnstuffedBlockBytes = (kMaxBlockBits + 7) / 8;
inline constexpr size_t kMaxBlockBytes = 2 * kMaxUnstuffedBlockBytes + 16;
inline constexpr int kMaxBlocksPerMcu = 6;
// Padding the last byte, its up to 8 pending bytes stuffed, and a marker.
inline constexpr size_t kMaxMarkerBytes = 2 * 8 + 2;

// The blocks of one MCU row, transformed and quantised: for 4:2:0 the
// luma bands of the upper and the lower eight rows, for the other samplings
// the one luma band (its second band is unused), then the Cb and the Cr
// band.
inline constexpr int kBandCount = 4;

// The bytes of the work area the scan of a geometry needs: the
// coefficients of one MCU row and its entropy-coded bytes before stuffing.
size_t WorkAreaBytes(const Geometry& geometry) noexcept;

// What one scan needs.
struct ScanJob {
    Geometry geometry;
    const uint8_t* planes[kComponentCount] = { nullptr, nullptr, nullptr }; // Y, Cb, Cr
    const QuantTable* quant[2] = { nullptr, nullptr }; // luminance, chrominance
    TransformBandFunction transform = nullptr;
    uint8_t* workArea = nullptr; // WorkAreaBytes(geometry) bytes
    uint8_t* outputEnd = nullptr;
    bool bmi2Coder = false; // code with BMI2 (only where Bmi2CoderBuilt and the processor has it)
};

// Whether the coder has a form compiled for BMI2 (x86-64 with GCC or
// Clang).
bool Bmi2CoderBuilt() noexcept;

// Codes the scan of the prepared planes from `out` on, with a restart
// marker after every MCU row but the last and EOI at the end.  Sets *end to
// the end of what was written; false when the stream does not fit before
// job.outputEnd (then it stops early and what it wrote is partial).
bool CodeScan(const ScanJob& job, uint8_t* out, uint8_t** end) noexcept;

} // namespace Korzan::Picture::Jpeg
