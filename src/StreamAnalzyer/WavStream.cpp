/*
 * Cuts a WAV stream into audio frames, with container records for the bytes around the samples.
 * ParseData and Flush share Parse, which loops over two step functions: WalkChunk, a state machine
 * over head, chunks and samples, and ContinueSkip, which passes over long or unreadable stretches.
 * A step returns true to be called again and false when the loop must stop. Offsets count from the
 * start of the current buffer; m_recordFrom marks the first byte not yet in a record, and m_walkAt
 * carries the walk's absolute position to the next call. Flush belongs after the last ParseData,
 * as it takes the buffered bytes for the end.
 */
#include "WavStream.h"

#include "ContainerRecord.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kRiffId = FourCC("RIFF");
constexpr uint32_t kRf64Id = FourCC("RF64");
constexpr uint32_t kWaveForm = FourCC("WAVE");
constexpr uint32_t kFormatId = FourCC("fmt ");
constexpr uint32_t kDataId = FourCC("data");
constexpr int kChunkHeader = 8;
constexpr int kRiffHeader = 12;
constexpr uint32_t kSizeToEnd = 0xFFFFFFFFu;

bool IsIdCharacter(uint8_t c) noexcept
{
    // The space has to be accepted because short ids are padded with it, as in "fmt ".
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
}

bool IsPrintableId(const uint8_t* id) noexcept
{
    return IsIdCharacter(id[0]) && IsIdCharacter(id[1]) && IsIdCharacter(id[2]) && IsIdCharacter(id[3]);
}

} // namespace

int CWavStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    return Parse(data, sink, false);
}

int CWavStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Flush brings no new bytes, so the input is one of length 0 behind a non-null pointer; Parse
    // then works on what earlier calls left unconsumed.
    static const uint8_t kNothing[1] = { 0 };
    if (data->SetInput(kNothing, 0) != SP_OK) {
        return SP_ERR_NO_MEMORY;
    }
    const int result = Parse(data, sink, true);
    data->ConsumeAll();
    return result;
}

int CWavStream::Parse(CLogicData* data, IFrameCallBack* sink, bool atEnd)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    const int size = data->Size();
    // The previous call consumed everything up to its m_recordFrom, so the buffer now begins with
    // the first byte that is in no record.
    m_recordFrom = 0;
    int pos = 0;
    // Chunks can be walked but still wait for their record. After a 12-byte head and a 24-byte
    // format chunk the walk stands at 36 while the buffer still begins at 0, so it resumes at 36
    // and does not read them twice.
    if (m_walkAt > data->Base()) {
        pos = static_cast<int>(std::min<uint64_t>(m_walkAt - data->Base(), static_cast<uint64_t>(size)));
    }
    // A pending skip goes first, since the bytes at pos then lie inside a chunk and must not be
    // read as a chunk header.
    while (m_skipRemaining > 0 ? ContinueSkip(data, &pos, atEnd) : WalkChunk(data, &pos, atEnd)) { }
    // Chunks after the last record still need one. If pos stopped short of size, the rest is too
    // short for a header (12 bytes for the file head, 8 for a chunk), and the whole record is
    // marked unreadable.
    if (atEnd && m_recordFrom < size) {
        DeliverContainer(data, size, pos < size ? SP_STATUS_UNREADABLE : SP_STATUS_OK);
        pos = size;
    }
    m_walkAt = data->Base() + static_cast<uint64_t>(pos);
    if (m_recordFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(m_recordFrom);
}

