/*
 * Keeps a run of bytes in one heap block, as m_length bytes starting at m_front; dropping bytes
 * only advances m_front, and the space before it is regained when the bytes are moved or the
 * buffer is emptied. Append picks a capacity by the NextCapacity steps, has Reallocate pack the
 * bytes at offset 0 of a new block, and then calls Write. A replaced block is freed at once or,
 * with keepOld, parked in m_oldBlocks.
 */
#include "ByteBuffer.h"

#include <StreamParser.h>

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace Korzan::StreamParser {

int ByteBuffer::Reserve(uint32_t n) noexcept
{
    m_length = 0;
    m_front = 0;
    if (n > m_capacity) {
        m_capacity = n;
        // Freed before the new block is requested, so the two never coexist; the old bytes are
        // given up here anyway.
        m_data.reset();
        m_data.reset(new (std::nothrow) uint8_t[n]);
        if (!m_data) {
            return SP_ERR_NO_MEMORY;
        }
        std::memset(m_data.get(), 0, n);
    }
    return SP_OK;
}

int ByteBuffer::Write(const uint8_t* src, uint32_t n) noexcept
{
    if (src == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Summed in 64 bits, since three 32-bit values could wrap and pass the test.
    if (uint64_t { m_front } + m_length + n > m_capacity) {
        return SP_ERR_NO_ROOM;
    }
    // The capacity alone does not prove a block: Reserve sets it before allocating and leaves it
    // so on failure.
    if (!m_data) {
        return SP_ERR_NO_MEMORY;
    }
    if (n > 0) {
        std::memcpy(m_data.get() + m_front + m_length, src, n);
        m_length += n;
    }
    return SP_OK;
}

uint32_t ByteBuffer::NextCapacity(uint32_t capacity) noexcept
{
    // 131072 doubles to 262144, which is above the limit and so goes on to 327680. A result of 0
    // means that the next step exceeds 32 bits.
    uint64_t next = capacity > kDoublingLimit ? uint64_t { capacity } + kGrowStep : uint64_t { capacity } * 2;
    if (next > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    return static_cast<uint32_t>(next);
}

int ByteBuffer::Reallocate(uint32_t newCapacity, bool keepOld) noexcept
{
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[newCapacity]);
    if (!fresh) {
        return SP_ERR_NO_MEMORY;
    }
    // Copied before m_data is moved away below. The caller must pass a capacity of at least
    // m_length.
    if (m_length > 0) {
        std::memcpy(fresh.get(), m_data.get() + m_front, m_length);
    }
    if (keepOld && m_data) {
        try {
            m_oldBlocks.push_back(std::move(m_data));
        } catch (...) {
            return SP_ERR_NO_MEMORY; // m_data still holds the old bytes
        }
    }
    m_data = std::move(fresh);
    m_capacity = newCapacity;
    m_front = 0;
    return SP_OK;
}

int ByteBuffer::Grow(bool keepOld) noexcept
{
    // Doubling 0 would stay at 0, so the first block comes from Reserve.
    if (m_capacity == 0) {
        return Reserve(kInitialCapacity);
    }
    uint32_t newCapacity = NextCapacity(m_capacity);
    return newCapacity == 0 ? SP_ERR_NO_MEMORY : Reallocate(newCapacity, keepOld);
}

int ByteBuffer::Append(const uint8_t* src, uint32_t n, bool keepOld) noexcept
{
    if (src == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (n < 1) {
        return SP_OK;
    }
    // Grow far enough in one go: the steps are those of repeated Grow calls,
    // but the bytes are rewritten only once.
    if (uint64_t { m_front } + m_length + n > m_capacity || !m_data) {
        // m_front is left out because Reallocate drops the gap, so the capacity may even stay the
        // same. With 16000 bytes in 16384 and 20000 to add, 36000 are needed and the steps run
        // 32768, 65536.
        uint64_t needed = uint64_t { m_length } + n;
        uint32_t capacity = m_capacity == 0 ? kInitialCapacity : m_capacity;
        while (capacity < needed) {
            capacity = NextCapacity(capacity);
            if (capacity == 0) {
                return SP_ERR_NO_MEMORY;
            }
        }
        int result = Reallocate(capacity, keepOld);
        if (result != SP_OK) {
            return result;
        }
    }
    return Write(src, n);
}

void ByteBuffer::DropFront(uint32_t n) noexcept
{
    // With nothing left, the start goes back to 0 and the whole block is usable again without a
    // copy.
    if (n >= m_length) {
        m_length = 0;
        m_front = 0;
        return;
    }
    m_front += n;
    m_length -= n;
}

int ByteBuffer::MakeRoom(uint32_t n) noexcept
{
    if (uint64_t { m_front } + m_length + n <= m_capacity) {
        return SP_OK;
    }
    // Moving the bytes to the front costs as much as the bytes kept; done
    // only when it leaves room for several times that, each kept byte is
    // moved a fraction of a time on average.  Otherwise the buffer grows
    // (by the steps of Grow) until it does.
    const uint64_t needed = uint64_t { m_length } + n;
    uint32_t capacity = m_capacity == 0 ? kInitialCapacity : m_capacity;
    while (needed * kRoomFactor > capacity && capacity - needed < kRoomSlack) {
        capacity = NextCapacity(capacity);
        if (capacity == 0) {
            return SP_ERR_NO_MEMORY;
        }
    }
    if (capacity == m_capacity && m_data) {
        // The two ranges overlap when m_front is less than m_length, so memcpy would not do.
        std::memmove(m_data.get(), m_data.get() + m_front, m_length);
        m_front = 0;
        return SP_OK;
    }
    return Reallocate(capacity, false);
}

void ByteBuffer::Clear() noexcept
{
    // The current block and its capacity stay for reuse.
    m_length = 0;
    m_front = 0;
    m_oldBlocks.clear();
}

void ByteBuffer::Swap(ByteBuffer& other) noexcept
{
    // Only ownership changes hands, so pointers into either block stay valid but now belong to the
    // other buffer.
    std::swap(m_data, other.m_data);
    std::swap(m_oldBlocks, other.m_oldBlocks);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_length, other.m_length);
    std::swap(m_front, other.m_front);
}

} // namespace Korzan::StreamParser
