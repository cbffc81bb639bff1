// Win32 implementation of the platform layer.
#include "Platform.h"

#if defined(_WIN32)

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>

namespace Korzan::Platform {

// The CRITICAL_SECTION lives on the heap behind an opaque handle. m_handle is set only after the
// section is initialised, and the other members take a null handle as "no lock" and do nothing.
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

// A critical section may be entered again by the thread that holds it, so nested calls don't
// block, but each Lock needs its own Unlock before another thread gets in.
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

// Returns false for a null out or a time the run time cannot convert, and leaves *out untouched in
// both cases.
bool ToLocalTime(int64_t secondsSince1970, LocalTime* out) noexcept
{
    if (out == nullptr) {
        return false;
    }
    __time64_t seconds = static_cast<__time64_t>(secondsSince1970);
    struct tm tmValue { };
    if (_localtime64_s(&tmValue, &seconds) != 0) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    // SYSTEMTIME in CurrentLocalTime already holds the plain values and needs no such step.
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

// The attributes found before the first colour change, shared by SetConsoleColour and
// RestoreConsoleColour. They mean something only while g_haveSavedAttributes is true. Neither
// function takes a lock around them.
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
        return; // not a console: leave the stream alone
    }
    // Saved once only, or a second change would overwrite the original with our own colour:
    // starting at 7, setting 12 and then 10 still restores 7.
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

uint64_t PeakResidentBytes() noexcept
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof(counters);
    // The kernel32 entry point, so that no further library is needed.
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        return 0;
    }
    return static_cast<uint64_t>(counters.PeakWorkingSetSize);
}

// The 64-bit counter does not wrap after about 49.7 days as a 32-bit millisecond count does, so
// differences between two calls hold on long runs.
uint64_t TickCountMs() noexcept
{
    return static_cast<uint64_t>(GetTickCount64());
}

bool IsTerminal(int fd) noexcept
{
    // Only 2 selects standard error; every other value is taken as standard output. GetConsoleMode
    // succeeds only on a console handle, so output redirected to a file or pipe gives false.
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
    // The high half is widened before the shift, as shifting a 32-bit value by 32 would be
    // undefined. High 1 and low 5 give 4294967301. The low half is unsigned, so its top bit does
    // not spread into the result.
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Mutex builds its section in place by casting m_storage, so nothing is allocated. This compares
// against the literal 64 and 16, not against m_storage itself: if the storage's size or alignment
// changes, change these numbers with it.
static_assert(
    sizeof(CRITICAL_SECTION) <= 64 && alignof(CRITICAL_SECTION) <= 16, "Mutex keeps a CRITICAL_SECTION in its storage");

// Spinning briefly before sleeping suits locks held only for bookkeeping.
constexpr DWORD kMutexSpinCount = 4000;

Mutex::Mutex() noexcept
{
    InitializeCriticalSectionAndSpinCount(reinterpret_cast<CRITICAL_SECTION*>(m_storage), kMutexSpinCount);
}

Mutex::~Mutex()
{
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void Mutex::Lock() noexcept
{
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void Mutex::Unlock() noexcept
{
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

ManualResetEvent::ManualResetEvent() noexcept
{
    // Manual reset (TRUE) and initially not set (FALSE): one Set lets all waiters through, and
    // later ones too, until Reset is called.
    m_handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ManualResetEvent::~ManualResetEvent()
{
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
    }
}

void ManualResetEvent::Set() noexcept
{
    if (m_handle != nullptr) {
        SetEvent(m_handle);
    }
}

void ManualResetEvent::Reset() noexcept
{
    if (m_handle != nullptr) {
        ResetEvent(m_handle);
    }
}

// True only when the event was set in time. A timeout and a missing handle both give false, the
// latter at once without waiting, so a caller looping on false cannot count on each turn taking
// timeoutMs. A timeout of 0 just polls.
bool ManualResetEvent::Wait(uint32_t timeoutMs) noexcept
{
    // INFINITE is 0xFFFFFFFF: a caller's longest finite wait stays finite.
    DWORD timeout = timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs;
    return m_handle != nullptr && WaitForSingleObject(m_handle, timeout) == WAIT_OBJECT_0;
}

FileManipulate::~FileManipulate()
{
    Close();
}

bool FileManipulate::OpenForRead(const char* path) noexcept
{
    // Closing first lets one object be used for several files in turn. The earlier file is closed
    // even when the new path is null or cannot be opened.
    Close();
    if (path == nullptr) {
        return false;
    }
    // Sharing is for reading only: the open fails while another handle has the file open for
    // writing, and nobody can open it for writing until Close.
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    m_handle = reinterpret_cast<intptr_t>(file);
    return true;
}

void FileManipulate::Close() noexcept
{
    if (m_handle != kNoFile) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = kNoFile;
    }
}

// Returns the number of bytes read, 0 at the end of the file and -1 on failure. The count can be
// smaller than size, so callers that need an exact amount have to loop.
int32_t FileManipulate::Read(void* buffer, uint32_t size) noexcept
{
    if (m_handle == kNoFile || buffer == nullptr) {
        return -1;
    }
    // The result is an int32_t, so a larger request is cut to what it can express: asking for
    // 0xC0000000 bytes reads at most 0x7FFFFFFF.
    if (size > 0x7FFFFFFFu) {
        size = 0x7FFFFFFFu;
    }
    DWORD count = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer, size, &count, nullptr)) {
        return -1;
    }
    return static_cast<int32_t>(count);
}

int64_t FileManipulate::Size() const noexcept
{
    LARGE_INTEGER size {};
    if (m_handle == kNoFile || !GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &size)) {
        return -1;
    }
    return static_cast<int64_t>(size.QuadPart);
}

