// Helpers shared by the test suites: fixture files and feeding a stream
// through the C interface in pieces, as a host does.
#pragma once

#include <StreamParser.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Korzan::Testing {

// The bytes of a file under tests/data (empty when it cannot be read).
std::vector<uint8_t> ReadTestFile(const std::string& name);
std::string TestDataPath(const std::string& name);

// A path in the temporary directory whose name carries a number drawn once
// per process, so that test runs side by side (two presets, two checkouts)
// never write each other's files.
std::string UniqueTempPath(const std::string& name);
// The number itself, for paths built elsewhere.
const std::string& TempSuffix();

// One record with its payload and frame bytes copied out, so that it can be
// compared after the parser's buffers have moved on.
struct CapturedFrame {
    FrameRecord record {};
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frameBytes;
    uint64_t offset = 0; // sum of the frameLength of all earlier records
};

struct FeedOptions {
    size_t blockSize = 8192;
    int forcedType = 0; // 0: detect
    bool flush = true; // flush the handle at the end, as streamprobe does
    std::vector<uint8_t> key; // AES key (key type 1), if any
};

// Creates a handle, feeds data in blocks, drains after every block, and
// destroys the handle.  The results of InputData are collected too.
std::vector<CapturedFrame> FeedThroughApi(
    const std::vector<uint8_t>& data, const FeedOptions& options, std::vector<int>* inputResults = nullptr);

// The fields of a record that must not depend on how the input was split,
// as one comparable line.
std::string DescribeRecord(const CapturedFrame& frame);

// Byte-string building for fixtures.
void AppendBytes(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

} // namespace Korzan::Testing
