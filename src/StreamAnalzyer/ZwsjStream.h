// CZwsjStream: frames behind an 8-byte header beginning with "JVS", with no
// length: a frame runs to the next "JVS"; a "SKIP" met first makes the
// stretch up to it damaged.  Video only.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CZwsjStream : public CVendorHeaderStream {
public:
    CZwsjStream() noexcept
        : CVendorHeaderStream(kZwsjLayout)
    {
    }
};

} // namespace Korzan::StreamParser
