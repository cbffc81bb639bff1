// CAVIStream: the fixtures against ffprobe's lists, the same records for
// every block size, damaged copies, and built files for the chunk walk's
// rules.
#include "support/ContainerChecks.h"
#include "support/FfprobeLists.h"
#include "support/TestData.h"

#include "common/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace Korzan::Testing;

namespace {

struct AviFixture {
    const char* base; // under tests/data/avi, without ".avi"
    int32_t videoEncodeType;
    int32_t audioEncodeType; // 0: no audio
};

constexpr AviFixture kFixtures[] = {
    { "h264_pcm", SP_ENC_H264_CONTAINER, SP_ENC_AUDIO_PCM },
    { "mpeg4_alaw", SP_ENC_MPEG4, SP_ENC_AUDIO_G711A },
    { "xvid_mulaw", SP_ENC_MPEG4, SP_ENC_AUDIO_G711U },
    { "divx_mp3", SP_ENC_MPEG4, SP_ENC_AUDIO_MP3 },
    { "mjpeg_aac", SP_ENC_MJPEG, SP_ENC_AUDIO_AAC },
    { "pipe_h264", SP_ENC_H264_CONTAINER, SP_ENC_AUDIO_PCM },
    { "dropped_mpeg4", SP_ENC_MPEG4, 0 },
    { "gst_h264_mulaw", SP_ENC_H264_CONTAINER, SP_ENC_AUDIO_G711U },
    { "opendml_h264", SP_ENC_H264_CONTAINER, SP_ENC_AUDIO_PCM },
};

std::string FixturePath(const AviFixture& fixture)
{
    return std::string("avi/") + fixture.base + ".avi";
}

// A damaged record's payload lies inside its bytes.
void CheckRecord(const CapturedFrame& frame)
{
    EXPECT_LE(frame.record.payloadLength, frame.record.status == 0 ? UINT32_MAX : frame.record.frameLength);
}

uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& frame : frames) {
        total += frame.record.frameLength;
        CheckRecord(frame);
    }
    return total;
}

class AviFixtureTest : public testing::TestWithParam<AviFixture> { };

TEST_P(AviFixtureTest, RecordsMatchFfprobe)
{
    const AviFixture& fixture = GetParam();
    const std::vector<uint8_t> file = ReadTestFile(FixturePath(fixture));
    ASSERT_FALSE(file.empty());
    const ProbeLists probe = ReadProbeLists(std::string("avi/") + fixture.base);
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);

    // Every byte of the file in exactly one record, nothing damaged.
    EXPECT_EQ(TotalLength(frames), file.size());
    for (const CapturedFrame& frame : frames) {
        EXPECT_EQ(frame.record.status, 0) << DescribeRecord(frame);
        EXPECT_EQ(frame.record.streamType, SP_STREAM_AVI);
    }

    ExpectVideoMatchesProbe(
        frames, probe, fixture.videoEncodeType, true, [](const CapturedFrame& frame, const ProbePacket& picture) {
            EXPECT_EQ(frame.record.payloadLength, picture.size);
            EXPECT_EQ(frame.offset + 8, picture.pos); // the chunk header is the record's
        });

    const ProbeStream* audioStream = probe.Stream("audio");
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    if (fixture.audioEncodeType == 0) {
        EXPECT_TRUE(audio.empty());
        return;
    }
    ASSERT_NE(audioStream, nullptr);
    const std::vector<ProbePacket> sounds = probe.PacketsOf(audioStream);
    ASSERT_EQ(audio.size(), sounds.size());
    const uint32_t adts = fixture.audioEncodeType == SP_ENC_AUDIO_AAC ? 7 : 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        const FrameRecord& r = audio[i]->record;
        SCOPED_TRACE("audio " + std::to_string(i));
        EXPECT_EQ(r.encodeType, fixture.audioEncodeType);
        EXPECT_EQ(r.payloadLength, sounds[i].size + adts);
        EXPECT_EQ(audio[i]->offset + 8, sounds[i].pos);
        EXPECT_EQ(static_cast<int64_t>(r.timeStamp), sounds[i].timeMs);
        EXPECT_EQ(r.sampleRate, audioStream->sampleRate);
        EXPECT_EQ(r.channels, audioStream->channels);
        if (adts != 0) {
            ASSERT_GE(audio[i]->payload.size(), 7u);
            EXPECT_EQ(audio[i]->payload[0], 0xFF);
            EXPECT_EQ(audio[i]->payload[1], 0xF1);
        }
    }
}

