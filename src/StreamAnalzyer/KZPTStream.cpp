/*
 * Cuts a byte stream into video frames that begin with the KZPT magic and audio frames that begin
 * with the old audio start code, and fills one record per frame. IsFrameStart remembers the code
 * it accepted and BuildFrame chooses its branch from it, so the two must run in that order for the
 * same frame. Both branches read a fixed header, leave the declared length to TakeDeclaredFrame,
 * and read further fields only when the status is OK. Sequence numbers are given out at delivery.
 */
#include "KZPTStream.h"

#include "LogicData.h"
#include "OldAudioFrame.h"
#include "common/ByteOrder.h"

#include <algorithm>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kKzptMagic = FourCCBE("KZPT");
constexpr uint32_t kStuffing = 0xFFFFFFFF;
constexpr int kVideoHeader = 8;
// The bytes of an I frame's payload that the size is read from.
constexpr int kVideoInfoBytes = 100;
constexpr uint8_t kVideoObjectLayer = 0x20;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kGroupOfVop = 0xB3;
// The rate byte of the maker's user data, counted from the B2 byte.
constexpr int kUserDataRateOffset = 7;
constexpr int kTimeCodeBytes = 3;

} // namespace

bool CKZPTStream::IsFrameStart(uint32_t code)
{
    if (code != kKzptMagic && code != kOldAudioStart) {
        return false;
    }
    // Written only for an accepted code, so a refused one leaves the branch choice of BuildFrame
    // unchanged.
    m_lastStartCode = static_cast<int32_t>(code);
    return true;
}

bool CKZPTStream::IsNextFrameStart(uint32_t code)
{
    // Four FF bytes may follow a frame but do not begin one, so they are accepted here and refused
    // by IsFrameStart.
    return code == kKzptMagic || code == kOldAudioStart || code == kStuffing;
}

bool CKZPTStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    frame->streamType = SP_STREAM_KZPT;
    if (static_cast<uint32_t>(m_lastStartCode) == kOldAudioStart) {
        return BuildAudio(data, start, frame);
    }
    return BuildVideo(data, start, frame);
}

bool CKZPTStream::BuildVideo(CLogicData* data, int start, FrameRecord* frame)
{
    const uint8_t* header = data->PointerAt(start, kVideoHeader);
    if (header == nullptr) {
        // At the end of the stream no more bytes will come, so a cut header becomes an unreadable
        // record instead of a wait.
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
        return false;
    }
    // The field at byte 4 leaves out the 8 header bytes: a value of 1000 means a frame of 1008.
    // The sum is made in 64 bits because a value near 0xFFFFFFFF would wrap in 32 bits and look
    // like a short frame.
    const int64_t length = static_cast<int64_t>(LoadLE32(header + 4)) + kVideoHeader;
    if (!TakeDeclaredFrame(data, start, kVideoHeader, length, kMaxFrameLength, frame)) {
        return false;
    }
    if (frame->status != SP_STATUS_OK) {
        return true;
    }
    frame->frameKind = SP_FRAME_VIDEO;
    frame->encodeType = SP_ENC_MPEG4;
    frame->deinterlace = 2;
    const int payloadLength = static_cast<int>(frame->payloadLength);
    if (m_esParser.GetFrameType(frame->payload, payloadLength) != SP_SUBTYPE_I) {
        frame->frameSubType = SP_SUBTYPE_P;
    } else {
        frame->frameSubType = SP_SUBTYPE_I;
        ReadIntraHeaders(frame);
    }
    ApplyKeyFrameInfo(frame);
    return true;
}

