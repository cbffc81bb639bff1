// Builds KZAV and ZLAV frames for the tests, with knobs that break one field
// at a time.  The layout is the one the adaptor's frame writer produces:
// 24-byte header, extension tags, payload, "kzav" and the length again.
#pragma once

#include "support/TestData.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace Korzan::Testing {

struct KzavFrameFields {
    uint8_t kind = 0xFD; // 0xFD I, 0xFC P, 0xFE B, 0xF0 audio, 0xF1 data ...
    uint8_t subKind = 0;
    uint32_t sequence = 0;
    uint32_t packedTime = 0; // see PackKzavTime
    uint16_t timeStamp = 0;
    std::vector<uint8_t> tags; // the extension area, E = its size (at most 255)
    std::vector<uint8_t> payload;
    bool zlav = false; // "ZLAV" / "zlav" instead of "KZAV" / "kzav"

    // Each knob breaks one field; the header sum is computed after the
    // header fields are overridden, so only checksumDelta breaks the sum.
    int checksumDelta = 0;
    std::optional<uint32_t> lengthField; // L in the header
    std::optional<uint8_t> extensionLengthField; // E in the header
    std::optional<uint32_t> trailerMagic; // as read big-endian, e.g. 0x6B7A6176
    std::optional<uint32_t> trailerLength; // the repeated L
};

// The frame's bytes: 24 + E + payload + 8.
std::vector<uint8_t> BuildKzavFrame(const KzavFrameFields& fields);

// The 32-bit packed local date and time of the header.
uint32_t PackKzavTime(int year, int month, int day, int hour, int minute, int second);

// The reflected CRC-32 (polynomial 0xEDB88320) that pictures and the payload
// check use, computed bit by bit.
uint32_t KzavCrc32(const std::vector<uint8_t>& bytes);

// A picture payload: 4-character type, CRC-32 and length of data, data.
std::vector<uint8_t> KzavPicturePayload(const char type[4], const std::vector<uint8_t>& data);

} // namespace Korzan::Testing
