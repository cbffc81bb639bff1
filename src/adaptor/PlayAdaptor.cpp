// The 36 exports.  Each one that takes a port refuses a number above 159,
// then works on the port's object under the port's lock; an export whose
// port has no object returns its failure value.
#include <PlayAdaptor.h>

#include "PlayPort.h"
#include "PlayerLibraryBinding.h"
#include "PortTable.h"

#include <memory>

using namespace Korzan::Adaptor;

namespace {

constexpr PA_BOOL kFailure = 0;
constexpr PA_BOOL kSuccess = 1;

static_assert(kPortCount == PA_PORT_COUNT, "the header and the tables agree on the number of ports");
static_assert(sizeof(DecodedFrameInfo) == 20 && sizeof(DemuxFrameInfo) == 68 && sizeof(PlayTimeInfo) == 24,
    "host records keep their sizes");

bool IsPortNumber(int32_t port) noexcept
{
    return static_cast<uint32_t>(port) < kPortCount;
}

PA_BOOL ToBool(bool success) noexcept
{
    return success ? kSuccess : kFailure;
}

// True on the port's own reading thread, that is inside one of its file-mode
// callbacks, which run while the thread holds the callback's lock: stopping
// or closing the port there would wait for the thread itself, so those
// exports refuse before they take the port's lock.
bool OnReadingThreadOf(int32_t port) noexcept
{
    return IsPortNumber(port) &&
        Ports().ReadingThreadIds[port].load() == static_cast<uint32_t>(Korzan::Platform::CurrentThreadId());
}

// Runs operation on the port's object under the port's lock.
template <class Result, class Operation> Result OnPort(int32_t port, Result failure, Operation operation) noexcept
{
    if (!IsPortNumber(port)) {
        return failure;
    }
    CPortTable& ports = Ports();
    MutexLock lock(ports.PortLockTable[port]);
    CPlayPort* object = ports.PortObjectTable[port];
    if (object == nullptr) {
        return failure;
    }
    try {
        return operation(*object);
    } catch (...) {
        return failure;
    }
}

// Creates the port's object and opens it in a mode; an open port is left
// as it is.
template <class Open> PA_BOOL OpenPort(int32_t port, Open open) noexcept
{
    if (!IsPortNumber(port)) {
        return kFailure;
    }
    CPortTable& ports = Ports();
    MutexLock lock(ports.PortLockTable[port]);
    if (ports.PortObjectTable[port] != nullptr) {
        return kFailure;
    }
    std::unique_ptr<CPlayPort> object;
    try {
        object = std::make_unique<CPlayPort>(port);
    } catch (...) {
        return kFailure;
    }
    if (!open(*object)) {
        return kFailure;
    }
    ports.PortObjectTable[port] = object.release();
    return kSuccess;
}

// Closes the given mode and destroys the object, which closes the other
// mode if that is the one open.
template <class Close> PA_BOOL ClosePort(int32_t port, Close close) noexcept
{
    if (!IsPortNumber(port) || OnReadingThreadOf(port)) {
        return kFailure;
    }
    CPortTable& ports = Ports();
    MutexLock lock(ports.PortLockTable[port]);
    CPlayPort* object = ports.PortObjectTable[port];
    if (object == nullptr) {
        return kFailure;
    }
    // No wait of the callbacks or of the reading thread outlives the port.
    object->stopped = 1;
    close(*object);
    delete object;
    ports.PortObjectTable[port] = nullptr;
    return kSuccess;
}

} // namespace

extern "C" {

PA_API PA_BOOL PA_CALL PA_OpenStream(
    int32_t port, uint32_t /*reserved1*/, uint32_t /*reserved2*/, uint32_t /*reserved3*/)
{
    return OpenPort(port, [](CPlayPort& object) { return object.StreamOpen(); });
}

PA_API PA_BOOL PA_CALL PA_SetStreamOpenMode(int32_t port, uint32_t /*mode*/)
{
    return OnPort(port, kFailure, [](CPlayPort&) { return kSuccess; });
}

PA_API PA_BOOL PA_CALL PA_InputData(int32_t port, const uint8_t* data, uint32_t length)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.InputData(data, length)); });
}

