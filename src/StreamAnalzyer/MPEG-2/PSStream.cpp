/*
 * Splits an MPEG-2 program stream into packs and turns their PES packets into audio, private data
 * and video records in stream order. BuildFrame finds a pack, and DeliverFrame passes it through
 * OnFrame to ParsePack, where stream maps update the codec, clock and vendor state that later
 * packets use. Audio and private payloads are queued directly; video payloads go to m_cutter,
 * whose finished frames come back through OnFrame to DeliverVideoFrame. Queue sorts records by
 * position, Release holds back those behind an unfinished video frame, and Push keeps one record
 * until the next one fixes its length. Flush must end the stream, or the last records stay inside.
 */
#include "PSStream.h"

#include "StreamAnalzyer/LogPrint.h"
#include "common/ByteReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr int kPackHeaderSize = 14; // without stuffing
constexpr uint8_t kMpeg2PackMarkMask = 0xC0;
constexpr uint8_t kMpeg2PackMark = 0x40; // '01' after the pack start code
constexpr uint8_t kMpeg1PackMarkMask = 0xF0;
constexpr uint8_t kMpeg1PackMark = 0x20; // '0010'
constexpr uint32_t kMapMinimumSize = 16;
// Twelve bytes up to and including the second length field, plus four for the CRC.
constexpr uint32_t kMapFixedSize = 16; // header, lengths and CRC around the descriptors
constexpr int kLastStartCodeEncodeType = 36;
constexpr int kFragmentEncodeType = 129;

constexpr uint8_t kHikStreamTag = 0x40;
constexpr uint8_t kHikDeviceTag = 0x41;
constexpr uint8_t kHikVideoTag = 0x42;
constexpr uint8_t kHikAudioTag = 0x43;
constexpr uint8_t kHikVideoClipTag = 0x44;

// Maps a stream type from the program stream map to the encode type put into audio records.
struct AudioRow {
    uint8_t streamType;
    int32_t encodeType;
};
constexpr AudioRow kAudioTypes[] = { { 0x03, SP_ENC_AUDIO_MPEG }, { 0x04, SP_ENC_AUDIO_MPEG },
    { 0x0F, SP_ENC_AUDIO_AAC }, { 0x90, SP_ENC_AUDIO_G711A }, { 0x91, SP_ENC_AUDIO_G711U }, { 0x92, 34 } };

// Like AudioRow, but a row marked unlessAutoDetect is passed over while auto detection is on,
// which leaves the codec to the cutter.
struct VideoRow {
    uint8_t streamType;
    int32_t encodeType;
    bool unlessAutoDetect;
};
constexpr VideoRow kVideoTypes[] = { { 0x02, SP_ENC_MPEG2, true }, { 0x24, SP_ENC_H265, true },
    { 0x80, SP_ENC_SVAC, true }, { 0xB0, kFragmentEncodeType, false }, { 0xB1, SP_ENC_MJPEG, false } };

bool IsG711(int32_t encodeType) noexcept
{
    return encodeType == SP_ENC_AUDIO_G711A || encodeType == SP_ENC_AUDIO_G711U;
}

// The first MPEG audio or ADTS frame header in the payload: codec, rate and
// channels.  False when there is none.
bool SniffAudioHeader(const uint8_t* data, uint32_t length, int32_t* encodeType, int32_t* rate, int32_t* channels)
{
    // Indexed directly by the two version bits: 0 is MPEG-2.5, 1 is reserved, 2 is MPEG-2 and 3 is
    // MPEG-1.
    static constexpr int32_t kMpegRates[4][3] = { { 11025, 12000, 8000 }, { 0, 0, 0 }, { 22050, 24000, 16000 },
        { 44100, 48000, 32000 } };
    static constexpr int32_t kAdtsRates[13] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
        11025, 8000, 7350 };
    // The bound keeps the four header bytes inside the payload. A sync pattern with impossible
    // fields is taken as chance data, and the search goes on one byte later.
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        if (data[i] != 0xFF || (data[i + 1] & 0xE0) != 0xE0) {
            continue;
        }
        const int version = (data[i + 1] >> 3) & 3;
        const int layer = (data[i + 1] >> 1) & 3;
        // Layer 0 marks ADTS. FF F1 50 80 gives rate index 4 and channel configuration 2, so 44100
        // Hz and two channels; configuration 7 stands for eight channels.
        if (layer == 0 && (data[i + 1] & 0xF6) == 0xF0) {
            const int index = (data[i + 2] >> 2) & 15;
            const int config = ((data[i + 2] & 1) << 2) | (data[i + 3] >> 6);
            if (index < 13 && config != 0) {
                *encodeType = SP_ENC_AUDIO_AAC;
                *rate = kAdtsRates[index];
                *channels = config == 7 ? 8 : config;
                return true;
            }
            continue;
        }
        const int bitrateIndex = data[i + 2] >> 4;
        const int rateIndex = (data[i + 2] >> 2) & 3;
        // The reserved version, layer and rate index and the forbidden bitrate index 15 rule out a
        // real MPEG audio header. This also keeps rateIndex inside the three columns of
        // kMpegRates.
        if (version == 1 || layer == 0 || bitrateIndex == 15 || rateIndex == 3) {
            continue;
        }
        *encodeType = SP_ENC_AUDIO_MPEG;
        *rate = kMpegRates[version][rateIndex];
        *channels = (data[i + 3] >> 6) == 3 ? 1 : 2;
        return true;
    }
    return false;
}

} // namespace

// The cutter reports its frames to this object's OnFrame, so the object must stay where it is for
// as long as the cutter may call it.
CPSStream::CPSStream() noexcept
{
    m_cutter.SetFrameCallBack(this);
}

CPSStream::~CPSStream() = default;

bool CPSStream::SetParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    if (std::strcmp(name, "drop_frames_before_i") == 0) {
        m_dropFramesBeforeI = value != 0;
        return true;
    }
    // Takes effect in IsVideoPES, where the rows marked unlessAutoDetect no longer match and the
    // encode type becomes 0 for codes in the video range.
    if (std::strcmp(name, "auto_detect_video_encode_type") == 0) {
        m_autoDetectVideoEncodeType = value != 0;
        return true;
    }
    if (std::strcmp(name, "drop_frames_before_ps_map") == 0) {
        m_dropFramesBeforePsMap = value != 0;
        return false;
    }
    return false;
}

