// The vendor framings that are not a header per frame (Qel fragments,
// Liyuan frames with re-cut NAL units, Kaer packets gathered into frames,
// Ifv over the bare H.264 stream): their damage and their ends.  Their
// fixtures' manifests are checked by VendorHeaderStreamTest.
#include "StreamAnalzyer/RecutNalUnits.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Korzan::StreamParser::ByteBuffer;
using Korzan::StreamParser::RecutNalUnits;
using Korzan::Testing::AppendBytes;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::Concat;
using Korzan::Testing::DescribeRecord;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;

namespace {

// Expects success even when no unit is found: a block too short for one gives 0 and an empty
// output, not an error.
std::vector<uint8_t> Recut(const std::vector<uint8_t>& block)
{
    ByteBuffer out;
    EXPECT_EQ(RecutNalUnits(block.data(), static_cast<int>(block.size()), &out), 0);
    return std::vector<uint8_t>(out.Data(), out.Data() + out.Length());
}

// Forces the stream type, so small hand-made inputs need not be enough for detection.
std::vector<CapturedFrame> Feed(const std::vector<uint8_t>& data, int streamType, size_t blockSize = 8192)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = streamType;
    return FeedThroughApi(data, options);
}

TEST(RecutNalUnits, CutsEachUnitByTheLengthBeforeItsStartCode)
{
    // Sixteen bytes, and all of them are expected back although the bytes before the start code,
    // 0x77 0x77, would read as a length of 30583. The size of an SPS is therefore not taken from
    // there.
    const std::vector<uint8_t> sps = { 0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    // A slice whose byte after the NAL header is above 0x80: the length is
    // the 16-bit value 4 and 3 bytes before the start code.
    const std::vector<uint8_t> longSlice = { 0, 0, 0, 1, 0x65, 0x81, 0xAA, 0xBB };
    // At 0x80 or less: the value 3 and 2 bytes before it, plus one.
    const std::vector<uint8_t> shortSlice = { 0, 0, 0, 1, 0x41, 0x80, 0xCC };
    // The long slice has 8, 0 at four and three bytes before it: low byte first, 8 bytes, start
    // code included. The short one has 6, 0 at three and two bytes before it: 6 + 1 = 7 bytes. The
    // 0x55 fillers and the final 0x99 belong to no unit and must not come out.
    const std::vector<uint8_t> block = Concat({ { 0x77, 0x77, 0x77, 0x77 }, sps, { 8, 0, 0x55, 0x55 }, longSlice,
        { 0x55, 6, 0, 0x55 }, shortSlice, { 0x99 } });
    EXPECT_EQ(Recut(block), Concat({ sps, longSlice, shortSlice }));
    ByteBuffer out;
    // A null input and a null output are each refused with -1.
    EXPECT_EQ(RecutNalUnits(nullptr, 4, &out), -1);
    EXPECT_EQ(RecutNalUnits(block.data(), static_cast<int>(block.size()), nullptr), -1);
}

TEST(RecutNalUnits, LengthsThatCannotBeUsedStayInsideTheBlockAndMoveOn)
{
    // In both units the byte after the NAL header is above 0x80, so their length is looked for
    // four and three bytes before the start code. The 8, 0 put before the second unit is its true
    // size.
    const std::vector<uint8_t> slice = { 0, 0, 0, 1, 0x65, 0x88, 1, 2, 3 };
    const std::vector<uint8_t> next = { 0, 0, 0, 1, 0x41, 0x90, 4, 5 };
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        std::vector<uint8_t> expected;
    };
    // In the case past the end, 0xFFFF asks for 65535 bytes where 9 are left. In the SPS case the
    // start code is at index 4, so 8 of the usual 16 bytes come out. The last block has a start
    // code and a NAL header but nothing more, and gives no output.
    const Case cases[] = {
        // Length 0 would never move: the unit runs to the next start code.
        // (It takes the next unit's length bytes along: they cannot be told
        // from the unit's own.)
        { "length 0", Concat({ { 0, 0, 0, 0 }, slice, { 8, 0, 0, 0 }, next }),
            Concat({ slice, { 8, 0, 0, 0 }, next }) },
        // A length past the end is clamped to the block.
        { "length past the end", Concat({ { 0xFF, 0xFF, 0, 0 }, slice }), slice },
        // A start code at the very start: its length information would lie
        // before the block.
        { "start code first", Concat({ slice, { 8, 0, 0, 0 }, next }), Concat({ slice, { 8, 0, 0, 0 }, next }) },
        // An SPS near the end: only the bytes that are there.
        { "SPS cut short", { 0, 0, 0, 0, 0, 0, 0, 1, 0x67, 1, 2, 3 }, { 0, 0, 0, 1, 0x67, 1, 2, 3 } },
        { "too short for a unit", { 0, 0, 0, 1, 0x65 }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Recut(c.block), c.expected);
    }
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> LiyuanFrame(const std::vector<uint8_t>& payload, char kind = '@', const char* trailer = "nwjk")
{
    // The frame is 20 bytes longer than its payload: four of magic, four of payload size (low byte
    // first), three zeros, the kind, four of unit length and four of trailer. The size field
    // counts the payload alone, not the unit length before it.
    std::vector<uint8_t> frame = { 'N', 'W', 'J', 'K' };
    const uint32_t n = static_cast<uint32_t>(payload.size());
    frame.insert(frame.end(),
        { static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24), 0, 0, 0, static_cast<uint8_t>(kind) });
    // Sits directly before the payload's start code, where the re-cutting looks for it. Only the
    // low byte is filled in, so a payload must stay below 256 bytes.
    frame.insert(frame.end(), { static_cast<uint8_t>(payload.size()), 0, 0, 0 }); // the first unit's length
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Reads exactly four characters, so a trailer passed in must have at least that many.
    frame.insert(frame.end(), trailer, trailer + 4);
    return frame;
}

