// CPu8000Stream: frames behind a 24-byte header whose first two words are 1,
// with a payload length and a type byte (video, audio or other data).  A
// damaged header passes over its 8 bytes without a search.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CPu8000Stream : public CVendorHeaderStream {
public:
    CPu8000Stream() noexcept
        : CVendorHeaderStream(kPu8000Layout)
    {
    }

protected:
    FrameShape ReadShape(const uint8_t* header, int available, uint32_t code) override;
};

} // namespace Korzan::StreamParser
