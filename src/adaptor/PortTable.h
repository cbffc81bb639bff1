// The process-wide state of the adaptor: one lock and one port object per
// port number, the flags of the port-number allocator, and the locks and
// values shared by all ports.  It exists from load to unload; unloading
// destroys every port still open.
#pragma once

#include "platform/Platform.h"

#include <atomic>
#include <cstdint>

namespace Korzan::Adaptor {

using Platform::Mutex;
using Platform::MutexLock;

class CPlayPort;

constexpr uint32_t kPortCount = 160;
// The sound port before the first successful PA_OpenSound.
constexpr int32_t kNoSoundPort = -1; // 0xFFFFFFFF

class CPortTable {
public:
    // Asks the platform to call OnModuleDetach when the module is unloaded.
    CPortTable() noexcept;
    // Unload of a program or library that the system did not notify first
    // (see OnModuleDetach): each open port is destroyed under its lock.
    ~CPortTable();

    // Destroys every open port under its lock.
    void CloseEveryPort() noexcept;
    CPortTable(const CPortTable&) = delete;
    CPortTable& operator=(const CPortTable&) = delete;

    // Serialises the exports of each port.
    Mutex PortLockTable[kPortCount];
    // The open ports (null: closed); read and written under the port's lock.
    CPlayPort* PortObjectTable[kPortCount] {};

    // The numbers handed out by PA_GetPort, under allocationLock.  They are
    // independent of the ports that are open.
    uint32_t PortAllocationFlags[kPortCount] {};
    Mutex allocationLock;

    // Whether the player library's one-time start has run, under
    // playerStartLock.
    bool playerStarted = false;
    Mutex playerStartLock;

    // Whether the stream parser library has been initialised, under
    // parserInitLock.
    bool parserInitialised = false;
    Mutex parserInitLock;

    // The thread id of each port's reading thread while it runs (0: none).
    // An export called on that thread (from a file-mode callback) can see it
    // before it takes the port's lock, which the thread must not wait for.
    std::atomic<uint32_t> ReadingThreadIds[kPortCount] {};

    // The port of the last successful PA_OpenSound.
    std::atomic<int32_t> soundPort { kNoSoundPort };

    // Set by the system's unload notification: the ports are closed there,
    // or not at all at process exit, and never again by the destructor.
    std::atomic<bool> detached { false };
    // True while the ports are closed inside the unload notification, where
    // no reading thread can be waited for.
    std::atomic<bool> unloading { false };
};

// The module's unload: on FreeLibrary every open port is closed (its player
// port included) without waiting for a thread to leave; at process exit
// nothing is done, since the other libraries may be gone already and every
// thread is ending.
void OnModuleDetach(bool processExit) noexcept;

// The one instance of the process.
CPortTable& Ports() noexcept;

} // namespace Korzan::Adaptor
