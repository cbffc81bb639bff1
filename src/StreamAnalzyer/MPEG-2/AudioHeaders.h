// The frame headers of the audio codecs that MPEG system streams and RTP
// carry: the AAC sampling-frequency table with the ADTS header
// (ISO/IEC 13818-7) and the MPEG-1/2 audio frame header (ISO/IEC 11172-3,
// 13818-3).  Stateless; every read is bounded by the bytes given.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace Korzan::StreamParser {

// sampling_frequency_index 0 to 12; 13 and 14 are reserved, 15 means the
// rate is written out elsewhere.
constexpr std::array<int32_t, 13> kAacSampleRates = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000,
    12000, 11025, 8000, 7350 };

// The sampling-frequency index of a rate: the index of that rate in the
// table, or, for a rate the table does not hold, of the nearest one.
// Rates of 0 or below give the index of 8000 Hz.
uint8_t AacSampleRateIndex(int32_t sampleRate) noexcept;
// The rate of an index, 0 for an index the table does not hold.
int32_t AacSampleRate(uint32_t index) noexcept;

constexpr uint32_t kAdtsHeaderSize = 7;

struct AudioFrameInfo {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitRate = 0; // bits per second, 0 when the header does not tell
};

// Reads the ADTS header at the front of the bytes.  False when fewer than 7
// bytes are there, the sync word is missing or the rate index is reserved.
bool ReadAdtsHeader(std::span<const uint8_t> bytes, AudioFrameInfo* info) noexcept;

// Writes a 7-byte ADTS header for one AAC LC raw data block of
// `payloadLength` bytes (the frame length counts the header too).
void WriteAdtsHeader(uint8_t* out, int32_t sampleRate, uint32_t channelConfiguration, uint32_t payloadLength) noexcept;

// Reads the MPEG audio frame header at the front of the bytes (layers I to
// III, MPEG-1, MPEG-2 and MPEG-2.5).  False when fewer than 4 bytes are
// there or the header is not valid.
bool ReadMpegAudioHeader(std::span<const uint8_t> bytes, AudioFrameInfo* info) noexcept;

} // namespace Korzan::StreamParser
