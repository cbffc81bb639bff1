// The player core's watch for a pushed bare stream that turns into another
// codec: which start codes begin a sequence, and where a change is found
// however the stream is cut into pieces.
#include "CodecChange.h"
#include "PlayerCore.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Korzan::Player;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;

namespace {

// The bytes, filled up to the window with bytes that end no check early.
std::vector<uint8_t> Window(std::vector<uint8_t> bytes)
{
    bytes.resize(std::max(bytes.size(), kSequenceStartBytes), 0x88);
    return bytes;
}

TEST(CodecChangeTest, SequenceStartsOfEachCodecAndUnitsThatAreNone)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t codec;
    };
    const Case cases[] = {
        { "H.264 SPS", { 0, 0, 1, 0x67, 100, 0x00, 11 }, kCodecH264 },
        { "H.264 SPS, nal_ref_idc 1", { 0, 0, 1, 0x27, 66, 0xC0, 30 }, kCodecH264 },
        { "H.264 SPS after a four-byte start code's zero", { 0, 0, 0, 1, 0x67, 77, 0x40, 40 }, kCodecH264 },
        { "H.264 AUD then SPS", { 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 100, 0x00, 13 }, kCodecH264 },
        { "H.265 VPS", { 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01 }, kCodecH265 },
        { "H.265 SPS", { 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60 }, kCodecH265 },
        { "H.265 AUD then VPS", { 0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF },
            kCodecH265 },
        { "MPEG-4 visual object sequence", { 0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5 }, kCodecMpeg4 },
        { "MPEG-4 video object and its layer", { 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08 }, kCodecMpeg4 },
        { "MPEG-4 video object 9 and its layer", { 0, 0, 1, 0x09, 0, 0, 1, 0x21, 0x08 }, kCodecMpeg4 },
        { "MPEG-2 sequence header", { 0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x23, 0xFF, 0xFF, 0xE0 }, kCodecMpeg2 },

        { "H.264 SPS with the forbidden bit", { 0, 0, 1, 0xE7, 100, 0x00, 11 }, kCodecUnknown },
        { "H.264 SPS with nal_ref_idc 0", { 0, 0, 1, 0x07, 100, 0x00, 11 }, kCodecUnknown },
        { "H.264 SPS of no profile", { 0, 0, 1, 0x67, 101, 0x00, 11 }, kCodecUnknown },
        { "H.264 SPS of no level", { 0, 0, 1, 0x67, 100, 0x00, 14 }, kCodecUnknown },
        { "H.264 IDR slice", { 0, 0, 1, 0x65, 0x88, 0x84, 0x00 }, kCodecUnknown },
        { "H.264 AUD then a slice", { 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A }, kCodecUnknown },
        { "H.264 AUD then H.265 VPS", { 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF },
            kCodecUnknown },
        { "H.265 IDR", { 0, 0, 1, 0x26, 0x01, 0xAF, 0x00 }, kCodecUnknown },
        { "H.265 CRA", { 0, 0, 1, 0x2A, 0x01, 0xAF, 0x00 }, kCodecUnknown },
        { "H.265 BLA", { 0, 0, 1, 0x20, 0x01, 0xAF, 0x00 }, kCodecUnknown },
        { "H.265 trailing picture", { 0, 0, 1, 0x02, 0x01, 0xD0, 0x09 }, kCodecUnknown },
        { "H.265 VPS without its reserved ones", { 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0x7F }, kCodecUnknown },
        { "H.265 VPS of another layer", { 0, 0, 1, 0x40, 0x09, 0x0C, 0x01, 0xFF, 0xFF }, kCodecUnknown },
        { "H.265 AUD then a slice", { 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x26, 0x01 }, kCodecUnknown },
        { "MPEG-4 group of VOPs", { 0, 0, 1, 0xB3, 0x00, 0x10, 0x07, 0, 0, 1, 0xB6, 0x10 }, kCodecUnknown },
        { "MPEG-4 VOP", { 0, 0, 1, 0xB6, 0x10, 0x60 }, kCodecUnknown },
        { "MPEG-4 video object without its layer", { 0, 0, 1, 0x00, 0, 0, 1, 0xB6 }, kCodecUnknown },
        { "MPEG-2 slice", { 0, 0, 1, 0x01, 0x0A, 0x40 }, kCodecUnknown },
        { "MPEG-2 sequence header of aspect 0", { 0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x03, 0xFF, 0xFF, 0xE0 },
            kCodecUnknown },
        { "MPEG-2 sequence header without its marker", { 0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x23, 0xFF, 0xFF, 0xC0 },
            kCodecUnknown },
        { "two zero bytes before the start code", { 0, 0, 0, 0, 1, 0x67, 100, 0x00, 11 }, kCodecUnknown },
        { "no start code", { 0, 1, 0, 0x67, 100, 0x00, 11 }, kCodecUnknown },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> window = Window(c.bytes);
        EXPECT_EQ(SequenceStartCodec(window.data(), window.size()), c.codec);
        // Fewer bytes than the window tell nothing.
        EXPECT_EQ(SequenceStartCodec(window.data(), kSequenceStartBytes - 1), kCodecUnknown);
    }
    EXPECT_EQ(SequenceStartCodec(nullptr, 100), kCodecUnknown);
}

