#include "VOBStream.h"

#include "AudioHeaders.h"
#include "PESParser.h"
#include "PesHeader.h"

#include "common/ByteOrder.h"

#include <algorithm>
#include <span>

namespace Korzan::StreamParser {

namespace {

constexpr int kPackHeaderSize = 14; // without stuffing
// A pack header is looked at once this many bytes follow its start.
constexpr int kPackLookAhead = 100;
constexpr uint32_t kVideoStreamCode = 0x000001E0;
constexpr uint32_t kAudioStreamCode = 0x000001C0;
// Pictures go on from the last time stamp at this rate when neither they
// nor the pictures before say theirs.
constexpr int32_t kDefaultFrameRate = 25;
// What the pack's audio is said to be when its bytes tell nothing.
constexpr int32_t kDefaultAudioRate = 16000;
constexpr int32_t kDefaultAudioBits = 16;

// The time stamp of a record: the low 32 bits of the PTS taken as a signed
// number, in milliseconds (rounded toward zero).
uint32_t StampOf(uint64_t pts) noexcept
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(pts)) / 90);
}

// The rate and channels of the first MPEG audio frame header in the bytes.
bool FindMpegAudioHeader(const uint8_t* data, uint32_t length, AudioFrameInfo* info) noexcept
{
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == 0xFF && (data[i + 1] & 0xE0) == 0xE0 &&
            ReadMpegAudioHeader(std::span<const uint8_t>(data + i, length - i), info)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool CVOBStream::IsFrameStart(uint32_t code)
{
    return code == kPackHeaderCode;
}

// The pack ends at the next pack header (or the program end code); the
// packets inside are stepped over by their lengths, so that their payloads
// are not searched.
bool CVOBStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    if (size - start < kPackLookAhead && !AtEnd()) {
        m_searchOffset = 0;
        return false;
    }
    int pos = start + kPackHeaderSize;
    if (pos <= size) {
        pos += data->ByteAt(start + kPackHeaderSize - 1) & 7;
    }
    if (m_searchOffset > 0 && start == 0) {
        pos = start + m_searchOffset; // the same pack as on the last block
    }
    m_searchOffset = 0;
    uint32_t window = 0xFFFFFFFFu;
    int windowFrom = pos; // the first byte the window holds
    int end = -1;
    while (pos < size) {
        if (pos - start > kMaxPackSearch) {
            end = pos;
            break;
        }
        window = (window << 8) | data->ByteAt(pos);
        ++pos;
        if ((window >> 8) != 0x000001u || window < kProgramEndCode) {
            continue;
        }
        const int codeStart = pos - 4;
        if (window == kPackHeaderCode || window == kProgramEndCode) {
            end = codeStart;
            break;
        }
        if (codeStart + 6 > size) {
            pos = codeStart; // the length field is in the next block
            window = 0xFFFFFFFFu;
            windowFrom = pos;
            break;
        }
        pos = codeStart + 6 + ((data->ByteAt(codeStart + 4) << 8) | data->ByteAt(codeStart + 5));
        window = 0xFFFFFFFFu;
        windowFrom = pos;
    }
    if (end < 0) {
        if (!AtEnd()) {
            // Resume a few bytes early: a code split across the blocks is
            // then seen whole (but no byte before the window's start).
            m_searchOffset = std::max(pos - 3, windowFrom) - start;
            return false;
        }
        end = std::min(pos, size); // the last pack ends with the data
    }
    m_packPos = data->Base() + static_cast<uint64_t>(start);
    frame->streamType = SP_STREAM_VOB;
    frame->frameLength = static_cast<uint32_t>(end - start);
    const uint8_t* bytes = data->PointerAt(start, end - start);
    if (bytes == nullptr) {
        m_memoryFailed = true;
    }
    frame->frameData = frame->payload = bytes;
    frame->payloadLength = frame->frameLength;
    // Not a pack of this format: a damaged record of the length measured;
    // the packets in it are still read, as damaged.
    if (end - start != kPackSize || bytes == nullptr) {
        frame->status = SP_STATUS_UNREADABLE;
    }
    return true;
}

// A damaged pack's length is already measured.
bool CVOBStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (frame->frameLength > 0 && static_cast<int64_t>(start) + frame->frameLength <= data->Size()) {
        return true;
    }
    return CStreamParseBase::FindFrameEnd(data, start, frame);
}

