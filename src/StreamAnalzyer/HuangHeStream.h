// CHuangHeStream: frames behind a 44-byte header (00 00 01 0B or 0E) whose length
// counts from offset 12, with picture size, rate and time stamp.  Video only.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CHuangHeStream : public CVendorHeaderStream {
public:
    CHuangHeStream() noexcept
        : CVendorHeaderStream(kHuangHeLayout)
    {
    }
};

} // namespace Korzan::StreamParser
