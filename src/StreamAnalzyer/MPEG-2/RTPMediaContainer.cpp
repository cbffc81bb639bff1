/*
 * Collects RTP payloads into whole media frames and hands them to a callback. InputPacket
 * validates the header, locates the payload and appends it to m_buffer in the form the codec
 * needs; OutputFrame or OutputAudioFrame then closes the frame, fills a FrameRecord that points
 * into that buffer and delivers it. Delivery leaves the buffer filled and sets m_newFrame, and the
 * next accepted packet clears it. The derived classes add flags about a half-finished unit or
 * picture, which have to be kept in step with the shared buffer when it is dropped. No lock guards
 * this state, so calls on one container must not overlap.
 */
#include "RTPMediaContainer.h"

#include "AudioHeaders.h"
#include "ESParse/H264ESParser.h"
#include "ESParse/H265ESParser.h"
#include "ESParse/MPEG2ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "common/ByteReader.h"
#include "common/JpegStandardTables.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kRtpVersion = 2;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };
// 90 ticks make one millisecond.
constexpr uint32_t kVideoClockRate = 90000;

// RFC 6184 NAL unit types of the payload header.
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH264SliceNonIdr = 1;
constexpr uint8_t kH264SliceIdr = 5;
// RFC 7798.
constexpr uint8_t kH265Aggregation = 48;
constexpr uint8_t kH265Fragmentation = 49;
// H.265 NAL unit types below 32 carry slice data; parameter sets start at 32.
constexpr uint8_t kH265FirstNonVcl = 32;
// H.264 and H.265 place the start and end bits of the FU header alike, which lets AppendFragment
// serve both.
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// RFC 2250: the MPEG audio and video specific headers before the payload.
constexpr uint32_t kMpegSpecificHeaderSize = 4;
// RFC 3640, AAC-hbr: 13 bits of AU size and 3 of index in each AU header.
constexpr uint32_t kAuHeaderBits = 16;

// RFC 2435.
constexpr uint32_t kJpegMainHeaderSize = 8;
constexpr uint32_t kJpegRestartHeaderSize = 4;
constexpr uint32_t kJpegQuantHeaderSize = 4;
// Types 64 to 127 carry a restart header behind the main one. Their low six bits repeat the plain
// type: 65 is type 1 with restart intervals.
constexpr uint8_t kJpegFirstRestartType = 64;
constexpr uint8_t kJpegLastType = 127;
// From this Q upwards the first fragment brings a quantisation table header of its own; lower
// values select tables computed from Q.
constexpr uint8_t kJpegFirstInBandQ = 128;

// The type is the low five bits: 0x65 gives 5 and counts as a slice, 0x67 gives 7 (a parameter
// set) and does not.
bool IsH264Slice(uint8_t nalHeader) noexcept
{
    const uint8_t type = nalHeader & 0x1F;
    return type == kH264SliceNonIdr || type == kH264SliceIdr;
}

// The type sits in bits 1 to 6 of the first header byte: 0x26 gives 19, a slice, while 0x40 gives
// 32, a parameter set.
bool IsH265Slice(uint8_t nalHeader) noexcept
{
    return ((nalHeader >> 1) & 0x3F) < kH265FirstNonVcl;
}

// Fields a container does not fill reach the sink as 0. Clearing by memset requires FrameRecord to
// stay a plain type without constructors or owning members.
void ZeroRecord(FrameRecord* frame) noexcept
{
    std::memset(frame, 0, sizeof(*frame));
}

} // namespace

// ---------------------------------------------------------------- base

