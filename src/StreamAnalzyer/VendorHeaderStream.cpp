#include "VendorHeaderStream.h"

#include "ESParse/ProbeVideoCodec.h"
#include "ESParse/RawMPEG4Stream.h"
#include "LogicData.h"
#include "common/ByteOrder.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kCodecNameH264 = FourCCBE("H264");
// What the codec probe answers.
constexpr int kProbeMpeg4 = 0;
constexpr int kProbeH264 = 1;
// Also the look-ahead of the end check and the step over a frame that fails it.
constexpr int kStartCodeBytes = 4;

} // namespace

// Only the row's address is kept, so the row must outlive the object.
CVendorHeaderStream::CVendorHeaderStream(const VendorLayout& layout) noexcept
    : m_layout(&layout)
    , m_encodeType(layout.fixedEncodeType)
{
}

// Bounds are the caller's job. The bytes 10 01 read as 0x0110 little-endian and 0x1001 big-endian;
// an absent field (width 0) reads as 0.
uint32_t CVendorHeaderStream::ReadField(const uint8_t* bytes, VendorField field) noexcept
{
    const uint8_t* p = bytes + field.offset;
    switch (field.width) {
    case 1:
        return p[0];
    case 2:
        return field.bigEndian ? LoadBE16(p) : LoadLE16(p);
    case 4:
        return field.bigEndian ? LoadBE32(p) : LoadLE32(p);
    default:
        return 0;
    }
}

// The comparison is masked but the whole code is stored, so a free fourth byte still reaches
// ReadShape and the video hooks. With mask 0xFFFFFF00, 0x4A565341 matches 0x4A565300 and is stored
// as 0x4A565341.
bool CVendorHeaderStream::IsFrameStart(uint32_t code)
{
    const uint32_t masked = code & m_layout->startMask;
    for (uint8_t k = 0; k < m_layout->frameStartCount; ++k) {
        if (masked == m_layout->frameStarts[k]) {
            m_lastStartCode = static_cast<int32_t>(code);
            return true;
        }
    }
    return false;
}

// Leaves m_lastStartCode alone: it is asked about codes behind the current frame, some of which
// may end a frame without being able to start one.
bool CVendorHeaderStream::IsNextFrameStart(uint32_t code)
{
    const uint32_t masked = code & m_layout->startMask;
    for (uint8_t k = 0; k < m_layout->nextStartCount; ++k) {
        if (masked == m_layout->nextStarts[k]) {
            return true;
        }
    }
    return false;
}

// Only the first videoTypeCount entries count. The unused ones are zero, and comparing them too
// would make type 0 a video type in a row that lists only 1.
bool CVendorHeaderStream::IsVideoType(uint32_t type) const noexcept
{
    for (uint8_t k = 0; k < m_layout->videoTypeCount; ++k) {
        if (type == m_layout->videoTypes[k]) {
            return true;
        }
    }
    return false;
}

bool CVendorHeaderStream::IsAudioType(uint32_t type) const noexcept
{
    for (uint8_t k = 0; k < m_layout->audioTypeCount; ++k) {
        if (type == m_layout->audioTypes[k]) {
            return true;
        }
    }
    return false;
}

// Sets just the step and the status; FindFrameEnd decides whether the end of the damage is then
// searched for.
void CVendorHeaderStream::MarkNotAFrame(FrameRecord* frame) const noexcept
{
    frame->frameLength = m_layout->resyncStep;
    frame->status = SP_STATUS_UNREADABLE;
}

