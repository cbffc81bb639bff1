// The adaptor's ports and exports against the scripted fake player library:
// port checks, the port-number allocator, stream mode, playing control with
// its state table, sound and volume, unload.
#include "fake/AdaptorTestSupport.h"

#include "adaptor/PlayPort.h"
#include "adaptor/PortTable.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Korzan::Testing;
using Korzan::Adaptor::CPlayPort;
using Korzan::Adaptor::CPortTable;
using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::kModeClosed;
using Korzan::Adaptor::kModeStream;
using Korzan::Adaptor::Ports;

namespace {

using Ordinals = std::vector<int32_t>;

// Fixture for the adaptor tests, which share one process-wide port table. SetUp gives each test a
// reset fake, and TearDown closes whatever the test left open, so a failed ASSERT in the middle of
// a test does not leave its port open for the next one.
class PlayAdaptorTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, not once per test. A test that puts another library in place
    // therefore has to install the fake again itself.
    static void SetUpTestSuite() { InstallFakePlayer(); }
    void SetUp() override { FakePlayer_Reset(); }
    void TearDown() override
    {
        // Walks every number instead of tracking which ports a test opened. A close of an unopened
        // port just answers 0, and PA_CloseStream is used whatever the port's mode, since either
        // close function takes either mode.
        for (int32_t port = 0; port < PA_PORT_COUNT; ++port) {
            PA_CloseStream(port);
        }
        // Comes after the closes because a picture callback held by a paused port returns once its
        // port is closed. Waiting first could use up the full 30 seconds.
        FakePlayer_WaitIdle(30000);
    }

    // The port's object; the port must be open.
    static CPlayPort& Object(int32_t port) { return *Ports().PortObjectTable[port]; }
};

// Ports 0 to 159 only.
const int32_t kBadPorts[] = { 160, -1 /* 0xFFFFFFFF */, 1000 };

// The start flag belongs to the process, so the expected result depends on whether an earlier test
// has already opened a port. Both cases are covered, which keeps the test valid in any test order
// and when run alone.
TEST_F(PlayAdaptorTest, PlayerLibraryStartsOnceBeforeTheFirstPortObject)
{
    // Read before the first open, because that open sets the flag.
    bool startedBefore = Ports().playerStarted;
    ASSERT_EQ(PA_OpenStream(1, 0, 0, 0), 1);
    ASSERT_EQ(PA_CloseStream(1), 1);
    ASSERT_EQ(PA_OpenStream(2, 0, 0, 0), 1);
    std::vector<FakeCall> calls = AllCalls();
    ASSERT_FALSE(calls.empty());
    uint32_t starts = 0;
    for (const FakeCall& call : calls) {
        starts += call.ordinal == 3 ? 1 : 0;
    }
    if (!startedBefore) {
        // The first call of the process, before the player port is opened.
        EXPECT_EQ(calls[0].ordinal, 3);
        EXPECT_EQ(calls[1].ordinal, 13);
    }
    // Two opens give one start in a fresh process and none if the library was already running, so
    // the start is tied to the process and not to the port.
    EXPECT_EQ(starts, startedBefore ? 0u : 1u);
    EXPECT_TRUE(Ports().playerStarted);
}

