/*
 * Cuts buffered input into units by start code and length and rebuilds whole frames from them.
 * Each unit updates m_unit, which is kept between units and calls, so a frame inherits the size,
 * codecs and clock of the last map. Packet payloads gather in m_es until a mark in the packet
 * header ends the frame, which is then given out or held as m_pending in case more of it follows.
 * The owner must be set before Input, or frames are dropped.
 */
#include "MPEG2PSDemux.h"

#include "PesHeader.h"

#include "ESParse/ProbeVideoCodec.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr int kNeedMore = -1;
constexpr int kBadUnit = -2;
constexpr int kNoStartCode = -3;

constexpr uint8_t kH264StreamType = 0x1B;
constexpr uint8_t kH265StreamType = 0x24;
constexpr uint32_t kMaxFrameInterval = 1440000;
constexpr int kProbeH264 = 1;

bool IsLeapYear(int32_t year) noexcept
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t DaysInMonth(int32_t year, int32_t month) noexcept
{
    static constexpr int32_t kDays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Gives 0 for an unknown type. The cases are those of IsVideoType and IsAudioType together: a type
// added here alone is never recorded by ParsePSMap, and one added there alone gets code 0.
int32_t MapStreamType(uint8_t streamType) noexcept
{
    switch (streamType) {
    case 0x02:
        return SP_ENC_MPEG2;
    case 0x03:
    case 0x04:
        return SP_ENC_AUDIO_MPEG;
    case 0x0F:
        return SP_ENC_AUDIO_AAC;
    case 0x10:
        return SP_ENC_MPEG4;
    case 0x1B:
        return SP_ENC_H264;
    case 0x24:
        return SP_ENC_H265;
    case 0x90:
        return SP_ENC_AUDIO_G711A;
    case 0x91:
        return SP_ENC_AUDIO_G711U;
    case 0x92:
        return 34;
    case 0x93:
        return 25;
    case 0x99:
        return 8;
    case 0xB0:
        return 129;
    default:
        return 0;
    }
}

bool IsVideoType(uint8_t t) noexcept
{
    return t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0xB0;
}

bool IsAudioType(uint8_t t) noexcept
{
    return t == 0x03 || t == 0x04 || t == 0x0F || (t >= 0x90 && t <= 0x93) || t == 0x99;
}

} // namespace

void AdvanceDemuxClock(DemuxClock* clock, uint32_t ms) noexcept
{
    if (clock->month < 1 || clock->month > 12 || clock->day < 1 ||
        clock->day > DaysInMonth(clock->year, clock->month)) {
        return; // not a date: nothing to carry into
    }
    uint64_t total = static_cast<uint64_t>(clock->millisecond) + ms;
    clock->millisecond = static_cast<int32_t>(total % 1000);
    total = static_cast<uint64_t>(clock->second) + total / 1000;
    clock->second = static_cast<int32_t>(total % 60);
    total = static_cast<uint64_t>(clock->minute) + total / 60;
    clock->minute = static_cast<int32_t>(total % 60);
    total = static_cast<uint64_t>(clock->hour) + total / 60;
    clock->hour = static_cast<int32_t>(total % 24);
    uint64_t days = total / 24;
    while (days > 0) {
        const int32_t left = DaysInMonth(clock->year, clock->month) - clock->day;
        if (days <= static_cast<uint64_t>(left)) {
            clock->day += static_cast<int32_t>(days);
            break;
        }
        days -= static_cast<uint64_t>(left) + 1;
        clock->day = 1;
        if (++clock->month > 12) {
            clock->month = 1;
            ++clock->year;
        }
    }
}

int CMPEG2PSDemux::SetMediaInfo(const uint8_t* header) noexcept
{
    if (header == nullptr) {
        return kDemuxMissingArgument;
    }
    std::memcpy(m_mediaInfo.data(), header, m_mediaInfo.size());
    m_hasMediaInfo = true;
    return 0;
}

