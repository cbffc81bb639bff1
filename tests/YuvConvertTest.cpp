// The BT.601 conversion to 32-bit pixels (its vector forms against the
// tables too) and the gathering of 4:2:0 planes.
#include "picture/YuvConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using Korzan::Picture::ConvertYuv420ToBgr32;
using Korzan::Picture::CYuvConvert;

namespace {

struct Bgr {
    int blue;
    int green;
    int red;
};

// Converts a picture of one colour (every Y, U and V sample alike) of 2 x 2
// and returns its first pixel after checking that all four are equal.
Bgr ConvertFlat(uint8_t y, uint8_t u, uint8_t v)
{
    const uint8_t luma[4] = { y, y, y, y };
    std::vector<uint8_t> out(16, 0xAA);
    ConvertYuv420ToBgr32(out.data(), 8, luma, &u, &v, 2, 1, 2, 2);
    for (int pixel = 1; pixel < 4; ++pixel) {
        for (int byte = 0; byte < 4; ++byte) {
            EXPECT_EQ(out[4 * pixel + byte], out[byte]);
        }
    }
    EXPECT_EQ(out[3], 0) << "the fourth byte of a pixel is 0";
    return { out[0], out[1], out[2] };
}

TEST(YuvConvert, KnownPixels)
{
    struct Case {
        uint8_t y, u, v;
        Bgr expected;
    };
    const Case cases[] = {
        { 16, 128, 128, { 0, 0, 0 } }, // black
        { 235, 128, 128, { 254, 254, 254 } }, // video white, one short of 255 by the truncating shift
        { 236, 128, 128, { 255, 255, 255 } }, { 255, 128, 128, { 255, 255, 255 } }, // above white: clamped
        { 0, 128, 128, { 0, 0, 0 } }, // below black: clamped
        { 100, 128, 255, { 97, 0, 255 } }, // red clamped high, green clamped low
        { 100, 255, 128, { 255, 48, 97 } }, // blue clamped high
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "Y " << int { c.y } << " U " << int { c.u } << " V " << int { c.v });
        const Bgr got = ConvertFlat(c.y, c.u, c.v);
        EXPECT_EQ(got.blue, c.expected.blue);
        EXPECT_EQ(got.green, c.expected.green);
        EXPECT_EQ(got.red, c.expected.red);
    }
}

// The fixed-point tables against the BT.601 equations in floating point:
// the shift truncates (up to one step down) and the 13-bit coefficients
// differ from the 3-decimal ones by a little, so the result lies within 1.5
// of the exact value.
TEST(YuvConvert, FollowsBt601AcrossTheRange)
{
    for (int y = 0; y < 256; y += 5) {
        for (int u = 0; u < 256; u += 17) {
            for (int v = 0; v < 256; v += 17) {
                const Bgr got = ConvertFlat(static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(v));
                const double luma = 1.164 * (y - 16);
                const double exact[3] = { luma + 2.018 * (u - 128), luma - 0.391 * (u - 128) - 0.813 * (v - 128),
                    luma + 1.596 * (v - 128) };
                const int channels[3] = { got.blue, got.green, got.red };
                for (int i = 0; i < 3; ++i) {
                    const double clamped = std::fmin(255.0, std::fmax(0.0, exact[i]));
                    EXPECT_NEAR(channels[i], clamped, 1.5) << "Y " << y << " U " << u << " V " << v << " channel " << i;
                }
            }
        }
    }
}

// Each 2 x 2 block of luma takes the chroma sample of its own position: a
// 4 x 4 picture with four different chroma blocks gives four colours, and
// the strides of the source are honoured.
TEST(YuvConvert, EachBlockUsesItsOwnChromaSample)
{
    const int width = 4;
    const int height = 4;
    const int yStride = 6;
    const int chromaStride = 3;
    std::vector<uint8_t> luma(yStride * height, 0);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            luma[row * yStride + x] = 128;
        }
    }
    // Chroma blocks: top-left blue, top-right red, bottom-left grey,
    // bottom-right blue and red; the third column of each row is padding.
    const uint8_t u[] = { 255, 128, 0, 128, 255, 0 };
    const uint8_t v[] = { 128, 255, 0, 128, 255, 0 };
    std::vector<uint8_t> out(4 * width * height);
    ConvertYuv420ToBgr32(out.data(), 4 * width, luma.data(), u, v, yStride, chromaStride, width, height);
    auto pixel = [&](int x, int y) {
        const uint8_t* p = &out[4 * (y * width + x)];
        return Bgr { p[0], p[1], p[2] };
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int block = (y / 2) * 2 + x / 2;
            const Bgr expected = ConvertFlat(128, u[(y / 2) * chromaStride + x / 2], v[(y / 2) * chromaStride + x / 2]);
            const Bgr got = pixel(x, y);
            EXPECT_EQ(got.blue, expected.blue) << "x " << x << " y " << y << " block " << block;
            EXPECT_EQ(got.green, expected.green) << "x " << x << " y " << y;
            EXPECT_EQ(got.red, expected.red) << "x " << x << " y " << y;
        }
    }
}

