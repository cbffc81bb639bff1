// streamremux: a recording that the parser library reads, written out as a
// standard MP4, MKV or MPEG-TS file with its time stamps, without decoding
// the video.  The parsing is the library's; libavformat only writes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Korzan::Tools {

enum RemuxExit { kRemuxDone = 0, kRemuxUnreadable = 1, kRemuxUsage = 2, kRemuxUnrecognised = 3 };

// Runs the tool with its arguments (without the program name), writing its
// messages and summary to err (out is for nothing but the batch's order).
// The exit status, as streamprobe's: 0 done, 1 input unreadable or output
// not writable, 2 usage error, 3 format not recognised or nothing in the
// recording that a standard file can hold.
int RunStreamRemux(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace Korzan::Tools
