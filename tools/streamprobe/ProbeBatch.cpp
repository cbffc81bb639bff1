// streamprobe over many recordings: see Batch.h.
#include "Batch.h"
#include "StreamProbe.h"

#include <StreamParser.h>

#include <memory>
#include <string>

namespace Korzan::Tools {

namespace {

// streamprobe's options that take a value (--rtp-map: the RTP capture
// reader's payload-type map).
const std::set<std::string> kProbeValueOptions = { "--block-size", "--type", "--key-file", "--extract-video",
    "--extract-audio", "--rtp-map" };

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::optional<int> RunStreamProbeBatch(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    BatchOptions batch;
    if (auto problem = SplitBatchArguments(args, kProbeValueOptions, &batch)) {
        std::fprintf(err, "streamprobe: %s\n%s", problem->c_str(), StreamProbeUsage());
        return kProbeUsage;
    }
    const bool batchOptionGiven = batch.jobs != 0 || !batch.directories.empty();
    if (batch.inputs.size() <= 1 && batch.directories.empty()) {
        if (!batchOptionGiven) {
            return std::nullopt; // one file: the plain run
        }
        // Reached by --jobs with at most one input: the batch option is dropped and the tool runs
        // directly on the caller's streams, without scratch files.
        std::vector<std::string> single = batch.rest;
        single.insert(single.end(), batch.inputs.begin(), batch.inputs.end());
        return RunStreamProbe(single, out, err);
    }
    bool json = false;
    for (const std::string& arg : batch.rest) {
        // A batch passes the same options to every file, so one extraction target would be shared
        // by all of them.
        if (arg == "--extract-video" || arg == "--extract-audio") {
            std::fprintf(err, "streamprobe: %s: only one FILE may be given\n%s", arg.c_str(), StreamProbeUsage());
            return kProbeUsage;
        }
        json = json || arg == "--json";
    }
    // The input list must be complete before RunBatch starts, because work reads it by index from
    // several threads without a lock. A directory that cannot be listed ends the run before any
    // file is probed.
    for (const std::string& dir : batch.directories) {
        std::vector<std::string> relative;
        std::string problem;
        if (!ListFilesUnder(dir, &relative, &problem)) {
            std::fprintf(err, "streamprobe: --recursive %s\n", problem.c_str());
            return kProbeUnreadable;
        }
        for (const std::string& name : relative) {
            batch.inputs.push_back(dir + "/" + name);
        }
    }

    // Runs on several threads at once, so it only reads the shared data; each call builds its own
    // argument list, with the input last.
    auto work = [&](size_t index, std::FILE* fileOut, std::FILE* fileErr) -> int {
        std::vector<std::string> single = batch.rest;
        single.push_back(batch.inputs[index]);
        if (!json) {
            return RunStreamProbe(single, fileOut, fileErr);
        }
        // JSON Lines: a file that failed still gets its object, with the
        // message and the status in it.
        ScratchFile summary;
        ScratchFile messages;
        if (summary.Get() == nullptr || messages.Get() == nullptr) {
            std::fprintf(fileErr, "streamprobe: %s: no temporary file\n", batch.inputs[index].c_str());
            return kProbeUnreadable;
        }
        const int status = RunStreamProbe(single, summary.Get(), messages.Get());
        // Trimming drops the final newline, so that a one-line summary ends in its brace and can
        // be tested for that below.
        std::string object = Trimmed(summary.Contents());
        const std::string message = Trimmed(messages.Contents());
        if (status != kProbeDone) {
            const std::string error = ",\"error\":" + JsonText(message) + ",\"exitStatus\":" + std::to_string(status);
            // The error fields go in before the closing brace: {"a":1} becomes
            // {"a":1,"error":"...","exitStatus":2}. Output that is not a one-line object is
            // replaced by one holding the file name, so a failed input still gives exactly one
            // line.
            if (!object.empty() && object.back() == '}' && object.find('\n') == std::string::npos) {
                object.insert(object.size() - 1, error);
            } else {
                object = "{\"file\":" + JsonText(batch.inputs[index]) + error + "}";
            }
        }
        std::fprintf(fileOut, "%s\n", object.c_str());
        if (!message.empty()) {
            std::fprintf(fileErr, "%s\n", message.c_str());
        }
        return status;
    };
    // The library's log is one for the process: off for the whole batch (a
    // file's messages would interleave with the others').
    StreamParser_SetLog(0, nullptr, nullptr);
    return BatchExitStatus(RunBatch(batch.inputs.size(), batch.jobs, work, out, err));
}

} // namespace Korzan::Tools
