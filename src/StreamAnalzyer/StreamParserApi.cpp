// The C interface of the parser library: five functions on integer handles.
// Nothing thrown inside may cross it.
#include <StreamParser.h>

#include "HandleMgr.h"
#include "LogPrint.h"
#include "ParserFactory.h"
#include "StreamAnalyzer.h"

using Korzan::StreamParser::CHandleMgr;
using Korzan::StreamParser::CStreamAnalyzer;

namespace {

// Runs an operation on the handle's analyzer while holding a reference.
template <class Operation> int32_t WithAnalyzer(int32_t handle, Operation operation) noexcept
{
    // Acquire and Release must stay paired: the reference taken here is given back at the single
    // exit below, which a throwing operation reaches too because the exception is caught first. An
    // early return between the two would leave the reference held.
    CHandleMgr& table = CHandleMgr::Instance();
    CStreamAnalyzer* analyzer = table.Acquire(handle);
    if (analyzer == nullptr) {
        return SP_ERR_HANDLE;
    }
    int32_t result;
    try {
        result = operation(*analyzer);
    } catch (...) {
        // Whatever was thrown, the caller sees SP_ERR_NO_MEMORY; the exception's own type and text
        // are dropped.
        result = SP_ERR_NO_MEMORY;
    }
    table.Release(handle);
    return result;
}

} // namespace

extern "C" {

SP_API int32_t SP_CALL StreamParser_Init(void* /*params*/)
{
    CHandleMgr::Instance();
    return SP_OK;
}

SP_API int32_t SP_CALL StreamParser_Create(uint32_t bufferSize)
{
    return CHandleMgr::Instance().CreateAnalyzer(bufferSize);
}

SP_API int32_t SP_CALL StreamParser_InputData(int32_t handle, const uint8_t* data, uint32_t length)
{
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        // The analyzer counts in int, so a length with the top bit set is refused before the cast:
        // 0x80000000 would otherwise arrive as a negative number.
        if (length > 0x7FFFFFFFu) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        return analyzer.InputData(data, static_cast<int>(length));
    });
}

SP_API int32_t SP_CALL StreamParser_GetFrame(int32_t handle, FrameRecord* record)
{
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        // Checked inside the operation, so a bad handle is reported ahead of a null record.
        if (record == nullptr) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        return analyzer.GetFrame(record);
    });
}

SP_API int32_t SP_CALL StreamParser_Destroy(int32_t handle)
{
    return CHandleMgr::Instance().Destroy(handle) ? SP_OK : SP_ERR_HANDLE;
}

} // extern "C"

namespace {

using Korzan::StreamParser::CStreamAnalyzer;

// One bridge serves the whole process, not one handle. It lives at namespace scope because the
// logger is given its address and needs it after StreamParser_SetLog has returned.
struct LogBridge {
    StreamParser_LogOutput output = nullptr;
    void* user = nullptr;
};

LogBridge g_logBridge;

void ForwardLog(const char* text, void* bridge)
{
    auto* target = static_cast<LogBridge*>(bridge);
    if (target->output != nullptr) {
        target->output(text, target->user);
    }
}

} // namespace

extern "C" {

SP_API int32_t SP_CALL StreamParser_CreateWithType(uint32_t bufferSize, int32_t streamType)
{
    // Failure is reported as handle 0, not as an error code, so a caller tests for 0 and never
    // sees why.
    if (!Korzan::StreamParser::IsKnownStreamType(streamType)) {
        return 0;
    }
    CHandleMgr& table = CHandleMgr::Instance();
    int32_t handle = table.CreateAnalyzer(bufferSize);
    if (handle == 0) {
        return 0;
    }
    // The type has to be set before the first input; that holds here because the caller has not
    // been given the handle yet.
    int32_t result =
        WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) { return analyzer.SetStreamType(streamType); });
    // The caller never learns of this handle, so it must be destroyed here or its analyzer would
    // stay in the table.
    if (result != SP_OK) {
        table.Destroy(handle);
        return 0;
    }
    return handle;
}