bool CRTPMediaContainer::ParseRTPHeader(const uint8_t* packet, uint32_t length) noexcept
{
    ByteReader reader(packet, length);
    const uint32_t first = reader.U8();
    // Once this passes, the 12 fixed bytes exist, which the direct loads from packet further down
    // and the read of its last byte rely on.
    if (reader.Failed() || length < kRtpHeaderSize || (first >> 6) != kRtpVersion) {
        DropFrame();
        return false;
    }
    // Every length below comes from the packet: each is checked against
    // what is left before it is used, so none can wrap.
    uint32_t header = kRtpHeaderSize + 4 * (first & 0x0F);
    m_extensionLength = 0;
    if ((first & kExtensionBit) != 0) {
        // The word count follows the 16-bit profile field, hence the + 2, and leaves out the
        // extension's own 4 bytes. Example: a first byte of 0x92 has the extension bit and two
        // CSRC entries, so header is 12 + 8 = 20 and the count is read at 22; with 3 words the
        // extension takes 4 + 12 = 16 bytes and the payload starts at 36.
        std::optional<uint32_t> words = reader.BE16At(header + 2);
        if (!words) {
            DropFrame();
            return false;
        }
        m_extensionLength = 4 + 4 * *words;
        header += m_extensionLength;
    }
    // The last byte of the packet tells how many bytes of padding end it.
    m_paddingLength = (first & kPaddingBit) != 0 ? packet[length - 1] : 0;
    if ((first & kPaddingBit) != 0 && m_paddingLength == 0) {
        DropFrame(); // the count includes its own byte
        return false;
    }
    // Refuses an empty payload too, so every accepted packet has at least one payload byte.
    // InputH264 reads p[0] on the strength of this. The first test must come first, as length -
    // header would wrap otherwise.
    if (header >= length || m_paddingLength >= length - header) {
        DropFrame();
        return false;
    }
    m_headerLength = header;
    m_payloadLength = length - header - m_paddingLength;
    // Points into the caller's packet: valid only while the current InputPacket call runs.
    m_payload = packet + header;
    m_rtpTimestamp = LoadBE32(packet + 4);
    // Reached by accepted packets only. A refused one leaves m_seq as it was, so the next good
    // packet is seen as a step of 2 and counts as a gap.
    m_prevSeq = m_seq;
    m_seq = LoadBE16(packet + 2);
    // The step is taken modulo 65536, so 65535 followed by 0 gives 1 and is no gap. A repeated
    // packet gives 0 and a late one a large step; both count. m_gap then stays set until
    // DropForGap consumes it at the end of a frame.
    if (m_discardFlag && m_seqSeen && ((m_seq - m_prevSeq) & 0xFFFF) != 1) {
        m_gap = true;
    }
    m_seqSeen = true;
    std::memcpy(m_rtpHeader, packet, kRtpHeaderSize);
    return true;
}

bool CRTPMediaContainer::BeginPacket(const uint8_t* packet, uint32_t length) noexcept
{
    if (!ParseRTPHeader(packet, length)) {
        return false;
    }
    // The delivered frame is cleared this late because the record given to the sink points into
    // m_buffer. clear() keeps the capacity, so later frames seldom allocate.
    if (m_newFrame) {
        m_buffer.clear();
        m_newFrame = false;
    }
    return true;
}

// Empties the bytes only. Flags of the derived classes, such as an open fragment or written JPEG
// headers, are theirs to reset.
void CRTPMediaContainer::DropFrame() noexcept
{
    m_buffer.clear();
}

bool CRTPMediaContainer::Append(const uint8_t* bytes, size_t length) noexcept
{
    // A frame of exactly kMaxFrameBytes still fits. The cap also keeps the later casts of the size
    // to int and uint32_t in range.
    if (m_buffer.size() + length > kMaxFrameBytes) {
        DropFrame();
        return false;
    }
    // insert can throw when memory runs out, and an exception leaving a noexcept method would end
    // the process. The source must not lie inside m_buffer, as insert may move it.
    try {
        m_buffer.insert(m_buffer.end(), bytes, bytes + length);
    } catch (...) {
        DropFrame();
        return false;
    }
    return true;
}

bool CRTPMediaContainer::AppendStartCode() noexcept
{
    return Append(kStartCode, sizeof(kStartCode));
}

int CRTPMediaContainer::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    if (!BeginPacket(packet, length)) {
        return SP_ERR_ARGUMENT;
    }
    return Append(m_payload, m_payloadLength) ? SP_OK : SP_ERR_ARGUMENT;
}

bool CRTPMediaContainer::DropForGap() noexcept
{
    // The frame being closed is the one given up, with all its bytes. The gap is consumed here, so
    // the frame after it is delivered unless another gap shows up.
    if (!(m_discardFlag && m_gap)) {
        return false;
    }
    m_gap = false;
    DropFrame();
    m_newFrame = true;
    return true;
}

bool CRTPMediaContainer::StartRecord(FrameRecord* frame) noexcept
{
    // Counted before the gap test, so a dropped frame leaves a hole in the numbers: if the second
    // frame is dropped, the sink sees 1 and then 3.
    ++m_frameCount;
    if (DropForGap()) {
        return false;
    }
    ZeroRecord(frame);
    // The record borrows the buffer. Nothing may be appended between here and Deliver, since
    // growth could move the bytes and leave these pointers dangling.
    frame->payload = frame->frameData = m_buffer.data();
    frame->payloadLength = frame->frameLength = static_cast<uint32_t>(m_buffer.size());
    return true;
}

uint32_t CRTPMediaContainer::ElapsedMs(uint32_t clockRate) noexcept
{
    // The zero point is the timestamp at the first call, that is at the first frame stamped
    // through here, and it is set even when the clock rate is 0.
    if (!m_firstTimestampSeen) {
        m_firstTimestamp = m_rtpTimestamp;
        m_firstTimestampSeen = true;
    }
    if (clockRate == 0) {
        return 0;
    }
    // Modulo 2^32: a timestamp that wraps keeps counting on.
    const uint64_t ticks = static_cast<uint32_t>(m_rtpTimestamp - m_firstTimestamp);
    // The product needs 64 bits. Example at 90000: a first timestamp of 0xFFFFFF00 and a current
    // one of 0x100 are 512 ticks apart, which gives 512000 / 90000 = 5 ms. The difference itself
    // starts over after 2^32 ticks, about 13 hours at this rate.
    return static_cast<uint32_t>(ticks * 1000 / clockRate);
}

