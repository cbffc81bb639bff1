// The thin operating-system layer.  Everything the libraries ask of the
// operating system beyond the C++ standard library goes through here, so
// that no other directory includes <windows.h> or POSIX headers.
#pragma once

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
    int month = 0;   // 1 to 12
    int day = 0;     // 1 to 31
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

// Whether standard error (fd 2) or standard output (fd 1) is an interactive
// terminal.
bool IsTerminal(int fd) noexcept;

// The size of a file in bytes, or -1 when it cannot be read.
int64_t FileSizeOf(const char* path) noexcept;

}  // namespace Korzan::Platform