// Keeps the audio settings of a separate media header for FillAudioParameters. A second call
// overwrites the same record; a null or short header leaves the earlier values untouched.
bool CPSStream::SetHIKMediaInfo(const uint8_t* header, int length) noexcept
{
    if (header == nullptr || length < kHikMediaInfoSize) {
        return false;
    }
    if (!m_pHIKMediaInfo) {
        m_pHIKMediaInfo.reset(new (std::nothrow) HIKMediaInfo());
        if (!m_pHIKMediaInfo) {
            m_memoryFailed = true;
            return false;
        }
    }
    ByteReader reader(header, static_cast<size_t>(length));
    // The fields follow one another from byte 10 in little-endian order, so the order of the reads
    // below is the layout: 10, 12, 14, 15, 16 and 20.
    reader.Seek(10);
    m_pHIKMediaInfo->value10 = static_cast<uint16_t>(reader.LE16());
    m_pHIKMediaInfo->value12 = static_cast<uint16_t>(reader.LE16());
    m_pHIKMediaInfo->channels = reader.U8();
    m_pHIKMediaInfo->bitsPerSample = reader.U8();
    m_pHIKMediaInfo->sampleRate = reader.LE32();
    m_pHIKMediaInfo->bitRate = reader.LE32();
    return true;
}

// ---------------------------------------------------------------------------
// Packs

int CPSStream::TrySkipPSHeader(CLogicData* data, int offset) noexcept
{
    // Returns the size of the pack header, 0 when more data is needed, or -1 for an MPEG-1 pack.
    // The MPEG-1 test needs just the byte after the start code, so it comes before the wait for a
    // whole header.
    const int size = data->Size();
    if (size <= offset + 4) {
        return 0;
    }
    const uint8_t mark = data->ByteAt(offset + 4);
    if ((mark & kMpeg1PackMarkMask) == kMpeg1PackMark) {
        return -1;
    }
    if (size <= offset + kPackHeaderSize - 1) {
        return 0;
    }
    // The low three bits of byte 13 count the stuffing bytes: a value of 3 makes the header 17
    // bytes long.
    const int stuffing = data->ByteAt(offset + kPackHeaderSize - 1) & 7;
    if (offset + kPackHeaderSize + stuffing > size) {
        return 0;
    }
    const int end = offset + kPackHeaderSize + stuffing;
    if (end + 4 <= size) {
        const uint32_t next = (static_cast<uint32_t>(data->ByteAt(end)) << 24) |
            (static_cast<uint32_t>(data->ByteAt(end + 1)) << 16) | (static_cast<uint32_t>(data->ByteAt(end + 2)) << 8) |
            data->ByteAt(end + 3);
        // An unexpected code is logged but does not change the result, as the header's own size is
        // already known.
        if (!CPESParser::IsProgramStreamCode(next)) {
            SP_LOG_ERROR("After PS Header is not a Valid ID, MAYBE some wrong in data.");
        }
    }
    return kPackHeaderSize + stuffing;
}

int CPSStream::TrySkipPESOrSystemHeader(CLogicData* data, int offset, bool lenient) noexcept
{
    // Returns how far to step from the start code, or 0 when the packet is not yet whole. A length
    // field of 0x07FA, 2042, puts the end 2048 bytes after offset.
    const int size = data->Size();
    if (offset + 6 > size) {
        return 0;
    }
    const int end = offset + 6 + ((data->ByteAt(offset + 4) << 8) | data->ByteAt(offset + 5));
    if (end > size) {
        return 0;
    }
    // The packet is whole, but the code behind it can't be checked yet. Unless the caller is
    // lenient or the data has ended, waiting is better than trusting a length that may be wrong.
    if (end + 4 > size) {
        return lenient || AtEnd() ? end - offset : 0;
    }
    const uint32_t next = (static_cast<uint32_t>(data->ByteAt(end)) << 24) |
        (static_cast<uint32_t>(data->ByteAt(end + 1)) << 16) | (static_cast<uint32_t>(data->ByteAt(end + 2)) << 8) |
        data->ByteAt(end + 3);
    if (CPESParser::IsProgramStreamCode(next)) {
        return end - offset;
    }
    SP_LOG_ERROR("After PES(or System header) is not a Valid ID, MAYBE some wrong in data.");
    // When no code follows, the length is doubted: a strict caller steps over the start code and
    // length field alone, so that BuildFrame searches the packet's contents for the next code.
    return lenient ? end - offset : 6;
}

bool CPSStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    int pos = 0;
    // All ones can't form part of a 00 00 01 prefix, so no start code is seen before four fresh
    // bytes have been shifted in.
    uint32_t window = 0xFFFFFFFFu;
    // The saved search position counts from the pack's start, so it is used only when the pack
    // again begins at position 0. Otherwise the pack header is examined afresh.
    if (m_packPending && start == 0) {
        // The same pack as on the last block: go on where the search stopped.
        pos = m_packScan;
        window = m_packWindow;
    } else {
        const int header = TrySkipPSHeader(data, start);
        if (header < 0) {
            // An MPEG-1 pack: not this format.  Its bytes are passed over up
            // to the next pack header.
            ++m_mpeg1Packs;
            frame->status = SP_STATUS_UNREADABLE;
            frame->frameLength = 4;
            return true;
        }
        if (header == 0) {
            if (!AtEnd()) {
                return false;
            }
            frame->status = SP_STATUS_UNREADABLE; // a pack header cut off at the end
            frame->frameLength = static_cast<uint32_t>(size - start);
            return true;
        }
        pos = start + header;
    }
    m_packPending = false;
    int end = -1;
    while (pos < size) {
        // Bounds the search, so that damaged data without a further pack header can't make the
        // pack grow without end.
        if (pos - start > kMaxPackBytes) {
            end = pos; // no next pack header in sight: what there is makes the pack
            break;
        }
        window = (window << 8) | data->ByteAt(pos);
        ++pos;
        // Codes below the pack header, such as video start codes and the program end code, neither
        // end the pack nor carry a length to skip.
        if ((window >> 8) != 0x000001u || window < kPackHeaderCode) {
            continue;
        }
        // pos already stands behind the id byte, so the start code began four bytes back.
        const int codeStart = pos - 4;
        if (window == kPackHeaderCode) {
            end = codeStart;
            break;
        }
        // A system header or a stream map is stepped over by its own length even when no known
        // code follows it.
        const bool lenient = window == kSystemHeaderCode || window == kProgramStreamMapCode;
        const int skip = TrySkipPESOrSystemHeader(data, codeStart, lenient);
        if (skip == 0) {
            if (AtEnd()) {
                end = size; // a truncated last packet: the pack ends with the data
                break;
            }
            // Wait for the rest of the packet; look at its start code again then.
            m_packPending = true;
            m_packScan = codeStart - start;
            m_packWindow = 0xFFFFFFFFu;
            return false;
        }
        // Stepping over whole packets keeps payload bytes that look like a pack header from ending
        // the pack early. The window is reset so that bytes on both sides of the gap don't join
        // into a false code.
        pos = codeStart + skip;
        window = 0xFFFFFFFFu;
    }
    if (end < 0) {
        if (!AtEnd()) {
            // The data ended first.  The loop keeps the data from the pack
            // start, which is then position 0: resume there.
            m_packPending = true;
            m_packScan = pos - start;
            m_packWindow = window;
            return false;
        }
        end = size;
    }
    frame->streamType = SP_STREAM_PS;
    frame->frameLength = static_cast<uint32_t>(end - start);
    const uint8_t* bytes = data->PointerAt(start, end - start);
    if (bytes == nullptr) {
        m_memoryFailed = true; // the range is in the data: memory failed
        return false;
    }
    frame->frameData = frame->payload = bytes;
    frame->payloadLength = frame->frameLength;
    // Must be set before DeliverFrame runs: ParsePack adds its offsets to m_packPos to get stream
    // positions that don't depend on how the data was cut into blocks.
    m_packStart = start;
    m_packPos = data->Base() + static_cast<uint64_t>(start);
    return true;
}

