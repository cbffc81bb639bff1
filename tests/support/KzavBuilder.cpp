/*
 * Assembles test frames byte by byte: a zeroed buffer of the final size receives the header, the
 * tags, the payload and the trailer. Overridden header fields are stored before the header is
 * summed, so a frame with one wrong field still carries a matching sum. Picture payloads are built
 * separately and can be handed in as the frame's payload.
 */
#include "support/KzavBuilder.h"

#include "common/ByteOrder.h"

#include <algorithm>
#include <cstddef>

namespace Korzan::Testing {

std::vector<uint8_t> BuildKzavFrame(const KzavFrameFields& fields)
{
    const size_t extension = fields.tags.size();
    const size_t length = 24 + extension + fields.payload.size() + 8;
    std::vector<uint8_t> frame(length, 0);
    StoreBE32(frame.data(), fields.zlav ? 0x5A4C4156u : 0x4B5A4156u);
    frame[4] = fields.kind;
    frame[5] = fields.subKind;
    StoreLE32(frame.data() + 8, fields.sequence);
    // The real length counts the whole frame: 3 tag bytes and 10 payload bytes give 24 + 3 + 10 +
    // 8 = 45. An override changes the stored number, not the size of the buffer.
    StoreLE32(frame.data() + 12, fields.lengthField.value_or(static_cast<uint32_t>(length)));
    StoreLE32(frame.data() + 16, fields.packedTime);
    StoreLE16(frame.data() + 20, fields.timeStamp);
    frame[22] = fields.extensionLengthField.value_or(static_cast<uint8_t>(extension));
    uint32_t sum = 0;
    // Bytes 0 to 22 are summed and byte 23 keeps the low eight bits. A negative delta works by
    // wrapping: a sum of 0x105 with delta -1 is stored as 0x04.
    for (int i = 0; i < 23; ++i) {
        sum += frame[i];
    }
    frame[23] = static_cast<uint8_t>(sum + static_cast<uint32_t>(fields.checksumDelta));
    std::copy(fields.tags.begin(), fields.tags.end(), frame.begin() + 24);
    std::copy(
        fields.payload.begin(), fields.payload.end(), frame.begin() + 24 + static_cast<std::ptrdiff_t>(extension));
    StoreBE32(frame.data() + length - 8, fields.trailerMagic.value_or(fields.zlav ? 0x7A6C6176u : 0x6B7A6176u));
    StoreLE32(frame.data() + length - 4, fields.trailerLength.value_or(static_cast<uint32_t>(length)));
    return frame;
}

// Spelt out here rather than taken from the parser's PackedTime.h, so that
// the reader's unpacking is checked against a packing of its own.
uint32_t PackKzavTime(int year, int month, int day, int hour, int minute, int second)
{
    // Nothing is masked, so a value too large for its field spills into the next one. The year has
    // six bits, which covers 2000 to 2063.
    return (static_cast<uint32_t>(year - 2000) << 26) | (static_cast<uint32_t>(month) << 22) |
        (static_cast<uint32_t>(day) << 17) | (static_cast<uint32_t>(hour) << 12) |
        (static_cast<uint32_t>(minute) << 6) | static_cast<uint32_t>(second);
}

uint32_t KzavCrc32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
        }
    }
    return ~crc;
}

std::vector<uint8_t> KzavPicturePayload(const char type[4], const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> payload(12, 0);
    for (int i = 0; i < 4; ++i) {
        payload[i] = static_cast<uint8_t>(type[i]);
    }
    // The checksum covers data alone, not the type or the length.
    StoreLE32(payload.data() + 4, KzavCrc32(data));
    StoreLE32(payload.data() + 8, static_cast<uint32_t>(data.size()));
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

} // namespace Korzan::Testing
