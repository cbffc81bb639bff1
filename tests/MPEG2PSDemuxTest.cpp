// The Hik program-stream demultiplexer: frame types from the pack structure,
// the B-frame counter, fragments, the clock, and the faults of damaged
// input; and CHikPsStream's frame-record path over it.
#include "StreamAnalzyer/MPEG-2/MPEG2PSDemux.h"
#include "StreamAnalzyer/MPEG-2/HikPsStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace Korzan::StreamParser;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Pack(uint32_t frameNumber)
{
    return { 0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xFE, 0xFF, 0xFF,
        static_cast<uint8_t>(frameNumber >> 24), static_cast<uint8_t>(frameNumber >> 16),
        static_cast<uint8_t>(frameNumber >> 8), static_cast<uint8_t>(frameNumber) };
}

Bytes Descriptor(uint8_t tag, const Bytes& body)
{
    Bytes d { tag, static_cast<uint8_t>(body.size()) };
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

Bytes VideoDescriptor(uint16_t width, uint16_t height, uint8_t bFrames, uint32_t interval = 3600)
{
    return Descriptor(0x42,
        { 0, 1, 0x32, 0xDE, static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
            static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(bFrames << 5), 0, 0,
            static_cast<uint8_t>(interval >> 15), static_cast<uint8_t>(interval >> 7),
            static_cast<uint8_t>((interval & 0x7F) << 1) });
}

// Stream descriptor: 2001 + year offset, packed month/day/time/ms.
Bytes StreamDescriptor(int year, int month, int day, int hour, int minute, int second, int ms)
{
    const uint64_t bits = (uint64_t(month) << 36) | (uint64_t(day) << 31) | (uint64_t(hour) << 26) |
        (uint64_t(minute) << 20) | (uint64_t(second) << 14) | (uint64_t(ms) << 3);
    return Descriptor(0x40,
        { 'H', 'K', 0, 0, static_cast<uint8_t>(year - 2000), static_cast<uint8_t>(bits >> 32),
            static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits) });
}

Bytes Psm(const Bytes& program, const Bytes& video, uint8_t videoType = 0x1B)
{
    Bytes es { videoType, 0xE0, static_cast<uint8_t>(video.size() >> 8), static_cast<uint8_t>(video.size()) };
    es.insert(es.end(), video.begin(), video.end());
    es.insert(es.end(), { 0x90, 0xC0, 0, 0 });
    const size_t length = 10 + program.size() + es.size();
    Bytes map { 0, 0, 1, 0xBC, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0xE0, 0xFF,
        static_cast<uint8_t>(program.size() >> 8), static_cast<uint8_t>(program.size()) };
    map.insert(map.end(), program.begin(), program.end());
    map.push_back(static_cast<uint8_t>(es.size() >> 8));
    map.push_back(static_cast<uint8_t>(es.size()));
    map.insert(map.end(), es.begin(), es.end());
    map.insert(map.end(), { 1, 2, 3, 4 });
    return map;
}

// A PES whose last header byte carries the fragment flags (bit 1 set: it
// continues a frame; bit 0 set: more follow).
Bytes Pes(uint8_t id, const Bytes& payload, uint32_t pts, uint8_t fragment, bool priority = true)
{
    const uint64_t p = pts;
    Bytes header { static_cast<uint8_t>(0x21 | ((p >> 29) & 0x0E)), static_cast<uint8_t>(p >> 22),
        static_cast<uint8_t>(((p >> 14) & 0xFE) | 1), static_cast<uint8_t>(p >> 7),
        static_cast<uint8_t>(((p << 1) & 0xFE) | 1), static_cast<uint8_t>(0xFC | fragment) };
    const size_t length = 3 + header.size() + payload.size();
    Bytes pes { 0, 0, 1, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
        static_cast<uint8_t>(0x80 | (priority ? 0x08 : 0)), 0x80, static_cast<uint8_t>(header.size()) };
    pes.insert(pes.end(), header.begin(), header.end());
    pes.insert(pes.end(), payload.begin(), payload.end());
    return pes;
}

