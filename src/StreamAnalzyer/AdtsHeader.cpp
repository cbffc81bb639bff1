/*
 * Packs the 56 bits of an ADTS header by hand, shifting each masked field into place across byte
 * borders, and maps frequency indexes to sampling rates through a table. Both functions are pure
 * and keep no state.
 */
#include "AdtsHeader.h"

namespace Korzan::StreamParser {

namespace {

constexpr int32_t kAacSampleRates[] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
    8000 };
constexpr uint32_t kBufferFullnessVbr = 0x7FF;

} // namespace

std::array<uint8_t, kAdtsHeaderSize> MakeAdtsHeader(
    uint32_t profile, uint32_t frequencyIndex, uint32_t channelConfiguration, uint32_t rawLength) noexcept
{
    // The sum is cut to 13 bits and split 2, 8 and 3 over bytes 3 to 5: a raw length of 100 gives
    // 107, stored as 0, 13 and 3. A raw length of 8185 would wrap to 0.
    const uint32_t frameLength = (rawLength + kAdtsHeaderSize) & 0x1FFF;
    profile &= 3;
    frequencyIndex &= 15;
    channelConfiguration &= 7;
    // syncword 0xFFF, MPEG-4, layer 0, no CRC; then profile, frequency,
    // private bit 0, channels, four zero flags, length, fullness, 0 blocks.
    return {
        0xFF,
        0xF1,
        static_cast<uint8_t>((profile << 6) | (frequencyIndex << 2) | (channelConfiguration >> 2)),
        static_cast<uint8_t>(((channelConfiguration & 3) << 6) | (frameLength >> 11)),
        static_cast<uint8_t>((frameLength >> 3) & 0xFF),
        static_cast<uint8_t>(((frameLength & 7) << 5) | (kBufferFullnessVbr >> 6)),
        static_cast<uint8_t>((kBufferFullnessVbr & 0x3F) << 2),
    };
}

int32_t AacSampleRateOfIndex(uint32_t frequencyIndex) noexcept
{
    return frequencyIndex < sizeof(kAacSampleRates) / sizeof(kAacSampleRates[0]) ? kAacSampleRates[frequencyIndex] : 0;
}

} // namespace Korzan::StreamParser