// Wide rows go through the vector path where there is one; every pixel must
// still equal the table sums, for every luma value against many chroma
// pairs, and the columns after the last whole group of 16 too.
TEST(YuvConvert, WideRowsGiveTheTableSumsForEveryValue)
{
    const int width = 256 + 14;
    const int height = 34;
    const int chromaWidth = width / 2;
    std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
    std::vector<uint8_t> u(static_cast<size_t>(chromaWidth) * (height / 2));
    std::vector<uint8_t> v(u.size());
    for (size_t i = 0; i < luma.size(); ++i) {
        luma[i] = static_cast<uint8_t>(i % 256 + i / 256);
    }
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<uint8_t>(i * 7);
        v[i] = static_cast<uint8_t>(255 - i * 13);
    }
    std::vector<uint8_t> out(luma.size() * 4);
    ConvertYuv420ToBgr32(out.data(), 4 * width, luma.data(), u.data(), v.data(), width, chromaWidth, width, height);
    auto clamp = [](int value) { return std::min(255, std::max(0, value)); };
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            const int l = 9535 * (luma[static_cast<size_t>(row) * width + x] - 16);
            const int cb = u[static_cast<size_t>(row / 2) * chromaWidth + x / 2] - 128;
            const int cr = v[static_cast<size_t>(row / 2) * chromaWidth + x / 2] - 128;
            const uint8_t* pixel = &out[(static_cast<size_t>(row) * width + x) * 4];
            ASSERT_EQ(pixel[0], clamp((l + 16531 * cb) >> 13)) << "x " << x << " row " << row;
            ASSERT_EQ(pixel[1], clamp((l - 3203 * cb - 6660 * cr) >> 13)) << "x " << x << " row " << row;
            ASSERT_EQ(pixel[2], clamp((l + 13074 * cr) >> 13)) << "x " << x << " row " << row;
            ASSERT_EQ(pixel[3], 0) << "x " << x << " row " << row;
        }
    }
}

// Odd sizes: the last column and row are converted too (with the chroma of
// the block beside them), and nothing is written beyond width x height
// pixels or read beyond (width / 2) x (height / 2) chroma samples.
TEST(YuvConvert, OddSizesConvertEveryPixelAndStayInBounds)
{
    struct Case {
        int width, height;
    };
    for (const Case c :
        { Case { 3, 3 }, Case { 5, 2 }, Case { 2, 5 }, Case { 1, 1 }, Case { 1, 4 }, Case { 4, 1 }, Case { 7, 9 } }) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        std::vector<uint8_t> luma(static_cast<size_t>(c.width * c.height), 235);
        // Exactly the chroma samples the layout has; vectors of 0 elements
        // still give a valid pointer through data() of a reserved vector.
        const size_t chromaSamples = static_cast<size_t>((c.width / 2) * (c.height / 2));
        std::vector<uint8_t> u(chromaSamples, 60);
        std::vector<uint8_t> v(chromaSamples, 200);
        u.reserve(1);
        v.reserve(1);
        const size_t pixelBytes = static_cast<size_t>(4 * c.width * c.height);
        std::vector<uint8_t> out(pixelBytes + 8, 0xAA);
        ConvertYuv420ToBgr32(
            out.data(), 4 * c.width, luma.data(), u.data(), v.data(), c.width, c.width / 2, c.width, c.height);
        const bool hasChroma = chromaSamples > 0;
        const Bgr expected = hasChroma ? ConvertFlat(235, 60, 200) : ConvertFlat(235, 128, 128);
        for (size_t p = 0; p < pixelBytes / 4; ++p) {
            EXPECT_EQ(out[4 * p], expected.blue) << "pixel " << p;
            EXPECT_EQ(out[4 * p + 1], expected.green) << "pixel " << p;
            EXPECT_EQ(out[4 * p + 2], expected.red) << "pixel " << p;
            EXPECT_EQ(out[4 * p + 3], 0) << "pixel " << p;
        }
        for (size_t i = pixelBytes; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xAA) << "written past the picture at " << i;
        }
    }
}

struct Planes {
    std::vector<uint8_t> y, u, v;
};

