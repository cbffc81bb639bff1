// CLangChiStream: frames behind a 28-byte header (00 00 01 B3, time stamp,
// a kind word, video and audio payload lengths).  A video frame whose bytes
// 28 to 40 read "LAUNCHDIGITAL" carries a 60-byte extension with the codec
// name and the picture size; its payload is the last payload-length bytes.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CLangChiStream : public CVendorHeaderStream {
public:
    CLangChiStream() noexcept
        : CVendorHeaderStream(kLangChiLayout)
    {
    }

protected:
    FrameShape ReadShape(const uint8_t* header, int available, uint32_t code) override;
    int32_t NamedEncodeType(const uint8_t* frameBytes, int length) override;
    void ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame) override;
    void ApplyAudioFields(const uint8_t* frameBytes, int length, FrameRecord* frame) override;

private:
    static bool HasExtension(const uint8_t* bytes, int length) noexcept;
};

} // namespace Korzan::StreamParser
