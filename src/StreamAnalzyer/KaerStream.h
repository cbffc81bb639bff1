// CKaerStream: packets of a 16-byte header and a body; consecutive packets
// with the same frame number make one frame.
//   0   frame number (16 bits)
//   8   time in hundredths of a second (0 to 99, wrapping)
//   9   "P": audio; anything else video, bit 7 set: the marker at 12 is not
//       part of the payload
//   10  L (16 bits): the packet occupies 12 + L bytes
//   12  00 00 00 01 (a header is recognised by it)
// A frame is delivered when a packet of another frame number arrives, or at
// Flush.  Its record holds the packets, then the payload gathered from them.
#pragma once

#include "ESParse/H264ESParser.h"
#include "FrameHelper.h"
#include "StreamParseBase.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

class CKaerStream : public CStreamParseBase, public CFrameHelper {
public:
    static constexpr int kHeaderSize = 16;
    static constexpr int kLengthBase = 12; // L counts from here
    // A frame whose packets grow past this is delivered as damaged (its
    // frame number never changed), and gathering starts over.
    static constexpr uint32_t kMaxFrameLength = 0x13FFFFF;

    CKaerStream() noexcept;

    int GetStreamType() override { return SP_STREAM_KAER; }
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // Delivers the frame still open: no packet follows the last one.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t /*code*/) override { return false; }
    bool IsNextFrameStart(uint32_t /*code*/) override { return false; }
    // Fills the record of the gathered frame (its first packet's header
    // stored at open); data and start are not used.
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

private:
    using Header = std::array<uint8_t, kHeaderSize>;

    // Adds the packet's bytes to the open frame: false when memory fails.
    bool Gather(const uint8_t* packet, int length);
    void DeliverOpenFrame(int32_t status);
    void UpdateFrameRate(const Header& first) noexcept;
    uint8_t* AcquireCopy(uint32_t length) noexcept;

    // The open frame's packets and payload.  They grow geometrically, so
    // that a frame of many packets is copied a bounded number of times.
    std::vector<uint8_t> m_frameBytes;
    std::vector<uint8_t> m_payload;
    bool m_open = false;
    Header m_firstHeader {};
    Header m_previousHeader {};
    Header m_previousVideoHeader {};
    CH264ESParser m_esParser;
    int32_t m_frameRate = 0;
    int32_t m_rateFrames = 0;
    int32_t m_rateHundredths = 0;
    uint32_t m_videoSeq = 0;
    uint32_t m_audioSeq = 0;
    std::vector<std::vector<uint8_t>> m_frameCopies;
    size_t m_frameCopiesUsed = 0;
};

} // namespace Korzan::StreamParser
