// The maker's older formats (CKZOldStream with CNewStream, CKZPTStream and
// CHBStream inside) and the Star container: every fixture of tests/data/old
// and tests/data/star gives the records of its manifest whatever the block
// size; lying lengths and counts, truncated frames and the faults of the
// relays give records with a status, never a hang or a read past the data.
#include "StreamAnalzyer/KZOldStream.h"
#include "StreamAnalzyer/LogicData.h"
#include "StreamAnalzyer/StarStream.h"
#include "support/Manifests.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using Korzan::Testing::CapturedFrame;
using Korzan::Testing::Concat;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;
using Korzan::Testing::TestDataPath;
using Korzan::Testing::VendorManifestLine;

namespace {

// The manifest's lines without their last column (the file position).
std::vector<std::string> ReadManifest(const std::string& fixture)
{
    std::vector<std::string> lines = Korzan::Testing::ReadManifestLines(fixture);
    for (std::string& line : lines) {
        line = line.substr(0, line.rfind(' '));
    }
    return lines;
}

std::vector<CapturedFrame> Feed(const std::vector<uint8_t>& data, size_t blockSize, int forcedType = 0)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = forcedType;
    return FeedThroughApi(data, options);
}

struct Fixture {
    const char* file;
    int detected; // the stream type detection gives
};

constexpr Fixture kFixtures[] = {
    { "old/audio0.kzo", SP_STREAM_KZ_OLD },
    { "old/audio1.kzo", SP_STREAM_KZ_OLD },
    { "old/new4.kzo", SP_STREAM_KZ_OLD },
    { "old/new192.kzo", SP_STREAM_KZ_OLD },
    { "old/new193.kzo", SP_STREAM_KZ_OLD },
    { "old/kzpt.kzo", SP_STREAM_KZ_OLD },
    { "old/hb.kzo", SP_STREAM_KZ_OLD },
    { "star/star.star", SP_STREAM_STAR },
    { "star/star_kzav.star", SP_STREAM_STAR },
    { "star/star_recut.star", SP_STREAM_STAR },
    { "star/star_hik.star", SP_STREAM_STAR },
};

class OldFixture : public ::testing::TestWithParam<Fixture> { };

TEST_P(OldFixture, GivesItsManifestWhateverTheBlockSize)
{
    const Fixture fixture = GetParam();
    const std::vector<uint8_t> data = ReadTestFile(fixture.file);
    const std::vector<std::string> manifest = ReadManifest(fixture.file);
    ASSERT_FALSE(data.empty());
    ASSERT_FALSE(manifest.empty());
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 }, size_t { 1048576 } }) {
        SCOPED_TRACE(blockSize);
        // Detected, and forced to the type: the same records.
        for (int forced : { 0, fixture.detected }) {
            const std::vector<CapturedFrame> frames = Feed(data, blockSize, forced);
            ASSERT_EQ(frames.size(), manifest.size()) << "forced " << forced;
            for (size_t k = 0; k < frames.size(); ++k) {
                ASSERT_EQ(VendorManifestLine(frames[k]), manifest[k]) << "record " << k << ", forced " << forced;
            }
        }
    }
}

std::string FixtureName(const ::testing::TestParamInfo<Fixture>& info)
{
    std::string name = info.param.file;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Old, OldFixture, ::testing::ValuesIn(kFixtures), FixtureName);

// Where record k of a fixture begins in the file (the manifest's last column).
size_t RecordAt(const std::string& fixture, size_t k)
{
    std::ifstream file(TestDataPath(fixture + ".manifest"));
    std::string text;
    size_t index = 0;
    while (std::getline(file, text)) {
        if (!text.empty() && text[0] != '#' && index++ == k) {
            return std::stoull(text.substr(text.rfind(' ') + 1));
        }
    }
    ADD_FAILURE() << "no record " << k;
    return 0;
}

