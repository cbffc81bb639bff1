#include "KZAVPacket.h"

#include "common/ByteOrder.h"

#include <cstring>

namespace Korzan::Adaptor {

using StreamParser::kKzavChecksumOffset;
using StreamParser::kKzavDateTimeOffset;
using StreamParser::kKzavExtensionLengthOffset;
using StreamParser::kKzavKindOffset;
using StreamParser::kKzavLengthOffset;
using StreamParser::kKzavMagic;
using StreamParser::kKzavSequenceOffset;
using StreamParser::kKzavSizeUnit;
using StreamParser::kKzavSpareOffset;
using StreamParser::kKzavSubKindOffset;
using StreamParser::kKzavTagPictureSize;
using StreamParser::kKzavTagPictureSizeLength;
using StreamParser::kKzavTagVideoCodec;
using StreamParser::kKzavTimeStampOffset;
using StreamParser::kKzavTrailerLengthOffset;
using StreamParser::kKzavTrailerMagic;
using StreamParser::KzavHeaderChecksum;

namespace {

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
    StoreBE32(header, kKzavMagic);
    header[kKzavKindOffset] = keyFrame ? kKzavKeyFrameKind : kKzavOtherFrameKind;
    header[kKzavSubKindOffset] = 0;
    StoreLE16(header + kKzavSpareOffset, 0);
    StoreLE32(header + kKzavSequenceOffset, sequence);
    StoreLE32(header + kKzavLengthOffset, length);
    StoreLE32(header + kKzavDateTimeOffset, packedTime);
    StoreLE16(header + kKzavTimeStampOffset, timeStamp & 0xFFFF);
    header[kKzavExtensionLengthOffset] = static_cast<uint8_t>(extensionLength);
    header[kKzavChecksumOffset] = KzavHeaderChecksum(header);

    uint8_t* extension = output + kKzavHeaderSize;
    if (keyFrame) {
        uint8_t* pictureSize = extension;
        pictureSize[0] = kKzavTagPictureSize;
        pictureSize[1] = 0;
        pictureSize[2] = LowByte(width / kKzavSizeUnit);
        pictureSize[3] = LowByte(height / kKzavSizeUnit);
        uint8_t* videoCodec = extension + kKzavTagPictureSizeLength;
        videoCodec[0] = kKzavTagVideoCodec;
        videoCodec[1] = 0;
        videoCodec[2] = LowByte(codec);
        videoCodec[3] = LowByte(frameRate);
    }
    uint8_t* body = extension + extensionLength;
    if (payloadLength != 0) {
        std::memcpy(body, payload, payloadLength);
    }
    uint8_t* trailer = body + payloadLength;
    StoreBE32(trailer, kKzavTrailerMagic);
    StoreLE32(trailer + kKzavTrailerLengthOffset, length);

    ++sequence;
    return length;
}

} // namespace Korzan::Adaptor
