#include "CutFrames.h"

#include "ESParse/H264ESParser.h"
#include "ESParse/H265ESParser.h"
#include "ESParse/MPEG2ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "ESParse/SvacESParser.h"
#include "StreamAnalzyer/LogPrint.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr int kLastStartCodeEncodeType = 36; // above: frames delimited by fragment flags
constexpr uint8_t kFragmentPresent = 0x80;
constexpr uint8_t kFragmentContinues = 0x02;
constexpr uint8_t kFragmentMoreFollow = 0x01;

// MPEG-2 and MPEG-4 start code ids.
constexpr uint8_t kMpegPicture = 0x00;
constexpr uint8_t kMpeg2Sequence = 0xB3;
constexpr uint8_t kMpeg2Extension = 0xB5;
constexpr uint8_t kMpeg2Gop = 0xB8;
constexpr uint8_t kMpeg4VisualSequence = 0xB0;
constexpr uint8_t kMpeg4Gov = 0xB3;
constexpr uint8_t kMpeg4VisualObject = 0xB5;
constexpr uint8_t kMpeg4Vop = 0xB6;
constexpr uint8_t kMpeg4LastLayerId = 0x2F; // 00-1F video objects, 20-2F layers

// The first 00 00 01 in data, or null.  Seven positions at a time: the
// eight bytes from a position are loaded as one word, and only where two
// neighbouring bytes are zero is the byte after them looked at.
const uint8_t* FindStartCode(const uint8_t* data, size_t length) noexcept
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    size_t at = 0;
    for (; at + 8 <= length; at += 7) {
        const uint64_t word = LoadLE64(data + at);
        // The top bit of each byte that is zero, and nothing else.
        const uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
        uint64_t pairs = zeros & (zeros >> 8); // byte k and byte k + 1 both zero
        while (pairs != 0) {
            const int k = std::countr_zero(pairs) / 8;
            if (at + k + 2 < length && data[at + k + 2] == 1) {
                return data + at + k;
            }
            pairs &= pairs - 1;
        }
    }
    for (; at + 2 < length; ++at) {
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            return data + at;
        }
    }
    return nullptr;
}

bool IsH264PrefixNal(int type) noexcept
{
    // SEI, SPS, PPS, delimiter, SPS extension and 14-18: each begins a new
    // access unit when it follows the pictures of the current one.
    return type == 6 || type == 7 || type == 8 || type == 9 || type == 13 || (type >= 14 && type <= 18);
}

bool IsH265PrefixNal(int type) noexcept
{
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

} // namespace

CCutFrames::CCutFrames() noexcept = default;
CCutFrames::~CCutFrames() = default;

int CCutFrames::GetParserEncodeType() const noexcept
{
    return m_parser ? m_parser->GetEncodeType() : 0;
}

bool CCutFrames::CreateParser() noexcept
{
    switch (m_encodeType) {
    case SP_ENC_MPEG4:
        m_parser.reset(new (std::nothrow) CMPEG4ESParser());
        break;
    case SP_ENC_H264:
        m_parser.reset(new (std::nothrow) CH264ESParser());
        break;
    case SP_ENC_MPEG2:
        m_parser.reset(new (std::nothrow) CMPEG2ESParser());
        break;
    case SP_ENC_SVAC:
        m_parser.reset(new (std::nothrow) CSvacESParser());
        break;
    case SP_ENC_H265:
        m_parser.reset(new (std::nothrow) CH265ESParser());
        break;
    default:
        return false; // no parser for this encode type
    }
    m_memoryFailed = m_memoryFailed || !m_parser;
    return m_parser != nullptr;
}

void CCutFrames::Reset() noexcept
{
    m_parser.reset();
    m_encodeType = 0;
    m_es.clear();
    m_esBase = 0;
    m_segments.clear();
    m_scanPos = 0;
    m_haveFrame = false;
    m_frameHasPicture = false;
    m_fieldPending = false;
    m_frameDamaged = false;
    m_svacFlags = m_h264Flags = m_h265Flags = 0;
    m_fragmentOpen = false;
}

