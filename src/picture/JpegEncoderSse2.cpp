// The SSE2 form of the baseline JPEG encoder's transform, quantiser and
// input copies.  This unit alone is compiled with SSE2 enabled (a per-file
// option: the 32-bit Windows build does not assume it), and the encoder
// calls into it only after the processor was found to have SSE2.  So that
// no SSE2 code can stand in for a function that other units share, it
// includes only the intrinsics and the encoder's own headers (constants,
// tables and forced-inline helpers).
//
// Transform.  One block in eight 16-bit lanes: each pass runs the 1-D
// transform over eight rows at once between transposes, every product with
// a constant is a 16 x 16 multiply-add into 32 bits (the same integers as
// the plain sums, so the same roundings), and the quantiser divides with
// two 16-bit high products that equal the division for every numerator
// (shown at compile time in JpegEncoderDct.h).
#include "JpegEncoderSimd.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace Korzan::Picture::Jpeg {

namespace {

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
KZ_JPEG_INLINE Vector ConstantPair(int32_t first, int32_t second) noexcept
{
    return _mm_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xFFFF)));
}

// Eight 32-bit sums (low and high halves) descaled by kBits with rounding
// and narrowed to 16 bits.
template <int kBits> KZ_JPEG_INLINE Vector DescaleToLanes(Vector low, Vector high) noexcept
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

KZ_JPEG_INLINE void Transpose8(Vector* v) noexcept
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
template <bool kRowPass> KZ_JPEG_INLINE void Transform8Sse2(Vector* v) noexcept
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
KZ_JPEG_INLINE uint64_t TransformBlockSse2(
    const uint8_t* in, size_t stride, const QuantTable& table, int16_t* out) noexcept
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
// The number of leading samples of a row of `columns` that the vector code
// takes in groups of 16.  A group reads 16 x step bytes from its first
// sample; with a step above 1 the bytes after the group's last sample are
// read too, so such a group must have at least one sample after it.
KZ_JPEG_INLINE int32_t VectorColumns(int32_t columns, size_t step) noexcept
{
    const int32_t usable = step == 1 ? columns : columns - 1;
    return usable < 16 ? 0 : usable / 16 * 16;
}

// Expands 16 samples (bytes) at once.
KZ_JPEG_INLINE Vector ExpandSixteen(Vector samples) noexcept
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
KZ_JPEG_INLINE Vector GatherSixteen(const uint8_t* in, size_t step) noexcept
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
} // namespace

bool Sse2FormBuilt() noexcept
{
    return true;
}

void TransformBandSse2(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept
{
    for (int32_t block = 0; block < count; ++block) {
        masks[block] = TransformBlockSse2(in + 8 * block, stride, table, out + kBlockSize * block);
    }
}

int32_t ExpandLumaSse2(const uint8_t* in, size_t step, int32_t columns, uint8_t* out) noexcept
{
    const int32_t vectorColumns = VectorColumns(columns, step);
    for (int32_t x = 0; x < vectorColumns; x += 16) {
        const Vector samples = GatherSixteen(in + step * static_cast<size_t>(x), step);
        _mm_storeu_si128(reinterpret_cast<Vector*>(out + x), ExpandSixteen(samples));
    }
    return vectorColumns;
}

int32_t GatherSse2(const uint8_t* in, size_t step, int32_t columns, uint8_t* out) noexcept
{
    const int32_t vectorColumns = VectorColumns(columns, step);
    for (int32_t x = 0; x < vectorColumns; x += 16) {
        _mm_storeu_si128(reinterpret_cast<Vector*>(out + x), GatherSixteen(in + step * static_cast<size_t>(x), step));
    }
    return vectorColumns;
}

} // namespace Korzan::Picture::Jpeg

#else

namespace Korzan::Picture::Jpeg {

bool Sse2FormBuilt() noexcept
{
    return false;
}

void TransformBandSse2(const uint8_t*, size_t, int32_t, const QuantTable&, int16_t*, uint64_t*) noexcept { }

int32_t ExpandLumaSse2(const uint8_t*, size_t, int32_t, uint8_t*) noexcept
{
    return 0;
}

int32_t GatherSse2(const uint8_t*, size_t, int32_t, uint8_t*) noexcept
{
    return 0;
}

} // namespace Korzan::Picture::Jpeg

#endif
