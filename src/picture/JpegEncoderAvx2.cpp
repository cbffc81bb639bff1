// The AVX2 form of the baseline JPEG encoder's transform and quantiser:
// the SSE2 form (JpegEncoderSse2.cpp) on 256-bit vectors, two blocks at
// once.  Every instruction it uses works within the two 128-bit halves of
// a vector, so each half does exactly what the SSE2 form does for one
// block: the left block of a pair in the low half, the right one in the
// high half.  The rows of a pair lie side by side in the plane (16 bytes),
// so one load takes a row of both.
//
// Its functions are compiled for AVX2 by attribute and called only after
// the processor was found to have it; it is built on x86-64 systems whose
// compilers keep the 32-byte stack alignment that such functions need (not
// Windows).
#include "JpegEncoderSimd.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>

#define KZ_JPEG_AVX2_FUNCTION __attribute__((target("avx2")))
#define KZ_JPEG_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace Korzan::Picture::Jpeg {

namespace {

using Vector = __m256i;

// (first, second) in each 32-bit lane, for a multiply-add of interleaved a, b.
KZ_JPEG_AVX2_INLINE Vector ConstantPair(int32_t first, int32_t second) noexcept
{
    return _mm256_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xFFFF)));
}

// Eight 32-bit sums in each half (low and high halves) descaled by kBits with rounding
// and narrowed to 16 bits.
template <int kBits> KZ_JPEG_AVX2_INLINE Vector DescaleToLanes(Vector low, Vector high) noexcept
{
    const Vector round = _mm256_set1_epi32(int32_t { 1 } << (kBits - 1));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(low, round), kBits),
        _mm256_srai_epi32(_mm256_add_epi32(high, round), kBits));
}

// An odd output: the multiply-add of an interleaved pair plus the shared
// z3 or z4 term, descaled.
template <int kDescale>
KZ_JPEG_AVX2_INLINE Vector OddOutput(Vector low, Vector high, Vector pair, Vector addLow, Vector addHigh) noexcept
{
    return DescaleToLanes<kDescale>(_mm256_add_epi32(_mm256_madd_epi16(low, pair), addLow),
        _mm256_add_epi32(_mm256_madd_epi16(high, pair), addHigh));
}

KZ_JPEG_AVX2_INLINE void Transpose8(Vector* v) noexcept
{
    const Vector t0 = _mm256_unpacklo_epi16(v[0], v[1]);
    const Vector t1 = _mm256_unpackhi_epi16(v[0], v[1]);
    const Vector t2 = _mm256_unpacklo_epi16(v[2], v[3]);
    const Vector t3 = _mm256_unpackhi_epi16(v[2], v[3]);
    const Vector t4 = _mm256_unpacklo_epi16(v[4], v[5]);
    const Vector t5 = _mm256_unpackhi_epi16(v[4], v[5]);
    const Vector t6 = _mm256_unpacklo_epi16(v[6], v[7]);
    const Vector t7 = _mm256_unpackhi_epi16(v[6], v[7]);
    const Vector u0 = _mm256_unpacklo_epi32(t0, t2);
    const Vector u1 = _mm256_unpackhi_epi32(t0, t2);
    const Vector u2 = _mm256_unpacklo_epi32(t1, t3);
    const Vector u3 = _mm256_unpackhi_epi32(t1, t3);
    const Vector u4 = _mm256_unpacklo_epi32(t4, t6);
    const Vector u5 = _mm256_unpackhi_epi32(t4, t6);
    const Vector u6 = _mm256_unpacklo_epi32(t5, t7);
    const Vector u7 = _mm256_unpackhi_epi32(t5, t7);
    v[0] = _mm256_unpacklo_epi64(u0, u4);
    v[1] = _mm256_unpackhi_epi64(u0, u4);
    v[2] = _mm256_unpacklo_epi64(u1, u5);
    v[3] = _mm256_unpackhi_epi64(u1, u5);
    v[4] = _mm256_unpacklo_epi64(u2, u6);
    v[5] = _mm256_unpackhi_epi64(u2, u6);
    v[6] = _mm256_unpacklo_epi64(u3, u7);
    v[7] = _mm256_unpackhi_epi64(u3, u7);
}

