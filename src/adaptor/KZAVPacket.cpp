#include "KZAVPacket.h"

#include <cstring>

namespace Korzan::Adaptor {

namespace {

void PutLe16(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

void PutMagic(uint8_t* out, uint32_t magic) noexcept
{
    out[0] = static_cast<uint8_t>(magic >> 24);
    out[1] = static_cast<uint8_t>(magic >> 16);
    out[2] = static_cast<uint8_t>(magic >> 8);
    out[3] = static_cast<uint8_t>(magic);
}

// Values of the extension tags keep their low byte only.
uint8_t LowByte(int32_t value) noexcept
{
    return static_cast<uint8_t>(static_cast<uint32_t>(value));
}

} // namespace

uint32_t CKZAVPacket::FrameLength(uint32_t payloadLength, bool keyFrame) noexcept
{
    const uint64_t length =
        uint64_t { kKzavHeaderSize } + (keyFrame ? kKzavKeyFrameExtensionSize : 0) + payloadLength + kKzavTrailerSize;
    return length > UINT32_MAX ? 0 : static_cast<uint32_t>(length);
}

uint32_t CKZAVPacket::Write(const uint8_t* payload, uint32_t payloadLength, bool keyFrame, uint32_t timeStamp,
    uint32_t packedTime, uint8_t* output, size_t outputSize) noexcept
{
    const uint32_t length = FrameLength(payloadLength, keyFrame);
    if (length == 0 || output == nullptr || outputSize < length || (payload == nullptr && payloadLength != 0)) {
        return 0;
    }
    const uint32_t extensionLength = keyFrame ? kKzavKeyFrameExtensionSize : 0;

    uint8_t* header = output;
    PutMagic(header, kKzavHeadMagic);
    header[4] = keyFrame ? kKzavKeyFrameKind : kKzavOtherFrameKind;
    header[5] = 0;
    PutLe16(header + 6, 0);
    PutLe32(header + 8, sequence);
    PutLe32(header + 12, length);
    PutLe32(header + 16, packedTime);
    PutLe16(header + 20, timeStamp & 0xFFFF);
    header[22] = static_cast<uint8_t>(extensionLength);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 23; ++i) {
        sum += header[i];
    }
    header[23] = static_cast<uint8_t>(sum);

    uint8_t* extension = output + kKzavHeaderSize;
    if (keyFrame) {
        extension[0] = kKzavTagPictureSize;
        extension[1] = 0;
        extension[2] = LowByte(width / kKzavSizeUnit);
        extension[3] = LowByte(height / kKzavSizeUnit);
        extension[4] = kKzavTagVideoCodec;
        extension[5] = 0;
        extension[6] = LowByte(codec);
        extension[7] = LowByte(frameRate);
    }
    uint8_t* body = extension + extensionLength;
    if (payloadLength != 0) {
        std::memcpy(body, payload, payloadLength);
    }
    uint8_t* trailer = body + payloadLength;
    PutMagic(trailer, kKzavTailMagic);
    PutLe32(trailer + 4, length);

    ++sequence;
    return length;
}

} // namespace Korzan::Adaptor
