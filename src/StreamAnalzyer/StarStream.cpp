/*
 * Cuts a stream of indexed frames into records and hands them to a sink. ParseData searches for
 * the magic, ParseIndexHeader turns the index behind it into a queue of entries, BuildFrame pairs
 * each entry with its bytes, and DeliverFrame sends the record out directly or through a codec's
 * relay method. The number of frames still due and the queue live in members, so a frame that is
 * not yet fully buffered ends the call and is taken up again by the next one. Relays that change
 * the bytes assemble them in one shared buffer and pass on copies.
 */
#include "StarStream.h"

#include "LogicData.h"
#include "RecutNalUnits.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kStarMagic = FourCCBE("FGGF");
constexpr int kCountOffset = 16;
constexpr int kTimeBaseWord = 2; // the header word at offset 8
// What ParseOneFrame is given as its buffer argument.
constexpr int kOneFrameBufferSize = 80;
constexpr int kMagicBytes = 4;

constexpr uint32_t kFourccX264 = FourCCBE("X264");
constexpr uint32_t kFourccH264 = FourCCBE("H264");
constexpr uint32_t kFourccSvm4 = FourCCBE("SVM4");
constexpr uint32_t kFourccM4s2 = FourCCBE("M4S2");
constexpr uint32_t kFourccHkh4 = FourCCBE("HKH4");
constexpr uint32_t kFourccKzm4 = FourCCBE("KZM4");
constexpr uint32_t kFourccKzh4 = FourCCBE("KZH4");
constexpr uint32_t kFourccSvh4 = FourCCBE("SVH4");
constexpr uint32_t kHikPsStart = 0x000001BA; // 00 00 01 BA
constexpr uint32_t kHikPrivateStart = 0x01000000; // 01 00 00 00

// Entry types outside these four go out as audio, and their fourcc is not looked at.
bool IsVideoEntry(uint16_t type) noexcept
{
    return type == 2 || type == 3 || type == 10 || type == 11;
}

bool IsKeyEntry(uint16_t type) noexcept
{
    return type == 3 || type == 11;
}

// Folds case so that "h264" in an index matches kFourccH264; digits and other bytes pass
// unchanged. The first byte ends up highest, as in the constants it is compared with.
uint32_t UpperFourcc(const uint8_t* p) noexcept
{
    uint8_t upper[4];
    for (int k = 0; k < 4; ++k) {
        upper[k] = (p[k] >= 'a' && p[k] <= 'z') ? static_cast<uint8_t>(p[k] - 'a' + 'A') : p[k];
    }
    return LoadBE32(upper);
}

} // namespace

CStarStream::CStarStream() noexcept = default;
CStarStream::~CStarStream() = default;

bool CStarStream::IsFrameStart(uint32_t code)
{
    return code == kStarMagic;
}

// Works in two modes. With no frames due it shifts bytes through a four-byte window to find the
// magic; with frames due it takes them back to back by their index sizes and does not search, so a
// magic inside a frame is not seen.
int CStarStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Kept in a member because the relay methods and OnFrame, which an inner parser calls back,
    // deliver to it as well.
    m_sink = sink;
    OnParseBegin();
    const int size = data->Size();
    int frameStart = 0;
    int last = 0;
    // No byte of a delivered frame is kept for the next call: it could be
    // taken for a header again.
    int frameEnd = 0;
    uint32_t window = 0xFFFFFFFFu;
    FrameRecord frame;
    for (int pos = 0; pos < size; ++pos) {
        if (m_framesLeft == 0) {
            window = (window << 8) | data->ByteAt(pos);
            if (window == kStarMagic) {
                frameStart = pos - 3;
                const IndexResult result = ParseIndexHeader(data, &frameStart);
                if (result == IndexResult::Wait) {
                    OnParseEnd();
                    // Consumes only what precedes the magic, so the next call finds the same
                    // header again at the start of the buffer.
                    return data->Consume(frameStart);
                }
                if (result == IndexResult::Damaged) {
                    std::memset(&frame, 0, sizeof(frame));
                    frame.streamType = SP_STREAM_STAR;
                    frame.status = SP_STATUS_UNREADABLE;
                    frame.frameData = data->PointerAt(frameStart, kMagicBytes);
                    frame.payload = frame.frameData;
                    frame.frameLength = kMagicBytes;
                    frame.payloadLength = kMagicBytes;
                    frameEnd = frameStart + kMagicBytes;
                    m_sink->OnFrame(&frame);
                }
                // Clearing the window keeps the magic's bytes from forming another match with
                // those that follow. None of its bytes is 0xFF, so a match needs four fresh bytes.
                window = 0xFFFFFFFFu;
            }
        }
        // Also entered at the first byte of a call when an earlier one left frames due; frameStart
        // is then 0, where that call's Consume left the waiting frame.
        while (m_framesLeft > 0) {
            std::memset(&frame, 0, sizeof(frame));
            if (!BuildFrame(data, frameStart, &frame)) {
                OnParseEnd();
                return data->Consume(frameStart);
            }
            data->SetPositions(frameStart, frameStart);
            frameStart += static_cast<int>(frame.frameLength);
            frameEnd = frameStart;
            // The loop's own increment then lands on the first byte after the frame.
            pos = frameStart - 1;
            window = 0xFFFFFFFFu;
            --m_framesLeft;
            DeliverFrame(&frame);
        }
        last = pos;
    }
    OnParseEnd();
    // A magic may be split between inputs, so the last four bytes scanned are kept, but none from
    // before frameEnd. With 100 bytes and no frame, bytes from 96 on stay; if a frame ended at 98,
    // only those from 98 on.
    int keepFrom = std::max(last - 3, frameEnd);
    if (keepFrom < 0) {
        keepFrom = 0;
    }
    if (keepFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(keepFrom);
}

