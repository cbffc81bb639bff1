#include "StartCodeSearch.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SP_START_CODE_SSE2 1
#endif

namespace Korzan::StreamParser {

namespace {

// The smallest position i in [from, last] with 00 00 01 at bytes i, i+1,
// i+2, or -1; bytes up to last + 2 must be readable.
int FindPrefixBytewise(const uint8_t* data, int from, int last) noexcept
{
    // The 01 of a candidate i lies at i + 2: memchr finds it, the two bytes
    // before it decide.
    int offset = from + 2;
    const int lastOffset = last + 2;
    while (offset <= lastOffset) {
        const void* hit = std::memchr(data + offset, 0x01, static_cast<size_t>(lastOffset - offset + 1));
        if (hit == nullptr) {
            return -1;
        }
        const int at = static_cast<int>(static_cast<const uint8_t*>(hit) - data);
        if (data[at - 1] == 0 && data[at - 2] == 0) {
            return at - 2;
        }
        offset = at + 1;
    }
    return -1;
}

#if defined(SP_START_CODE_SSE2)

// Candidates tested at once: two 16-byte lanes.
constexpr int kSimdStep = 32;

// As FindPrefixBytewise, 32 candidates a step: each lane compares the bytes
// at i, i+1 and i+2 of its 16 candidates at once.  Coded video is dense in
// single 01 bytes (one in 256 of its bytes), on each of which a memchr
// would stop; 00 00 01 is rare.
#define SP_SSE2_TARGET __attribute__((target("sse2")))

// Bytes 0x80 where the 16 candidates at `at` begin 00 00 01, 0 elsewhere.
SP_SSE2_TARGET inline __m128i PrefixLanes(const uint8_t* at, __m128i zero, __m128i one) noexcept
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
    return _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(first, zero), _mm_cmpeq_epi8(second, zero)), _mm_cmpeq_epi8(third, one));
}

SP_SSE2_TARGET int FindPrefixSse2(const uint8_t* data, int from, int last) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    int i = from;
    // The last candidate of a step is i + 31, whose third byte is i + 33.
    for (; i + kSimdStep - 1 <= last; i += kSimdStep) {
        const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(PrefixLanes(data + i, zero, one))) |
            static_cast<uint32_t>(_mm_movemask_epi8(PrefixLanes(data + i + 16, zero, one))) << 16;
        if (mask != 0) {
            return i + __builtin_ctz(mask);
        }
    }
    return i <= last ? FindPrefixBytewise(data, i, last) : -1;
}

#define SP_AVX2_TARGET __attribute__((target("avx2")))

SP_AVX2_TARGET inline __m256i PrefixLanes(const uint8_t* at, __m256i zero, __m256i one) noexcept
{
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    return _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(first, zero), _mm256_cmpeq_epi8(second, zero)),
        _mm256_cmpeq_epi8(third, one));
}

// The same with AVX2: 64 candidates a step in two 32-byte lanes.
SP_AVX2_TARGET int FindPrefixAvx2(const uint8_t* data, int from, int last) noexcept
{
    constexpr int kStep = 64;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    int i = from;
    for (; i + kStep - 1 <= last; i += kStep) {
        const __m256i low = PrefixLanes(data + i, zero, one);
        const __m256i high = PrefixLanes(data + i + 32, zero, one);
        if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high)) == 0) {
            const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
            return i + __builtin_ctzll(mask);
        }
    }
    _mm256_zeroupper();
    return i <= last ? FindPrefixSse2(data, i, last) : -1;
}

enum class Search { kBytewise, kSse2, kAvx2 };

Search ProcessorSearch() noexcept
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return Search::kAvx2;
    }
    return __builtin_cpu_supports("sse2") ? Search::kSse2 : Search::kBytewise;
}

#endif

// The smallest position i in [from, last] with 00 00 01 at i, or -1; bytes
// up to last + 2 must be readable.
int FindPrefix(const uint8_t* data, int from, int last) noexcept
{
    if (from > last) {
        return -1;
    }
#if defined(SP_START_CODE_SSE2)
    static const Search search = ProcessorSearch();
    if (search == Search::kAvx2) {
        return FindPrefixAvx2(data, from, last);
    }
    if (search == Search::kSse2) {
        return FindPrefixSse2(data, from, last);
    }
#endif
    return FindPrefixBytewise(data, from, last);
}

} // namespace

int FindStartCodePrefix(const CLogicData& data, int from, int last) noexcept
{
    if (from < 0) {
        from = 0;
    }
    if (last > data.Size() - 3) {
        last = data.Size() - 3;
    }
    int q = from;
    while (q <= last) {
        int available = 0;
        const uint8_t* piece = data.Contiguous(q, &available);
        if (piece == nullptr) {
            return -1;
        }
        const int pieceEnd = q + available; // first position after this piece
        // Candidates whose three bytes lie inside the piece.
        const int inside = pieceEnd - 3 < last ? pieceEnd - 3 : last;
        if (inside >= q) {
            const int at = FindPrefix(piece, 0, inside - q);
            if (at >= 0) {
                return q + at;
            }
            q = inside + 1;
        }
        // Candidates that straddle the end of the piece.
        for (; q <= last && q < pieceEnd; ++q) {
            if (data.ByteAt(q) == 0 && data.ByteAt(q + 1) == 0 && data.ByteAt(q + 2) == 1) {
                return q;
            }
        }
    }
    return -1;
}

int FindStartCodeInBuffer(const uint8_t* data, int length, int from) noexcept
{
    if (data == nullptr) {
        return -1;
    }
    return FindPrefix(data, from < 0 ? 0 : from, length - 3);
}

int FindStartCodeUnit(const uint8_t* data, int length, int from) noexcept
{
    // Start codes are found in order: when the first one has no byte after
    // it, no later one has.
    const int at = FindStartCodeInBuffer(data, length, from);
    return at >= 0 && at + 3 < length ? at : -1;
}

} // namespace Korzan::StreamParser