Planes MakePlanes(int width, int height, uint8_t seed)
{
    Planes planes;
    const size_t luma = static_cast<size_t>(width) * height;
    planes.y.resize(luma);
    planes.u.resize(luma / 4);
    planes.v.resize(luma / 4);
    for (size_t i = 0; i < luma; ++i) {
        planes.y[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    for (size_t i = 0; i < luma / 4; ++i) {
        planes.u[i] = static_cast<uint8_t>(i * 3 + seed + 1);
        planes.v[i] = static_cast<uint8_t>(i * 5 + seed + 2);
    }
    return planes;
}

void ExpectGathered(const CYuvConvert& gathered, const Planes& planes)
{
    const size_t luma = planes.y.size();
    ASSERT_EQ(static_cast<size_t>(gathered.Size()), luma * 3 / 2);
    const uint8_t* data = gathered.Data();
    EXPECT_EQ(std::vector<uint8_t>(data, data + luma), planes.y);
    EXPECT_EQ(std::vector<uint8_t>(data + luma, data + luma + luma / 4), planes.u);
    EXPECT_EQ(std::vector<uint8_t>(data + luma * 5 / 4, data + luma * 5 / 4 + luma / 4), planes.v);
}

TEST(YuvConvert, GatherKeepsItsBlockForTheSameSizeAndReplacesItForAnother)
{
    CYuvConvert gathered;
    EXPECT_EQ(gathered.Data(), nullptr);
    EXPECT_EQ(gathered.Size(), 0);

    const Planes first = MakePlanes(8, 6, 1);
    ASSERT_TRUE(gathered.Gather(first.y.data(), first.u.data(), first.v.data(), 8, 6));
    ExpectGathered(gathered, first);
    const uint8_t* block = gathered.Data();

    const Planes second = MakePlanes(8, 6, 90);
    ASSERT_TRUE(gathered.Gather(second.y.data(), second.u.data(), second.v.data(), 8, 6));
    EXPECT_EQ(gathered.Data(), block) << "the same size reuses the block";
    ExpectGathered(gathered, second);

    const Planes larger = MakePlanes(20, 10, 5);
    ASSERT_TRUE(gathered.Gather(larger.y.data(), larger.u.data(), larger.v.data(), 20, 10));
    ExpectGathered(gathered, larger);

    const Planes odd = MakePlanes(5, 3, 9); // 15 luma, 3 of each chroma: (5 x 3) / 4
    ASSERT_TRUE(gathered.Gather(odd.y.data(), odd.u.data(), odd.v.data(), 5, 3));
    ExpectGathered(gathered, odd);
    EXPECT_EQ(gathered.Size(), 22);
}

TEST(YuvConvert, GatherRefusesBadArgumentsWithoutChange)
{
    CYuvConvert gathered;
    const Planes planes = MakePlanes(4, 4, 3);
    ASSERT_TRUE(gathered.Gather(planes.y.data(), planes.u.data(), planes.v.data(), 4, 4));
    EXPECT_FALSE(gathered.Gather(nullptr, planes.u.data(), planes.v.data(), 4, 4));
    EXPECT_FALSE(gathered.Gather(planes.y.data(), nullptr, planes.v.data(), 4, 4));
    EXPECT_FALSE(gathered.Gather(planes.y.data(), planes.u.data(), nullptr, 4, 4));
    EXPECT_FALSE(gathered.Gather(planes.y.data(), planes.u.data(), planes.v.data(), 0, 4));
    EXPECT_FALSE(gathered.Gather(planes.y.data(), planes.u.data(), planes.v.data(), 4, -2));
    // (width x height x 3) / 2 beyond 31 bits.
    EXPECT_FALSE(gathered.Gather(planes.y.data(), planes.u.data(), planes.v.data(), 65536, 32768));
    ExpectGathered(gathered, planes);
}

// ---------------------------------------------------------------------------
// The vector forms against the tables, which are their reference.

using Korzan::Picture::YuvConvertCode;
using Korzan::Picture::YuvConvertCodeAvailable;
using Korzan::Picture::YuvUseConvertCode;

// The vector forms this build and processor can run.
std::vector<YuvConvertCode> VectorCodes()
{
    std::vector<YuvConvertCode> codes;
    for (YuvConvertCode code : { YuvConvertCode::kSse2, YuvConvertCode::kAvx2 }) {
        if (YuvConvertCodeAvailable(code)) {
            codes.push_back(code);
        }
    }
    return codes;
}

// Converts with one form and returns to the fastest afterwards.
void ConvertWith(YuvConvertCode code, uint8_t* destination, std::ptrdiff_t destinationStride, const uint8_t* y,
    const uint8_t* u, const uint8_t* v, int32_t yStride, int32_t chromaStride, int32_t width, int32_t height)
{
    ASSERT_TRUE(YuvUseConvertCode(code));
    ConvertYuv420ToBgr32(destination, destinationStride, y, u, v, yStride, chromaStride, width, height);
    ASSERT_TRUE(YuvUseConvertCode(YuvConvertCode::kFastest));
}

// Every luma value with every pair of chroma values: for each Cb value a
// picture whose blocks carry every Cr value 64 times, with four luma values
// each, so that all 2^24 sample triples go through each form.
TEST(YuvConvertVectorCode, EverySampleTripleGivesThePixelOfTheTables)
{
    const std::vector<YuvConvertCode> codes = VectorCodes();
    if (codes.empty()) {
        GTEST_SKIP() << "no vector form here";
    }
    const int chromaWidth = 256; // Cr = column
    const int chromaHeight = 64; // luma group = row
    const int width = 2 * chromaWidth;
    const int height = 2 * chromaHeight;
    std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            luma[static_cast<size_t>(row) * width + x] = static_cast<uint8_t>(4 * (row / 2) + 2 * (row % 2) + x % 2);
        }
    }
    std::vector<uint8_t> u(static_cast<size_t>(chromaWidth) * chromaHeight);
    std::vector<uint8_t> v(u.size());
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>(i % chromaWidth);
    }
    std::vector<uint8_t> expected(luma.size() * 4);
    std::vector<uint8_t> actual(luma.size() * 4);
    for (int cb = 0; cb < 256; ++cb) {
        std::fill(u.begin(), u.end(), static_cast<uint8_t>(cb));
        ConvertWith(YuvConvertCode::kPlain, expected.data(), 4 * width, luma.data(), u.data(), v.data(), width,
            chromaWidth, width, height);
        for (YuvConvertCode code : codes) {
            std::fill(actual.begin(), actual.end(), 0xAA);
            ConvertWith(
                code, actual.data(), 4 * width, luma.data(), u.data(), v.data(), width, chromaWidth, width, height);
            ASSERT_EQ(actual, expected) << "form " << static_cast<int>(code) << ", Cb " << cb;
        }
    }
}

