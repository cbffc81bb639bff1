// paplay end to end on the KZAV sample, through the adaptor and the
// project's own player core.
#include "PaPlay.h"
#include "StreamProbe.h"
#include "support/TestData.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using Korzan::Testing::RunTool;
using Korzan::Testing::TestDataPath;
using Korzan::Testing::ToolRun;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool HaveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The bytes after a binary PGM's header.
std::string PgmPixels(const std::string& pgm, int* width, int* height)
{
    int maxValue = 0;
    int consumed = 0;
    if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", width, height, &maxValue, &consumed) != 3) {
        return "";
    }
    return pgm.substr(static_cast<size_t>(consumed) + 1);
}

const std::string kSample = TestDataPath("sample.kzav");

} // namespace

TEST(PaPlay, PlaysTheSampleWithStillsIndexAndRepacking)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::path(Korzan::Testing::UniqueTempPath("paplay_test"));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string snapshot = (work / "at2000.jpg").string();
    const std::string bmp = (work / "at1000.bmp").string();
    const std::string stills = (work / "stills").string();
    const std::string kzav = (work / "repacked.kzav").string();

    ToolRun run = RunTool(Korzan::Tools::RunPaPlay,
        { "--free-run", "--snapshot", snapshot, "--at", "2000", "--stills", stills, "--every", "1000", "--index",
            "--kzav-out", kzav, kSample });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("pictures: 200\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("key frames: 8\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("picture size: 352x288\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("index: 8 key frames\n"), std::string::npos) << run.out;

    // The index lists the offsets of the I frames that streamprobe reports.
    ToolRun probe = RunTool(Korzan::Tools::RunStreamProbe, { "--frames", "--json", kSample });
    std::vector<std::string> expected;
    size_t at = 0;
    while ((at = probe.out.find("{\"frameKind\":1,\"frameSubType\":0,", at)) != std::string::npos) {
        size_t offset = probe.out.find("\"offset\":", at) + 9;
        expected.push_back(
            "key offset=" + probe.out.substr(offset, probe.out.find_first_of(",}", offset) - offset) + " ");
        at = offset;
    }
    ASSERT_EQ(expected.size(), 8u);
    for (const std::string& line : expected) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    }
    // Dated by the recording: a key frame a second from 08:30:00.
    for (int second = 0; second < 8; ++second) {
        const std::string date = " date=2026-12-23 08:30:0" + std::to_string(second) + "\n";
        EXPECT_NE(run.out.find(date), std::string::npos) << date << run.out;
    }

    // One still a second of played time, named by its time.
    int stillCount = 0;
    for (const auto& entry : fs::directory_iterator(stills)) {
        EXPECT_EQ(entry.path().extension(), ".jpg");
        ++stillCount;
    }
    EXPECT_EQ(stillCount, 8);
    EXPECT_TRUE(fs::exists(fs::path(stills) / "still-0000002000.jpg"));

    // The repacked KZAV reads back: every video frame, as KZAV.
    ToolRun back = RunTool(Korzan::Tools::RunStreamProbe, { kzav });
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find("format: KZAV (stream type 8)"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("records: 200 (video 200, audio 0, data 0)"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("damaged: 0"), std::string::npos) << back.out;
    // With the original's dates, frame for frame.
    EXPECT_NE(back.out.find("first time: 2026-12-23 08:30:00.000\n"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("last time: 2026-12-23 08:30:07.000\n"), std::string::npos) << back.out;
    auto videoDates = [](const std::string& json) {
        std::vector<std::string> dates;
        size_t start = 0;
        for (size_t end; (end = json.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = json.substr(start, end - start);
            const size_t year = line.find("\"year\":");
            if (line.find("\"frameKind\":1,") != std::string::npos && year != std::string::npos) {
                dates.push_back(line.substr(year, line.find(",\"timeStamp\"") - year));
            }
        }
        return dates;
    };
    const std::vector<std::string> originalDates = videoDates(probe.out);
    ASSERT_EQ(originalDates.size(), 200u);
    EXPECT_EQ(videoDates(RunTool(Korzan::Tools::RunStreamProbe, { "--frames", "--json", kzav }).out), originalDates);

    // A BMP still by its name.
    ToolRun bmpRun = RunTool(Korzan::Tools::RunPaPlay, { "--free-run", "--snapshot", bmp, "--at", "1000", kSample });
    ASSERT_EQ(bmpRun.status, 0) << bmpRun.err;
    std::string bmpBytes = ReadFile(bmp);
    ASSERT_EQ(bmpBytes.size(), 54u + 352u * 288u * 4u); // 32-bit pixels
    EXPECT_EQ(bmpBytes.substr(0, 2), "BM");

    // The still equals what ffmpeg decodes for the same frame (frame 50 at
    // 2000 ms, 25 a second), compared in luma.
    if (!HaveTool("djpeg") || !HaveTool("ffmpeg")) {
        GTEST_SKIP() << "djpeg or ffmpeg not installed";
    }
    const std::string ours = (work / "ours.pgm").string();
    const std::string theirs = (work / "theirs.pgm").string();
    const std::string video = (work / "video.h264").string();
    ASSERT_EQ(RunTool(Korzan::Tools::RunStreamProbe, { "--extract-video", video, kSample }).status, 0);
    ASSERT_EQ(std::system(("djpeg -grayscale -pnm -outfile '" + ours + "' '" + snapshot + "'").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + video + "' -vf 'select=eq(n\\,50)' -frames:v 1 -pix_fmt gray '" +
                  theirs + "'")
                              .c_str()),
        0);
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    std::string a = PgmPixels(ReadFile(ours), &w1, &h1);
    std::string b = PgmPixels(ReadFile(theirs), &w2, &h2);
    ASSERT_EQ(w1, 352);
    ASSERT_EQ(h1, 288);
    ASSERT_EQ(w2, w1);
    ASSERT_EQ(h2, h1);
    ASSERT_EQ(a.size(), b.size());
    double squared = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]);
        squared += d * d;
    }
    double mse = squared / static_cast<double>(a.size());
    double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 40.0);
    fs::remove_all(work);
}

