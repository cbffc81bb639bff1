// The time line of a remuxed recording: the records' time stamps (a
// millisecond clock that wraps, a 90 kHz clock divided by 90, or none at
// all) made into rising presentation and decoding times for a muxer.
#pragma once

#include "PictureOrder.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Korzan::Tools {

// Milliseconds since 0000-03-01 of a record's wall-clock date and time, or
// nothing when the record has none.
std::optional<int64_t> WallClockMs(int year, int month, int day, int hour, int minute, int second, int millisecond);

// Turns one track's wrapping millisecond stamps into a continuous count.
// A step is read modulo the wrap period, forward or backward, whichever is
// shorter; where the records carry a wall clock, the wall clock says how
// many wrap periods a long gap spans.  A step the wall clock contradicts by
// more than a few seconds, or one far beyond any gap a recorder leaves, is a
// reset of the counter: the wall-clock step is taken instead, or one nominal
// frame where there is none.
class ClockUnwrapper {
public:
    // wrapMs: the clock's period (0: the stamps do not wrap).
    // nominalStepMs: the step taken over a reset without a wall clock.
    ClockUnwrapper(uint64_t wrapMs, int64_t nominalStepMs);

    // The continuous time of a stamp, in milliseconds; the first stamp is
    // at origin.  wallMs: the record's wall clock, if it has one.
    int64_t Unwrap(uint32_t stamp, std::optional<int64_t> wallMs, int64_t origin = 0);

    // The number of resets seen.
    uint32_t Resets() const { return m_resets; }

private:
    uint64_t m_wrapMs;
    int64_t m_nominalStepMs;
    bool m_started = false;
    uint32_t m_lastStamp = 0;
    int64_t m_last = 0;
    std::optional<int64_t> m_lastWall;
    uint32_t m_resets = 0;
};

// Decoding times for video written in decoding order: the presentation
// times sorted, delayed by `delay` frames (the reordering depth of B
// pictures), so that every frame's decoding time is at or before its
// presentation time and the decoding times rise.
class DecodeTimes {
public:
    // delay: 0 without B pictures; stepEstimate: the frame duration used
    // before the first `delay` times are known.
    DecodeTimes(unsigned delay, int64_t stepEstimate);

    // Adds the presentation time of the next frame in decoding order.
    void Add(int64_t pts);
    // Whether the next decoding time can be given: more than `window`
    // times are waiting, or the stream has ended.  Call Next once per frame.
    bool Ready(unsigned window, bool ended) const;
    // The next frame's decoding time.
    int64_t Next();

private:
    unsigned m_delay;
    int64_t m_step;
    std::deque<int64_t> m_pending; // presentation times not yet taken, in decoding order
    uint64_t m_given = 0;
    bool m_haveLast = false;
    int64_t m_last = 0;
};

// Display order of pictures written in decoding order when the container
// gives no time stamps.  Where a picture's order count is known (H.264,
// H.265) the pictures are shown by it, each one once no more than
// kDisplayWindow pictures wait (or a new epoch of counts begins).
// Otherwise a B picture is shown as it comes and an I or P picture when the
// next I or P picture arrives.  Each picture gets a display index; a
// sequence gap leaves its frames out of the indices.
class DisplayOrder {
public:
    static constexpr size_t kDisplayWindow = 4;
    struct Release {
        uint64_t id = 0;
        int64_t index = 0;
    };
    // Adds picture `id`; the pictures whose index is now known are appended
    // to released.
    void Add(uint64_t id, bool bPicture, std::optional<OrderKey> key, int64_t skipped, std::vector<Release>* released);
    // At the end: the pictures still waiting.
    void Finish(std::vector<Release>* released);

private:
    void ReleaseWaiting(std::vector<Release>* released, size_t keep);

    int64_t m_next = 0;
    std::optional<uint64_t> m_held;
    std::vector<std::pair<OrderKey, uint64_t>> m_waiting; // sorted by key
};

} // namespace Korzan::Tools