int CMPEG2PSDemux::Input(int mode, const uint8_t* data, uint32_t length) noexcept
{
    if (data == nullptr || length == 0) {
        return kDemuxMissingArgument;
    }
    // Bytes already parsed do not count toward the limit. On overflow the unread ones stay as they
    // were and nothing is added.
    const size_t unread = m_input.size() - m_readPos;
    if (unread + length > kInputLimit) {
        return kDemuxOverflow;
    }
    try {
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_readPos));
        m_readPos = 0;
        m_input.insert(m_input.end(), data, data + length);
    } catch (...) {
        return kDemuxOverflow;
    }
    m_frameMode = mode;
    ProcessBuffer();
    if (m_frameMode == 1) {
        // The call held one whole frame: a unit left unfinished means the
        // frame lost bytes, and nothing of it may join the next call's.
        if (m_readPos < m_input.size()) {
            m_esDamaged = true;
        }
        // ParsePES gives nothing out in this mode, so all the payloads of the call leave here as
        // one frame, labelled with the last state of m_unit.
        EmitFrame(m_unit);
        m_hasPending = false;
        m_input.clear();
        m_readPos = 0;
    }
    return 0;
}

// Runs until the buffer is used up or a unit is incomplete; in stream mode that unit waits for the
// next Input. Bytes without a start code are skipped and the gathered payload is kept, but a
// malformed unit also throws away the payload and the held frame.
void CMPEG2PSDemux::ProcessBuffer() noexcept
{
    while (m_readPos < m_input.size()) {
        const int result = ParseUnit(m_input.data() + m_readPos, m_input.size() - m_readPos);
        if (result > 0) {
            m_readPos += static_cast<size_t>(result);
        } else if (result == kNoStartCode) {
            ++m_readPos;
            Resynchronise();
        } else if (result == kBadUnit) {
            m_es.clear();
            m_esDamaged = false;
            m_hasPending = false;
            // Without this step the search would find the same malformed pack header again and
            // never end.
            ++m_readPos;
            Resynchronise();
        } else {
            break;
        }
    }
}

void CMPEG2PSDemux::Resynchronise() noexcept
{
    static constexpr uint8_t kPack[4] = { 0, 0, 1, 0xBA };
    auto from = m_input.begin() + static_cast<std::ptrdiff_t>(m_readPos);
    auto found = std::search(from, m_input.end(), kPack, kPack + 4);
    if (found != m_input.end()) {
        m_readPos = static_cast<size_t>(found - m_input.begin());
    } else if (m_input.size() - m_readPos >= 4) {
        // A pack start code may be split: 00 00 01 can be the last three bytes and BA the first of
        // the next input.
        m_readPos = m_input.size() - 3;
    }
}

int CMPEG2PSDemux::ParseUnit(const uint8_t* p, size_t n) noexcept
{
    if (n < 4) {
        return kNeedMore;
    }
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        return kNoStartCode;
    }
    switch (p[3]) {
    case 0xBA:
        return ParsePackHeader(p, n);
    case 0xBC:
        return ParsePSMap(p, n);
    case 0xB9:
        return 4; // program end: no length
    case 0xBD:
    case 0xBF:
    case 0xC0:
    case 0xE0:
        // Packets are skipped until the first map, since their codecs are unknown before it.
        // mapSeen stays set from then on.
        return m_unit.mapSeen ? ParsePES(p, n) : SkipPacket(p, n);
    default:
        return SkipPacket(p, n);
    }
}

int CMPEG2PSDemux::SkipPacket(const uint8_t* p, size_t n) noexcept
{
    if (n < 6) {
        return kNeedMore;
    }
    const size_t size = 6 + LoadBE16(p + 4);
    return n < size ? kNeedMore : static_cast<int>(size);
}

int CMPEG2PSDemux::ParsePackHeader(const uint8_t* p, size_t n) noexcept
{
    constexpr size_t kFixed = 14;
    constexpr size_t kFrameNumberPack = 20;
    if (n < kFixed) {
        return kNeedMore;
    }
    // MPEG-2 packs have the bits 01 here; an MPEG-1 pack has another layout and is refused.
    if ((p[4] & 0xC0) != 0x40) {
        return kBadUnit;
    }
    // The low three bits count stuffing bytes. Six of them make the 20-byte pack, whose last four
    // bytes hold the frame number.
    const size_t size = kFixed + (p[13] & 7);
    if (n < size) {
        return kNeedMore;
    }
    // The system clock reference base (33 bits) divided by 2.
    const uint64_t scr = (static_cast<uint64_t>(p[4] & 0x38) << 27) | (static_cast<uint64_t>(p[4] & 0x03) << 28) |
        (static_cast<uint64_t>(p[5]) << 20) | (static_cast<uint64_t>(p[6] & 0xF8) << 12) |
        (static_cast<uint64_t>(p[6] & 0x03) << 13) | (static_cast<uint64_t>(p[7]) << 5) | (p[8] >> 3);
    m_unit.scr = static_cast<uint32_t>(scr >> 1);
    if (size == kFrameNumberPack) {
        m_unit.packFrameNumber = LoadBE32(p + 16);
    }
    m_unit.unitKind = kPackUnit;
    return static_cast<int>(size);
}