void CPSStream::DeliverFrame(FrameRecord* frame)
{
    if (frame->status != SP_STATUS_OK) {
        return; // bytes that make no pack; they are counted by the next record
    }
    OnFrame(frame);
}

void CPSStream::OnParseBegin()
{
    if (m_flushing) {
        return; // records handed out by the last ParseData are still queued
    }
    // Payload copies handed out earlier may be reused from here on, so the receiver must have
    // finished with them.
    m_buffers.Recycle();
}

int CPSStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    // Both failure marks are cleared first, so that the result speaks of this call alone.
    m_memoryFailed = false;
    m_cutter.TakeMemoryFailure();
    const int result = CStreamParseBase::ParseData(data, sink);
    // A record or a payload lost for want of memory is reported.
    if (m_cutter.TakeMemoryFailure() || m_memoryFailed) {
        return SP_ERR_NO_MEMORY;
    }
    // The pack counters are not reset here: a single MPEG-2 pack earlier in the stream is enough
    // to keep MPEG-1 packs from making the format unknown.
    if (result == SP_OK && m_mpeg1Packs > 0 && m_mpeg2Packs == 0) {
        return SP_ERR_UNKNOWN_FORMAT;
    }
    return result;
}

// Ends the stream in a fixed order: parse the remaining data, make the cutter give up its last
// frame, release the whole queue, then hand out the held record. Another order would leave records
// behind or put them out of place.
int CPSStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    // The last record has no successor to measure against, so its length runs to this position.
    const uint64_t streamEnd = data->Base() + static_cast<uint64_t>(data->Size());
    // Records handed out before may still wait in the caller's queue: their
    // copies must not be reused while the end is parsed.
    m_flushing = true;
    // Saved so that a failure noted before the flush still reaches the result, whatever the parse
    // does to the flag.
    const bool failedBefore = m_memoryFailed;
    const int parsed = ParseToEnd(data, sink, nullptr, 0, true);
    m_memoryFailed = m_memoryFailed || failedBefore || parsed == SP_ERR_NO_MEMORY;
    m_sink = sink;
    m_prevPTS = m_curPTS;
    m_cutter.FlushFrame();
    Release(true);
    if (m_haveHeld) {
        // With the held record at 5000 and the stream's end at 6200, the length becomes 1200; a
        // start at or past the end gives 0 instead of wrapping round.
        m_held.record.frameLength = streamEnd > m_held.start ? static_cast<uint32_t>(streamEnd - m_held.start) : 0;
        Hand(m_held);
        m_haveHeld = false;
    }
    m_flushing = false;
    // The saved search position belonged to data that has now been parsed to its end.
    m_packPending = false;
    if (m_cutter.TakeMemoryFailure() || m_memoryFailed) {
        return SP_ERR_NO_MEMORY;
    }
    if (m_mpeg1Packs > 0 && m_mpeg2Packs == 0) {
        return SP_ERR_UNKNOWN_FORMAT;
    }
    return SP_OK;
}

// Serves two sources, told apart by streamType: packs from DeliverFrame and video frames from the
// cutter. Frames arrive while ParsePack is still running, so they are queued at once but released
// after the pack is done.
int CPSStream::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (frame->streamType == SP_STREAM_PS) {
        ++m_mpeg2Packs;
        ParsePack(frame->frameData, frame->frameLength, m_packPos);
        Release(false);
    } else if (frame->streamType == SP_STREAM_PS_CUTTER) {
        DeliverVideoFrame(frame);
    }
    return SP_OK;
}

void CPSStream::ParsePack(const uint8_t* pack, uint32_t length, uint64_t packPos) noexcept
{
    if (pack == nullptr || length < static_cast<uint32_t>(kPackHeaderSize)) {
        return;
    }
    // Starts behind the pack header and its stuffing. The length test above covers the fixed 14
    // bytes, and the loop bound covers the stuffing.
    uint32_t i = kPackHeaderSize + (pack[kPackHeaderSize - 1] & 7);
    // The first record of a pack takes the pack's own position, so that the pack header and any
    // map before the packet count towards that record.
    m_firstPesInPack = true;
    uint32_t window = 0xFFFFFFFFu;
    while (i < length) {
        window = (window << 8) | pack[i];
        if ((window >> 8) != 0x000001u || !CPESParser::IsPESStartCode(window)) {
            ++i;
            continue;
        }
        // i stands on the id byte, the last of the four bytes of the start code.
        const uint32_t start = i - 3;
        const uint32_t rest = length - start;
        const uint8_t* pes = pack + start;
        const uint64_t pos = packPos + start;
        uint32_t step = 4;
        // The map comes first because it sets the types that the tests below look up. Those tests
        // also store the encode type they find, so they must run before the packet is handled.
        if (window == kProgramStreamMapCode) {
            step = ParsePSMapTable(pes, rest);
            // Runs even when the map was rejected, because descriptors read before the error have
            // already changed the state.
            SaveContext();
            // DeliverVideoFrame uses this value for encode types above 36: it is 0 after a map, 2
            // once a packet without the priority bit comes, and 1 after a delivered frame.
            m_videoSubType = 0;
            if (m_videoEntryChanged) {
                // A new codec for the video stream: what the old cutter holds
                // goes out, and a new one starts with the new codec.
                m_videoEntryChanged = false;
                // Flushing before the reset lets the last frame of the old codec leave through
                // DeliverVideoFrame; a reset alone would lose it.
                m_cutter.FlushFrame();
                m_cutter.Reset();
            }
        } else if (IsAudioPES(window)) {
            step = BuildAndCallBackAudioFrame(pes, rest, pos);
        } else if (IsVideoPES(window)) {
            step = HandleVideoPES(pes, rest, window, pos);
        } else if (CPESParser::IsPrivateStream1(window)) {
            step = BuildAndCallBackPrivateFrame(pes, rest, pos);
        } else {
            step = static_cast<uint32_t>(CPESParser::GetPESLength(pes, static_cast<int>(rest)));
        }
        // Four bytes at least, so the loop moves past the start code even when a handler could not
        // read the packet.
        i = start + std::max<uint32_t>(step, 4);
        window = 0xFFFFFFFFu;
    }
}

