// CRawSvacStream: a bare SVAC video stream cut into one frame per coded
// picture, as the bare H.264 stream is.
#pragma once

#include "RawNalStream.h"
#include "SvacESParser.h"

namespace Korzan::StreamParser {

class CRawSvacStream : public CRawNalStream {
public:
    int GetStreamType() override { return SP_STREAM_RAW_SVAC; }

protected:
    int NalType(uint8_t header) const override { return (header >> 2) & 0x0F; }
    NalRole RoleOf(int nalType) const override
    {
        if (nalType >= 1 && nalType <= 4) { // slices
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
    int EncodeType() const override { return SP_ENC_SVAC; }

private:
    CSvacESParser m_esParser;
};

} // namespace Korzan::StreamParser
