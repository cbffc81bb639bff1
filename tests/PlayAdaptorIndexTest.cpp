// The frame index, position and played time: packed times, the key-frame
// placement with its one-piece margin, PA_GetRefValue and PA_QueryPlayInfo.
#include "fake/AdaptorTestSupport.h"

#include "adaptor/FrameIndex.h"
#include "adaptor/PlayPort.h"
#include "adaptor/PortTable.h"
#include "platform/Platform.h"
#include "support/KzavBuilder.h"
#include "support/TestData.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Korzan::Testing;
using Korzan::Adaptor::AddFeedMark;
using Korzan::Adaptor::CalendarDate;
using Korzan::Adaptor::CFrameDates;
using Korzan::Adaptor::CPlayPort;
using Korzan::Adaptor::DemuxFrameDesc;
using Korzan::Adaptor::FeedMark;
using Korzan::Adaptor::KeyFrameRef;
using Korzan::Adaptor::kNoDate;
using Korzan::Adaptor::MutexLock;
using Korzan::Adaptor::PackCalendarTime;
using Korzan::Adaptor::PackDate;
using Korzan::Adaptor::PackTime;
using Korzan::Adaptor::Ports;
using Korzan::Adaptor::TakeKeyFrameOffset;
using Korzan::Adaptor::UnpackTime;
using Korzan::Adaptor::WriteRefValue;

