#include <ESParse/MPEG2ESParser.h>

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

FrameRecord ZeroRecord()
{
    FrameRecord record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

bool Holds(const std::vector<uint8_t>& bytes, uint8_t code)
{
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == code) {
            return true;
        }
    }
    return false;
}

// --- ffmpeg samples ---------------------------------------------------------

struct Mpeg2Sample {
    const char* name;
    int frameRate;
};

const Mpeg2Sample kMpeg2Samples[] = {
    { "es/mpeg2_352x288_25_ibbp.m2v", 25 }, { "es/mpeg2_176x144_2997.m2v", 29 }, // 30000/1001, rounded down
};

class Mpeg2SampleTest : public ::testing::TestWithParam<Mpeg2Sample> { };

TEST_P(Mpeg2SampleTest, DescribesEveryPictureAsFfmpegCodedIt)
{
    const std::vector<uint8_t> data = Testing::ReadTestFile(GetParam().name);
    const Testing::EsExpectation expectation = Testing::ReadEsExpectation(GetParam().name);
    ASSERT_FALSE(data.empty());
    ASSERT_TRUE(expectation.loaded);
    const auto pictures = Testing::SplitAtPictures(data, expectation);

    // One parser for the whole stream, as a container uses it: the size and
    // rate of the sequence header reach the pictures after it.
    CMPEG2ESParser parser;
    EXPECT_EQ(parser.GetEncodeType(), SP_ENC_MPEG2);
    for (size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        const ExactCopy picture(pictures[k]);
        const int type = Testing::PictureTypeCode(expectation.pictures[k].type);
        FrameRecord record = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(picture.data(), picture.size(), &record), 0);
        EXPECT_EQ(record.width, expectation.width);
        EXPECT_EQ(record.height, expectation.height);
        EXPECT_EQ(record.frameRate, GetParam().frameRate);
        EXPECT_EQ(record.frameSubType, type); // from the f_codes
        EXPECT_EQ(record.picStructure, 3);
        EXPECT_EQ(parser.GetFrameType(picture.data(), picture.size()), type); // from picture_coding_type
        EXPECT_TRUE(parser.HasPicture(picture.data(), picture.size()));
        EXPECT_TRUE(parser.IsFrameBegin(picture.data(), picture.size()));
    }
}

TEST_P(Mpeg2SampleTest, PictureWithoutAnEarlierSequenceHeaderHasNoSize)
{
    const std::vector<uint8_t> data = Testing::ReadTestFile(GetParam().name);
    const auto pictures = Testing::SplitAtPictures(data, Testing::ReadEsExpectation(GetParam().name));
    const auto bare = std::find_if(
        pictures.begin(), pictures.end(), [](const std::vector<uint8_t>& bytes) { return !Holds(bytes, 0xB3); });
    ASSERT_NE(bare, pictures.end());
    const ExactCopy picture(*bare);
    CMPEG2ESParser parser;
    FrameRecord record = ZeroRecord();
    EXPECT_EQ(parser.ParseVideoInfo(picture.data(), picture.size(), &record), 0);
    EXPECT_EQ(record.width, 0);
    EXPECT_EQ(record.frameRate, 0);
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mpeg2SampleTest, ::testing::ValuesIn(kMpeg2Samples));

// --- hand-built headers -----------------------------------------------------

void PutSequenceHeader(BitWriter& writer, uint32_t width, uint32_t height, uint32_t aspectRatio, uint32_t frameRateCode)
{
    writer.Put(0x000001B3, 32);
    writer.Put(width, 12);
    writer.Put(height, 12);
    writer.Put(aspectRatio, 4);
    writer.Put(frameRateCode, 4);
    writer.Put(0x3FFFF, 18); // bit_rate_value
    writer.Put(1, 1);
    writer.Put(112, 10); // vbv_buffer_size_value
    writer.Put(0, 3); // constrained, no quantiser matrices
    writer.AlignZero();
}

void PutSequenceExtension(BitWriter& writer)
{
    writer.Put(0x000001B5, 32);
    writer.Put(1, 4);
    writer.Put(0x48, 8); // main profile, main level
    writer.Put(1, 1); // progressive_sequence
    writer.Put(1, 2); // 4:2:0
    writer.Put(0, 4);
    writer.Put(0, 12);
    writer.Put(1, 1);
    writer.Put(0, 8);
    writer.Put(0, 1);
    writer.Put(0, 7);
    writer.AlignZero();
}