void StoreLE(std::vector<uint8_t>* data, size_t at, uint32_t value, int width)
{
    for (int k = 0; k < width; ++k) {
        (*data)[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
    }
}

std::vector<uint8_t> Payload(const CapturedFrame& frame)
{
    return frame.payload;
}

// Good video records of a feed, by payload.
std::vector<std::vector<uint8_t>> GoodVideo(const std::vector<CapturedFrame>& frames)
{
    std::vector<std::vector<uint8_t>> video;
    for (const CapturedFrame& frame : frames) {
        if (frame.record.status == SP_STATUS_OK && frame.record.frameKind == SP_FRAME_VIDEO) {
            video.push_back(frame.payload);
        }
    }
    return video;
}

// A lying length in one frame's header: the frame becomes a damaged stretch
// (status 2) and every frame after it is found again, whatever the block
// size; nothing waits for the length.
struct LyingLength {
    const char* file;
    size_t record; // the video record damaged
    int offset; // of its length field
    int width; // of the field in bytes
    uint32_t value;
};

constexpr LyingLength kLyingLengths[] = {
    { "old/new4.kzo", 38, 12, 3, 0xFFFFFF }, // the second I frame
    { "old/new4.kzo", 2, 4, 3, 0 },
    { "old/new193.kzo", 1, 4, 3, 0x100 },
    { "old/kzpt.kzo", 3, 4, 4, 0xFFFFFFFF }, // near 2^32: never waited for
    { "old/kzpt.kzo", 3, 4, 4, 0x7FFFFFF0 },
    { "old/kzpt.kzo", 3, 4, 4, 3 },
    { "old/audio0.kzo", 5, 6, 2, 0xFFFF },
    { "old/audio1.kzo", 5, 6, 2, 1 },
};

TEST(OldFormats, LyingLengthsAreDamageAndTheFramesAfterAreFoundAgain)
{
    for (const LyingLength& c : kLyingLengths) {
        SCOPED_TRACE(std::string(c.file) + " record " + std::to_string(c.record) + " value " + std::to_string(c.value));
        const std::vector<uint8_t> good = ReadTestFile(c.file);
        const std::vector<CapturedFrame> clean = Feed(good, 8192);
        std::vector<uint8_t> bad = good;
        StoreLE(&bad, RecordAt(c.file, c.record) + static_cast<size_t>(c.offset), c.value, c.width);
        std::vector<std::string> reference;
        for (size_t blockSize : { size_t { 188 }, size_t { 8192 }, size_t { 1048576 } }) {
            SCOPED_TRACE(blockSize);
            const std::vector<CapturedFrame> frames = Feed(bad, blockSize, SP_STREAM_KZ_OLD);
            ASSERT_FALSE(frames.empty());
            EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                [](const CapturedFrame& f) { return f.record.status == SP_STATUS_UNREADABLE; }));
            // The records cover the file once.
            uint64_t covered = 0;
            for (const CapturedFrame& f : frames) {
                covered += f.record.frameLength;
            }
            EXPECT_LE(covered, bad.size());
            // The last good frames are the clean stream's last ones.
            ASSERT_GE(frames.size(), 3u);
            EXPECT_EQ(Payload(frames.back()), Payload(clean.back()));
            EXPECT_EQ(frames.back().record.status, SP_STATUS_OK);
            std::vector<std::string> lines;
            for (const CapturedFrame& f : frames) {
                lines.push_back(VendorManifestLine(f));
            }
            if (reference.empty()) {
                reference = lines;
            }
            EXPECT_EQ(lines, reference) << "the records depend on the block size";
        }
    }
}

// Old audio frames followed by a start code that begins no newer form are
// delivered, not dropped with the waiting list; and five 00 00 01 F2 codes,
// fed byte by byte so that their positions are scanned many times, do not
// make an HB stream.
TEST(OldFormats, UnrecognisedTriggersKeepTheAudioAndEachCodeCountsOnce)
{
    const std::vector<uint8_t> audio = ReadTestFile("old/audio0.kzo");
    const size_t frameSize = 328;
    ASSERT_GE(audio.size(), frameSize * 20);
    std::vector<uint8_t> hbLike = { 0, 0, 1, 0xF2 };
    hbLike.resize(1040, 0x11);
    std::vector<uint8_t> data(audio.begin(), audio.begin() + frameSize * 10);
    // A VOP code between two frames: a trigger that recognises nothing.
    Korzan::Testing::AppendBytes(&data, { 0, 0, 1, 0xB6 });
    for (int k = 0; k < 5; ++k) {
        Korzan::Testing::AppendBytes(&data, hbLike);
    }
    data.insert(data.end(), audio.begin() + frameSize * 10, audio.begin() + frameSize * 20);
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 1048576 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = Feed(data, blockSize, SP_STREAM_KZ_OLD);
        size_t good = 0;
        for (const CapturedFrame& f : frames) {
            if (f.record.status == SP_STATUS_OK) {
                EXPECT_EQ(f.record.streamType, SP_STREAM_NEW_4); // old audio, not HB
                EXPECT_EQ(f.record.frameSeq, ++good);
            }
        }
        // The 10th frame is followed by the VOP code, not by audio.
        EXPECT_EQ(good, 19u);
    }
}