// Each table entry wraps one export and answers true if the export refused the port. Where an
// export has output arguments, the entry also requires them to be unchanged.
TEST_F(PlayAdaptorTest, EveryPortExportRefusesNumbersAboveTheTable)
{
    // The file really exists, so a refusal by PA_OpenFile comes from the port number and not from
    // a missing file.
    TemporaryFile file("PlayAdaptorTest-refused.bin", std::vector<uint8_t>(100, 0));
    uint8_t buffer[64] = {};
    // Marker values: PA_GetPictureSize must leave both at -7 when it refuses.
    int32_t width = -7;
    int32_t height = -7;
    // The lambdas hide the differing signatures and failure values, such as 0.0f from
    // PA_GetPlayPos, behind one bool, so a single loop can try every entry with every bad port.
    const std::vector<std::pair<const char*, std::function<bool(int32_t)>>> exports = {
        { "PA_OpenStream", [](int32_t p) { return PA_OpenStream(p, 0, 0, 0) == 0; } },
        { "PA_SetStreamOpenMode", [](int32_t p) { return PA_SetStreamOpenMode(p, 0) == 0; } },
        { "PA_InputData", [&](int32_t p) { return PA_InputData(p, buffer, 10) == 0; } },
        { "PA_CloseStream", [](int32_t p) { return PA_CloseStream(p) == 0; } },
        { "PA_OpenFile", [&](int32_t p) { return PA_OpenFile(p, file.Path().c_str()) == 0; } },
        { "PA_CloseFile", [](int32_t p) { return PA_CloseFile(p) == 0; } },
        { "PA_Play", [](int32_t p) { return PA_Play(p, nullptr) == 0; } },
        { "PA_Stop", [](int32_t p) { return PA_Stop(p) == 0; } },
        { "PA_Pause", [](int32_t p) { return PA_Pause(p, 1) == 0; } },
        { "PA_Fast", [](int32_t p) { return PA_Fast(p) == 0; } },
        { "PA_Slow", [](int32_t p) { return PA_Slow(p) == 0; } },
        { "PA_SetFileEndCallBack", [](int32_t p) { return PA_SetFileEndCallBack(p, nullptr, nullptr) == 0; } },
        { "PA_SetFileRefCallBack", [](int32_t p) { return PA_SetFileRefCallBack(p, nullptr, nullptr) == 0; } },
        { "PA_GetRefValue",
            [](int32_t p) {
                // A marker again. An accepted size query would replace 1234 with the size of the
                // index, which is 20 even for a port without key frames.
                uint32_t length = 1234;
                return PA_GetRefValue(p, nullptr, &length) == 0 && length == 1234;
            } },
        { "PA_QueryPlayInfo",
            [&](int32_t p) {
                uint32_t returned = 99;
                return PA_QueryPlayInfo(p, 0, buffer, sizeof(buffer), &returned) == 0 && returned == 99;
            } },
        { "PA_GetPlayPos", [](int32_t p) { return PA_GetPlayPos(p) == 0.0f; } },
        { "PA_GetPlayedTime", [](int32_t p) { return PA_GetPlayedTime(p) == 0; } },
        { "PA_GetPlayedTimeEx", [](int32_t p) { return PA_GetPlayedTimeEx(p) == 0; } },
        { "PA_SetDecCallBackEx", [](int32_t p) { return PA_SetDecCallBackEx(p, nullptr, nullptr) == 0; } },
        { "PA_SetDemuxCallBack", [](int32_t p) { return PA_SetDemuxCallBack(p, nullptr, nullptr) == 0; } },
        { "PA_RegisterDrawFun", [](int32_t p) { return PA_RegisterDrawFun(p, nullptr, nullptr) == 0; } },
        { "PA_SetDisplayBuf", [](int32_t p) { return PA_SetDisplayBuf(p, 15) == 0; } },
        { "PA_OpenSound", [](int32_t p) { return PA_OpenSound(p) == 0; } },
        { "PA_OpenSoundShare", [](int32_t p) { return PA_OpenSoundShare(p) == 0; } },
        { "PA_CloseSoundShare", [](int32_t p) { return PA_CloseSoundShare(p) == 0; } },
        { "PA_SetVolume", [](int32_t p) { return PA_SetVolume(p, 100) == 0; } },
        { "PA_GetVolume", [](int32_t p) { return PA_GetVolume(p) == 0; } },
        { "PA_SnapPicture", [&](int32_t p) { return PA_SnapPicture(p, file.Path().c_str(), 0) == 0; } },
        { "PA_GetPic",
            [&](int32_t p) {
                uint32_t returned = 99;
                return PA_GetPic(p, buffer, sizeof(buffer), &returned, 0) == 0 && returned == 99;
            } },
        { "PA_GetPictureSize",
            [&](int32_t p) { return PA_GetPictureSize(p, &width, &height) == 0 && width == -7 && height == -7; } },
        { "PA_FreePort", [](int32_t p) { return PA_FreePort(p) == 0; } },
    };
    // 160 is the first number past the table. -1 would pass a signed "less than 160" check, so it
    // shows that negative numbers are refused too; the message prints it as 4294967295.
    for (int32_t port : kBadPorts) {
        for (const auto& [name, refuses] : exports) {
            EXPECT_TRUE(refuses(port)) << name << " on port " << static_cast<uint32_t>(port);
        }
    }
    // Not one of them reached the player library.
    EXPECT_EQ(FakePlayer_CallCount(), 0u);
}

// Port 7 is a valid number without an object behind it. The exports have to notice that before
// they use the object or call the player.
TEST_F(PlayAdaptorTest, PortExportsFailOnAPortThatIsNotOpen)
{
    uint8_t data[8] = {};
    EXPECT_EQ(PA_SetStreamOpenMode(7, 0), 0);
    EXPECT_EQ(PA_InputData(7, data, sizeof(data)), 0);
    EXPECT_EQ(PA_Play(7, nullptr), 0);
    EXPECT_EQ(PA_Stop(7), 0);
    EXPECT_EQ(PA_Pause(7, 1), 0);
    EXPECT_EQ(PA_Fast(7), 0);
    EXPECT_EQ(PA_Slow(7), 0);
    EXPECT_EQ(PA_CloseStream(7), 0);
    EXPECT_EQ(PA_CloseFile(7), 0);
    EXPECT_EQ(PA_OpenSound(7), 0);
    EXPECT_EQ(PA_SetVolume(7, 5), 0);
    EXPECT_EQ(PA_GetVolume(7), 0);
    EXPECT_EQ(PA_GetPlayPos(7), 0.0f);
    EXPECT_EQ(FakePlayer_CallCount(), 0u);
}