struct Stream {
    const char* file;
    int32_t streamType; // of the bare stream's parser
    int32_t encodeType;
    int32_t codec;
};

const Stream kStreams[] = {
    { "ts/h264_aac.ts", SP_STREAM_RAW_H264, SP_ENC_H264, kCodecH264 },
    { "ts/h265_aac.ts", SP_STREAM_RAW_H265, SP_ENC_H265, kCodecH265 },
    { "ts/mpeg4_aac.ts", SP_STREAM_RAW_MPEG4, SP_ENC_MPEG4, kCodecMpeg4 },
    { "ts/mpeg2_mp2.ts", SP_STREAM_RAW_MPEG2, SP_ENC_MPEG2, kCodecMpeg2 },
};

// The stream's video payloads, as the adaptor's file mode pushes them.
std::vector<uint8_t> VideoOf(const Stream& stream)
{
    std::vector<uint8_t> bytes;
    for (const auto& frame : FeedThroughApi(ReadTestFile(stream.file), FeedOptions {})) {
        if (frame.record.frameKind == SP_FRAME_VIDEO && frame.record.status == SP_STATUS_OK) {
            bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
        }
    }
    return bytes;
}

FrameRecord RecordOf(const Stream& stream)
{
    FrameRecord record {};
    record.frameKind = SP_FRAME_VIDEO;
    record.streamType = stream.streamType;
    record.encodeType = stream.encodeType;
    return record;
}

struct Found {
    uint64_t position = 0;
    std::vector<uint8_t> bytes; // the carried bytes and the rest of the piece
};

// Scans the bytes in pieces of the given size after a first piece of
// `first` bytes.  At each change a new parser starts, which tells the codec
// of the part that begins there (`next`, in turn); without one the old
// parser goes on.
std::vector<Found> ScanInPieces(CCodecChange& watch, const std::vector<uint8_t>& bytes, size_t first, size_t piece,
    const std::vector<FrameRecord>& next = {})
{
    std::vector<Found> found;
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = std::min(at == 0 && first > 0 ? first : piece, bytes.size() - at);
        const CCodecChange::Change change = watch.Scan(bytes.data() + at, static_cast<uint32_t>(length));
        if (change.found) {
            Found f;
            f.position = at + change.pieceOffset - change.carriedLength;
            f.bytes.assign(change.carried.begin(), change.carried.begin() + change.carriedLength);
            f.bytes.insert(f.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + change.pieceOffset),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            found.push_back(f);
            if (found.size() <= next.size()) {
                watch.OnParserStarted();
                watch.OnRecord(next[found.size() - 1]);
            }
        }
        at += length;
    }
    return found;
}

