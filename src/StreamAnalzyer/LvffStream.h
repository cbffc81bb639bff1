// CLvffStream: frames behind a 16-byte "00dc" header whose length counts from
// offset 8, with a time stamp and a frame rate.  Video only.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CLvffStream : public CVendorHeaderStream {
public:
    CLvffStream() noexcept
        : CVendorHeaderStream(kLvffLayout)
    {
    }
};

} // namespace Korzan::StreamParser