bool CCutFrames::Empty() const noexcept
{
    if (m_encodeType > kLastStartCodeEncodeType) {
        return !m_fragmentOpen;
    }
    if (!m_parser) {
        return m_es.empty();
    }
    return !m_haveFrame && !m_fieldPending;
}

const CCutFrames::Segment* CCutFrames::HolderOf(uint64_t offset) const noexcept
{
    // The last segment that begins at or before offset.
    auto after = std::upper_bound(m_segments.begin(), m_segments.end(), offset,
        [](uint64_t value, const Segment& segment) { return value < segment.esOffset; });
    return after == m_segments.begin() ? nullptr : &*(after - 1);
}

uint64_t CCutFrames::PendingStart() const noexcept
{
    uint64_t from = m_fieldPending ? m_fieldBegin : m_haveFrame ? m_frameBegin : m_esBase;
    if (!m_parser || m_encodeType > kLastStartCodeEncodeType) {
        from = m_esBase;
    }
    // The segment that holds `from` says where it is in the file.
    const Segment* holder = HolderOf(from);
    if (holder == nullptr) {
        return m_segments.empty() ? 0 : m_segments.front().place.recordPos;
    }
    return from == holder->esOffset ? holder->place.recordPos : holder->place.payloadPos + (from - holder->esOffset);
}

void CCutFrames::ScanCodecSignatures(const uint8_t* data, uint32_t length) noexcept
{
    uint32_t window = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        window = (window << 8) | data[i];
        if ((window >> 8) != 0x000001) {
            continue;
        }
        const uint8_t x = static_cast<uint8_t>(window);
        if (x == kMpeg4VisualSequence || x == kMpeg4Vop) {
            m_encodeType = SP_ENC_MPEG4;
            return;
        }
        if (x == kMpeg2Sequence || x == kMpeg2Extension || x == kMpeg2Gop) {
            m_encodeType = SP_ENC_MPEG2;
            return;
        }
        if (x >= 0x80) {
            return;
        }
        // Every other start code is read as an SVAC, an H.264 and an H.265
        // header at once; the first complete set of parameter sets and a
        // picture wins.
        const int svac = (x >> 2) & 15;
        m_svacFlags |= svac == 7 ? 1 : svac == 8 ? 2 : (svac == 2 || svac == 4) ? 4 : 0;
        if (m_svacFlags == 7) {
            m_encodeType = SP_ENC_SVAC;
            return;
        }
        const int h264 = x & 31;
        const int refIdc = (x >> 5) & 3;
        const bool refFits = (h264 == 5 || h264 == 7 || h264 == 8 || h264 == 13) ? refIdc != 0
            : (h264 == 6 || (h264 >= 9 && h264 <= 12))                           ? refIdc == 0
                                                                                 : true;
        if (refFits) {
            m_h264Flags |= h264 == 7 ? 1 : h264 == 8 ? 2 : h264 == 5 ? 4 : 0;
            if (m_h264Flags == 7) {
                m_encodeType = SP_ENC_H264;
                return;
            }
        }
        const int h265 = (x >> 1) & 63;
        m_h265Flags |= h265 == 32 ? 1 : h265 == 33 ? 2 : h265 == 34 ? 4 : (h265 >= 16 && h265 <= 21) ? 8 : 0;
        if ((m_h265Flags & 15) == 15) {
            m_encodeType = SP_ENC_H265;
            return;
        }
    }
}

bool CCutFrames::Append(const PESPayloadInfo& info, const VideoPacketPlace& place) noexcept
{
    try {
        m_segments.push_back(Segment { EsEnd(), place, info.truncated != 0, false });
        m_es.insert(m_es.end(), info.data, info.data + info.length);
    } catch (...) {
        m_memoryFailed = true;
        SP_LOG_ERROR("Dynamic Buffer append buffer error.");
        if (!m_segments.empty() && m_segments.back().esOffset == EsEnd()) {
            m_segments.pop_back();
        }
        return false;
    }
    return true;
}

