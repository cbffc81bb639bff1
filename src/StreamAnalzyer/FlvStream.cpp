/*
 * Cuts a buffered FLV stream into tags and passes them to the sink as video, audio or container
 * records. ParseData repeats WalkTag from the saved stream offset until more data is needed or the
 * stream ends; where no tag is found, Resync searches ahead and the bytes passed over go out as
 * unreadable. m_recordFrom marks the first byte no record covers yet, and what lies behind it is
 * kept for the next call. Sequence headers leave the H.264 parameter sets, the NAL length size and
 * the AAC configuration in members, so they must be met before the frames that rely on them.
 */
#include "FlvStream.h"

#include "AdtsHeader.h"
#include "ContainerRecord.h"
#include "ESParse/FLV1ESParser.h"
#include "ESParse/H264ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "common/ByteReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kFlvSignature = 0x464C56; // "FLV"
constexpr uint8_t kAudioTag = 8;
constexpr uint8_t kVideoTag = 9;
constexpr uint8_t kScriptTag = 18;
// A file header longer than this is taken to lie: the tags begin after 9.
constexpr uint32_t kMaxFileHeader = 1024;

constexpr uint8_t kCodecSorenson = 2;
constexpr uint8_t kCodecAvc = 7;
constexpr uint8_t kCodecMpeg4 = 9;
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcNalUnits = 1;
constexpr uint8_t kFrameTypeKey = 1;
constexpr uint8_t kFrameTypeInter = 2;

constexpr uint8_t kSoundAac = 10;
constexpr uint8_t kAacSequenceHeader = 0;
constexpr uint8_t kAacRaw = 1;

constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kNalTypePps = 8;
// A key frame carries its own parameter sets when they lie this near its start.
constexpr uint32_t kParameterSetWindow = 256;
constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };

// Indexed by the two rate bits of the audio flags. They are round figures; for AAC the rate in the
// stored configuration takes their place.
constexpr int32_t kSoundRates[4] = { 5500, 11000, 22000, 44000 };
constexpr int32_t kG711SampleRate = 8000;

int32_t AudioEncodeTypeOf(uint8_t soundFormat, bool sixteenBits) noexcept
{
    switch (soundFormat) {
    case 0:
        return SP_ENC_AUDIO_PCM;
    case 1:
        return SP_ENC_AUDIO_ADPCM;
    case 3:
        return sixteenBits ? SP_ENC_AUDIO_PCM : 7; // 7: 8-bit PCM
    case 7:
        return SP_ENC_AUDIO_G711A;
    case 8:
        return SP_ENC_AUDIO_G711U;
    case kSoundAac:
        return SP_ENC_AUDIO_AAC;
    default:
        return SP_ENC_UNKNOWN;
    }
}

// Big-endian. The caller must have made sure that lengthSize bytes are there; sizes of 1 to 4, as
// StoreParameterSets works them out, fit the 32-bit result. The bytes 00 00 01 2C give 300.
uint32_t ReadNalLength(const uint8_t* p, int lengthSize) noexcept
{
    uint32_t value = 0;
    for (int k = 0; k < lengthSize; ++k) {
        value = (value << 8) | p[k];
    }
    return value;
}

} // namespace

bool CFlvStream::IsFrameStart(uint32_t code)
{
    return code == kAudioTag || code == kVideoTag || code == kScriptTag;
}

// Answers 1 for a tag, 0 for none and -1 when more data must decide. At the end of the stream -1
// is not returned, so the walk cannot go on waiting for bytes that will not come.
int CFlvStream::IsPlausibleTag(CLogicData* data, int pos) noexcept
{
    const uint8_t* head = data->PointerAt(pos, kTagHeader);
    if (head == nullptr) {
        return AtEnd() ? 0 : -1;
    }
    const uint32_t size = LoadBE24(head + 1);
    // The three bytes at 8 are the stream id, which is 0 in FLV. Turning down a size of 0 also
    // lets BuildVideo and BuildAudio read their flags byte without a check of their own.
    if (!IsFrameStart(head[0]) || LoadBE24(head + 8) != 0 || size == 0) {
        return 0;
    }
    // The tag's own length after it tells a tag from bytes that look like one.
    const int64_t trailer = static_cast<int64_t>(pos) + kTagHeader + size;
    // A tag at 0 with 100 bytes of data has its trailer at 111 and needs 115 bytes in the buffer.
    // At the end of the stream it also passes with exactly 111, when only the trailer is absent.
    if (trailer + kPreviousTagSize > data->Size()) {
        return AtEnd() ? (trailer == data->Size() ? 1 : 0) : -1;
    }
    const uint8_t* previous = data->PointerAt(static_cast<int>(trailer), kPreviousTagSize);
    return previous != nullptr && LoadBE32(previous) == size + kTagHeader ? 1 : 0;
}

int CFlvStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    m_copies.Reset();
    OnParseBegin();
    const int size = data->Size();
    m_recordFrom = 0;
    int pos = 0;
    // m_walkAt is a stream offset because buffer positions shift when bytes are consumed. With the
    // base at 4000, an offset of 5000 resumes at position 1000.
    if (m_walkAt > data->Base()) {
        pos = static_cast<int>(std::min<uint64_t>(m_walkAt - data->Base(), static_cast<uint64_t>(size)));
    }
    Step step = Step::Next;
    while (step == Step::Next) {
        step = WalkTag(data, &pos);
    }
    // At the end nothing may stay behind: a cut-off tag or header goes out as one unreadable
    // record.
    if (AtEnd() && m_recordFrom < size) {
        DeliverContainer(data, size, SP_STATUS_UNREADABLE);
        m_resyncPending = false;
        pos = size;
    }
    OnParseEnd();
    // pos counts from the base as it stands here, so the offset is worked out before any bytes are
    // consumed.
    m_walkAt = data->Base() + static_cast<uint64_t>(pos);
    if (m_recordFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(m_recordFrom);
}

int CFlvStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, nullptr, 0, true);
}

// Takes one step. Next means *pos has moved on and the loop may continue; NeedMore leaves *pos
// where it was, so the next call tries the same place again.
CFlvStream::Step CFlvStream::WalkTag(CLogicData* data, int* pos)
{
    const int p = *pos;
    // The byte at p was already found not to begin a tag, so an unfinished search goes on without
    // testing it again.
    if (m_resyncPending) {
        return Resync(data, pos);
    }
    if (p >= data->Size()) {
        return Step::NeedMore;
    }
    if (!m_headerSeen) {
        const uint8_t* head = data->PointerAt(p, kFileHeader);
        if (head == nullptr) {
            return AtEnd() ? Step::Stop : Step::NeedMore;
        }
        // Set before the signature is compared, so the file header is looked for only once. A
        // stream that begins without one goes straight to the tag test below.
        m_headerSeen = true;
        if (LoadBE24(head) == kFlvSignature) {
            // The usual size of 9 puts the first tag at p + 13, after the 4 bytes of the first
            // previous-tag-size.
            uint32_t headerSize = LoadBE32(head + 5);
            if (headerSize < kFileHeader || headerSize > kMaxFileHeader) {
                headerSize = kFileHeader;
            }
            // The header and the first previous-tag-size, which is 0.
            const int end = p + static_cast<int>(headerSize) + kPreviousTagSize;
            if (end > data->Size()) {
                // Taken back so that the next call, with more data, reads the file header from its
                // start again.
                m_headerSeen = false;
                return AtEnd() ? Step::Stop : Step::NeedMore;
            }
            *pos = end;
            DeliverContainer(data, end, SP_STATUS_OK);
            return Step::Next;
        }
    }
    const int plausible = IsPlausibleTag(data, p);
    if (plausible < 0) {
        return Step::NeedMore;
    }
    if (plausible == 0) {
        return Resync(data, pos);
    }
    const uint8_t* head = data->PointerAt(p, kTagHeader);
    const uint32_t tagSize = LoadBE24(head + 1);
    // Limited to the buffer for a last tag whose trailer is absent: with 100 bytes of data the
    // record is then 111 bytes long instead of 115.
    const int64_t end =
        std::min<int64_t>(static_cast<int64_t>(p) + kTagHeader + tagSize + kPreviousTagSize, data->Size());
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.streamType = SP_STREAM_FLV;
    frame.frameLength = static_cast<uint32_t>(end - p);
    if (!BuildFrame(data, p, &frame)) {
        return Step::NeedMore;
    }
    if (frame.status == SP_STATUS_OK) {
        CheckFrameEnd(data, p, &frame);
    }
    *pos = static_cast<int>(end);
    // BuildFrame may have changed the kind: sequence headers in video and audio tags become
    // unknown and take the container path, as script tags do.
    if (frame.frameKind == SP_FRAME_VIDEO || frame.frameKind == SP_FRAME_AUDIO) {
        const uint8_t* tag = frame.frameData;
        // A payload inside the tag gives its own position: Sorenson video in a tag at 200 begins
        // at 212. A rewritten payload lies in m_copies, where the pointer difference would mean
        // nothing, so the start of the tag stands in for it.
        data->SetPositions(frame.payload >= tag && frame.payload < tag + frame.frameLength
                ? p + static_cast<int>(frame.payload - tag)
                : p,
            p);
        m_recordFrom = static_cast<int>(end);
        DeliverFrame(&frame);
    } else {
        DeliverContainer(data, static_cast<int>(end), frame.status);
    }
    return Step::Next;
}

