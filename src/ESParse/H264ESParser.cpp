#include "H264ESParser.h"

#include "BitReader.h"
#include "RbspExtractor.h"
#include "StartCodeSearch.h"

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalTypeSlice = 1;
constexpr uint8_t kNalTypeIdrSlice = 5;
constexpr uint8_t kNalTypeSei = 6;
constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kNalTypePps = 8;
constexpr uint8_t kNalTypeAccessUnitDelimiter = 9;

// first_mb_in_slice 0 is the single bit 1: the byte after the header is 0x80 or above.
constexpr uint8_t kFirstMbZeroMask = 0x80;

// Parameter sets and slice headers are read from a copy of the first 256
// bytes of their NAL; the fields this parser needs lie well inside.
constexpr int kNalCopyLimit = 256;

// Legal ranges of ISO/IEC 14496-10 that bound the loops and arithmetic.
constexpr uint32_t kMaxChromaFormatIdc = 3;
constexpr uint32_t kMaxLog2MaxFrameNumMinus4 = 12;
constexpr uint32_t kMaxPocTypeSupported = 2;
// Longer picture order count cycles are not supported: the parse stops.
constexpr uint32_t kMaxPocCycleLength = 16;
// The largest picture side of the highest level (6.2): sqrt(8 x MaxFS
// 139264) macroblocks.
constexpr uint64_t kMaxPicSideInMbs = 1055;
constexpr int32_t kMbSize = 16;
constexpr int32_t kDefaultFrameRate = 25;
constexpr uint32_t kAspectRatioExtendedSar = 255;

constexpr int32_t kFrameTypeI = 0;
constexpr int32_t kFrameTypeP = 1;
constexpr int32_t kFrameTypeB = 2;
constexpr int32_t kFrameTypeOther = -1;

bool IsSliceNal(uint8_t nalType) noexcept
{
    return nalType == kNalTypeSlice || nalType == kNalTypeIdrSlice;
}

// slice_type 0 to 9 (5 to 9 mean the same as 0 to 4 for all slices of the picture).
int32_t FrameTypeOfSlice(uint32_t sliceType) noexcept
{
    switch (sliceType) {
    case 0:
    case 5:
        return kFrameTypeP;
    case 1:
    case 6:
        return kFrameTypeB;
    case 2:
    case 7:
        return kFrameTypeI;
    default:
        return kFrameTypeOther;
    }
}

int32_t ClampToInt32(uint32_t value) noexcept
{
    return value > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

// The profiles whose sequence parameter set carries chroma format, bit
// depths and scaling matrices.
bool HasChromaFormatFields(uint32_t profileIdc) noexcept
{
    switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144: // the former High 4:4:4 profile
        return true;
    default:
        return false;
    }
}

// The bytes of a NAL after its start code and header byte, with the
// emulation-prevention bytes removed, from the NAL's first 256 bytes.
struct NalPayload {
    std::array<uint8_t, kNalCopyLimit> bytes;
    int length = 0;
    bool truncated = false; // the NAL is longer than the copy
};

// false when no start code with its header byte lies in the copied bytes.
bool PrepareNal(const uint8_t* nal, int nalLength, NalPayload* payload) noexcept
{
    if (nal == nullptr || nalLength <= 0) {
        return false;
    }
    int limit = nalLength < kNalCopyLimit ? nalLength : kNalCopyLimit;
    payload->truncated = nalLength > kNalCopyLimit;
    int startCode = FindStartCodeUnit(nal, limit, 0);
    if (startCode < 0) {
        return false;
    }
    const int payloadStart = startCode + 4;
    payload->length =
        ExtractRbsp(std::span(nal + payloadStart, static_cast<size_t>(limit - payloadStart)), payload->bytes).length;
    return true;
}

// A scaling_list() of 16 or 64 entries; the values are not needed.
void SkipScalingList(BitReader& reader, int size) noexcept
{
    int64_t lastScale = 8;
    int64_t nextScale = 8;
    for (int j = 0; j < size && !reader.Overrun(); ++j) {
        if (nextScale != 0) {
            nextScale = (lastScale + reader.ReadSE() + 256) & 0xFF;
        }
        if (nextScale != 0) {
            lastScale = nextScale;
        }
    }
}

} // namespace

