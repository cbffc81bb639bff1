// CMPEG4ESParser: reads the headers of an MPEG-4 Part 2 visual stream
// (ISO/IEC 14496-2) to describe a frame: picture size and frame rate from the
// video object layer, picture type from the VOP header.  It keeps no state.
#pragma once

#include "ESParser.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CMPEG4ESParser : public CESParser {
public:
    // Bytes after a video object layer start code that GuessVolFrameRate
    // looks at.
    static constexpr int kVolGuessBytes = 11;

    // Walks the headers up to the first rectangular video object layer and
    // fills width, height and frameRate (25 when the layer gives no fixed
    // rate).  0 on success; -1 when the data ends first, when the visual
    // object is not video, or when the layer has a shape other than
    // rectangular.
    int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) override;
    // The coding type of the first VOP: 0 I, 1 P (sprites too), 2 B; -1 none.
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return SP_ENC_MPEG4; }
    // The data holds a VOP start code.
    bool HasPicture(const uint8_t* data, int length) override;
    // The data holds a VOP start code of an I, P or B picture.
    bool IsFrameBegin(const uint8_t* data, int length) override;

    // Guesses the frame rate from the first bytes after 00 00 01 20 in the
    // layouts the maker's encoders write.  May set frame->frameRate and
    // *found (1: the user-data rate must not be used).  Fewer than
    // kVolGuessBytes bytes, or null arguments: nothing is set.
    static void GuessVolFrameRate(const uint8_t* bytes, int length, FrameRecord* frame, uint8_t* found) noexcept;
};

} // namespace Korzan::StreamParser
