/*
 * Cuts a byte stream, delivered in records of arbitrary extent, into whole MPEG audio or ADTS
 * frames with times. Push appends bytes and notes the stream offset and stamp of each record; Next
 * searches for a header, checks it, and copies out one frame per call. Offsets count from the
 * start of the stream, so they stay valid when consumed bytes are dropped from the buffer. Frame
 * times are counted in samples from the last stamp taken.
 */
#include "AudioFramer.h"

#include <array>

namespace Korzan::Tools {

namespace {

constexpr size_t kMpegHeaderSize = 4;
constexpr size_t kAdtsHeaderSize = 7;
constexpr uint32_t kAacFrameSamples = 1024;
// Bytes already cut are dropped from the buffer's front once this many
// have gathered.
constexpr size_t kCompactAt = 65536;

// kbit/s by [MPEG-1 ? 0 : 1][layer I, II, III][bitrate index 1 to 14].
constexpr std::array<std::array<std::array<uint16_t, 14>, 3>, 2> kBitRates = { {
    { { { 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },
        { 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },
        { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 } } },
    { { { 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },
        { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },
        { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 } } },
} };
// MPEG-2 halves these rates and MPEG-2.5 quarters them.
constexpr std::array<int, 3> kMpeg1Rates = { 44100, 48000, 32000 };
constexpr std::array<int, 13> kAdtsRates = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
    11025, 8000, 7350 };

} // namespace

// Works out the frame's length from the bit and sample rates, as the header does not state it. For
// FF FB 90 00 the fields are MPEG-1, layer III, 128 kbit/s and 44100 Hz, so the length is 144 *
// 128000 / 44100 = 417 bytes.
std::optional<AudioFrameShape> MpegAudioFrameAt(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kMpegHeaderSize || bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int version = (bytes[1] >> 3) & 3; // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layerBits = (bytes[1] >> 1) & 3; // 1: III, 2: II, 3: I
    const int rateIndex = bytes[2] >> 4;
    const int frequencyIndex = (bytes[2] >> 2) & 3;
    if (version == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || frequencyIndex == 3) {
        return std::nullopt; // reserved values, or a free bit rate (no length in the header)
    }
    const bool mpeg1 = version == 3;
    const int layer = 4 - layerBits;
    const uint32_t bitRate = kBitRates[mpeg1 ? 0 : 1][layer - 1][rateIndex - 1] * 1000u;
    const int sampleRate = kMpeg1Rates[frequencyIndex] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    const uint32_t padding = (bytes[2] >> 1) & 1;
    AudioFrameShape shape;
    shape.sampleRate = sampleRate;
    if (layer == 1) {
        shape.length = (12 * bitRate / sampleRate + padding) * 4;
        shape.samples = 384;
    } else if (layer == 2 || mpeg1) {
        shape.length = 144 * bitRate / sampleRate + padding;
        shape.samples = 1152;
    } else {
        shape.length = 72 * bitRate / sampleRate + padding;
        shape.samples = 576;
    }
    return shape.length > kMpegHeaderSize ? std::optional(shape) : std::nullopt;
}

std::optional<AudioFrameShape> AdtsFrameAt(std::span<const uint8_t> bytes)
{
    // The mask checks the last sync bits and the two layer bits, which must be zero. It lets the
    // MPEG version and CRC bits take either value.
    if (bytes.size() < kAdtsHeaderSize || bytes[0] != 0xFF || (bytes[1] & 0xF6) != 0xF0) {
        return std::nullopt;
    }
    const size_t frequencyIndex = (bytes[2] >> 2) & 0x0F;
    // A 13-bit length spread over three bytes, header included. Low bits 0 of the first, then 0x20
    // and 0x1F, give 0x20 << 3 = 256.
    const uint32_t length = ((bytes[3] & 3u) << 11) | (static_cast<uint32_t>(bytes[4]) << 3) | (bytes[5] >> 5);
    const bool crc = (bytes[1] & 1) == 0;
    // A length shorter than its own header is refused, so an accepted frame always moves Next
    // forward.
    if (frequencyIndex >= kAdtsRates.size() || length < kAdtsHeaderSize + (crc ? 2u : 0u)) {
        return std::nullopt;
    }
    AudioFrameShape shape;
    shape.length = length;
    // The two bits hold the number of data blocks less one: 0 means 1024 samples, 3 means 4096.
    shape.samples = kAacFrameSamples * ((bytes[6] & 3u) + 1);
    shape.sampleRate = kAdtsRates[frequencyIndex];
    return shape;
}