namespace {

// The bytes are joined by shifts, so the result does not depend on the host's byte order or on
// alignment. Each byte is widened first: a plain uint8_t is promoted to int, and shifting 0x80 or
// more left by 24 does not fit a signed 32-bit value.
uint32_t Le32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
        (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The low half comes first in memory. The upper half is widened before the shift because shifting
// a 32-bit value by 32 is undefined.
uint64_t Le64(const uint8_t* bytes)
{
    return static_cast<uint64_t>(Le32(bytes)) | (static_cast<uint64_t>(Le32(bytes + 4)) << 32);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. A failed conversion is therefore recorded and the test goes on with whatever is in packed.
uint32_t Packed(uint32_t timeStampMs)
{
    uint32_t packed = 0;
    EXPECT_TRUE(PackTime(timeStampMs, &packed));
    return packed;
}

// From the top bit down the word holds 6 bits of year, 4 of month, 5 of day, 5 of hour, 6 of
// minute and 6 of second. The year is stored as its distance from 2000 modulo 64, so only 2000 to
// 2063 survive the round trip.
TEST(PlayAdaptorIndexTest, PackedTimeFields)
{
    struct Case {
        int32_t year, month, day, hour, minute, second;
        uint32_t packed;
        // Kept apart from year because a year outside 2000 to 2063 reads back as a different one.
        uint32_t unpackedYear;
    };
    const Case cases[] = {
        { 2000, 1, 1, 0, 0, 0, (1u << 22) | (1u << 17), 2000 },
        { 2026, 12, 23, 8, 30, 7, (26u << 26) | (12u << 22) | (23u << 17) | (8u << 12) | (30u << 6) | 7u, 2026 },
        { 2063, 12, 31, 23, 59, 59, (63u << 26) | (12u << 22) | (31u << 17) | (23u << 12) | (59u << 6) | 59u, 2063 },
        // 2070 - 2000 = 70, modulo 64 is 6: it reads back as 2006.
        { 2070, 6, 15, 12, 0, 0, (6u << 26) | (6u << 22) | (15u << 17) | (12u << 12), 2006 },
        // Before 2000 the six bits wrap the other way: 1970 packs as 34.
        { 1970, 1, 1, 0, 0, 5, (34u << 26) | (1u << 22) | (1u << 17) | 5u, 2034 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        uint32_t packed = PackCalendarTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(packed, c.packed);
        PlayTimeInfo info = UnpackTime(packed);
        EXPECT_EQ(info.year, c.unpackedYear);
        EXPECT_EQ(info.month, static_cast<uint32_t>(c.month));
        EXPECT_EQ(info.day, static_cast<uint32_t>(c.day));
        EXPECT_EQ(info.hour, static_cast<uint32_t>(c.hour));
        EXPECT_EQ(info.minute, static_cast<uint32_t>(c.minute));
        EXPECT_EQ(info.second, static_cast<uint32_t>(c.second));
    }
}

TEST(PlayAdaptorIndexTest, PackTimeReadsWholeSecondsSince1970InLocalTime)
{
    // The expected value comes from the platform's own conversion, so the test holds in whatever
    // time zone it runs. 4000000000 is above the largest signed 32-bit value and fails if the
    // milliseconds are treated as signed anywhere.
    for (uint32_t timeStamp : { 0u, 999u, 61000u, 4000000000u }) {
        SCOPED_TRACE(timeStamp);
        Korzan::Platform::LocalTime local;
        ASSERT_TRUE(Korzan::Platform::ToLocalTime(timeStamp / 1000, &local));
        EXPECT_EQ(Packed(timeStamp),
            PackCalendarTime(local.year, local.month, local.day, local.hour, local.minute, local.second));
    }
    // Milliseconds within one second pack alike.
    EXPECT_EQ(Packed(60000), Packed(60999));
    // Division by 1000 drops the fraction: 60999 still gives second 60, while 61000 gives 61.
    EXPECT_NE(Packed(60999), Packed(61000));
}

// The search drops marks from the front until one has at least the target number of fed bytes.
// That mark gives the offset and stays in the queue, so a later search with the same target finds
// it again. A target beyond the last mark empties the queue and fails.
TEST(PlayAdaptorIndexTest, KeyFramePlacementKeepsOnePieceOfMargin)
{
    // Each mark pairs the running total of bytes fed up to the end of a frame with the file offset
    // where that frame starts. The offsets grow faster than the totals, by 32 bytes a frame: the
    // first frame feeds 400 bytes but takes 432 in the file.
    const std::deque<FeedMark> marks = { { 400, 0, true }, { 800, 432, true }, { 1000, 864, true },
        { 1400, 1096, true } };
    struct Case {
        // Signed, because the margin of 188 is subtracted below and gives a negative target for
        // small values. An unsigned subtraction would wrap to a huge target and use up every mark.
        int64_t consumed;
        bool found;
        uint64_t offset;
        size_t marksLeft;
    };
    const Case cases[] = {
        // Fewer than 188 bytes consumed: the first mark, nothing removed.
        { 0, true, 0, 4 }, { 187, true, 0, 4 }, { 588, true, 0, 4 }, // target 400: the first mark reaches it
        { 589, true, 432, 3 }, // target 401: past the first frame
        { 988, true, 432, 3 }, // target 800
        { 1188, true, 864, 2 }, // target 1000
        { 1589, false, 0, 0 }, // target 1401: nothing left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consumed);
        // The search removes marks from the queue it is given, so each case needs a fresh one.
        std::deque<FeedMark> copy = marks;
        // A value that no mark holds, so a case expecting offset 0 passes only if the call really
        // wrote it.
        uint64_t offset = 77;
        EXPECT_EQ(TakeKeyFrameOffset(&copy, c.consumed - 188, &offset), c.found);
        if (c.found) {
            EXPECT_EQ(offset, c.offset);
        }
        EXPECT_EQ(copy.size(), c.marksLeft);
    }
}

// A mark that is not video raises the byte total of the video mark before it and adds nothing to
// the queue. The leading data frame has no video before it and gets a mark of its own, which is
// why six calls leave three marks.
TEST(PlayAdaptorIndexTest, AudioAndDataExtendTheVideoFrameBeforeThem)
{
    // Fed in this order: data, I (video), audio, data, P (video), audio.
    std::deque<FeedMark> marks;
    AddFeedMark(&marks, 30, 0, false);
    AddFeedMark(&marks, 430, 62, true);
    AddFeedMark(&marks, 750, 494, false);
    AddFeedMark(&marks, 780, 846, false);
    AddFeedMark(&marks, 980, 908, true);
    AddFeedMark(&marks, 1300, 1140, false);
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0].fedBytes, 30u);
    EXPECT_EQ(marks[0].fileOffset, 0u);
    // Raised from 430 to 750 and then to 780 by the two frames behind it, while the file offset
    // stays that of the video frame.
    EXPECT_EQ(marks[1].fedBytes, 780u);
    EXPECT_EQ(marks[1].fileOffset, 62u);
    EXPECT_EQ(marks[2].fedBytes, 1300u);
    EXPECT_EQ(marks[2].fileOffset, 908u);
    // The player reports the I frame once it has consumed up to the P frame:
    // the I frame, not the audio behind it.
    uint64_t offset = 0;
    ASSERT_TRUE(TakeKeyFrameOffset(&marks, 780 - 188, &offset));
    EXPECT_EQ(offset, 62u);
}

// The estimate is 1000 divided by the whole milliseconds per frame since the entry before,
// starting from time 0 and frame 0. It carries over from entry to entry, so the order of the
// entries below matters. For 5260 the step is 160 ms over two frames, and 1000 / 80 rounds down to
// 12.
TEST(PlayAdaptorIndexTest, RefValueEntriesAndTheirRateEstimates)
{
    struct Entry {
        uint32_t time;
        uint32_t frame;
        uint32_t estimate;
    };
    const Entry entries[] = {
        { 100, 1, 10 }, // 100 ms for one frame
        { 5100, 2, 10 }, // 5,000 ms apart: no estimate, the last one stays
        { 5100, 3, 10 }, // the same time: unchanged
        { 5260, 5, 12 }, // 160 ms for two frames: 80 ms each
        { 5300, 5, 12 }, // no frames between: unchanged
        { 5303, 10, 12 }, // less than a millisecond a frame: unchanged
        { 5343, 11, 25 }, // 40 ms, one frame
    };
    std::vector<KeyFrameRef> refs;
    for (size_t index = 0; index < std::size(entries); ++index) {
        // Adding 2^33 puts every offset beyond 32 bits, so an entry written with only the low half
        // of its offset fails the check.
        refs.push_back(
            KeyFrameRef { 1000u * index + (uint64_t { 1 } << 33), entries[index].time, entries[index].frame });
    }
    // A 20-byte header and 24 bytes for each entry. The filler byte shows which parts the call
    // left alone.
    std::vector<uint8_t> buffer(20 + 24 * refs.size(), 0xAB);
    EXPECT_EQ(WriteRefValue(refs, buffer.data(), static_cast<uint32_t>(buffer.size())), refs.size());
    // The header's first two words are the packed times of the first and the last entry written.
    EXPECT_EQ(Le32(&buffer[0]), Packed(100));
    EXPECT_EQ(Le32(&buffer[4]), Packed(5343));
    for (size_t i = 8; i < 20; ++i) {
        EXPECT_EQ(buffer[i], 0xAB) << "the header's last 12 bytes are the caller's";
    }
    for (size_t index = 0; index < refs.size(); ++index) {
        SCOPED_TRACE(index);
        // An entry holds the 64-bit file offset, then at 8 the time in milliseconds, at 12 the
        // frame number, at 16 the rate estimate and at 20 the packed time.
        const uint8_t* entry = &buffer[20 + 24 * index];
        EXPECT_EQ(Le64(entry), refs[index].fileOffset);
        EXPECT_EQ(Le32(entry + 8), entries[index].time);
        EXPECT_EQ(Le32(entry + 12), entries[index].frame);
        EXPECT_EQ(Le32(entry + 16), entries[index].estimate);
        EXPECT_EQ(Le32(entry + 20), Packed(entries[index].time));
    }
    // A first entry far from 0 keeps the starting estimate of 25.
    std::vector<uint8_t> single(44, 0);
    WriteRefValue({ KeyFrameRef { 0, 90000, 1 } }, single.data(), 44);
    // Byte 36 is the estimate, 16 bytes into the entry that follows the header. 90,000 ms after 0
    // is too long a step to derive a rate from.
    EXPECT_EQ(Le32(&single[36]), 25u);
}

// A date is a count of milliseconds, so plain addition carries through seconds, days, months and
// years before it is packed again. 2026-12-31 23:59:59.500 plus 700 ms, for example, becomes
// 2027-01-01 00:00:00.200 and packs without the fraction.
TEST(PlayAdaptorIndexTest, DatesKeepTheRecordsCalendar)
{
    struct Case {
        int32_t fields[7]; // year, month, day, hour, minute, second, millisecond
        int32_t addMs;
        int32_t packedFields[6]; // what the date plus addMs packs as
    };
    // The February rows cover the leap year rule: 2028 has a 29th, 2027 has not, and neither has
    // 2100, since a century year must be divisible by 400. The last row adds one day, one hour,
    // two minutes and three seconds.
    const Case cases[] = {
        { { 2026, 12, 23, 8, 30, 7, 0 }, 0, { 2026, 12, 23, 8, 30, 7 } },
        { { 2026, 12, 23, 8, 30, 7, 999 }, 0, { 2026, 12, 23, 8, 30, 7 } },
        { { 2026, 12, 31, 23, 59, 59, 500 }, 700, { 2027, 1, 1, 0, 0, 0 } },
        { { 2028, 2, 28, 23, 59, 59, 0 }, 1000, { 2028, 2, 29, 0, 0, 0 } },
        { { 2027, 2, 28, 23, 59, 59, 0 }, 1000, { 2027, 3, 1, 0, 0, 0 } },
        { { 2100, 3, 1, 0, 0, 0, 0 }, -1, { 2100, 2, 28, 23, 59, 59 } },
        { { 2000, 1, 1, 0, 0, 0, 0 }, -1000, { 1999, 12, 31, 23, 59, 59 } },
        { { 2026, 6, 30, 12, 0, 0, 0 }, 86400000 + 3723000, { 2026, 7, 1, 13, 2, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields[0]) + "-" + std::to_string(c.fields[1]) + "-" +
            std::to_string(c.fields[2]) + " " + std::to_string(c.addMs));
        const int32_t* f = c.fields;
        const int64_t date = CalendarDate(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
        // Stops here because adding to the "no date" value would give a meaningless number to
        // pack.
        ASSERT_NE(date, kNoDate);
        const int32_t* p = c.packedFields;
        EXPECT_EQ(PackDate(date + c.addMs), PackCalendarTime(p[0], p[1], p[2], p[3], p[4], p[5]));
    }
    // The difference across the year's end shows that the unit is one millisecond.
    EXPECT_EQ(CalendarDate(2027, 1, 1, 0, 0, 0, 0) - CalendarDate(2026, 12, 31, 23, 59, 59, 500), 500);

    // Fields a record without a date leaves (all 0, or a KZAV packed time of
    // 0, which reads as 2000-00-00), and fields out of range.
    const int32_t undated[][7] = {
        { 0, 0, 0, 0, 0, 0, 0 },
        { 2000, 0, 0, 0, 0, 0, 0 },
        { 2026, 13, 1, 0, 0, 0, 0 },
        { 2026, 12, 32, 0, 0, 0, 0 },
        { 2026, 12, 23, 24, 0, 0, 0 },
        { 2026, 12, 23, 8, 60, 0, 0 },
        { 2026, 12, 23, 8, 30, 60, 0 },
        { 2026, 12, 23, 8, 30, 0, 1000 },
        { 2026, 12, 23, 8, 30, 0, -1 },
        { 10000, 1, 1, 0, 0, 0, 0 },
    };
    // Each row breaks at least one field's range, and one bad field is enough to refuse the whole
    // date. Hour 24 and second 60 are refused rather than carried into the next unit.
    for (const auto& f : undated) {
        EXPECT_EQ(CalendarDate(f[0], f[1], f[2], f[3], f[4], f[5], f[6]), kNoDate)
            << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5] << "." << f[6];
    }
}

// A picture takes the date of the frame with its own time stamp. Without such a dated frame it
// takes the last picture's date moved by the difference of the stamps. Each query also sets the
// base for the next one, so the order of the checks is part of the test.
TEST(PlayAdaptorIndexTest, PictureDatesAreTheirFramesDates)
{
    const int64_t d0 = CalendarDate(2026, 12, 23, 8, 30, 0, 0);
    CFrameDates dates;
    EXPECT_EQ(dates.PictureDate(0), kNoDate) << "no dated frame yet";
    // Decoding order I P B B; the dates tell the frames apart.
    dates.Add(0, d0);
    // The dates deliberately do not rise with the time stamps. A date worked out from the stamp
    // difference would then differ from the frame's own, and the checks can tell which was used.
    dates.Add(120, d0 + 1000);
    dates.Add(40, d0 + 2000);
    dates.Add(80, kNoDate);
    EXPECT_EQ(dates.PictureDate(0), d0);
    EXPECT_EQ(dates.PictureDate(40), d0 + 2000) << "its own frame, out of decoding order";
    EXPECT_EQ(dates.PictureDate(80), d0 + 2040) << "an undated frame: the last picture's date and the difference";
    EXPECT_EQ(dates.PictureDate(120), d0 + 1000);
    // The last picture was 120 at d0 + 1000, so 200 lies 80 ms after it.
    EXPECT_EQ(dates.PictureDate(200), d0 + 1080) << "no frame of its own";
    // The base is now 200 at d0 + 1080. The difference of -50 is applied with its sign and gives
    // d0 + 1030.
    EXPECT_EQ(dates.PictureDate(150), d0 + 1030) << "a step back counts as one";
    dates.Add(300, d0 + 5000);
    EXPECT_EQ(dates.PictureDate(300), d0 + 5000);

    // Frames whose pictures never come give way to the newest.
    for (uint32_t i = 0; i <= CFrameDates::kCapacity; ++i) {
        dates.Add(1000 + i, d0 + 10000 + i);
    }
    // The loop adds one frame more than the capacity, which pushes out stamp 1000. The date then
    // comes from the last picture, 300 at d0 + 5000, plus 700.
    EXPECT_EQ(dates.PictureDate(1000), d0 + 5700) << "the oldest frame was dropped";
    EXPECT_EQ(dates.PictureDate(1001), d0 + 10001);
    EXPECT_EQ(dates.PictureDate(1000 + CFrameDates::kCapacity), d0 + 10000 + CFrameDates::kCapacity);

    dates.Clear();
    // Clearing drops the last picture's date along with the frames; otherwise this would give a
    // date moved on from it.
    EXPECT_EQ(dates.PictureDate(2000), kNoDate);
}

// Drives real ports on top of the fake player. The fake is installed once for the suite and reset
// before each test, while the port table is shared, so every port is closed after each test to
// keep state from leaking into the next.
class PlayAdaptorIndexPortTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallFakePlayer(); }
    void SetUp() override { FakePlayer_Reset(); }
    void TearDown() override
    {
        for (int32_t port = 0; port < PA_PORT_COUNT; ++port) {
            PA_CloseStream(port);
        }
        FakePlayer_WaitIdle(30000);
    }

