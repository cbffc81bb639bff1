/*
 * Splits a buffered byte stream into headers, groups and blocks and hands audio and video blocks
 * to a callback as records. ParseData scans for the headers; a group goes through TryGroup first
 * as a check that changes no members and then, if it holds, a second time to deliver. The last
 * file header, media header and group supply the codec, size, rate and time that BuildFrame
 * writes, so headers must be taken in stream order. Bytes without a record of their own gather in
 * m_pendingBytes and count towards the next record.
 */
#include "HikPrivateStream.h"

#include "StreamAnalzyer/PackedTime.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kGroupMark = 1;
constexpr uint32_t kVideoGroup = 0x1000;
constexpr uint32_t kAudioGroup = 0x1001;
// Block counts are stored with this added: 0x1002 in a group header announces two blocks.
constexpr uint32_t kCountBase = 0x1000;
constexpr uint32_t kMaxVideoGroupBlocks = 3;
constexpr uint32_t kMaxAudioGroupBlocks = 6;
constexpr uint32_t kPalStandard = 0x1001;
constexpr uint32_t kNtscStandard = 0x1002;
// With this value at offset 8 of the file header, the resolution comes from the file header's
// offset 28 instead of the group's offset 20.
constexpr uint32_t kFileResolutionVersion = 0x20020302;
constexpr uint32_t kFirstResolutionCode = 0x1001;
constexpr uint32_t kLastResolutionCode = 0x1008;

constexpr uint16_t kAudioBlock1 = 0x1001;
constexpr uint16_t kAudioBlock2 = 0x1002;
constexpr uint16_t kIBlock = 0x1003;
constexpr uint16_t kPBlock = 0x1004;
constexpr uint16_t kBBlock = 0x1005;
constexpr uint32_t kMaxAudioLength = 1024;
constexpr uint32_t kMaxDataLength = 5120;
// Tested in byte 8 of the block header: set gives deinterlace 0, clear gives 2.
constexpr uint8_t kProgressiveBit = 0x20;

// A run of damaged bytes longer than this comes out as a record of its own
// before it ends, so that it is not kept for ever.
constexpr int kMaxDamagedRun = 65536;

struct Resolution {
    int32_t width;
    int32_t pal; // height under standard 0x1001, 0 where not valid
    int32_t ntsc; // height under 0x1002
};
// Indexed by resolution code minus 0x1001, so the rows must stay in code order and number as many
// as the codes from 0x1001 to 0x1008. Code 0x1003 is row 2: 704 wide, 576 or 480 high.
constexpr Resolution kResolutions[] = { { 352, 288, 240 }, { 176, 144, 128 }, { 704, 576, 480 }, { 704, 288, 240 },
    { 96, 80, 64 }, { 320, 0, 240 }, { 160, 0, 128 }, { 528, 384, 320 } };

bool IsAudioBlock(uint32_t type) noexcept
{
    return type == kAudioBlock1 || type == kAudioBlock2;
}

bool IsVideoBlock(uint32_t type) noexcept
{
    return type == kIBlock || type == kPBlock || type == kBBlock;
}

bool IsDataBlock(uint32_t type) noexcept
{
    return type == 0x2001 || type == 0x2002 || (type >= 0x3001 && type <= 0x3003);
}

// The file header's magic in either byte order; the media header's.
bool IsFileMagic(const uint8_t* p) noexcept
{
    return std::memcmp(p, "4HKH", 4) == 0 || std::memcmp(p, "HKH4", 4) == 0 || std::memcmp(p, "4MSH", 4) == 0 ||
        std::memcmp(p, "HSM4", 4) == 0;
}

bool IsMediaMagic(const uint8_t* p) noexcept
{
    return std::memcmp(p, "IMKH", 4) == 0;
}

} // namespace

// An unknown code gives 0 and is not an error: the audio blocks are still delivered, with that
// encode type.
int32_t HikAudioEncodeType(uint32_t code) noexcept
{
    switch (code) {
    case 0x1000:
    case 0x1001:
        return 13;
    case 0x1002:
    case 0x7290:
        return 8;
    case 0x1011:
    case 0x1012:
    case 0x1013:
        return 34;
    case 0x2000:
        return SP_ENC_AUDIO_MP3;
    case 0x3000:
        return 15;
    case 0x7110:
        return SP_ENC_AUDIO_G711U;
    case 0x7111:
        return SP_ENC_AUDIO_G711A;
    case 0x7231:
        return 25;
    default:
        return 0;
    }
}

