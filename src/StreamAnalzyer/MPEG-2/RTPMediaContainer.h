// The media containers of CRTPStream: each collects the payloads of the RTP
// packets (RFC 3550) of one stream into frames and delivers every finished
// frame to the sink.
//
//   CRTPVideoH264Container   H.264 (RFC 6184): single NAL units, STAP-A and
//                            FU-A to an Annex B byte stream
//   CRTPVideoH265Container   H.265 (RFC 7798): single NAL units, AP and FU
//   CRTPVideoMpeg4Container  MPEG-4 Part 2 (RFC 3016), payloads as they are
//   CRTPVideoJpegContainer   JPEG (RFC 2435): the JPEG file rebuilt from the
//                            RTP JPEG headers, or a payload that is a JPEG
//   CRTPVideoContainer       other video codecs, payloads as they are
//                            (MPEG-2 video without its RFC 2250 header)
//   CRTPAudioContainer       audio, one frame per packet (AAC as ADTS)
//   CRTPOthersContainer      data frames, payloads as they are
//
// Every read is bounded by the packet; every buffer by kMaxFrameBytes.
#pragma once

#include "StreamAnalzyer/IStreamAnalzyer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class CESParser;

class CRTPMediaContainer {
public:
    static constexpr uint32_t kRtpHeaderSize = 12;
    // The largest frame a container assembles; a stream whose frames never
    // end (a marker bit that never comes) is cut there.
    static constexpr uint32_t kMaxFrameBytes = 8u << 20;

    CRTPMediaContainer() noexcept = default;
    virtual ~CRTPMediaContainer() = default;
    CRTPMediaContainer(const CRTPMediaContainer&) = delete;
    CRTPMediaContainer& operator=(const CRTPMediaContainer&) = delete;

    // One whole RTP packet.  0, or 6 when it is refused (a damaged header or
    // a payload its packetisation does not allow).
    virtual int InputPacket(const uint8_t* packet, uint32_t length) noexcept;
    // Audio: the frame of the packet just given.  Video: the frame that the
    // marker bit ended.  False when nothing could be delivered.
    virtual bool OutputAudioFrame(int32_t /*sampleRate*/, int32_t /*channels*/) noexcept { return true; }
    virtual bool OutputFrame() noexcept { return true; }
    virtual void SetChannels(int32_t /*n*/) noexcept { }
    virtual int32_t GetChannels() noexcept { return 0; }

    bool m_isAudio = false;
    IFrameCallBack* m_callback = nullptr;
    int32_t m_sampleRate = 0;
    int32_t m_channelCount = 0;
    int32_t m_channelId = 0;
    int32_t m_deinterlace = 0;
    int32_t m_frameRate = 0;
    bool m_discardFlag = false;

protected:
    // Checks the fixed header and finds the payload.  False refuses the
    // packet (and drops the frame being assembled).
    bool ParseRTPHeader(const uint8_t* packet, uint32_t length) noexcept;
    // The common start of InputPacket: the header, and a fresh buffer when
    // the last frame was delivered.
    bool BeginPacket(const uint8_t* packet, uint32_t length) noexcept;
    // Appends to the frame; false (and the frame dropped) past the cap or
    // when memory runs out.
    bool Append(const uint8_t* bytes, size_t length) noexcept;
    bool AppendStartCode() noexcept;
    void DropFrame() noexcept;
    // The gap test of the discard flag: true when the frame is to be
    // dropped (its number is used up).
    bool DropForGap() noexcept;
    // Counts the collected frame and starts its record: zeroed, with the
    // frame's bytes as payload and frame data.  False when the gap test
    // drops it.
    bool StartRecord(FrameRecord* frame) noexcept;
    // Milliseconds since the stream's first packet at the given clock rate.
    uint32_t ElapsedMs(uint32_t clockRate) noexcept;
    void Deliver(FrameRecord* frame) noexcept;

    std::vector<uint8_t> m_buffer;
    uint8_t m_rtpHeader[kRtpHeaderSize] = {};
    uint32_t m_extensionLength = 0;
    uint32_t m_paddingLength = 0;
    uint32_t m_headerLength = 0;
    uint32_t m_payloadLength = 0;
    const uint8_t* m_payload = nullptr;
    uint32_t m_seq = 0;
    uint32_t m_prevSeq = 0;
    bool m_seqSeen = false;
    bool m_gap = false;
    uint32_t m_frameCount = 0;
    uint32_t m_rtpTimestamp = 0;
    uint32_t m_firstTimestamp = 0;
    bool m_firstTimestampSeen = false;
    bool m_newFrame = true;
};

