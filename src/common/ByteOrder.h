// Loads and stores of fixed-width fields in either byte order, and four-
// character codes.  Every format the parser reads mixes little-endian fields
// (RIFF, the vendor headers, KZAV) with big-endian ones (MPEG, RTP, FLV,
// RealMedia), so these are the only place either order is spelt out.
//
// The loads and stores take raw pointers and check nothing: the caller has
// already bounded the field (see ByteReader for reads that check).  They are
// written byte by byte, which compilers turn into one load or store (and a
// byte swap) on every target, with no alignment requirement.
#pragma once

#include <cstdint>
#include <string_view>

namespace Korzan {

constexpr uint32_t LoadLE16(const uint8_t* p) noexcept
{
    return uint32_t { p[0] } | uint32_t { p[1] } << 8;
}

constexpr uint32_t LoadLE24(const uint8_t* p) noexcept
{
    return uint32_t { p[0] } | uint32_t { p[1] } << 8 | uint32_t { p[2] } << 16;
}

constexpr uint32_t LoadLE32(const uint8_t* p) noexcept
{
    return uint32_t { p[0] } | uint32_t { p[1] } << 8 | uint32_t { p[2] } << 16 | uint32_t { p[3] } << 24;
}

constexpr uint64_t LoadLE64(const uint8_t* p) noexcept
{
    return uint64_t { LoadLE32(p) } | uint64_t { LoadLE32(p + 4) } << 32;
}

constexpr uint32_t LoadBE16(const uint8_t* p) noexcept
{
    return uint32_t { p[0] } << 8 | uint32_t { p[1] };
}

constexpr uint32_t LoadBE24(const uint8_t* p) noexcept
{
    return uint32_t { p[0] } << 16 | uint32_t { p[1] } << 8 | uint32_t { p[2] };
}

constexpr uint32_t LoadBE32(const uint8_t* p) noexcept
{
    return uint32_t { p[0] } << 24 | uint32_t { p[1] } << 16 | uint32_t { p[2] } << 8 | uint32_t { p[3] };
}

constexpr uint64_t LoadBE64(const uint8_t* p) noexcept
{
    return uint64_t { LoadBE32(p) } << 32 | uint64_t { LoadBE32(p + 4) };
}

constexpr void StoreLE16(uint8_t* p, uint32_t value) noexcept
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void StoreLE24(uint8_t* p, uint32_t value) noexcept
{
    StoreLE16(p, value);
    p[2] = static_cast<uint8_t>(value >> 16);
}

constexpr void StoreLE32(uint8_t* p, uint32_t value) noexcept
{
    StoreLE16(p, value);
    StoreLE16(p + 2, value >> 16);
}

constexpr void StoreLE64(uint8_t* p, uint64_t value) noexcept
{
    StoreLE32(p, static_cast<uint32_t>(value));
    StoreLE32(p + 4, static_cast<uint32_t>(value >> 32));
}

constexpr void StoreBE16(uint8_t* p, uint32_t value) noexcept
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

constexpr void StoreBE24(uint8_t* p, uint32_t value) noexcept
{
    p[0] = static_cast<uint8_t>(value >> 16);
    StoreBE16(p + 1, value);
}

constexpr void StoreBE32(uint8_t* p, uint32_t value) noexcept
{
    StoreBE16(p, value >> 16);
    StoreBE16(p + 2, value);
}

constexpr void StoreBE64(uint8_t* p, uint64_t value) noexcept
{
    StoreBE32(p, static_cast<uint32_t>(value >> 32));
    StoreBE32(p + 4, static_cast<uint32_t>(value));
}

// A four-character code as the little-endian 32-bit value its bytes load as,
// the way RIFF, AVI and most vendor headers compare their ids:
// FourCC("RIFF") == LoadLE32(bytes of "RIFF").
constexpr uint32_t FourCC(std::string_view code) noexcept
{
    return code.size() != 4
        ? 0
        : uint32_t { static_cast<uint8_t>(code[0]) } | uint32_t { static_cast<uint8_t>(code[1]) } << 8 |
            uint32_t { static_cast<uint8_t>(code[2]) } << 16 | uint32_t { static_cast<uint8_t>(code[3]) } << 24;
}

// The same code as the big-endian value its bytes load as, the way MPEG start
// codes and the own magic words are written: FourCCBE("KZAV") == 0x4B5A4156.
constexpr uint32_t FourCCBE(std::string_view code) noexcept
{
    uint32_t le = FourCC(code);
    return le >> 24 | (le >> 8 & 0xFF00) | (le << 8 & 0xFF0000) | le << 24;
}

static_assert(FourCC("RIFF") == 0x46464952);
static_assert(FourCCBE("KZAV") == 0x4B5A4156);

} // namespace Korzan
