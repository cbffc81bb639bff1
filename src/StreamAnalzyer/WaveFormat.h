// The wave format (WAVEFORMATEX) that AVI stream formats, WAV files and
// RealMedia audio describe their sound with, and one table from its format
// tag to the library's audio encode types, shared by those parsers.
#pragma once

#include <cstdint>
#include <span>

namespace Korzan::StreamParser {

constexpr uint16_t kWaveFormatPcm = 0x0001;
constexpr uint16_t kWaveFormatAdpcm = 0x0002;
constexpr uint16_t kWaveFormatALaw = 0x0006;
constexpr uint16_t kWaveFormatMuLaw = 0x0007;
constexpr uint16_t kWaveFormatImaAdpcm = 0x0011;
constexpr uint16_t kWaveFormatG723 = 0x0014;
constexpr uint16_t kWaveFormatG721 = 0x0040;
constexpr uint16_t kWaveFormatG726 = 0x0044;
constexpr uint16_t kWaveFormatMp3 = 0x0055;
constexpr uint16_t kWaveFormatAac = 0x00FF;

// The fields of a wave format, as stored (little-endian) in the file.
struct WaveFormat {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSecond = 0;
    uint32_t averageBytesPerSecond = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    // The bytes after the 18-byte head that its extra-size field names,
    // bounded by the chunk that holds the format (empty for a 16-byte one).
    std::span<const uint8_t> extra;
};

// Reads a wave format from the data of its chunk: the 16-byte head, and,
// when the chunk holds an 18-byte one, the extra bytes, never more than the
// chunk holds.  False when the chunk is shorter than 16 bytes.
bool ReadWaveFormat(std::span<const uint8_t> chunk, WaveFormat* format) noexcept;

// The library's audio encode type for a format tag; 0 for a tag it has no
// code for.
int32_t AudioEncodeTypeOfWaveFormat(uint16_t formatTag) noexcept;

} // namespace Korzan::StreamParser