int CH264ESParser::ParseSPS(const uint8_t* nal, int nalLength, SpsInfo* sps) noexcept
{
    if (sps == nullptr) {
        return -1;
    }
    *sps = SpsInfo {};
    NalPayload payload;
    if (!PrepareNal(nal, nalLength, &payload)) {
        return -1;
    }
    // Running out of a NAL that was cut to the copy is not damage: the parse
    // just ends there.
    const int outOfData = payload.truncated ? 0 : -1;
    BitReader reader(payload.bytes.data(), payload.length);

    uint32_t profileIdc = reader.Read(8);
    reader.Skip(8); // constraint_set flags and reserved bits
    reader.Skip(8); // level_idc
    reader.ReadUE(); // seq_parameter_set_id
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    if (HasChromaFormatFields(profileIdc)) {
        chromaFormatIdc = reader.ReadUE();
        if (chromaFormatIdc > kMaxChromaFormatIdc) {
            return -1;
        }
        if (chromaFormatIdc == 3) {
            separateColourPlane = reader.ReadBit() != 0;
        }
        reader.ReadUE(); // bit_depth_luma_minus8
        reader.ReadUE(); // bit_depth_chroma_minus8
        reader.Skip(1); // qpprime_y_zero_transform_bypass_flag
        if (reader.ReadBit() != 0) { // seq_scaling_matrix_present_flag
            int lists = chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !reader.Overrun(); ++i) {
                if (reader.ReadBit() != 0) {
                    SkipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }

    uint32_t log2MaxFrameNumMinus4 = reader.ReadUE();
    if (reader.Overrun()) {
        return outOfData;
    }
    if (log2MaxFrameNumMinus4 > kMaxLog2MaxFrameNumMinus4) {
        return -1;
    }
    m_log2MaxFrameNumMinus4 = static_cast<int32_t>(log2MaxFrameNumMinus4);

    uint32_t pocType = reader.ReadUE();
    if (pocType == 0) {
        reader.ReadUE(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        reader.Skip(1); // delta_pic_order_always_zero_flag
        reader.ReadSE(); // offset_for_non_ref_pic
        reader.ReadSE(); // offset_for_top_to_bottom_field
        uint32_t cycleLength = reader.ReadUE();
        if (reader.Overrun()) {
            return outOfData;
        }
        if (cycleLength >= kMaxPocCycleLength) {
            return 0;
        }
        for (uint32_t i = 0; i < cycleLength; ++i) {
            reader.ReadSE(); // offset_for_ref_frame
        }
    } else if (pocType > kMaxPocTypeSupported) {
        return 0;
    }

    reader.ReadUE(); // max_num_ref_frames
    reader.Skip(1); // gaps_in_frame_num_value_allowed_flag
    uint64_t widthInMbs = static_cast<uint64_t>(reader.ReadUE()) + 1;
    uint64_t heightInMapUnits = static_cast<uint64_t>(reader.ReadUE()) + 1;
    uint32_t frameMbsOnly = reader.ReadBit();
    if (reader.Overrun()) {
        return outOfData;
    }
    uint64_t heightInMbs = (2 - frameMbsOnly) * heightInMapUnits;
    if (widthInMbs > kMaxPicSideInMbs || heightInMbs > kMaxPicSideInMbs) {
        return -1;
    }
    m_frameMbsOnly = static_cast<int32_t>(frameMbsOnly);
    if (frameMbsOnly == 0) {
        reader.Skip(1); // mb_adaptive_frame_field_flag
    }
    reader.Skip(1); // direct_8x8_inference_flag

    uint64_t width = widthInMbs * kMbSize;
    uint64_t height = heightInMbs * kMbSize;
    if (reader.ReadBit() != 0) { // frame_cropping_flag
        uint64_t left = reader.ReadUE();
        uint64_t right = reader.ReadUE();
        uint64_t top = reader.ReadUE();
        uint64_t bottom = reader.ReadUE();
        if (reader.Overrun()) {
            return outOfData;
        }
        // Crop offsets count chroma samples (one luma sample without chroma),
        // and field pairs vertically for interlaced sequences.
        uint64_t cropUnitX = 1;
        uint64_t cropUnitY = 1;
        if (!separateColourPlane && chromaFormatIdc != 0) {
            cropUnitX = chromaFormatIdc == 3 ? 1 : 2;
            cropUnitY = chromaFormatIdc == 1 ? 2 : 1;
        }
        cropUnitY *= 2 - frameMbsOnly;
        uint64_t cropX = cropUnitX * (left + right);
        uint64_t cropY = cropUnitY * (top + bottom);
        if (cropX >= width || cropY >= height) {
            return -1;
        }
        width -= cropX;
        height -= cropY;
    }
    if (reader.Overrun()) {
        return outOfData;
    }
    sps->width = static_cast<int32_t>(width);
    sps->height = static_cast<int32_t>(height);
    sps->interlaced = frameMbsOnly == 0 ? 1 : 0;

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
        if (reader.ReadBit() != 0) { // timing_info_present_flag
            uint64_t numUnitsInTick = reader.Read(32);
            uint64_t timeScale = reader.Read(32);
            // A field rate: two ticks per frame.
            if (!reader.Overrun() && numUnitsInTick != 0) {
                sps->frameRate = static_cast<int32_t>(timeScale / (2 * numUnitsInTick));
            }
            reader.Skip(1); // fixed_frame_rate_flag
        }
    }
    if (sps->frameRate == 0) {
        sps->frameRate = kDefaultFrameRate;
    }
    return reader.Overrun() ? outOfData : 0;
}

int CH264ESParser::ParseSlice(const uint8_t* nal, int nalLength, SliceInfo* slice) noexcept
{
    if (slice == nullptr) {
        return -1;
    }
    *slice = SliceInfo {};
    NalPayload payload;
    bool read = PrepareNal(nal, nalLength, &payload);
    BitReader reader(payload.bytes.data(), read ? payload.length : 0);
    uint32_t firstMb = reader.ReadUE();
    uint32_t sliceType = reader.ReadUE();
    reader.ReadUE(); // pic_parameter_set_id
    uint32_t frameNum = reader.Read(m_log2MaxFrameNumMinus4 + 4);
    int32_t picStructure = kPicStructureFrame;
    if (m_frameMbsOnly == 0 && reader.ReadBit() != 0) { // field_pic_flag
        picStructure = reader.ReadBit() != 0 ? kPicStructureBottomField : kPicStructureTopField;
    }
    // These fields take a few bytes: a header that runs out is damaged
    // whether or not its NAL was cut to the copy.
    if (!read || reader.Overrun()) {
        slice->frameType = kFrameTypeOther;
        slice->firstMb = -1;
        slice->sliceType = -1;
        return -1;
    }
    slice->firstMb = ClampToInt32(firstMb);
    slice->sliceType = ClampToInt32(sliceType);
    slice->frameType = FrameTypeOfSlice(sliceType);
    slice->frameNum = static_cast<int32_t>(frameNum);
    slice->picStructure = picStructure;
    return 0;
}

int CH264ESParser::ParseNalUnit(const uint8_t* nal, int nalLength, uint8_t nalType, NalSummary* summary) noexcept
{
    if (nal == nullptr || summary == nullptr) {
        return -1;
    }
    if (nalType == kNalTypeSps) {
        SpsInfo sps;
        ParseSPS(nal, nalLength, &sps);
        summary->width = sps.width;
        summary->height = sps.height;
        summary->frameRate = sps.frameRate;
    } else if (IsSliceNal(nalType)) {
        SliceInfo slice;
        if (ParseSlice(nal, nalLength, &slice) != 0) {
            return 0; // a damaged slice header tells nothing about the picture
        }
        bool earlierSlice = summary->picStructure != 0;
        summary->picStructure |= slice.picStructure;
        if (slice.frameType == kFrameTypeI) {
            summary->frameType = kFrameTypeI;
        } else if (summary->frameType == kFrameTypeI && earlierSlice && slice.picStructure != kPicStructureFrame) {
            // The second field of a picture whose first field is I: the
            // pair is an I frame.
        } else {
            summary->frameType = slice.frameType;
        }
    }
    return 0;
}

int CH264ESParser::ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) noexcept
{
    NalSummary summary;
    if (data != nullptr && length >= 4) {
        int start = FindStartCodeUnit(data, length, 0);
        while (start >= 0) {
            int next = FindStartCodeUnit(data, length, start + 3);
            int end = next >= 0 ? next : length;
            ParseNalUnit(data + start, end - start, data[start + 3] & kNalTypeMask, &summary);
            start = next;
        }
    }
    if (frame == nullptr) {
        return 0;
    }
    if (summary.frameType != kFrameTypeI) {
        frame->frameSubType = summary.frameType;
        frame->width = m_cachedWidth;
        frame->height = m_cachedHeight;
        frame->frameRate = m_cachedFrameRate;
        frame->picStructure = m_cachedPicStructure;
    } else {
        // An I frame, or data without slices: its own values, which the
        // following P and B frames will report.
        frame->frameSubType = kFrameTypeI;
        frame->width = m_cachedWidth = summary.width;
        frame->height = m_cachedHeight = summary.height;
        frame->frameRate = m_cachedFrameRate = summary.frameRate;
        frame->picStructure = m_cachedPicStructure = summary.picStructure;
    }
    return 0;
}

int CH264ESParser::GetFrameType(const uint8_t* data, int length) noexcept
{
    if (data == nullptr || length < 5) {
        return kFrameTypeOther;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0 && i + 4 < length;
         i = FindStartCodeUnit(data, length, i + 3)) {
        if (!IsSliceNal(data[i + 3] & kNalTypeMask)) {
            continue;
        }
        BitReader reader(data + i + 4, length - i - 4);
        reader.ReadUE(); // first_mb_in_slice
        uint32_t sliceType = reader.ReadUE();
        return reader.Overrun() ? kFrameTypeOther : FrameTypeOfSlice(sliceType);
    }
    return kFrameTypeOther;
}

bool CH264ESParser::HasPicture(const uint8_t* data, int length) noexcept
{
    if (data == nullptr) {
        return false;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 3)) {
        if (IsSliceNal(data[i + 3] & kNalTypeMask)) {
            return true;
        }
    }
    return false;
}