int32_t HikVideoEncodeType(uint32_t code) noexcept
{
    switch (code) {
    case 2:
        return SP_ENC_MPEG2;
    case 3:
        return SP_ENC_MPEG4;
    case 4:
        return SP_ENC_MJPEG;
    default:
        return 129;
    }
}

// The outputs are written only just before the final return, so a refused group leaves the
// caller's width and height as they were. Either pointer may be null.
bool HikIsGroupHeader(const uint8_t* group, const uint8_t* fileHeader, int32_t* width, int32_t* height) noexcept
{
    if (group == nullptr) {
        return false;
    }
    const uint32_t type = LoadLE32(group + 12);
    const uint32_t count = LoadLE32(group + 16);
    const uint32_t code = LoadLE32(group + 24);
    if (LoadLE32(group) != kGroupMark || (type != kVideoGroup && type != kAudioGroup) || count < kCountBase) {
        return false;
    }
    // The test above made sure that count is at least the base, so the unsigned subtraction cannot
    // wrap. A count of 0x1000, a group without blocks, passes.
    if (count - kCountBase > (type == kVideoGroup ? kMaxVideoGroupBlocks : kMaxAudioGroupBlocks)) {
        return false;
    }
    // Leaves two ranges: 0x1001 to 0x1007 and 0x2001 to 0x3001.
    if (code < 0x1001 || (code >= 0x1008 && code <= 0x2000) || code > 0x3001) {
        return false;
    }
    if (type == kAudioGroup) {
        return true;
    }
    uint32_t resolution = LoadLE32(group + 20);
    if (fileHeader != nullptr && LoadLE32(fileHeader + 8) == kFileResolutionVersion) {
        resolution = LoadLE32(fileHeader + 28);
    }
    int32_t w = 0;
    int32_t h = 0;
    if (resolution >= kFirstResolutionCode && resolution <= kLastResolutionCode) {
        if (fileHeader != nullptr) {
            const Resolution& row = kResolutions[resolution - kFirstResolutionCode];
            const uint32_t standard = LoadLE16(fileHeader + 18);
            // CHikPrivateStream passes its own m_fileHeader, which is all zeros until a file
            // header has been parsed. The standard is then neither of the two, so h stays 0 and a
            // video group with a resolution code is refused; one with a packed size still passes.
            h = standard == kPalStandard ? row.pal : (standard == kNtscStandard ? row.ntsc : 0);
            if (h == 0) {
                return false;
            }
            w = row.width;
        }
    } else {
        // Packed size, width in the low half and height in the high half: 0x01200160 is 352 x 288.
        w = static_cast<int32_t>(resolution & 0xFFFF);
        h = static_cast<int32_t>(resolution >> 16);
    }
    if (width != nullptr) {
        *width = w;
    }
    if (height != nullptr) {
        *height = h;
    }
    return true;
}

// Both outputs are cleared first because an audio group or a refused one does not write them; the
// caller then reads 0 x 0.
bool HikDetectGroupHeader(const uint8_t* group, int32_t* width, int32_t* height) noexcept
{
    *width = 0;
    *height = 0;
    return HikIsGroupHeader(group, nullptr, width, height);
}

bool HikIsBlockHeader(const uint8_t* block, int32_t width, int32_t height) noexcept
{
    if (block == nullptr) {
        return false;
    }
    const uint32_t type = LoadLE16(block);
    const uint32_t length = LoadLE32(block + 16);
    if (IsAudioBlock(type)) {
        return length <= kMaxAudioLength;
    }
    if (IsVideoBlock(type)) {
        // In 64 bits: a packed size of 65535 x 65535 must not wrap.
        const uint64_t limit =
            width > 0 && height > 0 ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2 : 0;
        // The limit is one and a half bytes per pixel: 352 x 288 allows 152064 bytes. An unknown
        // size makes the limit 0, so only an empty video block passes. The second bound keeps the
        // length small enough for the later casts to int.
        return length <= std::min<uint64_t>(limit, kHikMaxBlockLength);
    }
    // Any type that is not audio, video or one of the data types is refused here, which makes
    // TryGroup reject the whole group.
    return IsDataBlock(type) && length <= kMaxDataLength;
}

// ---------------------------------------------------------------------------

