// The picture and demux paths of the adaptor against the scripted fake:
// KZAV re-packing delivered when the picture is shown, the decode callback,
// the display-buffer codes, the drawing callback, and snapshots.
#include "adaptor/PlayPort.h"
#include "adaptor/PortTable.h"
#include "fake/AdaptorTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

using namespace Korzan::Testing;
using Korzan::Adaptor::CPlayPort;
using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::DemuxFrameDesc;
using Korzan::Adaptor::Ports;

namespace {

// The fake logs player calls by ordinal and lets a test script their results; 16 is the one
// PA_SetDisplayBuf is expected to reach.
constexpr int32_t kOrdinalDisplayBufferMode = 16;

// Owns copies of the bytes and the info, so a test can compare them after the callback has
// returned.
struct Packed {
    std::vector<uint8_t> frame;
    DemuxFrameInfo info;
};

// Collects what the callbacks were given; its address is the user pointer. OnPacked and OnPicture
// append under the lock, while the tests read right after a Fire call whose last argument is 1.
struct Seen {
    std::mutex lock;
    std::vector<Packed> packed;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<DecodedFrameInfo> infos;
    // Addresses exactly as they were passed in. They are only compared, so they may outlive the
    // block they point to.
    std::vector<const uint8_t*> pointers;
    int draws = 0;
};

void PA_CALL OnPacked(int32_t, const uint8_t* frame, uint32_t length, const DemuxFrameInfo* info, int32_t, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->packed.push_back({ std::vector<uint8_t>(frame, frame + length), *info });
}

void PA_CALL OnPicture(
    int32_t, const uint8_t* picture, int32_t length, const DecodedFrameInfo* info, void* user, uint32_t)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->pictures.emplace_back(picture, picture + length);
    seen->infos.push_back(*info);
    // The copy above cannot tell a passed-through block from a gathered one, since both hold the
    // same bytes; the address can.
    seen->pointers.push_back(picture);
}

void PA_CALL OnDraw(int32_t, int32_t, void* user)
{
    ++static_cast<Seen*>(user)->draws;
}

// Opens one stream port and plays it before each test, then fires frames and pictures as the
// player would. A fatal failure in SetUp makes googletest skip the test body, but TearDown still
// runs.
class PlayAdaptorCallbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallFakePlayer(); }
    void SetUp() override
    {
        // Clears the call log and scripted results before the port opens, so nothing set by an
        // earlier test affects this one.
        FakePlayer_Reset();
        ASSERT_EQ(PA_OpenStream(kPort, 0, 0, 0), 1);
        ASSERT_EQ(PA_Play(kPort, nullptr), 1);
    }
    void TearDown() override
    {
        PA_CloseStream(kPort);
        FakePlayer_WaitIdle(30000);
    }

    void Demux(const std::vector<uint8_t>& data, bool key, uint32_t time)
    {
        // Type 0 marks a key frame and 1 another frame. The height, 288, stands before the width,
        // 352, which the test reads back as info.width.
        DemuxFrameDesc frame { data.data(), static_cast<uint32_t>(data.size()), key ? 0 : 1, 2, 288, 352, time };
        // ASSERT macros return only from the function they stand in, so a failure here ends the
        // helper and not the calling test.
        ASSERT_EQ(FakePlayer_FireDemux(kPort, &frame, 1), 1);
    }
    void Show(uint32_t time, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height)
    {
        // Value initialisation zeroes the fields that are not set below.
        DecodedFrameDesc picture {};
        picture.y = y;
        picture.u = u;
        picture.v = v;
        picture.width = width;
        picture.height = height;
        picture.timeStamp = time;
        ASSERT_EQ(FakePlayer_FireDecoded(kPort, &picture, 1), 1);
    }
    // An 8 x 8 picture in 4:2:0 takes 64 bytes of luma and 16 for each chroma plane: U starts at
    // 64, V at 80, and the end is 96, the size of m_planes.
    void ShowBlank(uint32_t time) { Show(time, m_planes.data(), m_planes.data() + 64, m_planes.data() + 80, 8, 8); }

    static constexpr int32_t kPort = 41;
    std::vector<uint8_t> m_planes = std::vector<uint8_t>(96, 0x80);
};

} // namespace