// A shape starts as NotAFrame, so the early return for an unlisted type reports damage. The 64-bit
// sum matters for a length such as 0xFFFFFFF0 plus 32: it gives 4294967312, which BuildFrame
// rejects, where 32 bits would wrap to a believable 16.
CVendorHeaderStream::FrameShape CVendorHeaderStream::ReadShape(
    const uint8_t* header, int /*available*/, uint32_t /*code*/)
{
    const VendorLayout& layout = *m_layout;
    FrameShape shape;
    shape.headerSize = layout.headerSize;
    shape.frameKind = SP_FRAME_VIDEO;
    if (layout.typeField.Present() && !layout.typeTestedLate) {
        const uint32_t type = ReadField(header, layout.typeField);
        if (IsVideoType(type)) {
            shape.frameKind = SP_FRAME_VIDEO;
        } else if (IsAudioType(type)) {
            shape.frameKind = SP_FRAME_AUDIO;
        } else if (layout.otherType == VendorOtherType::FrameOfKindZero) {
            shape.frameKind = SP_FRAME_UNKNOWN;
        } else {
            return shape; // not a frame
        }
    }
    if (layout.frameEnd == VendorFrameEnd::NextBoundary) {
        // frameLength stays 0 here until FindBoundary fills it in.
        shape.outcome = FrameShape::Outcome::ToBoundary;
        return shape;
    }
    // In 64 bits: a constant added to a 32-bit length must not wrap.
    shape.frameLength = static_cast<int64_t>(ReadField(header, layout.lengthField)) + layout.lengthAdjust;
    shape.outcome = FrameShape::Outcome::Frame;
    return shape;
}

// The record must come in with status SP_STATUS_OK: after a boundary search, any other status is
// taken as damage that FindBoundary reported.
bool CVendorHeaderStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const VendorLayout& layout = *m_layout;
    const uint32_t code = static_cast<uint32_t>(m_lastStartCode);
    frame->streamType = layout.streamType;
    const int available = data->Size() - start;
    // Wait for the whole header; at the end of the stream a last frame
    // shorter than the look-ahead is taken once its own header is there.
    if (available < layout.headerNeeded && !(AtEnd() && available >= layout.headerSize)) {
        return false;
    }
    // At the end of the stream this may be less than headerNeeded, which is why the count goes to
    // ReadShape: with headerSize 28 and headerNeeded 88, a last frame of 40 bytes is passed with
    // 40.
    const int headerBytes = std::min<int>(available, layout.headerNeeded);
    const uint8_t* header = data->PointerAt(start, headerBytes);
    if (header == nullptr) {
        return false;
    }
    FrameShape shape = ReadShape(header, headerBytes, code);
    switch (shape.outcome) {
    case FrameShape::Outcome::NotAFrame:
        MarkNotAFrame(frame);
        return true;
    case FrameShape::Outcome::ToBoundary:
        // A frame found damaged waits for the end of its damaged stretch:
        // that search resumes, and must not be taken for the boundary search.
        if (m_damagedWaiting && HasDeferredSearch(start)) {
            MarkNotAFrame(frame);
            return true;
        }
        m_damagedWaiting = false;
        if (!FindBoundary(data, start, &shape, frame)) {
            return false;
        }
        if (frame->status != SP_STATUS_OK) {
            return true;
        }
        break;
    case FrameShape::Outcome::Frame:
        break;
    }
    // A length below the header would give a payload running backwards (or,
    // as an unsigned count, far past the frame); one above the bound would
    // make the parser wait for ever.  Both are damage.
    if (shape.frameLength < shape.headerSize || shape.frameLength > kMaxFrameLength) {
        // Both limits are themselves allowed: a frame of exactly headerSize bytes has an empty
        // payload, and 20971519 bytes is the longest frame.
        MarkNotAFrame(frame);
        return true;
    }
    return TakeFrame(data, start, shape, code, frame);
}

