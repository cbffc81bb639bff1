// streamremux end to end: every fixture of the conformance lists written
// out and read back with ffprobe and ffmpeg; time stamps across a sequence
// gap and a 16-bit wrap; cuts; audio per container; bad input and the
// output name; many files at once.  The time-line pieces on their own.
#include "StreamRemux.h"
#include "AudioFramer.h"
#include "Batch.h"
#include "PictureOrder.h"
#include "RemuxTimeline.h"
#include "StreamAnalzyer/StreamClock.h"
#include "support/KzavBuilder.h"
#include "support/TestData.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Korzan::Testing;
using namespace Korzan::Tools;
namespace fs = std::filesystem;

namespace {

ToolRun Remux(const std::vector<std::string>& args)
{
    return RunTool(RunStreamRemux, args);
}

// Runs a shell command; its standard output and error together.
std::string Command(const std::string& command, int* status = nullptr)
{
    std::string text;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    char buffer[4096];
    size_t length;
    while ((length = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, length);
    }
    int result = pclose(pipe);
    if (status != nullptr) {
        *status = result;
    }
    return text;
}

bool HaveFfmpeg()
{
    int status = 0;
    Command("ffprobe -version >/dev/null && ffmpeg -version >/dev/null", &status);
    return status == 0;
}

std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

struct ProbedPacket {
    double pts = 0;
    double duration = 0;
    bool key = false;
};

// The packets of the first stream of a kind ("v" or "a") as ffprobe reads
// them.
std::vector<ProbedPacket> ProbePackets(const std::string& file, const char* kind)
{
    std::string text = Command(std::string("ffprobe -v error -select_streams ") + kind +
        ":0 -show_entries packet=pts_time,duration_time,flags -of csv=p=0 " + Quoted(file));
    std::vector<ProbedPacket> packets;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream fieldStream(line);
        for (std::string field; std::getline(fieldStream, field, ',');) {
            fields.push_back(field);
        }
        if (fields.size() < 3) {
            continue;
        }
        ProbedPacket packet;
        packet.pts = std::atof(fields[0].c_str());
        packet.duration = std::atof(fields[1].c_str());
        packet.key = fields[2].find('K') != std::string::npos;
        packets.push_back(packet);
    }
    return packets;
}

std::string ProbeField(const std::string& file, const std::string& entries)
{
    std::string text = Command("ffprobe -v error " + entries + " -of default=nw=1:nk=1 " + Quoted(file));
    return text.substr(0, text.find('\n')); // a TS lists its streams twice
}

bool IsKey(const FrameRecord& r)
{
    return r.frameSubType == SP_SUBTYPE_I || r.frameSubType == SP_SUBTYPE_I_18 || r.frameSubType == SP_SUBTYPE_I_20 ||
        r.encodeType == SP_ENC_MJPEG;
}

// ffmpeg's name for a bare stream of the codec, for decoding the
// recording's own video.
const char* RawDemuxer(int encodeType)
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

// The audio codecs that go into MP4 (as they are or QuickTime-style).
bool StandardAudio(int encodeType)
{
    switch (encodeType) {
    case SP_ENC_AUDIO_G711A:
    case SP_ENC_AUDIO_G711U:
    case SP_ENC_AUDIO_PCM:
    case SP_ENC_AUDIO_AAC:
    case SP_ENC_AUDIO_MPEG:
    case SP_ENC_AUDIO_MP3:
        return true;
    default:
        return false;
    }
}

struct FixtureRow {
    std::string fixture;
    int streamType = 0;
    std::string keyFile;
};

// Every row of tests/data/conformance/*.list (path, detect or code, key=).
std::vector<FixtureRow> ConformanceRows()
{
    std::vector<std::string> lists;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(TestDataPath("conformance"), error)) {
        if (entry.path().extension() == ".list") {
            lists.push_back(entry.path().string());
        }
    }
    std::sort(lists.begin(), lists.end());
    std::vector<FixtureRow> rows;
    for (const std::string& list : lists) {
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line.substr(0, line.find('#')));
            FixtureRow row;
            std::string type;
            if (!(fields >> row.fixture >> type)) {
                continue;
            }
            row.streamType = type == "detect" ? 0 : std::atoi(type.c_str());
            for (std::string option; fields >> option;) {
                if (option.rfind("key=", 0) == 0) {
                    row.keyFile = option.substr(4);
                }
            }
            rows.push_back(row);
        }
    }
    return rows;
}

// What the output must hold: the good video records from the first good
// key frame on, as the library gives them.
struct ExpectedVideo {
    int encodeType = 0;
    size_t frames = 0;
    std::vector<size_t> keys; // indices among the frames written
    double seconds = 0; // the recording's duration from that key frame
    double frameSeconds = 0.04;
    bool audio = false;
    std::string audioLeftOut; // why the recording's audio has no place in the output
    bool standardAudio = false; // good audio records of a codec a standard file holds, anywhere
    int otherVideo = 0; // the encode type of good video records of a codec not written, if any
    std::vector<uint8_t> bare; // the payloads, for decoding the recording's own video
};

