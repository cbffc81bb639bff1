// YuvConvert: the two pieces of YUV handling that the picture paths share.
//
// CYuvConvert gathers three separate planes of a 4:2:0 picture into one
// block (Y, then U, then V, each tightly packed), the layout in which every
// port keeps its last picture and which the BMP writer reads.
//
// ConvertYuv420ToBgr32 turns planar 4:2:0 into 32-bit pixels (bytes blue,
// green, red, 0) after ITU-R BT.601 with video-range input: luma 16 to 235,
// chroma centred on 128.  The coefficients are fixed point with 13 fraction
// bits and come from five tables of 256 entries, so that each term is one
// lookup:
//
//   blue  = (luma[Y] + blueCb[U])               >> 13
//   green = (luma[Y] - greenCb[U] - greenCr[V]) >> 13
//   red   = (luma[Y] + redCr[V])                >> 13
//
// each clamped to 0..255 (see YuvConvert.cpp for the constants).  Besides
// the tables, which are the reference, the conversion has vector forms
// (SSE2, and AVX2 chosen at run time) that give the same pixels bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Korzan::Picture {

class CYuvConvert {
public:
    CYuvConvert() noexcept = default;
    virtual ~CYuvConvert();
    CYuvConvert(const CYuvConvert&) = delete;
    CYuvConvert& operator=(const CYuvConvert&) = delete;

    // Copies a width x height picture whose planes lie apart: Y (width x
    // height bytes), U and V ((width x height) / 4 bytes each), every plane
    // tightly packed.  Afterwards Data() holds Y, U at offset width x height
    // and V at offset (width x height x 5) / 4, and Size() is
    // (width x height x 3) / 2.  The block is kept for the next picture of
    // the same size.  False (and an empty object) when the memory cannot be
    // had; false without change for null planes, sizes of 0 or less, or a
    // block that would not fit in 31 bits.
    bool Gather(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height) noexcept;

    const uint8_t* Data() const noexcept { return m_buffer.get(); }
    int32_t Size() const noexcept { return m_size; }

private:
    std::unique_ptr<uint8_t[]> m_buffer;
    int32_t m_size = 0;
};

// Writes width x height pixels of 4 bytes (blue, green, red, 0) from planar
// 4:2:0, top row first; each output row starts destinationStride bytes after
// the one before (negative for a bottom-up image).  Each 2 x 2 block of luma
// takes one U and one V sample, so the chroma planes are read for width / 2
// samples a row and height / 2 rows.  A last odd column or row takes the
// chroma of the block beside it; a picture one sample wide or high has no
// chroma sample and converts as grey.
void ConvertYuv420ToBgr32(uint8_t* destination, std::ptrdiff_t destinationStride, const uint8_t* y, const uint8_t* u,
    const uint8_t* v, int32_t yStride, int32_t chromaStride, int32_t width, int32_t height) noexcept;

// The forms of ConvertYuv420ToBgr32: the fastest that this build and
// processor have (the default), the tables that are the reference, or one
// vector form.  Every form gives the same pixels.
enum class YuvConvertCode : int32_t {
    kFastest = 0,
    kPlain = 1,
    kSse2 = 2,
    kAvx2 = 3,
};

// Whether a form can run here.
bool YuvConvertCodeAvailable(YuvConvertCode code) noexcept;

// Makes the following conversions use the given form, for tests that hold
// the vector forms to the reference; false, without change, for a form
// that cannot run here.
bool YuvUseConvertCode(YuvConvertCode code) noexcept;

} // namespace Korzan::Picture
