// streamprobe end to end on the KZAV sample: summary, frame list, JSON,
// extraction and the exit statuses.
#include "StreamProbe.h"
#include "RtpCapture.h"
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

// Only text closed by a newline counts as a line: for a, newline, b the result is just a. A count
// of lines therefore also shows that the last one was ended properly.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A file that cannot be opened gives an empty string instead of an error, so callers have to check
// the size or content themselves. Binary mode keeps the bytes unchanged, which the size checks
// rely on.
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
    // Two hundred pictures at 25 a second lie 40 ms apart, and 199 gaps of 40 make 7960. The two
    // printed times differ by 7000 ms only, so the span cannot be derived from them.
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
    // The 9 and 14 skip the quoted key and its colon, and stoull stops at the first character that
    // is no digit. Only the last record is needed: its start plus its length has to land exactly
    // on the end of the file, so no tail is left unreported.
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
    // G.711 uses one byte a sample: 320 bytes are 40 ms at 8000 Hz, and 200 records make 64000
    // bytes, or 8 seconds.
    EXPECT_EQ(ReadFile(audio).size(), 200u * 320u);
#if !defined(_WIN32)
    // An ordinary player reads it: ffmpeg decodes every picture.
    if (std::system("ffprobe -version >/dev/null 2>&1") == 0) {
        // ffprobe decodes the whole stream to count its pictures and prints the fields in its own
        // order, width and height before the count, whatever order is asked for. The quotes around
        // the path hold only while it has no single quote in it.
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

// --extract-video of the H.264 in AVI and FLV fixtures is an Annex B stream
// that ffmpeg decodes, picture for picture, to what it decodes from the file.
TEST(StreamProbe, ExtractedH264OfContainersDecodesLikeTheFile)
{
#if defined(_WIN32)
    GTEST_SKIP() << "ffmpeg runs on Linux";
#else
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    // Gives the last comma-separated field of each framemd5 line, the checksum, and drops the
    // header lines, which start with #. Time stamps and durations are cut off, since a bare H.264
    // stream lacks the container's timing and could differ there. The newline stays on each entry,
    // equally on both sides. When the pipe cannot be opened the list is empty.
    auto hashes = [](const std::string& command) {
        std::vector<std::string> hashes;
        std::FILE* pipe = popen(command.c_str(), "r");
        char line[512];
        while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
            std::string text(line);
            if (!text.empty() && text[0] != '#') {
                hashes.push_back(text.substr(text.rfind(',') + 1));
            }
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return hashes;
    };
    for (const char* fixture : { "avi/h264_pcm.avi", "avi/pipe_h264.avi", "avi/gst_h264_mulaw.avi",
             "avi/opendml_h264.avi", "flv/h264_aac.flv", "flv/gst_h264_aac.flv" }) {
        SCOPED_TRACE(fixture);
        const std::string source = TestDataPath(fixture);
        const std::string video = Korzan::Testing::UniqueTempPath("probe_container.h264");
        ToolRun run = Probe({ "--extract-video", video, source });
        ASSERT_EQ(run.status, 0) << run.err;
        const auto ours = hashes("ffmpeg -v error -f h264 -i '" + video + "' -f framemd5 - 2>/dev/null");
        const auto theirs = hashes("ffmpeg -v error -i '" + source + "' -map 0:v -f framemd5 - 2>/dev/null");
        // Without a fixed count two empty lists would compare equal, and the fixture would pass
        // with nothing decoded.
        EXPECT_EQ(ours.size(), 50u);
        EXPECT_EQ(ours, theirs);
        std::remove(video.c_str());
    }
#endif
}

TEST(StreamProbe, ExitStatuses)
{
    std::string junk = Korzan::Testing::UniqueTempPath("probe_junk.bin");
    {
        std::ofstream out(junk, std::ios::binary);
        for (int i = 0; i < 20000; ++i) {
            // The modulo is worked out before the OR, so each byte lies in 0x80 to 0xFF: i = 1
            // gives 138, which has the top bit already, and i = 2 gives 25, which becomes 153. No
            // byte is 0 or 1, so no 00 00 01 start code can turn up by chance.
            out.put(static_cast<char>((i * 7919) % 251 | 0x80));
        }
    }
    // ISO base media boxes: a format the detector knows and the library
    // cannot parse.
    std::string boxes = Korzan::Testing::UniqueTempPath("probe_boxes.mp4");
    {
        std::ofstream out(boxes, std::ios::binary);
        const char header[] = { 0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0 };
        out.write(header, sizeof(header));
        // Box sizes are big-endian and count their own 8-byte head: 0x4E28 is 20008, the head plus
        // the 20000 zeros written below. A change to the loop count needs a change here, or the
        // box no longer ends with the file.
        const char movie[] = { 0, 0, 0x4E, 0x28, 'm', 'o', 'o', 'v' };
        out.write(movie, sizeof(movie));
        for (int i = 0; i < 20000; ++i) {
            out.put(0);
        }
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // In this table 1 means an input that cannot be read, 2 a bad command line and 3 data that
    // cannot be parsed. The MPEG-1 file appears twice, since detection and a forced type both end
    // in 3 but with different messages. An empty message is found in any text, so those rows test
    // the status alone.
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
        { { boxes }, 3, "is recognised but cannot be parsed" },
        // An MPEG-1 system stream is not parsed as MPEG-2.
        { { TestDataPath("ps/ff_mpeg1.mpg") }, 3, "format not recognised" },
        { { "--type", "7", TestDataPath("ps/ff_mpeg1.mpg") }, 3, "not its format" },
        { { TestDataPath("ps/ff_h264_mp2.vob") }, 0, "" },
    };
    for (const Case& c : cases) {
        ToolRun run = Probe(c.args);
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.status == 2) {
            // The first newline must be the one right before the usage text. For an error of six
            // characters both searches give 6; a second message line would make the first search
            // stop earlier than the other.
            EXPECT_EQ(run.err.find('\n'), run.err.find("\nusage:")) << "one-line message: " << run.err;
        }
        if (std::string(c.message) == "format not recognised") {
            EXPECT_NE(run.out.find("format: not recognised\n"), std::string::npos) << run.out;
        }
    }
    std::remove(junk.c_str());
    std::remove(boxes.c_str());
}