// The stream type the tool takes its clock from: the handle's, as
// StreamParser_GetStreamType gives it (a relay's records may carry the code
// of the format they were relayed from).
int HandleStreamType(const FixtureRow& row)
{
    const std::vector<uint8_t> bytes = ReadTestFile(row.fixture);
    const int32_t handle =
        row.streamType != 0 ? StreamParser_CreateWithType(1048576, row.streamType) : StreamParser_Create(1048576);
    if (!row.keyFile.empty()) {
        const std::vector<uint8_t> key = ReadTestFile(row.keyFile);
        StreamParser_SetDecryptKey(handle, 1, key.data(), static_cast<uint32_t>(key.size()));
    }
    FrameRecord record {};
    for (size_t at = 0; at < bytes.size(); at += 8192) {
        StreamParser_InputData(
            handle, bytes.data() + at, static_cast<uint32_t>(std::min<size_t>(8192, bytes.size() - at)));
        while (StreamParser_GetFrame(handle, &record) == SP_OK) { }
    }
    StreamParser_Flush(handle);
    int32_t streamType = 0;
    StreamParser_GetStreamType(handle, &streamType);
    StreamParser_Destroy(handle);
    return streamType;
}

ExpectedVideo Expect(const FixtureRow& row)
{
    FeedOptions feed;
    feed.forcedType = row.streamType;
    if (!row.keyFile.empty()) {
        feed.key = ReadTestFile(row.keyFile);
    }
    std::vector<CapturedFrame> frames = FeedThroughApi(ReadTestFile(row.fixture), feed);
    ExpectedVideo expected;
    bool started = false;
    uint32_t firstStamp = 0;
    uint32_t lastStamp = 0;
    int64_t stampSpan = 0; // ms from the least stamp of the pictures written to the greatest
    int64_t stampAt = 0; // the current picture's stamp, from the first one's
    int64_t stampLeast = 0;
    int64_t stampMost = 0;
    int streamType = 0;
    uint16_t program = 0;
    int rate = 25;
    Korzan::StreamParser::StreamClock clock {};
    // The signed step from one stamp to another on the stream's clock.
    auto step = [&](uint32_t from, uint32_t to) {
        int64_t d = static_cast<int64_t>(to) - static_cast<int64_t>(from);
        if (clock.wrapMs != 0) {
            const int64_t wrap = static_cast<int64_t>(clock.wrapMs);
            d = ((d % wrap) + wrap) % wrap;
            d = d > wrap / 2 ? d - wrap : d;
        }
        return d;
    };
    for (const CapturedFrame& f : frames) {
        const FrameRecord& r = f.record;
        if (r.status != SP_STATUS_OK || f.payload.empty()) {
            continue;
        }
        // A multiplex of several programs: the first key frame's program.
        if (started && r.programCount > 1 && r.programNumber != program) {
            continue;
        }
        // Audio from the first picture's time on, of a codec a standard file
        // holds.
        if (r.frameKind == SP_FRAME_AUDIO && started &&
            (clock.source == Korzan::StreamParser::ClockSource::FrameCount || step(firstStamp, r.timeStamp) >= 0)) {
            if (StandardAudio(r.encodeType)) {
                expected.audio = true;
            } else if (expected.audioLeftOut.empty()) {
                expected.audioLeftOut = "audio of encode type " + std::to_string(r.encodeType) +
                    ", a codec no standard file holds or the recording does not name";
            }
        }
        if (r.frameKind == SP_FRAME_AUDIO && StandardAudio(r.encodeType)) {
            expected.standardAudio = true;
        }
        if (r.frameKind == SP_FRAME_VIDEO && RawDemuxer(r.encodeType) == nullptr && r.encodeType != 0) {
            expected.otherVideo = r.encodeType;
        }
        if (r.frameKind != SP_FRAME_VIDEO || RawDemuxer(r.encodeType) == nullptr) {
            continue;
        }
        if (!started) {
            if (!IsKey(r)) {
                continue;
            }
            started = true;
            program = r.programNumber;
            expected.encodeType = r.encodeType;
            firstStamp = r.timeStamp;
            lastStamp = r.timeStamp;
            streamType = HandleStreamType(row);
            clock = Korzan::StreamParser::StreamClockOf(streamType);
            rate = r.frameRate > 0 ? r.frameRate : 25;
        }
        if (r.encodeType != expected.encodeType) {
            continue;
        }
        if (IsKey(r)) {
            expected.keys.push_back(expected.frames);
        }
        if (expected.frames > 0) {
            // The records come in decoding order and their stamps are
            // decoding or presentation times: the span runs from the least
            // to the greatest.  A stamp that does not move on counts one
            // frame where stamps do not step back (no B pictures).
            const int64_t d = step(lastStamp, r.timeStamp);
            stampAt += d != 0 ? d : 1000 / rate;
            stampLeast = std::min(stampLeast, stampAt);
            stampMost = std::max(stampMost, stampAt);
            stampSpan = stampMost - stampLeast;
        }
        ++expected.frames;
        lastStamp = r.timeStamp;
        AppendBytes(&expected.bare, f.payload);
    }
    expected.frameSeconds = 1.0 / rate;
    if (clock.source == Korzan::StreamParser::ClockSource::FrameCount) {
        expected.seconds = static_cast<double>(expected.frames) / rate;
    } else {
        expected.seconds = static_cast<double>(stampSpan) / 1000 + expected.frameSeconds;
    }
    return expected;
}

