// File-mode speed levels: the frame rate each level plays at, and the wait
// after each frame that gives that rate.
#pragma once

#include <cstdint>

namespace Korzan::Adaptor {

constexpr int32_t kSlowestSpeedLevel = 0;
constexpr int32_t kNormalSpeedLevel = 4;
constexpr int32_t kFastestSpeedLevel = 8;

// Frames per second of levels 0 to 8; level 4 is normal speed.
constexpr float kSpeedLevelFrameRates[kFastestSpeedLevel + 1] = { 1.5625f, 3.125f, 6.25f, 12.5f, 25.0f, 50.0f, 100.0f,
    150.0f, 200.0f };

constexpr float kNormalFrameRate = kSpeedLevelFrameRates[kNormalSpeedLevel];

// The reading thread waits 125 ms divided by the frame rate after each frame
// (truncated toward zero): 5 ms at normal speed, none from 150 frames a
// second on.
constexpr uint32_t FrameWaitMs(float frameRate) noexcept
{
    if (!(frameRate > 0.0f)) {
        return 0;
    }
    double wait = 125.0 / static_cast<double>(frameRate);
    return wait >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(wait);
}

static_assert(FrameWaitMs(kSpeedLevelFrameRates[0]) == 80 && FrameWaitMs(kNormalFrameRate) == 5 &&
        FrameWaitMs(kSpeedLevelFrameRates[6]) == 1 && FrameWaitMs(kSpeedLevelFrameRates[7]) == 0,
    "speed levels wait 80, 40, 20, 10, 5, 2, 1, 0 and 0 ms");

} // namespace Korzan::Adaptor