bool CWavStream::WalkChunk(CLogicData* data, int* pos, bool atEnd)
{
    const int size = data->Size();
    const int p = *pos;
    if (m_phase == Phase::Head) {
        const uint8_t* head = data->PointerAt(p, kRiffHeader);
        if (head == nullptr) {
            return false;
        }
        m_phase = Phase::Chunks;
        // The size field of the file head is not used. Without a matching head pos stays put, and
        // the same bytes are tried as a chunk header.
        if ((LoadLE32(head) == kRiffId || LoadLE32(head) == kRf64Id) && LoadLE32(head + 8) == kWaveForm) {
            *pos = p + kRiffHeader;
        }
        return true;
    }
    if (m_phase == Phase::Samples) {
        const int available = size - p;
        uint64_t want = m_frameSize;
        if (!m_toEnd) {
            want = std::min<uint64_t>(want, m_samplesLeft);
        }
        // Reached once m_samplesLeft has run out; m_frameSize is never 0, because a block size of
        // 0 is not taken over from the format.
        if (want == 0) {
            // The samples are over; a pad byte may follow an odd chunk.
            m_phase = Phase::Chunks;
            if (m_padAfterSamples) {
                if (available < 1) {
                    return false;
                }
                m_padAfterSamples = false;
                *pos = p + 1;
            }
            return true;
        }
        if (static_cast<uint64_t>(available) < want) {
            if (!atEnd || available == 0) {
                return false;
            }
            // The file ends inside the samples: the last frame is short.
            want = static_cast<uint64_t>(available);
            // Makes the short frame the last one: the subtraction below brings m_samplesLeft to 0,
            // and the next pass leaves the Samples phase, also for samples that had no known size.
            m_samplesLeft = want;
            m_toEnd = false;
        }
        // Container bytes before the samples must go out first, because DeliverSamples moves
        // m_recordFrom past them. Between consecutive sample frames this stretch is empty.
        DeliverContainer(data, p, SP_STATUS_OK);
        DeliverSamples(data, p, static_cast<uint32_t>(want));
        if (!m_toEnd) {
            m_samplesLeft -= want;
        }
        *pos = p + static_cast<int>(want);
        return true;
    }
    const uint8_t* head = data->PointerAt(p, kChunkHeader);
    if (head == nullptr) {
        return false;
    }
    const uint32_t id = LoadLE32(head);
    const uint32_t chunkSize = LoadLE32(head + 4);
    if (!IsPrintableId(head)) {
        // No chunk: nothing after it can be read.
        DeliverContainer(data, p, SP_STATUS_OK);
        // Too large to run out, so the rest of the stream is skipped and no later bytes are tried
        // as a chunk.
        m_skipRemaining = UINT64_MAX;
        m_skipStatus = SP_STATUS_UNREADABLE;
        return true;
    }
    if (id == kDataId) {
        m_phase = Phase::Samples;
        // With a known size of 10000 and 4096-byte frames the samples go out as 4096, 4096 and
        // 1808 bytes; without one, full frames follow until Flush.
        m_toEnd = chunkSize == 0 || chunkSize == kSizeToEnd;
        m_samplesLeft = chunkSize;
        m_padAfterSamples = !m_toEnd && (chunkSize & 1) != 0;
        *pos = p + kChunkHeader;
        return true;
    }
    // Computed in 64 bits, as a chunk size near the 32-bit limit would wrap with the header added.
    // A chunk of 5 bytes takes 8 + 5 + 1 = 14.
    const uint64_t length = uint64_t { kChunkHeader } + chunkSize + (chunkSize & 1);
    if (id == kFormatId) {
        // The first 64 bytes are enough for the fields kept here, so a long format chunk need not
        // be buffered whole before it is read.
        const uint8_t* body = data->PointerAt(p + kChunkHeader, static_cast<int>(std::min<uint32_t>(chunkSize, 64)));
        if (body == nullptr) {
            if (!atEnd) {
                return false;
            }
        } else if (ReadWaveFormat(std::span<const uint8_t>(body, std::min<uint32_t>(chunkSize, 64)), &m_format)) {
            // ReadWaveFormat leaves extra pointing into the input buffer, whose bytes m_format
            // outlives.
            m_format.extra = {};
            m_hasFormat = true;
            m_frameSize = m_format.formatTag == kWaveFormatImaAdpcm && m_format.blockAlign != 0 ? m_format.blockAlign
                                                                                                : kFrameSize;
        }
    }
    const uint64_t end = static_cast<uint64_t>(p) + length;
    // A short chunk is stepped over only when it is complete; until then the walk waits at its
    // header. A longer one, or one cut off by the end of the stream, is left to ContinueSkip.
    if (length <= kMaxBufferedChunk) {
        if (end <= static_cast<uint64_t>(size)) {
            *pos = static_cast<int>(end);
            return true;
        }
        if (!atEnd) {
            return false;
        }
    }
    m_skipRemaining = length;
    m_skipStatus = SP_STATUS_OK;
    return true;
}

bool CWavStream::ContinueSkip(CLogicData* data, int* pos, bool atEnd)
{
    // Pieces of a fixed size from the chunk's start, so that the records
    // do not depend on how the input is split.
    const uint64_t piece = std::min<uint64_t>(m_skipRemaining, kMaxBufferedChunk);
    if (static_cast<uint64_t>(data->Size() - *pos) >= piece) {
        *pos += static_cast<int>(piece);
        m_skipRemaining -= piece;
        DeliverContainer(data, *pos, m_skipStatus);
        return true;
    }
    // The stream ends before the piece is full, so the last record takes what is there.
    if (atEnd) {
        *pos = data->Size();
        m_skipRemaining = 0;
        DeliverContainer(data, *pos, m_skipStatus);
    }
    return false;
}

void CWavStream::DeliverContainer(CLogicData* data, int end, int32_t status)
{
    FrameRecord frame;
    if (MakeContainerRecord(data, &m_recordFrom, end, SP_STREAM_WAV, status, SP_FRAME_UNKNOWN, &frame)) {
        m_sink->OnFrame(&frame);
    }
}

void CWavStream::DeliverSamples(CLogicData* data, int start, uint32_t length)
{
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.frameKind = SP_FRAME_AUDIO;
    frame.streamType = SP_STREAM_WAV;
    // Samples that come before any readable format are still delivered, with these fields left at
    // 0.
    if (m_hasFormat) {
        frame.encodeType = AudioEncodeTypeOfWaveFormat(m_format.formatTag);
        frame.channels = m_format.channels;
        frame.sampleRate = static_cast<int32_t>(m_format.samplesPerSecond);
        frame.bitsPerSample = m_format.bitsPerSample == 8 ? 8 : 16;
        frame.audioBitRate = m_format.averageBytesPerSecond * 8;
        if (m_format.averageBytesPerSecond != 0) {
            // Uses the bytes delivered before this frame, so the first frame is at 0; at 16000
            // bytes per second the second one is at 4096 * 1000 / 16000 = 256 ms.
            frame.timeStamp = static_cast<uint32_t>(m_samplesDone * 1000 / m_format.averageBytesPerSecond);
        }
    }
    frame.payload = data->PointerAt(start, static_cast<int>(length));
    frame.frameData = frame.payload;
    frame.payloadLength = length;
    frame.frameLength = length;
    frame.frameSeq = ++m_frameSeq;
    m_samplesDone += length;
    data->SetPositions(start, start);
    // Parse consumes up to m_recordFrom, so these bytes are dropped from the buffer after the walk
    // and belong to no later record.
    m_recordFrom = start + static_cast<int>(length);
    m_sink->OnFrame(&frame);
}

} // namespace Korzan::StreamParser
