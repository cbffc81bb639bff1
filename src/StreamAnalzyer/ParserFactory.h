// The parser factory: one table from stream-type code to what the library
// knows of the format, its parser class and its time-stamp clock
// (StreamClock.h).  A format may have a row before its parser exists, for
// its clock; such a code is not a known stream type until its row gets a
// create function.
#pragma once

#include "IStreamAnalzyer.h"
#include "StreamClock.h"

#include <memory>

namespace Korzan::StreamParser {

// A new parser for the code, or null for a code without a parser.  Throws
// std::bad_alloc when memory fails, so that the caller can tell the two apart.
std::unique_ptr<IStreamAnalzyer> CreateParser(int streamType);

// True when the factory has a class for the code.
bool IsKnownStreamType(int streamType);

using ParserFactoryFn = std::unique_ptr<IStreamAnalzyer> (*)(int streamType);

} // namespace Korzan::StreamParser