void CHikPrivateStream::ParseFileHeader(const uint8_t* header) noexcept
{
    // A media header replaces the codec and audio values but leaves m_fileHeader alone, so the
    // resolution and standard used for later groups still come from the last file header.
    if (IsMediaMagic(header)) {
        std::memcpy(m_mediaHeader.data(), header, kHikPrivateMediaHeaderSize);
        m_videoEncodeType = HikVideoEncodeType(LoadLE16(header + 10));
        m_audioEncodeType = HikAudioEncodeType(LoadLE16(header + 12));
        m_channels = header[14];
        m_bitsPerSample = header[15];
        m_sampleRate = static_cast<int32_t>(LoadLE32(header + 16));
        m_audioBitRate = LoadLE32(header + 20);
        return;
    }
    std::memcpy(m_fileHeader.data(), header, kHikPrivateFileHeaderSize);
    m_headerSeen = true;
    const uint32_t audioCode = LoadLE16(header + 32);
    m_audioEncodeType = HikAudioEncodeType(audioCode);
    if (audioCode >= 0x1011 && audioCode <= 0x1013) {
        // Codes 0x1011, 0x1012 and 0x1013 give 16000, 24000 and 32000. For other codes the earlier
        // bit rate stays.
        m_audioBitRate = 16000 + (audioCode - 0x1011) * 8000;
    }
    // The channel count is stored with 0x1000 added, so 0x1001 is one channel; a smaller value
    // would go negative and is raised to 0.
    m_channels = std::max<int32_t>(static_cast<int32_t>(LoadLE16(header + 20)) - 0x1000, 0);
    m_bitsPerSample = static_cast<int32_t>(LoadLE16(header + 22));
    m_sampleRate = static_cast<int32_t>(LoadLE32(header + 24));
}

