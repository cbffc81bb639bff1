/*
 * Writes captured records as text lines that tests can compare with the manifests, and supplies
 * the checksums that end those lines. Each formatter prints the record's fields in its manifest's
 * column order and closes with a hash of the copied payload, so a changed byte shows even when the
 * other columns agree. The vendor line uses FNV-1a, the two Hik lines the CRC-32.
 */
#include "support/Manifests.h"

#include <cstdio>
#include <fstream>

namespace Korzan::Testing {

uint32_t Fnv1a(const uint8_t* data, size_t length)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        // The product wraps modulo 2^32, as the hash requires. Empty input leaves the starting
        // value.
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

uint32_t Fnv1a(const std::vector<uint8_t>& bytes)
{
    return Fnv1a(bytes.data(), bytes.size());
}

uint32_t BitwiseCrc32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

std::vector<std::string> ReadManifestLines(const std::string& name)
{
    std::vector<std::string> lines;
    // A manifest that cannot be opened gives an empty list, not an error, so a test that merely
    // loops over the lines would check nothing.
    std::ifstream in(TestDataPath(name + ".manifest"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string VendorManifestLine(const CapturedFrame& frame)
{
    const FrameRecord& r = frame.record;
    char line[320];
    std::snprintf(line, sizeof(line),
        "%d %d %d %d %d %u %u %llu %u %u %04d-%02d-%02d %02d:%02d:%02d.%03d %d %d %d %d %d %d %d %08x", r.frameKind,
        r.frameSubType, r.encodeType, r.streamType, r.status, r.frameLength, r.payloadLength,
        static_cast<unsigned long long>(frame.offset), r.timeStamp, r.frameSeq, r.year, r.month, r.day, r.hour,
        r.minute, r.second, r.millisecond, r.width, r.height, r.frameRate, r.deinterlace, r.sampleRate, r.bitsPerSample,
        r.channels, static_cast<unsigned>(Fnv1a(frame.payload)));
    return line;
}

std::string HikPsManifestLine(const CapturedFrame& frame)
{
    const FrameRecord& r = frame.record;
    const std::string subtype =
        r.frameKind == SP_FRAME_VIDEO ? (r.frameSubType == SP_SUBTYPE_I ? "I" : "n") : std::to_string(r.frameSubType);
    char line[256];
    std::snprintf(line, sizeof(line), "%d %s %d %d %u %u %d %d %d %d %d %d %d %04d-%02d-%02d %02d:%02d:%02d.%03d %08x",
        r.frameKind, subtype.c_str(), r.encodeType, r.streamType, r.payloadLength, r.timeStamp, r.width, r.height,
        r.frameRate, r.sampleRate, r.bitsPerSample, r.channels, r.status, r.year, r.month, r.day, r.hour, r.minute,
        r.second, r.millisecond, static_cast<unsigned>(BitwiseCrc32(frame.payload)));
    return line;
}

std::string HikPrivateManifestLine(const CapturedFrame& frame)
{
    const FrameRecord& r = frame.record;
    char line[256];
    // Neither the time stamp nor the milliseconds are printed here, so a difference in them does
    // not show in this line.
    std::snprintf(line, sizeof(line), "%d %d %d %d %u %u %u %d %d %d %d %d %d %d %d %04d-%02d-%02d %02d:%02d:%02d %08x",
        r.frameKind, r.frameSubType, r.encodeType, r.streamType, r.frameLength, r.payloadLength, r.frameSeq, r.width,
        r.height, r.frameRate, r.sampleRate, r.bitsPerSample, r.channels, r.deinterlace, r.status, r.year, r.month,
        r.day, r.hour, r.minute, r.second, static_cast<unsigned>(BitwiseCrc32(frame.payload)));
    return line;
}

} // namespace Korzan::Testing
