#include "StreamAnalzyer/LogPrint.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using namespace Korzan::StreamParser;

namespace {

class LogPrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLogSettings();
        SetLogOutput(&Collect, &pieces);
    }
    void TearDown() override { ResetLogSettings(); }

    static void Collect(const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); }

    std::vector<std::string> pieces;
};

} // namespace

TEST_F(LogPrintTest, LineCarriesEveryPrefixInOrder)
{
    int written = LogPrint(kLogWarn, "Unknown", "C:\\src\\StreamAnalzyer\\TSStream.cpp",
        "Korzan::StreamParser::CTSStream::ParseData", 42, "Unknown", "lost %d packets\n", 3);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(written, static_cast<int>(pieces[0].size()));
    std::regex expected(R"(^\d\d:\d\d:\d\d\|\[Unknown\] \[ver:Unknown\] warn TSStream\.cpp )"
                        R"(Korzan::StreamParser::CTSStream::ParseData 42 tid:-?\d+ lost 3 packets\n$)");
    EXPECT_TRUE(std::regex_match(pieces[0], expected)) << pieces[0];
}

TEST_F(LogPrintTest, ThresholdAndModeDecideWhatIsPrinted)
{
    EXPECT_EQ(LogPrint(kLogInfo, "m", "f.cpp", "fn", 1, nullptr, "info\n"), 0);
    EXPECT_GT(LogPrint(kLogWarn, "m", "f.cpp", "fn", 1, nullptr, "warn\n"), 0);
    EXPECT_GT(LogPrint(kLogError, "m", "f.cpp", "fn", 1, nullptr, "error\n"), 0);
    SetLogThreshold(kLogDebug);
    EXPECT_GT(LogPrint(kLogDebug, "m", "f.cpp", "fn", 1, nullptr, "debug\n"), 0);
    SetLogMode(1);
    SetLogModuleEnabled("quiet", false);
    EXPECT_EQ(LogPrint(kLogError, "quiet", "f.cpp", "fn", 1, nullptr, "x\n"), 0);
    EXPECT_GT(LogPrint(kLogError, "loud", "f.cpp", "fn", 1, nullptr, "x\n"), 0);
    SetLogMode(0);
    EXPECT_EQ(LogPrint(kLogFatal, "loud", "f.cpp", "fn", 1, nullptr, "x\n"), 0);
    EXPECT_EQ(pieces.size(), 4u);
}

TEST_F(LogPrintTest, UnterminatedLineIsContinuedWithoutPrefix)
{
    LogPrint(kLogWarn, "m", "f.cpp", "fn", 7, nullptr, "first part, ");
    LogPrint(kLogWarn, "m", "f.cpp", "fn", 7, nullptr, "second part\n");
    LogPrint(kLogWarn, "m", "f.cpp", "fn", 7, nullptr, "next line\n");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], "second part\n");
    EXPECT_NE(pieces[2].find("[m] "), std::string::npos);
}

TEST_F(LogPrintTest, LineZeroPrintsNeitherFileNorLine)
{
    LogPrint(kLogWarn, "m", "/src/where.cpp", "fn", 0, "1.2", "text\n");
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].find("where.cpp"), std::string::npos);
    EXPECT_NE(pieces[0].find("[ver:1.2] warn fn tid:"), std::string::npos) << pieces[0];
}

TEST_F(LogPrintTest, OverlongLineIsCutAt8191Characters)
{
    std::string big(20000, 'x');
    int written = LogPrint(kLogWarn, "m", "f.cpp", "fn", 1, nullptr, "%s", big.c_str());
    EXPECT_EQ(written, kMaxLogLine);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size(), static_cast<size_t>(kMaxLogLine));
    // A cut line counts as finished: the next call starts with a prefix.
    LogPrint(kLogWarn, "m", "f.cpp", "fn", 1, nullptr, "after\n");
    EXPECT_NE(pieces[1].find("[m] "), std::string::npos);
}

TEST_F(LogPrintTest, FileIsAppendedAndEmptiedAtItsLimit)
{
    std::string path = Korzan::Testing::UniqueTempPath("sp_log_test.txt");
    std::remove(path.c_str());
    SetLogPrefix(kPrefixTime, false);
    SetLogFile(path.c_str(), 100);
    for (int i = 0; i < 5; ++i) {
        LogPrint(kLogWarn, "m", "f.cpp", "fn", 1, nullptr, "line %d of the log file\n", i);
    }
    SetLogFile(nullptr, 0);
    std::ifstream file(path);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Each line is about 55 bytes: the file was emptied before the third and
    // the fifth.
    EXPECT_EQ(content.find("line 0"), std::string::npos);
    EXPECT_NE(content.find("line 4"), std::string::npos);
    EXPECT_LE(content.size(), 200u);
    std::remove(path.c_str());
}

TEST_F(LogPrintTest, LibraryMessagesBeginWithTheirSource)
{
    SP_LOG_WARN("Unknown Slice Type %d", 9);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NE(pieces[0].find("LogPrintTest.cpp:"), std::string::npos);
    EXPECT_NE(pieces[0].find("Unknown Slice Type 9\n"), std::string::npos);
    EXPECT_NE(pieces[0].find("LogPrintTest_LibraryMessagesBeginWithTheirSource_Test::TestBody"), std::string::npos)
        << pieces[0];
}

TEST(QualifiedFunctionName, StripsReturnTypeAndArguments)
{
    char buffer[128];
    EXPECT_STREQ(QualifiedFunctionName("int Korzan::StreamParser::CTSStream::ParseData(CLogicData*, IFrameCallBack*)",
                     buffer, sizeof(buffer)),
        "Korzan::StreamParser::CTSStream::ParseData");
    EXPECT_STREQ(
        QualifiedFunctionName("std::vector<int, std::allocator<int> > ns::F(int)", buffer, sizeof(buffer)), "ns::F");
    EXPECT_STREQ(QualifiedFunctionName("Plain", buffer, 4), "Pla");
}