// HB blocks numbered from 0 relay from their first block (the fixture);
// a gap in the numbers drops that block and the next, and the relay starts
// again at the next I frame.
TEST(HBStream, SequenceGapRestartsAtTheNextIFrame)
{
    const std::vector<uint8_t> good = ReadTestFile("old/hb.kzo");
    const std::vector<CapturedFrame> clean = Feed(good, 8192);
    const std::vector<std::vector<uint8_t>> cleanVideo = GoodVideo(clean);
    ASSERT_EQ(cleanVideo.size(), 40u);
    // Block 8's number: the blocks are 1040 bytes, with a 336-byte audio
    // frame after every fourth.
    std::vector<uint8_t> bad = good;
    const size_t block8 = 8 * 1040 + 2 * 336;
    ASSERT_EQ(bad[block8 + 3], 0xF2);
    StoreLE(&bad, block8 + 12, 100, 4);
    for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<std::vector<uint8_t>> video = GoodVideo(Feed(bad, blockSize));
        // Frames up to those whose end lay before block 8, then from the
        // second I frame (frame 26) on.
        ASSERT_GE(video.size(), 15u + 2u);
        EXPECT_EQ(video.front(), cleanVideo.front());
        const auto resumed = std::find(video.begin(), video.end(), cleanVideo[25]);
        ASSERT_NE(resumed, video.end());
        EXPECT_TRUE(std::equal(resumed, video.end(), cleanVideo.begin() + 25, cleanVideo.end()));
        for (auto it = video.begin(); it != resumed; ++it) {
            EXPECT_NE(std::find(cleanVideo.begin(), cleanVideo.begin() + 10, *it), cleanVideo.begin() + 10);
        }
    }
}

// A variant-4 I frame (16-byte header) of the given picture, scan field and
// packed year, with an H.264 payload.
std::vector<uint8_t> NewIntraFrame(int width, int height, int scan, int year)
{
    const std::vector<uint8_t> payload = { 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21 };
    const uint32_t packed = static_cast<uint32_t>(year - 2000) << 26 | 1u << 22 | 2u << 17 | 3u << 12 | 4u << 6 | 5u;
    std::vector<uint8_t> frame = { 0, 0, 1, 0xFD, 1, static_cast<uint8_t>(25 | scan << 5),
        static_cast<uint8_t>(width / 8), static_cast<uint8_t>(height / 8) };
    frame.resize(16, 0);
    StoreLE(&frame, 8, packed, 4);
    StoreLE(&frame, 12, static_cast<uint32_t>(payload.size()), 3);
    frame[15] = 0x5A; // not part of the length
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

TEST(NewStream, ShortHeaderYearsAndScanFollowTheDevicesRules)
{
    struct Case {
        int width, height, scan, year;
        int32_t expectedYear, expectedDeinterlace;
    };
    const Case cases[] = {
        { 704, 576, 0, 2055, 2013, 0 }, // 2050 or later: less 42
        { 640, 480, 0, 2030, 2014, 2 }, // 2020 or later: less 16; not an SD picture: 0 becomes 2
        { 352, 480, 0, 2019, 2019, 0 },
        { 640, 480, 3, 2010, 2010, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.year));
        const std::vector<uint8_t> intra = NewIntraFrame(c.width, c.height, c.scan, c.year);
        // A P frame before any I frame: no sequence number; then the I frame.
        const std::vector<uint8_t> inter = { 0, 0, 1, 0xFC, 2, 0, 0, 0x5A, 0xAB, 0xCD };
        const std::vector<CapturedFrame> frames = Feed(Concat({ inter, intra, intra }), 188, SP_STREAM_KZ_OLD);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].record.frameSubType, SP_SUBTYPE_P);
        EXPECT_EQ(frames[0].record.frameSeq, 0u);
        const FrameRecord& r = frames[1].record;
        EXPECT_EQ(r.status, SP_STATUS_OK);
        EXPECT_EQ(r.year, c.expectedYear);
        EXPECT_EQ(r.deinterlace, c.expectedDeinterlace);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.encodeType, SP_ENC_H264);
        EXPECT_EQ(r.frameSeq, 1u);
        EXPECT_EQ(frames[2].record.frameSeq, 2u);
    }
}

