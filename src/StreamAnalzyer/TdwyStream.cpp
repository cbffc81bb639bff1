/*
 * Adds two fixed-size block types, audio and info, to the vendor-header parsing of the base class,
 * which handles every other start code, and takes the video sequence number from its own place in
 * the header.
 */
#include "TdwyStream.h"

namespace Korzan::StreamParser {

namespace {

constexpr int32_t kAudioBlockSize = 324;
constexpr int32_t kAudioHeaderSize = 4;
constexpr int32_t kInfoBlockSize = 48;
constexpr uint8_t kSequenceOffset = 12;

} // namespace

CVendorHeaderStream::FrameShape CTdwyStream::ReadShape(const uint8_t* header, int available, uint32_t code)
{
    FrameShape shape;
    shape.outcome = FrameShape::Outcome::Frame;
    if (code == kTdwyAudioStart) {
        shape.frameKind = SP_FRAME_AUDIO;
        shape.frameLength = kAudioBlockSize;
        shape.headerSize = kAudioHeaderSize;
        return shape;
    }
    if (code == kTdwyInfoStart) {
        shape.frameKind = SP_FRAME_UNKNOWN;
        shape.frameLength = kInfoBlockSize;
        // The header covers the whole block, so no bytes follow it; an audio block leaves 324 - 4
        // = 320.
        shape.headerSize = kInfoBlockSize;
        return shape;
    }
    return CVendorHeaderStream::ReadShape(header, available, code);
}

void CTdwyStream::ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame)
{
    CVendorHeaderStream::ApplyVideoFields(frameBytes, length, code, frame);
    // Must follow the base call, so that this value is the one that stays. It reads bytes 12 to
    // 15, so frameBytes must hold at least 16.
    frame->frameSeq = LoadLE32(frameBytes + kSequenceOffset);
}

} // namespace Korzan::StreamParser
