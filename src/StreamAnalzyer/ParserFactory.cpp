#include "ParserFactory.h"

#include "ESParse/RawH264Stream.h"
#include "ESParse/RawH265Stream.h"
#include "ESParse/RawMPEG2Stream.h"
#include "ESParse/RawMPEG4Stream.h"
#include "ESParse/RawSvacStream.h"
#include "KZAVStream.h"
#include "MPEG-2/PSStream.h"
#include "ZLAVStream.h"

namespace Korzan::StreamParser {

namespace {

template <class Parser> std::unique_ptr<IStreamAnalzyer> Make()
{
    return std::unique_ptr<IStreamAnalzyer>(new Parser);
}

struct ParserEntry {
    int streamType;
    std::unique_ptr<IStreamAnalzyer> (*create)();
};

// One row per stream-type code that has a parser.
constexpr ParserEntry kParsers[] = {
    { SP_STREAM_RAW_MPEG4_ALIAS, &Make<CRawMPEG4Stream> },
    { SP_STREAM_PS, &Make<CPSStream> },
    { SP_STREAM_KZAV, &Make<CKZAVStream> },
    { SP_STREAM_PS_KZES, &Make<CPSStream> },
    { SP_STREAM_ZLAV, &Make<CZLAVStream> },
    { SP_STREAM_RAW_MPEG4, &Make<CRawMPEG4Stream> },
    { SP_STREAM_RAW_H264, &Make<CRawH264Stream> },
    { SP_STREAM_RAW_H265, &Make<CRawH265Stream> },
    { SP_STREAM_RAW_MPEG2, &Make<CRawMPEG2Stream> },
    { SP_STREAM_RAW_SVAC, &Make<CRawSvacStream> },
};

} // namespace

std::unique_ptr<IStreamAnalzyer> CreateParser(int streamType)
{
    for (const ParserEntry& entry : kParsers) {
        if (entry.create != nullptr && entry.streamType == streamType) {
            return entry.create();
        }
    }
    return nullptr;
}

bool IsKnownStreamType(int streamType)
{
    for (const ParserEntry& entry : kParsers) {
        if (entry.create != nullptr && entry.streamType == streamType) {
            return true;
        }
    }
    return false;
}

} // namespace Korzan::StreamParser
