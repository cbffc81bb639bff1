/*
 * Checks how the FLV1 parser reads a picture header: the size, the frame rate, the picture type
 * and the start code. Pictures cut out of FLV files are compared with stored expectations, and
 * headers written bit by bit cover the size codes, the picture types and cuts that real files do
 * not offer. ParseVideoInfo returns -1 throughout, so the tests judge it by the record it fills.
 * The parser also keeps the type of the last header it could read, and GetFrameType answers from
 * that, so the order of the calls matters.
 */
#include <ESParse/FLV1ESParser.h>

#include "support/EsTestData.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Korzan::StreamParser {
namespace {

using Testing::BitWriter;
using Testing::ExactCopy;

// Starts each parse from zeros, so that a field the parser left alone can be told from one it
// filled, such as a frame rate of 25.
FrameRecord ZeroRecord()
{
    FrameRecord record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

constexpr uint8_t kFlvVideoTag = 9;

// The picture data of every video tag of an FLV file (after the byte with
// frame type and codec id).
std::vector<std::vector<uint8_t>> FlvVideoPictures(const std::vector<uint8_t>& file)
{
    std::vector<std::vector<uint8_t>> pictures;
    // 13 bytes are the file header and the first previous-tag size; a shorter file has no tag to
    // look at.
    if (file.size() < 13) {
        return pictures;
    }
    size_t position = 9 + 4; // file header, first previous-tag size
    while (position + 11 <= file.size()) {
        const uint8_t type = file[position];
        // The size is 24 bits with the high byte first: 00 01 2C is 256 + 44 = 300.
        const size_t size = (size_t(file[position + 1]) << 16) | (size_t(file[position + 2]) << 8) | file[position + 3];
        const size_t data = position + 11;
        // A tag that runs past the end of the file stops the walk; the pictures found before it
        // are kept.
        if (data + size > file.size()) {
            break;
        }
        // A tag of size 1 holds only the byte with frame type and codec id, and so no picture.
        if (type == kFlvVideoTag && size > 1) {
            pictures.emplace_back(file.begin() + data + 1, file.begin() + data + size);
        }
        // The 4 bytes are the previous-tag size behind each tag. A tag at 13 with size 300 has its
        // data at 24, and the next tag starts at 328.
        position = data + size + 4;
    }
    return pictures;
}

// --- ffmpeg samples ---------------------------------------------------------

const char* const kFlvSamples[] = {
    "es/flv1_320x240.flv", // a size of the fixed table
    "es/flv1_200x120.flv", // custom size in 8 bits
    "es/flv1_400x304.flv", // custom size in 16 bits
};

class Flv1SampleTest : public ::testing::TestWithParam<const char*> { };

TEST_P(Flv1SampleTest, DescribesEveryPictureAsFfmpegCodedIt)
{
    const std::vector<uint8_t> file = Testing::ReadTestFile(GetParam());
    const Testing::EsExpectation expectation = Testing::ReadEsExpectation(GetParam());
    ASSERT_TRUE(expectation.loaded);
    ASSERT_EQ(expectation.rate, "25/1");
    const auto pictures = FlvVideoPictures(file);
    // The loop below uses one index for both lists, so their lengths must agree first.
    ASSERT_EQ(pictures.size(), expectation.pictures.size());

    // One parser reads all the pictures in turn, so a type left over from the picture before would
    // show up.
    CFLV1ESParser parser;
    EXPECT_EQ(parser.GetEncodeType(), SP_ENC_FLV1);
    EXPECT_EQ(parser.GetFrameType(nullptr, 0), -1); // nothing read yet
    for (size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        const ExactCopy picture(pictures[k]);
        const int type = Testing::PictureTypeCode(expectation.pictures[k].type);
        EXPECT_TRUE(parser.HasPicture(picture.data(), picture.size()));
        EXPECT_TRUE(parser.IsFrameBegin(picture.data(), picture.size()));
        FrameRecord record = ZeroRecord();
        // The -1 is no sign of failure here: the record is filled all the same, as the next checks
        // show.
        EXPECT_EQ(parser.ParseVideoInfo(picture.data(), picture.size(), &record), -1);
        EXPECT_EQ(record.width, expectation.width);
        EXPECT_EQ(record.height, expectation.height);
        EXPECT_EQ(record.frameRate, 25);
        EXPECT_EQ(record.frameSubType, type);
        EXPECT_EQ(parser.GetFrameType(picture.data(), picture.size()), type);
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Flv1SampleTest, ::testing::ValuesIn(kFlvSamples));

// --- hand-built headers -----------------------------------------------------

struct PictureHeader {
    // The default stands for 320 x 240 and needs no width or height in the header.
    uint32_t sizeCode = 5;
    uint32_t width = 0; // for size codes 0 and 1
    uint32_t height = 0;
    uint32_t pictureType = 0;
    // Number of extra-information bytes, each written behind a flag bit of 1.
    int extraBytes = 0;
};

// Writes the fields in stream order. The picture type starts at bit 33, or at bit 49 or 65 when
// the size is written out in 8 or 16 bits per side.
std::vector<uint8_t> Header(const PictureHeader& h)
{
    BitWriter writer;
    writer.Put(1, 17); // PictureStartCode
    writer.Put(0, 5); // Version
    writer.Put(0x2A, 8); // TemporalReference
    writer.Put(h.sizeCode, 3);
    if (h.sizeCode == 0) {
        writer.Put(h.width, 8);
        writer.Put(h.height, 8);
    } else if (h.sizeCode == 1) {
        writer.Put(h.width, 16);
        writer.Put(h.height, 16);
    }
    writer.Put(h.pictureType, 2);
    writer.Put(1, 1); // DeblockingFlag
    writer.Put(12, 5); // Quantizer
    for (int k = 0; k < h.extraBytes; ++k) {
        writer.Put(1, 1);
        writer.Put(0xFF, 8);
    }
    // The 0 flag ends the extra information; without it the data that follows would be read as
    // more of it.
    writer.Put(0, 1);
    writer.Put(0xFF, 8); // macroblock data
    return writer.Bytes();
}

struct SizeCase {
    PictureHeader header;
    int width;
    int height;
};

TEST(Flv1ESParser, PictureSizeFromTheSizeCode)
{
    const SizeCase cases[] = {
        { { .sizeCode = 0, .width = 200, .height = 120 }, 200, 120 },
        { { .sizeCode = 1, .width = 1000, .height = 65535 }, 1000, 65535 },
        { { .sizeCode = 2 }, 352, 288 },
        { { .sizeCode = 3 }, 176, 144 },
        { { .sizeCode = 4 }, 128, 96 },
        { { .sizeCode = 5 }, 320, 240 },
        { { .sizeCode = 6 }, 160, 120 },
        { { .sizeCode = 7 }, 0, 0 },
    };
    for (const SizeCase& c : cases) {
        CFLV1ESParser parser;
        const ExactCopy header(Header(c.header));
        FrameRecord record = ZeroRecord();
        // Size code 7 must give 0, which a zeroed record would show even if nothing had been
        // written. With -5 in place the test sees that the width really is set.
        record.width = -5;
        EXPECT_EQ(parser.ParseVideoInfo(header.data(), header.size(), &record), -1);
        EXPECT_EQ(record.width, c.width) << "size code " << c.header.sizeCode;
        EXPECT_EQ(record.height, c.height) << "size code " << c.header.sizeCode;
        EXPECT_EQ(record.frameRate, 25);
    }
}

TEST(Flv1ESParser, PictureTypeIsKeptForGetFrameType)
{
    // 3 is reserved and stands for no picture type of the record.
    const std::pair<uint32_t, int> cases[] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, -1 }, { 1, 1 } };
    CFLV1ESParser parser;
    for (const auto& [pictureType, expected] : cases) {
        // The number of extra bytes varies along with the type. They come after it in the header
        // and must not affect it.
        const ExactCopy header(Header({ .pictureType = pictureType, .extraBytes = int(pictureType) }));
        FrameRecord record = ZeroRecord();
        parser.ParseVideoInfo(header.data(), header.size(), &record);
        EXPECT_EQ(record.frameSubType, expected);
        // Called without data, so the answer can come only from the header parsed just before.
        EXPECT_EQ(parser.GetFrameType(nullptr, 0), expected);
    }
}

TEST(Flv1ESParser, HeaderCutShortLeavesTheRecordAndTheKeptType)
{
    const std::vector<uint8_t> header = Header({ .sizeCode = 1, .width = 640, .height = 480, .pictureType = 1 });
    CFLV1ESParser parser;
    const ExactCopy whole(header);
    FrameRecord record = ZeroRecord();
    parser.ParseVideoInfo(whole.data(), whole.size(), &record);
    // The kept type must be 1 before the cuts begin, since a new parser answers -1 and the loop is
    // to show that this 1 survives.
    ASSERT_EQ(parser.GetFrameType(nullptr, 0), 1);
    // The picture type ends at bit 67: every shorter cut must leave all as it was.
    for (size_t cut = 0; cut < 9; ++cut) {
        const ExactCopy prefix(std::vector<uint8_t>(header.begin(), header.begin() + cut));
        record = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(prefix.data(), prefix.size(), &record), -1);
        EXPECT_EQ(record.width, 0) << "cut " << cut;
        // Even the constant rate of 25 is not written until the header has been read as far as the
        // type.
        EXPECT_EQ(record.frameRate, 0) << "cut " << cut;
        EXPECT_EQ(parser.GetFrameType(nullptr, 0), 1) << "cut " << cut;
    }
    EXPECT_EQ(parser.ParseVideoInfo(nullptr, 9, &record), -1);
    EXPECT_EQ(parser.ParseVideoInfo(whole.data(), whole.size(), nullptr), -1);
}

