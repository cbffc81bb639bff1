// JpegEncoderDct: the forward DCT and the quantiser of the baseline JPEG
// encoder (in the manner of libjpeg-turbo's jfdctint and jcdctmgr): the
// fixed-point constants and overflow limits the plain and the vector forms
// share, the quantisation tables with their divisions, and the interface of
// a form.
//
// Forward DCT.  The accurate integer DCT of Loeffler, Ligtenberg and
// Moschytz ("Practical fast 1-D DCT algorithms with 11 multiplications",
// ICASSP 1989), in the arrangement of the Independent JPEG Group's
// "islow" transform: 12 multiplications by constants held with 13 fraction
// bits (kConstBits), rows first, then columns.
//   - The row pass keeps 2 extra fraction bits (kPass1Bits): terms with a
//     multiplication are descaled by 13 - 2 = 11 bits with rounding, the
//     terms 0 and 4 (sums and differences only) are shifted up by 2.
//   - The column pass descales by 13 + 2 + 3 = 18 bits (terms 0 and 4 by
//     2 + 3 = 5): the 3 further bits remove the factor 8 that the
//     unnormalised 2-D transform carries, so the result is the true DCT
//     coefficient and quantisation divides by the table value alone.
// For 8-bit samples less 128 the row pass gives at most 2^12 in magnitude
// and every sum of the column pass stays below 2^31 (see the static_assert),
// so 32-bit arithmetic suffices.  The coefficients are then within +-1024,
// so the DC difference needs at most category 11 and an AC value category
// 10, as the baseline tables allow.
//
// Quantisation.  q = (c + t / 2) / t for c >= 0 and -((t / 2 - c) / t) for
// c < 0, done as one 32-bit multiplication by ceil(2^20 / t) and a shift,
// which equals the division for every numerator that occurs (the bound is
// checked below at compile time).  A table turns the row-major mask of
// non-zero values into zigzag order.
//
// Forms.  The plain form (JpegEncoderDct.cpp), on 32-bit values, is the
// reference; the vector forms (JpegEncoderSse2.cpp and on) give the same
// coefficients for every block.  A form transforms and quantises a band of
// blocks that lie side by side, so that one call covers a whole MCU row of
// a plane.
#pragma once

#include "JpegEncoderTables.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KZ_JPEG_INLINE [[gnu::always_inline]] inline
#else
#define KZ_JPEG_INLINE inline
#endif

