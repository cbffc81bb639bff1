// The scanning loop and the analyzer around it, with a small test format:
// 00 00 01 E0, a 16-bit big-endian payload length (FFFF: unknown), payload.
#include "StreamAnalzyer/StreamParseBase.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamAnalyzer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Korzan::StreamParser;

namespace {

constexpr uint32_t kTestStartCode = 0x000001E0;
constexpr int kTestStreamType = 99;
constexpr uint16_t kUnknownLength = 0xFFFF;

class CTestStream : public CStreamParseBase {
public:
    int GetStreamType() override { return kTestStreamType; }
    bool IsFrameStart(uint32_t code) override { return code == kTestStartCode; }
    bool IsNextFrameStart(uint32_t code) override { return code == kTestStartCode; }

    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override
    {
        uint16_t length = 0;
        if (!data->ReadBE16(start + 4, &length)) {
            return false;
        }
        frame->frameKind = SP_FRAME_VIDEO;
        frame->streamType = kTestStreamType;
        if (length == kUnknownLength) {
            frame->status = SP_STATUS_UNREADABLE;
            frame->frameLength = 4;
            return true;
        }
        const uint8_t* bytes = data->PointerAt(start, 6 + length);
        if (bytes == nullptr) {
            return false;
        }
        frame->frameData = bytes;
        frame->frameLength = 6u + length;
        frame->payload = bytes + 6;
        frame->payloadLength = length;
        return true;
    }

    // A frame must be followed by the next start code when the bytes are
    // there to show it.
    void CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame) override
    {
        const uint8_t* next = data->PointerAt(start + static_cast<int>(frame->frameLength), 4);
        if (next == nullptr) {
            return;
        }
        uint32_t code = (uint32_t { next[0] } << 24) | (next[1] << 16) | (next[2] << 8) | next[3];
        if (!IsNextFrameStart(code)) {
            frame->payload = nullptr;
            frame->frameData = nullptr;
            frame->payloadLength = 0;
            frame->frameLength = 4;
            frame->status = SP_STATUS_UNREADABLE;
        }
    }
};

// The same format without the end check, whose answer depends on whether
// the next frame's bytes have arrived yet.
constexpr int kTestStreamTypeNoCheck = 98;
class CTestStreamNoCheck : public CTestStream {
public:
    void CheckFrameEnd(CLogicData*, int, FrameRecord*) override { }
};

// The same format where FF FF FF FF stuffing also ends a frame, as in
// several of the older formats.
constexpr int kTestStreamTypeStuffing = 97;
class CTestStreamStuffing : public CTestStream {
public:
    bool IsNextFrameStart(uint32_t code) override { return code == kTestStartCode || code == 0xFFFFFFFFu; }
};

// The same format delivered as a program stream's frames are: a payload in
// the parser's own store and no frame bytes.  The store is reused (and
// scribbled over) by every later call, the flush as well.
constexpr int kTestStreamTypePayloadOnly = 96;
class CTestStreamPayloadOnly : public CTestStream {
public:
    void OnParseBegin() override
    {
        std::memset(m_store, 0xEE, sizeof(m_store));
        m_used = 0;
    }
    void DeliverFrame(FrameRecord* frame) override
    {
        if (frame->payload != nullptr && m_used + frame->payloadLength <= sizeof(m_store)) {
            std::memcpy(m_store + m_used, frame->payload, frame->payloadLength);
            frame->payload = m_store + m_used;
            m_used += frame->payloadLength;
        }
        frame->frameData = nullptr;
        CTestStream::DeliverFrame(frame);
    }
    int Flush(CLogicData* data, IFrameCallBack* sink) override { return ParseToEnd(data, sink, nullptr, 0, false); }

private:
    uint8_t m_store[4096] = {};
    size_t m_used = 0;
};

std::unique_ptr<IStreamAnalzyer> TestFactory(int streamType)
{
    if (streamType == kTestStreamTypePayloadOnly) {
        return std::make_unique<CTestStreamPayloadOnly>();
    }
    if (streamType == kTestStreamTypeStuffing) {
        return std::make_unique<CTestStreamStuffing>();
    }
    if (streamType == kTestStreamType) {
        return std::make_unique<CTestStream>();
    }
    if (streamType == kTestStreamTypeNoCheck) {
        return std::make_unique<CTestStreamNoCheck>();
    }
    return nullptr;
}

