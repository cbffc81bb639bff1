/*
 * Splits batch options out of a command line, lists the files below a directory, and runs one
 * piece of work per input on several threads while keeping the output in input order. Workers in
 * RunBatch take indexes from a shared atomic counter and write into two scratch files per input. A
 * separate printer thread waits for each result in turn, copies its files to the real streams and
 * deletes them. The done flags are shared under one mutex, and a thread-local flag tells code
 * called by a worker that it runs inside a batch.
 */
#include "Batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace Korzan::Tools {

namespace {

thread_local bool t_inBatchWorker = false;

constexpr unsigned kMaxJobs = 256;

bool ParseJobs(const std::string& text, unsigned* jobs)
{
    // Four characters at most keep the value to 9999, so the sum below cannot overflow. Leading
    // zeros pass: "0016" gives 16. *jobs is written only on success.
    if (text.empty() || text.size() > 4) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > kMaxJobs) {
        return false;
    }
    *jobs = value;
    return true;
}

void CopyAll(std::FILE* from, std::FILE* to)
{
    std::fflush(from);
    std::rewind(from);
    char buffer[8192];
    size_t length;
    while ((length = std::fread(buffer, 1, sizeof(buffer), from)) > 0) {
        std::fwrite(buffer, 1, length, to);
    }
}

} // namespace

ScratchFile::ScratchFile()
{
    static std::atomic<uint64_t> count { 0 };
    static const uint64_t tag = (static_cast<uint64_t>(std::random_device {}()) << 32) ^ std::random_device {}();
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    if (error) {
        return;
    }
    // Each attempt takes a fresh count and so a new name. If all four fail, or there is no
    // temporary directory, m_file stays null, so callers must test Get() before use.
    for (int attempt = 0; attempt < 4 && m_file == nullptr; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof(name), "korzan-%016llx-%llu.tmp", static_cast<unsigned long long>(tag),
            static_cast<unsigned long long>(count.fetch_add(1)));
        const std::string path = (dir / name).string();
        m_file = std::fopen(path.c_str(), "w+b");
        if (m_file != nullptr) {
            m_path = path;
        }
    }
}

ScratchFile::~ScratchFile()
{
    if (m_file != nullptr) {
        // Closed before it is removed, since Windows does not normally delete a file that is still
        // open.
        std::fclose(m_file);
        std::error_code error;
        std::filesystem::remove(m_path, error);
    }
}

std::string ScratchFile::Contents() const
{
    std::string text;
    if (m_file == nullptr) {
        return text;
    }
    std::fflush(m_file);
    std::rewind(m_file);
    char buffer[4096];
    size_t length;
    while ((length = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0) {
        text.append(buffer, length);
    }
    return text;
}

std::optional<std::string> SplitBatchArguments(
    const std::vector<std::string>& args, const std::set<std::string>& valueOptions, BatchOptions* batch)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--jobs" || arg == "--recursive") {
            if (i + 1 >= args.size()) {
                return arg + " needs a value";
            }
            const std::string& value = args[++i];
            if (arg == "--recursive") {
                batch->directories.push_back(value);
            } else if (!ParseJobs(value, &batch->jobs)) {
                return "--jobs " + value + ": not a number from 1 to " + std::to_string(kMaxJobs);
            }
        } else if (valueOptions.count(arg) != 0) {
            // The option and its value travel together, so that a value is not taken for an input.
            // With the value missing, the option goes on alone and no error is raised here.
            batch->rest.push_back(arg);
            if (i + 1 < args.size()) {
                batch->rest.push_back(args[++i]);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            batch->rest.push_back(arg);
        } else {
            batch->inputs.push_back(arg);
        }
    }
    return std::nullopt;
}

