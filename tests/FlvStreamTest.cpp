// CFlvStream: the fixtures against ffprobe's lists, the same records for
// every block size, damaged copies, and built tags for the conversions and
// the lengths that lie.
#include "support/ContainerChecks.h"
#include "support/FfprobeLists.h"
#include "support/TestData.h"

#include "common/ByteOrder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Korzan::Testing;

namespace {

// One recorded file and what its records have to report. The base name also becomes the test's
// name suffix below, so it must be unique and hold nothing but letters, digits and underscores, as
// gtest demands.
struct FlvFixture {
    const char* base; // under tests/data/flv, without ".flv"
    int32_t videoEncodeType;
    int32_t audioEncodeType;
    int32_t sampleRate; // as the record gives it
};

constexpr FlvFixture kFixtures[] = {
    { "h264_aac", SP_ENC_H264, SP_ENC_AUDIO_AAC, 44100 },
    { "gst_h264_aac", SP_ENC_H264, SP_ENC_AUDIO_AAC, 44100 },
    { "flv1_mp3", SP_ENC_FLV1, SP_ENC_UNKNOWN, 44000 }, // the rate field's 44 kHz
    { "flv1_pcm", SP_ENC_FLV1, SP_ENC_AUDIO_PCM, 11000 },
    { "flv1_alaw", SP_ENC_FLV1, SP_ENC_AUDIO_G711A, 8000 },
};

// A damaged record hands out no payload.
void CheckRecord(const CapturedFrame& frame)
{
    if (frame.record.status != 0) {
        EXPECT_EQ(frame.record.payloadLength, 0u);
    }
}

// The sum equals the file size only when the records together account for as many bytes as the
// file has, which is why the tests compare the two. Each frame also passes through CheckRecord
// here, so a test that asks for the sum checks the payload rule too.
uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& frame : frames) {
        total += frame.record.frameLength;
        CheckRecord(frame);
    }
    return total;
}

// Looks for the four-byte start code 00 00 00 01 and compares the low five bits of the byte after
// it: 0x67 & 0x1F is 7, an SPS. A three-byte start code is not matched. The bound i + 4 keeps the
// type byte inside the data, and input under five bytes gives false.
bool HasNalOfType(const std::vector<uint8_t>& annexB, int type)
{
    for (size_t i = 0; i + 4 < annexB.size(); ++i) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 0 && annexB[i + 3] == 1 &&
            (annexB[i + 4] & 0x1F) == type) {
            return true;
        }
    }
    return false;
}

class FlvFixtureTest : public testing::TestWithParam<FlvFixture> { };

TEST_P(FlvFixtureTest, RecordsMatchFfprobe)
{
    const FlvFixture& fixture = GetParam();
    const std::vector<uint8_t> file = ReadTestFile(std::string("flv/") + fixture.base + ".flv");
    ASSERT_FALSE(file.empty());
    const ProbeLists probe = ReadProbeLists(std::string("flv/") + fixture.base);
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
    EXPECT_EQ(TotalLength(frames), file.size());
    for (const CapturedFrame& frame : frames) {
        EXPECT_EQ(frame.record.status, 0) << DescribeRecord(frame);
    }

    ExpectVideoMatchesProbe(
        frames, probe, fixture.videoEncodeType, false, [](const CapturedFrame& frame, const ProbePacket& picture) {
            const FrameRecord& r = frame.record;
            EXPECT_EQ(frame.offset, picture.pos);
            // The tag head, its data (the codec byte, and for H.264 the
            // packet type and composition time) and the previous-tag-size
            // are the record's.
            EXPECT_EQ(r.frameLength, picture.size + (r.encodeType == SP_ENC_H264 ? 20 : 16));
            if (r.encodeType == SP_ENC_H264) {
                // Start codes in place of the 4-byte lengths; the parameter
                // sets in front of every key frame.
                ASSERT_GE(frame.payload.size(), 5u);
                EXPECT_EQ(frame.payload[3], 1);
                // Compared both ways: a key frame must carry an SPS (type 7), and any other frame
                // must not, so sets put in front of every frame would fail as well.
                EXPECT_EQ(HasNalOfType(frame.payload, 7), picture.key);
                if (!picture.key) {
                    // A four-byte start code replaces a four-byte length, so the size stays what
                    // ffprobe reports. Key frames are left out because the added parameter sets
                    // make them longer.
                    EXPECT_EQ(r.payloadLength, picture.size);
                }
            } else {
                EXPECT_EQ(r.payloadLength, picture.size);
            }
        });

    const ProbeStream* audioStream = probe.Stream("audio");
    ASSERT_NE(audioStream, nullptr);
    const std::vector<ProbePacket> sounds = probe.PacketsOf(audioStream);
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    // Has to stop the test when the counts differ, since the loop uses one index for both lists.
    ASSERT_EQ(audio.size(), sounds.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        const FrameRecord& r = audio[i]->record;
        SCOPED_TRACE("audio " + std::to_string(i));
        EXPECT_EQ(r.encodeType, fixture.audioEncodeType);
        EXPECT_EQ(static_cast<int64_t>(r.timeStamp), sounds[i].timeMs);
        EXPECT_EQ(audio[i]->offset, sounds[i].pos);
        EXPECT_EQ(r.sampleRate, fixture.sampleRate);
        EXPECT_EQ(r.channels, audioStream->channels);
        // AAC: an ADTS header in place of the two AAC bytes of the tag;
        // the others: the tag's sound byte and its data.
        EXPECT_EQ(r.payloadLength, sounds[i].size + (r.encodeType == SP_ENC_AUDIO_AAC ? 7 : 1));
    }
}

