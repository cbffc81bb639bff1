// CPictureSniffer: the bare Motion JPEG and FLV1 pictures of the fixtures,
// pushed as the adaptor pushes them (every good record's payload, audio
// between), come out picture for picture whatever the piece size; broken
// pictures and look-alike bytes are passed over.
#include "PictureSniffer.h"

#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Korzan::Player::CPictureSniffer;
using namespace Korzan::Testing;

namespace {

using Codec = CPictureSniffer::Codec;

struct Cut {
    std::vector<uint8_t> bytes;
    uint64_t end;
    bool key;
    int32_t width;
    int32_t height;
};

// Feeds the input from its first picture, at `from`, in pieces as a port
// does (what lies before goes to the parser), then flushes.
std::vector<Cut> CutPictures(const std::vector<uint8_t>& input, size_t from, size_t pieceSize, uint64_t* done = nullptr)
{
    CPictureSniffer sniffer;
    sniffer.Start(CPictureSniffer::Recognise(input.data() + from, static_cast<uint32_t>(input.size() - from)), from);
    std::vector<Cut> cuts;
    CPictureSniffer::Picture picture;
    auto take = [&] {
        cuts.push_back({ std::vector<uint8_t>(picture.data, picture.data + picture.length), picture.end, picture.key,
            picture.width, picture.height });
    };
    for (size_t at = from; at < input.size(); at += pieceSize) {
        const uint32_t length = static_cast<uint32_t>(std::min(pieceSize, input.size() - at));
        sniffer.Add(input.data() + at, length);
        while (sniffer.Next(&picture)) {
            take();
        }
        EXPECT_LE(sniffer.Done(), sniffer.Given());
    }
    while (sniffer.Flush(&picture)) {
        take();
    }
    EXPECT_EQ(sniffer.Done(), sniffer.Given());
    if (done != nullptr) {
        *done = sniffer.Done();
    }
    return cuts;
}

// The payloads of a fixture's good records as the adaptor pushes them, each
// from the start of a 188-byte piece: the input, where each video payload
// begins, and the payloads.
struct Pushed {
    std::vector<uint8_t> input;
    std::vector<size_t> videoAt;
    std::vector<std::vector<uint8_t>> video;
};

Pushed PushedPayloads(const std::string& fixture)
{
    Pushed pushed;
    const std::vector<uint8_t> file = ReadTestFile(fixture);
    EXPECT_FALSE(file.empty()) << fixture;
    for (const CapturedFrame& frame : FeedThroughApi(file, FeedOptions {})) {
        if (frame.record.status != 0 || frame.payload.empty()) {
            continue;
        }
        if (frame.record.frameKind == SP_FRAME_VIDEO) {
            pushed.videoAt.push_back(pushed.input.size());
            pushed.video.push_back(frame.payload);
        }
        AppendBytes(&pushed.input, frame.payload);
    }
    return pushed;
}

TEST(PictureSniffer, CutsTheFixturesPictureForPicture)
{
    struct Case {
        const char* fixture;
        Codec codec;
    };
    const Case cases[] = {
        { "avi/mjpeg_aac.avi", Codec::Jpeg },
        { "flv/flv1_mp3.flv", Codec::Flv1 },
        { "flv/flv1_pcm.flv", Codec::Flv1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Pushed pushed = PushedPayloads(c.fixture);
        ASSERT_EQ(pushed.video.size(), 50u);
        EXPECT_EQ(CPictureSniffer::Recognise(pushed.video[0].data(), 188), c.codec);
        for (size_t pieceSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 } }) {
            SCOPED_TRACE(pieceSize);
            const std::vector<Cut> cuts = CutPictures(pushed.input, pushed.videoAt[0], pieceSize);
            ASSERT_EQ(cuts.size(), pushed.video.size());
            for (size_t i = 0; i < cuts.size(); ++i) {
                const std::vector<uint8_t>& video = pushed.video[i];
                EXPECT_EQ(cuts[i].width, 176);
                EXPECT_EQ(cuts[i].height, 144);
                if (c.codec == Codec::Jpeg) {
                    // From SOI to EOI: the payload, and every one stands alone.
                    EXPECT_EQ(cuts[i].bytes, video) << i;
                    EXPECT_EQ(cuts[i].end, pushed.videoAt[i] + video.size());
                    EXPECT_TRUE(cuts[i].key);
                } else {
                    // Up to the next picture's start code: the audio between
                    // goes with the picture.
                    ASSERT_GE(cuts[i].bytes.size(), video.size());
                    EXPECT_TRUE(std::equal(video.begin(), video.end(), cuts[i].bytes.begin())) << i;
                    const size_t next = i + 1 < cuts.size() ? pushed.videoAt[i + 1] : pushed.input.size();
                    EXPECT_EQ(cuts[i].end, next);
                    EXPECT_EQ(cuts[i].key, i == 0 || i == 25) << i;
                }
            }
        }
    }
}

