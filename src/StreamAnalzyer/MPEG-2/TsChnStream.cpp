/*
 * Rebuilds the PES packets of one PID from 188-byte transport packets and delivers a frame record
 * for each finished one. Control is a small state machine: a unit start finishes the buffered
 * frame and opens a new header, continuation packets first complete a split header, and payload is
 * collected only in State::Payload. Nothing marks the end of a frame, so it goes out when the next
 * unit begins, on a flush, or when the kind or video codec changes. Time stamps pass from the last
 * header read to the frame being collected, and that handover fixes the order of calls in
 * InputPacket.
 */
#include "TsChnStream.h"

#include "AudioHeaders.h"
#include "ESParse/H264ESParser.h"
#include "ESParse/H265ESParser.h"
#include "ESParse/MPEG2ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "ESParse/StartCodeSearch.h"
#include "StreamAnalzyer/LogPrint.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kPayloadUnitStart = 0x40;
constexpr int kTsHeaderSize = 4;
constexpr int kTsPayloadSize = CTsChnStream::kPacketSize - kTsHeaderSize;
// adaptation_field_control
constexpr uint32_t kPayloadOnly = 1;
constexpr uint32_t kAdaptationAndPayload = 3;

constexpr int64_t kPtsModulo = int64_t { 1 } << 33;
// A forward step of this size or more, modulo 2^33, is read as a step backwards.
constexpr int64_t kPtsHalfRange = int64_t { 1 } << 32;
constexpr int64_t kPtsTicksPerMs = 90;

// Audio defaults for codecs whose frames carry no header that tells.
constexpr int32_t kDefaultSampleRate = 16000;
constexpr int32_t kDefaultAudioBitRate = 16000;
constexpr int32_t kG711SampleRate = 8000;
constexpr int32_t kDefaultFrameRate = 25;

// The bytes of an H.264 access unit that its description needs: everything
// up to its first slice and that slice's header (the rest is picture data
// the ES parser would only search through).  0 when the unit holds no
// slice.
constexpr int kSliceHeaderBytes = 256;

int H264DescriptionLength(const uint8_t* data, int length) noexcept
{
    // The bound on q + 3 keeps the NAL header byte inside the buffer; a start code at the very end
    // is ignored.
    for (int q = FindStartCodeInBuffer(data, length, 0); q >= 0 && q + 3 < length;
         q = FindStartCodeInBuffer(data, length, q + 3)) {
        const uint8_t type = data[q + 3] & 0x1F;
        // NAL types 1 and 5 are slices of non-IDR and IDR pictures. With the start code at 40, a
        // 20000-byte unit gives 299 and a 200-byte unit gives 200.
        if (type == 1 || type == 5) {
            return std::min(length, q + 3 + kSliceHeaderBytes);
        }
    }
    return 0;
}

// Rounds down for a positive divisor, where plain division rounds toward zero: -91 / 90 gives -2,
// not -1. The extended PTS can go below zero when an early PTS steps back, and times then stay
// evenly spaced across zero.
int64_t FloorDiv(int64_t value, int64_t divisor) noexcept
{
    int64_t quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

} // namespace

CTsChnStream::CTsChnStream(uint16_t programNumber, uint16_t pid, int32_t streamIndex) noexcept
    : m_pid(pid)
    , m_programNumber(programNumber)
    , m_streamIndex(streamIndex)
{
}

// Defined here because unique_ptr needs the complete CESParser to delete it, and the header only
// declares that class.
CTsChnStream::~CTsChnStream() = default;

