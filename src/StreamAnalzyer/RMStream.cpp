/*
 * Splits a RealMedia stream into video and audio frames and passes the bytes between them on as
 * container records. ParseData drives the walk: WalkHeader steps over chunks and takes the stream
 * parameters from MDPR, WalkPacket handles the packets of a DATA chunk, and Resync looks for a
 * place to go on after damage. m_recordFrom marks the first undelivered byte relative to the
 * buffer, while m_walkAt, m_dataEnd and m_resyncAt are absolute stream offsets and so outlive a
 * consume. MDPR has to come before the packets, since a packet of a stream not yet announced stays
 * container data.
 */
#include "RMStream.h"

#include "ContainerRecord.h"
#include "common/ByteReader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kFileHeaderId = FourCCBE(".RMF");
constexpr uint32_t kPropertiesId = FourCCBE("PROP");
constexpr uint32_t kContentId = FourCCBE("CONT");
constexpr uint32_t kMediaPropertiesId = FourCCBE("MDPR");
constexpr uint32_t kDataId = FourCCBE("DATA");
constexpr uint32_t kIndexId = FourCCBE("INDX");
constexpr uint32_t kRealAudioMagic = FourCCBE(".ra\xfd");
constexpr uint32_t kAc3Codec = FourCCBE("dnet");
constexpr uint32_t kAacCodec = FourCCBE("raac");
constexpr uint32_t kAacPlusCodec = FourCCBE("racp");

constexpr int kChunkHeader = 10; // id, size, object version
constexpr int kDataHeader = 18; // and the packet count, the next data chunk
constexpr int kPacketHeader = 12;
constexpr int kEndMarker = 8;
constexpr uint8_t kKeyFrameFlag = 0x02;
constexpr std::string_view kAudioMime = "audio/x-pn-realaudio";
constexpr std::string_view kVideoMime = "video/x-pn-realvideo";

// Offsets in the media properties.
constexpr size_t kMdprStreamNumber = 10;
constexpr size_t kMdprStreamName = 40;

// RealVideo fragment types (the top two bits of the first byte).
constexpr uint8_t kFragmentPartial = 0;
constexpr uint8_t kFragmentWhole = 1;
constexpr uint8_t kFragmentLast = 2;

struct VideoCodecRow {
    uint32_t fourcc;
    int32_t encodeType;
};

// 42 to 45: RealVideo 1 to 4, which the public header names no constant for.
constexpr VideoCodecRow kVideoCodecs[] = {
    { FourCCBE("RV10"), 42 },
    { FourCCBE("RV13"), 42 },
    { FourCCBE("RV20"), 43 },
    { FourCCBE("RVTR"), 43 },
    { FourCCBE("RV30"), 44 },
    { FourCCBE("RVT2"), 44 },
    { FourCCBE("RV40"), 45 },
};
constexpr int32_t kAc3EncodeType = 49;

bool IsIdCharacter(uint8_t c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ' ';
}

// Lets WalkHeader step over an unlisted chunk by its size instead of treating it as damage; all
// four bytes must pass, so one zero byte is enough to refuse an id.
bool IsPrintableId(uint32_t code) noexcept
{
    for (int k = 0; k < 4; ++k) {
        if (!IsIdCharacter(static_cast<uint8_t>(code >> (8 * k)))) {
            return false;
        }
    }
    return true;
}

// The variable-length numbers of a RealVideo fragment header: 2 bytes, or 4
// when the 2 read say less than 0x4000.
uint32_t ReadVideoNumber(ByteReader* reader) noexcept
{
    // 0x45DC gives 0x05DC, or 1500, from 2 bytes; 0x0001 followed by 0x0000 gives 65536 from 4.
    // The top bit is masked off first, so 0xC5DC also reads as 1500.
    const uint32_t high = reader->BE16() & 0x7FFF;
    if (high >= 0x4000) {
        return high - 0x4000;
    }
    return (high << 16) | reader->BE16();
}

bool MimeIs(std::span<const uint8_t> mime, std::string_view expected) noexcept
{
    // With or without its terminating zero.
    size_t length = mime.size();
    if (length > 0 && mime[length - 1] == 0) {
        --length;
    }
    return length == expected.size() && std::memcmp(mime.data(), expected.data(), length) == 0;
}

} // namespace

// WalkPacket ends the packets at one of these ids and Resync restarts at one, so an id added here
// must not be able to open a valid packet: its first two bytes have to read as more than 1.
bool CRMStream::IsFrameStart(uint32_t code)
{
    return code == kFileHeaderId || code == kPropertiesId || code == kContentId || code == kMediaPropertiesId ||
        code == kDataId || code == kIndexId;
}

int CRMStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    // Lets the payload copies made in the previous call be reused, so video payloads handed out
    // then are not to be relied on any more.
    m_copies.Reset();
    const int size = data->Size();
    m_recordFrom = 0;
    int pos = 0;
    // The walk can be ahead of the undelivered bytes kept in the buffer. Going on from where it
    // stopped avoids parsing packets twice, which would append their video fragments again.
    if (m_walkAt > data->Base()) {
        pos = static_cast<int>(std::min<uint64_t>(m_walkAt - data->Base(), static_cast<uint64_t>(size)));
    }
    Step step = Step::Next;
    while (step == Step::Next) {
        // Headers and packets that give no frame pile up between m_recordFrom and pos; sending
        // them out in pieces keeps the buffer from growing with them.
        if (pos - m_recordFrom > kMaxGarbage) {
            DeliverContainer(data, pos, SP_STATUS_OK);
        }
        if (m_resyncPending) {
            step = Resync(data, &pos);
        } else {
            step = m_inData ? WalkPacket(data, &pos) : WalkHeader(data, &pos);
        }
    }
    // Nothing more can complete the tail now: it is ordinary container data if the walk reached
    // the end, and unreadable if the walk stopped short or was still searching.
    if (AtEnd() && m_recordFrom < size) {
        DeliverContainer(data, size, pos < size || m_resyncPending ? SP_STATUS_UNREADABLE : SP_STATUS_OK);
        m_resyncPending = false;
        pos = size;
    }
    m_walkAt = data->Base() + static_cast<uint64_t>(pos);
    if (m_recordFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(m_recordFrom);
}

int CRMStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, nullptr, 0, true);
}

CRMStream::Step CRMStream::WalkHeader(CLogicData* data, int* pos)
{
    const int p = *pos;
    if (p >= data->Size()) {
        return Step::NeedMore;
    }
    const uint8_t* head = data->PointerAt(p, kEndMarker);
    if (head == nullptr) {
        return Step::NeedMore;
    }
    const uint32_t id = LoadBE32(head);
    const uint32_t size = LoadBE32(head + 4);
    if (id == 0 && size == 0) {
        // The 8 zero bytes that close a file.
        *pos = p + kEndMarker;
        return Step::Next;
    }
    if (!IsPrintableId(id)) {
        return Resync(data, pos);
    }
    if (id == kDataId) {
        if (data->PointerAt(p, kDataHeader) == nullptr) {
            return Step::NeedMore;
        }
        // The chunk's size counts its own 18-byte head: DATA at offset 1000 with size 5018 has
        // packets from 1018 up to 6018. An end of 0 stands for unknown.
        m_inData = true;
        // A size below its own head says nothing of where the packets end.
        m_dataEnd = size >= kDataHeader ? data->Base() + static_cast<uint64_t>(p) + size : 0;
        *pos = p + kDataHeader;
        return Step::Next;
    }
    // Less than 10 could not cover the chunk's own head, and a size of 0 would keep the walk on
    // the same spot; one above the bound would make the parser wait for data that a damaged field
    // only claims.
    if (size < kChunkHeader || size > kMaxHeaderChunk) {
        return Resync(data, pos);
    }
    if (data->PointerAt(p, kChunkHeader) == nullptr) {
        return Step::NeedMore;
    }
    const uint8_t* chunk = data->PointerAt(p, static_cast<int>(size));
    if (chunk == nullptr) {
        return AtEnd() ? Step::Stop : Step::NeedMore;
    }
    if (id == kMediaPropertiesId && LoadBE16(chunk + 8) == 0) {
        ParseMediaProperties(chunk, size);
    }
    *pos = p + static_cast<int>(size);
    return Step::Next;
}

// Gives 1 for a packet head that can be right, 0 for one that cannot and -1 when more data is
// needed to tell. The length counts the 12-byte head, so the smallest is 12 for version 0 and 13
// for version 1, and the packet must end by m_dataEnd where that is known.
int CRMStream::IsPlausiblePacket(CLogicData* data, int pos) noexcept
{
    const uint8_t* head = data->PointerAt(pos, kPacketHeader);
    if (head == nullptr) {
        return AtEnd() ? 0 : -1;
    }
    const uint32_t version = LoadBE16(head);
    const uint32_t length = LoadBE16(head + 2);
    if (version > 1 || length < kPacketHeader + version) {
        return 0;
    }
    const uint64_t at = data->Base() + static_cast<uint64_t>(pos);
    if (m_dataEnd != 0 && at + length > m_dataEnd) {
        return 0;
    }
    return 1;
}

