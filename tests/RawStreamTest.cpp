// The bare elementary streams: one record per coded picture, as ffprobe
// counts them (the conformance series feeds the same fixtures in pieces of
// every size); field pairs; start-code lengths;
// the interleaved audio of raw MPEG-4; the codec sniffer.
#include "ESParse/ProbeVideoCodec.h"
#include "ESParse/RawMPEG4Stream.h"
#include "support/AnnexB.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Korzan::Testing;
using Korzan::StreamParser::ProbeVideoCodec;

namespace {

// What a fixture holds, from tests/data/raw/expected.txt.
struct RawSample {
    std::string file;
    int streamType = 0;
    int encodeType = 0;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int lengthTolerance = 0;
};

std::vector<RawSample> ReadExpectedSamples()
{
    std::ifstream file(TestDataPath("raw/expected.txt"));
    std::vector<RawSample> samples;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        RawSample sample;
        if (fields >> sample.file >> sample.streamType >> sample.encodeType >> sample.width >> sample.height >>
            sample.frameRate >> sample.lengthTolerance) {
            samples.push_back(sample);
        }
    }
    return samples;
}

// ffprobe's packet list kept beside each sample: "K size" or "- size".
struct Packet {
    bool key;
    uint32_t size;
};

std::vector<Packet> ReadPackets(const std::string& sample)
{
    std::string name = sample.substr(0, sample.rfind('.')) + ".packets";
    std::ifstream file(TestDataPath("raw/" + name));
    std::vector<Packet> packets;
    std::string flag;
    uint32_t size = 0;
    while (file >> flag >> size) {
        packets.push_back({ flag == "K", size });
    }
    return packets;
}

void PrintTo(const RawSample& sample, std::ostream* out)
{
    *out << sample.file;
}

class RawSamples : public ::testing::TestWithParam<RawSample> { };

} // namespace

TEST_P(RawSamples, OneGoodRecordPerCodedPictureAsFfprobeCounts)
{
    const RawSample& sample = GetParam();
    std::vector<uint8_t> data = ReadTestFile(std::string("raw/") + sample.file);
    ASSERT_FALSE(data.empty());
    std::vector<Packet> packets = ReadPackets(sample.file);
    ASSERT_FALSE(packets.empty());

    std::vector<CapturedFrame> frames = FeedThroughApi(data, {});
    ASSERT_EQ(frames.size(), packets.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frames.size(); ++i) {
        const FrameRecord& r = frames[i].record;
        EXPECT_EQ(r.status, SP_STATUS_OK) << i;
        EXPECT_EQ(r.frameKind, SP_FRAME_VIDEO) << i;
        EXPECT_EQ(r.streamType, sample.streamType) << i;
        EXPECT_EQ(r.encodeType, sample.encodeType) << i;
        EXPECT_NEAR(r.frameLength, packets[i].size, sample.lengthTolerance) << i;
        EXPECT_EQ(r.frameSubType == SP_SUBTYPE_I, packets[i].key) << i;
        EXPECT_EQ(r.width, sample.width) << i;
        EXPECT_EQ(r.height, sample.height) << i;
        EXPECT_EQ(r.frameRate, sample.frameRate) << i;
        EXPECT_EQ(r.frameSeq, i + 1);
        AppendBytes(&joined, frames[i].payload);
    }
    // The payloads put together give back the file.
    EXPECT_EQ(joined, data);
}

TEST_P(RawSamples, LastPictureWaitsForTheEndOfTheStream)
{
    const RawSample& sample = GetParam();
    std::vector<uint8_t> data = ReadTestFile(std::string("raw/") + sample.file);
    FeedOptions options;
    options.forcedType = sample.streamType;
    options.flush = false;
    size_t withoutFlush = FeedThroughApi(data, options).size();
    options.flush = true;
    EXPECT_LT(withoutFlush, ReadPackets(sample.file).size());
    EXPECT_EQ(FeedThroughApi(data, options).size(), ReadPackets(sample.file).size());
}

