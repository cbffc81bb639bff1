#include "SsavStream.h"

#include "MPEG-2/HikPrivateStream.h"
#include "MPEG-2/HikPsStream.h"
#include "common/ByteOrder.h"

#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kSsavMagic = FourCCBE("SSAV");
constexpr uint32_t kHikMediaMagic = FourCCBE("IMKH");
constexpr int kPacketTypeOffset = 4;
constexpr int kLengthOffset = 21;
constexpr uint8_t kMediaHeaderPacket = 1;
constexpr uint32_t kMediaHeaderSize = 40;
constexpr int kSystemOffset = 8;
constexpr uint16_t kSystemPrivate = 1;
constexpr uint16_t kSystemProgramStream = 2;

} // namespace

CSsavStream::CSsavStream() noexcept = default;
CSsavStream::~CSsavStream() = default;

int CSsavStream::Init()
{
    return m_innerData.Init(0);
}

bool CSsavStream::IsFrameStart(uint32_t code)
{
    if (code != kSsavMagic) {
        return false;
    }
    m_magic = code;
    return true;
}

bool CSsavStream::IsNextFrameStart(uint32_t code)
{
    return code == kSsavMagic;
}

int CSsavStream::InnerTypeOf(const uint8_t* payload, uint32_t length) noexcept
{
    if (length < kMediaHeaderSize || LoadBE32(payload) != kHikMediaMagic) {
        return 0;
    }
    // The system word is the 16 bits at 8: the video codec code follows at
    // 10, so a wider read would miss every header that names a codec.
    switch (LoadLE16(payload + kSystemOffset)) {
    case kSystemPrivate:
        return SP_STREAM_HIK_PRIVATE;
    case kSystemProgramStream:
        return SP_STREAM_HIK_PS;
    default:
        return 0;
    }
}

bool CSsavStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    if (m_magic != kSsavMagic) {
        return false;
    }
    const uint8_t* header = data->PointerAt(start, kHeaderSize);
    if (header == nullptr) {
        return false;
    }
    frame->streamType = SP_STREAM_SSAV;
    const uint32_t length = LoadLE32(header + kLengthOffset);
    if (length > kMaxPayloadLength) {
        // No device writes such a packet: it would be waited for without
        // end.  The bytes up to the next packet are damaged.
        frame->status = SP_STATUS_UNREADABLE;
        return true;
    }
    const uint8_t* packet = data->PointerAt(start, kHeaderSize + static_cast<int>(length));
    if (packet == nullptr) {
        return false;
    }
    // The header counts: the next packet begins after the payload, and an
    // empty packet still moves the scan on.
    frame->frameData = packet;
    frame->frameLength = kHeaderSize + length;
    frame->payload = packet + kHeaderSize;
    frame->payloadLength = length;
    const uint8_t packetType = header[kPacketTypeOffset];
    if (packetType == kMediaHeaderPacket) {
        // Only a media header found changes the inner stream.
        const int named = InnerTypeOf(frame->payload, length);
        if (named != 0) {
            SwitchInner(named);
        }
    }
    if (packetType != 0) {
        m_relaying = true;
    }
    if (m_innerType != 0) {
        frame->streamType = m_innerType;
    }
    return true;
}

void CSsavStream::SwitchInner(int innerType) noexcept
{
    if (innerType == m_innerType) {
        return;
    }
    // A parser of the other kind would read the new stream as damage, and
    // the bytes it holds belong to the old one: its last frames go out
    // first.
    if (m_inner != nullptr && m_sink != nullptr) {
        m_inner->Flush(&m_innerData, this);
    }
    m_inner.reset();
    m_innerData.Reset();
    m_innerType = innerType;
}

void CSsavStream::DeliverFrame(FrameRecord* frame)
{
    if (m_sink == nullptr) {
        return;
    }
    if (frame->status != SP_STATUS_OK) {
        frame->streamType = SP_STREAM_SSAV;
        m_sink->OnFrame(frame);
        return;
    }
    if (!m_relaying) {
        return;
    }
    if (m_innerType != SP_STREAM_HIK_PS && m_innerType != SP_STREAM_HIK_PRIVATE) {
        m_sink->OnFrame(frame);
        return;
    }
    if (m_inner == nullptr) {
        if (m_innerType == SP_STREAM_HIK_PS) {
            m_inner.reset(new (std::nothrow) CHikPsStream);
        } else {
            m_inner.reset(new (std::nothrow) CHikPrivateStream);
        }
        if (m_inner == nullptr || m_inner->Init() != SP_OK) {
            m_inner.reset();
            frame->status = SP_STATUS_UNREADABLE; // no parser to read it
            m_sink->OnFrame(frame);
            return;
        }
    }
    if (frame->payloadLength == 0) {
        return;
    }
    if (m_innerData.SetInput(frame->payload, static_cast<int>(frame->payloadLength)) != SP_OK) {
        frame->status = SP_STATUS_UNREADABLE;
        m_sink->OnFrame(frame);
        return;
    }
    m_inner->ParseData(&m_innerData, this);
    // The payload lies in the caller's block, which is gone by the next
    // call: what the inner parser keeps moves into the inner data's own
    // store now.
    static const uint8_t kNothing[1] = { 0 };
    if (m_innerData.SetInput(kNothing, 0) != SP_OK) {
        m_innerData.Reset(); // the kept bytes are lost, never read stale
    } else {
        m_innerData.Consume(0); // and all of them stay kept
    }
}

int CSsavStream::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr || m_sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    FrameRecord relayed = *frame;
    const uint8_t* begin = frame->frameData;
    const uint8_t* end = begin != nullptr ? begin + frame->frameLength : nullptr;
    const bool payloadInside = begin != nullptr && frame->payload >= begin &&
        frame->payloadLength <= static_cast<size_t>(end - frame->payload);
    if (payloadInside) {
        // One copy; the payload keeps its place in the frame.
        uint8_t* copy = m_frameCopies.Acquire(frame->frameLength);
        if (copy == nullptr) {
            return SP_OK; // the frame is lost, not passed on half made
        }
        std::memcpy(copy, begin, frame->frameLength);
        relayed.frameData = copy;
        relayed.payload = copy + (frame->payload - begin);
    } else {
        // The payload lies elsewhere (or there are no frame bytes): the
        // frame bytes, then the payload.
        const size_t frameBytes = begin != nullptr ? frame->frameLength : 0;
        const size_t payloadBytes = frame->payload != nullptr ? frame->payloadLength : 0;
        uint8_t* copy = m_frameCopies.Acquire(frameBytes + payloadBytes);
        if (copy == nullptr) {
            return SP_OK;
        }
        if (frameBytes != 0) {
            std::memcpy(copy, begin, frameBytes);
            relayed.frameData = copy;
        }
        if (payloadBytes != 0) {
            std::memcpy(copy + frameBytes, frame->payload, payloadBytes);
            relayed.payload = copy + frameBytes;
        }
    }
    return m_sink->OnFrame(&relayed);
}

int CSsavStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // The bytes kept by the last call come back into view.
    static const uint8_t kNothing[1] = { 0 };
    if (data->SetInput(kNothing, 0) != SP_OK) {
        return SP_ERR_NO_MEMORY;
    }
    const int result = ParseData(data, sink);
    if (m_inner != nullptr) {
        // The copies of this call's frames stay valid: no ParseData between.
        m_inner->Flush(&m_innerData, this);
    }
    return result;
}

} // namespace Korzan::StreamParser
