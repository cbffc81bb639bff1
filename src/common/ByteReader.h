// A bounded cursor over a span of bytes.  Every read checks that its field
// lies inside the span; one that does not reads as 0 (or an empty span),
// leaves the cursor where it was and marks the reader failed.  The mark is
// sticky, so a parser reads a whole header field by field and asks once,
// at the end, whether all of it was there:
//
//     ByteReader header(data);
//     uint32_t id = header.LE32();
//     uint32_t size = header.LE32();
//     if (header.Failed()) { ... wait for more data ... }
//
// Nothing here allocates, throws or reads outside the span.
#pragma once

#include "common/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Korzan {

class ByteReader {
public:
    constexpr ByteReader() noexcept = default;
    constexpr explicit ByteReader(std::span<const uint8_t> data) noexcept
        : m_data(data)
    {
    }
    constexpr ByteReader(const uint8_t* data, size_t size) noexcept
        : m_data(data, data == nullptr ? 0 : size)
    {
    }

    constexpr size_t Size() const noexcept { return m_data.size(); }
    constexpr size_t Position() const noexcept { return m_position; }
    constexpr size_t Remaining() const noexcept { return m_data.size() - m_position; }
    constexpr bool Failed() const noexcept { return m_failed; }
    constexpr bool Ok() const noexcept { return !m_failed; }
    // Whether `count` more bytes can be read from the cursor.
    constexpr bool Has(size_t count) const noexcept { return count <= Remaining(); }
    // Whether the `count` bytes at absolute position `pos` lie in the span.
    constexpr bool HasAt(size_t pos, size_t count) const noexcept
    {
        return pos <= m_data.size() && count <= m_data.size() - pos;
    }
    // The bytes not yet read.
    constexpr std::span<const uint8_t> Rest() const noexcept { return m_data.subspan(m_position); }
    constexpr std::span<const uint8_t> Data() const noexcept { return m_data; }

    // Moves to absolute position `pos` (the end included); fails beyond it.
    constexpr bool Seek(size_t pos) noexcept
    {
        if (pos > m_data.size()) {
            return Fail();
        }
        m_position = pos;
        return true;
    }

    constexpr bool Skip(size_t count) noexcept
    {
        if (!Has(count)) {
            return Fail();
        }
        m_position += count;
        return true;
    }

    constexpr uint8_t U8() noexcept { return Has(1) ? m_data[m_position++] : (Fail(), uint8_t { 0 }); }
    constexpr uint32_t LE16() noexcept { return Take<2>(LoadLE16); }
    constexpr uint32_t LE24() noexcept { return Take<3>(LoadLE24); }
    constexpr uint32_t LE32() noexcept { return Take<4>(LoadLE32); }
    constexpr uint64_t LE64() noexcept { return Take<8>(LoadLE64); }
    constexpr uint32_t BE16() noexcept { return Take<2>(LoadBE16); }
    constexpr uint32_t BE24() noexcept { return Take<3>(LoadBE24); }
    constexpr uint32_t BE32() noexcept { return Take<4>(LoadBE32); }
    constexpr uint64_t BE64() noexcept { return Take<8>(LoadBE64); }

    // The next `count` bytes, in place; empty (and failed) when fewer remain.
    constexpr std::span<const uint8_t> Bytes(size_t count) noexcept
    {
        if (!Has(count)) {
            Fail();
            return {};
        }
        std::span<const uint8_t> bytes = m_data.subspan(m_position, count);
        m_position += count;
        return bytes;
    }

    // A reader over the next `count` bytes, which this one steps past: a
    // child structure read inside the bounds its parent gives it.  When fewer
    // remain, the child is empty and both readers are failed.
    constexpr ByteReader Sub(size_t count) noexcept
    {
        ByteReader child;
        if (!Has(count)) {
            Fail();
            child.Fail();
            return child;
        }
        child.m_data = m_data.subspan(m_position, count);
        m_position += count;
        return child;
    }

    // Whether the next bytes are `expected`; reads nothing either way.
    constexpr bool StartsWith(std::string_view expected) const noexcept
    {
        if (!Has(expected.size())) {
            return false;
        }
        for (size_t k = 0; k < expected.size(); ++k) {
            if (m_data[m_position + k] != static_cast<uint8_t>(expected[k])) {
                return false;
            }
        }
        return true;
    }

    // Reads at absolute positions that do not move the cursor: nothing when
    // the field is not wholly inside the span.  The failed mark is left alone.
    constexpr std::optional<uint32_t> U8At(size_t pos) const noexcept
    {
        return HasAt(pos, 1) ? std::optional<uint32_t>(m_data[pos]) : std::nullopt;
    }
    constexpr std::optional<uint32_t> LE16At(size_t pos) const noexcept { return At<2>(pos, LoadLE16); }
    constexpr std::optional<uint32_t> LE32At(size_t pos) const noexcept { return At<4>(pos, LoadLE32); }
    constexpr std::optional<uint32_t> BE16At(size_t pos) const noexcept { return At<2>(pos, LoadBE16); }
    constexpr std::optional<uint32_t> BE32At(size_t pos) const noexcept { return At<4>(pos, LoadBE32); }

private:
    constexpr bool Fail() noexcept
    {
        m_failed = true;
        return false;
    }

    template <size_t N, typename Load> constexpr auto Take(Load load) noexcept -> decltype(load(nullptr))
    {
        if (!Has(N)) {
            Fail();
            return 0;
        }
        auto value = load(m_data.data() + m_position);
        m_position += N;
        return value;
    }

    template <size_t N, typename Load> constexpr std::optional<uint32_t> At(size_t pos, Load load) const noexcept
    {
        return HasAt(pos, N) ? std::optional<uint32_t>(load(m_data.data() + pos)) : std::nullopt;
    }

    std::span<const uint8_t> m_data;
    size_t m_position = 0;
    bool m_failed = false;
};

} // namespace Korzan
