// CStreamParseBase: the start-code scanning loop shared by most parsers.
//
// The loop shifts every byte into a 32-bit big-endian window and asks the
// subclass whether the window begins a frame.  For each frame start the
// subclass answers in exactly one way:
//   BuildFrame false      - the header is not complete yet: wait for input;
//   status 2 after Build  - no length known (or a damaged header): the loop
//                           searches for the next start code (FindFrameEnd);
//   otherwise             - a frame of frameLength bytes, delivered as is.
#pragma once

#include "IStreamAnalzyer.h"
#include "LogicData.h"

namespace Korzan::StreamParser {

class CStreamParseBase : public IStreamAnalzyer {
public:
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;

    virtual bool IsFrameStart(uint32_t code) = 0;
    virtual bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) = 0;
    virtual void CheckFrameEnd(CLogicData* /*data*/, int /*start*/, FrameRecord* /*frame*/) { }
    virtual bool IsNextFrameStart(uint32_t code) = 0;
    virtual void DeliverFrame(FrameRecord* frame);
    virtual void OnParseBegin() { }
    // Called by FindFrameEnd with the position of the last byte of the next
    // start code; the default ends the frame just before that code.
    virtual int SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame);
    virtual void OnParseEnd() { }
    virtual bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame);

protected:
    // End of the stream: attaches `terminator` (length bytes, possibly none)
    // as the last block and parses once more with AtEnd() true, so that the
    // frame still pending finds its end.  With dropRest nothing is kept
    // afterwards: the terminator is no part of the stream.
    int ParseToEnd(CLogicData* data, IFrameCallBack* sink, const uint8_t* terminator, int length, bool dropRest);
    bool AtEnd() const noexcept { return m_atEnd; }

    // A search for the end of the frame at `start` that ran out of data may
    // resume, on the next block, where it stopped instead of starting over:
    // otherwise a long damaged stretch fed in small pieces would be searched
    // again from its start on every piece.  The frame that waits is the one
    // at position 0 of the next block's data (the loop keeps the data from
    // the frame's start).
    void DeferSearch(int start, int resumeAt) noexcept
    {
        m_deferredSearch = true;
        m_deferredFrom = resumeAt - start;
    }
    // The frame at `start` is the one whose search was deferred.
    bool HasDeferredSearch(int start) const noexcept { return m_deferredSearch && start == 0; }
    // Where the search for the end of the frame at `start` may begin: the
    // deferred position for the frame that waited, else `from`.
    int SearchFrom(int start, int from) const noexcept
    {
        return (m_deferredSearch && start == 0 && m_deferredFrom > from) ? m_deferredFrom : from;
    }

    IFrameCallBack* m_sink = nullptr;
    int32_t m_lastStartCode = 0;

private:
    bool m_atEnd = false;
    bool m_deferredSearch = false;
    int m_deferredFrom = 0;
};

} // namespace Korzan::StreamParser
