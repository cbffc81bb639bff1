// PlayAdaptor.dll under a host that loads and unloads it at run time
// (Windows): unloading with a port playing, returning from main with a port
// playing, and where the player library is loaded from.  The player library
// is the tests' fake PlayerCore.dll.
#include "platform/Platform.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPort = 7;
constexpr int32_t kCloseStreamOrdinal = 15;

// The fake's own controls, found by name.
struct FakeCallRecord {
    int32_t ordinal;
    int32_t port;
    int64_t args[3];
    int32_t result;
};
using CallCountFn = uint32_t (*)();
using GetCallFn = int32_t (*)(uint32_t, FakeCallRecord*);

std::string SamplePath()
{
    return std::string(SP_TEST_DATA_DIR) + "/sample.kzav";
}

// A fresh folder of this run for a test's files.
fs::path Scratch(const char* name)
{
    fs::path folder =
        fs::temp_directory_path() / ("kz-unload-" + std::to_string(Korzan::Platform::CurrentThreadId()) + "-" + name);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    return folder;
}

void CopyInto(const char* file, const fs::path& folder)
{
    fs::copy_file(file, folder / fs::path(file).filename(), fs::copy_options::overwrite_existing);
}

// Runs a command line through the command interpreter in folder; its
// standard output goes to output.
int RunIn(const fs::path& folder, const std::string& commandLine, std::string* output)
{
    const fs::path outputFile = folder / "host-output.txt";
    const std::string command =
        "cd /d \"" + folder.string() + "\" && " + commandLine + " > \"" + outputFile.string() + "\"";
    const int status = std::system(command.c_str());
    std::ifstream in(outputFile);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
    return status;
}

std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

template <class Function> Function Find(void* library, const char* name)
{
    return reinterpret_cast<Function>(Korzan::Platform::FindLibrarySymbol(library, name));
}

// The thread count of the process, once it has fallen to at most limit or
// after a second.
int32_t ThreadCountFallenTo(int32_t limit)
{
    int32_t count = Korzan::Platform::ProcessThreadCount();
    for (int waited = 0; count > limit && waited < 1000; waited += 20) {
        Korzan::Platform::SleepMs(20);
        count = Korzan::Platform::ProcessThreadCount();
    }
    return count;
}

TEST(AdaptorUnloadTest, UnloadWithAPortPlayingClosesItAndReturnsAtOnce)
{
    const fs::path plugin = Scratch("plugin");
    CopyInto(ADAPTOR_DLL, plugin);
    CopyInto(FAKE_PLAYER_DLL, plugin);
    const std::string adaptorPath = (plugin / "PlayAdaptor.dll").string();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first load" : "loaded again");
        void* adaptor = Korzan::Platform::LoadSharedLibrary(adaptorPath.c_str());
        ASSERT_NE(adaptor, nullptr);
        auto openFile = Find<decltype(&PA_OpenFile)>(adaptor, "PA_OpenFile");
        auto play = Find<decltype(&PA_Play)>(adaptor, "PA_Play");
        auto libraryPath = Find<decltype(&PA_GetPlayerLibraryPath)>(adaptor, "PA_GetPlayerLibraryPath");
        ASSERT_TRUE(openFile != nullptr && play != nullptr && libraryPath != nullptr);

        ASSERT_EQ(openFile(kPort, SamplePath().c_str()), 1);
        ASSERT_EQ(play(kPort, nullptr), 1);
        char path[1024];
        ASSERT_GT(libraryPath(path, sizeof(path)), 0u);
        EXPECT_TRUE(fs::equivalent(path, plugin / "PlayerCore.dll")) << path;
        Korzan::Platform::SleepMs(200);

        // The fake is the one beside the adaptor, loaded already.
        void* fake = Korzan::Platform::LoadSharedLibrary((plugin / "PlayerCore.dll").string().c_str());
        ASSERT_NE(fake, nullptr);
        auto callCount = Find<CallCountFn>(fake, "FakePlayer_CallCount");
        auto getCall = Find<GetCallFn>(fake, "FakePlayer_GetCall");
        ASSERT_TRUE(callCount != nullptr && getCall != nullptr);
        const uint32_t callsBefore = callCount();
        const int32_t threadsPlaying = Korzan::Platform::ProcessThreadCount();

        const auto start = std::chrono::steady_clock::now();
        Korzan::Platform::FreeSharedLibrary(adaptor);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1));

        bool closed = false;
        FakeCallRecord call {};
        for (uint32_t index = callsBefore; index < callCount(); ++index) {
            if (getCall(index, &call) == 1 && call.ordinal == kCloseStreamOrdinal && call.port == kPort) {
                closed = true;
            }
        }
        EXPECT_TRUE(closed) << "the player port was not closed at unload";
        // The reading thread is gone.
        EXPECT_LE(ThreadCountFallenTo(threadsPlaying - 1), threadsPlaying - 1);
        Korzan::Platform::FreeSharedLibrary(fake);
    }
}

