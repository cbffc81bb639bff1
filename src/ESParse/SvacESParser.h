// CSvacESParser: reads the headers of an SVAC video stream to describe a
// frame: picture size and frame rate from the sequence header, picture type
// from the slice units.
//
// An SVAC unit starts with 00 00 01 and a header byte that carries the unit
// type in bits 5 to 2: types 1 to 4 are slices (2 and 4 those of I
// pictures), 7 is the sequence header.  Every read is bounded by the data
// given.
#pragma once

#include "ESParser.h"
#include "H264ESParser.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CSvacESParser : public CESParser {
public:
    ~CSvacESParser() override = default;

    // Reads the sequence header before the first slice (or, without one, the
    // data from its start) for width, height and frameRate (25 when none is
    // coded); frameSubType is 0 for an I slice, 1 for another slice, -1 when
    // there is none.  0, or -1 for null arguments.
    int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) noexcept override;
    // 0 when the first slice belongs to an I picture, else 1.
    int GetFrameType(const uint8_t* data, int length) noexcept override;
    int GetEncodeType() noexcept override { return SP_ENC_SVAC; }
    // Some unit in the data is a slice.
    bool HasPicture(const uint8_t* data, int length) noexcept override;
    // Some unit in the data has a type from 1 to 9.
    bool IsFrameBegin(const uint8_t* data, int length) noexcept override;

    // Reads one sequence header unit (beginning with its start code) and
    // keeps its progressive flag for ParseSlice.  0 when it was read; -1 for
    // null arguments or when it runs past the end of the unit, with the
    // outputs 0 (or, when only the timing is cut off, the size and rate 25).
    virtual int ParseSPS(const uint8_t* nal, int length, SpsInfo* info) noexcept;
    // Reads the leading fields of one slice unit (beginning with its start
    // code).  0 when they were read; -1 for null arguments or when the header
    // runs past the end of the unit (frameType, sliceType and firstMb -1,
    // picStructure 0).
    virtual int ParseSlice(const uint8_t* nal, int length, SliceInfo* info) noexcept;

private:
    // 1: the first slice is an I slice, 2: another slice, 0: no slice.
    // *spsPos: the header byte of the last sequence header before it.
    static int FindSvacUnit(const uint8_t* data, int length, int* spsPos) noexcept;

    int32_t m_progressive = 0;
};

} // namespace Korzan::StreamParser
