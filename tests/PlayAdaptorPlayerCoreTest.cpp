// The adaptor with the project's own player core (the Linux build's player
// library): the KZAV sample played to its end through PA_OpenFile, and the
// key-frame index it leaves, compared with what streamprobe reports.
#include "StreamProbe.h"
#include "fake/AdaptorTestSupport.h"
#include "support/TestData.h"

#include "adaptor/FrameIndex.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

using namespace Korzan::Testing;

namespace {

struct EndLog {
    Signal reference;
    Signal end;
    std::atomic<int> order { 0 };
    std::atomic<int> referenceOrder { 0 };
    std::atomic<int> endOrder { 0 };
};

void PA_CALL OnReference(int32_t /*port*/, void* user)
{
    auto* log = static_cast<EndLog*>(user);
    log->referenceOrder = ++log->order;
    log->reference.Set();
}

void PA_CALL OnEnd(int32_t /*port*/, void* user)
{
    auto* log = static_cast<EndLog*>(user);
    log->endOrder = ++log->order;
    log->end.Set();
}

std::string ReadAll(std::FILE* file)
{
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t length;
    while ((length = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, length);
    }
    return text;
}

uint64_t NumberAfter(const std::string& line, const std::string& key)
{
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? UINT64_MAX : std::stoull(line.substr(at + key.size() + 3));
}

// The file offsets of the I frames, from `streamprobe --frames --json`.
std::vector<uint64_t> ProbedKeyFrameOffsets(const std::string& path)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = Korzan::Tools::RunStreamProbe({ "--frames", "--json", path }, out, err);
    std::string text = ReadAll(out);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(status, 0);
    std::vector<uint64_t> offsets;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        uint64_t subType = NumberAfter(line, "frameSubType");
        if (NumberAfter(line, "frameKind") == SP_FRAME_VIDEO && NumberAfter(line, "status") == 0 &&
            (subType == SP_SUBTYPE_I || subType == SP_SUBTYPE_I_18 || subType == SP_SUBTYPE_I_20)) {
            offsets.push_back(NumberAfter(line, "offset"));
        }
    }
    return offsets;
}

uint32_t Le32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
        (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

TEST(PlayAdaptorPlayerCoreTest, KzavSamplePlaysToItsEnd)
{
    const std::string path = TestDataPath("sample.kzav");
    const std::vector<uint64_t> keyFrames = ProbedKeyFrameOffsets(path);
    ASSERT_EQ(keyFrames.size(), 8u);

    constexpr int32_t kPort = 17;
    EndLog log;
    ASSERT_EQ(PA_OpenFile(kPort, path.c_str()), 1);
    ASSERT_EQ(PA_SetFileRefCallBack(kPort, OnReference, &log), 1);
    ASSERT_EQ(PA_SetFileEndCallBack(kPort, OnEnd, &log), 1);
    ASSERT_EQ(PA_Play(kPort, nullptr), 1);

    // The reference callback once the player has consumed the whole file,
    // then the file-end callback two seconds after the last picture.
    ASSERT_TRUE(log.reference.WaitFor());
    EXPECT_EQ(PA_GetPlayPos(kPort), 1.0f);
    ASSERT_TRUE(log.end.WaitFor());
    EXPECT_EQ(log.referenceOrder, 1);
    EXPECT_EQ(log.endOrder, 2);
    EXPECT_EQ(PA_GetPlayPos(kPort), 1.0f);
    // The video's time stamps run from 0 to 7,960 ms.
    EXPECT_EQ(PA_GetPlayedTimeEx(kPort), 7960u);
    EXPECT_EQ(PA_GetPlayedTime(kPort), 7u);

    // One entry per key frame, at the I frames' offsets in the file, dated
    // by its record: 08:30:00 to 08:30:07 on the day of the recording, as
    // the records give it in local time.
    uint32_t length = 0;
    ASSERT_EQ(PA_GetRefValue(kPort, nullptr, &length), 1);
    ASSERT_EQ(length, 20u + 24u * keyFrames.size());
    std::vector<uint8_t> buffer(length);
    ASSERT_EQ(PA_GetRefValue(kPort, buffer.data(), &length), 1);
    for (size_t index = 0; index < keyFrames.size(); ++index) {
        const uint8_t* entry = &buffer[20 + 24 * index];
        uint64_t offset = Le32(entry) | (static_cast<uint64_t>(Le32(entry + 4)) << 32);
        EXPECT_EQ(offset, keyFrames[index]) << "key frame " << index;
        EXPECT_EQ(Le32(entry + 8), 1000u * index) << "its time stamp";
        EXPECT_EQ(Le32(entry + 16), 25u) << "its frame rate";
        EXPECT_EQ(Le32(entry + 20), Korzan::Adaptor::PackCalendarTime(2026, 12, 23, 8, 30, static_cast<int>(index)))
            << "its date";
    }
    EXPECT_EQ(Le32(&buffer[0]), Korzan::Adaptor::PackCalendarTime(2026, 12, 23, 8, 30, 0));
    EXPECT_EQ(Le32(&buffer[4]), Korzan::Adaptor::PackCalendarTime(2026, 12, 23, 8, 30, 7));

    // The date of the current picture, the last one: its record's.
    uint8_t info[24] = {};
    uint32_t returned = 0;
    ASSERT_EQ(PA_QueryPlayInfo(kPort, 0, info, sizeof(info), &returned), 1);
    const uint32_t expected[] = { 2026, 12, 23, 8, 30, 7 };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Le32(info + 4 * i), expected[i]) << "field " << i;
    }
    RecordProperty("play_info",
        std::to_string(Le32(info)) + "-" + std::to_string(Le32(info + 4)) + "-" + std::to_string(Le32(info + 8)) + " " +
            std::to_string(Le32(info + 12)) + ":" + std::to_string(Le32(info + 16)) + ":" +
            std::to_string(Le32(info + 20)));

    EXPECT_EQ(PA_CloseFile(kPort), 1);
}

