// CDvrStream: frames behind a 16-byte header (10 00 09 02 or 90 00 09 02, payload
// length); a frame may also be followed by 11 00 09 02 or 11 10 09 02.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CDvrStream : public CVendorHeaderStream {
public:
    CDvrStream() noexcept
        : CVendorHeaderStream(kDvrLayout)
    {
    }
};

} // namespace Korzan::StreamParser