// Changes neither the members nor *position until the whole index is buffered and its sizes are
// checked. The caller depends on this: after Wait the header is read again from the start, and
// after Damaged *position still points at the magic.
CStarStream::IndexResult CStarStream::ParseIndexHeader(CLogicData* data, int* position)
{
    const uint8_t* header = data->PointerAt(*position, kHeaderSize);
    if (header == nullptr) {
        return IndexResult::Wait;
    }
    // Read as signed, so a stored 0xFFFF is -1 and counts as damage.
    const int16_t count = static_cast<int16_t>(LoadLE16(header + kCountOffset));
    uint32_t words[4];
    for (int k = 0; k < 4; ++k) {
        words[k] = LoadLE32(header + 4 * k);
    }
    // A negative count gives no index at all: damage, not a wait for ever.
    if (count < 0) {
        return IndexResult::Damaged;
    }
    if (count == 0) {
        return IndexResult::Read;
    }
    const int indexLength = count * kEntrySize;
    const uint8_t* index = data->PointerAt(*position + kHeaderSize, indexLength);
    if (index == nullptr) {
        return IndexResult::Wait;
    }
    // A frame longer than any recorder writes would be waited for without
    // end: the header is damaged.
    for (int k = 0; k < count; ++k) {
        // The limit is 64 bits wide, so a size such as 0xFFFFFFFF compares as a large number, not
        // as -1. Sizes that pass also fit the int that BuildFrame casts them to.
        if (LoadLE32(index + k * kEntrySize) > kMaxFrameLength) {
            return IndexResult::Damaged;
        }
    }
    if (m_queueHead == m_queue.size()) {
        m_queue.clear();
        m_queueHead = 0;
    }
    int32_t videoCount = 0;
    uint32_t firstVideoTime = 0;
    uint32_t lastVideoTime = 0;
    for (int k = 0; k < count; ++k) {
        const uint8_t* e = index + k * kEntrySize;
        IndexEntry entry;
        entry.size = LoadLE32(e);
        entry.time = LoadLE32(e + 4);
        entry.fourcc = UpperFourcc(e + 8);
        entry.width = LoadLE16(e + 14);
        entry.height = LoadLE16(e + 16);
        entry.type = LoadLE16(e + 18);
        if (IsVideoEntry(entry.type)) {
            ++videoCount;
            lastVideoTime = entry.time;
            if (firstVideoTime == 0) {
                firstVideoTime = entry.time;
            }
        }
        // Entries of size 0 are not queued but still count in m_framesLeft. Sizes 100, 0, 50 give
        // two frames, then one record without data once the queue has run out.
        if (entry.size != 0) {
            try {
                m_queue.push_back(entry);
            } catch (...) {
                return IndexResult::Damaged;
            }
        }
    }
    // Intervals between video frames per 1000 time units: three frames at 40, 80 and 120 give
    // (3000 - 1000) / 80 = 25. With a single video frame there is no interval, and the earlier
    // estimate stays.
    if (lastVideoTime > firstVideoTime) {
        m_rateEstimate =
            static_cast<int32_t>((static_cast<int64_t>(videoCount) * 1000 - 1000) / (lastVideoTime - firstVideoTime));
    }
    std::memcpy(m_headerWords, words, sizeof(words));
    m_framesLeft = count;
    *position += kHeaderSize + indexLength;
    return IndexResult::Read;
}

