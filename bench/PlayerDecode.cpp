// player_decode: how many pictures a second the player core decodes from a
// recording in free-running mode, pushed in 188-byte pieces as the adaptor
// pushes them, beside "ffmpeg -threads 1 -i FILE -f null -" decoding the same
// video (its bare H.264) in the same run.
//
//   player_decode [FILE] [--repeat N] [--runs N] [--no-ffmpeg]
//   player_decode --adaptor-file FILE.kzav [--bare FILE.h264] [--runs N]
//   player_decode --ports N --port-file FILE.kzav [--seconds S]
//
// FILE defaults to tests/data/sample.kzav.  The recording is repeated N times
// (default 25) so that the run is long enough to measure; each figure is the
// best of --runs runs (default 3).  ffmpeg runs with -benchmark, and its
// "rtime" (wall-clock decoding time) gives its figure.
//
// --adaptor-file plays the file through the adaptor's file mode as a host
// does (PA_OpenFile, free-running display, the fastest feeding level, a
// decoded-picture callback) and times PA_Play to the last picture, beside
// "ffmpeg -i BARE -f null -" with ffmpeg's default threads decoding the bare
// stream of the same frames (--bare, else written from the file's payloads).
//
// --ports plays the file on N ports at once at normal speed, paced as a
// viewer sees it, for S seconds (default 20), and reports per port the
// pictures shown, those more than one frame interval late, and those that
// never came (the pictures due by the end less those shown).
//
// Every case ends with the peak resident memory of the process.
#include <StreamParser.h>

#include "player/PlayerCore.h"

#include "platform/Platform.h"

#include <PlayAdaptor.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::PlayerLibraryOps;
namespace Player = Korzan::Player;

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// The payloads of the good video frames, and how many there are.
std::vector<uint8_t> VideoPayloads(const std::vector<uint8_t>& data, int* frames, int* encodeType)
{
    std::vector<uint8_t> out;
    *frames = 0;
    const int32_t handle = StreamParser_Create(1u << 20);
    auto drain = [&] {
        FrameRecord record {};
        while (StreamParser_GetFrame(handle, &record) == SP_OK) {
            if (record.frameKind == SP_FRAME_VIDEO && record.status == SP_STATUS_OK) {
                out.insert(out.end(), record.payload, record.payload + record.payloadLength);
                *encodeType = record.encodeType;
                ++*frames;
            }
        }
    };
    for (size_t at = 0; at < data.size(); at += 8192) {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(8192, data.size() - at));
        StreamParser_InputData(handle, data.data() + at, length);
        drain();
    }
    StreamParser_Flush(handle);
    drain();
    StreamParser_Destroy(handle);
    return out;
}

struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    int pictures = 0;
    int expected = 0;
    uint64_t consumed = 0;
};

void PA_CALL OnPicture(int32_t, const DecodedFrameDesc*, void* user, int32_t)
{
    auto* counter = static_cast<Counter*>(user);
    std::lock_guard<std::mutex> lock(counter->lock);
    // Only the last picture wakes the waiting thread, so that the figure
    // holds no wake-up per picture.
    if (++counter->pictures == counter->expected) {
        counter->changed.notify_all();
    }
}

void PA_CALL OnConsumed(int32_t, int32_t, int32_t bytes, int32_t, void* user, int32_t)
{
    auto* counter = static_cast<Counter*>(user);
    std::lock_guard<std::mutex> lock(counter->lock);
    counter->consumed += static_cast<uint64_t>(bytes);
}

