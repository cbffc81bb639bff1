// CRawH264Stream: a bare H.264 byte stream (Annex B) cut into one frame per
// coded picture.
#pragma once

#include "H264ESParser.h"
#include "RawNalStream.h"

namespace Korzan::StreamParser {

class CRawH264Stream : public CRawNalStream {
public:
    int GetStreamType() override { return SP_STREAM_RAW_H264; }

protected:
    int NalType(uint8_t header) const override { return header & 0x1F; }
    NalRole RoleOf(int nalType) const override
    {
        if (nalType == 1 || nalType == 5) { // non-IDR and IDR slices
            return NalRole::kSlice;
        }
        return nalType == 7 ? NalRole::kSequenceHeader : NalRole::kOther;
    }
    void ParseSlice(const uint8_t* nal, int length, SliceInfo* slice) override
    {
        m_esParser.ParseSlice(nal, length, slice);
    }
    void ParseSequenceHeader(const uint8_t* nal, int length, SpsInfo* sps) override
    {
        m_esParser.ParseSPS(nal, length, sps);
    }
    int EncodeType() const override { return SP_ENC_H264; }

private:
    CH264ESParser m_esParser;
};

} // namespace Korzan::StreamParser