TEST(RawSamplesTable, ListsEveryFixture)
{
    EXPECT_EQ(ReadExpectedSamples().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RawSamples, ::testing::ValuesIn(ReadExpectedSamples()),
    [](const ::testing::TestParamInfo<RawSample>& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

namespace {

// Rewrites every start code of a stream to three or to four bytes.
std::vector<uint8_t> WithStartCodes(const std::vector<uint8_t>& data, int length)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size();) {
        bool four = i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1;
        bool three = !four && i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
        if (four || three) {
            if (length == 4) {
                out.push_back(0);
            }
            out.insert(out.end(), { 0, 0, 1 });
            i += four ? 4 : 3;
        } else {
            out.push_back(data[i++]);
        }
    }
    return out;
}

} // namespace

TEST(RawH264Stream, ThreeAndFourByteStartCodesAreCutTheSameWay)
{
    std::vector<uint8_t> data = ReadTestFile("raw/h264_bframes.h264");
    FeedOptions options;
    options.forcedType = SP_STREAM_RAW_H264;
    std::vector<CapturedFrame> three = FeedThroughApi(WithStartCodes(data, 3), options);
    std::vector<CapturedFrame> four = FeedThroughApi(WithStartCodes(data, 4), options);
    ASSERT_EQ(three.size(), 50u);
    ASSERT_EQ(four.size(), three.size());
    for (size_t i = 0; i < three.size(); ++i) {
        EXPECT_EQ(three[i].record.frameSubType, four[i].record.frameSubType) << i;
        EXPECT_EQ(WithStartCodes(three[i].payload, 4), four[i].payload) << i;
    }
}

namespace {

// The sample with a filler NAL unit of 1.2 MB after its first picture (the
// IDR): the first access unit is larger than what the analyzer holds while
// the format is undetected, so the parameter sets and the first pictures are
// never inside the last megabyte together.
std::vector<uint8_t> WithHugeFirstAccessUnit(const std::vector<uint8_t>& data)
{
    auto startCodeAt = [&data](size_t i) { return data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1; };
    size_t idr = 0;
    while (idr + 3 < data.size() && !(startCodeAt(idr) && (data[idr + 3] & 0x1F) == 5)) {
        ++idr;
    }
    size_t next = idr + 3;
    while (next + 3 < data.size() && !startCodeAt(next)) {
        ++next;
    }
    if (next + 3 >= data.size()) {
        return {};
    }
    if (data[next - 1] == 0) {
        --next; // a four-byte start code
    }
    std::vector<uint8_t> filler { 0, 0, 0, 1, 0x0C }; // NAL unit type 12
    filler.insert(filler.end(), 1200000, 0xFF);
    filler.push_back(0x80); // the RBSP stop bit
    std::vector<uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(next));
    AppendBytes(&out, filler);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(next), data.end());
    return out;
}

} // namespace

TEST(RawH264Stream, DetectedWhenTheFirstPictureOutgrowsTheUndetectedBuffer)
{
    const std::vector<uint8_t> data = WithHugeFirstAccessUnit(ReadTestFile("raw/h264_bframes.h264"));
    ASSERT_GT(data.size(), 1200000u);
    for (size_t blockSize : { size_t { 8192 }, size_t { 65536 } }) {
        SCOPED_TRACE(blockSize);
        FeedOptions options;
        options.blockSize = blockSize;
        options.forcedType = SP_STREAM_RAW_H264;
        const std::vector<CapturedFrame> forced = FeedThroughApi(data, options);
        options.forcedType = 0;
        const std::vector<CapturedFrame> detected = FeedThroughApi(data, options);
        ASSERT_EQ(forced.size(), 50u);
        ASSERT_EQ(detected.size(), forced.size());
        EXPECT_EQ(detected[0].record.frameSubType, SP_SUBTYPE_I);
        EXPECT_EQ(detected[0].record.width, 320);
        EXPECT_EQ(detected[0].record.height, 240);
        for (size_t i = 0; i < forced.size(); ++i) {
            EXPECT_EQ(DescribeRecord(detected[i]), DescribeRecord(forced[i])) << i;
        }
    }
}