// Says "test format" once it has seen `after` bytes in all.
class CScriptedDetector : public IFormatDetector {
public:
    CScriptedDetector(int after, int code)
        : m_after(after)
        , m_code(code)
    {
    }
    int Detect(CLogicData* data) override
    {
        if (data->Size() < m_after) {
            data->Consume(0);
            return 0;
        }
        return m_code;
    }
    // A stream shorter than the detector waits for is decided at its end.
    int DetectAtEnd(CLogicData* /*data*/) override { return m_code; }

private:
    int m_after;
    int m_code;
};

std::unique_ptr<CStreamAnalyzer> MakeAnalyzer(int detectAfter = 0, int code = kTestStreamType)
{
    auto analyzer = std::make_unique<CStreamAnalyzer>(
        1048576, std::make_unique<CScriptedDetector>(detectAfter, code), &TestFactory);
    EXPECT_EQ(analyzer->Init(), SP_OK);
    return analyzer;
}

void AppendFrame(std::vector<uint8_t>* stream, const std::vector<uint8_t>& payload, int declared = -1)
{
    uint16_t length = static_cast<uint16_t>(declared >= 0 ? declared : static_cast<int>(payload.size()));
    stream->insert(stream->end(),
        { 0x00, 0x00, 0x01, 0xE0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF) });
    stream->insert(stream->end(), payload.begin(), payload.end());
}

struct Seen {
    int status;
    uint32_t frameLength;
    uint32_t payloadLength;
    std::vector<uint8_t> payload;
    bool payloadIsFrameData;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out)
{
    *out << "{status " << seen.status << ", length " << seen.frameLength << ", payload " << seen.payloadLength << "}";
}

std::vector<Seen> FeedInBlocks(
    const std::vector<uint8_t>& stream, size_t blockSize, int code = kTestStreamType, bool flushAtEnd = false)
{
    auto analyzer = MakeAnalyzer(0, code);
    std::vector<Seen> seen;
    auto drain = [&] {
        FrameRecord record {};
        while (analyzer->GetFrame(&record) == SP_OK) {
            Seen item { record.status, record.frameLength, record.payloadLength, {},
                record.payload == record.frameData };
            if (record.payload != nullptr) {
                item.payload.assign(record.payload, record.payload + record.payloadLength);
            }
            seen.push_back(item);
        }
    };
    for (size_t pos = 0; pos < stream.size(); pos += blockSize) {
        size_t length = std::min(blockSize, stream.size() - pos);
        analyzer->InputData(stream.data() + pos, static_cast<int>(length));
        drain();
    }
    if (flushAtEnd) {
        analyzer->Flush();
        drain();
    }
    return seen;
}

std::vector<uint8_t> Filled(size_t count, uint8_t value)
{
    return std::vector<uint8_t>(count, value);
}

} // namespace

TEST(ScanningLoop, FrameSplitOverTwoBlocksIsDeliveredWholeAfterTheSecond)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(300, 0x41));
    AppendFrame(&stream, Filled(10, 0x42));
    auto analyzer = MakeAnalyzer();
    FrameRecord record {};

    ASSERT_EQ(analyzer->InputData(stream.data(), 200), SP_OK);
    EXPECT_EQ(analyzer->GetFrame(&record), SP_ERR_NO_FRAME);

    std::vector<uint8_t> rest(stream.begin() + 200, stream.end());
    ASSERT_EQ(analyzer->InputData(rest.data(), static_cast<int>(rest.size())), SP_OK);
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.status, SP_STATUS_OK);
    EXPECT_EQ(record.frameLength, 306u);
    ASSERT_EQ(record.payloadLength, 300u);
    EXPECT_EQ(std::vector<uint8_t>(record.payload, record.payload + 300), Filled(300, 0x41));
    // The frame began in the carry, so its bytes were made contiguous there
    // rather than pointing into the caller's block.
    EXPECT_FALSE(record.frameData >= rest.data() && record.frameData < rest.data() + rest.size());
    // The last frame's length is in its header and it fits: delivered too.
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.payloadLength, 10u);
    EXPECT_EQ(analyzer->GetFrame(&record), SP_ERR_NO_FRAME);
}

