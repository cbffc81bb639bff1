#include "H265ESParser.h"

#include "BitReader.h"
#include "RbspExtractor.h"
#include "StartCodeSearch.h"
#include "StreamAnalzyer/LogPrint.h"

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kForbiddenZeroBit = 0x80;
constexpr int kNalHeaderLength = 2;

constexpr int kNalTypeVps = 32;
constexpr int kNalTypeSps = 33;
constexpr int kNalTypePps = 34;
// BLA_W_LP to RSV_IRAP_VCL23: slices of random access pictures, which carry
// no_output_of_prior_pics_flag.
constexpr int kNalTypeFirstIrap = 16;
// Wider than the IRAP part of IsSliceNalType, which ends at 21: types 22 and 23 are in this range
// but ParseNalUnit does not pass them to ParseSlice.
constexpr int kNalTypeLastIrap = 23;

// slice_type as coded in the stream. The numbering runs opposite to the reported frame types
// below: a coded 0 is B, a reported 0 is I, so the two must not be mixed.
constexpr uint32_t kSliceTypeB = 0;
constexpr uint32_t kSliceTypeP = 1;
constexpr uint32_t kSliceTypeI = 2;

constexpr int32_t kFrameTypeI = 0;
constexpr int32_t kFrameTypeP = 1;
constexpr int32_t kFrameTypeB = 2;
constexpr int32_t kFrameTypeNone = -1;

// Bits of profile_tier_level(): the general (and each sub-layer's) profile
// space, tier, profile, compatibility flags and constraint flags; the level.
constexpr int kProfileBits = 8 + 32 + 48;
constexpr int kLevelBits = 8;
// maxSubLayersMinus1 is read from 3 bits and is 7 at most, so arrays of this size can be indexed
// with it even before the reader has been checked for overrun.
constexpr int kMaxSubLayers = 8;

// Legal ranges of ISO/IEC 23008-2 that bound the loops and arithmetic.
constexpr uint32_t kMaxChromaFormatIdc = 3;
// The largest luma picture side of the highest level (6.2): sqrt(8 x
// MaxLumaPs 35651584).
constexpr uint32_t kMaxPicSide = 16888;
constexpr uint32_t kMaxLog2MaxPocLsbMinus4 = 12;
constexpr uint32_t kMaxLog2MinCbSizeMinus3 = 3;
constexpr uint32_t kMinCtbLog2Size = 4;
constexpr uint32_t kMaxCtbLog2Size = 6;
constexpr uint32_t kMaxLayerSetsMinus1 = 1023;
constexpr uint32_t kMaxShortTermRefPicSets = 64;
constexpr uint32_t kMaxPicsPerRefPicSet = 16;
constexpr uint32_t kMaxLongTermRefPicsSps = 32;
constexpr uint32_t kAspectRatioExtendedSar = 255;

// The type is the six bits below the top bit of the first header byte: 0x42 gives 33, a sequence
// parameter set, and 0x26 gives 19, a random access slice.
int NalTypeOf(uint8_t header) noexcept
{
    return (header >> 1) & 0x3F;
}

// The result of a parse whose reader ran out: damage, unless the NAL was
// longer than the copy and the parse merely reached the copy's end.
int OutOfData(bool truncated) noexcept
{
    return truncated ? 0 : -1;
}

// A frame rate from a tick and a time scale, 0 when they give none that an
// int32 can hold.
int32_t RateOf(uint32_t numUnitsInTick, uint32_t timeScale) noexcept
{
    if (numUnitsInTick == 0) {
        return 0;
    }
    // Whole frames per second, rounded down: 90000 / 3000 gives 30, but 30000 / 1001 gives 29.
    uint32_t rate = timeScale / numUnitsInTick;
    return rate > static_cast<uint32_t>(INT32_MAX) ? 0 : static_cast<int32_t>(rate);
}

// With the flag set there is one triple for each sub-layer, otherwise a single triple for the
// highest one. For maxSubLayersMinus1 = 2 that is three triples or one; a wrong count would shift
// every field read afterwards.
void SkipSubLayerOrderingInfo(BitReader& reader, int maxSubLayersMinus1) noexcept
{
    bool presentForAll = reader.ReadBit() != 0;
    for (int i = presentForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        reader.ReadUE(); // max_dec_pic_buffering_minus1
        reader.ReadUE(); // max_num_reorder_pics
        reader.ReadUE(); // max_latency_increase_plus1
    }
}

} // namespace

