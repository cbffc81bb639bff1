// CCutFrames: puts the payloads of the video PES packets of a program stream
// together into whole frames (access units).
//
// A PES packet may carry part of a picture, a whole one, or the end of one
// picture and the start of the next: the cutter treats the payloads as one
// elementary stream and cuts it only where a new picture really begins
// (MPEG-2 00 00 01 00/B3/B8, MPEG-4 VOP and header codes, H.264 a parameter
// set, delimiter or SEI after a picture or the first slice of a new picture,
// H.265 likewise with first_slice_segment_in_pic_flag).  A field pair becomes
// one frame; a lone field is delivered with status 11.  The codec comes from
// the stream map or, when the map is silent, from the start codes.  Frames of
// the private encode types above 36 are delimited by the fragment flags of
// the PES header instead.
//
// Each finished frame goes to the callback as a record with streamType 11;
// while the callback runs, FrameStart() and FramePts() tell where in the file
// the frame began and which PTS belongs to it.  Nothing grows without bound:
// a frame that passes kMaxFrameBytes is delivered with status 2 and the
// cutter waits for the next picture start.
#pragma once

#include "PESParser.h"

#include "ESParse/ESParser.h"
#include "StreamAnalzyer/IStreamAnalzyer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

// Where a video PES payload lies in the file, and its time stamp.
struct VideoPacketPlace {
    uint64_t payloadPos = 0; // stream position of the payload's first byte
    // Where a frame that begins with the payload's first byte is counted
    // from: the pack header when the packet is the first in its pack.
    uint64_t recordPos = 0;
    uint64_t pts = 0;
    bool hasPts = false;
    // The owner's number for what its stream map said when the packet came.
    uint32_t context = 0;
};

class CCutFrames {
public:
    static constexpr uint32_t kMaxFrameBytes = 4 * 1024 * 1024;
    // Bytes of a frame's first picture unit that its analysis reads.
    static constexpr uint64_t kAnalysedPictureBytes = 1024;
    // Payloads kept while the codec is not known yet.
    static constexpr uint32_t kMaxDetectBytes = 1024 * 1024;

    CCutFrames() noexcept;
    ~CCutFrames();
    CCutFrames(const CCutFrames&) = delete;
    CCutFrames& operator=(const CCutFrames&) = delete;

    void SetFrameCallBack(IFrameCallBack* callback) noexcept { m_callback = callback; }
    // The parser's encode type, 0 while there is none.
    int GetParserEncodeType() const noexcept;
    // The owner sets the encode type from the stream map while there is no
    // parser yet; 0 lets the cutter detect it.
    void SetEncodeType(int encodeType) noexcept
    {
        if (!m_parser) {
            m_encodeType = encodeType;
        }
    }
    int EncodeType() const noexcept { return m_encodeType; }

    // One video PES payload.  0, or 13 when no parser can be made for the
    // encode type or memory fails (the payload is lost).
    int InputPES(const PESPayloadInfo& info, const VideoPacketPlace& place) noexcept;
    // End of data: delivers what is buffered (status 2 when it is not a
    // whole picture).  0.
    int FlushFrame() noexcept;
    // Whether memory failed since the last call (and forgets it).
    bool TakeMemoryFailure() noexcept
    {
        const bool failed = m_memoryFailed;
        m_memoryFailed = false;
        return failed;
    }
    // Forgets everything buffered and the codec, without delivering.
    void Reset() noexcept;

    // Nothing buffered that can still become a frame.
    bool Empty() const noexcept;
    // The stream position where the oldest buffered frame begins; only
    // meaningful when !Empty().
    uint64_t PendingStart() const noexcept;

    // For the callback: takes the buffer that holds the delivered frame
    // instead of copying it.  *spare becomes the cutter's buffer (its
    // capacity is reused) and receives the delivered frame's buffer, whose
    // bytes from *offset on are the frame; the record's payload pointer
    // stays valid.  False (nothing changes) when copying the frame is the
    // cheaper way.
    bool TakeFrame(std::vector<uint8_t>* spare, size_t* offset) noexcept;