TEST(AdaptorUnloadTest, ReturningFromMainWithAPortPlayingExitsCleanly)
{
    const fs::path folder = Scratch("exit");
    const fs::path plugin = folder / "plugin";
    fs::create_directories(plugin);
    CopyInto(ADAPTOR_DLL, plugin);
    CopyInto(FAKE_PLAYER_DLL, plugin);
    CopyInto(ADAPTOR_HOST, folder);
    const fs::path lateCalls = folder / "late-calls.txt";
    const std::string setting = "FAKE_PLAYER_LATE_CALL_LOG=" + lateCalls.string();
    ASSERT_EQ(_putenv(setting.c_str()), 0);

    std::string output;
    const int status = RunIn(folder,
        Quoted(folder / "AdaptorHost.exe") + " exit-playing " + Quoted(plugin / "PlayAdaptor.dll") + " " +
            Quoted(SamplePath()),
        &output);
    _putenv("FAKE_PLAYER_LATE_CALL_LOG=");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("PlayerCore.dll"), std::string::npos) << output;
    std::ifstream late(lateCalls);
    std::stringstream text;
    text << late.rdbuf();
    EXPECT_EQ(text.str(), "") << "the adaptor called the player library after its detach";
}

TEST(AdaptorUnloadTest, PlayerLibraryComesFromBesideTheAdaptorNeverFromTheCurrentDirectory)
{
    const fs::path folder = Scratch("search");
    const fs::path host = folder / "host";
    const fs::path plugin = folder / "plugin";
    const fs::path lonely = folder / "lonely";
    const fs::path current = folder / "current";
    for (const fs::path& each : { host, plugin, lonely, current }) {
        fs::create_directories(each);
    }
    CopyInto(ADAPTOR_HOST, host);
    CopyInto(ADAPTOR_DLL, plugin);
    CopyInto(FAKE_PLAYER_DLL, plugin);
    CopyInto(ADAPTOR_DLL, lonely);
    CopyInto(FAKE_PLAYER_DLL, current);
    const std::string hostExe = Quoted(host / "AdaptorHost.exe");

    std::string output;
    // A host in another folder, the player library beside the adaptor.
    EXPECT_EQ(
        RunIn(current, hostExe + " play " + Quoted(plugin / "PlayAdaptor.dll") + " " + Quoted(SamplePath()), &output),
        0)
        << output;
    EXPECT_NE(output.find((plugin / "PlayerCore.dll").string()), std::string::npos) << output;

    // The only PlayerCore.dll is in the current directory: not loaded, so
    // the file cannot be played.
    EXPECT_EQ(
        RunIn(current, hostExe + " play " + Quoted(lonely / "PlayAdaptor.dll") + " " + Quoted(SamplePath()), &output),
        1)
        << output;
    EXPECT_EQ(output, "player: \n");
}

} // namespace