void CRTPMediaContainer::Deliver(FrameRecord* frame) noexcept
{
    frame->streamType = SP_STREAM_RTP;
    frame->tag96Bytes[1] = static_cast<uint8_t>(m_channelId);
    // The sink runs inside this call, while the buffer behind the record is still intact. Without
    // a sink the frame is closed all the same.
    if (m_callback != nullptr) {
        m_callback->OnFrame(frame);
    }
    m_newFrame = true;
}

// ---------------------------------------------------------------- H.264 and H.265

CRTPVideoH264Container::CRTPVideoH264Container() noexcept
    : CRTPVideoH264Container(false)
{
}

CRTPVideoH264Container::CRTPVideoH264Container(bool h265) noexcept
    : m_h265(h265)
{
    // A parser that could not be allocated stays null. OutputFrame allows for that: the frame is
    // still delivered, with the encode type taken from m_h265 and without picture details.
    if (h265) {
        m_parser.reset(new (std::nothrow) CH265ESParser);
    } else {
        m_parser.reset(new (std::nothrow) CH264ESParser);
    }
}

// Defined here because the header only forward-declares CESParser, and unique_ptr needs the
// complete type to delete it.
CRTPVideoH264Container::~CRTPVideoH264Container() = default;

// Writes one whole NAL unit behind a start code and notes whether it is a slice, which is what
// later lets OutputFrame treat the buffer as a picture.
bool CRTPVideoH264Container::AppendNal(const uint8_t* nal, size_t length) noexcept
{
    if (length == 0) {
        return false;
    }
    if (m_h265 ? IsH265Slice(nal[0]) : IsH264Slice(nal[0])) {
        m_sliceSeen = true;
    }
    return AppendStartCode() && Append(nal, length);
}

int CRTPVideoH264Container::InputH264() noexcept
{
    const uint8_t* p = m_payload;
    const uint32_t n = m_payloadLength;
    const uint8_t type = p[0] & 0x1F;
    // A whole NAL unit ends any open fragmented one; continuation fragments arriving after it are
    // refused until a new start.
    if (type >= 1 && type <= 23) {
        m_inFragment = false;
        return AppendNal(p, n) ? SP_OK : SP_ERR_ARGUMENT;
    }
    if (type == kH264StapA) {
        m_inFragment = false;
        return AppendAggregated(p + 1, n - 1, 1) ? SP_OK : SP_ERR_ARGUMENT;
    }
    if (type == kH264FuA) {
        if (n < 3) {
            return SP_ERR_ARGUMENT; // an FU header with no fragment
        }
        const uint8_t fuHeader = p[1];
        // The FU indicator gives the top three bits and the FU header the type. Example: 0x7C and
        // 0x85 give 0x60 | 0x05 = 0x65, the header of an IDR slice, and 0x80 in the FU header
        // marks the first fragment.
        const uint8_t nalHeader = static_cast<uint8_t>((p[0] & 0xE0) | (fuHeader & 0x1F));
        return AppendFragment(fuHeader, &nalHeader, 1, IsH264Slice(nalHeader), p + 2, n - 2) ? SP_OK : SP_ERR_ARGUMENT;
    }
    return SP_ERR_ARGUMENT; // STAP-B, MTAP, FU-B and reserved types are not carried
}

int CRTPVideoH264Container::InputH265() noexcept
{
    const uint8_t* p = m_payload;
    const uint32_t n = m_payloadLength;
    if (n < 2) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t type = (p[0] >> 1) & 0x3F;
    if (type < kH265Aggregation) {
        m_inFragment = false;
        return AppendNal(p, n) ? SP_OK : SP_ERR_ARGUMENT;
    }
    if (type == kH265Aggregation) {
        m_inFragment = false;
        return AppendAggregated(p + 2, n - 2, 2) ? SP_OK : SP_ERR_ARGUMENT;
    }
    if (type == kH265Fragmentation) {
        // Two bytes of payload header, one of FU header and at least one of data.
        if (n < 4) {
            return SP_ERR_ARGUMENT;
        }
        const uint8_t fuHeader = p[2];
        // 0x81 keeps the forbidden bit and the top bit of the layer id, and the FU type goes
        // between them; the second byte is taken over. Example: 0x62 0x01 with an FU header of
        // 0x93 (start, type 19) gives 0x26 0x01.
        const uint8_t nalHeader[2] = { static_cast<uint8_t>((p[0] & 0x81) | ((fuHeader & 0x3F) << 1)), p[1] };
        return AppendFragment(fuHeader, nalHeader, 2, IsH265Slice(nalHeader[0]), p + 3, n - 3) ? SP_OK
                                                                                               : SP_ERR_ARGUMENT;
    }
    return SP_ERR_ARGUMENT; // PACI and reserved types
}

