// CPayloadBuffers: the payload copies of a parser whose records wait in a
// queue before they go out in file order (program streams, VOB).  A buffer
// is free, holds a record that waits, or belongs to a record handed out,
// which stays valid until the next ParseData: then Recycle frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

class CPayloadBuffers {
public:
    // A buffer that once held more than this (and four times the frame it
    // holds now) gives its memory back; the usual sizes are kept, as the
    // buffers go round between the records and the frame cutter.
    static constexpr size_t kKeptBytes = 4 * 1024 * 1024;

    // The index of a free buffer, -1 when memory runs out.
    int Take() noexcept
    {
        try {
            if (!m_free.empty()) {
                const int index = m_free.back();
                m_free.pop_back();
                return index;
            }
            m_buffers.emplace_back();
            // The free list and the handed-out list must be able to take
            // every buffer without growing at a moment they cannot fail.
            m_free.reserve(m_buffers.size());
            m_handed.reserve(m_buffers.size());
        } catch (...) {
            return -1;
        }
        return static_cast<int>(m_buffers.size()) - 1;
    }

    // A free buffer holding a copy of the bytes; -1 when memory runs out.
    int Copy(const uint8_t* data, uint32_t length) noexcept
    {
        const int index = Take();
        if (index < 0) {
            return -1;
        }
        try {
            std::vector<uint8_t>& buffer = m_buffers[static_cast<size_t>(index)];
            buffer.assign(data, data + length);
            if (buffer.capacity() > kKeptBytes && buffer.capacity() > 4 * static_cast<size_t>(length)) {
                buffer.shrink_to_fit();
            }
        } catch (...) {
            m_free.push_back(index);
            return -1;
        }
        return index;
    }

    std::vector<uint8_t>& operator[](int index) noexcept { return m_buffers[static_cast<size_t>(index)]; }

    // Free again at once (its record was not made).
    void Free(int index) noexcept { m_free.push_back(index); }

    // Out with a record handed to the sink: free again at the next Recycle.
    // False when memory runs out (the buffer is then not reused; it goes
    // with the parser).
    bool Hand(int index) noexcept
    {
        try {
            m_handed.push_back(index);
        } catch (...) {
            return false;
        }
        return true;
    }

    // The records handed out are gone: their buffers are free.
    void Recycle() noexcept
    {
        for (int index : m_handed) {
            m_free.push_back(index);
        }
        m_handed.clear();
    }

private:
    std::vector<std::vector<uint8_t>> m_buffers;
    std::vector<int> m_free;
    std::vector<int> m_handed;
};

} // namespace Korzan::StreamParser
