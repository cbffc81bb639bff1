// The BT.601 tables are built at compile time: every entry is the sample's
// distance from black (luma 16) or from no colour (chroma 128) times the
// coefficient in 13-bit fixed point.  The sums of two or three entries stay
// far inside 32 bits (checked below), and the shifts are arithmetic, so a
// sum below black gives a negative value that the clamp turns into 0.
//
// Where SSE2 is there (always on x86-64), whole groups of pixels take a
// vector path that forms the very same sums with 16-bit multiply-adds
// (sample times factor plus a constant for the offsets of black and grey)
// and clamps them with saturating packs, so its pixels equal those of the
// tables bit for bit; the tables do the rest of each row and every pixel
// elsewhere.
#include "YuvConvert.h"

#include <array>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Korzan::Picture {

namespace {

constexpr int kFractionBits = 13; // scale 8192
constexpr int32_t kLumaFactor = 9535; // 1.164 * 8192 (255 / 219)
constexpr int32_t kBlueFromCb = 16531; // 2.018 * 8192
constexpr int32_t kGreenFromCb = 3203; // 0.391 * 8192
constexpr int32_t kGreenFromCr = 6660; // 0.813 * 8192
constexpr int32_t kRedFromCr = 13074; // 1.596 * 8192
constexpr int32_t kBlack = 16; // luma of black in video range
constexpr int32_t kNoColour = 128; // chroma of grey

struct ConversionTables {
    std::array<int32_t, 256> luma {};
    std::array<int32_t, 256> blueCb {};
    std::array<int32_t, 256> greenCb {};
    std::array<int32_t, 256> greenCr {};
    std::array<int32_t, 256> redCr {};
};

constexpr ConversionTables BuildTables()
{
    ConversionTables tables;
    for (int32_t i = 0; i < 256; ++i) {
        tables.luma[i] = kLumaFactor * (i - kBlack);
        tables.blueCb[i] = kBlueFromCb * (i - kNoColour);
        tables.greenCb[i] = kGreenFromCb * (i - kNoColour);
        tables.greenCr[i] = kGreenFromCr * (i - kNoColour);
        tables.redCr[i] = kRedFromCr * (i - kNoColour);
    }
    return tables;
}

constexpr ConversionTables kTables = BuildTables();

// The extremes of every sum the conversion forms, with room to spare.
static_assert(int64_t { kLumaFactor } * 239 + int64_t { kBlueFromCb } * 127 < (int64_t { 1 } << 30));
static_assert(int64_t { kLumaFactor } * -16 - int64_t { kGreenFromCb + kGreenFromCr } * 127 > -(int64_t { 1 } << 30));
static_assert(((-1) >> 1) == -1, "the conversion relies on arithmetic right shifts");
static_assert((kTables.luma[235] >> kFractionBits) == 254 && (kTables.luma[16] >> kFractionBits) == 0);

inline uint8_t ClampToByte(int32_t value) noexcept
{
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// One pixel from its luma term and the three chroma terms of its block.
inline void StorePixel(uint8_t* out, int32_t luma, int32_t blue, int32_t green, int32_t red) noexcept
{
    out[0] = ClampToByte((luma + blue) >> kFractionBits);
    out[1] = ClampToByte((luma - green) >> kFractionBits);
    out[2] = ClampToByte((luma + red) >> kFractionBits);
    out[3] = 0;
}

#if defined(__SSE2__)
// The same sums as the tables give, eight pixels at a time: each sum of
// two or three table entries is one or two multiply-adds of 16-bit pairs
// (sample, sample) by (factor, factor) plus the offsets of black and grey;
// the saturating packs clamp to 0..255 exactly as ClampToByte does.
constexpr int32_t kBlueOffset = -(kLumaFactor * kBlack + kBlueFromCb * kNoColour);
constexpr int32_t kGreenOffset = -kLumaFactor * kBlack + (kGreenFromCb + kGreenFromCr) * kNoColour;
constexpr int32_t kRedOffset = -(kLumaFactor * kBlack + kRedFromCr * kNoColour);
static_assert(kLumaFactor < 32768 && kBlueFromCb < 32768 && kRedFromCr < 32768, "factors must fit 16 bits");

// Eight pixels of one row from eight luma samples and the chroma samples
// of their four blocks (each already doubled, one per pixel).
inline void StoreEightPixels(uint8_t* out, __m128i luma, __m128i cb, __m128i cr) noexcept
{
    const __m128i lumaBlue = _mm_set1_epi32((kBlueFromCb << 16) | kLumaFactor);
    const __m128i lumaGreenCb = _mm_set1_epi32((static_cast<int32_t>(-kGreenFromCb) << 16) | kLumaFactor);
    const __m128i greenCr = _mm_set1_epi32(-kGreenFromCr & 0xFFFF);
    const __m128i lumaRed = _mm_set1_epi32((kRedFromCr << 16) | kLumaFactor);
    auto channel = [](__m128i low, __m128i high) {
        return _mm_packs_epi32(_mm_srai_epi32(low, kFractionBits), _mm_srai_epi32(high, kFractionBits));
    };
    const __m128i yCbLow = _mm_unpacklo_epi16(luma, cb);
    const __m128i yCbHigh = _mm_unpackhi_epi16(luma, cb);
    const __m128i yCrLow = _mm_unpacklo_epi16(luma, cr);
    const __m128i yCrHigh = _mm_unpackhi_epi16(luma, cr);
    const __m128i crLow = _mm_unpacklo_epi16(cr, _mm_setzero_si128());
    const __m128i crHigh = _mm_unpackhi_epi16(cr, _mm_setzero_si128());
    const __m128i blueOffset = _mm_set1_epi32(kBlueOffset);
    const __m128i greenOffset = _mm_set1_epi32(kGreenOffset);
    const __m128i redOffset = _mm_set1_epi32(kRedOffset);
    const __m128i blue = channel(_mm_add_epi32(_mm_madd_epi16(yCbLow, lumaBlue), blueOffset),
        _mm_add_epi32(_mm_madd_epi16(yCbHigh, lumaBlue), blueOffset));
    const __m128i green = channel(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(yCbLow, lumaGreenCb), _mm_madd_epi16(crLow, greenCr)), greenOffset),
        _mm_add_epi32(
            _mm_add_epi32(_mm_madd_epi16(yCbHigh, lumaGreenCb), _mm_madd_epi16(crHigh, greenCr)), greenOffset));
    const __m128i red = channel(_mm_add_epi32(_mm_madd_epi16(yCrLow, lumaRed), redOffset),
        _mm_add_epi32(_mm_madd_epi16(yCrHigh, lumaRed), redOffset));
    // Bytes: blue green red 0 per pixel.
    const __m128i blueGreen = _mm_packus_epi16(blue, green); // 8 blue, then 8 green
    const __m128i redZero = _mm_packus_epi16(red, _mm_setzero_si128());
    const __m128i bg = _mm_unpacklo_epi8(blueGreen, _mm_srli_si128(blueGreen, 8));
    const __m128i r0 = _mm_unpacklo_epi8(redZero, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, r0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg, r0));
}

