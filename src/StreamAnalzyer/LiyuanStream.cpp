/*
 * Cuts frames out of the buffered input by the length in their header and checks the trailer
 * before it uses them. BuildFrame returns false to wait for more bytes, and true with either a
 * good record or one marked damaged. FindFrameEnd and SetFrameLength give a damaged frame its
 * extent by searching for the next mark. Video frames are rebuilt in m_build and copied to a block
 * of their own, which stays in use until the next ParseData or Flush.
 */
#include "LiyuanStream.h"

#include "LogicData.h"
#include "RecutNalUnits.h"
#include "common/ByteOrder.h"

#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr int kLengthOffset = 4;
constexpr int kKindOffset = 11;
constexpr uint8_t kVideoMark = '@';
// The length information of the first unit lies in the header, just before
// the payload: the units are cut from there, so that every length they read
// lies inside what they are given.
constexpr int kFirstLengthOffset = 12;

// Drops the pointers and leaves 4 as the length, the size of the start mark, so nothing relies on
// the header's own length. A kind or encode type set before the damage was found stays in the
// record.
void MarkDamaged(FrameRecord* frame) noexcept
{
    frame->payload = nullptr;
    frame->payloadLength = 0;
    frame->frameData = nullptr;
    frame->frameLength = 4;
    frame->status = SP_STATUS_UNREADABLE;
}

} // namespace

int CLiyuanStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    // The copies of the previous call's records are dead.
    m_frameCopiesUsed = 0;
    return CStreamParseBase::ParseData(data, sink);
}

int CLiyuanStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    // Flush does not pass through ParseData above, so it has to release the copies itself.
    m_frameCopiesUsed = 0;
    return ParseToEnd(data, sink, nullptr, 0, false);
}

// Hands out the next block, reusing those of earlier calls and enlarging one when it is too short.
// Growth of the outer vector moves the inner vectors but not their bytes, so pointers already in
// records stay valid. Null means that memory ran out.
uint8_t* CLiyuanStream::AcquireCopy(uint32_t length) noexcept
{
    try {
        if (m_frameCopiesUsed == m_frameCopies.size()) {
            m_frameCopies.emplace_back();
        }
        std::vector<uint8_t>& block = m_frameCopies[m_frameCopiesUsed];
        if (block.size() < length) {
            block.resize(length);
        }
        // Counted after the resize, so a failed one leaves the block unclaimed.
        ++m_frameCopiesUsed;
        return block.data();
    } catch (...) {
        return nullptr;
    }
}

bool CLiyuanStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    frame->streamType = SP_STREAM_LIYUAN;
    const int available = data->Size() - start;
    if (available < kHeaderSize) {
        return false;
    }
    const uint8_t* header = data->PointerAt(start, kHeaderSize);
    if (header == nullptr) {
        return false;
    }
    const uint32_t payloadLength = LoadLE32(header + kLengthOffset);
    // In 64 bits: a length near 2^32 must not wrap; one past the bound is
    // damage, not a frame to wait for.
    const int64_t frameLength = static_cast<int64_t>(payloadLength) + kHeaderSize + kTrailerSize;
    if (frameLength > kMaxFrameLength) {
        MarkDamaged(frame);
        return true;
    }
    // An incomplete frame is waited for, except at the end of the stream, where the rest cannot
    // come.
    if (available < frameLength) {
        if (AtEnd()) {
            MarkDamaged(frame);
            return true;
        }
        return false;
    }
    // The bound above makes this cast lossless. A payload of 100 gives 120 bytes, with the trailer
    // at 116.
    const int length = static_cast<int>(frameLength);
    const uint8_t* bytes = data->PointerAt(start, length);
    if (bytes == nullptr) {
        return false;
    }
    // The trailer is checked before anything is counted, cut or kept.
    if (LoadBE32(bytes + length - kTrailerSize) != kLiyuanTrailer) {
        MarkDamaged(frame);
        return true;
    }
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + kHeaderSize;
    frame->payloadLength = payloadLength;
    if (bytes[kKindOffset] != kVideoMark) {
        return true; // passed on undecoded
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->encodeType = SP_ENC_H264;
    m_build.Clear();
    // The whole frame goes in first and the recut units behind it. For a payload of 100 the units
    // are read from bytes 12 to 115, which stops just before the trailer.
    if (m_build.Append(bytes, static_cast<uint32_t>(length), false) != 0 ||
        RecutNalUnits(bytes + kFirstLengthOffset, static_cast<int>(payloadLength) + kHeaderSize - kFirstLengthOffset,
            &m_build) != 0) {
        MarkDamaged(frame);
        return true;
    }
    uint8_t* copy = AcquireCopy(m_build.Length());
    if (copy == nullptr) {
        MarkDamaged(frame);
        return true;
    }
    // The next video frame clears m_build, so a record must not point into it.
    std::memcpy(copy, m_build.Data(), m_build.Length());
    frame->frameData = copy;
    frame->payload = copy + length;
    frame->payloadLength = m_build.Length() - static_cast<uint32_t>(length);
    m_esParser.ParseVideoInfo(frame->payload, static_cast<int>(frame->payloadLength), frame);
    frame->deinterlace = 2;
    // Counts just the video frames that were rebuilt; the first one gets 1.
    frame->frameSeq = ++m_videoSeq;
    ApplyKeyFrameInfo(frame);
    return true;
}

int CLiyuanStream::SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame)
{
    // codeEnd is the position of the mark's last byte. From start 0, a trailer ending at 119 gives
    // 120 bytes including it; a new frame's mark ending at 123 also gives 120, leaving that mark
    // for the next frame.
    frame->frameLength = static_cast<uint32_t>(code == kLiyuanTrailer ? codeEnd - start + 1 : codeEnd - 3 - start);
    return static_cast<int>(frame->frameLength);
}

bool CLiyuanStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (CStreamParseBase::FindFrameEnd(data, start, frame)) {
        return true;
    }
    // No mark was found and no more input will come, so the damaged frame takes all that is left.
    if (AtEnd() && data->Size() > start) {
        frame->frameLength = static_cast<uint32_t>(data->Size() - start);
        return true;
    }
    return false;
}

} // namespace Korzan::StreamParser
