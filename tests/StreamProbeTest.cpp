// streamprobe end to end on the KZAV sample: summary, frame list, JSON,
// extraction and the exit statuses.
#include "StreamProbe.h"
#include "support/TestData.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Korzan::Testing::RunTool;
using Korzan::Testing::TestDataPath;
using Korzan::Testing::ToolRun;
using Korzan::Tools::RunStreamProbe;

namespace {

ToolRun Probe(const std::vector<std::string>& args)
{
    return RunTool(RunStreamProbe, args);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const std::string kSample = TestDataPath("sample.kzav");

} // namespace

TEST(StreamProbe, SummaryOfTheKzavSample)
{
    ToolRun run = Probe({ kSample });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("format: KZAV (stream type 8)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("records: 402 (video 200, audio 200, data 2)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("damaged: 0\n"), std::string::npos);
    EXPECT_NE(run.out.find("video: H.264 352x288 25 fps\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("audio: G.711 A-law 8000 Hz 1 ch\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("first time: 2026-12-23 08:30:00.000\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("last time: 2026-12-23 08:30:07.000\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("time-stamp span: 7960\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(StreamProbe, JsonLinesCoverTheFileAndNameTheFields)
{
    ToolRun run = Probe({ "--frames", "--json", kSample });
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 402u);
    EXPECT_EQ(lines[0].rfind("{\"frameKind\":1,\"frameSubType\":0,\"encodeType\":2,\"streamType\":8,", 0), 0u)
        << lines[0];
    for (const char* key : { "\"width\":352", "\"height\":288", "\"frameRate\":25", "\"offset\":0", "\"status\":0",
             "\"year\":2026", "\"deinterlace\":2" }) {
        EXPECT_NE(lines[0].find(key), std::string::npos) << key;
    }
    // The offsets add up to the file size.
    const std::string& last = lines.back();
    size_t offsetAt = last.find("\"offset\":");
    size_t lengthAt = last.find("\"frameLength\":");
    ASSERT_NE(offsetAt, std::string::npos);
    uint64_t end = std::stoull(last.substr(offsetAt + 9)) + std::stoull(last.substr(lengthAt + 14));
    EXPECT_EQ(end, ReadFile(kSample).size());
}

TEST(StreamProbe, SameRecordsWhateverTheBlockSize)
{
    ToolRun reference = Probe({ "--frames", "--json", kSample });
    for (const char* size : { "1", "188", "4096", "1048576" }) {
        ToolRun run = Probe({ "--frames", "--json", "--block-size", size, kSample });
        EXPECT_EQ(run.out, reference.out) << "block size " << size;
    }
}

TEST(StreamProbe, ExtractedVideoIsTheConcatenatedPayload)
{
    std::string video = Korzan::Testing::UniqueTempPath("probe_video.h264");
    std::string audio = Korzan::Testing::UniqueTempPath("probe_audio.alaw");
    ToolRun run = Probe({ "--extract-video", video, "--extract-audio", audio, kSample });
    ASSERT_EQ(run.status, 0) << run.err;
    std::string bytes = ReadFile(video);
    ASSERT_GT(bytes.size(), 1000u);
    // Annex B: begins with a start code and an access unit delimiter.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\0\0\0\1\x09", 5));
    EXPECT_EQ(ReadFile(audio).size(), 200u * 320u);
#if !defined(_WIN32)
    // An ordinary player reads it: ffmpeg decodes every picture.
    if (std::system("ffprobe -version >/dev/null 2>&1") == 0) {
        const std::string command = "ffprobe -v error -count_frames -select_streams v -show_entries "
                                    "stream=nb_read_frames,width,height -of csv=p=0 '" +
            video + "'";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[128] = {};
        const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
        pclose(pipe);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(line), "352,288,200\n");
    }
#endif
    std::remove(video.c_str());
    std::remove(audio.c_str());
}

TEST(StreamProbe, ExitStatuses)
{
    std::string junk = Korzan::Testing::UniqueTempPath("probe_junk.bin");
    {
        std::ofstream out(junk, std::ios::binary);
        for (int i = 0; i < 20000; ++i) {
            out.put(static_cast<char>((i * 7919) % 251 | 0x80));
        }
    }
    // Transport-stream packets: a format the detector knows and the
    // library cannot parse.
    std::string transport = Korzan::Testing::UniqueTempPath("probe_transport.ts");
    {
        std::ofstream out(transport, std::ios::binary);
        for (int packet = 0; packet < 40; ++packet) {
            out.put(0x47);
            for (int i = 1; i < 188; ++i) {
                out.put(static_cast<char>(i == 1 ? 0x40 : 0xFF));
            }
        }
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        { { kSample }, 0, "" },
        { { "/no/such/file.kzav" }, 1, "/no/such/file.kzav: cannot be read" },
        { {}, 2, "FILE missing" },
        { { "--block-size", "0", kSample }, 2, "--block-size 0" },
        { { "--block-size" }, 2, "--block-size needs a value" },
        { { "--type", "999", kSample }, 2, "--type 999" },
        { { "--type", "9", kSample }, 2, "--type 9: no parser" },
        { { "--wobble", kSample }, 2, "--wobble: unknown option" },
        { { "--extract-video", "/dev/null", kSample, kSample }, 2, "--extract-video: only one FILE" },
        { { "--jobs", "x", kSample, kSample }, 2, "--jobs x: not a number" },
        { { "--key-file", "/no/such/key", kSample }, 1, "--key-file /no/such/key: cannot be read" },
        { { junk }, 3, "format not recognised" },
        { { transport }, 3, "is recognised but cannot be parsed" },
    };
    for (const Case& c : cases) {
        ToolRun run = Probe(c.args);
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.status == 2) {
            EXPECT_EQ(run.err.find('\n'), run.err.find("\nusage:")) << "one-line message: " << run.err;
        }
    }
    std::remove(junk.c_str());
    std::remove(transport.c_str());
}

TEST(StreamProbe, KeyNeverReachesTheOutput)
{
    std::string keyFile = Korzan::Testing::UniqueTempPath("probe_key.bin");
    {
        std::ofstream out(keyFile, std::ios::binary);
        out << "SECRETKEY0123456";
    }
    ToolRun run = Probe({ "--key-file", keyFile, "--verbose", "--frames", kSample });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(run.err.find("SECRETKEY"), std::string::npos);
    std::remove(keyFile.c_str());
}