TEST(LiyuanStream, FrameWithoutItsTrailerIsDamagedBeforeItIsCountedOrKept)
{
    const std::vector<uint8_t> slice = { 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0 };
    const std::vector<uint8_t> data =
        Concat({ LiyuanFrame(slice, '@', "xxxx"), LiyuanFrame(slice), LiyuanFrame(slice) });
    const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_LIYUAN);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(frames[0].record.streamType, SP_STREAM_LIYUAN);
    // The damaged stretch ends before the next frame, which is the first
    // one counted.
    EXPECT_EQ(frames[0].record.frameLength, LiyuanFrame(slice).size());
    // The payload must equal the slice alone: header, unit length and trailer are all stripped.
    for (size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(frames[k].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[k].record.frameSeq, k);
        EXPECT_EQ(frames[k].record.streamType, SP_STREAM_LIYUAN);
        EXPECT_EQ(frames[k].payload, slice);
    }
}

TEST(LiyuanStream, LengthsPastTheBoundOrNearTwoToThe32AreDamage)
{
    // With the 20 bytes around the payload added, 0xFFFFFFF0 would wrap to 4 in 32 bits and look
    // like a tiny frame. 0x13FFFFF is 20971519, one below 20 MiB, so there it is the added bytes
    // that carry the whole frame past that value.
    for (uint32_t n : { 0xFFFFFFFFu, 0xFFFFFFF0u, 0x13FFFFFu }) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bad = LiyuanFrame({ 0, 0, 0, 1, 0x65, 0x88 });
        // Only the size field is overwritten; the magic, the payload and the trailer stay valid,
        // so the length alone makes the frame bad.
        bad[4] = static_cast<uint8_t>(n);
        bad[5] = static_cast<uint8_t>(n >> 8);
        bad[6] = static_cast<uint8_t>(n >> 16);
        bad[7] = static_cast<uint8_t>(n >> 24);
        const std::vector<uint8_t> good = LiyuanFrame({ 0, 0, 0, 1, 0x65, 0x88, 0x84 });
        const std::vector<CapturedFrame> frames = Feed(Concat({ bad, good, good }), SP_STREAM_LIYUAN);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].record.status, SP_STATUS_UNREADABLE);
        EXPECT_EQ(frames.back().record.status, SP_STATUS_OK);
        // The last good frame is 7 + 20 = 27 bytes, which shows that the false length did not
        // swallow what follows.
        EXPECT_EQ(frames.back().record.frameLength, good.size());
    }
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> KaerPacket(
    uint16_t number, uint8_t hundredths, uint8_t kind, const std::vector<uint8_t>& body, int lengthOverride = -1)
{
    // The length field counts the four marker bytes as well as the body. An override changes the
    // field but not the bytes that follow; -1 means no override, which leaves 0 free as a false
    // length.
    const int length = lengthOverride >= 0 ? lengthOverride : static_cast<int>(body.size()) + 4;
    // A 16-byte header: frame number at 0, hundredths at 8, kind at 9, length at 10 and the marker
    // 0, 0, 0, 1 at 12, with two-byte values low byte first. A body can have at most 65531 bytes
    // before the length overflows 16 bits.
    std::vector<uint8_t> packet = { static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), 0, 0, 0, 0, 0, 0,
        hundredths, kind, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0, 0, 1 };
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

