/*
 * Walks the start codes of an MPEG-2 video buffer and turns the headers into a frame description.
 * ParseVideoInfo carries state: a sequence header stores size and rate in the members, a later
 * picture header copies them out, and the picture coding extension adds type and structure, so a
 * buffer holding only a picture depends on earlier calls on the same object. GetFrameType and
 * HasPicture hop between start codes with FindStartCodeUnit and touch no member. The two type
 * answers come from different fields: the f_codes in one case, the coding type of the picture
 * header in the other.
 */
#include "MPEG2ESParser.h"

#include "BitReader.h"
#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kPictureStart = 0x00000100;
constexpr uint32_t kSliceFirst = 0x00000101; // 00 00 01 01 .. AF
constexpr uint32_t kSliceLast = 0x000001AF;
constexpr uint32_t kUserDataStart = 0x000001B2;
constexpr uint32_t kSequenceHeaderStart = 0x000001B3;
constexpr uint32_t kExtensionStart = 0x000001B5;

constexpr uint32_t kSequenceExtension = 1;
constexpr uint32_t kSequenceDisplayExtension = 2;
constexpr uint32_t kQuantMatrixExtension = 3;
constexpr uint32_t kPictureDisplayExtension = 7;
constexpr uint32_t kPictureCodingExtension = 8;

constexpr uint32_t kFCodeUnused = 15;

constexpr int kResultNoSize = -1;
constexpr int kResultEnd = -1;
constexpr int kResultNoAspectRatio = -2;
constexpr int kResultBadFrameRate = -3;
constexpr int kResultMisplacedExtension = -4;

// Frames per second by frame_rate_code.  Codes 1, 4 and 7 are the 1001-based
// rates 24000/1001, 30000/1001 and 60000/1001; like every other integer
// rate of the library they are reported rounded down (23, 29, 59).
constexpr int32_t kFrameRates[13] = { 0, 23, 24, 25, 29, 30, 50, 59, 60, 15, 5, 10, 12 };

} // namespace

int32_t CMPEG2ESParser::FrameRateFromCode(uint32_t frameRateCode) noexcept
{
    // The code comes from a 4-bit field, so 13 to 15 can arrive and would index past the 13 table
    // entries. The 0 returned for them, and for code 0, is what ParseVideoInfo turns into
    // kResultBadFrameRate.
    return frameRateCode >= 1 && frameRateCode <= 12 ? kFrameRates[frameRateCode] : 0;
}

