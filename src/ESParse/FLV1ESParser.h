// CFLV1ESParser: reads the picture header of Sorenson H.263 (FLV1) video, as
// carried in FLV video tags, for the picture size and type.
#pragma once

#include "ESParser.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CFLV1ESParser : public CESParser {
public:
    // Reads the picture header at the start of the data: width, height,
    // frameSubType (0 intra, 1 inter, 2 disposable inter, -1 reserved) and
    // frameRate 25, which the header does not carry.  The picture type is
    // kept for GetFrameType.  Always -1: the header holds no sequence-level
    // data; the record is left as it is when the data ends inside the
    // fields read.
    int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) override;
    // The picture type of the last picture header read, -1 before the first.
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return SP_ENC_FLV1; }
    // The data begins with the 17-bit picture start code.
    bool HasPicture(const uint8_t* data, int length) override;
    bool IsFrameBegin(const uint8_t* data, int length) override;

private:
    int32_t m_lastPictureType = -1;
};

} // namespace Korzan::StreamParser