void SleepMs(uint32_t milliseconds) noexcept
{
    Sleep(milliseconds);
}

void* LoadSharedLibrary(const char* name) noexcept
{
    return name != nullptr ? reinterpret_cast<void*>(LoadLibraryA(name)) : nullptr;
}

namespace {

struct ThreadStart {
    Thread::Entry entry;
    void* argument;
};

DWORD WINAPI RunThread(void* start) noexcept
{
    // The new thread owns the heap block that Start allocated. Copying and freeing it before the
    // entry runs means it is released even if the entry never returns here.
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    copy.entry(copy.argument);
    return 0;
}

// An unloaded module's finished thread is ended within this time: it only
// has to come out of its last few instructions or the loader's wait.
constexpr DWORD kEndFinishedWaitMs = 2000;

std::atomic<ModuleDetachHandler> g_detachHandler { nullptr };

// The module that holds this code: the DLL it is linked into, or the program.
HMODULE ThisModule() noexcept
{
    HMODULE module = nullptr;
    // With the FROM_ADDRESS flag the second argument is an address inside the module, not a name.
    // UNCHANGED_REFCOUNT leaves the module's load count alone, so the handle must not be passed to
    // FreeLibrary.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&ThisModule), &module)) {
        return nullptr;
    }
    return module;
}

void CopyPath(const char* text, char* path, size_t pathSize) noexcept
{
    if (path != nullptr && pathSize != 0) {
        std::snprintf(path, pathSize, "%s", text);
    }
}

// The full name of a loaded module, or its file name.
void CopyModulePath(HMODULE module, const char* fallback, char* path, size_t pathSize) noexcept
{
    char name[MAX_PATH];
    // A name that does not fit is cut and reported with a length of MAX_PATH, so only a shorter
    // length means a whole path.
    const DWORD length = GetModuleFileNameA(module, name, MAX_PATH);
    CopyPath(length > 0 && length < MAX_PATH ? name : fallback, path, pathSize);
}

// The folder of a module's file with a trailing separator, or "" when it
// cannot be told.
bool ModuleFolder(HMODULE module, char* folder, size_t folderSize) noexcept
{
    char name[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, name, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    const char* separator = nullptr;
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at == '\\' || *at == '/') {
            separator = at;
        }
    }
    if (separator == nullptr) {
        return false;
    }
    // The precision copies up to and including the last separator: in "C:\app\x.dll" it is at
    // index 6, so 7 characters give "C:\app\". When this returns false, folder may be unwritten or
    // cut short and must not be used.
    const int written = std::snprintf(folder, folderSize, "%.*s", static_cast<int>(separator - name + 1), name);
    return written > 0 && static_cast<size_t>(written) < folderSize;
}

HMODULE LoadFrom(const char* folder, const char* name) noexcept
{
    char full[MAX_PATH];
    // The two parts are joined as they are, so folder must already end with a separator. A cut
    // path or a file that does not exist returns null before the loader is asked.
    const int written = std::snprintf(full, sizeof(full), "%s%s", folder, name);
    if (written <= 0 || static_cast<size_t>(written) >= sizeof(full) ||
        GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) {
        return nullptr;
    }
    // Its own imports are looked for beside it too.
    return LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace

Thread::~Thread()
{
    // The destructor blocks until the entry returns and does nothing to make it stop, so the owner
    // must have told it to end beforehand.
    Join();
}

bool Thread::Start(Entry entry, void* argument) noexcept
{
    // A thread that has finished but was not joined still holds its handle, so Join or EndFinished
    // must come before the object can start another.
    if (m_handle != nullptr || entry == nullptr) {
        return false;
    }
    auto* start = new (std::nothrow) ThreadStart { entry, argument };
    if (start == nullptr) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, &RunThread, start, 0, nullptr);
    if (thread == nullptr) {
        // No thread exists to take the block over, so it is freed here. After a successful
        // CreateThread it must not be touched, as RunThread may have deleted it already.
        delete start;
        return false;
    }
    m_handle = thread;
    return true;
}

