// CRawNalStream: the frame cutter shared by the bare H.264 and SVAC streams,
// whose pictures are runs of NAL units behind 00 00 01 start codes.
//
// A picture runs from the first NAL unit after the previous picture (access
// unit delimiter, SEI and parameter sets travel with the picture they
// precede) up to the NAL unit that opens the next one.  Two fields of one
// frame make one record; a field without its partner is delivered with
// status 11.
#pragma once

#include "H264ESParser.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"

namespace Korzan::StreamParser {

class CRawNalStream : public CStreamParseBase {
public:
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // Ends the last NAL unit with a terminating start code, so that the last
    // picture is delivered.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override { return (code >> 8) == 0x000001; }
    bool IsNextFrameStart(uint32_t code) override { return (code >> 8) == 0x000001; }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

protected:
    enum class NalRole { kSlice, kSequenceHeader, kOther };

    // The codec's view of a NAL unit header byte.
    virtual int NalType(uint8_t header) const = 0;
    virtual NalRole RoleOf(int nalType) const = 0;
    virtual void ParseSlice(const uint8_t* nal, int length, SliceInfo* slice) = 0;
    virtual void ParseSequenceHeader(const uint8_t* nal, int length, SpsInfo* sps) = 0;
    virtual int EncodeType() const = 0;

    CFrameHelper m_frameHelper;
    int32_t m_frameCounter = 0;
    int32_t m_pendingPictures = 0;
    int32_t m_pendingPicStructure = 0;
    int32_t m_pendingFrameType = -1;
    int32_t m_spsHeight = 0;
    int32_t m_spsWidth = 0;
    int32_t m_spsInterlaced = 0;
    int32_t m_spsFrameRate = 0;

private:
    void Deliver(CLogicData* data, int start, int end, int status);
    void ClosePending(CLogicData* data, int end);
    void OnNalEnd(CLogicData* data, int nalEnd);

    // Where the scan stands, relative to the start of the buffered data, so
    // that the next block resumes instead of scanning the kept bytes again
    // (which would cost the whole pending picture on every block).
    bool m_found = false;
    int m_frameStart = 0;
    int m_nalStart = 0;
    int m_nalType = 0;
    int m_scanFrom = 0;
};

} // namespace Korzan::StreamParser
