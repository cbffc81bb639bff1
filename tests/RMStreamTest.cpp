// CRMStream: the fixtures against ffprobe's lists, the same records for
// every block size, damaged copies, and built packets for the fragment
// assembly and the media properties.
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

constexpr int32_t kRealVideo1 = 42;
// The expected encode type for the codec tag RV20, so it serves both the fixtures and the files
// built with VideoSpecific.
constexpr int32_t kRealVideo2 = 43;
constexpr int32_t kAc3 = 49;

// One row per recording. The base name leads to the .rm file and to its ffprobe lists, and it also
// becomes the suffix of the test name.
struct RmFixture {
    const char* base; // under tests/data/rm, without ".rm"
    int32_t videoEncodeType;
};

constexpr RmFixture kFixtures[] = {
    { "rv10_ac3", kRealVideo1 }, { "rv20_ac3", kRealVideo2 }, { "audio_first", kRealVideo2 }, // the audio is stream 0
};

// A damaged record hands out no payload.
void CheckRecord(const CapturedFrame& frame)
{
    if (frame.record.status != 0) {
        EXPECT_EQ(frame.record.payloadLength, 0u);
    }
}

// Adds up frameLength, which counts headers as well as payload, so a caller can compare the sum
// with the file size to see whether bytes were lost or counted twice. Each record also passes
// through CheckRecord on the way.
uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& frame : frames) {
        total += frame.record.frameLength;
        CheckRecord(frame);
    }
    return total;
}

class RmFixtureTest : public testing::TestWithParam<RmFixture> { };

TEST_P(RmFixtureTest, RecordsMatchFfprobe)
{
    const RmFixture& fixture = GetParam();
    const std::vector<uint8_t> file = ReadTestFile(std::string("rm/") + fixture.base + ".rm");
    // An empty file would satisfy the length check below with 0 equal to 0, so stop here.
    ASSERT_FALSE(file.empty());
    const ProbeLists probe = ReadProbeLists(std::string("rm/") + fixture.base);
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
    EXPECT_EQ(TotalLength(frames), file.size());
    for (const CapturedFrame& frame : frames) {
        EXPECT_EQ(frame.record.status, 0) << DescribeRecord(frame);
        EXPECT_EQ(frame.record.streamType, SP_STREAM_RM);
    }

    ExpectVideoMatchesProbe(
        frames, probe, fixture.videoEncodeType, true, [](const CapturedFrame& frame, const ProbePacket& picture) {
            // ffmpeg puts a one-slice table (9 bytes) in front of the frame.
            EXPECT_EQ(frame.record.payloadLength + 9, picture.size);
        });

    const ProbeStream* audioStream = probe.Stream("audio");
    // The lines below read through this pointer, so a list without an audio stream has to end the
    // test.
    ASSERT_NE(audioStream, nullptr);
    const std::vector<ProbePacket> sounds = probe.PacketsOf(audioStream);
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    // The loop indexes both lists with the same i, so unequal counts must stop the test before it
    // reads past the end of sounds.
    ASSERT_EQ(audio.size(), sounds.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        const FrameRecord& r = audio[i]->record;
        SCOPED_TRACE("audio " + std::to_string(i));
        EXPECT_EQ(r.encodeType, kAc3);
        EXPECT_EQ(r.payloadLength, sounds[i].size);
        EXPECT_EQ(r.frameLength, sounds[i].size + 12); // the packet header is the record's
        // The record starts at the 12-byte packet header, while ffprobe's position is that of the
        // payload behind it.
        EXPECT_EQ(audio[i]->offset + 12, sounds[i].pos);
        EXPECT_EQ(static_cast<int64_t>(r.timeStamp), sounds[i].timeMs);
        EXPECT_EQ(r.sampleRate, audioStream->sampleRate);
        EXPECT_EQ(r.channels, audioStream->channels);
        EXPECT_EQ(r.bitsPerSample, 16);
    }
}

TEST_P(RmFixtureTest, SameRecordsWhateverTheBlockSize)
{
    const std::vector<uint8_t> file = ReadTestFile(std::string("rm/") + GetParam().base + ".rm");
    ExpectSameRecordsAtEveryBlockSize(file);
}

TEST_P(RmFixtureTest, DamagedCopiesKeepEveryByteAndTheFramesBefore)
{
    const std::vector<uint8_t> file = ReadTestFile(std::string("rm/") + GetParam().base + ".rm");
    DamageRounds rounds;
    rounds.streamType = SP_STREAM_RM;
    rounds.headerBytes = 18;
    rounds.seed = 5;
    // RealMedia numbers are stored high byte first, as Put16 and Put32 write them below.
    rounds.bigEndianWords = true;
    // The rule that a damaged record hands out no payload is checked on the damaged copies too.
    rounds.recordCheck = CheckRecord;
    ExpectDamagedCopiesKeepEveryByte(file, rounds);
}

// The base name is used as the test name, so it must be unique in kFixtures and hold only letters,
// digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Fixtures, RmFixtureTest, testing::ValuesIn(kFixtures),
    [](const testing::TestParamInfo<RmFixture>& info) { return std::string(info.param.base); });

