// The rows of the vendor header formats, one per format (two for Dali's
// header variants).  A field written here is read by CVendorHeaderStream;
// what a row cannot say is a hook of the format's thin class.
#pragma once

#include "VendorLayout.h"
#include "common/ByteOrder.h"

#include <StreamParser.h>

namespace Korzan::StreamParser {

// Frame-start codes as the big-endian window holds them.
constexpr uint32_t kHengYiFileStart = 0x000001C6; // 00 00 01 C6
// Bytes are written in file order, first byte highest, because the search window shifts each new
// byte in at the bottom.
constexpr uint32_t kHengYiFrameStart = 0x000001C7; // 00 00 01 C7
constexpr uint32_t kHuangHeStartB = 0x0000010B;
constexpr uint32_t kHuangHeStartE = 0x0000010E;
constexpr uint32_t kLangChiStart = 0x000001B3;
constexpr uint32_t kTdwyVideoStart = 0x00000002;
constexpr uint32_t kTdwyInfoStart = 0x00011600;
constexpr uint32_t kTdwyAudioStart = 0x0001A000;
// Reads the same in either byte order: 55 AA AA 55.
constexpr uint32_t kDaliStart = 0x55AAAA55;
// FourCCBE puts the first character in the top byte, as the window does, so this equals
// 0x44414C49.
constexpr uint32_t kDaliMarker = FourCCBE("DALI");
// Chunk names in the AVI manner: a two-digit stream number, then dc for compressed video or wb for
// audio.
constexpr uint32_t kVideoChunk00 = FourCCBE("00dc");
constexpr uint32_t kVideoChunk01 = FourCCBE("01dc");
// Stands only in nextStarts of kMdvrxLayout: it ends a video frame but does not start a frame of
// its own.
constexpr uint32_t kAudioChunk03 = FourCCBE("03wb");
constexpr uint32_t kPu8000Start = 0x01000000; // the 32-bit little-endian 1
constexpr uint32_t kDvrStart = 0x10000902;
constexpr uint32_t kDvrStartAlt = 0x90000902;
// This code and the next one may follow a frame but are not frame starts, so kDvrLayout lists them
// in nextStarts alone.
constexpr uint32_t kDvrNext = 0x11000902;
constexpr uint32_t kDvrNextAlt = 0x11100902;
// The low byte must be 0 here, because the mask is applied to the window and not to this constant:
// 4A 56 53 31 becomes 0x4A565300 and matches.
constexpr uint32_t kJvsStart = 0x4A565300; // "JVS" and any byte
constexpr uint32_t kJvsMask = 0xFFFFFF00;
// Used as an abort word, which is compared whole and not through kJvsMask.
constexpr uint32_t kZwsjSkip = FourCCBE("SKIP");
constexpr uint32_t kSanliStart = 0x000D5354;

// The length also covers the last 4 header bytes (18 to 21). A payload of 100 has a length field
// of 104, giving a frame of 104 + 18 = 122 bytes and a payload of 122 - 22 = 100; a field below 4
// makes the frame shorter than its header, which is damage. No codec is fixed or named, so the
// first video payload is probed.
inline constexpr VendorLayout kHengYiLayout {
    .streamType = SP_STREAM_HENGYI,
    .frameStarts = { kHengYiFrameStart },
    .frameStartCount = 1,
    .nextStarts = { kHengYiFrameStart },
    .nextStartCount = 1,
    .headerSize = 22,
    .headerNeeded = 22,
    .lengthField = LE32At(14), // counts from offset 18
    .lengthAdjust = 18,
    .endCheck = VendorEndCheck::NextStart,
    .typeField = ByteAt(4),
    .videoTypes = { 1, 2 },
    .videoTypeCount = 2,
    .audioTypes = { 8 },
    .audioTypeCount = 1,
    .audio = { .encodeType = 0, .sampleRate = 0, .bitsPerSample = 16, .channels = 1, .counted = true },
};

inline constexpr VendorLayout kHuangHeLayout {
    .streamType = SP_STREAM_HUANGHE,
    .frameStarts = { kHuangHeStartB, kHuangHeStartE },
    .frameStartCount = 2,
    .nextStarts = { kHuangHeStartB, kHuangHeStartE },
    .nextStartCount = 2,
    .headerSize = 44,
    .headerNeeded = 44,
    .lengthField = LE32At(4), // counts from offset 12
    .lengthAdjust = 12,
    .endCheck = VendorEndCheck::NextStart,
    .timeStamp = LE32At(36),
    .frameRate = LE16At(28),
    .width = LE16At(22),
    .height = LE16At(24),
    .defaultKeyFrameRate = true,
};

// The extension and the kind word are the thin class's.
inline constexpr VendorLayout kLangChiLayout {
    .streamType = SP_STREAM_LANGCHI,
    .frameStarts = { kLangChiStart },
    .frameStartCount = 1,
    .nextStarts = { kLangChiStart },
    .nextStartCount = 1,
    .headerSize = 28,
    .headerNeeded = 88,
    .endCheck = VendorEndCheck::NextStart,
    .timeStamp = LE32At(4),
    .defaultKeyFrameRate = true,
    .audio = { .counted = true },
};

// The three block types are the thin class's.
inline constexpr VendorLayout kTdwyLayout {
    .streamType = SP_STREAM_TDWY,
    .frameStarts = { kTdwyVideoStart, kTdwyInfoStart, kTdwyAudioStart },
    .frameStartCount = 3,
    .nextStarts = { kTdwyVideoStart, kTdwyInfoStart, kTdwyAudioStart },
    .nextStartCount = 3,
    .headerSize = 32,
    .headerNeeded = 32,
    .lengthField = LE32At(20),
    .lengthAdjust = 32,
    .endCheck = VendorEndCheck::NextStart,
    .timeStamp = LE32At(16),
    .audio = { .encodeType = SP_ENC_AUDIO_G711A, .sampleRate = 8000, .bitsPerSample = 16, .channels = 1 },
};

// Dali: the H.264 variant (in force until a marker selects another) and the
// MPEG-4 variant.  All fields are big-endian; 24 bytes are looked at in
// either variant.
inline constexpr VendorLayout kDaliH264Layout {
    .streamType = SP_STREAM_DALI,
    .frameStarts = { kDaliStart, kDaliMarker },
    .frameStartCount = 2,
    .nextStarts = { kDaliStart, kDaliMarker }, // a variant marker may follow a frame
    .nextStartCount = 2,
    .headerSize = 24,
    .headerNeeded = 24,
    .lengthField = BE32At(20),
    .lengthAdjust = 24,
    .endCheck = VendorEndCheck::NextStart,
    .typeField = ByteAt(14),
    .videoTypes = { 0, 1 },
    .videoTypeCount = 2,
    .resyncPayloadOffset = 24,
    .fixedEncodeType = SP_ENC_H264_CONTAINER,
    .timeStamp = ByteAt(15),
    .timeStampScale = 10,
    .calendarSeconds = BE32At(16),
};

// The 16-bit length limits a frame to 65535 + 16 = 65551 bytes. The length and type sit at other
// offsets than in the H.264 row, so the right row must be in force before a header is read. There
// is no time field here, and the frame type comes from the payload through the ES parser.
inline constexpr VendorLayout kDaliMpeg4Layout {
    .streamType = SP_STREAM_DALI,
    .frameStarts = { kDaliStart, kDaliMarker },
    .frameStartCount = 2,
    .nextStarts = { kDaliStart, kDaliMarker },
    .nextStartCount = 2,
    .headerSize = 16,
    .headerNeeded = 24,
    .lengthField = BE16At(14),
    .lengthAdjust = 16,
    .endCheck = VendorEndCheck::NextStart,
    .typeField = ByteAt(13),
    .videoTypes = { 0, 1 },
    .videoTypeCount = 2,
    .resyncPayloadOffset = 16,
    .fixedEncodeType = SP_ENC_MPEG4,
    .frameTypeFromEs = true,
};

// The length covers the second half of the header: a field of 108 gives a frame of 116 bytes and a
// payload of 100, and a field below 8 is damage.
inline constexpr VendorLayout kLvffLayout {
    .streamType = SP_STREAM_LVFF,
    .frameStarts = { kVideoChunk00 },
    .frameStartCount = 1,
    .nextStarts = { kVideoChunk00 },
    .nextStartCount = 1,
    .headerSize = 16,
    .headerNeeded = 16,
    .lengthField = LE32At(4), // counts from offset 8
    .lengthAdjust = 8,
    .endCheck = VendorEndCheck::NextStart,
    .timeStamp = LE32At(8),
    .frameRate = LE16At(14),
};

// The header size by chunk and the frame type are the thin class's.
inline constexpr VendorLayout kMdvrxLayout {
    .streamType = SP_STREAM_MDVRX,
    .frameStarts = { kVideoChunk00, kVideoChunk01 },
    .frameStartCount = 2,
    .nextStarts = { kVideoChunk00, kVideoChunk01, kAudioChunk03 },
    .nextStartCount = 3,
    .headerSize = 64,
    .headerNeeded = 168,
    .frameEnd = VendorFrameEnd::NextBoundary,
    .codecName = BE32At(4),
};

// The second word must be 1 too (the thin class's check).
inline constexpr VendorLayout kPu8000Layout {
    .streamType = SP_STREAM_PU8000,
    .frameStarts = { kPu8000Start },
    .frameStartCount = 1,
    .nextStarts = { kPu8000Start },
    .nextStartCount = 1,
    .headerSize = 24,
    .headerNeeded = 24,
    .lengthField = LE32At(16),
    .lengthAdjust = 24,
    .typeField = ByteAt(21),
    .videoTypes = { 5, 8, 0x17 },
    .videoTypeCount = 3,
    .audioTypes = { 0 },
    .audioTypeCount = 1,
    .otherType = VendorOtherType::FrameOfKindZero,
    .resyncStep = 8,
    .searchAfterResync = false,
};

// The length counts the payload alone, so 100 gives a frame of 116 bytes. A damaged stretch of 116
// bytes likewise gets a payload length of 100 through resyncPayloadOffset.
inline constexpr VendorLayout kDvrLayout {
    .streamType = SP_STREAM_DVR,
    .frameStarts = { kDvrStart, kDvrStartAlt },
    .frameStartCount = 2,
    .nextStarts = { kDvrStart, kDvrStartAlt, kDvrNext, kDvrNextAlt },
    .nextStartCount = 4,
    .headerSize = 16,
    .headerNeeded = 16,
    .lengthField = LE32At(4),
    .lengthAdjust = 16,
    .endCheck = VendorEndCheck::NextStart,
    .resyncPayloadOffset = 16,
};

// There is no length field, so a frame ends where the next start code begins: a code 508 bytes
// after the start gives a payload of 500. The boundary search itself finds the following code, so
// no separate end check is set. startMask also applies to nextStarts, which lets the fourth byte
// differ from frame to frame.
inline constexpr VendorLayout kZwsjLayout {
    .streamType = SP_STREAM_ZWSJ,
    .frameStarts = { kJvsStart },
    .frameStartCount = 1,
    .nextStarts = { kJvsStart },
    .nextStartCount = 1,
    .startMask = kJvsMask,
    .headerSize = 8,
    .headerNeeded = 8,
    .frameEnd = VendorFrameEnd::NextBoundary,
    .abortWord = kZwsjSkip,
};

// Since the type is tested late, ReadShape passes any type as video and TakeFrame rejects all but
// 1 once the whole frame is there. A bad length is still caught earlier, from the header alone.
inline constexpr VendorLayout kSanliLayout {
    .streamType = SP_STREAM_SANLI,
    .frameStarts = { kSanliStart },
    .frameStartCount = 1,
    .nextStarts = { kSanliStart },
    .nextStartCount = 1,
    .headerSize = 32,
    .headerNeeded = 32,
    .lengthField = LE32At(4),
    .lengthAdjust = 32,
    .endCheck = VendorEndCheck::NextStart,
    .typeField = ByteAt(15),
    .videoTypes = { 1 },
    .videoTypeCount = 1,
    .typeTestedLate = true,
};

} // namespace Korzan::StreamParser
