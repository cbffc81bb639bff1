#include "FLV1ESParser.h"

#include "BitReader.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kPictureStartCode = 1; // 0000 0000 0000 0000 1
constexpr int kPictureStartCodeBits = 17;
constexpr uint32_t kPictureSizeCustom8 = 0; // width and height follow in 8 bits each
constexpr uint32_t kPictureSizeCustom16 = 1; // ... in 16 bits each
constexpr uint32_t kPictureTypeReserved = 3;
constexpr int32_t kFlvFrameRate = 25;

struct PictureSize {
    int32_t width;
    int32_t height;
};

// The fixed sizes of PictureSize 2 to 7 (7 is reserved).
constexpr PictureSize kFixedSizes[8] = { { 0, 0 }, { 0, 0 }, { 352, 288 }, { 176, 144 }, { 128, 96 }, { 320, 240 },
    { 160, 120 }, { 0, 0 } };

} // namespace

int CFLV1ESParser::ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame)
{
    if (data == nullptr || frame == nullptr) {
        return -1;
    }
    BitReader reader(data, length);
    reader.AlignByte();
    reader.Skip(kPictureStartCodeBits + 5 + 8); // start code, Version, TemporalReference
    const uint32_t sizeCode = reader.Read(3);
    PictureSize size = kFixedSizes[sizeCode];
    if (sizeCode == kPictureSizeCustom8) {
        size.width = static_cast<int32_t>(reader.Read(8));
        size.height = static_cast<int32_t>(reader.Read(8));
    } else if (sizeCode == kPictureSizeCustom16) {
        size.width = static_cast<int32_t>(reader.Read(16));
        size.height = static_cast<int32_t>(reader.Read(16));
    }
    const uint32_t pictureType = reader.Read(2);
    if (reader.Overrun()) {
        return -1;
    }
    frame->width = size.width;
    frame->height = size.height;
    // Type 3 is reserved: no picture type of the record stands for it.
    m_lastPictureType = pictureType == kPictureTypeReserved ? SP_SUBTYPE_UNKNOWN : static_cast<int32_t>(pictureType);
    frame->frameSubType = m_lastPictureType;
    reader.Skip(1); // DeblockingFlag
    reader.Skip(5); // Quantizer
    // Each set ExtraInformationFlag is followed by 8 bits; past the end of the
    // data the flag reads 0, so the loop ends there.
    while (reader.ReadBit() != 0) {
        reader.Skip(8);
    }
    frame->frameRate = kFlvFrameRate;
    return -1;
}

int CFLV1ESParser::GetFrameType(const uint8_t* /*data*/, int /*length*/)
{
    return m_lastPictureType;
}

bool CFLV1ESParser::HasPicture(const uint8_t* data, int length)
{
    if (data == nullptr || static_cast<int64_t>(length) * 8 < kPictureStartCodeBits) {
        return false;
    }
    BitReader reader(data, length);
    reader.AlignByte();
    return reader.Peek(kPictureStartCodeBits) == kPictureStartCode;
}

bool CFLV1ESParser::IsFrameBegin(const uint8_t* /*data*/, int /*length*/)
{
    // Each FLV video tag carries exactly one picture.
    return true;
}

} // namespace Korzan::StreamParser