bool CH264ESParser::IsFrameBegin(const uint8_t* data, int length) noexcept
{
    if (data == nullptr) {
        return false;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 3)) {
        uint8_t nalType = data[i + 3] & kNalTypeMask;
        switch (nalType) {
        case kNalTypeSei:
        case kNalTypeSps:
        case kNalTypePps:
        case kNalTypeAccessUnitDelimiter:
            return true;
        case kNalTypeSlice:
        case kNalTypeIdrSlice:
            if (i + 4 < length && data[i + 4] >= kFirstMbZeroMask) {
                return true;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

int CH264ESParser::GetPictureStructure(const uint8_t* data, int length) noexcept
{
    if (data == nullptr || length < 5) {
        return 0;
    }
    int structure = 0;
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 3)) {
        if (!IsSliceNal(data[i + 3] & kNalTypeMask)) {
            continue;
        }
        BitReader reader(data + i + 4, length - i - 4);
        reader.ReadUE(); // first_mb_in_slice
        reader.ReadUE(); // slice_type
        reader.ReadUE(); // pic_parameter_set_id
        reader.Skip(m_log2MaxFrameNumMinus4 + 4); // frame_num
        int sliceStructure = kPicStructureFrame;
        if (m_frameMbsOnly == 0 && reader.ReadBit() != 0) {
            sliceStructure = reader.ReadBit() != 0 ? kPicStructureBottomField : kPicStructureTopField;
        }
        if (!reader.Overrun()) {
            structure = sliceStructure;
        }
    }
    return structure;
}

} // namespace Korzan::StreamParser
