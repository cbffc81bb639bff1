// POSIX implementation of the platform layer.
#include "Platform.h"

#if !defined(_WIN32)

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Korzan::Platform {

// Carries the platform layer on pthreads, POSIX calls and the dl functions. NativeLock,
// ManualResetEvent and Thread allocate their system part and keep it behind m_handle; null there
// means that creation failed or nothing is started, and their methods test for it first. Mutex
// instead builds its pthread object in place in m_storage. Failure shows as false, null, -1 or 0,
// depending on the call.
NativeLock::NativeLock() noexcept
{
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex != nullptr && pthread_mutex_init(mutex, nullptr) == 0) {
        m_handle = mutex;
    } else {
        // Reached either with null, where delete does nothing, or with a mutex whose init failed,
        // which may be freed but not destroyed.
        delete mutex;
    }
}

NativeLock::~NativeLock()
{
    if (m_handle != nullptr) {
        auto* mutex = static_cast<pthread_mutex_t*>(m_handle);
        pthread_mutex_destroy(mutex);
        delete mutex;
    }
}

void NativeLock::Lock() noexcept
{
    if (m_handle != nullptr) {
        pthread_mutex_lock(static_cast<pthread_mutex_t*>(m_handle));
    }
}

void NativeLock::Unlock() noexcept
{
    if (m_handle != nullptr) {
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_handle));
    }
}

int32_t CurrentThreadId() noexcept
{
#if defined(SYS_gettid)
    return static_cast<int32_t>(syscall(SYS_gettid));
#else
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pthread_self()));
#endif
}

// struct tm counts years from 1900 and months from 0, so 124 and 0 become year 2024 and month 1.
// It has no field for milliseconds, so the caller supplies them.
static LocalTime FromTm(const struct tm& tmValue, int millisecond)
{
    LocalTime result;
    result.year = tmValue.tm_year + 1900;
    result.month = tmValue.tm_mon + 1;
    result.day = tmValue.tm_mday;
    result.hour = tmValue.tm_hour;
    result.minute = tmValue.tm_min;
    result.second = tmValue.tm_sec;
    result.millisecond = millisecond;
    return result;
}

LocalTime CurrentLocalTime() noexcept
{
    struct timeval now { };
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm tmValue { };
    localtime_r(&seconds, &tmValue);
    return FromTm(tmValue, static_cast<int>(now.tv_usec / 1000));
}

bool ToLocalTime(int64_t secondsSince1970, LocalTime* out) noexcept
{
    if (out == nullptr) {
        return false;
    }
    time_t seconds = static_cast<time_t>(secondsSince1970);
    // Where time_t is narrower than 64 bits, the cast changes a large value; comparing it with the
    // original catches that before a wrong date is given.
    if (static_cast<int64_t>(seconds) != secondsSince1970) {
        return false;
    }
    struct tm tmValue { };
    if (localtime_r(&seconds, &tmValue) == nullptr) {
        return false;
    }
    *out = FromTm(tmValue, 0);
    return true;
}

void DebugOutput(const char* /*text*/) noexcept { }

// Windows console attributes: bit 0 blue, bit 1 green, bit 2 red.
static int AnsiColourFor(int attribute)
{
    // ANSI numbers its colours with red as bit 0 and blue as bit 2, the reverse of the attribute,
    // so the table swaps them: attribute 4 (red) gives 31 and 1 (blue) gives 34.
    static const int kAnsi[8] = { 30, 34, 32, 36, 31, 35, 33, 37 };
    // The mask keeps the index within 0 to 7 and drops the intensity and background bits:
    // attribute 12 picks entry 4, plain red.
    return kAnsi[attribute & 7];
}

void SetConsoleColour(int attribute) noexcept
{
    if (isatty(STDOUT_FILENO) != 0) {
        std::printf("\033[%dm", AnsiColourFor(attribute));
    }
}

// Sends the ANSI reset, which returns the terminal to its default look rather than to the colour
// in use before SetConsoleColour.
void RestoreConsoleColour() noexcept
{
    if (isatty(STDOUT_FILENO) != 0) {
        std::printf("\033[0m");
    }
}

uint64_t PeakResidentBytes() noexcept
{
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) {
        return 0;
    }
    // Linux counts it in KiB.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

