// CHBStream: audio frames (00 00 01 F0, a 16-byte header) and fixed 1040-byte
// video blocks (00 00 01 F2) whose 1024-byte payloads, joined, are an MPEG-4
// Part 2 stream.  The blocks feed an inner CRawMPEG4StreamEx; the frames it
// cuts are relayed as this stream's frames.  Created by CKZOldStream.
//
// Relay state: passing; resynchronising after a missing start code, a block
// sequence gap or a change of picture format (the next good block is
// dropped and the inner parser starts afresh); waiting for an I frame, when
// the inner parser's frames are dropped until its next I frame.
#pragma once

#include "ESParse/RawMPEG4Stream.h"
#include "FrameCopies.h"
#include "IStreamAnalzyer.h"
#include "LogicData.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <optional>

namespace Korzan::StreamParser {

class CHBStream : public CStreamParseBase, public IFrameCallBack {
public:
    static constexpr int kVideoBlockSize = 1040;
    static constexpr int kVideoBlockPayload = 1024;

    CHBStream() noexcept;

    int GetStreamType() override { return SP_STREAM_HB; }
    int Init() override;
    // The last block's frame, and the frame the inner parser still holds.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    void CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;
    void OnParseBegin() override { m_frameCopies.Reset(); }
    // The frames of the inner parser.
    int OnFrame(FrameRecord* frame) override;

    // Starts relaying afresh: passing, no copies, the inner data emptied.
    virtual int Restart();

private:
    enum class RelayState : uint8_t { Passing, Resynchronising, WaitingForIFrame };

    bool BuildAudio(CLogicData* data, int start, FrameRecord* frame);
    bool BuildVideo(CLogicData* data, int start, FrameRecord* frame);
    void Resynchronise() noexcept;
    void ResetInner() noexcept;

    uint32_t m_audioSeq = 1;
    // Sequence 0 is a real block number: "none" is a flag of its own.
    bool m_hasLastSeq = false;
    uint32_t m_lastSeq = 0;
    bool m_hasLastBlock = false;
    FrameRecord m_lastBlock {};
    RelayState m_state = RelayState::Passing;
    CLogicData m_innerData;
    // Made afresh whenever the relay starts over, so that no frame of the
    // old data is left in it.
    std::optional<CRawMPEG4StreamEx> m_inner;
    CFrameCopies m_frameCopies;
};

} // namespace Korzan::StreamParser
