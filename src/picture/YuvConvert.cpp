// The BT.601 tables are built at compile time: every entry is the sample's
// distance from black (luma 16) or from no colour (chroma 128) times the
// coefficient in 13-bit fixed point.  The sums of two or three entries stay
// far inside 32 bits (checked below), and the shifts are arithmetic, so a
// sum below black gives a negative value that the clamp turns into 0.  The
// tables are the reference form of the conversion.
//
// The vector forms (SSE2, always there on x86-64, and AVX2 where the
// processor has it, chosen when the program runs) give the same pixels bit
// for bit with 16-bit lanes only.  Each 32-bit sum S = L + C of a luma term
// L = 9535 (y - 16) and a chroma term C is split at its 13 fraction bits:
// L = 8192 a + b and C = 8192 c + d with b and d in 0..8191, so that
//   S >> 13 = a + c + (b + d >= 8192) = a + c + (b > 8191 - d).
// The whole parts are high halves of 16-bit products (a is the high half of
// 8 (y - 16) x 9535, which is 9535 (y - 16) / 8192 rounded down), the
// fraction parts are the low 13 bits of the plain products; the chroma
// parts are formed once for the four pixels of a 2 x 2 block, and the two
// terms of green are added with their carry.  A pixel then costs an add, a
// compare and a subtract per channel; the saturating pack to bytes is the
// clamp.  The tables do the rest of each row and every pixel elsewhere.
#include "YuvConvert.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KZ_YUV_SSE2 1
#endif
// AVX2 code is compiled for its own functions only and run after a check of
// the processor, on x86-64 systems whose compilers keep 32-byte stack
// alignment for such functions (not Windows).
#if defined(KZ_YUV_SSE2) && defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#define KZ_YUV_AVX2 1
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

#if defined(KZ_YUV_SSE2)
// The luma term L = 9535 (y - 16) as a whole part a = L >> 13 and a
// fraction part b = L & 8191; the chroma terms as whole parts c and the
// complements e = 8191 - d of their fraction parts d.
constexpr int kLumaScaleShift = 16 - kFractionBits; // 8 (y - 16) and 8 (u - 128) fit 16 bits
constexpr int16_t kFractionMask = (1 << kFractionBits) - 1;
static_assert(kLumaFactor < 32768 && kBlueFromCb < 32768 && kRedFromCr < 32768 && kGreenFromCr < 32768,
    "factors must fit 16-bit lanes");
static_assert(8 * (255 - kBlack) < 32768 && 8 * kNoColour <= 32768, "scaled samples must fit 16-bit lanes");

// The chroma parts of eight blocks, one lane per block.
struct ChromaTerms {
    __m128i blue, blueComplement, green, greenComplement, red, redComplement;
};

inline ChromaTerms ChromaTermsSse2(const uint8_t* u, const uint8_t* v) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i grey = _mm_set1_epi16(kNoColour);
    const __m128i fraction = _mm_set1_epi16(kFractionMask);
    const __m128i cb =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), grey);
    const __m128i cr =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), grey);
    const __m128i cbScaled = _mm_slli_epi16(cb, kLumaScaleShift);
    const __m128i crScaled = _mm_slli_epi16(cr, kLumaScaleShift);
    ChromaTerms terms;
    terms.blue = _mm_mulhi_epi16(cbScaled, _mm_set1_epi16(kBlueFromCb));
    terms.blueComplement = _mm_andnot_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(kBlueFromCb)), fraction);
    terms.red = _mm_mulhi_epi16(crScaled, _mm_set1_epi16(kRedFromCr));
    terms.redComplement = _mm_andnot_si128(_mm_mullo_epi16(cr, _mm_set1_epi16(kRedFromCr)), fraction);
    // Green: -3203 cb and -6660 cr, each split, then added with the carry
    // of their fraction parts.
    const __m128i greenCbWhole = _mm_mulhi_epi16(cbScaled, _mm_set1_epi16(-kGreenFromCb));
    const __m128i greenCrWhole = _mm_mulhi_epi16(crScaled, _mm_set1_epi16(-kGreenFromCr));
    const __m128i greenFraction =
        _mm_add_epi16(_mm_and_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(-kGreenFromCb)), fraction),
            _mm_and_si128(_mm_mullo_epi16(cr, _mm_set1_epi16(-kGreenFromCr)), fraction));
    terms.green =
        _mm_add_epi16(_mm_add_epi16(greenCbWhole, greenCrWhole), _mm_srli_epi16(greenFraction, kFractionBits));
    terms.greenComplement = _mm_andnot_si128(greenFraction, fraction);
    return terms;
}