// Sizes around the groups of 16 and 32 pixels that the vector forms take,
// with padded strides and a bottom-up destination: the same pixels as the
// tables, and nothing written around them.
TEST(YuvConvertVectorCode, EverySizeGivesThePixelsOfTheTables)
{
    const std::vector<YuvConvertCode> codes = VectorCodes();
    if (codes.empty()) {
        GTEST_SKIP() << "no vector form here";
    }
    for (int width : { 1, 2, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 96, 97, 130 }) {
        for (int height : { 1, 2, 3, 6 }) {
            SCOPED_TRACE(::testing::Message() << width << " x " << height);
            const int yStride = width + 5;
            const int chromaStride = width / 2 + 3;
            std::vector<uint8_t> luma(static_cast<size_t>(yStride) * height);
            std::vector<uint8_t> u(static_cast<size_t>(chromaStride) * std::max(1, height / 2));
            std::vector<uint8_t> v(u.size());
            for (size_t i = 0; i < luma.size(); ++i) {
                luma[i] = static_cast<uint8_t>(i * 37 + width);
            }
            for (size_t i = 0; i < u.size(); ++i) {
                u[i] = static_cast<uint8_t>(i * 101 + height);
                v[i] = static_cast<uint8_t>(255 - i * 59);
            }
            const int destinationStride = 4 * width + 12;
            const size_t bytes = static_cast<size_t>(destinationStride) * height;
            std::vector<uint8_t> expected(bytes, 0xAA);
            uint8_t* lastRow = expected.data() + static_cast<size_t>(destinationStride) * (height - 1);
            ConvertWith(YuvConvertCode::kPlain, lastRow, -destinationStride, luma.data(), u.data(), v.data(), yStride,
                chromaStride, width, height);
            for (YuvConvertCode code : codes) {
                std::vector<uint8_t> actual(bytes, 0xAA);
                ConvertWith(code, actual.data() + static_cast<size_t>(destinationStride) * (height - 1),
                    -destinationStride, luma.data(), u.data(), v.data(), yStride, chromaStride, width, height);
                ASSERT_EQ(actual, expected) << "form " << static_cast<int>(code);
            }
        }
    }
}

TEST(YuvConvertVectorCode, FormsThatCannotRunAreRefused)
{
    EXPECT_TRUE(YuvConvertCodeAvailable(YuvConvertCode::kPlain));
    EXPECT_TRUE(YuvConvertCodeAvailable(YuvConvertCode::kFastest));
    EXPECT_FALSE(YuvUseConvertCode(static_cast<YuvConvertCode>(7)));
    EXPECT_TRUE(YuvUseConvertCode(YuvConvertCode::kFastest));
}

} // namespace