int CMPEG2PSDemux::ParsePSMap(const uint8_t* p, size_t n) noexcept
{
    if (n < 6) {
        return kNeedMore;
    }
    const size_t size = 6 + LoadBE16(p + 4);
    if (n < size) {
        return kNeedMore;
    }
    // The fixed fields and the CRC must fit in the map.
    if (size > kMaxMapSize || size < 16) {
        return kBadUnit;
    }
    const size_t infoLength = LoadBE16(p + 8);
    if (infoLength > size - 16 || !ParseHikDescriptors(p + 10, infoLength)) {
        return kBadUnit;
    }
    const size_t esMapLength = LoadBE16(p + 10 + infoLength);
    if (esMapLength > size - infoLength - 16) {
        return kBadUnit;
    }
    // Only the entries inside the map, before the CRC.
    const size_t entriesEnd = 12 + infoLength + esMapLength;
    size_t at = 12 + infoLength;
    while (at + 4 <= entriesEnd) {
        const uint8_t streamType = p[at];
        const size_t infoLen = LoadBE16(p + at + 2);
        if (at + 4 + infoLen > entriesEnd || !ParseHikDescriptors(p + at + 4, infoLen)) {
            return kBadUnit;
        }
        if (IsVideoType(streamType)) {
            m_unit.streamBits |= 1;
            m_unit.videoStreamType = streamType;
        } else if (IsAudioType(streamType)) {
            m_unit.streamBits |= 2;
            m_unit.audioStreamType = streamType;
        } else if (streamType == 0xBD || streamType == 0xBF) {
            m_unit.streamBits |= 4;
            m_unit.privateStreamType = streamType;
        }
        at += 4 + infoLen;
    }
    m_unit.mapSeen = true;
    m_unit.unitKind = kMapUnit;
    return static_cast<int>(size);
}