TEST_P(AviFixtureTest, SameRecordsWhateverTheBlockSize)
{
    const std::vector<uint8_t> file = ReadTestFile(FixturePath(GetParam()));
    ExpectSameRecordsAtEveryBlockSize(file);
}

// Cut at a random byte (a recorder's power cut), holes of random bytes, and
// random words over the headers: every byte still in one record, no hang,
// and the frames before the damage as they were.
TEST_P(AviFixtureTest, DamagedCopiesKeepEveryByteAndTheFramesBefore)
{
    const std::vector<uint8_t> file = ReadTestFile(FixturePath(GetParam()));
    DamageRounds rounds;
    rounds.streamType = SP_STREAM_AVI;
    rounds.headerBytes = 12;
    rounds.seed = 1234;
    rounds.recordCheck = CheckRecord;
    ExpectDamagedCopiesKeepEveryByte(file, rounds);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AviFixtureTest, testing::ValuesIn(kFixtures),
    [](const testing::TestParamInfo<AviFixture>& info) { return std::string(info.param.base); });

// ---- Built files ----

void Put32(std::vector<uint8_t>* out, uint32_t value)
{
    uint8_t bytes[4];
    Korzan::StoreLE32(bytes, value);
    out->insert(out->end(), bytes, bytes + 4);
}

