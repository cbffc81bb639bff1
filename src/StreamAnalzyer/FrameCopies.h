// CFrameCopies: the blocks a parser builds frames in (a payload with a
// header put in front, a frame assembled from fragments).  The blocks of one
// ParseData call stay valid until the next; Reset at the start of a call
// hands them out again, so that the parser does not allocate per frame once
// the blocks have grown to the largest frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

class CFrameCopies {
public:
    // Every block may be reused: the frames of the last call are gone.
    void Reset() noexcept { m_used = 0; }

    // A block of at least `length` bytes, valid until the next Reset; null
    // only when memory fails.  A request for no bytes still gets a block: an
    // empty vector has no storage, and a null answer would read as a failed
    // copy, so that a frame without bytes would be lost or not depending on
    // whether its block had been used before.
    uint8_t* Acquire(size_t length) noexcept
    {
        try {
            if (m_used == m_blocks.size()) {
                m_blocks.emplace_back();
            }
            std::vector<uint8_t>& block = m_blocks[m_used];
            if (block.size() < length || block.empty()) {
                block.resize(length != 0 ? length : 1);
            }
            ++m_used;
            return block.data();
        } catch (...) {
            return nullptr;
        }
    }

private:
    std::vector<std::vector<uint8_t>> m_blocks;
    size_t m_used = 0;
};

} // namespace Korzan::StreamParser