// Seconds the player core takes from the first push to the last picture;
// negative when it did not deliver them all.
double RunPlayer(const std::vector<uint8_t>& stream, int expectedPictures)
{
    const PlayerLibraryOps& ops = Player::PlayerCoreOps();
    constexpr int32_t kPort = 0;
    Counter counter;
    counter.expected = expectedPictures;
    if (ops.openStream(kPort, 0, 0, 188) != Player::kPlayerOk) {
        return -1;
    }
    ops.setConsumedCallback(kPort, &OnConsumed, 1, &counter);
    ops.setDecodedCallback(kPort, &OnPicture, 1, &counter);
    ops.setDisplayBufferMode(kPort, Player::kDisplayFreeRunning);
    ops.play(kPort);
    const Clock::time_point start = Clock::now();
    for (size_t at = 0; at < stream.size();) {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(188, stream.size() - at));
        if (ops.inputData(kPort, stream.data() + at, length) == Player::kPlayerOk) {
            at += length;
        } else {
            std::this_thread::yield();
        }
    }
    bool all;
    {
        std::unique_lock<std::mutex> lock(counter.lock);
        all = counter.changed.wait_for(
            lock, std::chrono::seconds(120), [&] { return counter.pictures >= expectedPictures; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ops.closeStream(kPort);
    return all ? seconds : -1;
}

// ffmpeg's wall-clock decoding time of the file, from its -benchmark line;
// negative when it could not be run.
double RunFfmpeg(const std::filesystem::path& input, const char* format)
{
    const std::filesystem::path log = std::filesystem::temp_directory_path() / "player_decode_ffmpeg.log";
    const std::string command = std::string("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -f ") + format +
        " -i '" + input.string() + "' -f null - >'" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        return -1;
    }
    std::ifstream in(log);
    std::string text { std::istreambuf_iterator<char>(in), {} };
    std::filesystem::remove(log);
    const size_t at = text.rfind("rtime=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 6);
}

const char* FfmpegFormatOf(int encodeType)
{
    switch (encodeType) {
    case SP_ENC_H264:
    case SP_ENC_H264_CONTAINER:
        return "h264";
    case SP_ENC_H265:
        return "hevc";
    case SP_ENC_MPEG4:
        return "m4v";
    case SP_ENC_MPEG2:
        return "mpegvideo";
    case SP_ENC_MJPEG:
        return "mjpeg";
    default:
        return nullptr;
    }
}

void PrintPeakMemory()
{
    std::printf("peak resident memory: %.1f MiB\n",
        static_cast<double>(Korzan::Platform::PeakResidentBytes()) / (1024.0 * 1024.0));
}

// ffmpeg with its default threads.
double RunFfmpegDefaultThreads(const std::string& input)
{
    const std::filesystem::path log = std::filesystem::temp_directory_path() / "player_decode_ffmpeg.log";
    const std::string command =
        "ffmpeg -hide_banner -nostdin -benchmark -i '" + input + "' -f null - >'" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        return -1;
    }
    std::ifstream in(log);
    std::string text { std::istreambuf_iterator<char>(in), {} };
    std::filesystem::remove(log);
    const size_t at = text.rfind("rtime=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 6);
}

// A port played through the adaptor: pictures counted as they come, with
// how late each came against its time stamp.
struct AdaptorPort {
    int32_t port = -1;
    std::mutex lock;
    std::condition_variable changed;
    int pictures = 0;
    int expected = 0; // wakes the waiter when reached (0: never)
    int late = 0;
    bool anchored = false;
    Clock::time_point anchorTime;
    uint32_t anchorStamp = 0;
    Clock::time_point lastPicture;
};

void PA_CALL OnAdaptorPicture(int32_t, const uint8_t*, int32_t, const DecodedFrameInfo*, void* user, uint32_t stamp)
{
    auto* port = static_cast<AdaptorPort*>(user);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(port->lock);
    port->lastPicture = now;
    if (!port->anchored) {
        port->anchored = true;
        port->anchorTime = now;
        port->anchorStamp = stamp;
    } else {
        const auto due = port->anchorTime + std::chrono::milliseconds(stamp - port->anchorStamp);
        if (now - due > std::chrono::milliseconds(40)) {
            ++port->late;
        }
    }
    if (++port->pictures == port->expected) {
        port->changed.notify_all();
    }
}

// The 1080p case: the adaptor's file mode, free-running, to the last picture.
int AdaptorFileCase(const std::string& path, std::string bare, int runs)
{
    const std::vector<uint8_t> file = ReadFile(path);
    int frames = 0;
    int encodeType = 0;
    const std::vector<uint8_t> video = VideoPayloads(file, &frames, &encodeType);
    if (frames == 0) {
        std::fprintf(stderr, "player_decode: no video frames in %s\n", path.c_str());
        return 1;
    }
    std::filesystem::path written;
    if (bare.empty()) {
        written = std::filesystem::temp_directory_path() / "player_decode_video.h264";
        std::ofstream out(written, std::ios::binary);
        out.write(reinterpret_cast<const char*>(video.data()), static_cast<std::streamsize>(video.size()));
        bare = written.string();
    }
    std::printf("file: %s, %d pictures, best of %d runs, %u cores\n", path.c_str(), frames, runs,
        std::thread::hardware_concurrency());
    constexpr uint32_t kFreeRunningCode = 6; // PA_SetDisplayBuf: pictures as fast as they decode
    constexpr int kFastestSteps = 4; // PA_Fast from normal speed to the fastest feeding
    double best = -1;
    for (int run = 0; run < runs; ++run) {
        AdaptorPort counter;
        counter.expected = frames;
        int32_t port = 0;
        if (!PA_GetPort(&port) || !PA_OpenFile(port, path.c_str())) {
            std::fprintf(stderr, "player_decode: %s cannot be opened\n", path.c_str());
            return 1;
        }
        PA_SetDecCallBackEx(port, &OnAdaptorPicture, &counter);
        PA_SetDisplayBuf(port, kFreeRunningCode);
        const Clock::time_point start = Clock::now();
        PA_Play(port, nullptr);
        for (int i = 0; i < kFastestSteps; ++i) {
            PA_Fast(port);
        }
        bool all;
        {
            std::unique_lock<std::mutex> lock(counter.lock);
            all = counter.changed.wait_for(lock, std::chrono::seconds(120), [&] { return counter.pictures >= frames; });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        PA_SetDecCallBackEx(port, nullptr, nullptr);
        PA_CloseFile(port);
        PA_FreePort(port);
        if (all && (best < 0 || seconds < best)) {
            best = seconds;
        }
    }
    if (best < 0) {
        std::printf("adaptor: did not deliver every picture\n");
        return 1;
    }
    const double ours = frames / best;
    std::printf("adaptor file mode, free-running:          %8.1f pictures/s  (%.3f s)\n", ours, best);
    double ffmpegBest = -1;
    for (int run = 0; run < runs; ++run) {
        const double seconds = RunFfmpegDefaultThreads(bare);
        if (seconds > 0 && (ffmpegBest < 0 || seconds < ffmpegBest)) {
            ffmpegBest = seconds;
        }
    }
    if (!written.empty()) {
        std::filesystem::remove(written);
    }
    if (ffmpegBest <= 0) {
        std::printf("ffmpeg: not run (not on the PATH?)\n");
    } else {
        const double theirs = frames / ffmpegBest;
        std::printf("ffmpeg -i BARE -f null - (default threads): %8.1f pictures/s  (%.3f s)\n", theirs, ffmpegBest);
        std::printf("adaptor / ffmpeg: %.2f\n", ours / theirs);
    }
    PrintPeakMemory();
    return 0;
}

// The multi-port case: every port plays the file at normal speed.
int MultiPortCase(const std::string& path, int portCount, int seconds)
{
    std::vector<std::unique_ptr<AdaptorPort>> ports;
    for (int i = 0; i < portCount; ++i) {
        auto port = std::make_unique<AdaptorPort>();
        if (!PA_GetPort(&port->port) || !PA_OpenFile(port->port, path.c_str())) {
            std::fprintf(stderr, "player_decode: port %d: %s cannot be opened\n", i, path.c_str());
            return 1;
        }
        PA_SetDecCallBackEx(port->port, &OnAdaptorPicture, port.get());
        ports.push_back(std::move(port));
    }
    const Clock::time_point start = Clock::now();
    for (auto& port : ports) {
        PA_Play(port->port, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("%d ports, each playing %s at normal speed for %d s, %u cores\n", portCount, path.c_str(), seconds,
        std::thread::hardware_concurrency());
    std::printf("port  pictures  late (> 40 ms)  never came\n");
    int totalLate = 0;
    int totalMissing = 0;
    for (auto& port : ports) {
        int pictures;
        int late;
        double span;
        {
            std::lock_guard<std::mutex> lock(port->lock);
            pictures = port->pictures;
            late = port->late;
            // Pictures due from the first one to the end of the run, at 25
            // a second.
            span = port->anchored
                ? std::chrono::duration<double>(start + std::chrono::seconds(seconds) - port->anchorTime).count()
                : 0.0;
        }
        const int due = static_cast<int>(span * 25.0);
        const int missing = due > pictures ? due - pictures : 0;
        totalLate += late;
        totalMissing += missing;
        std::printf("%4d  %8d  %14d  %10d\n", port->port, pictures, late, missing);
    }
    std::printf("all ports: late %d, never came %d\n", totalLate, totalMissing);
    for (auto& port : ports) {
        PA_SetDecCallBackEx(port->port, nullptr, nullptr);
        PA_CloseFile(port->port);
        PA_FreePort(port->port);
    }
    PrintPeakMemory();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = std::string(SP_SOURCE_DIR) + "/tests/data/sample.kzav";
    int repeat = 25;
    int runs = 3;
    bool ffmpeg = true;
    std::string adaptorFile;
    std::string bareFile;
    std::string portFile;
    int portCount = 0;
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--adaptor-file") == 0 && i + 1 < argc) {
            adaptorFile = argv[++i];
        } else if (std::strcmp(argv[i], "--bare") == 0 && i + 1 < argc) {
            bareFile = argv[++i];
        } else if (std::strcmp(argv[i], "--port-file") == 0 && i + 1 < argc) {
            portFile = argv[++i];
        } else if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc) {
            portCount = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-ffmpeg") == 0) {
            ffmpeg = false;
        } else if (argv[i][0] != '-') {
            path = argv[i];
        } else {
            std::fprintf(stderr,
                "usage: player_decode [FILE] [--repeat N] [--runs N] [--no-ffmpeg]\n"
                "       player_decode --adaptor-file FILE.kzav [--bare FILE.h264] [--runs N]\n"
                "       player_decode --ports N --port-file FILE.kzav [--seconds S]\n");
            return 2;
        }
    }
    if (!adaptorFile.empty()) {
        return AdaptorFileCase(adaptorFile, bareFile, runs);
    }
    if (portCount > 0 && !portFile.empty()) {
        return MultiPortCase(portFile, portCount, seconds);
    }
    const std::vector<uint8_t> once = ReadFile(path);
    if (once.empty()) {
        std::fprintf(stderr, "player_decode: cannot read %s\n", path.c_str());
        return 1;
    }
    int framesOnce = 0;
    int encodeType = 0;
    const std::vector<uint8_t> videoOnce = VideoPayloads(once, &framesOnce, &encodeType);
    if (framesOnce == 0) {
        std::fprintf(stderr, "player_decode: no video frames in %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> stream;
    std::vector<uint8_t> video;
    for (int i = 0; i < repeat; ++i) {
        stream.insert(stream.end(), once.begin(), once.end());
        video.insert(video.end(), videoOnce.begin(), videoOnce.end());
    }
    const int pictures = framesOnce * repeat;
    Player::PlayerCoreOps().start();

    std::printf("file: %s, %d video frames x %d = %d pictures, best of %d runs\n", path.c_str(), framesOnce, repeat,
        pictures, runs);
    double best = -1;
    for (int run = 0; run < runs; ++run) {
        const double seconds = RunPlayer(stream, pictures);
        if (seconds > 0 && (best < 0 || seconds < best)) {
            best = seconds;
        }
    }
    if (best < 0) {
        std::printf("player core: did not deliver every picture\n");
        return 1;
    }
    const double ours = pictures / best;
    std::printf("player core (free-running, 188-byte pieces): %8.1f pictures/s  (%.3f s)\n", ours, best);

    const char* format = FfmpegFormatOf(encodeType);
    if (!ffmpeg || format == nullptr) {
        return 0;
    }
    const std::filesystem::path bare = std::filesystem::temp_directory_path() / "player_decode_video.es";
    {
        std::ofstream out(bare, std::ios::binary);
        out.write(reinterpret_cast<const char*>(video.data()), static_cast<std::streamsize>(video.size()));
    }
    double ffmpegBest = -1;
    for (int run = 0; run < runs; ++run) {
        const double seconds = RunFfmpeg(bare, format);
        if (seconds > 0 && (ffmpegBest < 0 || seconds < ffmpegBest)) {
            ffmpegBest = seconds;
        }
    }
    std::filesystem::remove(bare);
    if (ffmpegBest <= 0) {
        std::printf("ffmpeg: not run (not on the PATH?)\n");
        return 0;
    }
    const double theirs = pictures / ffmpegBest;
    std::printf("ffmpeg -threads 1 -f %s -i FILE -f null -:  %8.1f pictures/s  (%.3f s)\n", format, theirs, ffmpegBest);
    std::printf("player core / ffmpeg: %.2f\n", ours / theirs);
    PrintPeakMemory();
    return 0;
}