// On SP_ERR_ARGUMENT both outputs are left untouched, so the caller must not read them.
int CTsChnStream::GetEncodeType(uint8_t streamType, int32_t* kind, int32_t* encodeType) noexcept
{
    struct Mapping {
        uint8_t streamType;
        int32_t kind;
        int32_t encodeType;
    };
    static constexpr Mapping kMappings[] = {
        { 0x02, SP_FRAME_VIDEO, SP_ENC_MPEG2 },
        { 0x03, SP_FRAME_AUDIO, SP_ENC_AUDIO_MPEG },
        { 0x04, SP_FRAME_AUDIO, SP_ENC_AUDIO_MPEG },
        { 0x0F, SP_FRAME_AUDIO, SP_ENC_AUDIO_AAC },
        { 0x10, SP_FRAME_VIDEO, SP_ENC_MPEG4 },
        { 0x1B, SP_FRAME_VIDEO, SP_ENC_H264 },
        { 0x20, SP_FRAME_VIDEO, SP_ENC_H264 },
        { 0x21, SP_FRAME_VIDEO, SP_ENC_JPEG2000 },
        { 0x24, SP_FRAME_VIDEO, SP_ENC_H265 },
        { 0x90, SP_FRAME_AUDIO, SP_ENC_AUDIO_G711A },
        { 0x91, SP_FRAME_AUDIO, SP_ENC_AUDIO_G711U },
        { 0x92, SP_FRAME_AUDIO, 34 },
    };
    for (const Mapping& mapping : kMappings) {
        if (mapping.streamType == streamType) {
            *kind = mapping.kind;
            *encodeType = mapping.encodeType;
            return SP_OK;
        }
    }
    SP_LOG_ERROR("Ts StreamType %d is invailed", streamType);
    // Tested after the table, so 0x90 to 0x92 keep their own codecs. 0xFF lies outside the range
    // and is refused.
    if (streamType >= 0x80 && streamType <= 0xFE) {
        *kind = SP_FRAME_AUDIO;
        *encodeType = SP_ENC_UNKNOWN;
        return SP_OK;
    }
    return SP_ERR_ARGUMENT;
}

int CTsChnStream::CreateParser() noexcept
{
    // An existing parser is kept whatever its codec, so a caller that changes the video codec must
    // reset m_esParser first.
    if (m_frameKind != SP_FRAME_VIDEO || m_esParser) {
        return SP_OK;
    }
    CESParser* parser = nullptr;
    switch (m_encodeType) {
    case SP_ENC_MPEG4:
        parser = new (std::nothrow) CMPEG4ESParser;
        break;
    case SP_ENC_H264:
        parser = new (std::nothrow) CH264ESParser;
        break;
    case SP_ENC_MPEG2:
        parser = new (std::nothrow) CMPEG2ESParser;
        break;
    case SP_ENC_H265:
        parser = new (std::nothrow) CH265ESParser;
        break;
    default:
        // A video codec without a parser, such as SP_ENC_JPEG2000, is no error: BuildFrame then
        // delivers each PES packet without a picture test.
        return SP_OK;
    }
    if (parser == nullptr) {
        return SP_ERR_NO_MEMORY;
    }
    m_esParser.reset(parser);
    return SP_OK;
}

int CTsChnStream::SetStreamInfo(
    int32_t kind, int32_t encodeType, IFrameCallBack* callback, IFrameBufferKeeper* keeper) noexcept
{
    // Both pointers are borrowed, not owned, and must stay valid as long as the channel can
    // deliver frames.
    m_callback = callback;
    m_keeper = keeper;
    m_frameKind = kind;
    m_encodeType = encodeType;
    return CreateParser();
}

void CTsChnStream::DropFrame() noexcept
{
    m_buffer.clear();
    m_damaged = false;
    m_incomplete = false;
}

void CTsChnStream::FinishFrame() noexcept
{
    // The frame in the buffer ended with the stream it belonged to: it is
    // delivered as the old codec's, not lost.
    if (m_state == State::Payload || m_state == State::Skipping) {
        BuildFrame(true);
    }
    DropFrame();
    // The rest of the old PES packet is ignored until the next unit start.
    m_state = State::Unsynced;
}