// Expects a zeroed record, as it sets only the fields it knows. It returns false before the queue
// head or the sequence number moves, so the same entry can be tried again with more data.
bool CStarStream::BuildFrame(CLogicData* data, int offset, FrameRecord* frame)
{
    if (m_queueHead == m_queue.size()) {
        // An entry without a frame: a record without data.
        frame->streamType = SP_STREAM_STAR;
        frame->status = SP_STATUS_UNREADABLE;
        return true;
    }
    const IndexEntry& entry = m_queue[m_queueHead];
    frame->streamType = SP_STREAM_STAR;
    const uint8_t* bytes = data->PointerAt(offset, static_cast<int>(entry.size));
    if (bytes == nullptr) {
        return false;
    }
    frame->frameData = bytes;
    frame->payload = bytes;
    frame->frameLength = entry.size;
    frame->payloadLength = entry.size;
    if (IsVideoEntry(entry.type)) {
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = IsKeyEntry(entry.type) ? SP_SUBTYPE_I : SP_SUBTYPE_P;
        frame->width = entry.width;
        frame->height = entry.height;
        frame->frameRate = m_rateEstimate;
        // Entry times are relative to the header's base: 5000 in the header and 40 in the entry
        // give 5040.
        frame->timeStamp = m_headerWords[kTimeBaseWord] + entry.time;
        frame->frameSeq = m_videoSeq++;
        frame->deinterlace = 2;
        switch (entry.fourcc) {
        case kFourccX264:
        case kFourccH264:
            frame->encodeType = SP_ENC_H264;
            break;
        case kFourccSvm4:
        case kFourccM4s2:
            frame->encodeType = SP_ENC_MPEG4;
            break;
        case kFourccHkh4: {
            // Only a frame of at least 4 bytes can tell which Hik stream it
            // is.
            const uint32_t begin = entry.size >= 4 ? LoadBE32(bytes) : 0;
            // The stream type chosen here selects the relay in DeliverFrame; 0 matches none, so
            // such a frame goes out as it is.
            frame->streamType = begin == kHikPsStart ? SP_STREAM_HIK_PS
                : begin == kHikPrivateStart          ? SP_STREAM_HIK_PRIVATE
                                                     : 0;
            break;
        }
        case kFourccKzm4:
        case kFourccKzh4:
            frame->streamType = SP_STREAM_KZAV;
            break;
        case kFourccSvh4:
            // Remains in the record only if the re-cut fails; RelayRecutFrame replaces it with
            // SP_ENC_H264 on success.
            frame->encodeType = 131;
            frame->streamType = SP_STREAM_LIYUAN;
            break;
        default:
            break;
        }
    } else {
        frame->frameKind = SP_FRAME_AUDIO;
    }
    ++m_queueHead;
    return true;
}

void CStarStream::DeliverFrame(FrameRecord* frame)
{
    if (m_sink == nullptr) {
        return;
    }
    // Taken before any relay rewrites the record, because OnFrame needs the original frame bytes
    // and stream type.
    m_kept = *frame;
    switch (frame->streamType) {
    case SP_STREAM_HIK_PS:
    case SP_STREAM_HIK_PRIVATE:
        RelayHikFrame(frame);
        // RelayHikFrame calls the sink itself on each of its paths; going on to the call below
        // would deliver the frame twice.
        return;
    case SP_STREAM_KZAV:
        RelayKzavFrame(frame);
        break;
    case SP_STREAM_LIYUAN:
        RelayRecutFrame(frame);
        break;
    default:
        break;
    }
    m_sink->OnFrame(frame);
}

void CStarStream::RelayHikFrame(FrameRecord* frame)
{
    if (frame->streamType == SP_STREAM_HIK_PS) {
        if (m_hikPs == nullptr) {
            m_hikPs.reset(new (std::nothrow) CHikPsStream);
        }
        // Counts per frame: OnFrame raises it for each frame passed on, and zero after parsing
        // means that nothing went out for this one.
        m_hikFramesRelayed = 0;
        if (m_hikPs != nullptr) {
            m_hikPs->ParseFrameRecord(frame, this);
        }
        if (m_hikFramesRelayed > 0) {
            return; // its frames have gone out through OnFrame
        }
    } else {
        if (m_hikPrivate == nullptr) {
            m_hikPrivate.reset(new (std::nothrow) CHikPrivateStream);
        }
        static const uint8_t kRecordBlock[kOneFrameBufferSize] = {};
        if (m_hikPrivate != nullptr && m_hikPrivate->ParseFrameRecord(kRecordBlock, frame) == SP_OK) {
            m_sink->OnFrame(frame);
            return;
        }
    }
    // Not read: the raw bytes must not be decoded as a good frame.
    frame->status = SP_STATUS_UNREADABLE;
    m_sink->OnFrame(frame);
}