// Converts the first pairs / 4 x 8 pixels of one or two rows; returns the
// number of chroma samples used.
int32_t ConvertRowsSse2(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
    const uint8_t* v, int32_t pairs) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    int32_t c = 0;
    for (; c + 8 <= pairs; c += 8) {
        const __m128i cb8 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + c)), zero);
        const __m128i cr8 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + c)), zero);
        const __m128i cbLow = _mm_unpacklo_epi16(cb8, cb8); // each sample twice
        const __m128i cbHigh = _mm_unpackhi_epi16(cb8, cb8);
        const __m128i crLow = _mm_unpacklo_epi16(cr8, cr8);
        const __m128i crHigh = _mm_unpackhi_epi16(cr8, cr8);
        const int32_t x = 2 * c;
        const __m128i luma0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + x));
        StoreEightPixels(out0 + 4 * x, _mm_unpacklo_epi8(luma0, zero), cbLow, crLow);
        StoreEightPixels(out0 + 4 * x + 32, _mm_unpackhi_epi8(luma0, zero), cbHigh, crHigh);
        if (out1 != nullptr) {
            const __m128i luma1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + x));
            StoreEightPixels(out1 + 4 * x, _mm_unpacklo_epi8(luma1, zero), cbLow, crLow);
            StoreEightPixels(out1 + 4 * x + 32, _mm_unpackhi_epi8(luma1, zero), cbHigh, crHigh);
        }
    }
    for (; c + 4 <= pairs; c += 4) {
        int32_t uBytes;
        int32_t vBytes;
        std::memcpy(&uBytes, u + c, 4);
        std::memcpy(&vBytes, v + c, 4);
        const __m128i cb4 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(uBytes), zero);
        const __m128i cr4 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(vBytes), zero);
        const __m128i cb = _mm_unpacklo_epi16(cb4, cb4); // each sample twice
        const __m128i cr = _mm_unpacklo_epi16(cr4, cr4);
        const int32_t x = 2 * c;
        const __m128i luma0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y0 + x)), zero);
        StoreEightPixels(out0 + 4 * x, luma0, cb, cr);
        if (out1 != nullptr) {
            const __m128i luma1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y1 + x)), zero);
            StoreEightPixels(out1 + 4 * x, luma1, cb, cr);
        }
    }
    return c;
}
#endif

