#include "RawNalStream.h"

namespace Korzan::StreamParser {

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

// A non-slice NAL unit (or the end of the stream) closes a pending picture.
void CRawNalStream::ClosePending(CLogicData* data, int end)
{
    if (m_pendingPictures > 0) {
        DeliverUpTo(data, end, SP_STATUS_OK);
        m_pendingPictures = 0;
        m_pendingPicStructure = 0;
        m_pendingFrameType = -1;
    }
}

// The NAL unit that began at UnitStart() ends at nalEnd: let it decide where
// pictures begin and end.
void CRawNalStream::OnNalEnd(CLogicData* data, int nalEnd)
{
    const int nalStart = UnitStart();
    const int nalLength = nalEnd - nalStart;
    const uint8_t* nal = data->PointerAt(nalStart, nalLength);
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
            DeliverUpTo(data, nalStart, loneField ? SP_STATUS_LENGTH_OR_FIELD : SP_STATUS_OK);
            m_pendingPicStructure = slice.picStructure;
            m_pendingFrameType = slice.frameType;
            m_pendingPictures = 1;
        }
        return;
    }
    ClosePending(data, nalStart);
    if (role == NalRole::kSequenceHeader) {
        SpsInfo sps;
        ParseSequenceHeader(nal, nalLength, &sps);
        m_spsWidth = sps.width;
        m_spsHeight = sps.height;
        m_spsInterlaced = sps.interlaced;
        m_spsFrameRate = sps.frameRate;
    }
}

CNalStreamCutter::CodeAnswer CRawNalStream::OnStartCode(CLogicData* data, const StartCode& code)
{
    const int size = data->Size();
    // A start code is taken when its four bytes and the NAL header byte
    // after them are in the data; when flushing, the terminator at the very
    // end counts.
    const int lastStart = AtEnd() ? size - 4 : size - 5;
    if (code.start > lastStart) {
        return CodeAnswer::kWait;
    }
    const bool terminator = AtEnd() && code.header >= size;
    const int nalType = terminator ? 0 : NalType(data->ByteAt(code.header));
    if (!FrameBegun()) {
        BeginFrame(code.start);
        m_pendingPictures = 0;
        m_pendingPicStructure = 0;
    } else {
        OnNalEnd(data, code.start);
    }
    if (terminator) {
        ClosePending(data, code.start);
        return CodeAnswer::kEnd;
    }
    m_nalType = nalType;
    return CodeAnswer::kTaken;
}

} // namespace Korzan::StreamParser