int CCutFrames::InputPES(const PESPayloadInfo& info, const VideoPacketPlace& place) noexcept
{
    if (info.data == nullptr || info.length == 0) {
        return SP_OK;
    }
    if (m_encodeType > kLastStartCodeEncodeType) {
        return InputFragment(info, place);
    }
    if (!m_parser && m_encodeType != 0 && !CreateParser()) {
        return SP_ERR_NO_MEMORY; // an encode type without a parser: the payload is lost
    }
    if (!Append(info, place)) {
        m_frameDamaged = m_haveFrame;
        return SP_ERR_NO_MEMORY;
    }
    if (!m_parser) {
        ScanCodecSignatures(info.data, info.length);
        if (m_encodeType == 0) {
            if (m_es.size() > kMaxDetectBytes) {
                // Nothing decisive in a megabyte: start over.
                const uint64_t end = EsEnd();
                m_es.clear();
                m_segments.clear();
                m_esBase = m_scanPos = end;
                m_svacFlags = m_h264Flags = m_h265Flags = 0;
            }
            return SP_OK;
        }
        if (!CreateParser()) {
            return SP_ERR_NO_MEMORY;
        }
    }
    ScanPictures();
    return SP_OK;
}

bool CCutFrames::StartsPicture(uint64_t q, bool* isPicture, bool* needMore) const noexcept
{
    // q is the first byte of 00 00 01; the header follows at q + 3.
    const uint64_t end = EsEnd();
    *isPicture = false;
    *needMore = false;
    const auto need = [&](uint64_t bytes) {
        if (q + 3 + bytes > end) {
            *needMore = true;
            return false;
        }
        return true;
    };
    if (!need(1)) {
        return false;
    }
    const uint8_t x = *At(q + 3);
    switch (m_encodeType) {
    case SP_ENC_MPEG2:
        *isPicture = x == kMpegPicture;
        return m_frameHasPicture && (x == kMpegPicture || x == kMpeg2Sequence || x == kMpeg2Gop);
    case SP_ENC_MPEG4:
        *isPicture = x == kMpeg4Vop;
        return m_frameHasPicture &&
            (x == kMpeg4Vop || x == kMpeg4VisualSequence || x == kMpeg4Gov || x == kMpeg4VisualObject ||
                x <= kMpeg4LastLayerId);
    case SP_ENC_H264: {
        const int type = x & 31;
        if (type == 1 || type == 2 || type == 5) {
            if (!need(2)) {
                return false;
            }
            *isPicture = true;
            // first_mb_in_slice 0 is the single bit 1.
            return m_frameHasPicture && (*At(q + 4) & 0x80) != 0;
        }
        return m_frameHasPicture && IsH264PrefixNal(type);
    }
    case SP_ENC_H265: {
        const int type = (x >> 1) & 63;
        if (type <= 31) {
            if (!need(3)) {
                return false;
            }
            *isPicture = true;
            return m_frameHasPicture && (*At(q + 5) & 0x80) != 0; // first_slice_segment_in_pic_flag
        }
        return m_frameHasPicture && IsH265PrefixNal(type);
    }
    case SP_ENC_SVAC: {
        if ((x & 0x80) != 0) {
            return false;
        }
        const int type = (x >> 2) & 15;
        if (type >= 1 && type <= 4) {
            if (!need(2)) {
                return false;
            }
            *isPicture = true;
            return m_frameHasPicture && (*At(q + 4) & 0x80) != 0;
        }
        return m_frameHasPicture && (type == 6 || type == 7 || type == 8);
    }
    default:
        return false;
    }
}