std::string OutPath(const std::string& name)
{
    return UniqueTempPath("remux-" + name);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// No file under the output's name, and no temporary one beside it.
void ExpectNoOutput(const std::string& output)
{
    EXPECT_FALSE(fs::exists(output)) << output;
    std::error_code error;
    const fs::path dir = fs::path(output).parent_path();
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.empty() ? "." : dir, error)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind(fs::path(output).filename().string() + ".", 0), 0u) << "left behind: " << name;
    }
}

class StreamRemux : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveFfmpeg()) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the output back";
        }
    }
};

} // namespace

// Every fixture, to MP4 (the other containers have their tests below): as
// many video frames as good video records (from the first key frame on),
// the same key frames, the duration within one frame, a clean decode
// wherever the recording's own video decodes cleanly, and audio where the
// recording has some from the first picture on.  Rows without video are
// skipped.
TEST_F(StreamRemux, EveryConformanceFixtureReadsBack)
{
    const std::vector<FixtureRow> rows = ConformanceRows();
    ASSERT_FALSE(rows.empty());
    std::atomic<size_t> checked { 0 };
    // The fixtures side by side, as a batch of the tool's own.
    StreamParser_SetLog(0, nullptr, nullptr);
    auto work = [&](size_t index, std::FILE*, std::FILE*) {
        const FixtureRow& row = rows[index];
        SCOPED_TRACE(row.fixture);
        const ExpectedVideo expected = Expect(row);
        // A fixture may have two rows (detected and of a given type): each
        // row's files have names of their own.
        const std::string name = std::to_string(index) + "-" + fs::path(row.fixture).filename().string();
        std::vector<std::string> args;
        if (row.streamType != 0) {
            args.insert(args.end(), { "--type", std::to_string(row.streamType) });
        }
        if (!row.keyFile.empty()) {
            args.insert(args.end(), { "--key-file", TestDataPath(row.keyFile) });
        }
        const std::string output = OutPath(name + ".mp4");
        args.insert(args.end(), { TestDataPath(row.fixture), output });
        if (expected.frames == 0) {
            ToolRun run = Remux(args);
            if (expected.otherVideo == 0 && expected.standardAudio) {
                // Audio alone: written, and decoded cleanly.
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_FALSE(ProbePackets(output, "a").empty()) << run.err;
                EXPECT_EQ(Command("ffmpeg -v error -i " + Quoted(output) + " -f null -"), "");
                ++checked;
                fs::remove(output);
                return 0;
            }
            // Nothing a standard file holds (video of another codec, audio
            // of none named, no record at all): refused, and why.
            EXPECT_EQ(run.status, kRemuxUnrecognised) << run.err;
            EXPECT_FALSE(run.err.empty());
            ExpectNoOutput(output);
            std::printf(
                "[ refused  ] %s: %s", row.fixture.c_str(), run.err.substr(run.err.rfind("streamremux:")).c_str());
            return 0;
        }
        // The recording's own video, bare: when it does not decode cleanly
        // (a fixture of made-up payloads), neither can the file.
        const std::string bare = OutPath(name + ".bare");
        WriteFile(bare, expected.bare);
        const bool ownVideoDecodes = Command(
            std::string("ffmpeg -v error -f ") + RawDemuxer(expected.encodeType) + " -i " + Quoted(bare) + " -f null -")
                                         .empty();
        fs::remove(bare);

        ToolRun run = Remux(args);
        EXPECT_EQ(run.status, 0) << run.err;
        if (run.status != 0) {
            return 1;
        }
        std::vector<ProbedPacket> video = ProbePackets(output, "v");
        EXPECT_EQ(video.size(), expected.frames) << run.err;
        std::vector<size_t> keys;
        double end = 0;
        double start = video.empty() ? 0 : video[0].pts;
        for (size_t i = 0; i < video.size(); ++i) {
            if (video[i].key) {
                keys.push_back(i);
            }
            end = std::max(end, video[i].pts + video[i].duration);
            start = std::min(start, video[i].pts);
        }
        EXPECT_NEAR(end - start, expected.seconds, expected.frameSeconds + 1e-3);
        // ffprobe takes the key flags from its own reading of the pictures,
        // which made-up payloads defeat.
        if (ownVideoDecodes) {
            EXPECT_EQ(keys, expected.keys);
            EXPECT_EQ(Command("ffmpeg -v error -i " + Quoted(output) + " -f null -"), "");
        }
        if (expected.audio) {
            EXPECT_FALSE(ProbePackets(output, "a").empty()) << "audio left out: " << run.err;
        } else if (!expected.audioLeftOut.empty()) {
            std::printf("[ no audio ] %s: %s\n", row.fixture.c_str(), expected.audioLeftOut.c_str());
            EXPECT_NE(run.err.find("no place in a standard file"), std::string::npos) << run.err;
        }
        ++checked;
        fs::remove(output);
        return 0;
    };
    RunBatch(rows.size(), 4, work, stdout, stderr);
    EXPECT_GT(checked.load(), 0u);
}

