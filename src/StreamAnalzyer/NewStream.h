// CNewStream: the maker's older format with video start codes 00 00 01 FA to
// 00 00 01 FD, audio frames (00 00 01 F0) and data frames (00 00 01 F1), in
// three header layouts (variants 4, 192 and 193).  Created by CKZOldStream
// once it has recognised the layout.
//
// Every frame but a data frame states its length (24 bits); a length above
// kMaxFrameLength is damage, and a frame is taken only once the four bytes
// after it have arrived and begin a frame (at Flush the last frame is taken
// without them), so that the records do not depend on where the input is
// split.
#pragma once

#include "FrameHelper.h"
#include "StreamParseBase.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CNewStream : public CStreamParseBase, public CFrameHelper {
public:
    // The longest frame a header may declare (that of the own KZAV
    // container); a longer one is damage, not a frame to wait for.
    static constexpr int64_t kMaxFrameLength = 0x13FFFFF;

    // variant: 4, 192 or 193 (SP_STREAM_NEW_4, _192, _193).
    explicit CNewStream(int variant) noexcept;

    int GetStreamType() override { return SP_STREAM_NEW_4; }
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    // A damaged stretch ends before the next frame start, or at Flush at the
    // end of the data.
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;

    int Variant() const noexcept { return m_variant; }

private:
    enum class Header : uint8_t { Intra, Inter, Audio, Data };

    Header HeaderOf(uint32_t code) const noexcept;
    bool BuildIntra(CLogicData* data, int start, FrameRecord* frame);
    bool BuildInter(CLogicData* data, int start, FrameRecord* frame);
    bool BuildAudio(CLogicData* data, int start, FrameRecord* frame);
    bool BuildData(CLogicData* data, int start, FrameRecord* frame);
    void CopyKeyFrameTime(FrameRecord* frame) const noexcept;

    int m_variant;
    uint32_t m_videoSeq = 0;
    uint32_t m_audioSeq = 0;
    uint32_t m_dataSeq = 0;
};

} // namespace Korzan::StreamParser
