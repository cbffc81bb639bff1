/*
 * Cuts a buffered AVI file into records: video and audio frames, and container records for the
 * bytes between them. ParseData walks the buffer one step at a time through WalkChunk, which
 * enters lists, reads stream formats and rates from the header list, and passes frame chunks on to
 * be built and delivered. m_recordFrom marks the first byte not yet delivered, so container bytes
 * must go out before the frame behind them. A chunk's size is checked against what follows it;
 * when it does not hold, Resync searches for the next chunk. Positions kept between calls are
 * absolute offsets, because the buffer is consumed in between.
 */
#include "AVIStream.h"

#include "ESParse/H264ESParser.h"
#include "ESParse/H265ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "ESParse/ProbeVideoCodec.h"
#include "StreamAnalzyer/AdtsHeader.h"
#include "StreamAnalzyer/ContainerRecord.h"
#include "StreamAnalzyer/LogPrint.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

// Ids are compared as LoadLE32 reads them from the file, with the first character in the low byte.
constexpr uint32_t kRiffId = FourCC("RIFF");
constexpr uint32_t kListId = FourCC("LIST");
constexpr uint32_t kAviForm = FourCC("AVI ");
constexpr uint32_t kAviExtendedForm = FourCC("AVIX"); // the RIFFs after the first in OpenDML files
constexpr uint32_t kHeaderListType = FourCC("hdrl");
constexpr uint32_t kMovieListType = FourCC("movi");
constexpr uint32_t kRecordListType = FourCC("rec ");
constexpr uint32_t kStreamListType = FourCC("strl");
constexpr uint32_t kMainHeaderId = FourCC("avih");
constexpr uint32_t kStreamHeaderId = FourCC("strh");
constexpr uint32_t kStreamFormatId = FourCC("strf");
constexpr uint32_t kSuperIndexId = FourCC("indx");
constexpr uint32_t kLegacyIndexId = FourCC("idx1");
constexpr uint32_t kJunkId = FourCC("JUNK");
constexpr uint32_t kVideoStreamType = FourCC("vids");
constexpr uint32_t kAudioStreamType = FourCC("auds");

// The two-letter endings of frame chunk ids, after the stream number.
constexpr uint16_t kUncompressedVideo = 'd' | 'b' << 8; // "db"
// The shift binds tighter than the or, so this is 0x6364, with 'd' in the low byte, just as the
// upper half of a loaded id holds it.
constexpr uint16_t kCompressedVideo = 'd' | 'c' << 8; // "dc"
constexpr uint16_t kAudioData = 'w' | 'b' << 8; // "wb"
constexpr uint16_t kTextData = 't' | 'x' << 8; // "tx", subtitles
constexpr uint16_t kIndexPrefix = 'i' | 'x' << 8; // "ix##", an OpenDML standard index
constexpr uint16_t kIndexSuffix = 'i' | 'x' << 8; // "##ix", the same as some writers name it

// Offsets in the stream header.
constexpr size_t kStrhType = 0;
constexpr size_t kStrhScale = 20;
constexpr size_t kStrhRate = 24;
constexpr size_t kStrhSampleSize = 44;
// Offsets in the bitmap information header.
constexpr size_t kBmpWidth = 4;
constexpr size_t kBmpHeight = 8;
constexpr size_t kBmpCompression = 16;

// Used when the stream header lacks a scale or a rate, for the reported rate and for the time
// stamps: frame 50 is then at 2000 ms.
constexpr int32_t kDefaultFrameRate = 25;

bool IsDigit(uint8_t c) noexcept
{
    return c >= '0' && c <= '9';
}

// A character of a chunk id: letters, digits, space and underscore.
bool IsIdCharacter(uint8_t c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == ' ' || c == '_';
}

// Separates an unknown but plausible chunk id from stray bytes. WalkChunk tries to pass over a
// chunk with such an id, and starts a search at an id that fails this test.
bool IsPrintableId(uint32_t code) noexcept
{
    for (int k = 0; k < 4; ++k) {
        if (!IsIdCharacter(static_cast<uint8_t>(code >> (8 * k)))) {
            return false;
        }
    }
    return true;
}

// The stream number of "##xx", or -1.
int StreamNumberOf(uint32_t code) noexcept
{
    // The first character is the low byte: "01wb" gives tens '0' and units '1', so stream 1.
    const uint8_t tens = static_cast<uint8_t>(code);
    const uint8_t units = static_cast<uint8_t>(code >> 8);
    return IsDigit(tens) && IsDigit(units) ? (tens - '0') * 10 + (units - '0') : -1;
}

// Matches both spellings: in "ix00" the lower half is the fixed text and the upper half the
// digits, in "00ix" the other way round.
bool IsIndexChunk(uint32_t code) noexcept
{
    const uint16_t low = static_cast<uint16_t>(code);
    const uint16_t high = static_cast<uint16_t>(code >> 16);
    return (low == kIndexPrefix && IsDigit(static_cast<uint8_t>(code >> 16)) &&
               IsDigit(static_cast<uint8_t>(code >> 24))) ||
        (high == kIndexSuffix && StreamNumberOf(code) >= 0);
}

struct CodecRow {
    uint32_t fourcc; // upper case
    int32_t encodeType;
};

