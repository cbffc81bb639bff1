// CTimeStampClock: the time stamp of each video frame of one stream, in
// milliseconds.  Where the container gives time stamps, they are taken from
// the records and their wrapping clock is unwrapped into a steadily rising
// count that starts at the first frame's value; otherwise the frames are
// counted at their frame rate from 0.
#pragma once

#include <StreamParser.h>

#include <cstdint>

namespace Korzan::Player {

class CTimeStampClock {
public:
    static constexpr int32_t kDefaultFrameRate = 25;

    // The period after which the container's time stamps of this stream type
    // wrap, in milliseconds; 0 when the container gives none.
    static uint64_t WrapPeriodMs(int32_t streamType) noexcept;

    // The time stamp of the next video frame, in input order.
    uint32_t Next(const FrameRecord& record) noexcept;

    void Reset() noexcept { *this = CTimeStampClock {}; }

private:
    bool m_started = false;
    uint64_t m_wrap = 0; // of the stream the clock follows
    int64_t m_value = 0; // unwrapped, milliseconds
    uint64_t m_lastRaw = 0; // container clocks: the last record's value
    int64_t m_countBase = 0; // counted clocks: the value where the rate last changed
    int64_t m_countFrames = 0; // frames counted since then
    int32_t m_rate = 0;
};

} // namespace Korzan::Player
