/*
 * Answers lookups from constant tables, by index or by linear search, with a fixed fallback for
 * values the tables lack. One codec table serves both directions, so the order of its rows decides
 * which byte a repeated encode type maps back to. No lookup keeps state between calls.
 */
#include "MediaTables.h"

#include <StreamParser.h>

#include <array>
#include <iterator>

namespace Korzan::StreamParser {

namespace {

// Index 0 stands for every index the table does not know.
constexpr std::array<int32_t, 14> kSampleRates = { 8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000,
    96000, 128000, 192000, 64000 };

constexpr uint32_t kAudioCodec8BitA = 7;
constexpr uint32_t kAudioCodec8BitB = 0x30;

constexpr int32_t kKeep = VideoCodecByte::kKeepVideoAttr;

// Codec bytes 1 and 3 are both MPEG-4; 1 comes first, so MPEG-4 maps back
// to 1.
constexpr std::array<VideoCodecByte, 11> kKzavVideoCodecs = { {
    { 1, SP_ENC_MPEG4, 0 },
    { 2, SP_ENC_H264_CONTAINER, 2 },
    { 3, SP_ENC_MPEG4, 0 },
    { 5, SP_ENC_MJPEG, 5 },
    { 8, SP_ENC_H264, 1 },
    { 9, SP_ENC_MPEG2, kKeep },
    { 10, 10, kKeep },
    { 11, SP_ENC_SVAC, kKeep },
    { 12, SP_ENC_H265, kKeep },
    { 13, 35, kKeep },
    { 14, 129, kKeep },
} };

constexpr VideoCodecByte kUnknownKzavVideoCodec { 0, SP_ENC_UNKNOWN, 15 };

} // namespace

int32_t AudioSampleRateFromIndex(uint32_t index) noexcept
{
    // Being unsigned, the index needs only the upper check: 13 reads the last entry, 64000, while
    // 14 falls back to entry 0, 8000.
    return index < kSampleRates.size() ? kSampleRates[index] : kSampleRates[0];
}

int32_t AudioBitsPerSample(uint32_t codecByte) noexcept
{
    return codecByte == kAudioCodec8BitA || codecByte == kAudioCodec8BitB ? 8 : 16;
}

VideoCodecByte KzavVideoCodecFromByte(uint8_t codecByte) noexcept
{
    for (const VideoCodecByte& entry : kKzavVideoCodecs) {
        if (entry.codecByte == codecByte) {
            return entry;
        }
    }
    VideoCodecByte unknown = kUnknownKzavVideoCodec;
    // The caller gets back the byte it asked about, so byte 4 returns { 4, SP_ENC_UNKNOWN, 15 }.
    unknown.codecByte = codecByte;
    return unknown;
}

std::optional<uint8_t> KzavVideoCodecByteFor(int32_t encodeType) noexcept
{
    for (const VideoCodecByte& entry : kKzavVideoCodecs) {
        if (entry.encodeType == encodeType) {
            return entry.codecByte;
        }
    }
    return std::nullopt;
}

} // namespace Korzan::StreamParser
