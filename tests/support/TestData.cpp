/*
 * Feeds bytes to the parser's C interface in blocks and copies out the records it yields, so that
 * tests can compare them after the handle is gone. FeedThroughApi owns the handle and the running
 * offset, and Drain empties the parser after each block and again after the flush. The other
 * helpers find and read fixtures, join byte strings and describe a record as text.
 */
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace Korzan::Testing {

const std::string& TempSuffix()
{
    // Drawn on the first call and kept, so that every path built in this process shares it.
    static const std::string suffix = std::to_string(std::random_device {}());
    return suffix;
}

std::string UniqueTempPath(const std::string& name)
{
    return ::testing::TempDir() + TempSuffix() + "-" + name;
}

std::string TestDataPath(const std::string& name)
{
    return std::string(SP_TEST_DATA_DIR) + "/" + name;
}

std::vector<uint8_t> ReadTestFile(const std::string& name)
{
    std::ifstream file(TestDataPath(name), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

namespace {

void Drain(int32_t handle, std::vector<CapturedFrame>* frames, uint64_t* offset)
{
    FrameRecord record {};
    while (StreamParser_GetFrame(handle, &record) == SP_OK) {
        CapturedFrame captured;
        // The copied record still holds the parser's own pointers; compare payload and frameBytes
        // instead, which stay valid.
        captured.record = record;
        if (record.payload != nullptr) {
            captured.payload.assign(record.payload, record.payload + record.payloadLength);
        }
        if (record.frameData != nullptr) {
            captured.frameBytes.assign(record.frameData, record.frameData + record.frameLength);
        }
        // Taken before the length is added: frames of 100 and 60 bytes get the offsets 0 and 100.
        // The total lives in the caller, so it runs on from one drain to the next.
        captured.offset = *offset;
        *offset += record.frameLength;
        frames->push_back(std::move(captured));
    }
}

} // namespace

std::vector<CapturedFrame> FeedThroughApi(
    const std::vector<uint8_t>& data, const FeedOptions& options, std::vector<int>* inputResults)
{
    std::vector<CapturedFrame> frames;
    StreamParser_Init(nullptr);
    int32_t handle = options.forcedType != 0 ? StreamParser_CreateWithType(1048576, options.forcedType)
                                             : StreamParser_Create(1048576);
    // Without a handle the list is empty and inputResults is left untouched.
    if (handle == 0) {
        return frames;
    }
    // The key is set ahead of any input, so that no block is parsed without it.
    if (!options.key.empty()) {
        StreamParser_SetDecryptKey(handle, 1, options.key.data(), static_cast<uint32_t>(options.key.size()));
    }
    uint64_t offset = 0;
    for (size_t position = 0; position < data.size(); position += options.blockSize) {
        // The last block may be short: 20000 bytes in blocks of 8192 go in as 8192, 8192 and 3616.
        // blockSize must be above zero, or position would never advance.
        size_t length = std::min(options.blockSize, data.size() - position);
        int result = StreamParser_InputData(handle, data.data() + position, static_cast<uint32_t>(length));
        // A failing result is recorded but does not stop the feeding.
        if (inputResults != nullptr) {
            inputResults->push_back(result);
        }
        Drain(handle, &frames, &offset);
    }
    if (options.flush) {
        StreamParser_Flush(handle);
        Drain(handle, &frames, &offset);
    }
    StreamParser_Destroy(handle);
    return frames;
}

std::string DescribeRecord(const CapturedFrame& frame)
{
    const FrameRecord& r = frame.record;
    std::ostringstream out;
    out << "kind=" << r.frameKind << " sub=" << r.frameSubType << " enc=" << r.encodeType << " st=" << r.streamType
        << " plen=" << r.payloadLength << " flen=" << r.frameLength << " time=" << r.year << '-' << r.month << '-'
        << r.day << ' ' << r.hour << ':' << r.minute << ':' << r.second << '.' << r.millisecond << " ts=" << r.timeStamp
        << " seq=" << r.frameSeq << " rate=" << r.frameRate << " size=" << r.width << 'x' << r.height
        << " di=" << r.deinterlace << " va=" << r.videoAttr << " audio=" << r.sampleRate << '/' << r.bitsPerSample
        << '/' << r.channels << " status=" << r.status << " pic=" << r.picStructure << " offset=" << frame.offset
        << " payloadSum=";
    // The sum depends on the order of the bytes: 1, 2 gives 33 and 2, 1 gives 63.
    uint32_t sum = 0;
    for (uint8_t byte : frame.payload) {
        sum = sum * 31 + byte;
    }
    out << sum;
    return out.str();
}

void AppendBytes(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes)
{
    // The two must be different vectors, as a vector may not insert a range of its own elements.
    out->insert(out->end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& part : parts) {
        AppendBytes(&out, part);
    }
    return out;
}

} // namespace Korzan::Testing
