/*
 * Feeds Hik program streams to the embedded parser once a pack header or a whole media header has
 * been met, and splits single frame records of other containers into frames. The two paths share
 * only the media header, which goes to both the parser and the demultiplexer. On the record path
 * the sink, receiver and outer record are stored first, because the demultiplexer calls
 * OnDemuxFrame from inside its Input.
 */
#include "HikPsStream.h"

#include "StreamAnalzyer/LogicData.h"

#include <cstring>
#include <new>

namespace Korzan::StreamParser {

bool CHikPsStream::ReadMediaHeader(CLogicData* data, int* result) noexcept
{
    if (m_headerDone) {
        return true;
    }
    const int size = data->Size();
    // All ones, so that nothing matches before four bytes are in; the media header's start, i - 3,
    // therefore cannot be negative.
    uint32_t window = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        window = (window << 8) | data->ByteAt(i);
        // Nothing is consumed when either header is found, so the parser gets it together with the
        // data that follows.
        if (window == kPackHeaderCode) {
            m_headerDone = true;
            return true;
        }
        if (window == 0x494D4B48u) { // "IMKH" in file order
            const int start = i - 3;
            const uint8_t* header = data->PointerAt(start, kMediaHeaderSize);
            if (header == nullptr) {
                // Wait for the whole header: its audio parameters must not
                // depend on where the input was split.
                *result = data->Consume(start);
                return false;
            }
            std::memcpy(m_mediaHeader.data(), header, kMediaHeaderSize);
            m_haveMediaHeader = true;
            m_psParser.SetHIKMediaInfo(header, kMediaHeaderSize);
            if (m_demux) {
                m_demux->SetMediaInfo(header);
            }
            m_headerDone = true;
            return true;
        }
    }
    // Neither yet: the last three bytes may begin one.
    *result = size > 3 ? data->Consume(size - 3) : data->Consume(0);
    return false;
}

int CHikPsStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    int result = SP_OK;
    if (!ReadMediaHeader(data, &result)) {
        return result == SP_ERR_ARGUMENT ? SP_OK : result;
    }
    return m_psParser.ParseData(data, sink);
}

int CHikPsStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (!m_headerDone) {
        return SP_OK; // no pack and no header: nothing to deliver
    }
    return m_psParser.Flush(data, sink);
}

int CHikPsStream::ParseFrameRecord(const FrameRecord* frame, IFrameCallBack* sink) noexcept
{
    if (frame == nullptr || frame->frameData == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    return ParseFrameRecordEx(m_extraHeader.data(), frame, m_extraCallback);
}

int CHikPsStream::ParseFrameRecordEx(
    const uint8_t* header, const FrameRecord* frame, IHikFrameReceiver* receiver) noexcept
{
    if (header == nullptr || frame == nullptr || frame->frameData == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_frameCopies.Reset();
    // ParseFrameRecord passes this same array back, and memcpy must not be given overlapping
    // ranges.
    if (header != m_extraHeader.data()) {
        std::memcpy(m_extraHeader.data(), header, kExtraHeaderSize);
    }
    m_extraCallback = receiver;
    m_outerFrame = *frame;
    if (!m_demux) {
        m_demux.reset(new (std::nothrow) CMPEG2PSDemux());
        if (!m_demux) {
            return SP_ERR_NO_MEMORY;
        }
        m_demux->SetOwner(this);
        // Covers a media header read before the demultiplexer existed; ReadMediaHeader covers the
        // other order.
        if (m_haveMediaHeader) {
            m_demux->SetMediaInfo(m_mediaHeader.data());
        }
    }
    const int result = m_demux->Input(1, frame->frameData, frame->frameLength);
    // Only an overflow is reported: an empty record, which Input refuses, still counts as success.
    return result == kDemuxOverflow ? SP_ERR_NO_MEMORY : SP_OK;
}

int CHikPsStream::OnDemuxFrame(FrameRecord* frame)
{
    if (frame == nullptr || frame->frameData == nullptr || frame->frameLength == 0) {
        return SP_OK;
    }
    // The demultiplexer clears its frame buffer right after this call, so the bytes are copied
    // before anyone gets them. Sequence numbers are taken only after the copy succeeded, so a
    // frame lost here leaves no gap.
    uint8_t* copy = m_frameCopies.Acquire(frame->frameLength);
    if (copy == nullptr) {
        return SP_ERR_NO_MEMORY; // the frame is lost, not given out half made
    }
    std::memcpy(copy, frame->frameData, frame->frameLength);
    frame->frameData = frame->payload = copy;
    if (frame->frameKind == SP_FRAME_VIDEO) {
        frame->frameSeq = m_videoFrameSeq++;
    } else if (frame->frameKind == SP_FRAME_AUDIO) {
        frame->frameSeq = m_audioFrameSeq++;
    }
    if (m_sink != nullptr) {
        m_sink->OnFrame(frame);
    }
    if (m_extraCallback != nullptr) {
        // A separate record, so that the sink's one is not changed: payload still points to the
        // copied frame, while frameData and frameLength describe the outer record.
        FrameRecord outer = *frame;
        outer.frameData = m_outerFrame.frameData;
        outer.frameLength = m_outerFrame.frameLength;
        m_extraCallback->OnHikFrame(m_extraHeader.data(), &outer);
    }
    return SP_OK;
}

} // namespace Korzan::StreamParser
