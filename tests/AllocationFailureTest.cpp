// Memory running out inside the parser library: every call that lost an
// allocation says so with result 13 (or handle 0 from Create), never crashes,
// never throws across the C interface and never reports success.
//
// This program replaces the global operator new, so that a chosen allocation
// made inside a library call fails.
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocations are counted only while a library call is armed.
bool g_armed = false;
long g_countdown = -1; // the allocation that fails, counted from 0
bool g_failed = false; // whether one failed during the armed call

void* Allocate(std::size_t size)
{
    if (g_armed && g_countdown >= 0 && g_countdown-- == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Korzan::Testing::ReadTestFile;

struct Armed {
    explicit Armed() { g_failed = false, g_armed = true; }
    ~Armed() { g_armed = false; }
};

// Feeds data with the countdown set to fail allocation number k of the whole
// run.  Returns false once k is past the last allocation the run makes.
bool FeedFailingAt(const std::vector<uint8_t>& data, size_t block, long k, const std::string& what)
{
    g_countdown = k;
    bool anyFailed = false;
    int32_t handle = 0;
    {
        Armed armed;
        handle = StreamParser_Create(0);
        anyFailed |= g_failed;
        if (g_failed) {
            EXPECT_EQ(handle, 0) << what << ": Create lost allocation " << k;
        }
    }
    if (handle == 0) {
        return anyFailed;
    }
    for (size_t at = 0; at < data.size(); at += block) {
        const size_t n = std::min(block, data.size() - at);
        int32_t result = 0;
        {
            Armed armed;
            result = StreamParser_InputData(handle, data.data() + at, static_cast<uint32_t>(n));
            anyFailed |= g_failed;
        }
        if (g_failed) {
            EXPECT_EQ(result, SP_ERR_NO_MEMORY) << what << ": InputData at " << at << " lost allocation " << k;
        }
        FrameRecord record;
        while (StreamParser_GetFrame(handle, &record) == SP_OK) { }
    }
    {
        Armed armed;
        const int32_t result = StreamParser_Flush(handle);
        anyFailed |= g_failed;
        if (g_failed) {
            EXPECT_EQ(result, SP_ERR_NO_MEMORY) << what << ": Flush lost allocation " << k;
        }
    }
    FrameRecord record;
    while (StreamParser_GetFrame(handle, &record) == SP_OK) { }
    EXPECT_EQ(StreamParser_Destroy(handle), SP_OK);
    return anyFailed;
}

TEST(AllocationFailure, EveryLostAllocationIsReportedAsResult13)
{
    struct Case {
        const char* file;
        size_t bytes;
        size_t block;
    };
    const Case cases[] = {
        { "sample.kzav", 48 * 1024, 4096 },
        { "raw/h264_bframes.h264", 24 * 1024, 2048 },
        { "raw/mpeg4.m4v", 24 * 1024, 2048 },
    };
    // The handle table is built on first use, once per process: build it
    // before any allocation is made to fail.
    EXPECT_EQ(StreamParser_Destroy(4095), SP_ERR_HANDLE);
    for (const Case& c : cases) {
        std::vector<uint8_t> data = ReadTestFile(c.file);
        ASSERT_FALSE(data.empty()) << c.file;
        data.resize(std::min(data.size(), c.bytes));
        long k = 0;
        while (FeedFailingAt(data, c.block, k, c.file)) {
            ++k;
        }
        // The run made allocations to fail, and after them it still parses.
        EXPECT_GT(k, 3) << c.file;
        g_countdown = -1;
        Korzan::Testing::FeedOptions options;
        EXPECT_FALSE(Korzan::Testing::FeedThroughApi(data, options).empty()) << c.file;
    }
}

} // namespace
