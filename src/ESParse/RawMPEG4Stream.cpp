#include "RawMPEG4Stream.h"

#include "StartCodeSearch.h"
#include "StreamAnalzyer/MediaTables.h"
#include "common/ByteOrder.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kVisualObjectStart = 0x00000100; // video object 0
constexpr uint32_t kVisualObjectStart1 = 0x00000101;
constexpr uint32_t kVideoObjectLayer = 0x00000120;
constexpr uint32_t kVisualObjectSequence = 0x000001B0;
constexpr uint32_t kUserData = 0x000001B2;
constexpr uint32_t kGroupOfVop = 0x000001B3;
constexpr uint32_t kVop = 0x000001B6;
constexpr uint32_t kAudioFrame = 0x000001F0;
constexpr uint8_t kTerminator[4] = { 0x00, 0x00, 0x01, 0xF0 };

// A video header is looked at only once this much has arrived.
constexpr int kVideoLookAhead = 100;

// The four bytes at pos as a big-endian start code (bytes past the data read
// as 0).
uint32_t CodeAt(const CLogicData& data, int pos)
{
    const uint8_t bytes[4] = { data.ByteAt(pos), data.ByteAt(pos + 1), data.ByteAt(pos + 2), data.ByteAt(pos + 3) };
    return LoadBE32(bytes);
}

} // namespace

bool CRawMPEG4Stream::IsFrameStart(uint32_t code)
{
    if (!IsNextFrameStart(code)) {
        return false;
    }
    m_lastStartCode = static_cast<int32_t>(code);
    return true;
}

bool CRawMPEG4Stream::IsNextFrameStart(uint32_t code)
{
    return code == kVisualObjectStart || code == kVisualObjectStart1 || code == kVisualObjectSequence || code == kVop ||
        code == kAudioFrame;
}

bool CRawMPEG4Stream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    if (static_cast<uint32_t>(m_lastStartCode) == kAudioFrame) {
        return BuildAudioFrame(data, start, frame);
    }
    return BuildVideoFrame(data, start, frame);
}

// Reads the headers before the VOP: size, rate hints, the time code and the
// VOP's coding type.  A value that has not arrived yet makes the frame wait
// (false), so that the record does not depend on where the input was split.
bool CRawMPEG4Stream::ReadVideoHeaders(CLogicData* data, int start, FrameRecord* frame, int* headerEndOut)
{
    const int size = data->Size();
    const int available = size - start;
    frame->frameKind = SP_FRAME_VIDEO;
    frame->frameSubType = SP_SUBTYPE_I;
    frame->encodeType = SP_ENC_MPEG4;

    const int headLength = available < kVideoLookAhead ? available : kVideoLookAhead;
    const uint8_t* head = data->PointerAt(start, headLength);
    if (head == nullptr) {
        return false;
    }
    if (m_esParser.ParseVideoInfo(head, headLength, frame) == 0) {
        m_lastWidth = frame->width;
        m_lastHeight = frame->height;
    }

    auto need = [&](int last) { return last < size || AtEnd(); };
    uint8_t volRateFound = 0;
    // The headers are looked for among the start codes whose code byte lies
    // within the first kVideoLookAhead bytes.  `pos` is the last byte looked
    // at; a header's fields are stepped over, and a start code that begins
    // inside them is not one.
    const int lookAheadEnd = start + kVideoLookAhead - 1;
    const int lastCodeByte = lookAheadEnd < size - 1 ? lookAheadEnd : size - 1;
    int headerEnd = start + kVideoLookAhead;
    int pos = start + 2;
    int from = start;
    bool done = false;
    while (!done) {
        const int prefix = FindStartCodePrefix(*data, from, lastCodeByte - 3);
        if (prefix < 0) {
            // No header in the rest of the look-ahead (or, at the end of the
            // stream, of the data).
            const int reach = lookAheadEnd < size ? lookAheadEnd : size;
            pos = pos + 1 > reach ? pos + 1 : reach;
            break;
        }
        pos = prefix + 3; // the code byte
        from = prefix + 1;
        const uint32_t code = 0x00000100u | data->ByteAt(pos);
        if (code == kVideoObjectLayer) {
            if (!need(pos + CMPEG4ESParser::kVolGuessBytes)) {
                return false;
            }
            int count = size - (pos + 1);
            count = count < CMPEG4ESParser::kVolGuessBytes ? count : CMPEG4ESParser::kVolGuessBytes;
            const uint8_t* vol = count > 0 ? data->PointerAt(pos + 1, count) : nullptr;
            CMPEG4ESParser::GuessVolFrameRate(vol, count, frame, &volRateFound);
        } else if (code == kUserData && volRateFound == 0) {
            if (!need(pos + 7)) {
                return false;
            }
            int rate = data->ByteAt(pos + 7);
            frame->frameRate = (rate == 0 || (rate >= 101 && rate <= 254)) ? 25 : (rate == 255 ? 1 : rate);
            pos += 7;
            from = pos + 1;
        } else if (code == kGroupOfVop) {
            if (!need(pos + 3)) {
                return false;
            }
            uint8_t b0 = data->ByteAt(pos + 1);
            uint8_t b1 = data->ByteAt(pos + 2);
            uint8_t b2 = data->ByteAt(pos + 3);
            frame->hour = b0 >> 3;
            frame->minute = (b0 & 7) * 8 + (b1 >> 5);
            frame->second = (b1 & 15) * 4 + (b2 >> 6);
            pos += 3;
            from = pos + 1;
        } else if (code == kVop) {
            if (!need(pos + 1)) {
                return false;
            }
            uint8_t codingType = data->ByteAt(pos + 1) >> 6;
            frame->frameSubType = codingType == 0 ? SP_SUBTYPE_I : (codingType == 2 ? SP_SUBTYPE_B : SP_SUBTYPE_P);
            pos += 2;
            headerEnd = pos;
            done = true;
        }
        if (pos >= lookAheadEnd) {
            done = true;
        }
    }
    if (headerEnd < pos + 1) {
        headerEnd = pos + 1;
    }

    *headerEndOut = headerEnd;
    return true;
}