void CCutFrames::ScanPictures() noexcept
{
    const uint64_t end = EsEnd();
    uint64_t q = m_scanPos;
    while (q + 3 <= end) {
        // The next 00 00 01 from q on.
        const uint8_t* base = At(q);
        const size_t span = static_cast<size_t>(end - q);
        const uint8_t* found = FindStartCode(base, span);
        if (found == nullptr) {
            // A start code may straddle the end: look at the last two bytes again.
            q = end >= 2 ? std::max(q, end - 2) : q;
            break;
        }
        q += static_cast<uint64_t>(found - base);
        bool isPicture = false;
        bool needMore = false;
        const bool starts = StartsPicture(q, &isPicture, &needMore);
        if (needMore) {
            break;
        }
        if (!m_haveFrame) {
            // The first start code that may open a picture (or one after a
            // resynchronisation): what came before it is no whole picture.
            bool opens = isPicture;
            if (!opens) {
                const uint8_t x = *At(q + 3);
                switch (m_encodeType) {
                case SP_ENC_MPEG2:
                    opens = x == kMpeg2Sequence || x == kMpeg2Gop;
                    break;
                case SP_ENC_MPEG4:
                    opens = x == kMpeg4VisualSequence || x == kMpeg4Gov || x == kMpeg4VisualObject ||
                        x <= kMpeg4LastLayerId;
                    break;
                case SP_ENC_H264:
                    opens = IsH264PrefixNal(x & 31);
                    break;
                case SP_ENC_H265:
                    opens = IsH265PrefixNal((x >> 1) & 63);
                    break;
                default:
                    opens = true;
                    break;
                }
            }
            if (opens) {
                m_haveFrame = true;
                m_frameBegin = (q > m_esBase && *At(q - 1) == 0) ? q - 1 : q;
                m_frameHeader = q + 3;
                m_frameHasPicture = isPicture;
                m_framePicture = q;
            }
        } else if (starts) {
            // A zero before 00 00 01 is the new unit's four-byte start code.
            Boundary((q > m_frameBegin && *At(q - 1) == 0) ? q - 1 : q, q + 3);
            m_frameHasPicture = isPicture;
            m_framePicture = q;
        } else if (isPicture && !m_frameHasPicture) {
            m_frameHasPicture = true;
            m_framePicture = q;
        }
        q += 3;
    }
    m_scanPos = q;
    if (m_haveFrame && EsEnd() - (m_fieldPending ? m_fieldBegin : m_frameBegin) > kMaxFrameBytes) {
        // No picture end in sight: give out what there is as damaged and
        // wait for the next picture start.
        const uint64_t from = m_fieldPending ? m_fieldBegin : m_frameBegin;
        FrameRecord record {};
        Emit(from, EsEnd(), m_fieldPending ? m_fieldHeader : m_frameHeader, record, SP_STATUS_UNREADABLE);
        m_fieldPending = false;
        m_haveFrame = false;
        m_frameHasPicture = false;
        m_scanPos = EsEnd();
    }
    Compact();
}

CCutFrames::Analysis CCutFrames::Analyse(uint64_t from, uint64_t to, uint64_t picture) noexcept
{
    Analysis result {};
    const uint8_t* data = At(from);
    // The headers up to the first picture unit and the start of that unit
    // say everything asked here; the coded data after them need not be
    // walked.
    const uint64_t end = picture >= from && picture < to ? std::min(to, picture + kAnalysedPictureBytes) : to;
    const int length = static_cast<int>(end - from);
    result.record.deinterlace = 2;
    result.structure = 3;
    if (m_parser) {
        m_parser->ParseVideoInfo(data, length, &result.record);
        result.record.frameSubType = m_parser->GetFrameType(data, length);
        if (m_encodeType == SP_ENC_H264) {
            const int structure = static_cast<CH264ESParser*>(m_parser.get())->GetPictureStructure(data, length);
            result.structure = structure != 0 ? structure : 3;
        } else if (m_encodeType == SP_ENC_MPEG2 && result.record.picStructure >= 1 && result.record.picStructure <= 2) {
            result.structure = result.record.picStructure;
        }
    }
    return result;
}

void CCutFrames::Boundary(uint64_t at, uint64_t header) noexcept
{
    const uint64_t from = m_frameBegin;
    const uint64_t fromHeader = m_frameHeader;
    const uint64_t fromPicture = m_framePicture;
    m_frameBegin = at;
    m_frameHeader = header;
    if (at <= from) {
        return;
    }
    Analysis picture = Analyse(from, at, fromPicture);
    // Whatever the frame's fate, the loss is the frame's, not the next one's.
    struct ClearDamage {
        bool& flag;
        ~ClearDamage() { flag = false; }
    } clearDamage { m_frameDamaged };
    if (m_fieldPending) {
        m_fieldPending = false;
        if (picture.structure != 3 && (picture.structure | m_field.structure) == 3) {
            FrameRecord record = m_field.record;
            record.picStructure = 3;
            Emit(m_fieldBegin, at, m_fieldHeader, record, SP_STATUS_OK);
            return;
        }
        // The first field found no partner.
        Emit(m_fieldBegin, from, m_fieldHeader, m_field.record, SP_STATUS_LENGTH_OR_FIELD);
    }
    if (picture.structure != 3) {
        m_fieldPending = true;
        m_fieldBegin = from;
        m_fieldHeader = fromHeader;
        m_field = picture;
        return;
    }
    Emit(from, at, fromHeader, picture.record, SP_STATUS_OK);
}

