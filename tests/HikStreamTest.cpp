// The Hik program stream (145) and the Hik private stream (144): the streams
// of tests/data/hik/make_hik_streams.py against their manifests at every
// block size, detected and forced, their damage knobs, and the header
// checks the detector borrows.
#include "StreamAnalzyer/LogicData.h"
#include "StreamAnalzyer/MPEG-2/HikPrivateStream.h"
#include "StreamAnalzyer/MPEG-2/HikPsStream.h"
#include "support/Manifests.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace Korzan::StreamParser;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::HikPrivateManifestLine;
using Korzan::Testing::HikPsManifestLine;
using Korzan::Testing::ReadManifestLines;
using Korzan::Testing::ReadTestFile;
using Bytes = std::vector<uint8_t>;

uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& f : frames) {
        total += f.record.frameLength;
    }
    return total;
}

struct ManifestCase {
    const char* file;
    int streamType;
    bool privateFormat;
    bool wholeFile; // the records' lengths add up to the file
};

class HikManifest : public testing::TestWithParam<ManifestCase> { };

// Exactly the records of the manifest, whatever the block size, detected or
// given the type.
TEST_P(HikManifest, RecordsMatchAtEveryBlockSize)
{
    const ManifestCase& c = GetParam();
    const std::string name = std::string("hik/") + c.file;
    const Bytes stream = ReadTestFile(name);
    ASSERT_FALSE(stream.empty());
    const std::vector<std::string> expected = ReadManifestLines(name);
    ASSERT_FALSE(expected.empty());
    for (int forced : { c.streamType, 0 }) {
        for (size_t blockSize : { size_t { 1 }, size_t { 5 }, size_t { 2047 }, size_t { 8192 }, size_t { 1048576 } }) {
            SCOPED_TRACE("block size " + std::to_string(blockSize) + (forced != 0 ? " forced" : " detected"));
            FeedOptions options;
            options.blockSize = blockSize;
            options.forcedType = forced;
            const std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
            std::vector<std::string> lines;
            for (const CapturedFrame& f : frames) {
                lines.push_back(c.privateFormat ? HikPrivateManifestLine(f) : HikPsManifestLine(f));
            }
            ASSERT_EQ(lines.size(), expected.size());
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i], expected[i]) << "record " << i;
            }
            if (c.wholeFile) {
                EXPECT_EQ(TotalLength(frames), stream.size());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, HikManifest,
    testing::Values(ManifestCase { "hik_ps_h264.mpg", SP_STREAM_HIK_PS, false, true },
        ManifestCase { "hik_private_a.hik", SP_STREAM_HIK_PRIVATE, true, true },
        ManifestCase { "hik_private_b.hik", SP_STREAM_HIK_PRIVATE, true, true },
        ManifestCase { "hik_private_damaged.hik", SP_STREAM_HIK_PRIVATE, true, true }),
    [](const testing::TestParamInfo<ManifestCase>& info) {
        std::string name = info.param.file;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// A key frame's record begins at its own group: the lengths before it sum
// to its group header's place (the file header counted in the first record).
TEST(HikPrivate, KeyFramesBeginAtTheirGroups)
{
    const Bytes stream = ReadTestFile("hik/hik_private_a.hik");
    FeedOptions options;
    options.forcedType = SP_STREAM_HIK_PRIVATE;
    int keys = 0;
    for (const CapturedFrame& f : FeedThroughApi(stream, options)) {
        if (f.record.frameKind == SP_FRAME_VIDEO && f.record.frameSubType == SP_SUBTYPE_I) {
            ++keys;
            ASSERT_LT(f.offset + 48, stream.size());
            uint32_t mark = 0;
            std::memcpy(&mark, stream.data() + f.offset, 4);
            EXPECT_EQ(mark, 1u) << f.offset;
            EXPECT_EQ(stream[f.offset + 48], 0x03); // block type 0x1003
        }
    }
    EXPECT_GE(keys, 2);
}

Bytes Group(uint32_t type, uint32_t blocks, uint32_t resolution, uint32_t code = 0x1001)
{
    Bytes g(48, 0);
    const uint32_t words[12] = { 1, 7, 0, type, blocks + 0x1000, resolution, code, 25 + 0x1000, 0, 0, 0, 0 };
    std::memcpy(g.data(), words, sizeof(words));
    return g;
}

Bytes BlockHeader(uint16_t type, uint32_t length)
{
    Bytes b(20, 0);
    std::memcpy(b.data(), &type, 2);
    std::memcpy(b.data() + 16, &length, 4);
    return b;
}

// The checks the detector borrows: limits by kind, 64-bit picture sizes,
// and the resolution codes with and without a file header.
TEST(HikPrivate, HeaderChecks)
{
    int32_t width = -1;
    int32_t height = -1;
    // A resolution code without a file header: valid, size unknown.
    EXPECT_TRUE(HikDetectGroupHeader(Group(0x1000, 2, 0x1003).data(), &width, &height));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    // Packed in word 5.
    EXPECT_TRUE(HikDetectGroupHeader(Group(0x1000, 3, 400 | (300u << 16)).data(), &width, &height));
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    EXPECT_FALSE(HikDetectGroupHeader(Group(0x1000, 4, 0x1003).data(), &width, &height)); // too many blocks
    EXPECT_TRUE(HikDetectGroupHeader(Group(0x1001, 6, 0).data(), &width, &height));
    EXPECT_FALSE(HikDetectGroupHeader(Group(0x1001, 6, 0, 0x1008).data(), &width, &height));
    EXPECT_FALSE(HikDetectGroupHeader(Group(0x1002, 1, 0).data(), &width, &height));
    // With a PAL file header, code 0x1003 is 704 x 576; 0x1006 is not PAL.
    Bytes file(40, 0);
    std::memcpy(file.data(), "4HKH", 4);
    const uint16_t pal = 0x1001;
    std::memcpy(file.data() + 18, &pal, 2);
    EXPECT_TRUE(HikIsGroupHeader(Group(0x1000, 1, 0x1003).data(), file.data(), &width, &height));
    EXPECT_EQ(width, 704);
    EXPECT_EQ(height, 576);
    EXPECT_FALSE(HikIsGroupHeader(Group(0x1000, 1, 0x1006).data(), file.data(), &width, &height));

    struct Case {
        uint16_t type;
        uint32_t length;
        int32_t width;
        int32_t height;
        bool valid;
    };
    const Case cases[] = {
        { 0x1001, 1024, 0, 0, true },
        { 0x1002, 1025, 0, 0, false },
        { 0x1003, 704 * 576 * 3 / 2, 704, 576, true },
        { 0x1004, 704 * 576 * 3 / 2 + 1, 704, 576, false },
        { 0x1005, 1, 0, 0, false }, // no picture size
        // 65535 x 65535 x 3 / 2 wraps 32 bits; the format's limit holds.
        { 0x1003, 0x13FFFFF, 65535, 65535, true },
        { 0x1003, 0x1400000, 65535, 65535, false },
        { 0x1003, 0xFFFFFFF0u, 65535, 65535, false }, // a negative length
        { 0x2001, 5120, 0, 0, true },
        { 0x3003, 5121, 0, 0, false },
        { 0x3004, 1, 0, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.length));
        EXPECT_EQ(HikIsBlockHeader(BlockHeader(c.type, c.length).data(), c.width, c.height), c.valid);
    }
}

// Detection: a private stream whose file header reads "4HKH" (which the
// file-header test, looking for "HKH4", does not know) is recognised by its
// first group and block; one that reads "HKH4" by its file header; the
// program stream by its media header.
TEST(HikDetection, StreamsAreRecognised)
{
    struct Case {
        const char* file;
        int32_t type;
    };
    for (const Case& c : { Case { "hik/hik_private_a.hik", SP_STREAM_HIK_PRIVATE },
             Case { "hik/hik_private_b.hik", SP_STREAM_HIK_PRIVATE },
             Case { "hik/hik_ps_h264.mpg", SP_STREAM_HIK_PS } }) {
        SCOPED_TRACE(c.file);
        const Bytes stream = ReadTestFile(c.file);
        ASSERT_GE(stream.size(), 8192u);
        const int32_t handle = StreamParser_Create(1048576);
        ASSERT_NE(handle, 0);
        StreamParser_InputData(handle, stream.data(), 8192);
        int32_t type = 0;
        StreamParser_GetStreamType(handle, &type);
        EXPECT_EQ(type, c.type);
        StreamParser_Destroy(handle);
    }
    // The seam's group test as the detector runs it: a group right after a
    // file header in file order.
    const Bytes stream = ReadTestFile("hik/hik_private_a.hik");
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_TRUE(HikDetectGroupHeader(stream.data() + 40, &width, &height));
    EXPECT_TRUE(HikIsBlockHeader(stream.data() + 88, width, height));
}

// A frame record of another container holding a group header and a video
// block: the block becomes a video record with the group's values.
TEST(HikPrivate, ParseFrameRecordTakesTheVideoBlock)
{
    CHikPrivateStream parser;
    Bytes record = Group(0x1000, 1, 400 | (300u << 16));
    const Bytes block = BlockHeader(0x1004, 100);
    record.insert(record.end(), block.begin(), block.end());
    record.insert(record.end(), 100, 0x11);
    FrameRecord frame {};
    frame.frameData = record.data();
    frame.frameLength = static_cast<uint32_t>(record.size());
    // A group header alone does not begin a file header: a code needs one,
    // the packed size does not.
    EXPECT_EQ(parser.ParseFrameRecord(record.data(), &frame), SP_OK);
    EXPECT_EQ(frame.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(frame.frameSubType, SP_SUBTYPE_P);
    EXPECT_EQ(frame.width, 400);
    EXPECT_EQ(frame.height, 300);
    EXPECT_EQ(frame.frameRate, 25);
    EXPECT_EQ(frame.encodeType, 129);
    EXPECT_EQ(frame.payload, record.data() + 48);
    EXPECT_EQ(frame.payloadLength, 120u);
    EXPECT_EQ(frame.frameSeq, 1u);
    // An audio block is not taken; nor is a record shorter than 48 bytes.
    Bytes audio = Group(0x1000, 1, 400 | (300u << 16));
    const Bytes audioBlock = BlockHeader(0x1001, 40);
    audio.insert(audio.end(), audioBlock.begin(), audioBlock.end());
    audio.insert(audio.end(), 40, 0);
    frame.frameData = audio.data();
    frame.frameLength = static_cast<uint32_t>(audio.size());
    EXPECT_EQ(parser.ParseFrameRecord(audio.data(), &frame), SP_ERR_ARGUMENT);
    frame.frameLength = 47;
    EXPECT_EQ(parser.ParseFrameRecord(audio.data(), &frame), SP_ERR_ARGUMENT);
    EXPECT_EQ(parser.ParseFrameRecord(nullptr, &frame), SP_ERR_ARGUMENT);
}

// A false group (a group header whose blocks are not there) holds nothing
// back: the stream after it is parsed at once, not after the data ends.
TEST(HikPrivate, FalseGroupDoesNotHoldLaterInput)
{
    const Bytes good = ReadTestFile("hik/hik_private_a.hik");
    ASSERT_GT(good.size(), 2000u);
    // The file header, then a false group, then the stream's groups.
    Bytes stream(good.begin(), good.begin() + 40);
    const Bytes falseGroup = Group(0x1000, 3, 0x1003);
    stream.insert(stream.end(), falseGroup.begin(), falseGroup.end());
    stream.insert(stream.end(), 30, 0x77);
    stream.insert(stream.end(), good.begin() + 40, good.end());
    FeedOptions options;
    options.forcedType = SP_STREAM_HIK_PRIVATE;
    options.flush = false;
    const std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
    ASSERT_GT(frames.size(), 10u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(frames[0].record.frameLength, 40u + 48 + 30);
    EXPECT_EQ(frames[1].record.status, SP_STATUS_OK);
}

// The media header before the packs: read whole even when it arrives a byte
// at a time, and its audio parameters reach the records.
TEST(HikPs, MediaHeaderSplitAcrossInputs)
{
    const Bytes stream = ReadTestFile("hik/hik_ps_h264.mpg");
    ASSERT_GT(stream.size(), 100u);
    CHikPsStream parser;
    CLogicData data;
    data.Init(0);
    struct Sink : IFrameCallBack {
        int OnFrame(FrameRecord* frame) override
        {
            frames.push_back(*frame);
            return 0;
        }
        std::vector<FrameRecord> frames;
    } sink;
    for (size_t at = 0; at < 60; ++at) {
        data.SetInput(stream.data() + at, 1);
        parser.ParseData(&data, &sink);
    }
    ASSERT_NE(parser.MediaHeader(), nullptr);
    EXPECT_EQ(std::memcmp(parser.MediaHeader(), stream.data(), 40), 0);
    data.SetInput(stream.data() + 60, static_cast<int>(stream.size() - 60));
    parser.ParseData(&data, &sink);
    parser.Flush(&data, &sink);
    bool audio = false;
    for (const FrameRecord& r : sink.frames) {
        if (r.frameKind == SP_FRAME_AUDIO) {
            audio = true;
            EXPECT_EQ(r.bitsPerSample, 16);
            EXPECT_EQ(r.channels, 1);
        }
    }
    EXPECT_TRUE(audio);
}

// Data with neither a media header nor a pack gives nothing and keeps only
// the last bytes.
TEST(HikPs, NoHeaderNoPackGivesNothing)
{
    const Bytes junk(100000, 0x42);
    FeedOptions options;
    options.forcedType = SP_STREAM_HIK_PS;
    EXPECT_TRUE(FeedThroughApi(junk, options).empty());
}

} // namespace