    // For the callback: the delivered frame's position and time stamp.
    uint64_t FrameStart() const noexcept { return m_frameStart; }
    bool FrameHasPts() const noexcept { return m_frameHasPts; }
    uint64_t FramePts() const noexcept { return m_framePts; }
    uint32_t FrameContext() const noexcept { return m_frameContext; }

private:
    struct Segment {
        uint64_t esOffset; // elementary-stream offset of the payload's first byte
        VideoPacketPlace place;
        bool truncated;
        bool ptsUsed;
    };
    struct Analysis {
        FrameRecord record;
        int structure; // 1 top field, 2 bottom field, 3 frame
    };

    // The segment whose payload holds the es offset (null before the first).
    const Segment* HolderOf(uint64_t offset) const noexcept;
    bool CreateParser() noexcept;
    void ScanCodecSignatures(const uint8_t* data, uint32_t length) noexcept;
    bool Append(const PESPayloadInfo& info, const VideoPacketPlace& place) noexcept;
    // Walks the start codes that arrived since the last call.
    void ScanPictures() noexcept;
    // Whether the start code at es offset q begins a new picture; false
    // with *needMore when its header bytes have not arrived.
    bool StartsPicture(uint64_t q, bool* isPicture, bool* needMore) const noexcept;
    void Boundary(uint64_t at, uint64_t header) noexcept;
    // `picture`: where the first picture unit of the frame begins.
    Analysis Analyse(uint64_t from, uint64_t to, uint64_t picture) noexcept;
    // `header` is where the first unit's header lies: the packet that holds it
    // gives the time stamp (a start code may begin in the packet before).
    void Emit(uint64_t from, uint64_t to, uint64_t header, FrameRecord record, int status) noexcept;
    bool Truncated(uint64_t from, uint64_t to) const noexcept;
    void Compact() noexcept;
    int InputFragment(const PESPayloadInfo& info, const VideoPacketPlace& place) noexcept;

    const uint8_t* At(uint64_t esOffset) const noexcept { return m_es.data() + (esOffset - m_esBase); }
    uint64_t EsEnd() const noexcept { return m_esBase + m_es.size(); }

    std::unique_ptr<CESParser> m_parser;
    int m_encodeType = 0;
    IFrameCallBack* m_callback = nullptr;

    std::vector<uint8_t> m_es; // payload bytes from m_esBase on
    uint64_t m_esBase = 0;
    std::deque<Segment> m_segments;
    uint64_t m_scanPos = 0; // start codes before this have been looked at
    bool m_haveFrame = false; // m_frameBegin is the start of a picture being collected
    uint64_t m_frameBegin = 0;
    uint64_t m_frameHeader = 0;
    uint64_t m_framePicture = 0;
    bool m_frameHasPicture = false;
    bool m_fieldPending = false; // a first field waits for its partner
    uint64_t m_fieldBegin = 0;
    uint64_t m_fieldHeader = 0;
    Analysis m_field {};
    // A payload of the frame being collected could not be kept: the frame
    // is not whole.
    bool m_frameDamaged = false;
    bool m_memoryFailed = false;

    uint8_t m_svacFlags = 0;
    uint8_t m_h264Flags = 0;
    uint8_t m_h265Flags = 0;

    // Fragment-flag frames.
    bool m_fragmentOpen = false;

    // The frame being delivered, while the callback runs.
    bool m_emitting = false;
    uint64_t m_emitFrom = 0;
    uint64_t m_emitTo = 0;

    uint64_t m_frameStart = 0;
    bool m_frameHasPts = false;
    uint64_t m_framePts = 0;
    uint32_t m_frameContext = 0;
};

} // namespace Korzan::StreamParser
