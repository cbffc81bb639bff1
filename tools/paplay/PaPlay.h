// paplay: a headless command-line player over the adaptor's PA_ exports.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Korzan::Tools {

enum PlayExit { kPlayDone = 0, kPlayUnreadable = 1, kPlayUsage = 2, kPlayUnrecognised = 3 };

// Plays the file the arguments name to its end; what it saw goes to out,
// progress and messages to err.  The exit status.
int RunPaPlay(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace Korzan::Tools