// Types 0 to 9 and 16 to 21 carry slice segments. The gap from 10 to 15 and the types from 22 up
// are not treated as slices, so ParseNalUnit returns 0 for them unless they are parameter sets.
bool CH265ESParser::IsSliceNalType(int nalType) noexcept
{
    return (nalType >= 0 && nalType <= 9) || (nalType >= 16 && nalType <= 21);
}

// dst must have room for kRbspCapacity bytes, since that fixed size is what the copy is bounded
// by. truncated may be null; when set, it tells the caller that the source did not fit, which
// OutOfData needs to tell a long NAL from a damaged one.
int CH265ESParser::ExtractRbsp(const uint8_t* src, int length, uint8_t* dst, bool* truncated) noexcept
{
    RbspCopy copy;
    if (src != nullptr && dst != nullptr && length > 0) {
        // The namespace has to be spelled out: inside the class the plain name finds this member
        // function, which hides the free function.
        copy = Korzan::StreamParser::ExtractRbsp(
            std::span(src, static_cast<size_t>(length)), std::span(dst, static_cast<size_t>(kRbspCapacity)));
    }
    if (truncated != nullptr) {
        *truncated = copy.truncated;
    }
    return copy.length;
}

// Moves the reader past profile_tier_level() without keeping a value. The general part takes 88 +
// 8 = 96 bits when the profile is present.
void CH265ESParser::ProfileTierLevel(BitReader& reader, bool profilePresent, int maxSubLayersMinus1) noexcept
{
    if (profilePresent) {
        reader.Skip(kProfileBits);
    }
    reader.Skip(kLevelBits); // general_level_idc
    if (maxSubLayersMinus1 <= 0) {
        return;
    }
    bool subLayerProfilePresent[kMaxSubLayers] = {};
    bool subLayerLevelPresent[kMaxSubLayers] = {};
    // The presence flags of all sub-layers come before the data of the first one, so they are
    // collected here and used in a second loop.
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        subLayerProfilePresent[i] = reader.ReadBit() != 0;
        subLayerLevelPresent[i] = reader.ReadBit() != 0;
    }
    // Padding fills the flags up to eight pairs, so flags and padding take 16 bits together: with
    // maxSubLayersMinus1 = 2, two flag pairs and six reserved pairs. With maxSubLayersMinus1 = 0
    // neither is coded, hence the early return above.
    for (int i = maxSubLayersMinus1; i < kMaxSubLayers; ++i) {
        reader.Skip(2); // reserved_zero_2bits
    }
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (subLayerProfilePresent[i]) {
            reader.Skip(kProfileBits);
        }
        if (subLayerLevelPresent[i]) {
            reader.Skip(kLevelBits);
        }
    }
}

// Walks the scaling lists just to reach the fields behind them. The lists have no coded total
// length, so each code has to be read to find where the next one starts.
void CH265ESParser::ScalingListData(BitReader& reader) noexcept
{
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has two matrices, 0 and 3; the other sizes have six each.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (reader.ReadBit() == 0) { // scaling_list_pred_mode_flag
                reader.ReadUE(); // scaling_list_pred_matrix_id_delta
            } else {
                // 16 coefficients for sizeId 0 and 64 for sizeId 1. Sizes 2 and 3 would give 256
                // and 1024 but are coded as 64 values plus a separate DC value.
                int coefficients = 1 << (4 + (sizeId << 1));
                if (coefficients > 64) {
                    coefficients = 64;
                }
                if (sizeId > 1) {
                    reader.ReadSE(); // scaling_list_dc_coef_minus8
                }
                for (int i = 0; i < coefficients; ++i) {
                    reader.ReadSE(); // scaling_list_delta_coef
                }
            }
            // Checked after each matrix so that a short NAL ends the walk early; the caller finds
            // the overrun through the same reader.
            if (reader.Overrun()) {
                return;
            }
        }
    }
}

