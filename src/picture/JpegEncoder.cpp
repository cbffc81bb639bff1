// The baseline JPEG encoder.
//
// Preparation.  The input is copied into three working planes, padded to
// whole MCUs: luma is expanded from video range, y' = ((y - 16) x 255) / 219
// truncated toward zero and clamped to 0..255; the columns right of the
// picture repeat the last sample of the row as it was read (not expanded),
// the rows below repeat the last expanded row.  Chroma is copied unchanged
// and padded with its last column and row.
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
// so 32-bit arithmetic suffices.  The
// coefficients are then within +-1024, so the DC difference needs at most
// category 11 and an AC value category 10, as the baseline tables allow.
//
// Quantisation.  q = (c + t / 2) / t for c >= 0 and -((t / 2 - c) / t) for
// c < 0, done as one 32-bit multiplication by ceil(2^20 / t) and a shift,
// which equals the division for every numerator that occurs (the bound is
// checked below at compile time).  The loop runs over the block in the
// transform's row-major order, so the compiler vectorises it; a table
// turns the row-major mask of non-zero values into zigzag order.
//
// Entropy coding.  The typical tables K.3 to K.6 of ITU-T T.81, made into
// canonical codes at compile time.  A 64-bit accumulator collects codes and
// their value bits; whole 32-bit words go out at once unless one of their
// bytes is FF, which needs a 00 after it.  Each block is coded from a bit
// mask of its non-zero AC values, so runs of zeros cost nothing.
//
// Bounds.  Before each MCU the room left is compared with the most an MCU
// can take; when it is short, the MCU is coded into a scratch area and
// copied only if it fits, so the encoder never writes past its buffer and
// fails only when the stream really does not fit.
//
// Nothing is allocated per block: every block goes through one fixed
// 64-entry work area; the working planes are the only allocation, one per
// picture.
#include "JpegEncoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace Korzan::Picture {

namespace {

// ---------------------------------------------------------------------------
// Format constants

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerDqt = 0xDB;
constexpr uint8_t kMarkerSof0 = 0xC0;
constexpr uint8_t kMarkerDri = 0xDD;
constexpr uint8_t kMarkerDht = 0xC4;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerRst0 = 0xD0;
constexpr int kRestartMarkerCount = 8; // RST0 to RST7

constexpr int kBlockSize = 64;
constexpr int kComponentCount = 3;
constexpr uint8_t kSampling11 = 0x11;
constexpr uint8_t kSampling21 = 0x21;
constexpr uint8_t kSampling22 = 0x22;

// Segment lengths as written (they count their own two length bytes).
constexpr uint16_t kDqtLength = 2 + 2 * (1 + kBlockSize);
constexpr uint16_t kSof0Length = 2 + 6 + 3 * kComponentCount;
constexpr uint16_t kDriLength = 4;
constexpr uint16_t kSosLength = 2 + 1 + 2 * kComponentCount + 3;

// The zigzag order of T.81: entry k is the row-major index of the k-th
// coefficient.
constexpr std::array<uint8_t, kBlockSize> kZigzagToNatural = { 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30,
    37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };

// T.81 Table K.1 (luminance) and K.2 (chrominance), row-major.
constexpr std::array<uint8_t, kBlockSize> kLuminanceQuantisation = { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26,
    58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24,
    35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };
constexpr std::array<uint8_t, kBlockSize> kChrominanceQuantisation = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66,
    99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };

// T.81 Tables K.3 to K.6: the number of codes of each length 1..16, then
// the symbols in code order.
struct HuffmanSpec {
    uint8_t tableClassAndId; // the Tc/Th byte of DHT
    std::array<uint8_t, 16> counts;
    const uint8_t* symbols;
    int symbolCount;
};

constexpr uint8_t kDcSymbols[12] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };

constexpr uint8_t kLuminanceAcSymbols[162] = { 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06,
    0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1,
    0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a,
    0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56,
    0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
    0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2,
    0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3,
    0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };

constexpr uint8_t kChrominanceAcSymbols[162] = { 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41,
    0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52,
    0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,
    0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };

// In the order DHT carries them: DC 0, AC 0, DC 1, AC 1.
constexpr std::array<HuffmanSpec, 4> kHuffmanSpecs = { {
    { 0x00, { 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 }, kDcSymbols, 12 }, // K.3
    { 0x10, { 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d }, kLuminanceAcSymbols, 162 }, // K.5
    { 0x01, { 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 }, kDcSymbols, 12 }, // K.4
    { 0x11, { 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77 }, kChrominanceAcSymbols, 162 }, // K.6
} };
constexpr int kLuminanceDc = 0;
constexpr int kLuminanceAc = 1;
constexpr int kChrominanceDc = 2;
constexpr int kChrominanceAc = 3;

constexpr uint16_t DhtLength()
{
    int length = 2;
    for (const HuffmanSpec& spec : kHuffmanSpecs) {
        length += 1 + 16 + spec.symbolCount;
    }
    return static_cast<uint16_t>(length);
}
constexpr uint16_t kDhtLength = DhtLength();

static_assert(2 + (2 + kDqtLength) + (2 + kSof0Length) + (2 + kDriLength) + (2 + kDhtLength) + (2 + kSosLength) ==
        kJpegHeaderSize,
    "the header layout must add up to its documented size");