std::vector<uint8_t> Chunk(const char* id, const std::vector<uint8_t>& body, bool pad = true)
{
    std::vector<uint8_t> out(id, id + 4);
    Put32(&out, static_cast<uint32_t>(body.size()));
    AppendBytes(&out, body);
    if (pad && (body.size() & 1) != 0) {
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> List(const char* type, const std::vector<uint8_t>& body)
{
    return Chunk("LIST", Concat({ std::vector<uint8_t>(type, type + 4), body }));
}

std::vector<uint8_t> VideoStreamList(uint32_t scale, uint32_t rate, const char* compression)
{
    std::vector<uint8_t> strh(56, 0);
    std::copy_n("vids", 4, strh.begin());
    Korzan::StoreLE32(strh.data() + 20, scale);
    Korzan::StoreLE32(strh.data() + 24, rate);
    std::vector<uint8_t> strf(40, 0);
    Korzan::StoreLE32(strf.data(), 40);
    Korzan::StoreLE32(strf.data() + 4, 64);
    Korzan::StoreLE32(strf.data() + 8, 48);
    std::copy_n(compression, 4, strf.begin() + 16);
    return List("strl", Concat({ Chunk("strh", strh), Chunk("strf", strf) }));
}

std::vector<uint8_t> AudioStreamList(
    uint16_t tag, uint32_t rate, uint16_t channels, std::vector<uint8_t> extra, bool shortFormat = false)
{
    std::vector<uint8_t> strh(56, 0);
    std::copy_n("auds", 4, strh.begin());
    std::vector<uint8_t> strf(16, 0);
    strf[0] = static_cast<uint8_t>(tag);
    strf[1] = static_cast<uint8_t>(tag >> 8);
    strf[2] = static_cast<uint8_t>(channels);
    Korzan::StoreLE32(strf.data() + 4, rate);
    Korzan::StoreLE32(strf.data() + 8, rate * channels * 2);
    strf[12] = static_cast<uint8_t>(channels * 2);
    strf[14] = 16;
    if (!shortFormat) {
        strf.push_back(static_cast<uint8_t>(extra.size()));
        strf.push_back(0);
        AppendBytes(&strf, extra);
    }
    return List("strl", Concat({ Chunk("strh", strh), Chunk("strf", strf) }));
}

std::vector<uint8_t> Riff(const char* form, const std::vector<uint8_t>& body)
{
    return Chunk("RIFF", Concat({ std::vector<uint8_t>(form, form + 4), body }));
}

std::vector<uint8_t> HeaderList(std::initializer_list<std::vector<uint8_t>> streams)
{
    std::vector<uint8_t> body = Chunk("avih", std::vector<uint8_t>(56, 0));
    for (const auto& stream : streams) {
        AppendBytes(&body, stream);
    }
    return List("hdrl", body);
}

// A frame whose bytes do not look like any start code: described by the
// header only (MJPEG: every frame a key frame).
std::vector<uint8_t> Frame(const char* id, size_t length, uint8_t fill = 0x55)
{
    return Chunk(id, std::vector<uint8_t>(length, fill));
}

std::vector<std::string> VideoTimes(const std::vector<CapturedFrame>& frames)
{
    std::vector<std::string> times;
    for (const CapturedFrame* frame : RecordsOfKind(frames, SP_FRAME_VIDEO)) {
        times.push_back(std::to_string(frame->record.timeStamp) + "/" + std::to_string(frame->record.status));
    }
    return times;
}

TEST(AVIStream, ChunksBeforeListsAndIndexesAndAfterTheFirstRiffAreFrames)
{
    // Frames before "LIST rec", before an "ix00", in a second RIFF; the
    // legacy index and the standard index are passed over, not read as
    // frames.
    std::vector<uint8_t> idx1;
    for (int k = 0; k < 8; ++k) {
        AppendBytes(&idx1, { '0', '0', 'd', 'c', 0x10, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 0 });
    }
    const std::vector<uint8_t> file = Concat({
        Riff("AVI ",
            Concat({ HeaderList({ VideoStreamList(1, 25, "MJPG") }),
                List("movi",
                    Concat({ Frame("00dc", 10), List("rec ", Concat({ Frame("00dc", 11), Frame("00dc", 12) })),
                        Frame("00dc", 13), Chunk("ix00", std::vector<uint8_t>(40, '0')), Frame("00dc", 14) })),
                Chunk("idx1", idx1) })),
        Riff("AVIX",
            List(
                "movi", Concat({ Frame("00dc", 15), Chunk("JUNK", std::vector<uint8_t>(7, 'd')), Frame("00dc", 16) }))),
    });
    for (size_t blockSize : { size_t { 1 }, size_t { 7 }, file.size() }) {
        const std::vector<CapturedFrame> frames = FeedBlocks(file, blockSize);
        const std::vector<const CapturedFrame*> video = RecordsOfKind(frames, SP_FRAME_VIDEO);
        ASSERT_EQ(video.size(), 7u) << blockSize;
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_EQ(video[i]->record.payloadLength, 10 + i);
            EXPECT_EQ(video[i]->record.status, 0);
            EXPECT_EQ(video[i]->record.timeStamp, 40 * i);
        }
        EXPECT_EQ(TotalLength(frames), file.size());
    }
}

TEST(AVIStream, SizesThatLieGiveDamagedRecordsAndTheWalkGoesOn)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bad;
    };
    std::vector<uint8_t> wrapping = { '0', '0', 'd', 'c' };
    Put32(&wrapping, 0xFFFFFFF8u); // size + 8 wraps to 0
    std::vector<uint8_t> huge = { '0', '0', 'd', 'c' };
    Put32(&huge, 0x7FFFFFF0u);
    std::vector<uint8_t> shortList = { 'L', 'I', 'S', 'T' };
    Put32(&shortList, 2); // below its own type field
    std::vector<uint8_t> tooLong = { '0', '0', 'd', 'c' };
    Put32(&tooLong, 40); // runs into the next frame
    AppendBytes(&tooLong, std::vector<uint8_t>(20, 0x33));
    const Case cases[] = {
        { "wrapping", wrapping },
        { "huge", huge },
        { "short list", shortList },
        { "too long", tooLong },
        { "garbage", std::vector<uint8_t>(37, 0xA7) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> movie = Concat({ Frame("00dc", 20), c.bad, Frame("00dc", 21), Frame("00dc", 22) });
        // Sizes of 0 for the lists: written to a pipe, so nothing bounds the chunks.
        std::vector<uint8_t> file =
            Riff("AVI ", Concat({ HeaderList({ VideoStreamList(1, 25, "MJPG") }), List("movi", movie) }));
        Korzan::StoreLE32(file.data() + 4, 0);
        for (size_t blockSize : { size_t { 5 }, size_t { 8192 } }) {
            const std::vector<CapturedFrame> frames = FeedBlocks(file, blockSize);
            EXPECT_EQ(TotalLength(frames), file.size());
            std::vector<uint32_t> good;
            int damaged = 0;
            for (const CapturedFrame& frame : frames) {
                if (frame.record.status != 0) {
                    ++damaged;
                    EXPECT_EQ(frame.record.payloadLength, 0u);
                } else if (frame.record.frameKind == SP_FRAME_VIDEO) {
                    good.push_back(frame.record.payloadLength);
                }
            }
            // The frame before the damage is whole, however its end is
            // followed.
            EXPECT_EQ(good, (std::vector<uint32_t> { 20, 21, 22 }));
            EXPECT_EQ(damaged, 1);
        }
    }
}