// Converts one row, or two (out1 and y1 not null) that share a chroma row.
// chromaColumns is the number of chroma samples in the row (width / 2).
void ConvertRows(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
    int32_t width, int32_t chromaColumns) noexcept
{
    const int32_t pairs = width / 2;
    int32_t c = 0;
#if defined(__SSE2__)
    c = ConvertRowsSse2(out0, out1, y0, y1, u, v, pairs);
#endif
    for (; c < pairs; ++c) {
        const int32_t blue = kTables.blueCb[u[c]];
        const int32_t green = kTables.greenCb[u[c]] + kTables.greenCr[v[c]];
        const int32_t red = kTables.redCr[v[c]];
        const int32_t x = 2 * c;
        StorePixel(out0 + 4 * x, kTables.luma[y0[x]], blue, green, red);
        StorePixel(out0 + 4 * x + 4, kTables.luma[y0[x + 1]], blue, green, red);
        if (out1 != nullptr) {
            StorePixel(out1 + 4 * x, kTables.luma[y1[x]], blue, green, red);
            StorePixel(out1 + 4 * x + 4, kTables.luma[y1[x + 1]], blue, green, red);
        }
    }
    if ((width & 1) != 0) {
        // The last column has no chroma sample of its own: it shares the
        // one of the block to its left.
        const int32_t c = chromaColumns - 1;
        const int32_t blue = kTables.blueCb[u[c]];
        const int32_t green = kTables.greenCb[u[c]] + kTables.greenCr[v[c]];
        const int32_t red = kTables.redCr[v[c]];
        const int32_t x = width - 1;
        StorePixel(out0 + 4 * x, kTables.luma[y0[x]], blue, green, red);
        if (out1 != nullptr) {
            StorePixel(out1 + 4 * x, kTables.luma[y1[x]], blue, green, red);
        }
    }
}

} // namespace

CYuvConvert::~CYuvConvert() = default;

bool CYuvConvert::Gather(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height) noexcept
{
    if (y == nullptr || u == nullptr || v == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    const int64_t lumaBytes = int64_t { width } * height;
    const int64_t needed = lumaBytes * 3 / 2;
    if (needed > INT32_MAX) {
        return false;
    }
    if (m_size != needed || m_buffer == nullptr) {
        m_buffer.reset();
        m_size = 0;
        m_buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(needed)]);
        if (m_buffer == nullptr) {
            return false;
        }
        m_size = static_cast<int32_t>(needed);
    }
    const size_t chromaBytes = static_cast<size_t>(lumaBytes / 4);
    std::memcpy(m_buffer.get(), y, static_cast<size_t>(lumaBytes));
    std::memcpy(m_buffer.get() + lumaBytes, u, chromaBytes);
    std::memcpy(m_buffer.get() + lumaBytes * 5 / 4, v, chromaBytes);
    return true;
}

void ConvertYuv420ToBgr32(uint8_t* destination, std::ptrdiff_t destinationStride, const uint8_t* y, const uint8_t* u,
    const uint8_t* v, int32_t yStride, int32_t chromaStride, int32_t width, int32_t height) noexcept
{
    if (destination == nullptr || y == nullptr || width <= 0 || height <= 0) {
        return;
    }
    const int32_t chromaColumns = width / 2;
    const int32_t chromaRows = height / 2;
    if (chromaColumns == 0 || chromaRows == 0 || u == nullptr || v == nullptr) {
        // No chroma sample at all: every pixel is grey at its luma.
        for (int32_t row = 0; row < height; ++row) {
            uint8_t* out = destination + destinationStride * row;
            const uint8_t* luma = y + std::ptrdiff_t { yStride } * row;
            for (int32_t x = 0; x < width; ++x) {
                StorePixel(out + 4 * x, kTables.luma[luma[x]], 0, 0, 0);
            }
        }
        return;
    }
    for (int32_t pair = 0; pair < chromaRows; ++pair) {
        const int32_t row = 2 * pair;
        ConvertRows(destination + destinationStride * row, destination + destinationStride * (row + 1),
            y + std::ptrdiff_t { yStride } * row, y + std::ptrdiff_t { yStride } * (row + 1),
            u + std::ptrdiff_t { chromaStride } * pair, v + std::ptrdiff_t { chromaStride } * pair, width,
            chromaColumns);
    }
    if ((height & 1) != 0) {
        // The last row shares the chroma row of the pair above it.
        const int32_t row = height - 1;
        const std::ptrdiff_t chromaOffset = std::ptrdiff_t { chromaStride } * (chromaRows - 1);
        ConvertRows(destination + destinationStride * row, nullptr, y + std::ptrdiff_t { yStride } * row, nullptr,
            u + chromaOffset, v + chromaOffset, width, chromaColumns);
    }
}

} // namespace Korzan::Picture