TEST(KaerStream, PacketsOfOneFrameNumberMakeOneFrameAndTheLastComesAtFlush)
{
    const std::vector<uint8_t> first = { 0x09, 0x10 }; // the marker is part of the payload
    const std::vector<uint8_t> second = { 0, 0, 0, 1, 0x65, 0x88 }; // bit 7: the marker is not
    // Packets 1 and 2 share number 7 and must join; number 8 starts another frame. The second
    // packet's 99 hundredths must not replace the 12 of the first.
    const std::vector<uint8_t> data = Concat(
        { KaerPacket(7, 12, 0x00, first), KaerPacket(7, 99, 0x80, second), KaerPacket(8, 16, 'P', { 1, 2, 3 }) });
    for (size_t blockSize : { size_t { 1 }, size_t { 5 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_KAER, blockSize);
        ASSERT_EQ(frames.size(), 2u);
        const FrameRecord& video = frames[0].record;
        EXPECT_EQ(video.frameKind, SP_FRAME_VIDEO);
        EXPECT_EQ(video.streamType, SP_STREAM_KAER);
        EXPECT_EQ(video.timeStamp, 12u); // from the first packet
        EXPECT_EQ(video.frameLength, 16u + 2u + 16u + 6u);
        // The payload has 4 + 2 + 6 = 12 bytes, while the frame length of 40 also covers both
        // packet headers.
        EXPECT_EQ(frames[0].payload, Concat({ { 0, 0, 0, 1 }, first, second }));
        const FrameRecord& audio = frames[1].record;
        EXPECT_EQ(audio.frameKind, SP_FRAME_AUDIO);
        EXPECT_EQ(audio.streamType, SP_STREAM_KAER);
        EXPECT_EQ(frames[1].payload, (std::vector<uint8_t> { 1, 2, 3 }));
    }
}

TEST(KaerStream, PacketLengthBelowItsMarkerIsNoPacket)
{
    // The length includes the four-byte marker, so 4 is the smallest possible value. Both 0 and 3
    // fall below it, 3 being the nearest miss.
    for (int length : { 0, 3 }) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> data = Concat({ KaerPacket(1, 0, 0x00, { 0x09, 0x10 }),
            KaerPacket(2, 4, 0x00, {}, length), KaerPacket(3, 8, 0x00, { 0x09, 0x30 }) });
        const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_KAER);
        ASSERT_EQ(frames.size(), 2u);
        // The neighbours come out whole, with nothing of the bad packet joined to either.
        EXPECT_EQ(frames[0].payload, (std::vector<uint8_t> { 0, 0, 0, 1, 0x09, 0x10 }));
        EXPECT_EQ(frames[1].payload, (std::vector<uint8_t> { 0, 0, 0, 1, 0x09, 0x30 }));
    }
}

TEST(KaerStream, FrameNumberThatNeverChangesIsCutAtTheBound)
{
    // 21 MiB of packets of one frame number.
    const std::vector<uint8_t> packet = KaerPacket(5, 0, 0x80, std::vector<uint8_t>(65000, 0x44));
    // One packet is 16 + 65000 = 65016 bytes, and 340 of them make 22105440, past the bound of
    // 20971519. At most 322 whole packets (20935152 bytes) fit below it.
    std::vector<uint8_t> data;
    data.reserve(packet.size() * 340);
    for (int k = 0; k < 340; ++k) {
        data.insert(data.end(), packet.begin(), packet.end());
    }
    const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_KAER, 1048576);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_UNREADABLE);
    EXPECT_LE(frames[0].record.frameLength, 0x13FFFFFu);
    // The cut may divide the data but not drop any: both records together cover the whole input.
    EXPECT_EQ(frames[0].record.frameLength + frames[1].record.frameLength, data.size());
}

TEST(KaerStream, FrameRateCountsTheFramesOfOneSecondOfHundredths)
{
    std::vector<uint8_t> data;
    for (int k = 0; k <= 27; ++k) {
        // The hundredths wrap as a real clock's would: frame 24 has 96 and frame 25 has 0 again.
        AppendBytes(&data, KaerPacket(static_cast<uint16_t>(k), static_cast<uint8_t>((k * 4) % 100), 0x00, { 0x09 }));
    }
    const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_KAER);
    ASSERT_EQ(frames.size(), 28u);
    // 0, 4, ..., 96, 0: the sum reaches 100 at the 26th frame (the wrap from
    // 96 to 0 counting 4); until then the default.
    EXPECT_EQ(frames[24].record.frameRate, 25);
    EXPECT_EQ(frames[25].record.frameRate, 25);
    // The run above cannot tell an estimate of 25 from the default of 25. Frames two hundredths
    // apart can: the sum is 98 at index 49 and reaches 100 at index 50, where the rate becomes 50.
    std::vector<uint8_t> fast;
    for (int k = 0; k <= 60; ++k) {
        AppendBytes(&fast, KaerPacket(static_cast<uint16_t>(k), static_cast<uint8_t>((k * 2) % 100), 0x00, { 0x09 }));
    }
    const std::vector<CapturedFrame> fastFrames = Feed(fast, SP_STREAM_KAER);
    ASSERT_EQ(fastFrames.size(), 61u);
    EXPECT_EQ(fastFrames[49].record.frameRate, 25); // no estimate yet
    EXPECT_EQ(fastFrames[50].record.frameRate, 50);
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> QelPacket(uint8_t type, const std::vector<uint8_t>& payload, bool last)
{
    // A 24-byte header: two bytes of magic, the last-fragment flag 0x80 at 12, the type at 17 and
    // the payload size at 18, low byte first. The size leaves out the header and must fit 16 bits.
    std::vector<uint8_t> packet = { 0x57, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(last ? 0x80 : 0), 0,
        0, 0, 0, type, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8), 0, 0, 0, 0 };
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

