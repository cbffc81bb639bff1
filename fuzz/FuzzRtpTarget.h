// The body of the RTP fuzz target, shared with the regression tests: the
// first six bytes of the input choose the "rtp_..." keys, the rest is a run
// of packets each behind a 2-byte big-endian length (the RFC 4571 framing
// of the fixtures under tests/data/rtp), fed one packet per input.
#pragma once

#include "FuzzSupport.h"

#include <array>

namespace Korzan::Fuzzing {

// Key bytes: 0 video encode type (index into kVideo, 0 none), 1 video
// payload type, 2 audio encode type (index into kAudio, 0 none), 3 audio
// payload type, 4 flags (bit 0 discard flag), 5 audio rate (index).
inline int RunRtpInput(const uint8_t* data, size_t size)
{
    static constexpr std::array<int, 9> kVideo = { 0, 1, 2, 3, 4, 9, 11, 12, 77 };
    static constexpr std::array<int, 7> kAudio = { 0, 14, 22, 26, 31, 16, 99 };
    static constexpr std::array<int, 6> kRates = { 8000, 16000, 44100, 48000, 0, 90000 };
    constexpr size_t kKeyBytes = 6;
    if (size < kKeyBytes) {
        return 0;
    }
    StreamParser_Init(nullptr);
    int32_t handle = StreamParser_CreateWithType(1048576, SP_STREAM_RTP);
    if (handle == 0) {
        return 0;
    }
    const int video = kVideo[data[0] % kVideo.size()];
    const int audio = kAudio[data[2] % kAudio.size()];
    if (video != 0) {
        StreamParser_SetParam(handle, "rtp_payload_type", data[1] & 0x7F);
        StreamParser_SetParam(handle, "rtp_encode_type", video);
    }
    if (audio != 0) {
        StreamParser_SetParam(handle, "rtp_audio_payload_type", data[3] & 0x7F);
        StreamParser_SetParam(handle, "rtp_audio_encode_type", audio);
        StreamParser_SetParam(handle, "rtp_audio_sample", kRates[data[5] % kRates.size()]);
        StreamParser_SetParam(handle, "rtp_audio_channels", 1 + (data[4] >> 4) % 8);
    }
    StreamParser_SetParam(handle, "rtp_discard_flag", data[4] & 1);
    StreamParser_SetParam(handle, "rtp_channel_id", data[4] >> 1);
    volatile uint32_t sink = 0;
    size_t pos = kKeyBytes;
    while (pos + 2 <= size) {
        const size_t length = std::min<size_t>((size_t { data[pos] } << 8) | data[pos + 1], size - pos - 2);
        StreamParser_InputData(handle, data + pos + 2, static_cast<uint32_t>(length));
        Drain(handle, nullptr, &sink);
        pos += 2 + length;
    }
    StreamParser_Flush(handle);
    Drain(handle, nullptr, &sink);
    StreamParser_Destroy(handle);
    return 0;
}

} // namespace Korzan::Fuzzing
