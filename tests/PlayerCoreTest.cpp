// The player core through its operation table, with real recordings: the
// KZAV sample pushed as a host pushes it, its bare payloads as the adaptor's
// file mode pushes them, and bare streams of every decoded codec.  Pictures
// are compared with what ffmpeg decodes from the same data, when ffmpeg is on
// the PATH.
#include "support/TestData.h"

#include "player/InputLedger.h"
#include "player/InputQueue.h"
#include "player/PlayerCore.h"
#include "player/TimeStampClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Korzan::Player {
namespace {

using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::DemuxFrameDesc;
using Korzan::Adaptor::PlayerLibraryOps;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;
using Korzan::Testing::TestDataPath;
using namespace std::chrono_literals;

// The tests reach the player core through this one table, so they use the entry points a host uses
// and nothing behind them. The clock, queue and ledger tests at the end build their objects
// directly instead.
const PlayerLibraryOps& Ops()
{
    return PlayerCoreOps();
}

// ---- What the callbacks saw ----

struct DemuxEvent {
    uint32_t timeStamp = 0;
    int32_t frameType = 0;
    int32_t codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Copied inside the callback, so a test can compare the bytes long after the callback has
    // returned.
    std::vector<uint8_t> data;
    uint64_t consumedBefore = 0; // the consumed total when the frame was reported
};

// One decoded picture as OnDecoded saw it. The planes stay empty when the recorder was told not to
// keep them; the other fields are filled either way.
struct PictureEvent {
    uint32_t timeStamp = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> planes; // Y, U, V without padding
    // Steady clock, so the difference between two pictures is real elapsed time even if the system
    // time is changed during the test.
    std::chrono::steady_clock::time_point when;
};

// Records what the three callbacks of one port report. The callbacks write while the test thread
// reads, so the counters and lists are guarded by m_lock, and each callback signals m_changed
// after adding to them so that the waits wake up. The object must outlive the open port, because
// the port holds its address as the user pointer.
class CRecorder {
public:
    // Pass false for keepPlanes when a test only counts pictures. A 352x288 picture takes 152064
    // bytes, so 200 of them would keep about 30 MB for nothing.
    explicit CRecorder(int32_t port, bool keepPlanes = true)
        : m_port(port)
        , m_keepPlanes(keepPlanes)
    {
    }

    // Static, because the table takes plain function pointers; the user pointer given at
    // registration leads back to the recorder. The other two callbacks work the same way.
    static void PA_CALL OnConsumed(int32_t port, int32_t, int32_t bytes, int32_t, void* user, int32_t)
    {
        auto* self = static_cast<CRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_lock);
        // The flags are only ever set, not cleared, so one wrong report anywhere in a run is still
        // visible when the test asks Sound() at its end.
        self->m_wrongPort |= port != self->m_port;
        // Checked before the sum: a negative count cast to uint64_t would wrap the total, and a
        // zero count would pass unnoticed.
        self->m_badCount |= bytes <= 0;
        self->m_consumed += static_cast<uint64_t>(bytes);
        self->m_changed.notify_all();
    }

    static void PA_CALL OnDemux(int32_t port, const DemuxFrameDesc* frame, void* user, int32_t)
    {
        auto* self = static_cast<CRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_wrongPort |= port != self->m_port;
        DemuxEvent event;
        event.timeStamp = frame->timeStamp;
        event.frameType = frame->frameType;
        event.codec = frame->codec;
        event.width = frame->width;
        event.height = frame->height;
        event.data.assign(frame->data, frame->data + frame->length);
        // Taken under the lock that OnConsumed also takes, so this is the sum of the consumed
        // reports made before this frame. Tests compare it with the frame's end position in the
        // pushed bytes to see that a frame is not reported before its input is.
        event.consumedBefore = self->m_consumed;
        self->m_demux.push_back(std::move(event));
        self->m_changed.notify_all();
    }

    static void PA_CALL OnDecoded(int32_t port, const DecodedFrameDesc* frame, void* user, int32_t)
    {
        auto* self = static_cast<CRecorder*>(user);
        // Called before the lock is taken. A hook may therefore block or close the port while the
        // test thread still reads the recorder; under the lock, PictureCount() and the waits would
        // hang with it.
        if (self->m_onPicture) {
            self->m_onPicture(*frame);
        }
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_wrongPort |= port != self->m_port;
        PictureEvent event;
        event.timeStamp = frame->timeStamp;
        event.width = frame->width;
        event.height = frame->height;
        // Read after the hook has returned, so time spent in a hook counts towards this moment.
        event.when = std::chrono::steady_clock::now();
        if (self->m_keepPlanes) {
            // The planes are read as packed rows, without a stride. For 352x288 that is 101376
            // bytes of Y and 176 * 144 = 25344 bytes each of U and V, together 152064, the same
            // layout and size as a yuv420p frame from ffmpeg, so the two can be compared byte by
            // byte.
            const size_t luma = static_cast<size_t>(frame->width) * frame->height;
            const size_t chroma = static_cast<size_t>(frame->width / 2) * (frame->height / 2);
            event.planes.assign(frame->y, frame->y + luma);
            event.planes.insert(event.planes.end(), frame->u, frame->u + chroma);
            event.planes.insert(event.planes.end(), frame->v, frame->v + chroma);
        }
        self->m_pictures.push_back(std::move(event));
        self->m_changed.notify_all();
    }

    // Registers all three callbacks on the port.
    void Register() const
    {
        // The method is const but the callbacks write through this pointer. That is allowed
        // because the recorders themselves are not created const.
        void* user = const_cast<CRecorder*>(this);
        // A failing ASSERT returns from Register only. The calling test goes on, with the
        // callbacks after the failed one not registered.
        ASSERT_EQ(Ops().setConsumedCallback(m_port, &OnConsumed, 1, user), kPlayerOk);
        ASSERT_EQ(Ops().setDemuxCallback(m_port, &OnDemux, 1, user), kPlayerOk);
        ASSERT_EQ(Ops().setDecodedCallback(m_port, &OnDecoded, 1, user), kPlayerOk);
    }

    // The predicate runs with m_lock held, so it must read m_consumed, m_demux and m_pictures
    // directly. Calling PictureCount() or another accessor from it would lock the same
    // non-recursive mutex twice. The timeout is a limit, not a delay: the wait ends as soon as the
    // predicate holds, and the result is the predicate's last value.
    template <class Predicate> bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = 60000ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return predicate(*this); });
    }

    // Waits until nothing has changed for the given time.
    void WaitQuiet(std::chrono::milliseconds quiet)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // The totals from before and after the wait are compared, and a difference starts a
            // new spell of full length. With a picture every 40 ms and a quiet time of 300 ms, the
            // loop goes on until the pictures have stopped. There is no upper limit on the whole
            // wait.
            const size_t before = m_demux.size() + m_pictures.size();
            const uint64_t consumed = m_consumed;
            m_changed.wait_for(lock, quiet);
            if (before == m_demux.size() + m_pictures.size() && consumed == m_consumed) {
                return;
            }
        }
    }

    uint64_t Consumed()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_consumed;
    }
    size_t PictureCount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pictures.size();
    }
    size_t DemuxCount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_demux.size();
    }
    // Returns a copy, so the test can walk the list without the lock while callbacks may still add
    // to the original.
    std::vector<DemuxEvent> Demux()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_demux;
    }
    // Also a copy, planes included when they are kept, so tests fetch it once after waiting and do
    // not call it in a loop.
    std::vector<PictureEvent> Pictures()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pictures;
    }
    // True while each callback so far carried the recorder's own port number and each consumed
    // count was above zero.
    bool Sound()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return !m_wrongPort && !m_badCount;
    }
    // Runs on the worker before a picture is recorded.
    void SetOnPicture(std::function<void(const DecodedFrameDesc&)> onPicture) { m_onPicture = std::move(onPicture); }

    // Public for the waits' predicates.
    uint64_t m_consumed = 0;
    // In the order the frames were reported, which is the order of the input, not the display
    // order.
    std::vector<DemuxEvent> m_demux;
    std::vector<PictureEvent> m_pictures;

private:
    const int32_t m_port;
    const bool m_keepPlanes;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_wrongPort = false;
    bool m_badCount = false;
    // Read by OnDecoded without the lock, so it has to be set before the port is opened. Both
    // tests that use a hook call SetOnPicture ahead of OpenPort.
    std::function<void(const DecodedFrameDesc&)> m_onPicture;
};

// Pushes the bytes in pieces, offering a refused piece again until it is
// taken.  False when a piece was refused for longer than the timeout.
bool Push(int32_t port, const uint8_t* data, size_t size, size_t piece, std::chrono::milliseconds timeout = 60000ms)
{
    // The piece size must not be zero, or the position would never move. The last piece is
    // whatever remains: 1000 bytes in pieces of 188 make five full pieces and one of 60. Empty
    // data makes no call at all and counts as success.
    for (size_t at = 0; at < size; at += piece) {
        const uint32_t length = static_cast<uint32_t>(std::min(piece, size - at));
        // The time limit starts anew for each piece, so a long recording pushed to a slow, paced
        // port may take far longer than the timeout as a whole.
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        int32_t result;
        // Only "full" is worth another try. The refused piece is offered again unchanged, so no
        // byte is lost or sent twice.
        while ((result = Ops().inputData(port, data + at, length)) == kPlayerErrFull) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        // Any other refusal ends the push at once. Tests that close a port while a feeder thread
        // is pushing rely on this: the feeder gets an error for the missing port and returns
        // instead of waiting out its timeout.
        if (result != kPlayerOk) {
            return false;
        }
    }
    return true;
}

