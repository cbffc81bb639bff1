// The two indexes of file mode and the packed time they report with.
//
// While a file plays, the reading thread appends one FeedMark per frame it
// hands to the player library: how many bytes the player had been given
// after the frame, and where the frame lies in the file.  When the player
// library reports a key frame, the first mark whose data reaches past what
// the player had consumed (less one 188-byte piece) gives the key frame's
// file offset, and a KeyFrameRef goes into the reference index that
// PA_GetRefValue lists.
//
// Audio and data payloads pushed between two video frames belong, in the
// player's bare video stream, to the video frame before them: the player
// sees that frame end only where the next video frame begins.  So such a
// payload extends the mark of the video frame before it instead of getting
// a mark of its own, and a key frame is never placed at an audio frame.
#pragma once

#include <PlayAdaptor.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Korzan::Adaptor {

struct FeedMark {
    uint64_t fedBytes; // bytesFed after this frame's payload (and those it extends) was handed over
    uint64_t fileOffset; // where the frame begins in the file
    bool video; // a video frame, which the audio and data payloads after it extend
};

// Records a fed frame: a video frame, or any frame with no video mark
// before it, gets a mark of its own; other frames extend the last mark.
void AddFeedMark(std::deque<FeedMark>* marks, uint64_t fedBytes, uint64_t fileOffset, bool video);

struct KeyFrameRef {
    uint64_t fileOffset;
    uint32_t time; // the key frame's time stamp from the player library, milliseconds
    uint32_t frameNumber; // frameCounter when the key frame arrived
};

// The player library takes data in pieces of this size; a key frame's
// place is looked for one piece before what it has consumed.
constexpr uint32_t kFeedPieceSize = 188;

// Finds the offset of a key frame reported when the player library had
// consumed target + kFeedPieceSize bytes: drops every mark whose fed bytes
// are below target (signed, so while fewer than one piece is consumed the
// first mark is taken) and answers the file offset of the first mark left,
// which stays.  False when no mark is left.
bool TakeKeyFrameOffset(std::deque<FeedMark>* marks, int64_t target, uint64_t* fileOffset) noexcept;

// The packed 32-bit date and time (StreamAnalzyer/PackedTime.h), from bit
// 31 down: year - 2000 modulo 64 (6 bits), month (4), day (5), hour (5),
// minute (6), second (6).
uint32_t PackCalendarTime(
    int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) noexcept;

// PackTime: a time stamp in milliseconds read as a time since 1970-01-01
// 00:00:00 UTC (whole seconds), converted to the machine's local time and
// packed.  When the conversion fails nothing is written and the result is
// false.
bool PackTime(uint32_t timeStampMs, uint32_t* packed) noexcept;

// The fields of a packed time, the year as 2000 + the 6-bit field.
PlayTimeInfo UnpackTime(uint32_t packed) noexcept;

// The 24 bytes of PA_QueryPlayInfo: six little-endian 32-bit values.
constexpr uint32_t kPlayTimeInfoSize = 24;
void WritePlayTimeInfo(const PlayTimeInfo& info, uint8_t* out) noexcept;

constexpr uint32_t kRefValueHeaderSize = PA_REF_VALUE_HEADER_SIZE;
constexpr uint32_t kRefValueEntrySize = PA_REF_VALUE_ENTRY_SIZE;

// The bytes the whole index needs (header and every entry), at most
// 0xFFFFFFFF.
uint32_t RefValueSize(size_t entryCount) noexcept;

// Writes the header and as many whole entries as fit in length bytes
// (length at least kRefValueHeaderSize); the header's last 12 bytes and
// everything after the last entry stay as they were.  Returns the number of
// entries written.
uint32_t WriteRefValue(const std::vector<KeyFrameRef>& refs, uint8_t* buffer, uint32_t length) noexcept;

} // namespace Korzan::Adaptor