// Edits the record in place and leaves delivery to DeliverFrame, whether or not the frame could be
// read.
void CStarStream::RelayKzavFrame(FrameRecord* frame)
{
    if (m_kzav == nullptr) {
        m_kzav.reset(new (std::nothrow) CKZAVStream);
    }
    static const uint8_t kOneFrameBuffer[kOneFrameBufferSize] = {};
    // A frame the KZAV parser cannot read (or no parser to read it) is not
    // a good frame: its raw bytes must not be decoded.
    if (m_kzav == nullptr || m_kzav->ParseOneFrame(kOneFrameBuffer, frame) != SP_OK) {
        frame->status = SP_STATUS_UNREADABLE;
        return;
    }
    ApplyStarKeyFrame(frame);
}

// Builds the original frame followed by its re-cut units. A 1000-byte frame with 1010 re-cut bytes
// gives a 2010-byte copy, with the payload at offset 1000 and frameLength still 1000. The record's
// pointers change only once the copy exists, so on failure they still refer to the input.
void CStarStream::RelayRecutFrame(FrameRecord* frame)
{
    m_build.Clear();
    uint8_t* copy = nullptr;
    if (m_build.Append(frame->frameData, frame->frameLength, false) == SP_OK &&
        RecutNalUnits(frame->frameData, static_cast<int>(frame->frameLength), &m_build) == 0) {
        copy = m_frameCopies.Acquire(m_build.Length());
    }
    if (copy == nullptr) {
        frame->status = SP_STATUS_UNREADABLE;
        return;
    }
    // m_build is cleared for the next frame, while the sink may hold this one until the next
    // ParseData, hence the copy.
    std::memcpy(copy, m_build.Data(), m_build.Length());
    frame->frameData = copy;
    frame->payload = copy + frame->frameLength;
    frame->payloadLength = m_build.Length() - frame->frameLength;
    frame->streamType = SP_STREAM_LIYUAN;
    frame->encodeType = SP_ENC_H264;
}

// Key frames are remembered, and the other video frames take codec, rate, size and attributes from
// the latest one. Read only such plain values from m_keyFrame: its data pointers belong to a frame
// that may be gone.
void CStarStream::ApplyStarKeyFrame(FrameRecord* frame) noexcept
{
    if (frame->frameKind != SP_FRAME_VIDEO) {
        return; // an audio frame keeps its own codec
    }
    if (frame->frameSubType == SP_SUBTYPE_I) {
        m_keyFrame = *frame;
        return;
    }
    frame->encodeType = m_keyFrame.encodeType;
    frame->frameRate = m_keyFrame.frameRate;
    frame->width = m_keyFrame.width;
    frame->height = m_keyFrame.height;
    frame->deinterlace = m_keyFrame.deinterlace;
    frame->videoAttr = m_keyFrame.videoAttr;
}

// Called by the program stream parser while RelayHikFrame waits for it, possibly several times for
// one kept frame; each call makes its own copy. A kept frame of 500 bytes and a payload of 420
// give 920 bytes, with the payload at offset 500.
int CStarStream::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr || m_sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_build.Clear();
    uint8_t* copy = nullptr;
    if (m_build.Append(m_kept.frameData, m_kept.frameLength, false) == SP_OK &&
        (frame->payloadLength == 0 || m_build.Append(frame->payload, frame->payloadLength, false) == SP_OK)) {
        copy = m_frameCopies.Acquire(m_build.Length());
    }
    if (copy == nullptr) {
        // Not counted in m_hikFramesRelayed, so if no other frame gets through, RelayHikFrame
        // sends the kept one out as unreadable.
        return SP_OK; // the relayed frame is lost, not passed on damaged
    }
    std::memcpy(copy, m_build.Data(), m_build.Length());
    ++m_hikFramesRelayed;
    // Changes go into a local record, so the inner parser's own stays as it was.
    FrameRecord relayed = *frame;
    relayed.frameData = copy;
    relayed.payload = copy + m_kept.frameLength;
    relayed.frameLength = m_kept.frameLength;
    relayed.streamType = m_kept.streamType;
    return m_sink->OnFrame(&relayed);
}

} // namespace Korzan::StreamParser