bool Push(int32_t port, const std::vector<uint8_t>& data, size_t piece, std::chrono::milliseconds timeout = 60000ms)
{
    return Push(port, data.data(), data.size(), piece, timeout);
}

// ---- The sample and its payloads ----

struct SampleFrame {
    // Set from the record's frame kind. False covers both audio and data records, among them the
    // still picture that the Motion JPEG test looks for.
    bool video = false;
    // Exclusive: the offset of the first byte after the frame, container header and trailer
    // included, so it can be compared directly with a consumed total.
    uint64_t end = 0; // end of the frame in the KZAV stream
    uint32_t timeStamp = 0;
    bool key = false;
    std::vector<uint8_t> payload;
};

// The recording in the three forms the tests push, with the end positions needed to check consumed
// counts. The vectors of ends run in parallel: entry i of each belongs to the i-th good video
// frame.
struct Sample {
    std::vector<uint8_t> kzav;
    std::vector<SampleFrame> frames; // every record, in order
    std::vector<uint8_t> videoPayloads;
    std::vector<uint64_t> videoPayloadEnds; // in videoPayloads
    std::vector<uint8_t> allPayloads; // every good record's payload, as the adaptor's file mode pushes
    std::vector<uint64_t> videoEndsInAll; // end of each video payload in allPayloads
    std::vector<uint64_t> recordEndsInAll; // end of the payloads up to the next video payload
};

// Built on first use and kept for the whole run, as the recording is parsed only once.
// Initialisation of a function-local static is thread-safe, and the object is const afterwards, so
// feeder threads may share it freely.
const Sample& TheSample()
{
    static const Sample sample = [] {
        Sample s;
        s.kzav = ReadTestFile("sample.kzav");
        FeedOptions options;
        // The frame borders, kinds and time stamps come from the stream parser's own interface, so
        // the player is checked against the records that parser gives for the same bytes.
        for (const CapturedFrame& frame : FeedThroughApi(s.kzav, options)) {
            SampleFrame f;
            f.video = frame.record.frameKind == SP_FRAME_VIDEO;
            f.end = frame.offset + frame.record.frameLength;
            f.timeStamp = frame.record.timeStamp;
            f.key = frame.record.frameSubType == SP_SUBTYPE_I;
            f.payload = frame.payload;
            if (frame.record.status == SP_STATUS_OK) {
                // A video payload's group ends where the next video payload begins, so the end is
                // noted just before that next payload is appended. With video 100, audio 20 and
                // video 50 bytes, videoEndsInAll becomes 100, 170 and recordEndsInAll 120, 170.
                // The first video payload has no group before it to close.
                if (f.video && !s.videoEndsInAll.empty()) {
                    s.recordEndsInAll.push_back(s.allPayloads.size());
                }
                s.allPayloads.insert(s.allPayloads.end(), f.payload.begin(), f.payload.end());
                if (f.video) {
                    s.videoEndsInAll.push_back(s.allPayloads.size());
                    s.videoPayloads.insert(s.videoPayloads.end(), f.payload.begin(), f.payload.end());
                    s.videoPayloadEnds.push_back(s.videoPayloads.size());
                }
            }
            // Records with a bad status are listed here too, although their payloads are left out
            // of the joined streams. The move comes last because f.payload is read above.
            s.frames.push_back(std::move(f));
        }
        // Closes the group of the last video frame, which no later video payload ends. Without it
        // recordEndsInAll would be one entry shorter than videoEndsInAll.
        s.recordEndsInAll.push_back(s.allPayloads.size());
        return s;
    }();
    return sample;
}

// ---- ffmpeg as the reference decoder ----

bool HaveFfmpeg()
{
    // The shell is started once per run and the answer kept. Tests ask only after their own
    // checks, so without ffmpeg they lose just the comparison of the picture contents.
    static const bool have = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
    return have;
}

