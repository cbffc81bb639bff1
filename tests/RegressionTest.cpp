// Every input that ever found a fault, replayed through the fuzz target
// that found it (the file name begins with the target's name).
#include "fuzz/FuzzRtpTarget.h"
#include "fuzz/FuzzTargets.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Korzan::Fuzzing;

// Each file name picks its target by prefix; rfind with position 0 matches at the start of the
// name only.
TEST(Regressions, EveryFaultFoundStaysMended)
{
    namespace fs = std::filesystem;
    const fs::path folder = Korzan::Testing::TestDataPath("regressions");
    // Fatal, because directory_iterator throws when the folder cannot be opened.
    ASSERT_TRUE(fs::is_directory(folder));
    int replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::vector<uint8_t> input = Korzan::Testing::ReadTestFile("regressions/" + name);
        SCOPED_TRACE(name);
        if (name.rfind("FuzzDifferential", 0) == 0) {
            // This target reports a disagreement as text, so empty means a pass. The targets below
            // pass here by returning at all.
            EXPECT_EQ(RunDifferentialInput(input.data(), input.size()), "");
        } else if (name.rfind("FuzzForcedType", 0) == 0) {
            RunForcedTypeInput(input.data(), input.size());
        } else if (name.rfind("FuzzEsParsers", 0) == 0) {
            RunEsParsersInput(input.data(), input.size());
        } else if (name.rfind("FuzzRtp", 0) == 0) {
            RunRtpInput(input.data(), input.size());
        } else if (name.rfind("FuzzApi", 0) == 0) {
            RunApiInput(input.data(), input.size());
        } else {
            // A file that no prefix matches fails the test instead of being passed over, and the
            // loop goes on.
            ADD_FAILURE() << "no fuzz target by that name";
        }
        ++replayed;
    }
    // Without this an empty folder would pass.
    EXPECT_GT(replayed, 0);
}