// The allocator only hands out numbers and is separate from the port objects: a number can be
// taken while its port is closed, and freed while its port is open.
TEST_F(PlayAdaptorTest, GetPortHandsOutNumbersInOrderUntilAllAreTaken)
{
    // Frees every number first, so the sequence below starts at 0 whatever ran before. PA_FreePort
    // answers 1 for numbers that were not in use as well.
    for (int32_t port = 0; port < PA_PORT_COUNT; ++port) {
        ASSERT_EQ(PA_FreePort(port), 1);
    }
    // A null pointer is refused without using up a number: the next call still yields 0.
    EXPECT_EQ(PA_GetPort(nullptr), 0);
    int32_t port = -1;
    for (int32_t expected : { 0, 1, 2 }) {
        ASSERT_EQ(PA_GetPort(&port), 1);
        EXPECT_EQ(port, expected);
    }
    // A handed-out number opens nothing.
    EXPECT_EQ(PA_Play(2, nullptr), 0);
    // The lowest free number goes out first. With 0, 1 and 2 taken and 1 freed, the next answers
    // are 1 and then 3.
    EXPECT_EQ(PA_FreePort(1), 1);
    ASSERT_EQ(PA_GetPort(&port), 1);
    EXPECT_EQ(port, 1);
    for (int32_t expected = 3; expected < PA_PORT_COUNT; ++expected) {
        ASSERT_EQ(PA_GetPort(&port), 1);
        ASSERT_EQ(port, expected);
    }
    port = 12345;
    EXPECT_EQ(PA_GetPort(&port), 0);
    EXPECT_EQ(port, 12345) << "nothing is written when every number is in use";
    // Freeing a number that is not in use is fine; freeing never closes.
    ASSERT_EQ(PA_OpenStream(40, 0, 0, 0), 1);
    EXPECT_EQ(PA_FreePort(40), 1);
    EXPECT_EQ(PA_FreePort(40), 1);
    EXPECT_EQ(PA_SetStreamOpenMode(40, 0), 1);
    // All other numbers are still taken, so the freed 40 is the one possible answer, even though
    // port 40 itself is open.
    ASSERT_EQ(PA_GetPort(&port), 1);
    EXPECT_EQ(port, 40);
    // Gives all the numbers back, as the table they are kept in outlives this test.
    for (int32_t number = 0; number < PA_PORT_COUNT; ++number) {
        PA_FreePort(number);
    }
}

// The player gets the port object's address as the user value of both callbacks, and that is how
// the static callback functions find their port again.
TEST_F(PlayAdaptorTest, StreamOpenRegistersBothCallbacksWithThePortObject)
{
    ASSERT_EQ(PA_OpenStream(9, 1, 2, 3), 1);
    std::vector<FakeCall> calls = CallsOf(9);
    ASSERT_EQ(calls.size(), 3u);
    // The fake records arguments as integers, so pointers are compared in integer form.
    const int64_t object = reinterpret_cast<intptr_t>(&Object(9));
    EXPECT_EQ(calls[0].ordinal, 13);
    // The 1, 2 and 3 given to PA_OpenStream do not show up here: the player's open gets fixed
    // values instead.
    EXPECT_EQ(calls[0].args[0], 0);
    EXPECT_EQ(calls[0].args[1], 0);
    EXPECT_EQ(calls[0].args[2], 188);
    EXPECT_EQ(calls[1].ordinal, 17);
    EXPECT_EQ(calls[1].args[0], reinterpret_cast<intptr_t>(&CPlayPort::OnConsumed));
    EXPECT_EQ(calls[1].args[1], 1);
    EXPECT_EQ(calls[1].args[2], object);
    EXPECT_EQ(calls[2].ordinal, 58);
    EXPECT_EQ(calls[2].args[0], reinterpret_cast<intptr_t>(&CPlayPort::OnDemuxed));
    EXPECT_EQ(calls[2].args[1], 1);
    EXPECT_EQ(calls[2].args[2], object);
    EXPECT_EQ(Object(9).mode, kModeStream);
    EXPECT_EQ(Object(9).openKind, kModeStream);
    // An open port is not yet a playing one; stopped stays 1 until PA_Play.
    EXPECT_EQ(Object(9).stopped, 1);
    EXPECT_EQ(PA_SetStreamOpenMode(9, 0), 1);
    EXPECT_EQ(PA_SetStreamOpenMode(9, 0xFFFFFFFF), 1);
}