void Thread::Join() noexcept
{
    if (m_handle != nullptr) {
        WaitForSingleObject(static_cast<HANDLE>(m_handle), INFINITE);
        CloseHandle(static_cast<HANDLE>(m_handle));
        m_handle = nullptr;
    }
}

// Call this only once the entry's work is done, since a thread still running is ended by force.
// The handle is cleared at the end, so the destructor's Join then returns at once instead of
// waiting without limit.
void Thread::EndFinished() noexcept
{
    if (m_handle == nullptr) {
        return;
    }
    auto thread = static_cast<HANDLE>(m_handle);
    // A thread that has finished its work is either in its last few
    // instructions or inside the system's thread exit, waiting for the
    // loader's lock that the unloading thread holds: it holds nothing of
    // ours, and ending it there is safe.  Waiting for it to leave by itself
    // would never end.
    if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
        TerminateThread(thread, 0);
        WaitForSingleObject(thread, kEndFinishedWaitMs);
    }
    CloseHandle(thread);
    m_handle = nullptr;
}

int32_t ProcessThreadCount() noexcept
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const DWORD process = GetCurrentProcessId();
    int32_t count = 0;
    THREADENTRY32 entry {};
    entry.dwSize = sizeof(entry);
    // A thread snapshot covers the whole system whatever process id is passed, hence the
    // comparison by owner. dwSize has to be set before each call, and the calls may write to it,
    // so the loop sets it again.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) {
            ++count;
        }
        entry.dwSize = sizeof(entry);
    }
    CloseHandle(snapshot);
    return count;
}

// There is a single slot: a new handler replaces the earlier one, and null removes it.
void SetModuleDetachHandler(ModuleDetachHandler handler) noexcept
{
    g_detachHandler.store(handler);
}

void* LoadSharedLibraryBesideModule(const char* name, char* path, size_t pathSize) noexcept
{
    if (name == nullptr) {
        return nullptr;
    }
    // Cleared up front so that a failed load leaves an empty path rather than the caller's old
    // contents. With a null name path is not touched.
    CopyPath("", path, pathSize);
    char folder[MAX_PATH];
    HMODULE library = nullptr;
    if (ModuleFolder(ThisModule(), folder, sizeof(folder))) {
        library = LoadFrom(folder, name);
    }
    if (library == nullptr) {
        // The program's folder and the system's, never the current directory.
        library = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        // The error code must be read directly after the failed load, before another system call
        // can replace it. Any other error, such as a missing file, ends the search here.
        if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
            // A system without the safe search flags: the same two places by
            // full path.
            if (ModuleFolder(nullptr, folder, sizeof(folder))) {
                library = LoadFrom(folder, name);
            }
            // Asking for one byte less than the buffer leaves room for the separator: the longest
            // accepted length is 258, which puts the separator at index 258 and the terminator at
            // 259, the last of the 260.
            const UINT length = library == nullptr ? GetSystemDirectoryA(folder, MAX_PATH - 1) : 0;
            if (length > 0 && length < MAX_PATH - 1) {
                folder[length] = '\\';
                folder[length + 1] = '\0';
                library = LoadFrom(folder, name);
            }
        }
    }
    if (library != nullptr) {
        CopyModulePath(library, name, path, pathSize);
    }
    return reinterpret_cast<void*>(library);
}

void* FindLibraryOrdinal(void* library, uint32_t ordinal) noexcept
{
    // GetProcAddress tells an ordinal from a name pointer by its high bits being zero, so only 1
    // to 0xFFFF can be passed. Without the upper check the cast to WORD would turn 65537 into
    // ordinal 1.
    if (library == nullptr || ordinal == 0 || ordinal > 0xFFFF) {
        return nullptr;
    }
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(library), MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
}

void* FindLibrarySymbol(void* library, const char* name) noexcept
{
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// The loader counts references, so each successful load needs one call here, and pointers found in
// the library must not be used once the last one is gone.
void FreeSharedLibrary(void* library) noexcept
{
    if (library != nullptr) {
        FreeLibrary(static_cast<HMODULE>(library));
    }
}

} // namespace Korzan::Platform

// The loader's notifications for the DLL this code is linked into.  Only the
// unload is of interest: the module's handler, if it set one, runs before the
// run time's static destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        Korzan::Platform::ModuleDetachHandler handler = Korzan::Platform::g_detachHandler.load();
        if (handler != nullptr) {
            // reserved is non-null when the process is ending and null when the DLL is unloaded by
            // FreeLibrary, so the handler gets true for process exit. It runs under the loader's
            // lock: waiting there for a thread to exit would deadlock, which is the case
            // Thread::EndFinished handles.
            handler(reserved != nullptr);
        }
    }
    return TRUE;
}

#endif
