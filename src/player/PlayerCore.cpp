// The operation table of the player core and the table of its ports.
#include "PlayerCore.h"

#include "PlayerPort.h"

#include <StreamParser.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace Korzan::Player {

namespace {

using Korzan::Adaptor::ConsumedCallback;
using Korzan::Adaptor::DecodedCallback;
using Korzan::Adaptor::DemuxCallback;

constexpr uint32_t kMaxVolume = 0xFFFF;

// The open ports.  A slot's lock is held only to look the port up, to put it
// in or to take it out; the port's operations run on a reference of their
// own, so a close waits for the worker without blocking other ports.
class CPortTable {
public:
    ~CPortTable()
    {
        for (Slot& slot : m_slots) {
            std::shared_ptr<CPlayerPort> port;
            {
                std::lock_guard<std::mutex> lock(slot.lock);
                port = std::move(slot.port);
            }
            if (port) {
                port->Close();
            }
        }
    }

    std::shared_ptr<CPlayerPort> Find(int32_t port) noexcept
    {
        if (port < 0 || port >= kPortCount) {
            return nullptr;
        }
        Slot& slot = m_slots[static_cast<size_t>(port)];
        std::lock_guard<std::mutex> lock(slot.lock);
        return slot.port;
    }

    int32_t Open(int32_t port, uint32_t bufferBytes) noexcept
    {
        if (port < 0 || port >= kPortCount) {
            return kPlayerErrPort;
        }
        Slot& slot = m_slots[static_cast<size_t>(port)];
        std::lock_guard<std::mutex> lock(slot.lock);
        if (slot.port) {
            return kPlayerErrState;
        }
        slot.port = CPlayerPort::Open(port, bufferBytes);
        return slot.port ? kPlayerOk : kPlayerErrNoMemory;
    }

    int32_t Close(int32_t port) noexcept
    {
        if (port < 0 || port >= kPortCount) {
            return kPlayerErrPort;
        }
        std::shared_ptr<CPlayerPort> player;
        {
            Slot& slot = m_slots[static_cast<size_t>(port)];
            std::lock_guard<std::mutex> lock(slot.lock);
            player = std::move(slot.port);
        }
        if (!player) {
            return kPlayerErrPort;
        }
        player->Close();
        return kPlayerOk;
    }

private:
    struct Slot {
        std::mutex lock;
        std::shared_ptr<CPlayerPort> port;
    };
    std::array<Slot, kPortCount> m_slots;
};

CPortTable& Ports()
{
    // Never destroyed: a host's own static objects (the adaptor's port
    // table among them) may close their ports while the process exits,
    // after function-local statics built later than them are gone.
    static CPortTable& table = *new CPortTable;
    return table;
}

std::atomic<uint32_t> g_volume { kMaxVolume };

void StartOnce() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Damaged input is expected and skipped; the decoders would
        // otherwise print a line for every broken frame.
        av_log_set_level(AV_LOG_QUIET);
        StreamParser_Init(nullptr);
        Ports();
    });
}

// Runs an operation on an open port: kPlayerErrPort when it is not open.
template <class Operation> int32_t OnPort(int32_t port, Operation operation) noexcept
{
    std::shared_ptr<CPlayerPort> player = Ports().Find(port);
    if (!player) {
        return kPlayerErrPort;
    }
    return operation(*player);
}

int32_t PA_CALL Start()
{
    StartOnce();
    return kPlayerOk;
}

int32_t PA_CALL OpenStream(int32_t port, int32_t bufferBytes, int32_t /*reserved*/, int32_t /*pieceSize*/)
{
    StartOnce();
    const uint32_t bytes = bufferBytes <= 0
        ? kDefaultInputBufferBytes
        : std::clamp(static_cast<uint32_t>(bufferBytes), kMinInputBufferBytes, kMaxInputBufferBytes);
    return Ports().Open(port, bytes);
}