TEST(StreamProbe, KeyNeverReachesTheOutput)
{
    std::string keyFile = Korzan::Testing::UniqueTempPath("probe_key.bin");
    {
        std::ofstream out(keyFile, std::ios::binary);
        // The key is plain text, so a simple search can spot it in the output. Only its leading
        // letters are searched for, which also finds a key cut short after them.
        out << "SECRETKEY0123456";
    }
    ToolRun run = Probe({ "--key-file", keyFile, "--verbose", "--frames", kSample });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(run.err.find("SECRETKEY"), std::string::npos);
    std::remove(keyFile.c_str());
}

namespace {

#if !defined(_WIN32)
// What ffmpeg decodes from a file: one line per picture (its checksum).
std::string DecodedPictures(const std::string& path, const char* format)
{
    // Field 6 of a framemd5 line is the checksum, so time stamps play no part in a comparison. The
    // format is forced because the input is a bare stream. Errors are discarded and a pipe that
    // fails to open gives an empty string, so a caller has to rule out an empty result.
    const std::string command = std::string("ffmpeg -v error -f ") + format + " -i '" + path +
        "' -f framemd5 - 2>/dev/null | grep -v '^#' | cut -d, -f6";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        out += line;
    }
    pclose(pipe);
    return out;
}
#endif

} // namespace

