// CRawSvacStream: a bare SVAC video stream cut into one frame per coded
// picture, as the bare H.264 stream is.
#pragma once

#include "RawNalStream.h"
#include "SvacESParser.h"

namespace Korzan::StreamParser {

class CRawSvacStream : public CRawNalStreamWith<CSvacESParser> {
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
};

} // namespace Korzan::StreamParser
