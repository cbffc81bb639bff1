// CRawH265Stream: a bare H.265 byte stream (Annex B) cut into one frame per
// coded picture by the shared NAL cutter.
//
// A new picture begins with a VPS, SPS or PPS, or with a slice segment whose
// first_slice_segment_in_pic_flag is set; further slice segments, SEI and
// access unit delimiters stay with the frame they follow.
#pragma once

#include "H265ESParser.h"
#include "NalStreamCutter.h"

namespace Korzan::StreamParser {

class CRawH265Stream : public CNalStreamCutter {
public:
    int GetStreamType() override { return SP_STREAM_RAW_H265; }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

protected:
    CodeAnswer OnStartCode(CLogicData* data, const StartCode& code) override;
    // The scan resumes after the NAL header's first byte when the code had
    // three bytes, at it when four: a code is recognised once the byte that
    // completes its window has come in.
    int ScanResumesAt(const StartCode& code) const override { return code.fourByte ? code.header : code.header + 1; }
    void OnStreamEnd() override { m_picturePending = false; }

private:
    CH265ESParser m_esParser;
    bool m_picturePending = false;
};

} // namespace Korzan::StreamParser