int CMPEG2ESParser::ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame)
{
    if (data == nullptr || frame == nullptr) {
        return kResultEnd;
    }
    BitReader reader(data, length);
    // The sequence and picture coding extensions are only read right after
    // the header they extend.
    uint32_t lastCode = 0;
    for (;;) {
        // Branches may stop in the middle of a byte, and start codes are byte-aligned, so each
        // round realigns before it peeks.
        reader.AlignByte();
        if (reader.BitsLeft() < 32) {
            return kResultEnd;
        }
        const uint32_t code = reader.Peek(32);
        if (code == kSequenceHeaderStart) {
            reader.Skip(32);
            const uint32_t width = reader.Read(12);
            const uint32_t height = reader.Read(12);
            const uint32_t aspectRatio = reader.Read(4);
            const uint32_t frameRateCode = reader.Read(4);
            if (reader.Overrun()) {
                return kResultEnd;
            }
            if (width == 0 || height == 0) {
                return kResultNoSize;
            }
            if (aspectRatio == 0) {
                return kResultNoAspectRatio;
            }
            if (FrameRateFromCode(frameRateCode) == 0) {
                return kResultBadFrameRate;
            }
            // Stored only after every check has passed, so a rejected or cut-off sequence header
            // leaves the values of the previous one in place.
            m_width = static_cast<int32_t>(width);
            m_height = static_cast<int32_t>(height);
            m_frameRate = FrameRateFromCode(frameRateCode);
            lastCode = code;
        } else if (code == kExtensionStart) {
            reader.Skip(32);
            const uint32_t identifier = reader.Read(4);
            if (identifier == kSequenceExtension) {
                if (lastCode != kSequenceHeaderStart) {
                    return kResultMisplacedExtension;
                }
                reader.Skip(11 + 4 + 29);
            } else if (identifier == kSequenceDisplayExtension) {
                reader.Skip(3); // video_format
                if (reader.ReadBit() != 0) { // colour_description
                    reader.Skip(24);
                }
                reader.Skip(14 + 1 + 14 + 3);
            } else if (identifier == kQuantMatrixExtension || identifier == kPictureDisplayExtension) {
                reader.Skip(4);
            } else if (identifier == kPictureCodingExtension) {
                if (lastCode != kPictureStart) {
                    return kResultMisplacedExtension;
                }
                const uint32_t forwardHorizontal = reader.Read(4);
                const uint32_t forwardVertical = reader.Read(4);
                const uint32_t backwardHorizontal = reader.Read(4);
                const uint32_t backwardVertical = reader.Read(4);
                reader.Skip(2); // intra_dc_precision
                const uint32_t pictureStructure = reader.Read(2);
                if (reader.Overrun()) {
                    return kResultEnd;
                }
                // A direction counts as used when either of its f_codes differs from 15, and
                // backward is tested first because a B picture may use both. Codes 3, 3, 15, 15
                // give P; four times 15 gives I.
                if (backwardHorizontal != kFCodeUnused || backwardVertical != kFCodeUnused) {
                    frame->frameSubType = SP_SUBTYPE_B;
                } else if (forwardHorizontal != kFCodeUnused || forwardVertical != kFCodeUnused) {
                    frame->frameSubType = SP_SUBTYPE_P;
                } else {
                    frame->frameSubType = SP_SUBTYPE_I;
                }
                frame->picStructure = static_cast<int32_t>(pictureStructure);
            }
            // An extension takes the place of the header before it, so a second sequence or
            // picture coding extension after it is answered with kResultMisplacedExtension.
            lastCode = code;
        } else if (code == kPictureStart || code == kUserDataStart) {
            reader.Skip(8);
            // User data fills the record here just as a picture header does; on a new parser that
            // has met no sequence header the three values are 0.
            frame->width = m_width;
            frame->height = m_height;
            frame->frameRate = m_frameRate;
            lastCode = code;
        } else if (code >= kSliceFirst && code <= kSliceLast) {
            return 0;
        } else {
            // lastCode stays as it is here, so the unread rest of a header, passed one byte at a
            // time, does not part it from its extension.
            reader.Skip(8);
        }
    }
}

int CMPEG2ESParser::GetFrameType(const uint8_t* data, int length)
{
    if (data == nullptr) {
        return SP_SUBTYPE_UNKNOWN;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 1)) {
        const uint32_t code = 0x00000100u | data[i + 3];
        if (code >= kSliceFirst && code <= kSliceLast) {
            return SP_SUBTYPE_UNKNOWN;
        }
        if (code != kPictureStart) {
            continue;
        }
        BitReader reader(data + i, length - i);
        // The type sits in the three bits after the first 42, so six bytes from the start code on
        // are needed. If the two bytes after the start code are 00 10, ten bits are skipped and
        // the next three, 010, give 2, a P picture.
        reader.Skip(32 + 10); // start code, temporal_reference
        const uint32_t codingType = reader.Read(3);
        if (reader.Overrun()) {
            return SP_SUBTYPE_UNKNOWN;
        }
        switch (codingType) {
        case 1:
            return SP_SUBTYPE_I;
        case 2:
            return SP_SUBTYPE_P;
        case 3:
            return SP_SUBTYPE_B;
        default:
            return SP_SUBTYPE_UNKNOWN;
        }
    }
    return SP_SUBTYPE_UNKNOWN;
}

bool CMPEG2ESParser::HasPicture(const uint8_t* data, int length)
{
    if (data == nullptr) {
        return false;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 1)) {
        const uint8_t code = data[i + 3];
        // Of the slice codes only 01 counts, so a buffer that holds just later slices answers
        // false.
        if (code == 0x00 || code == 0x01 || code == 0xB3 || code == 0xB7 || code == 0xB8) {
            return true;
        }
    }
    return false;
}

bool CMPEG2ESParser::IsFrameBegin(const uint8_t* /*data*/, int /*length*/)
{
    // Frame boundaries of MPEG-2 video are left to the caller's own search
    // for picture start codes.
    return true;
}

} // namespace Korzan::StreamParser
