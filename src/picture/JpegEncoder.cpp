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
// checked below at compile time).  A table turns the row-major mask of
// non-zero values into zigzag order.
//
// Two forms of the transform and the quantiser.  The plain form above, on
// 32-bit values, is the reference.  Where SSE2 is there (always on x86-64)
// a vector form does one block in eight 16-bit lanes: each pass runs the
// 1-D transform over eight rows at once between transposes, every product
// with a constant is a 16 x 16 multiply-add into 32 bits (the same integers
// as the plain sums, so the same roundings), and the quantiser divides with
// two 16-bit high products that equal the division for every numerator
// (shown at compile time).  The luma expansion has a vector form as well.
// The two forms give the same stream byte for byte; JpegUsePlainCode lets
// the tests hold them to that.
//
// Entropy coding.  The typical tables K.3 to K.6 of ITU-T T.81, made into
// canonical codes at compile time.  A 64-bit accumulator collects codes and
// their value bits; whole 32-bit words go out at once unless one of their
// bytes is FF, which needs a 00 after it.  Each block is coded from a bit
// mask of its non-zero AC values, so runs of zeros cost nothing; an AC
// value of -16 to 15 takes its code and value bits from one table entry
// per run, larger ones form their category and bits without branches.
// Within a row the coder works on its own copy of the writer, so that its
// state stays in registers across the byte stores.
//
// Bounds.  Before each MCU row the room left is compared with the most the
// row can take; a row that fits is coded straight into the output.  When
// the room is short, each MCU is compared with the most an MCU can take,
// and one that may not fit is coded into a scratch area and copied only if
// it fits, so the encoder never writes past its buffer and fails only when
// the stream really does not fit.
//
// Nothing is allocated per block or row: each block goes through a fixed
// 64-entry work area and a 64-entry array of coefficients; the working
// planes are the only allocation, one per picture.
#include "JpegEncoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KZ_JPEG_SSE2 1
#endif

#if defined(__GNUC__)
#define KZ_JPEG_INLINE [[gnu::always_inline]] inline
#else
#define KZ_JPEG_INLINE inline
#endif

namespace Korzan::Picture {

namespace {

#if defined(KZ_JPEG_SSE2)
constexpr bool kHaveVectorCode = true;
#else
constexpr bool kHaveVectorCode = false;
#endif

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

// Most AC values are small: for the values -16 to 15 after a run of 0 to
// 15 zeros, the run/size code and the value bits are looked up together
// (the same bits as the symbol code followed by the category bits).
constexpr int32_t kSmallValueBias = 16;
constexpr uint32_t kSmallValueSpan = 32; // values -16 to 15
constexpr int kSmallRunShift = 5;

struct SmallAcCode {
    uint32_t bits = 0; // code, then value bits
    uint32_t length = 0;
};
using SmallAcCodes = std::array<SmallAcCode, 16 * kSmallValueSpan>;

constexpr SmallAcCodes BuildSmallAcCodes(const HuffmanCodes& codes)
{
    SmallAcCodes table {};
    for (int run = 0; run < 16; ++run) {
        for (int32_t value = -kSmallValueBias; value < static_cast<int32_t>(kSmallValueSpan) - kSmallValueBias;
             ++value) {
            if (value == 0) {
                continue; // never coded: zeros are runs
            }
            const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
            const int category = static_cast<int>(std::bit_width(magnitude));
            const uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << category) - 1);
            const int symbol = (run << 4) | category;
            SmallAcCode& entry = table[static_cast<size_t>((run << kSmallRunShift) | (value + kSmallValueBias))];
            entry.bits = (uint32_t { codes.code[symbol] } << category) | bits;
            entry.length = static_cast<uint32_t>(codes.length[symbol] + category);
        }
    }
    return table;
}

// Luminance and chrominance AC.
constexpr std::array<SmallAcCodes, 2> kSmallAcCodes = { BuildSmallAcCodes(kHuffmanCodes[kLuminanceAc]),
    BuildSmallAcCodes(kHuffmanCodes[kChrominanceAc]) };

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

// The vector quantiser divides 16-bit numerators n < 2^11 (|c| <= 1024 plus
// t / 2 <= 127) with two unsigned 16 x 16 high products:
//   step 1: (n x 2^5) x m / 2^16 = n x m / 2^11, rounded down,
//   step 2: that x 2^(16 - s) / 2^16 = that / 2^s, rounded down,
// so the quotient is floor(n x m / 2^(11 + s)) with s = ceil(log2 t) (at
// least 1, so that 2^(16 - s) fits) and m = ceil(2^(11 + s) / t).  As for
// the reciprocal above, m x t = 2^(11 + s) + e with 0 <= e < t <= 2^s, and
// n x e < 2^11 x 2^s: the error term n x e / (t x 2^(11 + s)) stays below
// 1 / t and never reaches the next integer.
constexpr int kVectorNumeratorBits = 11;
constexpr int kVectorNumeratorShift = 16 - kVectorNumeratorBits;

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
        const uint32_t divisor = static_cast<uint32_t>(value);
        table->value[k] = static_cast<uint8_t>(value);
        table->half[natural] = divisor / 2;
        table->reciprocal[natural] = Reciprocal(divisor);
        table->vectorHalf[natural] = static_cast<uint16_t>(divisor / 2);
        table->vectorMultiplier[natural] = static_cast<uint16_t>(VectorMultiplier(divisor));
        table->vectorScale[natural] = static_cast<uint16_t>(uint32_t { 1 } << (16 - VectorShift(divisor)));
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