// --rtp: RTP captures in the RFC 4571 framing and pcap give the streams, the
// packets, the losses, and video that decodes picture for picture to the
// pictures of the stream that was packetised.
TEST(StreamProbe, RtpCaptures)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        const char* original; // the packetised video, if any
        const char* format;
    };
    const std::string h264 = TestDataPath("rtp/rtp_h264.rtp");
    const std::string stapa = TestDataPath("rtp/rtp_h264_stapa.rtp");
    const std::string pcap = TestDataPath("rtp/rtp_mixed.pcap");
    // Payload types 96 and 97 are dynamic in RTP, with no fixed codec, so these captures need
    // --rtp-map; JPEG and PCMU have static numbers and go without. The list is not const, as a
    // case may be added and the loop changes args.
    std::vector<Case> cases = {
        { { "--rtp", "--rtp-map", "96=H264", h264 },
            { "records: 50 (video 50, audio 0, data 0)", "video: H.264 320x240 25 fps",
                "rtp stream: ssrc 0x11223344 payload type 96, 108 packets, 0 lost, video H264" },
            "rtp/rtp_h264.h264", "h264" },
        { { "--rtp", "--rtp-map", "96=H264", stapa }, { "records: 50 (video 50, audio 0, data 0)" },
            "rtp/rtp_h264_stapa.h264", "h264" },
        { { "--rtp", TestDataPath("rtp/rtp_jpeg.rtp") },
            { "records: 10 (video 10, audio 0, data 0)", "video: Motion JPEG 320x240 0 fps" }, "rtp/rtp_jpeg.mjpeg",
            "mjpeg" },
        { { "--rtp", "--rtp-map", "97=AAC/44100/2", TestDataPath("rtp/rtp_aac.rtp") },
            { "audio: AAC 44100 Hz 2 ch",
                "rtp stream: ssrc 0x11223344 payload type 97, 41 packets, 0 lost, audio AAC" },
            nullptr, nullptr },
        { { "--rtp", TestDataPath("rtp/rtp_pcmu.rtp") }, { "audio: G.711 mu-law 8000 Hz 1 ch" }, nullptr, nullptr },
    };
    if (Korzan::Tools::RtpCaptureHasPcap()) {
        // Two of these streams share payload type 96, so they have to be told apart by ssrc. The
        // one-packet stream adds no record (50 + 25 = 75), and its line ends after the loss count
        // with no codec named.
        cases.push_back({ { "--rtp", "--rtp-map", "96=H264", pcap },
            { "records: 75 (video 50, audio 25, data 0)", "audio: G.711 A-law 8000 Hz 1 ch",
                "rtp stream: ssrc 0x11223344 payload type 96, 56 packets, 0 lost, video H264",
                "rtp stream: ssrc 0x55667788 payload type 96, 1 packets, 0 lost",
                "rtp stream: ssrc 0x99AABBCC payload type 8, 25 packets, 0 lost, audio PCMA" },
            "rtp/rtp_h264_stapa.h264", "h264" });
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string extracted = Korzan::Testing::UniqueTempPath("probe_rtp_video.bin");
        c.args.insert(c.args.begin(), { "--extract-video", extracted });
        ToolRun run = Probe(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("format: RTP (stream type 20)\n"), std::string::npos) << run.out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
        }
#if !defined(_WIN32)
        if (c.original != nullptr && std::system("ffmpeg -version >/dev/null 2>&1") == 0) {
            const std::string want = DecodedPictures(TestDataPath(c.original), c.format);
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(DecodedPictures(extracted, c.format), want);
        }
#endif
        std::remove(extracted.c_str());
    }
}

// A capture that lost packets: the gaps are counted, the sequence wrap is
// not taken for one; bad options and captures give their messages.
TEST(StreamProbe, RtpLossesAndErrors)
{
    const std::string capture = Korzan::Testing::UniqueTempPath("probe_lossy.rtp");
    {
        const std::string data = ReadFile(TestDataPath("rtp/rtp_pcma.rtp"));
        std::ofstream out(capture, std::ios::binary);
        size_t pos = 0;
        for (int n = 0; pos + 2 <= data.size(); ++n) {
            // RFC 4571 puts a 16-bit big-endian length before each packet: 00 AC means 172, and
            // pos then moves on by 174. Where char is signed, the casts keep a byte of 0x80 or
            // above from being widened to a negative number.
            const size_t length = (static_cast<uint8_t>(data[pos]) << 8) | static_cast<uint8_t>(data[pos + 1]);
            if (n != 3 && n != 40 && n != 41) {
                // The length prefix is copied with its packet, so the new file is still well
                // framed and what is missing shows as a jump in the sequence numbers. For a packet
                // left out, pos moves on all the same.
                out.write(data.data() + pos, static_cast<std::streamsize>(2 + length));
            }
            pos += 2 + length;
        }
    }
    ToolRun run = Probe({ "--rtp", capture });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("rtp stream: ssrc 0x11223344 payload type 8, 24 packets, 1 lost, audio PCMA\n"), std::string::npos)
        << run.out;

    const std::string truncated = Korzan::Testing::UniqueTempPath("probe_truncated.rtp");
    {
        std::ofstream out(truncated, std::ios::binary);
        // The prefix 00 40 announces 64 bytes, but just two follow. The count of 4 is passed
        // because the data starts with a zero byte.
        out.write("\x00\x40\x80\x08", 4);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // The map errors differ by cause: 96 has no codec part, 96=VP8 is well formed but names a
    // codec the tool does not know, and 300 does not fit the 7-bit payload type of RTP.
    const Case cases[] = {
        { { "--rtp", truncated }, 1, "capture ends inside a packet" },
        { { "--rtp", "--rtp-map", "96", capture }, 2, "--rtp-map 96: not PT=CODEC" },
        { { "--rtp", "--rtp-map", "96=VP8", capture }, 2, "--rtp-map 96=VP8: unknown codec" },
        { { "--rtp", "--rtp-map", "300=H264", capture }, 2, "--rtp-map 300=H264: not PT=CODEC" },
        { { "--rtp", "--type", "12", capture }, 2, "--rtp and --type exclude each other" },
        { { "--rtp", "/no/such/capture" }, 1, "cannot be read" },
    };
    for (const Case& c : cases) {
        ToolRun bad = Probe(c.args);
        EXPECT_EQ(bad.status, c.status) << c.message;
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    }
    std::remove(capture.c_str());
    std::remove(truncated.c_str());
}