constexpr uint8_t kSymbolEob = 0x00;
constexpr uint8_t kSymbolZrl = 0xF0; // a run of 16 zeros
constexpr int kMaxDcCategory = 11;
constexpr int kMaxAcCategory = 10;

// ---------------------------------------------------------------------------
// Huffman codes

struct HuffmanCodes {
    std::array<uint16_t, 256> code {};
    std::array<uint8_t, 256> length {}; // 0: the symbol has no code
};

constexpr HuffmanCodes BuildCodes(const HuffmanSpec& spec)
{
    HuffmanCodes codes;
    uint32_t code = 0;
    int next = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < spec.counts[length - 1]; ++i) {
            codes.code[spec.symbols[next]] = static_cast<uint16_t>(code);
            codes.length[spec.symbols[next]] = static_cast<uint8_t>(length);
            ++code;
            ++next;
        }
        code <<= 1;
    }
    return codes;
}

constexpr std::array<HuffmanCodes, 4> kHuffmanCodes = { BuildCodes(kHuffmanSpecs[0]), BuildCodes(kHuffmanSpecs[1]),
    BuildCodes(kHuffmanSpecs[2]), BuildCodes(kHuffmanSpecs[3]) };

// Every symbol the coder can emit must have a code, and the counts must
// match the symbol lists.
constexpr bool TablesAreComplete()
{
    for (const HuffmanSpec& spec : kHuffmanSpecs) {
        int total = 0;
        for (uint8_t count : spec.counts) {
            total += count;
        }
        if (total != spec.symbolCount) {
            return false;
        }
    }
    for (int table : { kLuminanceDc, kChrominanceDc }) {
        for (int category = 0; category <= kMaxDcCategory; ++category) {
            if (kHuffmanCodes[table].length[category] == 0) {
                return false;
            }
        }
    }
    for (int table : { kLuminanceAc, kChrominanceAc }) {
        if (kHuffmanCodes[table].length[kSymbolEob] == 0 || kHuffmanCodes[table].length[kSymbolZrl] == 0) {
            return false;
        }
        for (int run = 0; run < 16; ++run) {
            for (int category = 1; category <= kMaxAcCategory; ++category) {
                if (kHuffmanCodes[table].length[(run << 4) | category] == 0) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(TablesAreComplete(), "the Huffman tables must code every run/size symbol");

// ---------------------------------------------------------------------------
// Forward DCT

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr int kTrueScaleBits = 3; // the factor 8 of the unnormalised 2-D DCT

constexpr int32_t Fix(double value)
{
    return static_cast<int32_t>(value * (1 << kConstBits) + 0.5);
}

constexpr int32_t kFix_0_298631336 = Fix(0.298631336); // sqrt(2) * (-c1 + c3 + c5 - c7)
constexpr int32_t kFix_0_390180644 = Fix(0.390180644); // sqrt(2) * (c3 - c5)
constexpr int32_t kFix_0_541196100 = Fix(0.541196100); // sqrt(2) * c6
constexpr int32_t kFix_0_765366865 = Fix(0.765366865); // sqrt(2) * (c2 - c6)
constexpr int32_t kFix_0_899976223 = Fix(0.899976223); // sqrt(2) * (c3 - c7)
constexpr int32_t kFix_1_175875602 = Fix(1.175875602); // sqrt(2) * c3
constexpr int32_t kFix_1_501321110 = Fix(1.501321110); // sqrt(2) * (c1 + c3 - c5 - c7)
constexpr int32_t kFix_1_847759065 = Fix(1.847759065); // sqrt(2) * (c2 + c6)
constexpr int32_t kFix_1_961570560 = Fix(1.961570560); // sqrt(2) * (c3 + c5)
constexpr int32_t kFix_2_053119869 = Fix(2.053119869); // sqrt(2) * (c1 + c3 - c5 + c7)
constexpr int32_t kFix_2_562915447 = Fix(2.562915447); // sqrt(2) * (c1 + c3)
constexpr int32_t kFix_3_072711026 = Fix(3.072711026); // sqrt(2) * (c1 + c3 + c5 - c7)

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
constexpr int64_t kMaxRowOutput = int64_t { 1 } << 12;
static_assert(2 * kMaxRowOutput * kFix_3_072711026 + 4 * kMaxRowOutput * kFix_2_562915447 +
        4 * kMaxRowOutput * kFix_1_961570560 + 8 * kMaxRowOutput * kFix_1_175875602 + (int64_t { 1 } << 17) <
    (int64_t { 1 } << 31));

constexpr int32_t Descale(int32_t value, int bits)
{
    return (value + (int32_t { 1 } << (bits - 1))) >> bits;
}

// One 1-D transform over 8 values that lie `step` entries apart, in place.
// The even-only outputs (0 and 4) are scaled by evenShift (a left shift when
// positive, a rounding right shift when negative); the others are descaled
// by `descale` bits.
template <int kStep, int kEvenShift, int kDescale> inline void Transform8(int32_t* data) noexcept
{
    const int32_t tmp0 = data[0 * kStep] + data[7 * kStep];
    const int32_t tmp7 = data[0 * kStep] - data[7 * kStep];
    const int32_t tmp1 = data[1 * kStep] + data[6 * kStep];
    const int32_t tmp6 = data[1 * kStep] - data[6 * kStep];
    const int32_t tmp2 = data[2 * kStep] + data[5 * kStep];
    const int32_t tmp5 = data[2 * kStep] - data[5 * kStep];
    const int32_t tmp3 = data[3 * kStep] + data[4 * kStep];
    const int32_t tmp4 = data[3 * kStep] - data[4 * kStep];

    // Even part.
    const int32_t tmp10 = tmp0 + tmp3;
    const int32_t tmp13 = tmp0 - tmp3;
    const int32_t tmp11 = tmp1 + tmp2;
    const int32_t tmp12 = tmp1 - tmp2;
    if constexpr (kEvenShift >= 0) {
        data[0 * kStep] = (tmp10 + tmp11) * (1 << kEvenShift);
        data[4 * kStep] = (tmp10 - tmp11) * (1 << kEvenShift);
    } else {
        data[0 * kStep] = Descale(tmp10 + tmp11, -kEvenShift);
        data[4 * kStep] = Descale(tmp10 - tmp11, -kEvenShift);
    }
    const int32_t even = (tmp12 + tmp13) * kFix_0_541196100;
    data[2 * kStep] = Descale(even + tmp13 * kFix_0_765366865, kDescale);
    data[6 * kStep] = Descale(even - tmp12 * kFix_1_847759065, kDescale);

    // Odd part (figure 8 of the paper, whose factor sqrt(2) is folded into
    // the constants).
    const int32_t z1 = (tmp4 + tmp7) * -kFix_0_899976223;
    const int32_t z2 = (tmp5 + tmp6) * -kFix_2_562915447;
    const int32_t z5 = (tmp4 + tmp6 + tmp5 + tmp7) * kFix_1_175875602;
    const int32_t z3 = (tmp4 + tmp6) * -kFix_1_961570560 + z5;
    const int32_t z4 = (tmp5 + tmp7) * -kFix_0_390180644 + z5;
    data[7 * kStep] = Descale(tmp4 * kFix_0_298631336 + z1 + z3, kDescale);
    data[5 * kStep] = Descale(tmp5 * kFix_2_053119869 + z2 + z4, kDescale);
    data[3 * kStep] = Descale(tmp6 * kFix_3_072711026 + z2 + z3, kDescale);
    data[1 * kStep] = Descale(tmp7 * kFix_1_501321110 + z1 + z4, kDescale);
}

// The forward DCT of one block of samples less 128, in place, row-major;
// the result is the true DCT coefficient.
inline void ForwardDct(int32_t* block) noexcept
{
    for (int row = 0; row < 8; ++row) {
        Transform8<1, kPass1Bits, kConstBits - kPass1Bits>(block + 8 * row);
    }
    for (int column = 0; column < 8; ++column) {
        Transform8<8, -(kPass1Bits + kTrueScaleBits), kConstBits + kPass1Bits + kTrueScaleBits>(block + column);
    }
}

// ---------------------------------------------------------------------------
// Quantisation

// The numerator |c| + t / 2 stays below 2^12 for coefficients within
// +-1024 and table values of at most 255; it is formed from the magnitude of
// the coefficient, and the quotient then gets the coefficient's sign.
constexpr uint32_t kMaxQuantNumerator = 4095;
constexpr int kReciprocalBits = 20;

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

struct QuantTable {
    std::array<uint8_t, kBlockSize> value {}; // zigzag order, as DQT carries it
    // Row-major, as the transform leaves the coefficients.
    std::array<uint32_t, kBlockSize> half {};
    std::array<uint32_t, kBlockSize> reciprocal {};
};

// The IJG quality scaling: 5000 / q below 50, 200 - 2q from 50 to 100.
int32_t QualityScale(int32_t quality) noexcept
{
    if (quality <= 0) {
        return 5000;
    }
    if (quality > 100) {
        return 0;
    }
    return quality < 50 ? 5000 / quality : 200 - 2 * quality;
}

void BuildQuantTable(const std::array<uint8_t, kBlockSize>& base, int32_t scale, QuantTable* table) noexcept
{
    for (int k = 0; k < kBlockSize; ++k) {
        const int natural = kZigzagToNatural[k];
        int32_t value = (base[natural] * scale + 50) / 100;
        value = value < 1 ? 1 : (value > 255 ? 255 : value);
        table->value[k] = static_cast<uint8_t>(value);
        table->half[natural] = static_cast<uint32_t>(value / 2);
        table->reciprocal[natural] = Reciprocal(static_cast<uint32_t>(value));
    }
}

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
constexpr ZigzagMasks kZigzagMasks = BuildZigzagMasks();

// Quantises a block in place (row-major) and returns the mask of its
// non-zero values in zigzag order (bit k for zigzag position k).
inline uint64_t QuantiseBlock(int32_t* block, const QuantTable& table) noexcept
{
    alignas(8) uint8_t nonZero[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) {
        const int32_t coefficient = block[i];
        const uint32_t magnitude = static_cast<uint32_t>(coefficient < 0 ? -coefficient : coefficient);
        const int32_t quotient =
            static_cast<int32_t>(((magnitude + table.half[i]) * table.reciprocal[i]) >> kReciprocalBits);
        block[i] = coefficient < 0 ? -quotient : quotient;
        nonZero[i] = quotient != 0 ? 1 : 0;
    }
    uint64_t mask = 0;
    for (int group = 0; group < 8; ++group) {
        // Eight flags of 0 or 1 into eight bits: the multiplication moves
        // the flag in byte j to bit 56 + j (byte order fixed by the shifts).
        uint64_t flags = 0;
        for (int j = 0; j < 8; ++j) {
            flags |= uint64_t { nonZero[8 * group + j] } << (8 * j);
        }
        mask |= kZigzagMasks.table[group][(flags * 0x0102040810204080ull) >> 56];
    }
    return mask;
}

// ---------------------------------------------------------------------------
// Luma range expansion

constexpr std::array<uint8_t, 256> BuildExpansion()
{
    std::array<uint8_t, 256> table {};
    for (int i = 0; i < 256; ++i) {
        int value = ((i - 16) * 255) / 219; // truncates toward zero, as the division of negatives does
        table[i] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
    return table;
}
constexpr std::array<uint8_t, 256> kExpandLuma = BuildExpansion();
static_assert(kExpandLuma[16] == 0 && kExpandLuma[235] == 255 && kExpandLuma[240] == 255 && kExpandLuma[0] == 0);

// ---------------------------------------------------------------------------
// Input layouts and geometry

enum class Sampling { k420, k422, k444 };

struct Geometry {
    Sampling sampling = Sampling::k420;
    int32_t width = 0;
    int32_t height = 0;
    int32_t paddedWidth = 0;
    int32_t paddedHeight = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t mcuWidth = 16;
    int32_t mcuHeight = 16;
    int32_t mcusPerRow = 0;
    int32_t mcuRows = 0;
    int32_t lumaBlocksPerMcu = 4;
    uint8_t samplingByte = kSampling22;
};

constexpr int32_t RoundUp(int32_t value, int32_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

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
    if (width == 0 || height == 0) {
        return g; // an empty picture: no MCU at all
    }
    g.paddedWidth = RoundUp(width, g.mcuWidth);
    g.paddedHeight = RoundUp(height, g.mcuHeight);
    g.chromaWidth = sampling == Sampling::k444 ? g.paddedWidth : g.paddedWidth / 2;
    g.chromaHeight = sampling == Sampling::k420 ? g.paddedHeight / 2 : g.paddedHeight;
    g.mcusPerRow = g.paddedWidth / g.mcuWidth;
    g.mcuRows = g.paddedHeight / g.mcuHeight;
    return g;
}

// Where the samples of one plane lie in the input.
struct PlaneSource {
    const uint8_t* base = nullptr;
    size_t rowStride = 0;
    size_t step = 1;
    int32_t columns = 0; // samples to read per row
    int32_t rows = 0;
};

// A plane of an input layout, by its offset from the start of the input.
struct PlaneLayout {
    size_t offset = 0;
    size_t rowStride = 0;
    size_t step = 1;
    int32_t columns = 0;
    int32_t rows = 0;

    PlaneSource At(const uint8_t* input) const noexcept { return { input + offset, rowStride, step, columns, rows }; }
};

struct InputLayout {
    Sampling sampling = Sampling::k420;
    size_t size = 0; // bytes the layout occupies
    PlaneLayout luma;
    PlaneLayout cb;
    PlaneLayout cr;
};

// The layout of a type at the given size.  False for an illegal type or a
// size outside 0..65535.
bool DescribeLayout(int32_t yuvType, int32_t width, int32_t height, InputLayout* layout) noexcept
{
    if (yuvType < kJpegMinYuvType || yuvType > kJpegMaxYuvType || width < 0 || height < 0 ||
        width > kJpegMaxDimension || height > kJpegMaxDimension) {
        return false;
    }
    // Offsets are formed in 64 bits and checked against the address space
    // before anything is read.
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    const uint64_t w4 = (w + 3) / 4 * 4;
    const uint64_t cw = (w + 1) / 2;
    const uint64_t ch = (h + 1) / 2;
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

// ---------------------------------------------------------------------------
// Process-wide state

// The largest number of bytes one block can take: a DC code of at most 11
// bits with 11 value bits, 63 AC codes of at most 16 bits with 10 value
// bits, an EOB of at most 16 bits, each byte possibly followed by a stuffed
// 00, and up to 8 bytes still pending in the accumulator.
constexpr size_t kMaxBlockBits = (11 + 11) + 63 * (16 + 10) + 16;
constexpr size_t kMaxBlockBytes = 2 * ((kMaxBlockBits + 7) / 8) + 16;
constexpr int kMaxBlocksPerMcu = 6;
constexpr size_t kMaxMcuBytes = kMaxBlocksPerMcu * kMaxBlockBytes;
// Padding the last byte, flushing the accumulator and a two-byte marker.
constexpr size_t kMaxMarkerBytes = 2 * 8 + 2;
static_assert(kMaxMarkerBytes <= kMaxMcuBytes);

class BitWriter {
public:
    void Start(uint8_t* out) noexcept
    {
        m_out = out;
        m_accumulator = 0;
        m_bits = 0;
    }
    uint8_t* Position() const noexcept { return m_out; }
    void MoveTo(uint8_t* out) noexcept { m_out = out; }

    // Appends the low `count` bits of value (count at most 27), most
    // significant first.
    inline void Put(uint32_t value, int count) noexcept
    {
        m_accumulator = (m_accumulator << count) | value;
        m_bits += count;
        if (m_bits >= 32) {
            m_bits -= 32;
            EmitWord(static_cast<uint32_t>(m_accumulator >> m_bits));
        }
    }

    // Fills the current byte with 1 bits and writes out every pending byte.
    void PadAndFlush() noexcept
    {
        const int pad = (8 - (m_bits & 7)) & 7;
        m_accumulator = (m_accumulator << pad) | ((uint32_t { 1 } << pad) - 1);
        m_bits += pad;
        while (m_bits >= 8) {
            m_bits -= 8;
            EmitByte(static_cast<uint8_t>(m_accumulator >> m_bits));
        }
        m_accumulator = 0;
        m_bits = 0;
    }

    // A marker goes out as it is, without stuffing.
    void Marker(uint8_t code) noexcept
    {
        *m_out++ = kMarkerPrefix;
        *m_out++ = code;
    }

private:
    inline void EmitByte(uint8_t byte) noexcept
    {
        *m_out++ = byte;
        if (byte == 0xFF) {
            *m_out++ = 0x00;
        }
    }

    inline void EmitWord(uint32_t word) noexcept
    {
        const uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            // No FF byte among the four: store them at once.
            m_out[0] = static_cast<uint8_t>(word >> 24);
            m_out[1] = static_cast<uint8_t>(word >> 16);
            m_out[2] = static_cast<uint8_t>(word >> 8);
            m_out[3] = static_cast<uint8_t>(word);
            m_out += 4;
            return;
        }
        EmitByte(static_cast<uint8_t>(word >> 24));
        EmitByte(static_cast<uint8_t>(word >> 16));
        EmitByte(static_cast<uint8_t>(word >> 8));
        EmitByte(static_cast<uint8_t>(word));
    }

    uint8_t* m_out = nullptr;
    uint64_t m_accumulator = 0;
    int m_bits = 0;
};

struct EncoderState {
    Geometry geometry;
    bool prepared = false;
    std::unique_ptr<uint8_t[]> planeMemory;
    uint8_t* planes[kComponentCount] = { nullptr, nullptr, nullptr }; // Y, Cb, Cr
    QuantTable quant[2]; // luminance, chrominance
    int32_t dcPredictor[kComponentCount] = { 0, 0, 0 };
    BitWriter writer;
    int restartCounter = 0;
    uint8_t* outputEnd = nullptr;
    alignas(16) int32_t block[kBlockSize] = {};
    uint8_t scratch[kMaxMcuBytes] = {};
};

EncoderState g_state;
std::mutex g_encoderMutex;

void ReleasePlanes() noexcept
{
    g_state.planeMemory.reset();
    g_state.planes[0] = g_state.planes[1] = g_state.planes[2] = nullptr;
    g_state.prepared = false;
}

void PrintMessage(const char* text) noexcept
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool AllocatePlanes(const Geometry& geometry) noexcept
{
    ReleasePlanes();
    const size_t lumaBytes = static_cast<size_t>(geometry.paddedWidth) * static_cast<size_t>(geometry.paddedHeight);
    const size_t chromaBytes = static_cast<size_t>(geometry.chromaWidth) * static_cast<size_t>(geometry.chromaHeight);
    // Fits: both sides are at most 65536 + 15, the chroma planes together at
    // most twice the luma plane, and sizes beyond half the address space are
    // refused before this point on 32-bit systems.
    const uint64_t total = uint64_t { lumaBytes } + 2 * uint64_t { chromaBytes };
    if (total > SIZE_MAX / 2) {
        PrintMessage(kJpegMemoryErrorText);
        return false;
    }
    if (total == 0) {
        return true;
    }
    g_state.planeMemory.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
    if (g_state.planeMemory == nullptr) {
        PrintMessage(kJpegMemoryErrorText);
        return false;
    }
    g_state.planes[0] = g_state.planeMemory.get();
    g_state.planes[1] = g_state.planes[0] + lumaBytes;
    g_state.planes[2] = g_state.planes[1] + chromaBytes;
    return true;
}

// Fills the luma plane: expanded samples, the padding columns repeat the
// row's last sample as read, the padding rows repeat the last row.
void FillLuma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane) noexcept
{
    const size_t planeWidth = static_cast<size_t>(geometry.paddedWidth);
    for (int32_t row = 0; row < source.rows; ++row) {
        const uint8_t* in = source.base + source.rowStride * static_cast<size_t>(row);
        uint8_t* out = plane + planeWidth * static_cast<size_t>(row);
        if (source.step == 1) {
            for (int32_t x = 0; x < source.columns; ++x) {
                out[x] = kExpandLuma[in[x]];
            }
        } else {
            for (int32_t x = 0; x < source.columns; ++x) {
                out[x] = kExpandLuma[in[source.step * static_cast<size_t>(x)]];
            }
        }
        const uint8_t last = in[source.step * static_cast<size_t>(source.columns - 1)];
        std::memset(out + source.columns, last, planeWidth - static_cast<size_t>(source.columns));
    }
    for (int32_t row = source.rows; row < geometry.paddedHeight; ++row) {
        std::memcpy(plane + planeWidth * static_cast<size_t>(row), plane + planeWidth * static_cast<size_t>(row - 1),
            planeWidth);
    }
}

// Fills a chroma plane with the samples as they are, padded with the last
// column and row; grey when the source has no sample.
void FillChroma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane) noexcept
{
    const size_t planeWidth = static_cast<size_t>(geometry.chromaWidth);
    const size_t planeBytes = planeWidth * static_cast<size_t>(geometry.chromaHeight);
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
            for (int32_t x = 0; x < source.columns; ++x) {
                out[x] = in[source.step * static_cast<size_t>(x)];
            }
        }
        std::memset(out + source.columns, out[source.columns - 1], planeWidth - static_cast<size_t>(source.columns));
    }
    for (int32_t row = source.rows; row < geometry.chromaHeight; ++row) {
        std::memcpy(plane + planeWidth * static_cast<size_t>(row), plane + planeWidth * static_cast<size_t>(row - 1),
            planeWidth);
    }
}

int32_t PrepareFrom(Sampling sampling, const PlaneSource& luma, const PlaneSource& cb, const PlaneSource& cr,
    int32_t width, int32_t height) noexcept
{
    const Geometry geometry = MakeGeometry(sampling, width, height);
    if (!AllocatePlanes(geometry)) {
        return 1;
    }
    g_state.geometry = geometry;
    if (width > 0 && height > 0) {
        FillLuma(luma, geometry, g_state.planes[0]);
        FillChroma(cb, geometry, g_state.planes[1]);
        FillChroma(cr, geometry, g_state.planes[2]);
    }
    g_state.prepared = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Stream writing

uint8_t* PutBe16(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
    return out + 2;
}

uint8_t* PutMarker(uint8_t* out, uint8_t code) noexcept
{
    out[0] = kMarkerPrefix;
    out[1] = code;
    return out + 2;
}

// Writes the 595 header bytes.
uint8_t* WriteHeader(uint8_t* out, const Geometry& geometry) noexcept
{
    out = PutMarker(out, kMarkerSoi);

    out = PutMarker(out, kMarkerDqt);
    out = PutBe16(out, kDqtLength);
    for (int table = 0; table < 2; ++table) {
        *out++ = static_cast<uint8_t>(table); // 8-bit precision, table number
        std::memcpy(out, g_state.quant[table].value.data(), kBlockSize);
        out += kBlockSize;
    }

    out = PutMarker(out, kMarkerSof0);
    out = PutBe16(out, kSof0Length);
    *out++ = 8; // sample precision
    out = PutBe16(out, static_cast<uint32_t>(geometry.height));
    out = PutBe16(out, static_cast<uint32_t>(geometry.width));
    *out++ = kComponentCount;
    const uint8_t components[kComponentCount][3] = { { 1, geometry.samplingByte, 0 }, { 2, kSampling11, 1 },
        { 3, kSampling11, 1 } };
    for (const auto& component : components) {
        std::memcpy(out, component, 3);
        out += 3;
    }

    out = PutMarker(out, kMarkerDri);
    out = PutBe16(out, kDriLength);
    out = PutBe16(out, static_cast<uint32_t>(geometry.mcusPerRow));

    out = PutMarker(out, kMarkerDht);
    out = PutBe16(out, kDhtLength);
    for (const HuffmanSpec& spec : kHuffmanSpecs) {
        *out++ = spec.tableClassAndId;
        std::memcpy(out, spec.counts.data(), spec.counts.size());
        out += spec.counts.size();
        std::memcpy(out, spec.symbols, static_cast<size_t>(spec.symbolCount));
        out += spec.symbolCount;
    }

    out = PutMarker(out, kMarkerSos);
    out = PutBe16(out, kSosLength);
    *out++ = kComponentCount;
    const uint8_t selectors[kComponentCount][2] = { { 1, 0x00 }, { 2, 0x11 }, { 3, 0x11 } };
    for (const auto& selector : selectors) {
        *out++ = selector[0];
        *out++ = selector[1];
    }
    *out++ = 0; // spectral selection start
    *out++ = 63; // spectral selection end
    *out++ = 0; // successive approximation
    return out;
}

// The number of bits of a value's magnitude: its JPEG category.
inline int Category(uint32_t magnitude) noexcept
{
    return static_cast<int>(std::bit_width(magnitude));
}

// Transforms, quantises and codes the block in g_state.block.
void EncodeBlock(int component) noexcept
{
    int32_t* block = g_state.block;
    ForwardDct(block);

    const bool luminance = component == 0;
    const QuantTable& quant = g_state.quant[luminance ? 0 : 1];
    const HuffmanCodes& dcCodes = kHuffmanCodes[luminance ? kLuminanceDc : kChrominanceDc];
    const HuffmanCodes& acCodes = kHuffmanCodes[luminance ? kLuminanceAc : kChrominanceAc];
    BitWriter& writer = g_state.writer;

    uint64_t nonZero = QuantiseBlock(block, quant);

    // The DC term as a difference to the previous block of the component.
    const int32_t difference = block[0] - g_state.dcPredictor[component];
    g_state.dcPredictor[component] = block[0];
    {
        const uint32_t magnitude = static_cast<uint32_t>(difference < 0 ? -difference : difference);
        const int category = Category(magnitude);
        // The value bits of a negative number are the low bits of n - 1.
        const uint32_t bits =
            static_cast<uint32_t>(difference < 0 ? difference - 1 : difference) & ((uint32_t { 1 } << category) - 1);
        writer.Put((uint32_t { dcCodes.code[category] } << category) | bits, dcCodes.length[category] + category);
    }

    // The AC terms as run/size symbols, walking the set bits of the mask.
    nonZero &= ~uint64_t { 1 };
    int previous = 0;
    while (nonZero != 0) {
        const int k = std::countr_zero(nonZero);
        nonZero &= nonZero - 1;
        int run = k - previous - 1;
        while (run >= 16) {
            writer.Put(acCodes.code[kSymbolZrl], acCodes.length[kSymbolZrl]);
            run -= 16;
        }
        const int32_t value = block[kZigzagToNatural[k]];
        const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
        const int category = Category(magnitude);
        const uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((uint32_t { 1 } << category) - 1);
        const int symbol = (run << 4) | category;
        writer.Put((uint32_t { acCodes.code[symbol] } << category) | bits, acCodes.length[symbol] + category);
        previous = k;
    }
    if (previous != kBlockSize - 1) {
        writer.Put(acCodes.code[kSymbolEob], acCodes.length[kSymbolEob]);
    }
}

// Loads the 8 x 8 samples at (x, y) of a plane, less 128, and codes them.
inline void EncodePlaneBlock(int component, const uint8_t* plane, int32_t planeWidth, int32_t x, int32_t y) noexcept
{
    const uint8_t* in = plane + static_cast<size_t>(planeWidth) * static_cast<size_t>(y) + x;
    int32_t* block = g_state.block;
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 8; ++column) {
            block[8 * row + column] = static_cast<int32_t>(in[column]) - 128;
        }
        in += planeWidth;
    }
    EncodeBlock(component);
}