PA_API PA_BOOL PA_CALL PA_CloseStream(int32_t port)
{
    return ClosePort(port, [](CPlayPort& object) { object.StreamClose(); });
}

PA_API PA_BOOL PA_CALL PA_OpenFile(int32_t port, const char* path)
{
    return OpenPort(port, [&](CPlayPort& object) { return object.FileOpen(path); });
}

PA_API PA_BOOL PA_CALL PA_CloseFile(int32_t port)
{
    return ClosePort(port, [](CPlayPort& object) { object.FileClose(); });
}

PA_API PA_BOOL PA_CALL PA_Play(int32_t port, void* window)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.Play(window)); });
}

PA_API PA_BOOL PA_CALL PA_Stop(int32_t port)
{
    if (OnReadingThreadOf(port)) {
        return kFailure;
    }
    return OnPort(port, kFailure, [](CPlayPort& object) { return ToBool(object.Stop()); });
}

PA_API PA_BOOL PA_CALL PA_Pause(int32_t port, uint32_t pause)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.Pause(pause)); });
}

PA_API PA_BOOL PA_CALL PA_Fast(int32_t port)
{
    return OnPort(port, kFailure, [](CPlayPort& object) { return ToBool(object.Fast()); });
}

PA_API PA_BOOL PA_CALL PA_Slow(int32_t port)
{
    return OnPort(port, kFailure, [](CPlayPort& object) { return ToBool(object.Slow()); });
}

PA_API PA_BOOL PA_CALL PA_SetFileEndCallBack(int32_t port, PA_FileEndCallBack callback, void* user)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.SetFileEndCallBack(callback, user)); });
}

PA_API PA_BOOL PA_CALL PA_SetFileRefCallBack(int32_t port, PA_FileRefCallBack callback, void* user)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.SetFileRefCallBack(callback, user)); });
}

PA_API int32_t PA_CALL PA_GetFileHeadLength(void)
{
    return 0;
}

PA_API PA_BOOL PA_CALL PA_GetRefValue(int32_t port, uint8_t* buffer, uint32_t* length)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.GetRefValue(buffer, length)); });
}

PA_API PA_BOOL PA_CALL PA_QueryPlayInfo(
    int32_t port, int32_t /*kind*/, uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength)
{
    return OnPort(port, kFailure,
        [&](CPlayPort& object) { return ToBool(object.QueryPlayInfo(buffer, bufferSize, returnedLength)); });
}

PA_API float PA_CALL PA_GetPlayPos(int32_t port)
{
    return OnPort(port, 0.0f, [](CPlayPort& object) { return object.PlayPosition(); });
}

PA_API uint32_t PA_CALL PA_GetPlayedTime(int32_t port)
{
    return OnPort(port, 0u, [](CPlayPort& object) { return object.PlayedTimeMs() / 1000; });
}

PA_API uint32_t PA_CALL PA_GetPlayedTimeEx(int32_t port)
{
    return OnPort(port, 0u, [](CPlayPort& object) { return object.PlayedTimeMs(); });
}

PA_API PA_BOOL PA_CALL PA_SetDecCallBackEx(int32_t port, PA_DecCallBack callback, void* user)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.SetDecCallBack(callback, user)); });
}

PA_API PA_BOOL PA_CALL PA_SetDemuxCallBack(int32_t port, PA_DemuxCallBack callback, void* user)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.SetDemuxCallBack(callback, user)); });
}

PA_API PA_BOOL PA_CALL PA_RegisterDrawFun(int32_t port, PA_DrawFun callback, void* user)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.SetDrawFun(callback, user)); });
}

PA_API PA_BOOL PA_CALL PA_SetDisplayBuf(int32_t port, uint32_t code)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return ToBool(object.SetDisplayBuf(code)); });
}

PA_API PA_BOOL PA_CALL PA_OpenSound(int32_t port)
{
    return OnPort(port, kFailure, [&](CPlayPort&) {
        if (Player().openSound(port) != 0) {
            return kFailure;
        }
        Ports().soundPort = port;
        return kSuccess;
    });
}