TEST(PaPlay, ExitStatuses)
{
    const std::string junk = Korzan::Testing::UniqueTempPath("paplay_junk.bin");
    {
        std::ofstream file(junk, std::ios::binary);
        for (int i = 0; i < 30000; ++i) {
            file.put(static_cast<char>((i * 7919) % 251 | 0x80));
        }
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        { { "/no/such/file.kzav" }, 1, "cannot be read" },
        { {}, 2, "FILE missing" },
        { { "--fast", "9", kSample }, 2, "--fast 9" },
        { { "--snapshot", "x.jpg", kSample }, 2, "--snapshot needs --at" },
        { { "--every", "100", kSample }, 2, "--every needs --stills" },
        { { "--bogus", kSample }, 2, "--bogus: unknown option" },
        { { "--free-run", junk }, 3, "format not recognised" },
        { { "--free-run", "--snapshot", "/proc/paplay-test/x.jpg", "--at", "0", kSample }, 1, "cannot be written" },
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(Korzan::Tools::RunPaPlay, c.args);
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    std::remove(junk.c_str());
}

// AVI and FLV recordings play to their end, every picture decoded, and the
// key-frame index holds the file positions of their I frames.  The Motion
// JPEG and FLV1 pictures reach the player core bare, without a container.
TEST(PaPlay, PlaysContainerFilesToTheirEndWithTheirIndex)
{
    struct Case {
        const char* file;
        int pictures;
        int keyFrames;
    };
    const Case cases[] = {
        { "avi/h264_pcm.avi", 50, 2 },
        { "avi/opendml_h264.avi", 50, 2 },
        { "avi/dropped_mpeg4.avi", 44, 2 },
        { "flv/h264_aac.flv", 50, 2 },
        { "avi/mjpeg_aac.avi", 50, 50 },
        { "flv/flv1_mp3.flv", 50, 2 },
    };
    // Each file on a port of its own, all at once: a file's end waits two
    // seconds after its last picture.
    std::vector<std::future<ToolRun>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async, [path = TestDataPath(c.file)] {
            return RunTool(Korzan::Tools::RunPaPlay, { "--free-run", "--index", path });
        }));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        const std::string path = TestDataPath(c.file);
        const ToolRun run = runs[i].get();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("pictures: " + std::to_string(c.pictures) + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("index: " + std::to_string(c.keyFrames) + " key frames\n"), std::string::npos);
        ToolRun probe = RunTool(Korzan::Tools::RunStreamProbe, { "--frames", "--json", path });
        int keys = 0;
        size_t at = 0;
        while ((at = probe.out.find("{\"frameKind\":1,\"frameSubType\":0,", at)) != std::string::npos) {
            const size_t offset = probe.out.find("\"offset\":", at) + 9;
            const std::string line =
                "key offset=" + probe.out.substr(offset, probe.out.find_first_of(",}", offset) - offset) + " ";
            EXPECT_NE(run.out.find(line), std::string::npos) << line;
            ++keys;
            at = offset;
        }
        EXPECT_EQ(keys, c.keyFrames);
    }
}

