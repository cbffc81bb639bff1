#include "BmpWriter.h"

#include "YuvConvert.h"

namespace Korzan::Picture {

namespace {

void PutLe16(uint8_t* out, uint16_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

} // namespace

uint32_t BmpImageSize(int32_t width, int32_t height) noexcept
{
    if (width < 0 || height < 0) {
        return 0;
    }
    const uint64_t size =
        kBmpHeaderSize + uint64_t { 4 } * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

bool BuildBmpImage(uint8_t* destination, size_t destinationSize, uint32_t* length, const uint8_t* yuv, int32_t width,
    int32_t height) noexcept
{
    const uint32_t imageSize = BmpImageSize(width, height);
    const bool empty = width == 0 || height == 0;
    if (destination == nullptr || length == nullptr || (yuv == nullptr && !empty) || imageSize == 0 ||
        destinationSize < imageSize) {
        return false;
    }

    uint8_t* header = destination;
    PutLe16(header + 0, kBmpSignature);
    PutLe32(header + 2, imageSize);
    PutLe32(header + 6, 0); // two reserved 16-bit fields
    PutLe32(header + 10, kBmpHeaderSize);
    PutLe32(header + 14, kBmpInfoHeaderSize);
    PutLe32(header + 18, static_cast<uint32_t>(width));
    PutLe32(header + 22, static_cast<uint32_t>(height)); // positive: bottom row first
    PutLe16(header + 26, 1); // planes
    PutLe16(header + 28, kBmpBitsPerPixel);
    for (uint32_t offset = 30; offset < kBmpHeaderSize; offset += 4) {
        // Compression (none), image size, resolutions and colour counts.
        PutLe32(header + offset, 0);
    }

    if (empty) {
        *length = imageSize;
        return true;
    }
    const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    const std::ptrdiff_t rowBytes = std::ptrdiff_t { 4 } * width;
    uint8_t* bottomRow = destination + kBmpHeaderSize + rowBytes * (height - 1);
    ConvertYuv420ToBgr32(
        bottomRow, -rowBytes, yuv, yuv + lumaBytes, yuv + lumaBytes + lumaBytes / 4, width, width / 2, width, height);
    *length = imageSize;
    return true;
}

} // namespace Korzan::Picture