// ---------------------------------------------------------------------------
// The program stream map and its descriptors

void CPSStream::SaveContext() noexcept
{
    // Keeps the clock and video descriptor under a running number in a ring. A frame that began
    // before this map can then still get the values that held at its start.
    ++m_context;
    MapContext& context = m_contexts[m_context % kKeptContexts];
    context.clock = m_clockTime;
    context.hasHikVideo = m_pHIKVideo != nullptr;
    if (m_pHIKVideo) {
        context.hikVideo = *m_pHIKVideo;
    }
}

// Reads the stream types and descriptors of a map and returns its size, or 4 when its lengths
// don't agree. Changes made before an error is found stay in force.
uint32_t CPSStream::ParsePSMapTable(const uint8_t* map, uint32_t n) noexcept
{
    constexpr uint32_t kFailed = 4;
    if (n < kMapMinimumSize) {
        SP_LOG_ERROR(
            "PS MAP must more than %d bytes, actual:%d.", static_cast<int>(kMapMinimumSize), static_cast<int>(n));
        return kFailed;
    }
    ByteReader reader(map, n);
    const uint32_t mapLength = *reader.BE16At(4);
    const uint32_t size = 6 + mapLength;
    if (n < size) {
        SP_LOG_ERROR("Program_stream_map_length(%d) is LESS than the input buffer len(%d).",
            static_cast<int>(mapLength), static_cast<int>(n));
        return kFailed;
    }
    const uint32_t infoLength = *reader.BE16At(8);
    // Keeps the second length field, at 10 + infoLength, inside the map before it is read.
    if (infoLength + kMapFixedSize > size) {
        SP_LOG_ERROR("Program_stream_info_length(%d) is too large, PS MAP len(%d).", static_cast<int>(infoLength),
            static_cast<int>(size));
        return kFailed;
    }
    // 10 + PIL + 2 <= size - 4 here, so the field lies inside the map.
    const uint32_t esMapLength = *reader.BE16At(10 + infoLength);
    // A writer that counts the CRC in the second length is tolerated. With no program descriptors
    // and 8 bytes of entries the map is 24 bytes long, and both 8 and 12 are accepted.
    if (infoLength + esMapLength + kMapFixedSize == size + 4) {
        SP_LOG_ERROR("Something wrong in PS MAP, MAYBE CRC is contained in elementary_stream_map_length.");
    } else if (infoLength + esMapLength + kMapFixedSize != size) {
        SP_LOG_ERROR("Something wrong in PS MAP, length filed: %d != %d + %d + 16.", static_cast<int>(size),
            static_cast<int>(infoLength), static_cast<int>(esMapLength));
        return kFailed;
    }
    // Key 0 is neither an audio nor a video code, so a KZES tag at program level sets the stream
    // type but stores no parameters.
    ParseDescriptors(map + 10, infoLength, 0);

    // The entries lie between the lengths and the CRC.
    const uint32_t entriesLength = size - infoLength - kMapFixedSize;
    // The length used for the loop comes from the map's size and not from esMapLength, so a length
    // that counts the CRC can't make the CRC look like an entry.
    const uint8_t* entries = map + 12 + infoLength;
    uint32_t i = 0;
    while (i < entriesLength) {
        if (entriesLength - i < 4) {
            SP_LOG_ERROR("Wrong in Elementary Stream Map.");
            return kFailed;
        }
        const uint8_t streamType = entries[i];
        const uint32_t key = 0x00000100u | entries[i + 1];
        const uint32_t infoLen = LoadBE16(entries + i + 2);
        auto found = m_streamMap.find(key);
        if (found != m_streamMap.end() && found->second != streamType) {
            SP_LOG(kLogInfo, "PS MAP: stream type of %08X changed, old value:%d, new value:%d.",
                static_cast<unsigned>(key), static_cast<int>(found->second), static_cast<int>(streamType));
            // Marks a new codec for the followed video stream, or for any video code while none is
            // followed yet. ParsePack then restarts the cutter.
            if (CPESParser::IsVideoStream(key) && (m_videoStreamCode == 0 || key == m_videoStreamCode)) {
                m_videoEntryChanged = true;
            }
        }
        // Inserting may throw, and an exception leaving this noexcept function would end the
        // program.
        try {
            m_streamMap[key] = streamType;
        } catch (...) {
            m_memoryFailed = true;
            return kFailed;
        }
        const uint32_t next = i + 4 + infoLen;
        if (next > entriesLength) {
            SP_LOG_ERROR("Wrong stream info len in PS MAP.");
            return kFailed;
        }
        ParseDescriptors(entries + i + 4, infoLen, key);
        i = next;
    }
    return size;
}

void CPSStream::ParseDescriptors(const uint8_t* p, uint32_t length, uint32_t key) noexcept
{
    if (p == nullptr || length < 3) {
        return;
    }
    uint32_t i = 0;
    // Three bytes must remain, so the tag and its length byte can be read. A shorter rest is
    // ignored.
    while (i + 2 < length) {
        uint32_t step = 0;
        // Tested before the tag and length form, which KZES does not follow: read that way, K
        // would be a tag and Z, 0x5A, a length, and 92 bytes would be skipped.
        if (i + 3 < length && std::memcmp(p + i, "KZES", 4) == 0) {
            if (CPESParser::IsAudioStream(key)) {
                step = ParseKZAudioDescriptor(p + i, length - i);
            } else if (CPESParser::IsVideoStream(key)) {
                step = ParseKZVideoDescriptor(p + i, length - i);
            }
            // A KZES tag where no stream of its kind is: step over the tag.
            if (step == 0) {
                step = 4;
            }
            m_streamType = SP_STREAM_PS_KZES;
        } else {
            const uint8_t tag = p[i];
            if (tag >= kHikStreamTag && tag <= kHikVideoClipTag) {
                step = ParseHIKDescriptor(tag, p + i, length - i);
                m_streamType = SP_STREAM_HIK_PS;
            } else {
                // An unknown descriptor is skipped by its length byte plus two, cut to the bytes
                // that remain.
                step = std::min<uint32_t>(2u + p[i + 1], length - i);
            }
        }
        i += std::max<uint32_t>(step, 1);
    }
}

