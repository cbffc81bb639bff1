// Reading captured RTP for streamprobe: a file in the RFC 4571 framing (a
// 2-byte big-endian length before each packet, as GStreamer's rtpstreampay
// writes it), or a pcap / pcapng capture (UDP over IPv4 and IPv6, and
// RTSP-interleaved RTP over TCP) where the build has libpcap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Korzan::Tools {

// Whether this build reads pcap and pcapng captures.
bool RtpCaptureHasPcap();

// Calls `packet` with each RTP packet of the capture in file order (RTCP
// and packets that are not RTP version 2 are left out).  False, with the
// reason in *error, when the file cannot be read as a capture.
bool ReadRtpCapture(
    const std::string& path, const std::function<void(const uint8_t*, size_t)>& packet, std::string* error);

// What a payload type carries: the encode type and side the parser is told,
// and the clock rate and channels of audio.
struct RtpCodec {
    std::string name;
    int32_t encodeType = 0;
    bool video = false;
    int32_t clockRate = 0;
    int32_t channels = 0;
};

// The static payload types (RFC 3551) that name a codec the parser knows.
std::map<int, RtpCodec> DefaultRtpMap();
// Adds "PT=CODEC[/RATE[/CHANNELS]],..." to the map (CODEC: H264, H265,
// MP4V, JPEG, MPV, PCMU, PCMA, AAC, MPA).  The one-line problem, or nothing.
std::optional<std::string> ParseRtpMap(const std::string& text, std::map<int, RtpCodec>* map);

// One RTP stream (SSRC) of a capture, as the summary lists it.
struct RtpStreamStats {
    uint32_t ssrc = 0;
    int payloadType = 0;
    uint64_t packets = 0;
    uint64_t lost = 0; // missing by the sequence numbers
    bool haveSeq = false;
    uint16_t lastSeq = 0;
    std::string role; // "video", "audio" or "" (not fed)

    void Add(uint16_t seq);
};

} // namespace Korzan::Tools
