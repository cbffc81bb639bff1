/*
 * Converts between raw header bytes and sample rate, channels and bit rate for AAC in ADTS and for
 * MPEG audio. Both readers check the sync bits and reserved codes before they touch the caller's
 * struct, so a false return leaves it as it was. The ADTS writer and reader share one rate table:
 * a rate outside it is written as its nearest entry and reads back as that entry.
 */
#include "AudioHeaders.h"

#include "common/ByteReader.h"

#include <cstdlib>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kAdtsSyncWord = 0xFFF; // 12 bits
constexpr uint32_t kAacLcProfile = 1; // audio object type 2, coded as profile 1
constexpr uint32_t kAdtsBufferFullnessVbr = 0x7FF;
// Position of 8000 in kAacSampleRates; the two must change together.
constexpr uint8_t kAac8000HzIndex = 11;

// MPEG audio bit rates in kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index].
constexpr int16_t kMpegAudioBitRates[2][3][16] = {
    {
        { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1 },
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1 },
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1 },
    },
    {
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1 },
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1 },
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1 },
    },
};
constexpr int32_t kMpeg1SampleRates[3] = { 44100, 48000, 32000 };
constexpr uint32_t kMonoChannelMode = 3;

} // namespace

uint8_t AacSampleRateIndex(int32_t sampleRate) noexcept
{
    // Returning here also keeps the subtractions below from overflowing on a very negative rate.
    if (sampleRate <= 0) {
        return kAac8000HzIndex;
    }
    uint8_t best = 0;
    for (uint8_t index = 1; index < kAacSampleRates.size(); ++index) {
        // Strict comparison leaves a tie with the earlier, higher rate: 46050 is 1950 from both
        // 48000 and 44100 and gives index 3.
        if (std::abs(kAacSampleRates[index] - sampleRate) < std::abs(kAacSampleRates[best] - sampleRate)) {
            best = index;
        }
    }
    return best;
}

int32_t AacSampleRate(uint32_t index) noexcept
{
    return index < kAacSampleRates.size() ? kAacSampleRates[index] : 0;
}

bool ReadAdtsHeader(std::span<const uint8_t> bytes, AudioFrameInfo* info) noexcept
{
    if (bytes.size() < kAdtsHeaderSize || (LoadBE16(bytes.data()) >> 4) != kAdtsSyncWord) {
        return false;
    }
    const uint32_t rateIndex = (bytes[2] >> 2) & 0x0F;
    const int32_t rate = AacSampleRate(rateIndex);
    if (rate == 0) {
        return false;
    }
    info->sampleRate = rate;
    // The 3-bit channel configuration straddles two bytes: its top bit ends byte 2, its low two
    // bits begin byte 3.
    info->channels = ((bytes[2] & 1) << 2) | (bytes[3] >> 6);
    info->bitRate = 0;
    return true;
}

void WriteAdtsHeader(uint8_t* out, int32_t sampleRate, uint32_t channelConfiguration, uint32_t payloadLength) noexcept
{
    // The length field has 13 bits, so the payload may be at most 8184 bytes. A payload of 100
    // gives 107, stored as 0, 13 and 3 across bytes 3 to 5.
    const uint32_t frameLength = (kAdtsHeaderSize + payloadLength) & 0x1FFF;
    const uint32_t rateIndex = AacSampleRateIndex(sampleRate);
    const uint32_t channels = channelConfiguration & 7;
    out[0] = 0xFF;
    out[1] = 0xF1; // MPEG-4, layer 0, no CRC
    out[2] = static_cast<uint8_t>((kAacLcProfile << 6) | (rateIndex << 2) | (channels >> 2));
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frameLength >> 11));
    out[4] = static_cast<uint8_t>(frameLength >> 3);
    out[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | (kAdtsBufferFullnessVbr >> 6));
    out[6] = static_cast<uint8_t>(((kAdtsBufferFullnessVbr & 0x3F) << 2)); // one raw data block
}

bool ReadMpegAudioHeader(std::span<const uint8_t> bytes, AudioFrameInfo* info) noexcept
{
    ByteReader reader(bytes);
    const uint32_t header = reader.BE32();
    // Only 11 sync bits are tested, because MPEG-2.5 clears the twelfth, which is read as part of
    // the version.
    if (reader.Failed() || (header >> 21) != 0x7FF) {
        return false;
    }
    const uint32_t version = (header >> 19) & 3; // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const uint32_t layerBits = (header >> 17) & 3; // 3 layer I, 2 layer II, 1 layer III
    const uint32_t bitRateIndex = (header >> 12) & 0x0F;
    const uint32_t rateIndex = (header >> 10) & 3;
    if (version == 1 || layerBits == 0 || bitRateIndex == 0x0F || rateIndex == 3) {
        return false;
    }
    const uint32_t layer = 4 - layerBits;
    int32_t rate = kMpeg1SampleRates[rateIndex];
    if (version == 2) {
        rate /= 2;
    } else if (version == 0) {
        rate /= 4;
    }
    info->sampleRate = rate;
    info->channels = ((header >> 6) & 3) == kMonoChannelMode ? 1 : 2;
    // Index 15 was refused above, so the -1 entries are never reached; index 0 gives 0. FF FB 90
    // 00 is MPEG-1 layer III, index 9: 128000 bit/s at 44100 Hz.
    info->bitRate = kMpegAudioBitRates[version == 3 ? 0 : 1][layer - 1][bitRateIndex] * 1000;
    return true;
}

} // namespace Korzan::StreamParser
