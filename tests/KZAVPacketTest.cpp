// The KZAV frame writer of the demux path: the frame layout byte by byte,
// the extension of key frames with its values cut to a byte, its refusals,
// and the stream parser reading the written frames back.
#include "adaptor/KZAVPacket.h"

#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace Korzan::Adaptor;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;

namespace {

// Joins four bytes, lowest first. The top byte is widened to unsigned before its shift, since a
// promoted int would reach the sign bit for values from 0x80. Nothing checks the range, so at + 3
// must lie inside the buffer.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::vector<uint8_t> Payload(size_t length, uint8_t seed)
{
    std::vector<uint8_t> payload(length);
    for (size_t i = 0; i < length; ++i) {
        // The sum wraps to a byte: seed 232 gives 4 at i = 4 (232 + 28 = 260). As 7 is odd, the
        // pattern repeats only after 256 bytes, which exposes a payload copied from a shifted
        // position.
        payload[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return payload;
}

// Writes one frame into a buffer of exactly its length.
std::vector<uint8_t> Write(
    CKZAVPacket* packet, const std::vector<uint8_t>& payload, bool keyFrame, uint32_t timeStamp, uint32_t packedTime)
{
    std::vector<uint8_t> frame(CKZAVPacket::FrameLength(static_cast<uint32_t>(payload.size()), keyFrame));
    const uint32_t length = packet->Write(payload.data(), static_cast<uint32_t>(payload.size()), keyFrame, timeStamp,
        packedTime, frame.data(), frame.size());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(length, frame.size());
    return frame;
}

// 2024-05-17 12:34:56, packed from bit 31 down as year - 2000 (6 bits),
// month (4), day (5), hour (5), minute (6), second (6).
constexpr uint32_t kPackedTime = (24u << 26) | (5u << 22) | (17u << 17) | (12u << 12) | (34u << 6) | 56u;

TEST(KZAVPacket, KeyAndOtherFramesAreLaidOutByteForByte)
{
    CKZAVPacket packet;
    packet.frameRate = 25;
    packet.width = 352;
    packet.height = 288;
    packet.codec = 2;

    struct Case {
        bool keyFrame;
        size_t payloadLength;
        uint32_t timeStamp;
        uint32_t length;
        uint8_t kind;
        uint8_t extension;
    };
    // Lengths are 24 header bytes, 8 more for a key frame's extension, the payload and 8 trailer
    // bytes: 24 + 8 + 1000 + 8 = 1040, 24 + 500 + 8 = 532, and 32 for an empty payload.
    const Case cases[] = {
        { true, 1000, 0x12345678, 1040, 0xFD, 8 },
        { false, 500, 0x1234569F, 532, 0xFC, 0 },
        { false, 0, 0, 32, 0xFC, 0 },
    };
    // One packet object writes all the cases, so the numbering must run on across key and other
    // frames.
    uint32_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.keyFrame ? "key frame of " : "frame of ") << c.payloadLength);
        const std::vector<uint8_t> payload = Payload(c.payloadLength, static_cast<uint8_t>(c.payloadLength));
        const std::vector<uint8_t> frame = Write(&packet, payload, c.keyFrame, c.timeStamp, kPackedTime);
        // Fatal on purpose: the fixed offsets below would read outside a shorter frame.
        ASSERT_EQ(frame.size(), c.length);
        EXPECT_EQ(
            std::vector<uint8_t>(frame.begin(), frame.begin() + 4), (std::vector<uint8_t> { 'K', 'Z', 'A', 'V' }));
        EXPECT_EQ(frame[4], c.kind);
        EXPECT_EQ(frame[5], 0);
        EXPECT_EQ(Le16(frame, 6), 0);
        EXPECT_EQ(Le32(frame, 8), sequence++);
        EXPECT_EQ(Le32(frame, 12), c.length);
        EXPECT_EQ(Le32(frame, 16), kPackedTime);
        // The header has room for 16 bits of the time stamp, so 0x12345678 is stored as 0x5678.
        EXPECT_EQ(Le16(frame, 20), c.timeStamp & 0xFFFF);
        EXPECT_EQ(frame[22], c.extension);
        // The check byte is the sum of the 23 bytes before it, modulo 256, so it has to be
        // computed after the other header fields are set. For the empty frame the sum is 1181,
        // which leaves 157.
        uint32_t sum = 0;
        for (size_t i = 0; i < 23; ++i) {
            sum += frame[i];
        }
        EXPECT_EQ(frame[23], static_cast<uint8_t>(sum));
        if (c.keyFrame) {
            // Two tags of 4 bytes: 0x80 carries width and height in units of 8 (44 and 36 here),
            // 0x81 the codec and the frame rate.
            EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 24, frame.begin() + 32),
                (std::vector<uint8_t> { 0x80, 0, 352 / 8, 288 / 8, 0x81, 0, 2, 25 }));
        }
        // The payload starts at 32 behind an extension and at 24 without one. With an empty
        // payload both compared ranges are empty.
        const size_t body = 24 + c.extension;
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(body),
                      frame.begin() + static_cast<std::ptrdiff_t>(body + c.payloadLength)),
            payload);
        EXPECT_EQ(
            std::vector<uint8_t>(frame.end() - 8, frame.end() - 4), (std::vector<uint8_t> { 'k', 'z', 'a', 'v' }));
        EXPECT_EQ(Le32(frame, frame.size() - 4), c.length);
    }
    EXPECT_EQ(packet.sequence, 3u);
}