bool ListFilesUnder(const std::string& dir, std::vector<std::string>* relative, std::string* problem)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    if (error) {
        *problem = dir + ": " + error.message();
        return false;
    }
    std::vector<std::string> found;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            *problem = dir + ": " + error.message();
            return false;
        }
        std::error_code typeError;
        if (it->is_regular_file(typeError)) {
            found.push_back(fs::relative(it->path(), dir, typeError).generic_string());
        }
    }
    // Directory iteration order is unspecified; sorting makes the batch order repeatable. Names
    // already in relative stay in front, unsorted with these.
    std::sort(found.begin(), found.end());
    relative->insert(relative->end(), found.begin(), found.end());
    return true;
}

std::vector<int> RunBatch(size_t count, unsigned jobs, const BatchWork& work, std::FILE* out, std::FILE* err)
{
    if (jobs == 0) {
        jobs = std::max(1u, std::thread::hardware_concurrency());
    }
    // No more threads than inputs, but at least one: 8 jobs for 3 inputs give 3, of which two are
    // started below and the third is the calling thread.
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(count, 1)));

    struct Result {
        int status = 0;
        std::unique_ptr<ScratchFile> out;
        std::unique_ptr<ScratchFile> err;
        bool done = false; // under doneLock
    };
    // Sized once and not resized, so the references held by workers and printer stay valid.
    // fetch_add hands each index to one worker, which is the sole writer of that Result until done
    // is set.
    std::vector<Result> results(count);
    std::atomic<size_t> next { 0 };
    // A lock and a condition rather than std::atomic's wait: the mingw run
    // time's atomic wait can miss a wake-up and hang for ever.
    std::mutex doneLock;
    std::condition_variable doneChanged;
    auto worker = [&] {
        t_inBatchWorker = true;
        for (size_t index; (index = next.fetch_add(1)) < count;) {
            Result& result = results[index];
            result.out = std::make_unique<ScratchFile>();
            result.err = std::make_unique<ScratchFile>();
            if (result.out->Get() == nullptr || result.err->Get() == nullptr) {
                result.status = 1;
                // A null err is the mark by which the printer knows there is no output to copy.
                result.err.reset();
            } else {
                result.status = work(index, result.out->Get(), result.err->Get());
            }
            {
                // Setting done under the lock also publishes status, out and err to the printer,
                // which reads the files without the lock after seeing done.
                std::lock_guard<std::mutex> lock(doneLock);
                result.done = true;
            }
            doneChanged.notify_all();
        }
        t_inBatchWorker = false;
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < jobs; ++i) {
        threads.emplace_back(worker);
    }
    // The calling thread works too, and prints each result once it and all
    // before it are finished, so that output appears as the batch goes.
    std::thread printer([&] {
        // Waits in index order: if input 2 finishes before input 0, its files are kept until 0 and
        // 1 are printed. The predicate is checked before sleeping, so an early notification is not
        // lost.
        for (Result& result : results) {
            {
                std::unique_lock<std::mutex> lock(doneLock);
                doneChanged.wait(lock, [&result] { return result.done; });
            }
            if (result.err) {
                CopyAll(result.out->Get(), out);
                std::fflush(out);
                CopyAll(result.err->Get(), err);
                std::fflush(err);
            } else {
                std::fprintf(err, "no temporary file for the output of input %zu\n",
                    static_cast<size_t>(&result - results.data()));
            }
            result.out.reset();
            result.err.reset();
        }
    });
    worker();
    for (std::thread& thread : threads) {
        thread.join();
    }
    printer.join();

    std::vector<int> statuses;
    statuses.reserve(count);
    for (const Result& result : results) {
        statuses.push_back(result.status);
    }
    return statuses;
}

bool InBatchWorker() noexcept
{
    return t_inBatchWorker;
}

int BatchExitStatus(const std::vector<int>& statuses)
{
    // Starts at 0, so a batch without inputs counts as done; statuses 0, 3 and 1 give 3.
    int status = 0;
    for (int s : statuses) {
        status = std::max(status, s);
    }
    return status;
}

} // namespace Korzan::Tools