// Keys must be upper case, because VideoEncodeTypeOf folds the file's code before it compares:
// "xvid" finds the "XVID" row. A code without a row leaves the type unknown, and BuildVideo then
// probes the frame data.
constexpr CodecRow kVideoCodecs[] = {
    { FourCC("XVID"), SP_ENC_MPEG4 },
    { FourCC("DIVX"), SP_ENC_MPEG4 },
    { FourCC("FMP4"), SP_ENC_MPEG4 },
    { FourCC("M4S2"), SP_ENC_MPEG4 },
    { FourCC("N264"), SP_ENC_MPEG4 },
    { FourCC("H264"), SP_ENC_H264_CONTAINER },
    { FourCC("X264"), SP_ENC_H264_CONTAINER },
    { FourCC("AVC1"), SP_ENC_H264_CONTAINER },
    { FourCC("MJPG"), SP_ENC_MJPEG },
    { FourCC("JPEG"), SP_ENC_MJPEG },
    { FourCC("MJP2"), SP_ENC_JPEG2000 },
    { FourCC("MP43"), SP_ENC_MP43 },
    { FourCC("DIV3"), SP_ENC_MP43 },
    { FourCC("MP42"), SP_ENC_MP42 },
    { FourCC("WMV1"), SP_ENC_WMV1 },
    { FourCC("WMV2"), SP_ENC_WMV2 },
    { FourCC("HEV1"), SP_ENC_H265 },
    { FourCC("HVC1"), SP_ENC_H265 },
    { FourCC("H265"), SP_ENC_H265 },
    { FourCC("HEVC"), SP_ENC_H265 },
};

uint32_t UpperCaseFourCC(uint32_t code) noexcept
{
    uint32_t upper = 0;
    for (int k = 0; k < 4; ++k) {
        uint8_t c = static_cast<uint8_t>(code >> (8 * k));
        if (c >= 'a' && c <= 'z') {
            c = static_cast<uint8_t>(c - 'a' + 'A');
        }
        upper |= uint32_t { c } << (8 * k);
    }
    return upper;
}

int32_t VideoEncodeTypeOf(uint32_t compression) noexcept
{
    const uint32_t upper = UpperCaseFourCC(compression);
    for (const CodecRow& row : kVideoCodecs) {
        if (row.fourcc == upper) {
            return row.encodeType;
        }
    }
    return SP_ENC_UNKNOWN;
}

// units x scale / rate seconds, in whole milliseconds.
uint32_t MillisecondsOf(uint64_t units, uint32_t scale, uint32_t rate) noexcept
{
    if (rate == 0) {
        return 0;
    }
    // The largest count for which units * scale * 1000 still fits 64 bits; a scale of 0 is
    // replaced to avoid dividing by it. Below the limit the integer path is exact before rounding
    // down: 90 units at scale 1001 and rate 30000 give 90090000 / 30000 = 3003 ms.
    const uint64_t limit = UINT64_MAX / 1000 / (scale == 0 ? 1 : scale);
    if (units <= limit) {
        return static_cast<uint32_t>(units * scale * 1000 / rate);
    }
    return static_cast<uint32_t>(static_cast<double>(units) * scale * 1000.0 / rate);
}

} // namespace

// Subtitle chunks ("tx") are not frames here. IsNextFrameStart does accept them, so they confirm
// the size of the chunk before them and go out as container bytes.
bool CAVIStream::IsFrameStart(uint32_t code)
{
    if (StreamNumberOf(code) < 0) {
        return false;
    }
    const uint16_t ending = static_cast<uint16_t>(code >> 16);
    return ending == kUncompressedVideo || ending == kCompressedVideo || ending == kAudioData;
}

// The ids taken as evidence that a chunk begins. They confirm the size of the preceding chunk and
// serve as candidates in a search, so an id added here changes both.
bool CAVIStream::IsNextFrameStart(uint32_t code)
{
    return IsFrameStart(code) || code == kJunkId || code == kLegacyIndexId || code == kListId || code == kRiffId ||
        code == kSuperIndexId || IsIndexChunk(code) ||
        (StreamNumberOf(code) >= 0 && static_cast<uint16_t>(code >> 16) == kTextData);
}

// The end of the innermost list known to contain offset. The movie list lies inside the RIFF, so
// its end is tried first. 0 means that no end is known, and callers must test for that before they
// compare.
uint64_t CAVIStream::ParentEnd(uint64_t offset) const noexcept
{
    if (m_movieEnd != 0 && offset < m_movieEnd) {
        return m_movieEnd;
    }
    if (m_riffEnd != 0 && offset < m_riffEnd) {
        return m_riffEnd;
    }
    return 0;
}

// Judges a search candidate by its id, then its size limits, then by what follows the data it
// claims. NeedMore means the buffer ends too early to tell; at the end of the input the same doubt
// counts as No, so a search cannot wait for data that will not come.
CAVIStream::Trust CAVIStream::TrustChunk(CLogicData* data, int pos) noexcept
{
    const uint8_t* head = data->PointerAt(pos, kChunkHeader);
    if (head == nullptr) {
        return AtEnd() ? Trust::No : Trust::NeedMore;
    }
    const uint32_t id = LoadLE32(head);
    const uint32_t size = LoadLE32(head + 4);
    if (!IsNextFrameStart(id)) {
        return Trust::No;
    }
    if (id == kRiffId || id == kListId) {
        // A list is entered, or checked by the walk when passed over.
        const uint8_t* type = data->PointerAt(pos + kChunkHeader, 4);
        if (type == nullptr) {
            return AtEnd() ? Trust::No : Trust::NeedMore;
        }
        // The sizes of a file written to a pipe are 0.
        return IsPrintableId(LoadLE32(type)) && (size == 0 || size >= 4) ? Trust::Yes : Trust::No;
    }
    const bool frame = IsFrameStart(id);
    if (frame && size > kMaxFrameChunk) {
        return Trust::No;
    }
    if (!frame && size > kMaxBufferedSkip) {
        // Too long to look past: it must fit its list.
        const uint64_t at = data->Base() + static_cast<uint64_t>(pos);
        const uint64_t parentEnd = ParentEnd(at);
        return parentEnd == 0 || at + kChunkHeader + size <= parentEnd ? Trust::Yes : Trust::No;
    }
    const int64_t dataEnd = static_cast<int64_t>(pos) + kChunkHeader + size;
    if (dataEnd > data->Size()) {
        return AtEnd() ? Trust::No : Trust::NeedMore;
    }
    const int64_t end = FrameEnd(data, pos, dataEnd, size);
    if (end >= 0) {
        return Trust::Yes;
    }
    return end == -2 ? Trust::NeedMore : Trust::No;
}