SP_API int32_t SP_CALL StreamParser_SetDecryptKey(
    int32_t handle, int32_t keyType, const uint8_t* key, uint32_t keyLength)
{
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        // Keys of 1 to 1024 bytes pass; 1025 is refused before the analyzer is reached.
        if (key == nullptr || keyLength == 0 || keyLength > 1024) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        return analyzer.SetDecryptKey(keyType, key, static_cast<int>(keyLength));
    });
}

SP_API int32_t SP_CALL StreamParser_GetLastError(int32_t handle, int32_t* error)
{
    int32_t result = WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        if (error == nullptr) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        *error = analyzer.GetLastError();
        return static_cast<int>(SP_OK);
    });
    // With a bad handle the operation never ran and *error is still unwritten, so it is filled in
    // here. Otherwise the return value tells whether the query worked, and *error holds the
    // analyzer's stored code.
    if (result == SP_ERR_HANDLE && error != nullptr) {
        *error = SP_ERR_HANDLE;
    }
    return result;
}

SP_API int32_t SP_CALL StreamParser_Flush(int32_t handle)
{
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) { return analyzer.Flush(); });
}

SP_API int32_t SP_CALL StreamParser_GetStreamType(int32_t handle, int32_t* streamType)
{
    // Success does not mean the type is known: SP_OK comes with 0 while detection is undecided.
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        if (streamType == nullptr) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        *streamType = analyzer.StreamType();
        return static_cast<int>(SP_OK);
    });
}

SP_API int32_t SP_CALL StreamParser_SetParam(int32_t handle, const char* name, int64_t value)
{
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        if (name == nullptr) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        // After StreamParser_CreateWithType this makes the parser on demand, so parameters can be
        // set before any input. With a handle from StreamParser_Create the answer is
        // SP_ERR_UNKNOWN_FORMAT until the type is known.
        Korzan::StreamParser::IStreamAnalzyer* parser = analyzer.ParserForParams();
        if (parser == nullptr) {
            return static_cast<int>(SP_ERR_UNKNOWN_FORMAT);
        }
        return parser->SetParam(name, value) ? static_cast<int>(SP_OK) : static_cast<int>(SP_ERR_ARGUMENT);
    });
}

SP_API int32_t SP_CALL StreamParser_GetParam(int32_t handle, const char* name, int64_t* value)
{
    return WithAnalyzer(handle, [&](CStreamAnalyzer& analyzer) {
        if (name == nullptr || value == nullptr) {
            return static_cast<int>(SP_ERR_ARGUMENT);
        }
        Korzan::StreamParser::IStreamAnalzyer* parser = analyzer.ParserForParams();
        if (parser == nullptr) {
            return static_cast<int>(SP_ERR_UNKNOWN_FORMAT);
        }
        return parser->GetParam(name, value) ? static_cast<int>(SP_OK) : static_cast<int>(SP_ERR_ARGUMENT);
    });
}

SP_API int32_t SP_CALL StreamParser_SetLog(int32_t threshold, StreamParser_LogOutput output, void* user)
{
    using namespace Korzan::StreamParser;
    // A threshold of 0 or less changes only the mode; the output below is still replaced, whatever
    // the threshold.
    if (threshold <= 0) {
        SetLogMode(0);
    } else {
        SetLogMode(2);
        SetLogThreshold(threshold);
    }
    if (output == nullptr) {
        SetLogOutput(nullptr, nullptr);
        g_logBridge = LogBridge {};
    } else {
        // Detach first, then change the fields: ForwardLog is then not installed while the bridge
        // pairs a new output with the old user pointer.
        SetLogOutput(nullptr, nullptr);
        g_logBridge.output = output;
        g_logBridge.user = user;
        SetLogOutput(&ForwardLog, &g_logBridge);
    }
    return SP_OK;
}

} // extern "C"
