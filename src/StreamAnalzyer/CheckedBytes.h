// CheckedBytes: bounds-checked reads of buffered input (CLogicData) by
// logical position, for code that looks at the data without consuming it
// (format detection, look-ahead tests).  A range that is not wholly inside
// the data reads as nothing; positions below 0 read nothing.  Nothing here
// moves bytes: a range that lies in one piece of memory (the carry or the
// block) is read in place, one that straddles the two is gathered byte by
// byte.
#pragma once

#include "LogicData.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Korzan::StreamParser {

class CheckedBytes {
public:
    explicit CheckedBytes(const CLogicData& data) noexcept
        : m_data(data)
        , m_size(data.Size())
    {
    }

    int64_t Size() const noexcept { return m_size; }

    bool Has(int64_t pos, int64_t count) const noexcept { return pos >= 0 && count >= 0 && pos <= m_size - count; }

    // 0 outside the data.
    uint8_t At(int64_t pos) const noexcept { return Has(pos, 1) ? m_data.ByteAt(static_cast<int>(pos)) : 0; }

    std::optional<uint32_t> LE16(int64_t pos) const noexcept { return Read<2>(pos, LoadLE16); }
    std::optional<uint32_t> LE32(int64_t pos) const noexcept { return Read<4>(pos, LoadLE32); }
    std::optional<uint32_t> BE16(int64_t pos) const noexcept { return Read<2>(pos, LoadBE16); }
    std::optional<uint32_t> BE32(int64_t pos) const noexcept { return Read<4>(pos, LoadBE32); }

    // The `count` bytes at pos as one span in place: empty when they are not
    // all in the data or not in one piece of memory.
    std::span<const uint8_t> InPlace(int64_t pos, int64_t count) const noexcept
    {
        if (!Has(pos, count)) {
            return {};
        }
        int available = 0;
        const uint8_t* bytes = m_data.Contiguous(static_cast<int>(pos), &available);
        if (bytes == nullptr || available < count) {
            return {};
        }
        return { bytes, static_cast<size_t>(count) };
    }

    bool Copy(int64_t pos, std::span<uint8_t> out) const noexcept
    {
        const auto count = static_cast<int64_t>(out.size());
        if (!Has(pos, count)) {
            return false;
        }
        const std::span<const uint8_t> bytes = InPlace(pos, count);
        if (bytes.size() == out.size()) {
            std::copy(bytes.begin(), bytes.end(), out.begin());
            return true;
        }
        for (size_t k = 0; k < out.size(); ++k) {
            out[k] = m_data.ByteAt(static_cast<int>(pos + static_cast<int64_t>(k)));
        }
        return true;
    }

    bool Equals(int64_t pos, std::span<const uint8_t> expected) const noexcept
    {
        const auto count = static_cast<int64_t>(expected.size());
        if (!Has(pos, count)) {
            return false;
        }
        const std::span<const uint8_t> bytes = InPlace(pos, count);
        if (bytes.size() == expected.size()) {
            return std::equal(bytes.begin(), bytes.end(), expected.begin());
        }
        for (size_t k = 0; k < expected.size(); ++k) {
            if (m_data.ByteAt(static_cast<int>(pos + static_cast<int64_t>(k))) != expected[k]) {
                return false;
            }
        }
        return true;
    }

    bool Equals(int64_t pos, std::string_view expected) const noexcept
    {
        return Equals(pos, std::span(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));
    }

private:
    using Load = uint32_t (*)(const uint8_t*) noexcept;

    template <size_t N> std::optional<uint32_t> Read(int64_t pos, Load load) const noexcept
    {
        std::array<uint8_t, N> field {};
        if (!Copy(pos, field)) {
            return std::nullopt;
        }
        return load(field.data());
    }

    const CLogicData& m_data;
    int64_t m_size;
};

} // namespace Korzan::StreamParser