// Takes the frame rate from the VPS timing fields. It is a first value: ParseSPS replaces it when
// the VUI gives a usable rate of its own.
int CH265ESParser::ParseVPS(const uint8_t* payload, int length, NalSummary* summary) noexcept
{
    if (payload == nullptr || length <= 0 || summary == nullptr) {
        return -1;
    }
    std::array<uint8_t, kRbspCapacity> rbsp;
    bool truncated = false;
    BitReader reader(rbsp.data(), ExtractRbsp(payload, length, rbsp.data(), &truncated));

    // vps_video_parameter_set_id, base layer flags, vps_max_layers_minus1
    reader.Skip(4 + 1 + 1 + 6);
    int maxSubLayersMinus1 = static_cast<int>(reader.Read(3));
    reader.Skip(1 + 16); // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    ProfileTierLevel(reader, true, maxSubLayersMinus1);
    SkipSubLayerOrderingInfo(reader, maxSubLayersMinus1);
    uint32_t maxLayerId = reader.Read(6);
    uint32_t numLayerSetsMinus1 = reader.ReadUE();
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    // Tested after the overrun check, because a value read past the end means nothing. The limit
    // keeps the skip below at 1023 x 64 bits or less.
    if (numLayerSetsMinus1 > kMaxLayerSetsMinus1) {
        return -1;
    }
    // layer_id_included_flag of layer sets 1 to vps_num_layer_sets_minus1
    reader.Skip(static_cast<int64_t>(numLayerSetsMinus1) * (maxLayerId + 1));
    if (reader.ReadBit() != 0) { // vps_timing_info_present_flag
        uint32_t numUnitsInTick = reader.Read(32);
        uint32_t timeScale = reader.Read(32);
        // Both 32-bit values must have been read in full before the summary changes; a rate cut
        // off by the end of the data leaves it as it was.
        if (!reader.Overrun() && numUnitsInTick != 0) {
            summary->frameRate = RateOf(numUnitsInTick, timeScale);
        }
    }
    return reader.Overrun() ? OutOfData(truncated) : 0;
}