std::filesystem::path TempPath(const std::string& name)
{
    // The random number keeps two test processes running at once from writing over each other's
    // files. The given name stays at the end, so its extension survives, which ffmpeg can use when
    // no format option is given.
    static std::mt19937 random { std::random_device {}() };
    return std::filesystem::temp_directory_path() / ("player_core_" + std::to_string(random()) + "_" + name);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The pictures ffmpeg decodes from a file, as planar 4:2:0 of the given
// frame size (the pixel format named, yuv420p unless said).
std::vector<std::vector<uint8_t>> DecodeWithFfmpeg(const std::filesystem::path& input, size_t frameBytes,
    const std::string& options = "", const std::string& pixelFormat = "yuv420p")
{
    const std::filesystem::path output = TempPath("out.yuv");
    // The options stand before -i and so apply to the input: "-f h264" there tells ffmpeg how to
    // read the file. The format after the input describes the output, bare frames with no header
    // between them.
    const std::string command = "ffmpeg -hide_banner -loglevel error -threads 1 " + options + " -i '" + input.string() +
        "' -f rawvideo -pix_fmt " + pixelFormat + " -y '" + output.string() + "'";
    std::vector<std::vector<uint8_t>> frames;
    // A failed run is reported here and gives an empty list, so the callers' checks on the number
    // of frames fail as well instead of comparing nothing.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << command;
        return frames;
    }
    std::ifstream in(output, std::ios::binary);
    std::vector<uint8_t> all { std::istreambuf_iterator<char>(in), {} };
    std::filesystem::remove(output);
    // Raw video carries no frame borders, so the file is cut purely by size; frameBytes must match
    // the real picture size or all planes shift. An incomplete frame at the end is left out.
    for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes) {
        frames.emplace_back(
            all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
    return frames;
}

std::vector<std::vector<uint8_t>> DecodeBytesWithFfmpeg(const std::vector<uint8_t>& bytes, const std::string& name,
    size_t frameBytes, const std::string& options = "", const std::string& pixelFormat = "yuv420p")
{
    const std::filesystem::path input = TempPath(name);
    WriteFile(input, bytes);
    auto frames = DecodeWithFfmpeg(input, frameBytes, options, pixelFormat);
    std::filesystem::remove(input);
    return frames;
}

// Where two pictures first differ, as a text; empty when they are equal.
std::string FirstDifference(
    const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference, int32_t width, int32_t height)
{
    // The sizes are compared first because std::mismatch is given only the start of the second
    // range and would read past its end if that were shorter.
    if (ours.size() != reference.size()) {
        return "size " + std::to_string(ours.size()) + " against " + std::to_string(reference.size());
    }
    const auto mismatch = std::mismatch(ours.begin(), ours.end(), reference.begin());
    if (mismatch.first == ours.end()) {
        return "";
    }
    const size_t at = static_cast<size_t>(mismatch.first - ours.begin());
    const size_t luma = static_cast<size_t>(width) * height;
    // U begins after width * height bytes and V a quarter of that later. For 352x288, bytes 0 to
    // 101375 are Y, 101376 to 126719 are U, and the rest from 126720 on is V.
    const char* plane = at < luma ? "Y" : (at < luma * 5 / 4 ? "U" : "V");
    return std::string("plane ") + plane + " byte " + std::to_string(at) + ": " + std::to_string(*mismatch.first) +
        " against " + std::to_string(*mismatch.second);
}

// Compares two tails: the pictures from firstPicture on with the reference frames from
// firstReference on. Both tails must have the same length, so a picture missing in the middle is
// caught as well as a wrong one.
void ExpectPicturesEqual(const std::vector<PictureEvent>& pictures, const std::vector<std::vector<uint8_t>>& reference,
    size_t firstPicture = 0, size_t firstReference = 0)
{
    // Keeps the unsigned subtraction in the next line from wrapping to a huge number.
    ASSERT_GE(pictures.size(), firstPicture);
    ASSERT_EQ(pictures.size() - firstPicture, reference.size() - firstReference);
    for (size_t i = firstPicture; i < pictures.size(); ++i) {
        const std::string difference = FirstDifference(
            pictures[i].planes, reference[firstReference + i - firstPicture], pictures[i].width, pictures[i].height);
        EXPECT_EQ(difference, "") << "picture " << i;
        // Stops at the first differing picture. Later ones are usually predicted from it, so they
        // would only repeat the same failure.
        if (!difference.empty()) {
            return;
        }
    }
}

// ---- The fixture: ports opened by a test are closed at its end ----

class PlayerCoreTest : public ::testing::Test {
protected:
    // Runs once before the first test of each suite that uses this fixture, the codec suite
    // included, so the core is started ahead of the first openStream.
    static void SetUpTestSuite() { Ops().start(); }

    // Ports are closed before the recorders go: a worker may report to its
    // recorder until its port is closed.
    void TearDown() override
    {
        // The result is not checked, because a test that failed halfway may have left its port in
        // any state. Closing here also frees the number, which lets tests reuse port numbers.
        for (int32_t port : m_opened) {
            Ops().closeStream(port);
        }
        m_recorders.clear();
    }

    CRecorder& NewRecorder(int32_t port, bool keepPlanes = true)
    {
        // Held by pointer so that the recorder's address stays the same when the vector grows;
        // that address is what Register hands to the port.
        m_recorders.push_back(std::make_unique<CRecorder>(port, keepPlanes));
        return *m_recorders.back();
    }

    // Opens a port with all three callbacks of the recorder, in the given
    // display mode, playing unless said otherwise.
    void OpenPort(CRecorder& recorder, int32_t port, int32_t mode = kDisplayFreeRunning, bool play = true,
        int32_t bufferBytes = 0)
    {
        // A failure here or below returns from OpenPort only, so the test goes on with a port that
        // is not fully set up, and its own waits then fail.
        ASSERT_EQ(Ops().openStream(port, bufferBytes, 0, 188), kPlayerOk);
        // Noted right after the open succeeds, so that the port is closed at the end even if one
        // of the following steps fails.
        m_opened.push_back(port);
        // The callbacks and the display mode are set before play, so the first frame and the first
        // picture are already recorded, in the wanted mode.
        recorder.Register();
        ASSERT_EQ(Ops().setDisplayBufferMode(port, mode), kPlayerOk);
        ASSERT_EQ(Ops().setWindow(port, nullptr), kPlayerOk);
        if (play) {
            ASSERT_EQ(Ops().play(port), kPlayerOk);
        }
    }

    void Close(int32_t port)
    {
        // For tests that close a port themselves. Taking it off the list keeps TearDown from
        // closing the number a second time; one test calls this from another thread and joins that
        // thread before it ends.
        EXPECT_EQ(Ops().closeStream(port), kPlayerOk);
        m_opened.erase(std::remove(m_opened.begin(), m_opened.end(), port), m_opened.end());
    }

    std::vector<int32_t> m_opened;
    std::vector<std::unique_ptr<CRecorder>> m_recorders;
};

// The number of video frames in the recording. The tests also rely on a key frame every 25 frames
// and on time stamps 40 ms apart starting at 0.
constexpr size_t kSampleFrames = 200;
constexpr int32_t kSampleWidth = 352;
constexpr int32_t kSampleHeight = 288;
// 352 * 288 * 3 / 2 = 152064 bytes: one byte per pixel for Y and a quarter of that for each of U
// and V.
constexpr size_t kSamplePictureBytes = kSampleWidth * kSampleHeight * 3 / 2;

// ---- The operation table ----

TEST_F(PlayerCoreTest, OperationsOnPortsThatAreNotOpenFail)
{
    const PlayerLibraryOps& ops = Ops();
    // 0 and 159 lie just inside the numbers -1 and 160 that openStream itself refuses at the end
    // of this test. They fail here only because nobody has opened them, so a port left open by an
    // earlier test would break this one.
    for (int32_t port : { -1, 0, 159, 160, 100000 }) {
        SCOPED_TRACE(port);
        uint8_t byte = 0;
        EXPECT_EQ(ops.inputData(port, &byte, 1), kPlayerErrPort);
        EXPECT_EQ(ops.closeStream(port), kPlayerErrPort);
        EXPECT_EQ(ops.setDisplayBufferMode(port, 0), kPlayerErrPort);
        EXPECT_EQ(ops.setConsumedCallback(port, nullptr, 1, nullptr), kPlayerErrPort);
        EXPECT_EQ(ops.setDecodedCallback(port, nullptr, 1, nullptr), kPlayerErrPort);
        EXPECT_EQ(ops.setDemuxCallback(port, nullptr, 1, nullptr), kPlayerErrPort);
        EXPECT_EQ(ops.setWindow(port, nullptr), kPlayerErrPort);
        EXPECT_EQ(ops.play(port), kPlayerErrPort);
        EXPECT_EQ(ops.pause(port), kPlayerErrPort);
        EXPECT_EQ(ops.resume(port), kPlayerErrPort);
        EXPECT_EQ(ops.stop(port), kPlayerErrPort);
        EXPECT_EQ(ops.openSound(port), kPlayerErrPort);
        EXPECT_EQ(ops.closeSound(port), kPlayerErrPort);
    }
    EXPECT_EQ(ops.openStream(-1, 0, 0, 188), kPlayerErrPort);
    EXPECT_EQ(ops.openStream(160, 0, 0, 188), kPlayerErrPort);
}

TEST_F(PlayerCoreTest, OpenTwiceModesSoundAndVolume)
{
    const PlayerLibraryOps& ops = Ops();
    ASSERT_EQ(ops.openStream(7, 0, 0, 188), kPlayerOk);
    m_opened.push_back(7);
    // The second open is a state error, not a port error, and leaves the first one working: the
    // calls that follow still succeed on port 7.
    EXPECT_EQ(ops.openStream(7, 0, 0, 188), kPlayerErrState);
    for (int32_t mode : { kDisplayPaced, kDisplayPacedDeep, kDisplayFreeRunning }) {
        EXPECT_EQ(ops.setDisplayBufferMode(7, mode), kPlayerOk);
    }
    EXPECT_EQ(ops.setDisplayBufferMode(7, 3), kPlayerErrArgument);
    EXPECT_EQ(ops.setDisplayBufferMode(7, -1), kPlayerErrArgument);
    EXPECT_EQ(ops.openSound(7), kPlayerOk);
    EXPECT_EQ(ops.closeSound(7), kPlayerOk);
    // The adaptor closes sound on 0xFFFFFFFF before any open.
    EXPECT_EQ(ops.closeSound(static_cast<int32_t>(0xFFFFFFFFu)), kPlayerErrPort);

    uint32_t volume = 0;
    EXPECT_EQ(ops.setVolume(0x1234), kPlayerOk);
    EXPECT_EQ(ops.getVolume(&volume), kPlayerOk);
    // The volume calls take no port: there is one volume for the whole table, and it is read back
    // exactly as it was set.
    EXPECT_EQ(volume, 0x1234u);
    // One above the largest value. The refused call must not change anything, which is why the old
    // 0x1234 is read again.
    EXPECT_EQ(ops.setVolume(0x10000), kPlayerErrArgument);
    EXPECT_EQ(ops.getVolume(&volume), kPlayerOk);
    EXPECT_EQ(volume, 0x1234u);
    EXPECT_EQ(ops.getVolume(nullptr), kPlayerErrArgument);
    // As the volume belongs to no port, closing port 7 does not reset it; the test leaves it at
    // the top of the range.
    EXPECT_EQ(ops.setVolume(0xFFFF), kPlayerOk);

    uint8_t byte = 0;
    // A null pointer is an error only when bytes are announced. An empty piece is accepted with or
    // without a pointer, and it makes no difference to the port.
    EXPECT_EQ(ops.inputData(7, nullptr, 1), kPlayerErrArgument);
    EXPECT_EQ(ops.inputData(7, nullptr, 0), kPlayerOk);
    EXPECT_EQ(ops.inputData(7, &byte, 0), kPlayerOk);
    Close(7);
    EXPECT_EQ(ops.inputData(7, &byte, 1), kPlayerErrPort);
    // Closed ports open again.
    ASSERT_EQ(ops.openStream(7, 0, 0, 188), kPlayerOk);
    m_opened.push_back(7);
}

TEST_F(PlayerCoreTest, AFullBufferSaysNotNowUntilThePortPlays)
{
    // Not playing: the worker holds the first picture and takes no more
    // input, so a small buffer fills.
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(3, false);
    OpenPort(recorder, 3, kDisplayFreeRunning, false, 64 * 1024);
    size_t at = 0;
    int32_t result = kPlayerOk;
    // Ends the loop if the buffer never fills; the check of the last result then fails instead of
    // the test hanging.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (at < sample.kzav.size() && std::chrono::steady_clock::now() < giveUp) {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(188, sample.kzav.size() - at));
        // Calls the table directly, because Push() would treat "full" as a reason to try again for
        // a minute, and here that answer is the expected one.
        result = Ops().inputData(3, sample.kzav.data() + at, length);
        if (result != kPlayerOk) {
            // Leaves the position at the refused piece, so that the push after play goes on
            // exactly there. The final consumed total equals the file size only if this piece is
            // neither skipped nor sent twice.
            break;
        }
        at += length;
    }
    ASSERT_EQ(result, kPlayerErrFull);
    EXPECT_LT(at, sample.kzav.size());
    // Frames are reported before they are decoded, so the demux callback runs although the port is
    // not playing, while the picture count stays at zero.
    EXPECT_TRUE(recorder.WaitUntil([](CRecorder& r) { return !r.m_demux.empty(); }));
    EXPECT_EQ(recorder.PictureCount(), 0u);
    // A piece that can never fit is told apart from "not now".
    std::vector<uint8_t> huge(64 * 1024, 0);
    // The piece is as large as the whole buffer, and the queue keeps a small header with each
    // piece, so it would not fit even into an empty buffer. Trying again would never help, hence a
    // different result from "full".
    EXPECT_EQ(Ops().inputData(3, huge.data(), static_cast<uint32_t>(huge.size())), kPlayerErrTooLarge);

    ASSERT_EQ(Ops().play(3), kPlayerOk);
    ASSERT_TRUE(Push(3, sample.kzav.data() + at, sample.kzav.size() - at, 188));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() == kSampleFrames; }));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == sample.kzav.size(); }));
}

// ---- Real data ----