void CVOBStream::DeliverFrame(FrameRecord* frame)
{
    m_packDamaged = frame->status != SP_STATUS_OK;
    if (m_packDamaged) {
        FrameRecord damaged {};
        damaged.streamType = SP_STREAM_VOB;
        damaged.status = SP_STATUS_UNREADABLE;
        Queue(damaged, m_packPos, -1);
        // The pack may have carried video: the picture it cuts is damaged.
        if (m_videoBytes > 0) {
            try {
                m_segments.push_back({ m_videoBytes, m_packPos, m_packPos, 0, false, true });
            } catch (...) {
                m_memoryFailed = true;
            }
        }
    }
    if (frame->frameData != nullptr && frame->frameLength >= static_cast<uint32_t>(kPackHeaderSize)) {
        ParseVOBPack(frame->frameData, frame->frameLength, m_packPos);
    }
    m_packDamaged = false;
    Release(false);
}

void CVOBStream::OnParseBegin()
{
    if (m_flushing) {
        return; // the records handed out before may still be queued by the caller
    }
    m_buffers.Recycle();
}

int CVOBStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    m_memoryFailed = false;
    const int result = CStreamParseBase::ParseData(data, sink);
    return m_memoryFailed ? SP_ERR_NO_MEMORY : result;
}

int CVOBStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const uint64_t streamEnd = data->Base() + static_cast<uint64_t>(data->Size());
    m_flushing = true;
    m_memoryFailed = false;
    const int parsed = ParseToEnd(data, sink, nullptr, 0, true);
    m_sink = sink;
    // The picture the MPEG-2 parser still holds: its own data, not ours.
    if (m_videoDataReady) {
        m_mpeg2.Flush(&m_videoData, this);
    }
    Release(true);
    if (m_haveHeld) {
        m_held.record.frameLength = streamEnd > m_held.start ? static_cast<uint32_t>(streamEnd - m_held.start) : 0;
        Hand(m_held);
        m_haveHeld = false;
    }
    m_flushing = false;
    return m_memoryFailed || parsed == SP_ERR_NO_MEMORY ? SP_ERR_NO_MEMORY : SP_OK;
}

void CVOBStream::Reset() noexcept
{
    m_buffers.Recycle();
    m_videoData.Reset();
    m_videoDataReady = false;
}

// ---------------------------------------------------------------------------
// Packets

void CVOBStream::ParseVOBPack(const uint8_t* pack, uint32_t length, uint64_t packPos) noexcept
{
    uint32_t i = kPackHeaderSize + (pack[kPackHeaderSize - 1] & 7);
    // A damaged pack's record stands for its header.
    bool firstRecord = !m_packDamaged;
    uint32_t window = 0xFFFFFFFFu;
    while (i < length) {
        window = (window << 8) | pack[i];
        if ((window >> 8) != 0x000001u || window < kSystemHeaderCode) {
            ++i;
            continue;
        }
        const uint32_t start = i - 3;
        const uint32_t rest = length - start;
        const uint8_t* pes = pack + start;
        // The first record of a pack stands for the pack's header as well.
        const uint64_t at = firstRecord ? packPos : packPos + start;
        uint32_t step = 4;
        if (window == kVideoStreamCode) {
            step = HandleVideo(pes, rest, at, packPos + start);
            firstRecord = false;
        } else if (window == kAudioStreamCode || window == kPrivateStream1Code) {
            step = HandleAudioOrData(pes, rest, at, window == kAudioStreamCode);
            firstRecord = false;
        } else {
            // System header, padding, navigation packets, other streams.
            step = static_cast<uint32_t>(CPESParser::GetPESLength(pes, static_cast<int>(rest)));
        }
        i = start + std::max<uint32_t>(step, 4);
        window = 0xFFFFFFFFu;
    }
}

