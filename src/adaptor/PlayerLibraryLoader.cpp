// The player library of the Windows build: PlayerCore.dll, loaded when its
// start operation runs and looked up by ordinal.  The file beside
// PlayAdaptor.dll is taken first, then the one of the system's safe search
// order (the program's folder and the system's, never the current
// directory, from which a planted DLL could be loaded).  Until then, and for every
// operation the library lacks, an operation answers kPlayerUnavailable, so
// the exports that need it return their failure values.
#include "PlayerLibraryBinding.h"

#include "platform/Platform.h"

#include <atomic>
#include <cstddef>

namespace Korzan::Adaptor {

namespace {

constexpr const char* kPlayerLibraryName = "PlayerCore.dll";

// Positions in kPlayerOrdinals, the order of the operation table.
enum Operation : size_t {
    kStart,
    kOpenStream,
    kInputData,
    kCloseStream,
    kSetDisplayBufferMode,
    kSetConsumedCallback,
    kSetDecodedCallback,
    kSetWindow,
    kPlay,
    kPause,
    kResume,
    kStop,
    kOpenSound,
    kCloseSound,
    kSetVolume,
    kGetVolume,
    kSetDemuxCallback,
    kOperationCount
};
static_assert(
    kOperationCount == sizeof(kPlayerOrdinals) / sizeof(kPlayerOrdinals[0]), "one entry per operation of the table");

// Written once by the start operation and read by any thread afterwards.
std::atomic<void*> g_library { nullptr };
// Written before g_library is published.
char g_libraryPath[1024] = "";
std::atomic<void*> g_functions[kOperationCount] {};

template <class Function> Function Resolved(Operation operation) noexcept
{
    return reinterpret_cast<Function>(g_functions[operation].load(std::memory_order_acquire));
}

int32_t PA_CALL Start()
{
    if (g_library.load(std::memory_order_acquire) == nullptr) {
        void* library =
            Platform::LoadSharedLibraryBesideModule(kPlayerLibraryName, g_libraryPath, sizeof(g_libraryPath));
        if (library != nullptr) {
            for (size_t index = 0; index < kOperationCount; ++index) {
                g_functions[index].store(
                    Platform::FindLibraryOrdinal(library, static_cast<uint32_t>(kPlayerOrdinals[index])),
                    std::memory_order_release);
            }
            g_library.store(library, std::memory_order_release);
        }
    }
    auto start = Resolved<decltype(PlayerLibraryOps::start)>(kStart);
    return start != nullptr ? start() : kPlayerUnavailable;
}

int32_t PA_CALL OpenStream(int32_t port, int32_t zero1, int32_t zero2, int32_t pieceSize)
{
    auto function = Resolved<decltype(PlayerLibraryOps::openStream)>(kOpenStream);
    return function != nullptr ? function(port, zero1, zero2, pieceSize) : kPlayerUnavailable;
}

int32_t PA_CALL InputData(int32_t port, const uint8_t* data, uint32_t length)
{
    auto function = Resolved<decltype(PlayerLibraryOps::inputData)>(kInputData);
    return function != nullptr ? function(port, data, length) : kPlayerUnavailable;
}

// The operations that take only a port.
template <Operation kOperation> int32_t PA_CALL PortOperation(int32_t port)
{
    auto function = Resolved<int32_t(PA_CALL*)(int32_t)>(kOperation);
    return function != nullptr ? function(port) : kPlayerUnavailable;
}

int32_t PA_CALL SetDisplayBufferMode(int32_t port, int32_t mode)
{
    auto function = Resolved<decltype(PlayerLibraryOps::setDisplayBufferMode)>(kSetDisplayBufferMode);
    return function != nullptr ? function(port, mode) : kPlayerUnavailable;
}

int32_t PA_CALL SetConsumedCallback(int32_t port, ConsumedCallback callback, int32_t flag, void* user)
{
    auto function = Resolved<decltype(PlayerLibraryOps::setConsumedCallback)>(kSetConsumedCallback);
    return function != nullptr ? function(port, callback, flag, user) : kPlayerUnavailable;
}

int32_t PA_CALL SetDecodedCallback(int32_t port, DecodedCallback callback, int32_t flag, void* user)
{
    auto function = Resolved<decltype(PlayerLibraryOps::setDecodedCallback)>(kSetDecodedCallback);
    return function != nullptr ? function(port, callback, flag, user) : kPlayerUnavailable;
}

int32_t PA_CALL SetWindow(int32_t port, void* window)
{
    auto function = Resolved<decltype(PlayerLibraryOps::setWindow)>(kSetWindow);
    return function != nullptr ? function(port, window) : kPlayerUnavailable;
}

int32_t PA_CALL SetVolume(uint32_t volume)
{
    auto function = Resolved<decltype(PlayerLibraryOps::setVolume)>(kSetVolume);
    return function != nullptr ? function(volume) : kPlayerUnavailable;
}

int32_t PA_CALL GetVolume(uint32_t* volume)
{
    auto function = Resolved<decltype(PlayerLibraryOps::getVolume)>(kGetVolume);
    return function != nullptr ? function(volume) : kPlayerUnavailable;
}

int32_t PA_CALL SetDemuxCallback(int32_t port, DemuxCallback callback, int32_t flag, void* user)
{
    auto function = Resolved<decltype(PlayerLibraryOps::setDemuxCallback)>(kSetDemuxCallback);
    return function != nullptr ? function(port, callback, flag, user) : kPlayerUnavailable;
}

const PlayerLibraryOps kLoadedLibrary = {
    .start = Start,
    .openStream = OpenStream,
    .inputData = InputData,
    .closeStream = PortOperation<kCloseStream>,
    .setDisplayBufferMode = SetDisplayBufferMode,
    .setConsumedCallback = SetConsumedCallback,
    .setDecodedCallback = SetDecodedCallback,
    .setWindow = SetWindow,
    .play = PortOperation<kPlay>,
    .pause = PortOperation<kPause>,
    .resume = PortOperation<kResume>,
    .stop = PortOperation<kStop>,
    .openSound = PortOperation<kOpenSound>,
    .closeSound = PortOperation<kCloseSound>,
    .setVolume = SetVolume,
    .getVolume = GetVolume,
    .setDemuxCallback = SetDemuxCallback,
};

} // namespace

const PlayerLibraryOps& DefaultPlayerLibrary() noexcept
{
    return kLoadedLibrary;
}

const char* LoadedPlayerLibraryPath() noexcept
{
    return g_library.load(std::memory_order_acquire) != nullptr ? g_libraryPath : "";
}

} // namespace Korzan::Adaptor
