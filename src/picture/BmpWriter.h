// BmpWriter: a complete Windows bitmap image (file header, information
// header, pixels) built in memory from a planar 4:2:0 picture.
//
// The image is always 32 bits per pixel (bytes blue, green, red, 0) and
// bottom-up, so rows need no padding and the height field is positive.  The
// pixels come from the BT.601 conversion of YuvConvert.h; each picture row
// is converted straight into its bottom-up place, so no flip pass and no
// scratch row are needed, whatever the width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Korzan::Picture {

constexpr uint32_t kBmpHeaderSize = 54; // 14-byte file header + 40-byte information header
constexpr uint32_t kBmpInfoHeaderSize = 40;
constexpr uint16_t kBmpSignature = 0x4D42; // "BM" as a little-endian 16-bit value
constexpr uint16_t kBmpBitsPerPixel = 32;

// The length of the image of a width x height picture: 54 + 4 x width x
// height (54 for an empty picture, a size of 0); 0 when a size is negative
// or the image would not fit in the 32-bit file-size field.
uint32_t BmpImageSize(int32_t width, int32_t height) noexcept;

// Builds the image of the width x height picture in yuv (Y with rows of
// width bytes, then U and V with rows of width / 2 bytes, U at offset
// width x height and V at offset (width x height x 5) / 4) into destination,
// which has room for destinationSize bytes, and writes the image length to
// *length.  An empty picture (a size of 0; yuv may then be null) gives the
// 54 header bytes alone.  False, with nothing written, when destination or
// length is null, yuv is null for a picture that is not empty, a size is
// negative, or the image does not fit.
bool BuildBmpImage(uint8_t* destination, size_t destinationSize, uint32_t* length, const uint8_t* yuv, int32_t width,
    int32_t height) noexcept;

} // namespace Korzan::Picture
