// VOB files (stream type 28): the ffmpeg fixtures of tests/data/vob against
// what ffprobe says, the same records whatever the block size, and packs
// that are damaged, short or split.
#include "StreamAnalzyer/MPEG-2/VOBStream.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Korzan::StreamParser;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;
using Bytes = std::vector<uint8_t>;

// The type is forced, so the result does not rest on type detection. The flush option stays at its
// default, which the flush test below turns off to compare against this helper.
std::vector<CapturedFrame> ParseVob(const Bytes& stream, size_t blockSize = 8192)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = SP_STREAM_VOB;
    return FeedThroughApi(stream, options);
}

// Copies the matching records in stream order, so index i of the result can be set against picture
// i of a probe.
std::vector<CapturedFrame> OfKind(const std::vector<CapturedFrame>& frames, int kind)
{
    std::vector<CapturedFrame> out;
    for (const CapturedFrame& f : frames) {
        if (f.record.frameKind == kind) {
            out.push_back(f);
        }
    }
    return out;
}

// Sums in 64 bits. The tests compare the sum with the input size to show that the records together
// account for exactly as many bytes as were fed, damaged stretches included.
uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& f : frames) {
        total += f.record.frameLength;
    }
    return total;
}

// One picture row of a probe file. pts and pos stay text because either can be "N/A"; a number is
// read from pts only after that has been ruled out.
struct ProbedPicture {
    bool key = false;
    std::string pts;
    uint32_t size = 0;
    std::string pos;
};

struct Probe {
    std::vector<ProbedPicture> pictures;
    int width = 0;
    int height = 0;
    int rate = 0;
    std::string audioCodec;
    int audioRate = 0;
    int audioChannels = 0;
    std::vector<uint64_t> audioPts;
};

// Sorts the lines by prefix: "# video ", "# audio-pts " and "# audio " fill the stream fields, and
// whatever is left is read as a picture row. A blank line would therefore add an empty picture and
// upset the count, so probe files must not hold one.
Probe ReadProbe(const std::string& name)
{
    Probe probe;
    std::ifstream in(Korzan::Testing::TestDataPath(name + ".probe"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# video ", 0) == 0) {
            // The first video line that gives a width wins; a repeated one is ignored.
            if (probe.width == 0) {
                std::sscanf(line.c_str(), "# video %d,%d,%d", &probe.width, &probe.height, &probe.rate);
            }
        } else if (line.rfind("# audio-pts ", 0) == 0) {
            // 12 is the length of the prefix "# audio-pts ", so the number starts right after it.
            probe.audioPts.push_back(std::stoull(line.substr(12)));
        } else if (line.rfind("# audio ", 0) == 0) {
            char codec[16] = {};
            // %15 leaves the sixteenth byte of codec for the terminating zero.
            std::sscanf(line.c_str(), "# audio %15[^,],%d,%d", codec, &probe.audioRate, &probe.audioChannels);
            probe.audioCodec = codec;
        } else {
            std::istringstream fields(line);
            ProbedPicture p;
            int key = 0;
            // The columns are key flag, PTS, size and position, separated by white space.
            fields >> key >> p.pts >> p.size >> p.pos;
            p.key = key == 1;
            probe.pictures.push_back(p);
        }
    }
    return probe;
}

class VOBFixture : public testing::TestWithParam<const char*> { };