uint64_t TickCountMs() noexcept
{
    using namespace std::chrono;
    // steady_clock never runs backwards, so the difference of two readings holds even when the
    // wall clock is set in between.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool IsTerminal(int fd) noexcept
{
    return isatty(fd) != 0;
}

int64_t FileSizeOf(const char* path) noexcept
{
    struct stat info { };
    if (path == nullptr || stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

// Ties the in-place mutex to the size and alignment of m_storage in the header; where
// pthread_mutex_t is larger, the build stops here instead of the constructor writing past the
// array.
static_assert(
    sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 16, "Mutex keeps a pthread_mutex_t in its storage");

// The recursive type lets the owning thread lock again, and each Lock then needs its own Unlock
// before another thread can enter. The attributes are needed only during init, so they are
// destroyed straight after it.
Mutex::Mutex() noexcept
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(m_storage), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex()
{
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(m_storage));
}

void Mutex::Lock() noexcept
{
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m_storage));
}

void Mutex::Unlock() noexcept
{
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m_storage));
}

namespace {

// The flag holds the event's state, since a condition variable remembers nothing: a Set made
// before a Wait would otherwise be lost. Set, Reset and Wait touch it only under the mutex.
struct EventState {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool set = false;
};

} // namespace

ManualResetEvent::ManualResetEvent() noexcept
{
    auto* state = new (std::nothrow) EventState;
    if (state == nullptr) {
        return;
    }
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Timed waits measure on the monotonic clock, so that a change of the
    // wall clock neither shortens nor stretches them.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    bool created = pthread_mutex_init(&state->mutex, nullptr) == 0;
    // A mutex already made is undone when the condition variable fails, so a non-null m_handle
    // means that both exist and the destructor may destroy both.
    if (created && pthread_cond_init(&state->condition, &attributes) != 0) {
        pthread_mutex_destroy(&state->mutex);
        created = false;
    }
    pthread_condattr_destroy(&attributes);
    if (created) {
        m_handle = state;
    } else {
        delete state;
    }
}

ManualResetEvent::~ManualResetEvent()
{
    if (m_handle != nullptr) {
        auto* state = static_cast<EventState*>(m_handle);
        pthread_cond_destroy(&state->condition);
        pthread_mutex_destroy(&state->mutex);
        delete state;
    }
}

void ManualResetEvent::Set() noexcept
{
    if (m_handle == nullptr) {
        return;
    }
    auto* state = static_cast<EventState*>(m_handle);
    pthread_mutex_lock(&state->mutex);
    state->set = true;
    // Broadcast rather than signal, because a manual-reset event lets all its waiters through. The
    // flag changes under the lock, so no waiter can find it unset and then miss the wake-up.
    pthread_cond_broadcast(&state->condition);
    pthread_mutex_unlock(&state->mutex);
}

void ManualResetEvent::Reset() noexcept
{
    if (m_handle == nullptr) {
        return;
    }
    auto* state = static_cast<EventState*>(m_handle);
    pthread_mutex_lock(&state->mutex);
    state->set = false;
    pthread_mutex_unlock(&state->mutex);
}

