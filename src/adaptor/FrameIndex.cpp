#include "FrameIndex.h"

#include "platform/Platform.h"

namespace Korzan::Adaptor {

namespace {

// The frame rate an entry reports while no two entries give a better one.
constexpr uint32_t kDefaultRateEstimate = 25;
// Entries further apart than this say nothing about the frame rate.
constexpr uint32_t kMaxRateInterval = 4000;

void PutLe32(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

void PutLe64(uint8_t* out, uint64_t value) noexcept
{
    PutLe32(out, static_cast<uint32_t>(value));
    PutLe32(out + 4, static_cast<uint32_t>(value >> 32));
}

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
    // Modulo 64 also for years before 2000: the field keeps the low six bits.
    uint32_t yearField = static_cast<uint32_t>(year - 2000) & 0x3F;
    return (yearField << 26) | ((static_cast<uint32_t>(month) & 0xF) << 22) |
        ((static_cast<uint32_t>(day) & 0x1F) << 17) | ((static_cast<uint32_t>(hour) & 0x1F) << 12) |
        ((static_cast<uint32_t>(minute) & 0x3F) << 6) | (static_cast<uint32_t>(second) & 0x3F);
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
    PlayTimeInfo info;
    info.year = 2000 + (packed >> 26);
    info.month = (packed >> 22) & 0xF;
    info.day = (packed >> 17) & 0x1F;
    info.hour = (packed >> 12) & 0x1F;
    info.minute = (packed >> 6) & 0x3F;
    info.second = packed & 0x3F;
    return info;
}

void WritePlayTimeInfo(const PlayTimeInfo& info, uint8_t* out) noexcept
{
    PutLe32(out, info.year);
    PutLe32(out + 4, info.month);
    PutLe32(out + 8, info.day);
    PutLe32(out + 12, info.hour);
    PutLe32(out + 16, info.minute);
    PutLe32(out + 20, info.second);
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
        PutLe32(buffer, firstPacked);
        PutLe32(buffer + 4, firstPacked);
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
        PutLe32(buffer + 4, packed);

        uint32_t timeStep = ref.time - previousTime;
        uint32_t frameStep = ref.frameNumber - previousFrame;
        if (timeStep >= 1 && timeStep <= kMaxRateInterval && frameStep > 0 && timeStep / frameStep > 0) {
            estimate = 1000 / (timeStep / frameStep);
        }
        previousTime = ref.time;
        previousFrame = ref.frameNumber;

        PutLe64(entry, ref.fileOffset);
        PutLe32(entry + 8, ref.time);
        PutLe32(entry + 12, ref.frameNumber);
        PutLe32(entry + 16, estimate);
        PutLe32(entry + 20, packed);
        position += kRefValueEntrySize;
        ++written;
    }
    return written;
}

} // namespace Korzan::Adaptor