// Looks for a believable chunk within data that another chunk claims; finding one shows that the
// claimed size is wrong. The first candidate not refused decides, so NeedMore can be returned
// before a later candidate has been tested. A candidate must begin before `to`, but its id and
// data may reach past it.
CAVIStream::Trust CAVIStream::ChunkInside(CLogicData* data, int from, int to) noexcept
{
    for (int q = from; q < to; ++q) {
        const uint8_t* code = data->PointerAt(q, 4);
        if (code == nullptr || !IsNextFrameStart(LoadLE32(code))) {
            continue;
        }
        const Trust trust = TrustChunk(data, q);
        if (trust != Trust::No) {
            return trust;
        }
    }
    return Trust::No;
}

// Makes the next WalkChunk begin with a search at pos itself. It is used behind a chunk that was
// accepted although nothing recognisable followed it.
void CAVIStream::ResyncAt(CLogicData* data, int pos) noexcept
{
    m_resyncPending = true;
    m_resyncKind = SP_FRAME_UNKNOWN;
    m_resyncAt = data->Base() + static_cast<uint64_t>(pos);
}

// A chunk that is confirmed by its successor yet runs past a list's end disproves that end. With a
// movie end of 1000 and a chunk ending at 1040, the end is dropped, or the following chunks would
// be measured against it. A chunk ending exactly at 1000 leaves it in place.
void CAVIStream::ForgetListEndsBefore(uint64_t end) noexcept
{
    if (m_movieEnd != 0 && end > m_movieEnd) {
        m_movieEnd = 0;
    }
    if (m_riffEnd != 0 && end > m_riffEnd) {
        m_riffEnd = 0;
    }
}

// Walks as far as the buffered data allows, then consumes what has been delivered. Bytes from
// m_recordFrom on stay buffered for the next call, while m_walkAt keeps how far the walk itself
// got, so chunks already passed over are not examined again.
int CAVIStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    m_data = data;
    m_copies.Reset();
    const int size = data->Size();
    // The previous call consumed the bytes before its m_recordFrom, so the undelivered ones now
    // begin at offset 0.
    m_recordFrom = 0;
    int pos = 0;
    // Turns the absolute walk position into a buffer offset: with a base of 5000 and m_walkAt 5300
    // the walk resumes at 300.
    if (m_walkAt > data->Base()) {
        pos = static_cast<int>(std::min<uint64_t>(m_walkAt - data->Base(), static_cast<uint64_t>(size)));
    }

    Step step = Step::Next;
    while (step == Step::Next) {
        if (pos - m_recordFrom > static_cast<int>(kMaxBufferedSkip)) {
            // A long run of container bytes: do not hold it for ever.
            DeliverContainer(data, pos, SP_STATUS_OK);
        }
        step = m_skipRemaining > 0 ? ContinueSkip(data, &pos) : WalkChunk(data, &pos);
    }
    if (AtEnd()) {
        // Whatever no chunk took: a cut file's last bytes.
        if (m_recordFrom < size) {
            // The tail counts as unreadable when the walk stopped in front of bytes it could not
            // take as a chunk, or when a search was still open. Otherwise it is ordinary container
            // data that was waiting for a record.
            const bool damaged = pos < size || m_resyncPending;
            DeliverContainer(data, size, damaged ? SP_STATUS_UNREADABLE : SP_STATUS_OK,
                m_resyncPending ? m_resyncKind : SP_FRAME_UNKNOWN);
        }
        m_resyncPending = false;
        pos = size;
    }
    // This must be computed before the buffer is consumed below, which moves its base.
    m_walkAt = data->Base() + static_cast<uint64_t>(pos);
    if (m_recordFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(m_recordFrom);
}

int CAVIStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, nullptr, 0, true);
}

// Takes one step from *pos: into a list, past a chunk, or into a search. On NeedMore *pos stays
// where it is, so the same step can be repeated when more data has come.
CAVIStream::Step CAVIStream::WalkChunk(CLogicData* data, int* pos)
{
    const int size = data->Size();
    const int p = *pos;
    // A pending search goes first, because *pos is then not known to be the start of a chunk.
    if (m_resyncPending) {
        return Resync(data, pos, m_resyncKind);
    }
    if (p >= size) {
        return Step::NeedMore;
    }
    const uint64_t at = data->Base() + static_cast<uint64_t>(p);
    // Past the end of a list: its chunks are over, and a list of odd size
    // is followed by its pad byte.
    bool listPad = false;
    if (m_movieEnd != 0 && at >= m_movieEnd) {
        // The pad byte is expected only directly at the list's end. If the walk arrives further
        // on, the end has been overrun and no pad is looked for.
        listPad = at == m_movieEnd && (m_movieSize & 1) != 0;
        m_movieEnd = 0;
    }
    if (m_riffEnd != 0 && at >= m_riffEnd) {
        listPad = listPad || (at == m_riffEnd && (m_riffSize & 1) != 0);
        m_riffEnd = 0;
    }
    // A non-zero byte is read as the start of the next chunk id instead, which covers a list
    // written without its pad byte.
    if (listPad && data->ByteAt(p) == 0) {
        *pos = p + 1;
        return Step::Next;
    }
    const uint8_t* head = data->PointerAt(p, kChunkHeader);
    if (head == nullptr) {
        return Step::NeedMore;
    }
    const uint32_t id = LoadLE32(head);
    const uint32_t chunkSize = LoadLE32(head + 4);

    if (id == kRiffId || id == kListId) {
        const uint8_t* typeBytes = data->PointerAt(p + kChunkHeader, 4);
        if (typeBytes == nullptr) {
            return Step::NeedMore;
        }
        const uint32_t type = LoadLE32(typeBytes);
        // Sizes of 0 (a file written to a pipe) or below the list type say
        // nothing of where the list ends.
        const uint64_t end = chunkSize >= 4 ? at + kChunkHeader + chunkSize : 0;
        if (id == kRiffId) {
            if (type != kAviForm && type != kAviExtendedForm) {
                return Resync(data, pos, SP_FRAME_UNKNOWN);
            }
            // A RIFF begins at the top: a movie list before it has ended.
            m_riffEnd = end;
            m_riffSize = chunkSize;
            m_movieEnd = 0;
            *pos = p + kListHeader;
            return Step::Next;
        }
        if (type == kMovieListType || type == kRecordListType) {
            if (type == kMovieListType) {
                // A movie list that claims to run past its RIFF contradicts it, so its end is left
                // unknown: a RIFF end of 1008 and a list end of 2000 give m_movieEnd 0, and
                // ParentEnd falls back to the RIFF.
                const uint64_t parentEnd = m_riffEnd;
                m_movieEnd = (parentEnd != 0 && end > parentEnd) ? 0 : end;
                m_movieSize = chunkSize;
            }
            // The movie data holds frames: no header list comes any more.
            m_headersDone = true;
            *pos = p + kListHeader;
            return Step::Next;
        }
        if (!IsPrintableId(type) || chunkSize < 4) {
            return Resync(data, pos, SP_FRAME_UNKNOWN);
        }
        // The header list is parsed from one contiguous span, so the walk waits until it is
        // buffered whole; the size limit bounds that wait. A longer list is passed over unread,
        // and the frames are then described without it.
        if (type == kHeaderListType && !m_headersDone && chunkSize <= kMaxHeaderList) {
            const uint8_t* list = data->PointerAt(p, kChunkHeader + static_cast<int>(chunkSize));
            if (list == nullptr) {
                return AtEnd() ? Step::Stop : Step::NeedMore;
            }
            // The chunk size counts the four bytes of the list type, which kListHeader has already
            // skipped, so they are subtracted.
            ParseHeaderList(std::span<const uint8_t>(list + kListHeader, chunkSize - 4));
            m_headersDone = true;
        }
        // A parsed header list is passed over like other chunks, so its bytes still reach a
        // container record.
        return WalkOtherChunk(data, pos, chunkSize, true);
    }

    if (IsFrameStart(id)) {
        return WalkFrameChunk(data, pos, id, chunkSize);
    }
    if (IsNextFrameStart(id) || IsPrintableId(id)) {
        return WalkOtherChunk(data, pos, chunkSize, IsNextFrameStart(id));
    }
    return Resync(data, pos, SP_FRAME_UNKNOWN);
}