void PutSequenceDisplayExtension(BitWriter& writer, bool colourDescription)
{
    writer.Put(0x000001B5, 32);
    writer.Put(2, 4);
    writer.Put(5, 3);
    writer.Put(colourDescription, 1);
    if (colourDescription) {
        writer.Put(0x010101, 24);
    }
    writer.Put(720, 14);
    writer.Put(1, 1);
    writer.Put(576, 14);
    writer.AlignZero();
}

void PutPictureHeader(BitWriter& writer, uint32_t codingType)
{
    writer.Put(0x00000100, 32);
    writer.Put(5, 10); // temporal_reference
    writer.Put(codingType, 3);
    writer.Put(0xFFFF, 16);
    if (codingType == 2 || codingType == 3) {
        writer.Put(0x7, 4);
    }
    if (codingType == 3) {
        writer.Put(0x7, 4);
    }
    writer.Put(0, 1);
    writer.AlignZero();
}

void PutPictureCodingExtension(BitWriter& writer, const uint32_t (&fCodes)[4], uint32_t structure)
{
    writer.Put(0x000001B5, 32);
    writer.Put(8, 4);
    for (uint32_t code : fCodes) {
        writer.Put(code, 4);
    }
    writer.Put(0, 2);
    writer.Put(structure, 2);
    writer.Put(0x81, 8);
    writer.Put(0x80, 8);
    writer.AlignZero();
}

void PutSlice(BitWriter& writer)
{
    writer.PutBytes({ 0x00, 0x00, 0x01, 0x01, 0x12, 0x34, 0x56 });
}

// Sequence header, sequence extension, picture, picture coding extension, slice.
std::vector<uint8_t> Frame(uint32_t width, uint32_t height, uint32_t aspectRatio, uint32_t frameRateCode,
    uint32_t codingType = 1, const uint32_t (&fCodes)[4] = { 15, 15, 15, 15 }, uint32_t structure = 3)
{
    BitWriter writer;
    PutSequenceHeader(writer, width, height, aspectRatio, frameRateCode);
    PutSequenceExtension(writer);
    PutPictureHeader(writer, codingType);
    PutPictureCodingExtension(writer, fCodes, structure);
    PutSlice(writer);
    return writer.Bytes();
}

std::vector<uint8_t> PictureOnly(uint32_t codingType, const uint32_t (&fCodes)[4] = { 15, 15, 15, 15 })
{
    BitWriter writer;
    PutPictureHeader(writer, codingType);
    PutPictureCodingExtension(writer, fCodes, 3);
    PutSlice(writer);
    return writer.Bytes();
}

struct SequenceCase {
    const char* what;
    uint32_t width, height, aspectRatio, frameRateCode;
    int result;
};

const SequenceCase kSequenceCases[] = {
    { "PAL", 720, 576, 2, 3, 0 },
    { "zero width", 0, 576, 2, 3, -1 },
    { "zero height", 720, 0, 2, 3, -1 },
    { "zero aspect ratio", 720, 576, 0, 3, -2 },
    { "frame_rate_code 0", 720, 576, 2, 0, -3 },
    { "frame_rate_code 13", 720, 576, 2, 13, -3 },
    { "frame_rate_code 15", 720, 576, 2, 15, -3 },
};

class Mpeg2SequenceTest : public ::testing::TestWithParam<SequenceCase> { };

TEST_P(Mpeg2SequenceTest, OnlyAValidSequenceHeaderChangesTheKeptValues)
{
    const SequenceCase& c = GetParam();
    CMPEG2ESParser parser;
    FrameRecord record = ZeroRecord();
    const ExactCopy earlier(Frame(352, 288, 1, 6));
    ASSERT_EQ(parser.ParseVideoInfo(earlier.data(), earlier.size(), &record), 0);

    const ExactCopy frame(Frame(c.width, c.height, c.aspectRatio, c.frameRateCode));
    record = ZeroRecord();
    EXPECT_EQ(parser.ParseVideoInfo(frame.data(), frame.size(), &record), c.result);

    const ExactCopy picture(PictureOnly(2, { 1, 1, 15, 15 }));
    record = ZeroRecord();
    ASSERT_EQ(parser.ParseVideoInfo(picture.data(), picture.size(), &record), 0);
    const bool valid = c.result == 0;
    EXPECT_EQ(record.width, valid ? 720 : 352);
    EXPECT_EQ(record.height, valid ? 576 : 288);
    EXPECT_EQ(record.frameRate, valid ? 25 : 50);
    EXPECT_EQ(record.frameSubType, 1);
}

INSTANTIATE_TEST_SUITE_P(Headers, Mpeg2SequenceTest, ::testing::ValuesIn(kSequenceCases));

