// CKZPTStream: the maker's older format of "KZPT" video frames (a 32-bit
// length, then MPEG-4 Part 2 video) and 00 00 01 F0 audio frames.  Created
// by CKZOldStream once it has recognised two "KZPT" frames in a row.
//
// A declared length above kMaxFrameLength is damage; every header read stays
// inside the frame; a frame is taken only once the four bytes after it have
// arrived (at Flush without them) and begin a frame.
#pragma once

#include "ESParse/MPEG4ESParser.h"
#include "FrameHelper.h"
#include "StreamParseBase.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CKZPTStream : public CStreamParseBase, public CFrameHelper {
public:
    static constexpr int64_t kMaxFrameLength = 0x13FFFFF;

    int GetStreamType() override { return SP_STREAM_KZPT; }
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;

private:
    bool BuildVideo(CLogicData* data, int start, FrameRecord* frame);
    bool BuildAudio(CLogicData* data, int start, FrameRecord* frame);
    // Size, rate and time code of an I frame's payload.
    void ReadIntraHeaders(FrameRecord* frame);

    CMPEG4ESParser m_esParser;
    uint32_t m_videoSeq = 0;
    uint32_t m_audioSeq = 0;
};

} // namespace Korzan::StreamParser