// The RIFF and movie list sizes that a recorder leaves when it loses power
// (0, or those of its last update), and bytes added to or lost from a frame
// inside the list, which make both lists' sizes lie: every whole frame is
// found, the legacy index is passed over as one chunk (its entries are not
// frames), and the damaged bytes go out as one record of status 2.
TEST(AVIStream, ListSizesThatLieDoNotLoseTheFramesOrTheIndex)
{
    std::vector<uint8_t> idx1;
    for (uint32_t k = 0; k < 4; ++k) {
        AppendBytes(&idx1, { '0', '0', 'd', 'c', k == 0 ? uint8_t { 0x10 } : uint8_t { 0 }, 0, 0, 0 });
        Put32(&idx1, 4 + 30 * k);
        Put32(&idx1, 20 + k);
    }
    const std::vector<uint8_t> frames[] = { Frame("00dc", 20), Frame("00dc", 21), Frame("00dc", 22),
        Frame("00dc", 23) };
    const std::vector<uint8_t> header = HeaderList({ VideoStreamList(1, 25, "MJPG") });
    const std::vector<uint8_t> whole = Riff("AVI ",
        Concat({ header, List("movi", Concat({ frames[0], frames[1], frames[2], frames[3] })), Chunk("idx1", idx1) }));
    const size_t movieAt = 12 + header.size();
    const size_t frameAt[] = { movieAt + 12, movieAt + 12 + 28, movieAt + 12 + 28 + 30, movieAt + 12 + 28 + 30 + 30 };
    const size_t indexAt = frameAt[3] + 32;
    ASSERT_EQ(indexAt + 8 + idx1.size(), whole.size());

    enum class Damage { StaleSizes, ZeroSizes, BytesAdded, BytesLost, CutInLastFrame };
    struct Case {
        const char* name;
        Damage damage;
        std::vector<uint32_t> goodFrames; // payload lengths of the status-0 video records
        int damagedRecords;
        bool index;
    };
    const Case cases[] = {
        { "sizes of an earlier update", Damage::StaleSizes, { 20, 21, 22, 23 }, 0, true },
        { "sizes of 0", Damage::ZeroSizes, { 20, 21, 22, 23 }, 0, true },
        // Frame 3's size now ends inside the bytes added: it goes out as its
        // size says, the rest of it is damaged.
        { "40 bytes added inside frame 3", Damage::BytesAdded, { 20, 21, 22, 23 }, 1, true },
        // Frame 3's size now runs into the head of frame 4.
        { "5 bytes lost from frame 3", Damage::BytesLost, { 20, 21, 23 }, 1, true },
        { "sizes of 0, cut inside frame 4", Damage::CutInLastFrame, { 20, 21, 22 }, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = whole;
        size_t index = indexAt;
        switch (c.damage) {
        case Damage::StaleSizes:
            // Both lists end inside frame 3.
            Korzan::StoreLE32(file.data() + movieAt + 4, static_cast<uint32_t>(frameAt[2] + 13 - movieAt - 8));
            Korzan::StoreLE32(file.data() + 4, static_cast<uint32_t>(frameAt[2] + 17 - 8));
            break;
        case Damage::ZeroSizes:
        case Damage::CutInLastFrame:
            Korzan::StoreLE32(file.data() + movieAt + 4, 0);
            Korzan::StoreLE32(file.data() + 4, 0);
            if (c.damage == Damage::CutInLastFrame) {
                file.resize(frameAt[3] + 8 + 11);
            }
            break;
        case Damage::BytesAdded: {
            std::mt19937 random(7);
            std::vector<uint8_t> garbage(40);
            for (uint8_t& byte : garbage) {
                byte = static_cast<uint8_t>(random());
            }
            file.insert(file.begin() + static_cast<std::ptrdiff_t>(frameAt[2] + 8 + 5), garbage.begin(), garbage.end());
            index += garbage.size();
            break;
        }
        case Damage::BytesLost:
            file.erase(file.begin() + static_cast<std::ptrdiff_t>(frameAt[2] + 8 + 5),
                file.begin() + static_cast<std::ptrdiff_t>(frameAt[2] + 8 + 10));
            index -= 5;
            break;
        }
        for (size_t blockSize : { size_t { 1 }, size_t { 7 }, size_t { 188 }, file.size() }) {
            const std::vector<CapturedFrame> records = FeedBlocks(file, blockSize, SP_STREAM_AVI);
            EXPECT_EQ(TotalLength(records), file.size()) << blockSize;
            std::vector<uint32_t> good;
            int damaged = 0;
            bool indexSeen = false;
            for (const CapturedFrame& record : records) {
                if (record.record.status != 0) {
                    ++damaged;
                } else if (record.record.frameKind == SP_FRAME_VIDEO) {
                    good.push_back(record.record.payloadLength);
                }
                if (record.offset >= index && record.offset < index + 8 + idx1.size()) {
                    // Only the index chunk begins inside the index.
                    EXPECT_EQ(record.offset, index) << DescribeRecord(record);
                    EXPECT_EQ(record.record.frameLength, 8 + idx1.size()) << DescribeRecord(record);
                    EXPECT_EQ(record.record.frameKind, SP_FRAME_UNKNOWN) << DescribeRecord(record);
                    EXPECT_EQ(record.record.status, 0) << DescribeRecord(record);
                    indexSeen = true;
                }
            }
            EXPECT_EQ(good, c.goodFrames) << blockSize;
            EXPECT_EQ(damaged, c.damagedRecords) << blockSize;
            EXPECT_EQ(indexSeen, c.index) << blockSize;
        }
    }
}

TEST(AVIStream, LongChunksArePassedOverWithoutBufferingThem)
{
    // A 3 MiB "JUNK" chunk between two frames: passed over in pieces of a
    // fixed size (the same for every block size), the frame after it found.
    const std::vector<uint8_t> file = Riff("AVI ",
        Concat({ HeaderList({ VideoStreamList(1, 25, "MJPG") }),
            List("movi",
                Concat(
                    { Frame("00dc", 4), Chunk("JUNK", std::vector<uint8_t>(3u << 20, 0x4A)), Frame("00dc", 6) })) }));
    std::vector<std::string> first;
    for (size_t blockSize : { size_t { 8192 }, size_t { 100000 }, file.size() }) {
        const std::vector<CapturedFrame> frames = FeedBlocks(file, blockSize);
        EXPECT_EQ(TotalLength(frames), file.size());
        std::vector<std::string> lines;
        for (const CapturedFrame& frame : frames) {
            lines.push_back(DescribeRecord(frame));
        }
        if (first.empty()) {
            first = lines;
        }
        EXPECT_EQ(lines, first) << blockSize;
        EXPECT_EQ(VideoTimes(frames), (std::vector<std::string> { "0/0", "40/0" }));
    }
}

TEST(AVIStream, EmptyChunksAreDroppedFramesWhoseTimePasses)
{
    const std::vector<uint8_t> file = Riff("AVI ",
        Concat({ HeaderList({ VideoStreamList(1, 25, "MJPG") }),
            List("movi", Concat({ Frame("00dc", 4), Frame("00dc", 0), Frame("00dc", 0), Frame("00dc", 4) })) }));
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 3);
    EXPECT_EQ(VideoTimes(frames), (std::vector<std::string> { "0/0", "120/0" }));
    EXPECT_EQ(TotalLength(frames), file.size());
}

