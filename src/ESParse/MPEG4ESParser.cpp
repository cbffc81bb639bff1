/*
 * Finds picture size, frame rate and picture type in an MPEG-4 visual buffer without keeping
 * anything between calls. ParseVideoInfo walks the headers and lets ParseVisualObject and
 * ParseVideoObjectLayer consume theirs; the Step they return decides whether the walk goes on,
 * succeeds or fails. A rectangular layer has to come before the first VOP in the same buffer, or
 * the call fails. GetFrameType, HasPicture and IsFrameBegin skip that walk and search for VOP
 * start codes. GuessVolFrameRate stands apart: it matches fixed byte patterns instead of reading
 * the fields in order.
 */
#include "MPEG4ESParser.h"

#include "BitReader.h"
#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kVideoObjectFirst = 0x00000100; // 00 00 01 00 .. 1F
constexpr uint32_t kVideoObjectLast = 0x0000011F;
constexpr uint32_t kVideoObjectLayerFirst = 0x00000120; // 00 00 01 20 .. 2F
constexpr uint32_t kVideoObjectLayerLast = 0x0000012F;
constexpr uint32_t kVisualObjectSequenceStart = 0x000001B0;
constexpr uint32_t kVisualObjectSequenceEnd = 0x000001B1;
constexpr uint32_t kUserDataStart = 0x000001B2;
constexpr uint32_t kGroupOfVopStart = 0x000001B3;
constexpr uint32_t kVisualObjectStart = 0x000001B5;
constexpr uint32_t kVopStart = 0x000001B6;
constexpr uint8_t kVopStartCodeByte = 0xB6;

constexpr uint32_t kVisualObjectTypeVideo = 1;
constexpr uint32_t kAspectRatioExtendedPar = 15;
constexpr int kVbvParameterBits = 79; // bit rate, buffer size and occupancy with their markers
constexpr uint32_t kShapeRectangular = 0;
constexpr uint32_t kShapeBinary = 1;
constexpr uint32_t kShapeBinaryOnly = 2;
constexpr uint32_t kShapeGrayscale = 3;
constexpr int32_t kDefaultFrameRate = 25;

// Outcome of one header of the walk.
enum class Step { Continue, Done, Fail };

// Position of the byte after the first 00 00 01 B6 that has a byte after
// it, or -1.
int FindVopHeaderByte(const uint8_t* data, int length) noexcept
{
    if (data == nullptr) {
        return -1;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0 && i + 4 < length;
         i = FindStartCodeUnit(data, length, i + 1)) {
        if (data[i + 3] == kVopStartCodeByte) {
            return i + 4;
        }
    }
    return -1;
}

// vop_coding_type in the top two bits: I, P, B, S (sprite, decoded like P).
int VopCodingTypeToFrameType(uint8_t headerByte) noexcept
{
    switch (headerByte >> 6) {
    case 0:
        return SP_SUBTYPE_I;
    case 2:
        return SP_SUBTYPE_B;
    default:
        return SP_SUBTYPE_P;
    }
}

Step ParseVisualObject(BitReader& reader) noexcept
{
    reader.Skip(32);
    if (reader.ReadBit() != 0) { // is_visual_object_identifier
        reader.Skip(4 + 3); // verid, priority
    }
    if (reader.Read(4) != kVisualObjectTypeVideo || reader.Overrun()) {
        return Step::Fail;
    }
    if (reader.ReadBit() != 0) { // video_signal_type
        reader.Skip(4); // video_format, video_range
        if (reader.ReadBit() != 0) { // colour_description
            reader.Skip(24);
        }
    }
    return Step::Continue;
}

