#include "RemuxTimeline.h"

#include <algorithm>
#include <cstdlib>

namespace Korzan::Tools {

namespace {

// A wall clock and a counter that disagree by more than this have seen a
// reset (the wall clock has whole seconds only, and recorders stamp it at
// their own pace).
constexpr int64_t kWallTolerance = 3000;
// Without a wall clock, a step further than this either way is a reset: no
// recorder leaves a gap of an hour inside one file and keeps counting.
constexpr int64_t kLongestGapWithoutWallClock = 3600 * 1000;

// Days since 0000-03-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra;
}

} // namespace

std::optional<int64_t> WallClockMs(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    if (year <= 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || millisecond < 0 || millisecond > 999) {
        return std::nullopt;
    }
    const int64_t days = DaysFromCivil(year, month, day);
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + millisecond;
}

ClockUnwrapper::ClockUnwrapper(uint64_t wrapMs, int64_t nominalStepMs)
    : m_wrapMs(wrapMs)
    , m_nominalStepMs(nominalStepMs)
{
}

int64_t ClockUnwrapper::Unwrap(uint32_t stamp, std::optional<int64_t> wallMs, int64_t origin)
{
    if (!m_started) {
        m_started = true;
        m_lastStamp = stamp;
        m_last = origin;
        m_lastWall = wallMs;
        return m_last;
    }
    int64_t step;
    if (m_wrapMs != 0) {
        const int64_t wrap = static_cast<int64_t>(m_wrapMs);
        step = static_cast<int64_t>((static_cast<uint64_t>(stamp) + m_wrapMs - m_lastStamp % m_wrapMs) % m_wrapMs);
        if (step > wrap / 2) {
            step -= wrap; // backward: B pictures, audio beside video
        }
    } else {
        step = static_cast<int64_t>(stamp) - static_cast<int64_t>(m_lastStamp);
    }
    if (wallMs && m_lastWall) {
        const int64_t wallStep = *wallMs - *m_lastWall;
        if (std::llabs(wallStep - step) > kWallTolerance && m_wrapMs != 0 && wallStep > 0) {
            // A gap longer than half the wrap period: the wall clock says how
            // many periods went by.
            const int64_t wrap = static_cast<int64_t>(m_wrapMs);
            const int64_t periods = (wallStep - step + wrap / 2) / wrap;
            step += periods * wrap;
        }
        if (std::llabs(wallStep - step) > kWallTolerance) {
            ++m_resets;
            step = wallStep > 0 ? wallStep : m_nominalStepMs;
        }
    } else if (std::llabs(step) > kLongestGapWithoutWallClock) {
        ++m_resets;
        step = m_nominalStepMs;
    }
    m_lastStamp = stamp;
    m_last += step;
    if (wallMs) {
        m_lastWall = wallMs;
    }
    return m_last;
}

DecodeTimes::DecodeTimes(unsigned delay, int64_t stepEstimate)
    : m_delay(delay)
    , m_step(std::max<int64_t>(stepEstimate, 1))
{
}

void DecodeTimes::Add(int64_t pts)
{
    m_pending.push_back(pts);
}

bool DecodeTimes::Ready(unsigned window, bool ended) const
{
    return !m_pending.empty() && (ended || m_pending.size() > window);
}

int64_t DecodeTimes::Next()
{
    // The smallest time not yet taken, among the frames known so far.
    auto smallest = std::min_element(m_pending.begin(), m_pending.end());
    int64_t dts;
    if (m_given < m_delay) {
        // The first `delay` frames decode ahead of the first picture shown;
        // the pool keeps its times, so that it lags `delay` frames behind.
        dts = *smallest - static_cast<int64_t>(m_delay - m_given) * m_step;
    } else {
        dts = *smallest;
        m_pending.erase(smallest);
    }
    ++m_given;
    if (m_haveLast && dts <= m_last) {
        dts = m_last + 1;
    }
    m_haveLast = true;
    m_last = dts;
    return dts;
}

void DisplayOrder::ReleaseWaiting(std::vector<Release>* released, size_t keep)
{
    size_t count = m_waiting.size() > keep ? m_waiting.size() - keep : 0;
    for (size_t i = 0; i < count; ++i) {
        released->push_back(Release { m_waiting[i].second, m_next++ });
    }
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(count));
}

void DisplayOrder::Add(
    uint64_t id, bool bPicture, std::optional<OrderKey> key, int64_t skipped, std::vector<Release>* released)
{
    if (key) {
        if (m_held) {
            released->push_back(Release { *m_held, m_next++ });
            m_held.reset();
        }
        if (!m_waiting.empty() && m_waiting.back().first.epoch != key->epoch) {
            ReleaseWaiting(released, 0); // every count of the old epoch comes first
        }
        m_next += skipped;
        auto at = std::upper_bound(m_waiting.begin(), m_waiting.end(), *key,
            [](const OrderKey& k, const std::pair<OrderKey, uint64_t>& w) { return k < w.first; });
        m_waiting.insert(at, { *key, id });
        ReleaseWaiting(released, kDisplayWindow);
        return;
    }
    ReleaseWaiting(released, 0);
    if (bPicture) {
        m_next += skipped;
        released->push_back(Release { id, m_next++ });
        return;
    }
    if (m_held) {
        released->push_back(Release { *m_held, m_next++ });
    }
    m_next += skipped;
    m_held = id;
}

void DisplayOrder::Finish(std::vector<Release>* released)
{
    ReleaseWaiting(released, 0);
    if (m_held) {
        released->push_back(Release { *m_held, m_next++ });
        m_held.reset();
    }
}

} // namespace Korzan::Tools
