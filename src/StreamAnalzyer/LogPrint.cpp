/*
 * Builds log text from an optional prefix and a printf-style message, then passes it to the
 * console or a replacement callback, to the listeners and to a file. All settings and the state of
 * the open line live in one LogState, which LogPrint and the setting functions use under its
 * mutex. LogPrint filters first, adds the prefix only at the start of a line, and writes the file
 * last. Callbacks run with the mutex held, so they must not call back into LogPrint or the setting
 * functions.
 */
#include "LogPrint.h"

#include "platform/Platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Korzan::StreamParser {

namespace {

// Console text attributes by level (1 to 6).
constexpr int kLevelColour[7] = { 7, 5, 4, 6, 2, 7, 3 };
// Entry 0 serves levels outside 1 to 6, which print without a name.
const char* const kLevelName[7] = { "", "fatal ", "error ", "warn ", "info ", "trace ", "debug " };

constexpr int kInitialThreshold = kLogWarn;
constexpr int kInitialMode = 2;
constexpr int kMaxListeners = 16;

struct Listener {
    LogOutputFn function;
    void* user;
};

// Everything here is guarded by lock. The initial values are repeated in ResetLogSettings, so a
// change to one needs the same change in the other.
struct LogState {
    std::mutex lock;
    int threshold = kInitialThreshold;
    int mode = kInitialMode;
    // One true for each prefix: a new LogPrefix entry needs another here, or it starts switched
    // off.
    bool prefix[kPrefixCount] = { true, true, true, true, true, true, true, true, true };
    std::string defaultVersion;
    // Consulted in mode 1 only; names stay listed while another mode is set.
    std::vector<std::string> disabledModules;
    std::string filePath;
    uint64_t fileLimit = 0;
    // Opened by the first write after a path is set, not by SetLogFile.
    std::FILE* file = nullptr;
    uint64_t fileSize = 0;
    LogOutputFn output = nullptr;
    void* outputUser = nullptr;
    Listener listeners[kMaxListeners] = {};
    // False while the last piece of text left its line open; the next piece then gets no prefix.
    bool atLineStart = true;
    bool colourSet = false;
};

LogState& State()
{
    // Built at the first call, so logging also works from constructors of static objects in other
    // files.
    static LogState state;
    return state;
}

// Accepts both kinds of separator: "a/b\c.cpp" gives "c.cpp". The result points into path, and a
// path that ends in a separator gives an empty name.
const char* BaseName(const char* path)
{
    if (path == nullptr) {
        return "";
    }
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// Appends formatted text to the line, never past kMaxLogLine characters.
void AppendV(char* line, int* used, const char* format, va_list args)
{
    if (*used >= kMaxLogLine) {
        return;
    }
    // Room counts the terminating zero, so the buffer must hold kMaxLogLine + 1 characters.
    int room = kMaxLogLine + 1 - *used;
    // vsnprintf returns the length it wanted, not what it stored. With 8000 used, room is 192; a
    // text of 500 is cut and adds 191, which brings used to exactly 8191.
    int written = std::vsnprintf(line + *used, static_cast<size_t>(room), format, args);
    if (written < 0) {
        return;
    }
    *used += written < room ? written : room - 1;
}

void Append(char* line, int* used, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    AppendV(line, used, format, args);
    va_end(args);
}

// The caller holds the lock. If opening fails, file stays null and the next write tries again.
void WriteToFile(LogState& state, const char* text, int length)
{
    if (state.filePath.empty()) {
        return;
    }
    if (state.file == nullptr) {
        state.file = std::fopen(state.filePath.c_str(), "ab");
        if (state.file == nullptr) {
            std::perror("fopen:");
            return;
        }
        // Text from earlier runs counts towards the limit, so the size is taken from the end of
        // the existing file.
        std::fseek(state.file, 0, SEEK_END);
        long size = std::ftell(state.file);
        state.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    // Tested before the write, so the file can pass its limit by one piece. With a limit of 1000,
    // a file of 990 takes 50 more bytes and is emptied at the next write.
    if (state.fileLimit > 0 && state.fileSize >= state.fileLimit) {
        std::FILE* emptied = std::freopen(state.filePath.c_str(), "wb", state.file);
        // freopen closes the old stream even when it fails, so its result must replace the
        // pointer, null included.
        state.file = emptied;
        state.fileSize = 0;
        if (emptied == nullptr) {
            std::perror("fopen:");
            return;
        }
    }
    std::fwrite(text, 1, static_cast<size_t>(length), state.file);
    state.fileSize += static_cast<uint64_t>(length);
    // Hands each piece to the system at once, so it is not lost in the stream's buffer if the
    // process dies.
    std::fflush(state.file);
}

void CloseFile(LogState& state)
{
    if (state.file != nullptr) {
        std::fclose(state.file);
        state.file = nullptr;
    }
    state.fileSize = 0;
}

} // namespace

int LogThreadId() noexcept
{
    return Platform::CurrentThreadId();
}

int LogPrint(int level, const char* module, const char* sourceFile, const char* function, int line, const char* version,
    const char* format, ...)
{
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Lower numbers are more severe: with threshold 3, levels 4 to 6 are dropped. Dropped text
    // leaves the line state as it was.
    if (level > state.threshold || state.mode == 0 || format == nullptr) {
        return 0;
    }
    // A null module name cannot be matched, so such messages pass the filter.
    if (state.mode == 1 && module != nullptr) {
        for (const std::string& disabled : state.disabledModules) {
            if (disabled == module) {
                return 0;
            }
        }
    }
    const char* fileName = BaseName(sourceFile);
    int levelIndex = level >= 1 && level <= 6 ? level : 0;

    // Shared by all calls and guarded by the lock. Callbacks receive this very buffer, so they
    // must copy what they want to keep: the next printed text overwrites it.
    static char text[kMaxLogLine + 1];
    int used = 0;
    text[0] = '\0';
    if (state.atLineStart) {
        // The colour belongs to the console, so it is left alone while a replacement output is
        // set.
        if (state.prefix[kPrefixColour] && state.output == nullptr) {
            Platform::SetConsoleColour(kLevelColour[levelIndex]);
            state.colourSet = true;
        }
        if (state.prefix[kPrefixTime]) {
            Platform::LocalTime now = Platform::CurrentLocalTime();
            Append(text, &used, "%02d:%02d:%02d|", now.hour, now.minute, now.second);
        }
        if (state.prefix[kPrefixModule]) {
            Append(text, &used, "[%s] ", module != nullptr ? module : "");
        }
        if (state.prefix[kPrefixVersion]) {
            Append(text, &used, "[ver:%s] ", version != nullptr ? version : state.defaultVersion.c_str());
        }
        if (state.prefix[kPrefixLevel]) {
            Append(text, &used, "%s", kLevelName[levelIndex]);
        }
        // A line number below 1 suppresses both the file name and the number.
        if (state.prefix[kPrefixFile] && line >= 1) {
            Append(text, &used, "%s ", fileName);
        }
        if (state.prefix[kPrefixFunction]) {
            Append(text, &used, "%s ", function != nullptr ? function : "");
        }
        if (state.prefix[kPrefixLine] && line >= 1) {
            Append(text, &used, "%d ", line);
        }
        if (state.prefix[kPrefixThread]) {
            Append(text, &used, "tid:%d ", Platform::CurrentThreadId());
        }
    }
    va_list args;
    va_start(args, format);
    AppendV(text, &used, format, args);
    va_end(args);

    if (state.output != nullptr) {
        state.output(text, state.outputUser);
    } else {
        Platform::DebugOutput(text);
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    for (const Listener& listener : state.listeners) {
        if (listener.function != nullptr) {
            listener.function(text, listener.user);
        }
    }
    // A full buffer may have lost its newline to the cut, so it counts as a finished line too;
    // otherwise the next message would go out without a prefix.
    bool lineEnded = (used > 0 && text[used - 1] == '\n') || used >= kMaxLogLine;
    state.atLineStart = lineEnded;
    // The colour lasts over all pieces of an open line and is taken back once the line ends.
    if (lineEnded && state.colourSet) {
        Platform::RestoreConsoleColour();
        state.colourSet = false;
    }
    WriteToFile(state, text, used);
    return used;
}

void SetLogThreshold(int level) noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().threshold = level;
}

int GetLogThreshold() noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().threshold;
}

// LogPrint tests for 0 and 1 only, so any other value prints all modules.
void SetLogMode(int mode) noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().mode = mode;
}

