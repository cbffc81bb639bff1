/*
 * Turns input marked by start codes into frame records. IsFrameStart stores the code it accepts,
 * BuildFrame chooses a builder from that code, and DeliverFrame numbers the finished record before
 * passing it to the base class. Video and audio builders read a length and pass it to
 * TakeDeclaredFrame, while data frames are measured by searching for the next code. A builder
 * returns false to wait for more input, and true for a frame or a damaged stretch. Inter and audio
 * frames take their time from the key frame, so frames must be handled in stream order.
 */
#include "NewStream.h"

#include "LogicData.h"
#include "OldAudioFrame.h"
#include "PackedTime.h"
#include "common/ByteOrder.h"

#include <algorithm>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kCodeFA = 0x000001FA;
constexpr uint32_t kCodeFB = 0x000001FB;
constexpr uint32_t kCodeFC = 0x000001FC;
constexpr uint32_t kCodeFD = 0x000001FD;
constexpr uint32_t kCodeData = 0x000001F1;
// Can end a frame but not begin one: IsNextFrameStart accepts it and IsFrameStart refuses it.
constexpr uint32_t kStuffing = 0xFFFFFFFF;
constexpr int kStartCodeBytes = 4;

constexpr int kIntraHeader = 16;
constexpr int kIntraHeader193 = 20;
constexpr int kInterHeader = 8;
constexpr int kInterHeader193 = 12;
constexpr int kIntraLengthAt = 12;
constexpr int kInterLengthAt = 4;
// Bytes of a data header needed to read its header-size selector (byte 4).
constexpr int kDataSelectorBytes = 5;

// The header size of a data frame by its byte 4.
constexpr int kDataHeaderSizes[] = { 0, 12, 12, 0, 17, 16, 17, 12 };

// Lowest byte first: 10 27 00 (hex) gives 0x2710, which is 10000.
uint32_t LoadLE24(const uint8_t* p) noexcept
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

bool IsSdPicture(int32_t width, int32_t height) noexcept
{
    return (width == 704 || width == 352) && (height == 576 || height == 480);
}

} // namespace

CNewStream::CNewStream(int variant) noexcept
    : m_variant(variant)
{
}

bool CNewStream::IsFrameStart(uint32_t code)
{
    if (code == kStuffing || !IsNextFrameStart(code)) {
        return false;
    }
    // Written only on acceptance, so a refused code leaves the value BuildFrame depends on
    // untouched.
    m_lastStartCode = static_cast<int32_t>(code);
    return true;
}

bool CNewStream::IsNextFrameStart(uint32_t code)
{
    return (code >= kCodeFA && code <= kCodeFD) || code == kOldAudioStart || code == kCodeData || code == kStuffing;
}

CNewStream::Header CNewStream::HeaderOf(uint32_t code) const noexcept
{
    if (code == kOldAudioStart) {
        return Header::Audio;
    }
    if (code == kCodeData) {
        return Header::Data;
    }
    // The inequality below acts as an exclusive or. In variant 192, FB gives true != true and so
    // Inter, and FA gives false != true and so Intra; in the other variants FB and FD are Intra.
    const bool intraCode = code == kCodeFB || code == kCodeFD;
    // Variant 192 uses the two pairs of codes the other way round.
    return (intraCode != (m_variant == SP_STREAM_NEW_192)) ? Header::Intra : Header::Inter;
}

bool CNewStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    // The record carries this type whichever variant is being read.
    frame->streamType = SP_STREAM_NEW_4;
    switch (HeaderOf(static_cast<uint32_t>(m_lastStartCode))) {
    case Header::Intra:
        return BuildIntra(data, start, frame);
    case Header::Inter:
        return BuildInter(data, start, frame);
    case Header::Audio:
        return BuildAudio(data, start, frame);
    case Header::Data:
        return BuildData(data, start, frame);
    }
    return false;
}

