// CAVIStream: AVI (RIFF) files, OpenDML ones over 1 GB included.
//
// The file is walked chunk by chunk, by identifier and size, from its start:
//   "RIFF" size "AVI " | "AVIX"      entered: its chunks follow
//   "LIST" size "hdrl" ...           the header list: stream headers and formats
//   "LIST" size "movi" | "rec "      entered: the movie data follows
//   "##dc" "##db" size data          a video frame of stream ##
//   "##wb" size data                 an audio frame of stream ##
//   "idx1", "ix##", "JUNK", ...      passed over by their size
// Chunk data is padded to an even length.  All numbers are little-endian.
//
// Every byte of the file belongs to exactly one record, so that the sum of
// frameLength is the file's length: a frame's record spans its chunk header,
// data and pad; the headers, indexes and other chunks between frames go out
// as records of kind 0 without payload; bytes that form no chunk go out as
// records of status 2.
//
// Sizes lie: a recorder that loses power leaves the RIFF and "movi" sizes
// short or 0, and bytes lost or added inside a chunk make every list around
// it lie.  A chunk's size is trusted when a chunk id, the end of its list or
// the end of the data follows it; a stream chunk ("##dc", "##db", "##wb",
// "##tx", an index, "LIST", "JUNK") whose size is trusted so is taken even
// when it runs past its list's end, which is then forgotten.  After a size
// that is not trusted the walk searches, byte by byte, for the next chunk
// whose size is, and hands out the bytes passed over as one damaged record.
//
// AVI chunks carry no time: the time stamps come from the stream headers'
// rates, counted per frame (video) and per chunk or per byte (audio).
#pragma once

#include "ESParse/ESParser.h"
#include "StreamAnalzyer/FrameCopies.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"
#include "StreamAnalzyer/WaveFormat.h"
#include "common/ByteReader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Korzan::StreamParser {

class CAVIStream : public CStreamParseBase, public CFrameHelper {
public:
    // A chunk this large is not buffered: its size is taken to lie.
    static constexpr uint32_t kMaxFrameChunk = 16u << 20;
    // Chunks passed over are buffered whole up to this size (so that their
    // records are the same however the input is split), larger ones are
    // passed over block by block.
    static constexpr uint32_t kMaxBufferedSkip = 1u << 20;
    // A header list larger than this is passed over unread.
    static constexpr uint32_t kMaxHeaderList = 1u << 20;
    // Bytes that form no chunk go out as one damaged record once this many
    // have been searched without finding one.
    static constexpr int kMaxGarbage = 1 << 20;

