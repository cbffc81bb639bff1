// The KZAV frame layout, shared by its reader (CKZAVStream, CZLAVStream), the
// format detector and the adaptor's frame writer (CKZAVPacket):
//
//   0   magic "KZAV" ("ZLAV" for the twin format)
//   4   frame kind byte, 5 sub-kind byte, 6 two spare bytes
//   8   sequence number
//   12  L, the whole frame length (header, extension, payload, trailer)
//   16  packed date and time (PackedTime.h)
//   20  16-bit time stamp (the low bits of a millisecond clock)
//   22  E, the length of the extension tags
//   23  header checksum: the byte sum of bytes 0 to 22
//   24  E bytes of extension tags, then L - E - 32 bytes of payload
//   L - 8   trailer magic "kzav" ("zlav"), then L again
//
// Every multi-byte field is little-endian; the magic words are compared as
// the big-endian values their bytes load as.
#pragma once

#include "common/ByteOrder.h"

#include <cstddef>
#include <cstdint>

namespace Korzan::StreamParser {

constexpr uint32_t kKzavMagic = FourCCBE("KZAV");
constexpr uint32_t kKzavTrailerMagic = FourCCBE("kzav");
constexpr uint32_t kZlavMagic = FourCCBE("ZLAV");
constexpr uint32_t kZlavTrailerMagic = FourCCBE("zlav");

// Header fields, as offsets from the magic.
constexpr int kKzavKindOffset = 4;
constexpr int kKzavSubKindOffset = 5;
constexpr int kKzavSpareOffset = 6;
constexpr int kKzavSequenceOffset = 8;
constexpr int kKzavLengthOffset = 12;
constexpr int kKzavDateTimeOffset = 16;
constexpr int kKzavTimeStampOffset = 20;
constexpr int kKzavExtensionLengthOffset = 22;
constexpr int kKzavChecksumOffset = 23;
constexpr int kKzavHeaderSize = 24;

// The trailer: its magic, then the repeated frame length.
constexpr int kKzavTrailerLengthOffset = 4;
constexpr int kKzavTrailerSize = 8;

// The longest frame the reader takes; detection is stricter and takes a
// header as KZAV only with a frame length up to 10 MiB.
constexpr uint32_t kKzavMaxFrameLength = 0x13FFFFF;
constexpr uint32_t kKzavDetectMaxFrameLength = 10485760;

// Frame kind bytes.
constexpr uint8_t kKzavKindVideoI = 0xFD;
constexpr uint8_t kKzavKindVideoP = 0xFC;
constexpr uint8_t kKzavKindVideoB = 0xFE;
constexpr uint8_t kKzavKindVideoNoKeyInfo = 0xFB;
constexpr uint8_t kKzavKindAudio = 0xF0;
constexpr uint8_t kKzavKindData = 0xF1;
constexpr uint8_t kKzavKindPrivateData = 0x55;

// The two tags a writer puts on a key frame: picture size in units of
// kKzavSizeUnit pixels (0x80, scan, width, height) and the video codec
// (0x81, 0, codec byte, frame rate).
constexpr uint8_t kKzavTagPictureSize = 0x80;
constexpr uint8_t kKzavTagVideoCodec = 0x81;
constexpr int kKzavTagPictureSizeLength = 4;
constexpr int kKzavTagVideoCodecLength = 4;
constexpr int32_t kKzavSizeUnit = 8;

// The checksum byte of a header: the sum of its first 23 bytes, modulo 256.
constexpr uint8_t KzavHeaderChecksum(const uint8_t* header) noexcept
{
    uint32_t sum = 0;
    for (int i = 0; i < kKzavChecksumOffset; ++i) {
        sum += header[i];
    }
    return static_cast<uint8_t>(sum);
}

} // namespace Korzan::StreamParser
