#include "TimeStampClock.h"

#include "StreamAnalzyer/StreamClock.h"

namespace Korzan::Player {

namespace {

constexpr int32_t kMaxFrameRate = 240;

} // namespace

uint64_t CTimeStampClock::WrapPeriodMs(int32_t streamType) noexcept
{
    // The parser library's factory table knows each format's clock.
    return Korzan::StreamParser::StreamClockOf(streamType).wrapMs;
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