uint32_t CPSStream::ParseKZVideoDescriptor(const uint8_t* p, uint32_t length) noexcept
{
    // A return of 0 makes ParseDescriptors step over the four tag bytes alone.
    if (p == nullptr || length < static_cast<uint32_t>(kKzesDescriptorSize)) {
        return 0;
    }
    if (!m_pKZVideoInfo) {
        m_pKZVideoInfo.reset(new (std::nothrow) KZVideoInfo());
        if (!m_pKZVideoInfo) {
            m_memoryFailed = true;
            SP_LOG_ERROR("m_pKZVideoInfo is NULL, MAYBE malloc failed!");
            // The descriptor's size is returned even without memory, so the descriptors behind it
            // are still read.
            return kKzesDescriptorSize;
        }
    }
    // Six big-endian values fill bytes 4 to 15. Those at bytes 8 and 10 are stored with
    // kKzesFieldOffset added, which is taken off here.
    for (int k = 0; k < 6; ++k) {
        uint16_t value = static_cast<uint16_t>(LoadBE16(p + 4 + 2 * k));
        if (k == 2 || k == 3) {
            value = static_cast<uint16_t>(value - kKzesFieldOffset);
        }
        m_pKZVideoInfo->fields[k] = value;
    }
    std::memcpy(m_pKZVideoInfo->tail, p + 16, 4);
    return kKzesDescriptorSize;
}

uint32_t CPSStream::ParseKZAudioDescriptor(const uint8_t* p, uint32_t length) noexcept
{
    if (p == nullptr || length < static_cast<uint32_t>(kKzesDescriptorSize)) {
        return 0;
    }
    if (!m_pKZAudioInfo) {
        m_pKZAudioInfo.reset(new (std::nothrow) KZAudioInfo());
        if (!m_pKZAudioInfo) {
            m_memoryFailed = true;
            SP_LOG_ERROR("m_pKZAudioInfo is NULL, MAYBE malloc failed!");
            return kKzesDescriptorSize;
        }
    }
    // The rate, sample size and channel count carry the added offset, while the encode type is
    // stored plainly. FillAudioParameters puts these values before those of the other sources.
    m_pKZAudioInfo->reserved = static_cast<uint16_t>(LoadBE16(p + 4));
    m_pKZAudioInfo->encodeType = static_cast<uint16_t>(LoadBE16(p + 6));
    m_pKZAudioInfo->sampleRate = LoadBE32(p + 8) - kKzesFieldOffset;
    m_pKZAudioInfo->bitsPerSample = static_cast<uint16_t>(LoadBE16(p + 12) - kKzesFieldOffset);
    m_pKZAudioInfo->channels = static_cast<uint16_t>(LoadBE16(p + 14) - kKzesFieldOffset);
    return kKzesDescriptorSize;
}

uint32_t CPSStream::ParseHIKDescriptor(uint8_t tag, const uint8_t* p, uint32_t length) noexcept
{
    // Indexed by tag - 0x40 and counted with the two bytes of tag and length. The parsing below
    // relies on them: the stream descriptor is read up to byte 11, the video one up to 15 and the
    // audio one up to 10.
    static constexpr uint32_t kMinimumSizes[] = { 12, 20, 16, 11, 10 };
    static constexpr const char* kNames[] = { "HIK Stream", "HIK Device", "HIK Video", "HIK Audio", "HIK Video Clip" };
    const int index = tag - kHikStreamTag;
    const uint32_t size = 2u + p[1];
    // A descriptor that claims more than is left ends the walk, because the whole rest is stepped
    // over.
    if (length < size) {
        return length;
    }
    if (size < kMinimumSizes[index]) {
        SP_LOG_ERROR("Descriptor len is too small, MAYBE not %s descriptor.", kNames[index]);
        return size;
    }
    if ((tag == kHikStreamTag || tag == kHikDeviceTag) && (p[2] != 'H' || p[3] != 'K')) {
        SP_LOG_ERROR("Wrong compony mark, need:'HK', actual:'%c%c'.", p[2], p[3]);
        return size;
    }
    switch (tag) {
    case kHikStreamTag: {
        // Bytes 7-11, most significant bit first: month 4, day 5, hour 5,
        // minute 6, second 6, millisecond 11, a 3-bit value.
        const uint64_t bits = (static_cast<uint64_t>(p[7]) << 32) | LoadBE32(p + 8);
        // Byte 6 counts years from 2000. In the packed part, p[7] = 0x37 with the top bit of p[8]
        // set gives month 3 and day 15, as the day spans both bytes.
        m_clockTime[0] = 2000 + p[6];
        m_clockTime[1] = static_cast<int32_t>((bits >> 36) & 0x0F);
        m_clockTime[2] = static_cast<int32_t>((bits >> 31) & 0x1F);
        m_clockTime[3] = static_cast<int32_t>((bits >> 26) & 0x1F);
        m_clockTime[4] = static_cast<int32_t>((bits >> 20) & 0x3F);
        m_clockTime[5] = static_cast<int32_t>((bits >> 14) & 0x3F);
        // The 11 bits may hold up to 2047; a millisecond is at most 999.
        m_clockTime[6] = std::min<int32_t>(static_cast<int32_t>((bits >> 3) & 0x7FF), 999);
        if (!m_pHIKStream) {
            m_pHIKStream.reset(new (std::nothrow) uint8_t(0));
            if (!m_pHIKStream) {
                m_memoryFailed = true;
                SP_LOG_ERROR("m_pHIKStream is NULL, MAYBE malloc failed!");
                return size;
            }
        }
        *m_pHIKStream = static_cast<uint8_t>(bits & 7);
        break;
    }
    case kHikDeviceTag:
        if (!m_pHIKDevice) {
            m_pHIKDevice.reset(new (std::nothrow) HIKDeviceInfo());
            if (!m_pHIKDevice) {
                m_memoryFailed = true;
                SP_LOG_ERROR("m_pHIKDevice is NULL, MAYBE malloc failed!");
                return size;
            }
        }
        std::memcpy(m_pHIKDevice->bytes, p + 4, sizeof(m_pHIKDevice->bytes));
        break;
    case kHikVideoTag:
        if (!m_pHIKVideo) {
            m_pHIKVideo.reset(new (std::nothrow) HIKVideoInfo());
            if (!m_pHIKVideo) {
                m_memoryFailed = true;
                SP_LOG_ERROR("m_pHIKVideo is NULL, MAYBE malloc failed!");
                return size;
            }
        }
        m_pHIKVideo->width = static_cast<int32_t>(LoadBE16(p + 6));
        m_pHIKVideo->height = static_cast<int32_t>(LoadBE16(p + 8));
        m_pHIKVideo->deinterlaceFlag = (p[10] & 0x80) != 0;
        m_pHIKVideo->values[0] = static_cast<uint8_t>((p[10] >> 5) & 3);
        m_pHIKVideo->values[1] = static_cast<uint8_t>((p[10] >> 3) & 1);
        m_pHIKVideo->values[2] = static_cast<uint8_t>(p[10] & 7);
        // 23 bits, the top 16 in bytes 13 and 14. An interval of 3600 is stored as 28 and 16,
        // since 28 * 128 + 16 = 3600, and DeliverVideoFrame turns it into 90000 / 3600 = 25 frames
        // per second.
        m_pHIKVideo->frameInterval = (LoadBE16(p + 13) << 7) | (p[15] >> 1);
        m_pHIKVideo->lastBit = static_cast<uint8_t>(p[15] & 1);
        break;
    case kHikAudioTag:
        if (!m_pHIKAudio) {
            m_pHIKAudio.reset(new (std::nothrow) HIKAudioInfo());
            if (!m_pHIKAudio) {
                m_memoryFailed = true;
                SP_LOG_ERROR("m_pHIKAudio is NULL, MAYBE malloc failed!");
                return size;
            }
        }
        m_pHIKAudio->value = static_cast<uint16_t>(LoadBE16(p + 2));
        m_pHIKAudio->channels = static_cast<uint8_t>(p[4] & 1);
        // Both rates are 22 bits wide, 16 in two whole bytes and 6 at the top of the third: 125
        // followed by 0 gives 125 * 64 = 8000.
        m_pHIKAudio->sampleRate = (LoadBE16(p + 5) << 6) | (p[7] >> 2);
        m_pHIKAudio->bitRate = (LoadBE16(p + 8) << 6) | (p[10] >> 2);
        break;
    default:
        break; // the video clip descriptor: checked, contents not used
    }
    return size;
}