// The plain transform and quantiser, the reference for the vector ones:
// loads the 8 x 8 samples at `in` (rows `stride` bytes apart) less 128 into
// a 64-entry work area, transforms them, quantises them into `out`
// (row-major) and returns the mask of the non-zero values in zigzag order
// (bit k for zigzag position k).
inline uint64_t TransformPlain(const uint8_t* in, size_t stride, const QuantTable& table, int16_t* out) noexcept
{
    alignas(16) int32_t block[kBlockSize];
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 8; ++column) {
            block[8 * row + column] = static_cast<int32_t>(in[column]) - 128;
        }
        in += stride;
    }
    ForwardDct(block);
    // A plain loop over the block that the compiler can vectorise.
    alignas(8) uint8_t nonZero[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) {
        const int32_t coefficient = block[i];
        const uint32_t magnitude = static_cast<uint32_t>(coefficient < 0 ? -coefficient : coefficient);
        const int32_t quotient =
            static_cast<int32_t>(((magnitude + table.half[i]) * table.reciprocal[i]) >> kReciprocalBits);
        out[i] = static_cast<int16_t>(coefficient < 0 ? -quotient : quotient);
        nonZero[i] = quotient != 0 ? 1 : 0;
    }
    uint64_t naturalMask = 0;
    for (int group = 0; group < 8; ++group) {
        // Eight flags of 0 or 1 into eight bits: the multiplication moves
        // the flag in byte j to bit 56 + j (byte order fixed by the shifts).
        uint64_t flags = 0;
        for (int j = 0; j < 8; ++j) {
            flags |= uint64_t { nonZero[8 * group + j] } << (8 * j);
        }
        naturalMask |= ((flags * 0x0102040810204080ull) >> 56) << (8 * group);
    }
    return ZigzagMask(naturalMask);
}

#if defined(KZ_JPEG_SSE2)
// The same transform on eight 16-bit lanes: each pass runs the 1-D
// transform over eight rows (or columns) at once, after a transpose.  Every
// product with a constant becomes a multiply-add of two 16-bit inputs
// (a x c1 + b x c2 in 32 bits), formed by distributing the products of the
// plain code over its sums (z1 to z5 folded into the constants, as in
// libjpeg-turbo's SIMD code): the integers are the same, so are the
// roundings.  16 bits hold every input of a multiply-add (sums of at most
// four row outputs, below 2^14 + 1) and every even output before its shift
// (a sum of eight row outputs: at most 8 x 4096 = 2^15 for the DC term, where
// the sum of 64 samples less 128 is at least -8192, and 8 x 4080 elsewhere).
using Vector = __m128i;

// (first, second) in each 32-bit lane, for a multiply-add of interleaved a, b.
inline Vector ConstantPair(int32_t first, int32_t second) noexcept
{
    return _mm_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xFFFF)));
}

// Eight 32-bit sums (low and high halves) descaled by kBits with rounding
// and narrowed to 16 bits.
template <int kBits> inline Vector DescaleToLanes(Vector low, Vector high) noexcept
{
    const Vector round = _mm_set1_epi32(int32_t { 1 } << (kBits - 1));
    return _mm_packs_epi32(
        _mm_srai_epi32(_mm_add_epi32(low, round), kBits), _mm_srai_epi32(_mm_add_epi32(high, round), kBits));
}

// The constants of the multiply-adds fit their 16-bit lanes, and so do the
// even sums of the column pass (at least -8 x 4096).
constexpr bool FitsLane(int32_t value)
{
    return value >= INT16_MIN && value <= INT16_MAX;
}
static_assert(FitsLane(kFix_0_541196100 + kFix_0_765366865) && FitsLane(kFix_0_541196100 - kFix_1_847759065) &&
    FitsLane(kFix_1_175875602 - kFix_1_961570560) && FitsLane(kFix_1_175875602 - kFix_0_390180644) &&
    FitsLane(kFix_0_298631336 - kFix_0_899976223) && FitsLane(kFix_1_501321110 - kFix_0_899976223) &&
    FitsLane(kFix_2_053119869 - kFix_2_562915447) && FitsLane(kFix_3_072711026 - kFix_2_562915447) &&
    FitsLane(-kFix_2_562915447) && FitsLane(kFix_1_175875602));
