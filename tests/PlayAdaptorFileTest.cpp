// File mode against the scripted fake player library: opening and closing,
// the reading thread's 188-byte feeding with retry, pacing by speed level,
// the end steps and the two file-mode callbacks.
#include "fake/AdaptorTestSupport.h"

#include "adaptor/PlayPort.h"
#include "adaptor/PortTable.h"
#include "adaptor/SpeedLevel.h"
#include "support/KzavBuilder.h"
#include "support/TestData.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Korzan::Testing;
using Korzan::Adaptor::CPlayPort;
using Korzan::Adaptor::FeedMark;
using Korzan::Adaptor::FrameWaitMs;
using Korzan::Adaptor::kModeClosed;
using Korzan::Adaptor::kModeFile;
using Korzan::Adaptor::kSpeedLevelFrameRates;
using Korzan::Adaptor::MutexLock;
using Korzan::Adaptor::Ports;

namespace {

using Ordinals = std::vector<int32_t>;
using Clock = std::chrono::steady_clock;

// The kind byte of the frames that DataFrames builds.
constexpr uint8_t kDataFrame = 0xF1;

// The step of 7 repeats after 256 bytes, so i >> 8 shifts each further block by one. Pieces that
// are swapped, lost or sent twice therefore show in a comparison, and the seed sets one frame
// apart from another.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// A KZAV recording of data frames with the given payload lengths; data
// frames take part in no sequence or key-frame bookkeeping of the parser.
struct Recording {
    std::vector<uint8_t> bytes;
    // What the player should receive: the frames without their KZAV wrapping.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint64_t> offsets; // of each frame in the file
};

Recording DataFrames(const std::vector<size_t>& lengths)
{
    Recording recording;
    for (size_t index = 0; index < lengths.size(); ++index) {
        KzavFrameFields fields;
        fields.kind = kDataFrame;
        fields.timeStamp = static_cast<uint16_t>(40 * index);
        fields.payload = Pattern(lengths[index], static_cast<uint8_t>(index));
        // Taken before the frame is appended, so it is the frame's start: 0 for the first, and for
        // each other one the end of the frame before.
        recording.offsets.push_back(recording.bytes.size());
        recording.payloads.push_back(fields.payload);
        AppendBytes(&recording.bytes, BuildKzavFrame(fields));
    }
    return recording;
}

std::vector<uint8_t> AllPayloads(const Recording& recording)
{
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t>& payload : recording.payloads) {
        AppendBytes(&bytes, payload);
    }
    return bytes;
}

// What the file-mode callbacks saw.
struct CallbackLog {
    // Set as the last step of each callback. A test that has waited for it can read the fields
    // below.
    Signal reference;
    Signal end;
    // Counts both callbacks together, so the one that comes first stores 1 and the other 2.
    std::atomic<int> order { 0 };
    std::atomic<int> referenceOrder { 0 };
    std::atomic<int> endOrder { 0 };
    // The three counters are sampled inside the callback, because they may have moved on by the
    // time the test looks.
    std::atomic<uint64_t> bytesDoneAtReference { 0 };
    std::atomic<uint64_t> fedAtReference { 0 };
    std::atomic<uint64_t> consumedAtReference { 0 };
    std::atomic<int64_t> endTick { 0 };
    std::atomic<int32_t> port { -1 };
};

// Read from the steady clock, so a change of the system time cannot disturb the differences.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void PA_CALL OnReference(int32_t port, void* user)
{
    auto* log = static_cast<CallbackLog*>(user);
    // Looks into the port object directly, which requires the port to stay open while the callback
    // runs.
    CPlayPort& object = *Ports().PortObjectTable[port];
    log->bytesDoneAtReference = object.fileBytesDone.load();
    log->fedAtReference = object.bytesFed.load();
    log->consumedAtReference = object.bytesConsumed.load();
    log->referenceOrder = ++log->order;
    log->port = port;
    // Must stay last: it wakes the test, which then reads the values stored above.
    log->reference.Set();
}

void PA_CALL OnEnd(int32_t port, void* user)
{
    auto* log = static_cast<CallbackLog*>(user);
    // Taken first, so that the bookkeeping below does not add to the measured time.
    log->endTick = NowMs();
    log->endOrder = ++log->order;
    log->port = port;
    log->end.Set();
}