// Walks entries of tag, length and value; offsets in the cases count from the tag byte. Returns
// false at an entry that overruns the list, but the fields set by earlier entries stay changed.
bool CMPEG2PSDemux::ParseHikDescriptors(const uint8_t* p, size_t n) noexcept
{
    size_t i = 0;
    while (i < n) {
        if (n - i < 2 || n - i < 2u + p[i + 1]) {
            return false; // a descriptor longer than the list
        }
        const uint8_t tag = p[i];
        const size_t size = 2u + p[i + 1];
        // Fields are read only inside the descriptor: one too short for its
        // tag's fields leaves them as they were.
        switch (tag) {
        case 0x40:
            if (size >= 12) {
                // 40 bits, from the top: month 4, day 5, hour 5, minute 6, second 6, millisecond
                // 11, and 3 for streamValue. Eleven bits reach 2047, hence the cut to 999.
                const uint64_t bits = (static_cast<uint64_t>(p[i + 7]) << 32) | LoadBE32(p + i + 8);
                m_unit.clock.year = 2000 + p[i + 6];
                m_unit.clock.month = static_cast<int32_t>((bits >> 36) & 0x0F);
                m_unit.clock.day = static_cast<int32_t>((bits >> 31) & 0x1F);
                m_unit.clock.hour = static_cast<int32_t>((bits >> 26) & 0x1F);
                m_unit.clock.minute = static_cast<int32_t>((bits >> 20) & 0x3F);
                m_unit.clock.second = static_cast<int32_t>((bits >> 14) & 0x3F);
                m_unit.clock.millisecond = std::min<int32_t>(static_cast<int32_t>((bits >> 3) & 0x7FF), 999);
                m_unit.streamValue = static_cast<uint8_t>(bits & 7);
            }
            break;
        case 0x41:
            if (size >= 20) {
                for (size_t k = 0; k < 4; ++k) {
                    std::memcpy(&m_unit.device[k], p + i + 4 + 4 * k, 4);
                }
            }
            break;
        case 0x42:
            if (size >= 16) {
                const uint8_t* v = p + i;
                m_unit.videoValue = static_cast<uint16_t>(LoadBE16(v + 2));
                m_unit.videoYear = 2000 + (v[4] >> 1);
                m_unit.videoMonth = ((v[4] & 1) << 3) | (v[5] >> 5);
                m_unit.videoDay = v[5] & 0x1F;
                m_unit.width = static_cast<int32_t>(LoadBE16(v + 6));
                m_unit.height = static_cast<int32_t>(LoadBE16(v + 8));
                m_unit.interlaced = (v[10] & 0x80) != 0;
                m_unit.bFrameCount = static_cast<uint8_t>((v[10] >> 5) & 3);
                m_unit.videoFlags[0] = static_cast<uint8_t>((v[10] >> 3) & 1);
                m_unit.videoFlags[1] = static_cast<uint8_t>(v[10] & 7);
                m_unit.videoFlags[2] = static_cast<uint8_t>(v[11] >> 5);
                // The low bit of the last byte is not part of the value: bytes 0x00, 0x1C, 0x20
                // give 28 * 128 + 16 = 3600, which is 25 frames a second.
                m_unit.frameInterval = (LoadBE16(v + 13) << 7) | (v[15] >> 1);
                // A new picture size voids the older clip rectangle, so a clip descriptor has to
                // come after the video one; its limits are taken from this width and height.
                m_unit.clipPresent = false;
                m_unit.clipX = m_unit.clipY = m_unit.clipWidth = m_unit.clipHeight = 0;
            }
            break;
        case 0x43:
            if (size >= 11) {
                const uint8_t* a = p + i;
                m_unit.audioValue = static_cast<uint16_t>(LoadBE16(a + 2));
                m_unit.audioFlag = (a[4] & 1) != 0;
                m_unit.sampleRate = (LoadBE16(a + 5) << 6) | (a[7] >> 2);
                m_unit.bitRate = (LoadBE16(a + 8) << 6) | (a[10] >> 2);
            }
            break;
        case 0x44:
            if (size >= 10) {
                const uint8_t* c = p + i;
                m_unit.clipPresent = true;
                m_unit.clipX = static_cast<int32_t>(LoadBE16(c + 2));
                m_unit.clipY = static_cast<int32_t>(((c[4] & 0x7F) << 7) | (c[5] >> 1));
                const int32_t w = static_cast<int32_t>(LoadBE16(c + 6));
                const int32_t h = static_cast<int32_t>(LoadBE16(c + 8));
                m_unit.clipWidth = w == 0 || w > m_unit.width ? m_unit.width : w;
                m_unit.clipHeight = h == 0 || h > m_unit.height ? m_unit.height : h;
            }
            break;
        default:
            break;
        }
        i += size;
    }
    return true;
}