// ---- Built files ----

void Put16(std::vector<uint8_t>* out, uint32_t value)
{
    // High byte first, and only the low 16 bits are kept: 0x1234 gives 12 34, while anything above
    // 0xFFFF loses its upper part without notice.
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>* out, uint32_t value)
{
    Put16(out, value >> 16);
    Put16(out, value & 0xFFFF);
}

std::vector<uint8_t> HeaderChunk(const char* id, const std::vector<uint8_t>& body)
{
    // Copies exactly four characters and no terminator, so id must have at least four.
    std::vector<uint8_t> out(id, id + 4);
    // The size counts the whole chunk: 4 bytes of id, 4 of size and 2 of version come before the
    // body. The 8-byte body of .RMF gives 18.
    Put32(&out, static_cast<uint32_t>(body.size() + 10));
    Put16(&out, 0);
    AppendBytes(&out, body);
    return out;
}

std::vector<uint8_t> MediaProperties(uint16_t stream, const std::string& mime, const std::vector<uint8_t>& specific)
{
    std::vector<uint8_t> body;
    Put16(&body, stream);
    // Seven 32-bit fields, left at zero.
    body.resize(body.size() + 28, 0); // rates, sizes, times
    body.push_back(0); // no name
    // The length is a single byte, so the MIME string can have at most 255 characters.
    body.push_back(static_cast<uint8_t>(mime.size()));
    body.insert(body.end(), mime.begin(), mime.end());
    Put32(&body, static_cast<uint32_t>(specific.size()));
    AppendBytes(&body, specific);
    return HeaderChunk("MDPR", body);
}

std::vector<uint8_t> VideoSpecific()
{
    // The first four bytes state the size of the whole block, 34, which must agree with the last
    // resize. Fields are placed by appending: width lands at offset 12 and height at 14, then
    // padding up to 22 puts the frame rate where it belongs.
    std::vector<uint8_t> specific = { 0, 0, 0, 34, 'V', 'I', 'D', 'O', 'R', 'V', '2', '0' };
    Put16(&specific, 320);
    Put16(&specific, 240);
    specific.resize(22, 0);
    Put16(&specific, 30);
    specific.resize(34, 0);
    return specific;
}

// A RealAudio version 4 header with codec fourcc and codec data.
std::vector<uint8_t> AudioSpecific(const char* codec, const std::vector<uint8_t>& codecData)
{
    std::vector<uint8_t> specific = { '.', 'r', 'a', 0xFD, 0, 4 };
    // Each resize pads with zeros up to the offset of the next field, so the order of these lines
    // fixes the layout: sample rate at 48, sample size at 52, channels at 54, codec at 62, length
    // of the codec data at 69 and the data itself from 73.
    specific.resize(48, 0);
    Put16(&specific, 48000);
    Put16(&specific, 0);
    Put16(&specific, 16);
    Put16(&specific, 2);
    specific.resize(62, 0);
    specific.insert(specific.end(), codec, codec + 4);
    specific.resize(69, 0);
    Put32(&specific, static_cast<uint32_t>(codecData.size()));
    AppendBytes(&specific, codecData);
    return specific;
}

std::vector<uint8_t> Packet(uint16_t stream, uint32_t time, bool key, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out;
    Put16(&out, 0);
    // The length includes the 12-byte header and has only 16 bits, so a body may be at most 65,523
    // bytes long.
    Put16(&out, static_cast<uint32_t>(body.size() + 12));
    Put16(&out, stream);
    Put32(&out, time);
    out.push_back(0);
    // Bit 1 of the flags marks a key frame; the fragment test expects SP_SUBTYPE_I from it.
    out.push_back(key ? 2 : 0);
    AppendBytes(&out, body);
    return out;
}

// A RealVideo fragment of type 0 (partial) or 2 (last) of a frame of total
// bytes, at offset.
std::vector<uint8_t> Fragment(int type, uint32_t total, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    // The type sits in the top two bits: type 0 gives 0x01 and type 2 gives 0x81.
    std::vector<uint8_t> out = { static_cast<uint8_t>(type << 6 | 1), 1 };
    // Bit 14 marks a number stored in two bytes, which leaves 14 bits for the value: 250 becomes
    // 0x40FA. A total or offset above 0x3FFF would run into the marker bit.
    Put16(&out, 0x4000 | total);
    Put16(&out, 0x4000 | offset);
    out.push_back(0);
    AppendBytes(&out, bytes);
    return out;
}

std::vector<uint8_t> File(uint16_t videoStream, uint16_t audioStream, const std::vector<uint8_t>& packets,
    const std::vector<uint8_t>& audioSpecific)
{
    std::vector<uint8_t> data = { 'D', 'A', 'T', 'A' };
    // The DATA header is 18 bytes long: id, size, version and two 32-bit fields. The first of
    // these is the packet count, which stays 0 whatever packets holds.
    Put32(&data, static_cast<uint32_t>(packets.size() + 18));
    Put16(&data, 0);
    Put32(&data, 0);
    Put32(&data, 0);
    AppendBytes(&data, packets);
    return Concat({ HeaderChunk(".RMF", { 0, 0, 0, 0, 0, 0, 0, 4 }), HeaderChunk("PROP", std::vector<uint8_t>(40, 0)),
        MediaProperties(audioStream, "audio/x-pn-realaudio", audioSpecific),
        MediaProperties(videoStream, "video/x-pn-realvideo", VideoSpecific()), data });
}

