// CKZAVPacket: the KZAV frame writer of a port's demux path.  Each
// compressed frame the player library reports is re-packed as one KZAV
// frame, the container the stream parser reads back (CKZAVStream):
//
//   0   "KZAV"
//   4   frame kind: 0xFD key frame, 0xFC any other
//   5   0 (sub-kind), 6 two bytes 0
//   8   sequence number (the writer's counter, then incremented)
//   12  L, the whole frame length: 24 + E + n + 8
//   16  packed local date and time of the frame
//   20  time stamp modulo 65,536
//   22  E, the extension length: 8 for a key frame, 0 otherwise
//   23  checksum: sum of bytes 0 to 22, modulo 256
//   24  key frames only: tag 0x80 (0x80, 0, width / 8, height / 8) and
//       tag 0x81 (0x81, 0, codec byte, frame rate), each value cut to a byte
//   24 + E       the n bytes of the compressed frame
//   24 + E + n   "kzav", then L again
//
// All multi-byte fields are little-endian; the layout is KZAVLayout.h.
#pragma once

#include "StreamAnalzyer/KZAVLayout.h"

#include <cstddef>
#include <cstdint>

namespace Korzan::Adaptor {

using StreamParser::kKzavHeaderSize;
using StreamParser::kKzavTrailerSize;
constexpr uint8_t kKzavKeyFrameKind = StreamParser::kKzavKindVideoI;
constexpr uint8_t kKzavOtherFrameKind = StreamParser::kKzavKindVideoP;
// A key frame carries tags 0x80 (picture size) and 0x81 (video codec).
constexpr uint32_t kKzavKeyFrameExtensionSize =
    StreamParser::kKzavTagPictureSizeLength + StreamParser::kKzavTagVideoCodecLength;

// The writer's state: what the next frame is written with.  A port has one
// while a demux callback is installed.
class CKZAVPacket {
public:
    CKZAVPacket() noexcept = default;
    virtual ~CKZAVPacket() = default;
    CKZAVPacket(const CKZAVPacket&) = delete;
    CKZAVPacket& operator=(const CKZAVPacket&) = delete;

    // The length of the KZAV frame that carries payloadLength bytes; 0 when
    // it would not fit in 32 bits.
    static uint32_t FrameLength(uint32_t payloadLength, bool keyFrame) noexcept;

    // Writes the KZAV frame of a compressed frame of payloadLength bytes
    // with the time stamp timeStamp (milliseconds) into output, which has
    // room for outputSize bytes, and advances the sequence number.  The
    // extension of a key frame takes width, height, codec and frameRate as
    // they are set.  packedTime is the frame's packed date and time (0 when
    // it could not be had).  Returns the frame length; 0, with
    // nothing written and the sequence unchanged, when the frame does not
    // fit or payload is null for a frame that is not empty.
    uint32_t Write(const uint8_t* payload, uint32_t payloadLength, bool keyFrame, uint32_t timeStamp,
        uint32_t packedTime, uint8_t* output, size_t outputSize) noexcept;

    int32_t frameRate = -1;
    int32_t width = 0;
    int32_t height = 0;
    int32_t codec = 0; // the player library's codec byte
    uint32_t sequence = 0; // number of the next frame
};

} // namespace Korzan::Adaptor