// Each lane twice: the terms of pixels 0 to 7 (low) and 8 to 15 (high) of
// the sixteen pixels of eight blocks.
inline void SpreadChroma(const ChromaTerms& terms, ChromaTerms* low, ChromaTerms* high) noexcept
{
    auto spread = [](__m128i value, __m128i* first, __m128i* second) {
        *first = _mm_unpacklo_epi16(value, value);
        *second = _mm_unpackhi_epi16(value, value);
    };
    spread(terms.blue, &low->blue, &high->blue);
    spread(terms.blueComplement, &low->blueComplement, &high->blueComplement);
    spread(terms.green, &low->green, &high->green);
    spread(terms.greenComplement, &low->greenComplement, &high->greenComplement);
    spread(terms.red, &low->red, &high->red);
    spread(terms.redComplement, &low->redComplement, &high->redComplement);
}

// The three channels of eight pixels, unclamped, from their luma samples
// (16-bit lanes) and chroma terms.
inline void ChannelsSse2(__m128i luma, const ChromaTerms& terms, __m128i* blue, __m128i* green, __m128i* red) noexcept
{
    const __m128i offset = _mm_sub_epi16(luma, _mm_set1_epi16(kBlack));
    const __m128i whole = _mm_mulhi_epi16(_mm_slli_epi16(offset, kLumaScaleShift), _mm_set1_epi16(kLumaFactor));
    const __m128i part =
        _mm_and_si128(_mm_mullo_epi16(offset, _mm_set1_epi16(kLumaFactor)), _mm_set1_epi16(kFractionMask));
    // The compare gives -1 where the fraction parts carry.
    *blue = _mm_sub_epi16(_mm_add_epi16(whole, terms.blue), _mm_cmpgt_epi16(part, terms.blueComplement));
    *green = _mm_sub_epi16(_mm_add_epi16(whole, terms.green), _mm_cmpgt_epi16(part, terms.greenComplement));
    *red = _mm_sub_epi16(_mm_add_epi16(whole, terms.red), _mm_cmpgt_epi16(part, terms.redComplement));
}

