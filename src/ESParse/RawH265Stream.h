// CRawH265Stream: a bare H.265 byte stream (Annex B) cut into one frame per
// coded picture.
//
// A new picture begins with a VPS, SPS or PPS, or with a slice segment whose
// first_slice_segment_in_pic_flag is set; further slice segments, SEI and
// access unit delimiters stay with the frame they follow.
#pragma once

#include "H265ESParser.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"

namespace Korzan::StreamParser {

class CRawH265Stream : public CStreamParseBase {
public:
    int GetStreamType() override { return SP_STREAM_RAW_H265; }
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override { return (code >> 8) == 0x000001; }
    bool IsNextFrameStart(uint32_t code) override { return (code >> 8) == 0x000001; }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

private:
    void Deliver(CLogicData* data, int start, int end);

    CH265ESParser m_esParser;
    CFrameHelper m_frameHelper;
    int32_t m_frameCounter = 0;

    // Scan state carried from block to block, relative to the buffered data.
    bool m_found = false;
    bool m_picturePending = false;
    int m_frameStart = 0;
    int m_windowStart = 0;
    int m_searchFrom = 0;
};

} // namespace Korzan::StreamParser