TEST(ScanningLoop, StartCodeSplitTwoAndTwoIsFound)
{
    std::vector<uint8_t> stream = { 0x55, 0x55 };
    AppendFrame(&stream, Filled(20, 0x33));
    auto analyzer = MakeAnalyzer();
    ASSERT_EQ(analyzer->InputData(stream.data(), 4), SP_OK); // 55 55 00 00
    ASSERT_EQ(analyzer->InputData(stream.data() + 4, static_cast<int>(stream.size()) - 4), SP_OK);
    FrameRecord record {};
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.payloadLength, 20u);
    EXPECT_EQ(record.status, SP_STATUS_OK);
}

TEST(ScanningLoop, DamagedLengthIsMeasuredToTheNextStartCode)
{
    // The header claims 994 payload bytes (1000 in all), but the next start
    // code comes 900 bytes after the frame's start.
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(894, 0x20), 994);
    AppendFrame(&stream, Filled(100, 0x21));
    AppendFrame(&stream, Filled(5, 0x22));
    auto seen = FeedInBlocks(stream, stream.size());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(seen[0].frameLength, 900u);
    EXPECT_EQ(seen[0].payloadLength, 0u);
    EXPECT_TRUE(seen[0].payloadIsFrameData);
    EXPECT_EQ(seen[1].status, SP_STATUS_OK);
    EXPECT_EQ(seen[1].payloadLength, 100u);
}

TEST(ScanningLoop, UnknownLengthWaitsForTheNextStartCode)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(50, 0x10), kUnknownLength);
    auto analyzer = MakeAnalyzer();
    ASSERT_EQ(analyzer->InputData(stream.data(), static_cast<int>(stream.size())), SP_OK);
    FrameRecord record {};
    EXPECT_EQ(analyzer->GetFrame(&record), SP_ERR_NO_FRAME); // its end is not known yet
    std::vector<uint8_t> next;
    AppendFrame(&next, Filled(3, 0x11));
    ASSERT_EQ(analyzer->InputData(next.data(), static_cast<int>(next.size())), SP_OK);
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.frameLength, 56u);
    EXPECT_EQ(record.status, SP_STATUS_UNREADABLE);
}

TEST(ScanningLoop, RecordsDoNotDependOnTheBlockSize)
{
    // Frames whose payload ends in a start code stress the bytes kept at a
    // border: a delivered frame's tail must not be scanned again.
    std::vector<uint8_t> stream = { 0x01, 0x02, 0x03 };
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> payload = Filled(static_cast<size_t>(i * 7 % 53), static_cast<uint8_t>(i));
        if (i % 3 == 0) {
            payload.insert(payload.end(), { 0x00, 0x00, 0x01, 0xE0 });
        }
        AppendFrame(&stream, payload, i % 11 == 5 ? 3 : -1);
        if (i % 5 == 0) {
            stream.insert(stream.end(), { 0x00, 0x00, 0x01 }); // garbage between frames
        }
    }
    AppendFrame(&stream, Filled(9, 0x77));
    auto whole = FeedInBlocks(stream, stream.size(), kTestStreamTypeNoCheck);
    ASSERT_GE(whole.size(), 40u);
    uint64_t covered = 0;
    for (const Seen& item : whole) {
        covered += item.frameLength;
    }
    EXPECT_LE(covered, stream.size());
    for (size_t blockSize : { 1, 2, 3, 4, 5, 7, 188, 1000 }) {
        EXPECT_EQ(FeedInBlocks(stream, blockSize, kTestStreamTypeNoCheck), whole) << "block size " << blockSize;
    }
}

TEST(ScanningLoop, ResumedSearchForAFrameEndSeesOnlyTheStreamsBytes)
{
    // A damaged stretch holding lone FF bytes, searched for its end as the
    // bytes arrive: a search resumed at a block's last bytes must not take
    // a lone FF for FF FF FF FF stuffing.
    std::vector<uint8_t> stretch;
    for (int i = 0; i < 200; ++i) {
        stretch.push_back(i % 9 == 4 ? 0xFF : static_cast<uint8_t>(0x30 + i % 7));
    }
    std::vector<uint8_t> stream;
    AppendFrame(&stream, stretch, kUnknownLength);
    AppendFrame(&stream, Filled(12, 0x44));
    stream.insert(stream.end(), { 0xFF, 0xFF, 0xFF, 0xFF });
    auto whole = FeedInBlocks(stream, stream.size(), kTestStreamTypeStuffing, true);
    ASSERT_GE(whole.size(), 2u);
    EXPECT_EQ(whole[0].status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(whole[0].frameLength, 206u);
    for (size_t blockSize : { 1, 2, 3, 5, 64 }) {
        EXPECT_EQ(FeedInBlocks(stream, blockSize, kTestStreamTypeStuffing, true), whole) << "block size " << blockSize;
    }
}

TEST(ScanningLoop, FewerThanFourBytesAreKeptNotDropped)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(8, 0x61));
    AppendFrame(&stream, Filled(8, 0x62));
    auto analyzer = MakeAnalyzer();
    FrameRecord record {};
    int frames = 0;
    for (size_t pos = 0; pos < stream.size(); ++pos) {
        EXPECT_EQ(analyzer->InputData(stream.data() + pos, 1), SP_OK) << pos;
        while (analyzer->GetFrame(&record) == SP_OK) {
            ++frames;
            EXPECT_EQ(record.payloadLength, 8u);
        }
    }
    EXPECT_EQ(frames, 2);
}