TEST(KZAVPacket, ExtensionValuesKeepTheirLowByte)
{
    CKZAVPacket packet; // the frame rate of a new writer is -1
    packet.width = 4000; // 500 units of 8
    // The division drops the remainder: 2047 / 8 is 255, and the 7 pixels left over are lost.
    packet.height = 2047; // 255 units
    packet.codec = 0x1FF;
    std::vector<uint8_t> frame = Write(&packet, Payload(10, 1), true, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 24, frame.begin() + 32),
        (std::vector<uint8_t> { 0x80, 0, 500 & 0xFF, 255, 0x81, 0, 0xFF, 0xFF }));
    packet.frameRate = 300;
    frame = Write(&packet, Payload(10, 1), true, 0, 0);
    // Byte 31 is the last one of the extension; 300 - 256 leaves 44.
    EXPECT_EQ(frame[31], 300 & 0xFF);
}

TEST(KZAVPacket, RefusesWhatDoesNotFit)
{
    CKZAVPacket packet;
    const std::vector<uint8_t> payload = Payload(100, 3);
    // The filler makes a partial write by a refused call visible.
    std::vector<uint8_t> output(140, 0x5A);
    // A key frame of 100 bytes needs 140 bytes, any other frame 132.
    EXPECT_EQ(packet.Write(payload.data(), 100, true, 0, 0, output.data(), 139), 0u);
    EXPECT_EQ(packet.Write(payload.data(), 100, false, 0, 0, output.data(), 131), 0u);
    EXPECT_EQ(packet.Write(nullptr, 100, false, 0, 0, output.data(), output.size()), 0u);
    EXPECT_EQ(packet.Write(payload.data(), 100, false, 0, 0, nullptr, 1000), 0u);
    EXPECT_EQ(output, std::vector<uint8_t>(140, 0x5A)) << "nothing written";
    // A refused frame must not use up a sequence number, or a reader would take the next good
    // frame for one that follows a loss.
    EXPECT_EQ(packet.sequence, 0u);
    // A key frame adds 40 bytes, so this is the largest payload whose total still fits 32 bits.
    // One byte more would wrap, and 0 reports that; other frames add 32 and reach the limit at
    // 0xFFFFFFFF - 31.
    EXPECT_EQ(CKZAVPacket::FrameLength(0xFFFFFFFFu - 40, true), 0xFFFFFFFFu);
    EXPECT_EQ(CKZAVPacket::FrameLength(0xFFFFFFFFu - 39, true), 0u);
    EXPECT_EQ(CKZAVPacket::FrameLength(0xFFFFFFFFu - 31, false), 0u);

    // The exact size is enough, and the earlier refusals leave the writer usable.
    EXPECT_EQ(packet.Write(payload.data(), 100, true, 0, 0, output.data(), output.size()), 140u);
    EXPECT_EQ(packet.sequence, 1u);
}