// Every transport-stream fixture plays to its end with one decoded picture
// per video record.  The files play side by side, each on its own port.
TEST(PaPlay, PlaysEveryTransportStreamToItsEnd)
{
    const char* const names[] = { "h264_aac", "h264_aac_pes0", "h265_aac", "mpeg2_mp2", "mpeg4_aac", "g711a", "g711u",
        "two_programs", "muxrate", "pts_2pow32", "pts_wrap", "gst_h264_aac" };
    std::vector<std::future<ToolRun>> runs;
    for (const char* name : names) {
        runs.push_back(std::async(std::launch::async, [name] {
            return RunTool(Korzan::Tools::RunPaPlay, { "--free-run", TestDataPath(std::string("ts/") + name + ".ts") });
        }));
    }
    for (size_t n = 0; n < runs.size(); ++n) {
        SCOPED_TRACE(names[n]);
        ToolRun run = runs[n].get();
        ASSERT_EQ(run.status, 0) << run.err;
        Korzan::Testing::FeedOptions options;
        size_t pictures = 0;
        for (const auto& frame : Korzan::Testing::FeedThroughApi(
                 Korzan::Testing::ReadTestFile(std::string("ts/") + names[n] + ".ts"), options)) {
            pictures += frame.record.frameKind == SP_FRAME_VIDEO && frame.record.status == SP_STATUS_OK ? 1 : 0;
        }
        EXPECT_NE(run.out.find("pictures: " + std::to_string(pictures) + "\n"), std::string::npos) << run.out;
    }
}