// Looks past *pos for the next plausible tag. *pos moves only when the search is settled: by a
// tag, by the garbage limit or by the end of the stream.
CFlvStream::Step CFlvStream::Resync(CLogicData* data, int* pos)
{
    const int size = data->Size();
    const int p = *pos;
    int from = p + 1;
    if (m_resyncPending && m_resyncAt > data->Base()) {
        from = std::max<int>(from, static_cast<int>(std::min<uint64_t>(m_resyncAt - data->Base(), size)));
    }
    // p stays on the same stream byte while a search is pending, so the limit does not creep
    // forward from call to call.
    const int limit = p + kMaxGarbage;
    for (int q = from; q < limit && q < size; ++q) {
        // The one-byte test comes first and spares most positions the costlier look at header and
        // trailer.
        const int plausible = IsFrameStart(data->ByteAt(q)) ? IsPlausibleTag(data, q) : 0;
        if (plausible < 0) {
            // Whether a tag begins here is known with more data.
            from = q;
            break;
        }
        if (plausible > 0) {
            DeliverContainer(data, q, SP_STATUS_UNREADABLE);
            m_resyncPending = false;
            *pos = q;
            return Step::Next;
        }
        from = q + 1;
    }
    // Reached only when no position before the limit can still turn out to be a tag; an undecided
    // one stops the loop with from below the limit.
    if (from >= limit) {
        // A long run without any tag goes out in pieces of a fixed size.
        DeliverContainer(data, limit, SP_STATUS_UNREADABLE);
        m_resyncPending = false;
        *pos = limit;
        return Step::Next;
    }
    if (AtEnd()) {
        DeliverContainer(data, size, SP_STATUS_UNREADABLE);
        m_resyncPending = false;
        *pos = size;
        return Step::Stop;
    }
    m_resyncPending = true;
    // Kept as a stream offset so that the next call resumes here and does not test the ruled-out
    // bytes again.
    m_resyncAt = data->Base() + static_cast<uint64_t>(from);
    return Step::NeedMore;
}

// The record runs from m_recordFrom, not from the current tag, up to end. m_recordFrom is passed
// by address so that it can move along with the record.
void CFlvStream::DeliverContainer(CLogicData* data, int end, int32_t status, int32_t kind)
{
    FrameRecord frame;
    if (MakeContainerRecord(data, &m_recordFrom, end, SP_STREAM_FLV, status, kind, &frame)) {
        DeliverFrame(&frame);
    }
}

// The record keeps frameData and frameLength, so its bytes stay accounted for. Pointing the
// payload back at the tag also makes WalkTag report the start of the tag as its position.
void CFlvStream::MarkWithoutPayload(FrameRecord* frame, int32_t status) noexcept
{
    frame->status = status;
    frame->payload = frame->frameData;
    frame->payloadLength = 0;
}

