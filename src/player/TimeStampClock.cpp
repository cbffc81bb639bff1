#include "TimeStampClock.h"

namespace Korzan::Player {

namespace {

constexpr uint64_t k16BitMs = 65536; // KZAV's time stamp word
constexpr uint64_t k32BitMs = 4294967296ull; // 32-bit millisecond counts
// The low 32 bits of a 90 kHz clock divided by 90: wraps after 2^32 / 90 ms
// (the fraction of a millisecond lost at each wrap, every 13 hours, is left).
constexpr uint64_t kPts32Ms = 4294967296ull / 90;

struct ClockRow {
    int32_t streamType;
    uint64_t wrapMs;
};

// One row per stream type whose records carry a millisecond time stamp.
constexpr ClockRow kClocks[] = {
    { SP_STREAM_KZAV, k16BitMs },
    { SP_STREAM_KZAV_TAG94, k16BitMs },
    { SP_STREAM_ZLAV, k16BitMs },
    { SP_STREAM_AVI, k32BitMs },
    { SP_STREAM_FLV, k32BitMs },
    { SP_STREAM_PS, kPts32Ms },
    { SP_STREAM_TS, kPts32Ms },
    { SP_STREAM_RTP, kPts32Ms },
};

constexpr int32_t kMaxFrameRate = 240;

} // namespace

uint64_t CTimeStampClock::WrapPeriodMs(int32_t streamType) noexcept
{
    for (const ClockRow& row : kClocks) {
        if (row.streamType == streamType) {
            return row.wrapMs;
        }
    }
    return 0;
}

uint32_t CTimeStampClock::Next(const FrameRecord& record) noexcept
{
    const uint64_t wrap = WrapPeriodMs(record.streamType);
    if (!m_started || wrap != m_wrap) {
        // A new stream, or one whose kind of clock changed: start from here,
        // a counted clock one default frame after where the last one stood.
        const int64_t next = m_started ? m_value + 1000 / kDefaultFrameRate : 0;
        *this = CTimeStampClock {};
        m_started = true;
        m_wrap = wrap;
        if (wrap != 0) {
            m_lastRaw = record.timeStamp % wrap;
            m_value = static_cast<int64_t>(m_lastRaw);
            return static_cast<uint32_t>(m_value);
        }
        m_countBase = next;
    }
    if (wrap != 0) {
        // The shortest way round the clock: a frame a little behind the last
        // one (B frames in decoding order) goes back, not a whole period on.
        const uint64_t raw = record.timeStamp % wrap;
        const uint64_t delta = (raw + wrap - m_lastRaw) % wrap;
        int64_t step = static_cast<int64_t>(delta);
        if (delta > wrap / 2) {
            step -= static_cast<int64_t>(wrap);
        }
        m_value += step;
        m_lastRaw = raw;
        return static_cast<uint32_t>(m_value);
    }
    const int32_t rate =
        record.frameRate > 0 && record.frameRate <= kMaxFrameRate ? record.frameRate : kDefaultFrameRate;
    if (m_rate != 0 && rate != m_rate) {
        // Count on from where the next frame would have been at the old rate.
        m_countBase += m_countFrames * 1000 / m_rate;
        m_countFrames = 0;
    }
    m_rate = rate;
    // Multiplying before dividing keeps rates such as 30 from drifting.
    m_value = m_countBase + m_countFrames * 1000 / m_rate;
    ++m_countFrames;
    return static_cast<uint32_t>(m_value);
}

} // namespace Korzan::Player
