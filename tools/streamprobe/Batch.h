// Many recordings at once, for streamprobe and streamremux: the inputs
// named on the command line and those found under --recursive DIR, worked
// through by --jobs N threads, each file's output and messages printed
// whole and in input order, one bad file never stopping the rest.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Korzan::Tools {

struct BatchOptions {
    std::vector<std::string> inputs; // files as named, then those under the directories
    std::vector<std::string> directories; // --recursive DIR (each may be given more than once)
    unsigned jobs = 0; // 0: the core count
    std::vector<std::string> rest; // every other argument, in order
};

// Splits the batch options out of args.  valueOptions lists the tool's own
// options that take a value (so that their values are not read as inputs).
// On a usage error returns its one-line message.
std::optional<std::string> SplitBatchArguments(
    const std::vector<std::string>& args, const std::set<std::string>& valueOptions, BatchOptions* batch);

// The regular files under dir, sorted by path, with their paths relative to
// dir; false (and the message) when dir cannot be read.
bool ListFilesUnder(const std::string& dir, std::vector<std::string>* relative, std::string* problem);

// Runs work(index, out, err) for every index below count on up to jobs
// threads; each call's output and messages are kept and written to out and
// err whole, in index order.  The statuses, in index order.
using BatchWork = std::function<int(size_t index, std::FILE* out, std::FILE* err)>;
std::vector<int> RunBatch(size_t count, unsigned jobs, const BatchWork& work, std::FILE* out, std::FILE* err);

// A scratch file, open for reading and writing, that is gone once closed.
// std::tmpfile's names collide between processes under some C libraries
// (Wine's): these carry a random number and a count.
class ScratchFile {
public:
    ScratchFile();
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    std::FILE* Get() const { return m_file; }
    // Everything written so far.
    std::string Contents() const;

private:
    std::FILE* m_file = nullptr;
    std::string m_path;
};

// Whether the calling thread is one of RunBatch's workers: a tool then
// leaves process-wide settings (the library's log) to the batch.
bool InBatchWorker() noexcept;

// The exit status of a batch: 0 when every file was done, else the highest
// status of a file that failed.
int BatchExitStatus(const std::vector<int>& statuses);

} // namespace Korzan::Tools