// Waits for the whole packet, then sets the frame kind and time, settles the held frame, adds the
// payload and, on the last fragment, gives the frame out or holds it. The held frame must be
// settled before the payload is added, because both use m_es.
int CMPEG2PSDemux::ParsePES(const uint8_t* p, size_t n) noexcept
{
    if (n < 6) {
        return kNeedMore;
    }
    const size_t size = 6 + LoadBE16(p + 4);
    if (n < size) {
        return kNeedMore;
    }
    // The flags and the header length must lie inside the packet.
    if (size < 9) {
        return kBadUnit;
    }
    const uint8_t id = p[3];
    if (id == 0xE0) {
        if ((p[6] & 0x08) == 0) {
            m_unit.unitKind = kBFrameUnit;
        }
    } else if (id == 0xC0) {
        m_unit.unitKind = kAudioUnit;
    } else if (m_frameMode != 1) {
        // Not set in single-frame mode, where the one frame given out at the end takes the last
        // kind set and a private packet would turn video into data.
        m_unit.unitKind = kPrivateUnit;
    }
    m_unit.scrambling = static_cast<uint8_t>((p[6] >> 4) & 3);
    const size_t headerSize = 9u + p[8];
    if (size < headerSize) {
        return kBadUnit;
    }
    if ((p[7] >> 6) != 0 && headerSize >= kPesHeaderWithPtsSize) {
        uint64_t pts = 0;
        if (ReadPesTimeStamp(p + 9, &pts)) {
            // Halved, the 33-bit time fits 32 bits, in 45 kHz units. A packet without a time stamp
            // keeps the previous value.
            m_unit.pts45 = static_cast<uint32_t>(pts >> 1);
        }
    }
    // The marks are stored inverted in the last header byte: 0xFD starts a frame, 0xFF continues
    // it and 0xFE ends it. Without optional header fields this is the length byte, whose 0 reads
    // as start and end at once.
    const uint8_t f = static_cast<uint8_t>(~p[headerSize - 1]);
    if ((f & 0x02) != 0 && m_hasPending) {
        m_hasPending = false;
        // The same kind and time mean another part of the held frame, so its bytes stay in m_es
        // and the new ones join them. Otherwise the held frame leaves with its own saved state, as
        // m_unit already describes the next one.
        if (m_frameMode != 1 && (m_pending.unitKind != m_unit.unitKind || m_pending.pts45 != m_unit.pts45)) {
            EmitFrame(m_pending);
        }
    }
    const size_t payload = size - headerSize;
    if (m_es.size() + payload > kFrameLimit) {
        m_esDamaged = true; // the payload is lost: so is the frame
    } else {
        try {
            m_es.insert(m_es.end(), p + headerSize, p + size);
        } catch (...) {
            m_esDamaged = true;
        }
    }
    if ((f & 0x01) == 0) {
        return static_cast<int>(size); // more fragments follow
    }
    UpdateClock(m_unit);
    const bool nalVideo =
        (m_unit.unitKind == kBFrameUnit || m_unit.unitKind == kPackUnit || m_unit.unitKind == kMapUnit) &&
        (m_unit.videoStreamType == kH264StreamType || m_unit.videoStreamType == kH265StreamType);
    // H.264 and H.265 frames can come as several marked runs with one time stamp, so the end mark
    // alone does not finish them; in stream mode other frames are given out at once.
    if (nalVideo || m_frameMode == 1) {
        m_pending = m_unit;
        m_hasPending = true;
    } else {
        EmitFrame(m_unit);
    }
    return static_cast<int>(size);
}

// Between maps, P frames advance the calendar time by the distance of their time stamps: from
// 45000 to 46800 is 1800 ticks, or 40 ms. B frames, audio and private data keep the time as it is.
void CMPEG2PSDemux::UpdateClock(DemuxUnit& unit) noexcept
{
    if (unit.unitKind == kMapUnit || !m_clockSet) {
        // A map brings a fresh clock; the first frame only sets it.
        if (unit.unitKind == kMapUnit || unit.unitKind == kPackUnit) {
            m_clockPts = unit.pts45;
            m_clockSet = true;
        }
        return;
    }
    if (unit.unitKind != kPackUnit) {
        return;
    }
    // Unsigned subtraction read as signed survives the wrap of the counter: from 0xFFFFFFF0 to
    // 0x710 is a step of 1824, not a jump back.
    const int32_t step = static_cast<int32_t>(unit.pts45 - m_clockPts);
    if (step > 0) {
        AdvanceDemuxClock(&unit.clock, static_cast<uint32_t>(step) / 45);
    }
    // A step backward is a new time line: the clock restarts from here.
    m_clockPts = unit.pts45;
}

void CMPEG2PSDemux::EmitFrame(const DemuxUnit& unit) noexcept
{
    // The tests run in this order so that a damaged or empty frame does not move the B frame
    // counter in BuildDemuxFrame. The record points into m_es, so it is valid only during the call
    // to the owner.
    if (!m_es.empty() && !m_esDamaged && BuildDemuxFrame(unit) == 0 && m_owner != nullptr) {
        m_owner->OnDemuxFrame(&m_frame);
    }
    m_es.clear();
    m_esDamaged = false;
}