CRMStream::Step CRMStream::WalkPacket(CLogicData* data, int* pos)
{
    const int p = *pos;
    const uint64_t at = data->Base() + static_cast<uint64_t>(p);
    if (m_dataEnd != 0 && at >= m_dataEnd) {
        // The packets are over: the index or another data chunk follows.
        m_inData = false;
        m_dataEnd = 0;
        return Step::Next;
    }
    if (p >= data->Size()) {
        return Step::NeedMore;
    }
    const uint8_t* head = data->PointerAt(p, 4);
    if (head == nullptr) {
        return AtEnd() ? Step::Stop : Step::NeedMore;
    }
    // Tested before the plausibility check, which would refuse both cases and start a search: an
    // id reads as a version above 1, a zero word as length 0.
    if (IsFrameStart(LoadBE32(head)) || LoadBE32(head) == 0) {
        // A data chunk of unknown size ends at the next header chunk.
        m_inData = false;
        m_dataEnd = 0;
        return Step::Next;
    }
    const int plausible = IsPlausiblePacket(data, p);
    if (plausible < 0) {
        return Step::NeedMore;
    }
    if (plausible == 0) {
        return Resync(data, pos);
    }
    const uint32_t length = LoadBE16(data->PointerAt(p, 4) + 2);
    if (data->PointerAt(p, static_cast<int>(length)) == nullptr) {
        if (AtEnd()) {
            return Resync(data, pos);
        }
        return Step::NeedMore;
    }
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.frameLength = length;
    BuildFrame(data, p, &frame);
    *pos = p + static_cast<int>(length);
    // BuildFrame runs before the bytes ahead are sent out, because only its result tells whether
    // this packet is a frame. If not, m_recordFrom stays put and the packet joins a later
    // container record; if so, the earlier bytes go first, which keeps stream order.
    if (frame.frameKind == SP_FRAME_VIDEO || frame.frameKind == SP_FRAME_AUDIO) {
        DeliverContainer(data, p, SP_STATUS_OK);
        data->SetPositions(frame.frameKind == SP_FRAME_AUDIO ? p + kPacketHeader : p, p);
        m_recordFrom = p + static_cast<int>(length);
        DeliverFrame(&frame);
    }
    return Step::Next;
}