// Returns true either with shape->frameLength set or with a damaged status in the record. With
// start 100 and the next code in bytes 150 to 153, the match comes at p = 153 and the distance is
// 153 - 3 - 100 = 50.
bool CVendorHeaderStream::FindBoundary(CLogicData* data, int start, FrameShape* shape, FrameRecord* frame)
{
    const VendorLayout& layout = *m_layout;
    const int size = data->Size();
    // The search starts after the start code itself; a boundary inside the
    // header is found too (and marks the stretch damaged), and a search that
    // ran out of data resumes where it stopped.
    const int from = SearchFrom(start, start + kStartCodeBytes);
    // Resuming mid-way, the window is refilled from the bytes before.
    uint32_t window = SearchWindow(data, start + kStartCodeBytes, from);
    int p = from;
    for (; p < size; ++p) {
        window = (window << 8) | data->ByteAt(p);
        // The window's first byte, p - 3, must lie behind the frame's own start code. For start 0
        // the first window tested is bytes 4 to 7; an earlier one would mix in bytes of the start
        // code.
        if (p - 3 < start + kStartCodeBytes) {
            continue;
        }
        // Compared without startMask, and before the boundary test. The test for 0 keeps four zero
        // bytes in the payload from aborting a format that has no such word.
        if (layout.abortWord != 0 && window == layout.abortWord) {
            MarkNotAFrame(frame);
            m_damagedWaiting = true;
            return true;
        }
        if (IsNextFrameStart(window)) {
            const int64_t distance = static_cast<int64_t>(p) - 3 - start;
            if (distance < shape->headerSize) {
                // The step is the exact distance, not resyncStep, so the code just found is where
                // reading goes on.
                frame->frameLength = static_cast<uint32_t>(distance);
                frame->status = SP_STATUS_UNREADABLE;
                return true;
            }
            shape->frameLength = distance;
            return true;
        }
        // Ends the search in data that holds no boundary, which would otherwise be deferred again
        // with each block.
        if (static_cast<int64_t>(p) - start >= kMaxFrameLength) {
            MarkNotAFrame(frame);
            return true;
        }
    }
    if (AtEnd()) {
        // The last frame runs to the end of the stream.
        const int64_t distance = static_cast<int64_t>(size) - start;
        if (distance < shape->headerSize) {
            frame->frameLength = static_cast<uint32_t>(distance);
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        shape->frameLength = distance;
        return true;
    }
    // All bytes up to size have been looked at, so the search goes on from there; the maximum
    // keeps the resume point from falling back before from.
    DeferSearch(start, std::max(size, from));
    return false;
}

// Checks a frame of known length and fills the record. Nothing in the parser's state changes until
// every check has passed, so a call that returns false can be repeated with more data.
bool CVendorHeaderStream::TakeFrame(
    CLogicData* data, int start, const FrameShape& shape, uint32_t code, FrameRecord* frame)
{
    const VendorLayout& layout = *m_layout;
    const int64_t available = static_cast<int64_t>(data->Size()) - start;
    // With the end check on, a frame of 324 bytes waits for 328, except at the end of the stream.
    const int64_t needed = shape.frameLength + (EndChecked() && !AtEnd() ? kStartCodeBytes : 0);
    if (available < needed) {
        if (AtEnd()) {
            // Cut short by the end of the stream: not a frame.
            MarkNotAFrame(frame);
            return true;
        }
        return false;
    }
    // The cast cannot lose bits, since BuildFrame has limited the length to kMaxFrameLength.
    const int length = static_cast<int>(shape.frameLength);
    const uint8_t* bytes = data->PointerAt(start, length);
    if (bytes == nullptr) {
        return false;
    }
    // For rows with a late test, only videoTypes counts; audioTypes and otherType are not
    // consulted.
    if (layout.typeField.Present() && layout.typeTestedLate && !IsVideoType(ReadField(bytes, layout.typeField))) {
        MarkNotAFrame(frame);
        return true;
    }
    // The end check comes before anything is counted, parsed or kept: a
    // frame that fails it is searched for its end, perhaps again on the
    // next block, and must not leave a trace each time.
    if (EndChecked() && !FollowedByFrameStart(data, start + length)) {
        // The declared length is not believed once the end check fails, so the step covers just
        // the start code and bytes inside the supposed frame can still be searched.
        frame->frameLength = kStartCodeBytes;
        frame->status = SP_STATUS_UNREADABLE;
        return true;
    }
    frame->frameKind = shape.frameKind;
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + shape.headerSize;
    frame->payloadLength = static_cast<uint32_t>(length - shape.headerSize);
    // A frame of unknown kind passes through with its data and payload but gets no sequence number
    // or codec here.
    if (shape.frameKind == SP_FRAME_VIDEO) {
        FinishVideo(bytes, length, code, frame);
    } else if (shape.frameKind == SP_FRAME_AUDIO) {
        ApplyAudioFields(bytes, length, frame);
    }
    return true;
}

bool CVendorHeaderStream::FollowedByFrameStart(CLogicData* data, int next)
{
    // With 1000 bytes, next = 996 still has its four bytes, while 997 counts as the end of the
    // stream.
    if (next > data->Size() - kStartCodeBytes) {
        return true; // the stream ends here (Flush)
    }
    const uint32_t following = static_cast<uint32_t>(data->ByteAt(next)) << 24 |
        static_cast<uint32_t>(data->ByteAt(next + 1)) << 16 | static_cast<uint32_t>(data->ByteAt(next + 2)) << 8 |
        data->ByteAt(next + 3);
    return IsNextFrameStart(following);
}

// Uses only the field's offset and presence: four bytes are read big-endian whatever width and
// order the row gives. A name other than H264 returns 0, which leads to the probe.
int32_t CVendorHeaderStream::NamedEncodeType(const uint8_t* frameBytes, int length)
{
    const VendorField name = m_layout->codecName;
    if (!name.Present() || name.offset + 4 > length) {
        return 0;
    }
    return LoadBE32(frameBytes + name.offset) == kCodecNameH264 ? SP_ENC_H264_CONTAINER : 0;
}

// The codec comes from the row, else from an earlier frame, else from the name, else from the
// probe. If all fail it stays 0 and the next video frame tries again.
void CVendorHeaderStream::FinishVideo(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame)
{
    const VendorLayout& layout = *m_layout;
    frame->frameSeq = m_videoSeq++;
    if (layout.fixedEncodeType != 0) {
        // Set on each frame because UseLayout may have switched to a row with another codec.
        m_encodeType = layout.fixedEncodeType;
    } else if (m_encodeType == 0) {
        m_encodeType = NamedEncodeType(frameBytes, length);
        if (m_encodeType == 0) {
            const int probed = ProbeVideoCodec(frame->payload, static_cast<int>(frame->payloadLength));
            m_encodeType = probed == kProbeMpeg4 ? SP_ENC_MPEG4 : probed == kProbeH264 ? SP_ENC_H264_CONTAINER : 0;
        }
    }
    frame->encodeType = m_encodeType;
    CESParser* es = m_encodeType == SP_ENC_MPEG4 ? static_cast<CESParser*>(&m_mpeg4Parser)
        : m_encodeType == SP_ENC_H264_CONTAINER  ? static_cast<CESParser*>(&m_h264Parser)
                                                 : nullptr;
    const int payloadLength = static_cast<int>(frame->payloadLength);
    BeforeVideoInfo(code, frame);
    if (es != nullptr) {
        if (layout.frameTypeFromEs) {
            frame->frameSubType = es->GetFrameType(frame->payload, payloadLength);
        }
        es->ParseVideoInfo(frame->payload, payloadLength, frame);
    }
    // Fields the header gives win over what the ES parser found.
    ApplyVideoFields(frameBytes, length, code, frame);
    frame->deinterlace = 2;
    ApplyKeyFrameInfo(frame);
}

// A field that is absent or reaches past the frame leaves the record's value as it was.
void CVendorHeaderStream::ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t /*code*/, FrameRecord* frame)
{
    const VendorLayout& layout = *m_layout;
    auto fits = [length](VendorField field) { return field.Present() && field.offset + field.width <= length; };
    if (fits(layout.timeStamp)) {
        // A stored 7 with scale 10 gives 70.
        frame->timeStamp = ReadField(frameBytes, layout.timeStamp) * layout.timeStampScale;
    }
    if (fits(layout.frameRate)) {
        frame->frameRate = static_cast<int32_t>(ReadField(frameBytes, layout.frameRate));
    }
    if (fits(layout.width)) {
        frame->width = static_cast<int32_t>(ReadField(frameBytes, layout.width));
    }
    if (fits(layout.height)) {
        frame->height = static_cast<int32_t>(ReadField(frameBytes, layout.height));
    }
    if (fits(layout.calendarSeconds)) {
        Platform::LocalTime local;
        // If the conversion fails, the date and time in the record stay untouched.
        if (Platform::ToLocalTime(ReadField(frameBytes, layout.calendarSeconds), &local)) {
            frame->year = local.year;
            frame->month = local.month;
            frame->day = local.day;
            frame->hour = local.hour;
            frame->minute = local.minute;
            frame->second = local.second;
            frame->millisecond = 0;
        }
    }
}