bool CNewStream::BuildIntra(CLogicData* data, int start, FrameRecord* frame)
{
    const int headerSize = m_variant == SP_STREAM_NEW_193 ? kIntraHeader193 : kIntraHeader;
    // Before the end of data the four bytes after the header are asked for as well; at the end the
    // header alone is enough, since nothing need follow it.
    const uint8_t* header = data->PointerAt(start, headerSize + (AtEnd() ? 0 : kStartCodeBytes));
    if (header == nullptr) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    // Read what is needed before TakeDeclaredFrame: it may move the carry.
    const uint8_t attrByte = header[4];
    const uint8_t rateByte = header[5];
    // Sizes are in units of 8 pixels: bytes 88 and 72 give 704 by 576.
    const int32_t width = header[6] * 8;
    const int32_t height = header[7] * 8;
    const uint32_t packed = LoadLE32(header + 8);
    // The stored length leaves out the header: 1000 with a 16-byte header makes a frame of 1016.
    const int64_t length = static_cast<int64_t>(LoadLE24(header + kIntraLengthAt)) + headerSize;
    if (!TakeDeclaredFrame(data, start, headerSize, length, kMaxFrameLength, frame)) {
        return false;
    }
    if (frame->status != SP_STATUS_OK) {
        return true;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->frameSubType = SP_SUBTYPE_I;
    frame->width = width;
    frame->height = height;
    // One byte holds two values: 0x59 gives rate 25 from the low five bits and scan 2 from the top
    // three.
    frame->frameRate = rateByte & 0x1F;
    frame->videoAttr = attrByte & 0x0F;
    const int32_t scan = rateByte >> 5;
    // Scan 0 is kept for SD sizes only: 704 by 576 stays 0, 1280 by 720 becomes 2. A nonzero scan
    // is used as it is.
    frame->deinterlace = (scan == 0 && !IsSdPicture(width, height)) ? 2 : scan;
    const uint32_t code = static_cast<uint32_t>(m_lastStartCode);
    // The codec follows the code itself, not the intra or inter role, so variant 192's swap does
    // not affect it.
    frame->encodeType = (code == kCodeFC || code == kCodeFD) ? SP_ENC_H264 : SP_ENC_MPEG4;
    // Must come after the scan rule, because it overrides that result.
    if (frame->encodeType == SP_ENC_H264 && frame->videoAttr == 2) {
        frame->deinterlace = 1;
    }
    const PackedDateTime time = UnpackDateTime(packed);
    frame->year = time.year;
    frame->month = time.month;
    frame->day = time.day;
    frame->hour = time.hour;
    frame->minute = time.minute;
    frame->second = time.second;
    if (headerSize == kIntraHeader) {
        // The short header's devices wrote years shifted forward.
        if (frame->year >= 2050) {
            frame->year -= 42;
        }
        // Tests the year the first step left: 2062 becomes 2020 and then 2004, 2055 becomes 2013
        // and stops there, and 2049 skips the first step and becomes 2033.
        if (frame->year >= 2020) {
            frame->year -= 16;
        }
    }
    // Called last, so that the helper sees the corrected year and the final deinterlace value.
    ApplyKeyFrameInfo(frame);
    return true;
}

bool CNewStream::BuildInter(CLogicData* data, int start, FrameRecord* frame)
{
    const int headerSize = m_variant == SP_STREAM_NEW_193 ? kInterHeader193 : kInterHeader;
    const uint8_t* header = data->PointerAt(start, headerSize);
    if (header == nullptr) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    const int64_t length = static_cast<int64_t>(LoadLE24(header + kInterLengthAt)) + headerSize;
    if (!TakeDeclaredFrame(data, start, headerSize, length, kMaxFrameLength, frame)) {
        return false;
    }
    if (frame->status != SP_STATUS_OK) {
        return true;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->frameSubType = SP_SUBTYPE_P;
    // Only a length is read from an inter header, so the time has to come from the key frame.
    CopyKeyFrameTime(frame);
    ApplyKeyFrameInfo(frame);
    return true;
}

bool CNewStream::BuildAudio(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* header = data->PointerAt(start, kOldAudioShortHeader);
    if (header == nullptr) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    uint8_t fields[kOldAudioFieldBytes];
    // Copied out because TakeDeclaredFrame may move the bytes header points to, and the fields are
    // needed again after it.
    std::copy(header, header + kOldAudioFieldBytes, fields);
    const int64_t length = static_cast<int64_t>(OldAudioPayloadLength(fields)) + kOldAudioShortHeader;
    if (!TakeDeclaredFrame(data, start, kOldAudioShortHeader, length, kMaxFrameLength, frame)) {
        return false;
    }
    if (frame->status != SP_STATUS_OK) {
        return true;
    }
    ApplyOldAudioFields(fields, frame);
    CopyKeyFrameTime(frame);
    return true;
}

bool CNewStream::BuildData(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    // The search starts after the F1 code itself and resumes, on a later
    // block, where it stopped.
    const int from = SearchFrom(start, start + kStartCodeBytes);
    uint32_t window = SearchWindow(data, start + kStartCodeBytes, from);
    int64_t length = -1;
    for (int p = from; p < size; ++p) {
        window = (window << 8) | data->ByteAt(p);
        // The window ends at p, so a code begins at p - 3, and the bound keeps the match wholly
        // past the F1 code. With start 100 and a match at p = 153, the length is 50.
        if (p - 3 >= start + kStartCodeBytes && IsNextFrameStart(window)) {
            length = static_cast<int64_t>(p) - 3 - start;
            break;
        }
        // Bounds the search, so that input without another code is not collected for ever.
        if (static_cast<int64_t>(p) - start >= kMaxFrameLength) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
    }
    if (length < 0) {
        if (!AtEnd()) {
            // Records how far the search got, so a later call need not scan the same bytes again;
            // the maximum keeps that point from moving back.
            DeferSearch(start, std::max(size, from));
            return false;
        }
        length = static_cast<int64_t>(size) - start; // the last frame runs to the end
    }
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(length));
    if (bytes == nullptr) {
        frame->status = SP_STATUS_UNREADABLE;
        return true;
    }
    const uint8_t selector = length >= kDataSelectorBytes ? bytes[4] : 0;
    // A selector outside the table, or a frame too short to have one, gives header size 0, and the
    // payload then starts at the start code.
    const int headerSize = selector < std::size(kDataHeaderSizes) ? kDataHeaderSizes[selector] : 0;
    // Clipped to the frame: selector 1 asks for 12 bytes, but a 10-byte frame gives 10 and an
    // empty payload. Without this the payload length would wrap round.
    const int payloadAt = std::min<int>(headerSize, static_cast<int>(length));
    frame->frameKind = SP_FRAME_DATA;
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + payloadAt;
    frame->payloadLength = static_cast<uint32_t>(length - payloadAt);
    return true;
}

void CNewStream::CopyKeyFrameTime(FrameRecord* frame) const noexcept
{
    const FrameRecord& key = KeyFrame();
    frame->year = key.year;
    frame->month = key.month;
    frame->day = key.day;
    frame->hour = key.hour;
    frame->minute = key.minute;
    frame->second = key.second;
}

bool CNewStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (CStreamParseBase::FindFrameEnd(data, start, frame)) {
        return true;
    }
    // With no later start to stop at, the damaged stretch takes all remaining bytes; the size test
    // keeps its length above zero.
    if (AtEnd() && data->Size() > start) {
        frame->frameLength = static_cast<uint32_t>(data->Size() - start);
        return true;
    }
    return false;
}

void CNewStream::DeliverFrame(FrameRecord* frame)
{
    frame->streamType = SP_STREAM_NEW_4;
    if (frame->status == SP_STATUS_OK) {
        if (frame->frameKind == SP_FRAME_VIDEO) {
            if (frame->width != 0) {
                if (frame->height == 0) {
                    // Leaves before the counter moves, so a dropped picture makes no gap in the
                    // numbering. A picture of width 0 is still passed on, but gets no number here.
                    return; // a picture without a height is not passed on
                }
                frame->frameSeq = ++m_videoSeq;
            }
        } else if (frame->frameKind == SP_FRAME_AUDIO) {
            // Each kind has its own counter starting at 1, and damaged records use up no number.
            frame->frameSeq = ++m_audioSeq;
        } else if (frame->frameKind == SP_FRAME_DATA) {
            frame->frameSeq = ++m_dataSeq;
        }
    }
    CStreamParseBase::DeliverFrame(frame);
}

int CNewStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    // In this last pass the builders' AtEnd branches settle what would otherwise wait for more
    // bytes.
    return ParseToEnd(data, sink, nullptr, 0, false);
}

} // namespace Korzan::StreamParser
