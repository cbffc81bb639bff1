// The vendor header formats: every fixture of tests/data/vendor gives the
// records of its manifest whatever the block size; damaged length fields,
// boundaries inside a header, codec-switch markers and long boundary
// searches give records with a status and never a read past the data.
#include "StreamAnalzyer/VendorHeaderStream.h"
#include "StreamAnalzyer/LogicData.h"
#include "common/ByteOrder.h"
#include "support/Manifests.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Korzan::StreamParser::CVendorHeaderStream;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::Fnv1a;
using Korzan::Testing::ReadTestFile;
using Korzan::Testing::TestDataPath;
using Korzan::Testing::VendorManifestLine;

namespace {

// The calendar fields of the Dali records are local time: the manifests
// were written for UTC.
struct UtcZone {
    // Sets TZ for the whole process and then has the C runtime read it again; without the second
    // step a zone already read could stay in force for localtime.
    UtcZone()
    {
#if defined(_WIN32)
        _putenv("TZ=UTC0");
        _tzset();
#else
        setenv("TZ", "UTC", 1);
        tzset();
#endif
    }
};
// The constructor of this object runs during static initialization, so the zone is set before main
// starts the tests and before a record is parsed.
const UtcZone kUtcZone;

// One data line of a manifest. The whole line serves exact comparison in file order; hash and
// length are taken out of it as numbers for ExpectRecovers, which has to find records again whose
// index has moved.
struct ManifestRecord {
    std::string line; // every column but the last
    uint64_t at = 0; // where the record's bytes begin in the file
    // Fnv1a of the payload, the last column of line, written in hexadecimal.
    uint32_t hash = 0;
    // The sixth column, compared with a record's frameLength.
    uint32_t length = 0;
};

std::vector<ManifestRecord> ReadManifest(const std::string& fixture)
{
    // A manifest that cannot be opened gives an empty vector, not an error, because the first
    // getline fails. The fixture test therefore asserts that the list is not empty before it
    // compares.
    std::vector<ManifestRecord> records;
    std::ifstream file(TestDataPath(fixture + ".manifest"));
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') {
            continue;
        }
        ManifestRecord record;
        // The offset is cut off first because VendorManifestLine has no such column. "a b c d e
        // 120 1f2e 4096" gives the line "a b c d e 120 1f2e" and at = 4096.
        const size_t lastSpace = text.rfind(' ');
        record.line = text.substr(0, lastSpace);
        record.at = std::stoull(text.substr(lastSpace + 1));
        // With the offset gone, the hash is the last column: "1f2e" read in base 16.
        const size_t hashSpace = record.line.rfind(' ');
        record.hash = static_cast<uint32_t>(std::stoul(record.line.substr(hashSpace + 1), nullptr, 16));
        std::istringstream columns(record.line);
        std::string skip;
        // The same string takes the five columns before the length in turn; the sixth, 120 in the
        // example above, goes into length.
        columns >> skip >> skip >> skip >> skip >> skip >> record.length;
        records.push_back(record);
    }
    return records;
}

// A file under tests/data and the type that detection must give for it. The path doubles as the
// manifest's name, with ".manifest" added.
struct Fixture {
    const char* file;
    int streamType;
};

constexpr Fixture kFixtures[] = {
    { "vendor/hengyi.hy", SP_STREAM_HENGYI },
    { "vendor/huanghe.hh", SP_STREAM_HUANGHE },
    { "vendor/langchi.lc", SP_STREAM_LANGCHI },
    { "vendor/tdwy.tdwy", SP_STREAM_TDWY },
    { "vendor/dali.dali", SP_STREAM_DALI },
    { "vendor/dali_switch.dali", SP_STREAM_DALI },
    { "vendor/lvff.lvff", SP_STREAM_LVFF },
    { "vendor/mdvrx.mdvrx", SP_STREAM_MDVRX },
    { "vendor/mdvrx_video.mdvrx", SP_STREAM_MDVRX },
    { "vendor/pu8000.pu", SP_STREAM_PU8000 },
    { "vendor/dvr.dvr", SP_STREAM_DVR },
    { "vendor/zwsj.zwsj", SP_STREAM_ZWSJ },
    { "vendor/sanli.sanli", SP_STREAM_SANLI },
    { "vendor/qel.qel", SP_STREAM_QEL },
    { "vendor/kaer.kaer", SP_STREAM_KAER },
};

