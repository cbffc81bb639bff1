/*
 * Chooses the table of operations through which the adaptor drives the player library. Player()
 * looks the choice up on each call: the replacement if one is set, otherwise the default table of
 * the build. The stubs form a complete table of failing operations, which can be called like a
 * real one.
 */
#include "PlayerLibraryBinding.h"

#include <atomic>

namespace Korzan::Adaptor {

namespace {

// Null selects the default table. The pointer is borrowed and never freed here.
std::atomic<const PlayerLibraryOps*> g_replacement { nullptr };

int32_t PA_CALL NoStart()
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoOpenStream(int32_t, int32_t, int32_t, int32_t)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoInputData(int32_t, const uint8_t*, uint32_t)
{
    return kPlayerUnavailable;
}
// Shared by closeStream, play, pause, resume, stop, openSound and closeSound, which have the same
// signature.
int32_t PA_CALL NoPortOperation(int32_t)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoSetDisplayBufferMode(int32_t, int32_t)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoSetConsumedCallback(int32_t, ConsumedCallback, int32_t, void*)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoSetDecodedCallback(int32_t, DecodedCallback, int32_t, void*)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoSetWindow(int32_t, void*)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoSetVolume(uint32_t)
{
    return kPlayerUnavailable;
}
// Leaves the volume unwritten, so a caller must check the result before reading it.
int32_t PA_CALL NoGetVolume(uint32_t*)
{
    return kPlayerUnavailable;
}
int32_t PA_CALL NoSetDemuxCallback(int32_t, DemuxCallback, int32_t, void*)
{
    return kPlayerUnavailable;
}

const PlayerLibraryOps kUnavailable = {
    .start = NoStart,
    .openStream = NoOpenStream,
    .inputData = NoInputData,
    .closeStream = NoPortOperation,
    .setDisplayBufferMode = NoSetDisplayBufferMode,
    .setConsumedCallback = NoSetConsumedCallback,
    .setDecodedCallback = NoSetDecodedCallback,
    .setWindow = NoSetWindow,
    .play = NoPortOperation,
    .pause = NoPortOperation,
    .resume = NoPortOperation,
    .stop = NoPortOperation,
    .openSound = NoPortOperation,
    .closeSound = NoPortOperation,
    .setVolume = NoSetVolume,
    .getVolume = NoGetVolume,
    .setDemuxCallback = NoSetDemuxCallback,
};

} // namespace

const PlayerLibraryOps& Player() noexcept
{
    // Pairs with the release store in UsePlayerLibrary: a thread that sees the new pointer also
    // sees what was written to the table before it.
    const PlayerLibraryOps* replacement = g_replacement.load(std::memory_order_acquire);
    return replacement != nullptr ? *replacement : DefaultPlayerLibrary();
}

void UsePlayerLibrary(const PlayerLibraryOps* ops) noexcept
{
    g_replacement.store(ops, std::memory_order_release);
}

const PlayerLibraryOps& UnavailablePlayerLibrary() noexcept
{
    return kUnavailable;
}

} // namespace Korzan::Adaptor
