// CHikPsStream: Hik program streams (stream type 145), a program stream
// that may be preceded by the 40-byte Hik media header ("IMKH").
//
// The media header is read once; everything else goes to an embedded
// CPSStream, which knows the Hik descriptors and takes the audio parameters
// of the media header.  The records are those of CPSStream: in file order,
// each frameLength counting the container bytes it stands for (the first
// one the media header as well).
#pragma once

#include "PSStream.h"

#include "StreamAnalzyer/IStreamAnalzyer.h"

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

class CHikPsStream : public IStreamAnalzyer {
public:
    static constexpr int kMediaHeaderSize = 40;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_HIK_PS; }
    bool SetParam(const char* name, int64_t value) override { return m_psParser.SetParam(name, value); }
    // End of data: the program stream's last pack and frame.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    // The media header, once read (null before).
    const uint8_t* MediaHeader() const noexcept { return m_haveMediaHeader ? m_mediaHeader.data() : nullptr; }

private:
    // Whether the program stream may be parsed: a pack header or a whole
    // media header has been met.  False keeps the data from a media header
    // that is not complete yet, or the last bytes (a magic may straddle).
    bool ReadMediaHeader(CLogicData* data, int* result) noexcept;

    bool m_headerDone = false;
    bool m_haveMediaHeader = false;
    std::array<uint8_t, kMediaHeaderSize> m_mediaHeader {};
    CPSStream m_psParser;
};

} // namespace Korzan::StreamParser
