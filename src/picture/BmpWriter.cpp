/*
 * Sizes and builds a 32-bit bitmap in the caller's buffer: the length is computed first, every
 * argument is checked before the first write, and the header is stored ahead of the converted
 * pixels.
 */
#include "BmpWriter.h"

#include "YuvConvert.h"
#include "common/ByteOrder.h"

namespace Korzan::Picture {

uint32_t BmpImageSize(int32_t width, int32_t height) noexcept
{
    if (width < 0 || height < 0) {
        return 0;
    }
    // Widened to 64 bits before multiplying, so even two sides of 2147483647 cannot wrap and the
    // limit test sees the true size.
    const uint64_t size =
        kBmpHeaderSize + uint64_t { 4 } * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

bool BuildBmpImage(uint8_t* destination, size_t destinationSize, uint32_t* length, const uint8_t* yuv, int32_t width,
    int32_t height) noexcept
{
    const uint32_t imageSize = BmpImageSize(width, height);
    const bool empty = width == 0 || height == 0;
    // An empty picture still sizes to 54, so 0 here means a negative or oversized one.
    if (destination == nullptr || length == nullptr || (yuv == nullptr && !empty) || imageSize == 0 ||
        destinationSize < imageSize) {
        return false;
    }

    uint8_t* header = destination;
    StoreLE16(header + 0, kBmpSignature);
    StoreLE32(header + 2, imageSize);
    StoreLE32(header + 6, 0); // two reserved 16-bit fields
    StoreLE32(header + 10, kBmpHeaderSize);
    StoreLE32(header + 14, kBmpInfoHeaderSize);
    StoreLE32(header + 18, static_cast<uint32_t>(width));
    StoreLE32(header + 22, static_cast<uint32_t>(height)); // positive: bottom row first
    StoreLE16(header + 26, 1); // planes
    StoreLE16(header + 28, kBmpBitsPerPixel);
    for (uint32_t offset = 30; offset < kBmpHeaderSize; offset += 4) {
        // Compression (none), image size, resolutions and colour counts.
        StoreLE32(header + offset, 0);
    }

    if (empty) {
        *length = imageSize;
        return true;
    }
    const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    const std::ptrdiff_t rowBytes = std::ptrdiff_t { 4 } * width;
    // The picture's top row goes last in memory and the negative stride walks back: for 2 x 2,
    // rowBytes is 8, so row 0 lands at offset 62 and row 1 at 54.
    uint8_t* bottomRow = destination + kBmpHeaderSize + rowBytes * (height - 1);
    ConvertYuv420ToBgr32(
        bottomRow, -rowBytes, yuv, yuv + lumaBytes, yuv + lumaBytes + lumaBytes / 4, width, width / 2, width, height);
    *length = imageSize;
    return true;
}

} // namespace Korzan::Picture
