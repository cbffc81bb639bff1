// CRMStream: RealMedia files.
//
//   ".RMF" "PROP" "CONT" "MDPR"...   header chunks: id, 32-bit size of the
//                                     whole chunk, 16-bit object version
//   "DATA" size version count next   the data chunk's 18-byte head, then
//   packets                           version, length, stream, time (ms),
//                                     a spare byte, flags; then the data
//   "INDX" ...                        the index, after the data
// All numbers are big-endian.  The media properties ("MDPR") say which
// stream is the video and which the audio; RealVideo frames are put
// together from the fragments of one or more packets.
//
// Every byte of the file belongs to exactly one record, so that the sum of
// frameLength is the file's length: the header chunks, the index and the
// packets that carry the first fragments of a frame go out as records of
// kind 0 without payload; the packet that completes a frame carries it.
#pragma once

#include "FrameCopies.h"
#include "FrameHelper.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

class CRMStream : public CStreamParseBase, public CFrameHelper {
public:
    // A header chunk larger than this is passed over unread.
    static constexpr uint32_t kMaxHeaderChunk = 1u << 20;
    // A RealVideo frame is not collected beyond this, whatever it states.
    static constexpr uint32_t kMaxVideoFrame = 8u << 20;
    static constexpr int kMaxGarbage = 1 << 20;

    CRMStream() noexcept = default;
    ~CRMStream() override = default;
    CRMStream(const CRMStream&) = delete;
    CRMStream& operator=(const CRMStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int Flush(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_RM; }

    // code: a header chunk id (big-endian, as in the file).
    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override { return IsFrameStart(code); }
    // Fills the record of the whole packet at start.
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;

private:
    enum class Step { Next, NeedMore, Stop };
    static constexpr int kNoStream = -1;

    Step WalkHeader(CLogicData* data, int* pos);
    Step WalkPacket(CLogicData* data, int* pos);
    Step Resync(CLogicData* data, int* pos);
    int IsPlausiblePacket(CLogicData* data, int pos) noexcept;
    void ParseMediaProperties(const uint8_t* chunk, uint32_t size) noexcept;
    void BuildVideo(const uint8_t* packet, uint32_t length, FrameRecord* frame);
    void DeliverContainer(CLogicData* data, int end, int32_t status);

    bool m_inData = false;
    uint64_t m_dataEnd = 0; // absolute end of the data chunk, 0 when unknown
    int m_videoStream = kNoStream;
    int m_audioStream = kNoStream;

    int32_t m_videoEncodeType = SP_ENC_UNKNOWN;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 0;
    int32_t m_audioEncodeType = SP_ENC_UNKNOWN;
    int32_t m_sampleRate = 0;
    int32_t m_bitsPerSample = 0;
    int32_t m_channels = 0;
    std::vector<uint8_t> m_audioCodecData;

    // The RealVideo frame being put together and the length it states.
    std::vector<uint8_t> m_assembly;
    uint32_t m_assemblyTotal = 0;
    uint32_t m_videoSeq = 0;
    uint32_t m_audioSeq = 0;

    uint64_t m_walkAt = 0;
    int m_recordFrom = 0;
    bool m_resyncPending = false;
    uint64_t m_resyncAt = 0;
    CFrameCopies m_copies;
};

} // namespace Korzan::StreamParser