// frameLength must be set by the caller, since it decides how many bytes are asked for. False
// means those bytes could not be had, and the tag is then tried again.
bool CFlvStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* tag = data->PointerAt(start, static_cast<int>(frame->frameLength));
    if (tag == nullptr) {
        return false;
    }
    frame->frameData = tag;
    frame->payload = tag;
    const uint32_t size = LoadBE24(tag + 1);
    const uint8_t* tagData = tag + kTagHeader;
    // The fourth byte holds the top eight bits, not the lowest. The bytes 00 00 10 01 give
    // 0x01000010, or 16777232 milliseconds.
    const uint32_t timeStamp = LoadBE24(tag + 4) | uint32_t { tag[7] } << 24;
    switch (tag[0]) {
    case kVideoTag:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->timeStamp = timeStamp;
        frame->deinterlace = 2;
        BuildVideo(tagData, size, frame);
        break;
    case kAudioTag:
        frame->frameKind = SP_FRAME_AUDIO;
        frame->timeStamp = timeStamp;
        BuildAudio(tagData, size, frame);
        break;
    default:
        frame->frameKind = SP_FRAME_DATA;
        break;
    }
    return true;
}

// Takes the size from frameData, so BuildFrame must have run before it.
void CFlvStream::CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    const uint32_t size = LoadBE24(frame->frameData + 1);
    const int64_t trailer = static_cast<int64_t>(start) + kTagHeader + size;
    if (trailer + kPreviousTagSize > data->Size()) {
        // The file ends without it: the tag itself is whole.
        return;
    }
    const uint8_t* previous = data->PointerAt(static_cast<int>(trailer), kPreviousTagSize);
    if (previous == nullptr || LoadBE32(previous) != size + kTagHeader) {
        MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
    }
}

// A later codec still gets the first codec's parser, which is why callers compare GetEncodeType
// before using it. Null comes back for a codec without a parser or when memory failed; a later
// call then tries again.
CESParser* CFlvStream::EsParser(int32_t encodeType)
{
    // One parser for the life of the stream, of the codec first met.
    if (!m_esParser) {
        try {
            switch (encodeType) {
            case SP_ENC_FLV1:
                m_esParser = std::make_unique<CFLV1ESParser>();
                break;
            case SP_ENC_MPEG4:
                m_esParser = std::make_unique<CMPEG4ESParser>();
                break;
            case SP_ENC_H264:
                m_esParser = std::make_unique<CH264ESParser>();
                break;
            default:
                break;
            }
        } catch (const std::bad_alloc&) {
        }
    }
    return m_esParser.get();
}

// The flags byte holds the frame type above and the codec below: 0x17 is an AVC key frame, 0x22 a
// Sorenson inter frame.
void CFlvStream::BuildVideo(const uint8_t* tagData, uint32_t size, FrameRecord* frame)
{
    const uint8_t frameType = tagData[0] >> 4;
    const uint8_t codec = tagData[0] & 0x0F;
    frame->frameSubType = frameType == kFrameTypeInter ? SP_SUBTYPE_P : SP_SUBTYPE_I;
    if (frameType != kFrameTypeKey && frameType != kFrameTypeInter) {
        frame->frameSubType = SP_SUBTYPE_I;
    }
    if (codec == kCodecAvc) {
        BuildAvc(tagData, size, frame);
        return;
    }
    if (codec != kCodecSorenson && codec != kCodecMpeg4) {
        // A codec the library has no code for: the tag is described, not
        // handed out.
        frame->payloadLength = 0;
        return;
    }
    const int32_t encodeType = codec == kCodecSorenson ? SP_ENC_FLV1 : SP_ENC_MPEG4;
    frame->encodeType = encodeType;
    frame->payload = tagData + 1;
    frame->payloadLength = size - 1;
    if (CESParser* parser = EsParser(encodeType); parser != nullptr && parser->GetEncodeType() == encodeType) {
        parser->ParseVideoInfo(frame->payload, static_cast<int>(frame->payloadLength), frame);
    }
    ApplyKeyFrameInfo(frame);
    // Set again because the record has passed through the parser and ApplyKeyFrameInfo, and the
    // codec named by the tag is the one that counts.
    frame->encodeType = encodeType;
    frame->frameSeq = ++m_videoSeq;
}