int CTsChnStream::Update(int32_t kind, int32_t encodeType) noexcept
{
    if (kind != m_frameKind) {
        SP_LOG_WARN("Video FrameType %d changed to %d", m_frameKind, kind);
        // Must run before the kind and encode type change, because BuildFrame labels the frame
        // from those members.
        FinishFrame();
        if (kind == SP_FRAME_AUDIO) {
            m_esParser.reset();
        }
        if (kind != SP_FRAME_VIDEO && kind != SP_FRAME_AUDIO) {
            return SP_OK;
        }
        m_frameKind = kind;
        m_encodeType = encodeType;
    }
    if (kind == SP_FRAME_VIDEO && encodeType != m_encodeType) {
        SP_LOG_WARN("Video EncodeType %d changed to %d", m_encodeType, encodeType);
        FinishFrame();
        m_esParser.reset();
        m_encodeType = encodeType;
    } else if (kind == SP_FRAME_AUDIO) {
        // A new audio codec does not end the frame: bytes already buffered go out under the new
        // type.
        m_encodeType = encodeType;
    }
    return CreateParser();
}

bool CTsChnStream::GetTSPayload(const uint8_t* packet, const uint8_t** payload, int* length) noexcept
{
    const uint32_t control = (packet[3] >> 4) & 3;
    if (control == kPayloadOnly) {
        *payload = packet + kTsHeaderSize;
        *length = kTsPayloadSize;
        return true;
    }
    // The remaining values, 0 and 2, stand for packets without payload.
    if (control != kAdaptationAndPayload) {
        return false;
    }
    // The length byte does not count itself, hence the + 1. A length of 7 skips 8 bytes and leaves
    // 176 of payload.
    const int adaptation = packet[4] + 1;
    // A length of 183 fills the packet and leaves no payload; larger values would put the payload
    // pointer beyond the packet.
    if (adaptation >= kTsPayloadSize) {
        return false;
    }
    *payload = packet + kTsHeaderSize + adaptation;
    *length = kTsPayloadSize - adaptation;
    return true;
}

// Call once for each header, before BeginPES: the step is measured from the previous raw PTS,
// which this call replaces.
void CTsChnStream::TakeTimeStamps(const PesHeaderInfo& next) noexcept
{
    if (!next.hasPts) {
        return; // the frame keeps the time of the one before
    }
    const int64_t previous = m_lastExtendedPts;
    if (!m_ptsSeen) {
        m_lastExtendedPts = static_cast<int64_t>(next.pts);
        m_ptsSeen = true;
    } else {
        // The PTS is 33 bits and wraps about every 26.5 hours: a step is
        // the shorter way round.
        int64_t step = static_cast<int64_t>((next.pts - m_lastRawPts) & (kPtsModulo - 1));
        // From 2^33 - 1800 to 1800 the masked step is 3600, forward across the wrap. A PTS 3600
        // lower gives 2^33 - 3600, which becomes -3600.
        if (step >= kPtsHalfRange) {
            step -= kPtsModulo;
        }
        m_lastExtendedPts += step;
        // Only a forward step updates the estimate; a repeated PTS would divide by zero, and a
        // backward one, as with reordered pictures, gives no rate.
        if (m_lastExtendedPts > previous) {
            // Rounds 90000 / step to the nearest whole rate by way of tenths: 3600 gives 250, then
            // 25; 3003 gives 299, then 30.
            m_ptsFrameRate = static_cast<int32_t>((900000 / (m_lastExtendedPts - previous) + 5) / 10);
        }
    }
    m_lastRawPts = next.pts;
}

void CTsChnStream::BeginPES(const PesHeaderInfo& header) noexcept
{
    m_curPES = header;
    // A copy is needed because the next header moves m_lastExtendedPts before this frame is built.
    m_framePts = m_lastExtendedPts;
    m_state = State::Payload;
}

uint32_t CTsChnStream::CurrentTimeStamp() const noexcept
{
    return static_cast<uint32_t>(FloorDiv(m_framePts, kPtsTicksPerMs));
}