struct Owner : IDemuxOwner {
    int OnDemuxFrame(FrameRecord* frame) override
    {
        frames.push_back(*frame);
        payloads.emplace_back(frame->payload, frame->payload + frame->payloadLength);
        return 0;
    }
    std::vector<FrameRecord> frames;
    std::vector<Bytes> payloads;
};

const Bytes kPicture(300, 0x42);

TEST(MPEG2PSDemux, IFrameWithFrameNumberFromFragments)
{
    Owner owner;
    CMPEG2PSDemux demux;
    demux.SetOwner(&owner);
    const Bytes frame = Cat({ Pack(100), Psm({}, VideoDescriptor(640, 480, 0)),
        Pes(0xE0, Bytes(kPicture.begin(), kPicture.begin() + 100), 9000, 0x01),
        Pes(0xE0, Bytes(kPicture.begin() + 100, kPicture.end()), 9000, 0x02) });
    EXPECT_EQ(demux.Input(1, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    ASSERT_EQ(owner.frames.size(), 1u);
    EXPECT_EQ(owner.frames[0].frameSeq, 100u);
    EXPECT_EQ(owner.frames[0].frameSubType, SP_SUBTYPE_I);
    EXPECT_EQ(owner.frames[0].encodeType, SP_ENC_H264);
    EXPECT_EQ(owner.frames[0].width, 640);
    EXPECT_EQ(owner.frames[0].frameRate, 25);
    EXPECT_EQ(owner.frames[0].timeStamp, 100u);
    EXPECT_EQ(owner.payloads[0], kPicture);
    EXPECT_EQ(demux.Input(1, nullptr, 1), kDemuxMissingArgument);
}

// With two B frames per reference: P, B, B count on from the pack's frame
// number; a third B, and a B right after an I frame, have no reference.
TEST(MPEG2PSDemux, BFrameCounter)
{
    Owner owner;
    CMPEG2PSDemux demux;
    demux.SetOwner(&owner);
    const auto input = [&](const Bytes& frame) { demux.Input(1, frame.data(), static_cast<uint32_t>(frame.size())); };
    input(Cat({ Pack(102), Psm({}, VideoDescriptor(640, 480, 2)), Pes(0xE0, kPicture, 0, 0) }));
    input(Cat({ Pack(103), Pes(0xE0, kPicture, 3600, 0) }));
    for (int k = 0; k < 3; ++k) {
        input(Cat({ Pack(103), Pes(0xE0, kPicture, 3600, 0, false) }));
    }
    input(Cat({ Pack(106), Psm({}, VideoDescriptor(640, 480, 2)), Pes(0xE0, kPicture, 0, 0) }));
    input(Cat({ Pack(106), Pes(0xE0, kPicture, 0, 0, false) }));
    ASSERT_EQ(owner.frames.size(), 5u);
    const int types[] = { SP_SUBTYPE_I, SP_SUBTYPE_P, SP_SUBTYPE_B, SP_SUBTYPE_B, SP_SUBTYPE_I };
    const uint32_t seqs[] = { 102, 103, 104, 105, 106 };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(owner.frames[i].frameSubType, types[i]) << i;
        EXPECT_EQ(owner.frames[i].frameSeq, seqs[i]) << i;
    }
}

// Two fields of one H.264 frame with the same PTS, each marked complete,
// come out as one frame when a frame with another PTS begins.
TEST(MPEG2PSDemux, FieldsWithOnePtsAreOneFrame)
{
    Owner owner;
    CMPEG2PSDemux demux;
    demux.SetOwner(&owner);
    const Bytes stream = Cat({ Pack(1), Psm({}, VideoDescriptor(640, 480, 0)), Pes(0xE0, Bytes(50, 1), 3600, 0),
        Pes(0xE0, Bytes(60, 2), 3600, 0), Pack(2), Pes(0xE0, Bytes(70, 3), 7200, 0), Pack(3),
        Pes(0xE0, Bytes(80, 4), 10800, 0) });
    demux.Input(0, stream.data(), static_cast<uint32_t>(stream.size()));
    ASSERT_EQ(owner.frames.size(), 2u);
    EXPECT_EQ(owner.frames[0].payloadLength, 110u);
    EXPECT_EQ(owner.frames[1].payloadLength, 70u);
}

TEST(MPEG2PSDemux, ClockCarriesIntoMarch)
{
    DemuxClock clock { 2023, 2, 28, 23, 59, 59, 990 };
    AdvanceDemuxClock(&clock, 20);
    EXPECT_EQ(clock.month, 3);
    EXPECT_EQ(clock.day, 1);
    EXPECT_EQ(clock.hour, 0);
    EXPECT_EQ(clock.second, 0);
    EXPECT_EQ(clock.millisecond, 10);
    EXPECT_EQ(clock.year, 2023);
    DemuxClock leap { 2024, 12, 31, 23, 59, 59, 999 };
    AdvanceDemuxClock(&leap, 1);
    EXPECT_EQ(leap.year, 2025);
    EXPECT_EQ(leap.month, 1);
    EXPECT_EQ(leap.day, 1);
    // A month of 0 or 13 to 15 is no date: left as it is, no table read.
    for (int month : { 0, 13, 15 }) {
        DemuxClock bad { 2024, month, 1, 0, 0, 0, 0 };
        AdvanceDemuxClock(&bad, 5000);
        EXPECT_EQ(bad.second, 0);
    }
}

// The clock: the first P frame only sets it (no jump of hours from an unset
// clock); a step backward restarts it instead of adding 26.5 hours.
TEST(MPEG2PSDemux, ClockStepsFromTheFirstFrame)
{
    Owner owner;
    CMPEG2PSDemux demux;
    demux.SetOwner(&owner);
    const Bytes map = Psm(StreamDescriptor(2024, 5, 6, 7, 8, 9, 0), VideoDescriptor(640, 480, 0));
    // Before the map: packets are skipped; the map brings the clock.
    const Bytes stream = Cat({ Pack(1), map, Pes(0xE0, kPicture, 900000, 0), Pack(2),
        Pes(0xE0, kPicture, 900000 + 90000, 0), Pack(3), Pes(0xE0, kPicture, 90000, 0), Pack(4),
        Pes(0xE0, kPicture, 90000 + 45000, 0), Pack(5), Pes(0xE0, kPicture, 200000, 0) });
    demux.Input(0, stream.data(), static_cast<uint32_t>(stream.size()));
    ASSERT_EQ(owner.frames.size(), 4u);
    EXPECT_EQ(owner.frames[0].second, 9);
    EXPECT_EQ(owner.frames[1].second, 10); // one second on
    EXPECT_EQ(owner.frames[2].hour, 7); // a step back: restarted, not 26.5 hours on
    EXPECT_EQ(owner.frames[2].second, 10);
    EXPECT_EQ(owner.frames[3].second, 10);
    EXPECT_EQ(owner.frames[3].millisecond, 500);
}

// Damage: a payload past the frame buffer loses the frame (it is not given
// out as good); a unit cut short in single-frame mode loses its frame and
// nothing of it joins the next one; descriptors longer than the map make
// the map bad and are not read past it.
TEST(MPEG2PSDemux, DamagedFramesAreDiscarded)
{
    Owner owner;
    CMPEG2PSDemux demux;
    demux.SetOwner(&owner);
    const Bytes head = Cat({ Pack(1), Psm({}, VideoDescriptor(640, 480, 0), 0xB0) });
    Bytes big;
    const Bytes piece(60000, 7);
    for (int k = 0; k < 36; ++k) { // 36 x 60000 > 2 MiB
        big = Cat({ big, Pes(0xE0, piece, 0, static_cast<uint8_t>((k > 0 ? 2 : 0) | (k < 35 ? 1 : 0))) });
    }
    const Bytes overflow = Cat({ head, big });
    demux.Input(1, overflow.data(), static_cast<uint32_t>(overflow.size()));
    EXPECT_TRUE(owner.frames.empty());

    Bytes cut = Cat({ head, Pes(0xE0, kPicture, 0, 0) });
    cut.resize(cut.size() - 10);
    demux.Input(1, cut.data(), static_cast<uint32_t>(cut.size()));
    EXPECT_TRUE(owner.frames.empty());
    const Bytes whole = Cat({ head, Pes(0xE0, kPicture, 0, 0) });
    demux.Input(1, whole.data(), static_cast<uint32_t>(whole.size()));
    ASSERT_EQ(owner.frames.size(), 1u);
    EXPECT_EQ(owner.payloads[0], kPicture);

    Bytes badMap = Psm({}, VideoDescriptor(640, 480, 0));
    badMap[16 + 1] = 200; // the video descriptor claims 200 bytes
    const Bytes bad = Cat({ Pack(9), badMap, Pes(0xE0, kPicture, 0, 0) });
    CMPEG2PSDemux fresh;
    Owner none;
    fresh.SetOwner(&none);
    std::vector<uint8_t> exact(bad.begin(), bad.end());
    fresh.Input(1, exact.data(), static_cast<uint32_t>(exact.size()));
    EXPECT_TRUE(none.frames.empty());
    // Without an owner nothing is called.
    CMPEG2PSDemux ownerless;
    EXPECT_EQ(ownerless.Input(1, whole.data(), static_cast<uint32_t>(whole.size())), 0);
}

// CHikPsStream's frame-record path: the demultiplexed frames, numbered, go to
// the sink; the second receiver gets the header and the outer record's bytes.
TEST(HikPsFrameRecord, FramesReachTheSinkAndTheReceiver)
{
    struct Sink : IFrameCallBack {
        int OnFrame(FrameRecord* frame) override
        {
            frames.push_back(*frame);
            return 0;
        }
        std::vector<FrameRecord> frames;
    } sink;
    struct Receiver : IHikFrameReceiver {
        int OnHikFrame(const uint8_t* header, FrameRecord* frame) override
        {
            headers.emplace_back(header, header + 80);
            outer.push_back(frame->frameData);
            return 0;
        }
        std::vector<Bytes> headers;
        std::vector<const uint8_t*> outer;
    } receiver;
    CHikPsStream parser;
    const Bytes frame = Cat({ Pack(50), Psm({}, VideoDescriptor(320, 240, 0)), Pes(0xE0, kPicture, 0, 0) });
    FrameRecord outer {};
    outer.frameData = frame.data();
    outer.frameLength = static_cast<uint32_t>(frame.size());
    EXPECT_EQ(parser.ParseFrameRecord(&outer, &sink), SP_OK);
    const Bytes header(80, 0x5A);
    EXPECT_EQ(parser.ParseFrameRecordEx(header.data(), &outer, &receiver), SP_OK);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0].frameSeq, 1u);
    EXPECT_EQ(sink.frames[1].frameSeq, 2u);
    EXPECT_EQ(sink.frames[1].width, 320);
    ASSERT_EQ(receiver.headers.size(), 1u);
    EXPECT_EQ(receiver.headers[0], header);
    EXPECT_EQ(receiver.outer[0], frame.data());
    EXPECT_EQ(parser.ParseFrameRecord(nullptr, &sink), SP_ERR_ARGUMENT);
    EXPECT_EQ(parser.ParseFrameRecordEx(nullptr, &outer, &receiver), SP_ERR_ARGUMENT);
}

} // namespace
