// POSIX implementation of the platform layer.
#include "Platform.h"

#if !defined(_WIN32)

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>

namespace Korzan::Platform {

NativeLock::NativeLock() noexcept
{
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex != nullptr && pthread_mutex_init(mutex, nullptr) == 0) {
        m_handle = mutex;
    } else {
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
    struct timeval now {};
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm tmValue {};
    localtime_r(&seconds, &tmValue);
    return FromTm(tmValue, static_cast<int>(now.tv_usec / 1000));
}

bool ToLocalTime(int64_t secondsSince1970, LocalTime* out) noexcept
{
    if (out == nullptr) {
        return false;
    }
    time_t seconds = static_cast<time_t>(secondsSince1970);
    if (static_cast<int64_t>(seconds) != secondsSince1970) {
        return false;
    }
    struct tm tmValue {};
    if (localtime_r(&seconds, &tmValue) == nullptr) {
        return false;
    }
    *out = FromTm(tmValue, 0);
    return true;
}

void DebugOutput(const char* /*text*/) noexcept
{
}

// Windows console attributes: bit 0 blue, bit 1 green, bit 2 red.
static int AnsiColourFor(int attribute)
{
    static const int kAnsi[8] = {30, 34, 32, 36, 31, 35, 33, 37};
    return kAnsi[attribute & 7];
}

void SetConsoleColour(int attribute) noexcept
{
    if (isatty(STDOUT_FILENO) != 0) {
        std::printf("\033[%dm", AnsiColourFor(attribute));
    }
}

void RestoreConsoleColour() noexcept
{
    if (isatty(STDOUT_FILENO) != 0) {
        std::printf("\033[0m");
    }
}

uint64_t TickCountMs() noexcept
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool IsTerminal(int fd) noexcept
{
    return isatty(fd) != 0;
}

int64_t FileSizeOf(const char* path) noexcept
{
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

}  // namespace Korzan::Platform

#endif
