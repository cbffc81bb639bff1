// The SSAV relay (149): the Hik streams of tests/data/ssav/make_ssav_streams.py
// give exactly the inner stream's records (their manifests) at every block
// size, detected and forced; packets before the relaying are dropped, an
// empty packet or a false "SSAV" inside a payload does not stall or cut the
// scan, a switch of inner stream is followed, and a lying length is damage.
#include "support/Manifests.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <StreamParser.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Korzan::Testing::CapturedFrame;
using Korzan::Testing::Concat;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::HikPrivateManifestLine;
using Korzan::Testing::HikPsManifestLine;
using Korzan::Testing::ReadManifestLines;
using Korzan::Testing::ReadTestFile;
using Bytes = std::vector<uint8_t>;

// The columns of the Hik manifests: program stream, private stream.
std::string Line(const CapturedFrame& f)
{
    return f.record.streamType == SP_STREAM_HIK_PRIVATE ? HikPrivateManifestLine(f) : HikPsManifestLine(f);
}

std::vector<std::string> Lines(const Bytes& stream, size_t blockSize, int forced)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = forced;
    std::vector<std::string> lines;
    for (const CapturedFrame& f : FeedThroughApi(stream, options)) {
        lines.push_back(Line(f));
    }
    return lines;
}

Bytes Packet(uint8_t type, uint32_t length, const Bytes& payload = {})
{
    Bytes packet = { 'S', 'S', 'A', 'V', type };
    packet.resize(21, 0x5A);
    for (int k = 0; k < 4; ++k) {
        packet.push_back(static_cast<uint8_t>(length >> (8 * k)));
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

constexpr const char* kFixtures[] = { "ssav/ssav_ps.ssav", "ssav/ssav_private.ssav" };

class SsavFixture : public testing::TestWithParam<const char*> { };

TEST_P(SsavFixture, GivesTheInnerStreamsRecordsAtEveryBlockSize)
{
    const Bytes stream = ReadTestFile(GetParam());
    const std::vector<std::string> expected = ReadManifestLines(GetParam());
    ASSERT_FALSE(stream.empty());
    ASSERT_FALSE(expected.empty());
    for (int forced : { static_cast<int>(SP_STREAM_SSAV), 0 }) {
        for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 }, size_t { 1048576 } }) {
            SCOPED_TRACE("block size " + std::to_string(blockSize) + (forced != 0 ? " forced" : " detected"));
            const std::vector<std::string> lines = Lines(stream, blockSize, forced);
            ASSERT_EQ(lines, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ssav, SsavFixture, testing::ValuesIn(kFixtures),
    [](const testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "ps" : "private"; });

// A program stream, then a media header of the private format: the program
// stream's last frame still goes out, and the private stream is read by a
// parser of its own.
TEST(SsavStream, SwitchOfInnerStreamIsFollowed)
{
    const Bytes ps = ReadTestFile(kFixtures[0]);
    const Bytes priv = ReadTestFile(kFixtures[1]);
    std::vector<std::string> expected = ReadManifestLines(kFixtures[0]);
    const std::vector<std::string> privateLines = ReadManifestLines(kFixtures[1]);
    expected.insert(expected.end(), privateLines.begin(), privateLines.end());
    for (size_t blockSize : { size_t { 188 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        EXPECT_EQ(Lines(Concat({ ps, priv }), blockSize, SP_STREAM_SSAV), expected);
    }
}

// Where packet k begins.
size_t PacketAt(const Bytes& stream, int k)
{
    size_t at = 0;
    for (int n = 0; n < k; ++n) {
        at += 25 +
            (stream[at + 21] | (stream[at + 22] << 8) | (stream[at + 23] << 16) | (size_t { stream[at + 24] } << 24));
    }
    return at;
}

// A length no device writes is not waited for: one damaged record up to the
// next packet, and every frame of the inner stream all the same.
TEST(SsavStream, LyingLengthIsDamageAndThePacketsAfterAreRead)
{
    const Bytes stream = ReadTestFile(kFixtures[0]);
    const std::vector<std::string> expected = ReadManifestLines(kFixtures[0]);
    const Bytes lying = Packet(2, 0xFFFFFFF0u, Bytes(64, 0x11));
    const auto at = static_cast<std::ptrdiff_t>(PacketAt(stream, 4));
    const Bytes damaged =
        Concat({ Bytes(stream.begin(), stream.begin() + at), lying, Bytes(stream.begin() + at, stream.end()) });
    for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        FeedOptions options;
        options.blockSize = blockSize;
        options.forcedType = SP_STREAM_SSAV;
        std::vector<std::string> good;
        int damagedRecords = 0;
        for (const CapturedFrame& f : FeedThroughApi(damaged, options)) {
            if (f.record.status == SP_STATUS_OK) {
                good.push_back(Line(f));
                continue;
            }
            ++damagedRecords;
            EXPECT_EQ(f.record.streamType, SP_STREAM_SSAV);
            EXPECT_EQ(f.record.frameLength, lying.size());
        }
        EXPECT_EQ(damagedRecords, 1);
        EXPECT_EQ(good, expected);
    }
}

// Before a media header names the inner stream, relayed packets go out as
// they are (the packet before the first of a nonzero type is dropped); an
// empty packet is one 25-byte record and never stalls the scan.
TEST(SsavStream, PacketsBeforeAnyMediaHeaderGoOutAsTheyAre)
{
    const Bytes body(50, 0x33);
    const Bytes stream = Concat({ Packet(0, 50, body), Packet(2, 0), Packet(2, 0), Packet(2, 50, body), Packet(2, 0) });
    for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        FeedOptions options;
        options.blockSize = blockSize;
        options.forcedType = SP_STREAM_SSAV;
        const std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].record.frameLength, 25u);
        EXPECT_EQ(frames[2].payload, body);
        EXPECT_EQ(frames[2].record.frameLength, 75u);
        EXPECT_EQ(frames[2].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[2].record.streamType, SP_STREAM_SSAV);
    }
}

// Cut anywhere and flushed, or with bytes flipped: records, never a crash or
// a hang (the sanitizer builds check reads past the data).
TEST(SsavStream, TruncatedAndMutatedStreamsGiveRecords)
{
    uint32_t seed = 4242;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (const char* fixture : kFixtures) {
        const Bytes data = ReadTestFile(fixture);
        for (size_t cut = 1; cut < data.size(); cut += data.size() / 7 + 1) {
            Lines(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut)), 188, SP_STREAM_SSAV);
        }
        for (int round = 0; round < 4; ++round) {
            Bytes mutated = data;
            for (int k = 0; k < 40; ++k) {
                mutated[next() % mutated.size()] = static_cast<uint8_t>(next());
            }
            Lines(mutated, 1000, SP_STREAM_SSAV);
            Lines(mutated, 1000, 0);
        }
    }
}

} // namespace