    // The table entry is dereferenced without a check, so a test must open the port first.
    static CPlayPort& Object(int32_t port) { return *Ports().PortObjectTable[port]; }

    // Replaces the index directly under its lock, which lets a test choose exact entries without
    // feeding a file or firing frames.
    static void Fill(int32_t port, const std::vector<KeyFrameRef>& refs)
    {
        CPlayPort& object = Object(port);
        MutexLock lock(object.refLock);
        object.refIndex = refs;
    }

    // Returns a copy taken under the lock, so the caller can examine it while the port goes on
    // changing its own.
    static std::vector<KeyFrameRef> Refs(int32_t port)
    {
        CPlayPort& object = Object(port);
        MutexLock lock(object.refLock);
        return object.refIndex;
    }

    // The marks have their own lock, separate from the index's. It is taken on every call because
    // the count is polled while the file is still being fed.
    static size_t FeedMarks(int32_t port)
    {
        CPlayPort& object = Object(port);
        MutexLock lock(object.feedLock);
        return object.feedIndex.size();
    }

    // Type 0 is the key frame that the index records; the tests use 1 and 2 for other frames. A
    // failed ASSERT leaves only this helper, not the test that called it.
    static void FireFrame(int32_t port, int32_t frameType, uint32_t time)
    {
        DemuxFrameDesc frame {};
        frame.frameType = frameType;
        frame.timeStamp = time;
        ASSERT_EQ(FakePlayer_FireDemux(port, &frame, 1), 1);
    }