// Works in two stages: the fixed part is collected first, then PesHeaderSize tells from it how
// long the whole header is. That size must not exceed kPesMaxHeaderSize, the capacity of m_header.
// A header still short at the end of the packet stays in m_header for the next call.
int CTsChnStream::TakeHeaderBytes(const uint8_t* bytes, int length) noexcept
{
    int used = 0;
    while (used < length) {
        uint32_t wanted = kPesFixedHeaderSize;
        if (m_headerBytes >= kPesFixedHeaderSize) {
            wanted = PesHeaderSize({ m_header, m_headerBytes });
            if (wanted == 0) {
                m_state = State::Unsynced; // not a PES packet after all
                // Reporting everything as consumed leaves the caller nothing to append.
                return length;
            }
        }
        if (m_headerBytes >= wanted) {
            break;
        }
        const int take = std::min<int>(length - used, static_cast<int>(wanted - m_headerBytes));
        std::memcpy(m_header + m_headerBytes, bytes + used, static_cast<size_t>(take));
        m_headerBytes += static_cast<uint32_t>(take);
        used += take;
    }
    if (m_headerBytes >= kPesFixedHeaderSize) {
        // Checked again after the loop, since a header that ends exactly with the payload leaves
        // the loop before its size is compared.
        const uint32_t size = PesHeaderSize({ m_header, m_headerBytes });
        if (size == 0) {
            m_state = State::Unsynced;
            return length;
        }
        if (m_headerBytes >= size) {
            OnHeaderComplete();
        }
    }
    return used;
}

void CTsChnStream::OnHeaderComplete() noexcept
{
    PesHeaderInfo next;
    if (!ReadPesHeader({ m_header, m_headerBytes }, &next)) {
        m_state = State::Unsynced;
        return;
    }
    TakeTimeStamps(next);
    BeginPES(next);
}

int CTsChnStream::Append(const uint8_t* bytes, int length) noexcept
{
    // Bytes that arrive while unsynced or skipping are dropped here, so callers need not check the
    // state.
    if (length <= 0 || m_state != State::Payload) {
        return SP_OK;
    }
    // The limit covers the whole buffer, including parameter sets kept from earlier PES packets. A
    // frame of exactly 16777216 bytes still fits.
    if (m_buffer.size() + static_cast<size_t>(length) > kMaxFrameBytes) {
        SP_LOG_WARN("TS PID %d frame exceeds %u bytes, dropped", m_pid, kMaxFrameBytes);
        m_buffer.clear();
        m_damaged = true;
        // The rest of this PES packet is ignored; the next BuildFrame sees m_damaged and delivers
        // a record without bytes.
        m_state = State::Skipping;
        return SP_OK;
    }
    // The method is noexcept, so an allocation failure that escaped would end the program.
    try {
        m_buffer.insert(m_buffer.end(), bytes, bytes + length);
    } catch (...) {
        m_buffer.clear();
        m_damaged = true;
        m_state = State::Skipping;
        return SP_ERR_NO_MEMORY;
    }
    return SP_OK;
}

