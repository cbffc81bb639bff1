#include "CodecChange.h"

#include "PlayerCore.h"

#include <algorithm>
#include <cstring>

namespace Korzan::Player {

namespace {

constexpr uint8_t kH264Aud = 0x09; // NAL header: nal_ref_idc 0, type 9
constexpr uint8_t kH265Aud = 0x46; // NAL header byte 0: type 35
constexpr uint8_t kH265Vps = 0x40; // type 32
constexpr uint8_t kH265Sps = 0x42; // type 33
constexpr uint8_t kH265LayerZeroTemporalOne = 0x01; // NAL header byte 1 of the base layer
constexpr uint8_t kMpeg4VisualObjectSequence = 0xB0;
constexpr uint8_t kMpeg4LastVideoObject = 0x1F;
constexpr uint8_t kMpeg4FirstVideoObjectLayer = 0x20;
constexpr uint8_t kMpeg4LastVideoObjectLayer = 0x2F;
constexpr uint8_t kMpeg2SequenceHeader = 0xB3;

// profile_idc values of H.264.
constexpr uint8_t kH264Profiles[] = { 44, 66, 77, 83, 86, 88, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244 };
// level_idc values of H.264.
constexpr uint8_t kH264Levels[] = { 9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62 };
constexpr uint8_t kH265LastProfile = 11;

bool IsStartCode(const uint8_t* data) noexcept
{
    return data[0] == 0 && data[1] == 0 && data[2] == 1;
}

bool Contains(const uint8_t* begin, const uint8_t* end, uint8_t value) noexcept
{
    return std::find(begin, end, value) != end;
}

// The parameter set at data[0] (a start code), with at least nine bytes.
int32_t ParameterSetCodec(const uint8_t* data) noexcept
{
    const uint8_t header = data[3];
    // forbidden_zero_bit clear, nal_ref_idc set, type 7; then profile_idc,
    // the constraint flags with their two reserved zero bits, level_idc.
    if ((header & 0x9F) == 0x07 && (header & 0x60) != 0 &&
        Contains(std::begin(kH264Profiles), std::end(kH264Profiles), data[4]) && (data[5] & 0x03) == 0 &&
        Contains(std::begin(kH264Levels), std::end(kH264Levels), data[6])) {
        return kCodecH264;
    }
    if (data[4] != kH265LayerZeroTemporalOne) {
        return kCodecUnknown;
    }
    // The video parameter set's vps_reserved_0xffff_16bits.
    if (header == kH265Vps && data[7] == 0xFF && data[8] == 0xFF) {
        return kCodecH265;
    }
    // sps_max_sub_layers_minus1 at most 6, general_profile_space 0, a
    // general_profile_idc that is defined.
    const uint8_t profile = data[6] & 0x1F;
    if (header == kH265Sps && ((data[5] >> 1) & 0x07) != 0x07 && (data[6] >> 6) == 0 && profile >= 1 &&
        profile <= kH265LastProfile) {
        return kCodecH265;
    }
    return kCodecUnknown;
}

// The sequence at data[0], a start code with at least sixteen bytes.
int32_t SequenceCodec(const uint8_t* data) noexcept
{
    const uint8_t code = data[3];
    if (code == kH264Aud || (code == kH265Aud && data[4] == kH265LayerZeroTemporalOne)) {
        // H.264's delimiter has one byte of payload, H.265's two header
        // bytes and one; then the next start code, perhaps with a zero byte.
        const uint8_t* next = data + (code == kH264Aud ? 5 : 6);
        if (next[0] == 0 && IsStartCode(next + 1)) {
            ++next;
        }
        const int32_t codec = IsStartCode(next) ? ParameterSetCodec(next) : kCodecUnknown;
        if (codec == (code == kH264Aud ? kCodecH264 : kCodecH265)) {
            return codec;
        }
        // 0x09 is also an MPEG-4 video object's start code.
    }
    if (code == kMpeg4VisualObjectSequence) {
        // profile_and_level_indication (0 is reserved), then the next start
        // code: an H.26x header never has its forbidden bit set, and 0xB0 is
        // reserved in MPEG-2.
        return data[4] != 0 && IsStartCode(data + 5) ? kCodecMpeg4 : kCodecUnknown;
    }
    if (code <= kMpeg4LastVideoObject) {
        // A video object start code is all there is of the object's header;
        // its layer follows at once.  No H.26x unit or MPEG-2 slice is empty.
        return IsStartCode(data + 4) && data[7] >= kMpeg4FirstVideoObjectLayer && data[7] <= kMpeg4LastVideoObjectLayer
            ? kCodecMpeg4
            : kCodecUnknown;
    }
    if (code == kMpeg2SequenceHeader) {
        // Picture size, aspect ratio 1 to 4, frame rate code 1 to 8, and the
        // marker bit after bit_rate_value.  An MPEG-4 group of VOPs, with the
        // same code, is three bytes long, so a start code's zero byte stands
        // where the aspect ratio would.
        const uint32_t width = (static_cast<uint32_t>(data[4]) << 4) | (data[5] >> 4);
        const uint32_t height = (static_cast<uint32_t>(data[5] & 0x0F) << 8) | data[6];
        const uint8_t aspect = data[7] >> 4;
        const uint8_t rate = data[7] & 0x0F;
        return width != 0 && height != 0 && aspect >= 1 && aspect <= 4 && rate >= 1 && rate <= 8 &&
                (data[10] & 0x20) != 0
            ? kCodecMpeg2
            : kCodecUnknown;
    }
    return ParameterSetCodec(data);
}

} // namespace

int32_t SequenceStartCodec(const uint8_t* data, size_t length) noexcept
{
    if (data == nullptr || length < kSequenceStartBytes) {
        return kCodecUnknown;
    }
    if (IsStartCode(data)) {
        return SequenceCodec(data);
    }
    return data[0] == 0 && IsStartCode(data + 1) ? SequenceCodec(data + 1) : kCodecUnknown;
}

void CCodecChange::Reset() noexcept
{
    *this = CCodecChange {};
}

void CCodecChange::OnParserStarted() noexcept
{
    m_codec = kCodecUnknown;
    m_watched = true;
}

void CCodecChange::OnRecord(const FrameRecord& record) noexcept
{
    if (!m_watched || m_codec != kCodecUnknown || record.frameKind != SP_FRAME_VIDEO) {
        return;
    }
    int32_t codec = kCodecUnknown;
    switch (record.streamType) {
    case SP_STREAM_RAW_H264:
        codec = record.encodeType == SP_ENC_H264 ? kCodecH264 : kCodecUnknown;
        break;
    case SP_STREAM_RAW_H265:
        codec = record.encodeType == SP_ENC_H265 ? kCodecH265 : kCodecUnknown;
        break;
    case SP_STREAM_RAW_MPEG4:
    case SP_STREAM_RAW_MPEG4_ALIAS:
        codec = record.encodeType == SP_ENC_MPEG4 ? kCodecMpeg4 : kCodecUnknown;
        break;
    case SP_STREAM_RAW_MPEG2:
        codec = record.encodeType == SP_ENC_MPEG2 ? kCodecMpeg2 : kCodecUnknown;
        break;
    default:
        break;
    }
    m_codec = codec;
    m_watched = codec != kCodecUnknown;
}

CCodecChange::Change CCodecChange::Scan(const uint8_t* data, uint32_t length) noexcept
{
    Change change;
    if (data == nullptr || length == 0) {
        return change;
    }
    if (!m_watched || m_codec == kCodecUnknown) {
        KeepTail(data, length);
        return change;
    }
    auto isChange = [this](const uint8_t* at) {
        const int32_t codec = SequenceStartCodec(at, kSequenceStartBytes);
        return codec != kCodecUnknown && codec != m_codec;
    };
    // The starts kept from earlier pieces, checked with this piece's first
    // bytes after them.
    std::array<uint8_t, 2 * kSequenceStartBytes - 2> joined;
    const uint32_t head = std::min<uint32_t>(length, kSequenceStartBytes - 1);
    std::memcpy(joined.data(), m_tail.data(), m_tailLength);
    std::memcpy(joined.data() + m_tailLength, data, head);
    const uint32_t joinedLength = m_tailLength + head;
    for (uint32_t at = 0; at < m_tailLength && at + kSequenceStartBytes <= joinedLength; ++at) {
        if (isChange(joined.data() + at)) {
            change.found = true;
            change.carriedLength = m_tailLength - at;
            std::memcpy(change.carried.data(), joined.data() + at, change.carriedLength);
            break;
        }
    }
    for (uint32_t at = 0; !change.found && at + kSequenceStartBytes <= length; ++at) {
        if (data[at] == 0 && isChange(data + at)) {
            change.found = true;
            change.pieceOffset = at;
        }
    }
    KeepTail(data, length);
    return change;
}

void CCodecChange::KeepTail(const uint8_t* data, uint32_t length) noexcept
{
    constexpr uint32_t kKeep = kSequenceStartBytes - 1;
    if (length >= kKeep) {
        std::memcpy(m_tail.data(), data + length - kKeep, kKeep);
        m_tailLength = kKeep;
        return;
    }
    const uint32_t keepOld = std::min<uint32_t>(m_tailLength, kKeep - length);
    std::memmove(m_tail.data(), m_tail.data() + m_tailLength - keepOld, keepOld);
    std::memcpy(m_tail.data() + keepOld, data, length);
    m_tailLength = keepOld + length;
}

} // namespace Korzan::Player