    // A file of data frames with 400-byte payloads, fully fed (432 bytes a
    // frame in the file).
    void OpenFed(int32_t port, size_t frames)
    {
        std::vector<uint8_t> stream;
        for (size_t index = 0; index < frames; ++index) {
            KzavFrameFields fields;
            fields.kind = 0xF1;
            // A different fill byte per frame makes the payloads distinct.
            fields.payload.assign(400, static_cast<uint8_t>(index));
            AppendBytes(&stream, BuildKzavFrame(fields));
        }
        m_file = std::make_unique<TemporaryFile>("PlayAdaptorIndexTest-" + std::to_string(port) + ".kzav", stream);
        ASSERT_EQ(PA_OpenFile(port, m_file->Path().c_str()), 1);
        // Opening returns before the feeding is known to be done, so the helper waits for one mark
        // per frame. Data frames with no video before them are not merged, which makes the count
        // equal to the number of frames.
        ASSERT_TRUE(WaitUntil([&] { return FeedMarks(port) == frames; }));
    }

    // A file of video frames with 400-byte payloads (432 bytes a frame in the
    // file), an I frame where keyFrames says so and P frames elsewhere, each
    // with its packed date (0 for none), fully fed.
    void OpenFedVideo(int32_t port, const std::vector<uint32_t>& packedTimes, const std::vector<bool>& keyFrames)
    {
        // keyFrames must have at least as many elements as packedTimes, because it is indexed
        // without a check.
        std::vector<uint8_t> stream;
        for (size_t index = 0; index < packedTimes.size(); ++index) {
            KzavFrameFields fields;
            fields.kind = keyFrames[index] ? 0xFD : 0xFC;
            fields.sequence = static_cast<uint32_t>(index + 1);
            fields.packedTime = packedTimes[index];
            fields.payload.assign(400, static_cast<uint8_t>(index));
            AppendBytes(&stream, BuildKzavFrame(fields));
        }
        m_file = std::make_unique<TemporaryFile>("PlayAdaptorIndexTest-" + std::to_string(port) + ".kzav", stream);
        ASSERT_EQ(PA_OpenFile(port, m_file->Path().c_str()), 1);
        // Each video frame starts its own mark, so the mark count again equals the frame count.
        ASSERT_TRUE(WaitUntil([&] { return FeedMarks(port) == packedTimes.size(); }));
    }