Step ParseVideoObjectLayer(BitReader& reader, FrameRecord* frame) noexcept
{
    reader.Skip(32 + 1 + 8); // start code, random_accessible_vol, video_object_type_indication
    uint32_t verid = 1;
    if (reader.ReadBit() != 0) { // is_object_layer_identifier
        verid = reader.Read(4);
        reader.Skip(3); // priority
    }
    if (reader.Read(4) == kAspectRatioExtendedPar) {
        reader.Skip(16); // par_width, par_height
    }
    if (reader.ReadBit() != 0) { // vol_control_parameters
        reader.Skip(3); // chroma_format, low_delay
        if (reader.ReadBit() != 0) {
            reader.Skip(kVbvParameterBits);
        }
    }
    const uint32_t shape = reader.Read(2);
    if (shape == kShapeGrayscale && verid != 1) {
        reader.Skip(4); // video_object_layer_shape_extension
    }
    reader.Skip(1);
    const uint32_t resolution = reader.Read(16);
    // fixed_vop_time_increment takes as many bits as resolution - 1 needs.
    int incrementBits = 1;
    // For resolution 25 the rest runs 24, 12, 6, 3, 1, which makes 5 bits, enough for 24.
    // Resolutions 0 and 1 keep the single bit; without the test, 0 - 1 would wrap round to a huge
    // unsigned value.
    if (resolution > 1) {
        for (uint32_t rest = resolution - 1; rest > 1; rest >>= 1) {
            ++incrementBits;
        }
    }
    reader.Skip(1);
    uint32_t increment = 0;
    if (reader.ReadBit() != 0) { // fixed_vop_rate
        increment = reader.Read(incrementBits);
    }
    if (reader.Overrun()) {
        return Step::Fail;
    }
    // Whole-number division rounds down: 30000 / 1001 gives 29. An increment of 0, read or left
    // from a layer without a fixed rate, must not reach the division.
    if (increment != 0) {
        frame->frameRate = static_cast<int32_t>(resolution / increment);
    }
    // Only a 0 becomes the default: a rate that the caller or an earlier layer left in the record
    // survives when this layer gives none. This happens before the shape is judged, so a failed
    // layer can still have changed frameRate.
    if (frame->frameRate == 0) {
        frame->frameRate = kDefaultFrameRate;
    }

    switch (shape) {
    case kShapeRectangular: {
        reader.Skip(1);
        const uint32_t width = reader.Read(13);
        reader.Skip(1);
        const uint32_t height = reader.Read(13);
        if (reader.Overrun()) {
            return Step::Fail;
        }
        frame->width = static_cast<int32_t>(width);
        frame->height = static_cast<int32_t>(height);
        return Step::Done;
    }
    case kShapeBinary:
    case kShapeGrayscale:
        return Step::Fail;
    default: // binary only: no size here; a later layer may have one
        // The shape has two bits, so only the value 2 gets here. The && keeps the extra bit from
        // being read for verid 1.
        if (verid != 1 && reader.ReadBit() != 0) {
            return Step::Fail;
        }
        reader.Skip(1);
        return Step::Continue;
    }
}

} // namespace

int CMPEG4ESParser::ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame)
{
    if (data == nullptr || frame == nullptr) {
        return -1;
    }
    BitReader reader(data, length);
    for (;;) {
        reader.AlignByte();
        if (reader.BitsLeft() < 32) {
            return -1;
        }
        const uint32_t code = reader.Peek(32);
        Step step = Step::Continue;
        if (code == kVisualObjectSequenceStart) {
            reader.Skip(40);
        } else if (code == kVisualObjectSequenceEnd) {
            reader.Skip(32);
        } else if (code == kUserDataStart) {
            reader.Skip(48);
        } else if (code == kGroupOfVopStart) {
            // 32 + 20 bits end in the middle of the seventh byte; AlignByte at the top of the loop
            // moves on to the eighth.
            reader.Skip(52);
        } else if (code >= kVideoObjectFirst && code <= kVideoObjectLast) {
            reader.Skip(32);
        } else if (code == kVisualObjectStart) {
            step = ParseVisualObject(reader);
        } else if (code >= kVideoObjectLayerFirst && code <= kVideoObjectLayerLast) {
            step = ParseVideoObjectLayer(reader, frame);
        } else if (code == kVopStart) {
            // A picture before any usable layer: nothing to describe it with.
            return -1;
        } else {
            reader.Skip(8);
        }
        if (step == Step::Done) {
            return 0;
        }
        if (step == Step::Fail) {
            return -1;
        }
    }
}