// The tests drive a port through the PA_ calls and check two sides: the calls and bytes the fake
// player recorded, and the port object's own fields. Reading runs on a thread of its own, so they
// wait for a state before they check it.
class PlayAdaptorFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallFakePlayer(); }
    void SetUp() override { FakePlayer_Reset(); }
    void TearDown() override
    {
        // Goes through every port, so that a test which stopped early leaves none open. Closing a
        // port that is not open just returns 0.
        for (int32_t port = 0; port < PA_PORT_COUNT; ++port) {
            PA_CloseFile(port);
            FakePlayer_SetAutoConsume(port, 0);
        }
        FakePlayer_WaitIdle(30000);
    }

    // Valid while the table has an entry for the port. A stop keeps the object; a close leaves a
    // null entry, which must not be dereferenced.
    static CPlayPort& Object(int32_t port) { return *Ports().PortObjectTable[port]; }

    // Opens the file with the player refusing data, so that the reading
    // thread waits at its first piece until Release.
    static void OpenHeld(int32_t port, const std::string& path)
    {
        // Ordinal 14 is the data call and 1 means refused. It must be set before the open, which
        // already starts the reading.
        FakePlayer_SetResult(14, port, 1);
        ASSERT_EQ(PA_OpenFile(port, path.c_str()), 1);
    }
    static void Release(int32_t port) { FakePlayer_SetResult(14, port, 0); }

    // Waits for at least this many bytes, and a null buffer asks for the count only. A test that
    // needs the exact content compares it afterwards.
    static bool WaitForAccepted(int32_t port, size_t bytes)
    {
        return WaitUntil([&] { return FakePlayer_AcceptedBytes(port, nullptr, 0) >= bytes; });
    }
    // Takes the lock because the reading thread adds marks at the same time.
    static size_t FeedMarks(int32_t port)
    {
        CPlayPort& object = Object(port);
        MutexLock lock(object.feedLock);
        return object.feedIndex.size();
    }
};

TEST_F(PlayAdaptorFileTest, SpeedLevelWaits)
{
    // Each level halves the wait and drops the fraction: 80 at level 0, 5 at the normal level 4,
    // then 2, 1 and 0.
    const uint32_t waits[] = { 80, 40, 20, 10, 5, 2, 1, 0, 0 };
    for (int level = 0; level <= 8; ++level) {
        EXPECT_EQ(FrameWaitMs(kSpeedLevelFrameRates[level]), waits[level]) << "level " << level;
    }
}

TEST_F(PlayAdaptorFileTest, OpenStartsReadingBeforePlayAndFeedsIn188BytePieces)
{
    // Lengths around the piece size: 400 leaves a rest of 24, 188 and 376 divide evenly, and 1 and
    // 0 are the smallest. Together they make 1365 bytes.
    const Recording recording = DataFrames({ 400, 400, 188, 1, 0, 376 });
    TemporaryFile file("PlayAdaptorFileTest-pieces.kzav", recording.bytes);
    ASSERT_EQ(PA_OpenFile(3, file.Path().c_str()), 1);
    CPlayPort& object = Object(3);
    EXPECT_EQ(object.mode, kModeFile);
    EXPECT_EQ(object.openKind, kModeFile);
    EXPECT_EQ(object.fileSize, recording.bytes.size());
    EXPECT_EQ(object.filePath, file.Path());
    // Nothing has called PA_Play yet, and the bytes awaited below arrive all the same.
    EXPECT_EQ(object.stopped, 1);
    EXPECT_EQ(PA_GetPlayedTimeEx(3), 0u);

    const std::vector<uint8_t> expected = AllPayloads(recording);
    ASSERT_TRUE(WaitForAccepted(3, expected.size()));
    EXPECT_EQ(AcceptedBytes(3), expected);
    // 400 bytes go as 188 + 188 + 24; an empty payload offers nothing.
    EXPECT_EQ(AcceptedPieces(3), (std::vector<uint32_t> { 188, 188, 24, 188, 188, 24, 188, 1, 188, 188 }));
    // This list leaves out the data calls, ordinal 14, whose number depends on timing.
    const std::vector<int32_t> controls = ControlOrdinalsOf(3);
    ASSERT_GE(controls.size(), 3u);
    // Opening the player port, then setting the consumed callback and the demuxed-frame callback.
    EXPECT_EQ(Ordinals(controls.begin(), controls.begin() + 3), (Ordinals { 13, 17, 58 }));
    std::vector<FakeCall> calls = CallsOf(3);
    // The open call is given the piece size.
    EXPECT_EQ(calls[0].args[2], 188);
    // The callback is registered with the port object's address.
    EXPECT_EQ(calls[1].args[2], reinterpret_cast<intptr_t>(&object));
    // Waited for separately, because the last bytes can be accepted before the last mark is
    // written.
    ASSERT_TRUE(WaitUntil([&] { return FeedMarks(3) == recording.payloads.size(); }));
    {
        // Held for this block only, so the calls further down run without it.
        MutexLock lock(object.feedLock);
        uint64_t fed = 0;
        for (size_t index = 0; index < recording.payloads.size(); ++index) {
            // The marks run 400, 800, 988, 989, 989, 1365. The empty payload gets a mark of its
            // own that repeats the total before it.
            fed += recording.payloads[index].size();
            EXPECT_EQ(object.feedIndex[index].fedBytes, fed) << index;
            EXPECT_EQ(object.feedIndex[index].fileOffset, recording.offsets[index]) << index;
        }
    }
    EXPECT_EQ(object.bytesFed, expected.size());
    EXPECT_EQ(PA_GetPlayPos(3), 1.0f) << "every frame parsed";
    EXPECT_EQ(PA_CloseFile(3), 1);
    EXPECT_EQ(FakePlayer_IsOpen(3), 0);
    EXPECT_EQ(PA_CloseFile(3), 0);
}