    // A member rather than a local of the helpers, so the file outlives TearDown, which closes the
    // port that reads it.
    std::unique_ptr<TemporaryFile> m_file;
};

// Collects what the demux callback receives. The lock keeps the list consistent whichever thread
// the callback runs on.
struct PackedFrames {
    std::mutex lock;
    std::vector<uint32_t> headerTimes; // the packed time of each frame delivered
};

void PA_CALL OnPackedFrame(int32_t, const uint8_t* frame, uint32_t length, const DemuxFrameInfo*, int32_t, void* user)
{
    auto* seen = static_cast<PackedFrames*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    // The packed time is the word at byte 16 of the re-packed frame's header. A shorter frame is
    // recorded as 0, which keeps one element per call and cannot match a real date, since month
    // and day are at least 1.
    seen->headerTimes.push_back(length >= 24 ? Le32(frame + 16) : 0);
}

TEST_F(PlayAdaptorIndexPortTest, KeyFramesArePlacedByWhatThePlayerConsumed)
{
    OpenFed(3, 4); // marks (400, 0), (800, 432), (1200, 864), (1600, 1296)
    FireFrame(3, 0, 0); // nothing consumed yet: the first frame
    FireFrame(3, 1, 40);
    FireFrame(3, 2, 80);
    // The consumed bytes add up over the calls: 1000 here and 2000 after the next. Target 812
    // drops the marks at 400 and 800 and stops at 1200, which gives file offset 864.
    ASSERT_EQ(FakePlayer_FireConsumed(3, 1000, 1), 1); // target 812
    FireFrame(3, 0, 120);
    ASSERT_EQ(FakePlayer_FireConsumed(3, 1000, 1), 1); // target 1812: beyond every mark
    FireFrame(3, 0, 160);
    FireFrame(3, 1, 200);

    std::vector<KeyFrameRef> refs = Refs(3);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].fileOffset, 0u);
    EXPECT_EQ(refs[0].time, 0u);
    EXPECT_EQ(refs[0].frameNumber, 1u);
    EXPECT_EQ(refs[1].fileOffset, 864u);
    EXPECT_EQ(refs[1].time, 120u);
    // The counter holds the number the next frame will get and starts at 1. The four frames up to
    // this one take 1 to 4, the unplaced key frame takes none and the last frame takes 5, which
    // leaves 6.
    EXPECT_EQ(refs[1].frameNumber, 4u);
    // The unplaced key frame did not count; the frame after it did.
    EXPECT_EQ(Object(3).frameCounter, 6u);
    // The search for target 1812 went past the last mark, at 1600, and removed them all.
    EXPECT_EQ(FeedMarks(3), 0u);
    EXPECT_EQ(Object(3).lastDemuxTime, 200u);
}