TEST(Mpeg2ESParser, FrameRateByCode)
{
    const int kRates[13] = { 0, 23, 24, 25, 29, 30, 50, 59, 60, 15, 5, 10, 12 };
    for (uint32_t code = 1; code <= 12; ++code) {
        CMPEG2ESParser parser;
        const ExactCopy frame(Frame(176, 144, 1, code));
        FrameRecord record = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(frame.data(), frame.size(), &record), 0) << "code " << code;
        EXPECT_EQ(record.frameRate, kRates[code]) << "code " << code;
        EXPECT_EQ(CMPEG2ESParser::FrameRateFromCode(code), kRates[code]);
    }
}

struct CodingCase {
    uint32_t codingType;
    uint32_t fCodes[4];
    uint32_t structure;
    int subType; // from the f_codes
    int frameType; // from picture_coding_type
};

TEST(Mpeg2ESParser, PictureTypeFromTheCodingExtensionAndTheHeader)
{
    const CodingCase cases[] = {
        { 1, { 15, 15, 15, 15 }, 3, 0, 0 },
        { 2, { 2, 2, 15, 15 }, 3, 1, 1 },
        { 2, { 15, 2, 15, 15 }, 3, 1, 1 },
        { 3, { 2, 2, 2, 2 }, 3, 2, 2 },
        { 3, { 15, 15, 15, 2 }, 1, 2, 2 },
        { 1, { 15, 15, 15, 15 }, 1, 0, 0 }, // top field
        { 1, { 15, 15, 15, 15 }, 2, 0, 0 }, // bottom field
        { 4, { 15, 15, 15, 15 }, 3, 0, -1 }, // D picture
        { 0, { 15, 15, 15, 15 }, 3, 0, -1 },
    };
    for (const CodingCase& c : cases) {
        CMPEG2ESParser parser;
        const ExactCopy frame(Frame(352, 288, 1, 3, c.codingType, c.fCodes, c.structure));
        FrameRecord record = ZeroRecord();
        record.frameSubType = 7;
        EXPECT_EQ(parser.ParseVideoInfo(frame.data(), frame.size(), &record), 0);
        EXPECT_EQ(record.frameSubType, c.subType) << "coding type " << c.codingType;
        EXPECT_EQ(record.picStructure, static_cast<int>(c.structure));
        EXPECT_EQ(parser.GetFrameType(frame.data(), frame.size()), c.frameType) << "coding type " << c.codingType;
    }
}

TEST(Mpeg2ESParser, ExtensionsOutOfPlaceAreRefused)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int result;
    };
    BitWriter sequenceExtensionAfterPicture;
    PutPictureHeader(sequenceExtensionAfterPicture, 1);
    PutSequenceExtension(sequenceExtensionAfterPicture);
    PutSlice(sequenceExtensionAfterPicture);

    BitWriter codingExtensionAfterSequence;
    PutSequenceHeader(codingExtensionAfterSequence, 352, 288, 1, 3);
    PutPictureCodingExtension(codingExtensionAfterSequence, { 15, 15, 15, 15 }, 3);
    PutSlice(codingExtensionAfterSequence);

    // The display extension may come anywhere; with and without colour
    // description the walk stays on its feet.
    BitWriter displayExtensions;
    PutSequenceHeader(displayExtensions, 352, 288, 1, 3);
    PutSequenceExtension(displayExtensions);
    PutSequenceDisplayExtension(displayExtensions, true);
    PutSequenceDisplayExtension(displayExtensions, false);
    displayExtensions.PutBytes({ 0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40 }); // group of pictures
    PutPictureHeader(displayExtensions, 1);
    PutPictureCodingExtension(displayExtensions, { 15, 15, 15, 15 }, 3);
    PutSlice(displayExtensions);

    const Case cases[] = {
        { "sequence extension after a picture", sequenceExtensionAfterPicture.Bytes(), -4 },
        { "picture coding extension after a sequence header", codingExtensionAfterSequence.Bytes(), -4 },
        { "display extensions and group of pictures", displayExtensions.Bytes(), 0 },
    };
    for (const Case& c : cases) {
        CMPEG2ESParser parser;
        const ExactCopy bytes(c.bytes);
        FrameRecord record = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(bytes.data(), bytes.size(), &record), c.result) << c.what;
    }
}

