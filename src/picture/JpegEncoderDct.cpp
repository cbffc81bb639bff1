// The plain forward DCT and quantiser: the reference for the vector forms
// (see JpegEncoderDct.h for the algorithm and its limits).
#include "JpegEncoderDct.h"

namespace Korzan::Picture::Jpeg {

namespace {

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

// The plain transform and quantiser, the reference for the vector ones:
// loads the 8 x 8 samples at `in` (rows `stride` bytes apart) less 128 into
// a 64-entry work area, transforms them, quantises them into `out`
// (row-major) and returns the mask of the non-zero values in zigzag order
// (bit k for zigzag position k).
uint64_t TransformBlock(const uint8_t* in, size_t stride, const QuantTable& table, int16_t* out) noexcept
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

} // namespace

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

void TransformBandPlain(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept
{
    for (int32_t block = 0; block < count; ++block) {
        masks[block] = TransformBlock(in + 8 * block, stride, table, out + kBlockSize * block);
    }
}

} // namespace Korzan::Picture::Jpeg