namespace {

constexpr int kSliceI = 7; // slice_type 7: every slice of the picture is I
constexpr int kSliceP = 5;

// An SPS of a field-coded 320x256 stream (frame_mbs_only_flag 0).
std::vector<uint8_t> FieldSps()
{
    RbspWriter w;
    w.Bits(77, 8).Bits(0, 8).Bits(30, 8).UE(0); // Main profile, level 3.0, sps id 0
    w.UE(0); // log2_max_frame_num_minus4
    w.UE(2); // pic_order_cnt_type
    w.UE(1).Bit(false); // max_num_ref_frames, gaps
    w.UE(19).UE(7); // 20 macroblocks wide, 8 map units high
    w.Bit(false).Bit(false).Bit(true); // frame_mbs_only, mbaff, direct_8x8
    w.Bit(false).Bit(false).Trailing(); // no cropping, no VUI
    return MakeNal({ 0x67 }, w.Rbsp());
}

// picStructure 1 top field, 2 bottom field, 3 frame.
std::vector<uint8_t> Slice(int sliceType, int picStructure, int frameNum)
{
    RbspWriter w;
    w.UE(0).UE(static_cast<uint32_t>(sliceType)).UE(0); // first_mb 0, type, pps id 0
    w.Bits(static_cast<uint64_t>(frameNum), 4);
    w.Bit(picStructure != 3);
    if (picStructure != 3) {
        w.Bit(picStructure == 2);
    }
    w.Bits(0x5A5A, 16).Trailing();
    return MakeNal({ static_cast<uint8_t>(sliceType == kSliceI ? 0x65 : 0x41) }, w.Rbsp());
}

struct Picture {
    int subType;
    int status;
    int nalCount;
};

std::vector<Picture> CutPictures(const std::vector<uint8_t>& stream)
{
    FeedOptions options;
    options.forcedType = SP_STREAM_RAW_H264;
    std::vector<Picture> pictures;
    for (const CapturedFrame& frame : FeedThroughApi(stream, options)) {
        int nals = 0;
        for (size_t i = 0; i + 3 <= frame.payload.size(); ++i) {
            nals += frame.payload[i] == 0 && frame.payload[i + 1] == 0 && frame.payload[i + 2] == 1;
        }
        pictures.push_back({ frame.record.frameSubType, frame.record.status, nals });
    }
    return pictures;
}

} // namespace

TEST(RawH264Stream, FieldPairsMakeOneFrameAndLoneFieldsAreMarked)
{
    std::vector<uint8_t> pps = MakeNal({ 0x68 }, { 0xCE, 0x38, 0x80 });
    std::vector<uint8_t> stream = Concat({
        FieldSps(),
        pps,
        Slice(kSliceI, 1, 0),
        Slice(kSliceI, 2, 0), // an I frame as two fields
        Slice(kSliceP, 1, 1),
        Slice(kSliceP, 2, 1), // a P frame as two fields
        Slice(kSliceP, 1, 2), // a top field alone
        Slice(kSliceP, 1, 3),
        Slice(kSliceP, 3, 4), // a top field, then a frame
        Slice(kSliceP, 3, 5),
        Slice(kSliceP, 1, 6),
        Slice(kSliceP, 2, 6),
    });
    std::vector<Picture> pictures = CutPictures(stream);
    const std::vector<std::pair<int, int>> expected = {
        { SP_SUBTYPE_I, SP_STATUS_OK }, // SPS, PPS and both fields
        { SP_SUBTYPE_P, SP_STATUS_OK }, { SP_SUBTYPE_P, SP_STATUS_LENGTH_OR_FIELD },
        { SP_SUBTYPE_P, SP_STATUS_LENGTH_OR_FIELD }, { SP_SUBTYPE_P, SP_STATUS_OK }, // frame 4
        { SP_SUBTYPE_P, SP_STATUS_OK }, // frame 5
        { SP_SUBTYPE_P, SP_STATUS_OK }, // fields of 6
    };
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pictures[i].subType, expected[i].first) << i;
        EXPECT_EQ(pictures[i].status, expected[i].second) << i;
    }
    EXPECT_EQ(pictures[0].nalCount, 4); // the parameter sets travel with the picture
    EXPECT_EQ(pictures[6].nalCount, 2);
}

TEST(RawH264Stream, FieldRecordsCarryTheSequenceValues)
{
    std::vector<uint8_t> stream = Concat({ FieldSps(), Slice(kSliceI, 1, 0), Slice(kSliceI, 2, 0) });
    FeedOptions options;
    options.forcedType = SP_STREAM_RAW_H264;
    std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.width, 320);
    EXPECT_EQ(frames[0].record.height, 256);
    EXPECT_EQ(frames[0].record.deinterlace, 2);
}

