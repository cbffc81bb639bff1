// CLiyuanStream: frames between "NWJK" and "nwjk":
//   0   "NWJK" (bytes 4E 57 4A 4B)
//   4   payload length n (32 bits, little-endian)
//   11  "@" for a video frame; any other value: a frame passed on undecoded
//   12  the length information of the first NAL unit
//   16  n bytes: H.264 NAL units, each with its length information in the
//       4 bytes before its 00 00 00 01 start code
//   16+n "nwjk"
// A video frame's record carries the frame and, after it, its NAL units
// cut out again (RecutNalUnits) as the payload.
#pragma once

#include "ByteBuffer.h"
#include "ESParse/H264ESParser.h"
#include "FrameHelper.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

constexpr uint32_t kLiyuanStart = 0x4E574A4B; // "NWJK"
constexpr uint32_t kLiyuanTrailer = 0x6E776A6B; // "nwjk"

class CLiyuanStream : public CStreamParseBase, public CFrameHelper {
public:
    static constexpr int kHeaderSize = 16;
    static constexpr int kTrailerSize = 4;
    static constexpr int64_t kMaxFrameLength = 0x13FFFFF;

    int GetStreamType() override { return SP_STREAM_LIYUAN; }
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // The last frame is complete once its trailer is there; a damaged stretch
    // at the end of the stream is delivered up to its last byte.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override { return code == kLiyuanStart; }
    // The end of a damaged frame: the next trailer, or the next frame if it
    // comes first (so that a frame whose own trailer is damaged does not
    // take the good frame after it along).
    bool IsNextFrameStart(uint32_t code) override { return code == kLiyuanTrailer || code == kLiyuanStart; }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    // A damaged frame ends with the trailer the search found, or just before
    // the next frame.
    int SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame) override;
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;

private:
    uint8_t* AcquireCopy(uint32_t length) noexcept;

    CH264ESParser m_esParser;
    ByteBuffer m_build;
    uint32_t m_videoSeq = 0;
    std::vector<std::vector<uint8_t>> m_frameCopies;
    size_t m_frameCopiesUsed = 0;
};

} // namespace Korzan::StreamParser
