// CLogicData: the parser's view of buffered input.
//
// The bytes kept from earlier blocks (the carry) and the bytes of the
// current block are presented as one run of logical positions 0 to Size()-1.
// A range inside the current block is handed out as a pointer into the
// caller's memory; a range that straddles the border is made contiguous by
// moving just the missing bytes of the block to the end of the carry.
// Pointers handed out stay valid until the next SetInput or Reset.
#pragma once

#include "ByteBuffer.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CLogicData {
public:
    CLogicData() = default;
    virtual ~CLogicData() = default;
    CLogicData(const CLogicData&) = delete;
    CLogicData& operator=(const CLogicData&) = delete;

    // Reserves the initial blocks; the size argument is not used.
    int Init(int size) noexcept;

    // Moves the bytes kept by the last Consume to the front of the data and
    // attaches a new block (not copied).  13 for a null block or memory
    // failure.
    int SetInput(const uint8_t* data, int length) noexcept;

    int Size() const noexcept { return static_cast<int>(m_carry.Length()) + m_inputLength; }
    int Capacity() const noexcept { return static_cast<int>(m_carry.Capacity()) + m_inputLength; }

    // 0 when no block is attached or pos is outside the data.
    uint8_t ByteAt(int pos) const noexcept
    {
        if (m_input == nullptr || pos < 0) {
            return 0;
        }
        int carryLength = static_cast<int>(m_carry.Length());
        if (pos < carryLength) {
            return m_carry.Data()[pos];
        }
        pos -= carryLength;
        return pos < m_inputLength ? m_input[pos] : 0;
    }

    // A contiguous view of len bytes at pos, or null when the range is not
    // inside the data (or memory fails).
    const uint8_t* PointerAt(int pos, int len) noexcept;

    bool ReadBE16(int pos, uint16_t* out) noexcept;

    // The bytes from pos to the end of the piece of memory that holds pos
    // (the carry or the block), without moving anything: a pointer to pos
    // and in *available how many bytes follow contiguously.  Null when pos is
    // outside the data.  For fast scans that must not copy.
    const uint8_t* Contiguous(int pos, int* available) const noexcept
    {
        int carryLength = static_cast<int>(m_carry.Length());
        if (m_input == nullptr || pos < 0 || pos >= Size()) {
            *available = 0;
            return nullptr;
        }
        if (pos < carryLength) {
            *available = carryLength - pos;
            return m_carry.Data() + pos;
        }
        *available = m_inputLength - (pos - carryLength);
        return m_input + (pos - carryLength);
    }

    // Keeps the bytes from keepFrom to the end for the next block.  13 when
    // no block is attached; 6 (and nothing kept) when keepFrom is outside
    // the data.
    int Consume(int keepFrom) noexcept;

    // Keeps nothing: every byte of the data is finished.  13 when no block
    // is attached.
    int ConsumeAll() noexcept;

    void SetPositions(int payloadPos, int frameStartPos) noexcept
    {
        m_payloadStart = payloadPos;
        m_frameStart = frameStartPos;
    }
    void GetPositions(uint64_t* payloadAbs, uint64_t* frameStartAbs) const noexcept;

    // Empties everything and detaches the block.
    void Reset() noexcept;

    // Absolute stream offset of logical position 0.
    uint64_t Base() const noexcept { return m_base; }
    // Bytes of the data that lie in the carry (the rest is in the block).
    int CarryLength() const noexcept { return static_cast<int>(m_carry.Length()); }

private:
    static constexpr int kDropAllCarry = 0x7FFFFFFF;

    int m_keepOldBlock = 0;
    const uint8_t* m_input = nullptr;
    int m_inputLength = 0;
    ByteBuffer m_carry;
    ByteBuffer m_keep;
    int m_consumed = 0;
    int64_t m_frameStart = 0;
    int64_t m_payloadStart = 0;
    uint64_t m_base = 0;
    // Carry bytes before this position are finished and dropped at the next
    // SetInput; the carry bytes from here on are kept in place.  Keeping
    // them in place (instead of copying them into m_keep) means a frame that
    // spans many blocks has each byte copied once, not once per block.
    int m_carryKeepFrom = kDropAllCarry;
};

} // namespace Korzan::StreamParser