static_assert(FitsLane(static_cast<int32_t>(-8 * kMaxRowOutput)) && FitsLane(static_cast<int32_t>(4 * kMaxRowOutput)));

inline void Transpose8(Vector* v) noexcept
{
    const Vector t0 = _mm_unpacklo_epi16(v[0], v[1]);
    const Vector t1 = _mm_unpackhi_epi16(v[0], v[1]);
    const Vector t2 = _mm_unpacklo_epi16(v[2], v[3]);
    const Vector t3 = _mm_unpackhi_epi16(v[2], v[3]);
    const Vector t4 = _mm_unpacklo_epi16(v[4], v[5]);
    const Vector t5 = _mm_unpackhi_epi16(v[4], v[5]);
    const Vector t6 = _mm_unpacklo_epi16(v[6], v[7]);
    const Vector t7 = _mm_unpackhi_epi16(v[6], v[7]);
    const Vector u0 = _mm_unpacklo_epi32(t0, t2);
    const Vector u1 = _mm_unpackhi_epi32(t0, t2);
    const Vector u2 = _mm_unpacklo_epi32(t1, t3);
    const Vector u3 = _mm_unpackhi_epi32(t1, t3);
    const Vector u4 = _mm_unpacklo_epi32(t4, t6);
    const Vector u5 = _mm_unpackhi_epi32(t4, t6);
    const Vector u6 = _mm_unpacklo_epi32(t5, t7);
    const Vector u7 = _mm_unpackhi_epi32(t5, t7);
    v[0] = _mm_unpacklo_epi64(u0, u4);
    v[1] = _mm_unpackhi_epi64(u0, u4);
    v[2] = _mm_unpacklo_epi64(u1, u5);
    v[3] = _mm_unpackhi_epi64(u1, u5);
    v[4] = _mm_unpacklo_epi64(u2, u6);
    v[5] = _mm_unpackhi_epi64(u2, u6);
    v[6] = _mm_unpacklo_epi64(u3, u7);
    v[7] = _mm_unpackhi_epi64(u3, u7);
}

