// CSanliStream: frames behind a 32-byte header (00 0D 53 54, payload length, a
// type byte that must say video, tested once the whole frame is there).
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CSanliStream : public CVendorHeaderStream {
public:
    CSanliStream() noexcept
        : CVendorHeaderStream(kSanliLayout)
    {
    }
};

} // namespace Korzan::StreamParser
