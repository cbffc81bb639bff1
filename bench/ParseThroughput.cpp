// parse_throughput: how fast the parser library cuts a file into frames
// through its C interface, fed in 8192-byte pieces as the playback adaptor
// feeds it, against a plain memcpy of the same bytes in the same pieces.
//
//   parse_throughput FILE [--block-size N] [--repeat N] [--compare-ffmpeg]
//   parse_throughput --synthetic-kzav MEGABYTES [--frame-size BYTES]
//
// The file is read into memory first, so that the figures leave the disk out.
// With --compare-ffmpeg the same run also times "ffmpeg -i FILE -c copy -f
// null -" (best of the same number of runs; the file is then in the page
// cache for both) and prints how many times faster the parser is.
#include "StreamAnalzyer/KZAVLayout.h"
#include "StreamAnalzyer/PackedTime.h"
#include "common/ByteOrder.h"

#include <StreamParser.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

namespace Kzav = Korzan::StreamParser;

// A KZAV stream of video frames of the given size: one I frame with size and
// codec tags, then P frames, one second of 25 a second repeated.
std::vector<uint8_t> SyntheticKzav(size_t totalBytes, size_t frameSize)
{
    std::vector<uint8_t> out;
    out.reserve(totalBytes + frameSize);
    uint32_t seq = 1;
    while (out.size() < totalBytes) {
        bool key = seq % 25 == 1;
        std::vector<uint8_t> tags;
        if (key) {
            tags = { 0x80, 0x00, 352 / 8, 288 / 8, 0x81, 0x00, 2, 25 };
        }
        uint32_t length = static_cast<uint32_t>(frameSize);
        uint32_t payloadLength = length - 32 - static_cast<uint32_t>(tags.size());
        uint8_t head[Kzav::kKzavHeaderSize] = {};
        Korzan::StoreBE32(head, Kzav::kKzavMagic);
        head[Kzav::kKzavKindOffset] = key ? Kzav::kKzavKindVideoI : Kzav::kKzavKindVideoP;
        Korzan::StoreLE32(head + Kzav::kKzavSequenceOffset, seq);
        Korzan::StoreLE32(head + Kzav::kKzavLengthOffset, length);
        const int second = static_cast<int>(seq / 25 % 60);
        Korzan::StoreLE32(head + Kzav::kKzavDateTimeOffset, Kzav::PackDateTime({ 2026, 12, 23, 8, 0, second }));
        Korzan::StoreLE16(head + Kzav::kKzavTimeStampOffset, seq * 40);
        head[Kzav::kKzavExtensionLengthOffset] = static_cast<uint8_t>(tags.size());
        head[Kzav::kKzavChecksumOffset] = Kzav::KzavHeaderChecksum(head);
        out.insert(out.end(), head, head + Kzav::kKzavHeaderSize);
        out.insert(out.end(), tags.begin(), tags.end());
        size_t payloadStart = out.size();
        out.resize(payloadStart + payloadLength);
        for (size_t i = 0; i < payloadLength; ++i) {
            out[payloadStart + i] = static_cast<uint8_t>((i * 131 + seq) & 0xFF);
        }
        uint8_t trailer[Kzav::kKzavTrailerSize] = {};
        Korzan::StoreBE32(trailer, Kzav::kKzavTrailerMagic);
        Korzan::StoreLE32(trailer + Kzav::kKzavTrailerLengthOffset, length);
        out.insert(out.end(), trailer, trailer + Kzav::kKzavTrailerSize);
        ++seq;
    }
    return out;
}

struct ParseResult {
    double seconds = 0;
    uint64_t records = 0;
    uint64_t goodRecords = 0;
    uint64_t checksum = 0;
};

