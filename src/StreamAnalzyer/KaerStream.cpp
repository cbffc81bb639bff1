/*
 * Gathers packets that share a frame number into one frame and delivers it when the number
 * changes, when the gathered bytes would pass the limit, or at Flush. ParseData walks the input
 * and Gather copies each complete packet into two buffers, raw bytes and payload; BuildFrame later
 * joins both in one block. Because packets are copied out, their input can be consumed while the
 * frame stays open across calls. Each record points into a block that the next ParseData call may
 * overwrite.
 */
#include "KaerStream.h"

#include "LogicData.h"
#include "common/ByteOrder.h"

#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr int kFrameNumberOffset = 0;
constexpr int kHundredthsOffset = 8;
constexpr int kKindOffset = 9;
constexpr int kLengthOffset = 10;
constexpr int kMarkerOffset = 12;
constexpr uint8_t kAudioKind = 'P';
constexpr uint8_t kMarkerNotInPayload = 0x80;
constexpr int kMarkerSize = 4;
constexpr uint32_t kFrameReserve = 1048576;
constexpr int32_t kDefaultFrameRate = 25;

bool IsMarker(const uint8_t* header) noexcept
{
    // Reads bytes 12 to 15, so the caller must hold the full 16-byte header.
    return LoadBE32(header + kMarkerOffset) == 1;
}

} // namespace

CKaerStream::CKaerStream() noexcept
{
    // The constructor is noexcept, so an exception leaving it would end the program.
    try {
        m_frameBytes.reserve(kFrameReserve);
    } catch (...) {
        // Grown on demand instead.
    }
}

uint8_t* CKaerStream::AcquireCopy(uint32_t length) noexcept
{
    try {
        if (m_frameCopiesUsed == m_frameCopies.size()) {
            m_frameCopies.emplace_back();
        }
        // Blocks are kept between calls and only grow, so one may be longer than asked for. When
        // the outer vector grows, the inner ones are moved with their storage, and pointers handed
        // out earlier stay valid.
        std::vector<uint8_t>& block = m_frameCopies[m_frameCopiesUsed];
        if (block.size() < length) {
            block.resize(length);
        }
        // Counted only after the resize succeeded; after a failure the same block is offered
        // again.
        ++m_frameCopiesUsed;
        return block.data();
    } catch (...) {
        return nullptr;
    }
}

bool CKaerStream::Gather(const uint8_t* packet, int length)
{
    // What a packet adds to the payload: for video its body from the marker
    // on (or after it, with bit 7 of byte 9), for audio after the marker.
    const uint8_t kind = packet[kKindOffset];
    const bool withMarker = kind != kAudioKind && (kind & kMarkerNotInPayload) == 0;
    // A packet of 112 bytes adds 100 bytes from offset 12, or 96 from offset 16. ParseData refuses
    // bodies under 4 bytes, so this never lies beyond the packet's end.
    const int from = withMarker ? kMarkerOffset : kMarkerOffset + kMarkerSize;
    try {
        m_frameBytes.insert(m_frameBytes.end(), packet, packet + length);
        m_payload.insert(m_payload.end(), packet + from, packet + length);
        return true;
    } catch (...) {
        // The first insert may have succeeded before the second failed, leaving the buffers out of
        // step; ParseData clears both when it gets false.
        return false;
    }
}

bool CKaerStream::BuildFrame(CLogicData* /*data*/, int /*start*/, FrameRecord* frame)
{
    frame->streamType = SP_STREAM_KAER;
    frame->timeStamp = m_firstHeader[kHundredthsOffset];
    if (m_firstHeader[kKindOffset] == kAudioKind) {
        frame->frameKind = SP_FRAME_AUDIO;
        frame->encodeType = SP_ENC_AUDIO_G711A;
    } else {
        frame->frameKind = SP_FRAME_VIDEO;
        frame->encodeType = SP_ENC_H264;
        frame->deinterlace = 2;
    }
    const uint32_t framePart = static_cast<uint32_t>(m_frameBytes.size());
    const uint32_t payloadPart = static_cast<uint32_t>(m_payload.size());
    // One block holds the packets and then the payload: two 112-byte video packets with their
    // markers kept need 224 + 200 = 424 bytes, with the payload at 224. The payload is never
    // longer than the packets, which kMaxFrameLength bounds, so the sum fits 32 bits.
    uint8_t* block = AcquireCopy(framePart + payloadPart);
    if (block == nullptr) {
        return false;
    }
    std::memcpy(block, m_frameBytes.data(), framePart);
    // Audio packets holding only a marker leave the payload empty, and its data pointer may then
    // be null, which memcpy does not allow.
    if (payloadPart != 0) {
        std::memcpy(block + framePart, m_payload.data(), payloadPart);
    }
    frame->frameData = block;
    frame->frameLength = framePart;
    frame->payload = block + framePart;
    frame->payloadLength = payloadPart;
    if (frame->frameKind == SP_FRAME_AUDIO) {
        frame->frameSeq = ++m_audioSeq;
        frame->sampleRate = 8000;
        frame->bitsPerSample = 8;
        frame->channels = 1;
        return true;
    }
    m_esParser.ParseVideoInfo(frame->payload, static_cast<int>(payloadPart), frame);
    // The order matters: UpdateFrameRate recognises the first video frame by a count of 1, and it
    // compares with the previous video header, which may be replaced only afterwards.
    frame->frameSeq = ++m_videoSeq;
    UpdateFrameRate(m_firstHeader);
    ApplyKeyFrameInfo(frame);
    // Replaces any rate the calls above left in the record; the default serves until a first rate
    // has been measured.
    frame->frameRate = m_frameRate != 0 ? m_frameRate : kDefaultFrameRate;
    m_previousVideoHeader = m_firstHeader;
    return true;
}