// One pass of the 1-D transform over the lanes of v[0..7], in place.  The
// row pass (kRowPass) shifts the even outputs up by kPass1Bits and descales
// the others by kConstBits - kPass1Bits; the column pass descales the even
// outputs by kPass1Bits + kTrueScaleBits and the others by all the bits.
template <bool kRowPass> inline void Transform8Sse2(Vector* v) noexcept
{
    constexpr int kDescale = kRowPass ? kConstBits - kPass1Bits : kConstBits + kPass1Bits + kTrueScaleBits;
    const Vector tmp0 = _mm_add_epi16(v[0], v[7]);
    const Vector tmp7 = _mm_sub_epi16(v[0], v[7]);
    const Vector tmp1 = _mm_add_epi16(v[1], v[6]);
    const Vector tmp6 = _mm_sub_epi16(v[1], v[6]);
    const Vector tmp2 = _mm_add_epi16(v[2], v[5]);
    const Vector tmp5 = _mm_sub_epi16(v[2], v[5]);
    const Vector tmp3 = _mm_add_epi16(v[3], v[4]);
    const Vector tmp4 = _mm_sub_epi16(v[3], v[4]);

    // Even part.
    const Vector tmp10 = _mm_add_epi16(tmp0, tmp3);
    const Vector tmp13 = _mm_sub_epi16(tmp0, tmp3);
    const Vector tmp11 = _mm_add_epi16(tmp1, tmp2);
    const Vector tmp12 = _mm_sub_epi16(tmp1, tmp2);
    if constexpr (kRowPass) {
        v[0] = _mm_slli_epi16(_mm_add_epi16(tmp10, tmp11), kPass1Bits);
        v[4] = _mm_slli_epi16(_mm_sub_epi16(tmp10, tmp11), kPass1Bits);
    } else {
        constexpr int kEvenBits = kPass1Bits + kTrueScaleBits;
        const Vector round = _mm_set1_epi16(1 << (kEvenBits - 1));
        v[0] = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(tmp10, tmp11), round), kEvenBits);
        v[4] = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(tmp10, tmp11), round), kEvenBits);
    }
    const Vector evenLow = _mm_unpacklo_epi16(tmp13, tmp12);
    const Vector evenHigh = _mm_unpackhi_epi16(tmp13, tmp12);
    // data2 = tmp13 x (c541 + c765) + tmp12 x c541,
    // data6 = tmp13 x c541 + tmp12 x (c541 - c1847).
    const Vector pair2 = ConstantPair(kFix_0_541196100 + kFix_0_765366865, kFix_0_541196100);
    const Vector pair6 = ConstantPair(kFix_0_541196100, kFix_0_541196100 - kFix_1_847759065);
    v[2] = DescaleToLanes<kDescale>(_mm_madd_epi16(evenLow, pair2), _mm_madd_epi16(evenHigh, pair2));
    v[6] = DescaleToLanes<kDescale>(_mm_madd_epi16(evenLow, pair6), _mm_madd_epi16(evenHigh, pair6));

    // Odd part: z3 = tmp4 + tmp6 and z4 = tmp5 + tmp7 with z5 folded in.
    const Vector z3 = _mm_add_epi16(tmp4, tmp6);
    const Vector z4 = _mm_add_epi16(tmp5, tmp7);
    const Vector zLow = _mm_unpacklo_epi16(z3, z4);
    const Vector zHigh = _mm_unpackhi_epi16(z3, z4);
    const Vector z3Pair = ConstantPair(kFix_1_175875602 - kFix_1_961570560, kFix_1_175875602);
    const Vector z4Pair = ConstantPair(kFix_1_175875602, kFix_1_175875602 - kFix_0_390180644);
    const Vector z3Low = _mm_madd_epi16(zLow, z3Pair);
    const Vector z3High = _mm_madd_epi16(zHigh, z3Pair);
    const Vector z4Low = _mm_madd_epi16(zLow, z4Pair);
    const Vector z4High = _mm_madd_epi16(zHigh, z4Pair);
    // z1 = (tmp4 + tmp7) x -c899 goes into outputs 7 and 1, z2 = (tmp5 + tmp6) x -c2562 into 5 and 3.
    const Vector a47Low = _mm_unpacklo_epi16(tmp4, tmp7);
    const Vector a47High = _mm_unpackhi_epi16(tmp4, tmp7);
    const Vector a56Low = _mm_unpacklo_epi16(tmp5, tmp6);
    const Vector a56High = _mm_unpackhi_epi16(tmp5, tmp6);
    auto odd = [](Vector low, Vector high, Vector pair, Vector addLow, Vector addHigh) {
        return DescaleToLanes<kDescale>(
            _mm_add_epi32(_mm_madd_epi16(low, pair), addLow), _mm_add_epi32(_mm_madd_epi16(high, pair), addHigh));
    };
    v[7] = odd(a47Low, a47High, ConstantPair(kFix_0_298631336 - kFix_0_899976223, -kFix_0_899976223), z3Low, z3High);
    v[1] = odd(a47Low, a47High, ConstantPair(-kFix_0_899976223, kFix_1_501321110 - kFix_0_899976223), z4Low, z4High);
    v[5] = odd(a56Low, a56High, ConstantPair(kFix_2_053119869 - kFix_2_562915447, -kFix_2_562915447), z4Low, z4High);
    v[3] = odd(a56Low, a56High, ConstantPair(-kFix_2_562915447, kFix_3_072711026 - kFix_2_562915447), z3Low, z3High);
}

// Quantises row `row` of the coefficients into out and returns the lanes
// whose quotient is 0 (all ones) or not (0).
KZ_JPEG_INLINE Vector QuantiseRowSse2(Vector coefficient, const QuantTable& table, int row, int16_t* out) noexcept
{
    const Vector sign = _mm_srai_epi16(coefficient, 15);
    const Vector magnitude = _mm_sub_epi16(_mm_xor_si128(coefficient, sign), sign);
    const Vector half = _mm_load_si128(reinterpret_cast<const Vector*>(table.vectorHalf.data() + 8 * row));
    const Vector multiplier = _mm_load_si128(reinterpret_cast<const Vector*>(table.vectorMultiplier.data() + 8 * row));
    const Vector scale = _mm_load_si128(reinterpret_cast<const Vector*>(table.vectorScale.data() + 8 * row));
    const Vector numerator = _mm_slli_epi16(_mm_add_epi16(magnitude, half), kVectorNumeratorShift);
    const Vector quotient = _mm_mulhi_epu16(_mm_mulhi_epu16(numerator, multiplier), scale);
    _mm_store_si128(reinterpret_cast<Vector*>(out + 8 * row), _mm_sub_epi16(_mm_xor_si128(quotient, sign), sign));
    return _mm_cmpeq_epi16(quotient, _mm_setzero_si128());
}

// The non-zero flags of two rows of coefficients as 16 bits.
KZ_JPEG_INLINE uint64_t NonZeroBits(Vector zeroRowA, Vector zeroRowB) noexcept
{
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(zeroRowA, zeroRowB))) & 0xFFFFu;
}

