// Runs a command-line tool's entry point with its output and messages
// captured, for the tools' tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Korzan::Testing {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

inline std::string ReadAll(std::FILE* file)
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

// tool: int(const std::vector<std::string>& args, std::FILE* out, std::FILE* err).
template <class Tool> ToolRun RunTool(Tool tool, const std::vector<std::string>& args)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ToolRun run { tool(args, out, err), ReadAll(out), ReadAll(err) };
    std::fclose(out);
    std::fclose(err);
    return run;
}

} // namespace Korzan::Testing