TEST_F(PlayAdaptorIndexPortTest, KeyFrameBeforeAnyMarkAddsNothing)
{
    std::vector<uint8_t> stream;
    KzavFrameFields fields;
    fields.kind = 0xF1;
    fields.payload.assign(400, 1);
    AppendBytes(&stream, BuildKzavFrame(fields));
    TemporaryFile file("PlayAdaptorIndexTest-nomark.kzav", stream);
    FakePlayer_SetResult(14, 4, 1); // nothing gets fed, so nothing is marked
    ASSERT_EQ(PA_OpenFile(4, file.Path().c_str()), 1);
    FireFrame(4, 0, 0);
    // With no mark to search there is no file offset to record, so the key frame is left out and
    // the counter stays at its starting value.
    EXPECT_TRUE(Refs(4).empty());
    EXPECT_EQ(Object(4).frameCounter, 1u);
}

TEST_F(PlayAdaptorIndexPortTest, StreamModeKeepsNoIndex)
{
    ASSERT_EQ(PA_OpenStream(5, 0, 0, 0), 1);
    FireFrame(5, 0, 0);
    FireFrame(5, 1, 40);
    EXPECT_TRUE(Refs(5).empty());
    EXPECT_EQ(Object(5).frameCounter, 1u);
    uint32_t length = 0;
    // A null buffer asks for the size needed. With no entries that is the header alone, and the
    // call still succeeds.
    EXPECT_EQ(PA_GetRefValue(5, nullptr, &length), 1);
    EXPECT_EQ(length, 20u);
}

// A port in stream mode keeps no index of its own, so the entries put in by hand are the only
// ones.
TEST_F(PlayAdaptorIndexPortTest, GetRefValueWritesOnlyWholeEntriesThatFit)
{
    ASSERT_EQ(PA_OpenStream(6, 0, 0, 0), 1);
    std::vector<KeyFrameRef> refs;
    for (uint32_t index = 0; index < 5; ++index) {
        refs.push_back(KeyFrameRef { 100u * index, 1000u * index + 40, 25 * index + 1 });
    }
    Fill(6, refs);

    uint32_t length = 0;
    EXPECT_EQ(PA_GetRefValue(6, nullptr, &length), 1);
    EXPECT_EQ(length, 20u + 24u * 5);
    EXPECT_EQ(PA_GetRefValue(6, nullptr, nullptr), 0);

    struct Case {
        uint32_t length;
        size_t entries;
    };
    // The number of entries is (length - 20) / 24 rounded down: 78 leaves 58 bytes, room for two,
    // and 43 leaves 23, room for none.
    const Case cases[] = { { 20 + 24 * 2, 2 }, { 20 + 24 * 2 + 10, 2 }, { 20 + 24 * 5, 5 }, { 20, 0 }, { 43, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Longer than any length passed in, so a write beyond the stated length shows up in the
        // filler as well.
        std::vector<uint8_t> buffer(200, 0xCD);
        length = c.length;
        EXPECT_EQ(PA_GetRefValue(6, buffer.data(), &length), 1);
        EXPECT_EQ(length, c.length) << "the length is not changed when a buffer is given";
        EXPECT_EQ(Le32(&buffer[0]), Packed(refs[0].time));
        // When no entry fits, the header is still written and both of its times are those of the
        // first entry.
        uint32_t lastTime = c.entries > 0 ? refs[c.entries - 1].time : refs[0].time;
        EXPECT_EQ(Le32(&buffer[4]), Packed(lastTime));
        for (size_t index = 0; index < c.entries; ++index) {
            EXPECT_EQ(Le64(&buffer[20 + 24 * index]), refs[index].fileOffset);
            EXPECT_EQ(Le32(&buffer[20 + 24 * index + 12]), refs[index].frameNumber);
        }
        for (size_t i = 20 + 24 * c.entries; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xCD) << "byte " << i << " lies after the last whole entry";
        }
    }
    // Too small for the header: nothing is written and the call fails.
    for (uint32_t small : { 0u, 8u, 19u }) {
        std::vector<uint8_t> buffer(32, 0xCD);
        length = small;
        EXPECT_EQ(PA_GetRefValue(6, buffer.data(), &length), 0);
        EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0xCD));
        EXPECT_EQ(length, small);
    }
}

