// CTdwyStream: three block types told by their start codes: video blocks
// (00 00 00 02, 32-byte header with sequence number, time stamp and payload
// length), audio blocks (00 01 A0 00, always 324 bytes) and information
// blocks (00 01 16 00, always 48 bytes, not interpreted).
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CTdwyStream : public CVendorHeaderStream {
public:
    CTdwyStream() noexcept
        : CVendorHeaderStream(kTdwyLayout)
    {
    }

protected:
    FrameShape ReadShape(const uint8_t* header, int available, uint32_t code) override;
    void ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame) override;
};

} // namespace Korzan::StreamParser