namespace {

// sample.kzav's video rebuilt with the 16-bit stamps starting just before
// the wrap and a whole GOP (frames 50 to 74: 25 sequence numbers, one
// second) missing; frame `damaged` fails its payload check.
std::vector<uint8_t> WrapAndGapRecording(std::vector<double>* expectedSeconds, size_t damaged = SIZE_MAX)
{
    std::vector<CapturedFrame> frames = FeedThroughApi(ReadTestFile("sample.kzav"), FeedOptions {});
    std::vector<uint8_t> out;
    constexpr uint32_t kStart = 64000; // wraps 38.4 frames in
    size_t index = 0;
    for (const CapturedFrame& f : frames) {
        if (f.record.frameKind != SP_FRAME_VIDEO) {
            continue;
        }
        const size_t i = index++;
        if (i >= 50 && i < 75) {
            continue;
        }
        const uint32_t ms = static_cast<uint32_t>(i * 40);
        KzavFrameFields fields;
        fields.kind = IsKey(f.record) ? 0xFD : 0xFC;
        fields.sequence = static_cast<uint32_t>(i + 1);
        fields.timeStamp = static_cast<uint16_t>(kStart + ms);
        fields.packedTime = PackKzavTime(2026, 12, 23, 8, 30, static_cast<int>(ms / 1000));
        if (IsKey(f.record)) {
            fields.tags = { 0x82, 0, 0, 0, 352 & 0xFF, 352 >> 8, 288 & 0xFF, 288 >> 8, 0x81, 0, 2, 25 };
        }
        if (i == damaged) {
            // Payload check of an unknown method against 1: always fails.
            fields.tags.insert(fields.tags.end(), { 0x88, 9, 0, 0, 1, 0, 0, 0 });
        }
        fields.payload = f.payload;
        AppendBytes(&out, BuildKzavFrame(fields));
        expectedSeconds->push_back(ms / 1000.0);
    }
    return out;
}

} // namespace

TEST_F(StreamRemux, SequenceGapAndStampWrapKeepTheTimeLine)
{
    std::vector<double> expected;
    const std::string input = OutPath("wrap-gap.kzav");
    WriteFile(input, WrapAndGapRecording(&expected));
    for (const char* format : { "mp4", "mkv", "ts" }) {
        SCOPED_TRACE(format);
        const std::string output = OutPath(std::string("wrap-gap.") + format);
        ToolRun run = Remux({ input, output });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("gaps: 2 (sequence 50 to 76 (25 missing); time 1.960 s to 3.000 s)"), std::string::npos)
            << run.err;
        std::vector<ProbedPacket> video = ProbePackets(output, "v");
        ASSERT_EQ(video.size(), expected.size());
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_NEAR(video[i].pts - video[0].pts, expected[i], 0.0015) << "frame " << i;
        }
        EXPECT_EQ(Command("ffmpeg -v error -i " + Quoted(output) + " -f null -"), "");
        fs::remove(output);
    }
    fs::remove(input);
}

TEST_F(StreamRemux, AudioAsTheContainerAllows)
{
    const std::string input = TestDataPath("sample.kzav");
    struct Case {
        const char* format;
        const char* codec;
        const char* message; // on standard error
    } cases[] = {
        { "mkv", "pcm_alaw", "" },
        { "mp4", "pcm_alaw", "QuickTime-style" },
        { "ts", "aac", "converted to AAC" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string output = OutPath(std::string("audio.") + c.format);
        ToolRun run = Remux({ "--format", c.format, input, output });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ProbeField(output, "-select_streams a -show_entries stream=codec_name"), c.codec);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // 8 s of audio (AAC adds its priming and padding, under 0.2 s).
        std::vector<ProbedPacket> audio = ProbePackets(output, "a");
        ASSERT_FALSE(audio.empty());
        EXPECT_NEAR(audio.back().pts + audio.back().duration - audio.front().pts, 8.0, 0.2);
        EXPECT_EQ(Command("ffmpeg -v error -i " + Quoted(output) + " -f null -"), "");
        fs::remove(output);
    }
    const std::string output = OutPath("no-audio.mkv");
    ASSERT_EQ(Remux({ "--no-audio", input, output }).status, 0);
    EXPECT_EQ(ProbeField(output, "-select_streams a -show_entries stream=codec_name"), "");
    fs::remove(output);
}