// A large enough buffer with an empty index makes the call succeed without touching a byte, the
// header included. A caller cannot take success to mean that the header holds times.
TEST_F(PlayAdaptorIndexPortTest, GetRefValueWithoutEntriesLeavesTheHeader)
{
    ASSERT_EQ(PA_OpenStream(7, 0, 0, 0), 1);
    std::vector<uint8_t> buffer(44, 0xCD);
    uint32_t length = 44;
    EXPECT_EQ(PA_GetRefValue(7, buffer.data(), &length), 1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(44, 0xCD));
}

TEST_F(PlayAdaptorIndexPortTest, QueryPlayInfoGivesTheDateOfTheLastPicture)
{
    ASSERT_EQ(PA_OpenStream(8, 0, 0, 0), 1);
    ASSERT_EQ(PA_Play(8, nullptr), 1);
    Korzan::Adaptor::DecodedFrameDesc picture {};
    picture.timeStamp = 3723000; // 1970-01-01 01:02:03 UTC
    ASSERT_EQ(FakePlayer_FireDecoded(8, &picture, 1), 1);

    uint8_t buffer[32];
    std::memset(buffer, 0xCD, sizeof(buffer));
    uint32_t returned = 0;
    EXPECT_EQ(PA_QueryPlayInfo(8, 0, buffer, 23, &returned), 0);
    EXPECT_EQ(returned, 0u);
    // The result is six 32-bit words, so 24 bytes is the least accepted and 23 fails above. The
    // second argument does not change the outcome: 5 works here, and 0 works in the test of dated
    // records.
    EXPECT_EQ(PA_QueryPlayInfo(8, 5, buffer, 24, &returned), 1);
    EXPECT_EQ(returned, 24u);
    // No record date exists in this stream, so the time stamp is read as milliseconds since 1970
    // and converted to local time. Going through the same conversion keeps the check valid in any
    // time zone.
    PlayTimeInfo expected = UnpackTime(Packed(3723000));
    const uint32_t fields[] = { expected.year, expected.month, expected.day, expected.hour, expected.minute,
        expected.second };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Le32(&buffer[4 * i]), fields[i]) << "field " << i;
    }
    for (size_t i = 24; i < sizeof(buffer); ++i) {
        EXPECT_EQ(buffer[i], 0xCD);
    }
    // Missing pointers fail without writing.
    EXPECT_EQ(PA_QueryPlayInfo(8, 0, nullptr, 24, &returned), 0);
    // The successful call above filled the buffer, so it is reset to make a write by the failing
    // call visible.
    std::memset(buffer, 0xCD, sizeof(buffer));
    EXPECT_EQ(PA_QueryPlayInfo(8, 0, buffer, 24, nullptr), 0);
    EXPECT_EQ(buffer[0], 0xCD);
}