// The list holds disabled names only, and a name already listed is not added again, so erasing one
// entry is enough to enable it. If memory runs out, the module stays enabled.
void SetLogModuleEnabled(const char* module, bool enabled) noexcept
{
    if (module == nullptr) {
        return;
    }
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    try {
        auto& list = state.disabledModules;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == module) {
                if (enabled) {
                    list.erase(it);
                }
                return;
            }
        }
        if (!enabled) {
            list.emplace_back(module);
        }
    } catch (...) {
    }
}

void SetLogPrefix(LogPrefix prefix, bool on) noexcept
{
    // The value indexes the prefix array, so kPrefixCount itself is refused as well.
    if (prefix < 0 || prefix >= kPrefixCount) {
        return;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    State().prefix[prefix] = on;
}

void SetLogDefaultVersion(const char* version) noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    try {
        State().defaultVersion = version != nullptr ? version : "";
    } catch (...) {
    }
}

void SetLogFile(const char* path, uint64_t limitBytes) noexcept
{
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The old file is closed before the path changes, since WriteToFile opens a file only when
    // none is open.
    CloseFile(state);
    try {
        state.filePath = path != nullptr ? path : "";
    } catch (...) {
        // Without a stored path, file output is off.
        state.filePath.clear();
    }
    state.fileLimit = limitBytes;
}

