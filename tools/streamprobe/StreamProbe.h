// streamprobe: what a recording holds, frame by frame, read through the
// parser library's C interface exactly as the playback adaptor feeds it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace Korzan::Tools {

enum ProbeExit { kProbeDone = 0, kProbeUnreadable = 1, kProbeUsage = 2, kProbeUnrecognised = 3 };

// Runs the tool with its arguments (without the program name), writing its
// output to out and its messages to err.  The exit status.
int RunStreamProbe(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The usage lines, for the messages of a usage error.
const char* StreamProbeUsage();

// Several FILEs, --recursive DIR or --jobs N (ProbeBatch.cpp): every file
// probed as RunStreamProbe does, --jobs at a time; with --json one summary
// object per file (JSON Lines), a failed file's with its "error" and
// "exitStatus".  The exit status is 0 when every file was done, else the
// highest of the files'.  Nothing (std::nullopt) for a plain one-file run.
std::optional<int> RunStreamProbeBatch(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace Korzan::Tools
