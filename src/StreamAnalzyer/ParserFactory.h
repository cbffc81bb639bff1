// The parser factory: one table from stream-type code to parser class.
#pragma once

#include "IStreamAnalzyer.h"

#include <memory>

namespace Korzan::StreamParser {

// A new parser for the code, or null for a code without a parser.  Throws
// std::bad_alloc when memory fails, so that the caller can tell the two apart.
std::unique_ptr<IStreamAnalzyer> CreateParser(int streamType);

// True when the factory has a class for the code.
bool IsKnownStreamType(int streamType);

using ParserFactoryFn = std::unique_ptr<IStreamAnalzyer> (*)(int streamType);

} // namespace Korzan::StreamParser