// Searches forward from the byte after *pos for a known header chunk or a packet of a known
// stream. When the data runs out, *pos stays and m_resyncAt keeps the next byte to test, so the
// next call measures the same limit from the same start without repeating the search.
CRMStream::Step CRMStream::Resync(CLogicData* data, int* pos)
{
    const int size = data->Size();
    const int p = *pos;
    DeliverContainer(data, p, SP_STATUS_OK);
    int from = p + 1;
    if (m_resyncPending && m_resyncAt > data->Base()) {
        from = std::max<int>(from, static_cast<int>(std::min<uint64_t>(m_resyncAt - data->Base(), size)));
    }
    const int limit = p + kMaxGarbage;
    for (int q = from; q < limit && q + kPacketHeader <= size; ++q) {
        const uint8_t* head = data->PointerAt(q, kPacketHeader);
        bool found = IsFrameStart(LoadBE32(head)) && LoadBE32(head + 4) >= kChunkHeader;
        const uint32_t stream = LoadBE16(head + 4);
        // Small values are common in payload bytes, so a plausible head alone proves little: the
        // stream number must be known too, and the bytes behind the stated length must look like a
        // start.
        if (!found && m_inData && IsPlausiblePacket(data, q) > 0 &&
            (static_cast<int>(stream) == m_videoStream || static_cast<int>(stream) == m_audioStream)) {
            // A packet of a known stream followed by another packet or a chunk.
            const int next = q + static_cast<int>(LoadBE16(head + 2));
            const uint8_t* after = data->PointerAt(next, 4);
            // Breaking before from moves on keeps q as the first place to test next time.
            if (after == nullptr && !AtEnd()) {
                break; // told with more data
            }
            // Here after is null only at the end of the stream, where a packet that ends exactly
            // on the last byte counts as confirmed.
            found = (after == nullptr && next == size) ||
                (after != nullptr && (IsFrameStart(LoadBE32(after)) || LoadBE16(after) <= 1));
        }
        if (found) {
            DeliverContainer(data, q, SP_STATUS_UNREADABLE);
            m_resyncPending = false;
            *pos = q;
            return Step::Next;
        }
        from = q + 1;
    }
    // When the loop merely ran out of data, from is still below limit, so this holds only once the
    // places up to limit have been tested.
    if (from >= limit) {
        // A long run without any packet goes out in pieces of a fixed size.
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
    m_resyncAt = data->Base() + static_cast<uint64_t>(from);
    return Step::NeedMore;
}

void CRMStream::DeliverContainer(CLogicData* data, int end, int32_t status)
{
    FrameRecord frame;
    if (MakeContainerRecord(data, &m_recordFrom, end, SP_STREAM_RM, status, SP_FRAME_UNKNOWN, &frame)) {
        DeliverFrame(&frame);
    }
}

// Takes the first video and the first audio stream with usable properties and ignores later ones.
// A header too short for its fields is passed over and leaves the place free for a following one.
void CRMStream::ParseMediaProperties(const uint8_t* chunk, uint32_t size) noexcept
{
    ByteReader reader(chunk, size);
    reader.Seek(kMdprStreamNumber);
    const int stream = static_cast<int>(reader.BE16());
    reader.Seek(kMdprStreamName);
    reader.Skip(reader.U8()); // the stream name
    std::span<const uint8_t> mime = reader.Bytes(reader.U8());
    const uint32_t specificLength = reader.BE32();
    ByteReader specific = reader.Sub(std::min<size_t>(specificLength, reader.Remaining()));
    if (reader.Failed()) {
        return;
    }
    const std::span<const uint8_t> bytes = specific.Data();
    if (MimeIs(mime, kVideoMime) && m_videoStream == kNoStream) {
        if (bytes.size() < 24) {
            return;
        }
        m_videoStream = stream;
        const uint32_t fourcc = LoadBE32(bytes.data() + 8);
        m_videoEncodeType = SP_ENC_UNKNOWN;
        for (const VideoCodecRow& row : kVideoCodecs) {
            if (row.fourcc == fourcc) {
                m_videoEncodeType = row.encodeType;
            }
        }
        m_width = static_cast<int32_t>(LoadBE16(bytes.data() + 12));
        m_height = static_cast<int32_t>(LoadBE16(bytes.data() + 14));
        m_frameRate = static_cast<int32_t>(LoadBE16(bytes.data() + 22));
        return;
    }
    if (!MimeIs(mime, kAudioMime) || m_audioStream != kNoStream || bytes.size() < 6 ||
        LoadBE32(bytes.data()) != kRealAudioMagic) {
        return;
    }
    const uint32_t version = LoadBE16(bytes.data() + 4);
    // Where the fields lie in headers of version 4 and 5.
    struct Layout {
        size_t rate, bits, channels, codec, codecDataLength, codecData;
    };
    constexpr Layout kVersion4 = { 48, 52, 54, 62, 69, 73 };
    constexpr Layout kVersion5 = { 54, 58, 60, 66, 74, 78 };
    if (version == 3) {
        m_audioStream = stream;
        m_audioEncodeType = SP_ENC_UNKNOWN;
        m_sampleRate = 8000;
        m_bitsPerSample = 16;
        m_channels = 1;
        return;
    }
    if (version != 4 && version != 5) {
        return;
    }
    const Layout& layout = version == 4 ? kVersion4 : kVersion5;
    ByteReader fields(bytes);
    fields.Seek(layout.rate);
    const uint32_t rate = fields.BE16();
    fields.Seek(layout.bits);
    const uint32_t bits = fields.BE16();
    fields.Seek(layout.channels);
    const uint32_t channels = fields.BE16();
    fields.Seek(layout.codec);
    const uint32_t codec = fields.BE32();
    if (fields.Failed()) {
        return;
    }
    // Set only after the fixed fields were read. The codec data behind them is optional: if it is
    // missing or cut short, the stream is still used.
    m_audioStream = stream;
    m_sampleRate = static_cast<int32_t>(rate);
    m_bitsPerSample = static_cast<int32_t>(bits);
    m_channels = static_cast<int32_t>(channels);
    m_audioEncodeType = codec == kAc3Codec               ? kAc3EncodeType
        : (codec == kAacCodec || codec == kAacPlusCodec) ? SP_ENC_AUDIO_AAC
                                                         : SP_ENC_UNKNOWN;
    // The codec data, never more than the header holds.
    fields.Seek(layout.codecDataLength);
    const uint32_t codecDataLength = fields.BE32();
    std::span<const uint8_t> codecData =
        fields.Ok() ? fields.Bytes(std::min<size_t>(codecDataLength, fields.Remaining())) : std::span<const uint8_t> {};
    // This method is noexcept, so an exception that escaped would end the process; without memory
    // the stream goes on with no codec data.
    try {
        m_audioCodecData.assign(codecData.begin(), codecData.end());
    } catch (const std::bad_alloc&) {
        m_audioCodecData.clear();
    }
}

// Returning true with no frame kind set leaves a packet to the container bytes: that happens for
// another version, an unknown stream and a video fragment with more to follow.
bool CRMStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* packet = data->PointerAt(start, static_cast<int>(frame->frameLength));
    if (packet == nullptr) {
        return false;
    }
    frame->streamType = SP_STREAM_RM;
    frame->frameData = packet;
    frame->payload = packet;
    if (LoadBE16(packet) != 0) {
        return true; // a packet of another layout: passed over
    }
    const int stream = static_cast<int>(LoadBE16(packet + 4));
    frame->timeStamp = LoadBE32(packet + 6);
    if (stream == m_videoStream) {
        BuildVideo(packet, frame->frameLength, frame);
    } else if (stream == m_audioStream) {
        frame->frameKind = SP_FRAME_AUDIO;
        frame->payload = packet + kPacketHeader;
        frame->payloadLength = frame->frameLength - kPacketHeader;
        frame->encodeType = m_audioEncodeType;
        frame->sampleRate = m_sampleRate;
        frame->bitsPerSample = m_bitsPerSample;
        frame->channels = m_channels;
        frame->codecData = m_audioCodecData.empty() ? nullptr : m_audioCodecData.data();
        frame->codecDataLength = static_cast<uint32_t>(m_audioCodecData.size());
        frame->frameSeq = ++m_audioSeq;
    }
    return true;
}