// As TransformPlain, on eight lanes.  The samples go in without the 128
// taken off: the transform is linear and only the row sums see that offset,
// so the row pass takes 8 x 128 x 4 off its DC outputs instead.
inline uint64_t TransformSse2(const uint8_t* in, size_t stride, const QuantTable& table, int16_t* out) noexcept
{
    const Vector zero = _mm_setzero_si128();
    // The 8 x 8 bytes, transposed on the way into 16 bits: v[j] holds
    // column j of the block.
    const Vector a0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const Vector*>(in)),
        _mm_loadl_epi64(reinterpret_cast<const Vector*>(in + stride)));
    const Vector a1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const Vector*>(in + 2 * stride)),
        _mm_loadl_epi64(reinterpret_cast<const Vector*>(in + 3 * stride)));
    const Vector a2 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const Vector*>(in + 4 * stride)),
        _mm_loadl_epi64(reinterpret_cast<const Vector*>(in + 5 * stride)));
    const Vector a3 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const Vector*>(in + 6 * stride)),
        _mm_loadl_epi64(reinterpret_cast<const Vector*>(in + 7 * stride)));
    const Vector b0 = _mm_unpacklo_epi16(a0, a1);
    const Vector b1 = _mm_unpackhi_epi16(a0, a1);
    const Vector b2 = _mm_unpacklo_epi16(a2, a3);
    const Vector b3 = _mm_unpackhi_epi16(a2, a3);
    const Vector c0 = _mm_unpacklo_epi32(b0, b2); // columns 0 and 1
    const Vector c1 = _mm_unpackhi_epi32(b0, b2);
    const Vector c2 = _mm_unpacklo_epi32(b1, b3);
    const Vector c3 = _mm_unpackhi_epi32(b1, b3);
    Vector v[8] = { _mm_unpacklo_epi8(c0, zero), _mm_unpackhi_epi8(c0, zero), _mm_unpacklo_epi8(c1, zero),
        _mm_unpackhi_epi8(c1, zero), _mm_unpacklo_epi8(c2, zero), _mm_unpackhi_epi8(c2, zero),
        _mm_unpacklo_epi8(c3, zero), _mm_unpackhi_epi8(c3, zero) };

    Transform8Sse2<true>(v);
    v[0] = _mm_sub_epi16(v[0], _mm_set1_epi16((8 * 128) << kPass1Bits));
    Transpose8(v);
    Transform8Sse2<false>(v);

    // v[u] now holds row u of the coefficients.
    const Vector zero0 = QuantiseRowSse2(v[0], table, 0, out);
    const Vector zero1 = QuantiseRowSse2(v[1], table, 1, out);
    const Vector zero2 = QuantiseRowSse2(v[2], table, 2, out);
    const Vector zero3 = QuantiseRowSse2(v[3], table, 3, out);
    const Vector zero4 = QuantiseRowSse2(v[4], table, 4, out);
    const Vector zero5 = QuantiseRowSse2(v[5], table, 5, out);
    const Vector zero6 = QuantiseRowSse2(v[6], table, 6, out);
    const Vector zero7 = QuantiseRowSse2(v[7], table, 7, out);
    const uint64_t naturalMask = NonZeroBits(zero0, zero1) | (NonZeroBits(zero2, zero3) << 16) |
        (NonZeroBits(zero4, zero5) << 32) | (NonZeroBits(zero6, zero7) << 48);
    return ZigzagMask(naturalMask);
}
#endif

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

// The vector form of the expansion: x = y - 16 saturated at 0 (every y
// below 16 expands to 0), then x x 255 / 219 = x + floor(12 x / 73), whose
// second term is the high half of x x 10774 (12 / 73 = 0.16438..., and
// 10774 / 65536 = 0.16440...: too close to change any quotient for x up to
// 239, checked for every sample value here); the pack to bytes clamps at 255.
constexpr uint16_t kExpandFraction = 10774;

constexpr bool VectorExpansionIsExact()
{
    for (int i = 0; i < 256; ++i) {
        const uint32_t x = i < 16 ? 0 : static_cast<uint32_t>(i - 16);
        const uint32_t value = x + ((x * kExpandFraction) >> 16);
        if ((value > 255 ? 255 : value) != kExpandLuma[i]) {
            return false;
        }
    }
    return true;
}
static_assert(VectorExpansionIsExact(), "the vector expansion must equal the table");

#if defined(KZ_JPEG_SSE2)
// Expands 16 samples (bytes) at once.
inline Vector ExpandSixteen(Vector samples) noexcept
{
    const Vector zero = _mm_setzero_si128();
    const Vector fraction = _mm_set1_epi16(static_cast<int16_t>(kExpandFraction));
    const Vector x = _mm_subs_epu8(samples, _mm_set1_epi8(16));
    const Vector low = _mm_unpacklo_epi8(x, zero);
    const Vector high = _mm_unpackhi_epi8(x, zero);
    return _mm_packus_epi16(
        _mm_add_epi16(low, _mm_mulhi_epu16(low, fraction)), _mm_add_epi16(high, _mm_mulhi_epu16(high, fraction)));
}