// The Liyuan frames carry their units re-cut (no delimiter, no SEI, a
// shorter SPS): not the source clip.
constexpr Fixture kRecutFixtures[] = {
    { "vendor/liyuan.ly", SP_STREAM_LIYUAN },
};

// Larger pictures: a block of a few kilobytes holds only a few frames, and a
// frame's length points past the block.
constexpr Fixture kLargeFixtures[] = {
    { "vendor/zwsj_large.zwsj", SP_STREAM_ZWSJ },
    { "vendor/dali_large.dali", SP_STREAM_DALI },
    { "vendor/sanli_large.sanli", SP_STREAM_SANLI },
    { "vendor/tdwy_large.tdwy", SP_STREAM_TDWY },
};

// The stream type detection decides on when fed in pieces of blockSize.
int DetectedType(const std::vector<uint8_t>& data, size_t blockSize)
{
    StreamParser_Init(nullptr);
    const int32_t handle = StreamParser_Create(1048576);
    int32_t type = 0;
    // Type 0 stands for "not decided yet": feeding stops at the first other value, and 0 comes
    // back if the file ends before a decision.
    for (size_t at = 0; at < data.size() && type == 0; at += blockSize) {
        const size_t length = std::min(blockSize, data.size() - at);
        StreamParser_InputData(handle, data.data() + at, static_cast<uint32_t>(length));
        StreamParser_GetStreamType(handle, &type);
        FrameRecord record;
        // The records are taken out and dropped after each piece, since only the type matters
        // here.
        while (StreamParser_GetFrame(handle, &record) == SP_OK) { }
    }
    StreamParser_Destroy(handle);
    return type;
}

// Kept apart from VendorSourceFixture so that the large and re-cut files can run the manifest test
// without being compared with the source clips.
class VendorFixture : public ::testing::TestWithParam<Fixture> { };

TEST_P(VendorFixture, GivesItsManifestWhateverTheBlockSize)
{
    const Fixture fixture = GetParam();
    const std::vector<uint8_t> data = ReadTestFile(fixture.file);
    const std::vector<ManifestRecord> manifest = ReadManifest(fixture.file);
    ASSERT_FALSE(data.empty());
    // An empty manifest would match an empty list of frames, and the test would pass without
    // checking a record.
    ASSERT_FALSE(manifest.empty());
    // Detection gives the same answer wherever the blocks end.
    for (size_t blockSize : { 1, 188, 1000, 4096, 8192, 1048576 }) {
        EXPECT_EQ(DetectedType(data, blockSize), fixture.streamType) << "blocks of " << blockSize;
    }
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 }, size_t { 1048576 } }) {
        SCOPED_TRACE(blockSize);
        FeedOptions options;
        options.blockSize = blockSize;
        const std::vector<CapturedFrame> frames = FeedThroughApi(data, options);
        // This must stop the test on a mismatch, because the loop below indexes manifest with the
        // positions of frames.
        ASSERT_EQ(frames.size(), manifest.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(VendorManifestLine(frames[k]), manifest[k].line) << "record " << k;
        }
    }
}

class VendorSourceFixture : public ::testing::TestWithParam<Fixture> { };

TEST_P(VendorSourceFixture, VideoPayloadsAreTheSourceAccessUnits)
{
    const Fixture fixture = GetParam();
    std::vector<uint8_t> expected;
    // The file with the codec switch holds the MPEG-4 clip first and the H.264 clip after it, so
    // the expected bytes are joined in that order.
    if (std::string(fixture.file).find("switch") != std::string::npos) {
        expected = ReadTestFile("vendor/mpeg4_source.m4v");
    }
    const std::vector<uint8_t> h264 = ReadTestFile("vendor/h264_source.h264");
    expected.insert(expected.end(), h264.begin(), h264.end());
    std::vector<uint8_t> video;
    for (const CapturedFrame& frame : FeedThroughApi(ReadTestFile(fixture.file), FeedOptions {})) {
        // Audio and records with a status are left out. The payloads are then compared as one run
        // of bytes, so this test proves the content and its order, not where one frame ends and
        // the next begins; the manifest test covers that.
        if (frame.record.frameKind == SP_FRAME_VIDEO && frame.record.status == SP_STATUS_OK) {
            video.insert(video.end(), frame.payload.begin(), frame.payload.end());
        }
    }
    EXPECT_TRUE(video == expected);
}