// The checks that every way of pushing the sample shares: one demuxed frame
// and one picture per video frame, in order, of the right size, each picture
// with the time stamp of its compressed frame.
void ExpectOneFramePerVideoFrame(CRecorder& recorder, const std::vector<uint32_t>& timeStamps)
{
    // The first wait ends as soon as 200 pictures are there. The quiet spell after it gives any
    // surplus frame or picture time to arrive, and only then are the exact counts checked.
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= kSampleFrames; }))
        << recorder.PictureCount() << " pictures";
    recorder.WaitQuiet(300ms);
    const std::vector<DemuxEvent> demux = recorder.Demux();
    const std::vector<PictureEvent> pictures = recorder.Pictures();
    ASSERT_EQ(demux.size(), kSampleFrames);
    ASSERT_EQ(pictures.size(), kSampleFrames);
    for (size_t i = 0; i < kSampleFrames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(demux[i].codec, kCodecH264);
        EXPECT_EQ(demux[i].width, kSampleWidth);
        EXPECT_EQ(demux[i].height, kSampleHeight);
        EXPECT_EQ(demux[i].timeStamp, timeStamps[i]);
        EXPECT_EQ(pictures[i].timeStamp, demux[i].timeStamp);
        EXPECT_EQ(pictures[i].width, kSampleWidth);
        EXPECT_EQ(pictures[i].height, kSampleHeight);
        // Key frames are numbers 0, 25, 50 and so on up to 175; any other frame must not be marked
        // as one.
        EXPECT_EQ(demux[i].frameType == kFrameTypeKey, i % 25 == 0);
    }
    EXPECT_TRUE(recorder.Sound());
}

void ExpectSamplePicturesAsFfmpegDecodes(CRecorder& recorder)
{
    if (!HaveFfmpeg()) {
        // The skip returns only from this helper, but it marks the whole test as skipped. The
        // tests therefore call it as their last step, when their own checks have already run.
        GTEST_SKIP() << "ffmpeg is not on the PATH";
    }
    // The reference comes from the bare video payloads whichever way the sample was pushed,
    // because the container and the audio must not change a single pixel.
    const auto reference =
        DecodeBytesWithFfmpeg(TheSample().videoPayloads, "sample.h264", kSamplePictureBytes, "-f h264");
    ASSERT_EQ(reference.size(), kSampleFrames);
    ExpectPicturesEqual(recorder.Pictures(), reference);
}

TEST_F(PlayerCoreTest, KzavSampleIn188BytePieces)
{
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(11);
    OpenPort(recorder, 11);
    ASSERT_TRUE(Push(11, sample.kzav, 188));

    std::vector<uint32_t> timeStamps;
    std::vector<uint64_t> ends;
    for (const SampleFrame& frame : sample.frames) {
        if (frame.video) {
            timeStamps.push_back(frame.timeStamp);
            ends.push_back(frame.end);
        }
    }
    ExpectOneFramePerVideoFrame(recorder, timeStamps);
    const std::vector<DemuxEvent> demux = recorder.Demux();
    for (size_t i = 0; i < demux.size() && i < ends.size(); ++i) {
        // Also for the first frames, which detection held back.
        EXPECT_GE(demux[i].consumedBefore, ends[i]) << "frame " << i;
        // A frame can be reported once the piece holding its last byte is counted, and at most one
        // piece later. A frame ending at byte 1000 ends in the sixth piece, so the total is 1128,
        // which lies between 1000 and 1188.
        EXPECT_LE(demux[i].consumedBefore, ends[i] + 188) << "frame " << i;
    }
    size_t video = 0;
    for (const SampleFrame& frame : sample.frames) {
        if (frame.video && video < demux.size()) {
            // The demuxed data must be the payload alone, without the container's header, tags and
            // trailer.
            EXPECT_EQ(demux[video++].data, frame.payload);
        }
    }
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == sample.kzav.size(); }));
    ExpectSamplePicturesAsFfmpegDecodes(recorder);
}

TEST_F(PlayerCoreTest, PicturesStayInOrderWhenTheDecoderThreadsChange)
{
    // Paced, the decoder runs without frame threads; going free-running, it
    // changes to frame threads at the next key frame, after handing out what
    // it holds: every frame still gives its picture, in order, with its own
    // time stamp, as ffmpeg decodes them.
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(50);
    OpenPort(recorder, 50, kDisplayPaced);
    // The cut need not fall on a frame border; the second push goes on with the very next byte, so
    // the port sees one unbroken stream.
    const size_t firstPart = sample.kzav.size() / 8;
    ASSERT_TRUE(Push(50, sample.kzav.data(), firstPart, 188));
    // Waits for pictures so that the decoder is already at work in the paced mode. If the mode
    // changed before the first picture, there would be no running decoder to change over.
    ASSERT_TRUE(recorder.WaitUntil([](CRecorder& r) { return r.m_pictures.size() >= 3; }));
    ASSERT_EQ(Ops().setDisplayBufferMode(50, kDisplayFreeRunning), kPlayerOk);
    ASSERT_TRUE(Push(50, sample.kzav.data() + firstPart, sample.kzav.size() - firstPart, 188));

    std::vector<uint32_t> timeStamps;
    for (const SampleFrame& frame : sample.frames) {
        if (frame.video) {
            timeStamps.push_back(frame.timeStamp);
        }
    }
    ExpectOneFramePerVideoFrame(recorder, timeStamps);
    ExpectSamplePicturesAsFfmpegDecodes(recorder);
}

// The adaptor's file mode pushes each frame's payload in 188-byte pieces,
// then waits; the last access unit only ends when the input goes quiet.
void PushPayloadsAsFileMode(int32_t port, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& ends)
{
    uint64_t at = 0;
    for (uint64_t end : ends) {
        // The pieces start anew with each payload, so no piece spans two of them. A payload of 500
        // bytes goes out as 188, 188 and 124. The ends must rise and the last one must not pass
        // the end of the bytes.
        ASSERT_TRUE(Push(port, bytes.data() + at, static_cast<size_t>(end - at), 188));
        at = end;
    }
}

TEST_F(PlayerCoreTest, BareH264PayloadsAsFileModePushesThem)
{
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(12);
    OpenPort(recorder, 12);
    PushPayloadsAsFileMode(12, sample.videoPayloads, sample.videoPayloadEnds);

    // No container time stamps: counted at 25 a second.
    std::vector<uint32_t> timeStamps;
    for (size_t i = 0; i < kSampleFrames; ++i) {
        // 1000 / 25 = 40 ms a frame, so the last of the 200 frames is expected at 199 * 40 = 7960.
        timeStamps.push_back(static_cast<uint32_t>(i * 40));
    }
    ExpectOneFramePerVideoFrame(recorder, timeStamps);
    const std::vector<DemuxEvent> demux = recorder.Demux();
    uint64_t start = 0;
    for (size_t i = 0; i < demux.size(); ++i) {
        const uint64_t end = sample.videoPayloadEnds[i];
        EXPECT_GE(demux[i].consumedBefore, end) << "frame " << i;
        // In a bare stream the end of an access unit shows only when the next one begins, so up to
        // one piece of the following payload may already be counted.
        EXPECT_LE(demux[i].consumedBefore, end + 188) << "frame " << i;
        EXPECT_EQ(demux[i].data.size(), end - start) << "frame " << i;
        start = end;
    }
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == sample.videoPayloads.size(); }));
    ExpectSamplePicturesAsFfmpegDecodes(recorder);
}

TEST_F(PlayerCoreTest, EveryGoodPayloadAsFileModePushesThem)
{
    // Audio and data payloads come in between: the bare stream's cutter
    // gives them to the access unit before them, and the decoder ignores
    // them.
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(13);
    OpenPort(recorder, 13);
    std::vector<uint64_t> ends;
    for (uint64_t at = 0, i = 0; i < sample.frames.size(); ++i) {
        // Records without a payload add nothing to the joined stream, so they get no end of their
        // own.
        if (!sample.frames[i].payload.empty()) {
            at += sample.frames[i].payload.size();
            ends.push_back(at);
        }
    }
    PushPayloadsAsFileMode(13, sample.allPayloads, ends);
    std::vector<uint32_t> timeStamps;
    for (size_t i = 0; i < kSampleFrames; ++i) {
        timeStamps.push_back(static_cast<uint32_t>(i * 40));
    }
    ExpectOneFramePerVideoFrame(recorder, timeStamps);
    const std::vector<DemuxEvent> demux = recorder.Demux();
    for (size_t i = 0; i < demux.size(); ++i) {
        EXPECT_GE(demux[i].consumedBefore, sample.videoEndsInAll[i]) << "frame " << i;
        // The audio and data after a video frame belong to its access unit, so the frame may be
        // reported only after the whole group has gone in. The lower limit is the end of the video
        // payload itself, the upper one the end of its group plus one piece.
        EXPECT_LE(demux[i].consumedBefore, sample.recordEndsInAll[i] + 188) << "frame " << i;
    }
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == sample.allPayloads.size(); }));
    ExpectSamplePicturesAsFfmpegDecodes(recorder);
}

TEST_F(PlayerCoreTest, ConsumedCountSkipsWhatDetectionDropsBeforeTheFirstFrame)
{
    // Bytes before the first start code of a bare stream are dropped by its
    // cutter without a record; the count must still place every frame.
    const Sample& sample = TheSample();
    // 0x55 repeated contains no start code, so none of these 1000 bytes can be taken for the
    // beginning of a frame.
    std::vector<uint8_t> bytes(1000, 0x55);
    bytes.insert(bytes.end(), sample.videoPayloads.begin(), sample.videoPayloads.end());
    // The filler is pushed as a payload of its own, so entry 0 is its end and video frame i is
    // found at ends[i + 1].
    std::vector<uint64_t> ends { 1000 };
    for (uint64_t end : sample.videoPayloadEnds) {
        ends.push_back(end + 1000);
    }
    CRecorder& recorder = NewRecorder(14, false);
    OpenPort(recorder, 14);
    PushPayloadsAsFileMode(14, bytes, ends);
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() == kSampleFrames; }));
    const std::vector<DemuxEvent> demux = recorder.Demux();
    ASSERT_EQ(demux.size(), kSampleFrames);
    for (size_t i = 0; i < demux.size(); ++i) {
        EXPECT_GE(demux[i].consumedBefore, ends[i + 1]) << "frame " << i;
        EXPECT_LE(demux[i].consumedBefore, ends[i + 1] + 188) << "frame " << i;
    }
    // The dropped 1000 bytes count as consumed too. A host that waits until everything it pushed
    // is accounted for would otherwise wait forever.
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == bytes.size(); }));
}