namespace Korzan::Picture::Jpeg {

// ---------------------------------------------------------------------------
// Forward DCT

inline constexpr int kConstBits = 13;
inline constexpr int kPass1Bits = 2;
inline constexpr int kTrueScaleBits = 3; // the factor 8 of the unnormalised 2-D DCT

constexpr int32_t Fix(double value)
{
    return static_cast<int32_t>(value * (1 << kConstBits) + 0.5);
}

inline constexpr int32_t kFix_0_298631336 = Fix(0.298631336); // sqrt(2) * (-c1 + c3 + c5 - c7)
inline constexpr int32_t kFix_0_390180644 = Fix(0.390180644); // sqrt(2) * (c3 - c5)
inline constexpr int32_t kFix_0_541196100 = Fix(0.541196100); // sqrt(2) * c6
inline constexpr int32_t kFix_0_765366865 = Fix(0.765366865); // sqrt(2) * (c2 - c6)
inline constexpr int32_t kFix_0_899976223 = Fix(0.899976223); // sqrt(2) * (c3 - c7)
inline constexpr int32_t kFix_1_175875602 = Fix(1.175875602); // sqrt(2) * c3
inline constexpr int32_t kFix_1_501321110 = Fix(1.501321110); // sqrt(2) * (c1 + c3 - c5 - c7)
inline constexpr int32_t kFix_1_847759065 = Fix(1.847759065); // sqrt(2) * (c2 + c6)
inline constexpr int32_t kFix_1_961570560 = Fix(1.961570560); // sqrt(2) * (c3 + c5)
inline constexpr int32_t kFix_2_053119869 = Fix(2.053119869); // sqrt(2) * (c1 + c3 - c5 + c7)
inline constexpr int32_t kFix_2_562915447 = Fix(2.562915447); // sqrt(2) * (c1 + c3)
inline constexpr int32_t kFix_3_072711026 = Fix(3.072711026); // sqrt(2) * (c1 + c3 + c5 - c7)

static_assert(kFix_0_298631336 == 2446 && kFix_0_390180644 == 3196 && kFix_0_541196100 == 4433 &&
    kFix_0_765366865 == 6270 && kFix_0_899976223 == 7373 && kFix_1_175875602 == 9633 && kFix_1_501321110 == 12299 &&
    kFix_1_847759065 == 15137 && kFix_1_961570560 == 16069 && kFix_2_053119869 == 16819 && kFix_2_562915447 == 20995 &&
    kFix_3_072711026 == 25172);
static_assert(((-5) >> 1) == -3, "descaling relies on arithmetic right shifts");

// Overflow: for samples in -128..127 a row-pass output is at most
// 8 x 128 x 4 = 2^12 in magnitude (the DC term; the others are smaller).  In
// the column pass the largest sum is that of an odd output: a difference of
// two inputs times kFix_3_072711026, plus sums of four inputs times
// kFix_2_562915447 and kFix_1_961570560, plus a sum of eight inputs times
// kFix_1_175875602.  It stays below 2^31.
inline constexpr int64_t kMaxRowOutput = int64_t { 1 } << 12;
static_assert(2 * kMaxRowOutput * kFix_3_072711026 + 4 * kMaxRowOutput * kFix_2_562915447 +
        4 * kMaxRowOutput * kFix_1_961570560 + 8 * kMaxRowOutput * kFix_1_175875602 + (int64_t { 1 } << 17) <
    (int64_t { 1 } << 31));

constexpr int32_t Descale(int32_t value, int bits)
{
    return (value + (int32_t { 1 } << (bits - 1))) >> bits;
}

// ---------------------------------------------------------------------------
// Quantisation

// The numerator |c| + t / 2 stays below 2^12 for coefficients within
// +-1024 and table values of at most 255; it is formed from the magnitude of
// the coefficient, and the quotient then gets the coefficient's sign.
inline constexpr uint32_t kMaxQuantNumerator = 4095;
inline constexpr int kReciprocalBits = 20;

// With m = ceil(2^20 / t) = (2^20 + e) / t, 0 <= e < t, the product n x m
// over 2^20 is n / t + n x e / (t x 2^20): the error term stays below 1 / t,
// too little to reach the next integer, whenever n x t < 2^20.  The product
// itself stays below 2^32.
constexpr uint32_t Reciprocal(uint32_t divisor)
{
    return ((uint32_t { 1 } << kReciprocalBits) + divisor - 1) / divisor;
}
static_assert(uint64_t { kMaxQuantNumerator + 1 } * 255 <= (uint64_t { 1 } << kReciprocalBits),
    "quantisation by reciprocal must equal integer division for every numerator");
static_assert(uint64_t { kMaxQuantNumerator } * Reciprocal(1) < (uint64_t { 1 } << 32));
static_assert(((kMaxQuantNumerator * Reciprocal(255)) >> kReciprocalBits) == kMaxQuantNumerator / 255 &&
    ((1151 * Reciprocal(3)) >> kReciprocalBits) == 383 && ((7 * Reciprocal(7)) >> kReciprocalBits) == 1 &&
    ((254 * Reciprocal(255)) >> kReciprocalBits) == 0);

// The vector quantiser divides 16-bit numerators n < 2^11 (|c| <= 1024 plus
// t / 2 <= 127) with two unsigned 16 x 16 high products:
//   step 1: (n x 2^5) x m / 2^16 = n x m / 2^11, rounded down,
//   step 2: that x 2^(16 - s) / 2^16 = that / 2^s, rounded down,
// so the quotient is floor(n x m / 2^(11 + s)) with s = ceil(log2 t) (at
// least 1, so that 2^(16 - s) fits) and m = ceil(2^(11 + s) / t).  As for
// the reciprocal above, m x t = 2^(11 + s) + e with 0 <= e < t <= 2^s, and
// n x e < 2^11 x 2^s: the error term n x e / (t x 2^(11 + s)) stays below
// 1 / t and never reaches the next integer.
inline constexpr int kVectorNumeratorBits = 11;
inline constexpr int kVectorNumeratorShift = 16 - kVectorNumeratorBits;

constexpr int VectorShift(uint32_t divisor)
{
    int shift = 1;
    while ((uint32_t { 1 } << shift) < divisor) {
        ++shift;
    }
    return shift;
}

constexpr uint32_t VectorMultiplier(uint32_t divisor)
{
    const uint32_t scale = uint32_t { 1 } << (kVectorNumeratorBits + VectorShift(divisor));
    return (scale + divisor - 1) / divisor;
}

constexpr bool VectorQuotientsAreExact()
{
    for (uint32_t divisor = 1; divisor <= 255; ++divisor) {
        const int shift = VectorShift(divisor);
        const uint32_t multiplier = VectorMultiplier(divisor);
        const uint32_t excess = multiplier * divisor - (uint32_t { 1 } << (kVectorNumeratorBits + shift));
        if (multiplier > 0xFFFF || excess >= divisor || divisor > (uint32_t { 1 } << shift) || shift > 15) {
            return false;
        }
        // The two extremes of the numerator, through the two steps.
        for (uint32_t n : { uint32_t { 0 }, divisor - 1, divisor, (uint32_t { 1 } << kVectorNumeratorBits) - 1 }) {
            const uint32_t first = ((n << kVectorNumeratorShift) * multiplier) >> 16;
            if (((first * (uint32_t { 1 } << (16 - shift))) >> 16) != n / divisor) {
                return false;
            }
        }
    }
    return true;
}
static_assert(VectorQuotientsAreExact(), "the vector quantiser must equal integer division");
static_assert(kMaxQuantNumerator >= 1024 + 127 && 1024 + 127 < (1 << kVectorNumeratorBits));

struct QuantTable {
    std::array<uint8_t, kBlockSize> value {}; // zigzag order, as DQT carries it
    // Row-major, as the transform leaves the coefficients.
    std::array<uint32_t, kBlockSize> half {};
    std::array<uint32_t, kBlockSize> reciprocal {};
    // The same divisions for the vector quantiser, row-major.
    alignas(16) std::array<uint16_t, kBlockSize> vectorHalf {};
    alignas(16) std::array<uint16_t, kBlockSize> vectorMultiplier {};
    alignas(16) std::array<uint16_t, kBlockSize> vectorScale {}; // 2^(16 - s)
};

// The IJG quality scaling: 5000 / q below 50, 200 - 2q from 50 to 100.
int32_t QualityScale(int32_t quality) noexcept;

// Fills table from a base table (row-major) scaled by QualityScale's
// percentage, each value clamped to 1..255.
void BuildQuantTable(const std::array<uint8_t, kBlockSize>& base, int32_t scale, QuantTable* table) noexcept;

// The zigzag positions of the row-major coefficients 8g to 8g + 7, as
// masks: entry [g][b] has bit k set for every bit j of b whose coefficient
// 8g + j stands at zigzag position k.  Turns a row-major mask of non-zero
// values into the zigzag mask with eight lookups.
struct ZigzagMasks {
    std::array<std::array<uint64_t, 256>, 8> table {};
};

constexpr ZigzagMasks BuildZigzagMasks()
{
    std::array<int, kBlockSize> zigzagOf {};
    for (int k = 0; k < kBlockSize; ++k) {
        zigzagOf[kZigzagToNatural[k]] = k;
    }
    ZigzagMasks masks;
    for (int group = 0; group < 8; ++group) {
        for (int bits = 0; bits < 256; ++bits) {
            uint64_t mask = 0;
            for (int j = 0; j < 8; ++j) {
                if ((bits >> j) & 1) {
                    mask |= uint64_t { 1 } << zigzagOf[8 * group + j];
                }
            }
            masks.table[group][bits] = mask;
        }
    }
    return masks;
}
inline constexpr ZigzagMasks kZigzagMasks = BuildZigzagMasks();

// The zigzag mask of a row-major mask of non-zero values (bit i for
// coefficient i).
KZ_JPEG_INLINE uint64_t ZigzagMask(uint64_t naturalMask) noexcept
{
    const auto& table = kZigzagMasks.table;
    return (table[0][naturalMask & 0xFF] | table[1][(naturalMask >> 8) & 0xFF]) |
        (table[2][(naturalMask >> 16) & 0xFF] | table[3][(naturalMask >> 24) & 0xFF]) |
        (table[4][(naturalMask >> 32) & 0xFF] | table[5][(naturalMask >> 40) & 0xFF]) |
        (table[6][(naturalMask >> 48) & 0xFF] | table[7][naturalMask >> 56]);
}

// ---------------------------------------------------------------------------
// The forms

// Transforms and quantises `count` blocks that lie side by side: block b
// has its 8 x 8 samples at in + 8 x b, rows `stride` bytes apart.  Its 64
// quantised coefficients go to out + 64 x b (row-major) and the mask of its
// non-zero ones in zigzag order (bit k for zigzag position k) to masks[b].
// out is 16-byte aligned.
using TransformBandFunction = void (*)(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept;

// The plain form, the reference for the others.
void TransformBandPlain(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept;

} // namespace Korzan::Picture::Jpeg