TEST(CodecChangeTest, OrdinaryStreamsOfEachCodecShowNoChange)
{
    for (const Stream& stream : kStreams) {
        SCOPED_TRACE(stream.file);
        const std::vector<uint8_t> bytes = VideoOf(stream);
        ASSERT_GT(bytes.size(), 5000u);
        // Every place of the pieces' borders, and one-byte pieces.
        for (size_t first = 0; first < 188; ++first) {
            CCodecChange watch;
            watch.OnRecord(RecordOf(stream));
            EXPECT_TRUE(ScanInPieces(watch, bytes, first, 188).empty()) << "first piece " << first;
        }
        CCodecChange watch;
        watch.OnRecord(RecordOf(stream));
        EXPECT_TRUE(ScanInPieces(watch, bytes, 0, 1).empty());
        EXPECT_EQ(watch.ParserCodec(), stream.codec);
    }
}

TEST(CodecChangeTest, AChangeIsFoundWhereTheNewSequenceBeginsAcrossPieceBorders)
{
    std::vector<std::vector<uint8_t>> videos;
    for (const Stream& stream : kStreams) {
        videos.push_back(VideoOf(stream));
    }
    for (size_t a = 0; a < std::size(kStreams); ++a) {
        for (size_t b = 0; b < std::size(kStreams); ++b) {
            if (a == b) {
                continue;
            }
            SCOPED_TRACE(std::string(kStreams[a].file) + " then " + kStreams[b].file);
            // A, B and A again: after a change the watch waits for the new
            // parser's codec, then finds the next change.
            std::vector<uint8_t> bytes = videos[a];
            bytes.insert(bytes.end(), videos[b].begin(), videos[b].end());
            bytes.insert(bytes.end(), videos[a].begin(), videos[a].end());
            const uint64_t toB = videos[a].size();
            const uint64_t backToA = toB + videos[b].size();
            for (size_t piece : { size_t { 1 }, size_t { 7 }, size_t { 188 }, size_t { 8192 } }) {
                // With 188-byte pieces, a border at every place of the new
                // sequence's first bytes.
                for (size_t first = 0; first < (piece == 188 ? 188 : 1); ++first) {
                    SCOPED_TRACE("pieces of " + std::to_string(piece) + ", first " + std::to_string(first));
                    CCodecChange watch;
                    watch.OnRecord(RecordOf(kStreams[a]));
                    const std::vector<Found> found =
                        ScanInPieces(watch, bytes, first, piece, { RecordOf(kStreams[b]), RecordOf(kStreams[a]) });
                    ASSERT_EQ(found.size(), 2u);
                    EXPECT_EQ(found[0].position, toB);
                    EXPECT_EQ(found[1].position, backToA);
                    for (const Found& f : found) {
                        ASSERT_LE(f.position + f.bytes.size(), bytes.size());
                        EXPECT_TRUE(std::equal(
                            f.bytes.begin(), f.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(f.position)));
                    }
                }
            }
        }
    }
}

TEST(CodecChangeTest, ContainerStreamsAndUnknownCodecsAreNotWatched)
{
    const Stream& h264 = kStreams[0];
    std::vector<uint8_t> bytes = VideoOf(h264);
    const std::vector<uint8_t> h265 = VideoOf(kStreams[1]);
    bytes.insert(bytes.end(), h265.begin(), h265.end());

    // Before the parser's first record nothing is known.
    CCodecChange unknown;
    EXPECT_TRUE(ScanInPieces(unknown, bytes, 0, 188).empty());

    // A program stream's parser follows codec changes itself.
    FrameRecord container = RecordOf(h264);
    container.streamType = SP_STREAM_PS;
    CCodecChange watch;
    watch.OnRecord(container);
    watch.OnRecord(RecordOf(h264));
    EXPECT_TRUE(ScanInPieces(watch, bytes, 0, 188).empty());
    EXPECT_EQ(watch.ParserCodec(), kCodecUnknown);

    // So does nothing after a reset until a record comes.
    watch.Reset();
    watch.OnRecord(RecordOf(h264));
    const std::vector<Found> found = ScanInPieces(watch, bytes, 0, 188);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].position, VideoOf(h264).size());

    // A bare SVAC stream is not watched: its units look like H.264's.
    FrameRecord svac = RecordOf(h264);
    svac.streamType = SP_STREAM_RAW_SVAC;
    svac.encodeType = SP_ENC_SVAC;
    CCodecChange svacWatch;
    svacWatch.OnRecord(svac);
    EXPECT_TRUE(ScanInPieces(svacWatch, bytes, 0, 188).empty());
}

} // namespace