TEST_F(PlayerCoreTest, TheTailThatCompletesNoFrameIsReportedConsumed)
{
    const Sample& sample = TheSample();
    std::vector<uint8_t> bytes = sample.kzav;
    // Half a KZAV frame at the end.
    bytes.insert(bytes.end(), sample.kzav.begin(), sample.kzav.begin() + 1500);
    CRecorder& recorder = NewRecorder(15, false);
    OpenPort(recorder, 15);
    ASSERT_TRUE(Push(15, bytes, 188));
    // The tail opens a container frame whose end never comes, so no frame record accounts for its
    // 1500 bytes. They have to be reported all the same, once it is clear that nothing completes
    // them.
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == bytes.size(); }))
        << recorder.Consumed() << " of " << bytes.size();
    // Free-running decodes with frame threads, which may still hold the last
    // pictures when the garbage tail is reported: they come out when the
    // input pauses.
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= kSampleFrames; }))
        << recorder.PictureCount();
}

// A bare stream pushed as file mode pushes it, whose codec changes three
// times (the first part with B frames): every frame is demuxed as it was
// pushed and decoded, the pictures held for reordering at a change included,
// and the consumed count places every frame and adds up.
TEST_F(PlayerCoreTest, ABareStreamThatChangesCodecPlaysEveryPart)
{
    struct Part {
        const char* file;
        int32_t codec;
    };
    const Part parts[] = { { "raw/h264_bframes.h264", kCodecH264 }, { "raw/mpeg4.m4v", kCodecMpeg4 },
        { "raw/h265_slices.h265", kCodecH265 }, { "raw/mpeg2.m2v", kCodecMpeg2 } };
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> ends;
    std::vector<int32_t> codecs;
    std::vector<std::vector<uint8_t>> payloads;
    for (const Part& part : parts) {
        // Each file is parsed on its own, which gives the expected frame borders and codec for its
        // part; only then are the payloads joined into one stream.
        for (const CapturedFrame& frame : FeedThroughApi(ReadTestFile(part.file), FeedOptions {})) {
            ASSERT_EQ(frame.record.frameKind, SP_FRAME_VIDEO);
            ASSERT_EQ(frame.record.status, SP_STATUS_OK);
            // Bare streams carry nothing around the payload, so joining the payloads gives back
            // the file's own bytes and the ends are true stream positions.
            ASSERT_EQ(frame.payload, frame.frameBytes);
            bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
            ends.push_back(bytes.size());
            codecs.push_back(part.codec);
            payloads.push_back(frame.payload);
        }
    }
    CRecorder& recorder = NewRecorder(24, false);
    OpenPort(recorder, 24);
    PushPayloadsAsFileMode(24, bytes, ends);
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= ends.size(); }))
        << recorder.PictureCount() << " pictures of " << ends.size();
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == bytes.size(); }))
        << recorder.Consumed() << " of " << bytes.size();
    recorder.WaitQuiet(300ms);
    // The wait above is satisfied by enough pictures; after the quiet spell the count must be
    // exact, so a picture given twice at a codec change fails here.
    EXPECT_EQ(recorder.PictureCount(), ends.size());
    const std::vector<DemuxEvent> demux = recorder.Demux();
    ASSERT_EQ(demux.size(), ends.size());
    for (size_t i = 0; i < demux.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(demux[i].codec, codecs[i]);
        EXPECT_TRUE(demux[i].data == payloads[i]);
        EXPECT_GE(demux[i].consumedBefore, ends[i]);
        EXPECT_LE(demux[i].consumedBefore, ends[i] + 188);
    }
}

// A host that pushes a bare stream in pieces of its own may cut the new
// codec's first bytes off at a piece's end: the old part still ends where
// the new one begins, and neither loses a picture or a consumed byte.
TEST_F(PlayerCoreTest, ACodecChangeCutByAPieceBorderLosesNothing)
{
    const char* const pairs[][2] = { { "raw/h264_bframes.h264", "raw/mpeg4.m4v" },
        { "raw/h265_slices.h265", "raw/mpeg2.m2v" }, { "raw/mpeg2.m2v", "raw/h264_bframes.h264" } };
    struct Run {
        int32_t port;
        CRecorder* recorder;
        std::vector<uint8_t> bytes;
    };
    std::vector<Run> runs;
    // Three pairs with four cuts each take twelve ports, 50 to 61. All are fed first and checked
    // afterwards, so the quiet times overlap instead of adding up.
    int32_t port = 50;
    for (const auto& pair : pairs) {
        std::vector<uint8_t> bytes = ReadTestFile(pair[0]);
        // The length of the first file, which is where the second codec begins in the joined
        // bytes.
        const size_t border = bytes.size();
        const std::vector<uint8_t> second = ReadTestFile(pair[1]);
        bytes.insert(bytes.end(), second.begin(), second.end());
        // A border after the new sequence's first byte, in its start code's
        // midst, and in the parameter set after it.
        for (size_t cut : { 1, 3, 5, 15 }) {
            SCOPED_TRACE(std::string(pair[0]) + " then " + pair[1] + ", cut " + std::to_string(cut));
            CRecorder& recorder = NewRecorder(port, false);
            OpenPort(recorder, port);
            // This call's last piece ends at the cut, so it carries the end of the old stream plus
            // the first 1, 3, 5 or 15 bytes of the new one. The next call starts with the byte
            // after the cut.
            ASSERT_TRUE(Push(port, bytes.data(), border + cut, 188));
            ASSERT_TRUE(Push(port, bytes.data() + border + cut, bytes.size() - border - cut, 188));
            runs.push_back({ port, &recorder, bytes });
            ++port;
        }
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.port);
        EXPECT_TRUE(run.recorder->WaitUntil([&](CRecorder& r) { return r.m_consumed == run.bytes.size(); }))
            << run.recorder->Consumed() << " of " << run.bytes.size();
        // Each of these files holds 50 pictures, as the codec table below also expects, so a pair
        // gives 100. A picture lost at the border would leave the wait unfulfilled.
        EXPECT_TRUE(run.recorder->WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= 100; }))
            << run.recorder->PictureCount() << " pictures";
    }
    // Nothing more comes: one quiet spell for all the ports.
    std::this_thread::sleep_for(400ms);
    for (const Run& run : runs) {
        SCOPED_TRACE(run.port);
        EXPECT_EQ(run.recorder->Demux().size(), 100u);
        EXPECT_EQ(run.recorder->PictureCount(), 100u);
    }
}

// ---- Every decoded codec ----

struct CodecCase {
    const char* file;
    // The name given to ffmpeg's -f option when it reads the same file, so that ffmpeg does not
    // have to guess the format.
    const char* ffmpegFormat;
    int32_t codec;
    int32_t width;
    int32_t height;
    size_t pictures;
};

// Adds only the parameter; opening, closing and recorder lifetime are those of the base fixture.
class PlayerCoreCodecTest : public PlayerCoreTest, public ::testing::WithParamInterface<CodecCase> { };