TEST_F(StreamRemux, CreationTimeAndMinuteChapters)
{
    const std::string output = OutPath("chapters.mkv");
    ToolRun run = Remux({ TestDataPath("sample.kzav"), output });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ProbeField(output, "-show_entries format_tags=creation_time"), "2026-12-23T08:30:00.000000Z");
    EXPECT_EQ(ProbeField(output, "-show_entries chapter_tags=title"), "2026-12-23 08:30:00");
    fs::remove(output);
}

// --from and --to: offsets and wall-clock times, cut at key frames (one a
// second in the sample).
TEST_F(StreamRemux, CutsAtKeyFrames)
{
    struct Case {
        std::vector<std::string> cut;
        size_t frames;
        size_t keys;
    } cases[] = {
        { { "--from", "2", "--to", "5" }, 75, 3 },
        { { "--from", "1.5" }, 150, 6 },
        { { "--to", "+0:00:01.2" }, 50, 2 },
        { { "--from", "2026-12-23 08:30:03", "--to", "2026-12-23T08:30:05" }, 50, 2 },
        { { "--from", "08:30:06" }, 50, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut[1]);
        const std::string output = OutPath("cut.mkv");
        std::vector<std::string> args = c.cut;
        args.insert(args.end(), { TestDataPath("sample.kzav"), output });
        ToolRun run = Remux(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<ProbedPacket> video = ProbePackets(output, "v");
        EXPECT_EQ(video.size(), c.frames);
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video[0].key);
        EXPECT_EQ(
            static_cast<size_t>(std::count_if(video.begin(), video.end(), [](auto& p) { return p.key; })), c.keys);
        fs::remove(output);
    }
    const std::string output = OutPath("cut-empty.mkv");
    ToolRun run = Remux({ "--from", "20", TestDataPath("sample.kzav"), output });
    EXPECT_EQ(run.status, kRemuxUnrecognised);
    EXPECT_NE(run.err.find("nothing between --from and --to"), std::string::npos) << run.err;
    ExpectNoOutput(output);
}

TEST_F(StreamRemux, DamagedRecordsLeftOutOrKept)
{
    std::vector<double> seconds;
    const std::string input = OutPath("damaged.kzav");
    WriteFile(input, WrapAndGapRecording(&seconds, 10));
    const std::string output = OutPath("damaged.mkv");
    ToolRun run = Remux({ input, output });
    ASSERT_EQ(run.status, 0) << run.err;
    // The parser reports the frame lost after it too (status 7).
    EXPECT_NE(run.err.find("left out: 2 damaged records (status 4: 1, status 7: 1)"), std::string::npos) << run.err;
    EXPECT_EQ(ProbePackets(output, "v").size(), seconds.size() - 1);
    run = Remux({ "--keep-damaged", input, output });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("damaged records kept: 1"), std::string::npos) << run.err;
    EXPECT_EQ(ProbePackets(output, "v").size(), seconds.size());
    fs::remove(output);
    fs::remove(input);
}

// Bad input: a clear message, the exit status, and nothing under the
// output's name (nor a temporary file left beside it).
TEST_F(StreamRemux, BadInputLeavesNoOutput)
{
    const std::string garbage = OutPath("garbage.bin");
    WriteFile(garbage, std::vector<uint8_t>(50000, 0x5A));
    const std::string empty = OutPath("empty.bin");
    WriteFile(empty, {});
    const std::string output = OutPath("bad.mp4");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        { { TestDataPath("no-such-file.kzav"), output }, kRemuxUnreadable, "cannot be read" },
        { { TestDataPath("kzav"), output }, kRemuxUnreadable, "is a directory" },
        { { garbage, output }, kRemuxUnrecognised, "format not recognised" },
        { { empty, output }, kRemuxUnrecognised, "format not recognised" },
        { { TestDataPath("sample.kzav"), "/nonexistent-dir/out.mp4" }, kRemuxUnreadable, "cannot be written" },
        { { "--format", "avi", TestDataPath("sample.kzav"), output }, kRemuxUsage, "not mp4, mkv or ts" },
        { { "--from", "yesterday", TestDataPath("sample.kzav"), output }, kRemuxUsage, "not a time" },
        { { TestDataPath("sample.kzav") }, kRemuxUsage, "INPUT and OUTPUT needed" },
        { { "--key-file", TestDataPath("sample.kzav"), TestDataPath("sample.kzav"), output }, kRemuxUsage,
            "16, 24 or 32 bytes" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ToolRun run = Remux(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        ExpectNoOutput(output);
    }
    // Every fuzzing find: a status and a message, or a file that reads back.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(TestDataPath("regressions"), error)) {
        SCOPED_TRACE(entry.path().string());
        ToolRun run = Remux({ entry.path().string(), output });
        if (run.status == 0) {
            EXPECT_FALSE(ProbePackets(output, "v").empty() && ProbePackets(output, "a").empty());
            fs::remove(output);
        } else {
            EXPECT_FALSE(run.err.empty());
            ExpectNoOutput(output);
        }
    }
    fs::remove(garbage);
    fs::remove(empty);
}