TEST(Flv1ESParser, HasPictureChecksTheStartCode)
{
    // The start code is 16 zero bits and a 1, so the third byte must have its top bit set. In 0x84
    // the bits behind it make the version 1, which is accepted too. The false cases have the 1 too
    // late, too early or cut off.
    const std::pair<std::vector<uint8_t>, bool> cases[] = {
        { { 0x00, 0x00, 0x80 }, true },
        { { 0x00, 0x00, 0x84, 0x02 }, true },
        { { 0x00, 0x00, 0x00, 0x80 }, false },
        { { 0x00, 0x01, 0x80 }, false },
        { { 0x00, 0x00 }, false },
        { {}, false },
    };
    CFLV1ESParser parser;
    for (const auto& [bytes, expected] : cases) {
        const ExactCopy copy(bytes);
        EXPECT_EQ(parser.HasPicture(copy.data(), copy.size()), expected) << bytes.size();
    }
    // A null pointer is refused even when the length claims enough bytes.
    EXPECT_FALSE(parser.HasPicture(nullptr, 3));
}

// --- robustness -------------------------------------------------------------

TEST(Flv1ESParser, DamagedAndTruncatedHeadersStayInBoundsAndInRange)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* name : kFlvSamples) {
        for (const auto& picture : FlvVideoPictures(Testing::ReadTestFile(name))) {
            // The longest header without extra information takes 74 bits, so 24 bytes hold all of
            // it and some picture data.
            seeds.emplace_back(picture.begin(), picture.begin() + std::min<size_t>(picture.size(), 24));
        }
    }
    ASSERT_FALSE(seeds.empty());
    seeds.push_back(Header({ .sizeCode = 1, .width = 65535, .height = 65535, .pictureType = 2, .extraBytes = 3 }));

    CFLV1ESParser parser;
    // A failed ASSERT leaves only this lambda; the loops below go on with the next input.
    auto check = [&parser](const std::vector<uint8_t>& bytes) {
        const ExactCopy copy(bytes);
        FrameRecord record = ZeroRecord();
        ASSERT_EQ(parser.ParseVideoInfo(copy.data(), copy.size(), &record), -1);
        ASSERT_TRUE(record.width >= 0 && record.width <= 65535);
        ASSERT_TRUE(record.height >= 0 && record.height <= 65535);
        ASSERT_TRUE(record.frameSubType >= -1 && record.frameSubType <= 2);
        // 0 means that the header was cut too short to be read, 25 that it was read.
        ASSERT_TRUE(record.frameRate == 0 || record.frameRate == 25);
        const int type = parser.GetFrameType(copy.data(), copy.size());
        ASSERT_TRUE(type >= -1 && type <= 2);
        // The answers of these two calls are not judged, as damaged bytes may give either; they
        // are made so that the reads happen on such input.
        parser.HasPicture(copy.data(), copy.size());
        parser.IsFrameBegin(copy.data(), copy.size());
    };
    for (const auto& seed : seeds) {
        // Runs from the empty input up to and including the whole seed.
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            check(std::vector<uint8_t>(seed.begin(), seed.begin() + cut));
        }
    }
    // A run of extra-information flags reaching the end of the data.
    check(std::vector<uint8_t>(64, 0xFF));
    Testing::Mutator mutator(0x464C5631);
    for (int round = 0; round < 4000; ++round) {
        check(mutator.Mutate(seeds[mutator.Below(static_cast<uint32_t>(seeds.size()))]));
    }
}

} // namespace
} // namespace Korzan::StreamParser