TEST(QelStream, FragmentsJoinAtTheLastAndAudioComesOnItsOwn)
{
    // The audio packet, type 0, lies between fragments of one video frame and must neither end
    // that frame nor mix into it. The final packet opens a frame that is never finished.
    const std::vector<uint8_t> data = Concat({ QelPacket(6, { 0, 0, 0, 1 }, false), QelPacket(0, { 7, 7 }, false),
        QelPacket(6, { 0x09, 0x10 }, false), QelPacket(6, { 0x20 }, true), QelPacket(6, { 0, 0, 0, 1, 9 }, false) });
    const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_QEL, 1);
    ASSERT_EQ(frames.size(), 3u);
    // Audio is complete in one packet, so it comes out ahead of the video frame that began before
    // it.
    EXPECT_EQ(frames[0].record.frameKind, SP_FRAME_AUDIO);
    // Counts the two payload bytes without the 24-byte header, unlike the Kaer frames above, whose
    // length includes their headers.
    EXPECT_EQ(frames[0].record.frameLength, 2u);
    EXPECT_EQ(frames[1].record.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(frames[1].record.frameSeq, 1u);
    EXPECT_EQ(frames[1].payload, (std::vector<uint8_t> { 0, 0, 0, 1, 0x09, 0x10, 0x20 }));
    // At the end, a frame whose last fragment never came: damaged.
    EXPECT_EQ(frames[2].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(frames[2].payload, (std::vector<uint8_t> { 0, 0, 0, 1, 9 }));
}

TEST(QelStream, VideoWithoutALastFragmentIsCutAtTheBound)
{
    const std::vector<uint8_t> packet = QelPacket(6, std::vector<uint8_t>(65000, 0x44), false);
    std::vector<uint8_t> data;
    // The fragments carry 340 * 65000 = 22100000 payload bytes and none is marked as the last, so
    // only the bound can end the frame: 322 fragments give 20930000 bytes, and one more would pass
    // 20971519.
    for (int k = 0; k < 340; ++k) {
        data.insert(data.end(), packet.begin(), packet.end());
    }
    const std::vector<CapturedFrame> frames = Feed(data, SP_STREAM_QEL, 1048576);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_UNREADABLE);
    EXPECT_LE(frames[0].record.payloadLength, 0x13FFFFFu);
}

// ---------------------------------------------------------------------------

TEST(IfvStream, GivesTheBareStreamsRecordsAndItsLastPictureAtFlush)
{
    const std::vector<uint8_t> data = ReadTestFile("vendor/ifv.ifv");
    ASSERT_FALSE(data.empty());
    for (size_t blockSize : { size_t { 188 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> ifv = Feed(data, SP_STREAM_IFV, blockSize);
        // The same bytes go through both parsers, so each record of the bare H.264 stream serves
        // as the expected value for the Ifv one.
        const std::vector<CapturedFrame> raw = Feed(data, SP_STREAM_RAW_H264, blockSize);
        ASSERT_EQ(ifv.size(), raw.size());
        for (size_t k = 0; k < ifv.size(); ++k) {
            EXPECT_EQ(DescribeRecord(ifv[k]), DescribeRecord(raw[k])) << k;
        }
        // The source clip's 40 pictures, the last one delivered at Flush.
        size_t pictures = 0;
        // Equal lists would also result if both parsers lost the same picture, so the number of
        // good pictures is checked on its own.
        for (const CapturedFrame& frame : ifv) {
            pictures += frame.record.frameKind == SP_FRAME_VIDEO && frame.record.status == SP_STATUS_OK ? 1 : 0;
        }
        EXPECT_EQ(pictures, 40u);
    }
}

} // namespace
