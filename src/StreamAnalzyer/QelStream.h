// CQelStream: packets of a 24-byte header (57 13 00 00; at 12 bit 7 marks
// the last fragment of a video frame; at 17 the type, 0 audio or 6 video; at
// 18 the 16-bit payload length n) and n bytes of payload.  An audio packet
// is a frame; a video frame arrives in fragments that are joined until the
// last one.
#pragma once

#include "ByteBuffer.h"
#include "ESParse/H264ESParser.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

constexpr uint32_t kQelStart = 0x57130000;

class CQelStream : public CStreamParseBase {
public:
    static constexpr int kHeaderSize = 24;
    // A video frame that grows past this without its last fragment is
    // delivered as damaged, and assembly starts over.
    static constexpr uint32_t kMaxFrameLength = 0x13FFFFF;

    CQelStream() noexcept;

    int GetStreamType() override { return SP_STREAM_QEL; }
    // A video frame still being joined at the end of the stream is delivered
    // with status 2: its last fragment never came.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override { return code == kQelStart; }
    bool IsNextFrameStart(uint32_t code) override { return code == kQelStart; }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;
    void OnParseBegin() override { m_frameCopiesUsed = 0; }

private:
    // Delivers the joined fragments with the given status.
    void DeliverAssembly(FrameRecord* frame, int32_t status);
    uint8_t* AcquireCopy(uint32_t length) noexcept;

    bool m_lastFragment = false;
    ByteBuffer m_assembly;
    CH264ESParser m_esParser;
    uint32_t m_videoSeq = 0;
    uint32_t m_audioSeq = 0;
    std::vector<std::vector<uint8_t>> m_frameCopies;
    size_t m_frameCopiesUsed = 0;
};

} // namespace Korzan::StreamParser
