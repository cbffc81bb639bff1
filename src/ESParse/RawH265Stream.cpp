#include "RawH265Stream.h"

#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr int kNalVps = 32;
constexpr int kNalPps = 34;
constexpr uint8_t kTerminator[4] = { 0x00, 0x00, 0x00, 0x01 };

} // namespace

bool CRawH265Stream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    frame->frameKind = SP_FRAME_VIDEO;
    frame->encodeType = SP_ENC_H265;
    frame->streamType = SP_STREAM_RAW_H265;
    frame->deinterlace = 2;
    frame->frameSeq = static_cast<uint32_t>(++m_frameCounter);
    frame->payloadLength = frame->frameLength;
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(frame->frameLength));
    frame->payload = bytes;
    frame->frameData = bytes;
    if (bytes == nullptr) {
        return false;
    }
    m_esParser.ParseVideoInfo(bytes, static_cast<int>(frame->frameLength), frame);
    m_frameHelper.ApplyKeyFrameInfo(frame);
    return true;
}

void CRawH265Stream::Deliver(CLogicData* data, int start, int end)
{
    if (end <= start) {
        return;
    }
    FrameRecord frame {};
    frame.frameLength = static_cast<uint32_t>(end - start);
    if (!BuildFrame(data, start, &frame)) {
        return;
    }
    data->SetPositions(start, start);
    DeliverFrame(&frame);
}

int CRawH265Stream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    OnParseBegin();
    const int size = data->Size();

    // The scan shifts bytes into a window that is reset after every start
    // code: a four-byte code is seen at its 01 when all four bytes came in
    // after the reset, a three-byte code when its NAL header byte came in.
    // windowStart is that reset point; searchFrom is where the search for
    // the next 00 00 01 goes on (later than windowStart when an earlier
    // block already showed there is none before it).
    int windowStart = m_windowStart;
    int searchFrom = m_searchFrom > windowStart ? m_searchFrom : windowStart;
    for (;;) {
        int prefix = FindStartCodePrefix(*data, searchFrom, size - 3);
        if (prefix < 0) {
            searchFrom = size - 2 > searchFrom ? size - 2 : searchFrom;
            break;
        }
        const bool fourByte = prefix - 1 >= windowStart && data->ByteAt(prefix - 1) == 0;
        const int startPos = fourByte ? prefix - 1 : prefix;
        const int headerPos = prefix + 3;
        if (headerPos >= size) {
            if (AtEnd() && startPos == size - 4) {
                // The terminator: the pending picture ends here.
                if (m_picturePending) {
                    Deliver(data, m_frameStart, startPos);
                }
                m_picturePending = false;
                m_found = false;
            }
            searchFrom = prefix;
            break;
        }
        const int nalType = (data->ByteAt(headerPos) >> 1) & 0x3F;
        const bool slice = CH265ESParser::IsSliceNalType(nalType);
        // first_slice_segment_in_pic_flag is the top bit of the byte after
        // the two-byte NAL header.
        if (slice && m_picturePending && headerPos + 2 >= size) {
            searchFrom = prefix;
            break;
        }
        if (!m_found) {
            m_found = true;
            m_frameStart = startPos;
        }
        if (slice) {
            if (m_picturePending && (data->ByteAt(headerPos + 2) & 0x80) != 0) {
                Deliver(data, m_frameStart, startPos);
                m_frameStart = startPos;
            }
            m_picturePending = true;
        } else if (nalType >= kNalVps && nalType <= kNalPps) {
            if (m_picturePending) {
                Deliver(data, m_frameStart, startPos);
                m_frameStart = startPos;
                m_picturePending = false;
            }
        }
        windowStart = fourByte ? prefix + 3 : prefix + 4;
        searchFrom = windowStart;
    }
    OnParseEnd();

    if (AtEnd()) {
        m_found = false;
        m_picturePending = false;
        m_windowStart = 0;
        m_searchFrom = 0;
        return data->ConsumeAll();
    }
    // Keep the pending frame (or, before the first start code, the bytes
    // that may begin one) and carry the scan state over.
    int keepFrom = m_frameStart;
    if (!m_found) {
        keepFrom = size - 4 < windowStart ? size - 4 : windowStart;
        if (keepFrom < 0) {
            keepFrom = 0;
        }
    }
    if (size == 0) {
        m_windowStart = 0;
        m_searchFrom = 0;
        return data->ConsumeAll();
    }
    m_windowStart = (windowStart > keepFrom ? windowStart : keepFrom) - keepFrom;
    m_searchFrom = (searchFrom > keepFrom ? searchFrom : keepFrom) - keepFrom;
    m_frameStart = 0;
    return data->Consume(keepFrom);
}

int CRawH265Stream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, kTerminator, sizeof(kTerminator), false);
}

} // namespace Korzan::StreamParser