// Sixteen pixels of one row from sixteen luma samples.
inline void SixteenPixelsSse2(uint8_t* out, const uint8_t* y, const ChromaTerms& low, const ChromaTerms& high) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    __m128i blue0, green0, red0, blue1, green1, red1;
    ChannelsSse2(_mm_unpacklo_epi8(luma, zero), low, &blue0, &green0, &red0);
    ChannelsSse2(_mm_unpackhi_epi8(luma, zero), high, &blue1, &green1, &red1);
    // Clamped to bytes, then interleaved as blue, green, red, 0.
    const __m128i blue = _mm_packus_epi16(blue0, blue1);
    const __m128i green = _mm_packus_epi16(green0, green1);
    const __m128i red = _mm_packus_epi16(red0, red1);
    const __m128i blueGreenLow = _mm_unpacklo_epi8(blue, green);
    const __m128i blueGreenHigh = _mm_unpackhi_epi8(blue, green);
    const __m128i redLow = _mm_unpacklo_epi8(red, zero);
    const __m128i redHigh = _mm_unpackhi_epi8(red, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(blueGreenLow, redLow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(blueGreenLow, redLow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(blueGreenHigh, redHigh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(blueGreenHigh, redHigh));
}

// Converts the first pairs / 8 x 16 pixels of one or two rows; returns the
// number of chroma samples used.
int32_t ConvertRowsSse2(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
    const uint8_t* v, int32_t pairs) noexcept
{
    int32_t c = 0;
    for (; c + 8 <= pairs; c += 8) {
        ChromaTerms low;
        ChromaTerms high;
        SpreadChroma(ChromaTermsSse2(u + c, v + c), &low, &high);
        SixteenPixelsSse2(out0 + 8 * c, y0 + 2 * c, low, high);
        if (out1 != nullptr) {
            SixteenPixelsSse2(out1 + 8 * c, y1 + 2 * c, low, high);
        }
    }
    return c;
}
#endif

#if defined(KZ_YUV_AVX2)
// The same on 256-bit lanes, 32 pixels at a time.  AVX2 works on two
// 128-bit halves: the chroma of blocks 0 to 7 goes to the low half and of 8
// to 15 to the high half, the luma unpacks then meet it there (pixels 0 to
// 7 and 16 to 23 in the low unpack, 8 to 15 and 24 to 31 in the high one),
// and the four stores put the halves back in order.
#define KZ_YUV_AVX2_FUNCTION __attribute__((target("avx2")))
#define KZ_YUV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct ChromaTermsAvx2 {
    __m256i blue, blueComplement, green, greenComplement, red, redComplement;
};

KZ_YUV_AVX2_INLINE ChromaTermsAvx2 ChromaTermsOfAvx2(const uint8_t* u, const uint8_t* v) noexcept
{
    const __m256i grey = _mm256_set1_epi16(kNoColour);
    const __m256i fraction = _mm256_set1_epi16(kFractionMask);
    const __m256i cb =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))), grey);
    const __m256i cr =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), grey);
    const __m256i cbScaled = _mm256_slli_epi16(cb, kLumaScaleShift);
    const __m256i crScaled = _mm256_slli_epi16(cr, kLumaScaleShift);
    ChromaTermsAvx2 terms;
    terms.blue = _mm256_mulhi_epi16(cbScaled, _mm256_set1_epi16(kBlueFromCb));
    terms.blueComplement = _mm256_andnot_si256(_mm256_mullo_epi16(cb, _mm256_set1_epi16(kBlueFromCb)), fraction);
    terms.red = _mm256_mulhi_epi16(crScaled, _mm256_set1_epi16(kRedFromCr));
    terms.redComplement = _mm256_andnot_si256(_mm256_mullo_epi16(cr, _mm256_set1_epi16(kRedFromCr)), fraction);
    const __m256i greenCbWhole = _mm256_mulhi_epi16(cbScaled, _mm256_set1_epi16(-kGreenFromCb));
    const __m256i greenCrWhole = _mm256_mulhi_epi16(crScaled, _mm256_set1_epi16(-kGreenFromCr));
    const __m256i greenFraction =
        _mm256_add_epi16(_mm256_and_si256(_mm256_mullo_epi16(cb, _mm256_set1_epi16(-kGreenFromCb)), fraction),
            _mm256_and_si256(_mm256_mullo_epi16(cr, _mm256_set1_epi16(-kGreenFromCr)), fraction));
    terms.green =
        _mm256_add_epi16(_mm256_add_epi16(greenCbWhole, greenCrWhole), _mm256_srli_epi16(greenFraction, kFractionBits));
    terms.greenComplement = _mm256_andnot_si256(greenFraction, fraction);
    return terms;
}

