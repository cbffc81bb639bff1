// CRawMPEG2Stream: a bare MPEG-2 video stream cut into one frame per
// picture; a sequence header and a GOP header travel with the picture that
// follows them.
#pragma once

#include "MPEG2ESParser.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"

namespace Korzan::StreamParser {

class CRawMPEG2Stream : public CStreamParseBase, public CFrameHelper {
public:
    int GetStreamType() override { return SP_STREAM_RAW_MPEG2; }
    bool IsFrameStart(uint32_t code) override { return IsNextFrameStart(code); }
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    // Ends the last picture with a terminating sequence header code.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

private:
    CMPEG2ESParser m_esParser;
    int32_t m_frameCounter = 0;
    bool m_deferredPictureSeen = false;
};

} // namespace Korzan::StreamParser
