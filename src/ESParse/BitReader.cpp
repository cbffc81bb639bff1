/*
 * Reads bit fields from a buffer that must outlive the reader. Peek computes the bits and, after
 * Init, only Skip moves the position; the other reads combine the two. An overrun stays flagged
 * until the next Init, so a caller can test once after several fields.
 */
#include "BitReader.h"

#include "common/ByteOrder.h"

namespace Korzan::StreamParser {

void BitReader::Init(const uint8_t* data, int length) noexcept
{
    m_start = data;
    // Null data becomes an empty buffer: the first read gives 0 and flags an overrun.
    m_length = (data != nullptr && length > 0) ? length : 0;
    m_bitPos = 0;
    m_bitLength = static_cast<int64_t>(m_length) * 8;
    m_overrun = false;
}

uint32_t BitReader::Peek(int n) const noexcept
{
    if (n < 1 || n > 32) {
        return 0;
    }
    // The five bytes that can hold the n bits, read as one 40-bit window;
    // bytes past the end read as 0.
    const int64_t byteIndex = m_bitPos >> 3;
    const int shift = static_cast<int>(m_bitPos & 7);
    uint64_t window = 0;
    if (byteIndex >= 0 && byteIndex + 5 <= m_length) {
        const uint8_t* p = m_start + byteIndex;
        window = (uint64_t { LoadBE32(p) } << 8) | p[4];
    } else {
        for (int k = 0; k < 5; ++k) {
            int64_t index = byteIndex + k;
            uint8_t byte = (index >= 0 && index < m_length) ? m_start[index] : 0;
            window = (window << 8) | byte;
        }
    }
    // Shift and n together take at most 7 + 32 = 39 of the 40 bits.
    return static_cast<uint32_t>((window >> (40 - shift - n)) & (n == 32 ? 0xFFFFFFFFull : ((1ull << n) - 1)));
}

void BitReader::Skip(int64_t n) noexcept
{
    if (n <= 0) {
        return;
    }
    m_bitPos += n;
    if (m_bitPos > m_bitLength) {
        m_overrun = true;
        // Pinning the position keeps repeated skips from growing it without bound.
        m_bitPos = m_bitLength + 1; // stays past the end; further reads give 0
    }
}

uint32_t BitReader::ReadUE() noexcept
{
    int zeros = 0;
    while (ReadBit() == 0) {
        if (m_bitPos > m_bitLength || zeros >= 31) {
            m_overrun = true;
            return 0;
        }
        ++zeros;
    }
    if (zeros == 0) {
        return 0;
    }
    uint64_t value = Read(zeros);
    // Bits 00101: two zeros, then 01 after the marker bit, give 1 + 4 - 1 = 4.
    return static_cast<uint32_t>(value + (1ull << zeros) - 1);
}

int32_t BitReader::ReadSE() noexcept
{
    uint32_t k = ReadUE();
    int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    // k = 3 gives 2, k = 4 gives -2.
    return static_cast<int32_t>((k & 1) != 0 ? magnitude : -magnitude);
}

void BitReader::AlignByte() noexcept
{
    int64_t rest = m_bitPos & 7;
    if (rest != 0) {
        Skip(8 - rest);
    }
}

} // namespace Korzan::StreamParser