bool CRTPVideoH264Container::AppendAggregated(const uint8_t* units, uint32_t length, uint32_t smallest) noexcept
{
    // Aggregated NAL units, each behind its 16-bit size: every unit is
    // checked before any is taken, so a lying size refuses the packet.
    ByteReader reader(units, length);
    size_t count = 0;
    while (reader.Remaining() > 0) {
        // A single byte left at the end makes this read fail and refuses the packet as well.
        const uint32_t size = reader.BE16();
        if (reader.Failed() || size < smallest || !reader.Skip(size)) {
            return false;
        }
        ++count;
    }
    // An aggregation packet with nothing behind its header is refused.
    if (count == 0) {
        return false;
    }
    // The second pass repeats the same reads over the same bytes, so the sizes need no further
    // check. Only Append can still fail, and it then drops the whole frame.
    reader.Seek(0);
    while (reader.Remaining() > 0) {
        const uint32_t size = reader.BE16();
        if (!AppendNal(reader.Bytes(size).data(), size)) {
            return false;
        }
    }
    return true;
}

bool CRTPVideoH264Container::AppendFragment(uint8_t fuHeader, const uint8_t* nalHeader, uint32_t headerLength,
    bool slice, const uint8_t* fragment, uint32_t length) noexcept
{
    if ((fuHeader & kFuStart) != 0) {
        // The first fragment: the NAL unit's header is rebuilt from the
        // payload header and the FU header.
        if (slice) {
            m_sliceSeen = true;
        }
        if (!AppendStartCode() || !Append(nalHeader, headerLength) || !Append(fragment, length)) {
            // Append has just emptied the buffer. If the unit stayed open, its next fragment would
            // land there without a start code or NAL header.
            m_inFragment = false;
            return false;
        }
    } else {
        if (!m_inFragment) {
            return false; // an orphan fragment: its start was lost
        }
        if (!Append(fragment, length)) {
            m_inFragment = false;
            return false;
        }
    }
    // The end bit closes the unit; any other fragment leaves it open for the next one.
    m_inFragment = (fuHeader & kFuEnd) == 0;
    return true;
}

int CRTPVideoH264Container::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    // A refused header has dropped the frame, so the flags go with it. A stale m_sliceSeen would
    // let parameter sets alone pass for a picture.
    if (!BeginPacket(packet, length)) {
        m_inFragment = false;
        m_sliceSeen = false;
        return SP_ERR_ARGUMENT;
    }
    return m_h265 ? InputH265() : InputH264();
}

bool CRTPVideoH264Container::OutputFrame() noexcept
{
    // The buffer is kept and m_newFrame stays false, so the following packets are appended behind
    // the parameter sets. No frame number is used up.
    if (!m_sliceSeen || m_buffer.empty()) {
        // Parameter sets alone: they join the next picture.
        return true;
    }
    // A fragmented unit does not continue past the end of its frame.
    m_inFragment = false;
    FrameRecord frame;
    if (!StartRecord(&frame)) {
        // The gap test has discarded the slices along with the buffer. True is returned although
        // the sink got nothing.
        m_sliceSeen = false;
        return true;
    }
    const int length = static_cast<int>(m_buffer.size());
    frame.frameKind = SP_FRAME_VIDEO;
    if (m_parser) {
        m_parser->ParseVideoInfo(m_buffer.data(), length, &frame);
        frame.frameSubType = m_parser->GetFrameType(m_buffer.data(), length);
        frame.encodeType = m_parser->GetEncodeType();
    } else {
        frame.encodeType = m_h265 ? SP_ENC_H265 : SP_ENC_H264;
    }
    frame.frameSeq = m_frameCount;
    frame.timeStamp = ElapsedMs(kVideoClockRate);
    frame.deinterlace = m_deinterlace;
    Deliver(&frame);
    m_sliceSeen = false;
    return true;
}

// ---------------------------------------------------------------- MPEG-4 and other video

CRTPVideoMpeg4Container::CRTPVideoMpeg4Container() noexcept
    : m_parser(new (std::nothrow) CMPEG4ESParser)
{
    m_newFrame = false;
}

CRTPVideoMpeg4Container::~CRTPVideoMpeg4Container() = default;

int CRTPVideoMpeg4Container::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    return CRTPMediaContainer::InputPacket(packet, length);
}

bool CRTPVideoMpeg4Container::OutputFrame() noexcept
{
    if (m_buffer.empty()) {
        return false;
    }
    FrameRecord frame;
    // A frame dropped for a gap counts as handled: true, although nothing was delivered.
    if (!StartRecord(&frame)) {
        return true;
    }
    const int length = static_cast<int>(m_buffer.size());
    frame.frameKind = SP_FRAME_VIDEO;
    if (m_parser) {
        m_parser->ParseVideoInfo(m_buffer.data(), length, &frame);
        frame.frameSubType = m_parser->GetFrameType(m_buffer.data(), length);
        frame.encodeType = m_parser->GetEncodeType();
    } else {
        frame.encodeType = SP_ENC_MPEG4;
    }
    frame.frameSeq = m_frameCount;
    frame.deinterlace = m_deinterlace;
    Deliver(&frame);
    return true;
}

