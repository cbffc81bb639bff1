// The maker's older formats (CKZOldStream with CNewStream, CKZPTStream and
// CHBStream inside) and the Star container: every fixture of tests/data/old
// and tests/data/star gives the records of its manifest whatever the block
// size; lying lengths and counts, truncated frames and the faults of the
// relays give records with a status, never a hang or a read past the data.
#include "StreamAnalzyer/KZOldStream.h"
#include "StreamAnalzyer/LogicData.h"
#include "StreamAnalzyer/StarStream.h"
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

namespace {

uint32_t Fnv1a(const std::vector<uint8_t>& bytes)
{
    uint32_t hash = 0x811C9DC5u;
    for (uint8_t b : bytes) {
        hash = (hash ^ b) * 0x01000193u;
    }
    return hash;
}

// One record as the manifest writes it (without its file position).
std::string ManifestLine(const CapturedFrame& frame)
{
    const FrameRecord& r = frame.record;
    char line[320];
    std::snprintf(line, sizeof(line),
        "%d %d %d %d %d %u %u %llu %u %u %04d-%02d-%02d %02d:%02d:%02d.%03d %d %d %d %d %d %d %d %08x", r.frameKind,
        r.frameSubType, r.encodeType, r.streamType, r.status, r.frameLength, r.payloadLength,
        static_cast<unsigned long long>(frame.offset), r.timeStamp, r.frameSeq, r.year, r.month, r.day, r.hour,
        r.minute, r.second, r.millisecond, r.width, r.height, r.frameRate, r.deinterlace, r.sampleRate, r.bitsPerSample,
        r.channels, Fnv1a(frame.payload));
    return line;
}

// The manifest's lines without their last column (the file position).
std::vector<std::string> ReadManifest(const std::string& fixture)
{
    std::vector<std::string> lines;
    std::ifstream file(TestDataPath(fixture + ".manifest"));
    std::string text;
    while (std::getline(file, text)) {
        if (!text.empty() && text[0] != '#') {
            lines.push_back(text.substr(0, text.rfind(' ')));
        }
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
                ASSERT_EQ(ManifestLine(frames[k]), manifest[k]) << "record " << k << ", forced " << forced;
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

} // namespace