TEST_F(PlayAdaptorTest, FailedStreamOpenClosesThePlayerPortAndLeavesThePortClosed)
{
    struct Case {
        int32_t failingOrdinal;
        Ordinals calls;
    };
    // A refused 13 has opened nothing, so no 15 follows. Once 13 has succeeded, a failure of 17 or
    // 58 must be followed by 15, or the player port would stay open with no object to close it.
    const Case cases[] = {
        { 13, { 13 } },
        { 17, { 13, 17, 15 } },
        { 58, { 13, 17, 58, 15 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingOrdinal);
        // Clears the failure scripted in the previous round; otherwise the second case would
        // already fail at 13 and never reach 17.
        FakePlayer_Reset();
        FakePlayer_SetResult(c.failingOrdinal, 11, 1);
        EXPECT_EQ(PA_OpenStream(11, 0, 0, 0), 0);
        EXPECT_EQ(ControlOrdinalsOf(11), c.calls);
        EXPECT_EQ(Ports().PortObjectTable[11], nullptr);
        EXPECT_EQ(PA_SetStreamOpenMode(11, 0), 0);
    }
}

TEST_F(PlayAdaptorTest, OpeningAnOpenPortFailsAndLeavesItPlaying)
{
    ASSERT_EQ(PA_OpenStream(12, 0, 0, 0), 1);
    ASSERT_EQ(PA_Play(12, nullptr), 1);
    // The pointer is kept to prove that the same object survives, not a new one put in its place.
    CPlayPort* object = Ports().PortObjectTable[12];
    FakePlayer_Reset();
    EXPECT_EQ(PA_OpenStream(12, 0, 0, 0), 0);
    // An existing file, so that the open port is the reason for the refusal.
    TemporaryFile file("PlayAdaptorTest-open.bin", std::vector<uint8_t>(10, 1));
    EXPECT_EQ(PA_OpenFile(12, file.Path().c_str()), 0);
    EXPECT_EQ(FakePlayer_CallCount(), 0u);
    EXPECT_EQ(Ports().PortObjectTable[12], object);
    EXPECT_EQ(object->stopped, 0);
    EXPECT_EQ(object->mode, kModeStream);
}

// bytesFed moves only on acceptance: 300 + 20 gives 320, the refused 50 leaves it there, and the
// repeated 50 brings it to 370.
TEST_F(PlayAdaptorTest, InputDataCountsOnlyWhatThePlayerAccepts)
{
    ASSERT_EQ(PA_OpenStream(13, 0, 0, 0), 1);
    const uint8_t data[300] = { 1, 2, 3 };
    EXPECT_EQ(PA_InputData(13, data, 300), 1);
    EXPECT_EQ(PA_InputData(13, data, 20), 1);
    EXPECT_EQ(Object(13).bytesFed, 320u);
    // This result stays in force until it is set again, unlike the results given to
    // FakePlayer_QueueResults, which are used up one by one.
    FakePlayer_SetResult(14, 13, 1); // full: not now
    EXPECT_EQ(PA_InputData(13, data, 50), 0);
    EXPECT_EQ(Object(13).bytesFed, 320u);
    // Nothing is queued: a refused piece is the host's to repeat.
    FakePlayer_SetResult(14, 13, 0);
    EXPECT_EQ(PA_InputData(13, data, 50), 1);
    EXPECT_EQ(Object(13).bytesFed, 370u);
    EXPECT_EQ(AcceptedPieces(13), (std::vector<uint32_t> { 300, 20, 50 }));
    std::vector<FakeCall> calls = CallsOf(13);
    // The player receives the host's own pointer, so the adaptor makes no copy on the way.
    EXPECT_EQ(calls.back().args[0], reinterpret_cast<intptr_t>(data));
}

TEST_F(PlayAdaptorTest, ConsumedCallbackAddsForItsOwnPortOnly)
{
    ASSERT_EQ(PA_OpenStream(14, 0, 0, 0), 1);
    // Goes through the callback registered at the open, as a real player would call it. The two
    // calls add 1000 and 24, which makes 1024.
    ASSERT_EQ(FakePlayer_FireConsumed(14, 1000, 1), 1);
    ASSERT_EQ(FakePlayer_FireConsumed(14, 24, 1), 1);
    EXPECT_EQ(Object(14).bytesConsumed, 1024u);
    // A call naming another port, or another user value, is ignored.
    CPlayPort::OnConsumed(15, 0, 500, 0, &Object(14), 0);
    CPlayPort::OnConsumed(14, 0, 500, 0, nullptr, 0);
    EXPECT_EQ(Object(14).bytesConsumed, 1024u);
}

// PA_Play does one of three things: it starts an opened port, resumes a playing one, or reopens
// and starts a stopped one. The recorded ordinals tell these cases apart.
TEST_F(PlayAdaptorTest, PlayStopAndPlayAgainFollowTheStateTable)
{
    // Any non-null value will do; it is only compared, never used as a window.
    void* window = reinterpret_cast<void*>(static_cast<intptr_t>(0x5150));
    ASSERT_EQ(PA_OpenStream(20, 0, 0, 0), 1);
    // Drops the calls made by the open, so that calls[0] below is the first call of the play. The
    // fake's port stays open across the reset.
    FakePlayer_Reset();

    // Opened, not playing: play registers the picture callback and starts.
    ASSERT_EQ(PA_Play(20, window), 1);
    std::vector<FakeCall> calls = CallsOf(20);
    ASSERT_EQ(ControlOrdinalsOf(20), (Ordinals { 18, 21, 22 }));
    EXPECT_EQ(calls[0].args[0], reinterpret_cast<intptr_t>(&CPlayPort::OnDecoded));
    EXPECT_EQ(calls[0].args[1], 1);
    EXPECT_EQ(calls[0].args[2], reinterpret_cast<intptr_t>(&Object(20)));
    EXPECT_EQ(calls[1].args[0], reinterpret_cast<intptr_t>(window));
    EXPECT_EQ(Object(20).stopped, 0);

    // Playing: a second play resumes.
    FakePlayer_Reset();
    ASSERT_EQ(PA_Play(20, window), 1);
    EXPECT_EQ(ControlOrdinalsOf(20), (Ordinals { 24 }));

    // Stop closes the player port; the object stays.
    const uint8_t data[10] = {};
    // Makes both byte counters non-zero, so that finding them at zero after the restart proves
    // something.
    ASSERT_EQ(PA_InputData(20, data, 10), 1);
    ASSERT_EQ(FakePlayer_FireConsumed(20, 10, 1), 1);
    FakePlayer_Reset();
    ASSERT_EQ(PA_Stop(20), 1);
    EXPECT_EQ(ControlOrdinalsOf(20), (Ordinals { 27, 15 }));
    EXPECT_EQ(Object(20).mode, kModeClosed);
    EXPECT_EQ(Object(20).stopped, 1);
    EXPECT_EQ(PA_SetStreamOpenMode(20, 0), 1) << "a stopped port is still open";

    // Stopped: play opens the player port again and starts from zero.
    FakePlayer_Reset();
    ASSERT_EQ(PA_Play(20, window), 1);
    // The reopening repeats the full sequence of PA_OpenStream, callbacks included, before the
    // start sequence. A closed player port keeps no registrations to rely on.
    EXPECT_EQ(ControlOrdinalsOf(20), (Ordinals { 13, 17, 58, 18, 21, 22 }));
    EXPECT_EQ(Object(20).mode, kModeStream);
    EXPECT_EQ(Object(20).bytesFed, 0u);
    EXPECT_EQ(Object(20).bytesConsumed, 0u);

    FakePlayer_Reset();
    EXPECT_EQ(PA_CloseStream(20), 1);
    // Closing a playing port sends 15 without a 27 before it, unlike PA_Stop.
    EXPECT_EQ(ControlOrdinalsOf(20), (Ordinals { 15 }));
    EXPECT_EQ(PA_CloseStream(20), 0);
}

TEST_F(PlayAdaptorTest, StopReportsThePlayersAnswerAndClosesEitherWay)
{
    ASSERT_EQ(PA_OpenStream(21, 0, 0, 0), 1);
    ASSERT_EQ(PA_Play(21, nullptr), 1);
    FakePlayer_Reset();
    FakePlayer_SetResult(27, 21, 1);
    EXPECT_EQ(PA_Stop(21), 0);
    // The refused 27 decides the return value but does not prevent the 15.
    EXPECT_EQ(ControlOrdinalsOf(21), (Ordinals { 27, 15 }));
    EXPECT_EQ(Object(21).mode, kModeClosed);
    // A stop of a stopped port: the player port is closed, so the player
    // refuses the stop.
    FakePlayer_Reset();
    EXPECT_EQ(PA_Stop(21), 0);
    // No second 15: mode is already closed, so there is no player port left to close.
    EXPECT_EQ(ControlOrdinalsOf(21), (Ordinals { 27 }));
}

// A start that fails halfway is undone by the same 27 and 15 as a stop. The port ends up in the
// stopped state, from which the next PA_Play makes a full reopening.
TEST_F(PlayAdaptorTest, FailedStartStopsAndTheNextPlayReopens)
{
    struct Case {
        int32_t failingOrdinal;
        Ordinals calls;
    };
    // The start ends at the first refusal: when 18 fails, 21 and 22 are not tried.
    const Case cases[] = {
        { 18, { 18, 27, 15 } },
        { 22, { 18, 21, 22, 27, 15 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingOrdinal);
        ASSERT_EQ(PA_OpenStream(22, 0, 0, 0), 1);
        FakePlayer_Reset();
        // Queues a single failure. The temporary vector lives until the end of this statement, so
        // its pointer is good for this call only.
        FakePlayer_QueueResults(c.failingOrdinal, 22, std::vector<int32_t> { 3 }.data(), 1);
        EXPECT_EQ(PA_Play(22, nullptr), 0);
        EXPECT_EQ(ControlOrdinalsOf(22), c.calls);
        EXPECT_EQ(Object(22).mode, kModeClosed);
        EXPECT_EQ(Object(22).stopped, 1);
        FakePlayer_Reset();
        EXPECT_EQ(PA_Play(22, nullptr), 1);
        EXPECT_EQ(ControlOrdinalsOf(22), (Ordinals { 13, 17, 58, 18, 21, 22 }));
        // The next round opens port 22 again, which would be refused if it were still open.
        ASSERT_EQ(PA_CloseStream(22), 1);
    }
}

TEST_F(PlayAdaptorTest, FailedReopenMakesPlayFail)
{
    ASSERT_EQ(PA_OpenStream(23, 0, 0, 0), 1);
    ASSERT_EQ(PA_Stop(23), 1);
    FakePlayer_Reset();
    // Only the first reopening is refused. Port 23 stays in the table as a stopped port, so the
    // second play below can try again and succeeds.
    FakePlayer_QueueResults(13, 23, std::vector<int32_t> { 1 }.data(), 1);
    EXPECT_EQ(PA_Play(23, nullptr), 0);
    // The start finds the player port closed.
    EXPECT_EQ(ControlOrdinalsOf(23), (Ordinals { 13, 18, 27 }));
    // Since 13 was refused, 17 and 58 were skipped, and no 15 followed the 27 because nothing had
    // been opened.
    EXPECT_EQ(Object(23).mode, kModeClosed);
    EXPECT_EQ(PA_Play(23, nullptr), 1);
}

TEST_F(PlayAdaptorTest, PauseForwardsAndAlwaysSucceeds)
{
    ASSERT_EQ(PA_OpenStream(24, 0, 0, 0), 1);
    ASSERT_EQ(PA_Play(24, nullptr), 1);
    FakePlayer_Reset();
    // Both the pause (23) and the resume (24) are refused by the player, yet PA_Pause answers 1
    // and updates paused all the same.
    FakePlayer_SetResult(23, 24, 5);
    FakePlayer_SetResult(24, 24, 5);
    EXPECT_EQ(PA_Pause(24, 1), 1);
    EXPECT_NE(Object(24).paused, 0);
    EXPECT_EQ(PA_Pause(24, 0), 1);
    EXPECT_EQ(Object(24).paused, 0);
    // Any non-zero value pauses: 7 sends 23 just as 1 does.
    EXPECT_EQ(PA_Pause(24, 7), 1);
    EXPECT_EQ(ControlOrdinalsOf(24), (Ordinals { 23, 24, 23 }));
    // A play while paused resumes and clears the pause.
    FakePlayer_Reset();
    EXPECT_EQ(PA_Play(24, nullptr), 1);
    EXPECT_EQ(ControlOrdinalsOf(24), (Ordinals { 24 }));
    EXPECT_EQ(Object(24).paused, 0);
}

// The pause flag is independent of playing. Set before the start, it makes the picture callback
// wait inside the adaptor until PA_Pause clears it.
TEST_F(PlayAdaptorTest, PauseBeforePlayHoldsPicturesBackUntilResumed)
{
    ASSERT_EQ(PA_OpenStream(25, 0, 0, 0), 1);
    EXPECT_EQ(PA_Pause(25, 1), 1); // not playing yet: still 1
    FakePlayer_Reset();
    ASSERT_EQ(PA_Play(25, nullptr), 1);
    EXPECT_EQ(ControlOrdinalsOf(25), (Ordinals { 18, 21, 22 }));
    EXPECT_NE(Object(25).paused, 0) << "play starts the player but leaves the pause";

    DecodedFrameDesc picture {};
    picture.timeStamp = 1234;
    // Fired with 0 because the callback blocks while the port is paused, and this thread has to go
    // on to clear the pause.
    ASSERT_EQ(FakePlayer_FireDecoded(25, &picture, 0), 1);
    // Held back: however long it is given, the picture is not taken in.
    EXPECT_EQ(FakePlayer_WaitIdle(100), 0);
    // The times still being zero shows that the callback waits before it stores anything from the
    // picture.
    EXPECT_EQ(Object(25).lastFrameTime, 0u);
    EXPECT_EQ(Object(25).lastDisplayTick, 0u);

    EXPECT_EQ(PA_Pause(25, 0), 1);
    ASSERT_EQ(FakePlayer_WaitIdle(30000), 1);
    EXPECT_EQ(Object(25).lastFrameTime, 1234u);
    // The first picture sets both the first and the last time, so the played time starts at 0.
    EXPECT_EQ(Object(25).firstFrameTime, 1234u);
    EXPECT_NE(Object(25).lastDisplayTick, 0u);
}

// A callback waiting on the pause must also watch stopped. Otherwise the close would wait for the
// callback and the callback for a resume that never comes.
TEST_F(PlayAdaptorTest, ClosingAPausedPortReleasesAHeldPicture)
{
    ASSERT_EQ(PA_OpenStream(26, 0, 0, 0), 1);
    ASSERT_EQ(PA_Play(26, nullptr), 1);
    ASSERT_EQ(PA_Pause(26, 1), 1);
    DecodedFrameDesc picture {};
    picture.timeStamp = 40;
    ASSERT_EQ(FakePlayer_FireDecoded(26, &picture, 0), 1);
    // A timeout here confirms that the picture is really being held when the close begins.
    EXPECT_EQ(FakePlayer_WaitIdle(50), 0);
    // The close sets stopped before it closes the player port, which waits
    // for the callback; so the callback lets go.
    EXPECT_EQ(PA_CloseStream(26), 1);
    EXPECT_EQ(FakePlayer_WaitIdle(30000), 1);
}

// The picture callback is registered by PA_Play and not by the open, so the same three pictures
// are lost before play and counted after it.
TEST_F(PlayAdaptorTest, DecodedPicturesSetTheTimesOfTheirPortOnly)
{
    ASSERT_EQ(PA_OpenStream(27, 0, 0, 0), 1);
    DecodedFrameDesc picture {};
    for (uint32_t time : { 5000u, 5040u, 7000u }) {
        picture.timeStamp = time;
        ASSERT_EQ(FakePlayer_FireDecoded(27, &picture, 1), 0) << "no picture callback before play";
    }
    ASSERT_EQ(PA_Play(27, nullptr), 1);
    for (uint32_t time : { 5000u, 5040u, 7000u }) {
        picture.timeStamp = time;
        ASSERT_EQ(FakePlayer_FireDecoded(27, &picture, 1), 1);
    }
    // Played time is the last time stamp minus the first: 7000 - 5000 = 2000 ms, which
    // PA_GetPlayedTime gives as 2 whole seconds.
    EXPECT_EQ(PA_GetPlayedTimeEx(27), 2000u);
    EXPECT_EQ(PA_GetPlayedTime(27), 2u);
    // Another port's number or a missing picture changes nothing.
    picture.timeStamp = 9999;
    // Called directly, as the fake would pass on the registered port and object. The first call
    // names port 28 with the object of port 27, the second has no picture.
    CPlayPort::OnDecoded(28, &picture, &Object(27), 0);
    CPlayPort::OnDecoded(27, nullptr, &Object(27), 0);
    EXPECT_EQ(Object(27).lastFrameTime, 7000u);
    // Stream mode covers no file.
    EXPECT_EQ(PA_GetPlayPos(27), 0.0f);
    uint32_t length = 0;
    EXPECT_EQ(PA_GetRefValue(27, nullptr, &length), 1);
    // The header alone: key-frame entries of 24 bytes each would follow the 20 bytes, and a stream
    // port has none here.
    EXPECT_EQ(length, 20u);
}

// Normal speed is level 4 at 25 pictures a second, and the levels run from 0 to 8. A step beyond
// either end is refused and changes nothing.
TEST_F(PlayAdaptorTest, FastAndSlowStepThroughTheLevelsAndPlayReturnsToNormal)
{
    ASSERT_EQ(PA_OpenStream(30, 0, 0, 0), 1);
    ASSERT_EQ(PA_Play(30, nullptr), 1);
    CPlayPort& object = Object(30);
    for (int step = 0; step < 4; ++step) {
        EXPECT_EQ(PA_Fast(30), 1);
    }
    EXPECT_EQ(object.speedLevel, 8);
    // The top level is eight times the normal rate, 25 * 8 = 200, although it is four steps up;
    // the scale is not symmetrical around level 4.
    EXPECT_EQ(object.frameRate, 200.0f);
    EXPECT_EQ(PA_Fast(30), 0);
    EXPECT_EQ(object.speedLevel, 8);
    FakePlayer_Reset();
    // While playing, play only returns to normal speed.
    EXPECT_EQ(PA_Play(30, nullptr), 1);
    // At normal speed this play would have sent a resume. At any other level it resets the speed
    // and makes no player call.
    EXPECT_EQ(FakePlayer_CallCount(), 0u);
    EXPECT_EQ(object.speedLevel, 4);
    EXPECT_EQ(object.frameRate, 25.0f);
    for (int step = 0; step < 4; ++step) {
        EXPECT_EQ(PA_Slow(30), 1);
    }
    EXPECT_EQ(object.speedLevel, 0);
    // Four steps down give a sixteenth of the normal rate: 25 / 16 = 1.5625.
    EXPECT_EQ(object.frameRate, 1.5625f);
    EXPECT_EQ(PA_Slow(30), 0);
    EXPECT_EQ(object.speedLevel, 0);
    // Stop returns to normal speed too.
    EXPECT_EQ(PA_Stop(30), 1);
    EXPECT_EQ(object.speedLevel, 4);
    EXPECT_EQ(object.frameRate, 25.0f);
}

// Returning to normal speed must not be all that PA_Play does if the port is still stopped; it
// then has to start the player as well.
TEST_F(PlayAdaptorTest, PlayAfterFastOnAPortThatNeverStartedStartsIt)
{
    ASSERT_EQ(PA_OpenStream(31, 0, 0, 0), 1);
    // A speed step is accepted on an opened port that is not playing and leaves stopped at 1.
    ASSERT_EQ(PA_Fast(31), 1);
    FakePlayer_Reset();
    EXPECT_EQ(PA_Play(31, nullptr), 1);
    EXPECT_EQ(ControlOrdinalsOf(31), (Ordinals { 18, 21, 22 }));
    EXPECT_EQ(Object(31).speedLevel, 4);
    EXPECT_EQ(Object(31).stopped, 0);
}

TEST_F(PlayAdaptorTest, CloseFunctionsCloseAPortOfEitherMode)
{
    ASSERT_EQ(PA_OpenStream(32, 0, 0, 0), 1);
    FakePlayer_Reset();
    // The port was opened as a stream, yet the file close takes it, deletes its table entry and
    // closes the player port.
    EXPECT_EQ(PA_CloseFile(32), 1);
    EXPECT_EQ(ControlOrdinalsOf(32), (Ordinals { 15 }));
    EXPECT_EQ(Ports().PortObjectTable[32], nullptr);
    EXPECT_EQ(FakePlayer_IsOpen(32), 0);
    EXPECT_EQ(PA_CloseFile(32), 0);
}

TEST_F(PlayAdaptorTest, FileCallbacksNeedFileMode)
{
    ASSERT_EQ(PA_OpenStream(33, 0, 0, 0), 1);
    EXPECT_EQ(PA_SetFileEndCallBack(33, nullptr, nullptr), 0);
    EXPECT_EQ(PA_SetFileRefCallBack(33, nullptr, nullptr), 0);
}

TEST_F(PlayAdaptorTest, ExportsWithFixedAnswers)
{
    EXPECT_EQ(PA_GetFileHeadLength(), 0);
    EXPECT_EQ(PA_CloseSoundShare(35), 0);
    ASSERT_EQ(PA_OpenStream(35, 0, 0, 0), 1);
    EXPECT_EQ(PA_CloseSoundShare(35), 0);
    EXPECT_EQ(PA_GetFileHeadLength(), 0);
}

// The sound port is one value for the whole process. It moves on a successful open only, and
// closing the sound does not clear it, so this test leaves it at 5.
TEST_F(PlayAdaptorTest, SoundFollowsTheLastSuccessfulOpen)
{
    // The only test of this program that touches the sound port.
    ASSERT_EQ(Ports().soundPort, -1);
    // With no sound port chosen yet, the close still goes to the player, with -1 as the port, and
    // the player's answer is returned.
    EXPECT_EQ(PA_CloseSound(), 1);
    std::vector<FakeCall> calls = AllCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ordinal, 29);
    EXPECT_EQ(static_cast<uint32_t>(calls[0].port), 0xFFFFFFFFu);

    // A closed port: no call.
    FakePlayer_Reset();
    EXPECT_EQ(PA_OpenSound(3), 0);
    EXPECT_EQ(FakePlayer_CallCount(), 0u);

    ASSERT_EQ(PA_OpenStream(3, 0, 0, 0), 1);
    ASSERT_EQ(PA_OpenStream(5, 0, 0, 0), 1);
    ASSERT_EQ(PA_OpenStream(7, 0, 0, 0), 1);
    FakePlayer_Reset();
    EXPECT_EQ(PA_OpenSound(3), 1);
    EXPECT_EQ(PA_OpenSoundShare(5), 1);
    FakePlayer_SetResult(28, 7, 1);
    EXPECT_EQ(PA_OpenSound(7), 0);
    EXPECT_EQ(Ports().soundPort, 5) << "a failed open leaves the sound port";
    EXPECT_EQ(PA_CloseSound(), 1);
    calls = AllCalls();
    // The calls are 28 on ports 3, 5 and 7, then 29. Index 2 is the refused open of port 7; the
    // close goes to port 5, the last one that succeeded.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].ordinal, 28);
    EXPECT_EQ(calls[0].port, 3);
    EXPECT_EQ(calls[1].ordinal, 28);
    EXPECT_EQ(calls[1].port, 5);
    EXPECT_EQ(calls[3].ordinal, 29);
    EXPECT_EQ(calls[3].port, 5);
    // The sound port keeps its value; a refused close is a failure.
    FakePlayer_SetResult(29, 5, 1);
    EXPECT_EQ(PA_CloseSound(), 0);
    EXPECT_EQ(Ports().soundPort, 5);
}

// The port number only decides whether the call is allowed; the player's volume calls carry no
// port. AllCalls is therefore used instead of CallsOf.
TEST_F(PlayAdaptorTest, VolumeGoesToThePlayerWithoutAPort)
{
    EXPECT_EQ(PA_SetVolume(40, 0x1234), 0);
    EXPECT_EQ(PA_GetVolume(40), 0);
    EXPECT_EQ(FakePlayer_CallCount(), 0u) << "a closed port does not call the player";

    ASSERT_EQ(PA_OpenStream(40, 0, 0, 0), 1);
    FakePlayer_Reset();
    EXPECT_EQ(PA_SetVolume(40, 0xBEEF), 1);
    EXPECT_EQ(PA_GetVolume(40), 0xBEEF);
    std::vector<FakeCall> calls = AllCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ordinal, 30);
    EXPECT_EQ(calls[0].args[0], 0xBEEF);
    EXPECT_EQ(calls[1].ordinal, 31);
    EXPECT_NE(calls[1].args[0], 0) << "a pointer to the value";
    // The failures are scripted for any port, since there is no port number to match.
    FakePlayer_SetResult(30, kFakeAnyPort, 1);
    FakePlayer_SetResult(31, kFakeAnyPort, 1);
    EXPECT_EQ(PA_SetVolume(40, 1), 0);
    // A failed read gives 0, the same answer as for a closed port or a volume of 0.
    EXPECT_EQ(PA_GetVolume(40), 0);
}