TEST(AVIStream, ClockFromTheStreamRateOr25)
{
    struct Case {
        uint32_t scale, rate;
        int32_t frameRate;
        std::vector<std::string> times;
    };
    const Case cases[] = {
        { 1, 25, 25, { "0/0", "40/0", "80/0", "120/0" } },
        { 1001, 30000, 29, { "0/0", "33/0", "66/0", "100/0" } },
        { 0, 1000, 25, { "0/0", "40/0", "80/0", "120/0" } }, // 1000/0
        { 1000, 0, 25, { "0/0", "40/0", "80/0", "120/0" } },
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = Riff("AVI ",
            Concat({ HeaderList({ VideoStreamList(c.scale, c.rate, "mjpg") }),
                List("movi", Concat({ Frame("00dc", 4), Frame("00dc", 5), Frame("00dc", 6), Frame("00dc", 7) })) }));
        const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
        EXPECT_EQ(VideoTimes(frames), c.times) << c.scale << "/" << c.rate;
        for (const CapturedFrame* frame : RecordsOfKind(frames, SP_FRAME_VIDEO)) {
            EXPECT_EQ(frame->record.frameRate, c.frameRate);
            EXPECT_EQ(frame->record.encodeType, SP_ENC_MJPEG); // "mjpg" upper-cased
            EXPECT_EQ(frame->record.width, 64);
            EXPECT_EQ(frame->record.height, 48);
        }
    }
}

