// The handle table through the C interface: numbering, reuse, exhaustion,
// unknown handles, and a destroy that races a call on another thread.
#include <StreamParser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Number 1 comes back while 2 is still live, so a freed number is used again before 3 is handed
// out.
TEST(HandleTable, HandsOutNumbersFromOneAndReusesFreedOnes)
{
    EXPECT_EQ(StreamParser_Init(nullptr), SP_OK);
    EXPECT_EQ(StreamParser_Init(nullptr), SP_OK);
    int32_t first = StreamParser_Create(1048576);
    int32_t second = StreamParser_Create(1048576);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(StreamParser_Destroy(first), SP_OK);
    EXPECT_EQ(StreamParser_Destroy(first), SP_ERR_HANDLE);
    EXPECT_EQ(StreamParser_Create(1048576), 1);
    // Both handles go back, which leaves the table empty for the later tests: FullTableGivesZero
    // counts on all 4095 places and on starting again at 1.
    EXPECT_EQ(StreamParser_Destroy(1), SP_OK);
    EXPECT_EQ(StreamParser_Destroy(2), SP_OK);
}

TEST(HandleTable, UnknownHandlesGiveOne)
{
    uint8_t byte = 0;
    FrameRecord record {};
    // 0 and -1 lie below the first handle, 7 and 4095 are in range but not created here, 4096 is
    // one past the last number, and 0x7FFFFFFF is the largest int32_t.
    for (int32_t handle : { 0, -1, 7, 4095, 4096, 0x7FFFFFFF }) {
        EXPECT_EQ(StreamParser_InputData(handle, &byte, 1), SP_ERR_HANDLE) << handle;
        EXPECT_EQ(StreamParser_GetFrame(handle, &record), SP_ERR_HANDLE) << handle;
        EXPECT_EQ(StreamParser_Destroy(handle), SP_ERR_HANDLE) << handle;
        EXPECT_EQ(StreamParser_Flush(handle), SP_ERR_HANDLE) << handle;
    }
}

TEST(HandleTable, BadArgumentsGiveResultCodes)
{
    int32_t handle = StreamParser_Create(1048576);
    ASSERT_NE(handle, 0);
    FrameRecord record {};
    uint8_t byte = 0;
    // This failure is the one StreamParser_GetLastError reports at the end: the four refused calls
    // after it return their own codes but leave the stored error as it is.
    EXPECT_EQ(StreamParser_InputData(handle, nullptr, 10), SP_ERR_NO_MEMORY);
    EXPECT_EQ(StreamParser_GetFrame(handle, nullptr), SP_ERR_ARGUMENT);
    EXPECT_EQ(StreamParser_GetFrame(handle, &record), SP_ERR_NO_FRAME);
    EXPECT_EQ(StreamParser_InputData(handle, &byte, 0x80000000u), SP_ERR_ARGUMENT);
    EXPECT_EQ(StreamParser_SetDecryptKey(handle, 1, nullptr, 16), SP_ERR_ARGUMENT);
    int32_t error = -1;
    EXPECT_EQ(StreamParser_GetLastError(handle, &error), SP_OK);
    EXPECT_EQ(error, SP_ERR_NO_MEMORY);
    EXPECT_EQ(StreamParser_CreateWithType(1048576, 9999), 0);
    EXPECT_EQ(StreamParser_Destroy(handle), SP_OK);
}

TEST(HandleTable, FullTableGivesZero)
{
    std::vector<int32_t> handles;
    for (;;) {
        int32_t handle = StreamParser_Create(1048576);
        if (handle == 0) {
            break;
        }
        handles.push_back(handle);
        // Ends the test if the table keeps handing out handles; without it a table that never
        // fills would loop forever.
        ASSERT_LE(handles.size(), 4095u);
    }
    EXPECT_EQ(handles.size(), 4095u);
    EXPECT_EQ(handles.back(), 4095);
    for (int32_t handle : handles) {
        ASSERT_EQ(StreamParser_Destroy(handle), SP_OK);
    }
    EXPECT_EQ(StreamParser_Create(1048576), 1);
    StreamParser_Destroy(1);
}

TEST(HandleTable, DestroyRacingInputDataNeverFreesTheAnalyzerInUse)
{
    std::vector<uint8_t> block(4096, 0x11);
    for (int round = 0; round < 200; ++round) {
        int32_t handle = StreamParser_Create(1048576);
        ASSERT_NE(handle, 0);
        // The main thread waits for this flag, so the destroy can fall among the feeder's calls
        // and not before the thread has begun.
        std::atomic<bool> started { false };
        std::thread feeder([&] {
            started = true;
            FrameRecord record {};
            for (int i = 0; i < 50; ++i) {
                int result = StreamParser_InputData(handle, block.data(), static_cast<uint32_t>(block.size()));
                // Once the destroy has taken effect the handle is unknown, which is the feeder's
                // normal way out before its 50 rounds are done.
                if (result == SP_ERR_HANDLE) {
                    break;
                }
                while (StreamParser_GetFrame(handle, &record) == SP_OK) { }
            }
        });
        while (!started) {
            std::this_thread::yield();
        }
        EXPECT_EQ(StreamParser_Destroy(handle), SP_OK);
        // A second destroy must not take the feeder's reference away.
        EXPECT_EQ(StreamParser_Destroy(handle), SP_ERR_HANDLE);
        // The feeder uses handle and started by reference, so it must end before this round's
        // locals go away.
        feeder.join();
    }
}
