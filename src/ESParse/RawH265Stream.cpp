/*
 * Decides at each start code whether the picture so far is complete, and fills the record of a cut
 * frame. m_picturePending carries the state from one start code to the next: it is set once the
 * frame holds a slice, and only then can a parameter set or a first slice segment close it.
 */
#include "RawH265Stream.h"

namespace Korzan::StreamParser {

namespace {

constexpr int kNalVps = 32;
constexpr int kNalPps = 34;
// first_slice_segment_in_pic_flag: the top bit of the byte after the
// two-byte NAL header.
constexpr int kFirstSliceFlagOffset = 2;
constexpr uint8_t kFirstSliceFlag = 0x80;

} // namespace

// Needs frame->frameLength set beforehand. The counter moves before the bytes are checked, so a
// failed build uses up a number too.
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

CNalStreamCutter::CodeAnswer CRawH265Stream::OnStartCode(CLogicData* data, const StartCode& code)
{
    const int size = data->Size();
    if (code.header >= size) {
        if (AtEnd() && code.start == size - 4) {
            // The terminator: the pending picture ends here.
            if (m_picturePending) {
                DeliverUpTo(data, code.start, SP_STATUS_OK);
            }
            return CodeAnswer::kEnd;
        }
        return CodeAnswer::kWait;
    }
    const int nalType = (data->ByteAt(code.header) >> 1) & 0x3F;
    const bool slice = CH265ESParser::IsSliceNalType(nalType);
    // The flag byte matters only when a picture is pending. Waiting comes before any state
    // changes, so the code can be examined afresh.
    if (slice && m_picturePending && code.header + kFirstSliceFlagOffset >= size) {
        return CodeAnswer::kWait;
    }
    if (!FrameBegun()) {
        BeginFrame(code.start);
    }
    if (slice) {
        if (m_picturePending && (data->ByteAt(code.header + kFirstSliceFlagOffset) & kFirstSliceFlag) != 0) {
            DeliverUpTo(data, code.start, SP_STATUS_OK);
        }
        // Stays set after a delivery, since this slice already belongs to the next picture.
        m_picturePending = true;
    } else if (nalType >= kNalVps && nalType <= kNalPps) {
        if (m_picturePending) {
            DeliverUpTo(data, code.start, SP_STATUS_OK);
            // Cleared so that in a run of VPS, SPS, PPS only the VPS cuts; the others stay with
            // the coming picture.
            m_picturePending = false;
        }
    }
    return CodeAnswer::kTaken;
}

} // namespace Korzan::StreamParser