// One pass of the 1-D transform over the lanes of v[0..7], in place.  The
// row pass (kRowPass) shifts the even outputs up by kPass1Bits and descales
// the others by kConstBits - kPass1Bits; the column pass descales the even
// outputs by kPass1Bits + kTrueScaleBits and the others by all the bits.
template <bool kRowPass> KZ_JPEG_AVX2_INLINE void Transform8Avx2(Vector* v) noexcept
{
    constexpr int kDescale = kRowPass ? kConstBits - kPass1Bits : kConstBits + kPass1Bits + kTrueScaleBits;
    const Vector tmp0 = _mm256_add_epi16(v[0], v[7]);
    const Vector tmp7 = _mm256_sub_epi16(v[0], v[7]);
    const Vector tmp1 = _mm256_add_epi16(v[1], v[6]);
    const Vector tmp6 = _mm256_sub_epi16(v[1], v[6]);
    const Vector tmp2 = _mm256_add_epi16(v[2], v[5]);
    const Vector tmp5 = _mm256_sub_epi16(v[2], v[5]);
    const Vector tmp3 = _mm256_add_epi16(v[3], v[4]);
    const Vector tmp4 = _mm256_sub_epi16(v[3], v[4]);

    // Even part.
    const Vector tmp10 = _mm256_add_epi16(tmp0, tmp3);
    const Vector tmp13 = _mm256_sub_epi16(tmp0, tmp3);
    const Vector tmp11 = _mm256_add_epi16(tmp1, tmp2);
    const Vector tmp12 = _mm256_sub_epi16(tmp1, tmp2);
    if constexpr (kRowPass) {
        v[0] = _mm256_slli_epi16(_mm256_add_epi16(tmp10, tmp11), kPass1Bits);
        v[4] = _mm256_slli_epi16(_mm256_sub_epi16(tmp10, tmp11), kPass1Bits);
    } else {
        constexpr int kEvenBits = kPass1Bits + kTrueScaleBits;
        const Vector round = _mm256_set1_epi16(1 << (kEvenBits - 1));
        v[0] = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(tmp10, tmp11), round), kEvenBits);
        v[4] = _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(tmp10, tmp11), round), kEvenBits);
    }
    const Vector evenLow = _mm256_unpacklo_epi16(tmp13, tmp12);
    const Vector evenHigh = _mm256_unpackhi_epi16(tmp13, tmp12);
    // data2 = tmp13 x (c541 + c765) + tmp12 x c541,
    // data6 = tmp13 x c541 + tmp12 x (c541 - c1847).
    const Vector pair2 = ConstantPair(kFix_0_541196100 + kFix_0_765366865, kFix_0_541196100);
    const Vector pair6 = ConstantPair(kFix_0_541196100, kFix_0_541196100 - kFix_1_847759065);
    v[2] = DescaleToLanes<kDescale>(_mm256_madd_epi16(evenLow, pair2), _mm256_madd_epi16(evenHigh, pair2));
    v[6] = DescaleToLanes<kDescale>(_mm256_madd_epi16(evenLow, pair6), _mm256_madd_epi16(evenHigh, pair6));

    // Odd part: z3 = tmp4 + tmp6 and z4 = tmp5 + tmp7 with z5 folded in.
    const Vector z3 = _mm256_add_epi16(tmp4, tmp6);
    const Vector z4 = _mm256_add_epi16(tmp5, tmp7);
    const Vector zLow = _mm256_unpacklo_epi16(z3, z4);
    const Vector zHigh = _mm256_unpackhi_epi16(z3, z4);
    const Vector z3Pair = ConstantPair(kFix_1_175875602 - kFix_1_961570560, kFix_1_175875602);
    const Vector z4Pair = ConstantPair(kFix_1_175875602, kFix_1_175875602 - kFix_0_390180644);
    const Vector z3Low = _mm256_madd_epi16(zLow, z3Pair);
    const Vector z3High = _mm256_madd_epi16(zHigh, z3Pair);
    const Vector z4Low = _mm256_madd_epi16(zLow, z4Pair);
    const Vector z4High = _mm256_madd_epi16(zHigh, z4Pair);
    // z1 = (tmp4 + tmp7) x -c899 goes into outputs 7 and 1, z2 = (tmp5 + tmp6) x -c2562 into 5 and 3.
    const Vector a47Low = _mm256_unpacklo_epi16(tmp4, tmp7);
    const Vector a47High = _mm256_unpackhi_epi16(tmp4, tmp7);
    const Vector a56Low = _mm256_unpacklo_epi16(tmp5, tmp6);
    const Vector a56High = _mm256_unpackhi_epi16(tmp5, tmp6);
    constexpr auto odd = OddOutput<kDescale>;
    v[7] = odd(a47Low, a47High, ConstantPair(kFix_0_298631336 - kFix_0_899976223, -kFix_0_899976223), z3Low, z3High);
    v[1] = odd(a47Low, a47High, ConstantPair(-kFix_0_899976223, kFix_1_501321110 - kFix_0_899976223), z4Low, z4High);
    v[5] = odd(a56Low, a56High, ConstantPair(kFix_2_053119869 - kFix_2_562915447, -kFix_2_562915447), z4Low, z4High);
    v[3] = odd(a56Low, a56High, ConstantPair(-kFix_2_562915447, kFix_3_072711026 - kFix_2_562915447), z3Low, z3High);
}

