#include "RawNalStream.h"

#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kTerminator[4] = { 0x00, 0x00, 0x00, 0x01 };

} // namespace

bool CRawNalStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    frame->frameKind = SP_FRAME_VIDEO;
    frame->encodeType = EncodeType();
    frame->streamType = GetStreamType();
    frame->deinterlace = 2;
    frame->payloadLength = frame->frameLength;
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(frame->frameLength));
    frame->payload = bytes;
    frame->frameData = bytes;
    frame->frameSeq = static_cast<uint32_t>(++m_frameCounter);
    frame->frameSubType = m_pendingFrameType;
    frame->width = m_spsWidth;
    frame->height = m_spsHeight;
    frame->frameRate = m_spsFrameRate;
    return bytes != nullptr;
}

void CRawNalStream::Deliver(CLogicData* data, int start, int end, int status)
{
    if (end <= start) {
        return;
    }
    FrameRecord frame {};
    frame.frameLength = static_cast<uint32_t>(end - start);
    if (!BuildFrame(data, start, &frame)) {
        return;
    }
    frame.status = status;
    data->SetPositions(start, start);
    DeliverFrame(&frame);
}

// A non-slice NAL unit (or the end of the stream) closes a pending picture.
void CRawNalStream::ClosePending(CLogicData* data, int end)
{
    if (m_pendingPictures > 0) {
        Deliver(data, m_frameStart, end, SP_STATUS_OK);
        m_frameStart = end;
        m_pendingPictures = 0;
        m_pendingPicStructure = 0;
        m_pendingFrameType = -1;
    }
}

// The NAL unit that began at m_nalStart ends at nalEnd: let it decide where
// pictures begin and end.
void CRawNalStream::OnNalEnd(CLogicData* data, int nalEnd)
{
    const int nalLength = nalEnd - m_nalStart;
    const uint8_t* nal = data->PointerAt(m_nalStart, nalLength);
    if (nal == nullptr) {
        return;
    }
    const NalRole role = RoleOf(m_nalType);
    if (role == NalRole::kSlice) {
        SliceInfo slice;
        ParseSlice(nal, nalLength, &slice);
        if (slice.firstMb != 0) {
            return; // a further slice of the pending picture
        }
        if (m_pendingPictures == 0) {
            m_pendingPicStructure |= slice.picStructure;
            m_pendingPictures = 1;
            m_pendingFrameType = slice.frameType;
        } else if (m_pendingPicStructure == kPicStructureTopField && slice.picStructure == kPicStructureBottomField) {
            // The second field of the pending frame.
            m_pendingPictures += 1;
            m_pendingPicStructure |= slice.picStructure;
        } else {
            // The first slice of the next picture.  A pending field that did
            // not get its partner (the same field again, or a frame) is
            // delivered with status 11.  The new picture starts its own
            // structure: were it cleared, the pictures that follow would all
            // run together into one record.
            const bool loneField =
                m_pendingPicStructure == kPicStructureTopField || m_pendingPicStructure == kPicStructureBottomField;
            Deliver(data, m_frameStart, m_nalStart, loneField ? SP_STATUS_LENGTH_OR_FIELD : SP_STATUS_OK);
            m_pendingPicStructure = slice.picStructure;
            m_pendingFrameType = slice.frameType;
            m_pendingPictures = 1;
            m_frameStart = m_nalStart;
        }
        return;
    }
    ClosePending(data, m_nalStart);
    if (role == NalRole::kSequenceHeader) {
        SpsInfo sps;
        ParseSequenceHeader(nal, nalLength, &sps);
        m_spsWidth = sps.width;
        m_spsHeight = sps.height;
        m_spsInterlaced = sps.interlaced;
        m_spsFrameRate = sps.frameRate;
    }
}

int CRawNalStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    OnParseBegin();
    const int size = data->Size();
    // A start code is looked for where its four bytes and the NAL header
    // are in the data; when flushing, the terminator at the very end counts.
    const int lastStart = AtEnd() ? size - 4 : size - 5;

    int i = m_scanFrom;
    for (;;) {
        int prefix = FindStartCodePrefix(*data, i, lastStart + 1);
        if (prefix < 0) {
            break;
        }
        // 00 00 00 01 counts from its first zero, when that zero was not
        // already part of what the scan passed over.
        int start = (prefix - 1 >= i && data->ByteAt(prefix - 1) == 0) ? prefix - 1 : prefix;
        if (start > lastStart) {
            break;
        }
        const int headerPos = prefix + 3;
        const bool terminator = AtEnd() && headerPos >= size;
        const int nalType = terminator ? 0 : NalType(data->ByteAt(headerPos));
        if (!m_found) {
            m_found = true;
            m_frameStart = start;
            m_nalStart = start;
            m_nalType = nalType;
            m_pendingPictures = 0;
            m_pendingPicStructure = 0;
        } else {
            OnNalEnd(data, start);
        }
        if (terminator) {
            ClosePending(data, start);
            break;
        }
        m_nalStart = start;
        m_nalType = nalType;
        i = headerPos;
    }
    OnParseEnd();

    if (AtEnd()) {
        m_found = false;
        m_scanFrom = 0;
        return data->ConsumeAll();
    }
    if (!m_found) {
        // No start code yet: keep the bytes that may begin one.
        m_scanFrom = 0;
        return size > 4 ? data->Consume(size - 4) : (size > 0 ? data->Consume(0) : data->ConsumeAll());
    }
    // Keep the pending picture and carry the scan state over, shifted to
    // the kept bytes.
    const int keepFrom = m_frameStart;
    int resume = lastStart + 1;
    if (i > resume) {
        resume = i;
    }
    m_nalStart -= keepFrom;
    m_scanFrom = (resume > size ? size : resume) - keepFrom;
    if (m_scanFrom < m_nalStart + 1) {
        m_scanFrom = m_nalStart + 1;
    }
    m_frameStart = 0;
    return data->Consume(keepFrom);
}

int CRawNalStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, kTerminator, sizeof(kTerminator), false);
}

} // namespace Korzan::StreamParser