void EncodeMcu(const Geometry& geometry, int32_t mcuX, int32_t mcuY) noexcept
{
    const int32_t lumaX = mcuX * geometry.mcuWidth;
    const int32_t lumaY = mcuY * geometry.mcuHeight;
    const uint8_t* luma = g_state.planes[0];
    EncodePlaneBlock(0, luma, geometry.paddedWidth, lumaX, lumaY);
    if (geometry.lumaBlocksPerMcu >= 2) {
        EncodePlaneBlock(0, luma, geometry.paddedWidth, lumaX + 8, lumaY);
    }
    if (geometry.lumaBlocksPerMcu == 4) {
        EncodePlaneBlock(0, luma, geometry.paddedWidth, lumaX, lumaY + 8);
        EncodePlaneBlock(0, luma, geometry.paddedWidth, lumaX + 8, lumaY + 8);
    }
    const int32_t chromaX = mcuX * 8;
    const int32_t chromaY = mcuY * 8;
    EncodePlaneBlock(1, g_state.planes[1], geometry.chromaWidth, chromaX, chromaY);
    EncodePlaneBlock(2, g_state.planes[2], geometry.chromaWidth, chromaX, chromaY);
}

// Runs a piece of coding that writes at most worstCase bytes; when the
// output has less room than that, the piece goes to the scratch area first
// and is copied only if it fits.  False when it does not.
template <typename Body> bool WithRoom(size_t worstCase, Body&& body) noexcept
{
    BitWriter& writer = g_state.writer;
    uint8_t* target = writer.Position();
    const size_t room = static_cast<size_t>(g_state.outputEnd - target);
    if (room >= worstCase) {
        body();
        return true;
    }
    writer.MoveTo(g_state.scratch);
    body();
    const size_t written = static_cast<size_t>(writer.Position() - g_state.scratch);
    if (written > room) {
        writer.MoveTo(target);
        return false;
    }
    std::memcpy(target, g_state.scratch, written);
    writer.MoveTo(target + written);
    return true;
}

