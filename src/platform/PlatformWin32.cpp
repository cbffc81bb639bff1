// Win32 implementation of the platform layer.
#include "Platform.h"

#if defined(_WIN32)

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <new>

namespace Korzan::Platform {

NativeLock::NativeLock() noexcept
{
    auto* section = new (std::nothrow) CRITICAL_SECTION;
    if (section != nullptr) {
        InitializeCriticalSection(section);
        m_handle = section;
    }
}

NativeLock::~NativeLock()
{
    if (m_handle != nullptr) {
        auto* section = static_cast<CRITICAL_SECTION*>(m_handle);
        DeleteCriticalSection(section);
        delete section;
    }
}

void NativeLock::Lock() noexcept
{
    if (m_handle != nullptr) {
        EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_handle));
    }
}

void NativeLock::Unlock() noexcept
{
    if (m_handle != nullptr) {
        LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_handle));
    }
}

int32_t CurrentThreadId() noexcept
{
    return static_cast<int32_t>(GetCurrentThreadId());
}

LocalTime CurrentLocalTime() noexcept
{
    SYSTEMTIME now {};
    GetLocalTime(&now);
    LocalTime result;
    result.year = now.wYear;
    result.month = now.wMonth;
    result.day = now.wDay;
    result.hour = now.wHour;
    result.minute = now.wMinute;
    result.second = now.wSecond;
    result.millisecond = now.wMilliseconds;
    return result;
}

bool ToLocalTime(int64_t secondsSince1970, LocalTime* out) noexcept
{
    if (out == nullptr) {
        return false;
    }
    __time64_t seconds = static_cast<__time64_t>(secondsSince1970);
    struct tm tmValue {};
    if (_localtime64_s(&tmValue, &seconds) != 0) {
        return false;
    }
    out->year = tmValue.tm_year + 1900;
    out->month = tmValue.tm_mon + 1;
    out->day = tmValue.tm_mday;
    out->hour = tmValue.tm_hour;
    out->minute = tmValue.tm_min;
    out->second = tmValue.tm_sec;
    out->millisecond = 0;
    return true;
}

void DebugOutput(const char* text) noexcept
{
    if (text != nullptr) {
        OutputDebugStringA(text);
    }
}

static WORD g_savedAttributes = 0;
static bool g_haveSavedAttributes = false;

void SetConsoleColour(int attribute) noexcept
{
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (console == nullptr || console == INVALID_HANDLE_VALUE) {
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return;  // not a console: leave the stream alone
    }
    if (!g_haveSavedAttributes) {
        g_savedAttributes = info.wAttributes;
        g_haveSavedAttributes = true;
    }
    SetConsoleTextAttribute(console, static_cast<WORD>(attribute));
}

void RestoreConsoleColour() noexcept
{
    if (!g_haveSavedAttributes) {
        return;
    }
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (console != nullptr && console != INVALID_HANDLE_VALUE) {
        SetConsoleTextAttribute(console, g_savedAttributes);
    }
}

uint64_t TickCountMs() noexcept
{
    return static_cast<uint64_t>(GetTickCount64());
}

bool IsTerminal(int fd) noexcept
{
    HANDLE handle = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

int64_t FileSizeOf(const char* path) noexcept
{
    if (path == nullptr) {
        return -1;
    }
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace Korzan::Platform

#endif