TEST_F(PlayAdaptorFileTest, RefusedPiecesAreOfferedAgainUntilAccepted)
{
    const Recording recording = DataFrames({ 400 });
    TemporaryFile file("PlayAdaptorFileTest-refused.kzav", recording.bytes);
    // Three refusals are queued; after them the fake accepts again.
    const int32_t refusals[] = { 1, 1, 1 };
    FakePlayer_QueueResults(14, 4, refusals, 3);
    ASSERT_EQ(PA_OpenFile(4, file.Path().c_str()), 1);
    ASSERT_TRUE(WaitForAccepted(4, 400));
    std::vector<uint32_t> offered;
    for (const FakeCall& call : CallsOf(4)) {
        if (call.ordinal == 14) {
            offered.push_back(static_cast<uint32_t>(call.args[1]));
        }
    }
    // The first 188 bytes are offered four times, then the second 188 and the rest of 24 once
    // each.
    EXPECT_EQ(offered, (std::vector<uint32_t> { 188, 188, 188, 188, 188, 24 }));
    // The repeated offers must not show up as repeated data.
    EXPECT_EQ(AcceptedBytes(4), recording.payloads[0]);
}

TEST_F(PlayAdaptorFileTest, PositionCountsTheBytesParsedSoFar)
{
    const Recording recording = DataFrames({ 400, 400, 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-position.kzav", recording.bytes);
    OpenHeld(5, file.Path());
    // The thread waits at the first frame's first piece: that frame's bytes
    // are covered already.
    ASSERT_TRUE(WaitUntil([] { return CountCalls(5, 14) >= 1; }));
    // offsets[1] is where the first frame ends, so the position is the bytes parsed divided by the
    // file size, here about a quarter.
    EXPECT_FLOAT_EQ(
        PA_GetPlayPos(5), static_cast<float>(recording.offsets[1]) / static_cast<float>(recording.bytes.size()));
    Release(5);
    ASSERT_TRUE(WaitForAccepted(5, 1600));
    EXPECT_EQ(PA_GetPlayPos(5), 1.0f);
    ASSERT_EQ(PA_Stop(5), 1);
    EXPECT_EQ(PA_GetPlayPos(5), 0.0f) << "the file is closed after a stop";
}

TEST_F(PlayAdaptorFileTest, FailedOpenLeavesThePortClosed)
{
    const Recording recording = DataFrames({ 100 });
    TemporaryFile file("PlayAdaptorFileTest-failed.kzav", recording.bytes);
    struct Case {
        const char* what;
        std::string path;
        // The player call that is made to fail; 0 means that none is.
        int32_t failingOrdinal;
        Ordinals calls;
    };
    // Each row lists the calls up to the one that fails and then 15, the close. The close comes
    // even when the player was never opened, as for the missing file.
    const Case cases[] = {
        { "missing file", file.Path() + ".missing", 0, { 15 } },
        { "player port", file.Path(), 13, { 13, 15 } },
        { "consumed callback", file.Path(), 17, { 13, 17, 15 } },
        { "demuxed-frame callback", file.Path(), 58, { 13, 17, 58, 15 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the failure scripted for the row before and empties the log.
        FakePlayer_Reset();
        if (c.failingOrdinal != 0) {
            FakePlayer_SetResult(c.failingOrdinal, 6, 1);
        }
        EXPECT_EQ(PA_OpenFile(6, c.path.c_str()), 0);
        EXPECT_EQ(ControlOrdinalsOf(6), c.calls);
        EXPECT_EQ(Ports().PortObjectTable[6], nullptr);
        EXPECT_EQ(AcceptedPieces(6).size(), 0u);
    }
    FakePlayer_Reset();
    // A null path is refused as well and leaves no port object.
    EXPECT_EQ(PA_OpenFile(6, nullptr), 0);
    EXPECT_EQ(Ports().PortObjectTable[6], nullptr);
}

TEST_F(PlayAdaptorFileTest, EndStepsComeInOrder)
{
    const Recording recording = DataFrames({ 400, 300, 200 });
    TemporaryFile file("PlayAdaptorFileTest-end.kzav", recording.bytes);
    // Lets the fake report accepted data as consumed by itself, so the wait for consumption can
    // end.
    FakePlayer_SetAutoConsume(7, 1);
    // Held so that both callbacks are in place before the reading can reach the end of this short
    // file.
    OpenHeld(7, file.Path());
    CallbackLog log;
    ASSERT_EQ(PA_SetFileRefCallBack(7, OnReference, &log), 1);
    ASSERT_EQ(PA_SetFileEndCallBack(7, OnEnd, &log), 1);
    ASSERT_EQ(PA_Play(7, nullptr), 1);
    // Playing adds 18, 21 and 22 to the three calls of the open. The refused data calls are not in
    // this list.
    EXPECT_EQ(ControlOrdinalsOf(7), (Ordinals { 13, 17, 58, 18, 21, 22 }));
    Release(7);

    // 1. The player has consumed everything; 2. the position reads 1.0;
    // 3. the reference callback.
    ASSERT_TRUE(log.reference.WaitFor());
    EXPECT_EQ(log.port, 7);
    EXPECT_EQ(log.bytesDoneAtReference, recording.bytes.size());
    // 400 + 300 + 200 bytes of payload, without the frame headers.
    EXPECT_EQ(log.fedAtReference, 900u);
    EXPECT_GE(log.consumedAtReference, log.fedAtReference);
    EXPECT_EQ(PA_GetPlayPos(7), 1.0f);
    EXPECT_EQ(log.end.Count(), 0) << "no picture has been shown yet";

    // 4. The file-end callback, two seconds after the last picture.
    Korzan::Adaptor::DecodedFrameDesc picture {};
    // The stamp of the last of the three frames, 2 * 40.
    picture.timeStamp = 80;
    // Read before the picture is fired, so the measured time can only be longer than the real
    // wait, never shorter.
    int64_t shown = NowMs();
    ASSERT_EQ(FakePlayer_FireDecoded(7, &picture, 1), 1);
    ASSERT_TRUE(log.end.WaitFor());
    EXPECT_GE(log.endTick - shown, 1900) << "the tick count may trail by one of its steps";
    EXPECT_EQ(log.referenceOrder, 1);
    EXPECT_EQ(log.endOrder, 2);
    EXPECT_EQ(log.reference.Count(), 1);
    EXPECT_EQ(log.end.Count(), 1);
}

TEST_F(PlayAdaptorFileTest, ReferenceCallbackWaitsUntilThePlayerConsumedEverything)
{
    const Recording recording = DataFrames({ 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-drain.kzav", recording.bytes);
    OpenHeld(8, file.Path());
    CallbackLog log;
    ASSERT_EQ(PA_SetFileRefCallBack(8, OnReference, &log), 1);
    ASSERT_EQ(PA_SetFileEndCallBack(8, OnEnd, &log), 1);
    ASSERT_EQ(PA_Play(8, nullptr), 1);
    Release(8);
    // Two marks mean that all 800 bytes were handed over; only consumption is missing now.
    // Auto-consume is not turned on here, so the test reports it by hand.
    ASSERT_TRUE(WaitUntil([&] { return FeedMarks(8) == 2; }));
    ASSERT_EQ(FakePlayer_FireConsumed(8, 799, 1), 1);
    // One byte short: the thread keeps waiting, however long it is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(log.reference.Count(), 0);
    // The missing byte brings the total to 800, equal to what was fed, and the wait ends.
    ASSERT_EQ(FakePlayer_FireConsumed(8, 1, 1), 1);
    ASSERT_TRUE(log.reference.WaitFor());
    EXPECT_EQ(log.consumedAtReference, 800u);
    // No picture was shown: the file-end callback never comes, and the close
    // ends the wait for it.
    EXPECT_EQ(PA_CloseFile(8), 1);
    EXPECT_EQ(log.end.Count(), 0);
}

TEST_F(PlayAdaptorFileTest, APortThatIsNotPlayingSkipsTheWaitsOfTheEndSteps)
{
    const Recording recording = DataFrames({ 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-idle.kzav", recording.bytes);
    OpenHeld(18, file.Path());
    CallbackLog log;
    ASSERT_EQ(PA_SetFileRefCallBack(18, OnReference, &log), 1);
    ASSERT_EQ(PA_SetFileEndCallBack(18, OnEnd, &log), 1);
    // The file is let through without PA_Play, so the port counts as not playing when the end is
    // reached.
    Release(18);
    // Nothing consumed, yet the whole file is reported handed over.
    ASSERT_TRUE(log.reference.WaitFor());
    EXPECT_EQ(log.consumedAtReference, 0u);
    EXPECT_EQ(log.bytesDoneAtReference, recording.bytes.size());
    Korzan::Adaptor::DecodedFrameDesc picture {};
    // Playing and a picture come only after the reference callback; the close follows at once, and
    // no file-end callback may be counted.
    ASSERT_EQ(PA_Play(18, nullptr), 1);
    ASSERT_EQ(FakePlayer_FireDecoded(18, &picture, 1), 1);
    EXPECT_EQ(PA_CloseFile(18), 1);
    EXPECT_EQ(log.end.Count(), 0);
}

// A host that closes or stops the port from its own file-mode callback.
struct SelfCloseLog {
    Signal called;
    // Starts at -1, which neither call is expected to return, so a result that was never stored
    // cannot pass for a refusal.
    std::atomic<int> closeResult { -1 };
    std::atomic<int> stopResult { -1 };
};

// The end steps run on the reading thread, so a stop or close from here would have to wait for the
// thread it is called on. Both are expected to return 0 instead.
void PA_CALL CloseFromReference(int32_t port, void* user)
{
    auto* log = static_cast<SelfCloseLog*>(user);
    log->stopResult = PA_Stop(port);
    log->closeResult = PA_CloseFile(port);
    log->called.Set();
}

TEST_F(PlayAdaptorFileTest, ClosingItsOwnPortFromTheReferenceCallbackFailsCleanly)
{
    const Recording recording = DataFrames({ 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-selfclose.kzav", recording.bytes);
    OpenHeld(19, file.Path());
    SelfCloseLog log;
    ASSERT_EQ(PA_SetFileRefCallBack(19, CloseFromReference, &log), 1);
    Release(19);
    ASSERT_TRUE(log.called.WaitFor());
    EXPECT_EQ(log.stopResult, 0);
    EXPECT_EQ(log.closeResult, 0);
    // The port is still open, and a close from the host's thread ends it.
    EXPECT_EQ(PA_CloseFile(19), 1);
    EXPECT_EQ(PA_CloseFile(19), 0);
}

TEST_F(PlayAdaptorFileTest, SlowLevelsPaceTheFrames)
{
    // Ten bytes fit in one piece, so the time measured comes from the pacing and not from the
    // feeding.
    const Recording recording = DataFrames({ 10, 10, 10, 10, 10 });
    TemporaryFile file("PlayAdaptorFileTest-pace.kzav", recording.bytes);
    FakePlayer_SetAutoConsume(9, 1);
    OpenHeld(9, file.Path());
    CallbackLog log;
    ASSERT_EQ(PA_SetFileRefCallBack(9, OnReference, &log), 1);
    ASSERT_EQ(PA_Play(9, nullptr), 1);
    // Each call goes down one level, so four calls lead from the normal level 4 to 0, the slowest.
    for (int step = 0; step < 4; ++step) {
        ASSERT_EQ(PA_Slow(9), 1);
    }
    ASSERT_EQ(Object(9).speedLevel, 0);
    // Taken before the release, so that the wait after every frame falls inside the measured time.
    int64_t released = NowMs();
    Release(9);
    ASSERT_TRUE(log.reference.WaitFor());
    // Five frames with 80 ms after each; only a wide lower bound is checked.
    EXPECT_GE(NowMs() - released, 5 * 80 / 2);
    // Play brings the port back to normal speed while it plays.
    FakePlayer_Reset();
    EXPECT_EQ(PA_Play(9, nullptr), 1);
    EXPECT_EQ(Object(9).speedLevel, 4);
    // The player port is already playing, so the second PA_Play resets the level without any
    // control call to the player.
    EXPECT_EQ(ControlOrdinalsOf(9), Ordinals {});
}

TEST_F(PlayAdaptorFileTest, CloseWhilePausedReturnsPromptly)
{
    const Recording recording = DataFrames({ 400, 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-paused.kzav", recording.bytes);
    OpenHeld(10, file.Path());
    ASSERT_EQ(PA_Play(10, nullptr), 1);
    ASSERT_EQ(PA_Pause(10, 1), 1);
    // Released only after the pause is set, so the thread meets the pause while it still has data
    // to feed.
    Release(10);
    // The thread sits in its pause between blocks or in its feeding; either
    // wait ends on the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // No time is measured; a close that waits for a thread stuck in its pause would show as a test
    // that never ends.
    EXPECT_EQ(PA_CloseFile(10), 1);
    EXPECT_EQ(FakePlayer_IsOpen(10), 0);
}

TEST_F(PlayAdaptorFileTest, CloseWhileThePlayerRefusesDataReturnsPromptly)
{
    const Recording recording = DataFrames({ 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-full.kzav", recording.bytes);
    CallbackLog log;
    OpenHeld(11, file.Path());
    ASSERT_EQ(PA_SetFileRefCallBack(11, OnReference, &log), 1);
    ASSERT_EQ(PA_Play(11, nullptr), 1);
    // Three offers of the same piece show that the thread is in its retry loop when the close
    // arrives.
    ASSERT_TRUE(WaitUntil([] { return CountCalls(11, 14) >= 3; }));
    EXPECT_EQ(PA_CloseFile(11), 1);
    // Feeding was abandoned: the thread returned without its end steps.
    EXPECT_EQ(log.reference.Count(), 0);
    // Every offer was refused, so not one byte may count as accepted.
    EXPECT_EQ(FakePlayer_AcceptedBytes(11, nullptr, 0), 0u);
}

TEST_F(PlayAdaptorFileTest, StopThenPlayReadsTheFileAgainFromItsStart)
{
    const Recording recording = DataFrames({ 400, 250 });
    TemporaryFile file("PlayAdaptorFileTest-replay.kzav", recording.bytes);
    FakePlayer_SetAutoConsume(12, 1);
    ASSERT_EQ(PA_OpenFile(12, file.Path().c_str()), 1);
    ASSERT_EQ(PA_Play(12, nullptr), 1);
    ASSERT_TRUE(WaitForAccepted(12, 650));
    ASSERT_TRUE(WaitUntil([&] { return FeedMarks(12) == 2; }));
    Korzan::Adaptor::DemuxFrameDesc key {};
    // A demuxed frame of type 0 adds an entry to the reference index, which the test looks at
    // again after the replay.
    key.frameType = 0;
    key.timeStamp = 0;
    ASSERT_EQ(FakePlayer_FireDemux(12, &key, 1), 1);
    ASSERT_EQ(Object(12).refIndex.size(), 1u);

    ASSERT_EQ(PA_Stop(12), 1);
    // The reference stays good through the stop and the second play, because both keep the same
    // port object.
    CPlayPort& object = Object(12);
    EXPECT_EQ(object.mode, kModeClosed);
    EXPECT_EQ(object.parser, 0);
    EXPECT_FALSE(object.file.IsOpen());
    EXPECT_EQ(object.lastDisplayTick, 0u);
    EXPECT_EQ(FakePlayer_IsOpen(12), 0);
    EXPECT_EQ(PA_SetFileEndCallBack(12, OnEnd, nullptr), 0) << "no file is open after a stop";

    // Clears the bytes accepted in the first run; otherwise the waits and comparisons below would
    // count both runs.
    FakePlayer_Reset();
    ASSERT_EQ(PA_Play(12, nullptr), 1);
    Ordinals reopen = ControlOrdinalsOf(12);
    // Keeps the first six calls only. The minimum prevents a shorter list from being filled up
    // with zeros.
    reopen.resize(std::min<size_t>(reopen.size(), 6));
    EXPECT_EQ(reopen, (Ordinals { 13, 17, 58, 18, 21, 22 }));
    ASSERT_TRUE(WaitForAccepted(12, 650));
    EXPECT_EQ(AcceptedBytes(12), AllPayloads(recording));
    ASSERT_TRUE(WaitUntil([&] { return FeedMarks(12) == 2; }));
    {
        MutexLock lock(object.feedLock);
        EXPECT_EQ(object.feedIndex[0].fedBytes, 400u) << "the counters start again from 0";
        EXPECT_EQ(object.feedIndex[1].fileOffset, recording.offsets[1]);
    }
    // The reference index and the frame counter survive the re-open.
    ASSERT_EQ(FakePlayer_FireDemux(12, &key, 1), 1);
    // Held until the end of the test body and released before TearDown closes the port.
    MutexLock lock(object.refLock);
    ASSERT_EQ(object.refIndex.size(), 2u);
    // The number continues from the frame before the stop instead of starting again.
    EXPECT_EQ(object.refIndex[1].frameNumber, 2u);
}

TEST_F(PlayAdaptorFileTest, DamagedFramesAreCountedButNeitherFedNorRecorded)
{
    KzavFrameFields good;
    good.kind = kDataFrame;
    good.payload = Pattern(400, 1);
    // Copied from the intact frame, so payload and checksum are the only differences.
    KzavFrameFields damaged = good;
    damaged.payload = Pattern(200, 2);
    // Shifts the stored checksum by one, so it no longer matches the frame.
    damaged.checksumDelta = 1;
    KzavFrameFields last = good;
    last.payload = Pattern(300, 3);
    const std::vector<uint8_t> first = BuildKzavFrame(good);
    const std::vector<uint8_t> broken = BuildKzavFrame(damaged);
    const std::vector<uint8_t> stream = Concat({ first, broken, BuildKzavFrame(last) });
    TemporaryFile file("PlayAdaptorFileTest-damaged.kzav", stream);
    ASSERT_EQ(PA_OpenFile(13, file.Path().c_str()), 1);
    // 400 + 300 bytes: the 200 of the damaged frame are left out.
    ASSERT_TRUE(WaitForAccepted(13, 700));
    ASSERT_TRUE(WaitUntil([&] { return FeedMarks(13) == 2; }));
    EXPECT_EQ(AcceptedBytes(13), Concat({ good.payload, last.payload }));
    // The position still reaches the end, so the damaged bytes count as parsed although they were
    // not fed.
    EXPECT_EQ(PA_GetPlayPos(13), 1.0f);
    CPlayPort& object = Object(13);
    MutexLock lock(object.feedLock);
    EXPECT_EQ(object.feedIndex[0].fileOffset, 0u);
    // The frame after the damage is where it lies in the file.
    EXPECT_EQ(object.feedIndex[1].fileOffset, first.size() + broken.size());
    EXPECT_EQ(object.feedIndex[1].fedBytes, 700u);
}

TEST_F(PlayAdaptorFileTest, AudioBetweenVideoFramesExtendsTheMarkOfTheVideoBeforeIt)
{
    KzavFrameFields key;
    key.kind = 0xFD;
    // Width and height are stored in units of 8: 44 * 8 = 352 and 36 * 8 = 288.
    key.tags = { 0x80, 0x00, 44, 36, 0x81, 0x00, 2, 25 }; // 352 x 288, H.264, 25 fps
    // Five bytes of start code and unit type and 395 of filling make 400.
    key.payload = Concat({ { 0x00, 0x00, 0x00, 0x01, 0x65 }, Pattern(395, 1) });
    KzavFrameFields audio;
    audio.kind = 0xF0;
    audio.payload = Pattern(320, 2);
    KzavFrameFields picture;
    picture.kind = 0xFC;
    picture.sequence = 1;
    picture.timeStamp = 40;
    picture.payload = Concat({ { 0x00, 0x00, 0x00, 0x01, 0x41 }, Pattern(195, 3) });
    const std::vector<uint8_t> first = BuildKzavFrame(key);
    const std::vector<uint8_t> sound = BuildKzavFrame(audio);
    // The same audio frame is used twice, once between the pictures and once after the last one.
    TemporaryFile file("PlayAdaptorFileTest-av.kzav", Concat({ first, sound, BuildKzavFrame(picture), sound }));
    ASSERT_EQ(PA_OpenFile(19, file.Path().c_str()), 1);
    ASSERT_TRUE(WaitForAccepted(19, 1240));
    ASSERT_TRUE(WaitUntil([&] {
        CPlayPort& object = Object(19);
        MutexLock lock(object.feedLock);
        // Waits for the byte count and not for two marks, because the second mark exists before
        // the last audio frame has extended it.
        return object.bytesFed == 1240;
    }));
    CPlayPort& object = Object(19);
    MutexLock lock(object.feedLock);
    // Four frames but two marks: audio gets none of its own.
    ASSERT_EQ(object.feedIndex.size(), 2u);
    EXPECT_EQ(object.feedIndex[0].fileOffset, 0u);
    // 400 bytes of the key frame and 320 of the audio after it. The second mark adds 200 and
    // another 320 and ends at 1240.
    EXPECT_EQ(object.feedIndex[0].fedBytes, 720u);
    // The second mark points at its picture, behind the key frame and the first audio frame.
    EXPECT_EQ(object.feedIndex[1].fileOffset, first.size() + sound.size());
    EXPECT_EQ(object.feedIndex[1].fedBytes, 1240u);
}

TEST_F(PlayAdaptorFileTest, TheLastFrameOfABareStreamIsFedAtTheEndOfTheFile)
{
    const std::vector<uint8_t> stream = ReadTestFile("raw/h264_bframes.h264");
    ASSERT_FALSE(stream.empty());
    // Without the end-of-stream call the parser keeps the last picture.
    FeedOptions options;
    // Feeds the parser directly and leaves out the final call, to measure how much it holds back.
    options.flush = false;
    size_t withoutFlush = 0;
    for (const CapturedFrame& frame : FeedThroughApi(stream, options)) {
        withoutFlush += frame.payload.size();
    }
    // Makes sure that the recording suits the test: if the parser kept nothing back, the check
    // below would prove nothing about the end of the file.
    ASSERT_LT(withoutFlush, stream.size());

    TemporaryFile file("PlayAdaptorFileTest-bare.h264", stream);
    ASSERT_EQ(PA_OpenFile(14, file.Path().c_str()), 1);
    // Reaches the full length only if the adaptor makes the parser hand out its last picture.
    ASSERT_TRUE(WaitForAccepted(14, stream.size()));
    EXPECT_EQ(AcceptedBytes(14), stream);
}

TEST_F(PlayAdaptorFileTest, EmptyFileOpensAndCloses)
{
    TemporaryFile file("PlayAdaptorFileTest-empty.kzav", {});
    ASSERT_EQ(PA_OpenFile(15, file.Path().c_str()), 1);
    EXPECT_EQ(Object(15).fileSize, 0u);
    // With a size of 0 there is nothing to divide by, and the position must read 0.0.
    EXPECT_EQ(PA_GetPlayPos(15), 0.0f);
    ASSERT_EQ(PA_Play(15, nullptr), 1);
    EXPECT_EQ(PA_CloseFile(15), 1);
    EXPECT_EQ(FakePlayer_AcceptedBytes(15, nullptr, 0), 0u);
}

TEST_F(PlayAdaptorFileTest, CloseStreamClosesAFilePortCompletely)
{
    const Recording recording = DataFrames({ 400, 400 });
    TemporaryFile file("PlayAdaptorFileTest-closestream.kzav", recording.bytes);
    OpenHeld(16, file.Path());
    // Makes sure that the reading thread is in the middle of feeding when the close comes.
    ASSERT_TRUE(WaitUntil([] { return CountCalls(16, 14) >= 1; }));
    // Empties the log, so that the close is the only control call left in it. It also lifts the
    // refusal, but data calls made meanwhile do not appear in that list.
    FakePlayer_Reset();
    EXPECT_EQ(PA_CloseStream(16), 1);
    EXPECT_EQ(Ports().PortObjectTable[16], nullptr);
    EXPECT_EQ(ControlOrdinalsOf(16), (Ordinals { 15 }));
    EXPECT_EQ(FakePlayer_IsOpen(16), 0);
}

TEST_F(PlayAdaptorFileTest, FileCallbacksAreStoredAndCleared)
{
    const Recording recording = DataFrames({ 400 });
    TemporaryFile file("PlayAdaptorFileTest-setters.kzav", recording.bytes);
    // The thread is held at its first piece, so neither callback can run while the fields are
    // compared.
    OpenHeld(17, file.Path());
    CallbackLog log;
    CPlayPort& object = Object(17);
    EXPECT_EQ(PA_SetFileEndCallBack(17, OnEnd, &log), 1);
    EXPECT_EQ(PA_SetFileRefCallBack(17, OnReference, &log), 1);
    EXPECT_EQ(object.fileEndCallback, &OnEnd);
    EXPECT_EQ(object.fileEndUser, &log);
    EXPECT_EQ(object.fileRefCallback, &OnReference);
    // A null function is accepted and clears the callback, so 1 is returned here as well.
    EXPECT_EQ(PA_SetFileEndCallBack(17, nullptr, nullptr), 1);
    EXPECT_EQ(PA_SetFileRefCallBack(17, nullptr, nullptr), 1);
    EXPECT_EQ(object.fileEndCallback, nullptr);
    EXPECT_EQ(object.fileRefCallback, nullptr);
}

} // namespace