#if defined(_WIN32)
// The DLL exports PA_OpenSound's own entry under this name too (see its
// .def file); this definition serves programs that link the library
// statically.
PA_API PA_BOOL PA_CALL PA_OpenSoundShare(int32_t port)
{
    return PA_OpenSound(port);
}
#else
PA_API PA_BOOL PA_CALL PA_OpenSoundShare(int32_t port) __attribute__((alias("PA_OpenSound")));
#endif

PA_API PA_BOOL PA_CALL PA_CloseSound(void)
{
    return ToBool(Player().closeSound(Ports().soundPort) == 0);
}

PA_API PA_BOOL PA_CALL PA_CloseSoundShare(int32_t port)
{
    if (IsPortNumber(port)) {
        MutexLock lock(Ports().PortLockTable[port]);
    }
    return kFailure;
}

PA_API PA_BOOL PA_CALL PA_SetVolume(int32_t port, uint16_t volume)
{
    return OnPort(port, kFailure, [&](CPlayPort&) { return ToBool(Player().setVolume(volume) == 0); });
}

PA_API uint16_t PA_CALL PA_GetVolume(int32_t port)
{
    return OnPort(port, static_cast<uint16_t>(0), [](CPlayPort&) {
        uint32_t volume = 0;
        if (Player().getVolume(&volume) != 0) {
            return static_cast<uint16_t>(0);
        }
        return static_cast<uint16_t>(volume & 0xFFFF);
    });
}

PA_API PA_BOOL PA_CALL PA_SnapPicture(int32_t port, const char* path, int32_t type)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return object.snapshot.SnapPicture(path, type); });
}

PA_API PA_BOOL PA_CALL PA_GetPic(
    int32_t port, uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength, int32_t type)
{
    return OnPort(port, kFailure,
        [&](CPlayPort& object) { return object.snapshot.GetPic(buffer, bufferSize, returnedLength, type); });
}

PA_API PA_BOOL PA_CALL PA_GetPictureSize(int32_t port, int32_t* width, int32_t* height)
{
    return OnPort(port, kFailure, [&](CPlayPort& object) { return object.snapshot.GetPictureSize(width, height); });
}

PA_API PA_BOOL PA_CALL PA_ConvertToBmpFile(
    const uint8_t* yuv, uint32_t size, int32_t width, int32_t height, int32_t type, const char* path)
{
    return Korzan::Picture::ConvertToBmpFile(yuv, size, width, height, type, path);
}

PA_API PA_BOOL PA_CALL PA_ConvertToJpegFile(const uint8_t* yuv, uint32_t size, int32_t width, int32_t height,
    int32_t yuvType, int32_t quality, const char* path)
{
    return Korzan::Picture::ConvertToJpegFile(yuv, size, width, height, yuvType, quality, path);
}

PA_API PA_BOOL PA_CALL PA_GetPort(int32_t* port)
{
    if (port == nullptr) {
        return kFailure;
    }
    CPortTable& ports = Ports();
    MutexLock lock(ports.allocationLock);
    for (uint32_t number = 0; number < kPortCount; ++number) {
        if (ports.PortAllocationFlags[number] == 0) {
            ports.PortAllocationFlags[number] = 1;
            *port = static_cast<int32_t>(number);
            return kSuccess;
        }
    }
    return kFailure;
}

PA_API PA_BOOL PA_CALL PA_FreePort(int32_t port)
{
    if (!IsPortNumber(port)) {
        return kFailure;
    }
    CPortTable& ports = Ports();
    MutexLock lock(ports.allocationLock);
    ports.PortAllocationFlags[port] = 0;
    return kSuccess;
}

PA_API uint32_t PA_CALL PA_GetPlayerLibraryPath(char* buffer, uint32_t size)
{
    const char* path = LoadedPlayerLibraryPath();
    uint32_t length = 0;
    while (path[length] != '\0') {
        ++length;
    }
    if (buffer != nullptr && size != 0) {
        const uint32_t copied = length < size ? length : size - 1;
        for (uint32_t k = 0; k < copied; ++k) {
            buffer[k] = path[k];
        }
        buffer[copied] = '\0';
    }
    return length;
}

} // extern "C"
