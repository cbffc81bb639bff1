// CNalStreamCutter: the start-code scan that cuts a bare NAL-unit byte stream
// (H.264, H.265, SVAC: units behind 00 00 01 or 00 00 00 01) into frames.
//
// The cutter finds every start code with the fast search and hands it to
// the codec (OnStartCode), which decides where pictures begin and end and
// delivers them with DeliverUpTo.  The cutter keeps the frame being
// assembled, and where its scan stands, from one block to the next, so that
// the bytes of a pending picture are kept but never scanned twice; Flush
// ends the stream with a terminating start code 00 00 00 01.
//
// A start code counts from its first 00; it is a four-byte code when the
// zero byte before 00 00 01 came in after the scan last resumed
// (ScanResumesAt), so a zero that belongs to the previous unit's header is
// never taken for part of the next code.
#pragma once

#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"

namespace Korzan::StreamParser {

class CNalStreamCutter : public CStreamParseBase {
public:
    int ParseData(CLogicData* data, IFrameCallBack* sink) final;
    // Ends the last unit with a terminating start code, so that the last
    // picture is delivered.
    int Flush(CLogicData* data, IFrameCallBack* sink) final;

    // The cutter's own scan replaces the base loop and never calls these
    // start tests, nor FindFrameEnd, which would.  They stay because the
    // parser interface declares them for every parser of the family; they
    // answer what begins a unit here: 00 00 01 and any byte.
    bool IsFrameStart(uint32_t code) final { return (code >> 8) == 0x000001; }
    bool IsNextFrameStart(uint32_t code) final { return (code >> 8) == 0x000001; }

protected:
    // One start code, by positions in the data of this call.
    struct StartCode {
        int start; // its first 00 (of 00 00 00 01 when it has four bytes)
        int prefix; // its 00 00 01
        int header; // the unit header byte after it (may lie past the data)
        bool fourByte;
    };
    enum class CodeAnswer {
        kTaken, // the code begins the next unit: the scan goes on after it
        kWait, // the codec needs bytes that have not arrived: the code is
               // looked at again with the next block
        kEnd, // the terminating start code of Flush: the stream is over
    };

    // What the codec makes of the start code; it may deliver the frame
    // being assembled (DeliverUpTo) and begin the first one (BeginFrame).
    virtual CodeAnswer OnStartCode(CLogicData* data, const StartCode& code) = 0;
    // Where the scan resumes after a code the codec took: by default at its
    // header byte.
    virtual int ScanResumesAt(const StartCode& code) const { return code.header; }
    // The stream ended (Flush): what is pending is gone.
    virtual void OnStreamEnd() { }

    // A frame is being assembled since the first start code.
    bool FrameBegun() const noexcept { return m_frameBegun; }
    void BeginFrame(int start) noexcept
    {
        m_frameBegun = true;
        m_frameStart = start;
    }
    // The start of the unit before the current code: the last code taken.
    int UnitStart() const noexcept { return m_unitStart; }
    // Delivers the frame being assembled, which ends before `end`, with
    // `status`; the next frame begins at `end`.
    void DeliverUpTo(CLogicData* data, int end, int status);

    CFrameHelper m_frameHelper;
    int32_t m_frameCounter = 0;

private:
    void EndStream() noexcept;

    // Where the scan stands, relative to the start of the buffered data.
    bool m_frameBegun = false;
    int m_frameStart = 0;
    int m_unitStart = 0;
    int m_windowStart = 0; // a four-byte code's leading zero counts from here
    int m_searchFrom = 0; // no start code begins before this one unseen
};

} // namespace Korzan::StreamParser