// Quantises row `row` of the coefficients of both blocks and stores them;
// returns the lanes whose quotient is 0 (all ones) or not (0).
template <bool kPair>
KZ_JPEG_AVX2_INLINE Vector QuantiseRowAvx2(Vector coefficient, const QuantTable& table, int row, int16_t* out) noexcept
{
    const Vector sign = _mm256_srai_epi16(coefficient, 15);
    const Vector magnitude = _mm256_sub_epi16(_mm256_xor_si256(coefficient, sign), sign);
    const Vector half = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(table.vectorHalf.data() + 8 * row)));
    const Vector multiplier = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(table.vectorMultiplier.data() + 8 * row)));
    const Vector scale = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(table.vectorScale.data() + 8 * row)));
    const Vector numerator = _mm256_slli_epi16(_mm256_add_epi16(magnitude, half), kVectorNumeratorShift);
    const Vector quotient = _mm256_mulhi_epu16(_mm256_mulhi_epu16(numerator, multiplier), scale);
    const Vector value = _mm256_sub_epi16(_mm256_xor_si256(quotient, sign), sign);
    _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * row), _mm256_castsi256_si128(value));
    if constexpr (kPair) {
        _mm_store_si128(reinterpret_cast<__m128i*>(out + kBlockSize + 8 * row), _mm256_extracti128_si256(value, 1));
    }
    return _mm256_cmpeq_epi16(quotient, _mm256_setzero_si256());
}

// The non-zero flags of two rows of coefficients: bits 0 to 15 for the
// left block, 16 to 31 for the right one.
KZ_JPEG_AVX2_INLINE uint32_t NonZeroBits(Vector zeroRowA, Vector zeroRowB) noexcept
{
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(zeroRowA, zeroRowB)));
}

// Transforms and quantises the block at in and, for kPair, the one right
// of it; the samples go in without the 128 taken off, as in the SSE2 form.
template <bool kPair>
KZ_JPEG_AVX2_INLINE void TransformPairAvx2(
    const uint8_t* in, size_t stride, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept
{
    // v[r] holds row r of each block, widened to 16 bits; a single block
    // reads only its own 8 bytes a row and leaves the high half 0.
    Vector v[8];
    for (int row = 0; row < 8; ++row) {
        const __m128i bytes = kPair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + stride * row))
                                    : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + stride * row));
        v[row] = _mm256_cvtepu8_epi16(bytes);
    }
    Transpose8(v); // v[j]: column j
    Transform8Avx2<true>(v);
    v[0] = _mm256_sub_epi16(v[0], _mm256_set1_epi16((8 * 128) << kPass1Bits));
    Transpose8(v);
    Transform8Avx2<false>(v);

    // v[u] now holds row u of the coefficients.
    uint32_t bits[4];
    for (int pair = 0; pair < 4; ++pair) {
        const Vector zeroA = QuantiseRowAvx2<kPair>(v[2 * pair], table, 2 * pair, out);
        const Vector zeroB = QuantiseRowAvx2<kPair>(v[2 * pair + 1], table, 2 * pair + 1, out);
        bits[pair] = NonZeroBits(zeroA, zeroB);
    }
    const uint64_t left = uint64_t { bits[0] & 0xFFFFu } | (uint64_t { bits[1] & 0xFFFFu } << 16) |
        (uint64_t { bits[2] & 0xFFFFu } << 32) | (uint64_t { bits[3] & 0xFFFFu } << 48);
    masks[0] = ZigzagMask(left);
    if constexpr (kPair) {
        const uint64_t right = uint64_t { bits[0] >> 16 } | (uint64_t { bits[1] >> 16 } << 16) |
            (uint64_t { bits[2] >> 16 } << 32) | (uint64_t { bits[3] >> 16 } << 48);
        masks[1] = ZigzagMask(right);
    }
}

} // namespace

bool Avx2FormBuilt() noexcept
{
    return true;
}

KZ_JPEG_AVX2_FUNCTION void TransformBandAvx2(
    const uint8_t* in, size_t stride, int32_t count, const QuantTable& table, int16_t* out, uint64_t* masks) noexcept
{
    int32_t block = 0;
    for (; block + 2 <= count; block += 2) {
        TransformPairAvx2<true>(in + 8 * block, stride, table, out + kBlockSize * block, masks + block);
    }
    if (block < count) {
        TransformPairAvx2<false>(in + 8 * block, stride, table, out + kBlockSize * block, masks + block);
    }
}

} // namespace Korzan::Picture::Jpeg

#else

namespace Korzan::Picture::Jpeg {

bool Avx2FormBuilt() noexcept
{
    return false;
}

void TransformBandAvx2(const uint8_t*, size_t, int32_t, const QuantTable&, int16_t*, uint64_t*) noexcept { }

} // namespace Korzan::Picture::Jpeg

#endif