// A bare H.264 stream has no dates: the pictures and key frames are dated
// by their time stamps, read as times since 1970 in local time.
TEST(PlayAdaptorPlayerCoreTest, BareStreamIsDatedByItsTimeStamps)
{
    const std::string path = TestDataPath("es/h264_cif_25.h264");
    constexpr int32_t kPort = 18;
    EndLog log;
    ASSERT_EQ(PA_OpenFile(kPort, path.c_str()), 1);
    ASSERT_EQ(PA_SetFileEndCallBack(kPort, OnEnd, &log), 1);
    ASSERT_EQ(PA_Play(kPort, nullptr), 1);
    ASSERT_TRUE(log.end.WaitFor());

    // The counted clock starts at 0, so the played time is the last
    // picture's time stamp.
    const uint32_t last = PA_GetPlayedTimeEx(kPort);
    EXPECT_GT(last, 0u);
    uint8_t info[24] = {};
    uint32_t returned = 0;
    ASSERT_EQ(PA_QueryPlayInfo(kPort, 0, info, sizeof(info), &returned), 1);
    uint32_t packed = 0;
    ASSERT_TRUE(Korzan::Adaptor::PackTime(last, &packed));
    PlayTimeInfo expected = Korzan::Adaptor::UnpackTime(packed);
    const uint32_t fields[] = { expected.year, expected.month, expected.day, expected.hour, expected.minute,
        expected.second };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Le32(info + 4 * i), fields[i]) << "field " << i;
    }

    uint32_t length = 0;
    ASSERT_EQ(PA_GetRefValue(kPort, nullptr, &length), 1);
    ASSERT_GE(length, 20u + 24u);
    std::vector<uint8_t> buffer(length);
    ASSERT_EQ(PA_GetRefValue(kPort, buffer.data(), &length), 1);
    for (size_t at = 20; at + 24 <= buffer.size(); at += 24) {
        ASSERT_TRUE(Korzan::Adaptor::PackTime(Le32(&buffer[at + 8]), &packed));
        EXPECT_EQ(Le32(&buffer[at + 20]), packed) << "entry at " << at;
    }
    EXPECT_EQ(PA_CloseFile(kPort), 1);
}

} // namespace
