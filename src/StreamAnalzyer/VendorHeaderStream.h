// CVendorHeaderStream: the base of the vendor formats that put a small fixed
// header, found by a start code, in front of every frame.
//
// Each format is one VendorLayout row (codes, header size, length field,
// type values, copied fields); this class does every check on it:
//   - lengths are computed in 64 bits; a frame shorter than its header or
//     longer than kMaxFrameLength (the own container's limit) is not a frame
//     but a damaged stretch (status 2) whose end is searched for;
//   - formats without a length field search for the next boundary from the
//     end of the header, resuming where the last block stopped; a boundary
//     inside the header makes that stretch status 2;
//   - a frame whose end is checked waits for the 4 bytes after it, so that
//     the records do not depend on where the input is split (at Flush the
//     last frame is taken without them), and is checked before it is
//     counted or parsed, so that a damaged frame whose end is searched for
//     over several blocks leaves no trace but its record.
// A thin class per format names its row and overrides the few hooks where
// the format really differs.
#pragma once

#include "ESParse/H264ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "StreamParseBase.h"
#include "VendorLayout.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CVendorHeaderStream : public CStreamParseBase {
public:
    // The longest frame any of these formats may declare (that of the own
    // KZAV container): a longer length is damage, not a frame to wait for.
    static constexpr int64_t kMaxFrameLength = 0x13FFFFF;

    explicit CVendorHeaderStream(const VendorLayout& layout) noexcept;
    ~CVendorHeaderStream() override = default;
    CVendorHeaderStream(const CVendorHeaderStream&) = delete;
    CVendorHeaderStream& operator=(const CVendorHeaderStream&) = delete;

    int GetStreamType() override { return m_layout->streamType; }
    // Delivers the last frame: a frame whose end check waits for the next
    // start code, and a frame that runs to the next boundary, end here.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    int SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame) override;
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;

protected:
    // What the header tells of the frame at the start code.
    struct FrameShape {
        enum class Outcome : uint8_t {
            NotAFrame, // damaged header: status 2
            Frame, // frameLength bytes, payload after headerSize
            ToBoundary, // runs to the next boundary code
        };
        Outcome outcome = Outcome::NotAFrame;
        int32_t frameKind = SP_FRAME_VIDEO;
        int64_t frameLength = 0;
        int32_t headerSize = 0;
    };

    // The shape of the frame whose first `available` header bytes (at most
    // headerNeeded) are given.  The default reads the row.
    virtual FrameShape ReadShape(const uint8_t* header, int available, uint32_t code);
    // Sets what the format knows of a video record before the ES parser runs.
    virtual void BeforeVideoInfo(uint32_t /*code*/, FrameRecord* /*frame*/) { }
    // Sets what the format copies into a video record, after the ES parser
    // ran; the default copies the row's fields.
    virtual void ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame);
    // Sets what the format copies into an audio record.
    virtual void ApplyAudioFields(const uint8_t* frameBytes, int length, FrameRecord* frame);
    // The codec named in the frame, or 0 when the frame names none (the
    // payload is then probed).  The default reads the row's codecName.
    virtual int32_t NamedEncodeType(const uint8_t* frameBytes, int length);

    // Switches to another row of the same format (a stream that changes its
    // header variant between frames).
    void UseLayout(const VendorLayout& layout) noexcept { m_layout = &layout; }
    const VendorLayout& Layout() const noexcept { return *m_layout; }

    // A field of the given bytes (which must hold it).
    static uint32_t ReadField(const uint8_t* bytes, VendorField field) noexcept;
    // Sets status 2 and the step over a damaged header.
    void MarkNotAFrame(FrameRecord* frame) const noexcept;

    uint32_t m_videoSeq = 1;
    uint32_t m_audioSeq = 1;

private:
    bool TakeFrame(CLogicData* data, int start, const FrameShape& shape, uint32_t code, FrameRecord* frame);
    // Searches the boundary after the frame at start: false to wait.
    bool FindBoundary(CLogicData* data, int start, FrameShape* shape, FrameRecord* frame);
    void FinishVideo(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame);
    void ApplyKeyFrameInfo(FrameRecord* frame) noexcept;
    bool IsVideoType(uint32_t type) const noexcept;
    bool IsAudioType(uint32_t type) const noexcept;
    // The 4 bytes at next begin a frame, or the stream ends before them.
    bool FollowedByFrameStart(CLogicData* data, int next);
    bool EndChecked() const noexcept { return m_layout->endCheck == VendorEndCheck::NextStart; }

    const VendorLayout* m_layout;
    // The frame at the start of the data was found damaged by its boundary
    // search; the search for the end of the damage waits for more data.
    bool m_damagedWaiting = false;
    // 0 until the codec is known (by name, probe or row).
    int32_t m_encodeType = 0;
    // One parser per codec: a stream that changes codec keeps each one's
    // state apart.
    CH264ESParser m_h264Parser;
    CMPEG4ESParser m_mpeg4Parser;
    FrameRecord m_keyFrame {};
};

} // namespace Korzan::StreamParser