// ---------------------------------------------------------------------------
// PES packets

bool CPSStream::IsAudioPES(uint32_t code) noexcept
{
    // The map's type decides first, so a code outside the audio range can still be audio. A match
    // by code range alone leaves m_audioEncodeType as it was.
    auto found = m_streamMap.find(code);
    if (found != m_streamMap.end()) {
        for (const AudioRow& row : kAudioTypes) {
            if (row.streamType == found->second) {
                m_audioEncodeType = row.encodeType;
                return true;
            }
        }
    }
    return CPESParser::IsAudioStream(code);
}

bool CPSStream::IsVideoPES(uint32_t code) noexcept
{
    // A type without a row, such as 0x1B for H.264, counts as video through its code range, with
    // the encode type set to 0. A code missing from the map keeps the last type.
    auto found = m_streamMap.find(code);
    if (found != m_streamMap.end()) {
        for (const VideoRow& row : kVideoTypes) {
            if (row.streamType == found->second && !(row.unlessAutoDetect && m_autoDetectVideoEncodeType)) {
                m_videoEncodeType = row.encodeType;
                return true;
            }
        }
        if (CPESParser::IsVideoStream(code)) {
            // A video entry that names no encode type: the cutter detects it
            // (an earlier entry's type must not linger).
            m_videoEncodeType = 0;
        }
    }
    return CPESParser::IsVideoStream(code);
}

void CPSStream::FillAudioParameters(FrameRecord* frame, const uint8_t* payload, uint32_t length) noexcept
{
    // The sources are tried in order of rank: the KZES descriptor, the HIK audio descriptor, the
    // media header, then defaults corrected by the payload's own header. The first one present
    // ends the search.
    if (m_pKZAudioInfo) {
        frame->channels = m_pKZAudioInfo->channels;
        frame->bitsPerSample = m_pKZAudioInfo->bitsPerSample;
        frame->sampleRate = static_cast<int32_t>(m_pKZAudioInfo->sampleRate);
        frame->encodeType = m_pKZAudioInfo->encodeType;
        if (frame->encodeType != m_audioEncodeType) {
            SP_LOG_WARN("EncodeType in KZES is not same with PS MAP.");
        }
        return;
    }
    if (m_pHIKAudio) {
        frame->sampleRate = static_cast<int32_t>(m_pHIKAudio->sampleRate);
        frame->audioBitRate = m_pHIKAudio->bitRate;
        if (m_pHIKMediaInfo) {
            if (m_pHIKMediaInfo->bitRate != m_pHIKAudio->bitRate ||
                m_pHIKMediaInfo->sampleRate != m_pHIKAudio->sampleRate) {
                SP_LOG_WARN(
                    "Parameter is different between HIKMediaInfo and AudioDescriptor, AudioDescriptor is prior!");
            }
            frame->channels = m_pHIKMediaInfo->channels;
            frame->bitsPerSample = m_pHIKMediaInfo->bitsPerSample;
        } else {
            frame->channels = m_pHIKAudio->channels != 0 ? m_pHIKAudio->channels : 1;
            // G.711 has a constant rate, so the sample size follows from it: 64000 / 8000 = 8
            // bits. The test for 0 guards the division.
            frame->bitsPerSample = IsG711(m_audioEncodeType)
                ? (m_pHIKAudio->sampleRate != 0 ? static_cast<int32_t>(m_pHIKAudio->bitRate / m_pHIKAudio->sampleRate)
                                                : 0)
                : 16;
        }
        return;
    }
    if (m_pHIKMediaInfo) {
        frame->audioBitRate = m_pHIKMediaInfo->bitRate;
        frame->sampleRate = static_cast<int32_t>(m_pHIKMediaInfo->sampleRate);
        frame->channels = m_pHIKMediaInfo->channels;
        frame->bitsPerSample = m_pHIKMediaInfo->bitsPerSample;
        return;
    }
    frame->channels = 1;
    frame->bitsPerSample = 16;
    // These defaults stand when no frame header is found in the payload, and for codecs that are
    // not searched.
    frame->sampleRate = IsG711(m_audioEncodeType) ? 8000 : 16000;
    // MPEG audio and ADTS say their own rate and channels.
    if (m_audioEncodeType == 0 || m_audioEncodeType == SP_ENC_AUDIO_MPEG || m_audioEncodeType == SP_ENC_AUDIO_AAC) {
        int32_t encodeType = 0;
        int32_t rate = 0;
        int32_t channels = 0;
        if (SniffAudioHeader(payload, length, &encodeType, &rate, &channels)) {
            frame->encodeType = encodeType;
            frame->sampleRate = rate;
            frame->channels = channels;
        }
    }
}

uint32_t CPSStream::BuildAndCallBackAudioFrame(const uint8_t* pes, uint32_t n, uint64_t pos) noexcept
{
    return QueuePacketFrame(SP_FRAME_AUDIO, pes, n, pos);
}

uint32_t CPSStream::BuildAndCallBackPrivateFrame(const uint8_t* pes, uint32_t n, uint64_t pos) noexcept
{
    return QueuePacketFrame(SP_FRAME_DATA, pes, n, pos);
}

