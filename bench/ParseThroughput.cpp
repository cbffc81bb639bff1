// parse_throughput: how fast the parser library cuts a file into frames
// through its C interface, fed in 8192-byte pieces as the playback adaptor
// feeds it, against a plain memcpy of the same bytes in the same pieces.
//
//   parse_throughput FILE [--block-size N] [--repeat N] [--compare-ffmpeg]
//   parse_throughput --synthetic-kzav MEGABYTES [--frame-size BYTES] [--crc-tag]
//                    [--payloads-from BARE.h264] [--write-kzav PATH] [--write-bare PATH]
//
// The synthetic KZAV carries patterned payloads of --frame-size bytes, or,
// with --payloads-from, the access units of a bare H.264 stream (repeated as
// often as needed), with the I frames marked and their picture size and
// codec tagged.  --crc-tag puts a payload CRC-32 tag (0x88) on every frame,
// as recorders that check their payloads do.  --write-kzav writes the stream
// to a file and --write-bare the bare stream of the same payloads, for the
// other benchmarks and tools; the figures are then those of the KZAV.
//
// The file is read into memory first, so that the figures leave the disk out.
// With --compare-ffmpeg the same run also times "ffmpeg -i FILE -c copy -f
// null -" (best of the same number of runs; the file is then in the page
// cache for both) and prints how many times faster the parser is.
#include "StreamAnalzyer/Crc32.h"
#include "StreamAnalzyer/KZAVLayout.h"
#include "StreamAnalzyer/PackedTime.h"
#include "common/ByteOrder.h"
#include "platform/Platform.h"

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

// One KZAV frame payload to write: its bytes and whether it is a key frame.
struct SyntheticFrame {
    const uint8_t* payload;
    uint32_t length;
    bool key;
};

// The payload tags of tag 0x88: check value at byte 1, method 2 (CRC-32) at
// byte 7.
constexpr uint8_t kTagPayloadCheck = 0x88;
constexpr uint8_t kCheckMethodCrc32 = 2;

void AppendKzavFrame(
    std::vector<uint8_t>* out, const SyntheticFrame& frame, uint32_t seq, int width, int height, bool crcTag)
{
    std::vector<uint8_t> tags;
    if (frame.key) {
        // Size (tag 0x82, 16-bit width and height) and codec H.264 at 25 a
        // second (tag 0x81).
        tags = { 0x82, 0x00, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 2, 25 };
        Korzan::StoreLE16(tags.data() + 4, static_cast<uint16_t>(width));
        Korzan::StoreLE16(tags.data() + 6, static_cast<uint16_t>(height));
    }
    if (crcTag) {
        uint8_t check[8] = { kTagPayloadCheck, 0, 0, 0, 0, 0, 0, kCheckMethodCrc32 };
        Korzan::StoreLE32(check + 1, Kzav::Crc32(frame.payload, frame.length));
        tags.insert(tags.end(), check, check + sizeof(check));
    }
    const uint32_t length =
        static_cast<uint32_t>(Kzav::kKzavHeaderSize + tags.size() + frame.length + Kzav::kKzavTrailerSize);
    uint8_t head[Kzav::kKzavHeaderSize] = {};
    Korzan::StoreBE32(head, Kzav::kKzavMagic);
    head[Kzav::kKzavKindOffset] = frame.key ? Kzav::kKzavKindVideoI : Kzav::kKzavKindVideoP;
    Korzan::StoreLE32(head + Kzav::kKzavSequenceOffset, seq);
    Korzan::StoreLE32(head + Kzav::kKzavLengthOffset, length);
    const int second = static_cast<int>(seq / 25 % 60);
    Korzan::StoreLE32(head + Kzav::kKzavDateTimeOffset, Kzav::PackDateTime({ 2026, 12, 23, 8, 0, second }));
    Korzan::StoreLE16(head + Kzav::kKzavTimeStampOffset, static_cast<uint16_t>(seq * 40));
    head[Kzav::kKzavExtensionLengthOffset] = static_cast<uint8_t>(tags.size());
    head[Kzav::kKzavChecksumOffset] = Kzav::KzavHeaderChecksum(head);
    out->insert(out->end(), head, head + Kzav::kKzavHeaderSize);
    out->insert(out->end(), tags.begin(), tags.end());
    out->insert(out->end(), frame.payload, frame.payload + frame.length);
    uint8_t trailer[Kzav::kKzavTrailerSize] = {};
    Korzan::StoreBE32(trailer, Kzav::kKzavTrailerMagic);
    Korzan::StoreLE32(trailer + Kzav::kKzavTrailerLengthOffset, length);
    out->insert(out->end(), trailer, trailer + Kzav::kKzavTrailerSize);
}

// A KZAV stream of video frames of the given size: one I frame with size and
// codec tags, then P frames, one second of 25 a second repeated.
std::vector<uint8_t> SyntheticKzav(size_t totalBytes, size_t frameSize, bool crcTag)
{
    std::vector<uint8_t> out;
    out.reserve(totalBytes + frameSize);
    std::vector<uint8_t> payload(frameSize);
    uint32_t seq = 1;
    while (out.size() < totalBytes) {
        const bool key = seq % 25 == 1;
        const size_t tagBytes = (key ? 12 : 0) + (crcTag ? 8 : 0);
        const uint32_t payloadLength = static_cast<uint32_t>(frameSize - 32 - tagBytes);
        for (size_t i = 0; i < payloadLength; ++i) {
            payload[i] = static_cast<uint8_t>((i * 131 + seq) & 0xFF);
        }
        AppendKzavFrame(&out, { payload.data(), payloadLength, key }, seq, 352, 288, crcTag);
        ++seq;
    }
    return out;
}