    CAVIStream() noexcept = default;
    ~CAVIStream() override = default;
    CAVIStream(const CAVIStream&) = delete;
    CAVIStream& operator=(const CAVIStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // Delivers the last chunk of a file that ends without index, and what
    // is left of a cut file as a damaged record.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_AVI; }

    // The chunk identifiers, given as FourCC values (first character in the
    // low byte).  IsFrameStart: a frame chunk ("##dc", "##db", "##wb").
    bool IsFrameStart(uint32_t code) override;
    // An identifier that may follow a chunk: a frame chunk, a text chunk, a
    // list, an index or a "JUNK" chunk.
    bool IsNextFrameStart(uint32_t code) override;
    // Fills the record of the frame chunk at start, whose data is all there.
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

    // What the header list told; for the tests and tools.
    bool IsOpenDML() const noexcept { return m_openDml; }
    int32_t VideoEncodeType() const noexcept { return m_videoEncodeType; }
    int32_t AudioEncodeType() const noexcept { return m_audioEncodeType; }

private:
    static constexpr int kChunkHeader = 8;
    static constexpr int kListHeader = 12;
    static constexpr int kStreamHeaderSize = 56;
    static constexpr int kBitmapHeaderSize = 40;
    static constexpr int kMainHeaderSize = 56;
    static constexpr int kNoStream = -1;

    enum class Step { Next, NeedMore, Stop };
    enum class Trust { No, Yes, NeedMore };

    struct StreamRates {
        uint32_t scale = 0;
        uint32_t rate = 0;
        uint32_t sampleSize = 0;
    };

    Step WalkChunk(CLogicData* data, int* pos);
    Step WalkFrameChunk(CLogicData* data, int* pos, uint32_t id, uint32_t size);
    // A chunk that is not a frame, passed over by its size when that is
    // trusted (known: its id is a stream chunk id, which may run past its
    // list's end).
    Step WalkOtherChunk(CLogicData* data, int* pos, uint32_t size, bool known);
    Step PassOver(CLogicData* data, int* pos, uint64_t length);
    Step ContinueSkip(CLogicData* data, int* pos);
    // The bytes from *pos form no chunk (or a chunk of the kind given whose
    // size lies): one damaged record up to the next chunk.
    Step Resync(CLogicData* data, int* pos, int32_t kind);
    // The end of the chunk at start whose data ends at dataEnd, pad
    // included, when a chunk (or the end of the file, or zeros) follows; -1
    // when none does, -2 when more data is needed to tell.
    int64_t FrameEnd(CLogicData* data, int start, int64_t dataEnd, uint32_t size) noexcept;
    // Whether the bytes at pos are a chunk whose size can be trusted (see
    // the head of this file); a chunk too long to buffer is trusted when it
    // fits its list.
    Trust TrustChunk(CLogicData* data, int pos) noexcept;
    // Whether a trusted chunk begins inside [from, to) (its header may reach
    // past to: bytes lost inside a chunk make it claim the next one's head).
    Trust ChunkInside(CLogicData* data, int from, int to) noexcept;
    // The walk goes on at pos after a chunk whose size is not trusted: the
    // next chunk is searched from there.
    void ResyncAt(CLogicData* data, int pos) noexcept;
    // A chunk that ends at the absolute offset end was taken: the lists it
    // runs past lie about their ends, which are no longer known.
    void ForgetListEndsBefore(uint64_t end) noexcept;
    // The absolute end of the list that holds the absolute offset, 0 when
    // it is not known.
    uint64_t ParentEnd(uint64_t offset) const noexcept;

    void ParseHeaderList(std::span<const uint8_t> list) noexcept;
    void ParseStreamList(ByteReader list, int streamIndex) noexcept;

    void BuildVideo(const uint8_t* payload, FrameRecord* frame);
    void BuildAudio(const uint8_t* payload, FrameRecord* frame) noexcept;
    void CreateEsParser(int32_t encodeType);
    uint32_t NextVideoTime() noexcept;
    uint32_t NextAudioTime(uint32_t chunkBytes) noexcept;

    // Hands out [m_recordFrom, end) as a record: the container bytes before
    // a frame (kind 0), or bytes that form no chunk (status 2).
    void DeliverContainer(CLogicData* data, int end, int32_t status, int32_t kind = SP_FRAME_UNKNOWN);
    void Deliver(CLogicData* data, FrameRecord* frame, int payloadPos);

    // Header state.
    bool m_headersDone = false;
    bool m_openDml = false;
    std::array<uint8_t, kMainHeaderSize> m_mainHeader {};
    int m_videoStream = kNoStream; // stream numbers of the chunk ids; kNoStream: any
    int m_audioStream = kNoStream;
    bool m_hasVideoFormat = false;
    bool m_hasAudioFormat = false;
    StreamRates m_videoRates;
    StreamRates m_audioRates;
    int32_t m_videoWidth = 0;
    int32_t m_videoHeight = 0;
    int32_t m_frameRate = 25;
    int32_t m_videoEncodeType = SP_ENC_UNKNOWN;
    int32_t m_audioEncodeType = SP_ENC_UNKNOWN;
    WaveFormat m_audioFormat;
    std::vector<uint8_t> m_aacCodecData;
    std::unique_ptr<CESParser> m_esParser;

    // Walk state.  Absolute stream offsets of the ends of the RIFF and movie
    // lists being walked; 0 when unknown (a file written to a pipe).
    uint64_t m_riffEnd = 0;
    uint64_t m_movieEnd = 0;
    uint32_t m_riffSize = 0;
    uint32_t m_movieSize = 0;
    uint64_t m_skipRemaining = 0; // of a long chunk passed over, from the walk's position
    uint64_t m_walkAt = 0; // absolute offset where the walk goes on
    int m_recordFrom = 0; // first byte of this call's data in no record yet
    // A search for the next chunk that goes on in the next block: from this
    // absolute offset, for a record of this kind.
    bool m_resyncPending = false;
    uint64_t m_resyncAt = 0;
    int32_t m_resyncKind = SP_FRAME_UNKNOWN;

    // Clocks: frames and audio units counted so far.
    uint64_t m_videoFrames = 0;
    uint64_t m_audioChunks = 0;
    uint64_t m_audioBytes = 0;
    uint32_t m_videoSeq = 1;
    uint32_t m_audioSeq = 1;

    CFrameCopies m_copies;
    CLogicData* m_data = nullptr;
};

} // namespace Korzan::StreamParser