// Turns the AVC configuration record into start-code form. The sets are gathered in a local vector
// and swapped in only after the whole record was read, so a broken record or failed allocation
// leaves the earlier sets and length size in force.
bool CFlvStream::StoreParameterSets(const uint8_t* record, uint32_t size)
{
    ByteReader reader(record, size);
    reader.Skip(4); // version, profile, compatibility, level
    // The low two bits hold the size less one: 0xFF gives 4.
    const int lengthSize = (reader.U8() & 3) + 1;
    std::vector<uint8_t> sets;
    try {
        for (int kind = 0; kind < 2; ++kind) {
            // The SPS count shares its byte with reserved bits, so 0xE1 means one set; the PPS
            // count uses the whole byte.
            const uint32_t count = kind == 0 ? (reader.U8() & 0x1F) : reader.U8();
            for (uint32_t k = 0; k < count && reader.Ok(); ++k) {
                const uint32_t length = reader.BE16();
                std::span<const uint8_t> set = reader.Bytes(length);
                if (reader.Failed()) {
                    break;
                }
                sets.insert(sets.end(), kStartCode, kStartCode + sizeof(kStartCode));
                sets.insert(sets.end(), set.begin(), set.end());
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (reader.Failed()) {
        return false;
    }
    // A new sequence header replaces the sets: they never pile up.
    m_parameterSets.swap(sets);
    m_nalLengthSize = lengthSize;
    return true;
}

// Rewrites length-prefixed NAL units with start codes in a buffer from m_copies, leaving the tag
// untouched. The first pass checks and measures, the second copies.
void CFlvStream::BuildAvc(const uint8_t* tagData, uint32_t size, FrameRecord* frame)
{
    constexpr uint32_t kAvcHeader = 5; // flags, packet type, composition time
    if (size < kAvcHeader) {
        MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
        return;
    }
    const uint8_t packetType = tagData[1];
    if (packetType == kAvcSequenceHeader) {
        // The configuration is no picture: a record without media.
        frame->frameKind = SP_FRAME_UNKNOWN;
        if (!StoreParameterSets(tagData + kAvcHeader, size - kAvcHeader)) {
            frame->frameKind = SP_FRAME_VIDEO;
            MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
        }
        return;
    }
    if (packetType != kAvcNalUnits) {
        frame->frameKind = SP_FRAME_UNKNOWN;
        return;
    }
    frame->encodeType = SP_ENC_H264;
    const uint8_t* nals = tagData + kAvcHeader;
    const uint32_t nalBytes = size - kAvcHeader;
    const int lengthSize = m_nalLengthSize;
    // First pass: every length within the tag, the output size, and whether
    // the key frame brings its own parameter sets.
    uint64_t outLength = 0;
    bool hasParameterSets = false;
    for (uint32_t at = 0; at < nalBytes;) {
        if (nalBytes - at < static_cast<uint32_t>(lengthSize)) {
            MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
            return;
        }
        const uint32_t length = ReadNalLength(nals + at, lengthSize);
        // Compared with what is left rather than by adding to at, since a hostile-looking length
        // near 4 GB would wrap around in 32 bits. With 10 bytes and 4-byte lengths, the first unit
        // may have at most 6.
        if (length > nalBytes - at - lengthSize) {
            MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
            return;
        }
        // An empty unit has no type byte: the byte there would belong to the next unit or lie past
        // the tag.
        if (length > 0 && at < kParameterSetWindow) {
            const uint8_t type = nals[at + lengthSize] & 0x1F;
            hasParameterSets = hasParameterSets || type == kNalTypeSps || type == kNalTypePps;
        }
        outLength += sizeof(kStartCode) + length;
        at += lengthSize + length;
    }
    // Stored sets are put before a key frame that has none, so that decoding can begin at that
    // frame.
    const bool addSets = frame->frameSubType == SP_SUBTYPE_I && !hasParameterSets;
    if (addSets) {
        outLength += m_parameterSets.size();
    }
    uint8_t* out = m_copies.Acquire(outLength);
    if (out == nullptr || outLength > UINT32_MAX) {
        MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
        return;
    }
    uint8_t* write = out;
    if (addSets && !m_parameterSets.empty()) {
        std::memcpy(write, m_parameterSets.data(), m_parameterSets.size());
        write += m_parameterSets.size();
    }
    // No bounds checks are needed here because the first pass accepted these same lengths. Both
    // passes must step alike, or the copy would outgrow the size worked out for it.
    for (uint32_t at = 0; at < nalBytes;) {
        const uint32_t length = ReadNalLength(nals + at, lengthSize);
        std::memcpy(write, kStartCode, sizeof(kStartCode));
        std::memcpy(write + sizeof(kStartCode), nals + at + lengthSize, length);
        write += sizeof(kStartCode) + length;
        at += lengthSize + length;
    }
    frame->payload = out;
    frame->payloadLength = static_cast<uint32_t>(outLength);
    if (CESParser* parser = EsParser(SP_ENC_H264); parser != nullptr && parser->GetEncodeType() == SP_ENC_H264) {
        parser->ParseVideoInfo(out, static_cast<int>(outLength), frame);
    }
    ApplyKeyFrameInfo(frame);
    frame->encodeType = SP_ENC_H264;
    // Counted only here, so a tag that failed above uses up no number.
    frame->frameSeq = ++m_videoSeq;
}

// The flags byte 0xAF reads as format 10 (AAC), rate index 3, 16 bits and stereo. The values taken
// from it are a first guess that G.711 and AAC correct below.
void CFlvStream::BuildAudio(const uint8_t* tagData, uint32_t size, FrameRecord* frame) noexcept
{
    const uint8_t flags = tagData[0];
    const uint8_t soundFormat = flags >> 4;
    const bool sixteenBits = (flags & 0x02) != 0;
    frame->sampleRate = kSoundRates[(flags >> 2) & 3];
    frame->bitsPerSample = sixteenBits ? 16 : 8;
    frame->channels = (flags & 0x01) != 0 ? 2 : 1;
    frame->encodeType = AudioEncodeTypeOf(soundFormat, sixteenBits);
    if (frame->encodeType == SP_ENC_AUDIO_G711A || frame->encodeType == SP_ENC_AUDIO_G711U) {
        // G.711 in FLV is 8 kHz whatever the rate field says (it says 0).
        frame->sampleRate = kG711SampleRate;
    }
    if (soundFormat != kSoundAac) {
        frame->payload = tagData;
        frame->payloadLength = size;
        frame->frameSeq = ++m_audioSeq;
        return;
    }
    if (size < 2) {
        MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
        return;
    }
    const uint8_t packetType = tagData[1];
    if (packetType == kAacSequenceHeader) {
        frame->frameKind = SP_FRAME_UNKNOWN;
        if (size < 4) {
            frame->frameKind = SP_FRAME_AUDIO;
            MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
            return;
        }
        // Five bits of object type, four of frequency index, four of channels: 0x1210 gives 2, 4
        // and 2. The check above ensures that both bytes are there.
        const uint32_t config = LoadBE16(tagData + 2);
        m_hasAacConfig = true;
        m_aacObjectType = config >> 11;
        m_aacFrequencyIndex = (config >> 7) & 15;
        m_aacChannels = (config >> 3) & 15;
        return;
    }
    if (packetType != kAacRaw) {
        frame->frameKind = SP_FRAME_UNKNOWN;
        return;
    }
    if (m_aacFrequencyIndex <= 11 && m_hasAacConfig) {
        frame->sampleRate = AacSampleRateOfIndex(m_aacFrequencyIndex);
    }
    // The flags of an AAC tag always say stereo; the configuration knows.
    if (m_hasAacConfig && m_aacChannels >= 1 && m_aacChannels <= 2) {
        frame->channels = static_cast<int32_t>(m_aacChannels);
    }
    const uint32_t rawLength = size - 2;
    // Without a configuration no header can be made up: the frame cannot be
    // decoded.
    uint8_t* out = nullptr;
    // The order matters: a buffer is acquired only once a configuration is known and the length
    // fits. The ADTS length field has 13 bits and counts the header too, hence the upper limit.
    if (!m_hasAacConfig || rawLength > kAdtsMaxRawLength ||
        (out = m_copies.Acquire(rawLength + kAdtsHeaderSize)) == nullptr) {
        MarkWithoutPayload(frame, SP_STATUS_UNREADABLE);
        return;
    }
    // ADTS stores the object type less one, so AAC LC, type 2, becomes 1. Type 0 would wrap around
    // and is given 1 as well.
    const uint32_t profile = m_aacObjectType >= 1 ? m_aacObjectType - 1 : 1;
    // Made anew for each frame, since the header carries that frame's length.
    const auto header = MakeAdtsHeader(profile, m_aacFrequencyIndex, m_aacChannels, rawLength);
    std::memcpy(out, header.data(), header.size());
    std::memcpy(out + kAdtsHeaderSize, tagData + 2, rawLength);
    frame->payload = out;
    frame->payloadLength = rawLength + kAdtsHeaderSize;
    frame->frameSeq = ++m_audioSeq;
}

} // namespace Korzan::StreamParser
