// streamprobe over many files: one JSON object per file in input order, a
// failed file's error in its object, --recursive, --jobs and the usage
// errors of a batch.
#include "StreamProbe.h"
#include "support/TestData.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using Korzan::Testing::RunTool;
using Korzan::Testing::TestDataPath;
using Korzan::Testing::ToolRun;
using namespace Korzan::Tools;

// One test takes the tool through a mixed batch with two workers, a directory, refused options and
// a single file. The variable run is reused, so each check belongs to the run just above it.
TEST(StreamProbeBatch, JsonLinesPerFileWithErrors)
{
    ToolRun run = RunTool(RunStreamProbe,
        { "--json", "--jobs", "2", TestDataPath("sample.kzav"), TestDataPath("no-such-file.kzav"),
            TestDataPath("raw/mpeg4.m4v"), TestDataPath("raw/mpeg4.packets") });
    // The missing file reports 1 and the packets file 3 in their own objects, yet the batch goes
    // on to its end and returns one status for the lot.
    EXPECT_EQ(run.status, kProbeUnrecognised) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The indexing below needs four lines, so the count is asserted and a mismatch ends the test
    // here.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_NE(lines[0].find("\"records\":402"), std::string::npos);
    EXPECT_NE(lines[1].find("\"error\":\"streamprobe: " + TestDataPath("no-such-file.kzav") + ": cannot be read\""),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("\"exitStatus\":1"), std::string::npos);
    EXPECT_NE(lines[2].find("\"format\":\"raw MPEG-4 video\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("\"exitStatus\":3"), std::string::npos) << lines[3];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
    }

    run = RunTool(RunStreamProbe, { "--json", "--recursive", TestDataPath("kzav") });
    EXPECT_EQ(run.status, kProbeUnrecognised); // the scripts and the key are not recordings
    EXPECT_NE(
        run.out.find("\"file\":\"" + TestDataPath("kzav") + "/mixed.kzav\",\"format\":\"KZAV\""), std::string::npos)
        << run.out;
    run = RunTool(RunStreamProbe, { "--jobs", "0", TestDataPath("sample.kzav") });
    EXPECT_EQ(run.status, kProbeUsage);
    // Both files are readable, so only their number is at fault: extraction takes one FILE.
    run = RunTool(RunStreamProbe, { "--extract-video", "x", TestDataPath("sample.kzav"), TestDataPath("sample.kzav") });
    EXPECT_EQ(run.status, kProbeUsage);
    // One file with --jobs: the plain summary.
    run = RunTool(RunStreamProbe, { "--jobs", "4", TestDataPath("sample.kzav") });
    EXPECT_EQ(run.status, 0);
    // The JSON form has a quote before the colon, so this text with its space matches the plain
    // summary alone.
    EXPECT_NE(run.out.find("records: 402"), std::string::npos);
}