TEST_P(PlayerCoreCodecTest, BareStreamDecodesAsFfmpegDoes)
{
    const CodecCase& param = GetParam();
    const std::vector<uint8_t> bytes = ReadTestFile(param.file);
    ASSERT_FALSE(bytes.empty());
    CRecorder& recorder = NewRecorder(20);
    OpenPort(recorder, 20);
    // Larger pieces than in the sample's tests, which cut across access units without regard to
    // their borders.
    ASSERT_TRUE(Push(20, bytes, 4096));
    // The last pictures wait in the decoder (B frames) until the input goes
    // quiet.
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= param.pictures; }))
        << recorder.PictureCount() << " pictures";
    recorder.WaitQuiet(400ms);
    const std::vector<DemuxEvent> demux = recorder.Demux();
    const std::vector<PictureEvent> pictures = recorder.Pictures();
    EXPECT_EQ(demux.size(), param.pictures);
    ASSERT_EQ(pictures.size(), param.pictures);
    // The two lists are in different orders when there are B frames: frames I P B B stamped 0, 40,
    // 80, 120 are shown as I B B P with 0, 80, 120, 40. Sorting both shows that each stamp comes
    // out exactly once, without fixing the order.
    std::vector<uint32_t> demuxStamps;
    std::vector<uint32_t> pictureStamps;
    for (const DemuxEvent& event : demux) {
        EXPECT_EQ(event.codec, param.codec);
        demuxStamps.push_back(event.timeStamp);
    }
    for (const PictureEvent& event : pictures) {
        EXPECT_EQ(event.width, param.width);
        EXPECT_EQ(event.height, param.height);
        pictureStamps.push_back(event.timeStamp);
    }
    // Pictures leave in display order, each with its own frame's stamp.
    std::sort(demuxStamps.begin(), demuxStamps.end());
    std::sort(pictureStamps.begin(), pictureStamps.end());
    EXPECT_EQ(pictureStamps, demuxStamps);
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == bytes.size(); }));

    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is not on the PATH";
    }
    // 320 * 240 * 3 / 2 = 115200 bytes for these files.
    const size_t frameBytes = static_cast<size_t>(param.width) * param.height * 3 / 2;
    const auto reference =
        DecodeWithFfmpeg(TestDataPath(param.file), frameBytes, std::string("-f ") + param.ffmpegFormat);
    ExpectPicturesEqual(pictures, reference);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PlayerCoreCodecTest,
    ::testing::Values(CodecCase { "raw/h264_bframes.h264", "h264", kCodecH264, 320, 240, 50 },
        CodecCase { "raw/h265_slices.h265", "hevc", kCodecH265, 320, 240, 50 },
        CodecCase { "raw/mpeg4.m4v", "m4v", kCodecMpeg4, 320, 240, 50 },
        CodecCase { "raw/mpeg2.m2v", "mpegvideo", kCodecMpeg2, 320, 240, 50 }),
    [](const ::testing::TestParamInfo<CodecCase>& info) {
        std::string name = std::filesystem::path(info.param.file).stem().string();
        // GoogleTest allows only letters, digits and underscores in a parameter's name, and names
        // must differ within the suite. The file names without directory and extension do.
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

// A KZAV video frame as the container writes it.
std::vector<uint8_t> KzavFrame(
    bool key, uint32_t seq, uint16_t timeStamp, const std::vector<uint8_t>& tags, const std::vector<uint8_t>& payload)
{
    // The 24 bytes are the header built below, the 8 are the closing mark and the repeated length.
    // With 8 bytes of tags and 100 of payload the length is 140.
    const uint32_t length = static_cast<uint32_t>(24 + tags.size() + payload.size() + 8);
    std::vector<uint8_t> out { 'K', 'Z', 'A', 'V', static_cast<uint8_t>(key ? 0xFD : 0xFC), 0, 0, 0 };
    // Writes the lowest byte first: 0x01020304 becomes 04 03 02 01. The time stamp below follows
    // the same order in two bytes.
    auto put32 = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    };
    put32(seq);
    put32(length);
    put32(0);
    out.push_back(static_cast<uint8_t>(timeStamp));
    out.push_back(static_cast<uint8_t>(timeStamp >> 8));
    // A single byte, so the tags must not be longer than 255 bytes.
    out.push_back(static_cast<uint8_t>(tags.size()));
    // The checksum is the sum of the 23 header bytes before it, modulo 256. It has to be worked
    // out here, after the rest of the header is complete and before the tags and the payload are
    // appended.
    uint8_t sum = 0;
    for (uint8_t byte : out) {
        sum = static_cast<uint8_t>(sum + byte);
    }
    out.push_back(sum);
    out.insert(out.end(), tags.begin(), tags.end());
    out.insert(out.end(), payload.begin(), payload.end());
    // The closing mark is the opening one in small letters, followed by the length again, so both
    // ends of a frame carry the same size.
    out.insert(out.end(), { 'k', 'z', 'a', 'v' });
    put32(length);
    return out;
}

TEST_F(PlayerCoreTest, MotionJpegInKzavDecodesAsFfmpegDoes)
{
    // The sample's still picture (a data frame) as the video of a KZAV
    // stream with codec byte 5, whose time stamps wrap past 65535.
    std::vector<uint8_t> jpeg;
    for (const SampleFrame& frame : TheSample().frames) {
        // FF D8 is how a JPEG picture starts. If several records match, the last one is used;
        // which one does not matter as long as it is 160x120.
        if (!frame.video && frame.payload.size() > 2 && frame.payload[0] == 0xFF && frame.payload[1] == 0xD8) {
            jpeg = frame.payload;
        }
    }
    ASSERT_FALSE(jpeg.empty());
    // The picture size is written in units of 8 pixels, 20 and 15 here, and the codec byte is the
    // seventh value.
    const std::vector<uint8_t> tags { 0x80, 0x00, 160 / 8, 120 / 8, 0x81, 0x00, 5, 25 };
    std::vector<uint8_t> stream;
    constexpr int kFrames = 10;
    for (int i = 0; i < kFrames; ++i) {
        // The cast drops what does not fit into 16 bits: frame 3 is stamped 65520, and frame 4, at
        // 65560, is written as 24. The player has to report 65560 again.
        const std::vector<uint8_t> frame =
            KzavFrame(true, static_cast<uint32_t>(i + 1), static_cast<uint16_t>(65400 + i * 40), tags, jpeg);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    CRecorder& recorder = NewRecorder(21);
    OpenPort(recorder, 21);
    ASSERT_TRUE(Push(21, stream, 188));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() == kFrames; }));
    const std::vector<DemuxEvent> demux = recorder.Demux();
    const std::vector<PictureEvent> pictures = recorder.Pictures();
    ASSERT_EQ(demux.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(demux[i].codec, kCodecMjpeg);
        EXPECT_EQ(demux[i].frameType, kFrameTypeKey);
        EXPECT_EQ(demux[i].timeStamp, static_cast<uint32_t>(65400 + i * 40)) << "unwrapped";
        EXPECT_EQ(pictures[i].timeStamp, demux[i].timeStamp);
        EXPECT_EQ(pictures[i].width, 160);
        EXPECT_EQ(pictures[i].height, 120);
    }
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is not on the PATH";
    }
    // Full-range JPEG pictures stay full range.
    const auto reference = DecodeBytesWithFfmpeg(jpeg, "still.jpg", 160 * 120 * 3 / 2, "", "yuvj420p");
    ASSERT_EQ(reference.size(), 1u);
    // All ten frames carry the same JPEG, so a single reference picture serves for each of them.
    for (const PictureEvent& picture : pictures) {
        EXPECT_EQ(FirstDifference(picture.planes, reference[0], 160, 120), "");
    }
}

TEST_F(PlayerCoreTest, PicturesOfAnotherLayoutAreConvertedTo420)
{
    // H.264 4:4:4 access units, packed as KZAV video frames.
    const std::vector<uint8_t> bytes = ReadTestFile("es/h264_444_cif.h264");
    FeedOptions options;
    // The type is given instead of left to detection, so the file is split as H.264 whatever its
    // first bytes look like.
    options.forcedType = SP_STREAM_RAW_H264;
    const std::vector<CapturedFrame> units = FeedThroughApi(bytes, options);
    ASSERT_EQ(units.size(), 4u);
    std::vector<uint8_t> stream;
    // 284 is not a multiple of 8, so the height is rounded up to 36 units, which stands for 288.
    // The pictures are still expected with 284 rows, so the reported height must come from the
    // decoded picture and not from this tag.
    const std::vector<uint8_t> tags { 0x80, 0x00, 352 / 8, 284 / 8 + 1, 0x81, 0x00, 2, 25 };
    for (size_t i = 0; i < units.size(); ++i) {
        const bool key = i == 0;
        // Only the first unit is written as a key frame with tags. The rest carry none, so the
        // player must keep what it learnt from the first.
        const std::vector<uint8_t> frame = KzavFrame(key, static_cast<uint32_t>(i + 1), static_cast<uint16_t>(i * 40),
            key ? tags : std::vector<uint8_t> {}, units[i].payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    CRecorder& recorder = NewRecorder(23);
    OpenPort(recorder, 23);
    ASSERT_TRUE(Push(23, stream, 188));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() == units.size(); }))
        << recorder.PictureCount();
    recorder.WaitQuiet(300ms);
    const std::vector<PictureEvent> pictures = recorder.Pictures();
    ASSERT_EQ(pictures.size(), units.size());
    for (const PictureEvent& picture : pictures) {
        EXPECT_EQ(picture.width, 352);
        EXPECT_EQ(picture.height, 284);
    }
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is not on the PATH";
    }
    // ffmpeg converts the 4:4:4 pictures to yuv420p as well, and the result is compared byte by
    // byte, so the player's conversion has to round the chroma exactly as ffmpeg's does.
    const auto reference = DecodeWithFfmpeg(TestDataPath("es/h264_444_cif.h264"), 352 * 284 * 3 / 2, "-f h264");
    ExpectPicturesEqual(pictures, reference);
}

