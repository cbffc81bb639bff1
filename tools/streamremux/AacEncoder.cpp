/*
 * Turns G.711 or PCM records into AAC packets through libavcodec. Open must succeed before the
 * first Push. Push converts the coded samples to interleaved floats, lines them up with the output
 * time line and passes whole frames to EncodeFrame, whose packets reach the caller through Drain
 * and emit. Finish encodes the remainder and ends the stream. The waiting samples and the time of
 * the first of them must change together, since packet times are derived from the pair.
 */
#include "AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>

namespace Korzan::Tools {

namespace {

constexpr int64_t kAacBitRatePerChannel = 48000;
// A jump this far ahead is a gap filled with silence; further, the encoder
// starts over at the new time (a packet's time stamp says where).
constexpr int64_t kLongestSilenceSeconds = 10;

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

} // namespace

// The XOR undoes the inversion of every second bit, and a set top bit then means a positive
// sample. Code 0xD5 becomes 0x80, segment 0, and gives 8; code 0xAA becomes 0xFF, segment 7, and
// gives (240 + 264) << 6 = 32256.
int16_t ALawToLinear(uint8_t code) noexcept
{
    code ^= 0x55;
    int magnitude = (code & 0x0F) << 4;
    const int segment = (code & 0x70) >> 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        magnitude = (magnitude + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((code & 0x80) != 0 ? magnitude : -magnitude);
}

// All bits are sent inverted, and the bias 0x84 is added before the shift and taken off after it.
// Code 0xFF gives 132 - 132 = 0; code 0x00 gives -((252 << 7) - 132) = -32124.
int16_t MuLawToLinear(uint8_t code) noexcept
{
    code = static_cast<uint8_t>(~code);
    int magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    magnitude -= 0x84;
    return static_cast<int16_t>((code & 0x80) != 0 ? -magnitude : magnitude);
}

// The libavcodec free functions accept null pointers, so an encoder that was never opened, or only
// partly, is released the same way.
AacEncoder::~AacEncoder()
{
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_context);
}

bool AacEncoder::Open(
    SampleCoding coding, int sampleRate, int channels, AVCodecParameters* parameters, std::string* problem)
{
    m_coding = coding;
    m_sampleRate = sampleRate;
    m_channels = std::clamp(channels, 1, 2);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        *problem = "this libavcodec has no AAC encoder";
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_context == nullptr || m_frame == nullptr || m_packet == nullptr) {
        *problem = "out of memory";
        return false;
    }
    // Planar float, which is why EncodeFrame splits the interleaved samples into one plane per
    // channel.
    m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_context->sample_rate = sampleRate;
    av_channel_layout_default(&m_context->ch_layout, m_channels);
    m_context->bit_rate = kAacBitRatePerChannel * m_channels;
    m_context->time_base = AVRational { 1, sampleRate };
    // Puts the AAC configuration into the context's extradata instead of the packets. It must be
    // set before avcodec_open2 to have effect.
    m_context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int result = avcodec_open2(m_context, codec, nullptr); result < 0) {
        *problem = "the AAC encoder cannot be opened at " + std::to_string(sampleRate) + " Hz: " + AvError(result);
        return false;
    }
    m_frame->format = m_context->sample_fmt;
    // The encoder sets frame_size while it is opened, so the frame can be sized only now.
    m_frame->nb_samples = m_context->frame_size;
    m_frame->sample_rate = sampleRate;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0 || av_frame_get_buffer(m_frame, 0) < 0) {
        *problem = "out of memory";
        return false;
    }
    // Copied after opening, so that the extradata made there is included.
    if (avcodec_parameters_from_context(parameters, m_context) < 0) {
        *problem = "out of memory";
        return false;
    }
    return true;
}

