#include "HBStream.h"

#include "MediaTables.h"
#include "common/ByteOrder.h"
#include "platform/Platform.h"

#include <algorithm>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kAudioStart = 0x000001F0;
constexpr uint32_t kVideoStart = 0x000001F2;
constexpr uint32_t kStuffing = 0xFFFFFFFF;
constexpr int kStartCodeBytes = 4;
constexpr int kAudioHeader = 16;
constexpr int kVideoHeader = 16;

} // namespace

CHBStream::CHBStream() noexcept
{
    m_inner.emplace();
}

int CHBStream::Init()
{
    return m_innerData.Init(0);
}

bool CHBStream::IsFrameStart(uint32_t code)
{
    if (code != kAudioStart && code != kVideoStart) {
        return false;
    }
    // Stored only for an accepted code, because BuildFrame picks the audio or video layout from
    // it.
    m_lastStartCode = static_cast<int32_t>(code);
    return true;
}

bool CHBStream::IsNextFrameStart(uint32_t code)
{
    return code == kAudioStart || code == kVideoStart || code == kStuffing;
}

bool CHBStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    frame->streamType = SP_STREAM_HB;
    if (static_cast<uint32_t>(m_lastStartCode) == kAudioStart) {
        return BuildAudio(data, start, frame);
    }
    return BuildVideo(data, start, frame);
}

bool CHBStream::BuildAudio(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* header = data->PointerAt(start, kAudioHeader);
    if (header == nullptr) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    const uint8_t codec = header[4];
    const uint8_t rateIndex = header[5];
    // The length field counts only the bytes after the header: a field of 320 gives a 336-byte
    // frame, and 340 bytes must be present mid-stream.
    const int length = kAudioHeader + LoadLE16(header + 6);
    // The frame and the start code after it (at the end of the stream, the
    // frame alone).
    const int needed = length + (AtEnd() ? 0 : kStartCodeBytes);
    if (data->Size() - start < needed) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    const uint8_t* bytes = data->PointerAt(start, length);
    if (bytes == nullptr) {
        return false;
    }
    frame->frameKind = SP_FRAME_AUDIO;
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + kAudioHeader;
    frame->payloadLength = static_cast<uint32_t>(length - kAudioHeader);
    frame->sampleRate = AudioSampleRateFromIndex(rateIndex);
    frame->encodeType = codec;
    frame->bitsPerSample = AudioBitsPerSample(codec);
    frame->channels = 1;
    return true;
}

bool CHBStream::BuildVideo(CLogicData* data, int start, FrameRecord* frame)
{
    const int needed = kVideoBlockSize + (AtEnd() ? 0 : kStartCodeBytes);
    if (data->Size() - start < needed) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    const uint8_t* bytes = data->PointerAt(start, kVideoBlockSize);
    if (bytes == nullptr) {
        return false;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->encodeType = SP_ENC_MPEG4;
    frame->frameData = bytes;
    frame->frameLength = kVideoBlockSize;
    frame->payload = bytes + kVideoHeader;
    frame->payloadLength = kVideoBlockPayload;
    frame->frameRate = bytes[5] >> 3;
    // Both sizes are stored in units of 16 pixels, the width in bits 3 to 8 and the height from
    // bit 9 up: 0x24B0 gives 22 and 18, so 352 by 288.
    const uint32_t v = LoadLE16(bytes + 6);
    frame->width = static_cast<int32_t>(((v >> 3) & 63) * 16);
    frame->height = static_cast<int32_t>((v >> 9) * 16);
    frame->deinterlace = 2;
    const uint32_t seconds = LoadBE32(bytes + 8);
    Platform::LocalTime local;
    // When the conversion fails, the date fields and timeStamp keep the values they came with.
    if (Platform::ToLocalTime(seconds, &local)) {
        frame->year = local.year;
        frame->month = local.month;
        frame->day = local.day;
        frame->hour = local.hour;
        frame->minute = local.minute;
        frame->second = local.second;
        frame->timeStamp = seconds;
    }
    frame->frameSeq = LoadLE32(bytes + 12);
    // A new size or rate starts a new run of block numbers, so this block's own number is accepted
    // whatever it is.
    if (m_hasLastBlock &&
        (frame->width != m_lastBlock.width || frame->height != m_lastBlock.height ||
            frame->frameRate != m_lastBlock.frameRate)) {
        m_hasLastSeq = false;
        m_state = RelayState::Resynchronising;
    }
    m_lastBlock = *frame;
    m_hasLastBlock = true;
    return true;
}

void CHBStream::CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    const int next = start + static_cast<int>(frame->frameLength);
    // BuildAudio and BuildVideo ensure these four bytes mid-stream, so only a frame at the very
    // end can go unchecked.
    if (next <= data->Size() - kStartCodeBytes) {
        const uint8_t* code = data->PointerAt(next, kStartCodeBytes);
        if (code == nullptr || !IsNextFrameStart(LoadBE32(code))) {
            frame->status = SP_STATUS_UNREADABLE;
            m_hasLastSeq = false;
            m_state = RelayState::Resynchronising;
            return;
        }
    }
    if (frame->frameKind != SP_FRAME_VIDEO) {
        return;
    }
    // After 7 only 8 continues the run. A 9 is marked as lost and ends the run, so the next block
    // is taken with any number and meets a fresh inner parser.
    if (!m_hasLastSeq) {
        m_hasLastSeq = true;
        m_lastSeq = frame->frameSeq;
        ResetInner();
    } else if (frame->frameSeq == m_lastSeq + 1) {
        m_lastSeq = frame->frameSeq;
    } else {
        m_hasLastSeq = false;
        frame->status = SP_STATUS_LOST_FRAME;
        m_state = RelayState::Resynchronising;
    }
}

