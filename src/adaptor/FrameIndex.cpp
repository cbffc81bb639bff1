/*
 * Keeps the time and position bookkeeping that ties frames to file offsets and calendar dates.
 * Dates are milliseconds counted from 1970-01-01 without any time zone, made by CalendarDate and
 * turned into packed 32-bit times by PackDate. Feed marks map a count of fed bytes back to a file
 * offset, and CFrameDates carries the dates of frames over to the pictures shown later, filling
 * gaps from time stamps. WriteRefValue serialises the key-frame list into a buffer that
 * RefValueSize measures, using a reference's own date where it has one and its time stamp
 * otherwise.
 */
#include "FrameIndex.h"

#include "StreamAnalzyer/PackedTime.h"
#include "common/ByteOrder.h"
#include "platform/Platform.h"

namespace Korzan::Adaptor {

namespace {

// The frame rate an entry reports while no two entries give a better one.
constexpr uint32_t kDefaultRateEstimate = 25;
// Entries further apart than this say nothing about the frame rate.
constexpr uint32_t kMaxRateInterval = 4000;

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;
// Dates are made for these years only, far inside what an int64_t holds.
constexpr int32_t kFirstDateYear = 1;
constexpr int32_t kLastDateYear = 9999;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (the
// usual era-of-400-years count).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) noexcept
{
    // Years are counted from March, so that a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // The term (153 * m + 2) / 5 gives the days before month m counted from March: 0 for March, 31
    // for April, 306 for January.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself the era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// The calendar date of a day count from 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, int64_t* month, int64_t* day) noexcept
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days counted so far, so that dividing by 365 gives the right year even on
    // the last day of a leap year or of the era.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March as 0, so 10 and 11 are January and February, which fall in the
    // next calendar year; hence the 1 added to the year below.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// The floor of a / b for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) noexcept
{
    // Division in C++ rounds towards zero, so a negative value with a remainder needs one less: -1
    // / 86400000 is 0, but the day is -1.
    const int64_t quotient = a / b;
    return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
}

} // namespace

int64_t CalendarDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
    int32_t millisecond) noexcept
{
    // Checked before any arithmetic, so that a field out of range gives kNoDate instead of a date
    // carried over from wrong fields.
    if (year < kFirstDateYear || year > kLastDateYear || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 || millisecond > 999) {
        return kNoDate;
    }
    return DaysFromCivil(year, month, day) * kMsPerDay + hour * kMsPerHour + minute * kMsPerMinute +
        second * kMsPerSecond + millisecond;
}

void AddFeedMark(std::deque<FeedMark>* marks, uint64_t fedBytes, uint64_t fileOffset, bool video, int64_t date)
{
    // Other data fed after video stretches the video mark instead of adding its own. With video up
    // to byte 1000 and audio up to 1200, the mark ends at 1200 and keeps the video's file offset
    // and date, so a target of 1100 still finds the video.
    if (!video && !marks->empty() && marks->back().video) {
        marks->back().fedBytes = fedBytes;
        return;
    }
    marks->push_back(FeedMark { fedBytes, fileOffset, video, date });
}

bool TakeKeyFrameOffset(std::deque<FeedMark>* marks, int64_t target, uint64_t* fileOffset, int64_t* date) noexcept
{
    // Marks are in feeding order, and the first one whose end reaches the target covers it. With
    // ends at 1000 and 2500, a target of 1800 drops the first and answers from the second. That
    // one stays queued, so later targets up to 2500 find it too; the dropped ones are gone, so
    // targets should not go backwards.
    while (!marks->empty() && static_cast<int64_t>(marks->front().fedBytes) < target) {
        marks->pop_front();
    }
    if (marks->empty()) {
        return false;
    }
    *fileOffset = marks->front().fileOffset;
    if (date != nullptr) {
        *date = marks->front().date;
    }
    return true;
}

uint32_t PackCalendarTime(
    int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) noexcept
{
    return StreamParser::PackDateTime({ year, month, day, hour, minute, second });
}

bool PackTime(uint32_t timeStampMs, uint32_t* packed) noexcept
{
    Platform::LocalTime local;
    // The time stamp is read as seconds since 1970 and converted to local time, unlike PackDate,
    // which applies no zone. On failure the caller's value is left untouched.
    if (!Platform::ToLocalTime(static_cast<int64_t>(timeStampMs / 1000), &local)) {
        return false;
    }
    *packed = PackCalendarTime(local.year, local.month, local.day, local.hour, local.minute, local.second);
    return true;
}

uint32_t PackDate(int64_t date) noexcept
{
    // Rounding down keeps msOfDay within 0 to 86399999 for dates before 1970 too: -1 becomes day
    // -1 with 86399999 ms, which is 1969-12-31 23:59:59. The date must not be kNoDate, which
    // PackRefTime checks first.
    const int64_t days = FloorDiv(date, kMsPerDay);
    const int64_t msOfDay = date - days * kMsPerDay;
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    CivilFromDays(days, &year, &month, &day);
    return PackCalendarTime(static_cast<int32_t>(year), static_cast<int32_t>(month), static_cast<int32_t>(day),
        static_cast<int32_t>(msOfDay / kMsPerHour), static_cast<int32_t>(msOfDay % kMsPerHour / kMsPerMinute),
        static_cast<int32_t>(msOfDay % kMsPerMinute / kMsPerSecond));
}

bool PackRefTime(const KeyFrameRef& ref, uint32_t* packed) noexcept
{
    if (ref.date != kNoDate) {
        *packed = PackDate(ref.date);
        return true;
    }
    return PackTime(ref.time, packed);
}

void CFrameDates::Add(uint32_t timeStamp, int64_t date) noexcept
{
    // Frames without a date take no slot; PictureDate works out their dates from the last known
    // one.
    if (date == kNoDate) {
        return;
    }
    if (m_count == kCapacity) {
        // A frame whose picture never came: the oldest gives way.
        for (size_t i = 1; i < m_count; ++i) {
            m_entries[i - 1] = m_entries[i];
        }
        --m_count;
    }
    m_entries[m_count++] = Entry { timeStamp, date };
}

int64_t CFrameDates::PictureDate(uint32_t timeStamp) noexcept
{
    int64_t date = kNoDate;
    // The picture's own frame; it and every frame before it in time are
    // done with (the decoding order may differ from the display order).
    size_t kept = 0;
    // Compacts the array in place: kept never passes i, so no entry is overwritten before it is
    // read. If several entries have the picture's time stamp, the last one added gives the date.
    for (size_t i = 0; i < m_count; ++i) {
        const Entry entry = m_entries[i];
        if (entry.timeStamp == timeStamp) {
            date = entry.date;
        }
        if (entry.timeStamp > timeStamp) {
            m_entries[kept++] = entry;
        }
    }
    m_count = kept;
    if (date == kNoDate && m_lastDate != kNoDate) {
        // Between records: the time-stamp difference, signed, since the
        // last dated picture.
        date = m_lastDate + static_cast<int32_t>(timeStamp - m_lastStamp);
    }
    if (date != kNoDate) {
        // A worked-out date becomes the new base as well, so each step covers only the distance to
        // the previous picture. After stamp 5000, a picture at 5040 gets the last date plus 40 ms,
        // and one at 4960 gets it minus 40 ms.
        m_lastStamp = timeStamp;
        m_lastDate = date;
    }
    return date;
}

void CFrameDates::Clear() noexcept
{
    // The entries need no wiping, since only the first m_count are read. Resetting m_lastDate is
    // what stops dates from being continued out of the old stream.
    m_count = 0;
    m_lastStamp = 0;
    m_lastDate = kNoDate;
}

PlayTimeInfo UnpackTime(uint32_t packed) noexcept
{
    const StreamParser::PackedDateTime time = StreamParser::UnpackDateTime(packed);
    PlayTimeInfo info;
    info.year = static_cast<uint32_t>(time.year);
    info.month = static_cast<uint32_t>(time.month);
    info.day = static_cast<uint32_t>(time.day);
    info.hour = static_cast<uint32_t>(time.hour);
    info.minute = static_cast<uint32_t>(time.minute);
    info.second = static_cast<uint32_t>(time.second);
    return info;
}

void WritePlayTimeInfo(const PlayTimeInfo& info, uint8_t* out) noexcept
{
    // Six little-endian 32-bit values, so out must have room for 24 bytes.
    StoreLE32(out, info.year);
    StoreLE32(out + 4, info.month);
    StoreLE32(out + 8, info.day);
    StoreLE32(out + 12, info.hour);
    StoreLE32(out + 16, info.minute);
    StoreLE32(out + 20, info.second);
}

uint32_t RefValueSize(size_t entryCount) noexcept
{
    // Summed in 64 bits and held at the 32-bit maximum, so that a huge list does not wrap round to
    // a small size.
    uint64_t size = kRefValueHeaderSize + static_cast<uint64_t>(kRefValueEntrySize) * entryCount;
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

uint32_t WriteRefValue(const std::vector<KeyFrameRef>& refs, uint8_t* buffer, uint32_t length) noexcept
{
    if (buffer == nullptr || length < kRefValueHeaderSize) {
        return 0;
    }
    uint32_t firstPacked = 0;
    if (!refs.empty() && PackRefTime(refs.front(), &firstPacked)) {
        // The header holds the packed times of the first and the last entry. Both start as the
        // first; the loop overwrites the second with each entry it writes, so in a short buffer it
        // names the last entry that fitted.
        StoreLE32(buffer, firstPacked);
        StoreLE32(buffer + 4, firstPacked);
    }
    uint32_t previousTime = 0;
    uint32_t previousFrame = 0;
    uint32_t estimate = kDefaultRateEstimate;
    uint32_t written = 0;
    uint64_t position = kRefValueHeaderSize;
    for (const KeyFrameRef& ref : refs) {
        // Only whole entries are written; the returned count tells the caller how many there was
        // room for.
        if (position + kRefValueEntrySize > length) {
            break;
        }
        uint8_t* entry = buffer + position;
        // Stays 0 in the entry when no packed time can be made.
        uint32_t packed = 0;
        PackRefTime(ref, &packed);
        StoreLE32(buffer + 4, packed);

        uint32_t timeStep = ref.time - previousTime;
        uint32_t frameStep = ref.frameNumber - previousFrame;
        // Steps that run backwards wrap to large unsigned values and are refused: the time step by
        // the limit, the frame step by a quotient of 0, which would also be a division by zero
        // below. An entry without a usable step repeats the previous estimate.
        if (timeStep >= 1 && timeStep <= kMaxRateInterval && frameStep > 0 && timeStep / frameStep > 0) {
            // 2000 ms over 50 frames are 40 ms each and give 25; whole-number division turns 2000
            // ms over 60 frames into 33 ms and 30.
            estimate = 1000 / (timeStep / frameStep);
        }
        previousTime = ref.time;
        previousFrame = ref.frameNumber;

        StoreLE64(entry, ref.fileOffset);
        StoreLE32(entry + 8, ref.time);
        StoreLE32(entry + 12, ref.frameNumber);
        StoreLE32(entry + 16, estimate);
        StoreLE32(entry + 20, packed);
        position += kRefValueEntrySize;
        ++written;
    }
    return written;
}

} // namespace Korzan::Adaptor
