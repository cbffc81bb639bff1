/*
 * Reads the header of one PES packet: its time stamp, its total size and the place of its payload.
 * Byte 8 gives the length of the optional header and so the start of the payload, while the length
 * field at bytes 4 and 5 gives the packet's end. When that end lies past the data,
 * GetPayloadWithParse asks FindNextStartCode where to cut. No state is kept between calls. The two
 * size functions return 4 on failure, which lets a caller step over the start code and search on.
 */
#include "PESParser.h"

#include "StreamAnalzyer/LogPrint.h"
#include "common/ByteReader.h"

#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kPriorityBit = 0x08;
constexpr int kPtsPresentOnly = 2;
constexpr int kPtsAndDts = 3;
constexpr uint32_t kPtsBytes = 5;

// Optional header bytes that the time stamps take for each PTS_DTS_flags
// value, and whether a byte beyond them may carry the fragment flags.
bool HasFlagsByte(int ptsDtsFlags, uint32_t headerDataLength) noexcept
{
    // The time stamps take 0, 5 or 10 bytes, so a flags byte needs a header area of at least 1, 6
    // or 11. The value 1 is no legal combination and yields no flags.
    switch (ptsDtsFlags) {
    case 0:
        return headerDataLength >= 1;
    case kPtsPresentOnly:
        return headerDataLength >= 6;
    case kPtsAndDts:
        return headerDataLength >= 11;
    default:
        return false;
    }
}

} // namespace

bool CPESParser::GetPTS(const uint8_t* packet, uint32_t available, uint64_t* pts) noexcept
{
    if (packet == nullptr || available < kPesFixedHeaderSize) {
        SP_LOG_ERROR("PES header must more than %d bytes, actual:%d.", static_cast<int>(kPesFixedHeaderSize),
            static_cast<int>(available));
        return false;
    }
    ByteReader header(packet, available);
    const int ptsDtsFlags = static_cast<int>(*header.U8At(7) >> 6);
    if (ptsDtsFlags != kPtsPresentOnly && ptsDtsFlags != kPtsAndDts) {
        return false;
    }
    const uint32_t headerDataLength = *header.U8At(8);
    if (kPesFixedHeaderSize + headerDataLength > available || headerDataLength < kPtsBytes) {
        SP_LOG_ERROR("PES header is not enough to get PTS, need:%d, actual:%d, PTS-DTS.",
            static_cast<int>(kPesFixedHeaderSize + headerDataLength), static_cast<int>(available));
        return false;
    }
    header.Seek(kPesFixedHeaderSize);
    // The 33 bits lie in groups of 3, 8, 7, 8 and 7, with marker bits that the shifts drop: 21 00
    // 05 BF 21 gives (2 << 15) + (191 << 7) + 16 = 90000, one second.
    std::span<const uint8_t> b = header.Bytes(kPtsBytes);
    if (header.Failed() || pts == nullptr) {
        return false;
    }
    *pts = (static_cast<uint64_t>((b[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(b[1]) << 22) |
        (static_cast<uint64_t>(b[2] >> 1) << 15) | (static_cast<uint64_t>(b[3]) << 7) | (b[4] >> 1);
    return true;
}

uint32_t CPESParser::GetPayloadWithParse(const uint8_t* packet, uint32_t available, PESPayloadInfo* info) noexcept
{
    constexpr uint32_t kFailed = 4;
    if (packet == nullptr || info == nullptr || available < kPesFixedHeaderSize) {
        SP_LOG_ERROR("PES header must more than %d bytes, actual:%d.", static_cast<int>(kPesFixedHeaderSize),
            static_cast<int>(available));
        return kFailed;
    }
    ByteReader header(packet, available);
    const uint32_t declared = *header.BE16At(4);
    const int ptsDtsFlags = static_cast<int>(*header.U8At(7) >> 6);
    const uint32_t headerDataLength = *header.U8At(8);
    const uint32_t headerSize = kPesFixedHeaderSize + headerDataLength;
    if (available <= headerSize) {
        SP_LOG_ERROR("Get PayLoad from PES fail, pes_len: %d, pes_header_data_len: %d.", static_cast<int>(available),
            static_cast<int>(headerDataLength));
        return kFailed;
    }
    uint32_t size = kPesLengthFieldEnd + declared;
    if (size > available) {
        SP_LOG_ERROR("PES_packet_length(%d) is above than THE input buffer len(%d).", static_cast<int>(declared),
            static_cast<int>(available));
        // The search starts right behind the length field, so a start code inside the optional
        // header counts too; the cut then falls before the payload and the size test further down
        // fails.
        size = FindNextStartCode(packet, available, kPesLengthFieldEnd);
        info->truncated = 1;
    }
    info->priority = (*header.U8At(6) & kPriorityBit) != 0 ? 1 : 0;
    // The flags byte is the last byte of the optional header area; it lies
    // inside the data because headerSize < available.
    if (HasFlagsByte(ptsDtsFlags, headerDataLength)) {
        // With a header area of 6 bytes this is byte 14, right after the PTS in bytes 9 to 13.
        info->fragmentFlags = static_cast<uint8_t>(0x80 | (*header.U8At(8 + headerDataLength) & 0x03));
    }
    // A length field of 0 ends here: size is 6 and the header takes at least 9, so info->data
    // stays null. HandleVideoPES relies on that to find unbounded packets.
    if (headerSize > size) {
        SP_LOG_ERROR("Get PayLoad from PES fail, pes_len: %d, pes_header_data_len: %d.", static_cast<int>(available),
            static_cast<int>(headerDataLength));
        return kFailed;
    }
    info->data = packet + headerSize;
    info->length = size - headerSize;
    return size;
}

int CPESParser::GetPESLength(const uint8_t* packet, int available) noexcept
{
    constexpr int kFailed = 4;
    if (packet == nullptr || available < static_cast<int>(kPesLengthFieldEnd)) {
        return kFailed;
    }
    const int size = static_cast<int>(kPesLengthFieldEnd + LoadBE16(packet + 4));
    return size <= available ? size : kFailed;
}

uint32_t CPESParser::FindNextStartCode(const uint8_t* buffer, uint32_t length, uint32_t from) noexcept
{
    if (buffer == nullptr || from >= length) {
        return length;
    }
    // Jump from one 01 byte to the next: a start code's id follows 00 00 01.
    uint32_t at = from;
    // Four bytes must remain: three for the prefix and one for the id.
    while (at + 3 < length + 0u) {
        const void* one = std::memchr(buffer + at + 2, 0x01, length - at - 2);
        if (one == nullptr) {
            break;
        }
        const uint32_t onePos = static_cast<uint32_t>(static_cast<const uint8_t*>(one) - buffer);
        if (onePos + 1 >= length) {
            break;
        }
        const uint32_t start = onePos - 2;
        if (buffer[start] == 0 && buffer[start + 1] == 0 && buffer[onePos + 1] >= 0xBC) {
            return start;
        }
        // After a miss the next memchr begins at onePos + 1, so the same 01 is not found twice.
        at = start + 1;
    }
    return length;
}

} // namespace Korzan::StreamParser
