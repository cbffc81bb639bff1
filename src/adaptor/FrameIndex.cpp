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

} // namespace

void AddFeedMark(std::deque<FeedMark>* marks, uint64_t fedBytes, uint64_t fileOffset, bool video)
{
    if (!video && !marks->empty() && marks->back().video) {
        marks->back().fedBytes = fedBytes;
        return;
    }
    marks->push_back(FeedMark { fedBytes, fileOffset, video });
}

bool TakeKeyFrameOffset(std::deque<FeedMark>* marks, int64_t target, uint64_t* fileOffset) noexcept
{
    while (!marks->empty() && static_cast<int64_t>(marks->front().fedBytes) < target) {
        marks->pop_front();
    }
    if (marks->empty()) {
        return false;
    }
    *fileOffset = marks->front().fileOffset;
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
    if (!Platform::ToLocalTime(static_cast<int64_t>(timeStampMs / 1000), &local)) {
        return false;
    }
    *packed = PackCalendarTime(local.year, local.month, local.day, local.hour, local.minute, local.second);
    return true;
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
    StoreLE32(out, info.year);
    StoreLE32(out + 4, info.month);
    StoreLE32(out + 8, info.day);
    StoreLE32(out + 12, info.hour);
    StoreLE32(out + 16, info.minute);
    StoreLE32(out + 20, info.second);
}

uint32_t RefValueSize(size_t entryCount) noexcept
{
    uint64_t size = kRefValueHeaderSize + static_cast<uint64_t>(kRefValueEntrySize) * entryCount;
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

uint32_t WriteRefValue(const std::vector<KeyFrameRef>& refs, uint8_t* buffer, uint32_t length) noexcept
{
    if (buffer == nullptr || length < kRefValueHeaderSize) {
        return 0;
    }
    uint32_t firstPacked = 0;
    if (!refs.empty() && PackTime(refs.front().time, &firstPacked)) {
        StoreLE32(buffer, firstPacked);
        StoreLE32(buffer + 4, firstPacked);
    }
    uint32_t previousTime = 0;
    uint32_t previousFrame = 0;
    uint32_t estimate = kDefaultRateEstimate;
    uint32_t written = 0;
    uint64_t position = kRefValueHeaderSize;
    for (const KeyFrameRef& ref : refs) {
        if (position + kRefValueEntrySize > length) {
            break;
        }
        uint8_t* entry = buffer + position;
        uint32_t packed = 0;
        PackTime(ref.time, &packed);
        StoreLE32(buffer + 4, packed);

        uint32_t timeStep = ref.time - previousTime;
        uint32_t frameStep = ref.frameNumber - previousFrame;
        if (timeStep >= 1 && timeStep <= kMaxRateInterval && frameStep > 0 && timeStep / frameStep > 0) {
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