#if !defined(NDEBUG) || defined(SP_CHECK_CONTRACTS)
namespace {

// A subclass that answers one frame start in a way the loop cannot read.
enum class BadAnswer { WaitWithLength, FrameWithoutLength, FrameBeyondData };

class CBadAnswerStream : public CTestStream {
public:
    explicit CBadAnswerStream(BadAnswer answer)
        : m_answer(answer)
    {
    }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override
    {
        frame->frameData = data->PointerAt(start, 4);
        frame->payload = frame->frameData;
        switch (m_answer) {
        case BadAnswer::WaitWithLength:
            frame->frameLength = 6;
            return false;
        case BadAnswer::FrameWithoutLength:
            frame->frameLength = 0;
            return true;
        case BadAnswer::FrameBeyondData:
            frame->frameLength = static_cast<uint32_t>(data->Size() - start + 1);
            return true;
        }
        return false;
    }

private:
    BadAnswer m_answer;
};

class CDropSink : public IFrameCallBack {
public:
    int OnFrame(FrameRecord*) override { return 0; }
};

void ParseOnce(BadAnswer answer)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(10, 0x31));
    CLogicData data;
    data.Init(0);
    data.SetInput(stream.data(), static_cast<int>(stream.size()));
    CBadAnswerStream parser(answer);
    CDropSink sink;
    parser.ParseData(&data, &sink);
}

} // namespace

// Debug builds stop at a BuildFrame answer that is two answers at once, or
// none: such a subclass would make the records depend on the block size, or
// the loop skip or repeat bytes.
TEST(ScanningLoopDeathTest, AnAmbiguousBuildFrameAnswerStopsADebugBuild)
{
    for (BadAnswer answer : { BadAnswer::WaitWithLength, BadAnswer::FrameWithoutLength, BadAnswer::FrameBeyondData }) {
        EXPECT_DEATH(ParseOnce(answer), "contract broken") << static_cast<int>(answer);
    }
}
#endif

TEST(Analyzer, FramesNotTakenBeforeTheNextInputAreGone)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(4, 1));
    AppendFrame(&stream, Filled(4, 2));
    auto analyzer = MakeAnalyzer();
    FrameRecord record {};
    EXPECT_EQ(analyzer->GetFrame(&record), SP_ERR_NO_FRAME);
    ASSERT_EQ(analyzer->InputData(stream.data(), static_cast<int>(stream.size())), SP_OK);
    std::vector<uint8_t> more;
    AppendFrame(&more, Filled(4, 3));
    ASSERT_EQ(analyzer->InputData(more.data(), static_cast<int>(more.size())), SP_OK);
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.payload[0], 3);
    EXPECT_EQ(analyzer->GetFrame(&record), SP_ERR_NO_FRAME);
}

TEST(Analyzer, UndetectedDataIsKeptForLateDetection)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(4000, 9));
    auto analyzer = MakeAnalyzer(4096);
    ASSERT_EQ(analyzer->InputData(stream.data(), 10), SP_ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(analyzer->GetLastError(), SP_ERR_UNKNOWN_FORMAT);
    ASSERT_EQ(analyzer->InputData(stream.data() + 10, static_cast<int>(stream.size()) - 10), SP_ERR_UNKNOWN_FORMAT);
    std::vector<uint8_t> next;
    AppendFrame(&next, Filled(200, 8));
    ASSERT_EQ(analyzer->InputData(next.data(), static_cast<int>(next.size())), SP_OK);
    EXPECT_EQ(analyzer->StreamType(), kTestStreamType);
    FrameRecord record {};
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.payloadLength, 4000u); // the first bytes were not lost
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    EXPECT_EQ(record.payloadLength, 200u);
}