// Passes over a chunk that is not a frame, leaving its bytes for a container record. `known` is
// false for an id that is merely printable; such a chunk gets less credit when its size cannot be
// confirmed.
CAVIStream::Step CAVIStream::WalkOtherChunk(CLogicData* data, int* pos, uint32_t size, bool known)
{
    const int p = *pos;
    const uint64_t at = data->Base() + static_cast<uint64_t>(p);
    const uint64_t parentEnd = ParentEnd(at);
    const bool pastList = parentEnd != 0 && at + kChunkHeader + size > parentEnd;
    // Summed in 64 bits, because a size near 0xFFFFFFFF plus the header would wrap in 32. An odd
    // size takes one pad byte: 5 data bytes give 8 + 5 + 1 = 14.
    const uint64_t padded = uint64_t { kChunkHeader } + size + (size & 1);
    // A known chunk of moderate size that runs past its list is not rejected yet: if another chunk
    // follows it, the list's size was the wrong one.
    if (pastList && (!known || size > kMaxBufferedSkip)) {
        return Resync(data, pos, SP_FRAME_UNKNOWN);
    }
    if (size > kMaxBufferedSkip) {
        // Too long to look past: passed over in pieces.
        return PassOver(data, pos, padded);
    }
    const int64_t dataEnd = static_cast<int64_t>(p) + kChunkHeader + size;
    if (dataEnd > data->Size()) {
        if (!AtEnd()) {
            return Step::NeedMore;
        }
        // A file cut inside the chunk.
        return pastList ? Resync(data, pos, SP_FRAME_UNKNOWN) : PassOver(data, pos, padded);
    }
    const int64_t end = FrameEnd(data, p, dataEnd, size);
    if (end == -2) {
        return Step::NeedMore;
    }
    if (end >= 0) {
        if (pastList) {
            ForgetListEndsBefore(data->Base() + static_cast<uint64_t>(end));
        }
        return PassOver(data, pos, static_cast<uint64_t>(end - p));
    }
    // No chunk follows.  An unknown chunk, one past its list or one inside
    // which a chunk begins is not what its size says; an index or other
    // stream chunk followed by lost bytes is passed over, and the next chunk
    // searched after it (an index's entries are never taken for chunks).
    if (pastList || !known) {
        return Resync(data, pos, SP_FRAME_UNKNOWN);
    }
    const Trust inside = ChunkInside(data, p + kChunkHeader, static_cast<int>(dataEnd));
    if (inside == Trust::NeedMore) {
        return Step::NeedMore;
    }
    if (inside == Trust::Yes) {
        return Resync(data, pos, SP_FRAME_UNKNOWN);
    }
    const Step step = PassOver(data, pos, static_cast<uint64_t>(dataEnd - p));
    // The search starts at the end of the claimed data. If PassOver left a long skip open,
    // ParseData finishes that skip before WalkChunk gets to the search.
    ResyncAt(data, static_cast<int>(dataEnd));
    return step;
}

// Next does not imply that *pos has moved: for a long or cut chunk only m_skipRemaining is set,
// and ContinueSkip advances *pos in the following steps.
CAVIStream::Step CAVIStream::PassOver(CLogicData* data, int* pos, uint64_t length)
{
    const uint64_t end = static_cast<uint64_t>(*pos) + length;
    if (length <= kMaxBufferedSkip) {
        if (end <= static_cast<uint64_t>(data->Size())) {
            *pos = static_cast<int>(end);
            return Step::Next;
        }
        if (!AtEnd()) {
            return Step::NeedMore;
        }
    }
    // A long chunk (or one cut by the end of the file): passed over in
    // pieces, whether or not it is all here.
    m_skipRemaining = length;
    return Step::Next;
}