std::optional<AudioFrameShape> AudioFramer::ShapeAt(size_t at) const
{
    std::span<const uint8_t> rest(m_bytes.data() + at, m_bytes.size() - at);
    return m_kind == Kind::MpegAudio ? MpegAudioFrameAt(rest) : AdtsFrameAt(rest);
}

void AudioFramer::Push(std::span<const uint8_t> bytes, int64_t stampMs)
{
    // Waiting until at least half the buffer is used up keeps the cost of moving the rest low.
    // Adding to m_base what m_start loses leaves every stream offset unchanged.
    if (m_start >= kCompactAt && m_start * 2 >= m_bytes.size()) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_base += m_start;
        m_start = 0;
    }
    if (bytes.empty()) {
        return;
    }
    // Must be noted before the insertion, while the buffer's end is still where this record
    // begins.
    m_stamps.emplace_back(m_base + m_bytes.size(), stampMs);
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

bool AudioFramer::Next(Frame* frame, bool ended)
{
    const size_t headerSize = m_kind == Kind::MpegAudio ? kMpegHeaderSize : kAdtsHeaderSize;
    while (m_bytes.size() - m_start >= headerSize) {
        const std::optional<AudioFrameShape> shape = ShapeAt(m_start);
        if (!shape) {
            ++m_start;
            ++m_skipped;
            // After a break, the next candidate has to be confirmed by the header that follows it.
            m_locked = false;
            continue;
        }
        const size_t available = m_bytes.size() - m_start;
        if (available < shape->length) {
            return false;
        }
        if (!m_locked) {
            // Found by searching: a header must follow it (bytes inside a
            // frame can look like one), unless the stream ends with it.
            if (available < shape->length + headerSize && !ended) {
                return false;
            }
            if (available >= shape->length + headerSize && !ShapeAt(m_start + shape->length)) {
                // Moves on by one byte, not by the claimed length, because a real frame may begin
                // inside the false one.
                ++m_start;
                ++m_skipped;
                continue;
            }
            m_locked = true;
        }
        const uint64_t at = m_base + m_start;
        std::optional<int64_t> stamp;
        // Takes the latest stamp at or before the frame's start. With records at offsets 0 and 500
        // and frames of 417 bytes, the frame at 0 takes the first stamp, the one at 417 takes
        // none, and the one at 834 takes the second.
        while (!m_stamps.empty() && m_stamps.front().first <= at) {
            stamp = m_stamps.front().second;
            m_stamps.pop_front();
        }
        if (stamp || !m_haveAnchor || shape->sampleRate != m_anchorRate) {
            // Following() must run before the rate and sample count are replaced, as the samples
            // so far are timed at the old rate.
            m_anchorMs = stamp ? *stamp : m_haveAnchor ? Following() : 0;
            m_anchorRate = shape->sampleRate;
            m_samplesSinceAnchor = 0;
            m_haveAnchor = true;
        }
        frame->timeMs = Following();
        frame->samples = shape->samples;
        frame->sampleRate = shape->sampleRate;
        frame->bytes.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start),
            m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start + shape->length));
        m_samplesSinceAnchor += shape->samples;
        m_start += shape->length;
        return true;
    }
    return false;
}

int64_t AudioFramer::Following() const
{
    // Computed from the total since the anchor, so rounding does not add up: 100 frames of 1152
    // samples at 44100 Hz give 2612 ms, not 100 times 26.
    return m_anchorMs + (m_anchorRate > 0 ? m_samplesSinceAnchor * 1000 / m_anchorRate : 0);
}

} // namespace Korzan::Tools
