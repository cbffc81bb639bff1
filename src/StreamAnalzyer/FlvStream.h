// CFlvStream: FLV files (Flash Video), cut into frames for decoders of
// elementary streams.
//
//   "FLV" version flags header-size      the file header, then a 4-byte 0
//   type size(3) time(3)+(1) stream(3)   an 11-byte tag head (8 audio, 9
//   data                                 video, 18 script), its data, and
//   previous-tag-size(4)                 the tag's length again (size + 11)
// All numbers are big-endian.
//
// H.264 comes length-prefixed: each NAL unit is turned into start-code
// form, and the parameter sets of the last sequence header go in front of a
// key frame that lacks them.  Raw AAC frames get an ADTS header from the
// last audio specific configuration.
//
// Every byte of the file belongs to exactly one record, so that the sum of
// frameLength is the file's length: a frame's record spans its tag head, data
// and previous-tag-size; the file header, script tags and configuration
// tags go out as records of kind 0 without payload; bytes that form no tag
// go out as records of status 2.
#pragma once

#include "ESParse/ESParser.h"
#include "FrameCopies.h"
#include "FrameHelper.h"
#include "StreamParseBase.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class CFlvStream : public CStreamParseBase, public CFrameHelper {
public:
    static constexpr int kTagHeader = 11;
    static constexpr int kPreviousTagSize = 4;
    static constexpr int kFileHeader = 9;
    // Bytes that form no tag go out as one damaged record once this many
    // have been searched without finding a tag.
    static constexpr int kMaxGarbage = 1 << 20;

    CFlvStream() noexcept = default;
    ~CFlvStream() override = default;
    CFlvStream(const CFlvStream&) = delete;
    CFlvStream& operator=(const CFlvStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // Delivers a last tag that lacks its previous-tag-size, and what is left
    // of a cut file as a damaged record.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_FLV; }

    // code: the first byte of a tag head.  The tag types.
    bool IsFrameStart(uint32_t code) override;
    bool IsNextFrameStart(uint32_t code) override { return IsFrameStart(code); }
    // Fills the record of the whole tag at start.
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    // status 2 when the previous-tag-size after the tag is not its length.
    void CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;

private:
    enum class Step { Next, NeedMore, Stop };

    Step WalkTag(CLogicData* data, int* pos);
    Step Resync(CLogicData* data, int* pos);
    // A tag head whose fields can be right at pos: 1, 0 not, -1 more data
    // needed to tell.
    int IsPlausibleTag(CLogicData* data, int pos) noexcept;

    void BuildVideo(const uint8_t* tagData, uint32_t size, FrameRecord* frame);
    void BuildAvc(const uint8_t* tagData, uint32_t size, FrameRecord* frame);
    bool StoreParameterSets(const uint8_t* record, uint32_t size);
    void BuildAudio(const uint8_t* tagData, uint32_t size, FrameRecord* frame) noexcept;
    CESParser* EsParser(int32_t encodeType);

    void DeliverContainer(CLogicData* data, int end, int32_t status, int32_t kind = SP_FRAME_UNKNOWN);
    // A record that leaves its payload out: damage, or a tag without media.
    static void MarkWithoutPayload(FrameRecord* frame, int32_t status) noexcept;

    // The parameter sets of the last AVC sequence header, each after a
    // 00 00 00 01 start code, sequence sets first.
    std::vector<uint8_t> m_parameterSets;
    int m_nalLengthSize = 4;
    // The last AAC audio specific configuration.
    bool m_hasAacConfig = false;
    uint32_t m_aacObjectType = 0;
    uint32_t m_aacFrequencyIndex = 0;
    uint32_t m_aacChannels = 0;

    std::unique_ptr<CESParser> m_esParser;
    uint32_t m_videoSeq = 0;
    uint32_t m_audioSeq = 0;

    bool m_headerSeen = false;
    uint64_t m_walkAt = 0;
    int m_recordFrom = 0;
    bool m_resyncPending = false;
    uint64_t m_resyncAt = 0;
    CFrameCopies m_copies;
};

} // namespace Korzan::StreamParser
