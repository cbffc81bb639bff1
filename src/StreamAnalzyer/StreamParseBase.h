// CStreamParseBase: the start-code scanning loop shared by most parsers.
//
// The loop shifts every byte into a 32-bit big-endian window and asks the
// subclass whether the window begins a frame.  For each frame start,
// BuildFrame answers in exactly one of three ways:
//   false                 - the header is not complete yet: the loop keeps
//                           the data from the frame's start and waits for
//                           more input; the record is left without a length;
//   true with status 2    - the length is not known (the header does not
//                           give it, or it is damaged): the loop searches
//                           for the end with FindFrameEnd, which may itself
//                           answer that the end has not arrived yet (false),
//                           and frameLength is the step taken over a damaged
//                           header when the search is cut short;
//   true otherwise        - a frame of frameLength (at least 1) bytes that
//                           lie in the data, delivered as is.
// "The end has not been seen yet" is the second answer, never the first: a
// subclass whose frames end at the next start code overrides FindFrameEnd,
// which is where an unfinished search is deferred to the next block.
//
// Builds without NDEBUG, and builds that define SP_CHECK_CONTRACTS, check
// every answer in the loop and abort on one that breaks this contract.
#pragma once

#include "IStreamAnalzyer.h"
#include "LogicData.h"

namespace Korzan::StreamParser {

class CStreamParseBase : public IStreamAnalzyer {
public:
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;

    // The window (the four bytes just read) begins a frame; may remember the
    // code for BuildFrame.
    virtual bool IsFrameStart(uint32_t code) = 0;
    // Reads the header of the frame whose start code begins at `start`; the
    // three answers are above.
    virtual bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) = 0;
    // Called when BuildFrame gave a frame (status 0); may turn it into a
    // search (status 2) when the bytes after it do not begin a frame.
    virtual void CheckFrameEnd(CLogicData* /*data*/, int /*start*/, FrameRecord* /*frame*/) { }
    // The start test of the default FindFrameEnd.
    virtual bool IsNextFrameStart(uint32_t code) = 0;
    virtual void DeliverFrame(FrameRecord* frame);
    virtual void OnParseBegin() { }
    // Called by FindFrameEnd with the position of the last byte of the next
    // start code; the default ends the frame just before that code.
    virtual int SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame);
    virtual void OnParseEnd() { }
    // For a record with status 2: sets frameLength to where the frame ends,
    // true; false when the data ends first (the loop waits for more input).
    // The default ends it before the next window that IsNextFrameStart
    // accepts.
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
    // A frame whose header declares `length` bytes in all (its
    // `headerSize`-byte header included), taken once it and the four bytes
    // after it have arrived (at the end of the stream, without them) and
    // those four bytes begin a frame: then frameData, payload and the
    // lengths are set.  Damage (status 2, to be measured to the next frame
    // start) when it is longer than maxLength, cut short by the end of the
    // stream or not followed by a frame start.  False to wait for input.
    bool TakeDeclaredFrame(
        CLogicData* data, int start, int headerSize, int64_t length, int64_t maxLength, FrameRecord* frame);

    // The four-byte window a search that begins at `from` starts with: the
    // bytes from `first` up to `from`, with 0xFF for those before `first`.
    // A search resumed part-way then sees the same windows as one run from
    // the start.
    static uint32_t SearchWindow(CLogicData* data, int first, int from) noexcept;

    IFrameCallBack* m_sink = nullptr;
    int32_t m_lastStartCode = 0;

private:
    bool m_atEnd = false;
    bool m_deferredSearch = false;
    int m_deferredFrom = 0;
};

} // namespace Korzan::StreamParser
