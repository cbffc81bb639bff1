// Reading the header of one PES packet (ISO/IEC 13818-1, 2.4.3.6) as a
// transport stream carries it: the packet start code, the declared packet
// length, the header length and the time stamps.  Stateless; every read is
// bounded by the bytes the caller says are there.
#pragma once

#include "PESParser.h" // kPesFixedHeaderSize

#include <cstdint>
#include <span>

namespace Korzan::StreamParser {

// The fixed part and the PTS (five bytes).
constexpr uint32_t kPesHeaderWithPtsSize = 14;
// The fixed part and the PTS and the DTS.
constexpr uint32_t kPesHeaderWithDtsSize = 19;
// The largest header: the fixed part and 255 bytes of optional fields.
constexpr uint32_t kPesMaxHeaderSize = kPesFixedHeaderSize + 255;

// What a PES header tells.
struct PesHeaderInfo {
    uint32_t startCode = 0; // 00 00 01 and the stream_id, big-endian
    uint32_t packetSize = 0; // 6 + PES_packet_length; 0 when the length is 0 (unbounded)
    uint32_t payloadSize = 0; // packetSize - headerSize; 0 when unbounded or the header is longer
    uint32_t headerSize = 0; // 9 + PES_header_data_length
    bool hasPts = false;
    bool hasDts = false;
    uint64_t pts = 0; // 33 bits in 90 kHz units
    uint64_t dts = 0; // 33 bits; equal to pts when the header has none
};

// The bytes begin with the packet start code prefix 00 00 01.
bool IsPesStart(std::span<const uint8_t> bytes) noexcept;

// The header size (9 + PES_header_data_length) of the header at the front
// of the bytes, or 0 when fewer than 9 bytes are there or they begin no PES
// packet.
uint32_t PesHeaderSize(std::span<const uint8_t> bytes) noexcept;

// Reads a whole header (all headerSize bytes must be in `bytes`).  The
// time stamps are taken only where the header length leaves room for them;
// a time stamp whose marker bits are not set is not taken.  False when the
// bytes do not hold a whole header.
bool ReadPesHeader(std::span<const uint8_t> bytes, PesHeaderInfo* info) noexcept;

// The 33-bit time stamp coded in the five bytes at p (PTS or DTS layout);
// false when a marker bit is clear.
bool ReadPesTimeStamp(const uint8_t* p, uint64_t* value) noexcept;

} // namespace Korzan::StreamParser
