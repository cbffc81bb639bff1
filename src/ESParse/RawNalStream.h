// CRawNalStream: the pictures of the bare H.264 and SVAC streams, cut by the
// shared NAL cutter.
//
// A picture runs from the first NAL unit after the previous picture (access
// unit delimiter, SEI and parameter sets travel with the picture they
// precede) up to the NAL unit that opens the next one.  Two fields of one
// frame make one record; a field without its partner is delivered with
// status 11.
#pragma once

#include "H264ESParser.h"
#include "NalStreamCutter.h"

namespace Korzan::StreamParser {

class CRawNalStream : public CNalStreamCutter {
public:
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

protected:
    enum class NalRole { kSlice, kSequenceHeader, kOther };

    // The codec's view of a NAL unit header byte.
    virtual int NalType(uint8_t header) const = 0;
    virtual NalRole RoleOf(int nalType) const = 0;
    virtual void ParseSlice(const uint8_t* nal, int length, SliceInfo* slice) = 0;
    virtual void ParseSequenceHeader(const uint8_t* nal, int length, SpsInfo* sps) = 0;
    virtual int EncodeType() = 0;

    CodeAnswer OnStartCode(CLogicData* data, const StartCode& code) override;

    int32_t m_pendingPictures = 0;
    int32_t m_pendingPicStructure = 0;
    int32_t m_pendingFrameType = -1;
    int32_t m_spsHeight = 0;
    int32_t m_spsWidth = 0;
    int32_t m_spsInterlaced = 0;
    int32_t m_spsFrameRate = 0;

private:
    void ClosePending(CLogicData* data, int end);
    void OnNalEnd(CLogicData* data, int nalEnd);

    // The type of the NAL unit that began at UnitStart().
    int m_nalType = 0;
};

// The stream with the ES parser that reads its slices and sequence headers
// (ParseSlice and ParseSPS on whole NAL units, start code included).
template <class ESParser> class CRawNalStreamWith : public CRawNalStream {
protected:
    void ParseSlice(const uint8_t* nal, int length, SliceInfo* slice) override
    {
        m_esParser.ParseSlice(nal, length, slice);
    }
    void ParseSequenceHeader(const uint8_t* nal, int length, SpsInfo* sps) override
    {
        m_esParser.ParseSPS(nal, length, sps);
    }
    int EncodeType() override { return m_esParser.GetEncodeType(); }

    ESParser m_esParser;
};

} // namespace Korzan::StreamParser