bool EncodeScan(const Geometry& geometry) noexcept
{
    BitWriter& writer = g_state.writer;
    for (int32_t mcuY = 0; mcuY < geometry.mcuRows; ++mcuY) {
        for (int32_t mcuX = 0; mcuX < geometry.mcusPerRow; ++mcuX) {
            if (!WithRoom(kMaxMcuBytes, [&] { EncodeMcu(geometry, mcuX, mcuY); })) {
                return false;
            }
        }
        if (mcuY + 1 < geometry.mcuRows) {
            const bool fits = WithRoom(kMaxMarkerBytes, [&] {
                writer.PadAndFlush();
                writer.Marker(static_cast<uint8_t>(kMarkerRst0 + g_state.restartCounter));
            });
            if (!fits) {
                return false;
            }
            g_state.restartCounter = (g_state.restartCounter + 1) % kRestartMarkerCount;
            g_state.dcPredictor[0] = g_state.dcPredictor[1] = g_state.dcPredictor[2] = 0;
        }
    }
    return WithRoom(kMaxMarkerBytes, [&] {
        writer.PadAndFlush();
        writer.Marker(kMarkerEoi);
    });
}

} // namespace

std::mutex& JpegEncoderMutex() noexcept
{
    return g_encoderMutex;
}

size_t JpegInputSize(int32_t yuvType, int32_t width, int32_t height) noexcept
{
    InputLayout layout;
    if (width <= 0 || height <= 0 || !DescribeLayout(yuvType, width, height, &layout)) {
        return 0;
    }
    return layout.size;
}

