// ByteBuffer: the growable byte block under CLogicData.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class ByteBuffer {
public:
    static constexpr uint32_t kInitialCapacity = 16384;
    // Growth doubles the capacity up to this size, then adds kGrowStep.
    static constexpr uint32_t kDoublingLimit = 256000;
    static constexpr uint32_t kGrowStep = 65536;
    // MakeRoom moves the bytes to the front only when that leaves the
    // buffer at most a quarter full, or this much free.
    static constexpr uint32_t kRoomFactor = 4;
    static constexpr uint32_t kRoomSlack = 1u << 20;

    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Empties the buffer and makes sure it holds at least n bytes (zeroed
    // when newly allocated).  0, or 13 when the memory cannot be had.
    int Reserve(uint32_t n) noexcept;

    // Appends n bytes if they fit: 0; 6 for a null source; 12 when they do
    // not fit; 13 when there is no block.
    int Write(const uint8_t* src, uint32_t n) noexcept;

    // Enlarges the block and rewrites its bytes into the new one.  With
    // keepOld the previous block stays alive until Clear(), so that pointers
    // handed out into it remain valid.
    int Grow(bool keepOld) noexcept;

    // Write, growing as often as needed.  0, 6 for a null source, 13 when
    // memory fails.
    int Append(const uint8_t* src, uint32_t n, bool keepOld) noexcept;

    // Drops the first n bytes; the rest stay where they are (Data() moves
    // past the dropped ones).
    void DropFront(uint32_t n) noexcept;

    // Makes sure n more bytes fit without growing, moving the bytes to the
    // front of the block or into a larger one.  Invalidates every pointer
    // into the buffer.  0, or 13 when memory fails (nothing lost).
    int MakeRoom(uint32_t n) noexcept;

    // Whether n more bytes fit without a new block.
    bool Fits(uint32_t n) const noexcept { return uint64_t { m_front } + m_length + n <= m_capacity; }

    // length = 0 and the blocks kept alive by Grow(true) are freed.
    void Clear() noexcept;

    // Frees the blocks kept alive by Grow(true), keeping the bytes.
    void ReleaseOldBlocks() noexcept { m_oldBlocks.clear(); }

    void Swap(ByteBuffer& other) noexcept;

    uint8_t* Data() noexcept { return m_data.get() + m_front; }
    const uint8_t* Data() const noexcept { return m_data.get() + m_front; }
    uint32_t Length() const noexcept { return m_length; }
    uint32_t Capacity() const noexcept { return m_capacity; }

    // The capacity that one Grow step gives after a given capacity.
    static uint32_t NextCapacity(uint32_t capacity) noexcept;

private:
    // Moves the bytes into a new block of the given capacity.
    int Reallocate(uint32_t newCapacity, bool keepOld) noexcept;

    std::unique_ptr<uint8_t[]> m_data;
    // Earlier blocks that still back pointers handed out since the last
    // Clear.  More than one can be alive when the buffer grows twice.
    std::vector<std::unique_ptr<uint8_t[]>> m_oldBlocks;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    uint32_t m_front = 0; // where the bytes begin in the block (dropped ones before)
};

} // namespace Korzan::StreamParser