TEST_F(PlayAdaptorTest, WithoutAPlayerLibraryNothingOpens)
{
    Korzan::Adaptor::UsePlayerLibrary(&Korzan::Adaptor::UnavailablePlayerLibrary());
    TemporaryFile file("PlayAdaptorTest-unavailable.bin", std::vector<uint8_t>(10, 1));
    EXPECT_EQ(PA_OpenStream(41, 0, 0, 0), 0);
    EXPECT_EQ(PA_OpenFile(41, file.Path().c_str()), 0);
    EXPECT_EQ(Ports().PortObjectTable[41], nullptr);
    // With the fake in place the same call answers 1, so the 0 comes from the unavailable library.
    EXPECT_EQ(PA_CloseSound(), 0);
    InstallFakePlayer();
    // The attempts above went to the unavailable library, so the fake has seen none of them. The
    // open that follows shows that the failures leave port 41 usable.
    EXPECT_EQ(FakePlayer_CallCount(), 0u);
    EXPECT_EQ(PA_OpenStream(41, 0, 0, 0), 1);
}

TEST_F(PlayAdaptorTest, UnloadDestroysEveryOpenPort)
{
    // A table of its own stands for the process's at unload.
    auto* table = new CPortTable;
    // Built and opened by hand, bypassing PA_OpenStream, because that would place the object in
    // the process's own table.
    auto* object = new CPlayPort(50);
    ASSERT_TRUE(object->StreamOpen());
    table->PortObjectTable[50] = object;
    FakePlayer_Reset();
    // The table owns its objects: its destructor destroys port 50, which closes the player port
    // with a single 15. The test must not delete the object itself.
    delete table;
    EXPECT_EQ(ControlOrdinalsOf(50), (Ordinals { 15 }));
    EXPECT_EQ(FakePlayer_IsOpen(50), 0);
}

} // namespace