TEST(Analyzer, FramesFoundAtTheFlushOfAShortStreamKeepTheirPayloads)
{
    // Too short to be detected before the end: its frames are all found by
    // the flush, whose second pass reuses the parser's store.  Frames with a
    // payload but no frame bytes must keep their payload too.
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(40, 0x61));
    AppendFrame(&stream, Filled(30, 0x62));
    auto analyzer = MakeAnalyzer(1 << 20, kTestStreamTypePayloadOnly);
    ASSERT_EQ(analyzer->InputData(stream.data(), static_cast<int>(stream.size())), SP_ERR_UNKNOWN_FORMAT);
    analyzer->Flush();
    FrameRecord record {};
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    ASSERT_EQ(record.payloadLength, 40u);
    EXPECT_EQ(std::vector<uint8_t>(record.payload, record.payload + 40), Filled(40, 0x61));
    ASSERT_EQ(analyzer->GetFrame(&record), SP_OK);
    ASSERT_EQ(record.payloadLength, 30u);
    EXPECT_EQ(std::vector<uint8_t>(record.payload, record.payload + 30), Filled(30, 0x62));
}

TEST(Analyzer, MoreThanOneMebibyteUndetectedIsTrimmedToFourBytes)
{
    std::vector<uint8_t> junk(1536 * 1024, 0xFF);
    auto analyzer = MakeAnalyzer(1 << 30);
    ASSERT_EQ(analyzer->InputData(junk.data(), static_cast<int>(junk.size())), SP_ERR_UNKNOWN_FORMAT);
    uint8_t byte = 0;
    analyzer->InputData(&byte, 0);
    EXPECT_EQ(analyzer->ParseBuffer().Size(), 4);
    EXPECT_EQ(analyzer->DetectBuffer().Size(), 0);
}

TEST(Analyzer, CodeWithoutParserYieldsNoFramesAndNoError)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, Filled(4, 1));
    auto analyzer = MakeAnalyzer(0, 15);
    EXPECT_EQ(analyzer->InputData(stream.data(), static_cast<int>(stream.size())), SP_OK);
    EXPECT_TRUE(analyzer->Detected());
    EXPECT_EQ(analyzer->Parser(), nullptr);
    EXPECT_EQ(analyzer->InputData(stream.data(), static_cast<int>(stream.size())), SP_OK);
    FrameRecord record {};
    EXPECT_EQ(analyzer->GetFrame(&record), SP_ERR_NO_FRAME);
}

namespace {

FrameRecord Video(int subType, int width, int rate)
{
    FrameRecord frame {};
    frame.frameKind = SP_FRAME_VIDEO;
    frame.frameSubType = subType;
    frame.encodeType = SP_ENC_H264;
    frame.width = width;
    frame.height = width / 2;
    frame.frameRate = rate;
    frame.deinterlace = 2;
    frame.videoAttr = 7;
    return frame;
}

} // namespace

TEST(FrameHelper, KeyFrameInformationCarriesOverToLaterFrames)
{
    CFrameHelper helper;
    FrameRecord early = Video(SP_SUBTYPE_P, 999, 30);
    helper.ApplyKeyFrameInfo(&early); // before any I frame: zeros
    EXPECT_EQ(early.width, 0);
    EXPECT_EQ(early.height, 0);
    EXPECT_EQ(early.frameRate, 0);
    EXPECT_EQ(early.encodeType, 0);

    FrameRecord key = Video(SP_SUBTYPE_I, 352, 0);
    helper.ApplyKeyFrameInfo(&key);
    EXPECT_EQ(key.frameRate, 25);

    FrameRecord next = Video(SP_SUBTYPE_B, 16, 60);
    next.encodeType = SP_ENC_MPEG2;
    helper.ApplyKeyFrameInfo(&next);
    EXPECT_EQ(next.width, 352);
    EXPECT_EQ(next.height, 176);
    EXPECT_EQ(next.frameRate, 25);
    EXPECT_EQ(next.encodeType, SP_ENC_H264);
    EXPECT_EQ(next.videoAttr, 7);
    EXPECT_EQ(next.frameSubType, SP_SUBTYPE_B);
}