TEST(KZPTStream, FrameFollowedByStuffingPassesAndShortHeadersStayInside)
{
    auto kzpt = [](const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> frame = { 'K', 'Z', 'P', 'T', 0, 0, 0, 0 };
        StoreLE(&frame, 4, static_cast<uint32_t>(payload.size()), 4);
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    };
    // I frames whose user data and time code are cut short by the end of the
    // payload: nothing is read past it.
    const std::vector<uint8_t> cutUserData = { 0, 0, 1, 0xB6, 0x10, 0, 0, 1, 0xB2, 1, 2 };
    const std::vector<uint8_t> cutTimeCode = { 0, 0, 1, 0xB6, 0x10, 0, 0, 1, 0xB3, 0x08 };
    const std::vector<uint8_t> data =
        Concat({ kzpt(cutUserData), kzpt(cutTimeCode), kzpt(cutUserData), { 0xFF, 0xFF, 0xFF, 0xFF } });
    for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = Feed(data, blockSize, SP_STREAM_KZ_OLD);
        ASSERT_GE(frames.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(frames[k].record.status, SP_STATUS_OK) << k;
            EXPECT_EQ(frames[k].record.streamType, SP_STREAM_KZPT);
            EXPECT_EQ(frames[k].record.frameSeq, k + 1);
        }
        EXPECT_EQ(frames[2].payload, cutUserData);
    }
}

// ---------------------------------------------------------------------------
// Star.

std::vector<uint8_t> StarHeader(int16_t count, uint32_t timeBase = 0)
{
    std::vector<uint8_t> header = { 'F', 'G', 'G', 'F', 0, 0, 0, 0 };
    for (int k = 0; k < 4; ++k) {
        header.push_back(static_cast<uint8_t>(timeBase >> (8 * k)));
    }
    header.insert(header.end(), { 0, 0, 0, 0 });
    header.push_back(static_cast<uint8_t>(count));
    header.push_back(static_cast<uint8_t>(static_cast<uint16_t>(count) >> 8));
    header.insert(header.end(), { 0, 0 });
    return header;
}

std::vector<uint8_t> StarEntry(uint32_t size, uint32_t time, const char* fourcc, uint16_t type)
{
    std::vector<uint8_t> entry(20, 0);
    StoreLE(&entry, 0, size, 4);
    StoreLE(&entry, 4, time, 4);
    std::copy(fourcc, fourcc + 4, entry.begin() + 8);
    StoreLE(&entry, 14, 64, 2);
    StoreLE(&entry, 16, 48, 2);
    StoreLE(&entry, 18, type, 2);
    return entry;
}

std::vector<uint8_t> StarGroup(const std::vector<std::vector<uint8_t>>& frames, const char* fourcc)
{
    std::vector<uint8_t> group = StarHeader(static_cast<int16_t>(frames.size()), 100);
    for (size_t k = 0; k < frames.size(); ++k) {
        Korzan::Testing::AppendBytes(&group,
            StarEntry(
                static_cast<uint32_t>(frames[k].size()), 1000 + 40 * static_cast<uint32_t>(k), fourcc, k == 0 ? 3 : 2));
    }
    for (const std::vector<uint8_t>& frame : frames) {
        Korzan::Testing::AppendBytes(&group, frame);
    }
    return group;
}

// A Hik private group header of one block, 64 x 48 at 25 frames a second.
std::vector<uint8_t> HikGroup()
{
    std::vector<uint8_t> group(48, 0);
    const uint32_t words[12] = { 1, 0, 0, 0x1000, 0x1001, 64 | (48u << 16), 0x1001, 0x1000 + 25, 0, 0, 0, 0 };
    for (int k = 0; k < 12; ++k) {
        StoreLE(&group, static_cast<size_t>(4 * k), words[k], 4);
    }
    return group;
}

std::vector<uint8_t> HikBlock(uint16_t type, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> block(20, 0);
    StoreLE(&block, 0, type, 2);
    StoreLE(&block, 16, static_cast<uint32_t>(data.size()), 4);
    Korzan::Testing::AppendBytes(&block, data);
    return block;
}