TEST(AVIStream, OddChunksWithAndWithoutTheirPadByte)
{
    const std::vector<uint8_t> file = Riff("AVI ",
        Concat({ HeaderList({ VideoStreamList(1, 25, "MJPG") }),
            List("movi",
                Concat(
                    { Frame("00dc", 5), Chunk("00dc", std::vector<uint8_t>(7, 0x55), false), Frame("00dc", 9) })) }));
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
    std::vector<uint32_t> lengths;
    for (const CapturedFrame* frame : RecordsOfKind(frames, SP_FRAME_VIDEO)) {
        EXPECT_EQ(frame->record.status, 0);
        lengths.push_back(frame->record.frameLength);
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t> { 14, 15, 18 }));
}

TEST(AVIStream, AacGetsAnAdtsHeaderFromItsCodecData)
{
    // 12 10: AAC LC, 44100 Hz, stereo.  The file is shorter than detection
    // waits for: it is parsed at the flush, whose copies of the frames
    // waiting in the queue must take the payloads built outside the chunks.
    const std::vector<uint8_t> file = Riff("AVI ",
        Concat({ HeaderList({ AudioStreamList(0x00FF, 44100, 2, { 0x12, 0x10 }) }),
            List("movi", Concat({ Frame("00wb", 371), Frame("00wb", 100) })) }));
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 100);
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0]->record.payloadLength, 378u);
    const std::vector<uint8_t> head(audio[0]->payload.begin(), audio[0]->payload.begin() + 7);
    EXPECT_EQ(head, (std::vector<uint8_t> { 0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC }));
    EXPECT_EQ(audio[0]->record.frameLength, 8u + 372u);
    EXPECT_EQ(audio[0]->record.encodeType, SP_ENC_AUDIO_AAC);
    EXPECT_EQ(audio[0]->record.sampleRate, 44100);
    EXPECT_EQ(audio[0]->record.channels, 2);
}

TEST(AVIStream, ShortWaveFormatsAreNotReadPastTheirChunk)
{
    // A 16-byte format (no extra-size field) and one whose extra size says
    // more than the chunk holds: no codec data is made up, the chunks go out
    // as they are.
    for (bool shortFormat : { true, false }) {
        std::vector<uint8_t> streams = AudioStreamList(0x00FF, 8000, 1, { 0x15 }, shortFormat);
        if (!shortFormat) {
            // the extra-size field (offset 16 of the format) says 200
            const size_t at = streams.size() - 3;
            streams[at] = 200;
        }
        const std::vector<uint8_t> file = Riff("AVI ",
            Concat({ List("hdrl", Concat({ Chunk("avih", std::vector<uint8_t>(56, 0)), streams })),
                List("movi", Frame("00wb", 30)) }));
        const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
        const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0]->record.payloadLength, 30u);
        EXPECT_EQ(audio[0]->record.status, 0);
        EXPECT_EQ(TotalLength(frames), file.size());
    }
}

TEST(AVIStream, StreamsAreTakenByTheirNumbers)
{
    // Audio is stream 0 and video stream 1; a second audio stream (02wb)
    // is not handed out as the first.
    const std::vector<uint8_t> file = Riff("AVI ",
        Concat({ HeaderList({ AudioStreamList(0x0001, 8000, 1, {}), VideoStreamList(1, 25, "MJPG"),
                     AudioStreamList(0x0006, 8000, 1, {}) }),
            List("movi", Concat({ Frame("00wb", 1600), Frame("01dc", 9), Frame("02wb", 800), Frame("01dc", 9) })) }));
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
    EXPECT_EQ(RecordsOfKind(frames, SP_FRAME_VIDEO).size(), 2u);
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]->record.encodeType, SP_ENC_AUDIO_PCM);
    // Mono 16-bit PCM: 16 bits (average bytes x 8 / rate).
    EXPECT_EQ(audio[0]->record.bitsPerSample, 16);
    EXPECT_EQ(TotalLength(frames), file.size());
}

} // namespace
