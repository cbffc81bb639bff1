// CInputQueue: the bounded input buffer of one player port.  It keeps the
// pushed pieces in order, each as it was pushed, in one ring of bytes that
// grows on demand up to its capacity.  Not locked: its owner serialises
// access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korzan::Player {

class CInputQueue {
public:
    // Every piece costs its bytes and a length word of this size.
    static constexpr uint32_t kPieceHeaderBytes = 4;

    explicit CInputQueue(uint32_t capacity) noexcept
        : m_capacity(capacity)
    {
    }

    enum class PushResult { Ok, Full, TooLarge, NoMemory };

    // Appends one piece of 1 byte or more.  Full: it does not fit now;
    // TooLarge: it never will.
    PushResult Push(const uint8_t* data, uint32_t length) noexcept;

    // Moves whole pieces to the end of out, their lengths to the end of
    // lengths, until at least maxBytes were moved or the queue is empty (the
    // first piece is always moved, whatever its length).  Returns the bytes
    // moved; 0 when empty or when out of memory (nothing is then moved).
    uint32_t TakePieces(uint32_t maxBytes, std::vector<uint8_t>* out, std::vector<uint32_t>* lengths) noexcept;

    // Drops every piece; returns the payload bytes dropped.
    uint64_t Clear() noexcept;

    bool Empty() const noexcept { return m_used == 0; }
    // Payload bytes waiting (length words not counted).
    uint64_t PayloadBytes() const noexcept { return m_payloadBytes; }
    uint32_t Capacity() const noexcept { return m_capacity; }

private:
    bool Grow(uint32_t needed) noexcept;
    void Write(const uint8_t* data, uint32_t length) noexcept;
    void Read(uint8_t* out, uint32_t length) noexcept;

    uint32_t m_capacity;
    std::vector<uint8_t> m_ring;
    uint32_t m_head = 0; // next byte to read
    uint32_t m_used = 0; // bytes stored, length words included
    uint64_t m_payloadBytes = 0;
};

} // namespace Korzan::Player
