// CStarStream: "FGGF" headers, each followed by an index of frames and then
// by the frames, each naming its codec by a fourcc.  KZAV frames ("KZM4",
// "KZH4") are read in place by CKZAVStream's ParseOneFrame; "SVH4" frames
// have their H.264 units re-cut (RecutNalUnits); Hik frames ("HKH4") go
// through the Hik parsers (RelayHikFrame); every other frame goes out as it
// is.
//
// A header whose entry count is negative, or whose entries declare a frame
// longer than kMaxFrameLength, is damage: a status-2 record for its magic,
// and the search for the next header goes on after it.  A frame that an
// inner parser cannot read goes out with status 2, never as a good frame.
#pragma once

#include "ByteBuffer.h"
#include "FrameCopies.h"
#include "KZAVStream.h"
#include "MPEG-2/HikPrivateStream.h"
#include "MPEG-2/HikPsStream.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class CStarStream : public CStreamParseBase, public IFrameCallBack {
public:
    static constexpr int64_t kMaxFrameLength = 0x13FFFFF;
    static constexpr int kHeaderSize = 20;
    static constexpr int kEntrySize = 20;

    CStarStream() noexcept;
    ~CStarStream() override;
    CStarStream(const CStarStream&) = delete;
    CStarStream& operator=(const CStarStream&) = delete;

    int GetStreamType() override { return SP_STREAM_STAR; }
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override { return IsFrameStart(code); }
    // Reads the frame of the first queued entry at offset; false to wait.
    bool BuildFrame(CLogicData* data, int offset, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;
    void OnParseBegin() override { m_frameCopies.Reset(); }
    // The frames of an inner Hik parser: the kept record's frame with the
    // returned payload behind it.
    int OnFrame(FrameRecord* frame) override;

    enum class IndexResult : uint8_t { Read, Wait, Damaged };
    // Reads the header and index at *position and moves *position past them.
    virtual IndexResult ParseIndexHeader(CLogicData* data, int* position);

private:
    struct IndexEntry {
        uint32_t size;
        uint32_t time;
        uint32_t fourcc; // upper-cased, in file order read big-endian
        uint16_t width;
        uint16_t height;
        uint16_t type;
    };

    // The Hik frames ("HKH4").  A program stream frame (145) is
    // demultiplexed by CHikPsStream, whose frames come back through OnFrame;
    // a private block (144) is read in place by CHikPrivateStream and goes
    // on.  A frame the Hik parser cannot read, or that gives no frame, goes
    // out with status 2 and its bytes untouched.
    void RelayHikFrame(FrameRecord* frame);
    void RelayKzavFrame(FrameRecord* frame);
    void RelayRecutFrame(FrameRecord* frame);
    void ApplyStarKeyFrame(FrameRecord* frame) noexcept;

    uint32_t m_headerWords[4] = {};
    int m_framesLeft = 0;
    std::vector<IndexEntry> m_queue;
    size_t m_queueHead = 0;
    int32_t m_rateEstimate = 0;
    uint32_t m_videoSeq = 1;
    std::unique_ptr<CKZAVStream> m_kzav;
    std::unique_ptr<CHikPsStream> m_hikPs;
    std::unique_ptr<CHikPrivateStream> m_hikPrivate;
    // The frames the Hik program stream parser gave for the kept record.
    uint32_t m_hikFramesRelayed = 0;
    FrameRecord m_kept {};
    FrameRecord m_keyFrame {};
    ByteBuffer m_build;
    CFrameCopies m_frameCopies;
};

} // namespace Korzan::StreamParser