// The values are constants of the row, not read from the frame. Audio has its own counter, so it
// leaves no gaps in the video numbers.
void CVendorHeaderStream::ApplyAudioFields(const uint8_t* /*frameBytes*/, int /*length*/, FrameRecord* frame)
{
    const VendorAudio& audio = m_layout->audio;
    frame->encodeType = audio.encodeType;
    frame->sampleRate = audio.sampleRate;
    frame->bitsPerSample = audio.bitsPerSample;
    frame->channels = audio.channels;
    if (audio.counted) {
        frame->frameSeq = m_audioSeq++;
    }
}

void CVendorHeaderStream::ApplyKeyFrameInfo(FrameRecord* frame) noexcept
{
    if (frame->frameSubType == SP_SUBTYPE_I) {
        if (m_layout->defaultKeyFrameRate && frame->frameRate < 1) {
            // Raised before the copy, so the frames that follow inherit 25 as well.
            frame->frameRate = 25;
        }
        // The copy also holds the data pointers of that frame, but only the six fields below are
        // ever read back.
        m_keyFrame = *frame;
        return;
    }
    frame->encodeType = m_keyFrame.encodeType;
    frame->deinterlace = m_keyFrame.deinterlace;
    frame->width = m_keyFrame.width;
    frame->height = m_keyFrame.height;
    frame->videoAttr = m_keyFrame.videoAttr;
    frame->frameRate = m_keyFrame.frameRate;
}

// The payload length is cut at 0: with an offset of 24, a stretch of 100 bytes gets 76 and one of
// 10 gets 0. The full length is returned, not the payload length.
int CVendorHeaderStream::SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame)
{
    const int length = CStreamParseBase::SetFrameLength(start, code, codeEnd, frame);
    const int offset = m_layout->resyncPayloadOffset;
    if (offset != 0) {
        frame->payloadLength = static_cast<uint32_t>(std::max(0, length - offset));
    }
    return length;
}

bool CVendorHeaderStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (!m_layout->searchAfterResync) {
        return true; // the step set with the status is passed over
    }
    if (CStreamParseBase::FindFrameEnd(data, start, frame)) {
        return true;
    }
    // Without this branch, damage with no start code behind it would not get an end when the
    // stream stops.
    if (AtEnd() && data->Size() > start) {
        // The damaged stretch runs to the end of the stream.
        frame->frameLength = static_cast<uint32_t>(data->Size() - start);
        return true;
    }
    return false;
}

int CVendorHeaderStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    // Null and 0 because a flush brings no new bytes; it works on what data still holds.
    return ParseToEnd(data, sink, nullptr, 0, false);
}

} // namespace Korzan::StreamParser
