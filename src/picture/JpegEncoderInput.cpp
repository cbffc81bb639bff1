// The input layouts of the baseline JPEG encoder and the filling of its
// working planes (see JpegEncoderInput.h).
#include "JpegEncoderInput.h"

#include "JpegEncoder.h"

#include <cstring>

namespace Korzan::Picture::Jpeg {

namespace {

// Turns a picture's size and pixel layout into plane measures, then copies its samples into planes
// padded to whole MCUs. MakeGeometry derives the padded sizes and MCU counts, while DescribeLayout
// reduces each accepted layout to an offset, stride and step per component. FillLuma and
// FillChroma need only a stride and step to walk a source, so one loop serves planar, interleaved
// and packed input. Nothing is kept between calls, but the geometry and the layout must agree on
// the sampling, or the chroma sizes will not match.
constexpr int32_t RoundUp(int32_t value, int32_t multiple)
{
    // The division truncates, so a multiple stays as it is: 16 gives 16, while 17 gives 32 / 16 *
    // 16 = 32.
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

Geometry MakeGeometry(Sampling sampling, int32_t width, int32_t height) noexcept
{
    Geometry g;
    g.sampling = sampling;
    g.width = width;
    g.height = height;
    switch (sampling) {
    case Sampling::k420:
        g.mcuWidth = 16;
        g.mcuHeight = 16;
        g.lumaBlocksPerMcu = 4;
        g.samplingByte = kSampling22;
        break;
    case Sampling::k422:
        g.mcuWidth = 16;
        g.mcuHeight = 8;
        g.lumaBlocksPerMcu = 2;
        g.samplingByte = kSampling21;
        break;
    case Sampling::k444:
        g.mcuWidth = 8;
        g.mcuHeight = 8;
        g.lumaBlocksPerMcu = 1;
        g.samplingByte = kSampling11;
        break;
    }
    // One zero side is enough to stop: a width of 0 with a height of 10 would otherwise give MCU
    // rows without MCUs, and CodeScan would still write a marker for each.
    if (width == 0 || height == 0) {
        return g; // an empty picture: no MCU at all
    }
    g.paddedWidth = RoundUp(width, g.mcuWidth);
    g.paddedHeight = RoundUp(height, g.mcuHeight);
    // Halving is exact because the padded size is a multiple of 16 wherever it is halved. A 17 x
    // 10 picture in 4:2:0 pads to 32 x 16, with chroma of 16 x 8: two MCUs in one row.
    g.chromaWidth = sampling == Sampling::k444 ? g.paddedWidth : g.paddedWidth / 2;
    g.chromaHeight = sampling == Sampling::k420 ? g.paddedHeight / 2 : g.paddedHeight;
    g.mcusPerRow = g.paddedWidth / g.mcuWidth;
    g.mcuRows = g.paddedHeight / g.mcuHeight;
    return g;
}

bool DescribeLayout(int32_t yuvType, int32_t width, int32_t height, InputLayout* layout) noexcept
{
    // Negative sizes must go before the casts below, which would turn them into huge unsigned
    // values. On failure the caller's layout is left untouched.
    if (yuvType < kJpegMinYuvType || yuvType > kJpegMaxYuvType || width < 0 || height < 0 ||
        width > kJpegMaxDimension || height > kJpegMaxDimension) {
        return false;
    }
    // Offsets are formed in 64 bits and checked against the address space
    // before anything is read.
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    // Luma rows are padded to four bytes and chroma counts round up, so an odd last column or row
    // keeps its chroma: 5 x 3 gives w4 = 8, cw = 3, ch = 2.
    const uint64_t w4 = (w + 3) / 4 * 4;
    const uint64_t cw = (w + 1) / 2;
    const uint64_t ch = (h + 1) / 2;
    // The starting values describe 4:2:0 with a separate luma plane and chroma rows w4 bytes
    // apart; each case sets only what differs.
    Sampling sampling = Sampling::k420;
    uint64_t lumaOffset = 0;
    uint64_t lumaStride = w4;
    uint64_t lumaStep = 1;
    uint64_t cbOffset = 0;
    uint64_t crOffset = 0;
    uint64_t chromaStride = w4;
    uint64_t chromaStep = 1;
    uint64_t size = 0;
    switch (yuvType) {
    case kYuvPackedUyvy:
    case kYuvPackedYuyv: {
        const bool uyvy = yuvType == kYuvPackedUyvy;
        sampling = Sampling::k422;
        lumaStride = chromaStride = 4 * cw; // 2 x W, plus 2 when W is odd
        lumaOffset = uyvy ? 1 : 0;
        lumaStep = 2;
        cbOffset = uyvy ? 0 : 1;
        crOffset = uyvy ? 2 : 3;
        chromaStep = 4;
        size = lumaStride * h;
        break;
    }
    // For 5 x 3, Cb starts at 24, Cr at 24 + 4 * 2 = 32, and the size is 40.
    case kYuvPlanar420:
        cbOffset = w4 * h;
        crOffset = cbOffset + (w4 / 2) * ch;
        chromaStride = w4 / 2;
        size = crOffset + (w4 / 2) * ch;
        break;
    case kYuvPlanarVuWide:
        crOffset = w4 * h;
        cbOffset = crOffset + w4 * ch;
        size = cbOffset + w4 * ch;
        break;
    case kYuvPlanarUvWide:
        cbOffset = w4 * h;
        crOffset = cbOffset + w4 * ch;
        size = crOffset + w4 * ch;
        break;
    // Each chroma row of w4 bytes holds Cr in its first half and Cb in its second, so both keep
    // the full stride and start w4 / 2 apart.
    case kYuvHalfRowsVu:
        crOffset = w4 * h;
        cbOffset = crOffset + w4 / 2;
        size = w4 * h + w4 * ch;
        break;
    case kYuvHalfRowsUv:
        cbOffset = w4 * h;
        crOffset = cbOffset + w4 / 2;
        size = w4 * h + w4 * ch;
        break;
    case kYuvPackedVuyx:
        sampling = Sampling::k444;
        lumaStride = chromaStride = 4 * w;
        lumaOffset = 2;
        lumaStep = 4;
        cbOffset = 1;
        crOffset = 0;
        chromaStep = 4;
        size = 4 * w * h;
        break;
    case kYuvInterleavedUv:
        cbOffset = w4 * h;
        crOffset = cbOffset + 1;
        chromaStep = 2;
        size = w4 * h + w4 * ch;
        break;
    default:
        return false;
    }
    // Where size_t has 32 bits, this also keeps the narrowing of the size below lossless.
    if (size > SIZE_MAX / 2) {
        return false;
    }
    const int32_t chromaColumns = sampling == Sampling::k444 ? width : static_cast<int32_t>(cw);
    const int32_t chromaRows = sampling == Sampling::k420 ? static_cast<int32_t>(ch) : height;
    layout->sampling = sampling;
    layout->size = static_cast<size_t>(size);
    layout->luma = { static_cast<size_t>(lumaOffset), static_cast<size_t>(lumaStride), static_cast<size_t>(lumaStep),
        width, height };
    layout->cb = { static_cast<size_t>(cbOffset), static_cast<size_t>(chromaStride), static_cast<size_t>(chromaStep),
        chromaColumns, chromaRows };
    layout->cr = { static_cast<size_t>(crOffset), static_cast<size_t>(chromaStride), static_cast<size_t>(chromaStep),
        chromaColumns, chromaRows };
    return true;
}

void FillLuma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane, const RowCopyForms& forms) noexcept
{
    const size_t planeWidth = static_cast<size_t>(geometry.paddedWidth);
    for (int32_t row = 0; row < source.rows; ++row) {
        const uint8_t* in = source.base + source.rowStride * static_cast<size_t>(row);
        uint8_t* out = plane + planeWidth * static_cast<size_t>(row);
        // The row form returns how many columns it finished, and the loop takes up the rest, or
        // the whole row when there is no form.
        int32_t x = forms.expandLuma != nullptr ? forms.expandLuma(in, source.step, source.columns, out) : 0;
        for (; x < source.columns; ++x) {
            out[x] = kExpandLuma[in[source.step * static_cast<size_t>(x)]];
        }
        const uint8_t last = in[source.step * static_cast<size_t>(source.columns - 1)];
        std::memset(out + source.columns, last, planeWidth - static_cast<size_t>(source.columns));
    }
    // Runs downwards, since each row copies the one above: with 10 source rows padded to 16, rows
    // 10 to 15 all become row 9.
    for (int32_t row = source.rows; row < geometry.paddedHeight; ++row) {
        std::memcpy(plane + planeWidth * static_cast<size_t>(row), plane + planeWidth * static_cast<size_t>(row - 1),
            planeWidth);
    }
}

void FillChroma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane, const RowCopyForms& forms) noexcept
{
    const size_t planeWidth = static_cast<size_t>(geometry.chromaWidth);
    const size_t planeBytes = planeWidth * static_cast<size_t>(geometry.chromaHeight);
    // Without chroma samples there is no edge to repeat; 128 is the neutral chroma value and
    // leaves the picture grey.
    if (source.columns <= 0 || source.rows <= 0) {
        std::memset(plane, 128, planeBytes);
        return;
    }
    for (int32_t row = 0; row < source.rows; ++row) {
        const uint8_t* in = source.base + source.rowStride * static_cast<size_t>(row);
        uint8_t* out = plane + planeWidth * static_cast<size_t>(row);
        if (source.step == 1) {
            std::memcpy(out, in, static_cast<size_t>(source.columns));
        } else {
            int32_t x = forms.gather != nullptr ? forms.gather(in, source.step, source.columns, out) : 0;
            for (; x < source.columns; ++x) {
                out[x] = in[source.step * static_cast<size_t>(x)];
            }
        }
        // Reads the sample back from the plane, so it serves both branches above: 3 columns in a
        // plane 8 wide get 5 copies of the third.
        std::memset(out + source.columns, out[source.columns - 1], planeWidth - static_cast<size_t>(source.columns));
    }
    for (int32_t row = source.rows; row < geometry.chromaHeight; ++row) {
        std::memcpy(plane + planeWidth * static_cast<size_t>(row), plane + planeWidth * static_cast<size_t>(row - 1),
            planeWidth);
    }
}

} // namespace Korzan::Picture::Jpeg
