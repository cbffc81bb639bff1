/*
 * Stores each pushed piece in a byte ring as a length word followed by its payload, either of
 * which may wrap past the ring's end. Push makes room through Grow before it writes, and
 * TakePieces reads each length back to know how much to hand out. Write and Read check no space
 * themselves: they rely on their callers for that.
 */
#include "InputQueue.h"

#include <algorithm>
#include <cstring>

namespace Korzan::Player {

namespace {

// The ring starts small: most ports never need the whole capacity.
constexpr uint32_t kInitialRingBytes = 64u << 10;

} // namespace

bool CInputQueue::Grow(uint32_t needed) noexcept
{
    uint64_t size = m_ring.empty() ? std::min(kInitialRingBytes, m_capacity) : m_ring.size();
    while (size < needed) {
        size *= 2;
    }
    // Doubling can overshoot: with a capacity of 100000 and 70000 needed, 65536 becomes 131072 and
    // is cut to 100000.
    size = std::min<uint64_t>(size, m_capacity);
    if (size <= m_ring.size()) {
        return size >= needed;
    }
    try {
        std::vector<uint8_t> grown(static_cast<size_t>(size));
        // Lay the stored bytes out from the start of the new ring.
        Read(grown.data(), m_used);
        // Swapped only after the copy, since Read still needs the old ring and head; a failed
        // allocation leaves both untouched.
        m_ring.swap(grown);
        m_head = 0;
    } catch (...) {
        return false;
    }
    return true;
}

void CInputQueue::Write(const uint8_t* data, uint32_t length) noexcept
{
    const uint32_t size = static_cast<uint32_t>(m_ring.size());
    uint32_t tail = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + m_used) % size);
    // A ring of 100 with tail 95 takes 12 bytes as 5 at the end and 7 at the start.
    const uint32_t first = std::min(length, size - tail);
    std::memcpy(m_ring.data() + tail, data, first);
    std::memcpy(m_ring.data(), data + first, length - first);
    m_used += length;
}

// Reads from the head without moving it.
void CInputQueue::Read(uint8_t* out, uint32_t length) noexcept
{
    // The first Grow comes here with nothing stored and a ring still empty.
    if (length == 0) {
        return;
    }
    const uint32_t size = static_cast<uint32_t>(m_ring.size());
    const uint32_t first = std::min(length, size - m_head);
    std::memcpy(out, m_ring.data() + m_head, first);
    std::memcpy(out + first, m_ring.data(), length - first);
}

CInputQueue::PushResult CInputQueue::Push(const uint8_t* data, uint32_t length) noexcept
{
    // Subtracting from the capacity keeps the sum below from overflowing for a huge length.
    if (length == 0 || length > m_capacity - kPieceHeaderBytes) {
        return length == 0 ? PushResult::Ok : PushResult::TooLarge;
    }
    const uint32_t needed = length + kPieceHeaderBytes;
    if (needed > m_capacity - m_used) {
        return PushResult::Full;
    }
    if (needed > m_ring.size() - m_used && !Grow(m_used + needed)) {
        return PushResult::NoMemory;
    }
    uint8_t header[kPieceHeaderBytes];
    std::memcpy(header, &length, sizeof(header));
    Write(header, kPieceHeaderBytes);
    Write(data, length);
    m_payloadBytes += length;
    return PushResult::Ok;
}

uint32_t CInputQueue::TakePieces(uint32_t maxBytes, std::vector<uint8_t>* out, std::vector<uint32_t>* lengths) noexcept
{
    uint32_t moved = 0;
    while (m_used > 0 && (moved == 0 || moved < maxBytes)) {
        uint8_t header[kPieceHeaderBytes];
        Read(header, kPieceHeaderBytes);
        uint32_t length = 0;
        std::memcpy(&length, header, sizeof(length));
        // Only the first piece may exceed maxBytes: with 188-byte pieces and a limit of 500, two
        // are moved and 376 returned.
        if (moved != 0 && moved + static_cast<uint64_t>(length) > maxBytes) {
            break;
        }
        const size_t at = out->size();
        try {
            out->resize(at + length);
            lengths->push_back(length);
        } catch (...) {
            // The head has not moved yet, so the piece stays queued whole; pieces moved earlier
            // still count.
            out->resize(at);
            break;
        }
        // Read starts at the head, so the length word is passed before the payload is copied.
        m_head = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + kPieceHeaderBytes) % m_ring.size());
        m_used -= kPieceHeaderBytes;
        Read(out->data() + at, length);
        m_head = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + length) % m_ring.size());
        m_used -= length;
        m_payloadBytes -= length;
        moved += length;
    }
    if (m_used == 0) {
        m_head = 0;
    }
    return moved;
}

uint64_t CInputQueue::Clear() noexcept
{
    const uint64_t dropped = m_payloadBytes;
    m_head = 0;
    m_used = 0;
    m_payloadBytes = 0;
    return dropped;
}

} // namespace Korzan::Player