void SetLogOutput(LogOutputFn output, void* user) noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().output = output;
    State().outputUser = user;
}

// Takes the first free slot, so after a removal the order of calls need not be the order of
// adding. A pair added twice is called twice for each text.
bool AddLogListener(LogOutputFn listener, void* user) noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    for (Listener& slot : State().listeners) {
        if (slot.function == nullptr) {
            slot.function = listener;
            slot.user = user;
            return true;
        }
    }
    return false;
}

// Function and user must both match; every slot holding the pair is cleared.
void RemoveLogListener(LogOutputFn listener, void* user) noexcept
{
    std::lock_guard<std::mutex> guard(State().lock);
    for (Listener& slot : State().listeners) {
        if (slot.function == listener && slot.user == user) {
            slot = Listener {};
        }
    }
}

void ResetLogSettings() noexcept
{
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    CloseFile(state);
    state.threshold = kInitialThreshold;
    state.mode = kInitialMode;
    for (bool& on : state.prefix) {
        on = true;
    }
    state.defaultVersion.clear();
    state.disabledModules.clear();
    state.filePath.clear();
    state.fileLimit = 0;
    state.output = nullptr;
    state.outputUser = nullptr;
    for (Listener& slot : state.listeners) {
        slot = Listener {};
    }
    state.atLineStart = true;
}

// Copies the qualified name without return type and parameters, cut to size - 1 characters. The
// result is never null: without a usable buffer it is an empty literal.
const char* QualifiedFunctionName(const char* prettyFunction, char* buffer, int size) noexcept
{
    if (buffer == nullptr || size < 1) {
        return "";
    }
    buffer[0] = '\0';
    if (prettyFunction == nullptr) {
        return buffer;
    }
    // "int Korzan::StreamParser::CTSStream::ParseData(CLogicData*, ...)":
    // the name ends at the first '(' outside template brackets and begins
    // after the last space before it at bracket depth 0.
    const char* end = prettyFunction;
    // Depth hides parentheses and spaces inside template arguments: "std::map<int, void (*)(int)>
    // A::B(int)" gives "A::B".
    int depth = 0;
    for (; *end != '\0'; ++end) {
        if (*end == '<') {
            ++depth;
        } else if (*end == '>') {
            // An unpaired '>', as in "operator->", takes the depth below zero, which is why the
            // tests ask for <= 0.
            --depth;
        } else if (*end == '(' && depth <= 0) {
            break;
        }
    }
    const char* begin = prettyFunction;
    depth = 0;
    for (const char* p = prettyFunction; p < end; ++p) {
        if (*p == '<') {
            ++depth;
        } else if (*p == '>') {
            --depth;
        } else if (*p == ' ' && depth <= 0) {
            begin = p + 1;
        }
    }
    int length = static_cast<int>(end - begin);
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(buffer, begin, static_cast<size_t>(length));
    buffer[length] = '\0';
    return buffer;
}

} // namespace Korzan::StreamParser