uint32_t CVOBStream::HandleVideo(const uint8_t* pes, uint32_t length, uint64_t recordPos, uint64_t pesPos) noexcept
{
    PESPayloadInfo info;
    const uint32_t step = CPESParser::GetPayloadWithParse(pes, length, &info);
    PesHeaderInfo header;
    const bool haveHeader = ReadPesHeader(std::span<const uint8_t>(pes, length), &header);
    if (haveHeader && header.hasPts) {
        m_lastPts = static_cast<uint32_t>(header.pts);
    }
    VideoSegment segment {};
    segment.videoPos = m_videoBytes;
    segment.packPos = recordPos;
    segment.payloadPos = info.data != nullptr ? pesPos + static_cast<uint64_t>(info.data - pes) : pesPos;
    segment.hasPts = haveHeader && header.hasPts;
    segment.pts = header.pts;
    // A packet cut short, or one whose payload cannot be found: bytes of a
    // picture are lost here.
    segment.damaged = info.data == nullptr || info.truncated != 0 || m_packDamaged;
    try {
        m_segments.push_back(segment);
    } catch (...) {
        m_memoryFailed = true;
        return step;
    }
    if (info.data == nullptr || info.length == 0) {
        return step;
    }
    if (!m_videoDataReady) {
        if (m_videoData.Init(0) != SP_OK) {
            m_memoryFailed = true;
            return step;
        }
        m_videoDataReady = true;
    }
    if (m_videoData.SetInput(info.data, static_cast<int>(info.length)) != SP_OK) {
        m_memoryFailed = true;
        return step;
    }
    m_videoBytes += info.length;
    // Segments wholly before the bytes the MPEG-2 parser still holds are
    // of no more use.
    const uint64_t kept = m_videoData.Base();
    size_t drop = 0;
    while (drop + 1 < m_segments.size() && m_segments[drop + 1].videoPos <= kept) {
        ++drop;
    }
    m_segments.erase(m_segments.begin(), m_segments.begin() + static_cast<std::ptrdiff_t>(drop));
    if (m_mpeg2.ParseData(&m_videoData, this) == SP_ERR_NO_MEMORY) {
        m_memoryFailed = true;
    }
    return step;
}

uint32_t CVOBStream::HandleAudioOrData(const uint8_t* pes, uint32_t length, uint64_t recordPos, bool audio) noexcept
{
    PESPayloadInfo info;
    const uint32_t step = CPESParser::GetPayloadWithParse(pes, length, &info);
    PesHeaderInfo header;
    FrameRecord frame {};
    frame.streamType = SP_STREAM_VOB;
    if (ReadPesHeader(std::span<const uint8_t>(pes, length), &header) && header.hasPts) {
        frame.timeStamp = StampOf(header.pts);
    }
    if (audio) {
        frame.frameKind = SP_FRAME_AUDIO;
        frame.encodeType = SP_ENC_AUDIO_MPEG;
        frame.channels = 1;
        frame.sampleRate = kDefaultAudioRate;
        frame.bitsPerSample = kDefaultAudioBits;
        frame.frameSeq = m_audioFrameSeq++;
    } else {
        frame.frameKind = SP_FRAME_DATA;
        frame.frameSeq = m_privateFrameSeq++;
    }
    int buffer = -1;
    if (info.data == nullptr || info.length == 0 || info.truncated != 0) {
        frame.status = SP_STATUS_UNREADABLE;
    } else {
        if (m_packDamaged) {
            frame.status = SP_STATUS_UNREADABLE;
        }
        AudioFrameInfo audioInfo;
        if (audio && FindMpegAudioHeader(info.data, info.length, &audioInfo)) {
            frame.sampleRate = audioInfo.sampleRate;
            frame.channels = audioInfo.channels;
            frame.audioBitRate = static_cast<uint32_t>(audioInfo.bitRate);
        }
        buffer = CopyToBuffer(info.data, info.length);
        if (buffer < 0) {
            return step;
        }
    }
    Queue(frame, recordPos, buffer);
    return step;
}

size_t CVOBStream::SegmentOf(uint64_t videoPos) const noexcept
{
    // The last segment that begins at or before the position.
    auto after = std::upper_bound(m_segments.begin(), m_segments.end(), videoPos,
        [](uint64_t pos, const VideoSegment& segment) { return pos < segment.videoPos; });
    return after == m_segments.begin() ? 0 : static_cast<size_t>(after - m_segments.begin()) - 1;
}

int CVOBStream::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (frame->streamType == SP_STREAM_RAW_MPEG2) {
        DeliverPicture(frame);
    }
    return SP_OK;
}