// Reads the block header first to learn the length, then asks for header and data together. The
// sequence counters advance only after both succeeded, so a refused block leaves no gap in the
// numbers. The pointers set here lead into the buffer; Deliver replaces them.
bool CHikPrivateStream::BuildFrame(CLogicData* data, int offset, FrameRecord* frame)
{
    const uint8_t* header = data->PointerAt(offset, kHikPrivateBlockHeaderSize);
    if (header == nullptr) {
        return false;
    }
    const uint32_t type = LoadLE16(header);
    const uint32_t length = LoadLE32(header + 16);
    if (!IsAudioBlock(type) && !IsVideoBlock(type)) {
        return false;
    }
    const uint8_t* block = data->PointerAt(offset, kHikPrivateBlockHeaderSize + static_cast<int>(length));
    if (block == nullptr) {
        return false;
    }
    frame->streamType = SP_STREAM_HIK_PRIVATE;
    frame->width = m_width;
    frame->height = m_height;
    // Stored with 0x1000 added: 0x1019 means 25.
    frame->frameRate = static_cast<int32_t>(LoadLE32(m_group.data() + 28)) - 0x1000;
    const PackedDateTime time = UnpackDateTime(LoadLE32(m_group.data() + 44));
    frame->year = time.year;
    frame->month = time.month;
    frame->day = time.day;
    frame->hour = time.hour;
    frame->minute = time.minute;
    frame->second = time.second;
    frame->deinterlace = (block[8] & kProgressiveBit) != 0 ? 0 : 2;
    // Only this block's bytes; TryGroup adds the pending header and data bytes before delivery.
    frame->frameLength = kHikPrivateBlockHeaderSize + length;
    frame->payloadLength = length;
    frame->frameData = block;
    frame->payload = block + kHikPrivateBlockHeaderSize;
    if (IsAudioBlock(type)) {
        frame->frameKind = SP_FRAME_AUDIO;
        frame->encodeType = m_audioEncodeType;
        frame->frameSeq = ++m_audioCount;
        frame->sampleRate = m_sampleRate;
        frame->bitsPerSample = m_bitsPerSample;
        frame->channels = m_channels;
        frame->audioBitRate = m_audioBitRate;
        return true;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->frameSubType = type == kIBlock ? SP_SUBTYPE_I : (type == kPBlock ? SP_SUBTYPE_P : SP_SUBTYPE_B);
    frame->encodeType = m_videoEncodeType;
    frame->frameSeq = ++m_videoCount;
    static constexpr uint8_t kLongStartCode[4] = { 0, 0, 0, 1 };
    // Without a leading 00 00 00 01 the payload is widened to include the 20-byte block header.
    // The length is tested first so that memcmp stays inside the block.
    if (length < 4 || std::memcmp(frame->payload, kLongStartCode, 4) != 0) {
        frame->payload = block;
        frame->payloadLength = kHikPrivateBlockHeaderSize + length;
    }
    return true;
}

// Wait is returned only while more data may come; at the end of the data the same shortage gives
// Done with the whole blocks, or Invalid when there are none. Without deliver no member changes,
// so ParseData can drop the result or ask again later.
CHikPrivateStream::GroupResult CHikPrivateStream::TryGroup(CLogicData* data, int start, int* end, bool deliver) noexcept
{
    const int size = data->Size();
    const uint8_t* group = data->PointerAt(start, kHikPrivateGroupSize);
    int32_t width = m_width;
    int32_t height = m_height;
    if (group == nullptr || !HikIsGroupHeader(group, m_fileHeader.data(), &width, &height)) {
        return GroupResult::Invalid;
    }
    uint32_t blocks = LoadLE32(group + 16) - kCountBase;
    // Each block begins where the one before ends.
    int64_t at = static_cast<int64_t>(start) + kHikPrivateGroupSize;
    int lastBlockData = static_cast<int>(at);
    bool cutShort = false;
    for (uint32_t k = 0; k < blocks; ++k) {
        if (at + kHikPrivateBlockHeaderSize > size) {
            cutShort = true;
            blocks = k;
            break;
        }
        const uint8_t* block = data->PointerAt(static_cast<int>(at), kHikPrivateBlockHeaderSize);
        if (block == nullptr || !HikIsBlockHeader(block, width, height)) {
            return GroupResult::Invalid;
        }
        // Added in 64 bits, so that the sum is compared with size before it is narrowed to int.
        const int64_t next = at + kHikPrivateBlockHeaderSize + static_cast<int64_t>(LoadLE32(block + 16));
        if (next > size) {
            cutShort = true;
            blocks = k;
            break;
        }
        lastBlockData = static_cast<int>(at) + kHikPrivateBlockHeaderSize;
        at = next;
    }
    if (cutShort) {
        // At the end of the data the blocks that are whole still count; the
        // rest is passed over as damaged.
        if (!AtEnd()) {
            return GroupResult::Wait;
        }
        if (blocks == 0) {
            return GroupResult::Invalid;
        }
    } else if (at + 4 > size) {
        // A group is followed by a group or a header, or by the end of the data.
        if (!AtEnd()) {
            return GroupResult::Wait;
        }
    } else {
        // Unknown bytes after the group do not refuse it by themselves; they only start the search
        // of the last block. With no blocks the range is empty and nothing is found.
        const uint8_t* next = data->PointerAt(static_cast<int>(at), 4);
        if (next == nullptr) {
            return GroupResult::Invalid;
        }
        // What follows is neither a group nor a header: if the next group
        // began inside the last block, that block was cut short.
        if (LoadLE32(next) != kGroupMark && !IsFileMagic(next) && !IsMediaMagic(next) &&
            GroupInside(data, lastBlockData, static_cast<int>(at))) {
            return GroupResult::Invalid;
        }
    }
    *end = static_cast<int>(at);
    if (!deliver) {
        return GroupResult::Done;
    }

    std::memcpy(m_group.data(), group, kHikPrivateGroupSize);
    // The size is stored only now, after the checks, and before BuildFrame copies it into the
    // records. An audio group keeps the size of the video group before it.
    m_width = width;
    m_height = height;
    m_pendingBytes += kHikPrivateGroupSize;
    int pos = start + kHikPrivateGroupSize;
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint32_t length = LoadLE32(data->PointerAt(pos, kHikPrivateBlockHeaderSize) + 16);
        FrameRecord frame {};
        if (BuildFrame(data, pos, &frame)) {
            // The first record of a group carries the 48 group bytes and whatever was pending: a
            // 100-byte frame right behind a group header counts 48 + 20 + 100 = 168. The next
            // block starts again from 0.
            frame.frameLength = static_cast<uint32_t>(m_pendingBytes + frame.frameLength);
            m_pendingBytes = 0;
            data->SetPositions(static_cast<int>(frame.payload - frame.frameData) + pos, pos);
            Deliver(&frame);
        } else {
            m_pendingBytes += kHikPrivateBlockHeaderSize + length; // a data block: no record
        }
        pos += kHikPrivateBlockHeaderSize + static_cast<int>(length);
    }
    return GroupResult::Done;
}