int32_t PA_CALL InputData(int32_t port, const uint8_t* data, uint32_t length)
{
    return OnPort(port, [&](CPlayerPort& player) { return player.Input(data, length); });
}

int32_t PA_CALL CloseStream(int32_t port)
{
    return Ports().Close(port);
}

int32_t PA_CALL SetDisplayBufferMode(int32_t port, int32_t mode)
{
    return OnPort(port, [&](CPlayerPort& player) {
        if (mode != kDisplayPaced && mode != kDisplayPacedDeep && mode != kDisplayFreeRunning) {
            return kPlayerErrArgument;
        }
        player.SetDisplayMode(mode);
        return kPlayerOk;
    });
}

int32_t PA_CALL SetConsumedCallback(int32_t port, ConsumedCallback callback, int32_t /*flag*/, void* user)
{
    return OnPort(port, [&](CPlayerPort& player) {
        player.SetConsumedCallback(callback, user);
        return kPlayerOk;
    });
}

int32_t PA_CALL SetDecodedCallback(int32_t port, DecodedCallback callback, int32_t /*flag*/, void* user)
{
    return OnPort(port, [&](CPlayerPort& player) {
        player.SetDecodedCallback(callback, user);
        return kPlayerOk;
    });
}

int32_t PA_CALL SetWindow(int32_t port, void* window)
{
    return OnPort(port, [&](CPlayerPort& player) {
        player.SetWindow(window);
        return kPlayerOk;
    });
}

int32_t PA_CALL Play(int32_t port)
{
    return OnPort(port, [](CPlayerPort& player) {
        player.Play();
        return kPlayerOk;
    });
}

int32_t PA_CALL Pause(int32_t port)
{
    return OnPort(port, [](CPlayerPort& player) {
        player.Pause();
        return kPlayerOk;
    });
}

int32_t PA_CALL Resume(int32_t port)
{
    return OnPort(port, [](CPlayerPort& player) {
        player.Resume();
        return kPlayerOk;
    });
}

int32_t PA_CALL Stop(int32_t port)
{
    return OnPort(port, [](CPlayerPort& player) {
        player.Stop();
        return kPlayerOk;
    });
}

int32_t PA_CALL OpenSound(int32_t port)
{
    return OnPort(port, [](CPlayerPort& player) {
        player.SetSoundOpen(true);
        return kPlayerOk;
    });
}

int32_t PA_CALL CloseSound(int32_t port)
{
    return OnPort(port, [](CPlayerPort& player) {
        player.SetSoundOpen(false);
        return kPlayerOk;
    });
}

int32_t PA_CALL SetVolume(uint32_t volume)
{
    if (volume > kMaxVolume) {
        return kPlayerErrArgument;
    }
    g_volume.store(volume);
    return kPlayerOk;
}

int32_t PA_CALL GetVolume(uint32_t* volume)
{
    if (volume == nullptr) {
        return kPlayerErrArgument;
    }
    *volume = g_volume.load();
    return kPlayerOk;
}

int32_t PA_CALL SetDemuxCallback(int32_t port, DemuxCallback callback, int32_t /*flag*/, void* user)
{
    return OnPort(port, [&](CPlayerPort& player) {
        player.SetDemuxCallback(callback, user);
        return kPlayerOk;
    });
}

constexpr Korzan::Adaptor::PlayerLibraryOps kOps = {
    &Start,
    &OpenStream,
    &InputData,
    &CloseStream,
    &SetDisplayBufferMode,
    &SetConsumedCallback,
    &SetDecodedCallback,
    &SetWindow,
    &Play,
    &Pause,
    &Resume,
    &Stop,
    &OpenSound,
    &CloseSound,
    &SetVolume,
    &GetVolume,
    &SetDemuxCallback,
};

} // namespace

const Korzan::Adaptor::PlayerLibraryOps& PlayerCoreOps() noexcept
{
    return kOps;
}

} // namespace Korzan::Player