// Test names in gtest may hold only letters, digits and underscores, and must differ within one
// instantiation. "vendor/dali_switch.dali" becomes "dali_switch_dali".
std::string FixtureName(const ::testing::TestParamInfo<Fixture>& info)
{
    // Steps over the seven characters of "vendor/"; every path in the fixture tables has to begin
    // with it.
    std::string name = info.param.file + 7;
    // The cast matters: isalnum is undefined for a negative char other than EOF.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// The first argument is a prefix that keeps the three instantiations of VendorFixture apart; a
// file added to one of the tables joins the matching tests without further code.
INSTANTIATE_TEST_SUITE_P(Vendor, VendorFixture, ::testing::ValuesIn(kFixtures), FixtureName);
INSTANTIATE_TEST_SUITE_P(Large, VendorFixture, ::testing::ValuesIn(kLargeFixtures), FixtureName);
INSTANTIATE_TEST_SUITE_P(Recut, VendorFixture, ::testing::ValuesIn(kRecutFixtures), FixtureName);
INSTANTIATE_TEST_SUITE_P(Vendor, VendorSourceFixture, ::testing::ValuesIn(kFixtures), FixtureName);

// ---------------------------------------------------------------------------
// Damaged length fields.

struct LengthField {
    // Where a format keeps its length and how the frame length follows from it, so that the test
    // can work out which field values are impossible for that format.
    const char* file;
    int streamType;
    int offset; // of the 32-bit length field in the frame header
    bool bigEndian;
    // For the hengyi row a field of 4 means a frame of 4 + 18 = 22 bytes, which is the bare
    // header.
    int64_t adjust; // frame length = field + adjust
    int64_t headerSize;
    // Index into the manifest, counted from 0. The records before it must come out unchanged.
    size_t frame; // the record damaged: a video frame
    // Where this is false, a wrong length that lies within the limits is accepted, and the record
    // carries no status.
    bool endChecked = true; // the 4 bytes after a frame must begin the next
};

constexpr LengthField kLengthFields[] = {
    { "vendor/hengyi.hy", SP_STREAM_HENGYI, 14, false, 18, 22, 2 },
    { "vendor/huanghe.hh", SP_STREAM_HUANGHE, 4, false, 12, 44, 2 },
    { "vendor/langchi.lc", SP_STREAM_LANGCHI, 20, false, 28, 28, 2 },
    { "vendor/tdwy.tdwy", SP_STREAM_TDWY, 20, false, 32, 32, 3 },
    { "vendor/dali.dali", SP_STREAM_DALI, 20, true, 24, 24, 2 },
    { "vendor/lvff.lvff", SP_STREAM_LVFF, 4, false, 8, 16, 2 },
    { "vendor/pu8000.pu", SP_STREAM_PU8000, 16, false, 24, 24, 2, false },
    { "vendor/dvr.dvr", SP_STREAM_DVR, 4, false, 16, 16, 2 },
    { "vendor/sanli.sanli", SP_STREAM_SANLI, 4, false, 32, 32, 2 },
};

// Overwrites four bytes in place, so the file size and the offsets of the manifest stay valid. For
// 0x01020304 the big-endian shifts 24, 16, 8, 0 store 01 first; the little-endian shifts 0, 8, 16,
// 24 store 04 first.
void StoreField(std::vector<uint8_t>* data, size_t at, bool bigEndian, uint32_t value)
{
    for (int k = 0; k < 4; ++k) {
        (*data)[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (bigEndian ? 24 - 8 * k : 8 * k));
    }
}

// What a damaged stream must give: the records before the damage as they
// were, the damaged bytes under a status, every good record a frame of the
// file, and the frames after the damage found again.
void ExpectRecovers(const std::vector<CapturedFrame>& frames, const std::vector<ManifestRecord>& manifest,
    size_t damaged, size_t fileSize, bool statusExpected)
{
    // An ASSERT that fails in here returns from this helper only; the caller goes on with its next
    // block size or value.
    size_t k = 0;
    for (; k < damaged; ++k) {
        ASSERT_LT(k, frames.size());
        ASSERT_EQ(VendorManifestLine(frames[k]), manifest[k].line) << "record " << k;
    }
    // Sum of the frame lengths over good and damaged records alike. More than the file size would
    // mean that bytes were handed out twice or that a length reached past the data.
    uint64_t covered = 0;
    bool sawStatus = false;
    for (const CapturedFrame& frame : frames) {
        covered += frame.record.frameLength;
        EXPECT_LE(frame.record.payloadLength, frame.record.frameLength);
        if (frame.record.status != SP_STATUS_OK) {
            sawStatus = true;
        } else if (!frame.payload.empty()) {
            // Only good records with a payload are looked up. An empty good one has nothing to
            // compare and does occur: a zero length in a format without an end check gives a bare
            // header.
            const uint32_t hash = Fnv1a(frame.payload);
            EXPECT_TRUE(std::any_of(manifest.begin(), manifest.end(), [hash](const ManifestRecord& record) {
                return record.hash == hash;
            })) << "a good record whose payload is no frame of the file";
        }
    }
    // Tested for equality, so a status that appears where none is expected fails as well.
    EXPECT_EQ(sawStatus, statusExpected);
    EXPECT_LE(covered, fileSize);
    // The records from two frames after the damage come out again, in order.
    size_t next = damaged + 2;
    // One pass over the output, in which next moves on only when the awaited record turns up.
    // Other records in between do no harm, but a missing or misplaced one leaves next short of the
    // end. With record 2 damaged the search begins at record 4, so record 3 may be lost while the
    // parser finds its place again.
    for (const CapturedFrame& frame : frames) {
        // Length and hash must both fit, and the size test comes first because it guards
        // manifest[next] once the last record has been found.
        if (next < manifest.size() && frame.record.status == SP_STATUS_OK &&
            frame.record.frameLength == manifest[next].length && Fnv1a(frame.payload) == manifest[next].hash) {
            ++next;
        }
    }
    EXPECT_EQ(next, manifest.size()) << "not every frame after the damage was found again";
}

TEST(VendorHeaderStream, DamagedLengthsGiveAStatusAndTheStreamRecovers)
{
    for (const LengthField& field : kLengthFields) {
        const size_t kDamaged = field.frame;
        SCOPED_TRACE(field.file);
        const std::vector<uint8_t> good = ReadTestFile(field.file);
        const std::vector<ManifestRecord> manifest = ReadManifest(field.file);
        // The smallest and the largest field value, and the one whose frame is a single byte over
        // the limit. They are held in 64 bits so that adding adjust to 0xFFFFFFFF does not wrap
        // round to a small length.
        std::vector<int64_t> lengths = { 0, 0xFFFFFFFFll, CVendorHeaderStream::kMaxFrameLength + 1 - field.adjust };
        // Possible only where adjust is smaller than the header: hengyi gives 22 - 1 - 18 = 3 and
        // huanghe 44 - 1 - 12 = 31. Where the two are equal the result is -1, which the field
        // cannot express.
        if (field.headerSize - 1 - field.adjust >= 0) {
            lengths.push_back(field.headerSize - 1 - field.adjust); // just under the header
        }
        for (int64_t value : lengths) {
            SCOPED_TRACE(value);
            // A fresh copy for each value, so that exactly one field is wrong at a time.
            std::vector<uint8_t> data = good;
            StoreField(&data, manifest[kDamaged].at + static_cast<size_t>(field.offset), field.bigEndian,
                static_cast<uint32_t>(value));
            for (size_t blockSize : { size_t { 188 }, size_t { 8192 }, size_t { 1048576 } }) {
                SCOPED_TRACE(blockSize);
                FeedOptions options;
                options.blockSize = blockSize;
                // The type is forced so that the outcome does not depend on what detection makes
                // of the damaged file.
                options.forcedType = field.streamType;
                // A format without an end check takes a length that fits as
                // it stands (an empty frame), and scans on after it.
                const int64_t frameLength = value + field.adjust;
                // For pu8000 a field of 0 gives 0 + 24 = 24, exactly its header, so it fits and no
                // status is expected. For hengyi 0 + 18 = 18 lies below 22 and does not fit.
                const bool fits =
                    frameLength >= field.headerSize && frameLength <= CVendorHeaderStream::kMaxFrameLength;
                ExpectRecovers(
                    FeedThroughApi(data, options), manifest, kDamaged, data.size(), field.endChecked || !fits);
            }
        }
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// One header field of one frame changed.

std::vector<CapturedFrame> FeedForced(const std::vector<uint8_t>& data, int streamType, size_t blockSize = 8192)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = streamType;
    return FeedThroughApi(data, options);
}

// Writes over the bytes at an offset counted from the start of the given record. Nothing is
// inserted, so the manifest still describes the rest of the file. Neither the frame index nor the
// range is checked: both must lie within the file.
std::vector<uint8_t> WithBytes(const char* file, size_t frame, size_t offset, std::vector<uint8_t> bytes)
{
    std::vector<uint8_t> data = ReadTestFile(file);
    const size_t at = ReadManifest(file)[frame].at + offset;
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    return data;
}

TEST(VendorHeaderStream, TypeBytesThatNameNoFrameAreDamage)
{
    struct Case {
        const char* file;
        int streamType;
        size_t offset;
        uint8_t value;
    };
    // Each row changes one byte of record 2 and leaves its length field as it was, so it is the
    // type alone that must bring the status.
    const Case cases[] = {
        { "vendor/hengyi.hy", SP_STREAM_HENGYI, 4, 0x55 },
        { "vendor/dali.dali", SP_STREAM_DALI, 14, 2 },
        { "vendor/sanli.sanli", SP_STREAM_SANLI, 15, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<ManifestRecord> manifest = ReadManifest(c.file);
        const std::vector<uint8_t> data = WithBytes(c.file, 2, c.offset, { c.value });
        for (size_t blockSize : { size_t { 188 }, size_t { 1048576 } }) {
            ExpectRecovers(FeedForced(data, c.streamType, blockSize), manifest, 2, data.size(), true);
        }
    }
}

TEST(VendorHeaderStream, Pu8000SecondWordOtherThanOnePassesOverEightBytes)
{
    const char* file = "vendor/pu8000.pu";
    const std::vector<ManifestRecord> manifest = ReadManifest(file);
    // The second 32-bit word of the header, little-endian, becomes 2.
    const std::vector<uint8_t> data = WithBytes(file, 2, 4, { 2, 0, 0, 0 });
    const std::vector<CapturedFrame> frames = FeedForced(data, SP_STREAM_PU8000);
    ASSERT_GT(frames.size(), 2u);
    EXPECT_EQ(frames[2].record.status, SP_STATUS_UNREADABLE);
    // Only eight bytes are given up, not the length the header states, so the search for the next
    // frame resumes inside the damaged one.
    EXPECT_EQ(frames[2].record.frameLength, 8u);
    ExpectRecovers(frames, manifest, 2, data.size(), true);
}

TEST(VendorHeaderStream, HuangHeKeyFrameWithoutRateIsStoredWithTwentyFive)
{
    const char* file = "vendor/huanghe.hh";
    // Clears the two bytes of the rate in the first key frame.
    const std::vector<uint8_t> data = WithBytes(file, 0, 28, { 0, 0 });
    const std::vector<CapturedFrame> frames = FeedForced(data, SP_STREAM_HUANGHE);
    ASSERT_GT(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.frameSubType, SP_SUBTYPE_I);
    EXPECT_EQ(frames[0].record.frameRate, 25);
    // The header of this record was not touched; it shows that the substituted rate also holds for
    // the frame that follows.
    EXPECT_EQ(frames[1].record.frameRate, 25);
}

TEST(VendorHeaderStream, DvrFrameFollowedByTheOtherMarkerPassesItsCheck)
{
    const char* file = "vendor/dvr.dvr";
    const std::vector<ManifestRecord> manifest = ReadManifest(file);
    // 11 10 09 02 may follow a frame, though it begins none.
    const std::vector<CapturedFrame> frames =
        FeedForced(WithBytes(file, 3, 0, { 0x11, 0x10, 0x09, 0x02 }), SP_STREAM_DVR);
    ASSERT_GT(frames.size(), 3u);
    // The marker was written over the start of record 3, which is where the end check of record 2
    // looks. Record 2 must come out as if nothing had changed; what becomes of record 3 is not
    // tested.
    EXPECT_EQ(VendorManifestLine(frames[2]), manifest[2].line);
}

TEST(VendorHeaderStream, ZwsjSkipMakesTheFrameDamagedUpToTheNextHeader)
{
    const char* file = "vendor/zwsj.zwsj";
    const std::vector<ManifestRecord> manifest = ReadManifest(file);
    // Written over the four header bytes that follow the marker and type of record 2.
    const std::vector<uint8_t> data = WithBytes(file, 2, 4, { 'S', 'K', 'I', 'P' });
    for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = FeedForced(data, SP_STREAM_ZWSJ, blockSize);
        // As many records as before and with the same lengths: the damage changes a status but
        // moves no boundary.
        ASSERT_EQ(frames.size(), manifest.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].record.frameLength, manifest[k].length) << k;
            EXPECT_EQ(frames[k].record.status, k == 2 ? SP_STATUS_UNREADABLE : SP_STATUS_OK) << k;
        }
    }
}