TEST_F(PlayAdaptorCallbackTest, PackedFramesWaitForTheirPictureAndOlderOnesAreDropped)
{
    Seen seen;
    ASSERT_EQ(PA_SetDemuxCallBack(kPort, &OnPacked, &seen), 1);
    Demux(std::vector<uint8_t>(1000, 0x11), true, 1000);
    Demux(std::vector<uint8_t>(500, 0x22), false, 1040);
    EXPECT_TRUE(seen.packed.empty()) << "nothing is delivered before its picture is shown";

    // The time stamp picks the frame: the one stamped 1000 is released, and the one stamped 1040
    // goes on waiting.
    ShowBlank(1000);
    ASSERT_EQ(seen.packed.size(), 1u);
    // This reference points into seen.packed, so it must not be used after the next delivery,
    // which may move the vector's elements.
    const std::vector<uint8_t>& key = seen.packed[0].frame;
    // The key frame grows by 40 bytes and the other one, 500 to 532, by 32. The 8 extra bytes
    // match the value at offset 22, which is 0 for the other frame.
    ASSERT_EQ(key.size(), 1040u);
    EXPECT_EQ(std::memcmp(key.data(), "KZAV", 4), 0);
    EXPECT_EQ(key[4], 0xFD);
    EXPECT_EQ(key[22], 8);
    // No earlier frame exists to measure a distance from, yet a rate of 25 is expected.
    EXPECT_EQ(seen.packed[0].info.frameRate, 25);
    EXPECT_EQ(seen.packed[0].info.width, 352);
    EXPECT_EQ(seen.packed[0].info.timeStamp, 1000u);

    ShowBlank(1040);
    ASSERT_EQ(seen.packed.size(), 2u);
    EXPECT_EQ(seen.packed[1].frame.size(), 532u);
    EXPECT_EQ(seen.packed[1].frame[4], 0xFC);
    EXPECT_EQ(seen.packed[1].frame[22], 0);
    EXPECT_EQ(seen.packed[1].info.frameRate, 25); // 40 ms after the one before

    // A frame whose picture never comes is dropped once a later one shows.
    Demux(std::vector<uint8_t>(300, 0x33), false, 2000);
    Demux(std::vector<uint8_t>(300, 0x44), false, 2040);
    ShowBlank(2040);
    ASSERT_EQ(seen.packed.size(), 3u);
    // Three deliveries and not four: the frame stamped 2000 was passed over when 2040 was shown.
    EXPECT_EQ(seen.packed[2].info.timeStamp, 2040u);

    // Removing the callback frees what waits.
    Demux(std::vector<uint8_t>(300, 0x55), false, 3000);
    EXPECT_EQ(Ports().PortObjectTable[kPort]->demuxQueue.Size(), 1u);
    EXPECT_EQ(PA_SetDemuxCallBack(kPort, nullptr, nullptr), 1);
    EXPECT_EQ(Ports().PortObjectTable[kPort]->demuxQueue.Size(), 0u);
    ShowBlank(3000);
    EXPECT_EQ(seen.packed.size(), 3u);
}

TEST_F(PlayAdaptorCallbackTest, DecodeCallbackGetsOneBlockWhetherOrNotThePlanesLieTogether)
{
    Seen seen;
    ASSERT_EQ(PA_SetDecCallBackEx(kPort, &OnPicture, &seen), 1);
    // An 8 x 4 picture in 4:2:0: 32 bytes of luma, then 8 and 8 of chroma, 48 together.
    std::vector<uint8_t> block(8 * 4 * 3 / 2);
    for (size_t i = 0; i < block.size(); ++i) {
        // Each byte holds its own index, so a plane copied to the wrong place or in the wrong
        // order changes the comparison.
        block[i] = static_cast<uint8_t>(i);
    }
    Show(500, block.data(), block.data() + 32, block.data() + 40, 8, 4); // one block: passed as it is
    std::vector<uint8_t> y(block.begin(), block.begin() + 32);
    std::vector<uint8_t> u(block.begin() + 32, block.begin() + 40);
    std::vector<uint8_t> v(block.begin() + 40, block.end());
    Show(540, y.data(), u.data(), v.data(), 8, 4); // apart: gathered
    ASSERT_EQ(seen.pictures.size(), 2u);
    EXPECT_EQ(seen.pointers[0], block.data());
    EXPECT_EQ(seen.pictures[0], block);
    EXPECT_EQ(seen.pictures[1], block);
    EXPECT_EQ(seen.infos[1].width, 8);
    EXPECT_EQ(seen.infos[1].height, 4);
    EXPECT_EQ(seen.infos[1].timeStamp, 540u);
    EXPECT_EQ(seen.infos[1].pictureType, 3);
    // Stays 0 although the pictures are 40 ms apart; on this path no rate is worked out from the
    // time stamps.
    EXPECT_EQ(seen.infos[1].frameRate, 0);

    EXPECT_EQ(PA_SetDecCallBackEx(kPort, nullptr, nullptr), 1);
    Show(580, block.data(), block.data() + 32, block.data() + 40, 8, 4);
    EXPECT_EQ(seen.pictures.size(), 2u);
}

