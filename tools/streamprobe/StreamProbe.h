// streamprobe: what a recording holds, frame by frame, read through the
// parser library's C interface exactly as the playback adaptor feeds it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Korzan::Tools {

enum ProbeExit { kProbeDone = 0, kProbeUnreadable = 1, kProbeUsage = 2, kProbeUnrecognised = 3 };

// Runs the tool with its arguments (without the program name), writing its
// output to out and its messages to err.  The exit status.
int RunStreamProbe(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace Korzan::Tools