std::vector<uint8_t> Segment(uint8_t marker, std::vector<uint8_t> body)
{
    std::vector<uint8_t> out = { 0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
        static_cast<uint8_t>(body.size() + 2) };
    AppendBytes(&out, body);
    return out;
}

// A JPEG's structure (its data is not decodable): a frame header of 64x48,
// and entropy-coded data with a stuffed zero, a restart marker and fill
// bytes before EOI.
std::vector<uint8_t> Jpeg(uint8_t fill)
{
    return Concat({ { 0xFF, 0xD8 }, Segment(0xE0, std::vector<uint8_t>(14, 'J')),
        Segment(0xDB, std::vector<uint8_t>(65, 1)), Segment(0xC0, { 8, 0, 48, 0, 64, 1, 1, 0x11, 0 }),
        Segment(0xDA, { 1, 1, 0, 0, 63, 0 }), { fill, 0xFF, 0x00, fill, 0xFF, 0xD3, fill, 0xFF, 0xFF, 0xD9 } });
}

TEST(PictureSniffer, BrokenPicturesAndLookAlikesArePassedOver)
{
    const std::vector<uint8_t> good = Jpeg(0x12);
    std::vector<uint8_t> cutShort = Jpeg(0x34);
    cutShort.resize(cutShort.size() - 6); // lost its end: the next SOI follows
    std::vector<uint8_t> badLength = Jpeg(0x56);
    // The APP0 length runs into the next segment's data: no marker where
    // the segment after it should begin.
    badLength[5] = 0x30;
    std::vector<uint8_t> hugeLength = Jpeg(0x78);
    hugeLength[4] = 0xFF; // runs past the end of the input
    const std::vector<uint8_t> audio = { 0xFF, 0xF1, 0x50, 0x80, 0xFF, 0xD8, 0x00, 0x11, 0xFF, 0xD8, 0xFF };
    const std::vector<uint8_t> input =
        Concat({ good, audio, cutShort, good, badLength, audio, good, hugeLength, good });
    for (size_t pieceSize : { size_t { 1 }, size_t { 5 }, input.size() }) {
        SCOPED_TRACE(pieceSize);
        uint64_t done = 0;
        const std::vector<Cut> cuts = CutPictures(input, 0, pieceSize, &done);
        ASSERT_EQ(cuts.size(), 4u);
        for (const Cut& cut : cuts) {
            EXPECT_EQ(cut.bytes, good);
            EXPECT_EQ(cut.width, 64);
            EXPECT_EQ(cut.height, 48);
        }
        EXPECT_EQ(cuts.back().end, input.size());
        EXPECT_EQ(done, input.size());
    }
}

TEST(PictureSniffer, RecognisesOnlyAPieceThatBeginsWithAPicture)
{
    const Pushed flv1 = PushedPayloads("flv/flv1_mp3.flv");
    ASSERT_GT(flv1.video.size(), 1u);
    const std::vector<uint8_t> jpeg = Jpeg(0);
    std::vector<uint8_t> badJpeg = jpeg;
    badJpeg[5] = 1; // a segment length below 2
    struct Case {
        const char* name;
        std::vector<uint8_t> piece;
        Codec codec;
    };
    const Case cases[] = {
        { "JPEG", jpeg, Codec::Jpeg },
        { "JPEG with a bad length", badJpeg, Codec::None },
        { "FLV1 intra picture", flv1.video[0], Codec::Flv1 },
        // A stream is not taken up at an inter picture.
        { "FLV1 inter picture", flv1.video[1], Codec::None },
        { "H.264", { 0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1 }, Codec::None },
        { "ADTS", { 0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC, 0, 0, 0 }, Codec::None },
        { "silence", std::vector<uint8_t>(188, 0), Codec::None },
        { "too short", { 0xFF, 0xD8, 0xFF }, Codec::None },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPictureSniffer::Recognise(c.piece.data(), static_cast<uint32_t>(c.piece.size())), c.codec) << c.name;
    }
}

} // namespace