int CTsChnStream::InputPacket(uint16_t pid, const uint8_t* packet, int length, const int32_t clockTime[7]) noexcept
{
    if (packet == nullptr || length != kPacketSize || pid != m_pid) {
        return SP_ERR_ARGUMENT;
    }
    // Copied before any frame is finished, so a frame carries the clock time of the packet that
    // completes it, not of its first. A null clock keeps the last one.
    if (clockTime != nullptr) {
        std::memcpy(m_clockTime, clockTime, sizeof(m_clockTime));
    }
    const uint8_t* payload = nullptr;
    int payloadLength = 0;
    if (!GetTSPayload(packet, &payload, &payloadLength)) {
        return SP_OK;
    }
    // A payload that begins a unit but not with a start code is collected
    // like a continuation.  Fewer than three bytes cannot tell: taken as the
    // start of a header that continues in the next packet.
    const bool unitStart = (packet[1] & kPayloadUnitStart) != 0 &&
        (payloadLength < 3 || IsPesStart({ payload, static_cast<size_t>(payloadLength) }));
    if (!unitStart) {
        if (m_state == State::Header) {
            int used = TakeHeaderBytes(payload, payloadLength);
            payload += used;
            payloadLength -= used;
        }
        return Append(payload, payloadLength);
    }

    // A new PES packet: the one before it is finished.  When its header is
    // whole in this packet (the usual case), its PTS counts for the frame
    // rate of the frame that is finished now.
    const std::span<const uint8_t> bytes(payload, static_cast<size_t>(payloadLength));
    const uint32_t headerSize = PesHeaderSize(bytes);
    PesHeaderInfo next;
    if (headerSize != 0 && headerSize <= bytes.size() && ReadPesHeader(bytes, &next)) {
        // The order matters: the new PTS updates the rate first, BuildFrame then still reads the
        // old m_curPES and m_framePts, and only afterwards does BeginPES replace them.
        TakeTimeStamps(next);
        BuildFrame(false);
        BeginPES(next);
        return Append(payload + headerSize, payloadLength - static_cast<int>(headerSize));
    }
    // The header is split or unreadable, so the old frame goes out with the rate known so far, and
    // collecting starts from an empty header.
    BuildFrame(false);
    m_headerBytes = 0;
    m_state = State::Header;
    int used = TakeHeaderBytes(payload, payloadLength);
    return Append(payload + used, payloadLength - used);
}

void CTsChnStream::FlushFrame() noexcept
{
    BuildFrame(true);
    m_state = State::Unsynced;
}

// The defaults are set first and stand whenever the codec has no case below or its frame header
// cannot be read.
void CTsChnStream::FillAudio(FrameRecord* frame) const noexcept
{
    frame->frameKind = SP_FRAME_AUDIO;
    frame->encodeType = m_encodeType;
    frame->channels = 1;
    frame->bitsPerSample = 16;
    frame->sampleRate = kDefaultSampleRate;
    frame->audioBitRate = kDefaultAudioBitRate;
    const std::span<const uint8_t> bytes(m_buffer.data(), m_buffer.size());
    AudioFrameInfo info;
    switch (m_encodeType) {
    case SP_ENC_AUDIO_G711A:
    case SP_ENC_AUDIO_G711U:
        frame->sampleRate = kG711SampleRate;
        break;
    case SP_ENC_AUDIO_AAC:
        // An ADTS header states no bit rate, so audioBitRate keeps its default.
        if (ReadAdtsHeader(bytes, &info)) {
            frame->sampleRate = info.sampleRate;
            frame->channels = info.channels;
        }
        break;
    case SP_ENC_AUDIO_MPEG:
        if (ReadMpegAudioHeader(bytes, &info)) {
            frame->sampleRate = info.sampleRate;
            frame->channels = info.channels;
            frame->audioBitRate = static_cast<uint32_t>(info.bitRate);
        }
        break;
    default:
        break;
    }
}

