// CWavStream: the fixtures against ffprobe's lists, the same records for
// every block size, and built files for the chunk walk.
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

// What the parser must report for a file; sample rate, channels and the position of the samples
// come from ffprobe's lists instead.
struct WavFixture {
    const char* base; // under tests/data/wav, without ".wav"
    int32_t encodeType;
    int32_t bitsPerSample;
    // Payload bytes of every audio record except the last, which may be shorter.
    uint32_t frameSize;
};

constexpr WavFixture kFixtures[] = {
    { "pcm_stereo", SP_ENC_AUDIO_PCM, 16, 4096 }, { "alaw", SP_ENC_AUDIO_G711A, 8, 4096 },
    { "mulaw", SP_ENC_AUDIO_G711U, 8, 4096 },
    { "ima_adpcm", 9, 16, 1024 }, // a block each; 4-bit samples are given as 16
    { "junk_first", SP_ENC_AUDIO_PCM, 16, 4096 }, // "fmt " after a JUNK chunk
    { "list_data", SP_ENC_AUDIO_PCM, 8, 4096 }, // "data" inside the LIST before the samples
    { "pipe", SP_ENC_AUDIO_PCM, 16, 4096 }, // sizes 0xFFFFFFFF
};

// Adds up records of every kind, headers and skipped chunks included. A sum equal to the file size
// shows that no byte was dropped or counted twice.
uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& frame : frames) {
        total += frame.record.frameLength;
    }
    return total;
}

class WavFixtureTest : public testing::TestWithParam<WavFixture> { };

TEST_P(WavFixtureTest, SamplesMatchFfprobe)
{
    const WavFixture& fixture = GetParam();
    const std::vector<uint8_t> file = ReadTestFile(std::string("wav/") + fixture.base + ".wav");
    ASSERT_FALSE(file.empty());
    const ProbeLists probe = ReadProbeLists(std::string("wav/") + fixture.base);
    const ProbeStream* stream = probe.Stream("audio");
    ASSERT_NE(stream, nullptr);
    const std::vector<ProbePacket> packets = probe.PacketsOf(stream);
    ASSERT_FALSE(packets.empty());
    // Only the sums are compared, because ffprobe may cut the samples into packets of another size
    // than the parser's frames.
    uint64_t sampleBytes = 0;
    for (const ProbePacket& packet : packets) {
        sampleBytes += packet.size;
    }

    const std::vector<CapturedFrame> frames = FeedBlocks(file, 8192);
    EXPECT_EQ(TotalLength(frames), file.size());
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    ASSERT_FALSE(audio.empty());
    // Catches a parser that begins at the wrong chunk, which the total alone might not show.
    EXPECT_EQ(audio[0]->offset, packets[0].pos);
    uint64_t handedOut = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        const FrameRecord& r = audio[i]->record;
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.streamType, SP_STREAM_WAV);
        EXPECT_EQ(r.encodeType, fixture.encodeType);
        EXPECT_EQ(r.sampleRate, stream->sampleRate);
        EXPECT_EQ(r.channels, stream->channels);
        EXPECT_EQ(r.bitsPerSample, fixture.bitsPerSample);
        // Numbers begin at 1 and count audio records only, whatever records the header gave before
        // them.
        EXPECT_EQ(r.frameSeq, i + 1);
        EXPECT_EQ(r.payloadLength, r.frameLength);
        if (i + 1 < audio.size()) {
            EXPECT_EQ(r.payloadLength, fixture.frameSize);
        } else {
            EXPECT_LE(r.payloadLength, fixture.frameSize);
        }
        handedOut += r.payloadLength;
    }
    EXPECT_EQ(handedOut, sampleBytes);
}

TEST_P(WavFixtureTest, SameRecordsWhateverTheBlockSize)
{
    const std::vector<uint8_t> file = ReadTestFile(std::string("wav/") + GetParam().base + ".wav");
    ExpectSameRecordsAtEveryBlockSize(file);
}