// Tries every byte position, testing the four mark bytes before the costlier header checks. A
// candidate counts only if its 48 + 20 header bytes end at or before to. Its size goes into
// locals, so a false match cannot change the stream's state.
bool CHikPrivateStream::GroupInside(CLogicData* data, int from, int to) noexcept
{
    for (int pos = from; pos + kHikPrivateGroupSize + kHikPrivateBlockHeaderSize <= to; ++pos) {
        if (data->ByteAt(pos) != kGroupMark || data->ByteAt(pos + 1) != 0 || data->ByteAt(pos + 2) != 0 ||
            data->ByteAt(pos + 3) != 0) {
            continue;
        }
        const uint8_t* group = data->PointerAt(pos, kHikPrivateGroupSize + kHikPrivateBlockHeaderSize);
        int32_t width = m_width;
        int32_t height = m_height;
        if (group != nullptr && HikIsGroupHeader(group, m_fileHeader.data(), &width, &height) &&
            HikIsBlockHeader(group + kHikPrivateGroupSize, width, height)) {
            return true;
        }
    }
    return false;
}

// When no memory can be had the record is dropped, but its sequence number and pending bytes are
// already spent; m_memoryFailed makes ParseData report it while the scan goes on.
void CHikPrivateStream::Deliver(FrameRecord* frame) noexcept
{
    uint8_t* copy = m_frameCopies.Acquire(frame->payloadLength);
    if (copy == nullptr) {
        m_memoryFailed = true;
        return;
    }
    std::memcpy(copy, frame->payload, frame->payloadLength);
    frame->payload = copy;
    frame->frameData = nullptr;
    DeliverFrame(frame);
}

// Takes the pending bytes along, so callers must run it before they add the header that ended the
// damaged run; otherwise that header would be counted here and not in the frame it precedes.
void CHikPrivateStream::EmitDamaged(uint32_t length) noexcept
{
    FrameRecord frame {};
    frame.streamType = SP_STREAM_HIK_PRIVATE;
    frame.status = SP_STATUS_UNREADABLE;
    frame.frameLength = static_cast<uint32_t>(m_pendingBytes + length);
    m_pendingBytes = 0;
    DeliverFrame(&frame);
}

int CHikPrivateStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    // A new call gives up the copies behind the payloads delivered by the last one. While Flush is
    // running they are kept.
    if (!m_flushing) {
        m_frameCopies.Reset();
    }
    m_memoryFailed = false;
    const int size = data->Size();
    int pos = std::min(m_resumeAt, size);
    // Kept data that begins with damaged bytes continues the same run from offset 0.
    int damagedFrom = m_keptDamaged ? 0 : -1;
    m_resumeAt = 0;
    m_keptDamaged = false;
    int waitAt = -1;
    while (pos < size) {
        // Splits a long run: its first 65536 bytes go out and a new run starts at pos, so the kept
        // data does not grow with the length of the damage.
        if (damagedFrom >= 0 && pos - damagedFrom >= kMaxDamagedRun) {
            EmitDamaged(static_cast<uint32_t>(pos - damagedFrom));
            damagedFrom = pos;
        }
        if (pos + 4 > size) {
            if (!AtEnd()) {
                waitAt = pos;
                break;
            }
        } else {
            uint8_t magic[4] = { data->ByteAt(pos), data->ByteAt(pos + 1), data->ByteAt(pos + 2),
                data->ByteAt(pos + 3) };
            if (IsFileMagic(magic) || IsMediaMagic(magic)) {
                // File and media headers are both 40 bytes, so one size serves for either magic.
                // At the end of the data an incomplete header falls through and is counted as
                // damaged.
                if (pos + kHikPrivateFileHeaderSize <= size) {
                    const uint8_t* header = data->PointerAt(pos, kHikPrivateFileHeaderSize);
                    if (header != nullptr) {
                        if (damagedFrom >= 0) {
                            EmitDamaged(static_cast<uint32_t>(pos - damagedFrom));
                            damagedFrom = -1;
                        }
                        ParseFileHeader(header);
                        m_pendingBytes += kHikPrivateFileHeaderSize;
                        pos += kHikPrivateFileHeaderSize;
                        continue;
                    }
                } else if (!AtEnd()) {
                    waitAt = pos;
                    break;
                }
            } else if (LoadLE32(magic) == kGroupMark) {
                GroupResult result = GroupResult::Invalid;
                int end = 0;
                if (pos + kHikPrivateGroupSize <= size) {
                    // Check only: the damaged bytes in front must be delivered before any frame of
                    // this group, and whether the group holds must be known first.
                    result = TryGroup(data, pos, &end, false);
                } else if (!AtEnd()) {
                    result = GroupResult::Wait;
                }
                if (result == GroupResult::Wait && !AtEnd()) {
                    waitAt = pos;
                    break;
                }
                if (result == GroupResult::Done) {
                    // Damaged bytes before the group come out first.
                    if (damagedFrom >= 0) {
                        EmitDamaged(static_cast<uint32_t>(pos - damagedFrom));
                        damagedFrom = -1;
                    }
                    TryGroup(data, pos, &end, true);
                    pos = end;
                    continue;
                }
            }
        }
        // Nothing valid starts here: open a damaged run if none is open and try the next byte.
        if (damagedFrom < 0) {
            damagedFrom = pos;
        }
        ++pos;
    }
    if (waitAt < 0) {
        if (damagedFrom >= 0) {
            EmitDamaged(static_cast<uint32_t>(size - damagedFrom));
        }
        const int result = data->ConsumeAll();
        return m_memoryFailed ? SP_ERR_NO_MEMORY : result;
    }
    // An open damaged run stays in the buffer with the unfinished part, so it can still come out
    // as one record. With damage from 100 and a wait at 130, bytes from 100 on are kept,
    // m_resumeAt becomes 30, and the next call scans from 30 with the run starting at 0.
    int keepFrom = waitAt;
    if (damagedFrom >= 0) {
        keepFrom = damagedFrom;
        m_keptDamaged = true;
    }
    m_resumeAt = waitAt - keepFrom;
    const int result = keepFrom < size ? data->Consume(keepFrom) : data->ConsumeAll();
    // A failed copy outranks the result of consuming, which has been done either way.
    return m_memoryFailed ? SP_ERR_NO_MEMORY : result;
}