// Program streams play to their end: one decoded picture per video record,
// and the key-frame index at the I frames' places in the file.
TEST(PaPlay, PlaysProgramStreamsToTheirEnd)
{
    const char* const names[] = { "ff_h264_mp2.vob", "ff_h265_mp2.vob", "ff_mpeg2_ac3.vob", "ff_mpeg4_mp2.vob",
        "gst_h264.mpg" };
    constexpr size_t kCount = sizeof(names) / sizeof(names[0]);
    ToolRun plays[kCount];
    ToolRun probes[kCount];
    // Each play waits out the end of its file: run them side by side.
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kCount; ++k) {
        threads.emplace_back([&, k] {
            const std::string file = TestDataPath(std::string("ps/") + names[k]);
            plays[k] = RunTool(Korzan::Tools::RunPaPlay, { "--free-run", "--index", file });
            probes[k] = RunTool(Korzan::Tools::RunStreamProbe, { "--frames", "--json", file });
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t k = 0; k < kCount; ++k) {
        SCOPED_TRACE(names[k]);
        ASSERT_EQ(plays[k].status, 0) << plays[k].err;
        const std::string& probe = probes[k].out;
        size_t videoRecords = 0;
        std::vector<std::string> keys;
        for (size_t at = 0; (at = probe.find("{\"frameKind\":1,", at)) != std::string::npos; ++at) {
            ++videoRecords;
            if (probe.compare(at, 31, "{\"frameKind\":1,\"frameSubType\":0") == 0) {
                const size_t offset = probe.find("\"offset\":", at) + 9;
                keys.push_back("key offset=" + probe.substr(offset, probe.find_first_of(",}", offset) - offset) + " ");
            }
        }
        EXPECT_EQ(videoRecords, 50u);
        EXPECT_NE(plays[k].out.find("pictures: " + std::to_string(videoRecords) + "\n"), std::string::npos)
            << plays[k].out;
        EXPECT_NE(plays[k].out.find("index: " + std::to_string(keys.size()) + " key frames\n"), std::string::npos)
            << plays[k].out;
        for (const std::string& line : keys) {
            EXPECT_NE(plays[k].out.find(line), std::string::npos) << line;
        }
    }
}

// Every vendor fixture plays to its end, picture for picture, and its
// extracted video is the clip it was made from.  The files play side by side,
// each on its own port, since each ends two seconds after its last picture.
TEST(PaPlay, VendorFormatsPlayToTheirEndAndExtractTheirSource)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::path(Korzan::Testing::UniqueTempPath("paplay_vendor"));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string h264 = ReadFile(TestDataPath("vendor/h264_source.h264"));
    // The Dali stream that switches from MPEG-4 to H.264 plays in
    // PlaysRecordingsWhoseVideoCodecChanges.
    const char* const files[] = { "vendor/hengyi.hy", "vendor/huanghe.hh", "vendor/langchi.lc", "vendor/tdwy.tdwy",
        "vendor/dali.dali", "vendor/lvff.lvff", "vendor/mdvrx.mdvrx", "vendor/pu8000.pu", "vendor/dvr.dvr",
        "vendor/zwsj.zwsj", "vendor/sanli.sanli", "vendor/qel.qel", "vendor/kaer.kaer", "vendor/ifv.ifv",
        "vendor/liyuan.ly" };
    std::vector<ToolRun> runs(std::size(files));
    std::vector<std::thread> players;
    for (size_t k = 0; k < std::size(files); ++k) {
        players.emplace_back([&runs, &files, k] {
            runs[k] = RunTool(Korzan::Tools::RunPaPlay, { "--free-run", TestDataPath(files[k]) });
        });
    }
    for (std::thread& player : players) {
        player.join();
    }
    for (size_t k = 0; k < std::size(files); ++k) {
        SCOPED_TRACE(files[k]);
        ASSERT_EQ(runs[k].status, 0) << runs[k].err;
        EXPECT_NE(runs[k].out.find("pictures: 40\n"), std::string::npos) << runs[k].out;
        const std::string video = (work / "video.h264").string();
        ASSERT_EQ(
            RunTool(Korzan::Tools::RunStreamProbe, { "--extract-video", video, TestDataPath(files[k]) }).status, 0);
        // Liyuan's frames carry their units re-cut (VendorHeaderStreamTest
        // checks them against its manifest).
        if (std::string(files[k]) != "vendor/liyuan.ly") {
            EXPECT_TRUE(ReadFile(video) == h264);
        }
    }
    fs::remove_all(work);
}

namespace {

// The VOB and Hik fixtures play to their end: one decoded picture per good
// video record of the stream as the adaptor's parser sees it.
TEST(PaPlay, PlaysVobAndHikStreamsToTheirEnd)
{
    const char* const names[] = { "vob/mpeg2_mp2.vob", "vob/mpeg2_ac3.vob", "vob/dvd_mpeg2_mp2.vob",
        "hik/hik_ps_h264.mpg", "hik/hik_private_a.hik", "hik/hik_private_b.hik", "hik/hik_private_damaged.hik" };
    std::vector<std::future<ToolRun>> runs;
    for (const char* name : names) {
        runs.push_back(std::async(std::launch::async, [name] {
            return RunTool(Korzan::Tools::RunPaPlay, { "--free-run", TestDataPath(name) });
        }));
    }
    for (size_t n = 0; n < runs.size(); ++n) {
        SCOPED_TRACE(names[n]);
        ToolRun run = runs[n].get();
        ASSERT_EQ(run.status, 0) << run.err;
        Korzan::Testing::FeedOptions options;
        size_t pictures = 0;
        for (const auto& frame : Korzan::Testing::FeedThroughApi(Korzan::Testing::ReadTestFile(names[n]), options)) {
            pictures += frame.record.frameKind == SP_FRAME_VIDEO && frame.record.status == SP_STATUS_OK ? 1 : 0;
        }
        ASSERT_GT(pictures, 0u);
        EXPECT_NE(run.out.find("pictures: " + std::to_string(pictures) + "\n"), std::string::npos) << run.out;
    }
}

} // namespace

