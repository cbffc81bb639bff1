// StreamClock: what the time stamps in the frame records of one stream type
// count, as a player or a tool needs to know it.  Each stream type's clock is
// given by its row in the parser factory (ParserFactory.cpp), also for
// formats whose parser is still to come.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

enum class ClockSource : uint8_t {
    // The container gives no time stamps: a player counts the frames at
    // their frame rate.
    FrameCount,
    // The records carry the container's millisecond counter.
    Milliseconds,
    // The records carry a 90 kHz presentation clock divided by 90.
    Pts90kHz,
};

struct StreamClock {
    ClockSource source = ClockSource::FrameCount;
    // The period after which the records' time stamps wrap, in milliseconds;
    // 0 for a counted clock.
    uint64_t wrapMs = 0;
};

constexpr uint64_t k16BitMsWrap = 65536; // a 16-bit millisecond word (KZAV)
constexpr uint64_t k32BitMsWrap = 4294967296ull; // a 32-bit millisecond count
// The low 32 bits of a 90 kHz clock divided by 90: wraps after 2^32 / 90 ms
// (the fraction of a millisecond lost at each wrap, every 13 hours, is left).
constexpr uint64_t kPts32MsWrap = 4294967296ull / 90;

constexpr StreamClock kFrameCountClock {};
constexpr StreamClock k16BitMsClock { ClockSource::Milliseconds, k16BitMsWrap };
constexpr StreamClock k32BitMsClock { ClockSource::Milliseconds, k32BitMsWrap };
constexpr StreamClock kPts90kHzClock { ClockSource::Pts90kHz, kPts32MsWrap };

// The clock of the stream type's records: its row in the factory table, or a
// counted clock for a code without a row.
StreamClock StreamClockOf(int streamType) noexcept;

} // namespace Korzan::StreamParser
