// CMPEG2PSDemux: demultiplexes program streams written by Hik devices frame
// by frame, following the devices' conventions: a 20-byte pack header that
// carries a frame number, Hik descriptors in the program stream map, frame
// fragments marked in the last byte of the PES header, and frame types told
// by the pack structure (a map before an I frame, a pack header before a P
// frame, a video packet of PES_priority 0 for a B frame).
//
// Its owner (CHikPsStream) gives it data with Input and receives every frame
// through OnDemuxFrame.  The buffers are allocated when the first data comes
// and grow with it, up to their limits.  A frame that lost bytes (a payload
// beyond the frame buffer, a unit cut short in single-frame mode) is
// discarded; an empty frame is never given out.
#pragma once

#include "ESParse/H264ESParser.h"

#include <StreamParser.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class IDemuxOwner {
public:
    virtual ~IDemuxOwner() = default;
    virtual int OnDemuxFrame(FrameRecord* frame) = 0;
};

// Error codes of Input and of building a frame.
constexpr int32_t kDemuxUnknownUnit = static_cast<int32_t>(0x80000001u);
constexpr int32_t kDemuxMissingArgument = static_cast<int32_t>(0x80000003u);
constexpr int32_t kDemuxNoReference = static_cast<int32_t>(0x80000004u);
constexpr int32_t kDemuxOverflow = static_cast<int32_t>(0x80000005u);

// The calendar time the Hik stream descriptor gives and the clock advances.
struct DemuxClock {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t millisecond = 0;
};

// Advances a calendar time by ms milliseconds (Gregorian months and leap
// years).  A time whose month or day is not valid is left as it is.
void AdvanceDemuxClock(DemuxClock* clock, uint32_t ms) noexcept;

class CMPEG2PSDemux {
public:
    static constexpr size_t kInputLimit = 10485760; // 0xA00000
    static constexpr size_t kFrameLimit = 2097152; // 0x200000
    static constexpr uint32_t kMaxMapSize = 1030;

    // Unit kinds.
    static constexpr int kBFrameUnit = 0;
    static constexpr int kPackUnit = 1; // a P frame
    static constexpr int kMapUnit = 3; // an I frame
    static constexpr int kAudioUnit = 4;
    static constexpr int kPrivateUnit = 5;

    // The parsing state: packs, maps and PES packets update it field by field.
    struct DemuxUnit {
        int32_t unitKind = kPackUnit;
        uint8_t scrambling = 0;
        uint32_t pts45 = 0;
        uint32_t scr = 0;
        uint32_t packFrameNumber = 0;
        bool mapSeen = false;
        uint32_t streamBits = 0;
        uint8_t videoStreamType = 0;
        uint8_t audioStreamType = 0;
        uint8_t privateStreamType = 0;
        DemuxClock clock;
        uint8_t streamValue = 0;
        std::array<uint32_t, 4> device {};
        uint16_t videoValue = 0;
        int32_t videoYear = 0;
        int32_t videoMonth = 0;
        int32_t videoDay = 0;
        int32_t width = 0;
        int32_t height = 0;
        bool interlaced = false;
        uint8_t bFrameCount = 0;
        uint8_t videoFlags[3] = {};
        uint32_t frameInterval = 0; // 90 kHz
        bool clipPresent = false;
        int32_t clipX = 0;
        int32_t clipY = 0;
        int32_t clipWidth = 0;
        int32_t clipHeight = 0;
        uint16_t audioValue = 0;
        bool audioFlag = false;
        uint32_t sampleRate = 0;
        uint32_t bitRate = 0;
    };

    // Allocates nothing yet: the buffers come with the first data.
    int Create() noexcept { return 0; }
    void SetOwner(IDemuxOwner* owner) noexcept { m_owner = owner; }
    // The 40-byte Hik media header; kDemuxMissingArgument when null.
    int SetMediaInfo(const uint8_t* header) noexcept;
    // mode 1: the data is exactly one frame (its bytes are not kept after
    // the call); otherwise a stream.  0, or an error code.
    int Input(int mode, const uint8_t* data, uint32_t length) noexcept;

    const DemuxUnit& Unit() const noexcept { return m_unit; }

private:
    void ProcessBuffer() noexcept;
    void Resynchronise() noexcept;
    int ParseUnit(const uint8_t* p, size_t n) noexcept;
    int ParsePackHeader(const uint8_t* p, size_t n) noexcept;
    int ParsePSMap(const uint8_t* p, size_t n) noexcept;
    bool ParseHikDescriptors(const uint8_t* p, size_t n) noexcept;
    int ParsePES(const uint8_t* p, size_t n) noexcept;
    int SkipPacket(const uint8_t* p, size_t n) noexcept;
    void UpdateClock(DemuxUnit& unit) noexcept;
    void EmitFrame(const DemuxUnit& unit) noexcept;
    int BuildDemuxFrame(const DemuxUnit& unit) noexcept;

    IDemuxOwner* m_owner = nullptr;
    std::unique_ptr<CH264ESParser> m_h264Parser;
    FrameRecord m_frame {};
    int32_t m_encodeType = 0;
    std::vector<uint8_t> m_input;
    size_t m_readPos = 0;
    std::vector<uint8_t> m_es;
    bool m_esDamaged = false;
    DemuxUnit m_unit;
    DemuxUnit m_pending;
    bool m_hasPending = false;
    uint32_t m_bFrameCounter = 0;
    uint32_t m_clockPts = 0;
    bool m_clockSet = false;
    std::array<uint8_t, 40> m_mediaInfo {};
    bool m_hasMediaInfo = false;
    int32_t m_frameMode = 0;
};

} // namespace Korzan::StreamParser