// Makes one record from one packet, for audio and private data alike, and returns the bytes
// ParsePack has to step over, whether or not a record was queued.
uint32_t CPSStream::QueuePacketFrame(int32_t kind, const uint8_t* pes, uint32_t n, uint64_t pos) noexcept
{
    const bool audio = kind == SP_FRAME_AUDIO;
    FrameRecord frame {};
    frame.frameKind = kind;
    frame.streamType = m_streamType;
    uint64_t pts = 0;
    // Without a PTS the value stays 0 and so does the time stamp. Dividing the 90 kHz clock by 90
    // gives milliseconds: 90000 becomes 1000.
    CPESParser::GetPTS(pes, n, &pts);
    frame.timeStamp = static_cast<uint32_t>(pts / 90);
    frame.year = m_clockTime[0];
    frame.month = m_clockTime[1];
    frame.day = m_clockTime[2];
    frame.hour = m_clockTime[3];
    frame.minute = m_clockTime[4];
    frame.second = m_clockTime[5];
    frame.millisecond = m_clockTime[6];
    PESPayloadInfo info;
    const uint32_t result = CPESParser::GetPayloadWithParse(pes, n, &info);
    // Taken and cleared before the drop test, so a dropped packet also uses up the pack's
    // position. Its bytes then count towards the record before it.
    const uint64_t start = m_firstPesInPack ? m_packPos : pos;
    m_firstPesInPack = false;
    if (m_dropFramesBeforeI && !m_iFrameSeen) {
        return result;
    }
    if (audio) {
        frame.encodeType = m_audioEncodeType;
    }
    frame.frameSeq = audio ? m_audioFrameSeq++ : m_privateFrameSeq++;
    int buffer = -1;
    // An unreadable packet still becomes a record without a payload, so that its bytes and its
    // sequence number are accounted for.
    if (info.data == nullptr || info.length == 0 || info.truncated != 0) {
        frame.status = SP_STATUS_UNREADABLE; // nothing readable: no payload
    } else {
        if (audio) {
            FillAudioParameters(&frame, info.data, info.length);
        }
        // The payload points into the pack's data, but the record may wait in the queue for later
        // packs, so it needs bytes of its own.
        buffer = CopyToBuffer(info.data, info.length);
        if (buffer < 0) {
            return result;
        }
    }
    Queue(frame, start, buffer);
    return result;
}

uint32_t CPSStream::HandleVideoPES(const uint8_t* pes, uint32_t n, uint32_t code, uint64_t pos) noexcept
{
    PESPayloadInfo info;
    uint32_t result = CPESParser::GetPayloadWithParse(pes, n, &info);
    // The length test comes first because byte 8 is read below. A length field of 0 means the
    // packet doesn't state its size.
    if (info.data == nullptr && n >= kPesFixedHeaderSize && LoadBE16(pes + 4) == 0) {
        // An unbounded video packet: its payload runs to the next start
        // code of the program stream (no video start code can be one).
        const uint32_t headerSize = kPesFixedHeaderSize + pes[8];
        const uint32_t end = CPESParser::FindNextStartCode(pes, n, headerSize);
        if (headerSize < end) {
            info.data = pes + headerSize;
            info.length = end - headerSize;
            info.priority = (pes[6] & 0x08) != 0 ? 1 : 0;
            result = end;
        }
    }
    const uint64_t recordPos = m_firstPesInPack ? m_packPos : pos;
    // A packet without payload returns before m_firstPesInPack is cleared, so the next packet
    // still takes the pack's position.
    if (info.data == nullptr || info.length == 0) {
        return result;
    }
    m_firstPesInPack = false;
    // The first video code met becomes the followed stream. Packets of another code yield a record
    // without payload and don't reach the cutter, which would mix the two streams.
    if (m_videoStreamCode == 0) {
        m_videoStreamCode = code;
    } else if (code != m_videoStreamCode) {
        // A second video stream in one program stream: not followed.
        FrameRecord frame {};
        frame.frameKind = SP_FRAME_VIDEO;
        frame.streamType = m_streamType;
        frame.status = SP_STATUS_UNREADABLE;
        Queue(frame, recordPos, -1);
        return result;
    }
    VideoPacketPlace place;
    // The payload's position in the stream, as opposed to recordPos, which may reach back to the
    // pack header.
    place.payloadPos = pos + static_cast<uint64_t>(info.data - pes);
    place.recordPos = recordPos;
    place.context = m_context;
    m_prevPTS = m_curPTS;
    uint64_t pts = 0;
    if (CPESParser::GetPTS(pes, n, &pts)) {
        place.pts = pts;
        place.hasPts = true;
        m_curPTS = pts;
        // The first PTS has no predecessor to measure a rate against.
        if (m_havePts && m_curPTS > m_prevPTS) {
            const uint64_t rate = 90000 / (m_curPTS - m_prevPTS);
            m_ptsFrameRate = static_cast<int32_t>(std::min<uint64_t>(rate, 0x7FFFFFFF));
        }
        if (m_curPTS == 0) {
            m_curPTS = m_prevPTS;
        }
        m_havePts = true;
    }
    if (info.priority == 0) {
        m_videoSubType = 2;
    }
    // The type is set only while the cutter has none, so a later change must go through the reset
    // in ParsePack.
    if (m_cutter.GetParserEncodeType() == 0) {
        m_cutter.SetEncodeType(m_videoEncodeType);
    }
    // Other encode types are not cut into frames: their packets are stepped over and leave no
    // record.
    if (m_videoEncodeType <= kLastStartCodeEncodeType || m_videoEncodeType == kFragmentEncodeType) {
        m_cutter.InputPES(info, place);
    }
    return result;
}