// Reads the fields in stream order up to the VUI timing, the last part needed. Results are stored
// as soon as they are checked, so a failure further on does not undo the size or the members
// already set.
int CH265ESParser::ParseSPS(const uint8_t* payload, int length, NalSummary* summary) noexcept
{
    if (payload == nullptr || length <= 0 || summary == nullptr) {
        return -1;
    }
    std::array<uint8_t, kRbspCapacity> rbsp;
    bool truncated = false;
    BitReader reader(rbsp.data(), ExtractRbsp(payload, length, rbsp.data(), &truncated));

    reader.Skip(4); // sps_video_parameter_set_id
    int maxSubLayersMinus1 = static_cast<int>(reader.Read(3));
    reader.Skip(1); // sps_temporal_id_nesting_flag
    ProfileTierLevel(reader, true, maxSubLayersMinus1);
    reader.ReadUE(); // sps_seq_parameter_set_id
    uint32_t chromaFormatIdc = reader.ReadUE();
    if (chromaFormatIdc == 3) {
        reader.Skip(1); // separate_colour_plane_flag
    }
    uint32_t picWidth = reader.ReadUE();
    uint32_t picHeight = reader.ReadUE();
    // Checked before the values are judged, so that a copy that merely ended early is reported
    // through OutOfData and not as an illegal size.
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    // The upper limit also protects ParseSlice, which computes a block count from the stored size;
    // a zero size would give no blocks at all.
    if (chromaFormatIdc > kMaxChromaFormatIdc || picWidth == 0 || picHeight == 0 || picWidth > kMaxPicSide ||
        picHeight > kMaxPicSide) {
        return -1;
    }
    // The coded luma size is reported; the conformance window is not applied.
    m_picWidth = summary->width = static_cast<int32_t>(picWidth);
    // Kept in the member as well as in the summary, because ParseSlice needs the size for the
    // length of slice_segment_address.
    m_picHeight = summary->height = static_cast<int32_t>(picHeight);
    if (reader.ReadBit() != 0) { // conformance_window_flag
        for (int i = 0; i < 4; ++i) {
            reader.ReadUE();
        }
    }
    reader.ReadUE(); // bit_depth_luma_minus8
    reader.ReadUE(); // bit_depth_chroma_minus8
    uint32_t log2MaxPocLsbMinus4 = reader.ReadUE();
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    if (log2MaxPocLsbMinus4 > kMaxLog2MaxPocLsbMinus4) {
        return -1;
    }
    m_log2MaxPocLsbMinus4 = static_cast<int32_t>(log2MaxPocLsbMinus4);
    SkipSubLayerOrderingInfo(reader, maxSubLayersMinus1);
    uint32_t log2MinCbSizeMinus3 = reader.ReadUE();
    uint32_t log2DiffMaxMinCbSize = reader.ReadUE();
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    // The separate limits come first so that the sums cannot wrap around. The sums are the log2 of
    // the coding tree block size, which must be 4 to 6: with 0 and 3 it is 0 + 3 + 3 = 6, a 64 x
    // 64 block. ParseSlice shifts by this sum and relies on the range.
    if (log2MinCbSizeMinus3 > kMaxLog2MinCbSizeMinus3 || log2DiffMaxMinCbSize > kMaxCtbLog2Size ||
        log2MinCbSizeMinus3 + 3 + log2DiffMaxMinCbSize < kMinCtbLog2Size ||
        log2MinCbSizeMinus3 + 3 + log2DiffMaxMinCbSize > kMaxCtbLog2Size) {
        return -1;
    }
    m_log2MinCbSizeMinus3 = static_cast<int32_t>(log2MinCbSizeMinus3);
    m_log2DiffMaxMinCbSize = static_cast<int32_t>(log2DiffMaxMinCbSize);
    reader.ReadUE(); // log2_min_luma_transform_block_size_minus2
    reader.ReadUE(); // log2_diff_max_min_luma_transform_block_size
    reader.ReadUE(); // max_transform_hierarchy_depth_inter
    reader.ReadUE(); // max_transform_hierarchy_depth_intra
    // The second flag is coded when the first one is 1. The short-circuit of && keeps it from
    // being read otherwise, so the two reads must stay in this order and form.
    if (reader.ReadBit() != 0 && reader.ReadBit() != 0) { // scaling_list_enabled, sps_scaling_list_data_present
        ScalingListData(reader);
    }
    reader.Skip(2); // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (reader.ReadBit() != 0) { // pcm_enabled_flag
        reader.Skip(4 + 4); // PCM sample bit depths
        reader.ReadUE(); // log2_min_pcm_luma_coding_block_size_minus3
        reader.ReadUE(); // log2_diff_max_min_pcm_luma_coding_block_size
        reader.Skip(1); // pcm_loop_filter_disabled_flag
    }

    uint32_t numShortTermRefPicSets = reader.ReadUE();
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    // Guards the array below, which has one entry for each set.
    if (numShortTermRefPicSets > kMaxShortTermRefPicSets) {
        return -1;
    }
    // NumDeltaPocs of each set, which the next set may predict from.
    std::array<uint32_t, kMaxShortTermRefPicSets> numDeltaPocs {};
    // The sets have to be decoded in order, since a predicted set has as many entries as the set
    // before it plus one. The first set has no predecessor, so its prediction flag is not coded
    // and must not be read.
    for (uint32_t set = 0; set < numShortTermRefPicSets; ++set) {
        if (set > 0 && reader.ReadBit() != 0) { // inter_ref_pic_set_prediction_flag
            reader.Skip(1); // delta_rps_sign
            reader.ReadUE(); // abs_delta_rps_minus1
            uint32_t count = 0;
            // After a set with 2 entries this reads flags for 3. The overrun test in the condition
            // stops the loop as soon as the data ends.
            for (uint32_t j = 0; j <= numDeltaPocs[set - 1] && !reader.Overrun(); ++j) {
                bool usedByCurrPic = reader.ReadBit() != 0;
                // use_delta_flag is in the stream only when used_by_curr_pic_flag is 0; the
                // short-circuit reads the second bit in just that case.
                bool useDelta = usedByCurrPic || reader.ReadBit() != 0;
                if (usedByCurrPic || useDelta) {
                    ++count;
                }
            }
            numDeltaPocs[set] = count;
        } else {
            uint32_t numNegative = reader.ReadUE();
            uint32_t numPositive = reader.ReadUE();
            if (reader.Overrun()) {
                return OutOfData(truncated);
            }
            // Limits the loop below to 32 rounds, whatever the stream claims.
            if (numNegative > kMaxPicsPerRefPicSet || numPositive > kMaxPicsPerRefPicSet) {
                return -1;
            }
            for (uint32_t k = 0; k < numNegative + numPositive; ++k) {
                reader.ReadUE(); // delta_poc_minus1
                reader.Skip(1); // used_by_curr_pic_flag
            }
            numDeltaPocs[set] = numNegative + numPositive;
        }
        if (reader.Overrun()) {
            return OutOfData(truncated);
        }
    }
    if (reader.ReadBit() != 0) { // long_term_ref_pics_present_flag
        uint32_t numLongTerm = reader.ReadUE();
        if (reader.Overrun()) {
            return OutOfData(truncated);
        }
        if (numLongTerm > kMaxLongTermRefPicsSps) {
            return -1;
        }
        // lt_ref_pic_poc_lsb_sps and used_by_curr_pic_lt_sps_flag of each
        reader.Skip(static_cast<int64_t>(numLongTerm) * (m_log2MaxPocLsbMinus4 + 4 + 1));
    }
    reader.Skip(2); // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag

    // The VUI is read for its timing alone. Each optional part before it must still be stepped
    // over exactly, or the two 32-bit values would be taken from the wrong bits.
    if (reader.ReadBit() != 0) { // vui_parameters_present_flag
        if (reader.ReadBit() != 0) { // aspect_ratio_info_present_flag
            if (reader.Read(8) == kAspectRatioExtendedSar) {
                reader.Skip(16 + 16); // sar_width, sar_height
            }
        }
        if (reader.ReadBit() != 0) { // overscan_info_present_flag
            reader.Skip(1);
        }
        if (reader.ReadBit() != 0) { // video_signal_type_present_flag
            reader.Skip(3 + 1); // video_format, video_full_range_flag
            if (reader.ReadBit() != 0) { // colour_description_present_flag
                reader.Skip(8 + 8 + 8);
            }
        }
        if (reader.ReadBit() != 0) { // chroma_loc_info_present_flag
            reader.ReadUE();
            reader.ReadUE();
        }
        reader.Skip(1 + 1); // neutral_chroma_indication_flag, field_seq_flag
        reader.Skip(1); // frame_field_info_present_flag
        if (reader.ReadBit() != 0) { // default_display_window_flag
            for (int i = 0; i < 4; ++i) {
                reader.ReadUE();
            }
        }
        if (reader.ReadBit() != 0) { // vui_timing_info_present_flag
            uint32_t numUnitsInTick = reader.Read(32);
            uint32_t timeScale = reader.Read(32);
            // A rate of 0 stands for unreadable or unusable timing and leaves the rate from the
            // VPS in place. With 25 from the VPS and 50 here, the result is 50 and a warning is
            // logged.
            int32_t rate = reader.Overrun() ? 0 : RateOf(numUnitsInTick, timeScale);
            if (rate != 0) {
                if (summary->frameRate != 0 && summary->frameRate != rate) {
                    SP_LOG_WARN("Rate is not same in VPS and VUI, prior to use VUI");
                }
                summary->frameRate = rate;
            }
        }
    }
    return reader.Overrun() ? OutOfData(truncated) : 0;
}