TEST_F(PlayAdaptorCallbackTest, DisplayBufferCodesAndTheDrawingCallback)
{
    // Pairs of the code given by the host and the mode the player must receive. Codes 7 and 0 both
    // end in mode 0.
    const std::pair<uint32_t, int64_t> codes[] = { { 15, 1 }, { 6, 2 }, { 7, 0 }, { 0, 0 } };
    for (const auto& [code, mode] : codes) {
        // Empties the log on each round, so that exactly one call is left to check; the adaptor's
        // port stays open.
        FakePlayer_Reset();
        EXPECT_EQ(PA_SetDisplayBuf(kPort, code), 1) << code;
        std::vector<FakeCall> calls = CallsOf(kPort);
        ASSERT_EQ(calls.size(), 1u) << code;
        EXPECT_EQ(calls[0].ordinal, kOrdinalDisplayBufferMode);
        EXPECT_EQ(calls[0].args[0], mode) << code;
    }
    // A non-zero player result must come back to the host as 0.
    FakePlayer_SetResult(kOrdinalDisplayBufferMode, kPort, 5);
    EXPECT_EQ(PA_SetDisplayBuf(kPort, 6), 0);

    Seen seen;
    EXPECT_EQ(PA_RegisterDrawFun(kPort, &OnDraw, &seen), 1);
    ShowBlank(100);
    // The registration succeeds, but showing a picture does not run the drawing callback.
    EXPECT_EQ(seen.draws, 0);
}

TEST_F(PlayAdaptorCallbackTest, SnapshotOfTheLastPicture)
{
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(PA_GetPictureSize(kPort, &width, &height), 0) << "no picture yet";
    std::vector<uint8_t> planes(352 * 288 * 3 / 2, 0x70);
    // Luma takes 352 * 288 = 101376 bytes and each chroma plane a quarter of that, so V starts at
    // five quarters, 126720.
    Show(100, planes.data(), planes.data() + 352 * 288, planes.data() + 352 * 288 * 5 / 4, 352, 288);
    ASSERT_EQ(PA_GetPictureSize(kPort, &width, &height), 1);
    EXPECT_EQ(width, 352);
    EXPECT_EQ(height, 288);
    // The exact size of a 32-bit BMP: 352 * 288 * 4 = 405504 bytes of pixels and 54 of headers.
    std::vector<uint8_t> image(405558);
    uint32_t length = 0;
    // One byte too few must be refused, and the exact size accepted.
    EXPECT_EQ(PA_GetPic(kPort, image.data(), 405557, &length, PA_PICTURE_BMP), 0);
    ASSERT_EQ(PA_GetPic(kPort, image.data(), static_cast<uint32_t>(image.size()), &length, PA_PICTURE_BMP), 1);
    EXPECT_EQ(length, 405558u);
    EXPECT_EQ(image[0], 'B');
    ASSERT_EQ(PA_GetPic(kPort, image.data(), static_cast<uint32_t>(image.size()), &length, PA_PICTURE_JPEG), 1);
    // FF D8 is the marker that starts every JPEG file.
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1], 0xD8);
    // A format value of 2 is refused, although the buffer and the picture are those that just
    // worked.
    EXPECT_EQ(PA_GetPic(kPort, image.data(), static_cast<uint32_t>(image.size()), &length, 2), 0);
}