CRTPVideoContainer::CRTPVideoContainer(int32_t encodeType) noexcept
    : m_encodeType(encodeType)
{
    // Only MPEG-2 gets a parser. For other codes the encode type is passed on as given and the
    // parsed fields of the record stay 0.
    if (encodeType == SP_ENC_MPEG2) {
        m_parser.reset(new (std::nothrow) CMPEG2ESParser);
    }
}

CRTPVideoContainer::~CRTPVideoContainer() = default;

int CRTPVideoContainer::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    if (!BeginPacket(packet, length)) {
        return SP_ERR_ARGUMENT;
    }
    uint32_t skip = 0;
    if (m_encodeType == SP_ENC_MPEG2) {
        // At least one byte must follow the 4-byte header. The packet alone is refused; what the
        // frame has collected so far stays.
        if (m_payloadLength <= kMpegSpecificHeaderSize) {
            return SP_ERR_ARGUMENT;
        }
        skip = kMpegSpecificHeaderSize;
    }
    return Append(m_payload + skip, m_payloadLength - skip) ? SP_OK : SP_ERR_ARGUMENT;
}

bool CRTPVideoContainer::OutputFrame() noexcept
{
    if (m_buffer.empty()) {
        return false;
    }
    FrameRecord frame;
    if (!StartRecord(&frame)) {
        return true;
    }
    const int length = static_cast<int>(m_buffer.size());
    frame.frameKind = SP_FRAME_VIDEO;
    frame.encodeType = m_encodeType;
    if (m_parser) {
        m_parser->ParseVideoInfo(m_buffer.data(), length, &frame);
        frame.frameSubType = m_parser->GetFrameType(m_buffer.data(), length);
    }
    frame.frameSeq = m_frameCount;
    frame.timeStamp = ElapsedMs(kVideoClockRate);
    frame.deinterlace = m_deinterlace;
    frame.frameRate = m_frameRate;
    Deliver(&frame);
    return true;
}

// ---------------------------------------------------------------- JPEG

bool CRTPVideoJpegContainer::FindJpegSize(const uint8_t* data, size_t length, int32_t* width, int32_t* height) noexcept
{
    constexpr uint8_t kSoi = 0xD8;
    constexpr uint8_t kEoi = 0xD9;
    constexpr uint8_t kSof0 = 0xC0;
    ByteReader reader(data, length);
    while (reader.Remaining() >= 2) {
        // Bytes outside a marker are stepped over one at a time until the next 0xFF.
        if (reader.U8() != 0xFF) {
            continue;
        }
        const uint8_t marker = static_cast<uint8_t>(reader.U8());
        // These stand without a length field, so the walk goes on right behind them; FF 00 is a
        // stuffed data byte, not a marker.
        if (marker == kSoi || marker == kEoi || marker == 0xFF || marker == 0x00) {
            continue;
        }
        const size_t segment = reader.Position();
        const uint32_t segmentLength = reader.BE16();
        if (reader.Failed() || segmentLength < 2) {
            return false; // a length that makes no progress ends the walk
        }
        if (marker == kSof0) {
            // Counted from the length field: 2 bytes of length and 1 of precision, then height
            // before width. With the length at 20, height is read at 23 and width at 25.
            std::optional<uint32_t> h = reader.BE16At(segment + 3);
            std::optional<uint32_t> w = reader.BE16At(segment + 5);
            if (!h || !w) {
                return false;
            }
            *height = static_cast<int32_t>(*h);
            *width = static_cast<int32_t>(*w);
            return true;
        }
        // The length counts its own two bytes, so this lands on the next marker: a segment at 4
        // with length 67 leads to 71.
        if (!reader.Seek(segment + segmentLength)) {
            return false;
        }
    }
    return false;
}