// Moves through a long chunk and delivers each piece at once, so that the chunk need not be held
// in memory whole. A chunk of two and a half pieces goes out as three records, the first of which
// also takes container bytes still waiting in front of it.
CAVIStream::Step CAVIStream::ContinueSkip(CLogicData* data, int* pos)
{
    // Pieces of a fixed size from the chunk's start, so that the records
    // do not depend on how the input is split.
    const uint64_t piece = std::min<uint64_t>(m_skipRemaining, kMaxBufferedSkip);
    const uint64_t available = static_cast<uint64_t>(data->Size() - *pos);
    if (available >= piece) {
        *pos += static_cast<int>(piece);
        m_skipRemaining -= piece;
        DeliverContainer(data, *pos, SP_STATUS_OK);
        return Step::Next;
    }
    if (AtEnd()) {
        // A file cut inside the chunk.
        *pos = data->Size();
        m_skipRemaining = 0;
        DeliverContainer(data, *pos, SP_STATUS_OK);
        return Step::Stop;
    }
    return Step::NeedMore;
}

// Finds where the next chunk begins behind data ending at dataEnd, and so tells whether the size
// can be believed. Returns that position, -2 when more data is needed to decide, or -1 when
// nothing recognisable follows.
int64_t CAVIStream::FrameEnd(CLogicData* data, int start, int64_t dataEnd, uint32_t size) noexcept
{
    const int64_t available = data->Size();
    const uint64_t base = data->Base();
    const uint64_t parentEnd = ParentEnd(base + static_cast<uint64_t>(start));
    // 1: a chunk id or the end of the file is at c; 0: not; -1: more data
    // is needed to tell.
    auto idAt = [&](int64_t c) -> int {
        if (c == available && AtEnd()) {
            return 1;
        }
        if (c + 4 > available) {
            return AtEnd() ? 0 : -1;
        }
        const uint8_t* next = data->PointerAt(static_cast<int>(c), 4);
        return next != nullptr && IsNextFrameStart(LoadLE32(next)) ? 1 : 0;
    };
    // The same after c, where the chunk's list may end, followed by its pad
    // byte.  The list's end alone is no sign: bytes lost inside the chunk
    // make the list's size lie by as much.
    auto follows = [&](int64_t c) -> int {
        const int answer = idAt(c);
        if (answer != 0 || parentEnd == 0 || base + static_cast<uint64_t>(c) != parentEnd) {
            return answer;
        }
        return idAt(c + 1);
    };
    // An odd chunk is padded to an even length; some writers leave the pad
    // byte out.
    const int64_t first = (size & 1) != 0 ? dataEnd + 1 : dataEnd;
    // For a chunk at 100 with 5 data bytes, dataEnd is 113, so 114 is tried before 113. With 6
    // data bytes it is 114, so 114 is tried before 115, in case a pad byte was added needlessly.
    const int64_t second = (size & 1) != 0 ? dataEnd : dataEnd + 1;
    for (int64_t candidate : { first, second }) {
        const int answer = follows(candidate);
        // An undecided answer ends the loop as well. Going on to the second candidate would make
        // the result depend on how much input happened to be buffered.
        if (answer != 0) {
            return answer > 0 ? candidate : -2;
        }
    }
    // Zeros after the chunk: a recorder's file space written ahead.
    if (first + 8 > available && !AtEnd()) {
        return -2;
    }
    // The returned position is where the zeros begin, so they stay outside the chunk. The walk
    // meets them next and searches from there, since a zero id is not printable.
    if (first + 8 <= available) {
        const uint8_t* next = data->PointerAt(static_cast<int>(first), 8);
        if (next != nullptr && LoadLE32(next) == 0 && LoadLE32(next + 4) == 0) {
            return first;
        }
    }
    return -1;
}

