// The thin operating-system layer.  Everything the libraries ask of the
// operating system beyond the C++ standard library goes through here, so
// that no other directory includes <windows.h> or POSIX headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Korzan::Platform {

// A plain (non-recursive use only) lock with the cost of a critical section
// on Windows and a mutex elsewhere.  Kept opaque so that callers do not see
// the system headers.
class NativeLock {
public:
    NativeLock() noexcept;
    ~NativeLock();
    NativeLock(const NativeLock&) = delete;
    NativeLock& operator=(const NativeLock&) = delete;

    void Lock() noexcept;
    void Unlock() noexcept;

    // False when the system object could not be created; Lock and Unlock
    // then do nothing.
    bool IsValid() const noexcept { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};

// The calling thread's id as the system numbers it.
int32_t CurrentThreadId() noexcept;

struct LocalTime {
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0; // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The current local wall-clock time.
LocalTime CurrentLocalTime() noexcept;

// Converts seconds since 1970 (UTC) into local calendar time; false when the
// value cannot be represented.
bool ToLocalTime(int64_t secondsSince1970, LocalTime* out) noexcept;

// Writes a text to the debugger's output channel (OutputDebugString on
// Windows; nothing elsewhere, where no such channel exists).
void DebugOutput(const char* text) noexcept;

// Console text colour for log lines on an interactive console.  The code is
// a Windows console text attribute; on other systems it is mapped to an
// ANSI colour when standard output is a terminal, and ignored otherwise.
void SetConsoleColour(int attribute) noexcept;
void RestoreConsoleColour() noexcept;

// Milliseconds since an arbitrary start, for pacing and polls.
uint64_t TickCountMs() noexcept;

// The most memory the process has held resident so far, in bytes (0 when
// the system does not tell).
uint64_t PeakResidentBytes() noexcept;

// Whether standard error (fd 2) or standard output (fd 1) is an interactive
// terminal.
bool IsTerminal(int fd) noexcept;

// The size of a file in bytes, or -1 when it cannot be read.
int64_t FileSizeOf(const char* path) noexcept;

// The playback adaptor's lock: re-entrant for the owning thread.  One
// critical section with a spin count of 4000 on Windows, a recursive mutex
// elsewhere.  The system object lives inside the instance, so creating one
// never allocates and cannot fail for want of memory.
class Mutex {
public:
    Mutex() noexcept;
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() noexcept;
    void Unlock() noexcept;

private:
    alignas(16) unsigned char m_storage[64];
};

// Holds a Mutex for the life of the scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) noexcept
        : m_mutex(mutex)
    {
        m_mutex.Lock();
    }
    ~MutexLock() { m_mutex.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// A manual-reset event, unsignalled at creation: once set it stays set
// until Reset, and every wait sees it.
class ManualResetEvent {
public:
    ManualResetEvent() noexcept;
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    // False when the system object could not be created; such an event is
    // never set and its waits return at once.
    bool IsValid() const noexcept { return m_handle != nullptr; }

    void Set() noexcept;
    void Reset() noexcept;
    // True when the event is set, at once or within timeoutMs milliseconds.
    bool Wait(uint32_t timeoutMs) noexcept;
    bool IsSet() noexcept { return Wait(0); }

private:
    void* m_handle = nullptr;
};

// A file opened for reading only, shared for reading with others, and only
// if it exists.  The handle is closed when the object goes.
class FileManipulate {
public:
    FileManipulate() noexcept = default;
    ~FileManipulate();
    FileManipulate(const FileManipulate&) = delete;
    FileManipulate& operator=(const FileManipulate&) = delete;

    // Closes any file open before; false when the path names no readable
    // regular file.
    bool OpenForRead(const char* path) noexcept;
    bool IsOpen() const noexcept { return m_handle != kNoFile; }
    void Close() noexcept;

    // Bytes read into buffer (0 at the end of the file), or -1 on an error.
    int32_t Read(void* buffer, uint32_t size) noexcept;
    // The size of the open file in bytes, or -1.
    int64_t Size() const noexcept;

private:
    static constexpr intptr_t kNoFile = -1;
    intptr_t m_handle = kNoFile; // a file descriptor, or a Windows file handle
};

// Lets the calling thread sleep for at least the given milliseconds.
void SleepMs(uint32_t milliseconds) noexcept;

// A thread of the system's own, started on entry(argument).  Unlike
// std::thread it can be ended without waiting for the system to let it
// leave, which a library being unloaded needs: on Windows a thread cannot
// finish while the unloading thread holds the loader's lock.
class Thread {
public:
    using Entry = void (*)(void* argument);

    Thread() noexcept = default;
    // A thread still running is ended as by Join.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when the thread could not be created (or one is running).
    bool Start(Entry entry, void* argument) noexcept;
    bool Joinable() const noexcept { return m_handle != nullptr; }
    // Waits until the thread has ended; nothing when none was started.
    void Join() noexcept;
    // For a thread that has returned, or is about to return, from its entry
    // and touches nothing any more: ends it without waiting for the system
    // to let it leave (on Windows it is terminated; elsewhere joined).  Only
    // for use while the module is being unloaded.
    void EndFinished() noexcept;

private:
    void* m_handle = nullptr;
};

// The number of threads the process has now, or -1 when the system does not
// say.
int32_t ProcessThreadCount() noexcept;

// What the module that holds this code (the adaptor's or the parser's DLL)
// should do when the system unloads it: processExit is true when the whole
// process is ending, where nothing may be called in other libraries and
// nothing waited for, and false for an unload by FreeLibrary.  On Windows
// the handler runs inside the loader's notification; elsewhere it is never
// called (there the libraries' static destructors do the work).
using ModuleDetachHandler = void (*)(bool processExit);
void SetModuleDetachHandler(ModuleDetachHandler handler) noexcept;

// Loads a shared library by file name from the folder of the module that
// holds this code first (the DLL beside it), and only then through the
// system's safe search order, which leaves out the current directory.  On
// success the full path of the loaded file (or, where the system does not
// say, the name) is copied into path (at most pathSize bytes, NUL ended).
void* LoadSharedLibraryBesideModule(const char* name, char* path, size_t pathSize) noexcept;

// A shared library (a DLL on Windows) loaded by name through the system's
// search order, or null.  Symbols can be looked up by ordinal (Windows only;
// null elsewhere, where libraries have no ordinals) or by name.
void* LoadSharedLibrary(const char* name) noexcept;
void* FindLibraryOrdinal(void* library, uint32_t ordinal) noexcept;
void* FindLibrarySymbol(void* library, const char* name) noexcept;
void FreeSharedLibrary(void* library) noexcept;

} // namespace Korzan::Platform