TEST_F(PlayerCoreTest, DamagedDataIsSkippedAndTheNextGoodFrameDecodes)
{
    const Sample& sample = TheSample();
    // A fixed seed, so that the noise is the same in each run and a failure can be repeated.
    std::mt19937 random(7);
    std::vector<uint8_t> bytes;
    size_t video = 0;
    for (size_t i = 0, at = 0; i < sample.frames.size(); ++i) {
        const uint64_t end = sample.frames[i].end;
        // Takes the bytes from the end of the record before to the end of this one, so anything
        // lying between two records is kept as well.
        std::vector<uint8_t> frame(sample.kzav.begin() + static_cast<std::ptrdiff_t>(at),
            sample.kzav.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
        if (sample.frames[i].video) {
            ++video;
            // The counter starts at 1, so these are the frames with index 39 to 43, stamped 1560
            // to 1720.
            if (video >= 40 && video < 45) {
                // Noise in the payload of five frames; the container still
                // reads them.
                for (size_t b = frame.size() / 3; b < frame.size() - 12; ++b) {
                    frame[b] = static_cast<uint8_t>(random());
                }
            }
            // The noise goes in ahead of the frame with index 119, stamped 4760. The next key
            // frame is number 125.
            if (video == 120) {
                // Noise between two frames.
                for (int b = 0; b < 5000; ++b) {
                    bytes.push_back(static_cast<uint8_t>(random()));
                }
            }
        }
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    CRecorder& recorder = NewRecorder(22);
    OpenPort(recorder, 22);
    ASSERT_TRUE(Push(22, bytes, 188));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == bytes.size(); }));
    recorder.WaitQuiet(300ms);
    const std::vector<PictureEvent> pictures = recorder.Pictures();
    ASSERT_FALSE(pictures.empty());
    // Up to ten pictures may be missing, because a decoder may give none for a damaged frame; more
    // would mean that good frames were thrown away too.
    EXPECT_GE(pictures.size(), kSampleFrames - 10);
    // From the key frame after the noise on, every picture is as it should be.
    EXPECT_EQ(pictures.back().timeStamp, 199u * 40);
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is not on the PATH";
    }
    const auto reference = DecodeBytesWithFfmpeg(sample.videoPayloads, "sample.h264", kSamplePictureBytes, "-f h264");
    ASSERT_EQ(reference.size(), kSampleFrames);
    size_t first = 0;
    // Skips to the first picture from stamp 125 * 40 = 5000 on, the key frame after the second
    // damage. Earlier pictures may rest on damaged references and are not compared.
    while (first < pictures.size() && pictures[first].timeStamp < 125u * 40) {
        ++first;
    }
    ASSERT_LT(first, pictures.size());
    // Stamps run in steps of 40 from 0, so the stamp divided by 40 is the frame's index in the
    // undamaged reference: 5000 gives 125. The equal lengths this demands mean that no picture is
    // missing after that point.
    ExpectPicturesEqual(pictures, reference, first, pictures[first].timeStamp / 40);
}

// ---- Presentation ----

TEST_F(PlayerCoreTest, PacedPicturesFollowTheirTimeStamps)
{
    // The first 26 video frames: one second of pictures.
    const Sample& sample = TheSample();
    size_t video = 0;
    uint64_t end = 0;
    for (const SampleFrame& frame : sample.frames) {
        // The count goes up only for video frames, and the loop stops before it takes the end of
        // the 27th. Audio and data records between the 26th and the 27th are therefore still
        // pushed.
        if (frame.video && ++video == 27) {
            break;
        }
        end = frame.end;
    }
    CRecorder& recorder = NewRecorder(30, false);
    OpenPort(recorder, 30, kDisplayPaced);
    ASSERT_TRUE(Push(30, sample.kzav.data(), static_cast<size_t>(end), 188));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= 26; }));
    const std::vector<PictureEvent> pictures = recorder.Pictures();
    const auto shown = pictures[25].when - pictures[0].when;
    // 25 frames of 40 ms, allowing for a coarse clock.
    EXPECT_GE(shown, 950ms);
    // The upper limit is wide, so a busy machine does not fail the test; the lower one is what
    // shows that the pictures were paced at all.
    EXPECT_LT(shown, 5s);
}

TEST_F(PlayerCoreTest, NothingIsPresentedBeforePlayOrWhilePaused)
{
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(31, false);
    OpenPort(recorder, 31, kDisplayFreeRunning, false);
    // Pausing before play is allowed and is remembered: play alone must not lift it, only resume
    // does. The steps below check the two states one after the other.
    ASSERT_EQ(Ops().pause(31), kPlayerOk);
    // Pushed from its own thread, because a port that presents nothing stops taking input, and the
    // push would hold up the very calls that let it go on.
    std::thread feeder([&] { Push(31, sample.kzav, 188); });
    // Frames are reported before decoding whether or not the port plays.
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return !r.m_demux.empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.PictureCount(), 0u);
    ASSERT_EQ(Ops().play(31), kPlayerOk);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.PictureCount(), 0u) << "playing, but paused";
    ASSERT_EQ(Ops().resume(31), kPlayerOk);
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= 20; }));
    ASSERT_EQ(Ops().pause(31), kPlayerOk);
    // A picture may already be on its way to the callback when pause returns. This short wait lets
    // it be counted before the number is taken as the held one.
    std::this_thread::sleep_for(100ms);
    const size_t held = recorder.PictureCount();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.PictureCount(), held);
    ASSERT_EQ(Ops().resume(31), kPlayerOk);
    // The exact total shows that pausing only delays: pictures held over the two pauses are
    // neither dropped nor given twice.
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() == kSampleFrames; }));
    feeder.join();
}

TEST_F(PlayerCoreTest, StopEndsPresentationAndPlayStartsAgain)
{
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(32, false);
    // Paced, so that a stop lands in the middle.
    OpenPort(recorder, 32, kDisplayPaced);
    std::atomic<bool> feeding { true };
    std::thread feeder([&] {
        Push(32, sample.kzav, 188);
        feeding = false;
    });
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() >= 5; }));
    ASSERT_EQ(Ops().stop(32), kPlayerOk);
    const size_t atStop = recorder.PictureCount();
    // The feeder pushes the rest of the recording into the stopped port. The join only comes back
    // because a stopped port goes on taking input and drops it.
    feeder.join();
    std::this_thread::sleep_for(300ms);
    // At most the picture whose callback had begun.
    EXPECT_LE(recorder.PictureCount(), atStop + 1);
    EXPECT_LT(recorder.PictureCount(), kSampleFrames);
    // Everything pushed is accounted for; what the stop dropped included.
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == sample.kzav.size(); }));

    // After a stop the port starts afresh: the recording again, from its
    // first frame, in free-running mode.
    const size_t before = recorder.PictureCount();
    ASSERT_EQ(Ops().setDisplayBufferMode(32, kDisplayFreeRunning), kPlayerOk);
    ASSERT_EQ(Ops().play(32), kPlayerOk);
    ASSERT_TRUE(Push(32, sample.kzav, 188));
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_pictures.size() == before + kSampleFrames; }));
    // The time stamps begin again at the recording's first one, so nothing of the first run's
    // clock is carried over.
    EXPECT_EQ(recorder.Pictures()[before].timeStamp, 0u);
    // Both runs add to one total, the part dropped by the stop included, so it ends at exactly
    // twice the file size.
    EXPECT_TRUE(recorder.WaitUntil([&](CRecorder& r) { return r.m_consumed == 2 * sample.kzav.size(); }));
}

// ---- Threads ----

TEST_F(PlayerCoreTest, CloseWaitsForARunningCallback)
{
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(40, false);
    // Separate from the recorder's own lock: the hook waits on this pair while the recorder stays
    // free for the others.
    std::mutex lock;
    std::condition_variable changed;
    bool inCallback = false;
    bool release = false;
    std::atomic<bool> callbackDone { false };
    std::atomic<int> afterClose { 0 };
    std::atomic<bool> closed { false };
    recorder.SetOnPicture([&](const DecodedFrameDesc&) {
        // Set by the closing thread once closeStream has returned, so a call that finds it set
        // came too late.
        if (closed) {
            ++afterClose;
        }
        std::unique_lock<std::mutex> guard(lock);
        // Only the first picture waits here. Any later one returns at once, so the worker cannot
        // get stuck a second time.
        if (inCallback || release) {
            return;
        }
        inCallback = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        // Leaves a gap between the release and the end of the callback. If close returned on the
        // release alone and did not wait for the callback, callbackDone would still be false when
        // it is checked below.
        std::this_thread::sleep_for(50ms);
        callbackDone = true;
    });
    OpenPort(recorder, 40);
    // A short limit, since the worker stands still and the buffer may fill. Once the port is
    // closed, the push ends with an error anyway.
    std::thread feeder([&] { Push(40, sample.kzav, 188, 2000ms); });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return inCallback; }));
    }
    // Closing has to happen on another thread, because it blocks until the callback ends and the
    // callback waits for this thread to release it.
    std::thread closer([&] {
        Close(40);
        closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed) << "close returned while a callback ran";
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    closer.join();
    EXPECT_TRUE(callbackDone);
    // Joined before the last check, so that the pushes which reach the port after its closing are
    // also behind us.
    feeder.join();
    EXPECT_EQ(afterClose, 0);
}

