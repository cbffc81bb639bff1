/*
 * Turns packets with a 24-byte header into audio and video frames. BuildFrame reads one packet's
 * header, fills the record and leaves the last-fragment bit in m_lastFragment for the DeliverFrame
 * call that follows. DeliverFrame passes audio straight on and appends video payloads to
 * m_assembly, which lives on between calls until DeliverAssembly copies it out and clears it.
 * Flush hands over whatever is still joined once the data has run out.
 */
#include "QelStream.h"

#include "LogicData.h"
#include "common/ByteOrder.h"

#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr int kFlagsOffset = 12;
constexpr uint8_t kLastFragmentBit = 0x80;
constexpr int kTypeOffset = 17;
constexpr int kLengthOffset = 18;
constexpr uint8_t kTypeAudio = 0;
constexpr uint8_t kTypeVideo = 6;
constexpr uint32_t kAssemblyReserve = 16384;

} // namespace

CQelStream::CQelStream() noexcept
{
    m_assembly.Reserve(kAssemblyReserve);
}

uint8_t* CQelStream::AcquireCopy(uint32_t length) noexcept
{
    try {
        if (m_frameCopiesUsed == m_frameCopies.size()) {
            m_frameCopies.emplace_back();
        }
        // A block grows only here, before it is handed out, and moving the inner vectors when the
        // outer one grows keeps their storage, so pointers given out since the count was last set
        // to 0 stay valid.
        std::vector<uint8_t>& block = m_frameCopies[m_frameCopiesUsed];
        if (block.size() < length) {
            block.resize(length);
        }
        ++m_frameCopiesUsed;
        return block.data();
    } catch (...) {
        return nullptr;
    }
}

bool CQelStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* header = data->PointerAt(start, kHeaderSize);
    if (header == nullptr) {
        return false;
    }
    frame->streamType = SP_STREAM_QEL;
    m_lastFragment = (header[kFlagsOffset] & kLastFragmentBit) != 0;
    const uint32_t payloadLength = LoadLE16(header + kLengthOffset);
    const uint8_t type = header[kTypeOffset];
    // The 16-bit length keeps this at 24 + 65535 = 65559 bytes at most; a packet that cannot be
    // read whole gives false.
    const int length = kHeaderSize + static_cast<int>(payloadLength);
    const uint8_t* bytes = data->PointerAt(start, length);
    if (bytes == nullptr) {
        return false;
    }
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + kHeaderSize;
    frame->payloadLength = payloadLength;
    if (type == kTypeAudio) {
        frame->frameKind = SP_FRAME_AUDIO;
        frame->encodeType = 0;
    } else if (type == kTypeVideo) {
        frame->frameKind = SP_FRAME_VIDEO;
        frame->encodeType = SP_ENC_H264_CONTAINER;
        frame->deinterlace = 2;
    }
    return true;
}

void CQelStream::DeliverAssembly(FrameRecord* frame, int32_t status)
{
    const uint32_t length = m_assembly.Length();
    uint8_t* copy = AcquireCopy(length);
    if (copy == nullptr) {
        m_assembly.Clear();
        return; // no memory: the frame is dropped
    }
    if (length != 0) {
        std::memcpy(copy, m_assembly.Data(), length);
    }
    frame->payload = copy;
    frame->frameData = copy;
    frame->payloadLength = length;
    frame->frameLength = length;
    frame->status = status;
    if (status == SP_STATUS_OK) {
        m_esParser.ParseVideoInfo(copy, static_cast<int>(length), frame);
    }
    // Numbered only once a copy exists, so a frame dropped for lack of memory uses up no number.
    frame->frameSeq = ++m_videoSeq;
    CStreamParseBase::DeliverFrame(frame);
    m_assembly.Clear();
}

void CQelStream::DeliverFrame(FrameRecord* frame)
{
    if (frame->frameKind == SP_FRAME_AUDIO) {
        frame->frameData = frame->payload;
        frame->frameLength = frame->payloadLength;
        frame->sampleRate = 8000;
        frame->bitsPerSample = 16;
        frame->channels = 1;
        frame->frameSeq = ++m_audioSeq;
        CStreamParseBase::DeliverFrame(frame);
        return;
    }
    if (frame->frameKind != SP_FRAME_VIDEO) {
        return; // a packet of unknown type
    }
    if (frame->status == SP_STATUS_OK) {
        // A frame that would grow past the bound has lost its last
        // fragment: what was joined is delivered as damaged.
        if (static_cast<uint64_t>(m_assembly.Length()) + frame->payloadLength > kMaxFrameLength) {
            // DeliverAssembly overwrites the record's payload pointer and length, and the current
            // fragment is still to be appended below, so it gets a copy of the record.
            FrameRecord damaged = *frame;
            DeliverAssembly(&damaged, SP_STATUS_UNREADABLE);
        }
        if (m_assembly.Append(frame->payload, frame->payloadLength, false) != 0) {
            m_assembly.Clear();
            return;
        }
    }
    if (m_lastFragment) {
        DeliverAssembly(frame, SP_STATUS_OK);
    }
}

int CQelStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Set to 0 before parsing and not again before the leftover frame, whose copy must not
    // overwrite one delivered during ParseToEnd.
    m_frameCopiesUsed = 0;
    const int result = ParseToEnd(data, sink, nullptr, 0, false);
    if (m_assembly.Length() != 0) {
        m_sink = sink;
        FrameRecord frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.frameKind = SP_FRAME_VIDEO;
        frame.streamType = SP_STREAM_QEL;
        frame.encodeType = SP_ENC_H264_CONTAINER;
        frame.deinterlace = 2;
        DeliverAssembly(&frame, SP_STATUS_UNREADABLE);
    }
    return result;
}

} // namespace Korzan::StreamParser