// Checks a frame chunk's size, skips the chunk if its stream is not wanted, and otherwise builds
// and delivers the frame. Searches started here carry the frame's kind, so the damaged bytes are
// reported as video or audio.
CAVIStream::Step CAVIStream::WalkFrameChunk(CLogicData* data, int* pos, uint32_t id, uint32_t size)
{
    const int p = *pos;
    const uint64_t at = data->Base() + static_cast<uint64_t>(p);
    const uint16_t ending = static_cast<uint16_t>(id >> 16);
    const int32_t kind = ending == kAudioData ? SP_FRAME_AUDIO : SP_FRAME_VIDEO;
    const uint64_t parentEnd = ParentEnd(at);
    const bool pastList = parentEnd != 0 && at + kChunkHeader + size > parentEnd;
    if (size > kMaxFrameChunk) {
        return Resync(data, pos, kind);
    }
    const int64_t dataEnd = static_cast<int64_t>(p) + kChunkHeader + size;
    if (dataEnd > data->Size()) {
        if (AtEnd() && pastList) {
            return Resync(data, pos, kind);
        }
        if (AtEnd()) {
            // A file cut inside its last frame.
            DeliverContainer(data, p, SP_STATUS_OK);
            DeliverContainer(data, data->Size(), SP_STATUS_UNREADABLE, kind);
            *pos = data->Size();
            return Step::Stop;
        }
        return Step::NeedMore;
    }
    int64_t end = FrameEnd(data, p, dataEnd, size);
    if (end == -2) {
        return Step::NeedMore;
    }
    const bool trusted = end >= 0;
    if (!trusted) {
        // No chunk follows: the size lies when the chunk runs past its list
        // or a chunk begins inside the data it claims; otherwise bytes were
        // lost after a whole frame, which goes out as it is.
        if (pastList) {
            return Resync(data, pos, kind);
        }
        const Trust inside = ChunkInside(data, p + kChunkHeader, static_cast<int>(dataEnd));
        if (inside == Trust::NeedMore) {
            return Step::NeedMore;
        }
        if (inside == Trust::Yes) {
            return Resync(data, pos, kind);
        }
        // The pad byte cannot be confirmed here, so the frame ends with its data and the search
        // begins right behind it.
        end = dataEnd;
    } else if (pastList) {
        ForgetListEndsBefore(data->Base() + static_cast<uint64_t>(end));
    }
    // From the first accepted frame on, a later header list is no longer parsed, so the stream
    // numbers and formats stay fixed for the frames that follow.
    m_headersDone = true;
    const int stream = StreamNumberOf(id);
    // Without a format for this kind there is no chosen stream, and chunks of whatever stream
    // number are accepted.
    const int wanted = kind == SP_FRAME_VIDEO ? m_videoStream : m_audioStream;
    if ((wanted != kNoStream && stream != wanted) || size == 0) {
        // A stream this parser does not hand out, or an empty chunk: a
        // frame the writer dropped, whose time passes all the same.
        if (size == 0 && (wanted == kNoStream || stream == wanted)) {
            if (kind == SP_FRAME_VIDEO) {
                // At 25 frames a second, an empty chunk after frames 0 to 9 takes index 10, so the
                // next frame is stamped 440 ms, not 400.
                ++m_videoFrames;
            } else {
                ++m_audioChunks;
            }
        }
        *pos = static_cast<int>(end);
        if (!trusted) {
            ResyncAt(data, *pos);
        }
        // m_recordFrom stays behind, so the skipped bytes go out in a later container record.
        return Step::Next;
    }
    // Deliver advances m_recordFrom by the frame's length, which is right only if the bytes in
    // front of the chunk have gone out first.
    DeliverContainer(data, p, SP_STATUS_OK);
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.frameKind = kind;
    // For video this is provisional, since BuildVideo sets it again; audio keeps SP_SUBTYPE_I.
    frame.frameSubType = ending == kCompressedVideo ? SP_SUBTYPE_P : SP_SUBTYPE_I;
    // Covers the header, the data and a pad byte, so that records join without gaps: 5 data bytes
    // with padding give a frame length of 14 and a payload length of 5.
    frame.frameLength = static_cast<uint32_t>(end - p);
    m_lastStartCode = static_cast<int32_t>(id);
    // BuildFrame fails before it touches the counters, so repeating this chunk later does not
    // count the frame twice.
    if (!BuildFrame(data, p, &frame)) {
        return Step::NeedMore;
    }
    *pos = static_cast<int>(end);
    if (!trusted) {
        ResyncAt(data, *pos);
    }
    // A payload that was copied or refused does not lie at its usual place in the buffer; the
    // chunk's start is reported instead.
    const int payloadPos = frame.payload == frame.frameData + kChunkHeader ? p + kChunkHeader : p;
    Deliver(data, &frame, payloadPos);
    return Step::Next;
}

// Searches for the next believable chunk and delivers the bytes in front of it as unreadable, with
// the given kind. If the data runs out first, *pos stays and the m_resync fields carry the search
// into the next call.
CAVIStream::Step CAVIStream::Resync(CLogicData* data, int* pos, int32_t kind)
{
    const int size = data->Size();
    const int p = *pos;
    DeliverContainer(data, p, SP_STATUS_OK);
    // From the byte after p, or where a search left off (a search after a
    // chunk whose size was not trusted begins at p itself).
    int from = p + 1;
    if (m_resyncPending && m_resyncAt >= data->Base() + static_cast<uint64_t>(p)) {
        from = static_cast<int>(std::min<uint64_t>(m_resyncAt - data->Base(), size));
    }
    const int limit = p + kMaxGarbage;
    // A candidate normally needs 12 bytes ahead of it, enough for a list's type as well. At the
    // end of the input 8 are enough, or a last short chunk would be missed.
    for (int q = from; q < limit && (q + kListHeader <= size || (q + kChunkHeader <= size && AtEnd())); ++q) {
        const uint8_t* id = data->PointerAt(q, 4);
        if (id == nullptr || !IsNextFrameStart(LoadLE32(id))) {
            continue;
        }
        const Trust trust = TrustChunk(data, q);
        if (trust == Trust::Yes) {
            DeliverContainer(data, q, SP_STATUS_UNREADABLE, kind);
            m_resyncPending = false;
            *pos = q;
            return Step::Next;
        }
        if (trust == Trust::NeedMore) {
            // Whether this chunk's size holds shows in the next block.
            m_resyncPending = true;
            m_resyncKind = kind;
            // The next call tests this same candidate again and does not repeat those before it.
            m_resyncAt = data->Base() + static_cast<uint64_t>(q);
            return Step::NeedMore;
        }
    }
    // True only when the candidates below limit have had their full look-ahead, so the piece ends
    // at the same place however the input is split.
    if (limit + kListHeader <= size) {
        // A long run without any chunk goes out in pieces of a fixed size.
        DeliverContainer(data, limit, SP_STATUS_UNREADABLE, kind);
        *pos = limit;
        m_resyncPending = false;
        return Step::Next;
    }
    if (AtEnd()) {
        DeliverContainer(data, size, SP_STATUS_UNREADABLE, kind);
        m_resyncPending = false;
        *pos = size;
        return Step::Stop;
    }
    // Searched up to here; the last bytes may begin a chunk id.
    const int searched = std::max(from, size - kListHeader + 1);
    m_resyncPending = true;
    m_resyncKind = kind;
    // With 100 bytes buffered, the last candidate tested was at 88, so the search goes on at 89.
    m_resyncAt = data->Base() + static_cast<uint64_t>(searched);
    return Step::NeedMore;
}

// Sends the bytes from m_recordFrom up to end as one container record. m_recordFrom is passed by
// pointer so that it can be moved on past them.
void CAVIStream::DeliverContainer(CLogicData* data, int end, int32_t status, int32_t kind)
{
    FrameRecord frame;
    if (MakeContainerRecord(data, &m_recordFrom, end, SP_STREAM_AVI, status, kind, &frame)) {
        DeliverFrame(&frame);
    }
}

void CAVIStream::Deliver(CLogicData* data, FrameRecord* frame, int payloadPos)
{
    // The positions must be set while m_recordFrom is still the frame's start, and before the
    // callback runs.
    data->SetPositions(payloadPos, m_recordFrom);
    m_recordFrom += static_cast<int>(frame->frameLength);
    DeliverFrame(frame);
}

