// Helpers of the adaptor's test suites: the fake player library put in
// place, its call record read per port, and waits with generous limits.
#pragma once

#include "FakePlayer.h"
#include "adaptor/PlayerLibraryBinding.h"
#include "support/TestData.h"

#include <PlayAdaptor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Korzan::Testing {

// Long enough for anything the tests wait for, even under a sanitizer or
// Wine; a wait that runs out is a failure, never a pass.
constexpr auto kGenerousWait = std::chrono::seconds(30);

// The adaptor drives the fake.  On Windows the fake is PlayerCore.dll and
// the adaptor finds it by loading that library as it always does.
inline void InstallFakePlayer()
{
#if defined(_WIN32)
    Korzan::Adaptor::UsePlayerLibrary(nullptr);
#else
    Korzan::Adaptor::UsePlayerLibrary(&FakePlayerOps());
#endif
}

inline std::vector<FakeCall> AllCalls()
{
    std::vector<FakeCall> calls;
    FakeCall call {};
    for (uint32_t index = 0; FakePlayer_GetCall(index, &call) != 0; ++index) {
        calls.push_back(call);
    }
    return calls;
}

// The calls on one port (its sound close included), in order.
inline std::vector<FakeCall> CallsOf(int32_t port)
{
    std::vector<FakeCall> calls;
    for (const FakeCall& call : AllCalls()) {
        if (call.port == port) {
            calls.push_back(call);
        }
    }
    return calls;
}

// The ordinals called on a port, without the data pushes (ordinal 14).
inline std::vector<int32_t> ControlOrdinalsOf(int32_t port)
{
    std::vector<int32_t> ordinals;
    for (const FakeCall& call : CallsOf(port)) {
        if (call.ordinal != 14) {
            ordinals.push_back(call.ordinal);
        }
    }
    return ordinals;
}

// The lengths of the pieces a port accepted (ordinal 14 answered 0).
inline std::vector<uint32_t> AcceptedPieces(int32_t port)
{
    std::vector<uint32_t> lengths;
    for (const FakeCall& call : CallsOf(port)) {
        if (call.ordinal == 14 && call.result == 0) {
            lengths.push_back(static_cast<uint32_t>(call.args[1]));
        }
    }
    return lengths;
}

inline uint32_t CountCalls(int32_t port, int32_t ordinal)
{
    uint32_t count = 0;
    for (const FakeCall& call : CallsOf(port)) {
        count += call.ordinal == ordinal ? 1 : 0;
    }
    return count;
}

inline std::vector<uint8_t> AcceptedBytes(int32_t port)
{
    std::vector<uint8_t> bytes(FakePlayer_AcceptedBytes(port, nullptr, 0));
    FakePlayer_AcceptedBytes(port, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Polls a condition every few milliseconds until it holds or the generous
// limit runs out.
inline bool WaitUntil(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A one-shot signal that a callback sets and a test waits for.
class Signal {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool WaitFor(int count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGenerousWait, [&] { return m_count >= count; });
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// A file under the system's temporary directory, removed again with the
// object.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const char* directory = std::getenv("TMPDIR");
#if defined(_WIN32)
        if (directory == nullptr) {
            directory = std::getenv("TEMP");
        }
        m_path =
            std::string(directory != nullptr ? directory : ".") + "\\" + Korzan::Testing::TempSuffix() + "-" + name;
#else
        m_path =
            std::string(directory != nullptr ? directory : "/tmp") + "/" + Korzan::Testing::TempSuffix() + "-" + name;
#endif
        std::FILE* file = std::fopen(m_path.c_str(), "wb");
        if (file != nullptr) {
            if (!bytes.empty()) {
                std::fwrite(bytes.data(), 1, bytes.size(), file);
            }
            std::fclose(file);
        }
    }
    ~TemporaryFile()
    {
        std::remove(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& Path() const
    {
        return m_path;
    }

private:
    std::string m_path;
};

} // namespace Korzan::Testing
