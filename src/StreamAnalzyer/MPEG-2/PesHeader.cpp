/*
 * Decodes the front of a PES packet in steps that build on each other. ReadPesHeader first gets
 * the header size from PesHeaderSize, which in turn checks the prefix through IsPesStart, and goes
 * on only when that many bytes are there. This check bounds the raw pointers later given to
 * ReadPesTimeStamp, which has no length to test and needs five readable bytes.
 */
#include "PesHeader.h"

#include "common/ByteReader.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kPesStartCodePrefix = 0x000001;
constexpr uint8_t kPtsDtsFlagsMask = 0xC0;
constexpr uint8_t kPtsOnly = 0x80;
constexpr uint8_t kPtsAndDts = 0xC0;

} // namespace

bool IsPesStart(std::span<const uint8_t> bytes) noexcept
{
    ByteReader reader(bytes);
    return reader.BE24() == kPesStartCodePrefix && reader.Ok();
}

uint32_t PesHeaderSize(std::span<const uint8_t> bytes) noexcept
{
    ByteReader reader(bytes);
    std::optional<uint32_t> headerDataLength = reader.U8At(8);
    if (!IsPesStart(bytes) || !headerDataLength) {
        return 0;
    }
    return kPesFixedHeaderSize + *headerDataLength;
}

bool ReadPesTimeStamp(const uint8_t* p, uint64_t* value) noexcept
{
    // Bits 32-30 in bits 3-1 of the first byte, then 15 and 15 bits, each
    // group followed by a marker bit that is 1.
    if ((p[0] & 1) == 0 || (LoadBE16(p + 1) & 1) == 0 || (LoadBE16(p + 3) & 1) == 0) {
        // The output stays untouched here, so the caller's pts keeps its initial 0.
        return false;
    }
    *value = (uint64_t { p[0] & 0x0Eu } << 29) | (uint64_t { LoadBE16(p + 1) >> 1 } << 15) | (LoadBE16(p + 3) >> 1);
    return true;
}

bool ReadPesHeader(std::span<const uint8_t> bytes, PesHeaderInfo* info) noexcept
{
    const uint32_t headerSize = PesHeaderSize(bytes);
    if (headerSize == 0 || bytes.size() < headerSize) {
        return false;
    }
    ByteReader reader(bytes);
    PesHeaderInfo result;
    result.startCode = reader.BE32();
    const uint32_t pesPacketLength = reader.BE16();
    reader.Skip(1);
    const uint8_t flags = reader.U8();
    result.headerSize = headerSize;
    if (pesPacketLength != 0) {
        // The coded length starts after its own field, hence the 6: length 100 with 5 header data
        // bytes gives packetSize 106, headerSize 14 and payloadSize 92.
        result.packetSize = 6 + pesPacketLength;
        // A declared length shorter than the header would wrap the unsigned subtraction, so it
        // gives 0.
        result.payloadSize = result.packetSize > headerSize ? result.packetSize - headerSize : 0;
    }
    const uint8_t ptsDts = flags & kPtsDtsFlagsMask;
    // The flag value 0x40, a DTS without a PTS, counts as no time stamp.
    if ((ptsDts == kPtsOnly || ptsDts == kPtsAndDts) && headerSize >= kPesHeaderWithPtsSize) {
        result.hasPts = ReadPesTimeStamp(bytes.data() + kPesFixedHeaderSize, &result.pts);
    }
    result.dts = result.pts;
    if (result.hasPts && ptsDts == kPtsAndDts && headerSize >= kPesHeaderWithDtsSize) {
        uint64_t dts = 0;
        if (ReadPesTimeStamp(bytes.data() + kPesHeaderWithPtsSize, &dts)) {
            result.hasDts = true;
            result.dts = dts;
        }
    }
    *info = result;
    return reader.Ok();
}

} // namespace Korzan::StreamParser