// What the writer produces is what the stream parser reads: one good
// record per frame with the header's and the key frame's values, the
// following frames taking over the key frame's.
TEST(KZAVPacket, TheStreamParserReadsTheFramesBack)
{
    CKZAVPacket packet;
    packet.width = 352;
    packet.height = 288;
    packet.codec = 2; // H.264 as the container names it
    packet.frameRate = 25;

    struct Frame {
        bool keyFrame;
        size_t length;
        uint32_t timeStamp;
    };
    // The time stamps lie above 65535 so that their cut to 16 bits shows: 70000 comes back as
    // 4464. The last frame has only 33 bytes, fewer than the 48 the parser waits for before it
    // examines a header.
    const Frame frames[] = {
        { true, 1000, 70000 },
        { false, 500, 70040 },
        { false, 300, 70080 },
        { true, 800, 70120 },
        { false, 1, 70160 },
    };
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> payloads;
    for (const Frame& f : frames) {
        // The low byte of the time stamp differs for each of these frames, so swapped payloads
        // would not compare equal.
        payloads.push_back(Payload(f.length, static_cast<uint8_t>(f.timeStamp)));
        const std::vector<uint8_t> frame = Write(&packet, payloads.back(), f.keyFrame, f.timeStamp, kPackedTime);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    // Blocks of one byte split every header, tag and trailer across inputs, while 8192 holds the
    // whole stream of 2777 bytes at once.
    for (const size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        SCOPED_TRACE(::testing::Message() << "blocks of " << blockSize);
        FeedOptions options;
        options.blockSize = blockSize;
        options.forcedType = SP_STREAM_KZAV;
        const std::vector<CapturedFrame> records = FeedThroughApi(stream, options);
        // Must be fatal, as the loop uses the record index for frames and payloads too. A gap in
        // the sequence would also fail here, because it adds a lost-frame record.
        ASSERT_EQ(records.size(), std::size(frames));
        uint64_t offset = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "frame " << i);
            const FrameRecord& r = records[i].record;
            EXPECT_EQ(r.status, SP_STATUS_OK);
            EXPECT_EQ(r.streamType, SP_STREAM_KZAV);
            EXPECT_EQ(r.frameKind, SP_FRAME_VIDEO);
            EXPECT_EQ(r.frameSubType, frames[i].keyFrame ? SP_SUBTYPE_I : SP_SUBTYPE_P);
            EXPECT_EQ(r.frameSeq, i);
            EXPECT_EQ(
                r.frameLength, CKZAVPacket::FrameLength(static_cast<uint32_t>(frames[i].length), frames[i].keyFrame));
            // Records must adjoin without skipped bytes: the offsets are 0, 1040, 1572, 1904 and
            // 2744.
            EXPECT_EQ(records[i].offset, offset);
            offset += r.frameLength;
            EXPECT_EQ(records[i].payload, payloads[i]);
            EXPECT_EQ(r.timeStamp, frames[i].timeStamp & 0xFFFF);
            EXPECT_EQ(r.year, 2024);
            EXPECT_EQ(r.month, 5);
            EXPECT_EQ(r.day, 17);
            EXPECT_EQ(r.hour, 12);
            EXPECT_EQ(r.minute, 34);
            EXPECT_EQ(r.second, 56);
            // Frames other than key frames are written without an extension, so theirs can only
            // come from the key frame before. Both sizes are multiples of 8 and survive the
            // division unchanged.
            EXPECT_EQ(r.width, 352);
            EXPECT_EQ(r.height, 288);
            EXPECT_EQ(r.encodeType, SP_ENC_H264_CONTAINER);
            EXPECT_EQ(r.frameRate, 25);
        }
    }
}

} // namespace