// Ended while writing (the input a pipe that stops in the middle): the
// temporary file goes with the process, and nothing has the output's name.
TEST_F(StreamRemux, InterruptedRunLeavesNothing)
{
    const std::string fifo = OutPath("interrupt.fifo");
    const std::string output = OutPath("interrupt.mkv");
    const std::string script = "set -e; rm -f " + Quoted(fifo) + "; mkfifo " + Quoted(fifo) + "; " +
        Quoted(STREAMREMUX_PATH) + " " + Quoted(fifo) + " " + Quoted(output) + " & pid=$!; " + "exec 3>" +
        Quoted(fifo) + "; head -c 60000 " + Quoted(TestDataPath("sample.kzav")) + " >&3; " +
        "for i in $(seq 50); do ls " + Quoted(output) + ".*.part >/dev/null 2>&1 && break; sleep 0.1; done; " + "ls " +
        Quoted(output) + ".*.part >/dev/null && echo writing; kill -TERM $pid; wait $pid || echo status $?; " +
        "exec 3>&-; rm -f " + Quoted(fifo);
    int status = 0;
    const std::string text = Command("bash -c " + Quoted(script), &status);
    EXPECT_EQ(text, "writing\nstatus 143\n");
    ExpectNoOutput(output);
}

// A file cut in the middle of a frame: everything before it is written.
TEST_F(StreamRemux, CutShortRecordingKeepsWhatCameBefore)
{
    std::vector<uint8_t> bytes = ReadTestFile("sample.kzav");
    bytes.resize(bytes.size() / 2 + 17);
    const std::string input = OutPath("half.kzav");
    WriteFile(input, bytes);
    std::vector<CapturedFrame> frames = FeedThroughApi(bytes, FeedOptions {});
    const size_t good = static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const CapturedFrame& f) {
        return f.record.frameKind == SP_FRAME_VIDEO && f.record.status == SP_STATUS_OK;
    }));
    const std::string output = OutPath("half.mkv");
    ToolRun run = Remux({ input, output });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ProbePackets(output, "v").size(), good);
    EXPECT_EQ(Command("ffmpeg -v error -i " + Quoted(output) + " -f null -"), "");
    fs::remove(output);
    fs::remove(input);
}

// Several inputs into a directory, --jobs at a time; a bad one is reported
// and the others are written.
TEST_F(StreamRemux, ManyFilesIntoADirectory)
{
    const fs::path dir = OutPath("batch-out");
    fs::remove_all(dir);
    ToolRun run =
        Remux({ "--jobs", "3", "--format", "mkv", TestDataPath("sample.kzav"), TestDataPath("raw/h264_bframes.h264"),
            TestDataPath("no-such-file.kzav"), TestDataPath("raw/mpeg2.m2v"), dir.string() });
    EXPECT_EQ(run.status, kRemuxUnreadable) << run.err;
    EXPECT_TRUE(fs::exists(dir / "sample.mkv"));
    EXPECT_TRUE(fs::exists(dir / "h264_bframes.mkv"));
    EXPECT_TRUE(fs::exists(dir / "mpeg2.mkv"));
    EXPECT_FALSE(fs::exists(dir / "no-such-file.mkv"));
    // The summaries in input order.
    const size_t sample = run.err.find("sample.kzav ->");
    const size_t missing = run.err.find("no-such-file.kzav: cannot be read");
    const size_t mpeg2 = run.err.find("mpeg2.m2v ->");
    EXPECT_LT(sample, missing) << run.err;
    EXPECT_LT(missing, mpeg2) << run.err;
    EXPECT_NE(mpeg2, std::string::npos);

    // --recursive keeps the folders.
    const fs::path tree = OutPath("batch-tree");
    fs::remove_all(tree);
    run = Remux({ "--recursive", TestDataPath("es"), tree.string() });
    EXPECT_NE(run.status, 0); // the .expect and script files are not recordings
    EXPECT_TRUE(fs::exists(tree / "h264_cif_25.mp4")) << run.err;
    EXPECT_TRUE(fs::exists(tree / "mpeg4_320x240_30.mp4"));
    EXPECT_NE(run.err.find("make_es_samples.sh: format not recognised"), std::string::npos);
    fs::remove_all(dir);
    fs::remove_all(tree);
}