TEST(Mpeg2ESParser, WalkEndsAtTheFirstSliceOrTheEndOfTheData)
{
    CMPEG2ESParser parser;
    FrameRecord record = ZeroRecord();
    // A slice before the picture: the walk stops there, and the picture type
    // cannot be told.
    BitWriter sliceFirst;
    PutSlice(sliceFirst);
    PutPictureHeader(sliceFirst, 2);
    const ExactCopy first(sliceFirst.Bytes());
    EXPECT_EQ(parser.ParseVideoInfo(first.data(), first.size(), &record), 0);
    EXPECT_EQ(parser.GetFrameType(first.data(), first.size()), -1);

    // Without a slice, every cut ends in -1 and never reads past the copy.
    const std::vector<uint8_t> frame = Frame(720, 576, 2, 3);
    const std::vector<uint8_t> headers(frame.begin(), frame.end() - 7);
    for (size_t cut = 0; cut <= headers.size(); ++cut) {
        const ExactCopy prefix(std::vector<uint8_t>(headers.begin(), headers.begin() + cut));
        EXPECT_EQ(parser.ParseVideoInfo(prefix.data(), prefix.size(), &record), -1) << "cut " << cut;
        const int type = parser.GetFrameType(prefix.data(), prefix.size());
        EXPECT_TRUE(type == -1 || type == 0) << "cut " << cut;
    }
    // Cut inside the picture header, before picture_coding_type is complete.
    const ExactCopy shortPicture(std::vector<uint8_t> { 0x00, 0x00, 0x01, 0x00, 0x01 });
    EXPECT_EQ(parser.GetFrameType(shortPicture.data(), shortPicture.size()), -1);
    EXPECT_EQ(parser.ParseVideoInfo(nullptr, 4, &record), -1);
    EXPECT_EQ(parser.ParseVideoInfo(first.data(), first.size(), nullptr), -1);
    EXPECT_EQ(parser.GetFrameType(nullptr, 4), -1);
}

TEST(Mpeg2ESParser, HasPictureLooksForPictureLevelStartCodes)
{
    const std::pair<uint8_t, bool> cases[] = { { 0x00, true }, { 0x01, true }, { 0xB3, true }, { 0xB7, true },
        { 0xB8, true }, { 0xB5, false }, { 0xB2, false }, { 0x02, false } };
    CMPEG2ESParser parser;
    for (const auto& [code, expected] : cases) {
        const ExactCopy bytes(std::vector<uint8_t> { 0x47, 0x00, 0x00, 0x01, code });
        EXPECT_EQ(parser.HasPicture(bytes.data(), bytes.size()), expected) << int(code);
        const ExactCopy cut(std::vector<uint8_t> { 0x00, 0x00, 0x01 });
        EXPECT_FALSE(parser.HasPicture(cut.data(), cut.size()));
    }
    EXPECT_FALSE(parser.HasPicture(nullptr, 5));
}

// --- robustness -------------------------------------------------------------

TEST(Mpeg2ESParser, DamagedAndTruncatedHeadersStayInBoundsAndInRange)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const Mpeg2Sample& sample : kMpeg2Samples) {
        const std::vector<uint8_t> data = Testing::ReadTestFile(sample.name);
        const auto pictures = Testing::SplitAtPictures(data, Testing::ReadEsExpectation(sample.name));
        ASSERT_GT(pictures.size(), 1u);
        seeds.emplace_back(pictures[0].begin(), pictures[0].begin() + std::min<size_t>(pictures[0].size(), 96));
        seeds.emplace_back(pictures[1].begin(), pictures[1].begin() + std::min<size_t>(pictures[1].size(), 48));
    }
    seeds.push_back(Frame(720, 576, 2, 3, 3, { 2, 2, 2, 2 }, 1));

    CMPEG2ESParser parser;
    auto check = [&parser](const std::vector<uint8_t>& bytes) {
        const ExactCopy copy(bytes);
        FrameRecord record = ZeroRecord();
        const int result = parser.ParseVideoInfo(copy.data(), copy.size(), &record);
        ASSERT_TRUE(result <= 0 && result >= -4);
        ASSERT_TRUE(record.width >= 0 && record.width < 4096);
        ASSERT_TRUE(record.height >= 0 && record.height < 4096);
        ASSERT_TRUE(record.frameRate >= 0 && record.frameRate <= 60);
        ASSERT_TRUE(record.frameSubType >= 0 && record.frameSubType <= 2);
        ASSERT_TRUE(record.picStructure >= 0 && record.picStructure <= 3);
        const int type = parser.GetFrameType(copy.data(), copy.size());
        ASSERT_TRUE(type >= -1 && type <= 2);
        parser.HasPicture(copy.data(), copy.size());
    };
    for (const auto& seed : seeds) {
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            check(std::vector<uint8_t>(seed.begin(), seed.begin() + cut));
        }
    }
    Testing::Mutator mutator(0x4D503256);
    for (int round = 0; round < 6000; ++round) {
        check(mutator.Mutate(seeds[mutator.Below(static_cast<uint32_t>(seeds.size()))]));
    }
}

} // namespace
} // namespace Korzan::StreamParser