// The older formats and the Star and SSAV relays play to their end, picture for
// picture, through their relays and inner parsers.  (The old audio streams
// have no picture: paplay waits for one and gives up, so they are left out.)
TEST(PaPlay, OlderFormatsAndRelaysPlayToTheirEnd)
{
    struct Played {
        const char* file;
        int pictures;
    };
    const Played files[] = { { "old/new4.kzo", 40 }, { "old/new192.kzo", 40 }, { "old/new193.kzo", 40 },
        { "old/kzpt.kzo", 40 }, { "old/hb.kzo", 40 }, { "star/star.star", 40 }, { "star/star_kzav.star", 40 },
        { "star/star_recut.star", 40 }, { "star/star_hik.star", 40 }, { "ssav/ssav_ps.ssav", 30 },
        { "ssav/ssav_private.ssav", 30 } };
    std::vector<ToolRun> runs(std::size(files));
    std::vector<std::thread> players;
    for (size_t k = 0; k < std::size(files); ++k) {
        players.emplace_back([&runs, &files, k] {
            runs[k] = RunTool(Korzan::Tools::RunPaPlay, { "--free-run", TestDataPath(files[k].file) });
        });
    }
    for (std::thread& player : players) {
        player.join();
    }
    for (size_t k = 0; k < std::size(files); ++k) {
        SCOPED_TRACE(files[k].file);
        ASSERT_EQ(runs[k].status, 0) << runs[k].err;
        EXPECT_NE(runs[k].out.find("pictures: " + std::to_string(files[k].pictures) + "\n"), std::string::npos)
            << runs[k].out;
    }
}

// A recording whose video codec changes in the middle plays every picture of
// both codecs: the bare stream the adaptor pushes changes codec too.
TEST(PaPlay, PlaysRecordingsWhoseVideoCodecChanges)
{
    const char* const files[] = { "ts/pmt_change.ts", "ps/dev_h264_h265.mpg", "vendor/dali_switch.dali" };
    std::vector<std::future<ToolRun>> runs;
    for (const char* file : files) {
        runs.push_back(std::async(std::launch::async, [file] {
            return RunTool(Korzan::Tools::RunPaPlay, { "--free-run", TestDataPath(file) });
        }));
    }
    for (size_t n = 0; n < runs.size(); ++n) {
        SCOPED_TRACE(files[n]);
        ToolRun run = runs[n].get();
        ASSERT_EQ(run.status, 0) << run.err;
        size_t pictures = 0;
        std::vector<int32_t> encodeTypes;
        for (const auto& frame :
            Korzan::Testing::FeedThroughApi(Korzan::Testing::ReadTestFile(files[n]), Korzan::Testing::FeedOptions {})) {
            if (frame.record.frameKind == SP_FRAME_VIDEO && frame.record.status == SP_STATUS_OK) {
                ++pictures;
                if (encodeTypes.empty() || encodeTypes.back() != frame.record.encodeType) {
                    encodeTypes.push_back(frame.record.encodeType);
                }
            }
        }
        EXPECT_EQ(encodeTypes.size(), 2u); // the fixture does change codec
        EXPECT_NE(run.out.find("pictures: " + std::to_string(pictures) + "\n"), std::string::npos) << run.out;
    }
}