// The access units of a bare H.264 stream as the parser cuts them, repeated
// until the KZAV holds totalBytes; *bare gets the same payloads back to back.
std::vector<uint8_t> KzavOfBareStream(
    const std::vector<uint8_t>& bareSource, size_t totalBytes, bool crcTag, std::vector<uint8_t>* bare)
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<bool> keys;
    int width = 0;
    int height = 0;
    const int32_t handle = StreamParser_CreateWithType(1u << 20, SP_STREAM_RAW_H264);
    auto take = [&] {
        FrameRecord record {};
        while (StreamParser_GetFrame(handle, &record) == SP_OK) {
            if (record.status == SP_STATUS_OK && record.payloadLength > 0) {
                units.emplace_back(record.payload, record.payload + record.payloadLength);
                keys.push_back(record.frameSubType == SP_SUBTYPE_I);
                width = record.width > 0 ? record.width : width;
                height = record.height > 0 ? record.height : height;
            }
        }
    };
    for (size_t pos = 0; pos < bareSource.size(); pos += 8192) {
        StreamParser_InputData(
            handle, bareSource.data() + pos, static_cast<uint32_t>(std::min<size_t>(8192, bareSource.size() - pos)));
        take();
    }
    StreamParser_Flush(handle);
    take();
    StreamParser_Destroy(handle);

    std::vector<uint8_t> out;
    bare->clear();
    if (units.empty()) {
        return out;
    }
    out.reserve(totalBytes + (1u << 20));
    bare->reserve(totalBytes + (1u << 20));
    uint32_t seq = 1;
    for (size_t i = 0; out.size() < totalBytes; i = (i + 1) % units.size()) {
        const std::vector<uint8_t>& unit = units[i];
        AppendKzavFrame(
            &out, { unit.data(), static_cast<uint32_t>(unit.size()), keys[i] }, seq++, width, height, crcTag);
        bare->insert(bare->end(), unit.begin(), unit.end());
    }
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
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
    bool crcTag = false;
    std::string payloadsFrom;
    std::string writeKzav;
    std::string writeBare;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--block-size") {
            blockSize = std::strtoul(next(), nullptr, 10);
        } else if (arg == "--synthetic-kzav") {
            syntheticMegabytes = std::strtoul(next(), nullptr, 10);
        } else if (arg == "--frame-size") {
            frameSize = std::strtoul(next(), nullptr, 10);
        } else if (arg == "--crc-tag") {
            crcTag = true;
        } else if (arg == "--payloads-from") {
            payloadsFrom = next();
        } else if (arg == "--write-kzav") {
            writeKzav = next();
        } else if (arg == "--write-bare") {
            writeBare = next();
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
            "       parse_throughput --synthetic-kzav MEGABYTES [--frame-size BYTES] [--crc-tag]\n"
            "                        [--payloads-from BARE.h264] [--write-kzav PATH] [--write-bare PATH]\n");
        return 2;
    }
    StreamParser_Init(nullptr);
    std::vector<uint8_t> data;
    if (syntheticMegabytes > 0 && !payloadsFrom.empty()) {
        std::ifstream in(payloadsFrom, std::ios::binary);
        const std::vector<uint8_t> source { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        std::vector<uint8_t> bare;
        data = KzavOfBareStream(source, syntheticMegabytes * 1000 * 1000, crcTag, &bare);
        if (data.empty()) {
            std::fprintf(stderr, "parse_throughput: %s: no H.264 access units\n", payloadsFrom.c_str());
            return 1;
        }
        if (!writeBare.empty() && !WriteFile(writeBare, bare)) {
            std::fprintf(stderr, "parse_throughput: %s: cannot be written\n", writeBare.c_str());
            return 1;
        }
        file = "KZAV of the access units of " + payloadsFrom + (crcTag ? ", CRC-32 tag on every frame" : "");
    } else if (syntheticMegabytes > 0) {
        data = SyntheticKzav(syntheticMegabytes * 1000 * 1000, frameSize, crcTag);
        file = "synthetic KZAV, " + std::to_string(frameSize) + "-byte frames" +
            (crcTag ? ", CRC-32 tag on every frame" : "");
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "parse_throughput: %s: cannot be read\n", file.c_str());
            return 1;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    if (!writeKzav.empty() && !WriteFile(writeKzav, data)) {
        std::fprintf(stderr, "parse_throughput: %s: cannot be written\n", writeKzav.c_str());
        return 1;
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
    // The input, the copy's target and (with --payloads-from) the source and
    // its frames are the benchmark's own: the parser's share is what is left.
    std::printf("peak resident memory: %.1f MiB (input %.1f MiB, held twice)\n",
        static_cast<double>(Korzan::Platform::PeakResidentBytes()) / (1024.0 * 1024.0),
        static_cast<double>(data.size()) / (1024.0 * 1024.0));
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