// Keeps the two values that change the layout of slice headers and leaves the summary untouched.
// They are stored together after the overrun check, so a short PPS leaves the former pair in
// force.
int CH265ESParser::ParsePPS(const uint8_t* payload, int length, NalSummary* summary) noexcept
{
    if (payload == nullptr || length <= 0 || summary == nullptr) {
        return -1;
    }
    std::array<uint8_t, kRbspCapacity> rbsp;
    bool truncated = false;
    BitReader reader(rbsp.data(), ExtractRbsp(payload, length, rbsp.data(), &truncated));
    reader.ReadUE(); // pps_pic_parameter_set_id
    reader.ReadUE(); // pps_seq_parameter_set_id
    uint32_t dependentSliceSegmentsEnabled = reader.ReadBit();
    reader.Skip(1); // output_flag_present_flag
    uint32_t numExtraSliceHeaderBits = reader.Read(3);
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    m_dependentSliceSegmentsEnabled = static_cast<int32_t>(dependentSliceSegmentsEnabled);
    m_numExtraSliceHeaderBits = static_cast<int32_t>(numExtraSliceHeaderBits);
    return 0;
}

// Steps through the slice segment header to slice_type and merges it into the summary. For a
// segment that is not the first of its picture, the result depends on the size, block size and PPS
// values left in the members by earlier NAL units.
int CH265ESParser::ParseSlice(const uint8_t* payload, int length, int nalType, NalSummary* summary) noexcept
{
    if (payload == nullptr || length <= 0 || summary == nullptr) {
        return -1;
    }
    std::array<uint8_t, kRbspCapacity> rbsp;
    bool truncated = false;
    BitReader reader(rbsp.data(), ExtractRbsp(payload, length, rbsp.data(), &truncated));

    bool firstSliceSegmentInPic = reader.ReadBit() != 0;
    if (nalType >= kNalTypeFirstIrap && nalType <= kNalTypeLastIrap) {
        reader.Skip(1); // no_output_of_prior_pics_flag
    }
    reader.ReadUE(); // slice_pic_parameter_set_id
    bool dependent = false;
    // The first segment of a picture has neither a dependent flag nor an address, so both are read
    // only here.
    if (!firstSliceSegmentInPic) {
        if (m_dependentSliceSegmentsEnabled != 0) {
            dependent = reader.ReadBit() != 0;
        }
        // slice_segment_address: Ceil(Log2(PicSizeInCtbsY)) bits.
        int64_t ctbSize = int64_t { 1 } << (m_log2MinCbSizeMinus3 + 3 + m_log2DiffMaxMinCbSize);
        // Blocks are counted with partial ones rounded up. For 1920 x 1080 and 64 x 64 blocks this
        // is 30 x 17 = 510, and the loop below stops at 9 address bits because 512 is the first
        // power of two not below 510.
        int64_t picSizeInCtbs = ((m_picWidth + ctbSize - 1) / ctbSize) * ((m_picHeight + ctbSize - 1) / ctbSize);
        int addressBits = 0;
        while ((int64_t { 1 } << addressBits) < picSizeInCtbs) {
            ++addressBits;
        }
        reader.Skip(addressBits);
    }
    if (dependent) {
        // A dependent segment takes its type from the segment before it.
        return reader.Overrun() ? OutOfData(truncated) : 0;
    }
    // Between 0 and 7 bits, as the PPS codes the count in 3 bits. They sit directly before
    // slice_type.
    reader.Skip(m_numExtraSliceHeaderBits); // slice_reserved_flag
    uint32_t sliceType = reader.ReadUE();
    if (reader.Overrun()) {
        return OutOfData(truncated);
    }
    switch (sliceType) {
    case kSliceTypeB:
        summary->frameType = kFrameTypeB;
        break;
    case kSliceTypeP:
        if (summary->frameType != kFrameTypeB) {
            summary->frameType = kFrameTypeP;
        }
        break;
    case kSliceTypeI:
        if (summary->frameType != kFrameTypeP && summary->frameType != kFrameTypeB) {
            summary->frameType = kFrameTypeI;
        }
        break;
    default:
        SP_LOG_ERROR("Unknown Slice Type %d", static_cast<int>(sliceType));
        break;
    }
    return 0;
}