// Collects one packet's fragment and completes the record when the frame ends. For a total of
// 3000, fragments of 1400, 1400 and 200 bytes add up and give a payload; with the middle one lost,
// 1600 does not match and the record goes out unreadable with no payload.
void CRMStream::BuildVideo(const uint8_t* packet, uint32_t length, FrameRecord* frame)
{
    ByteReader reader(packet + kPacketHeader, length - kPacketHeader);
    const uint8_t first = reader.U8();
    const uint8_t type = first >> 6;
    uint32_t total = 0;
    if (type != 3) {
        reader.Skip(1);
    }
    if (type != kFragmentWhole) {
        total = ReadVideoNumber(&reader);
        ReadVideoNumber(&reader); // the fragment's offset
        reader.Skip(1);
    }
    if (reader.Failed()) {
        // A packet too short for its fragment header: nothing to collect.
        frame->frameKind = SP_FRAME_VIDEO;
        frame->status = SP_STATUS_UNREADABLE;
        frame->payloadLength = 0;
        return;
    }
    std::span<const uint8_t> fragment = reader.Rest();
    if (type == kFragmentPartial && !m_assembly.empty() && total != m_assemblyTotal) {
        // The first fragment of another frame: the last one stays unfinished.
        m_assembly.clear();
    }
    if (m_assembly.empty()) {
        m_assemblyTotal = total;
    }
    // Collect no more than the frame states, nor more than any frame holds.
    const size_t room =
        std::min<size_t>(type == kFragmentWhole || type == 3 ? kMaxVideoFrame : m_assemblyTotal, kMaxVideoFrame);
    bool overflow = false;
    // An overrun also ends a frame that is still partial: the code below then reports it
    // unreadable and clears the assembly.
    if (m_assembly.size() + fragment.size() > room) {
        overflow = true;
    } else {
        try {
            m_assembly.insert(m_assembly.end(), fragment.begin(), fragment.end());
        } catch (const std::bad_alloc&) {
            overflow = true;
        }
    }
    if (type == kFragmentPartial && !overflow) {
        return; // more fragments follow: this packet goes out as container bytes
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->encodeType = m_videoEncodeType;
    frame->frameSubType = (packet[11] & kKeyFrameFlag) != 0 ? SP_SUBTYPE_I : SP_SUBTYPE_P;
    frame->width = m_width;
    frame->height = m_height;
    frame->frameRate = m_frameRate;
    frame->frameSeq = ++m_videoSeq;
    const bool complete = !overflow && (type != kFragmentLast || m_assembly.size() == m_assemblyTotal);
    // m_assembly is cleared and reused for the next frame, possibly within the same call, so the
    // record needs its own copy. An incomplete frame and failing memory both end in the null case.
    uint8_t* copy = complete ? m_copies.Acquire(m_assembly.size()) : nullptr;
    if (copy == nullptr) {
        frame->status = SP_STATUS_UNREADABLE;
        frame->payloadLength = 0;
    } else {
        std::memcpy(copy, m_assembly.data(), m_assembly.size());
        frame->payload = copy;
        frame->payloadLength = static_cast<uint32_t>(m_assembly.size());
    }
    m_assembly.clear();
    ApplyKeyFrameInfo(frame);
}

} // namespace Korzan::StreamParser