// Needs frameKind and frameLength set by the caller. The frame's pointers refer to the input
// buffer unless BuildAudio replaces the payload with a copy.
bool CAVIStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* chunk = data->PointerAt(start, static_cast<int>(frame->frameLength));
    if (chunk == nullptr) {
        return false;
    }
    frame->deinterlace = 2;
    frame->streamType = SP_STREAM_AVI;
    frame->frameData = chunk;
    frame->payload = chunk + kChunkHeader;
    frame->payloadLength = LoadLE32(chunk + 4);
    if (frame->frameKind == SP_FRAME_VIDEO) {
        BuildVideo(frame->payload, frame);
    } else {
        BuildAudio(frame->payload, frame);
    }
    return true;
}

// Types without a case leave m_esParser empty. BuildVideo calls this again for later frames, so a
// failed allocation is retried.
void CAVIStream::CreateEsParser(int32_t encodeType)
{
    try {
        switch (encodeType) {
        case SP_ENC_MPEG4:
            m_esParser = std::make_unique<CMPEG4ESParser>();
            break;
        case SP_ENC_H264_CONTAINER:
            m_esParser = std::make_unique<CH264ESParser>();
            break;
        case SP_ENC_H265:
            m_esParser = std::make_unique<CH265ESParser>();
            break;
        default:
            break;
        }
    } catch (const std::bad_alloc&) {
        // Without a parser the frame is described by the headers alone.
    }
}

// The time is computed from the total count, not by adding durations, so rounding does not build
// up: at scale 1001 and rate 30000, frame 30 is at 1001 ms.
uint32_t CAVIStream::NextVideoTime() noexcept
{
    const uint64_t frames = m_videoFrames++;
    if (m_videoRates.scale != 0 && m_videoRates.rate != 0) {
        return MillisecondsOf(frames, m_videoRates.scale, m_videoRates.rate);
    }
    return MillisecondsOf(frames, 1, kDefaultFrameRate);
}

uint32_t CAVIStream::NextAudioTime(uint32_t chunkBytes) noexcept
{
    // The counters are read before they advance, because the stamp is the chunk's start. With
    // 2-byte samples at 8000 a second, a chunk after 1600 bytes is at 800 units, 100 ms. Counting
    // chunks at scale 1024 and rate 48000, chunk 3 is at 64 ms.
    const uint64_t chunks = m_audioChunks++;
    const uint64_t bytes = m_audioBytes;
    m_audioBytes += chunkBytes;
    const StreamRates& rates = m_audioRates;
    if (rates.scale != 0 && rates.rate != 0) {
        // A stream of fixed-size samples counts bytes; one of whole frames
        // (MP3, AAC) counts chunks.
        const uint64_t units = rates.sampleSize != 0 ? bytes / rates.sampleSize : chunks;
        return MillisecondsOf(units, rates.scale, rates.rate);
    }
    if (m_audioFormat.averageBytesPerSecond != 0) {
        return MillisecondsOf(bytes, 1, m_audioFormat.averageBytesPerSecond);
    }
    return 0;
}

void CAVIStream::BuildVideo(const uint8_t* payload, FrameRecord* frame)
{
    const int length = static_cast<int>(frame->payloadLength);
    // The parser is made at the first video frame. While the type is unknown, each frame is probed
    // until one is recognised.
    if (!m_esParser && m_videoEncodeType != SP_ENC_MJPEG) {
        if (m_videoEncodeType == SP_ENC_UNKNOWN) {
            switch (ProbeVideoCodec(payload, length)) {
            case 0:
                m_videoEncodeType = SP_ENC_MPEG4;
                break;
            case 1:
                m_videoEncodeType = SP_ENC_H264_CONTAINER;
                break;
            case 2:
                m_videoEncodeType = SP_ENC_H265;
                break;
            default:
                break;
            }
        }
        CreateEsParser(m_videoEncodeType);
    }
    frame->encodeType = m_videoEncodeType;
    if (!m_esParser) {
        frame->frameSubType = SP_SUBTYPE_I;
        frame->width = m_videoWidth;
        frame->height = m_videoHeight;
    } else {
        frame->frameSubType = m_esParser->GetFrameType(payload, length);
        m_esParser->ParseVideoInfo(payload, length, frame);
        if (frame->frameSubType == SP_SUBTYPE_I) {
            if (frame->width == 0) {
                frame->width = m_videoWidth;
            }
            if (frame->height == 0) {
                frame->height = m_videoHeight;
            }
        }
    }
    // The container's rate overrides one that ParseVideoInfo may have read from the video data.
    frame->frameRate = m_frameRate;
    frame->timeStamp = NextVideoTime();
    // Dropped frames advance the time but not this number, so the delivered frames are numbered
    // without gaps.
    frame->frameSeq = m_videoSeq++;
    ApplyKeyFrameInfo(frame);
}

