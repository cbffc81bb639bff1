// CTsChnStream: one elementary stream (one PID) of a transport stream.
//
// The channel reassembles the PES packets of its PID from the payloads of
// the transport packets and turns each finished PES packet into a frame
// record: audio with the rate and channels its frame header gives, video
// with the picture size, rate and frame type its elementary-stream parser
// reads.  A PES packet is finished when the next one begins on the same PID
// (or at the end of the stream, FlushFrame).  Records go to the callback,
// which is the owning CTSStream.
#pragma once

#include "PesHeader.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/IStreamAnalzyer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class CESParser;

// Where a channel leaves the bytes of a delivered frame: the keeper holds
// them until the next input and gives the channel an empty buffer back.
class IFrameBufferKeeper {
public:
    virtual ~IFrameBufferKeeper() = default;
    // Takes the bytes of `buffer` (pointers into them stay valid) and leaves
    // `buffer` empty.  False when there was no memory to keep them: the
    // bytes stay in `buffer` and must not be handed out.
    virtual bool KeepFrameBuffer(std::vector<uint8_t>& buffer) noexcept = 0;
};

class CTsChnStream : public CFrameHelper {
public:
    static constexpr int kPacketSize = 188;
    // The largest frame a channel assembles.  A PID whose frames never
    // complete (scrambled, or not what its PMT says) would otherwise grow
    // its buffer without end.
    static constexpr uint32_t kMaxFrameBytes = 16u << 20;

    CTsChnStream(uint16_t programNumber, uint16_t pid, int32_t streamIndex) noexcept;
    ~CTsChnStream() override;
    CTsChnStream(const CTsChnStream&) = delete;
    CTsChnStream& operator=(const CTsChnStream&) = delete;

    // Kind 1 video or 2 audio, the encode type, and where records and frame
    // buffers go.  0, or 13 when the video parser cannot be made.
    int SetStreamInfo(int32_t kind, int32_t encodeType, IFrameCallBack* callback, IFrameBufferKeeper* keeper) noexcept;
    // A changed PMT: a new kind or video codec drops the frame being
    // assembled and replaces the parser.  0, or 13.
    int Update(int32_t kind, int32_t encodeType) noexcept;
    // One transport packet of 188 bytes.  0; 6 for a packet that is not
    // this channel's; 13 when memory ran out (the frame being assembled is
    // then delivered with status 2).
    int InputPacket(uint16_t pid, const uint8_t* packet, int length, const int32_t clockTime[7]) noexcept;
    // End of the stream: delivers the frame being assembled, if it holds
    // any bytes.
    void FlushFrame() noexcept;
    // Packets of this PID were lost: the frame being assembled is delivered
    // with status 2.
    void NoteDiscontinuity() noexcept;

    uint16_t Pid() const noexcept { return m_pid; }
    uint16_t ProgramNumber() const noexcept { return m_programNumber; }
    int32_t StreamIndex() const noexcept { return m_streamIndex; }
    int32_t FrameKind() const noexcept { return m_frameKind; }
    int32_t EncodeType() const noexcept { return m_encodeType; }
    void SetStreamIndex(int32_t index) noexcept { m_streamIndex = index; }

    // Stream type to kind (1 video, 2 audio) and encode type.  0, or 6 for a
    // stream that is neither (it is then skipped).  Private types 0x80 to
    // 0xFE without a known codec are audio of encode type 0.
    static int GetEncodeType(uint8_t streamType, int32_t* kind, int32_t* encodeType) noexcept;

private:
    enum class State { Unsynced, Header, Payload, Skipping };

    // The payload of a transport packet: its bytes after the header and the
    // adaptation field.  False when the packet has none.
    static bool GetTSPayload(const uint8_t* packet, const uint8_t** payload, int* length) noexcept;

    int CreateParser() noexcept;
    void DropFrame() noexcept;
    // Delivers what the buffer holds and forgets the PES packet.
    void FinishFrame() noexcept;
    // Takes header bytes until the PES header is whole; the rest of the
    // payload is frame data.  Returns the bytes consumed.
    int TakeHeaderBytes(const uint8_t* bytes, int length) noexcept;
    void OnHeaderComplete() noexcept;
    int Append(const uint8_t* bytes, int length) noexcept;
    // Builds and delivers the frame of the PES packet that has ended.
    // `atEnd`: the stream ends here (no picture test, no length check).
    void BuildFrame(bool atEnd) noexcept;
    void FillAudio(FrameRecord* frame) const noexcept;
    // A record with status 2 for a frame that was lost (too large, or
    // memory ran out): the host learns of it and skips it.
    void DeliverDamaged() noexcept;
    // Takes the time stamps of a PES header that has just been read; the
    // frame-rate estimate follows the PTS steps.
    void TakeTimeStamps(const PesHeaderInfo& next) noexcept;
    void BeginPES(const PesHeaderInfo& header) noexcept;
    uint32_t CurrentTimeStamp() const noexcept;

    uint32_t m_frameCount = 0;
    State m_state = State::Unsynced;
    uint16_t m_pid;
    uint16_t m_programNumber;
    int32_t m_streamIndex;
    int32_t m_ptsFrameRate = 0;
    int32_t m_frameKind = 0;
    int32_t m_encodeType = 0;
    // The header of the PES packet whose data is being collected, and the
    // bytes of a header that is still being collected (it may span packets).
    PesHeaderInfo m_curPES;
    uint8_t m_header[kPesMaxHeaderSize] = {};
    uint32_t m_headerBytes = 0;
    // PTS values carried on past the 33-bit wrap: of the last PES header
    // read, and of the PES packet whose data is being collected.
    int64_t m_lastExtendedPts = 0;
    int64_t m_framePts = 0;
    uint64_t m_lastRawPts = 0;
    bool m_ptsSeen = false;
    // The frame being assembled lost bytes (too large, or no memory).
    bool m_damaged = false;
    // The frame being assembled misses packets; it is delivered with status 2.
    bool m_incomplete = false;
    std::vector<uint8_t> m_buffer;
    std::unique_ptr<CESParser> m_esParser;
    IFrameCallBack* m_callback = nullptr;
    IFrameBufferKeeper* m_keeper = nullptr;
    int32_t m_clockTime[7] = {};
};

} // namespace Korzan::StreamParser
