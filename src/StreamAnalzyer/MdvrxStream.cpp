/*
 * Two overrides let the start code alone decide a chunk's header size and picture type; the base
 * class does the rest.
 */
#include "MdvrxStream.h"

namespace Korzan::StreamParser {

namespace {

constexpr int32_t kKeyChunkHeaderSize = 168; // "00dc"
constexpr int32_t kChunkHeaderSize = 64; // "01dc"

} // namespace

CVendorHeaderStream::FrameShape CMdvrxStream::ReadShape(const uint8_t* header, int available, uint32_t code)
{
    FrameShape shape = CVendorHeaderStream::ReadShape(header, available, code);
    // Assigned after the base call, so that this size replaces the base's.
    shape.headerSize = code == kVideoChunk00 ? kKeyChunkHeaderSize : kChunkHeaderSize;
    return shape;
}

void CMdvrxStream::BeforeVideoInfo(uint32_t code, FrameRecord* frame)
{
    frame->frameSubType = code == kVideoChunk00 ? SP_SUBTYPE_I : SP_SUBTYPE_P;
}

} // namespace Korzan::StreamParser