// A tag may be split at any byte between two inputs, so the parser has to carry its state over the
// border and still give the same records.
TEST_P(FlvFixtureTest, SameRecordsWhateverTheBlockSize)
{
    const std::vector<uint8_t> file = ReadTestFile(std::string("flv/") + GetParam().base + ".flv");
    ExpectSameRecordsAtEveryBlockSize(file);
}

TEST_P(FlvFixtureTest, DamagedCopiesKeepEveryByteAndTheFramesBefore)
{
    const std::vector<uint8_t> file = ReadTestFile(std::string("flv/") + GetParam().base + ".flv");
    DamageRounds rounds;
    rounds.streamType = SP_STREAM_FLV;
    // The length of the file header (9 bytes) and the zero previous-tag-size (4 bytes) that stand
    // before the first tag, the same 13 bytes as kFileHeader.
    rounds.headerBytes = 13;
    rounds.seed = 99;
    rounds.bigEndianWords = true;
    rounds.recordCheck = CheckRecord;
    ExpectDamagedCopiesKeepEveryByte(file, rounds);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FlvFixtureTest, testing::ValuesIn(kFixtures),
    [](const testing::TestParamInfo<FlvFixture>& info) { return std::string(info.param.base); });

// ---- Built tags ----

const std::vector<uint8_t> kFileHeader = { 'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0 };

// Builds a whole tag: an 11-byte head, the body and the previous-tag-size. The size in the head
// counts the body alone while the one at the end adds the head, so a 13-byte body gives 13 in
// front and 24 behind. The body must stay below 2^24 bytes to fit its field.
std::vector<uint8_t> Tag(uint8_t type, uint32_t time, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> tag(11, 0);
    tag[0] = type;
    Korzan::StoreBE24(tag.data() + 1, static_cast<uint32_t>(body.size()));
    Korzan::StoreBE24(tag.data() + 4, time & 0xFFFFFF);
    // The time is stored out of order: its low 24 bits come first, at bytes 4 to 6, and its top 8
    // bits follow in byte 7. Bytes 8 to 10, the stream id, stay zero.
    tag[7] = static_cast<uint8_t>(time >> 24);
    AppendBytes(&tag, body);
    const size_t end = tag.size();
    tag.resize(end + 4);
    Korzan::StoreBE32(tag.data() + end, static_cast<uint32_t>(body.size() + 11));
    return tag;
}

// An AVC decoder configuration with one SPS and one PPS.
std::vector<uint8_t> SequenceHeader(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps)
{
    // 0x17 is a key frame in AVC, and the 0 after it marks a sequence header, followed by three
    // bytes of composition time. The configuration starts at the 1; the low bits of 0xFF announce
    // four-byte NAL lengths and those of 0xE1 a single SPS. The SPS length therefore lies at
    // indexes 11 and 12, which a test below relies on.
    std::vector<uint8_t> body = { 0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE1 };
    body.push_back(static_cast<uint8_t>(sps.size() >> 8));
    body.push_back(static_cast<uint8_t>(sps.size()));
    AppendBytes(&body, sps);
    body.push_back(1);
    body.push_back(static_cast<uint8_t>(pps.size() >> 8));
    body.push_back(static_cast<uint8_t>(pps.size()));
    AppendBytes(&body, pps);
    return body;
}

// Builds the body of a picture tag: frame and codec byte, packet type 1, zero composition time,
// then each NAL unit behind a four-byte big-endian length. The first length is at index 5, where
// the test of lying lengths overwrites it.
std::vector<uint8_t> NalUnits(bool key, std::initializer_list<std::vector<uint8_t>> nals)
{
    std::vector<uint8_t> body = { static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0 };
    for (const auto& nal : nals) {
        const size_t at = body.size();
        body.resize(at + 4);
        Korzan::StoreBE32(body.data() + at, static_cast<uint32_t>(nal.size()));
        AppendBytes(&body, nal);
    }
    return body;
}

const std::vector<uint8_t> kSps1 = { 0x67, 0x42, 0x00, 0x1E, 0x11 };
// Differs from kSps1 only in its last byte, so a payload comparison shows which sequence header
// the sets came from.
const std::vector<uint8_t> kSps2 = { 0x67, 0x42, 0x00, 0x1E, 0x22 };
const std::vector<uint8_t> kPps = { 0x68, 0xCE, 0x38, 0x80 };
const std::vector<uint8_t> kIdr = { 0x65, 0x88, 0x84, 0x00, 0x33 };
const std::vector<uint8_t> kSlice = { 0x41, 0x9A, 0x02, 0x03 };

// The payload expected of a record: the same NAL units as given to NalUnits, with a start code
// where each length stood.
std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> nals)
{
    std::vector<uint8_t> out;
    for (const auto& nal : nals) {
        AppendBytes(&out, { 0, 0, 0, 1 });
        AppendBytes(&out, nal);
    }
    return out;
}

