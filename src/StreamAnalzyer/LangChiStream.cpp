/*
 * Turns this format's little-endian header into a frame's kind, header size and total length, and
 * fills in what the optional extension adds. ReadShape settles the lengths, while the other
 * overrides read single fields from the frame's bytes. HasExtension is the one test behind the
 * longer header, the codec name and the picture size.
 */
#include "LangChiStream.h"

#include <cstring>
#include <string_view>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kTimeStampOffset = 4;
constexpr uint8_t kKindOffset = 12;
constexpr uint32_t kKindAudio = 16;
constexpr uint8_t kVideoLengthOffset = 20;
constexpr uint8_t kAudioLengthOffset = 24;
constexpr int32_t kHeaderSize = 28;
constexpr int32_t kExtendedHeaderSize = 88; // header and 60-byte extension
constexpr std::string_view kExtensionMark = "LAUNCHDIGITAL";
constexpr int kCodecNameOffset = 48;
constexpr int kWidthOffset = 56;
constexpr int kHeightOffset = 58;
constexpr uint32_t kCodecNameH264 = FourCCBE("H264");

} // namespace

bool CLangChiStream::HasExtension(const uint8_t* bytes, int length) noexcept
{
    // The length test comes first, so the compare stays inside the bytes given. It asks for all 88
    // bytes, which also makes the fields at 48, 56 and 58 readable.
    return length >= kExtendedHeaderSize &&
        std::memcmp(bytes + kHeaderSize, kExtensionMark.data(), kExtensionMark.size()) == 0;
}

CVendorHeaderStream::FrameShape CLangChiStream::ReadShape(const uint8_t* header, int available, uint32_t /*code*/)
{
    FrameShape shape;
    shape.outcome = FrameShape::Outcome::Frame;
    // Any kind word other than 16 is taken as video.
    if (LoadLE32(header + kKindOffset) == kKindAudio) {
        shape.frameKind = SP_FRAME_AUDIO;
        shape.headerSize = kHeaderSize;
        // Widened before the addition: a stored 0xFFFFFFFF gives 4294967323, where 32 bits would
        // wrap to 27.
        shape.frameLength = static_cast<int64_t>(LoadLE32(header + kAudioLengthOffset)) + kHeaderSize;
        return shape;
    }
    shape.frameKind = SP_FRAME_VIDEO;
    shape.headerSize = HasExtension(header, available) ? kExtendedHeaderSize : kHeaderSize;
    shape.frameLength = static_cast<int64_t>(LoadLE32(header + kVideoLengthOffset)) + shape.headerSize;
    return shape;
}

int32_t CLangChiStream::NamedEncodeType(const uint8_t* frameBytes, int length)
{
    if (!HasExtension(frameBytes, length)) {
        return 0;
    }
    return LoadBE32(frameBytes + kCodecNameOffset) == kCodecNameH264 ? SP_ENC_H264_CONTAINER : 0;
}

void CLangChiStream::ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame)
{
    // The base class goes first, so that the extension's picture size replaces whatever it has
    // set.
    CVendorHeaderStream::ApplyVideoFields(frameBytes, length, code, frame);
    if (HasExtension(frameBytes, length)) {
        frame->width = static_cast<int16_t>(LoadLE16(frameBytes + kWidthOffset));
        frame->height = static_cast<int16_t>(LoadLE16(frameBytes + kHeightOffset));
    }
}

void CLangChiStream::ApplyAudioFields(const uint8_t* frameBytes, int length, FrameRecord* frame)
{
    CVendorHeaderStream::ApplyAudioFields(frameBytes, length, frame);
    frame->timeStamp = LoadLE32(frameBytes + kTimeStampOffset);
}

} // namespace Korzan::StreamParser