TEST_F(PlayerCoreTest, ACallbackMayCloseItsOwnPort)
{
    const Sample& sample = TheSample();
    CRecorder& recorder = NewRecorder(41, false);
    std::atomic<int> afterClose { 0 };
    std::atomic<bool> closed { false };
    recorder.SetOnPicture([&](const DecodedFrameDesc&) {
        // The exchange gives false to the first call only; that one closes the port, and any later
        // call is counted as an error.
        if (closed.exchange(true)) {
            ++afterClose;
            return;
        }
        // This runs on the port's own worker. Here close must not wait for the running callback to
        // end, as it does in the test above, because it would be waiting for itself.
        EXPECT_EQ(Ops().closeStream(41), kPlayerOk);
    });
    OpenPort(recorder, 41);
    // The hook closes the port, so it is taken off the list and TearDown does not close it again.
    m_opened.clear();
    Push(41, sample.kzav, 188, 500ms); // refused once the port is gone
    // The hook runs before the picture is recorded, so OnDecoded still signals the recorder after
    // the close, and this wait wakes up and sees the flag.
    ASSERT_TRUE(recorder.WaitUntil([&](CRecorder&) { return closed.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(afterClose, 0);
    // The number is free again.
    EXPECT_EQ(Ops().openStream(41, 0, 0, 188), kPlayerOk);
    m_opened.push_back(41);
}

TEST_F(PlayerCoreTest, ManyPortsFromManyThreads)
{
    // Opening, feeding, playing, pausing, stopping and closing many ports at
    // once, from several threads; run under ThreadSanitizer too.
    const Sample& sample = TheSample();
    constexpr int kThreads = 6;
    constexpr int kRounds = 3;
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so the choices are the same in each run even though
            // the timing is not.
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int round = 0; round < kRounds; ++round) {
                // Eight numbers apart per thread, with three rounds each: thread 0 uses 100 to
                // 102, thread 5 uses 140 to 142. No two threads ever share a port.
                const int32_t port = 100 + t * 8 + round;
                // Lives on this thread's stack for one round, so the port must be closed before
                // the round ends; the worker would otherwise write to a recorder that is gone.
                CRecorder recorder(port, false);
                if (Ops().openStream(port, 0, 0, 188) != kPlayerOk) {
                    ++failures;
                    continue;
                }
                recorder.Register();
                Ops().setDisplayBufferMode(port, kDisplayFreeRunning);
                Ops().play(port);
                // Controls from a second thread while this one feeds.
                std::atomic<bool> feeding { true };
                std::thread control([&] {
                    std::mt19937 r(static_cast<uint32_t>(port));
                    while (feeding) {
                        switch (r() % 5) {
                        case 0:
                            Ops().pause(port);
                            break;
                        case 1:
                            Ops().resume(port);
                            break;
                        case 2:
                            Ops().stop(port);
                            // Stop is always followed by play, so the port is never left stopped
                            // by the control thread.
                            Ops().play(port);
                            break;
                        case 3:
                            Ops().setDisplayBufferMode(port, static_cast<int32_t>(r() % 3));
                            break;
                        default:
                            Ops().resume(port);
                            Ops().setDisplayBufferMode(port, kDisplayFreeRunning);
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 20));
                    }
                });
                // At least half of the recording and less than all of it, so the input mostly
                // breaks off in the middle of a frame.
                const size_t length = sample.kzav.size() / 2 + random() % (sample.kzav.size() / 2);
                // The result is ignored on purpose: a paused port may refuse a piece for longer
                // than 200 ms, and giving up then is part of the mix.
                Push(port, sample.kzav.data(), length, 188, 200ms);
                feeding = false;
                control.join();
                // The last control may have been a pause, in which case no more pictures would
                // come for the wait below.
                Ops().resume(port);
                // Sometimes while pictures are still coming.
                if (random() % 2 == 0) {
                    // Again without a check, as the controls may have dropped too much for ten
                    // pictures; the point is only that the close then meets a busy worker.
                    recorder.WaitUntil([](CRecorder& r) { return r.m_pictures.size() > 10; }, 2000ms);
                }
                if (Ops().closeStream(port) != kPlayerOk) {
                    ++failures;
                }
                if (!recorder.Sound()) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
}

// ---- The modules under the worker ----

TEST(PlayerTimeStampClockTest, UnwrapsContainerClocksAndCountsTheRest)
{
    struct Step {
        int32_t streamType;
        uint32_t raw;
        int32_t frameRate;
        uint32_t expected;
    };
    // A jump from 65480 back to 424 is read as a wrap, giving 424 + 65536 = 65960, while the small
    // step back to 344 stays in the same turn and gives 65880. At 30 a second the stamps are 0,
    // 33, 66, 100: they are worked out from the count, since adding a rounded 33 would give 99.
    // The fifth frame falls on 133, and from there the new rate adds 100.
    const std::vector<std::vector<Step>> cases = {
        // KZAV's 16-bit milliseconds, across the wrap, and a B frame a
        // little behind.
        { { SP_STREAM_KZAV, 65000, 25, 65000 }, { SP_STREAM_KZAV, 65480, 25, 65480 },
            { SP_STREAM_KZAV, 424, 25, 65960 }, { SP_STREAM_KZAV, 344, 25, 65880 },
            { SP_STREAM_KZAV, 504, 25, 66040 } },
        // Bare streams: counted from the frame rate (25 when none is given).
        { { SP_STREAM_RAW_H264, 0, 0, 0 }, { SP_STREAM_RAW_H264, 0, 0, 40 }, { SP_STREAM_RAW_H264, 0, 0, 80 } },
        { { SP_STREAM_RAW_H264, 0, 30, 0 }, { SP_STREAM_RAW_H264, 0, 30, 33 }, { SP_STREAM_RAW_H264, 0, 30, 66 },
            { SP_STREAM_RAW_H264, 0, 30, 100 },
            // A new rate counts on from where the next frame would have been.
            { SP_STREAM_RAW_H264, 0, 10, 133 }, { SP_STREAM_RAW_H264, 0, 10, 233 } },
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        // The clock remembers its last stamp and its count, so each case needs a new one.
        CTimeStampClock clock;
        for (size_t s = 0; s < cases[c].size(); ++s) {
            FrameRecord record {};
            record.streamType = cases[c][s].streamType;
            record.timeStamp = cases[c][s].raw;
            record.frameRate = cases[c][s].frameRate;
            EXPECT_EQ(clock.Next(record), cases[c][s].expected) << "case " << c << " step " << s;
        }
    }
}

TEST(PlayerInputQueueTest, KeepsPiecesInOrderAcrossTheRingsEnd)
{
    CInputQueue queue(kMinInputBufferBytes);
    std::vector<uint8_t> expected;
    std::vector<uint8_t> taken;
    std::vector<uint32_t> lengths;
    // Counts modulo 256 through the whole stream, so a lost, repeated or swapped piece shows up as
    // a break in the sequence.
    uint8_t next = 0;
    // Pieces of odd sizes through a ring that fills and wraps many times.
    for (int round = 0; round < 200; ++round) {
        for (;;) {
            // One size per round, from 1 to 3000 bytes: 1, 38, 75 and so on. The changing sizes
            // make the pieces meet the ring's end at ever different places.
            std::vector<uint8_t> piece(1 + (round * 37) % 3000);
            for (uint8_t& byte : piece) {
                byte = next++;
            }
            const auto result = queue.Push(piece.data(), static_cast<uint32_t>(piece.size()));
            if (result == CInputQueue::PushResult::Full) {
                // Takes back the bytes of the refused piece, so the next round starts with the
                // same values. A piece of 38 that began at 228 left the counter at 10, and 10 - 38
                // gives 228 again.
                next = static_cast<uint8_t>(next - piece.size());
                break;
            }
            ASSERT_EQ(result, CInputQueue::PushResult::Ok);
            expected.insert(expected.end(), piece.begin(), piece.end());
        }
        const size_t before = lengths.size();
        // Pieces and lengths are appended to what earlier rounds took, so at the end both vectors
        // describe the whole run. Each round must give at least one piece after the queue has been
        // filled.
        ASSERT_GT(queue.TakePieces(10000, &taken, &lengths), 0u);
        EXPECT_GT(lengths.size(), before);
    }
    while (queue.TakePieces(1 << 20, &taken, &lengths) > 0) { }
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(taken, expected);
    uint64_t sum = 0;
    for (uint32_t length : lengths) {
        sum += length;
    }
    // The lengths cover payload only, without the queue's own headers, so they add up to exactly
    // the bytes taken.
    EXPECT_EQ(sum, taken.size());

    // The largest piece that fits an empty ring: the whole ring less one header.
    std::vector<uint8_t> big(kMinInputBufferBytes - CInputQueue::kPieceHeaderBytes);
    EXPECT_EQ(queue.Push(big.data(), static_cast<uint32_t>(big.size())), CInputQueue::PushResult::Ok);
    // One more byte is only "full", because it would fit later. One byte above the largest size,
    // tried below on the emptied queue, is "too large", because it never would.
    EXPECT_EQ(queue.Push(big.data(), 1), CInputQueue::PushResult::Full);
    // Clearing reports the payload bytes it dropped, so that they can still be counted as
    // consumed.
    EXPECT_EQ(queue.Clear(), big.size());
    EXPECT_EQ(queue.Push(big.data(), static_cast<uint32_t>(big.size() + 1)), CInputQueue::PushResult::TooLarge);
}

TEST(PlayerInputLedgerTest, FindsTheFirstRecordBehindADroppedPrefix)
{
    const std::vector<uint8_t> frame { 0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x42 };
    std::vector<uint8_t> input(300, 0x55);
    input.insert(input.end(), frame.begin(), frame.end());
    input.insert(input.end(), frame.begin(), frame.end());

    CInputLedger ledger;
    // Positions are absolute: this session starts when 1000 bytes have already gone by, and
    // results are counted from there.
    ledger.StartSession(1000);
    ledger.OnGiven(input.data(), static_cast<uint32_t>(input.size()));
    FrameRecord record {};
    record.frameData = frame.data(); // a copy: the ledger compares bytes, not addresses
    record.frameLength = static_cast<uint32_t>(frame.size());
    // The ledger has to find the record's bytes behind the 300 bytes that no record describes. The
    // result is the position just after the record: 1000 + 300 + 12 = 1312.
    EXPECT_EQ(ledger.OnRecord(record), 1000 + 300 + frame.size());
    // The same bytes again must be found at their second place, as the search goes on behind the
    // first match: 1312 + 12 = 1324.
    EXPECT_EQ(ledger.OnRecord(record), 1000 + 300 + 2 * frame.size());
    // Never past the bytes given.
    EXPECT_EQ(ledger.OnRecord(record), 1000 + input.size());
}

} // namespace
} // namespace Korzan::Player