void CKZPTStream::ReadIntraHeaders(FrameRecord* frame)
{
    const uint8_t* payload = frame->payload;
    const int length = static_cast<int>(frame->payloadLength);
    if (m_esParser.ParseVideoInfo(payload, std::min(length, kVideoInfoBytes), frame) != 0) {
        frame->width = 352;
        frame->height = 288;
    }
    // While this is 0, a rate byte in user data may set the frame rate; once GuessVolFrameRate has
    // settled the rate, user data no longer changes it.
    uint8_t rateSettled = 0;
    // Every read below stays inside the payload: a header cut short by the
    // end of the frame is left alone.
    for (int p = 0; p + 3 < length; ++p) {
        if (payload[p] != 0 || payload[p + 1] != 0 || payload[p + 2] != 1) {
            continue;
        }
        const int codeByte = p + 3;
        const uint8_t code = payload[codeByte];
        const int after = codeByte + 1;
        if (code == kVideoObjectLayer) {
            const int count = std::min(length - after, CMPEG4ESParser::kVolGuessBytes);
            if (count > 0) {
                CMPEG4ESParser::GuessVolFrameRate(payload + after, count, frame, &rateSettled);
            }
        } else if (code == kUserData && rateSettled == 0) {
            if (codeByte + kUserDataRateOffset < length) {
                const int rate = payload[codeByte + kUserDataRateOffset];
                // Values 101 to 254 give 25 and 255 gives 1; the rest are taken as they are, so 12
                // stays 12 and 120 becomes 25.
                frame->frameRate = (rate >= 101 && rate <= 254) ? 25 : (rate == 255 ? 1 : rate);
            }
        } else if (code == kGroupOfVop) {
            if (after + kTimeCodeBytes <= length) {
                const uint8_t b0 = payload[after];
                const uint8_t b1 = payload[after + 1];
                const uint8_t b2 = payload[after + 2];
                // Five bits of hour, six of minute, one marker bit that is skipped, six of second.
                // Bytes 6B 52 C0 give hour 13, minute 3 * 8 + 2 = 26 and second 2 * 4 + 3 = 11.
                frame->hour = b0 >> 3;
                frame->minute = (b0 & 7) * 8 + (b1 >> 5);
                frame->second = (b1 & 15) * 4 + (b2 >> 6);
            }
        }
        // The loop's increment then resumes on the code byte itself, which may be the first zero
        // of another start code.
        p = codeByte - 1;
    }
    // The frames carry a time of day only (no date): there is no instant to
    // give as a time stamp, which stays 0.
}

bool CKZPTStream::BuildAudio(CLogicData* data, int start, FrameRecord* frame)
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
    // Copied before TakeDeclaredFrame runs, so that the fields used after it do not depend on the
    // header pointer still being valid.
    std::copy(header, header + kOldAudioFieldBytes, fields);
    const int64_t length = static_cast<int64_t>(OldAudioPayloadLength(fields)) + kOldAudioShortHeader;
    if (!TakeDeclaredFrame(data, start, kOldAudioShortHeader, length, kMaxFrameLength, frame)) {
        return false;
    }
    if (frame->status == SP_STATUS_OK) {
        ApplyOldAudioFields(fields, frame);
    }
    return true;
}

bool CKZPTStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    if (CStreamParseBase::FindFrameEnd(data, start, frame)) {
        return true;
    }
    // With no following frame found at the end of the stream, the frame takes all that is left:
    // 500 bytes held and a start at 420 give a length of 80.
    if (AtEnd() && data->Size() > start) {
        frame->frameLength = static_cast<uint32_t>(data->Size() - start);
        return true;
    }
    return false;
}

void CKZPTStream::DeliverFrame(FrameRecord* frame)
{
    // Counted here, once per delivered frame: a frame built again after a
    // wait must not take two numbers.
    frame->streamType = frame->frameKind == SP_FRAME_AUDIO ? SP_STREAM_MPEG4_AUDIO : SP_STREAM_KZPT;
    // Only intact frames take a number, so a damaged one leaves no gap. Video and audio count
    // separately, each from 1.
    if (frame->status == SP_STATUS_OK) {
        if (frame->frameKind == SP_FRAME_VIDEO) {
            frame->frameSeq = ++m_videoSeq;
        } else if (frame->frameKind == SP_FRAME_AUDIO) {
            frame->frameSeq = ++m_audioSeq;
        }
    }
    CStreamParseBase::DeliverFrame(frame);
}

int CKZPTStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, nullptr, 0, false);
}

} // namespace Korzan::StreamParser
