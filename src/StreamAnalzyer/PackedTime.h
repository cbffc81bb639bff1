// The packed 32-bit date and time of KZAV headers and of the adaptor's
// key-frame index, bit 0 the least significant:
//
//   bits 26-31  year - 2000 (modulo 64)
//   bits 22-25  month
//   bits 17-21  day
//   bits 12-16  hour
//   bits  6-11  minute
//   bits  0-5   second
//
// The packing knows nothing of time zones or calendars: the fields are
// stored as given (each cut to its width) and unpacked as stored.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

struct PackedDateTime {
    int32_t year = 2000; // the full year
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
};

constexpr int32_t kPackedTimeBaseYear = 2000;

namespace PackedTimeField {
constexpr int kYearShift = 26;
constexpr int kMonthShift = 22;
constexpr int kDayShift = 17;
constexpr int kHourShift = 12;
constexpr int kMinuteShift = 6;
constexpr uint32_t kYearMask = 0x3F;
constexpr uint32_t kMonthMask = 0x0F;
constexpr uint32_t kDayMask = 0x1F;
constexpr uint32_t kHourMask = 0x1F;
constexpr uint32_t kMinuteMask = 0x3F;
constexpr uint32_t kSecondMask = 0x3F;
} // namespace PackedTimeField

// Packs the fields, each cut to its width; a year before 2000 keeps the low
// six bits of year - 2000 too.
constexpr uint32_t PackDateTime(const PackedDateTime& time) noexcept
{
    using namespace PackedTimeField;
    return (static_cast<uint32_t>(time.year - kPackedTimeBaseYear) & kYearMask) << kYearShift |
        (static_cast<uint32_t>(time.month) & kMonthMask) << kMonthShift |
        (static_cast<uint32_t>(time.day) & kDayMask) << kDayShift |
        (static_cast<uint32_t>(time.hour) & kHourMask) << kHourShift |
        (static_cast<uint32_t>(time.minute) & kMinuteMask) << kMinuteShift |
        (static_cast<uint32_t>(time.second) & kSecondMask);
}

// The fields of a packed word, the year as 2000 + its 6-bit field.
constexpr PackedDateTime UnpackDateTime(uint32_t packed) noexcept
{
    using namespace PackedTimeField;
    PackedDateTime time;
    time.year = kPackedTimeBaseYear + static_cast<int32_t>((packed >> kYearShift) & kYearMask);
    time.month = static_cast<int32_t>((packed >> kMonthShift) & kMonthMask);
    time.day = static_cast<int32_t>((packed >> kDayShift) & kDayMask);
    time.hour = static_cast<int32_t>((packed >> kHourShift) & kHourMask);
    time.minute = static_cast<int32_t>((packed >> kMinuteShift) & kMinuteMask);
    time.second = static_cast<int32_t>(packed & kSecondMask);
    return time;
}

static_assert(UnpackDateTime(PackDateTime({ 2063, 12, 31, 23, 59, 58 })).year == 2063);
static_assert(PackDateTime({ 2070, 1, 1, 0, 0, 0 }) >> 26 == 6, "the year field wraps modulo 64");

} // namespace Korzan::StreamParser