// Gathers 16 samples that lie `step` bytes apart (1, 2 or 4) from `in`;
// reads 16 x step bytes.
inline Vector GatherSixteen(const uint8_t* in, size_t step) noexcept
{
    if (step == 1) {
        return _mm_loadu_si128(reinterpret_cast<const Vector*>(in));
    }
    if (step == 2) {
        const Vector mask = _mm_set1_epi16(0x00FF);
        const Vector first = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const Vector*>(in)), mask);
        const Vector second = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const Vector*>(in + 16)), mask);
        return _mm_packus_epi16(first, second);
    }
    const Vector mask = _mm_set1_epi32(0xFF);
    Vector words[4];
    for (int i = 0; i < 4; ++i) {
        words[i] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const Vector*>(in + 16 * i)), mask);
    }
    return _mm_packus_epi16(_mm_packs_epi32(words[0], words[1]), _mm_packs_epi32(words[2], words[3]));
}
#endif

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
    // significant first.  The accumulator holds fewer than 32 pending bits
    // between calls, so 64 bits take any code with its value bits.
    KZ_JPEG_INLINE void Put(uint32_t value, int count) noexcept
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

    KZ_JPEG_INLINE void EmitWord(uint32_t word) noexcept
    {
        const uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            // No FF byte among the four: store them at once, big-endian.
            const uint8_t bytes[4] = { static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word) };
            std::memcpy(m_out, bytes, 4);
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
    BitWriter writer;
    int restartCounter = 0;
    uint8_t* outputEnd = nullptr;
    uint8_t scratch[kMaxMcuBytes] = {};
};

EncoderState g_state;
std::mutex g_encoderMutex;
// Set by tests to hold the vector code to the plain one.
std::atomic<bool> g_plainCode { false };

bool UseVectorCode() noexcept
{
    return kHaveVectorCode && !g_plainCode.load(std::memory_order_relaxed);
}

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

// The number of leading samples of a row of `columns` that the vector code
// takes in groups of 16.  A group reads 16 x step bytes from its first
// sample; with a step above 1 the bytes after the group's last sample are
// read too, so such a group must have at least one sample after it.
inline int32_t VectorColumns(int32_t columns, size_t step, bool vector) noexcept
{
    if (!vector) {
        return 0;
    }
    const int32_t usable = step == 1 ? columns : columns - 1;
    return usable < 16 ? 0 : usable / 16 * 16;
}