TEST(FlvStream, ParameterSetsOfTheLastSequenceHeaderGoBeforeKeyFrames)
{
    const std::vector<uint8_t> file =
        Concat({ kFileHeader, Tag(9, 0, SequenceHeader(kSps1, kPps)), Tag(9, 0, NalUnits(true, { kIdr })),
            Tag(9, 40, NalUnits(false, { kSlice })), Tag(9, 80, SequenceHeader(kSps2, kPps)),
            Tag(9, 80, NalUnits(true, { kIdr })), Tag(9, 120, NalUnits(true, { kSps1, kPps, kIdr })) });
    // One byte at a time puts a block border inside every field; the whole file at once has none.
    for (size_t blockSize : { size_t { 1 }, file.size() }) {
        const std::vector<CapturedFrame> frames = FeedBlocks(file, blockSize);
        const std::vector<const CapturedFrame*> video = RecordsOfKind(frames, SP_FRAME_VIDEO);
        // Six video tags go in, but the two sequence headers do not come out as video records.
        // Their bytes still count in the total length checked at the end of the loop.
        ASSERT_EQ(video.size(), 4u);
        EXPECT_EQ(video[0]->payload, AnnexB({ kSps1, kPps, kIdr }));
        EXPECT_EQ(video[1]->payload, AnnexB({ kSlice }));
        // The second sequence header replaces the sets: they do not pile up.
        EXPECT_EQ(video[2]->payload, AnnexB({ kSps2, kPps, kIdr }));
        // A key frame that brings its own sets gets none added.
        EXPECT_EQ(video[3]->payload, AnnexB({ kSps1, kPps, kIdr }));
        EXPECT_EQ(video[3]->record.timeStamp, 120u);
        EXPECT_EQ(TotalLength(frames), file.size());
    }
}