bool CRTPVideoJpegContainer::AppendJpegHeaders(uint32_t type, uint32_t width, uint32_t height, const uint8_t* tables,
    uint32_t tableLength, uint32_t restartInterval) noexcept
{
    using namespace Korzan::Jpeg;
    // Built apart from m_buffer, so a failure halfway leaves no partial header in the frame.
    std::vector<uint8_t>& out = m_headerScratch; // its capacity is kept from picture to picture
    out.clear();
    try {
        out.reserve(700);
        // JPEG stores its 16-bit fields high byte first.
        auto put16 = [&out](uint32_t value) {
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value));
        };
        out.insert(out.end(), { 0xFF, 0xD8 });
        // Quantisation tables: 64 bytes each here (8-bit precision).
        const uint32_t tableCount = std::min<uint32_t>(tableLength / kBlockSize, 4);
        for (uint32_t t = 0; t < tableCount; ++t) {
            out.insert(out.end(), { 0xFF, 0xDB });
            put16(2 + 1 + kBlockSize);
            out.push_back(static_cast<uint8_t>(t));
            out.insert(out.end(), tables + t * kBlockSize, tables + (t + 1) * kBlockSize);
        }
        if (restartInterval != 0) {
            out.insert(out.end(), { 0xFF, 0xDD, 0x00, 0x04 });
            put16(restartInterval);
        }
        // With a single table the chroma components share table 0, as an id of 1 would name a
        // table that was not written.
        const uint8_t chromaTable = tableCount > 1 ? 1 : 0;
        out.insert(out.end(), { 0xFF, 0xC0 });
        put16(2 + 6 + 3 * 3);
        out.push_back(8);
        put16(height);
        put16(width);
        out.push_back(3);
        // The low bit of the type sets the luma sampling: 0x21 (4:2:2) for types 0 and 64, 0x22
        // (4:2:0) for 1 and 65. Chroma is 1x1 in both.
        out.insert(out.end(), { 0, static_cast<uint8_t>((type & 1) != 0 ? 0x22 : 0x21), 0 });
        out.insert(out.end(), { 1, 0x11, chromaTable });
        out.insert(out.end(), { 2, 0x11, chromaTable });
        for (const HuffmanTable& huffman : kHuffmanTables) {
            out.insert(out.end(), { 0xFF, 0xC4 });
            put16(static_cast<uint32_t>(2 + 1 + 16 + huffman.symbolCount));
            out.push_back(huffman.tableClassAndId);
            out.insert(out.end(), huffman.counts.begin(), huffman.counts.end());
            out.insert(out.end(), huffman.symbols, huffman.symbols + huffman.symbolCount);
        }
        out.insert(out.end(), { 0xFF, 0xDA });
        put16(2 + 1 + 2 * 3 + 3);
        out.push_back(3);
        // The component ids 0, 1 and 2 must match those of the frame header above. Luma uses
        // Huffman tables 0, both chroma components tables 1, and 0, 63, 0 is the full coefficient
        // range of a baseline scan.
        out.insert(out.end(), { 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0 });
    } catch (...) {
        return false;
    }
    return Append(out.data(), out.size());
}

int CRTPVideoJpegContainer::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    if (!BeginPacket(packet, length)) {
        m_headersWritten = false;
        return SP_ERR_ARGUMENT;
    }
    ByteReader payload(m_payload, m_payloadLength);
    // A payload that is a JPEG file of its own (FF D8 at the start of a
    // frame) is taken as it is; otherwise the RTP JPEG headers.
    if (m_buffer.empty() && payload.BE16At(0) == 0xFFD8u) {
        m_rfc2435 = false;
    } else if (m_buffer.empty()) {
        m_rfc2435 = true;
    }
    if (!m_rfc2435) {
        return Append(m_payload, m_payloadLength) ? SP_OK : SP_ERR_ARGUMENT;
    }
    payload.Skip(1); // type-specific
    const uint32_t offset = payload.BE24();
    const uint32_t type = payload.U8();
    const uint32_t q = payload.U8();
    // Width and height travel in units of 8 pixels: 80 and 60 mean 640 by 480, and 2040 is the
    // most a byte can express.
    const uint32_t width = payload.U8() * 8;
    const uint32_t height = payload.U8() * 8;
    // Leaves types 0, 1, 64 and 65, the ones whose sampling AppendJpegHeaders can describe.
    if (payload.Failed() || (type & 0x3F) > 1 || type > kJpegLastType) {
        DropFrame();
        return SP_ERR_ARGUMENT;
    }
    uint32_t restartInterval = 0;
    if (type >= kJpegFirstRestartType) {
        restartInterval = payload.BE16();
        payload.Skip(2);
    }
    if (offset == 0) {
        // A new picture: a partial one before it (its end was lost) goes.
        DropFrame();
        m_nextOffset = 0;
        // Cleared before the tables are read, so that any refusal below also turns away the later
        // fragments until the next offset of 0.
        m_headersWritten = false;
        uint8_t computed[2 * Korzan::Jpeg::kBlockSize];
        const uint8_t* tables = nullptr;
        uint32_t tableLength = 0;
        if (q >= kJpegFirstInBandQ) {
            payload.Skip(1); // MBZ
            const uint32_t precision = payload.U8();
            const uint32_t length16 = payload.BE16();
            std::span<const uint8_t> bytes = payload.Bytes(length16);
            if (payload.Failed() || precision != 0) {
                return SP_ERR_ARGUMENT; // 16-bit tables are not baseline
            }
            // Tables are stored with their Q. A later picture may send a length of 0 to reuse
            // them, but only under the same Q: after tables for 200, an empty 200 is accepted and
            // an empty 201 refused. 255 must bring its tables with each picture. m_lastQ starts at
            // 0, which no Q in this branch equals.
            if (length16 > 0) {
                try {
                    m_tables.assign(bytes.begin(), bytes.end());
                } catch (...) {
                    return SP_ERR_ARGUMENT;
                }
                m_lastQ = static_cast<uint8_t>(q);
            } else if (m_lastQ != q || q == 255) {
                return SP_ERR_ARGUMENT; // tables to be reused were never sent
            }
            tables = m_tables.data();
            tableLength = static_cast<uint32_t>(m_tables.size());
        } else {
            // The tables of RFC 2435 for a quality factor of 1 to 99, in
            // zigzag order.
            const uint32_t factor = std::clamp<uint32_t>(q, 1, 99);
            // Q 50 gives 100 and leaves the base tables unchanged, 25 gives 200 and doubles them,
            // 75 gives 50. An entry of 16 at Q 75 becomes (800 + 50) / 100 = 8. The clamps to 1
            // and 255 matter at the ends: the same entry works out as 0 at Q 99 and 800 at Q 1.
            const uint32_t scale = factor < 50 ? 5000 / factor : 200 - 2 * factor;
            for (int k = 0; k < Korzan::Jpeg::kBlockSize; ++k) {
                const uint32_t natural = Korzan::Jpeg::kZigzagToNatural[k];
                computed[k] = static_cast<uint8_t>(
                    std::clamp<uint32_t>((Korzan::Jpeg::kLuminanceQuantisation[natural] * scale + 50) / 100, 1, 255));
                computed[Korzan::Jpeg::kBlockSize + k] = static_cast<uint8_t>(
                    std::clamp<uint32_t>((Korzan::Jpeg::kChrominanceQuantisation[natural] * scale + 50) / 100, 1, 255));
            }
            tables = computed;
            tableLength = sizeof(computed);
        }
        if (width == 0 || height == 0 ||
            !AppendJpegHeaders(type, width, height, tables, tableLength, restartInterval)) {
            DropFrame();
            return SP_ERR_ARGUMENT;
        }
        m_headersWritten = true;
    } else if (!m_headersWritten || offset != m_nextOffset) {
        DropFrame(); // a fragment lost before this one: the picture cannot be rebuilt
        m_headersWritten = false;
        return SP_ERR_ARGUMENT;
    }
    const std::span<const uint8_t> scan = payload.Rest();
    if (!Append(scan.data(), scan.size())) {
        m_headersWritten = false;
        return SP_ERR_ARGUMENT;
    }
    // Counts scan bytes only, as the fragment offset does; m_buffer.size() would include the
    // headers written in front.
    m_nextOffset += static_cast<uint32_t>(scan.size());
    return SP_OK;
}