// H.264 access units of the source clip, split at their delimiters.
std::vector<std::vector<uint8_t>> SourceUnits()
{
    const std::vector<uint8_t> source = ReadTestFile("vendor/h264_source.h264");
    // A four-byte start code and the header byte of NAL unit type 9, the access unit delimiter.
    const std::vector<uint8_t> delimiter = { 0, 0, 0, 1, 9 };
    std::vector<size_t> starts;
    // Without the step after a match the search would find the same delimiter for ever.
    for (auto it = source.begin();
         (it = std::search(it, source.end(), delimiter.begin(), delimiter.end())) != source.end(); ++it) {
        starts.push_back(static_cast<size_t>(it - source.begin()));
    }
    // The end of the file closes the last unit. Starts of 0 and 500 in a file of 900 bytes give
    // the units 0 to 500 and 500 to 900; without a delimiter there is no unit at all.
    starts.push_back(source.size());
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        units.emplace_back(source.begin() + static_cast<std::ptrdiff_t>(starts[k]),
            source.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]));
    }
    return units;
}

// Only the first eight bytes of the header are filled, for example "01dcH264"; the rest stays zero
// and states no payload length. headerSize must be at least 8, or the copy runs past the vector.
std::vector<uint8_t> MdvrxChunk(const std::string& id, size_t headerSize, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> chunk(headerSize, 0);
    const std::string name = id + "H264";
    std::copy(name.begin(), name.end(), chunk.begin());
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

TEST(VendorHeaderStream, MdvrxBoundaryInsideTheHeaderIsDamageAndSwallowsNothing)
{
    const std::vector<std::vector<uint8_t>> units = SourceUnits();
    ASSERT_GE(units.size(), 3u);
    // A "01dc" chunk of 40 bytes, shorter than its 64-byte header, between
    // two good chunks.
    const std::vector<uint8_t> shortChunk = MdvrxChunk("01dc", 40, {});
    const std::vector<uint8_t> data = Korzan::Testing::Concat({ MdvrxChunk("00dc", 168, units[0]), shortChunk,
        MdvrxChunk("01dc", 64, units[1]), MdvrxChunk("01dc", 64, units[2]) });
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = FeedForced(data, SP_STREAM_MDVRX, blockSize);
        // The short chunk becomes a record of its own. Had the parser taken a full 64-byte header
        // there, 24 bytes of the next chunk would have gone with it.
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[0].payload, units[0]);
        EXPECT_EQ(frames[1].record.status, SP_STATUS_UNREADABLE);
        EXPECT_EQ(frames[1].record.frameLength, 40u);
        EXPECT_EQ(frames[2].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[2].payload, units[1]);
        EXPECT_EQ(frames[3].payload, units[2]); // delivered at Flush
    }
}