void CHBStream::ResetInner() noexcept
{
    m_innerData.Reset();
    m_inner.emplace();
}

void CHBStream::DeliverFrame(FrameRecord* frame)
{
    if (m_sink == nullptr || frame->streamType != SP_STREAM_HB || frame->status != SP_STATUS_OK) {
        return; // damage and sequence gaps are not relayed
    }
    if (frame->frameKind == SP_FRAME_AUDIO) {
        frame->frameSeq = m_audioSeq++;
        m_sink->OnFrame(frame);
        return;
    }
    // The first good block after a break is not parsed; the blocks after it are, while OnFrame
    // holds back their frames.
    if (m_state == RelayState::Resynchronising) {
        m_state = RelayState::WaitingForIFrame;
        ResetInner();
        return;
    }
    if (m_innerData.SetInput(frame->payload, kVideoBlockPayload) != SP_OK) {
        m_state = RelayState::WaitingForIFrame;
        ResetInner();
        return;
    }
    m_inner->ParseData(&m_innerData, this);
}

int CHBStream::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr || m_sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (frame->streamType != SP_STREAM_RAW_MPEG4 || frame->status != SP_STATUS_OK) {
        return SP_OK;
    }
    if (m_state == RelayState::WaitingForIFrame && frame->frameKind == SP_FRAME_VIDEO &&
        frame->frameSubType == SP_SUBTYPE_I) {
        m_state = RelayState::Passing;
    }
    if (m_state != RelayState::Passing) {
        return SP_OK;
    }
    uint8_t* copy = m_frameCopies.Acquire(frame->frameLength);
    if (copy == nullptr) {
        m_frameCopies.Reset();
        ResetInner();
        m_state = RelayState::WaitingForIFrame;
        return SP_OK;
    }
    if (frame->frameLength != 0) {
        std::copy(frame->frameData, frame->frameData + frame->frameLength, copy);
    }
    FrameRecord relayed = *frame;
    relayed.frameData = copy;
    relayed.payload = copy;
    relayed.payloadLength = relayed.frameLength;
    relayed.streamType = SP_STREAM_HB;
    // The rate comes from the block header, replacing the one the inner parser reported.
    relayed.frameRate = m_lastBlock.frameRate;
    return m_sink->OnFrame(&relayed);
}

int CHBStream::Restart()
{
    m_state = RelayState::Passing;
    m_frameCopies.Reset();
    ResetInner();
    return SP_OK;
}

int CHBStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    const int result = ParseToEnd(data, sink, nullptr, 0, false);
    // The frame the inner parser holds ends with the stream.
    if (m_state != RelayState::Resynchronising) {
        // While resynchronising, the inner data stops short of a break, so a frame held there may
        // be incomplete and is not delivered.
        m_inner->Flush(&m_innerData, this);
    }
    return result;
}

} // namespace Korzan::StreamParser