void CAVIStream::BuildAudio(const uint8_t* payload, FrameRecord* frame) noexcept
{
    // Kept apart because payloadLength may change below: an ADTS header adds to it and a refused
    // frame sets it to 0, while the audio clock must count the bytes in the file.
    const uint32_t length = frame->payloadLength;
    frame->encodeType = m_audioEncodeType;
    if (m_audioEncodeType == SP_ENC_AUDIO_AAC) {
        if (m_aacCodecData.size() < 2) {
            SP_LOG_ERROR("No Codec Data for aac!");
        } else if (length > kAdtsMaxRawLength) {
            // No ADTS header can state this length.
            frame->status = SP_STATUS_UNREADABLE;
            frame->payload = frame->frameData;
            frame->payloadLength = 0;
        } else if (uint8_t* copy = m_copies.Acquire(length + kAdtsHeaderSize); copy != nullptr) {
            // The first two codec bytes hold a 5-bit object type, then a 4-bit frequency index and
            // a 4-bit channel configuration. 0x1190 gives index 3 (48000 Hz) and 2 channels.
            const uint32_t config = LoadBE16(m_aacCodecData.data());
            const auto header = MakeAdtsHeader(1, (config >> 7) & 15, (config >> 3) & 15, length);
            std::memcpy(copy, header.data(), header.size());
            std::memcpy(copy + kAdtsHeaderSize, payload, length);
            frame->payload = copy;
            frame->payloadLength = length + kAdtsHeaderSize;
        }
    }
    if (m_audioEncodeType != SP_ENC_UNKNOWN) {
        frame->sampleRate = static_cast<int32_t>(m_audioFormat.samplesPerSecond);
        frame->channels = m_audioFormat.channels;
        frame->audioBitRate = m_audioFormat.averageBytesPerSecond * 8;
        int32_t bits = m_audioFormat.bitsPerSample;
        if (frame->audioBitRate != 0 && frame->sampleRate != 0) {
            bits = static_cast<int32_t>(frame->audioBitRate / static_cast<uint32_t>(frame->sampleRate));
        }
        frame->bitsPerSample = bits >= 64 ? 16 : bits;
    } else {
        frame->encodeType = SP_ENC_AUDIO_PCM;
        frame->sampleRate = 8000;
        frame->channels = 1;
        frame->bitsPerSample = 16;
    }
    frame->timeStamp = NextAudioTime(length);
    frame->frameSeq = m_audioSeq++;
}

void CAVIStream::ParseHeaderList(std::span<const uint8_t> list) noexcept
{
    ByteReader reader(list);
    int streamIndex = 0;
    while (reader.Has(kChunkHeader)) {
        const uint32_t id = reader.LE32();
        const uint32_t size = reader.LE32();
        // A size beyond the list keeps what the list holds.
        ByteReader chunk = reader.Sub(std::min<size_t>(size, reader.Remaining()));
        // If the pad byte is missing at the end of the list, the reader is moved to its end so
        // that the loop stops.
        if (!reader.Skip(size & 1)) {
            reader.Seek(reader.Size());
        }
        if (id == kMainHeaderId) {
            // A short main header fills only the start of m_mainHeader; a longer one is cut to
            // fit.
            std::span<const uint8_t> head = chunk.Bytes(std::min<size_t>(kMainHeaderSize, chunk.Size()));
            std::copy(head.begin(), head.end(), m_mainHeader.begin());
        } else if (id == kListId) {
            if (chunk.LE32() == kStreamListType) {
                // Streams of other types advance the index too, because chunk ids number them
                // together: with video, text and audio in that order, the audio chunks are "02wb".
                // The reader is passed on already behind the list type.
                ParseStreamList(chunk, streamIndex++);
            }
        } else if (id == kSuperIndexId) {
            m_openDml = true;
        }
    }
}

// Relies on the stream header preceding the format, since the format is interpreted by the type
// and rates read before it. The first usable stream of each kind is kept; later ones of that kind
// are ignored.
void CAVIStream::ParseStreamList(ByteReader list, int streamIndex) noexcept
{
    uint32_t streamType = 0;
    StreamRates rates;
    while (list.Has(kChunkHeader)) {
        const uint32_t id = list.LE32();
        const uint32_t size = list.LE32();
        ByteReader chunk = list.Sub(std::min<size_t>(size, list.Remaining()));
        if (!list.Skip(size & 1)) {
            list.Seek(list.Size());
        }
        if (id == kStreamHeaderId) {
            // A header too short to reach the sample size is ignored. The type then stays 0, and
            // the stream's format matches neither video nor audio.
            if (chunk.Has(kStrhSampleSize + 4)) {
                streamType = LoadLE32(chunk.Data().data() + kStrhType);
                rates.scale = LoadLE32(chunk.Data().data() + kStrhScale);
                rates.rate = LoadLE32(chunk.Data().data() + kStrhRate);
                rates.sampleSize = LoadLE32(chunk.Data().data() + kStrhSampleSize);
            }
        } else if (id == kStreamFormatId) {
            std::span<const uint8_t> format = chunk.Data();
            if (streamType == kVideoStreamType && m_videoStream == kNoStream && format.size() >= kBmpCompression + 4) {
                m_videoStream = streamIndex;
                m_hasVideoFormat = true;
                m_videoRates = rates;
                // The whole-number rate is for reporting only: 30000 / 1001 gives 29, and 1 / 2 is
                // raised to 1. NextVideoTime works with the exact pair.
                m_frameRate = rates.scale != 0 && rates.rate != 0
                    ? static_cast<int32_t>(std::max<uint32_t>(1, rates.rate / rates.scale))
                    : kDefaultFrameRate;
                m_videoWidth = static_cast<int32_t>(LoadLE32(format.data() + kBmpWidth));
                const int32_t height = static_cast<int32_t>(LoadLE32(format.data() + kBmpHeight));
                // A negative height marks a top-down bitmap.
                m_videoHeight = height < 0 ? (height == INT32_MIN ? 0 : -height) : height;
                m_videoEncodeType = VideoEncodeTypeOf(LoadLE32(format.data() + kBmpCompression));
                if (m_videoEncodeType == SP_ENC_UNKNOWN) {
                    SP_LOG_ERROR("Unknow compression name.");
                }
            } else if (streamType == kAudioStreamType && m_audioStream == kNoStream &&
                ReadWaveFormat(format, &m_audioFormat)) {
                m_audioStream = streamIndex;
                m_hasAudioFormat = true;
                m_audioRates = rates;
                m_audioEncodeType = AudioEncodeTypeOfWaveFormat(m_audioFormat.formatTag);
                try {
                    // The extra bytes are copied because the header list leaves the buffer later,
                    // while BuildAudio needs them for the AAC frames that follow.
                    m_aacCodecData.assign(m_audioFormat.extra.begin(), m_audioFormat.extra.end());
                } catch (const std::bad_alloc&) {
                    m_aacCodecData.clear();
                }
                m_audioFormat.extra = {};
            }
        } else if (id == kSuperIndexId) {
            m_openDml = true;
        }
    }
}

} // namespace Korzan::StreamParser
