// Many host threads opening, playing, pausing, stopping and closing ports at
// once while the fake player library fires callbacks from its own thread;
// meant for the ThreadSanitizer build, where any data race fails the run.
#include "fake/AdaptorTestSupport.h"

#include "adaptor/PortTable.h"
#include "support/KzavBuilder.h"
#include "support/TestData.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Korzan::Testing;
using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::DemuxFrameDesc;
using Korzan::Adaptor::Ports;

namespace {

// Thread n drives ports 2n and 2n + 1, so eight threads use ports 0 to 15 and share port 16.
constexpr int kHostThreads = 8;
// Each round drives three ports, which gives 8 * 30 * 3 = 720 runs of DrivePort in all.
constexpr int kRounds = 30;
// Each host thread has two ports of its own; all of them share one more.
constexpr int32_t kSharedPort = 2 * kHostThreads;

std::vector<uint8_t> Recording(size_t frames)
{
    std::vector<uint8_t> stream;
    for (size_t index = 0; index < frames; ++index) {
        KzavFrameFields fields;
        fields.kind = 0xF1;
        // The 30 frames used here end at 1160. The 16-bit stamp would wrap from frame 1639 on, as
        // 40 * 1639 = 65560.
        fields.timeStamp = static_cast<uint16_t>(40 * index);
        fields.payload.assign(300 + index, static_cast<uint8_t>(index));
        AppendBytes(&stream, BuildKzavFrame(fields));
    }
    return stream;
}

// A small generator, so that every run takes the same steps.
class Steps {
public:
    // Multiplying by a large odd number spreads neighbouring seeds far apart; seed 0 gives state
    // 1. The arithmetic is unsigned, so it wraps without undefined behaviour.
    explicit Steps(uint32_t seed)
        : m_state(seed * 2654435761u + 1)
    {
    }
    // Gives a number from 0 to range - 1; range must not be 0. The upper half of the state is used
    // because the low bits of such a generator repeat quickly. From state 1 the next state is
    // 1103527590, whose upper half is 16838, so Next(2) gives 0 and thread 0 starts with a file.
    uint32_t Next(uint32_t range)
    {
        m_state = m_state * 1103515245u + 12345u;
        return (m_state >> 16) % range;
    }

private:
    uint32_t m_state;
};

// Atomic because file callbacks of several ports can arrive at the same time.
std::atomic<int> g_fileCallbacks { 0 };

void PA_CALL CountFileCallback(int32_t /*port*/, void* /*user*/)
{
    ++g_fileCallbacks;
}

// Opens the port as a file or a stream, takes random steps on it and closes it. Results after the
// open are ignored, because on the shared port another thread may stop or close it between two
// calls.
void DrivePort(int32_t port, const std::string& path, Steps* steps)
{
    const uint8_t data[600] = { 0, 0, 1 };
    bool file = steps->Next(2) == 0;
    if (file) {
        if (PA_OpenFile(port, path.c_str()) == 0) {
            return; // another thread has the shared port open
        }
        PA_SetFileRefCallBack(port, CountFileCallback, nullptr);
        PA_SetFileEndCallBack(port, CountFileCallback, nullptr);
    } else if (PA_OpenStream(port, 0, 0, 0) == 0) {
        return;
    }
    // Takes 4 to 15 steps; count is drawn once, before the first step.
    for (uint32_t step = 0, count = 4 + steps->Next(12); step < count; ++step) {
        uint8_t buffer[200];
        // Set again for each step, since the calls below get its address and may change it.
        uint32_t length = sizeof(buffer);
        switch (steps->Next(12)) {
        case 0:
            PA_Play(port, nullptr);
            break;
        case 1:
            PA_Pause(port, 1);
            break;
        case 2:
            PA_Pause(port, 0);
            break;
        case 3:
            PA_Stop(port);
            break;
        case 4:
            PA_Fast(port);
            break;
        case 5:
            PA_Slow(port);
            break;
        case 6:
            PA_InputData(port, data, sizeof(data));
            break;
        case 7:
            PA_GetRefValue(port, buffer, &length);
            break;
        case 8:
            PA_QueryPlayInfo(port, 0, buffer, sizeof(buffer), &length);
            break;
        case 9:
            PA_GetPlayPos(port);
            PA_GetPlayedTimeEx(port);
            break;
        case 10:
            PA_OpenSound(port);
            break;
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        }
    }
    PA_Pause(port, steps->Next(3) == 0 ? 1 : 0); // sometimes closed while paused
    // Drawn without regard to how the port was opened, so either call has to close either kind;
    // the check at the end of the test would find a port left behind.
    if (steps->Next(2) == 0) {
        PA_CloseFile(port);
    } else {
        PA_CloseStream(port);
    }
}

TEST(PlayAdaptorConcurrencyTest, ManyThreadsDriveManyPortsWhileCallbacksFire)
{
    InstallFakePlayer();
    FakePlayer_Reset();
    TemporaryFile file("PlayAdaptorConcurrencyTest.kzav", Recording(30));
    for (int32_t port = 0; port <= kSharedPort; ++port) {
        // Every accepted piece is reported consumed from the fake's thread;
        // some ports refuse now and then.
        FakePlayer_SetAutoConsume(port, 1);
        // Picks ports 4, 9 and 14. Their first six results for ordinal 14, the data call, are
        // scripted, with 1 meaning refused.
        if (port % 5 == 4) {
            const int32_t refusals[] = { 1, 0, 1, 1, 0, 1 };
            FakePlayer_QueueResults(14, port, refusals, 6);
        }
    }

    std::atomic<bool> hostsDone { false };
    std::thread firing([&] {
        DecodedFrameDesc picture {};
        DemuxFrameDesc frame {};
        uint32_t time = 0;
        while (!hostsDone) {
            for (int32_t port = 0; port <= kSharedPort; ++port) {
                time += 40;
                picture.timeStamp = time;
                frame.timeStamp = time;
                // Type 0 comes on every fifth tick. A port's tick moves on by 17 per pass, and 17
                // and 5 share no factor, so each port gets type 0 once in five passes.
                frame.frameType = (time / 40) % 5 == 0 ? 0 : 1;
                FakePlayer_FireDemux(port, &frame, 0);
                FakePlayer_FireDecoded(port, &picture, 0);
                FakePlayer_FireConsumed(port, 188, 0);
            }
            // Waiting once per pass keeps the fired callbacks from piling up.
            FakePlayer_WaitIdle(5000);
        }
    });
    // Takes and returns port numbers and changes sound settings while the hosts open and close, so
    // the shared tables are used from yet another thread.
    std::thread numbers([&] {
        int32_t port = 0;
        while (!hostsDone) {
            if (PA_GetPort(&port) != 0) {
                PA_FreePort(port);
            }
            PA_CloseSound();
            PA_SetVolume(kSharedPort, 7);
            PA_GetVolume(kSharedPort);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> hosts;
    for (int thread = 0; thread < kHostThreads; ++thread) {
        // The index is captured by value because the loop changes it while the thread starts. Each
        // thread has its own Steps, which has no lock.
        hosts.emplace_back([&, thread] {
            Steps steps(static_cast<uint32_t>(thread));
            for (int round = 0; round < kRounds; ++round) {
                DrivePort(2 * thread, file.Path(), &steps);
                DrivePort(2 * thread + 1, file.Path(), &steps);
                DrivePort(kSharedPort, file.Path(), &steps);
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    // Set only after the hosts are joined, so callbacks keep arriving during every close.
    hostsDone = true;
    firing.join();
    numbers.join();
    ASSERT_EQ(FakePlayer_WaitIdle(30000), 1);

    for (int32_t port = 0; port <= kSharedPort; ++port) {
        EXPECT_EQ(Ports().PortObjectTable[port], nullptr) << port;
        EXPECT_EQ(FakePlayer_IsOpen(port), 0) << port;
    }
    // Every player port opened was closed again.
    uint32_t opened = 0;
    uint32_t closed = 0;
    for (const FakeCall& call : AllCalls()) {
        opened += call.ordinal == 13 && call.result == 0 ? 1 : 0;
        closed += call.ordinal == 15 ? 1 : 0;
    }
    EXPECT_GT(opened, 0u);
    // Closes may outnumber opens, because ordinal 15 is also called after an open that failed.
    EXPECT_GE(closed, opened);
}

} // namespace