// Fills the luma plane: expanded samples, the padding columns repeat the
// row's last sample as read, the padding rows repeat the last row.
void FillLuma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane, bool vector) noexcept
{
    const size_t planeWidth = static_cast<size_t>(geometry.paddedWidth);
    const int32_t vectorColumns = VectorColumns(source.columns, source.step, vector);
    for (int32_t row = 0; row < source.rows; ++row) {
        const uint8_t* in = source.base + source.rowStride * static_cast<size_t>(row);
        uint8_t* out = plane + planeWidth * static_cast<size_t>(row);
        int32_t x = 0;
#if defined(KZ_JPEG_SSE2)
        for (; x < vectorColumns; x += 16) {
            const Vector samples = GatherSixteen(in + source.step * static_cast<size_t>(x), source.step);
            _mm_storeu_si128(reinterpret_cast<Vector*>(out + x), ExpandSixteen(samples));
        }
#else
        (void)vectorColumns;
#endif
        for (; x < source.columns; ++x) {
            out[x] = kExpandLuma[in[source.step * static_cast<size_t>(x)]];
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
void FillChroma(const PlaneSource& source, const Geometry& geometry, uint8_t* plane, bool vector) noexcept
{
    const size_t planeWidth = static_cast<size_t>(geometry.chromaWidth);
    const size_t planeBytes = planeWidth * static_cast<size_t>(geometry.chromaHeight);
    if (source.columns <= 0 || source.rows <= 0) {
        std::memset(plane, 128, planeBytes);
        return;
    }
    const int32_t vectorColumns = VectorColumns(source.columns, source.step, vector);
    for (int32_t row = 0; row < source.rows; ++row) {
        const uint8_t* in = source.base + source.rowStride * static_cast<size_t>(row);
        uint8_t* out = plane + planeWidth * static_cast<size_t>(row);
        if (source.step == 1) {
            std::memcpy(out, in, static_cast<size_t>(source.columns));
        } else {
            int32_t x = 0;
#if defined(KZ_JPEG_SSE2)
            for (; x < vectorColumns; x += 16) {
                _mm_storeu_si128(reinterpret_cast<Vector*>(out + x),
                    GatherSixteen(in + source.step * static_cast<size_t>(x), source.step));
            }
#else
            (void)vectorColumns;
#endif
            for (; x < source.columns; ++x) {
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
        const bool vector = UseVectorCode();
        FillLuma(luma, geometry, g_state.planes[0], vector);
        FillChroma(cb, geometry, g_state.planes[1], vector);
        FillChroma(cr, geometry, g_state.planes[2], vector);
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

// The category of a magnitude known not to be 0.
KZ_JPEG_INLINE int CategoryOfNonZero(uint32_t magnitude) noexcept
{
#if defined(__GNUC__)
    return (__builtin_clz(magnitude) ^ 31) + 1; // the index of the top bit, plus 1
#else
    return Category(magnitude);
#endif
}

// The code of a symbol followed by the category bits of a value: the low
// bits of the value, or of value - 1 when it is negative.  Those bits are
// value - 1 + 2^category for a negative value, whose magnitude is below
// 2^category, so code and bits together are
//   (code << category) + value              for value >= 0,
//   ((code + 1) << category) + value - 1    for value < 0,
// which needs no mask.
KZ_JPEG_INLINE void PutSymbolAndValue(
    BitWriter& writer, const HuffmanCodes& codes, uint32_t symbol, int category, int32_t value) noexcept
{
    const int32_t sign = value >> 31; // all ones when negative
    const uint32_t codeAndBits = ((uint32_t { codes.code[symbol] } - static_cast<uint32_t>(sign)) << category) +
        static_cast<uint32_t>(value + sign);
    writer.Put(codeAndBits, codes.length[symbol] + category);
}

// Codes one quantised block (row-major coefficients and the zigzag mask of
// the non-zero ones) with the component's tables and DC predictor.
KZ_JPEG_INLINE void CodeBlock(BitWriter& writer, int32_t& predictor, const int16_t* coefficients, uint64_t nonZero,
    const HuffmanCodes& dcCodes, const HuffmanCodes& acCodes, const SmallAcCodes& smallCodes) noexcept
{
    // The DC term as a difference to the previous block of the component.
    const int32_t difference = coefficients[0] - predictor;
    predictor = coefficients[0];
    {
        const int32_t sign = difference >> 31;
        const int category = Category(static_cast<uint32_t>((difference ^ sign) - sign));
        PutSymbolAndValue(writer, dcCodes, static_cast<uint32_t>(category), category, difference);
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
        const int32_t value = coefficients[kZigzagToNatural[k]];
        const uint32_t offset = static_cast<uint32_t>(value + kSmallValueBias);
        if (offset < kSmallValueSpan) {
            const SmallAcCode& code = smallCodes[(static_cast<uint32_t>(run) << kSmallRunShift) | offset];
            writer.Put(code.bits, static_cast<int>(code.length));
        } else {
            const int32_t sign = value >> 31;
            const int category = CategoryOfNonZero(static_cast<uint32_t>((value ^ sign) - sign));
            PutSymbolAndValue(writer, acCodes, static_cast<uint32_t>((run << 4) | category), category, value);
        }
        previous = k;
    }
    if (previous != kBlockSize - 1) {
        writer.Put(acCodes.code[kSymbolEob], acCodes.length[kSymbolEob]);
    }
}

// What one scan keeps while it codes: its own copies of the writer and the
// DC predictors, so that the byte stores of the coder cannot be taken to
// change them and they stay in registers.  The coefficients, which the
// transform writes through a pointer, lie apart from them for that reason.
struct ScanCoder {
    BitWriter writer;
    int32_t dcPredictor[kComponentCount] = { 0, 0, 0 };
    const QuantTable* quant[2] = { nullptr, nullptr };
    int16_t* coefficients = nullptr; // 64 entries, 16-byte aligned
};

// Transforms, quantises and codes the 8 x 8 samples at (x, y) of a plane.
template <bool kVector>
KZ_JPEG_INLINE void CodePlaneBlock(
    ScanCoder& coder, int component, const uint8_t* plane, int32_t planeWidth, int32_t x, int32_t y) noexcept
{
    const uint8_t* in = plane + static_cast<size_t>(planeWidth) * static_cast<size_t>(y) + x;
    const bool luminance = component == 0;
    const QuantTable& quant = *coder.quant[luminance ? 0 : 1];
    uint64_t nonZero;
#if defined(KZ_JPEG_SSE2)
    if constexpr (kVector) {
        nonZero = TransformSse2(in, static_cast<size_t>(planeWidth), quant, coder.coefficients);
    } else
#endif
    {
        nonZero = TransformPlain(in, static_cast<size_t>(planeWidth), quant, coder.coefficients);
    }
    CodeBlock(coder.writer, coder.dcPredictor[component], coder.coefficients, nonZero,
        kHuffmanCodes[luminance ? kLuminanceDc : kChrominanceDc],
        kHuffmanCodes[luminance ? kLuminanceAc : kChrominanceAc], kSmallAcCodes[luminance ? 0 : 1]);
}

template <bool kVector>
KZ_JPEG_INLINE void CodeMcu(ScanCoder& coder, const Geometry& geometry, int32_t mcuX, int32_t mcuY) noexcept
{
    const int32_t lumaX = mcuX * geometry.mcuWidth;
    const int32_t lumaY = mcuY * geometry.mcuHeight;
    const uint8_t* luma = g_state.planes[0];
    CodePlaneBlock<kVector>(coder, 0, luma, geometry.paddedWidth, lumaX, lumaY);
    if (geometry.lumaBlocksPerMcu >= 2) {
        CodePlaneBlock<kVector>(coder, 0, luma, geometry.paddedWidth, lumaX + 8, lumaY);
    }
    if (geometry.lumaBlocksPerMcu == 4) {
        CodePlaneBlock<kVector>(coder, 0, luma, geometry.paddedWidth, lumaX, lumaY + 8);
        CodePlaneBlock<kVector>(coder, 0, luma, geometry.paddedWidth, lumaX + 8, lumaY + 8);
    }
    const int32_t chromaX = mcuX * 8;
    const int32_t chromaY = mcuY * 8;
    CodePlaneBlock<kVector>(coder, 1, g_state.planes[1], geometry.chromaWidth, chromaX, chromaY);
    CodePlaneBlock<kVector>(coder, 2, g_state.planes[2], geometry.chromaWidth, chromaX, chromaY);
}

// Runs a piece of coding that writes at most worstCase bytes; when the
// output has less room than that, the piece goes to the scratch area first
// and is copied only if it fits.  False when it does not.
template <typename Body> bool WithRoom(BitWriter& writer, size_t worstCase, Body&& body) noexcept
{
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

// Codes the MCUs of one row from first to end.  The coder is copied in
// and out so that, within the row, nothing that the byte stores might
// reach holds its state.
template <bool kVector>
void CodeMcus(ScanCoder& scan, const Geometry& geometry, int32_t mcuY, int32_t first, int32_t end) noexcept
{
    ScanCoder coder = scan;
    for (int32_t mcuX = first; mcuX < end; ++mcuX) {
        CodeMcu<kVector>(coder, geometry, mcuX, mcuY);
    }
    scan = coder;
}

// Codes every MCU row.  The room is checked once per row: a row that fits
// its worst case is coded straight into the output, and only the rows near
// the end of a short buffer go MCU by MCU through the scratch area.
template <bool kVector> bool CodeScan(const Geometry& geometry) noexcept
{
    alignas(16) int16_t coefficients[kBlockSize] = {};
    ScanCoder coder;
    coder.coefficients = coefficients;
    coder.writer = g_state.writer;
    coder.quant[0] = &g_state.quant[0];
    coder.quant[1] = &g_state.quant[1];
    BitWriter& writer = coder.writer;
    const size_t rowWorstCase = static_cast<size_t>(geometry.mcusPerRow) * kMaxMcuBytes;
    bool fits = true;
    for (int32_t mcuY = 0; mcuY < geometry.mcuRows && fits; ++mcuY) {
        const size_t room = static_cast<size_t>(g_state.outputEnd - writer.Position());
        if (room >= rowWorstCase) {
            CodeMcus<kVector>(coder, geometry, mcuY, 0, geometry.mcusPerRow);
        } else {
            for (int32_t mcuX = 0; mcuX < geometry.mcusPerRow && fits; ++mcuX) {
                fits =
                    WithRoom(writer, kMaxMcuBytes, [&] { CodeMcus<kVector>(coder, geometry, mcuY, mcuX, mcuX + 1); });
            }
        }
        if (fits && mcuY + 1 < geometry.mcuRows) {
            fits = WithRoom(writer, kMaxMarkerBytes, [&] {
                writer.PadAndFlush();
                writer.Marker(static_cast<uint8_t>(kMarkerRst0 + g_state.restartCounter));
            });
            g_state.restartCounter = (g_state.restartCounter + 1) % kRestartMarkerCount;
            coder.dcPredictor[0] = coder.dcPredictor[1] = coder.dcPredictor[2] = 0;
        }
    }
    if (fits) {
        fits = WithRoom(writer, kMaxMarkerBytes, [&] {
            writer.PadAndFlush();
            writer.Marker(kMarkerEoi);
        });
    }
    g_state.writer = writer;
    return fits;
}

bool EncodeScan(const Geometry& geometry) noexcept
{
    return UseVectorCode() ? CodeScan<true>(geometry) : CodeScan<false>(geometry);
}

} // namespace

std::mutex& JpegEncoderMutex() noexcept
{
    return g_encoderMutex;
}

bool JpegHasVectorCode() noexcept
{
    return kHaveVectorCode;
}

void JpegUsePlainCode(bool plain) noexcept
{
    g_plainCode.store(plain, std::memory_order_relaxed);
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
