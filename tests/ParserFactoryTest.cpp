// The factory table: every code it makes a parser for is a known stream type
// and no other is (rows that only give a format's clock included), and each
// format's time-stamp clock as the player core reads it.
#include "StreamAnalzyer/ParserFactory.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

using namespace Korzan::StreamParser;

TEST(ParserFactory, KnownTypesAreExactlyThoseWithAParser)
{
    int known = 0;
    for (int code = -1; code <= 256; ++code) {
        const bool hasParser = CreateParser(code) != nullptr;
        EXPECT_EQ(IsKnownStreamType(code), hasParser) << code;
        // The C interface opens a handle for exactly those codes.
        const int32_t handle = StreamParser_CreateWithType(1048576, code);
        EXPECT_EQ(handle != 0, hasParser) << code;
        if (handle != 0) {
            EXPECT_EQ(StreamParser_Destroy(handle), SP_OK);
        }
        known += hasParser ? 1 : 0;
    }
    EXPECT_GT(known, 0);
}

TEST(ParserFactory, GivesEachFormatsClock)
{
    struct Case {
        int streamType;
        ClockSource source;
        uint64_t wrapMs;
    };
    const Case cases[] = {
        { SP_STREAM_KZAV, ClockSource::Milliseconds, 65536 },
        { SP_STREAM_KZAV_TAG94, ClockSource::Milliseconds, 65536 },
        { SP_STREAM_ZLAV, ClockSource::Milliseconds, 65536 },
        { SP_STREAM_AVI, ClockSource::Milliseconds, 4294967296ull },
        { SP_STREAM_FLV, ClockSource::Milliseconds, 4294967296ull },
        { SP_STREAM_PS, ClockSource::Pts90kHz, 4294967296ull / 90 },
        // Transport-stream and RTP records carry their 90 kHz clocks past
        // the wraps, in milliseconds.
        { SP_STREAM_TS, ClockSource::Milliseconds, 4294967296ull },
        { SP_STREAM_RTP, ClockSource::Milliseconds, 4294967296ull },
        // Bare elementary streams and codes without a row are counted.
        { SP_STREAM_RAW_H264, ClockSource::FrameCount, 0 },
        { SP_STREAM_RAW_MPEG4_ALIAS, ClockSource::FrameCount, 0 },
        { 9999, ClockSource::FrameCount, 0 },
        { -1, ClockSource::FrameCount, 0 },
    };
    for (const Case& c : cases) {
        const StreamClock clock = StreamClockOf(c.streamType);
        EXPECT_EQ(clock.source, c.source) << c.streamType;
        EXPECT_EQ(clock.wrapMs, c.wrapMs) << c.streamType;
    }
}