bool CRTPVideoJpegContainer::OutputFrame() noexcept
{
    if (m_buffer.empty()) {
        return false;
    }
    if (m_rfc2435) {
        if (!m_headersWritten) {
            DropFrame();
            return false;
        }
        // The sender may leave out the end marker, so it is added unless the scan data already
        // ends in FF D9. The size test guards the index two bytes from the end.
        if (m_buffer.size() < 2 || m_buffer[m_buffer.size() - 2] != 0xFF || m_buffer.back() != 0xD9) {
            static const uint8_t kEoi[2] = { 0xFF, 0xD9 };
            if (!Append(kEoi, sizeof(kEoi))) {
                return false;
            }
        }
        // Fragments that still arrive for this picture are refused until one with offset 0.
        m_headersWritten = false;
        m_nextOffset = 0;
    }
    FrameRecord frame;
    ZeroRecord(&frame);
    // Works for both modes, since the rebuilt headers contain a SOF0 segment too. The record is
    // zeroed beforehand because the size is written straight into it, and no frame number is used
    // when none is found.
    if (!FindJpegSize(m_buffer.data(), m_buffer.size(), &frame.width, &frame.height)) {
        // No picture header: not a picture.  The frame is given up, so that
        // a stream of such packets cannot grow the buffer.
        DropFrame();
        m_newFrame = true;
        return false;
    }
    frame.payload = frame.frameData = m_buffer.data();
    frame.payloadLength = frame.frameLength = static_cast<uint32_t>(m_buffer.size());
    frame.frameKind = SP_FRAME_VIDEO;
    frame.frameSubType = SP_SUBTYPE_NO_KEY_INFO;
    frame.encodeType = SP_ENC_MJPEG;
    frame.deinterlace = m_deinterlace;
    frame.frameRate = m_frameRate;
    frame.frameSeq = ++m_frameCount;
    frame.timeStamp = ElapsedMs(kVideoClockRate);
    Deliver(&frame);
    return true;
}

// ---------------------------------------------------------------- audio and data

CRTPAudioContainer::CRTPAudioContainer(int32_t encodeType) noexcept
    : m_encodeType(encodeType)
{
    m_isAudio = true;
}