class CRTPVideoH264Container : public CRTPMediaContainer {
public:
    CRTPVideoH264Container() noexcept;
    ~CRTPVideoH264Container() override;
    int InputPacket(const uint8_t* packet, uint32_t length) noexcept override;
    bool OutputFrame() noexcept override;

protected:
    explicit CRTPVideoH264Container(bool h265) noexcept;

private:
    int InputH264() noexcept;
    int InputH265() noexcept;
    bool AppendNal(const uint8_t* nal, size_t length) noexcept;
    // The NAL units of an aggregation packet (STAP-A, or H.265 type 48),
    // each at least `smallest` bytes; false, and nothing taken, when a size
    // lies.
    bool AppendAggregated(const uint8_t* units, uint32_t length, uint32_t smallest) noexcept;
    // One fragment of a fragmentation unit (FU-A, or H.265 type 49), with the
    // NAL header the first fragment rebuilds; false for a lost start or
    // memory.
    bool AppendFragment(uint8_t fuHeader, const uint8_t* nalHeader, uint32_t headerLength, bool slice,
        const uint8_t* fragment, uint32_t length) noexcept;

    bool m_h265;
    std::unique_ptr<CESParser> m_parser;
    bool m_sliceSeen = false;
    // A fragmented NAL unit is open: its middle and end fragments may follow.
    bool m_inFragment = false;
};

class CRTPVideoH265Container : public CRTPVideoH264Container {
public:
    CRTPVideoH265Container() noexcept
        : CRTPVideoH264Container(true)
    {
    }
};

class CRTPVideoMpeg4Container : public CRTPMediaContainer {
public:
    CRTPVideoMpeg4Container() noexcept;
    ~CRTPVideoMpeg4Container() override;
    int InputPacket(const uint8_t* packet, uint32_t length) noexcept override;
    bool OutputFrame() noexcept override;

private:
    std::unique_ptr<CESParser> m_parser;
};

class CRTPVideoJpegContainer : public CRTPMediaContainer {
public:
    CRTPVideoJpegContainer() noexcept { m_newFrame = false; }
    int InputPacket(const uint8_t* packet, uint32_t length) noexcept override;
    bool OutputFrame() noexcept override;

    // The picture size from the SOF0 segment of a JPEG file; false when the
    // walk meets no SOF0 inside the data.
    static bool FindJpegSize(const uint8_t* data, size_t length, int32_t* width, int32_t* height) noexcept;

private:
    // Writes the JPEG headers (SOI, quantisation, frame, Huffman and scan
    // headers) for an RFC 2435 picture.
    bool AppendJpegHeaders(uint32_t type, uint32_t width, uint32_t height, const uint8_t* tables, uint32_t tableLength,
        uint32_t restartInterval) noexcept;

    // The RFC 2435 picture being rebuilt: its offset where the next
    // fragment must start, and whether its headers are written.
    bool m_rfc2435 = false;
    uint32_t m_nextOffset = 0;
    bool m_headersWritten = false;
    uint8_t m_lastQ = 0;
    std::vector<uint8_t> m_tables; // quantisation tables of the last picture with in-band tables
    std::vector<uint8_t> m_headerScratch;
};

// Video of a codec this layer does not depacketise: payloads as they are
// (MPEG-2 video without its 4-byte RFC 2250 header), one frame per marker.
class CRTPVideoContainer : public CRTPMediaContainer {
public:
    explicit CRTPVideoContainer(int32_t encodeType) noexcept;
    ~CRTPVideoContainer() override;
    int InputPacket(const uint8_t* packet, uint32_t length) noexcept override;
    bool OutputFrame() noexcept override;

private:
    int32_t m_encodeType;
    std::unique_ptr<CESParser> m_parser;
};

class CRTPAudioContainer : public CRTPMediaContainer {
public:
    explicit CRTPAudioContainer(int32_t encodeType) noexcept;
    int InputPacket(const uint8_t* packet, uint32_t length) noexcept override;
    bool OutputAudioFrame(int32_t sampleRate, int32_t channels) noexcept override;
    void SetChannels(int32_t n) noexcept override { m_channels = n; }
    int32_t GetChannels() noexcept override { return m_channels; }

private:
    int32_t m_encodeType;
    int32_t m_channels = 0;
};

class CRTPOthersContainer : public CRTPMediaContainer {
public:
    int InputPacket(const uint8_t* packet, uint32_t length) noexcept override;
    bool OutputFrame() noexcept override;
};

// The container for an encode type on its side: the video codes 1 MPEG-4,
// 2 and 4 H.264, 3 JPEG, 12 H.265, 9 MPEG-2 and 11 SVAC, other codes data;
// on the audio side always an audio container.  Null when memory fails.
std::unique_ptr<CRTPMediaContainer> CreateVideoContainer(int32_t encodeType) noexcept;
std::unique_ptr<CRTPMediaContainer> CreateAudioContainer(int32_t encodeType) noexcept;

} // namespace Korzan::StreamParser