TEST_P(VOBFixture, MatchesFfprobe)
{
    const std::string name = std::string("vob/") + GetParam();
    const Bytes stream = ReadTestFile(name);
    // Without this check and the one on the probe, an absent fixture could pass with nothing
    // compared.
    ASSERT_FALSE(stream.empty());
    const Probe probe = ReadProbe(name);
    ASSERT_FALSE(probe.pictures.empty());
    const std::vector<CapturedFrame> frames = ParseVob(stream);
    const std::vector<CapturedFrame> video = OfKind(frames, SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), probe.pictures.size());
    // Counts how many pictures share one PTS and position. When two rows both read "3600@2048",
    // the count is 2 and neither timestamp is compared, because the pair does not single out one
    // picture.
    std::map<std::string, int> ptsUses;
    for (const ProbedPicture& p : probe.pictures) {
        ++ptsUses[p.pts + "@" + p.pos];
    }
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const FrameRecord& r = video[i].record;
        const ProbedPicture& p = probe.pictures[i];
        EXPECT_EQ(r.status, SP_STATUS_OK);
        EXPECT_EQ(r.streamType, SP_STREAM_VOB);
        EXPECT_EQ(r.encodeType, SP_ENC_MPEG2);
        EXPECT_EQ(r.frameSubType == SP_SUBTYPE_I, p.key);
        EXPECT_EQ(r.payloadLength, p.size);
        EXPECT_EQ(r.width, probe.width);
        EXPECT_EQ(r.height, probe.height);
        EXPECT_EQ(r.frameRate, probe.rate);
        EXPECT_EQ(r.deinterlace, 2);
        if (p.pos != "N/A" && p.pts != "N/A" && ptsUses[p.pts + "@" + p.pos] == 1) {
            // PTS runs at 90 kHz and the record holds milliseconds: 3600 / 90 = 40, with any
            // remainder dropped.
            EXPECT_EQ(r.timeStamp, std::stoull(p.pts) / 90);
        }
        if (p.key) {
            // A key picture's place is its pack, its packet or its own first byte.
            ASSERT_LT(video[i].offset + 4, stream.size());
            // The assertion above keeps the four-byte comparisons below inside the stream. They
            // use memcmp because the start codes begin with zero bytes, at which a string
            // comparison would stop.
            const uint8_t* at = stream.data() + video[i].offset;
            EXPECT_TRUE(std::memcmp(at, "\0\0\1\xBA", 4) == 0 || std::memcmp(at, "\0\0\1\xE0", 4) == 0 ||
                std::memcmp(at, video[i].payload.data(), 4) == 0)
                << "offset " << video[i].offset;
        }
    }
    // Pictures, audio, data and whatever lies between them must add up to the file, with no byte
    // lost or counted twice.
    EXPECT_EQ(TotalLength(frames), stream.size());
    // MPEG audio: one record per packet, stamped with its PTS; AC-3 travels
    // in private stream 1 and comes out as data.
    const std::vector<CapturedFrame> audio = OfKind(frames, SP_FRAME_AUDIO);
    const std::vector<CapturedFrame> data = OfKind(frames, SP_FRAME_DATA);
    // The probe's codec picks the branch, and anything other than "mp2" is expected to be AC-3.
    // Each branch also checks that the other kind of record is absent.
    if (probe.audioCodec == "mp2") {
        ASSERT_FALSE(audio.empty());
        EXPECT_TRUE(data.empty());
        std::vector<uint32_t> stamps;
        for (const CapturedFrame& a : audio) {
            EXPECT_EQ(a.record.status, SP_STATUS_OK);
            EXPECT_EQ(a.record.encodeType, SP_ENC_AUDIO_MPEG);
            EXPECT_EQ(a.record.sampleRate, probe.audioRate);
            EXPECT_EQ(a.record.channels, probe.audioChannels);
            EXPECT_EQ(a.record.bitsPerSample, 16);
            stamps.push_back(a.record.timeStamp);
        }
        // ffprobe lists every MP2 frame; a packet is stamped with its first.
        std::set<uint32_t> probed;
        for (uint64_t pts : probe.audioPts) {
            probed.insert(static_cast<uint32_t>(pts / 90));
        }
        ASSERT_FALSE(probed.empty());
        // The set is sorted, so its first element is the earliest probed time, which the first
        // audio record must carry.
        EXPECT_EQ(stamps.front(), *probed.begin());
        // Checked in one direction only: each record's stamp must be a probed one, but a probed
        // frame that starts later within a packet has no record of its own.
        for (uint32_t stamp : stamps) {
            EXPECT_EQ(probed.count(stamp), 1u) << stamp;
        }
    } else {
        EXPECT_TRUE(audio.empty());
        ASSERT_FALSE(data.empty());
        for (const CapturedFrame& d : data) {
            EXPECT_EQ(d.record.status, SP_STATUS_OK);
            // at() throws on an empty payload, which fails the test instead of reading past the
            // end.
            EXPECT_EQ(d.payload.at(0), 0x80); // the AC-3 substream
        }
    }
}

