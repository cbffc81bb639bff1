// Runs a command-line tool's entry point with its output and messages
// captured, for the tools' tests.
#pragma once

#include "support/TestData.h"

#include <atomic>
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
// The output goes through files of this process's own names: std::tmpfile's
// names collide between test programs run side by side under Wine.
template <class Tool> ToolRun RunTool(Tool tool, const std::vector<std::string>& args)
{
    static std::atomic<unsigned> count { 0 };
    const std::string base = UniqueTempPath("toolrun-" + std::to_string(count.fetch_add(1)));
    std::FILE* out = std::fopen((base + ".out").c_str(), "w+b");
    std::FILE* err = std::fopen((base + ".err").c_str(), "w+b");
    ToolRun run { -1, "", "" };
    if (out != nullptr && err != nullptr) {
        run.status = tool(args, out, err);
        std::fflush(out);
        std::fflush(err);
        run.out = ReadAll(out);
        run.err = ReadAll(err);
    }
    if (out != nullptr) {
        std::fclose(out);
    }
    if (err != nullptr) {
        std::fclose(err);
    }
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return run;
}

} // namespace Korzan::Testing
