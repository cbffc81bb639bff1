// JpegEncoderInput: the input side of the baseline JPEG encoder (in the
// manner of libjpeg-turbo's jcprepct and jcsample): the geometry of the
// working planes for each sampling, the nine input layouts, and the copy of
// a picture into the planes.
//
// Preparation.  The input is copied into three working planes, padded to
// whole MCUs: luma is expanded from video range, y' = ((y - 16) x 255) / 219
// truncated toward zero and clamped to 0..255; the columns right of the
// picture repeat the last sample of the row as it was read (not expanded),
// the rows below repeat the last expanded row.  Chroma is copied unchanged
// and padded with its last column and row.
#pragma once

#include "JpegEncoderTables.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Korzan::Picture::Jpeg {

// ---------------------------------------------------------------------------
// Geometry

enum class Sampling { k420, k422, k444 };

struct Geometry {
    Sampling sampling = Sampling::k420;
    int32_t width = 0;
    int32_t height = 0;
    int32_t paddedWidth = 0;
    int32_t paddedHeight = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t mcuWidth = 16;
    int32_t mcuHeight = 16;
    int32_t mcusPerRow = 0;
    int32_t mcuRows = 0;
    int32_t lumaBlocksPerMcu = 4;
    uint8_t samplingByte = kSampling22;
};

// The geometry of a sampling for a picture of width x height (0 x 0 gives
// an empty picture without MCUs).
Geometry MakeGeometry(Sampling sampling, int32_t width, int32_t height) noexcept;

// ---------------------------------------------------------------------------
// Input layouts

// Where the samples of one plane lie in the input.
struct PlaneSource {
    const uint8_t* base = nullptr;
    size_t rowStride = 0;
    size_t step = 1;
    int32_t columns = 0; // samples to read per row
    int32_t rows = 0;
};

// A plane of an input layout, by its offset from the start of the input.
struct PlaneLayout {
    size_t offset = 0;
    size_t rowStride = 0;
    size_t step = 1;
    int32_t columns = 0;
    int32_t rows = 0;

    PlaneSource At(const uint8_t* input) const noexcept { return { input + offset, rowStride, step, columns, rows }; }
};

struct InputLayout {
    Sampling sampling = Sampling::k420;
    size_t size = 0; // bytes the layout occupies
    PlaneLayout luma;
    PlaneLayout cb;
    PlaneLayout cr;
};

// The layout of a type at the given size.  False for an illegal type or a
// size outside 0..65535.
bool DescribeLayout(int32_t yuvType, int32_t width, int32_t height, InputLayout* layout) noexcept;

// ---------------------------------------------------------------------------
// Luma range expansion

constexpr std::array<uint8_t, 256> BuildExpansion()
{
    std::array<uint8_t, 256> table {};
    for (int i = 0; i < 256; ++i) {
        int value = ((i - 16) * 255) / 219; // truncates toward zero, as the division of negatives does
        table[i] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
    return table;
}
inline constexpr std::array<uint8_t, 256> kExpandLuma = BuildExpansion();
static_assert(kExpandLuma[16] == 0 && kExpandLuma[235] == 255 && kExpandLuma[240] == 255 && kExpandLuma[0] == 0);

// The vector form of the expansion: x = y - 16 saturated at 0 (every y
// below 16 expands to 0), then x x 255 / 219 = x + floor(12 x / 73), whose
// second term is the high half of x x 10774 (12 / 73 = 0.16438..., and
// 10774 / 65536 = 0.16440...: too close to change any quotient for x up to
// 239, checked for every sample value here); the pack to bytes clamps at 255.
inline constexpr uint16_t kExpandFraction = 10774;

constexpr bool VectorExpansionIsExact()
{
    for (int i = 0; i < 256; ++i) {
        const uint32_t x = i < 16 ? 0 : static_cast<uint32_t>(i - 16);
        const uint32_t value = x + ((x * kExpandFraction) >> 16);
        if ((value > 255 ? 255 : value) != kExpandLuma[i]) {
            return false;
        }
    }
    return true;
}
static_assert(VectorExpansionIsExact(), "the vector expansion must equal the table");

// ---------------------------------------------------------------------------
// Filling the planes

// A vector form of a row copy: takes the leading samples of a row of
// `columns` samples `step` bytes apart (1, 2 or 4) that it can, writes them
// (expanded, for luma) to out and returns how many it took.  It reads no
// byte after the row's last sample.
using RowCopyFunction = int32_t (*)(const uint8_t* in, size_t step, int32_t columns, uint8_t* out) noexcept;

struct RowCopyForms {
    RowCopyFunction expandLuma = nullptr; // nullptr: all in the plain form
    RowCopyFunction gather = nullptr;
};

// Fills the luma plane: expanded samples, the padding columns repeat the
// row's last sample as read, the padding rows repeat the last row.
void FillLuma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane, const RowCopyForms& forms) noexcept;

// Fills a chroma plane with the samples as they are, padded with the last
// column and row; grey when the source has no sample.
void FillChroma(
    const PlaneSource& source, const Geometry& geometry, uint8_t* plane, const RowCopyForms& forms) noexcept;

} // namespace Korzan::Picture::Jpeg
