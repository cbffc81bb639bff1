#include "RawMPEG2Stream.h"

#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kPictureStart = 0x00000100;
constexpr uint32_t kSequenceHeader = 0x000001B3;
constexpr uint32_t kGroupOfPictures = 0x000001B8;
constexpr uint8_t kTerminator[4] = { 0x00, 0x00, 0x01, 0xB3 };
constexpr int kLookAhead = 100;

} // namespace

bool CRawMPEG2Stream::IsNextFrameStart(uint32_t code)
{
    return code == kSequenceHeader || code == kGroupOfPictures || code == kPictureStart;
}

// A picture's headers say nothing of its length: it ends at the next frame
// start after its picture start code, which FindFrameEnd looks for.
bool CRawMPEG2Stream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    if (data->Size() - start < kLookAhead && !AtEnd()) {
        return false;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->frameSubType = SP_SUBTYPE_I;
    frame->encodeType = SP_ENC_MPEG2;
    frame->status = SP_STATUS_UNREADABLE;
    frame->frameLength = 4;
    return true;
}

bool CRawMPEG2Stream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    // After the first picture start code, the next frame start ends it.
    int from = SearchFrom(start, start);
    bool pictureSeen = from > start && m_deferredPictureSeen;
    int end = -1;
    while (from < size) {
        int prefix = FindStartCodePrefix(*data, from, size - 4);
        if (prefix < 0) {
            break;
        }
        uint32_t code = 0x00000100u | data->ByteAt(prefix + 3);
        if (pictureSeen && IsNextFrameStart(code)) {
            end = prefix;
            break;
        }
        if (code == kPictureStart) {
            pictureSeen = true;
        }
        from = prefix + 1;
    }
    if (end < 0) {
        // Every start code before the last three bytes has been looked at.
        DeferSearch(start, size - 3 > start ? size - 3 : start);
        m_deferredPictureSeen = pictureSeen;
        return false;
    }
    frame->status = SP_STATUS_OK;
    frame->frameSeq = static_cast<uint32_t>(++m_frameCounter);
    frame->frameLength = static_cast<uint32_t>(end - start);
    frame->payloadLength = frame->frameLength;
    frame->deinterlace = 2;
    frame->streamType = SP_STREAM_RAW_MPEG2;
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(frame->frameLength));
    frame->payload = bytes;
    frame->frameData = bytes;
    // A picture before any sequence header has no size to be decoded with.
    if (bytes == nullptr || m_esParser.ParseVideoInfo(bytes, static_cast<int>(frame->frameLength), frame) != 0 ||
        frame->width == 0) {
        frame->status = SP_STATUS_NO_SEQUENCE_HEADER;
    }
    ApplyKeyFrameInfo(frame);
    return true;
}

int CRawMPEG2Stream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, kTerminator, sizeof(kTerminator), true);
}

} // namespace Korzan::StreamParser