TEST(FlvStream, AacGetsAnAdtsHeaderOnlyAfterItsConfiguration)
{
    const std::vector<uint8_t> raw(371, 0x21);
    const std::vector<uint8_t> rawTag = Concat({ std::vector<uint8_t> { 0xAF, 1 }, raw });
    // The same raw frame stands before and after the configuration tag, so only the configuration
    // can account for the different outcome. The byte after 0xAF tells them apart: 1 for raw data,
    // 0 for a configuration.
    const std::vector<uint8_t> file =
        Concat({ kFileHeader, Tag(8, 0, rawTag), Tag(8, 0, { 0xAF, 0, 0x12, 0x10 }), Tag(8, 23, rawTag) });
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    ASSERT_EQ(audio.size(), 2u);
    // Before any configuration no header can be made: damaged, no payload.
    EXPECT_EQ(audio[0]->record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(audio[0]->record.payloadLength, 0u);
    // 12 10: LC, 44100 Hz, stereo.
    EXPECT_EQ(audio[1]->record.status, 0);
    // 371 raw bytes and the 7-byte ADTS header. The header carries this total, 378 or 0x17A, in 13
    // bits: 378 >> 3 gives the byte 0x2F, and the remaining 2 fills the top three bits of 0x5F.
    ASSERT_EQ(audio[1]->payload.size(), 378u);
    EXPECT_EQ(std::vector<uint8_t>(audio[1]->payload.begin(), audio[1]->payload.begin() + 7),
        (std::vector<uint8_t> { 0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC }));
    EXPECT_EQ(audio[1]->record.sampleRate, 44100);
    EXPECT_EQ(audio[1]->record.channels, 2);
    EXPECT_EQ(TotalLength(frames), file.size());
}

TEST(FlvStream, LengthsThatLieGiveDamagedRecords)
{
    // A NAL length past its tag, a parameter-set length past its tag, a
    // wrong previous-tag-size, and a tag size running past the next tag.
    std::vector<uint8_t> nalPastTag = NalUnits(true, { kIdr });
    // Index 5 is the length of the first NAL unit, so five bytes of data now claim to be 5000.
    Korzan::StoreBE32(nalPastTag.data() + 5, 5000);
    std::vector<uint8_t> setPastTag = SequenceHeader(kSps2, kPps);
    // The low byte of the SPS length, 5 before, now points far beyond the tag.
    setPastTag[12] = 200;
    std::vector<uint8_t> wrongPrevious = Tag(9, 80, NalUnits(false, { kSlice }));
    Korzan::StoreBE32(wrongPrevious.data() + wrongPrevious.size() - 4, 7);
    std::vector<uint8_t> tooLong = Tag(9, 80, NalUnits(false, { kSlice }));
    // The body really has 13 bytes. With 100 the tag would end 115 bytes from its start, yet only
    // 57 bytes are left: its own 28 and the 29 of the last tag. The parser has to find that last
    // tag all the same.
    Korzan::StoreBE24(tooLong.data() + 1, 100);
    struct Case {
        const char* name;
        std::vector<uint8_t> bad;
    };
    const Case cases[] = {
        { "NAL past its tag", Tag(9, 80, nalPastTag) },
        { "set past its tag", Tag(9, 80, setPastTag) },
        { "wrong previous size", wrongPrevious },
        { "tag too long", tooLong },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad tag stands between two good key frames, so the test sees both that earlier
        // records are untouched and that parsing recovers afterwards.
        const std::vector<uint8_t> file = Concat({ kFileHeader, Tag(9, 0, SequenceHeader(kSps1, kPps)),
            Tag(9, 0, NalUnits(true, { kIdr })), c.bad, Tag(9, 120, NalUnits(true, { kIdr })) });
        for (size_t blockSize : { size_t { 3 }, file.size() }) {
            const std::vector<CapturedFrame> frames = FeedBlocks(file, blockSize);
            EXPECT_EQ(TotalLength(frames), file.size());
            std::vector<std::vector<uint8_t>> good;
            int damaged = 0;
            for (const CapturedFrame& frame : frames) {
                if (frame.record.status != 0) {
                    ++damaged;
                } else if (frame.record.frameKind == SP_FRAME_VIDEO) {
                    good.push_back(frame.payload);
                }
            }
            // The damage must stay within one record, neither splitting into several nor taking
            // the following tag with it.
            EXPECT_EQ(damaged, 1);
            // The sets of the first header stay when the second is damaged.
            EXPECT_EQ(good,
                (std::vector<std::vector<uint8_t>> { AnnexB({ kSps1, kPps, kIdr }), AnnexB({ kSps1, kPps, kIdr }) }));
        }
    }
}

} // namespace
