// CRTPStream: RTP packets (RFC 3550), one whole packet per ParseData.
//
// The host names the streams with the "rtp_..." parameters (see
// StreamParser.h): a payload type and an encode type for video and for
// audio.  Each stream gets a media container (RTPMediaContainer.h) that
// collects its packets into frames and delivers them to the sink.  Nothing
// is kept between calls: the input buffer forgets each packet.
#pragma once

#include "RTPMediaContainer.h"
#include "StreamAnalzyer/StreamParseBase.h"

#include <cstdint>
#include <memory>

namespace Korzan::StreamParser {

class CRTPStream : public CStreamParseBase, public IFrameCallBack {
public:
    CRTPStream() noexcept = default;
    ~CRTPStream() override = default;

    // One RTP packet: 0 when a stream took it, 6 when it was refused (no
    // stream for its payload type, a damaged header or payload).
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_RTP; }
    // The "rtp_..." keys; unknown names are ignored.  Always true.
    bool SetParam(const char* name, int64_t value) override;
    bool GetParam(const char* name, int64_t* value) override;

    bool IsFrameStart(uint32_t /*code*/) override { return false; }
    bool BuildFrame(CLogicData* /*data*/, int /*start*/, FrameRecord* /*frame*/) override { return false; }
    bool IsNextFrameStart(uint32_t /*code*/) override { return false; }

    int OnFrame(FrameRecord* /*frame*/) override { return 0; }

    // Handles one packet in memory (ParseData's work).
    int InputPacket(const uint8_t* packet, uint32_t length, IFrameCallBack* sink) noexcept;

private:
    std::unique_ptr<CRTPMediaContainer> m_audio;
    std::unique_ptr<CRTPMediaContainer> m_video;
    int32_t m_videoPayloadType = 0;
    int32_t m_videoEncodeType = 0;
    int32_t m_audioPayloadType = 0;
    int32_t m_audioEncodeType = 0;
    int32_t m_audioSampleRate = 0;
    int32_t m_audioChannels = 0;
};

} // namespace Korzan::StreamParser