bool CCutFrames::Truncated(uint64_t from, uint64_t to) const noexcept
{
    for (size_t k = 0; k < m_segments.size(); ++k) {
        const uint64_t begin = m_segments[k].esOffset;
        const uint64_t end = k + 1 < m_segments.size() ? m_segments[k + 1].esOffset : EsEnd();
        if (m_segments[k].truncated && begin < to && end > from) {
            return true;
        }
    }
    return false;
}

void CCutFrames::Emit(uint64_t from, uint64_t to, uint64_t header, FrameRecord record, int status) noexcept
{
    // Where the frame begins in the file, and the PTS of the packet that
    // holds its first header when no earlier frame took it.
    const auto holderOf = [this](uint64_t offset) { return const_cast<Segment*>(HolderOf(offset)); };
    m_frameHasPts = false;
    m_framePts = 0;
    m_frameStart = 0;
    m_frameContext = 0;
    if (Segment* holder = holderOf(from)) {
        m_frameContext = holder->place.context;
        m_frameStart =
            from == holder->esOffset ? holder->place.recordPos : holder->place.payloadPos + (from - holder->esOffset);
    }
    if (Segment* holder = holderOf(std::min(std::max(header, from), to > from ? to - 1 : from))) {
        if (holder->place.hasPts && !holder->ptsUsed) {
            holder->ptsUsed = true;
            m_frameHasPts = true;
            m_framePts = holder->place.pts;
        }
    }
    if (status == SP_STATUS_OK && (m_frameDamaged || Truncated(from, to))) {
        status = SP_STATUS_UNREADABLE;
    }
    record.frameKind = SP_FRAME_VIDEO;
    record.streamType = SP_STREAM_PS_CUTTER;
    record.encodeType = m_parser ? m_parser->GetEncodeType() : m_encodeType;
    record.payload = At(from);
    record.payloadLength = static_cast<uint32_t>(to - from);
    record.frameData = record.payload;
    record.frameLength = record.payloadLength;
    record.status = status;
    if (m_callback != nullptr) {
        m_emitting = true;
        m_emitFrom = from;
        m_emitTo = to;
        m_callback->OnFrame(&record);
        m_emitting = false;
    }
}

bool CCutFrames::TakeFrame(std::vector<uint8_t>* spare, size_t* offset) noexcept
{
    if (!m_emitting || spare == nullptr || offset == nullptr || m_emitFrom < m_esBase || m_emitTo > EsEnd()) {
        return false;
    }
    // What follows the frame stays with the cutter; the frame goes with the
    // buffer.  Worth it when that rest is the smaller part.
    const size_t rest = static_cast<size_t>(EsEnd() - m_emitTo);
    if (rest >= m_emitTo - m_emitFrom) {
        return false;
    }
    try {
        spare->assign(At(m_emitTo), At(m_emitTo) + rest);
    } catch (...) {
        m_memoryFailed = true;
        return false;
    }
    *offset = static_cast<size_t>(m_emitFrom - m_esBase);
    m_es.swap(*spare);
    m_esBase = m_emitTo;
    m_emitting = false; // the frame's bytes are no longer the cutter's
    return true;
}

