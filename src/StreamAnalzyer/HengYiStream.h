// CHengYiStream: a 19-byte file header (00 00 01 C6: frame rate, audio
// sample rate) once at the start, then frames behind a 22-byte header
// (00 00 01 C7, a type byte for video or audio, a length counting from
// offset 18).
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CHengYiStream : public CVendorHeaderStream {
public:
    static constexpr int kFileHeaderSize = 19;

    CHengYiStream() noexcept
        : CVendorHeaderStream(kHengYiLayout)
    {
    }

    // Looks for the file header first (once), then cuts frames.
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;

protected:
    void ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame) override;
    void ApplyAudioFields(const uint8_t* frameBytes, int length, FrameRecord* frame) override;

private:
    bool m_fileHeaderDone = false;
    int32_t m_fileFrameRate = 0;
    int32_t m_fileSampleRate = 0;
};

} // namespace Korzan::StreamParser