// Results other than a memory failure are turned into SP_OK. The resume state is cleared
// afterwards, since it refers to offsets in data that has been finished with.
int CHikPrivateStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_flushing = true;
    const int result = ParseToEnd(data, sink, nullptr, 0, true);
    m_flushing = false;
    m_resumeAt = 0;
    m_keptDamaged = false;
    return result == SP_ERR_NO_MEMORY ? result : SP_OK;
}

// Reads from frame->frameData; block is only tested for null. A group header in front updates
// m_group and the size even if the block behind it is then refused, and without one the values of
// the last group are used.
int CHikPrivateStream::ParseFrameRecord(const uint8_t* block, FrameRecord* frame) noexcept
{
    if (block == nullptr || frame == nullptr || frame->frameData == nullptr || frame->frameLength < 48) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* p = frame->frameData;
    uint32_t rest = frame->frameLength;
    int32_t width = m_width;
    int32_t height = m_height;
    if (HikIsGroupHeader(p, m_fileHeader.data(), &width, &height)) {
        std::memcpy(m_group.data(), p, kHikPrivateGroupSize);
        m_width = width;
        m_height = height;
        p += kHikPrivateGroupSize;
        rest -= kHikPrivateGroupSize;
    }
    // The 48-byte minimum covers only the group header: a 60-byte record with one leaves 12 bytes,
    // too few for a block header.
    if (rest < static_cast<uint32_t>(kHikPrivateBlockHeaderSize)) {
        return SP_ERR_ARGUMENT;
    }
    const uint32_t type = LoadLE16(p);
    if (!IsVideoBlock(type) || !HikIsBlockHeader(p, m_width, m_height)) {
        return SP_ERR_ARGUMENT;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->frameSubType = type == kIBlock ? SP_SUBTYPE_I : (type == kPBlock ? SP_SUBTYPE_P : SP_SUBTYPE_B);
    // Unlike BuildFrame, the payload here starts at the block header in every case and runs to the
    // end of the record. It is not copied, so it lives only as long as the caller's frameData.
    frame->payload = p;
    frame->payloadLength = rest;
    frame->width = m_width;
    frame->height = m_height;
    frame->frameRate = static_cast<int32_t>(LoadLE32(m_group.data() + 28)) - 0x1000;
    frame->deinterlace = (p[8] & kProgressiveBit) != 0 ? 0 : 2;
    frame->encodeType = 129;
    // Shares the counter with BuildFrame, so both ways of producing video frames number them in
    // one sequence.
    frame->frameSeq = ++m_videoCount;
    return SP_OK;
}

} // namespace Korzan::StreamParser
