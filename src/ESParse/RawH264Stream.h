// CRawH264Stream: a bare H.264 byte stream (Annex B) cut into one frame per
// coded picture.
#pragma once

#include "H264ESParser.h"
#include "RawNalStream.h"

namespace Korzan::StreamParser {

class CRawH264Stream : public CRawNalStreamWith<CH264ESParser> {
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
};

} // namespace Korzan::StreamParser
