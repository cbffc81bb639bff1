// CH265ESParser: reads the parts of an H.265 byte stream (Annex B) that
// describe a frame: picture size from the sequence parameter set, frame rate
// from the timing information of the video parameter set and of the VUI, and
// the frame type from the slice segment headers.
//
// It works on whole buffers (an access unit or a packet): every call walks
// all NAL units of the buffer and updates the remembered parameter-set values
// on the way, since they shape the slice headers that follow.
//
// Every parse reads from a bounded copy of its NAL: a header that runs past
// the end of its NAL is a broken NAL (-1), never a read outside the data.
#pragma once

#include "ESParser.h"
#include "H264ESParser.h"

#include <cstdint>

namespace Korzan::StreamParser {

class BitReader;

class CH265ESParser : public CESParser {
public:
    // Room of the RBSP copy that every parameter-set and slice parse reads.
    static constexpr int kRbspCapacity = 256;

    ~CH265ESParser() override = default;

    // Fills frameSubType, width, height, frameRate and picStructure: an I
    // frame reports what its buffer holds and becomes the reference; P and B
    // frames, and buffers without slices, report the values of the last I
    // frame.  0, or -1 when the data is missing or holds a broken NAL.
    int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) noexcept override;
    // 0 I, 1 P, 2 B (B outranks P, P outranks I), -1 when no slice was read.
    int GetFrameType(const uint8_t* data, int length) noexcept override;
    int GetEncodeType() noexcept override { return SP_ENC_H265; }
    // Some NAL unit in the data is a slice segment.
    bool HasPicture(const uint8_t* data, int length) noexcept override;
    // Some NAL unit in the data is a VPS, SPS, PPS or slice segment.
    bool IsFrameBegin(const uint8_t* data, int length) noexcept override;

    // Walks every NAL unit of the data.  0, or -1 for missing data or when a
    // NAL is broken (the NAL units before it have been taken into account).
    int Parse_SP(const uint8_t* data, int length, NalSummary* summary) noexcept;
    // One NAL unit from its 2-byte header on.  0, or -1 when it is broken.
    int ParseNalUnit(const uint8_t* nal, int length, NalSummary* summary) noexcept;
    // The parameter sets and slice segment headers, from the byte after the
    // NAL header.  0, or -1 for missing data or a broken header.
    int ParseVPS(const uint8_t* payload, int length, NalSummary* summary) noexcept;
    int ParseSPS(const uint8_t* payload, int length, NalSummary* summary) noexcept;
    int ParsePPS(const uint8_t* payload, int length, NalSummary* summary) noexcept;
    int ParseSlice(const uint8_t* payload, int length, int nalType, NalSummary* summary) noexcept;

    // NAL unit types 0 to 9 and 16 to 21.
    static bool IsSliceNalType(int nalType) noexcept;
    // Copies src into dst (kRbspCapacity bytes) without the emulation-
    // prevention bytes (the 03 of 00 00 03), with the shared ExtractRbsp.
    // Returns the bytes written; *truncated tells whether src held more than
    // dst could take.
    static int ExtractRbsp(const uint8_t* src, int length, uint8_t* dst, bool* truncated = nullptr) noexcept;

private:
    static void ProfileTierLevel(BitReader& reader, bool profilePresent, int maxSubLayersMinus1) noexcept;
    static void ScalingListData(BitReader& reader) noexcept;

    // The values of the last I frame that ParseVideoInfo analysed.
    int32_t m_cachedFrameRate = 0;
    int32_t m_cachedWidth = 0;
    int32_t m_cachedHeight = 0;
    int32_t m_cachedPicStructure = 0;
    // From the last sequence parameter set.
    int32_t m_picWidth = 0;
    int32_t m_picHeight = 0;
    int32_t m_log2MinCbSizeMinus3 = 0;
    int32_t m_log2DiffMaxMinCbSize = 0;
    int32_t m_log2MaxPocLsbMinus4 = 0;
    // From the last picture parameter set.
    int32_t m_dependentSliceSegmentsEnabled = 0;
    int32_t m_numExtraSliceHeaderBits = 0;
};

} // namespace Korzan::StreamParser