size_t JpegOutputBound(int32_t yuvType, int32_t width, int32_t height) noexcept
{
    InputLayout layout;
    if (width <= 0 || height <= 0 || !DescribeLayout(yuvType, width, height, &layout)) {
        return 0;
    }
    const Geometry geometry = MakeGeometry(layout.sampling, width, height);
    const uint64_t mcus =
        uint64_t { static_cast<uint32_t>(geometry.mcusPerRow) } * static_cast<uint32_t>(geometry.mcuRows);
    const uint64_t bound = kJpegHeaderSize + mcus * (geometry.lumaBlocksPerMcu + 2) * kMaxBlockBytes +
        uint64_t { static_cast<uint32_t>(geometry.mcuRows) } * kMaxMarkerBytes;
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

int32_t JpegPrepare(const uint8_t* input, size_t inputSize, int32_t yuvType, int32_t width, int32_t height) noexcept
{
    if (yuvType < kJpegMinYuvType || yuvType > kJpegMaxYuvType) {
        PrintMessage(kJpegIllegalTypeText);
        return 1;
    }
    InputLayout layout;
    if (!DescribeLayout(yuvType, width, height, &layout)) {
        return 1;
    }
    const bool empty = width == 0 || height == 0;
    if (empty) {
        return PrepareFrom(layout.sampling, PlaneSource {}, PlaneSource {}, PlaneSource {}, width, height);
    }
    if (input == nullptr || inputSize < layout.size) {
        return 1;
    }
    return PrepareFrom(layout.sampling, layout.luma.At(input), layout.cb.At(input), layout.cr.At(input), width, height);
}

int32_t JpegPreparePlanes(const JpegPlanes420& planes, int32_t width, int32_t height) noexcept
{
    if (width < 0 || height < 0 || width > kJpegMaxDimension || height > kJpegMaxDimension) {
        return 1;
    }
    const bool empty = width == 0 || height == 0;
    const int32_t cw = (width + 1) / 2;
    const int32_t ch = (height + 1) / 2;
    const bool hasChroma =
        planes.u != nullptr && planes.v != nullptr && planes.chromaWidth > 0 && planes.chromaHeight > 0;
    if (!empty &&
        (planes.y == nullptr || planes.yStride < width ||
            (hasChroma && planes.chromaStride < std::min(planes.chromaWidth, cw)))) {
        return 1;
    }
    const PlaneSource luma = { planes.y, static_cast<size_t>(planes.yStride), 1, width, height };
    PlaneSource cb;
    PlaneSource cr;
    if (hasChroma) {
        const int32_t columns = std::min(planes.chromaWidth, cw);
        const int32_t rows = std::min(planes.chromaHeight, ch);
        cb = { planes.u, static_cast<size_t>(planes.chromaStride), 1, columns, rows };
        cr = { planes.v, static_cast<size_t>(planes.chromaStride), 1, columns, rows };
    }
    return PrepareFrom(Sampling::k420, luma, cb, cr, width, height);
}

int32_t JpegEncode(
    uint8_t* output, size_t outputSize, uint32_t* length, int32_t width, int32_t height, int32_t quality) noexcept
{
    if (length != nullptr) {
        *length = 0;
    }
    const Geometry geometry = g_state.geometry;
    if (!g_state.prepared || output == nullptr || length == nullptr || width != geometry.width ||
        height != geometry.height || outputSize < kJpegHeaderSize || outputSize > SIZE_MAX / 2) {
        ReleasePlanes();
        return 0;
    }

    const int32_t scale = QualityScale(quality);
    BuildQuantTable(kLuminanceQuantisation, scale, &g_state.quant[0]);
    BuildQuantTable(kChrominanceQuantisation, scale, &g_state.quant[1]);

    uint8_t* scan = WriteHeader(output, geometry);
    g_state.writer.Start(scan);
    g_state.outputEnd = output + outputSize;
    g_state.dcPredictor[0] = g_state.dcPredictor[1] = g_state.dcPredictor[2] = 0;
    g_state.restartCounter = 0;

    const bool fits = EncodeScan(geometry);
    const size_t written = static_cast<size_t>(g_state.writer.Position() - output);
    ReleasePlanes();
    if (!fits || written > UINT32_MAX) {
        return 0;
    }
    *length = static_cast<uint32_t>(written);
    return 1;
}

JpegImageResult EncodeJpegImage(const uint8_t* input, size_t inputSize, int32_t yuvType, int32_t width, int32_t height,
    int32_t quality, uint8_t* output, size_t outputSize, uint32_t* length) noexcept
{
    if (output == nullptr || length == nullptr) {
        return kJpegImageBadArgument;
    }
    *length = 0;
    std::lock_guard<std::mutex> lock(g_encoderMutex);
    if (JpegPrepare(input, inputSize, yuvType, width, height) != 0) {
        return kJpegImagePrepareFailed;
    }
    return JpegEncode(output, outputSize, length, width, height, quality) == 1 ? kJpegImageOk : kJpegImageNoRoom;
}

} // namespace Korzan::Picture