struct StarCase {
    const char* name;
    std::vector<uint8_t> damaged; // between two good groups
    int expectedStatus; // of the records the damaged part gives
    int expectedStreamType;
};

TEST(StarStream, DamagedHeadersAndUnreadableFramesGiveStatusAndTheNextGroupIsRead)
{
    const std::vector<uint8_t> slice = { 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21 };
    const std::vector<uint8_t> good = StarGroup({ slice, slice }, "H264");
    const StarCase cases[] = {
        // A negative count would never give an index.
        { "negative count", StarHeader(-1), SP_STATUS_UNREADABLE, SP_STREAM_STAR },
        // A size no recorder writes is not waited for.
        { "lying size", Concat({ StarHeader(1), StarEntry(0xFFFFFFF0u, 1000, "H264", 3) }), SP_STATUS_UNREADABLE,
            SP_STREAM_STAR },
        // A KZAV-named frame that is no KZAV frame is not a good frame.
        { "not a KZAV frame", StarGroup({ slice }, "kzh4"), SP_STATUS_UNREADABLE, SP_STREAM_KZAV },
        // A Hik program stream frame the demultiplexer gets no frame from
        // is not passed on as good.
        { "Hik PS frame", StarGroup({ { 0, 0, 1, 0xBA, 1, 2, 3, 4 } }, "HKH4"), SP_STATUS_UNREADABLE,
            SP_STREAM_HIK_PS },
        // A Hik private frame whose group holds no video block, and one too
        // short to hold a block.
        { "Hik private audio block",
            StarGroup({ Concat({ HikGroup(), HikBlock(0x1001, std::vector<uint8_t>(64, 0x55)) }) }, "HKH4"),
            SP_STATUS_UNREADABLE, SP_STREAM_HIK_PRIVATE },
        { "short Hik private frame", StarGroup({ { 1, 0, 0, 0, 0x10, 0, 0, 0 } }, "HKH4"), SP_STATUS_UNREADABLE,
            SP_STREAM_HIK_PRIVATE },
        // A Hik frame under 4 bytes is not read past: it names no stream.
        { "short Hik frame", StarGroup({ { 0, 0 } }, "HKH4"), SP_STATUS_OK, 0 },
    };
    for (const StarCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = Concat({ good, c.damaged, good });
        std::vector<std::string> reference;
        for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 } }) {
            SCOPED_TRACE(blockSize);
            const std::vector<CapturedFrame> frames = Feed(data, blockSize, SP_STREAM_STAR);
            ASSERT_EQ(frames.size(), 5u);
            for (size_t k : { size_t { 0 }, size_t { 1 }, size_t { 3 }, size_t { 4 } }) {
                EXPECT_EQ(frames[k].record.status, SP_STATUS_OK);
                EXPECT_EQ(frames[k].payload, slice);
            }
            EXPECT_EQ(frames[2].record.status, c.expectedStatus);
            EXPECT_EQ(frames[2].record.streamType, c.expectedStreamType);
            EXPECT_EQ(frames[4].record.frameSeq, c.expectedStreamType == SP_STREAM_STAR ? 4u : 5u);
        }
    }
}

// Cut anywhere and flushed, or with bytes flipped: records with a status,
// never a crash, a hang or a read past the data (the sanitizer builds check
// the last).
TEST(OldFormats, TruncatedAndMutatedFixturesGiveRecords)
{
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.file);
        const std::vector<uint8_t> data = ReadTestFile(fixture.file);
        for (size_t cut = 1; cut < data.size(); cut += data.size() / 7 + 1) {
            std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::vector<CapturedFrame> frames = Feed(part, 188, fixture.detected);
            uint64_t covered = 0;
            for (const CapturedFrame& f : frames) {
                covered += f.record.frameLength;
            }
            if (fixture.detected == SP_STREAM_KZ_OLD && std::string(fixture.file) != "old/hb.kzo") {
                EXPECT_LE(covered, part.size());
            }
        }
        for (int round = 0; round < 4; ++round) {
            std::vector<uint8_t> mutated = data;
            for (int k = 0; k < 40; ++k) {
                mutated[next() % mutated.size()] = static_cast<uint8_t>(next());
            }
            Feed(mutated, 1000, fixture.detected);
            Feed(mutated, 1000, 0);
        }
    }
}

} // namespace
