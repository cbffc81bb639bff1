// CPESParser: stateless functions over one PES packet (ISO/IEC 13818-1,
// 2.4.3.6) that lies whole or in part in a caller's buffer.
//
// Every function takes a pointer to the first byte of the packet start code
// prefix (00 00 01) and the number of bytes available from there.  Nothing
// is copied: the pointers handed out point into the caller's buffer.  Every
// field is read only when it lies inside both the packet and the data.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

constexpr uint32_t kProgramEndCode = 0x000001B9;
constexpr uint32_t kPackHeaderCode = 0x000001BA;
constexpr uint32_t kSystemHeaderCode = 0x000001BB;
constexpr uint32_t kProgramStreamMapCode = 0x000001BC;
constexpr uint32_t kPrivateStream1Code = 0x000001BD;
constexpr uint32_t kPaddingStreamCode = 0x000001BE;

// Bytes of a PES header up to and including PES_header_data_length.
constexpr uint32_t kPesFixedHeaderSize = 9;
// Bytes of the start code and PES_packet_length.
constexpr uint32_t kPesLengthFieldEnd = 6;

// The payload of one PES packet, as GetPayloadWithParse finds it.  The
// caller owns the record and zeroes it before the call.
struct PESPayloadInfo {
    const uint8_t* data = nullptr; // first payload byte, inside the caller's buffer
    uint32_t length = 0; // payload bytes
    // 0 when absent; else 0x80 | the two low bits of the last optional
    // header byte (0x02: continues a frame, 0x01: more packets follow).
    uint8_t fragmentFlags = 0;
    uint8_t priority = 0; // PES_priority, 0 or 1
    uint8_t skipESAnalysis = 0; // never set here
    // Not in the packet's own fields: the declared length ran past the data,
    // so the payload was cut at the next start code or at the data's end.
    uint8_t truncated = 0;
};

class CPESParser {
public:
    // True when a PTS was read into *pts (33 bits, 90 kHz).
    static bool GetPTS(const uint8_t* packet, uint32_t available, uint64_t* pts) noexcept;

    // Fills info with the payload.  The bytes to step over: the packet size
    // on success, 4 on failure.  A declared size beyond the data is cut at
    // the next PES-type start code (or the data's end), and info.truncated
    // says so.
    static uint32_t GetPayloadWithParse(const uint8_t* packet, uint32_t available, PESPayloadInfo* info) noexcept;

    // 6 + PES_packet_length when that fits in the data, else 4.
    static int GetPESLength(const uint8_t* packet, int available) noexcept;

    // The offset of the next PES-type start code (0x1BC to 0x1FF) at or
    // after `from`, or `length`.  Pack and system headers do not end it.
    static uint32_t FindNextStartCode(const uint8_t* buffer, uint32_t length, uint32_t from) noexcept;

    static constexpr bool IsAudioStream(uint32_t code) noexcept { return code >= 0x000001C0 && code <= 0x000001DF; }
    static constexpr bool IsVideoStream(uint32_t code) noexcept { return code >= 0x000001E0 && code <= 0x000001EF; }
    static constexpr bool IsPESStartCode(uint32_t code) noexcept
    {
        return code >= kProgramStreamMapCode && code <= 0x000001FF;
    }
    static constexpr bool IsPrivateStream1(uint32_t code) noexcept { return code == kPrivateStream1Code; }
    // Any code that may follow a packet: program end, pack header, system
    // header or PES.
    static constexpr bool IsProgramStreamCode(uint32_t code) noexcept
    {
        return code >= kProgramEndCode && code <= 0x000001FF;
    }
};

} // namespace Korzan::StreamParser
