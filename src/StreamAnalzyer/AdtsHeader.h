// The 7-byte ADTS header that turns a raw AAC frame into one a decoder of
// elementary streams can take (no CRC, one raw data block).
#pragma once

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

constexpr uint32_t kAdtsHeaderSize = 7;
// The 13-bit frame length of the header counts the header too.
constexpr uint32_t kAdtsMaxRawLength = 0x1FFF - kAdtsHeaderSize;

// profile: the audio object type less 1 (1 for AAC LC), 2 bits; frequencyIndex
// and channelConfiguration: 4 and 3 bits; rawLength: the raw frame, at most
// kAdtsMaxRawLength.  Fields wider than their bits are cut to them.
std::array<uint8_t, kAdtsHeaderSize> MakeAdtsHeader(
    uint32_t profile, uint32_t frequencyIndex, uint32_t channelConfiguration, uint32_t rawLength) noexcept;

// The sampling frequency of an ADTS or audio-specific-config frequency index;
// 0 for the indexes above 11.
int32_t AacSampleRateOfIndex(uint32_t frequencyIndex) noexcept;

} // namespace Korzan::StreamParser
