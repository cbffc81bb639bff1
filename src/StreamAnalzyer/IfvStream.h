// CIfvStream: the Ifv recordings, bare H.264 after a file header: read by
// a CRawH264Stream held inside, whose records it passes on unchanged.
#pragma once

#include "ESParse/RawH264Stream.h"
#include "IStreamAnalzyer.h"

namespace Korzan::StreamParser {

class CIfvStream : public IStreamAnalzyer {
public:
    int ParseData(CLogicData* data, IFrameCallBack* sink) override { return m_raw.ParseData(data, sink); }
    // The code of the format whose bare stream it is read as.
    int GetStreamType() override { return SP_STREAM_HUANGHE; }
    // Passed on, so that the last picture is delivered.
    int Flush(CLogicData* data, IFrameCallBack* sink) override { return m_raw.Flush(data, sink); }

private:
    CRawH264Stream m_raw;
};

} // namespace Korzan::StreamParser