// The time line on its own.
TEST(RemuxTimeline, SixteenBitClockWrapsGapsAndResets)
{
    const int64_t second = 1000;
    auto wall = [](int s) { return Korzan::Tools::WallClockMs(2026, 12, 23, 8, 30 + s / 60, s % 60, 0); };
    ClockUnwrapper clock(65536, 40);
    EXPECT_EQ(clock.Unwrap(65000, wall(0)), 0);
    EXPECT_EQ(clock.Unwrap(65500, wall(0)), 500);
    EXPECT_EQ(clock.Unwrap(400, wall(0)), 936); // across the wrap
    EXPECT_EQ(clock.Unwrap(360, wall(0)), 896); // a step back (B picture, audio)
    // 100 s later: the stamp alone would read 34.5 s ahead; the wall clock
    // says how many wraps went by.
    EXPECT_EQ(clock.Unwrap(static_cast<uint16_t>(360 + 100 * second), wall(100)), 896 + 100 * second);
    EXPECT_EQ(clock.Resets(), 0u);
    // A reset to 0 with the wall clock going on: the wall clock's step.
    EXPECT_EQ(clock.Unwrap(0, wall(101)), 896 + 101 * second);
    EXPECT_EQ(clock.Resets(), 1u);

    // Without a wall clock a huge jump of a 32-bit clock is a reset: one
    // nominal step.
    ClockUnwrapper plain(4294967296ull, 40);
    EXPECT_EQ(plain.Unwrap(1000, std::nullopt), 0);
    EXPECT_EQ(plain.Unwrap(3000, std::nullopt), 2000);
    EXPECT_EQ(plain.Unwrap(2000000000u, std::nullopt), 2040);
    EXPECT_EQ(plain.Unwrap(2000000040u, std::nullopt), 2080);
    EXPECT_EQ(plain.Resets(), 1u);
}

TEST(RemuxTimeline, DecodeTimesPrecedePresentationAndRise)
{
    // I0 P4 B2 b1 b3 P8 B6 b5 b7: B pictures that are references themselves.
    const std::vector<int64_t> pts = { 0, 4, 2, 1, 3, 8, 6, 5, 7 };
    DecodeTimes times(2, 1);
    std::vector<int64_t> dts;
    size_t added = 0;
    while (dts.size() < pts.size()) {
        while (added < pts.size() && !times.Ready(3, false)) {
            times.Add(pts[added++]);
        }
        dts.push_back(times.Next());
    }
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_LE(dts[i], pts[i]) << i;
        if (i > 0) {
            EXPECT_GT(dts[i], dts[i - 1]) << i;
        }
    }
    EXPECT_EQ(dts, (std::vector<int64_t> { -2, -1, 0, 1, 2, 3, 4, 5, 6 }));
}

TEST(RemuxTimeline, DisplayOrderByCountOrByPictureType)
{
    auto run = [](const std::vector<std::pair<bool, std::optional<OrderKey>>>& pictures) {
        DisplayOrder order;
        std::vector<DisplayOrder::Release> released;
        for (size_t i = 0; i < pictures.size(); ++i) {
            order.Add(i, pictures[i].first, pictures[i].second, 0, &released);
        }
        order.Finish(&released);
        std::vector<int64_t> index(pictures.size(), -1);
        for (const auto& r : released) {
            index[r.id] = r.index;
        }
        return index;
    };
    // Without counts: I P B B P B B.
    EXPECT_EQ(
        run({ { false, {} }, { false, {} }, { true, {} }, { true, {} }, { false, {} }, { true, {} }, { true, {} } }),
        (std::vector<int64_t> { 0, 3, 1, 2, 6, 4, 5 }));
    // Counts with a B pyramid, then a new epoch (IDR) that starts over.
    auto key = [](int64_t epoch, int64_t count) { return std::optional<OrderKey>(OrderKey { epoch, count }); };
    EXPECT_EQ(run({ { false, key(1, 0) }, { false, key(1, 8) }, { true, key(1, 4) }, { true, key(1, 2) },
                  { true, key(1, 6) }, { false, key(2, 0) }, { false, key(2, 2) } }),
        (std::vector<int64_t> { 0, 4, 2, 1, 3, 5, 6 }));
}