int CMPEG4ESParser::GetFrameType(const uint8_t* data, int length)
{
    // A VOP start code at the very end of the data gives unknown here, though HasPicture answers
    // true for it, because the type needs the byte that follows.
    const int position = FindVopHeaderByte(data, length);
    return position < 0 ? SP_SUBTYPE_UNKNOWN : VopCodingTypeToFrameType(data[position]);
}

bool CMPEG4ESParser::HasPicture(const uint8_t* data, int length)
{
    if (data == nullptr) {
        return false;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 1)) {
        if (data[i + 3] == kVopStartCodeByte) {
            return true;
        }
    }
    return false;
}

bool CMPEG4ESParser::IsFrameBegin(const uint8_t* data, int length)
{
    if (data == nullptr) {
        return false;
    }
    // A sprite VOP (coding type 3) continues the picture before it.
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0 && i + 4 < length;
         i = FindStartCodeUnit(data, length, i + 1)) {
        // A header byte of 0xC0 or more has 3 in its top two bits; the search then goes on, so a
        // later I, P or B VOP still makes the answer true.
        if (data[i + 3] == kVopStartCodeByte && (data[i + 4] >> 6) != 3) {
            return true;
        }
    }
    return false;
}

void CMPEG4ESParser::GuessVolFrameRate(const uint8_t* bytes, int length, FrameRecord* frame, uint8_t* found) noexcept
{
    if (bytes == nullptr || frame == nullptr || length < kVolGuessBytes) {
        return;
    }
    const uint32_t b[kVolGuessBytes] = { bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
        bytes[8], bytes[9], bytes[10] };
    // Layer with a 15-bit time increment resolution and a 15-bit fixed
    // increment right after it.
    if (b[1] == 0xC8 && b[2] == 0x88) {
        // The resolution is put together from 7 + 8 + 1 bits and the increment from 5 + 8 + 2; the
        // two bits of b[5] between them are left out. With b[3] to b[7] as 3A 98 60 FA 40 this
        // gives 30000 and 1001, so the rate is 29.
        const uint32_t resolution = ((((b[3] & 0x7F) << 8) | b[4]) * 2) | (b[5] >> 7);
        const uint32_t increment = ((((b[5] & 0x1F) << 8) | b[6]) * 4) | (b[7] >> 6);
        if (increment != 0) {
            frame->frameRate = static_cast<int32_t>(resolution / increment);
        }
        // A zero increment leaves frameRate untouched, and the layouts below are not tried.
        return;
    }
    if (b[0] != 0) {
        return;
    }
    if (b[1] == 0x86) {
        // A 16-bit number: the mask keeps the low two bits of b[2], b[3] gives the middle eight
        // and b[4] its top six. 00 00 64 gives 25; a result above 30 becomes the default.
        const uint32_t rate = (((b[2] << 14) | (b[4] >> 2)) & 0xFFFF) | (b[3] << 6);
        frame->frameRate = rate > 30 ? kDefaultFrameRate : static_cast<int32_t>(rate);
        return;
    }
    if (b[1] == 0xC8 && b[2] == 0x08 && b[3] == 0x80) {
        // Five bits, so at most 31: b[4] = 0x0C and b[5] = 0x80 give 24 + 1 = 25.
        frame->frameRate = static_cast<int32_t>(((b[4] & 0x0F) * 2) | (b[5] >> 7));
        return;
    }
    if (b[1] == 0xCA) {
        // Only this layout sets the flag; the others leave *found as the caller set it.
        if (found != nullptr) {
            *found = 1;
        }
        frame->frameRate = static_cast<int32_t>(b[5] >> 3);
    }
}

} // namespace Korzan::StreamParser
