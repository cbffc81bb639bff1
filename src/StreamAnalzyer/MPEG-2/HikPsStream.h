// CHikPsStream: Hik program streams (stream type 145), a program stream
// that may be preceded by the 40-byte Hik media header ("IMKH").
//
// The media header is read once; everything else goes to an embedded
// CPSStream, which knows the Hik descriptors and takes the audio parameters
// of the media header.  The records are those of CPSStream: in file order,
// each frameLength counting the container bytes it stands for (the first
// one the media header as well).
//
// For the relaying formats, ParseFrameRecord demultiplexes the program
// stream of one frame record of another container through CMPEG2PSDemux.
#pragma once

#include "MPEG2PSDemux.h"
#include "PSStream.h"

#include "StreamAnalzyer/FrameCopies.h"
#include "StreamAnalzyer/IStreamAnalzyer.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Korzan::StreamParser {

// The second receiver of ParseFrameRecordEx: the caller's 80-byte header
// and each frame, which carries the outer record's frameData and frameLength.
class IHikFrameReceiver {
public:
    virtual ~IHikFrameReceiver() = default;
    virtual int OnHikFrame(const uint8_t* header, FrameRecord* frame) = 0;
};

class CHikPsStream : public IStreamAnalzyer, public IDemuxOwner {
public:
    static constexpr int kMediaHeaderSize = 40;
    static constexpr int kExtraHeaderSize = 80;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_HIK_PS; }
    bool SetParam(const char* name, int64_t value) override { return m_psParser.SetParam(name, value); }
    // End of data: the program stream's last pack and frame.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    // The program stream of one record of another container, demultiplexed
    // into frames for sink.  6 for a null record or frameData.
    int ParseFrameRecord(const FrameRecord* frame, IFrameCallBack* sink) noexcept;
    // The same for the sink given before; each frame also goes to receiver
    // with a copy of the 80-byte header.  6 for a null header.
    int ParseFrameRecordEx(const uint8_t* header, const FrameRecord* frame, IHikFrameReceiver* receiver) noexcept;
    int OnDemuxFrame(FrameRecord* frame) override;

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

    IHikFrameReceiver* m_extraCallback = nullptr;
    IFrameCallBack* m_sink = nullptr;
    CFrameCopies m_frameCopies;
    // Made at the first frame record: a file parser never needs it.
    std::unique_ptr<CMPEG2PSDemux> m_demux;
    uint32_t m_videoFrameSeq = 1;
    uint32_t m_audioFrameSeq = 1;
    std::array<uint8_t, kExtraHeaderSize> m_extraHeader {};
    FrameRecord m_outerFrame {};
};

} // namespace Korzan::StreamParser