void CPSStream::DeliverVideoFrame(FrameRecord* frame) noexcept
{
    const bool keyFrame = frame->frameSubType == SP_SUBTYPE_I && frame->status == SP_STATUS_OK;
    if (keyFrame) {
        m_iFrameSeen = true;
    }
    if (m_dropFramesBeforeI && !m_iFrameSeen) {
        return;
    }
    FrameRecord record = *frame;
    // The frame's bytes: the cutter's buffer when it can give it away,
    // else a copy.
    const uint8_t* payload = nullptr;
    int buffer = TakeBuffer();
    size_t offset = 0;
    // On success the bytes begin at offset inside the buffer. On failure the empty buffer is given
    // back before a copy takes another one.
    if (buffer >= 0 && m_cutter.TakeFrame(&m_buffers[buffer], &offset)) {
        payload = m_buffers[buffer].data() + offset;
    } else {
        if (buffer >= 0) {
            m_buffers.Free(buffer);
        }
        buffer = CopyToBuffer(frame->payload, frame->payloadLength);
        if (buffer < 0) {
            return;
        }
        payload = m_buffers[buffer].data();
    }
    // The map's word as of the frame's start (the newest one kept if the
    // frame is older than all of them).
    const uint32_t context = m_context - m_cutter.FrameContext() < kKeptContexts ? m_cutter.FrameContext() : m_context;
    // The newest context is built from the live members. Before the first map nothing has been
    // saved in the ring, yet a frame can already arrive.
    MapContext current;
    current.clock = m_clockTime;
    current.hasHikVideo = m_pHIKVideo != nullptr;
    if (m_pHIKVideo) {
        current.hikVideo = *m_pHIKVideo;
    }
    const MapContext& map = context == m_context ? current : m_contexts[context % kKeptContexts];
    record.streamType = m_streamType;
    record.year = map.clock[0];
    record.month = map.clock[1];
    record.day = map.clock[2];
    record.hour = map.clock[3];
    record.minute = map.clock[4];
    record.second = map.clock[5];
    record.millisecond = map.clock[6];
    // The PTS of the packet the frame began in; a frame that began where an
    // earlier one took the PTS goes on from that one by a frame interval.
    uint64_t pts = m_cutter.FramePts();
    // With the last PTS at 180000 and 25 frames per second, the frame gets 183600, which is 2040
    // ms. With no rate known it repeats the last PTS, and with no earlier frame it gets 0.
    if (!m_cutter.FrameHasPts()) {
        const int32_t rate = record.frameRate > 0 ? record.frameRate : m_lastIFrame.frameRate;
        pts = m_haveVideoStamp ? m_lastVideoPts + (rate > 0 ? static_cast<uint64_t>(90000 / rate) : 0) : 0;
    }
    m_lastVideoPts = pts;
    m_haveVideoStamp = true;
    record.timeStamp = static_cast<uint32_t>(pts / 90);
    record.frameSeq = m_videoFrameSeq++;
    if (record.frameSubType != SP_SUBTYPE_I && m_lastIFrame.frameKind == SP_FRAME_VIDEO) {
        record.encodeType = m_lastIFrame.encodeType;
        record.deinterlace = m_lastIFrame.deinterlace;
        record.width = m_lastIFrame.width;
        record.height = m_lastIFrame.height;
        record.videoAttr = m_lastIFrame.videoAttr;
        record.frameRate = m_lastIFrame.frameRate;
    }
    if (record.encodeType > kLastStartCodeEncodeType) {
        record.frameSubType = m_videoSubType;
    }
    if (map.hasHikVideo) {
        record.deinterlace = map.hikVideo.deinterlaceFlag ? 0 : 2;
        record.width = map.hikVideo.width;
        record.height = map.hikVideo.height;
        if (map.hikVideo.frameInterval != 0) {
            record.frameRate = static_cast<int32_t>(90000 / map.hikVideo.frameInterval);
        }
    }
    if (record.frameRate <= 0) {
        record.frameRate = m_ptsFrameRate;
    }
    if (record.frameSubType == SP_SUBTYPE_I && record.status == SP_STATUS_OK) {
        // Stored after the corrections, so later frames inherit final values. The payload pointer
        // is cleared because the buffer goes on with the queued record.
        m_lastIFrame = record;
        m_lastIFrame.payload = nullptr;
    }
    Queue(record, m_cutter.FrameStart(), buffer, payload, frame->payloadLength);
    m_videoSubType = 1;
}

// ---------------------------------------------------------------------------
// Output in file order

int CPSStream::TakeBuffer() noexcept
{
    const int index = m_buffers.Take();
    m_memoryFailed = m_memoryFailed || index < 0;
    return index;
}

int CPSStream::CopyToBuffer(const uint8_t* data, uint32_t length) noexcept
{
    const int index = m_buffers.Copy(data, length);
    m_memoryFailed = m_memoryFailed || index < 0;
    return index;
}

// Takes over the buffer index: it belongs to the queued record, or is freed here when the
// insertion fails. An index of -1 makes a record without payload, and a null payload stands for
// the whole buffer.
void CPSStream::Queue(
    const FrameRecord& record, uint64_t start, int buffer, const uint8_t* payload, uint32_t length) noexcept
{
    Pending pending { record, start, buffer };
    pending.record.frameData = nullptr;
    if (buffer >= 0 && payload == nullptr) {
        payload = m_buffers[buffer].data();
        length = static_cast<uint32_t>(m_buffers[buffer].size());
    }
    pending.record.payload = buffer >= 0 ? payload : nullptr;
    pending.record.payloadLength = buffer >= 0 ? length : 0;
    try {
        // Sorted by start; records mostly come in order, so look from the back.
        auto at = m_queue.end();
        // Comparing with > keeps records of equal start in the order they came. With 100 and 300
        // queued, a record at 200 goes between them.
        while (at != m_queue.begin() && (at - 1)->start > start) {
            --at;
        }
        m_queue.insert(at, pending);
    } catch (...) {
        m_memoryFailed = true;
        if (buffer >= 0) {
            m_buffers.Free(buffer);
        }
    }
}

void CPSStream::Release(bool all) noexcept
{
    // A frame the cutter still collects began before anything queued after
    // it: the records behind its start wait for it.
    const bool waiting = !all && !m_cutter.Empty();
    const uint64_t horizon = waiting ? m_cutter.PendingStart() : UINT64_MAX;
    size_t released = 0;
    // The queue is sorted, so the first record at or past the horizon ends the loop. With a
    // pending frame at 5000, a record at 4200 leaves and one at 5600 waits.
    while (released < m_queue.size() && (!waiting || m_queue[released].start < horizon)) {
        Push(m_queue[released]);
        ++released;
    }
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(released));
}

// Runs one record behind: a record's length is the distance to the next one's start, so it can't
// be handed out until that one comes. Held at 1000 and followed by 1400, it gets 400 bytes,
// including those of packets that left no record.
void CPSStream::Push(Pending pending) noexcept
{
    if (m_firstRecord) {
        // The first record stands for everything before it as well.
        pending.start = 0;
        m_firstRecord = false;
    }
    if (m_haveHeld) {
        m_held.record.frameLength =
            pending.start > m_held.start ? static_cast<uint32_t>(pending.start - m_held.start) : 0;
        Hand(m_held);
    }
    m_held = pending;
    m_haveHeld = true;
}

// The sink is called before the buffer is passed on, so the payload is still in place during the
// call. OnParseBegin later recycles the buffers.
void CPSStream::Hand(Pending& pending) noexcept
{
    if (m_sink != nullptr) {
        m_sink->OnFrame(&pending.record);
    }
    if (pending.buffer >= 0 && !m_buffers.Hand(pending.buffer)) {
        m_memoryFailed = true;
    }
}

} // namespace Korzan::StreamParser
