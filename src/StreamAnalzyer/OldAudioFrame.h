// The audio frames of the maker's older formats: start code 00 00 01 F0,
// codec byte, sample-rate index and a 16-bit payload length, little-endian;
// the payload follows the 8-byte header (16 bytes in the longer form, whose
// last 8 bytes are not interpreted).
#pragma once

#include "MediaTables.h"
#include "common/ByteOrder.h"

#include <StreamParser.h>

#include <cstdint>

namespace Korzan::StreamParser {

constexpr uint32_t kOldAudioStart = 0x000001F0; // 00 00 01 F0
constexpr int kOldAudioShortHeader = 8;
constexpr int kOldAudioLongHeader = 16;
// Bytes of an old audio header that give its fields and length.
constexpr int kOldAudioFieldBytes = 8;

// The payload length of the audio header at `header` (8 bytes).
inline int OldAudioPayloadLength(const uint8_t* header) noexcept
{
    return LoadLE16(header + 6);
}

// Sets the audio fields of a record from the audio header at `header`.
inline void ApplyOldAudioFields(const uint8_t* header, FrameRecord* frame) noexcept
{
    frame->frameKind = SP_FRAME_AUDIO;
    frame->encodeType = header[4];
    frame->sampleRate = AudioSampleRateFromIndex(header[5]);
    frame->bitsPerSample = AudioBitsPerSample(header[4]);
    frame->channels = 1;
}

} // namespace Korzan::StreamParser
