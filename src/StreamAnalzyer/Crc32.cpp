#include "Crc32.h"

#include "common/ByteOrder.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SP_CRC32_FOLDING 1
#endif

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u; // reflected 0x04C11DB7

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

// Table k gives the CRC of a byte followed by k zero bytes.
constexpr SliceTables MakeSliceTables() noexcept
{
    SliceTables tables {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
        }
        tables[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (size_t k = 1; k < tables.size(); ++k) {
            const uint32_t previous = tables[k - 1][n];
            tables[k][n] = tables[0][previous & 0xFF] ^ (previous >> 8);
        }
    }
    return tables;
}

constexpr SliceTables kTables = MakeSliceTables();

// Runs the CRC register (not inverted) over the bytes.
uint32_t UpdateSliced(uint32_t crc, const uint8_t* bytes, size_t length) noexcept
{
    while (length >= 8) {
        const uint32_t low = crc ^ LoadLE32(bytes);
        const uint32_t high = LoadLE32(bytes + 4);
        crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
            kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
            kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
        bytes += 8;
        length -= 8;
    }
    for (; length > 0; --length, ++bytes) {
        crc = kTables[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

#if defined(SP_CRC32_FOLDING)

// Folding needs at least one 64-byte block, the wide folding two of 128.
constexpr size_t kFoldBlock = 64;
constexpr size_t kWideFoldBlock = 128;
constexpr size_t kWideFoldMinimum = 2 * kWideFoldBlock;
constexpr size_t kLane = 16;

// The folding constants of the reflected polynomial, from the paper: x^(4*128+32)
// and x^(4*128-32) mod P (fold by 64 bytes), x^(128+32) and x^(128-32) mod P
// (fold by 16 bytes), x^64 mod P (128 to 64 bits), and Barrett's P' and P.
alignas(16) constexpr uint64_t kFold64[2] = { 0x0154442bd4, 0x01c6e41596 };
// x^(8*128+32) and x^(8*128-32) mod P: fold by 128 bytes (the wide lanes).
alignas(16) constexpr uint64_t kFold128[2] = { 0x01e88ef372, 0x014a7fe880 };
alignas(16) constexpr uint64_t kFold16[2] = { 0x01751997d0, 0x00ccaa009e };
alignas(16) constexpr uint64_t kFold8[2] = { 0x0163cd6124, 0x0000000000 };
alignas(16) constexpr uint64_t kBarrett[2] = { 0x01db710641, 0x01f7011641 };

#define SP_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

SP_FOLDING_TARGET inline __m128i Load(const uint8_t* at) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x carried 16 bytes ahead by the constants k, and the next 16 bytes added.
SP_FOLDING_TARGET inline __m128i Fold16(__m128i x, __m128i k, __m128i next) noexcept
{
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), low);
}

// Folds the remaining 16-byte blocks (length is a multiple of 16) into x and
// reduces it to the CRC register.
SP_FOLDING_TARGET uint32_t FinishFolding(__m128i x1, const uint8_t* bytes, size_t length) noexcept
{
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold16));
    while (length >= kLane) {
        x1 = Fold16(x1, k, Load(bytes));
        bytes += kLane;
        length -= kLane;
    }

    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold8));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);

    // Barrett's reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Runs the CRC register over length bytes, a multiple of 16 and at least 64.
SP_FOLDING_TARGET uint32_t UpdateFolded(uint32_t crc, const uint8_t* bytes, size_t length) noexcept
{
    __m128i x1 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(bytes + 16);
    __m128i x3 = Load(bytes + 32);
    __m128i x4 = Load(bytes + 48);
    bytes += kFoldBlock;
    length -= kFoldBlock;

    // Four lanes fold 64 bytes ahead each step, independently of each other.
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold64));
    while (length >= kFoldBlock) {
        x1 = Fold16(x1, k, Load(bytes));
        x2 = Fold16(x2, k, Load(bytes + 16));
        x3 = Fold16(x3, k, Load(bytes + 32));
        x4 = Fold16(x4, k, Load(bytes + 48));
        bytes += kFoldBlock;
        length -= kFoldBlock;
    }

    // The four lanes into one, then the rest.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold16));
    x1 = Fold16(x1, k, x2);
    x1 = Fold16(x1, k, x3);
    x1 = Fold16(x1, k, x4);
    return FinishFolding(x1, bytes, length);
}