ParseResult Parse(const std::vector<uint8_t>& data, size_t blockSize)
{
    ParseResult result;
    StreamParser_Init(nullptr);
    int32_t handle = StreamParser_Create(1048576);
    if (handle == 0) {
        std::fprintf(stderr, "parse_throughput: no parser handle\n");
        std::exit(1);
    }
    FrameRecord record {};
    auto start = Clock::now();
    for (size_t pos = 0; pos < data.size(); pos += blockSize) {
        size_t length = std::min(blockSize, data.size() - pos);
        StreamParser_InputData(handle, data.data() + pos, static_cast<uint32_t>(length));
        while (StreamParser_GetFrame(handle, &record) == SP_OK) {
            ++result.records;
            if (record.status == SP_STATUS_OK) {
                ++result.goodRecords;
                result.checksum += record.payloadLength;
            }
        }
    }
    StreamParser_Flush(handle);
    while (StreamParser_GetFrame(handle, &record) == SP_OK) {
        ++result.records;
        if (record.status == SP_STATUS_OK) {
            ++result.goodRecords;
            result.checksum += record.payloadLength;
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    StreamParser_Destroy(handle);
    return result;
}

double Copy(const std::vector<uint8_t>& data, size_t blockSize, std::vector<uint8_t>* target)
{
    target->assign(data.size(), 0); // touch the pages before timing
    auto start = Clock::now();
    for (size_t pos = 0; pos < data.size(); pos += blockSize) {
        size_t length = std::min(blockSize, data.size() - pos);
        std::memcpy(target->data() + pos, data.data() + pos, length);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::string file;
    size_t blockSize = 8192;
    size_t syntheticMegabytes = 0;
    size_t frameSize = 40 * 1024;
    int repeat = 3;
    bool compareFfmpeg = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--block-size") {
            blockSize = std::strtoul(next(), nullptr, 10);
        } else if (arg == "--synthetic-kzav") {
            syntheticMegabytes = std::strtoul(next(), nullptr, 10);
        } else if (arg == "--frame-size") {
            frameSize = std::strtoul(next(), nullptr, 10);
        } else if (arg == "--compare-ffmpeg") {
            compareFfmpeg = true;
        } else if (arg == "--repeat") {
            repeat = std::atoi(next());
        } else {
            file = arg;
        }
    }
    if (blockSize == 0 || repeat < 1 || (file.empty() && syntheticMegabytes == 0) || frameSize < 64) {
        std::fprintf(stderr,
            "usage: parse_throughput FILE [--block-size N] [--repeat N]\n"
            "       parse_throughput --synthetic-kzav MEGABYTES [--frame-size BYTES]\n");
        return 2;
    }
    std::vector<uint8_t> data;
    if (syntheticMegabytes > 0) {
        data = SyntheticKzav(syntheticMegabytes * 1000 * 1000, frameSize);
        file = "synthetic KZAV, " + std::to_string(frameSize) + "-byte frames";
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "parse_throughput: %s: cannot be read\n", file.c_str());
            return 1;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Best of several runs for both, so that a busy moment does not decide.
    ParseResult best;
    best.seconds = 1e30;
    std::vector<uint8_t> target;
    double copySeconds = 1e30;
    for (int run = 0; run < repeat; ++run) {
        ParseResult result = Parse(data, blockSize);
        if (result.seconds < best.seconds) {
            best = result;
        }
        copySeconds = std::min(copySeconds, Copy(data, blockSize, &target));
    }
    double megabytes = static_cast<double>(data.size()) / 1e6;
    std::printf("input: %s\n", file.c_str());
    std::printf("bytes: %zu  block size: %zu\n", data.size(), blockSize);
    std::printf("records: %llu (status 0: %llu)\n", static_cast<unsigned long long>(best.records),
        static_cast<unsigned long long>(best.goodRecords));
    std::printf("parse:  %.4f s  %.1f MB/s\n", best.seconds, megabytes / best.seconds);
    std::printf("memcpy: %.4f s  %.1f MB/s\n", copySeconds, megabytes / copySeconds);
    std::printf("parse speed / memcpy speed: %.3f\n", copySeconds / best.seconds);
    if (compareFfmpeg && syntheticMegabytes == 0) {
        // Quote the name for the shell: every ' becomes '\''.
        std::string quoted = "'";
        for (char c : file) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        quoted += "'";
        std::string command = "ffmpeg -hide_banner -loglevel error -i " + quoted + " -c copy -f null - >/dev/null 2>&1";
        double ffmpegSeconds = 1e30;
        for (int run = 0; run < repeat; ++run) {
            auto start = Clock::now();
            if (std::system(command.c_str()) != 0) {
                std::printf("ffmpeg: failed or not installed\n");
                return 0;
            }
            ffmpegSeconds = std::min(ffmpegSeconds, std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::printf("ffmpeg -c copy -f null: %.4f s  %.1f MB/s\n", ffmpegSeconds, megabytes / ffmpegSeconds);
        std::printf("parse speed / ffmpeg speed: %.2f\n", ffmpegSeconds / best.seconds);
    }
    return 0;
}
