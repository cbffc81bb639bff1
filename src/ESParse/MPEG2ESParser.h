// CMPEG2ESParser: reads the headers of an MPEG-2 video stream (ISO/IEC
// 13818-2) to describe a frame.  The picture size and frame rate of the last
// sequence header are kept and given to the pictures that follow it, which
// carry neither.
#pragma once

#include "ESParser.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CMPEG2ESParser : public CESParser {
public:
    // Walks the headers up to the first slice.  A sequence header updates the
    // kept size and rate; a picture header copies them into the record; a
    // picture coding extension gives frameSubType (from its f_codes) and
    // picStructure.  0 at the first slice; -1 at the end of the data or for
    // a zero picture size, -2 for a zero aspect ratio, -3 for a bad
    // frame_rate_code, -4 for an extension out of its place.
    int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) override;
    // picture_coding_type of the first picture header: 0 I, 1 P, 2 B; -1 for
    // none before the first slice, or any other coding type.
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return SP_ENC_MPEG2; }
    // The data holds a picture, slice, sequence, sequence end or GOP start code.
    bool HasPicture(const uint8_t* data, int length) override;
    bool IsFrameBegin(const uint8_t* data, int length) override;

    // Frames per second of a frame_rate_code, 0 for a code outside 1 to 12.
    static int32_t FrameRateFromCode(uint32_t frameRateCode) noexcept;

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 0;
};

} // namespace Korzan::StreamParser
