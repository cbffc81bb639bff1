// The codes several formats share: audio sample rates, the 8-bit audio
// rule, the KZAV video codec byte in both directions, the packed date and
// time, and the KZAV header checksum.
#include "StreamAnalzyer/MediaTables.h"
#include "StreamAnalzyer/KZAVLayout.h"
#include "StreamAnalzyer/PackedTime.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

#include <array>

namespace {

using namespace Korzan::StreamParser;

// Index 13 is the last one with its own rate; from 14 on the answer is 8000, the same as for index
// 0, so a caller cannot tell a bad index from the result. 0xFFFFFFFF would turn into -1 in a
// signed comparison and slip under an upper bound.
TEST(MediaTablesTest, SampleRateIndexOutsideTheTableGives8000)
{
    struct Case {
        uint32_t index;
        int32_t hertz;
    };
    for (const Case& c :
        { Case { 0, 8000 }, Case { 1, 4000 }, Case { 3, 11025 }, Case { 9, 48000 }, Case { 12, 192000 },
            Case { 13, 64000 }, Case { 14, 8000 }, Case { 200, 8000 }, Case { 0xFFFFFFFFu, 8000 } }) {
        EXPECT_EQ(AudioSampleRateFromIndex(c.index), c.hertz) << c.index;
    }
}

TEST(MediaTablesTest, OnlyCodecBytes7And0x30Are8Bit)
{
    for (uint32_t codec = 0; codec < 256; ++codec) {
        EXPECT_EQ(AudioBitsPerSample(codec), codec == 7 || codec == 0x30 ? 8 : 16) << codec;
    }
}

// An unknown byte gives attribute 15, while a known codec without an attribute of its own gives
// kKeepVideoAttr, so the two cases stay distinct.
TEST(MediaTablesTest, KzavVideoCodecByteMapsBothWays)
{
    struct Case {
        uint8_t codecByte;
        int32_t encodeType;
        int32_t videoAttr;
    };
    constexpr int32_t kKeep = VideoCodecByte::kKeepVideoAttr;
    for (const Case& c : { Case { 1, SP_ENC_MPEG4, 0 }, Case { 2, SP_ENC_H264_CONTAINER, 2 },
             Case { 3, SP_ENC_MPEG4, 0 }, Case { 5, SP_ENC_MJPEG, 5 }, Case { 8, SP_ENC_H264, 1 },
             Case { 9, SP_ENC_MPEG2, kKeep }, Case { 10, 10, kKeep }, Case { 11, SP_ENC_SVAC, kKeep },
             Case { 12, SP_ENC_H265, kKeep }, Case { 13, 35, kKeep }, Case { 14, 129, kKeep },
             Case { 0, SP_ENC_UNKNOWN, 15 }, Case { 4, SP_ENC_UNKNOWN, 15 }, Case { 200, SP_ENC_UNKNOWN, 15 } }) {
        const VideoCodecByte codec = KzavVideoCodecFromByte(c.codecByte);
        // The braces turn the byte into an int, because a stream would print a uint8_t as a
        // character.
        EXPECT_EQ(codec.encodeType, c.encodeType) << int { c.codecByte };
        EXPECT_EQ(codec.videoAttr, c.videoAttr) << int { c.codecByte };
    }
    // Every known byte's encode type maps back to a byte of that encode type.
    for (int byte = 0; byte < 256; ++byte) {
        const int32_t encodeType = KzavVideoCodecFromByte(static_cast<uint8_t>(byte)).encodeType;
        if (encodeType == SP_ENC_UNKNOWN) {
            continue;
        }
        const std::optional<uint8_t> back = KzavVideoCodecByteFor(encodeType);
        // An ASSERT rather than an EXPECT, as the next line dereferences the optional.
        ASSERT_TRUE(back.has_value()) << byte;
        // Compares encode types and not bytes, because the mapping is not one to one: bytes 1 and
        // 3 both mean SP_ENC_MPEG4, and the way back gives 1 for both.
        EXPECT_EQ(KzavVideoCodecFromByte(*back).encodeType, encodeType) << byte;
    }
    EXPECT_EQ(KzavVideoCodecByteFor(SP_ENC_MPEG4), std::optional<uint8_t>(1));
    EXPECT_EQ(KzavVideoCodecByteFor(SP_ENC_UNKNOWN), std::nullopt);
    EXPECT_EQ(KzavVideoCodecByteFor(SP_ENC_FLV1), std::nullopt);
}

TEST(PackedTimeTest, FieldsSitAtTheirBitsAndWrapAtTheirWidths)
{
    // 2026-12-23 08:30:05: year 26 in bits 26-31, month 12 in 22-25, ...
    const uint32_t expected = 26u << 26 | 12u << 22 | 23u << 17 | 8u << 12 | 30u << 6 | 5u;
    EXPECT_EQ(PackDateTime({ 2026, 12, 23, 8, 30, 5 }), expected);
    const PackedDateTime back = UnpackDateTime(expected);
    EXPECT_EQ(back.year, 2026);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 23);
    EXPECT_EQ(back.hour, 8);
    EXPECT_EQ(back.minute, 30);
    EXPECT_EQ(back.second, 5);

    // The year keeps six bits: 2070 reads back as 2006, 1999 as 2063.
    EXPECT_EQ(UnpackDateTime(PackDateTime({ 2070, 1, 1, 0, 0, 0 })).year, 2006);
    // The year is stored as its distance from 2000 modulo 64: 2070 gives 70 - 64 = 6, and 1999
    // gives -1, which wraps to 63.
    EXPECT_EQ(UnpackDateTime(PackDateTime({ 1999, 1, 1, 0, 0, 0 })).year, 2063);
    // A field too large for its width does not spill into its neighbour.
    EXPECT_EQ(PackDateTime({ 2000, 0, 0, 0, 0, 64 }), 0u);
    EXPECT_EQ(UnpackDateTime(0xFFFFFFFFu).year, 2063);
    // Unpacking does not check the calendar; four set bits come back as month 15.
    EXPECT_EQ(UnpackDateTime(0xFFFFFFFFu).month, 15);
}

TEST(KzavLayoutTest, HeaderChecksumIsTheByteSumOfTheFirst23Bytes)
{
    std::array<uint8_t, kKzavHeaderSize> header {};
    for (int i = 0; i < kKzavHeaderSize; ++i) {
        // The values pass 0xFF at index 16 and start again from 0. The first 23 bytes add up to
        // 3981, so the expected checksum is 3981 - 15 * 256 = 141, which also tests that the sum
        // is cut to eight bits.
        header[static_cast<size_t>(i)] = static_cast<uint8_t>(0xF0 + i);
    }
    uint32_t sum = 0;
    for (int i = 0; i < kKzavChecksumOffset; ++i) {
        sum += header[static_cast<size_t>(i)];
    }
    EXPECT_EQ(KzavHeaderChecksum(header.data()), static_cast<uint8_t>(sum));
    // Byte 23 itself does not count.
    header[kKzavChecksumOffset] ^= 0xFF;
    EXPECT_EQ(KzavHeaderChecksum(header.data()), static_cast<uint8_t>(sum));
    EXPECT_EQ(kKzavMagic, 0x4B5A4156u);
    EXPECT_EQ(kZlavTrailerMagic, 0x7A6C6176u);
}

} // namespace