TEST(RemuxTimeline, PictureOrderCountsOfTheBareStreams)
{
    // The display order ffmpeg's decoders give the pictures against the
    // counts read from the slice headers.
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffprobe is needed";
    }
    for (const char* fixture : { "raw/h264_bframes.h264", "raw/h265_slices.h265", "es/h265_cif_slices.h265" }) {
        SCOPED_TRACE(fixture);
        const bool h265 = std::string(fixture).find("265") != std::string::npos;
        std::vector<CapturedFrame> frames = FeedThroughApi(ReadTestFile(fixture), FeedOptions {});
        PictureOrderReader reader(h265);
        std::vector<OrderKey> keys;
        for (const CapturedFrame& f : frames) {
            std::optional<OrderKey> key = reader.Read(f.payload);
            ASSERT_TRUE(key.has_value()) << keys.size();
            keys.push_back(*key);
        }
        // The display rank of each picture in decoding order, both ways.
        auto ranks = [](const auto& values) {
            std::vector<size_t> order(values.size());
            for (size_t i = 0; i < order.size(); ++i) {
                order[i] = i;
            }
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
            std::vector<size_t> rank(order.size());
            for (size_t i = 0; i < order.size(); ++i) {
                rank[order[i]] = i;
            }
            return rank;
        };
        // ffprobe's decoders give the pictures in display order with the
        // position of their bytes in the file: the nearest record start
        // (its own cutter may count a start code's zero byte in or out).
        std::string text = Command(std::string("ffprobe -v error -f ") + (h265 ? "hevc" : "h264") +
            " -show_entries frame=pkt_pos -of csv=p=0 " + Quoted(TestDataPath(fixture)));
        std::vector<int64_t> probed(keys.size(), -1);
        std::istringstream in(text);
        int64_t shown = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line == ",") {
                continue;
            }
            const int64_t pos = std::atoll(line.c_str());
            size_t nearest = 0;
            for (size_t i = 1; i < frames.size(); ++i) {
                if (std::llabs(static_cast<int64_t>(frames[i].offset) - pos) <
                    std::llabs(static_cast<int64_t>(frames[nearest].offset) - pos)) {
                    nearest = i;
                }
            }
            probed[nearest] = shown++;
        }
        ASSERT_EQ(probed.size(), keys.size());
        EXPECT_EQ(ranks(keys), ranks(probed));
    }
}

// MPEG audio and ADTS frames split across records as PES payloads split
// them: whole frames come out, each timed by the record it begins in when it
// is the first to begin there, and following on from the one before
// otherwise; bytes before the first header are passed over.
TEST(AudioFramer, WholeFramesOutOfRecordsThatSplitThem)
{
    struct Case {
        const char* name;
        AudioFramer::Kind kind;
        std::vector<uint8_t> header;
        uint32_t length;
        uint32_t samples;
    };
    // MPEG-1 layer II, 64 kbit/s, 48 kHz: 192 bytes, 24 ms.  ADTS AAC LC,
    // 48 kHz, one channel, 100 bytes: 1024 samples.
    const Case cases[] = {
        { "mp2", AudioFramer::Kind::MpegAudio, { 0xFF, 0xFD, 0x44, 0xC4 }, 192, 1152 },
        { "adts", AudioFramer::Kind::Adts, { 0xFF, 0xF1, 0x4C, 0x40, 0x0C, 0x9F, 0xFC }, 100, 1024 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream = { 0x12, 0x34, 0xFF }; // the tail of a frame cut off before
        for (uint8_t n = 0; n < 6; ++n) {
            std::vector<uint8_t> frame = c.header;
            frame.resize(c.length, n); // each frame's body tells which it is
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(c.kind == AudioFramer::Kind::MpegAudio ? MpegAudioFrameAt(std::span(stream).subspan(3)).has_value()
                                                           : AdtsFrameAt(std::span(stream).subspan(3)).has_value());
        // Records of 250 bytes, 1000 ms apart: a record's stamp times the
        // first frame that begins in it.
        AudioFramer framer(c.kind);
        std::vector<AudioFramer::Frame> frames;
        AudioFramer::Frame frame;
        const size_t piece = 250;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t length = std::min(piece, stream.size() - at);
            framer.Push(std::span(stream).subspan(at, length), static_cast<int64_t>(at / piece) * 1000);
            while (framer.Next(&frame)) {
                frames.push_back(frame);
            }
        }
        while (framer.Next(&frame, true)) {
            frames.push_back(frame);
        }
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_EQ(framer.Skipped(), 3u);
        const int64_t frameMs = int64_t { c.samples } * 1000 / 48000;
        int64_t expected = 0;
        size_t begun = 3; // where the frame begins in the stream
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].bytes.size(), c.length) << i;
            EXPECT_EQ(frames[i].bytes.back(), i) << i;
            EXPECT_EQ(frames[i].samples, c.samples) << i;
            // The first frame to begin in a record takes its stamp.
            const bool firstInRecord = i == 0 || (begun / piece) != ((begun - c.length) / piece);
            expected = firstInRecord ? static_cast<int64_t>(begun / piece) * 1000 : expected + frameMs;
            EXPECT_EQ(frames[i].timeMs, expected) << i;
            begun += c.length;
        }
    }
}