// The payload pointers stay null, so the receiver must look at the status first. The lost frame
// still takes a sequence number, and its time stamp is that of its PES packet.
void CTsChnStream::DeliverDamaged() noexcept
{
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.frameKind = m_frameKind;
    frame.encodeType = m_encodeType;
    frame.streamType = SP_STREAM_TS;
    frame.status = SP_STATUS_UNREADABLE;
    frame.timeStamp = CurrentTimeStamp();
    frame.programNumber = m_programNumber;
    frame.tag96Bytes[1] = static_cast<uint8_t>(m_streamIndex);
    frame.frameSeq = ++m_frameCount;
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

void CTsChnStream::BuildFrame(bool atEnd) noexcept
{
    if (m_damaged) {
        DropFrame();
        DeliverDamaged();
        return;
    }
    if (m_buffer.empty()) {
        // With no bytes there is no frame to mark, and a flag left set would fall on the next one.
        m_incomplete = false;
    }
    if (m_buffer.empty()) {
        return;
    }
    const uint8_t* data = m_buffer.data();
    const int length = static_cast<int>(m_buffer.size());
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.streamType = SP_STREAM_TS;
    frame.payload = frame.frameData = data;
    frame.payloadLength = frame.frameLength = static_cast<uint32_t>(length);
    frame.timeStamp = CurrentTimeStamp();
    frame.year = m_clockTime[0];
    frame.month = m_clockTime[1];
    frame.day = m_clockTime[2];
    frame.hour = m_clockTime[3];
    frame.minute = m_clockTime[4];
    frame.second = m_clockTime[5];
    frame.millisecond = m_clockTime[6];
    frame.programNumber = m_programNumber;
    frame.tag96Bytes[1] = static_cast<uint8_t>(m_streamIndex);

    if (m_frameKind == SP_FRAME_AUDIO) {
        FillAudio(&frame);
    } else if (m_frameKind == SP_FRAME_VIDEO) {
        frame.frameKind = SP_FRAME_VIDEO;
        frame.encodeType = m_encodeType;
        frame.deinterlace = 2;
        if (m_esParser) {
            // H.264: the parser is shown the access unit up to its first
            // slice header, which holds all it reads (parameter sets come
            // before the slices); it need not search the picture data.
            const int described = m_encodeType == SP_ENC_H264 ? H264DescriptionLength(data, length) : length;
            if (described == 0 || !m_esParser->HasPicture(data, described)) {
                // Parameter sets or a picture's first part: kept for the
                // data that follows.  At the end nothing follows; such bytes
                // are no picture to deliver.
                if (atEnd) {
                    m_buffer.clear();
                }
                // The buffer is kept, so the next PES packet is appended to these bytes and the
                // picture test runs again on the whole. No sequence number is used up.
                return;
            }
            m_esParser->ParseVideoInfo(data, described, &frame);
            frame.frameSubType = m_esParser->GetFrameType(data, described);
            frame.encodeType = m_esParser->GetEncodeType();
            // The parser's own rate comes first, then the PTS estimate, then 25. MPEG-2 skips the
            // estimate.
            if (frame.encodeType != SP_ENC_MPEG2 && m_ptsFrameRate > 0 && frame.frameRate <= 0) {
                frame.frameRate = m_ptsFrameRate;
            }
            if (frame.frameRate == 0) {
                frame.frameRate = kDefaultFrameRate;
            }
        }
        ApplyKeyFrameInfo(&frame);
    } else {
        m_buffer.clear();
        return;
    }
    // Only a warning, since kept parameter sets can make the frame longer than its PES packet
    // declares. A payloadSize of 0 is not compared.
    if (!atEnd && m_curPES.payloadSize != 0 && m_curPES.payloadSize != frame.frameLength) {
        SP_LOG_WARN("TS PES error len, payload %u, frame %u", m_curPES.payloadSize, frame.frameLength);
    }
    // The stream ended inside a PES packet of declared length: the frame
    // is cut short and must not be decoded.
    if (atEnd && m_curPES.payloadSize != 0 && frame.frameLength < m_curPES.payloadSize) {
        frame.status = SP_STATUS_UNREADABLE;
    }
    frame.frameSeq = ++m_frameCount;
    if (m_incomplete) {
        frame.status = SP_STATUS_UNREADABLE;
        m_incomplete = false;
    }
    // Runs before the callback, so the pointers set above refer to bytes the keeper now holds.
    // Without a keeper they are good only during OnFrame, because the buffer is cleared and
    // reused.
    if (m_keeper != nullptr && !m_keeper->KeepFrameBuffer(m_buffer)) {
        frame.status = SP_STATUS_UNREADABLE;
        frame.payload = frame.frameData = nullptr;
        frame.payloadLength = 0;
    }
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
    m_buffer.clear();
}

// Has to be called before the packet that follows the gap is input, so that the mark falls on the
// frame that lost data. With nothing collected there is nothing to mark.
void CTsChnStream::NoteDiscontinuity() noexcept
{
    if (!m_buffer.empty() || m_state == State::Header) {
        m_incomplete = true;
    }
}

} // namespace Korzan::StreamParser
