// CRawMPEG4Stream: a bare MPEG-4 Part 2 video stream, with the audio frames
// (00 00 01 F0) that the maker's devices interleave with the video.
//
// A video frame runs from a start code of the visual object sequence, the
// video object or the VOP up to the next such start code after its VOP
// header; an audio frame is its 8-byte header and its payload.
// CRawMPEG4StreamEx is the variant used inside another container: its
// audio header has 16 bytes and the end of an audio frame is not checked.
#pragma once

#include "MPEG4ESParser.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"

namespace Korzan::StreamParser {

class CRawMPEG4Stream : public CStreamParseBase, public CFrameHelper {
public:
    int GetStreamType() override { return SP_STREAM_RAW_MPEG4; }
    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    void CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    // A video frame ends at the next frame start after its headers.
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;
    // Ends the last frame with a terminating audio start code.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    virtual bool BuildAudioFrame(CLogicData* data, int start, FrameRecord* frame);
    // The four bytes at start + length begin a frame.
    virtual bool IsAudioFrameEnd(CLogicData* data, int start, int length);

protected:
    // The audio header size: 8 here, 16 in the variant.
    virtual int AudioHeaderSize() const { return 8; }

private:
    bool BuildVideoFrame(CLogicData* data, int start, FrameRecord* frame);
    bool ReadVideoHeaders(CLogicData* data, int start, FrameRecord* frame, int* headerEnd);

    CMPEG4ESParser m_esParser;
    int32_t m_videoCounter = 0;
    int32_t m_audioCounter = 0;
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
    // The headers of the frame that waits for its end.
    FrameRecord m_deferredFrame {};
    int m_deferredHeaderEnd = 0;
    // Where the headers of the video frame being built end.
    int m_videoHeaderEnd = 0;
};

class CRawMPEG4StreamEx : public CRawMPEG4Stream {
public:
    bool IsAudioFrameEnd(CLogicData*, int, int) override { return true; }

protected:
    int AudioHeaderSize() const override { return 16; }
};

} // namespace Korzan::StreamParser