// A transport stream with two programs: each program and PID with its codec
// and the records it gave.
TEST(StreamProbe, TransportStreamProgramsAndPids)
{
    ToolRun run = Probe({ TestDataPath("ts/two_programs.ts") });
    ASSERT_EQ(run.status, 0) << run.err;
    const char* const lines[] = {
        "program 1 pid 0x0100: video H.264 (stream type 0x1B) 320x240, 50 records\n",
        "program 1 pid 0x0101: audio AAC (stream type 0x0F) 48000 Hz 1 ch, 6 records\n",
        "program 2 pid 0x0102: video H.264 (stream type 0x1B) 176x144, 50 records\n",
        "program 2 pid 0x0103: audio AAC (stream type 0x0F) 44100 Hz 1 ch, 6 records\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // Each line must start no earlier than the one before it, whose position is kept in at. A
        // missing line gives npos, the largest value, so the order check of a later line that is
        // present fails too.
        const size_t found = run.out.find(line);
        EXPECT_NE(found, std::string::npos) << line << run.out;
        EXPECT_GE(found, at) << "in PID order";
        at = found;
    }
}

#if !defined(_WIN32)
// The video of a program stream, extracted, decodes picture for picture to
// what ffmpeg decodes from the original file (the .md5 beside it).
TEST(StreamProbe, ExtractedProgramStreamVideoDecodesLikeTheOriginal)
{
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    for (const char* name :
        { "ff_h264_mp2.vob", "ff_h265_mp2.vob", "ff_mpeg2_ac3.vob", "ff_mpeg4_mp2.vob", "gst_h264.mpg" }) {
        SCOPED_TRACE(name);
        const std::string video = Korzan::Testing::UniqueTempPath("probe_ps_video.es");
        ToolRun run = Probe({ "--extract-video", video, TestDataPath(std::string("ps/") + name) });
        ASSERT_EQ(run.status, 0) << run.err;
        // Passthrough stops ffmpeg from repeating or dropping pictures to even out the frame rate,
        // which would change the list of checksums. The input format is left for ffmpeg to detect,
        // as the files cover several codecs.
        const std::string command =
            "ffmpeg -v error -i '" + video + "' -map 0:v:0 -fps_mode passthrough -f framemd5 - | grep -v '^#'";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string decoded;
        char line[512];
        while (std::fgets(line, sizeof(line), pipe) != nullptr) {
            std::string text(line);
            decoded += text.substr(text.rfind(',') + 1);
        }
        pclose(pipe);
        std::string expected = ReadFile(TestDataPath(std::string("ps/") + name + ".md5"));
        // framemd5 pads its fields with spaces.
        std::string trimmed;
        for (char ch : decoded) {
            if (ch != ' ') {
                trimmed += ch;
            }
        }
        // ReadFile gives an empty string for a missing .md5, and a failed decode is empty as well;
        // without this check the two would match.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(trimmed, expected);
        std::remove(video.c_str());
    }
}
#endif