// nal points at the NAL header, just behind the start code. Returns -1 for a null pointer, a set
// forbidden bit or a failed parse, and 0 for types that are not parsed.
int CH265ESParser::ParseNalUnit(const uint8_t* nal, int length, NalSummary* summary) noexcept
{
    if (nal == nullptr || summary == nullptr) {
        return -1;
    }
    if (length <= 0) {
        return 0; // a start code at the very end of the data
    }
    if ((nal[0] & kForbiddenZeroBit) != 0) {
        return -1;
    }
    int nalType = NalTypeOf(nal[0]);
    // A one-byte NAL has just half a header. The limit keeps the payload pointer inside the data,
    // and the payload length becomes 0, which the parsers for parameter sets and slices answer
    // with -1.
    int headerLength = length < kNalHeaderLength ? length : kNalHeaderLength;
    const uint8_t* payload = nal + headerLength;
    int payloadLength = length - headerLength;
    switch (nalType) {
    case kNalTypeVps:
        return ParseVPS(payload, payloadLength, summary);
    case kNalTypeSps:
        return ParseSPS(payload, payloadLength, summary);
    case kNalTypePps:
        return ParsePPS(payload, payloadLength, summary);
    default:
        return IsSliceNalType(nalType) ? ParseSlice(payload, payloadLength, nalType, summary) : 0;
    }
}

