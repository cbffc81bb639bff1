// CH264ESParser: reads just enough of an H.264 byte stream (Annex B) to
// describe a frame: picture size and frame rate from the sequence parameter
// set, frame type and field structure from the slice headers.
//
// Container parsers hand it whole access units or single packets; the raw
// H.264 stream uses the single-NAL operations (ParseSPS, ParseSlice) while it
// cuts a byte stream into pictures.  A NAL given to ParseNalUnit, ParseSPS or
// ParseSlice begins with its start code (00 00 01 or 00 00 00 01).
//
// Every read is bounded by the NAL (or buffer) it is given: a damaged or
// truncated header gives an error result and never a read outside the data.
#pragma once

#include "ESParser.h"

#include <cstdint>

namespace Korzan::StreamParser {

// Field structure of a picture (SliceInfo::picStructure, FrameRecord::picStructure).
constexpr int32_t kPicStructureTopField = 1;
constexpr int32_t kPicStructureBottomField = 2;
constexpr int32_t kPicStructureFrame = 3; // a frame, or a top and a bottom field together

// What a sequence parameter set tells about the pictures.
struct SpsInfo {
    int32_t width = 0; // luma samples, after cropping
    int32_t height = 0; // luma lines of a frame, after cropping
    int32_t frameRate = 0; // from the VUI timing, 25 without it
    int32_t interlaced = 0; // 1 when frame_mbs_only_flag is 0
};

// The leading fields of one slice header.
struct SliceInfo {
    int32_t frameType = 0; // 0 I, 1 P, 2 B, -1 other or unreadable
    int32_t firstMb = 0; // first_mb_in_slice, -1 when unreadable
    int32_t sliceType = 0; // slice_type as coded, -1 when unreadable
    int32_t frameNum = 0; // frame_num
    int32_t picStructure = 0; // 1 top field, 2 bottom field, 3 frame; 0 when unreadable
};

// What the NAL units of one buffer tell together (also used by the H.265 parser).
struct NalSummary {
    int32_t frameType = 0;
    int32_t frameRate = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t picStructure = 0;
};

class CH264ESParser : public CESParser {
public:
    ~CH264ESParser() override = default;

    // Fills frameSubType, width, height, frameRate and picStructure.  An I
    // frame (or a buffer without slices) reports its own sequence parameter
    // set and becomes the reference; P and B frames report the values of the
    // last I frame.  Always 0.
    int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) noexcept override;
    // The type of the first slice in the data: 0 I, 1 P, 2 B, -1 none or other.
    int GetFrameType(const uint8_t* data, int length) noexcept override;
    int GetEncodeType() noexcept override { return SP_ENC_H264; }
    // Some NAL unit in the data is a coded slice.
    bool HasPicture(const uint8_t* data, int length) noexcept override;
    // Some NAL unit in the data opens a picture: SEI, SPS, PPS, access unit
    // delimiter, or the first slice of a picture.
    bool IsFrameBegin(const uint8_t* data, int length) noexcept override;

    // Adds what one NAL unit tells to the summary.  0, or -1 when nal is null.
    virtual int ParseNalUnit(const uint8_t* nal, int nalLength, uint8_t nalType, NalSummary* summary) noexcept;
    // Reads a sequence parameter set.  0 when it was read (an unsupported
    // picture order count layout gives 0 with all outputs 0); -1 when it runs
    // past the end of the NAL or holds values no stream may have, with the
    // outputs 0 (or, when only the VUI is damaged, the size and rate 25).
    virtual int ParseSPS(const uint8_t* nal, int nalLength, SpsInfo* sps) noexcept;
    // Reads the leading fields of a slice header.  0 when they were read; -1
    // when the header runs past the end of the NAL (frameType, sliceType and
    // firstMb -1, picStructure 0).
    virtual int ParseSlice(const uint8_t* nal, int nalLength, SliceInfo* slice) noexcept;
    // The field structure of the last slice in the data: 1, 2 or 3; 0 when
    // the data holds no readable slice.
    virtual int GetPictureStructure(const uint8_t* data, int length) noexcept;

private:
    // The values of the last I frame that ParseVideoInfo analysed.
    int32_t m_cachedFrameRate = 0;
    int32_t m_cachedWidth = 0;
    int32_t m_cachedHeight = 0;
    int32_t m_cachedPicStructure = 0;
    // From the last sequence parameter set; they shape the slice headers.
    int32_t m_frameMbsOnly = 0;
    int32_t m_log2MaxFrameNumMinus4 = 0;
};

} // namespace Korzan::StreamParser
