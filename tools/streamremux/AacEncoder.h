// Audio that the output container cannot hold as it is (G.711 and PCM in
// MPEG-TS), decoded to samples here and encoded to AAC with libavcodec.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace Korzan::Tools {

enum class SampleCoding { ALaw, MuLaw, Pcm8, Pcm16 };

// One 16-bit sample of each G.711 code (ITU-T G.711, the inverse of the
// companding).
int16_t ALawToLinear(uint8_t code) noexcept;
int16_t MuLawToLinear(uint8_t code) noexcept;

class AacEncoder {
public:
    AacEncoder() = default;
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Sets up the encoder; on failure the message.  The stream's codec
    // parameters are filled from it.
    bool Open(SampleCoding coding, int sampleRate, int channels, AVCodecParameters* parameters, std::string* problem);

    // The encoder's time base is 1 / sample rate.
    int SampleRate() const { return m_sampleRate; }

    // Feeds one record's coded samples, starting at sample `start` on the
    // output time line (a jump leaves a gap; an overlap is cut off).
    // Each finished AAC packet goes to emit; false when encoding failed.
    using Emit = std::function<bool(AVPacket* packet)>;
    bool Push(std::span<const uint8_t> coded, int64_t start, const Emit& emit);
    // Encodes what is left and drains the encoder (once; nothing may be
    // pushed after it).
    bool Finish(const Emit& emit);

private:
    bool EncodeFrame(const Emit& emit, bool flush);
    bool Drain(const Emit& emit);

    SampleCoding m_coding = SampleCoding::Pcm16;
    int m_sampleRate = 0;
    int m_channels = 1;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<float> m_pending; // interleaved samples waiting for a whole frame
    int64_t m_pendingStart = 0; // the output sample of m_pending[0]
    bool m_started = false;
    bool m_finished = false;
};

} // namespace Korzan::Tools