// Runs ParseNalUnit over the buffer until the data ends or a unit fails. After a failure the
// summary still holds what the units before it gave.
int CH265ESParser::Parse_SP(const uint8_t* data, int length, NalSummary* summary) noexcept
{
    if (data == nullptr || length <= 0 || summary == nullptr) {
        return -1;
    }
    int start = FindStartCodeInBuffer(data, length, 0);
    // A buffer should begin with its start code (one zero byte before it at most).
    if (start < 0 || start >= 2) {
        SP_LOG_WARN("MAYBE something wrong in H265 data.");
    }
    while (start >= 0) {
        // The search resumes behind the three-byte start code. With codes at 0 and 27 in 100
        // bytes, the first NAL has 27 - 0 - 3 = 24 bytes and the last 100 - 27 - 3 = 70.
        int next = FindStartCodeInBuffer(data, length, start + 3);
        int end = next >= 0 ? next : length;
        if (ParseNalUnit(data + start + 3, end - start - 3, summary) == -1) {
            return -1;
        }
        start = next;
    }
    return 0;
}

int CH265ESParser::ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) noexcept
{
    NalSummary summary;
    summary.frameType = kFrameTypeNone;
    int result = Parse_SP(data, length, &summary);
    if (frame == nullptr) {
        return result;
    }
    if (summary.frameType != kFrameTypeI) {
        frame->frameSubType = summary.frameType;
        frame->frameRate = m_cachedFrameRate;
        frame->width = m_cachedWidth;
        frame->height = m_cachedHeight;
        frame->picStructure = m_cachedPicStructure;
    } else {
        frame->frameSubType = kFrameTypeI;
        frame->frameRate = m_cachedFrameRate = summary.frameRate;
        frame->width = m_cachedWidth = summary.width;
        frame->height = m_cachedHeight = summary.height;
        frame->picStructure = m_cachedPicStructure = summary.picStructure;
    }
    return result;
}

// Parses the whole buffer, so the answer is the merged type of its slices and not that of the
// first one. It also updates the members from parameter sets in the data, but not the cache of
// ParseVideoInfo.
int CH265ESParser::GetFrameType(const uint8_t* data, int length) noexcept
{
    NalSummary summary;
    summary.frameType = kFrameTypeNone;
    Parse_SP(data, length, &summary);
    return summary.frameType;
}

bool CH265ESParser::HasPicture(const uint8_t* data, int length) noexcept
{
    if (data == nullptr) {
        return false;
    }
    // The NAL header follows the three bytes of the start code, hence i + 3 both for the type and
    // for the next search.
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 3)) {
        if (IsSliceNalType(NalTypeOf(data[i + 3]))) {
            return true;
        }
    }
    return false;
}

// True for a VPS, SPS, PPS or slice. Slice payloads are not read, so each slice segment counts,
// whether or not it is the first of its picture.
bool CH265ESParser::IsFrameBegin(const uint8_t* data, int length) noexcept
{
    if (data == nullptr) {
        return false;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 3)) {
        int nalType = NalTypeOf(data[i + 3]);
        if (nalType == kNalTypeVps || nalType == kNalTypeSps || nalType == kNalTypePps || IsSliceNalType(nalType)) {
            return true;
        }
    }
    return false;
}

} // namespace Korzan::StreamParser
