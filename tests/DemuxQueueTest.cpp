// The demux queue: the frame rate of reported frames, what a queued entry
// holds, delivery when the picture with the entry's time stamp is shown,
// older entries dropped, and clearing.
#include "adaptor/DemuxQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace Korzan::Adaptor;

namespace {

struct Delivered {
    int32_t port;
    std::vector<uint8_t> frame;
    DemuxFrameInfo info;
    int32_t reserved;
};

struct Host {
    std::vector<Delivered> delivered;
    CDemuxQueue* clearFromCallback = nullptr;
};

void PA_CALL Collect(
    int32_t port, const uint8_t* frame, uint32_t length, const DemuxFrameInfo* info, int32_t reserved, void* user)
{
    Host* host = static_cast<Host*>(user);
    host->delivered.push_back({ port, std::vector<uint8_t>(frame, frame + length), *info, reserved });
    if (host->clearFromCallback != nullptr) {
        host->clearFromCallback->Clear();
    }
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Reports frames as the player library would and keeps lastDemuxTime as the
// port does: set after every frame, queued or not.
class Reporter {
public:
    bool Report(uint32_t timeStamp, bool keyFrame = false, uint32_t length = 16)
    {
        m_payload.assign(length, static_cast<uint8_t>(timeStamp));
        DemuxedFrame frame;
        frame.data = m_payload.data();
        frame.length = length;
        frame.keyFrame = keyFrame;
        frame.codec = 2;
        frame.width = 704;
        frame.height = 576;
        frame.timeStamp = timeStamp;
        const bool queued = queue.Push(packetizer, frame, m_lastDemuxTime, 0x1234);
        m_lastDemuxTime = timeStamp;
        return queued;
    }

    CKZAVPacket packetizer;
    CDemuxQueue queue;

private:
    std::vector<uint8_t> m_payload;
    uint32_t m_lastDemuxTime = kNoDemuxTime;
};

TEST(DemuxQueue, FrameRateFromTheTimeStampsOfTwoFrames)
{
    struct Case {
        uint32_t last;
        uint32_t now;
        int32_t rate;
    };
    const Case cases[] = {
        { kNoDemuxTime, 5000, 25 }, // the first frame
        { 1000, 1040, 25 }, { 1000, 1000, 25 }, // the same time stamp counts as 40 ms
        { 1000, 1033, 30 }, { 1000, 1001, 1000 }, { 1000, 2000, 1 }, { 1000, 2001, 0 }, // more than a second apart
        { 1040, 1000, 0 }, // out of order: a huge unsigned difference
        { 0xFFFFFFF0u, 0x18, 25 }, // across the wrap of the millisecond clock
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DemuxFrameRate(c.now, c.last), c.rate) << c.last << " then " << c.now;
    }
}

TEST(DemuxQueue, AnEntryHoldsThePackedFrameAndItsInfo)
{
    Reporter reporter;
    ASSERT_TRUE(reporter.Report(1000, true, 1000));
    ASSERT_TRUE(reporter.Report(1040, false, 500));
    ASSERT_TRUE(reporter.Report(1040, false, 500));
    ASSERT_TRUE(reporter.Report(1060, true, 20));
    ASSERT_EQ(reporter.queue.Size(), 4u);

    Host host;
    reporter.queue.DeliverShown(1060, 7, &Collect, &host);
    ASSERT_EQ(host.delivered.size(), 1u);
    const Delivered& key = host.delivered[0];
    EXPECT_EQ(key.port, 7);
    EXPECT_EQ(key.reserved, 0);
    ASSERT_EQ(key.frame.size(), 24u + 8 + 20 + 8);
    EXPECT_EQ(key.frame[4], 0xFD);
    EXPECT_EQ(Le32(key.frame, 8), 3u) << "the fourth frame written";
    EXPECT_EQ(Le32(key.frame, 16), 0x1234u) << "the packed time given";
    // 20 ms after the frame before: 50 frames a second, in the extension too.
    EXPECT_EQ(std::vector<uint8_t>(key.frame.begin() + 24, key.frame.begin() + 32),
        (std::vector<uint8_t> { 0x80, 0, 704 / 8, 576 / 8, 0x81, 0, 2, 50 }));

    DemuxFrameInfo expected {};
    expected.codec = 2;
    expected.width = 704;
    expected.height = 576;
    expected.frameRate = 50;
    expected.timeStamp = 1060;
    EXPECT_EQ(std::memcmp(&key.info, &expected, sizeof expected), 0) << "all other words 0";
    EXPECT_EQ(reporter.packetizer.frameRate, 50);
    EXPECT_EQ(reporter.packetizer.width, 704);
    EXPECT_EQ(reporter.packetizer.height, 576);
    EXPECT_EQ(reporter.packetizer.codec, 2);
    EXPECT_TRUE(reporter.queue.Empty());
}

// Entries with the shown time stamp are delivered in order, older ones are
// dropped unseen, and the first newer one stops the walk.
TEST(DemuxQueue, DeliversOnEqualTimeStampsAndDropsOlderOnes)
{
    Reporter reporter;
    for (const uint32_t t : { 0u, 40u, 40u, 80u, 120u, 160u }) {
        ASSERT_TRUE(reporter.Report(t, t == 0, 8 + t / 40));
    }
    Host host;
    CDemuxQueue& queue = reporter.queue;

    queue.DeliverShown(20, 1, &Collect, &host); // a picture between frames: the frame at 0 is dropped
    EXPECT_TRUE(host.delivered.empty());
    ASSERT_EQ(queue.Size(), 5u);
    EXPECT_EQ(queue.Front().timeStamp, 40u);

    queue.DeliverShown(40, 1, &Collect, &host);
    ASSERT_EQ(host.delivered.size(), 2u);
    EXPECT_EQ(Le32(host.delivered[0].frame, 8), 1u);
    EXPECT_EQ(Le32(host.delivered[1].frame, 8), 2u);
    EXPECT_EQ(host.delivered[0].info.timeStamp, 40u);
    EXPECT_EQ(host.delivered[1].info.frameRate, 25) << "the same time stamp as the frame before";
    ASSERT_EQ(queue.Size(), 3u);

    queue.DeliverShown(30, 1, &Collect, &host); // older than everything left
    EXPECT_EQ(queue.Size(), 3u);

    queue.DeliverShown(120, 1, &Collect, &host); // 80 was never shown
    ASSERT_EQ(host.delivered.size(), 3u);
    EXPECT_EQ(host.delivered[2].info.timeStamp, 120u);
    ASSERT_EQ(queue.Size(), 1u);
    EXPECT_EQ(queue.Front().timeStamp, 160u);

    queue.DeliverShown(160, 1, nullptr, &host); // no callback: removed unseen
    EXPECT_EQ(host.delivered.size(), 3u);
    EXPECT_TRUE(queue.Empty());
}

TEST(DemuxQueue, ClearingFreesEveryFrame)
{
    Reporter reporter;
    for (uint32_t t = 0; t < 100; ++t) {
        ASSERT_TRUE(reporter.Report(t * 40, t % 25 == 0, 4096));
    }
    EXPECT_EQ(reporter.queue.Size(), 100u);
    reporter.queue.Clear();
    EXPECT_TRUE(reporter.queue.Empty());
    Host host;
    reporter.queue.DeliverShown(0, 1, &Collect, &host);
    EXPECT_TRUE(host.delivered.empty());

    // A host that removes its callback from within it empties the queue
    // under the walk; the frame it is looking at stays valid for the call.
    ASSERT_TRUE(reporter.Report(5000));
    ASSERT_TRUE(reporter.Report(5000));
    host.clearFromCallback = &reporter.queue;
    reporter.queue.DeliverShown(5000, 1, &Collect, &host);
    EXPECT_EQ(host.delivered.size(), 1u);
    EXPECT_TRUE(reporter.queue.Empty());
}

TEST(DemuxQueue, AFrameThatCannotBePackedIsNotQueued)
{
    CKZAVPacket packetizer;
    CDemuxQueue queue;
    DemuxedFrame frame;
    frame.data = nullptr;
    frame.length = 100;
    frame.timeStamp = 40;
    EXPECT_FALSE(queue.Push(packetizer, frame, kNoDemuxTime, 0));
    frame.length = 0xFFFFFFF0u; // longer than a KZAV frame can say
    frame.data = reinterpret_cast<const uint8_t*>("x");
    EXPECT_FALSE(queue.Push(packetizer, frame, kNoDemuxTime, 0));
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(packetizer.sequence, 0u);
    // The packer has taken the frame's values all the same.
    EXPECT_EQ(packetizer.frameRate, 25);
}

} // namespace