// The player's time stamps run 40 ms a frame while the records are a second
// apart: the records date the frames, the key frames and the pictures.  A
// file whose records carry no date keeps dating them by the time stamps.
TEST_F(PlayAdaptorIndexPortTest, FramesKeyFramesAndPicturesAreDatedByTheirRecords)
{
    const std::vector<bool> keyFrames = { true, false, true, false };
    const std::vector<uint32_t> recordDates = { PackCalendarTime(2026, 12, 31, 23, 59, 58),
        PackCalendarTime(2026, 12, 31, 23, 59, 59), PackCalendarTime(2027, 1, 1, 0, 0, 0),
        PackCalendarTime(2027, 1, 1, 0, 0, 1) };
    const uint32_t stamps[] = { 0, 40, 80, 120 };
    for (bool dated : { true, false }) {
        SCOPED_TRACE(dated ? "dated records" : "records without a date");
        const int32_t port = dated ? 10 : 11;
        // A packed time of 0 has month and day 0, which is not a valid date, so these records
        // count as undated.
        OpenFedVideo(port, dated ? recordDates : std::vector<uint32_t>(4, 0), keyFrames);
        PackedFrames seen;
        ASSERT_EQ(PA_SetDemuxCallBack(port, &OnPackedFrame, &seen), 1);
        ASSERT_EQ(PA_Play(port, nullptr), 1);
        // Each frame is reported once the player has consumed it.
        for (size_t index = 0; index < 4; ++index) {
            // The totals are 400, 800, 1200 and 1600, giving targets 212, 612, 1012 and 1412. Each
            // target falls inside the frame being reported, so the two key frames land on the
            // marks at 400 and 1200, with file offsets 0 and 864.
            ASSERT_EQ(FakePlayer_FireConsumed(port, 400, 1), 1);
            FireFrame(port, keyFrames[index] ? 0 : 1, stamps[index]);
        }
        // Dated records win over the time stamps; without them the stamp itself is converted.
        auto expected = [&](size_t index) { return dated ? recordDates[index] : Packed(stamps[index]); };

        // Key frames in the index, and the header words of the first and last.
        std::vector<uint8_t> buffer(20 + 24 * 2);
        uint32_t length = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(PA_GetRefValue(port, buffer.data(), &length), 1);
        EXPECT_EQ(Le64(&buffer[20]), 0u);
        EXPECT_EQ(Le64(&buffer[44]), 864u);
        // The entries start at bytes 20 and 44, and each has its packed time 20 bytes in.
        EXPECT_EQ(Le32(&buffer[20 + 20]), expected(0));
        EXPECT_EQ(Le32(&buffer[44 + 20]), expected(2));
        EXPECT_EQ(Le32(&buffer[0]), expected(0));
        EXPECT_EQ(Le32(&buffer[4]), expected(2));

        // The pictures: each of a frame, then one 1,500 ms after the last.
        struct Picture {
            uint32_t stamp;
            uint32_t packed;
        };
        // The last picture has no frame of its own. It lies 1,500 ms after the one at 120, dated
        // 00:00:01, so its date is 00:00:02.5 and packs as second 2.
        const Picture pictures[] = { { 0, expected(0) }, { 40, expected(1) }, { 80, expected(2) }, { 120, expected(3) },
            { 1620, dated ? PackCalendarTime(2027, 1, 1, 0, 0, 2) : Packed(1620) } };
        for (const Picture& picture : pictures) {
            SCOPED_TRACE(picture.stamp);
            Korzan::Adaptor::DecodedFrameDesc shown {};
            shown.timeStamp = picture.stamp;
            ASSERT_EQ(FakePlayer_FireDecoded(port, &shown, 1), 1);
            uint8_t info[24];
            uint32_t returned = 0;
            ASSERT_EQ(PA_QueryPlayInfo(port, 0, info, sizeof(info), &returned), 1);
            PlayTimeInfo date = UnpackTime(picture.packed);
            const uint32_t fields[] = { date.year, date.month, date.day, date.hour, date.minute, date.second };
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(Le32(&info[4 * i]), fields[i]) << "field " << i;
            }
        }

        // The re-packed frames, delivered as their pictures were shown.
        ASSERT_EQ(PA_SetDemuxCallBack(port, nullptr, nullptr), 1);
        // Five pictures were shown but only four frames were fired, so the picture without a frame
        // must not deliver one.
        ASSERT_EQ(seen.headerTimes.size(), 4u);
        for (size_t index = 0; index < 4; ++index) {
            EXPECT_EQ(seen.headerTimes[index], expected(index)) << "frame " << index;
        }
        EXPECT_EQ(PA_CloseFile(port), 1);
    }
}

TEST_F(PlayAdaptorIndexPortTest, PlayedTimeIsZeroRightAfterOpeningAFile)
{
    OpenFed(9, 1);
    // All bits set means that no picture has been shown yet. The played time has to treat this as
    // 0 instead of subtracting with it.
    EXPECT_EQ(Object(9).firstFrameTime, 0xFFFFFFFFu);
    EXPECT_EQ(Object(9).lastFrameTime, 0xFFFFFFFFu);
    EXPECT_EQ(PA_GetPlayedTimeEx(9), 0u);
    EXPECT_EQ(PA_GetPlayedTime(9), 0u);
    ASSERT_EQ(PA_Play(9, nullptr), 1);
    Korzan::Adaptor::DecodedFrameDesc picture {};
    picture.timeStamp = 1000;
    ASSERT_EQ(FakePlayer_FireDecoded(9, &picture, 1), 1);
    picture.timeStamp = 3500;
    ASSERT_EQ(FakePlayer_FireDecoded(9, &picture, 1), 1);
    // Played time runs from the first picture to the last: 3500 - 1000 = 2500 ms. The call below
    // gives whole seconds, rounded down to 2.
    EXPECT_EQ(PA_GetPlayedTimeEx(9), 2500u);
    EXPECT_EQ(PA_GetPlayedTime(9), 2u);
}

} // namespace