void CVOBStream::DeliverPicture(FrameRecord* frame) noexcept
{
    if (frame->payload == nullptr || frame->payloadLength == 0) {
        return;
    }
    uint64_t begin = 0;
    m_videoData.GetPositions(nullptr, &begin);
    const uint64_t end = begin + frame->payloadLength;
    FrameRecord record = *frame;
    record.streamType = SP_STREAM_VOB;
    record.deinterlace = 2;
    record.frameData = nullptr;
    uint64_t start = 0;
    bool stamped = false;
    if (!m_segments.empty()) {
        const size_t first = SegmentOf(begin);
        VideoSegment& segment = m_segments[first];
        // The picture begins where its first byte lies in the file: at its
        // packet (or pack) when it begins the packet's payload.
        start = begin == segment.videoPos ? segment.packPos : segment.payloadPos + (begin - segment.videoPos);
        if (segment.hasPts) {
            m_lastVideoPts = segment.pts;
            segment.hasPts = false; // the PTS belongs to the first picture that begins in the packet
            stamped = true;
        }
        for (size_t k = first; k < m_segments.size() && m_segments[k].videoPos < end; ++k) {
            if (m_segments[k].damaged) {
                record.status = SP_STATUS_UNREADABLE;
            }
        }
    }
    if (!stamped && m_haveVideoStamp) {
        const int32_t rate = record.frameRate > 0 ? record.frameRate : kDefaultFrameRate;
        m_lastVideoPts += static_cast<uint64_t>(90000 / rate);
    }
    m_haveVideoStamp = m_haveVideoStamp || stamped;
    record.timeStamp = m_haveVideoStamp ? StampOf(m_lastVideoPts) : 0;
    const int buffer = CopyToBuffer(frame->payload, frame->payloadLength);
    if (buffer < 0) {
        return;
    }
    Queue(record, start, buffer);
}

// ---------------------------------------------------------------------------
// Output in file order

int CVOBStream::CopyToBuffer(const uint8_t* data, uint32_t length) noexcept
{
    const int index = m_buffers.Copy(data, length);
    m_memoryFailed = m_memoryFailed || index < 0;
    return index;
}

void CVOBStream::Queue(const FrameRecord& record, uint64_t start, int buffer) noexcept
{
    Pending pending { record, start, buffer };
    pending.record.frameData = nullptr;
    if (buffer >= 0) {
        const std::vector<uint8_t>& bytes = m_buffers[buffer];
        pending.record.payload = bytes.data();
        pending.record.payloadLength = static_cast<uint32_t>(bytes.size());
    } else {
        pending.record.payload = nullptr;
        pending.record.payloadLength = 0;
    }
    try {
        auto at = m_queue.end();
        while (at != m_queue.begin() && (at - 1)->start > start) {
            --at;
        }
        m_queue.insert(at, pending);
    } catch (...) {
        m_memoryFailed = true;
        if (buffer >= 0) {
            m_buffers.Free(buffer);
        }
    }
}

void CVOBStream::Release(bool all) noexcept
{
    // The picture the MPEG-2 parser still collects begins no earlier than
    // the first byte it holds: records from there on wait for it.
    uint64_t horizon = UINT64_MAX;
    if (!all && m_videoDataReady && !m_segments.empty()) {
        const uint64_t kept = m_videoData.Base();
        const VideoSegment& segment = m_segments[SegmentOf(kept)];
        horizon = kept <= segment.videoPos ? segment.packPos : segment.payloadPos + (kept - segment.videoPos);
    }
    size_t released = 0;
    while (released < m_queue.size() && m_queue[released].start < horizon) {
        Pending pending = m_queue[released];
        ++released;
        if (m_firstRecord) {
            pending.start = 0; // the first record stands for everything before it
            m_firstRecord = false;
        }
        if (m_haveHeld) {
            m_held.record.frameLength =
                pending.start > m_held.start ? static_cast<uint32_t>(pending.start - m_held.start) : 0;
            Hand(m_held);
        }
        m_held = pending;
        m_haveHeld = true;
    }
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(released));
}

void CVOBStream::Hand(Pending& pending) noexcept
{
    if (m_sink != nullptr) {
        m_sink->OnFrame(&pending.record);
    }
    if (pending.buffer >= 0 && !m_buffers.Hand(pending.buffer)) {
        m_memoryFailed = true;
    }
}

} // namespace Korzan::StreamParser
