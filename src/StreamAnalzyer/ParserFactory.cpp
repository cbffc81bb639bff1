#include "ParserFactory.h"

#include <new>

namespace Korzan::StreamParser {

namespace {

template <class Parser>
std::unique_ptr<IStreamAnalzyer> Make()
{
    return std::unique_ptr<IStreamAnalzyer>(new (std::nothrow) Parser);
}

struct ParserEntry {
    int streamType;
    std::unique_ptr<IStreamAnalzyer> (*create)();
};

// One row per stream-type code that has a parser.
constexpr ParserEntry kParsers[] = {
    {0, nullptr},  // placeholder so the table is never empty
};

}  // namespace

std::unique_ptr<IStreamAnalzyer> CreateParser(int streamType)
{
    for (const ParserEntry& entry : kParsers) {
        if (entry.create != nullptr && entry.streamType == streamType) {
            try {
                return entry.create();
            } catch (...) {
                return nullptr;
            }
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

}  // namespace Korzan::StreamParser