TEST(RMStream, FragmentsMakeOneFrameAndAMissingOneMarksIt)
{
    const std::vector<uint8_t> a(100, 0xA1), b(100, 0xB2), c(50, 0xC3);
    const std::vector<uint8_t> audioSpecific = AudioSpecific("raac", { 0x11, 0x90 });
    // The audio packet between the first two video fragments checks that a packet of another
    // stream does not break off the frame being assembled.
    const std::vector<uint8_t> file = File(1, 0,
        Concat({ Packet(1, 0, true, Fragment(0, 250, 0, a)), Packet(0, 5, true, { 9, 9, 9 }),
            Packet(1, 0, true, Fragment(0, 250, 100, b)), Packet(1, 0, true, Fragment(2, 250, 200, c)),
            // the middle fragment lost
            Packet(1, 40, false, Fragment(0, 250, 0, a)), Packet(1, 40, false, Fragment(2, 250, 200, c)) }),
        audioSpecific);
    for (size_t blockSize : { size_t { 1 }, size_t { 100 }, file.size() }) {
        const std::vector<CapturedFrame> frames = FeedBlocks(file, blockSize);
        EXPECT_EQ(TotalLength(frames), file.size());
        const std::vector<const CapturedFrame*> video = RecordsOfKind(frames, SP_FRAME_VIDEO);
        ASSERT_EQ(video.size(), 2u);
        // The 7-byte fragment headers are gone from the payload, yet the length check above still
        // accounts for them in the records.
        EXPECT_EQ(video[0]->payload, Concat({ a, b, c }));
        EXPECT_EQ(video[0]->record.status, 0);
        EXPECT_EQ(video[0]->record.frameSubType, SP_SUBTYPE_I);
        EXPECT_EQ(video[0]->record.encodeType, kRealVideo2);
        EXPECT_EQ(video[0]->record.width, 320);
        EXPECT_EQ(video[0]->record.frameRate, 30);
        // Only bytes 0 to 99 and 200 to 249 of the 250 arrived.
        EXPECT_EQ(video[1]->record.status, SP_STATUS_UNREADABLE);
        EXPECT_EQ(video[1]->record.timeStamp, 40u);
        // The audio is stream 0, the video stream 1: both are found.
        const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0]->record.encodeType, SP_ENC_AUDIO_AAC);
        EXPECT_EQ(audio[0]->record.sampleRate, 48000);
        EXPECT_EQ(audio[0]->record.channels, 2);
        EXPECT_EQ(audio[0]->record.codecDataLength, 2u);
        EXPECT_EQ(audio[0]->record.timeStamp, 5u);
    }
}

TEST(RMStream, FragmentsBeyondTheStatedTotalAndShortPacketsDoNotStall)
{
    const std::vector<uint8_t> big(300, 0x44);
    // The stated length of 4 is less than the 12 bytes of a packet header, so a parser that
    // subtracts the header from it would go below zero.
    std::vector<uint8_t> shortPacket = { 0, 0, 0, 4, 0, 1 }; // a length below the header
    std::vector<uint8_t> packets = Concat({ Packet(1, 0, true, Fragment(0, 250, 0, big)), shortPacket,
        Packet(1, 40, true, Fragment(2, 10, 0, std::vector<uint8_t>(10, 0x55))) });
    // All the fragments state a total of 16,383 and none is the last. Their 200-byte bodies add up
    // to 20,000, and the 82nd takes the sum past the total, at 16,400.
    for (int k = 0; k < 100; ++k) {
        // fragments of a frame that never ends, each under its total
        AppendBytes(&packets, Packet(1, 80, false, Fragment(0, 0x3FFF, 0, std::vector<uint8_t>(200, 0x66))));
    }
    const std::vector<uint8_t> file = File(1, 0, packets, AudioSpecific("dnet", {}));
    // Damaged frames outnumber the clean one: detection would not take this
    // for a recording, so the type is given.
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 64, SP_STREAM_RM);
    EXPECT_EQ(TotalLength(frames), file.size());
    std::vector<std::string> video;
    for (const CapturedFrame* frame : RecordsOfKind(frames, SP_FRAME_VIDEO)) {
        // Payload length and status in one string, so that a failed comparison shows both.
        video.push_back(std::to_string(frame->record.payloadLength) + "/" + std::to_string(frame->record.status));
    }
    // 300 bytes do not fit a frame of 250: damaged; then a whole one; the
    // endless frame is cut at its stated total.
    ASSERT_GE(video.size(), 3u);
    EXPECT_EQ(video[0], "0/2");
    EXPECT_EQ(video[1], "10/0");
    EXPECT_EQ(video[2], "0/2");
}

} // namespace