#define SP_WIDE_FOLDING_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

SP_WIDE_FOLDING_TARGET inline __m256i Load256(const uint8_t* at) noexcept
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

SP_WIDE_FOLDING_TARGET inline __m256i Fold256(__m256i x, __m256i k, __m256i next) noexcept
{
    const __m256i low = _mm256_clmulepi64_epi128(x, k, 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11), next), low);
}

// As UpdateFolded with 256-bit carry-less multiplication: eight lanes of 16
// bytes in four registers fold 128 bytes ahead each step.  length is a
// multiple of 16 and at least kWideFoldBlock.
SP_WIDE_FOLDING_TARGET uint32_t UpdateFoldedWide(uint32_t crc, const uint8_t* bytes, size_t length) noexcept
{
    __m256i y1 = _mm256_xor_si256(Load256(bytes), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m256i y2 = Load256(bytes + 32);
    __m256i y3 = Load256(bytes + 64);
    __m256i y4 = Load256(bytes + 96);
    bytes += kWideFoldBlock;
    length -= kWideFoldBlock;
    const __m256i k = _mm256_set_epi64x(static_cast<int64_t>(kFold128[1]), static_cast<int64_t>(kFold128[0]),
        static_cast<int64_t>(kFold128[1]), static_cast<int64_t>(kFold128[0]));
    while (length >= kWideFoldBlock) {
        y1 = Fold256(y1, k, Load256(bytes));
        y2 = Fold256(y2, k, Load256(bytes + 32));
        y3 = Fold256(y3, k, Load256(bytes + 64));
        y4 = Fold256(y4, k, Load256(bytes + 96));
        bytes += kWideFoldBlock;
        length -= kWideFoldBlock;
    }
    // The eight lanes into one, in the order of their bytes.
    const __m128i k16 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold16));
    __m128i x = _mm256_castsi256_si128(y1);
    x = Fold16(x, k16, _mm256_extracti128_si256(y1, 1));
    x = Fold16(x, k16, _mm256_castsi256_si128(y2));
    x = Fold16(x, k16, _mm256_extracti128_si256(y2, 1));
    x = Fold16(x, k16, _mm256_castsi256_si128(y3));
    x = Fold16(x, k16, _mm256_extracti128_si256(y3, 1));
    x = Fold16(x, k16, _mm256_castsi256_si128(y4));
    x = Fold16(x, k16, _mm256_extracti128_si256(y4, 1));
    _mm256_zeroupper();
    return FinishFolding(x, bytes, length);
}

enum class Folding { kNone, kNarrow, kWide };

Folding ProcessorFolding() noexcept
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) {
        return Folding::kNone;
    }
    return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") ? Folding::kWide : Folding::kNarrow;
}

Folding ProcessorFoldingOnce() noexcept
{
    static const Folding folding = ProcessorFolding();
    return folding;
}

#endif

} // namespace

bool Crc32Folds() noexcept
{
#if defined(SP_CRC32_FOLDING)
    return ProcessorFoldingOnce() != Folding::kNone;
#else
    return false;
#endif
}

uint32_t Crc32Portable(const uint8_t* bytes, size_t length) noexcept
{
    if (bytes == nullptr) {
        return 0;
    }
    return ~UpdateSliced(0xFFFFFFFFu, bytes, length);
}

uint32_t Crc32(const uint8_t* bytes, size_t length) noexcept
{
    if (bytes == nullptr) {
        return 0;
    }
    uint32_t crc = 0xFFFFFFFFu;
#if defined(SP_CRC32_FOLDING)
    if (length >= kFoldBlock) {
        const Folding folding = ProcessorFoldingOnce();
        const size_t folded = length & ~(kLane - 1);
        if (folding == Folding::kWide && length >= kWideFoldMinimum) {
            crc = UpdateFoldedWide(crc, bytes, folded);
        } else if (folding != Folding::kNone) {
            crc = UpdateFolded(crc, bytes, folded);
        } else {
            return ~UpdateSliced(crc, bytes, length);
        }
        bytes += folded;
        length -= folded;
    }
#endif
    return ~UpdateSliced(crc, bytes, length);
}

} // namespace Korzan::StreamParser