int CMPEG2PSDemux::BuildDemuxFrame(const DemuxUnit& unit) noexcept
{
    m_frame = FrameRecord {};
    m_frame.payload = m_frame.frameData = m_es.data();
    m_frame.payloadLength = m_frame.frameLength = static_cast<uint32_t>(m_es.size());
    m_frame.frameSeq = unit.packFrameNumber;
    m_frame.timeStamp = unit.pts45 / 45;
    m_frame.width = unit.width;
    m_frame.height = unit.height;
    m_frame.year = unit.clock.year;
    m_frame.month = unit.clock.month;
    m_frame.day = unit.clock.day;
    m_frame.hour = unit.clock.hour;
    m_frame.minute = unit.clock.minute;
    m_frame.second = unit.clock.second;
    m_frame.millisecond = unit.clock.millisecond;
    m_frame.deinterlace = unit.interlaced ? 0 : 2;
    m_frame.streamType = SP_STREAM_HIK_PS;
    m_frame.bFrameCount = unit.bFrameCount;
    switch (unit.unitKind) {
    case kBFrameUnit:
        // A P frame with bFrameCount 2 and pack number 10 sets the counter to 1; the two B frames
        // get 11 and 12, then the counter returns to 0 and a further B frame is refused until the
        // next such P frame.
        if (m_bFrameCounter == 0) {
            return kDemuxNoReference;
        }
        m_frame.frameKind = SP_FRAME_VIDEO;
        m_frame.frameSubType = SP_SUBTYPE_B;
        m_frame.frameSeq = unit.packFrameNumber + m_bFrameCounter;
        m_frame.encodeType = MapStreamType(unit.videoStreamType);
        m_bFrameCounter = m_bFrameCounter == unit.bFrameCount ? 0 : m_bFrameCounter + 1;
        break;
    case kPackUnit:
        m_frame.frameKind = SP_FRAME_VIDEO;
        m_frame.frameSubType = SP_SUBTYPE_P;
        m_frame.encodeType = MapStreamType(unit.videoStreamType);
        m_bFrameCounter = unit.bFrameCount != 0 ? 1 : 0;
        break;
    case kMapUnit:
        m_bFrameCounter = 0;
        m_frame.frameKind = SP_FRAME_VIDEO;
        m_frame.frameSubType = SP_SUBTYPE_I;
        m_frame.encodeType = MapStreamType(unit.videoStreamType);
        break;
    case kAudioUnit:
        m_bFrameCounter = 0;
        m_frame.frameKind = SP_FRAME_AUDIO;
        m_frame.encodeType = MapStreamType(unit.audioStreamType);
        m_frame.frameSeq = 0xFFFFFFFFu;
        // The media header wins over the map's audio descriptor, except for the bit rate, which
        // comes from the map either way.
        if (m_hasMediaInfo) {
            m_frame.sampleRate = static_cast<int32_t>(LoadLE32(m_mediaInfo.data() + 16));
            m_frame.bitsPerSample = m_mediaInfo[15];
            m_frame.channels = m_mediaInfo[14];
            m_frame.audioBitRate = unit.bitRate;
        } else {
            m_frame.sampleRate = static_cast<int32_t>(unit.sampleRate);
            m_frame.audioBitRate = unit.bitRate;
            if (unit.sampleRate != 0) {
                m_frame.bitsPerSample = static_cast<int32_t>(unit.bitRate / unit.sampleRate);
            }
            m_frame.channels = 1;
        }
        break;
    case kPrivateUnit:
        m_bFrameCounter = 0;
        m_frame.frameKind = SP_FRAME_DATA;
        m_frame.frameSeq = 0xFFFFFFFFu;
        break;
    default:
        return kDemuxUnknownUnit;
    }
    m_encodeType = m_frame.encodeType;
    if (m_encodeType == SP_ENC_H264) {
        m_frame.deinterlace = 2;
    }
    if (m_frame.frameKind != SP_FRAME_VIDEO) {
        return 0;
    }
    if (unit.frameInterval != 0 && unit.frameInterval <= kMaxFrameInterval) {
        // Whole frames only: 3600 gives 25, 3003 gives 29, and an interval above 90000 gives 0.
        m_frame.frameRate = static_cast<int32_t>(90000 / unit.frameInterval);
        return 0;
    }
    // The probe changes only m_encodeType, which selects the parser below; the record keeps encode
    // type 0.
    if (m_encodeType == 0 && ProbeVideoCodec(m_es.data(), static_cast<int>(m_es.size())) == kProbeH264) {
        m_encodeType = SP_ENC_H264_CONTAINER;
    }
    if (m_encodeType == SP_ENC_H264_CONTAINER || m_encodeType == SP_ENC_H264 || m_encodeType == 8) {
        if (!m_h264Parser) {
            m_h264Parser.reset(new (std::nothrow) CH264ESParser());
        }
        if (m_h264Parser) {
            // A separate record, so that only the frame rate is taken over. Without a parser the
            // rate stays 0 and the frame is still given out.
            FrameRecord probe {};
            m_h264Parser->ParseVideoInfo(m_es.data(), static_cast<int>(m_es.size()), &probe);
            m_frame.frameRate = probe.frameRate;
        }
    }
    return 0;
}

} // namespace Korzan::StreamParser
