// CSsavStream: "SSAV" packets (stream type 149) whose payloads together form
// a Hik stream, program stream (145) or private (144).
//
// A packet is a 25-byte header (the magic, a packet type at byte 4, the
// payload length n at byte 21) and n payload bytes; the next packet begins
// after them, so "SSAV" inside a payload is never taken for a packet.  The
// first packet with a nonzero type starts the relaying; the packets before
// it are dropped.  A packet of type 1 whose payload begins with the Hik
// media header ("IMKH") names the inner stream by its system word (1
// private, 2 program stream); a switch between the two makes a fresh inner
// parser.  Every payload from the start of the relaying on goes to the
// inner parser, whose frames go out in copies that stay valid until the
// next ParseData; before any media header names the stream, the packets go
// out as they are.  A packet longer than kMaxPayloadLength is damage: a
// record of status 2 up to the next "SSAV".
#pragma once

#include "FrameCopies.h"
#include "LogicData.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <memory>

namespace Korzan::StreamParser {

class CSsavStream : public CStreamParseBase, public IFrameCallBack {
public:
    static constexpr int kHeaderSize = 25;
    static constexpr uint32_t kMaxPayloadLength = 0x13FFFFF;

    CSsavStream() noexcept;
    ~CSsavStream() override;
    CSsavStream(const CSsavStream&) = delete;
    CSsavStream& operator=(const CSsavStream&) = delete;

    int GetStreamType() override { return SP_STREAM_SSAV; }
    int Init() override;
    // End of data: the frames the inner parser still holds.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;
    void OnParseBegin() override { m_frameCopies.Reset(); }
    // The frames of the inner parser, copied and passed on.
    int OnFrame(FrameRecord* frame) override;

private:
    // The inner stream type a packet's payload names: 144 or 145, or 0.
    static int InnerTypeOf(const uint8_t* payload, uint32_t length) noexcept;
    void SwitchInner(int innerType) noexcept;

    uint32_t m_magic = 0;
    int m_innerType = 0;
    bool m_relaying = false;
    CLogicData m_innerData;
    std::unique_ptr<IStreamAnalzyer> m_inner;
    CFrameCopies m_frameCopies;
};

} // namespace Korzan::StreamParser
