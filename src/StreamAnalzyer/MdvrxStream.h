// CMdvrxStream: "00dc" chunks (168-byte header, I frames) and "01dc" chunks
// (64-byte header, P frames) with no length: a chunk runs to the next
// "00dc", "01dc" or "03wb" (audio, passed over).  The codec is named at 4.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CMdvrxStream : public CVendorHeaderStream {
public:
    CMdvrxStream() noexcept
        : CVendorHeaderStream(kMdvrxLayout)
    {
    }

protected:
    FrameShape ReadShape(const uint8_t* header, int available, uint32_t code) override;
    void BeforeVideoInfo(uint32_t code, FrameRecord* frame) override;
};

} // namespace Korzan::StreamParser