TEST(VendorHeaderStream, LongBoundarySearchInSmallPiecesResumesWhereItStopped)
{
    // One frame of 192 KiB fed a byte at a time: a search that started over
    // on every piece would take some 10^10 steps.
    std::vector<uint8_t> data = { 'J', 'V', 'S', 1, 0, 0, 0, 0 };
    // The filler 0x11 never forms the letters of a marker, so the only boundary is the one
    // appended below.
    data.resize(8 + 196608, 0x11);
    // The second header is what ends the first frame. Its own frame has eight header bytes and two
    // of payload, and is ended by the end of the data.
    const std::vector<uint8_t> next = { 'J', 'V', 'S', 2, 0, 0, 0, 0, 0x22, 0x22 };
    data.insert(data.end(), next.begin(), next.end());
    const std::vector<CapturedFrame> frames = FeedForced(data, SP_STREAM_ZWSJ, 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].record.frameLength, 8u + 196608u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(frames[1].record.frameLength, next.size());
}

// ---------------------------------------------------------------------------
// A twelfth format of the family is one row and one thin class (and, to be
// detected and created, one factory row and its detector test).

namespace Twelfth {

using namespace Korzan::StreamParser;

// Header of twelve bytes: marker at 0, big-endian payload length at 4, type at 6, little-endian
// time at 8. A payload of 3 bytes gives a frame of 3 + 12 = 15, after which another "TWLV" is
// expected. No video codec is named, so it has to be found from the payload.
constexpr VendorLayout kLayout {
    .streamType = 200,
    .frameStarts = { Korzan::FourCCBE("TWLV") },
    .frameStartCount = 1,
    .nextStarts = { Korzan::FourCCBE("TWLV") },
    .nextStartCount = 1,
    .headerSize = 12,
    .headerNeeded = 12,
    .lengthField = BE16At(4),
    .lengthAdjust = 12,
    .endCheck = VendorEndCheck::NextStart,
    .typeField = ByteAt(6),
    .videoTypes = { 'V' },
    .videoTypeCount = 1,
    .audioTypes = { 'A' },
    .audioTypeCount = 1,
    .timeStamp = LE32At(8),
    .audio = { .encodeType = SP_ENC_AUDIO_G711A, .sampleRate = 8000, .bitsPerSample = 8, .channels = 1 },
};

// Adds nothing but the choice of the row; all parsing is done by the base class.
class CTwelfthStream : public CVendorHeaderStream {
public:
    CTwelfthStream() noexcept
        : CVendorHeaderStream(kLayout)
    {
    }
};

// Keeps a copy of each record in the order of delivery, so the test can look at them after parsing
// has ended.
struct Sink : IFrameCallBack {
    int OnFrame(FrameRecord* frame) override
    {
        records.push_back(*frame);
        return 0;
    }
    std::vector<FrameRecord> records;
};

// Has to agree with kLayout. The payload size goes into 16 bits, so 300 is stored as 01 2C and
// more than 65535 would be cut; of the time only the low 16 bits are written.
std::vector<uint8_t> Frame(char type, const std::vector<uint8_t>& payload, uint32_t timeStamp)
{
    std::vector<uint8_t> frame = { 'T', 'W', 'L', 'V', static_cast<uint8_t>(payload.size() >> 8),
        static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(type), 0, static_cast<uint8_t>(timeStamp),
        static_cast<uint8_t>(timeStamp >> 8), 0, 0 };
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

TEST(VendorHeaderStream, ATwelfthFormatIsOneRowAndOneThinClass)
{
    const std::vector<std::vector<uint8_t>> units = SourceUnits();
    const std::vector<uint8_t> data = Korzan::Testing::Concat(
        { Frame('V', units[0], 0), Frame('A', { 1, 2, 3 }, 40), Frame('X', { 9 }, 80), Frame('V', units[1], 40) });
    CLogicData input;
    ASSERT_EQ(input.Init(0), SP_OK);
    ASSERT_EQ(input.SetInput(data.data(), static_cast<int>(data.size())), SP_OK);
    // The parser is driven directly, since a type without a factory row cannot be created through
    // the API.
    CTwelfthStream parser;
    Sink sink;
    parser.ParseData(&input, &sink);
    // The last frame has no marker after it; the four records are counted only once Flush has told
    // the parser that no more data will come.
    parser.Flush(&input, &sink);
    ASSERT_EQ(sink.records.size(), 4u);
    EXPECT_EQ(sink.records[0].frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(sink.records[0].encodeType, SP_ENC_H264_CONTAINER); // probed
    // The header has no field for the picture size, so the width comes from the H.264 data of the
    // payload.
    EXPECT_EQ(sink.records[0].width, 128);
    EXPECT_EQ(sink.records[0].payloadLength, units[0].size());
    EXPECT_EQ(sink.records[1].frameKind, SP_FRAME_AUDIO);
    EXPECT_EQ(sink.records[1].timeStamp, 0u); // audio takes no header time
    EXPECT_EQ(sink.records[1].sampleRate, 8000);
    EXPECT_EQ(sink.records[2].status, SP_STATUS_UNREADABLE); // type 'X'
    EXPECT_EQ(sink.records[3].frameSeq, 2u);
    // The header of this very frame said 40; the 80 of the unreadable record before it leaves no
    // trace.
    EXPECT_EQ(sink.records[3].timeStamp, 40u);
    EXPECT_EQ(sink.records[3].streamType, 200);
}

} // namespace Twelfth

} // namespace
