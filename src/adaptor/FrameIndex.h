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
//
// Each mark also keeps the date its record gives, so that the frames the
// player library reports, and the pictures it shows, are dated by the
// recording itself; where the records carry no date the packed time is
// made from the player's time stamp (PackTime) as before.
#pragma once

#include <PlayAdaptor.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Korzan::Adaptor {

// A date of the recording: milliseconds since 1970-01-01 00:00:00 of the
// calendar its records give, which is the recorder's local time.  No time
// zone is applied in either direction, so a date packs back to the fields
// it was made from, on any machine, and a time-stamp difference is added to
// it as it stands.
constexpr int64_t kNoDate = INT64_MIN;

// The date of a record's calendar fields; kNoDate when any is out of range,
// as in a record that carries no date (its fields are left 0).
int64_t CalendarDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
    int32_t millisecond) noexcept;

struct FeedMark {
    uint64_t fedBytes; // bytesFed after this frame's payload (and those it extends) was handed over
    uint64_t fileOffset; // where the frame begins in the file
    bool video; // a video frame, which the audio and data payloads after it extend
    int64_t date = kNoDate; // the frame's date from its record
};

// Records a fed frame: a video frame, or any frame with no video mark
// before it, gets a mark of its own; other frames extend the last mark
// (which keeps its date).
void AddFeedMark(
    std::deque<FeedMark>* marks, uint64_t fedBytes, uint64_t fileOffset, bool video, int64_t date = kNoDate);

struct KeyFrameRef {
    uint64_t fileOffset;
    uint32_t time; // the key frame's time stamp from the player library, milliseconds
    uint32_t frameNumber; // frameCounter when the key frame arrived
    int64_t date = kNoDate; // the date of the frame it came from
};

// The player library takes data in pieces of this size; a key frame's
// place is looked for one piece before what it has consumed.
constexpr uint32_t kFeedPieceSize = 188;

// Finds the fed frame of a frame (a key frame, or any other) reported when
// the player library had consumed target + kFeedPieceSize bytes: drops
// every mark whose fed bytes are below target (signed, so while fewer than
// one piece is consumed the first mark is taken) and answers the file
// offset, and the date when date is not null, of the first mark left, which
// stays.  False when no mark is left.  As the consumed count only grows, the
// marks dropped for one frame would be dropped for any later one.
bool TakeKeyFrameOffset(
    std::deque<FeedMark>* marks, int64_t target, uint64_t* fileOffset, int64_t* date = nullptr) noexcept;

// The packed 32-bit date and time (StreamAnalzyer/PackedTime.h), from bit
// 31 down: year - 2000 modulo 64 (6 bits), month (4), day (5), hour (5),
// minute (6), second (6).
uint32_t PackCalendarTime(
    int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) noexcept;

// PackTime: a time stamp in milliseconds read as a time since 1970-01-01
// 00:00:00 UTC (whole seconds), converted to the machine's local time and
// packed; the date of what no record dates.  When the conversion fails
// nothing is written and the result is false.
bool PackTime(uint32_t timeStampMs, uint32_t* packed) noexcept;

// The packed time of a date (not kNoDate), its fields as they stand.
uint32_t PackDate(int64_t date) noexcept;

// The packed time of a key frame: of its date, or where it has none,
// PackTime of its time stamp (false when that fails).
bool PackRefTime(const KeyFrameRef& ref, uint32_t* packed) noexcept;

// The dates of the frames the player library reported, kept until their
// pictures are shown.  A picture's date is that of the frame with its time
// stamp; a picture with no dated frame of its own (between records) gets
// the date of the last dated picture or frame before it plus the time-stamp
// difference.  Frames stay in arrival order (decoding order) until a
// picture with their time stamp or a later one is shown; at most
// kCapacity wait, the oldest giving way.  No lock of its own.
class CFrameDates {
public:
    static constexpr size_t kCapacity = 256;

    // A reported frame and its date; frames without one are not kept.
    void Add(uint32_t timeStamp, int64_t date) noexcept;
    // The date of the picture with this time stamp, now shown; kNoDate when
    // no dated frame came before it.
    int64_t PictureDate(uint32_t timeStamp) noexcept;
    void Clear() noexcept;

private:
    struct Entry {
        uint32_t timeStamp;
        int64_t date;
    };
    std::array<Entry, kCapacity> m_entries {};
    size_t m_count = 0;
    // The last dated picture.
    uint32_t m_lastStamp = 0;
    int64_t m_lastDate = kNoDate;
};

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