KZ_YUV_AVX2_INLINE void SpreadChromaAvx2(
    const ChromaTermsAvx2& terms, ChromaTermsAvx2* low, ChromaTermsAvx2* high) noexcept
{
    low->blue = _mm256_unpacklo_epi16(terms.blue, terms.blue);
    high->blue = _mm256_unpackhi_epi16(terms.blue, terms.blue);
    low->blueComplement = _mm256_unpacklo_epi16(terms.blueComplement, terms.blueComplement);
    high->blueComplement = _mm256_unpackhi_epi16(terms.blueComplement, terms.blueComplement);
    low->green = _mm256_unpacklo_epi16(terms.green, terms.green);
    high->green = _mm256_unpackhi_epi16(terms.green, terms.green);
    low->greenComplement = _mm256_unpacklo_epi16(terms.greenComplement, terms.greenComplement);
    high->greenComplement = _mm256_unpackhi_epi16(terms.greenComplement, terms.greenComplement);
    low->red = _mm256_unpacklo_epi16(terms.red, terms.red);
    high->red = _mm256_unpackhi_epi16(terms.red, terms.red);
    low->redComplement = _mm256_unpacklo_epi16(terms.redComplement, terms.redComplement);
    high->redComplement = _mm256_unpackhi_epi16(terms.redComplement, terms.redComplement);
}

KZ_YUV_AVX2_INLINE void ChannelsAvx2(
    __m256i luma, const ChromaTermsAvx2& terms, __m256i* blue, __m256i* green, __m256i* red) noexcept
{
    const __m256i offset = _mm256_sub_epi16(luma, _mm256_set1_epi16(kBlack));
    const __m256i whole =
        _mm256_mulhi_epi16(_mm256_slli_epi16(offset, kLumaScaleShift), _mm256_set1_epi16(kLumaFactor));
    const __m256i part =
        _mm256_and_si256(_mm256_mullo_epi16(offset, _mm256_set1_epi16(kLumaFactor)), _mm256_set1_epi16(kFractionMask));
    *blue = _mm256_sub_epi16(_mm256_add_epi16(whole, terms.blue), _mm256_cmpgt_epi16(part, terms.blueComplement));
    *green = _mm256_sub_epi16(_mm256_add_epi16(whole, terms.green), _mm256_cmpgt_epi16(part, terms.greenComplement));
    *red = _mm256_sub_epi16(_mm256_add_epi16(whole, terms.red), _mm256_cmpgt_epi16(part, terms.redComplement));
}

