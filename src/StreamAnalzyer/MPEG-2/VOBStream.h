// CVOBStream: DVD-Video VOB files, 2048-byte packs whose PES packets carry
// MPEG-2 video, MPEG audio and private stream 1.
//
// Each pack is read whole.  Video payloads go into a bare MPEG-2 parser of
// its own (CRawMPEG2Stream), which cuts them into pictures; a picture takes
// the PTS of the packet its first byte came in (a packet whose PTS an
// earlier picture took gives none: the picture goes on from the one before
// by a frame interval).  An audio packet is one audio record, a private
// stream 1 packet (AC-3, sub-pictures) one data record.  A pack that is not
// 2048 bytes long is one record of status 2 at its measured length.
//
// Records and the file: as for the program stream, every record's
// frameLength counts the container bytes it stands for, from where it
// begins (the pack its first byte lies in) to where the next record begins,
// and records are delivered in that order, so that the lengths add up to the
// file's length and a key picture's place is the sum of the lengths before
// it.  frameData is null; payload is a copy owned by the parser until its
// next ParseData.
#pragma once

#include "ESParse/RawMPEG2Stream.h"
#include "PayloadBuffers.h"
#include "StreamAnalzyer/LogicData.h"
#include "StreamAnalzyer/StreamParseBase.h"

#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

class CVOBStream : public CStreamParseBase, public IFrameCallBack {
public:
    static constexpr int kPackSize = 2048;
    // A pack whose end is not found this far after its start is ended
    // there (status 2): a PES may declare at most 65535 bytes.
    static constexpr int kMaxPackSearch = 6 + 65535 + kPackSize;

    CVOBStream() noexcept = default;
    CVOBStream(const CVOBStream&) = delete;
    CVOBStream& operator=(const CVOBStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_VOB; }
    // End of data: the last pack, then the picture the MPEG-2 parser holds.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;
    // Forgets the frames handed out and the video bytes collected.
    void Reset() noexcept;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override { return IsFrameStart(code); }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;
    void OnParseBegin() override;

    // The pictures of the MPEG-2 parser (streamType 25).
    int OnFrame(FrameRecord* frame) override;

private:
    // Where the video bytes of one PES packet lie in the video stream.
    struct VideoSegment {
        uint64_t videoPos; // offset in the bytes given to the MPEG-2 parser
        uint64_t packPos; // where its packet's record would begin (its pack for the first)
        uint64_t payloadPos; // where its first byte lies in the file
        uint64_t pts;
        bool hasPts;
        bool damaged; // bytes were lost here
    };
    struct Pending {
        FrameRecord record;
        uint64_t start;
        int buffer; // index into m_buffers, -1 for none
    };

    void ParseVOBPack(const uint8_t* pack, uint32_t length, uint64_t packPos) noexcept;
    // Each gives the bytes to step over (the packet, or 4).
    uint32_t HandleVideo(const uint8_t* pes, uint32_t length, uint64_t recordPos, uint64_t pesPos) noexcept;
    uint32_t HandleAudioOrData(const uint8_t* pes, uint32_t length, uint64_t recordPos, bool audio) noexcept;
    void DeliverPicture(FrameRecord* frame) noexcept;
    size_t SegmentOf(uint64_t videoPos) const noexcept;

    int CopyToBuffer(const uint8_t* data, uint32_t length) noexcept;
    void Queue(const FrameRecord& record, uint64_t start, int buffer) noexcept;
    void Release(bool all) noexcept;
    void Hand(Pending& pending) noexcept;

    uint32_t m_audioFrameSeq = 1;
    uint32_t m_privateFrameSeq = 1;
    uint32_t m_lastPts = 0;
    int m_searchOffset = 0;
    CLogicData m_videoData;
    CRawMPEG2Stream m_mpeg2;
    bool m_videoDataReady = false;
    uint64_t m_videoBytes = 0; // bytes given to the MPEG-2 parser so far
    std::vector<VideoSegment> m_segments;
    bool m_haveVideoStamp = false;
    uint64_t m_lastVideoPts = 0;

    uint64_t m_packPos = 0;
    bool m_packDamaged = false; // the pack being read is not 2048 bytes long
    bool m_flushing = false;
    bool m_memoryFailed = false;

    std::vector<Pending> m_queue;
    bool m_haveHeld = false;
    Pending m_held {};
    bool m_firstRecord = true;
    CPayloadBuffers m_buffers;
};

} // namespace Korzan::StreamParser