TEST_P(VOBFixture, SameRecordsWhateverTheBlockSize)
{
    const Bytes stream = ReadTestFile(std::string("vob/") + GetParam());
    std::vector<std::string> reference;
    // The first size sets the reference for the others. 2047 is one byte less than a pack, so the
    // block borders drift through the packs, and 1 splits every header at every place.
    for (size_t blockSize : { size_t { 1048576 }, size_t { 8192 }, size_t { 2047 }, size_t { 5 }, size_t { 1 } }) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        std::vector<std::string> lines;
        for (const CapturedFrame& f : ParseVob(stream, blockSize)) {
            lines.push_back(Korzan::Testing::DescribeRecord(f));
        }
        if (reference.empty()) {
            reference = lines;
            ASSERT_FALSE(reference.empty());
        } else {
            EXPECT_EQ(lines, reference);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VOBFixture, testing::Values("mpeg2_mp2.vob", "mpeg2_ac3.vob", "dvd_mpeg2_mp2.vob"),
    [](const testing::TestParamInfo<const char*>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so
        // "mpeg2_mp2.vob" becomes "mpeg2_mp2_vob". The results must stay distinct from one
        // another.
        std::string name = info.param;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative char values other than
            // EOF.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// The packs of a fixture, as the file holds them.
std::vector<Bytes> Packs(const Bytes& stream)
{
    std::vector<Bytes> packs;
    // Cuts at fixed multiples of the pack size without looking for start codes, so the fixture
    // must hold packs of that length from its first byte. A shorter tail is dropped.
    for (size_t at = 0; at + CVOBStream::kPackSize <= stream.size(); at += CVOBStream::kPackSize) {
        packs.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
            stream.begin() + static_cast<std::ptrdiff_t>(at + CVOBStream::kPackSize));
    }
    return packs;
}

Bytes Join(const std::vector<Bytes>& packs)
{
    Bytes out;
    for (const Bytes& pack : packs) {
        out.insert(out.end(), pack.begin(), pack.end());
    }
    return out;
}

// A pack that is not 2048 bytes long is one record of status 2 at its
// measured length, and parsing goes on after it (it used to wait at it for
// ever).
TEST(VOBDamage, PackOfAnotherLengthIsStatus2AtItsLength)
{
    const Bytes stream = ReadTestFile("vob/mpeg2_mp2.vob");
    std::vector<Bytes> packs = Packs(stream);
    // Makes sure that packs 10 and 12 exist and that intact packs follow them, where parsing can
    // be seen to go on.
    ASSERT_GT(packs.size(), 20u);
    const std::vector<CapturedFrame> whole = ParseVob(stream);
    // Pack 10 loses its last 300 bytes; pack 12 gains 100 bytes of junk.
    std::vector<Bytes> damaged = packs;
    damaged[10].resize(CVOBStream::kPackSize - 300);
    damaged[12].insert(damaged[12].end(), 100, 0x55);
    const Bytes input = Join(damaged);
    for (size_t blockSize : { size_t { 8192 }, size_t { 1 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = ParseVob(input, blockSize);
        std::vector<uint64_t> bad;
        size_t goodPictures = 0;
        for (const CapturedFrame& f : frames) {
            // Only records without a kind are collected here; an unreadable record that does have
            // a kind is left out of the offsets.
            if (f.record.status == SP_STATUS_UNREADABLE && f.record.frameKind == 0) {
                bad.push_back(f.offset);
            }
            goodPictures += f.record.frameKind == SP_FRAME_VIDEO && f.record.status == SP_STATUS_OK ? 1 : 0;
        }
        // Pack 10 still starts at 10 * 2048 = 20480. Pack 12 moves forward by the 300 bytes cut
        // before it, to 24576 - 300 = 24276; its own 100 extra bytes come after its start and do
        // not move it.
        const std::vector<uint64_t> expected { 10 * CVOBStream::kPackSize, 12 * CVOBStream::kPackSize - 300 };
        EXPECT_EQ(bad, expected);
        EXPECT_EQ(TotalLength(frames), input.size());
        // The pictures the lost bytes cut are damaged, the others all come out.
        const size_t pictures = OfKind(whole, SP_FRAME_VIDEO).size();
        // At most ten pictures may be lost, and the next line demands at least one. The
        // subtraction is unsigned, so the clip must hold ten pictures or more.
        EXPECT_GE(goodPictures, pictures - 10);
        EXPECT_LT(goodPictures, pictures);
    }
}

// The last picture is flushed out of the MPEG-2 parser's own data, and no
// byte of the packs reaches the records as video.
TEST(VOBStream, FlushDeliversTheLastPictureFromTheVideoData)
{
    const Bytes stream = ReadTestFile("vob/mpeg2_mp2.vob");
    const Probe probe = ReadProbe("vob/mpeg2_mp2.vob");
    FeedOptions options;
    options.forcedType = SP_STREAM_VOB;
    options.flush = false;
    // Counts the pictures that come out without a flush. The count must be lower than with one, or
    // the test would say nothing about flushing.
    const size_t unflushed = OfKind(FeedThroughApi(stream, options), SP_FRAME_VIDEO).size();
    const std::vector<CapturedFrame> video = OfKind(ParseVob(stream), SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), probe.pictures.size());
    EXPECT_LT(unflushed, video.size());
    EXPECT_EQ(video.back().record.payloadLength, probe.pictures.back().size);
    for (const CapturedFrame& f : video) {
        // An MPEG-2 picture never holds a pack or PES start code.
        const Bytes& p = f.payload;
        // Writing the bound as i + 4 <= size keeps payloads of under four bytes from wrapping
        // around. The codes inside a picture, such as slices (01 to AF), lie below BA.
        for (size_t i = 0; i + 4 <= p.size(); ++i) {
            ASSERT_FALSE(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] >= 0xBA) << i;
        }
    }
}

// A pack header split across two blocks at every place is found.
TEST(VOBStream, PackStartSplitAcrossBlocks)
{
    const Bytes stream = ReadTestFile("vob/mpeg2_ac3.vob");
    const std::vector<Bytes> packs = Packs(stream);
    const Bytes head = Join({ packs.begin(), packs.begin() + 12 });
    std::vector<std::string> reference;
    // Twelve packs are 24576 bytes, so this block size feeds them in one piece and the reference
    // has no split at all.
    for (const CapturedFrame& f : ParseVob(head, 1048576)) {
        reference.push_back(Korzan::Testing::DescribeRecord(f));
    }
    ASSERT_FALSE(reference.empty());
    // Pack 5 starts at 10240. The cuts run from 10235 to 10245: those at 10241 to 10243 fall
    // inside the four-byte start code, the others just before or after it.
    for (size_t cut = 2048 * 5 - 5; cut <= 2048 * 5 + 5; ++cut) {
        SCOPED_TRACE(cut);
        // The API is driven by hand here because ParseVob takes only a block size, not one chosen
        // cut.
        const int32_t handle = StreamParser_CreateWithType(1048576, SP_STREAM_VOB);
        ASSERT_NE(handle, 0);
        std::vector<std::string> lines;
        Korzan::Testing::CapturedFrame captured;
        uint64_t offset = 0;
        // Takes records until none is ready. Each payload is copied out before the next call, and
        // the offset is the running sum of frame lengths, so it must live outside the lambda to
        // carry on over all three drains.
        const auto drain = [&] {
            FrameRecord r {};
            while (StreamParser_GetFrame(handle, &r) == SP_OK) {
                captured.record = r;
                captured.payload.assign(r.payload, r.payload + r.payloadLength);
                captured.offset = offset;
                offset += r.frameLength;
                lines.push_back(Korzan::Testing::DescribeRecord(captured));
            }
        };
        StreamParser_InputData(handle, head.data(), static_cast<uint32_t>(cut));
        drain();
        StreamParser_InputData(handle, head.data() + cut, static_cast<uint32_t>(head.size() - cut));
        drain();
        // The flush can release further records, so the last drain has to come after it and before
        // the handle is destroyed.
        StreamParser_Flush(handle);
        drain();
        StreamParser_Destroy(handle);
        EXPECT_EQ(lines, reference);
    }
}

// Mutated files: records with a status, never a crash, a hang or a record
// past the data.
TEST(VOBDamage, MutatedFilesGiveBoundedRecords)
{
    const Bytes stream = ReadTestFile("vob/dvd_mpeg2_mp2.vob");
    // The fixed seed gives the same mutations in each run, so a failing round can be repeated.
    std::mt19937 random(15);
    for (int round = 0; round < 12; ++round) {
        Bytes mutated = stream;
        for (int k = 0; k < 40; ++k) {
            const size_t at = random() % mutated.size();
            mutated[at] = static_cast<uint8_t>(random());
        }
        // Rounds 0, 3, 6 and 9 also cut the file at a random length. Of these, 0 and 6 are fed in
        // blocks of 8192 and 3 and 9 in blocks of 777, so both sizes meet a cut end.
        if (round % 3 == 0) {
            mutated.resize(random() % mutated.size());
        }
        const std::vector<CapturedFrame> frames = ParseVob(mutated, round % 2 == 0 ? 8192 : 777);
        EXPECT_EQ(TotalLength(frames), mutated.size());
        for (const CapturedFrame& f : frames) {
            // A good record that has a kind must carry data; records of kind 0 may be empty.
            EXPECT_FALSE(f.record.status == SP_STATUS_OK && f.record.frameKind != 0 && f.payload.empty());
        }
    }
}

} // namespace