namespace {

std::vector<uint8_t> AudioFrame(uint8_t codec, uint8_t rateIndex, size_t length, uint8_t fill)
{
    std::vector<uint8_t> frame = { 0x00, 0x00, 0x01, 0xF0, codec, rateIndex, static_cast<uint8_t>(length & 0xFF),
        static_cast<uint8_t>(length >> 8) };
    frame.insert(frame.end(), length, fill);
    return frame;
}

} // namespace

TEST(RawMPEG4Stream, InterleavedAudioFrames)
{
    std::vector<uint8_t> video = ReadTestFile("raw/mpeg4.m4v");
    std::vector<Packet> packets = ReadPackets("mpeg4.m4v");
    ASSERT_GE(packets.size(), 3u);
    // The first two pictures, then audio frames, then the rest.
    size_t split = packets[0].size + packets[1].size;
    std::vector<uint8_t> damaged = AudioFrame(14, 2, 40, 0x44);
    damaged.resize(damaged.size() - 2); // its successor's start code is not where the length says
    std::vector<uint8_t> stream(video.begin(), video.begin() + static_cast<long>(split));
    AppendBytes(&stream, AudioFrame(14, 9, 320, 0x11));
    AppendBytes(&stream, AudioFrame(7, 0, 160, 0x22));
    AppendBytes(&stream, AudioFrame(22, 14, 80, 0x33));
    AppendBytes(&stream, damaged);
    stream.insert(stream.end(), video.begin() + static_cast<long>(split), video.end());

    FeedOptions options;
    options.forcedType = SP_STREAM_RAW_MPEG4;
    std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
    ASSERT_EQ(frames.size(), packets.size() + 4);
    struct Expected {
        int sampleRate;
        int bits;
        uint32_t payloadLength;
    };
    const Expected audio[3] = { { 48000, 16, 320 }, { 8000, 8, 160 }, { 8000, 16, 80 } };
    for (int i = 0; i < 3; ++i) {
        const FrameRecord& r = frames[2 + i].record;
        EXPECT_EQ(r.frameKind, SP_FRAME_AUDIO);
        EXPECT_EQ(r.streamType, SP_STREAM_MPEG4_AUDIO);
        EXPECT_EQ(r.status, SP_STATUS_OK);
        EXPECT_EQ(r.sampleRate, audio[i].sampleRate) << i;
        EXPECT_EQ(r.bitsPerSample, audio[i].bits) << i;
        EXPECT_EQ(r.payloadLength, audio[i].payloadLength) << i;
        EXPECT_EQ(r.frameLength, audio[i].payloadLength + 8) << i;
        EXPECT_EQ(r.frameSeq, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(r.channels, 1);
    }
    // The damaged frame is skipped up to the next start code.
    const FrameRecord& bad = frames[5].record;
    EXPECT_EQ(bad.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(bad.frameLength, damaged.size());
    EXPECT_EQ(frames[6].record.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(frames[6].record.frameLength, packets[2].size);
    uint64_t total = 0;
    for (const CapturedFrame& frame : frames) {
        total += frame.record.frameLength;
    }
    EXPECT_EQ(total, stream.size());
}

TEST(RawMPEG4Stream, FrameRateFromTheRecordersUserData)
{
    // The fixture's VOL has no fixed rate; user data before the first VOP
    // carries the recorder's rate in its seventh byte.
    const std::vector<uint8_t> data = ReadTestFile("raw/mpeg4.m4v");
    const uint8_t vop[] = { 0, 0, 1, 0xB6 };
    const auto at = std::search(data.begin(), data.end(), std::begin(vop), std::end(vop));
    ASSERT_NE(at, data.end());
    const struct {
        uint8_t byte;
        int rate;
    } cases[] = { { 12, 12 }, { 100, 100 }, { 0, 25 }, { 101, 25 }, { 254, 25 }, { 255, 1 } };
    for (const auto& c : cases) {
        std::vector<uint8_t> stream(data.begin(), at);
        const std::vector<uint8_t> userData = { 0, 0, 1, 0xB2, 'K', 'Z', 0, 0, 0, 0, c.byte };
        stream.insert(stream.end(), userData.begin(), userData.end());
        stream.insert(stream.end(), at, data.end());
        FeedOptions options;
        options.forcedType = SP_STREAM_RAW_MPEG4;
        const std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].record.frameRate, c.rate) << int(c.byte);
    }
}

TEST(RawMPEG2Stream, PictureWithoutSequenceHeaderIsMarked)
{
    std::vector<uint8_t> video = ReadTestFile("raw/mpeg2.m2v");
    std::vector<Packet> packets = ReadPackets("mpeg2.m2v");
    // Start at the second picture: no sequence header has been seen.
    std::vector<uint8_t> stream(video.begin() + packets[0].size, video.end());
    FeedOptions options;
    options.forcedType = SP_STREAM_RAW_MPEG2;
    std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].record.status, SP_STATUS_NO_SEQUENCE_HEADER);
    EXPECT_EQ(frames[0].record.frameLength, packets[1].size);
}

