// BitReader: the big-endian bit reader with Exp-Golomb reads that every
// elementary-stream parser uses.
//
// It never reads outside the data it is given: bits past the end read as 0,
// and Overrun() tells that the reader went past the end (or met an
// Exp-Golomb prefix of more than 31 zero bits, which no well-formed stream
// holds), so that a header parse can stop with an error.  For well-formed
// data the values are those of an unbounded big-endian reader.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

class BitReader {
public:
    BitReader() = default;
    BitReader(const uint8_t* data, int length) noexcept { Init(data, length); }

    void Init(const uint8_t* data, int length) noexcept;

    // The next n bits (1 to 32) without consuming them.
    uint32_t Peek(int n) const noexcept;
    // Consumes n bits (n may exceed 32).
    void Skip(int64_t n) noexcept;
    uint32_t Read(int n) noexcept
    {
        uint32_t value = Peek(n);
        Skip(n);
        return value;
    }
    uint32_t ReadBit() noexcept { return Read(1); }
    // Exp-Golomb unsigned.  An over-long prefix ends the read: 0 and Overrun.
    uint32_t ReadUE() noexcept;
    // Exp-Golomb signed: (k + 1) / 2, negative for even k.
    int32_t ReadSE() noexcept;
    void AlignByte() noexcept;

    // Bits consumed since the start of the data.
    int64_t BitsRead() const noexcept { return m_bitPos; }
    int64_t BitsLeft() const noexcept { return m_bitLength - m_bitPos; }
    int Length() const noexcept { return m_length; }
    const uint8_t* Start() const noexcept { return m_start; }

    // The reader went past the end of the data, or a value was malformed.
    bool Overrun() const noexcept { return m_overrun; }

private:
    const uint8_t* m_start = nullptr;
    int m_length = 0;
    int64_t m_bitPos = 0;
    int64_t m_bitLength = 0;
    bool m_overrun = false;
};

} // namespace Korzan::StreamParser
