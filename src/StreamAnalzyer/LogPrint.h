// LogPrint: the parser library's log printer, and its settings.
//
// A line reads: colour, "HH:MM:SS|", "[module] ", "[ver:version] ", the
// level name, the file name, the function, the line, "tid:N ", and then the
// message.  A message without a trailing newline leaves the line open, and
// the next call continues it without a prefix.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

enum LogLevel { kLogFatal = 1, kLogError = 2, kLogWarn = 3, kLogInfo = 4, kLogTrace = 5, kLogDebug = 6 };

enum LogPrefix {
    kPrefixTime = 0,
    kPrefixModule,
    kPrefixVersion,
    kPrefixLevel,
    kPrefixFile,
    kPrefixFunction,
    kPrefixLine,
    kPrefixThread,
    kPrefixColour,
    kPrefixCount
};

// The longest line the printer produces, without its terminating zero.
constexpr int kMaxLogLine = 8191;

// Receives each finished piece of text; user is the value given with it.
using LogOutputFn = void (*)(const char* text, void* user);

int LogPrint(int level, const char* module, const char* sourceFile, const char* function, int line, const char* version,
    const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;

// Settings.  Every one of them is process-wide and takes effect at the next
// line.
void SetLogThreshold(int level) noexcept; // highest level printed; initially 3
int GetLogThreshold() noexcept;
void SetLogMode(int mode) noexcept; // 0 nothing, 1 filtered, 2 all (initial)
void SetLogModuleEnabled(const char* module, bool enabled) noexcept; // the mode-1 filter
void SetLogPrefix(LogPrefix prefix, bool on) noexcept;
void SetLogDefaultVersion(const char* version) noexcept;
// A file that receives every line as well; emptied before a write once it
// has reached limitBytes (0: no limit).  Null or "" stops file output.
void SetLogFile(const char* path, uint64_t limitBytes) noexcept;
// Replaces the debugger and standard output; null restores them.
void SetLogOutput(LogOutputFn output, void* user) noexcept;
// Listeners receive every line in addition; false when no room is left.
bool AddLogListener(LogOutputFn listener, void* user) noexcept;
void RemoveLogListener(LogOutputFn listener, void* user) noexcept;
// Back to the initial settings (closes the file, drops callbacks).
void ResetLogSettings() noexcept;

// "Korzan::StreamParser::CTSStream::ParseData" out of a compiler's
// decorated function signature.
const char* QualifiedFunctionName(const char* prettyFunction, char* buffer, int size) noexcept;

} // namespace Korzan::StreamParser

#if defined(__GNUC__)
#define SP_PRETTY_FUNCTION __PRETTY_FUNCTION__
#else
#define SP_PRETTY_FUNCTION __FUNCTION__
#endif

// The library's messages: level, module "Unknown", version "Unknown", and a
// message that begins with its own source path, line and thread id.
#define SP_LOG(level, fmt, ...)                                                                                        \
    do {                                                                                                               \
        char spLogFunction_[256];                                                                                      \
        ::Korzan::StreamParser::LogPrint((level), "Unknown", __FILE__,                                                 \
            ::Korzan::StreamParser::QualifiedFunctionName(SP_PRETTY_FUNCTION, spLogFunction_, sizeof(spLogFunction_)), \
            __LINE__, "Unknown", "[%s:%d] tid:%d, " fmt "\n", __FILE__, __LINE__,                                      \
            ::Korzan::StreamParser::LogThreadId() __VA_OPT__(, ) __VA_ARGS__);                                         \
    } while (0)

#define SP_LOG_ERROR(fmt, ...) SP_LOG(::Korzan::StreamParser::kLogError, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SP_LOG_WARN(fmt, ...) SP_LOG(::Korzan::StreamParser::kLogWarn, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace Korzan::StreamParser {
int LogThreadId() noexcept;
}
