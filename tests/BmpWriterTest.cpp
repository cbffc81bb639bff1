// The BMP image builder: header fields, pixel values, bottom-up row order,
// pictures of any width, and the room it is given.
#include "picture/BmpWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using Korzan::Picture::BmpImageSize;
using Korzan::Picture::BuildBmpImage;

namespace {

// The top byte is cast before its shift because bytes are promoted to signed int, and a value of
// 0x80 or more shifted by 24 would not fit there. The offset is not checked, so offset + 3 must
// lie inside the vector.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset)
{
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
        (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t offset)
{
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// A planar 4:2:0 picture in the layout the builder reads: Y, then U at
// w x h and V at (w x h x 5) / 4.
std::vector<uint8_t> Picture(int width, int height, uint8_t y, uint8_t u = 128, uint8_t v = 128)
{
    const size_t luma = static_cast<size_t>(width) * height;
    // Both chroma planes together take half the luma size, and the divisions round down. A 9 x 7
    // picture has 63 luma bytes and 94 in all: U fills 63 to 77 and V 78 to 93.
    std::vector<uint8_t> yuv(luma * 3 / 2, 0);
    std::fill(yuv.begin(), yuv.begin() + luma, y);
    std::fill(yuv.begin() + luma, yuv.begin() + luma * 5 / 4, u);
    std::fill(yuv.begin() + luma * 5 / 4, yuv.end(), v);
    return yuv;
}

// Gives the builder exactly the room BmpImageSize asks for, so each use also checks that the two
// agree on the length. The checks are EXPECTs because a gtest ASSERT cannot be used in a function
// that returns a value.
std::vector<uint8_t> Build(const std::vector<uint8_t>& yuv, int width, int height)
{
    std::vector<uint8_t> image(BmpImageSize(width, height), 0);
    uint32_t length = 0;
    EXPECT_TRUE(BuildBmpImage(image.data(), image.size(), &length, yuv.data(), width, height));
    EXPECT_EQ(length, image.size());
    return image;
}

TEST(BmpWriter, TwoByTwoPictureGivesTheSeventyByteImage)
{
    // 54 header bytes and 2 x 2 pixels of 4 bytes each make 70.
    const std::vector<uint8_t> image = Build(Picture(2, 2, 16), 2, 2);
    ASSERT_EQ(image.size(), 70u);
    EXPECT_EQ(image[0], 'B');
    EXPECT_EQ(image[1], 'M');
    struct Field {
        size_t offset;
        int size;
        uint32_t value;
        const char* name;
    };
    // The pixel offset of 54 is the 14-byte file header plus the 40-byte info header. In a BMP a
    // positive height means that the rows are stored bottom-up.
    const Field fields[] = {
        { 2, 4, 70, "file size" },
        { 6, 2, 0, "reserved" },
        { 8, 2, 0, "reserved" },
        { 10, 4, 54, "pixel offset" },
        { 14, 4, 40, "info size" },
        { 18, 4, 2, "width" },
        { 22, 4, 2, "height" },
        { 26, 2, 1, "planes" },
        { 28, 2, 32, "bits per pixel" },
        { 30, 4, 0, "compression" },
        { 34, 4, 0, "image size" },
        { 38, 4, 0, "horizontal resolution" },
        { 42, 4, 0, "vertical resolution" },
        { 46, 4, 0, "colours used" },
        { 50, 4, 0, "important colours" },
    };
    for (const Field& field : fields) {
        // Two-byte fields need their own read: four bytes from offset 26 would join planes and
        // bits per pixel into 0x200001.
        const uint32_t got = field.size == 4 ? Le32(image, field.offset) : Le16(image, field.offset);
        EXPECT_EQ(got, field.value) << field.name;
    }
}

TEST(BmpWriter, ImageSizes)
{
    // 352 x 288 x 4 = 405,504 pixel bytes, plus 54.
    EXPECT_EQ(BmpImageSize(352, 288), 405558u);
    EXPECT_EQ(BmpImageSize(2, 2), 70u);
    EXPECT_EQ(BmpImageSize(0, 288), 54u) << "an empty picture: the headers alone";
    EXPECT_EQ(BmpImageSize(352, -1), 0u);
    // The pixels alone take 65536 x 16384 x 4 = 2^32 bytes. In 32-bit arithmetic that wraps to 0,
    // and the size would come out as 54, the same as for an empty picture.
    EXPECT_EQ(BmpImageSize(65536, 16384), 0u) << "beyond the 32-bit file size field";
}

TEST(BmpWriter, BlackWhiteAndClampedPixels)
{
    struct Case {
        uint8_t y;
        uint8_t expected;
    };
    // With neutral chroma a channel is (9535 x (Y - 16)) >> 13, clamped to a byte. Y 235 gives
    // 2,088,165 >> 13 = 254, Y 236 gives 256 and is cut to 255, and Y 5 goes negative and becomes
    // 0.
    for (const Case c : { Case { 16, 0 }, Case { 235, 254 }, Case { 236, 255 }, Case { 250, 255 }, Case { 5, 0 } }) {
        // The braces turn the byte into an int; streamed as it is, it would print as a character.
        SCOPED_TRACE(::testing::Message() << "Y " << int { c.y });
        const std::vector<uint8_t> image = Build(Picture(4, 2, c.y), 4, 2);
        for (size_t p = 54; p < image.size(); p += 4) {
            EXPECT_EQ(image[p], c.expected);
            EXPECT_EQ(image[p + 1], c.expected);
            EXPECT_EQ(image[p + 2], c.expected);
            EXPECT_EQ(image[p + 3], 0);
        }
    }
}

// Every picture row holds its own luma value; the image must list them from
// the bottom up.  Widths beyond 4,096 pixels (rows of more than 16,384
// bytes) and odd heights included.
TEST(BmpWriter, RowsAreStoredBottomUp)
{
    struct Case {
        int width, height;
    };
    for (const Case c : { Case { 2, 4 }, Case { 6, 3 }, Case { 5000, 3 }, Case { 4097, 2 } }) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        std::vector<uint8_t> yuv = Picture(c.width, c.height, 0);
        for (int row = 0; row < c.height; ++row) {
            // Rows get 40, 90, 140 and 190: far enough apart to tell any two rows from each other,
            // and inside the range where nothing is clamped. The chroma stays at 128, so the
            // picture is grey.
            std::fill(yuv.begin() + static_cast<std::ptrdiff_t>(row) * c.width,
                yuv.begin() + static_cast<std::ptrdiff_t>(row + 1) * c.width, static_cast<uint8_t>(40 + 50 * row));
        }
        const std::vector<uint8_t> image = Build(yuv, c.width, c.height);
        for (int stored = 0; stored < c.height; ++stored) {
            const int pictureRow = c.height - 1 - stored;
            // The same luma formula as for the single-colour pictures: a row of 40 gives 228,840
            // >> 13 = 27.
            const int expected = (9535 * (40 + 50 * pictureRow - 16)) >> 13;
            // Rows of 4-byte pixels already end on the 4-byte boundary BMP asks for, so there is
            // no padding to count, even at a width of 4097.
            const size_t rowStart = 54 + static_cast<size_t>(stored) * 4 * c.width;
            // Samples the row at half-width steps to keep wide pictures quick. The fallback to 1
            // keeps the loop moving should a width of 1 be added, where half the width is 0.
            for (int x = 0; x<c.width; x += c.width / 2> 0 ? c.width / 2 : 1) {
                ASSERT_EQ(image[rowStart + 4 * x], expected) << "stored row " << stored << " x " << x;
            }
            // The steps can miss the row's end: at width 5000 they visit only 0 and 2500.
            ASSERT_EQ(image[rowStart + 4 * (c.width - 1)], expected) << "stored row " << stored << " last pixel";
        }
    }
}

TEST(BmpWriter, RefusesTooLittleRoomAndBadArguments)
{
    const std::vector<uint8_t> yuv = Picture(4, 4, 100);
    const uint32_t size = BmpImageSize(4, 4);
    // The fill byte and the odd starting length are markers: after all the refusals both must be
    // unchanged, so a refused call may not leave a partial header or a length behind.
    std::vector<uint8_t> image(size, 0xEE);
    uint32_t length = 12345;
    EXPECT_FALSE(BuildBmpImage(image.data(), size - 1, &length, yuv.data(), 4, 4));
    EXPECT_FALSE(BuildBmpImage(nullptr, size, &length, yuv.data(), 4, 4));
    EXPECT_FALSE(BuildBmpImage(image.data(), size, nullptr, yuv.data(), 4, 4));
    EXPECT_FALSE(BuildBmpImage(image.data(), size, &length, nullptr, 4, 4));
    EXPECT_FALSE(BuildBmpImage(image.data(), size, &length, yuv.data(), -4, 4));
    EXPECT_FALSE(BuildBmpImage(image.data(), size, &length, yuv.data(), 4, -4));
    // An empty picture is accepted with null pixels, as the next test shows, so here only the one
    // missing header byte can cause the refusal.
    EXPECT_FALSE(BuildBmpImage(image.data(), 53, &length, nullptr, 0, 0));
    EXPECT_EQ(length, 12345u);
    for (uint8_t byte : image) {
        ASSERT_EQ(byte, 0xEE) << "a refused call wrote";
    }
}

// Before any picture a snapshot has a size of 0 x 0: its image is the 54
// header bytes with a width and height of 0.
TEST(BmpWriter, EmptyPictureGivesTheHeadersAlone)
{
    std::vector<uint8_t> image(54, 0xEE);
    uint32_t length = 0;
    ASSERT_TRUE(BuildBmpImage(image.data(), image.size(), &length, nullptr, 0, 0));
    EXPECT_EQ(length, 54u);
    EXPECT_EQ(Le32(image, 2), 54u);
    EXPECT_EQ(Le32(image, 10), 54u);
    EXPECT_EQ(Le32(image, 18), 0u);
    EXPECT_EQ(Le32(image, 22), 0u);
    EXPECT_EQ(Le16(image, 28), 32);
}

// The image as another reader sees it: ffmpeg's BMP decoder must give the
// picture top row first, pixel for pixel.
TEST(BmpWriter, DecodesWithFfmpeg)
{
#if defined(__linux__)
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const int width = 9;
    const int height = 7;
    std::vector<uint8_t> yuv = Picture(width, height, 0);
    const size_t luma = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < yuv.size(); ++i) {
        // Luma runs over 16 to 235 and chroma over 40 to 219. As 37 shares no factor with 220, all
        // 63 luma samples differ, and a swapped row or shifted column shows up.
        yuv[i] = static_cast<uint8_t>(i < luma ? 16 + (i * 37) % 220 : 40 + (i * 11) % 180);
    }
    const std::vector<uint8_t> image = Build(yuv, width, height);
    namespace fs = std::filesystem;
    // The random suffix keeps test runs at the same time out of each other's files.
    const fs::path folder = fs::temp_directory_path() / ("korzan-bmpwriter-" + std::to_string(std::random_device {}()));
    fs::create_directories(folder);
    const fs::path bmp = folder / "picture.bmp";
    const fs::path raw = folder / "picture.bgra";
    {
        // The stream lives in its own block so that the file is flushed and closed before ffmpeg
        // opens it.
        std::ofstream file(bmp, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    // Raw bgra output has the byte order of the stored pixels, so the two can be compared without
    // conversion.
    const std::string command =
        "ffmpeg -nostdin -v error -y -i '" + bmp.string() + "' -f rawvideo -pix_fmt bgra '" + raw.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(raw, std::ios::binary);
    const std::vector<uint8_t> decoded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(decoded.size(), 4 * luma);
    for (int row = 0; row < height; ++row) {
        // Picture row 0 is the last one stored: 54 + 6 x 36 = offset 270.
        const size_t stored = 54 + static_cast<size_t>(height - 1 - row) * 4 * width;
        for (int byte = 0; byte < 4 * width; ++byte) {
            if (byte % 4 == 3) {
                continue; // ffmpeg may take the fourth byte for alpha or ignore it
            }
            ASSERT_EQ(decoded[static_cast<size_t>(row) * 4 * width + byte], image[stored + byte])
                << "row " << row << " byte " << byte;
        }
    }
    fs::remove_all(folder);
#else
    GTEST_SKIP() << "external decoders are run on Linux only";
#endif
}

} // namespace