TEST(ProbeVideoCodec, AnswersFromTheFirstTellingStartCode)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int expected;
    };
    const Case cases[] = {
        { { 0x00, 0x00, 0x01, 0xB6 }, 0 },
        { { 0x00, 0x00, 0x01, 0xB0, 0x01 }, 0 },
        { { 0x00, 0x00, 0x00, 0x01, 0x67 }, 1 },
        { { 0x00, 0x00, 0x00, 0x01, 0x40, 0x01 }, 2 },
        { { 0x00, 0x00, 0x01, 0xB3 }, 3 },
        { { 0x00, 0x00, 0x01, 0xC0 }, -1 },
        { { 0x00, 0x00, 0x01 }, -1 },
        { { 0x12, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x01, 0x41 }, 1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProbeVideoCodec(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
    }
    EXPECT_EQ(ProbeVideoCodec(nullptr, 10), -1);
}

namespace {

// The byte positions of the GOP headers, from NAME.gops beside a fixture.
std::vector<uint64_t> ReadGops(const std::string& sample)
{
    std::ifstream file(TestDataPath("raw/" + sample.substr(0, sample.rfind('.')) + ".gops"));
    std::vector<uint64_t> positions;
    for (uint64_t position = 0; file >> position;) {
        positions.push_back(position);
    }
    return positions;
}

} // namespace

// Streams that write the sequence header once and then only a GOP header
// before each I picture are common.  The GOP header belongs to the picture it
// opens: taken for the end of the picture before, it would move 8 bytes from
// each I picture's record to the end of the picture before it, and both would
// still look good.
TEST(RawMPEG2Stream, GopHeaderWithoutSequenceHeaderOpensTheIPicture)
{
    const uint8_t gopStart[] = { 0x00, 0x00, 0x01, 0xB8 };
    for (const char* sample : { "mpeg2_gop_only.m2v", "mpeg2_gop_only_end.m2v" }) {
        SCOPED_TRACE(sample);
        const std::vector<uint8_t> data = ReadTestFile(std::string("raw/") + sample);
        const std::vector<uint64_t> gops = ReadGops(sample);
        ASSERT_GT(gops.size(), 2u);
        const std::vector<CapturedFrame> frames = FeedThroughApi(data, {});
        ASSERT_FALSE(frames.empty());
        std::vector<uint64_t> iPictures;
        for (const CapturedFrame& frame : frames) {
            EXPECT_EQ(frame.record.status, SP_STATUS_OK) << frame.offset;
            EXPECT_EQ(frame.record.streamType, SP_STREAM_RAW_MPEG2);
            if (frame.record.frameSubType == SP_SUBTYPE_I) {
                iPictures.push_back(frame.offset);
            }
        }
        // The first I picture's record begins with the sequence header
        // before its GOP header; every later one at its GOP header.
        std::vector<uint64_t> expected = gops;
        expected[0] = 0;
        EXPECT_EQ(iPictures, expected);
        for (const CapturedFrame& frame : frames) {
            if (frame.record.frameSubType == SP_SUBTYPE_I && frame.offset != 0) {
                ASSERT_GE(frame.payload.size(), sizeof gopStart);
                EXPECT_TRUE(std::equal(std::begin(gopStart), std::end(gopStart), frame.payload.begin()))
                    << frame.offset;
            }
        }
        // A sequence-end code travels with the last picture.
        EXPECT_EQ(frames.back().offset + frames.back().record.frameLength, data.size());
    }
}
