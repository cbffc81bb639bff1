// The interfaces between the analyzer and the parsers.
#pragma once

#include <StreamParser.h>

#include <cstdint>

namespace Korzan::StreamParser {

class CLogicData;

// The sink that receives every finished frame.  The analyzer queues them;
// a parser that nests another parser implements it to rework the inner
// parser's records.
class IFrameCallBack {
public:
    virtual ~IFrameCallBack() = default;
    virtual int OnFrame(FrameRecord* frame) = 0;
};

class IGetError {
public:
    virtual ~IGetError() = default;
    virtual int GetLastError() = 0;
};

// Every container parser implements this; the analyzer drives it.
class IStreamAnalzyer {
public:
    virtual ~IStreamAnalzyer() = default;

    // Cuts the buffered data into frames, hands each to sink and keeps the
    // unfinished bytes in data.  A result code.
    virtual int ParseData(CLogicData* data, IFrameCallBack* sink) = 0;
    virtual int GetStreamType() = 0;

    // Named parameters; unknown names are ignored and still answer true.
    virtual bool GetParam(const char* /*name*/, int64_t* /*value*/) { return true; }
    virtual bool SetParam(const char* /*name*/, int64_t /*value*/) { return true; }

    virtual int Init() { return SP_OK; }

    // Delivers the frame still pending at the end of the data.
    virtual int Flush(CLogicData* /*data*/, IFrameCallBack* /*sink*/) { return SP_OK; }

    virtual int SetDecryptKey(int /*keyType*/, const uint8_t* /*key*/, int /*keyLength*/) { return SP_OK; }
};

} // namespace Korzan::StreamParser
