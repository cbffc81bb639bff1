// Codes that several formats share: the audio sample-rate index and the
// 8-bit audio rule (KZAV tags, the raw MPEG-4 audio frames and the older own
// formats), and the KZAV video codec byte with the encode type and video
// attribute it stands for, which the tables read in either direction.
#pragma once

#include <cstdint>
#include <optional>

namespace Korzan::StreamParser {

// The sample rate in Hz that an audio sample-rate index names: 1 to 13 the
// table (4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000,
// 128000, 192000, 64000); 0 and every index above 13 give 8000.
int32_t AudioSampleRateFromIndex(uint32_t index) noexcept;

// 8 for the audio codec bytes of 8-bit sample formats (7 and 0x30), 16 for
// every other.
int32_t AudioBitsPerSample(uint32_t codecByte) noexcept;

// A video codec byte's meaning: the encode type (SP_ENC_*) and the video
// attribute it sets, or kKeepVideoAttr when it leaves the attribute alone.
struct VideoCodecByte {
    static constexpr int32_t kKeepVideoAttr = -1;
    uint8_t codecByte;
    int32_t encodeType;
    int32_t videoAttr;
};

// What a KZAV codec byte of tags 0x81 and 0x8A stands for; a byte the table
// does not know gives encode type 0 and video attribute 15.
VideoCodecByte KzavVideoCodecFromByte(uint8_t codecByte) noexcept;

// The KZAV codec byte that stands for an encode type (the first, where
// several do); nothing for an encode type no byte stands for.
std::optional<uint8_t> KzavVideoCodecByteFor(int32_t encodeType) noexcept;

} // namespace Korzan::StreamParser