KZ_YUV_AVX2_INLINE void ThirtyTwoPixelsAvx2(
    uint8_t* out, const uint8_t* y, const ChromaTermsAvx2& low, const ChromaTermsAvx2& high) noexcept
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    __m256i blue0, green0, red0, blue1, green1, red1;
    ChannelsAvx2(_mm256_unpacklo_epi8(luma, zero), low, &blue0, &green0, &red0);
    ChannelsAvx2(_mm256_unpackhi_epi8(luma, zero), high, &blue1, &green1, &red1);
    const __m256i blue = _mm256_packus_epi16(blue0, blue1);
    const __m256i green = _mm256_packus_epi16(green0, green1);
    const __m256i red = _mm256_packus_epi16(red0, red1);
    const __m256i blueGreenLow = _mm256_unpacklo_epi8(blue, green);
    const __m256i blueGreenHigh = _mm256_unpackhi_epi8(blue, green);
    const __m256i redLow = _mm256_unpacklo_epi8(red, zero);
    const __m256i redHigh = _mm256_unpackhi_epi8(red, zero);
    // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
    const __m256i pixels0 = _mm256_unpacklo_epi16(blueGreenLow, redLow);
    const __m256i pixels1 = _mm256_unpackhi_epi16(blueGreenLow, redLow);
    const __m256i pixels2 = _mm256_unpacklo_epi16(blueGreenHigh, redHigh);
    const __m256i pixels3 = _mm256_unpackhi_epi16(blueGreenHigh, redHigh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(pixels0, pixels1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(pixels2, pixels3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(pixels0, pixels1, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 96), _mm256_permute2x128_si256(pixels2, pixels3, 0x31));
}

KZ_YUV_AVX2_FUNCTION int32_t ConvertRowsAvx2(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1,
    const uint8_t* u, const uint8_t* v, int32_t pairs) noexcept
{
    int32_t c = 0;
    for (; c + 16 <= pairs; c += 16) {
        ChromaTermsAvx2 low;
        ChromaTermsAvx2 high;
        SpreadChromaAvx2(ChromaTermsOfAvx2(u + c, v + c), &low, &high);
        ThirtyTwoPixelsAvx2(out0 + 8 * c, y0 + 2 * c, low, high);
        if (out1 != nullptr) {
            ThirtyTwoPixelsAvx2(out1 + 8 * c, y1 + 2 * c, low, high);
        }
    }
    return c;
}

bool ProcessorHasAvx2() noexcept
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// The code in use: kFastest unless a test chose another.
std::atomic<int32_t> g_convertCode { static_cast<int32_t>(YuvConvertCode::kFastest) };

YuvConvertCode CodeToRun() noexcept
{
    const auto chosen = static_cast<YuvConvertCode>(g_convertCode.load(std::memory_order_relaxed));
    if (chosen != YuvConvertCode::kFastest) {
        return chosen;
    }
#if defined(KZ_YUV_AVX2)
    if (ProcessorHasAvx2()) {
        return YuvConvertCode::kAvx2;
    }
#endif
#if defined(KZ_YUV_SSE2)
    return YuvConvertCode::kSse2;
#else
    return YuvConvertCode::kPlain;
#endif
}

// Converts one row, or two (out1 and y1 not null) that share a chroma row.
// chromaColumns is the number of chroma samples in the row (width / 2).
void ConvertRows(YuvConvertCode code, uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1,
    const uint8_t* u, const uint8_t* v, int32_t width, int32_t chromaColumns) noexcept
{
    const int32_t pairs = width / 2;
    int32_t c = 0;
#if defined(KZ_YUV_AVX2)
    if (code == YuvConvertCode::kAvx2) {
        c = ConvertRowsAvx2(out0, out1, y0, y1, u, v, pairs);
    }
#endif
#if defined(KZ_YUV_SSE2)
    if (code != YuvConvertCode::kPlain) {
        c += ConvertRowsSse2(out0 + 8 * c, out1 == nullptr ? nullptr : out1 + 8 * c, y0 + 2 * c,
            y1 == nullptr ? nullptr : y1 + 2 * c, u + c, v + c, pairs - c);
    }
#else
    (void)code;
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

bool YuvConvertCodeAvailable(YuvConvertCode code) noexcept
{
    switch (code) {
    case YuvConvertCode::kFastest:
    case YuvConvertCode::kPlain:
        return true;
    case YuvConvertCode::kSse2:
#if defined(KZ_YUV_SSE2)
        return true;
#else
        return false;
#endif
    case YuvConvertCode::kAvx2:
#if defined(KZ_YUV_AVX2)
        return ProcessorHasAvx2();
#else
        return false;
#endif
    }
    return false;
}

bool YuvUseConvertCode(YuvConvertCode code) noexcept
{
    if (!YuvConvertCodeAvailable(code)) {
        return false;
    }
    g_convertCode.store(static_cast<int32_t>(code), std::memory_order_relaxed);
    return true;
}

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
    const YuvConvertCode code = CodeToRun();
    for (int32_t pair = 0; pair < chromaRows; ++pair) {
        const int32_t row = 2 * pair;
        ConvertRows(code, destination + destinationStride * row, destination + destinationStride * (row + 1),
            y + std::ptrdiff_t { yStride } * row, y + std::ptrdiff_t { yStride } * (row + 1),
            u + std::ptrdiff_t { chromaStride } * pair, v + std::ptrdiff_t { chromaStride } * pair, width,
            chromaColumns);
    }
    if ((height & 1) != 0) {
        // The last row shares the chroma row of the pair above it.
        const int32_t row = height - 1;
        const std::ptrdiff_t chromaOffset = std::ptrdiff_t { chromaStride } * (chromaRows - 1);
        ConvertRows(code, destination + destinationStride * row, nullptr, y + std::ptrdiff_t { yStride } * row, nullptr,
            u + chromaOffset, v + chromaOffset, width, chromaColumns);
    }
}

} // namespace Korzan::Picture