bool ManualResetEvent::Wait(uint32_t timeoutMs) noexcept
{
    if (m_handle == nullptr) {
        return false;
    }
    auto* state = static_cast<EventState*>(m_handle);
    struct timespec deadline { };
    // pthread_cond_timedwait takes an absolute time whose tv_nsec must stay below one second,
    // hence the carry: 10.8 s plus 1500 ms gives 11 s and 1300000000 ns, which becomes 12 s and
    // 300000000 ns.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&state->mutex);
    // The loop covers wake-ups without a Set, and the fixed deadline keeps repeats from
    // lengthening the wait. An event already set skips it, so a timeout of 0 works as a poll.
    while (!state->set) {
        if (pthread_cond_timedwait(&state->condition, &state->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Read again after the loop, so that a Set arriving right at the deadline still counts.
    bool set = state->set;
    pthread_mutex_unlock(&state->mutex);
    return set;
}

FileManipulate::~FileManipulate()
{
    Close();
}

bool FileManipulate::OpenForRead(const char* path) noexcept
{
    Close();
    if (path == nullptr) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info { };
    // Opening a directory read-only succeeds too, so the type is checked. Asking through the
    // descriptor makes sure that the file tested is the file opened.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

void FileManipulate::Close() noexcept
{
    if (m_handle != kNoFile) {
        close(static_cast<int>(m_handle));
        m_handle = kNoFile;
    }
}

int32_t FileManipulate::Read(void* buffer, uint32_t size) noexcept
{
    if (m_handle == kNoFile || buffer == nullptr) {
        return -1;
    }
    // The count goes back as a signed 32-bit number, so larger requests are cut to the most it can
    // hold; beyond that a count could turn negative and look like an error.
    if (size > 0x7FFFFFFFu) {
        size = 0x7FFFFFFFu;
    }
    for (;;) {
        ssize_t count = read(static_cast<int>(m_handle), buffer, size);
        if (count >= 0) {
            return static_cast<int32_t>(count);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int64_t FileManipulate::Size() const noexcept
{
    struct stat info { };
    if (m_handle == kNoFile || fstat(static_cast<int>(m_handle), &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

void SleepMs(uint32_t milliseconds) noexcept
{
    struct timespec remaining { };
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep stores the time left in remaining, so the next
    // round sleeps only the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

void* LoadSharedLibrary(const char* name) noexcept
{
    // RTLD_NOW resolves all symbols at once, so a library with a missing one fails here and not at
    // a later call.
    return name != nullptr ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

namespace {

// Takes the entry and its argument to the new thread. It lives on the heap because Start may have
// returned before the thread reads it; once the thread exists, RunThread owns it.
struct ThreadStart {
    Thread::Entry entry;
    void* argument;
};

void* RunThread(void* start) noexcept
{
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    copy.entry(copy.argument);
    return nullptr;
}

} // namespace

Thread::~Thread()
{
    Join();
}

bool Thread::Start(Entry entry, void* argument) noexcept
{
    // m_handle stays set after the thread has returned from its entry, so a Thread can be started
    // again only after Join.
    if (m_handle != nullptr || entry == nullptr) {
        return false;
    }
    auto* start = new (std::nothrow) ThreadStart { entry, argument };
    auto* thread = new (std::nothrow) pthread_t;
    // On failure no thread exists to free start, so both blocks are released here; deleting one
    // that was never allocated does nothing.
    if (start == nullptr || thread == nullptr || pthread_create(thread, nullptr, &RunThread, start) != 0) {
        delete start;
        delete thread;
        return false;
    }
    m_handle = thread;
    return true;
}

void Thread::Join() noexcept
{
    if (m_handle != nullptr) {
        auto* thread = static_cast<pthread_t*>(m_handle);
        pthread_join(*thread, nullptr);
        delete thread;
        // Cleared so that a second Join, or the destructor after it, does not join the same thread
        // twice.
        m_handle = nullptr;
    }
}

void Thread::EndFinished() noexcept
{
    Join();
}

int32_t ProcessThreadCount() noexcept
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    int32_t count = -1;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, "Threads:", 8) == 0) {
            // strtol skips the blanks after the label, so a line with "Threads:", a tab and 12
            // gives 12.
            count = static_cast<int32_t>(std::strtol(line + 8, nullptr, 10));
            break;
        }
    }
    std::fclose(status);
    return count;
}

void SetModuleDetachHandler(ModuleDetachHandler /*handler*/) noexcept { }

void* LoadSharedLibraryBesideModule(const char* name, char* path, size_t pathSize) noexcept
{
    if (name == nullptr) {
        return nullptr;
    }
    void* library = nullptr;
    Dl_info self {};
    // A name with a slash is already a path and goes straight to the plain dlopen below. Otherwise
    // dladdr, given this function's own address, tells which file the module was loaded from.
    if (std::strchr(name, '/') == nullptr &&
        dladdr(reinterpret_cast<void*>(&LoadSharedLibraryBesideModule), &self) != 0 && self.dli_fname != nullptr) {
        const char* slash = std::strrchr(self.dli_fname, '/');
        if (slash != nullptr) {
            char beside[4096];
            // The precision cuts the module's path before its last slash: /opt/app/libmain.so with
            // the name libx.so gives /opt/app/libx.so.
            const int length = std::snprintf(
                beside, sizeof(beside), "%.*s/%s", static_cast<int>(slash - self.dli_fname), self.dli_fname, name);
            // snprintf returns the length it needed, so a value of 4096 or more means that the
            // path was cut short, and it is not tried.
            if (length > 0 && static_cast<size_t>(length) < sizeof(beside)) {
                library = dlopen(beside, RTLD_NOW | RTLD_LOCAL);
                if (library != nullptr && path != nullptr && pathSize != 0) {
                    std::snprintf(path, pathSize, "%s", beside);
                }
            }
        }
    }
    if (library == nullptr) {
        // dlopen never searches the current directory for a bare name.
        library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr && path != nullptr && pathSize != 0) {
            std::snprintf(path, pathSize, "%s", name);
        }
    }
    return library;
}

void* FindLibraryOrdinal(void* /*library*/, uint32_t /*ordinal*/) noexcept
{
    return nullptr;
}

void* FindLibrarySymbol(void* library, const char* name) noexcept
{
    return library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
}

void FreeSharedLibrary(void* library) noexcept
{
    if (library != nullptr) {
        dlclose(library);
    }
}

} // namespace Korzan::Platform

#endif