int CRTPAudioContainer::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    if (!BeginPacket(packet, length)) {
        return SP_ERR_ARGUMENT;
    }
    if (m_encodeType == SP_ENC_AUDIO_AAC) {
        // RFC 3640 AAC-hbr: the AU headers (16 bits each: 13 of size, 3 of
        // index), then the access units, each written behind its own ADTS
        // header.  Every size is checked before anything is taken.
        ByteReader reader(m_payload, m_payloadLength);
        const uint32_t headerBits = reader.BE16();
        const uint32_t headerBytes = (headerBits + 7) / 8;
        // Header bits must come in whole 16-bit units. Example: 32 bits are 4 bytes and describe
        // two access units; a header of 0x0640 means 0x0640 >> 3 = 200 bytes.
        if (reader.Failed() || headerBits == 0 || headerBits % kAuHeaderBits != 0 || !reader.Has(headerBytes)) {
            return SP_ERR_ARGUMENT;
        }
        ByteReader headers = reader.Sub(headerBytes);
        size_t total = 0;
        for (uint32_t k = 0; k < headerBits / kAuHeaderBits; ++k) {
            total += headers.BE16() >> 3;
        }
        // An access unit split over several packets announces more than this packet holds and is
        // refused here.
        if (total == 0 || total > reader.Remaining()) {
            return SP_ERR_ARGUMENT;
        }
        headers.Seek(0);
        for (uint32_t k = 0; k < headerBits / kAuHeaderBits; ++k) {
            const uint32_t size = headers.BE16() >> 3;
            uint8_t adts[kAdtsHeaderSize];
            // The ADTS header takes its rate and channels from the container, so m_sampleRate and
            // SetChannels must be set before the first AAC packet.
            WriteAdtsHeader(adts, m_sampleRate, static_cast<uint32_t>(GetChannels()), size);
            std::span<const uint8_t> unit = reader.Bytes(size);
            if (!Append(adts, sizeof(adts)) || !Append(unit.data(), unit.size())) {
                return SP_ERR_ARGUMENT;
            }
        }
        return SP_OK;
    }
    if (m_encodeType == SP_ENC_AUDIO_MPEG) {
        if (m_payloadLength <= kMpegSpecificHeaderSize) {
            return SP_ERR_ARGUMENT;
        }
        return Append(m_payload + kMpegSpecificHeaderSize, m_payloadLength - kMpegSpecificHeaderSize) ? SP_OK
                                                                                                      : SP_ERR_ARGUMENT;
    }
    return Append(m_payload, m_payloadLength) ? SP_OK : SP_ERR_ARGUMENT;
}

bool CRTPAudioContainer::OutputAudioFrame(int32_t sampleRate, int32_t channels) noexcept
{
    if (m_buffer.empty()) {
        return false;
    }
    FrameRecord frame;
    if (!StartRecord(&frame)) {
        return true;
    }
    frame.frameKind = SP_FRAME_AUDIO;
    frame.encodeType = m_encodeType;
    frame.channels = channels;
    frame.sampleRate = sampleRate;
    frame.tag96Bytes[0] = static_cast<uint8_t>(m_channelCount);
    frame.frameSeq = m_frameCount;
    // The RTP clock of audio is taken to be the sample rate: at 8000, 160 ticks are 20 ms. A rate
    // of 0 or below gives a time of 0.
    frame.timeStamp = ElapsedMs(sampleRate > 0 ? static_cast<uint32_t>(sampleRate) : 0);
    Deliver(&frame);
    return true;
}

int CRTPOthersContainer::InputPacket(const uint8_t* packet, uint32_t length) noexcept
{
    return CRTPMediaContainer::InputPacket(packet, length);
}

bool CRTPOthersContainer::OutputFrame() noexcept
{
    if (m_buffer.empty()) {
        return false;
    }
    FrameRecord frame;
    if (!StartRecord(&frame)) {
        return true;
    }
    frame.frameKind = SP_FRAME_DATA;
    frame.frameSeq = m_frameCount;
    Deliver(&frame);
    return true;
}

// Unknown codes fall through to the data container, so null means only that memory ran out. The
// caller must test for it.
std::unique_ptr<CRTPMediaContainer> CreateVideoContainer(int32_t encodeType) noexcept
{
    switch (encodeType) {
    case SP_ENC_MPEG4:
        return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPVideoMpeg4Container);
    case SP_ENC_H264_CONTAINER:
    case SP_ENC_H264:
        return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPVideoH264Container);
    case SP_ENC_H265:
        return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPVideoH265Container);
    case SP_ENC_MJPEG:
        return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPVideoJpegContainer);
    case SP_ENC_MPEG2:
    case SP_ENC_SVAC:
        return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPVideoContainer(encodeType));
    default:
        return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPOthersContainer);
    }
}

std::unique_ptr<CRTPMediaContainer> CreateAudioContainer(int32_t encodeType) noexcept
{
    return std::unique_ptr<CRTPMediaContainer>(new (std::nothrow) CRTPAudioContainer(encodeType));
}

} // namespace Korzan::StreamParser