void CCutFrames::Compact() noexcept
{
    // Keep the bytes of the frame being collected (and a waiting first
    // field), or the last bytes a start code may begin in.
    uint64_t keep = m_scanPos >= 3 ? m_scanPos - 3 : 0;
    if (m_haveFrame) {
        keep = std::min(keep, m_frameBegin);
    }
    if (m_fieldPending) {
        keep = std::min(keep, m_fieldBegin);
    }
    keep = std::max(keep, m_esBase);
    // The segment that holds `keep` must stay: it tells its position.
    while (m_segments.size() > 1 && m_segments[1].esOffset <= keep) {
        m_segments.pop_front();
    }
    const uint64_t dead = keep - m_esBase;
    if (dead == 0 || (dead < 65536 && dead * 2 < m_es.size())) {
        return;
    }
    m_es.erase(m_es.begin(), m_es.begin() + static_cast<std::ptrdiff_t>(dead));
    m_esBase = keep;
}

int CCutFrames::InputFragment(const PESPayloadInfo& info, const VideoPacketPlace& place) noexcept
{
    if ((info.fragmentFlags & kFragmentPresent) == 0) {
        return SP_OK;
    }
    const bool continues = (info.fragmentFlags & kFragmentContinues) != 0;
    if (!continues) {
        if (m_fragmentOpen) {
            // A new first fragment before the last one of the frame: the
            // frame is incomplete.
            FrameRecord record {};
            record.deinterlace = 0;
            Emit(m_esBase, EsEnd(), m_esBase, record, SP_STATUS_UNREADABLE);
        }
        m_es.clear();
        m_segments.clear();
        m_esBase = 0;
        m_fragmentOpen = true;
    } else if (!m_fragmentOpen) {
        return SP_OK; // a continuation without its first fragment belongs to no frame
    }
    if (!Append(info, place)) {
        m_fragmentOpen = false;
        m_es.clear();
        m_segments.clear();
        return SP_ERR_NO_MEMORY;
    }
    const bool last = (info.fragmentFlags & kFragmentMoreFollow) == 0;
    if (last || m_es.size() > kMaxFrameBytes) {
        FrameRecord record {};
        record.deinterlace = 0;
        Emit(m_esBase, EsEnd(), m_esBase, record, last ? SP_STATUS_OK : SP_STATUS_UNREADABLE);
        m_fragmentOpen = false;
        m_es.clear();
        m_segments.clear();
    }
    return SP_OK;
}

int CCutFrames::FlushFrame() noexcept
{
    if (m_encodeType > kLastStartCodeEncodeType) {
        if (m_fragmentOpen && !m_es.empty()) {
            FrameRecord record {};
            Emit(m_esBase, EsEnd(), m_esBase, record, SP_STATUS_UNREADABLE);
        }
        m_fragmentOpen = false;
        m_es.clear();
        m_segments.clear();
        return SP_OK;
    }
    if (!m_parser) {
        return SP_OK;
    }
    // The header of a start code cut off at the very end is no picture start.
    if (m_haveFrame) {
        const uint64_t end = EsEnd();
        Analysis picture = Analyse(m_frameBegin, end, m_framePicture);
        if (m_fieldPending) {
            m_fieldPending = false;
            if (picture.structure != 3 && (picture.structure | m_field.structure) == 3) {
                FrameRecord record = m_field.record;
                record.picStructure = 3;
                Emit(m_fieldBegin, end, m_fieldHeader, record, m_frameHasPicture ? SP_STATUS_OK : SP_STATUS_UNREADABLE);
                m_haveFrame = false;
                m_es.clear();
                m_segments.clear();
                return SP_OK;
            }
            Emit(m_fieldBegin, m_frameBegin, m_fieldHeader, m_field.record, SP_STATUS_LENGTH_OR_FIELD);
        }
        const int status = !m_frameHasPicture ? SP_STATUS_UNREADABLE
            : picture.structure != 3          ? SP_STATUS_LENGTH_OR_FIELD
                                              : SP_STATUS_OK;
        Emit(m_frameBegin, end, m_frameHeader, picture.record, status);
        m_frameDamaged = false;
        m_haveFrame = false;
        m_frameHasPicture = false;
    }
    const uint64_t end = EsEnd();
    m_es.clear();
    m_segments.clear();
    m_esBase = m_scanPos = end;
    return SP_OK;
}

} // namespace Korzan::StreamParser