// The headers of a video frame say nothing of its length: it ends at the
// next frame start after them, which FindFrameEnd looks for.
bool CRawMPEG4Stream::BuildVideoFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const int available = data->Size() - start;
    if (available < kVideoLookAhead && !AtEnd()) {
        return false;
    }
    int headerEnd = 0;
    if (HasDeferredSearch(start)) {
        // The headers were read when this frame first waited for its end.
        *frame = m_deferredFrame;
        headerEnd = start + m_deferredHeaderEnd;
    } else if (!ReadVideoHeaders(data, start, frame, &headerEnd)) {
        return false;
    }
    m_videoHeaderEnd = headerEnd;
    frame->status = SP_STATUS_UNREADABLE;
    frame->frameLength = 4;
    return true;
}

bool CRawMPEG4Stream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (frame->frameKind != SP_FRAME_VIDEO) {
        // A damaged audio frame: measured to the next frame start.
        return CStreamParseBase::FindFrameEnd(data, start, frame);
    }
    const int size = data->Size();
    const int headerEnd = m_videoHeaderEnd;
    // The frame ends at the next start code that begins a frame.
    int end = -1;
    for (int from = SearchFrom(start, headerEnd); from < size;) {
        int prefix = FindStartCodePrefix(*data, from, size - 4);
        if (prefix < 0) {
            break;
        }
        if (IsNextFrameStart(0x00000100u | data->ByteAt(prefix + 3))) {
            end = prefix;
            break;
        }
        from = prefix + 1;
    }
    if (end < 0) {
        // Every start code before the last three bytes has been looked at.
        DeferSearch(start, size - 3 > headerEnd ? size - 3 : headerEnd);
        m_deferredFrame = *frame;
        m_deferredHeaderEnd = headerEnd - start;
        return false;
    }
    frame->status = SP_STATUS_OK;
    frame->frameSeq = static_cast<uint32_t>(++m_videoCounter);
    frame->frameLength = static_cast<uint32_t>(end - start);
    frame->payloadLength = frame->frameLength;
    frame->deinterlace = 2;
    frame->width = m_lastWidth;
    frame->height = m_lastHeight;
    frame->streamType = SP_STREAM_RAW_MPEG4;
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(frame->frameLength));
    frame->payload = bytes;
    frame->frameData = bytes;
    ApplyKeyFrameInfo(frame);
    return true;
}

bool CRawMPEG4Stream::BuildAudioFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const int header = AudioHeaderSize();
    const int available = data->Size() - start;
    if (available < 8) {
        return false;
    }
    const uint8_t lengthField[2] = { data->ByteAt(start + 6), data->ByteAt(start + 7) };
    const int payloadLength = static_cast<int>(LoadLE16(lengthField));
    // The frame and the next start code (the variant does not look at it).
    const int needed = header + payloadLength + 4;
    if (available < needed) {
        return false;
    }
    const uint8_t codec = data->ByteAt(start + 4);
    frame->frameKind = SP_FRAME_AUDIO;
    frame->streamType = SP_STREAM_MPEG4_AUDIO;
    frame->payloadLength = static_cast<uint32_t>(payloadLength);
    frame->frameLength = static_cast<uint32_t>(header + payloadLength);
    frame->sampleRate = AudioSampleRateFromIndex(data->ByteAt(start + 5));
    frame->encodeType = codec;
    frame->channels = 1;
    // The counter moves when the frame is delivered: a damaged frame whose
    // end is still being searched for is built again with the next block.
    frame->frameSeq = static_cast<uint32_t>(m_audioCounter + 1);
    frame->bitsPerSample = AudioBitsPerSample(codec);
    frame->frameData = data->PointerAt(start, header + payloadLength);
    frame->payload = frame->frameData != nullptr ? frame->frameData + header : nullptr;
    return true;
}

bool CRawMPEG4Stream::IsAudioFrameEnd(CLogicData* data, int start, int length)
{
    return IsNextFrameStart(CodeAt(*data, start + length));
}

void CRawMPEG4Stream::DeliverFrame(FrameRecord* frame)
{
    if (frame->frameKind == SP_FRAME_AUDIO) {
        m_audioCounter = static_cast<int32_t>(frame->frameSeq);
    }
    CStreamParseBase::DeliverFrame(frame);
}

void CRawMPEG4Stream::CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (frame->frameKind != SP_FRAME_AUDIO) {
        return;
    }
    if (!IsAudioFrameEnd(data, start, static_cast<int>(frame->frameLength))) {
        frame->payload = nullptr;
        frame->frameData = nullptr;
        frame->payloadLength = 0;
        frame->frameLength = 4;
        frame->status = SP_STATUS_UNREADABLE;
    }
}

int CRawMPEG4Stream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, kTerminator, sizeof(kTerminator), true);
}

} // namespace Korzan::StreamParser