bool AacEncoder::Push(std::span<const uint8_t> coded, int64_t start, const Emit& emit)
{
    const size_t bytesPerSample = m_coding == SampleCoding::Pcm16 ? 2 : 1;
    const size_t samples = coded.size() / bytesPerSample / static_cast<size_t>(m_channels);
    if (!m_started) {
        m_started = true;
        m_pendingStart = start;
    }
    // The sample at which the next record should start: with m_pendingStart 1000 and 2048 floats
    // of stereo waiting, 1000 + 1024 = 2024.
    const int64_t expected = m_pendingStart + static_cast<int64_t>(m_pending.size()) / m_channels;
    size_t skip = 0;
    if (start > expected) {
        if (start - expected > kLongestSilenceSeconds * m_sampleRate) {
            // A long gap: what is waiting goes out as one frame padded
            // with silence, and the samples go on at the new time.
            if (!m_pending.empty()) {
                m_pending.resize(static_cast<size_t>(m_context->frame_size) * m_channels, 0.0f);
                if (!EncodeFrame(emit, false)) {
                    return false;
                }
            }
            m_pendingStart = start;
        } else {
            m_pending.resize(m_pending.size() + static_cast<size_t>(start - expected) * m_channels, 0.0f);
        }
    } else if (start < expected) {
        // An overlap is cut from the record's front: expected 2024 and start 2000 skip 24 samples.
        // The cap at the record's length makes one that lies wholly in the past add nothing.
        skip = static_cast<size_t>(std::min<int64_t>(expected - start, static_cast<int64_t>(samples)));
    }
    m_pending.reserve(m_pending.size() + (samples - skip) * m_channels);
    // Here i counts interleaved values, not samples per channel, so 16-bit data is read at byte 2
    // * i, low byte first.
    for (size_t i = skip * m_channels; i < samples * m_channels; ++i) {
        int sample;
        switch (m_coding) {
        case SampleCoding::ALaw:
            sample = ALawToLinear(coded[i]);
            break;
        case SampleCoding::MuLaw:
            sample = MuLawToLinear(coded[i]);
            break;
        case SampleCoding::Pcm8:
            // 8-bit PCM is unsigned with silence at 128: 0 becomes -32768 and 255 becomes 32512.
            sample = (static_cast<int>(coded[i]) - 128) << 8;
            break;
        default:
            sample = static_cast<int16_t>(coded[2 * i] | (coded[2 * i + 1] << 8));
            break;
        }
        m_pending.push_back(static_cast<float>(sample) / 32768.0f);
    }
    const size_t frameSamples = static_cast<size_t>(m_context->frame_size);
    while (m_pending.size() >= frameSamples * m_channels) {
        if (!EncodeFrame(emit, false)) {
            return false;
        }
    }
    return true;
}

bool AacEncoder::EncodeFrame(const Emit& emit, bool flush)
{
    // The encoder may still hold a reference to the buffers of the last frame sent; this gives the
    // frame its own before they are overwritten.
    if (av_frame_make_writable(m_frame) < 0) {
        return false;
    }
    const size_t frameSamples = static_cast<size_t>(m_context->frame_size);
    const size_t available = std::min(frameSamples, m_pending.size() / m_channels);
    for (int channel = 0; channel < m_channels; ++channel) {
        float* plane = reinterpret_cast<float*>(m_frame->data[channel]);
        for (size_t i = 0; i < frameSamples; ++i) {
            plane[i] = i < available ? m_pending[i * m_channels + channel] : 0.0f;
        }
    }
    // Only the flushing call may send a short frame, as an encoder with a fixed frame size accepts
    // one only at the end.
    m_frame->nb_samples = flush ? static_cast<int>(std::max<size_t>(available, 1)) : m_context->frame_size;
    m_frame->pts = m_pendingStart;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(available * m_channels));
    m_pendingStart += static_cast<int64_t>(available);
    if (avcodec_send_frame(m_context, m_frame) < 0) {
        return false;
    }
    return Drain(emit);
}

// Hands over every packet that is ready. Needing more input and having reached the end are both
// normal ways to stop. Running it after each frame keeps the encoder ready to take the next one.
bool AacEncoder::Drain(const Emit& emit)
{
    for (;;) {
        int result = avcodec_receive_packet(m_context, m_packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            return false;
        }
        bool written = emit(m_packet);
        // The packet is reused, so emit must copy the data or take its own reference if it keeps
        // it.
        av_packet_unref(m_packet);
        if (!written) {
            return false;
        }
    }
}

bool AacEncoder::Finish(const Emit& emit)
{
    if (m_context == nullptr || m_finished) {
        return true;
    }
    // Set before encoding, so a Finish that failed is not tried again by a later call.
    m_finished = true;
    if (!m_pending.empty() && !EncodeFrame(emit, true)) {
        return false;
    }
    // A null frame tells the encoder that the input has ended, which releases the packets it was
    // holding back.
    if (avcodec_send_frame(m_context, nullptr) < 0) {
        return false;
    }
    return Drain(emit);
}

} // namespace Korzan::Tools