TEST_P(WavFixtureTest, DamagedCopiesKeepEveryByte)
{
    const std::vector<uint8_t> file = ReadTestFile(std::string("wav/") + GetParam().base + ".wav");
    ASSERT_FALSE(file.empty());
    // A fixed seed repeats the same damage on each run of a build, so a failing round can be run
    // again.
    std::mt19937 random(7);
    for (int round = 0; round < 9; ++round) {
        std::vector<uint8_t> damaged = file;
        // Rounds 0, 3 and 6 cut the file short, possibly to nothing; the other six overwrite three
        // words.
        if (round % 3 == 0) {
            damaged.resize(random() % damaged.size());
        } else {
            for (int k = 0; k < 3; ++k) {
                // The offset stays below 120, where the headers are, and below size - 4, so that
                // the four bytes fit. The file must be longer than 4 bytes, or the modulus is zero
                // or wraps.
                Korzan::StoreLE32(damaged.data() + random() % std::min<size_t>(damaged.size() - 4, 120),
                    static_cast<uint32_t>(random()));
            }
        }
        // The type is forced because a damaged or empty header may no longer be detected as WAV.
        EXPECT_EQ(TotalLength(FeedBlocks(damaged, 188, SP_STREAM_WAV)), damaged.size()) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WavFixtureTest, testing::ValuesIn(kFixtures),
    [](const testing::TestParamInfo<WavFixture>& info) { return std::string(info.param.base); });

// The size is passed apart from the body so that a test can state one that disagrees with it, such
// as 5 for a body of six bytes that includes the pad. id needs at least four characters.
std::vector<uint8_t> Chunk(const char* id, const std::vector<uint8_t>& body, uint32_t size)
{
    std::vector<uint8_t> out(id, id + 4);
    out.resize(8);
    Korzan::StoreLE32(out.data() + 4, size);
    AppendBytes(&out, body);
    return out;
}

std::vector<uint8_t> Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits)
{
    std::vector<uint8_t> body(16, 0);
    Korzan::StoreLE16(body.data(), tag);
    Korzan::StoreLE16(body.data() + 2, channels);
    Korzan::StoreLE32(body.data() + 4, rate);
    // Bytes per second: 44100 frames of 4 bytes give 176400.
    Korzan::StoreLE32(body.data() + 8, rate * blockAlign);
    Korzan::StoreLE16(body.data() + 12, blockAlign);
    Korzan::StoreLE16(body.data() + 14, bits);
    return Chunk("fmt ", body, 16);
}

TEST(WavStream, DataOfUnknownLengthRunsToTheEnd)
{
    // Data sizes of 0 and 0xFFFFFFFF (a file written to a pipe): every byte
    // after the header is samples, the last frame shorter.
    for (uint32_t size : { 0u, 0xFFFFFFFFu }) {
        const std::vector<uint8_t> file = Concat({ Chunk("RIFF", { 'W', 'A', 'V', 'E' }, size),
            Format(1, 2, 44100, 4, 16), Chunk("data", std::vector<uint8_t>(10000, 0x11), size) });
        const std::vector<CapturedFrame> frames = FeedBlocks(file, 777);
        std::vector<uint32_t> lengths;
        for (const CapturedFrame* frame : RecordsOfKind(frames, SP_FRAME_AUDIO)) {
            lengths.push_back(frame->record.payloadLength);
        }
        // 4096 + 4096 + 1808 = 10000. Blocks of 777 bytes do not divide 4096, so frames have to be
        // gathered across blocks.
        EXPECT_EQ(lengths, (std::vector<uint32_t> { 4096, 4096, 1808 })) << size;
        EXPECT_EQ(TotalLength(frames), file.size());
    }
}

TEST(WavStream, ChunksAfterTheSamplesAreNotSamples)
{
    // An odd data chunk with its pad byte, then a LIST: 5 sample bytes.
    const std::vector<uint8_t> file = Concat({ Chunk("RIFF", { 'W', 'A', 'V', 'E' }, 60), Format(7, 1, 8000, 1, 8),
        Chunk("data", { 1, 2, 3, 4, 5, 0 }, 5), Chunk("LIST", { 'I', 'N', 'F', 'O' }, 4) });
    const std::vector<CapturedFrame> frames = FeedBlocks(file, 1);
    const std::vector<const CapturedFrame*> audio = RecordsOfKind(frames, SP_FRAME_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    // The pad byte 0 is not part of the payload, although it stands directly after the samples.
    EXPECT_EQ(audio[0]->payload, (std::vector<uint8_t> { 1, 2, 3, 4, 5 }));
    EXPECT_EQ(audio[0]->record.encodeType, SP_ENC_AUDIO_G711U);
    // The pad byte and the LIST chunk must still appear in records of another kind: 12 + 24 + 14 +
    // 12 = 62 bytes in all.
    EXPECT_EQ(TotalLength(frames), file.size());
}

} // namespace