void CKaerStream::UpdateFrameRate(const Header& first) noexcept
{
    if (m_videoSeq == 1) {
        m_rateHundredths = 0;
        return;
    }
    // The hundredths clock wraps at 100.
    const int now = first[kHundredthsOffset];
    const int before = m_previousVideoHeader[kHundredthsOffset];
    // From 96 to 0 the step is 0 - 96 + 100 = 4; equal values give 0.
    const int step = now - before + (before > now ? 100 : 0);
    ++m_rateFrames;
    m_rateHundredths += step;
    // The rate is the number of frames needed to cover one second: steps of 4 reach 100 after 25
    // frames, which gives 25. Anything above 100 is dropped, not carried over.
    if (m_rateHundredths >= 100) {
        m_frameRate = m_rateFrames;
        m_rateFrames = 0;
        m_rateHundredths = 0;
    }
}

void CKaerStream::DeliverOpenFrame(int32_t status)
{
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    if (BuildFrame(nullptr, 0, &frame)) {
        frame.status = status;
        DeliverFrame(&frame);
    }
    // Cleared even when BuildFrame failed, so a frame that could not be copied is lost and does
    // not run into the next one.
    m_frameBytes.clear();
    m_payload.clear();
    m_open = false;
}

int CKaerStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    m_frameCopiesUsed = 0;
    OnParseBegin();
    const int size = data->Size();
    int pos = 0;
    while (pos + kHeaderSize <= size) {
        const uint8_t* header = data->PointerAt(pos, kHeaderSize);
        if (header == nullptr) {
            break;
        }
        // Without a marker here the search moves on by one byte, which finds the next header after
        // damage at any alignment.
        if (!IsMarker(header)) {
            ++pos;
            continue;
        }
        const int bodyLength = static_cast<int>(LoadLE16(header + kLengthOffset));
        // A packet holds at least its marker.
        if (bodyLength < kMarkerSize) {
            ++pos;
            continue;
        }
        const int packetLength = kLengthBase + bodyLength;
        // Leaves pos on this header, so the consume at the end keeps the partial packet for the
        // next call.
        if (pos + packetLength > size) {
            break; // wait for the rest of the packet
        }
        const uint8_t* packet = data->PointerAt(pos, packetLength);
        if (packet == nullptr) {
            break;
        }
        Header current;
        std::memcpy(current.data(), packet, kHeaderSize);
        const bool sameFrame = m_open &&
            LoadLE16(current.data() + kFrameNumberOffset) == LoadLE16(m_previousHeader.data() + kFrameNumberOffset);
        if (m_open && (!sameFrame || m_frameBytes.size() + static_cast<uint64_t>(packetLength) > kMaxFrameLength)) {
            // Another frame number closes the frame; so does a frame that
            // would grow past the bound, which is delivered as damaged.
            DeliverOpenFrame(sameFrame ? SP_STATUS_UNREADABLE : SP_STATUS_OK);
        }
        // Delivery has reset m_open, so the packet that closed one frame opens the next here.
        if (!m_open) {
            m_open = true;
            m_firstHeader = current;
            data->SetPositions(pos, pos);
        }
        if (!Gather(packet, packetLength)) {
            // No memory: the frame is lost, the stream goes on.
            m_frameBytes.clear();
            m_payload.clear();
            m_open = false;
        }
        m_previousHeader = current;
        pos += packetLength;
    }
    OnParseEnd();
    // Every packet before pos is gathered: keep only what follows.
    return pos >= size ? data->ConsumeAll() : data->Consume(pos);
}

int CKaerStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // The packets still buffered are looked at once more.
    const int result = ParseToEnd(data, sink, nullptr, 0, false);
    // Must follow ParseToEnd, whose packets may still extend the open frame or start another.
    if (m_open) {
        DeliverOpenFrame(SP_STATUS_OK);
    }
    return result;
}

} // namespace Korzan::StreamParser
