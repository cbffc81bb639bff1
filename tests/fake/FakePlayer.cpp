/*
 * Stands in for the player library in the adaptor's tests: the operations answer with scripted
 * results and record themselves, while the controls script answers, read the record back and fire
 * callbacks. One process-wide state behind a single mutex holds the scripts, the record, the ports
 * and a job queue. Callbacks run on one worker thread, which takes jobs in order and releases the
 * mutex while a callback runs, so that the callback may call operations itself. A port must be
 * opened before callbacks are registered or data is accepted, because opening replaces its entry.
 */
#include "FakePlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using Korzan::Adaptor::ConsumedCallback;
using Korzan::Adaptor::DecodedCallback;
using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::DemuxCallback;
using Korzan::Adaptor::DemuxFrameDesc;
using Korzan::Adaptor::PlayerLibraryOps;

namespace {

// A fired callback waits this long at most for the worker.
constexpr auto kFireLimit = std::chrono::seconds(60);

// What the fake knows of one port. An entry outlives the close, so the accepted bytes can still be
// read until the port is reopened or the fake is reset.
struct PortState {
    bool open = false;
    bool autoConsume = false;
    ConsumedCallback consumed = nullptr;
    void* consumedUser = nullptr;
    DecodedCallback decoded = nullptr;
    void* decodedUser = nullptr;
    DemuxCallback demux = nullptr;
    void* demuxUser = nullptr;
    std::vector<uint8_t> accepted;
};

enum class JobKind { kConsumed, kDemux, kDecoded };

// One callback to run later. The descriptors are held by value, so the caller's own may go out of
// scope at once, but memory they point to is not copied and has to stay valid until the callback
// has run.
struct Job {
    JobKind kind;
    int32_t port;
    int32_t byteCount;
    DemuxFrameDesc demux;
    DecodedFrameDesc decoded;
    uint64_t id;
};

using ResultKey = std::pair<int32_t, int32_t>; // ordinal, port

// Lives as long as the process: the adaptor may still close ports while
// the process ends, and the worker never stops.
struct FakeState {
    // Guards the fields below. It is not recursive, so the helpers that take a FakeState expect
    // their caller to hold it and must not lock it again.
    std::mutex mutex;
    // Shared by the worker, the waiting Fire calls, CloseStream and WaitIdle. Changes are
    // therefore signalled with notify_all; waking a single thread could pick one whose condition
    // still fails.
    std::condition_variable changed;
    std::vector<FakeCall> calls;
    std::map<ResultKey, int32_t> results;
    std::map<ResultKey, std::deque<int32_t>> queuedResults;
    std::map<int32_t, PortState> ports;
    std::deque<Job> jobs;
    uint64_t nextJobId = 1;
    // Ids start at 1 and are completed in queue order by the single worker, so a job is done once
    // this value has reached its id.
    uint64_t completedJobId = 0;
    // Holds entries just for jobs somebody waits on: false when queued, true once a callback has
    // run.
    std::map<uint64_t, bool> jobOutcomes;
    bool running = false;
    int32_t runningPort = kFakeNoPort;
    bool workerStarted = false;
    std::thread::id workerId;
    uint32_t volume = 0;
};

FakeState& State()
{
    static FakeState* state = new FakeState;
    return *state;
}

// Picks the result of a call: first the next queued one for this exact port, then the lasting one
// for the port, then the lasting one for any port, then 0. Queued results are looked up by the
// exact port alone, without the any-port fallback. The call uses up a queued result, so ask once
// per operation.
int32_t Answer(FakeState& state, int32_t ordinal, int32_t port)
{
    auto queued = state.queuedResults.find({ ordinal, port });
    if (queued != state.queuedResults.end() && !queued->second.empty()) {
        int32_t result = queued->second.front();
        queued->second.pop_front();
        return result;
    }
    auto lasting = state.results.find({ ordinal, port });
    if (lasting != state.results.end()) {
        return lasting->second;
    }
    lasting = state.results.find({ ordinal, kFakeAnyPort });
    return lasting != state.results.end() ? lasting->second : 0;
}

// Pointers go into the record as numbers. The signed step means that in a 32-bit build an address
// from 0x80000000 up becomes negative, so a test should convert its expected pointer in the same
// way.
int64_t Widen(const void* pointer)
{
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer));
}

// Set when the library itself is unloaded or the process ends (the static
// destructors run then): a call after it is one the adaptor must never make.
// It is written to the file that FAKE_PLAYER_LATE_CALL_LOG names.
std::atomic<bool> g_detached { false };

struct DetachWatch {
    ~DetachWatch() { g_detached = true; }
} g_detachWatch;

void ReportLateCall(int32_t ordinal, int32_t port)
{
    const char* logPath = std::getenv("FAKE_PLAYER_LATE_CALL_LOG");
    if (logPath == nullptr || *logPath == '\0') {
        return;
    }
    // Opened for appending, so several late calls leave one line each instead of overwriting one
    // another.
    if (std::FILE* log = std::fopen(logPath, "a")) {
        std::fprintf(log, "call of ordinal %d on port %d after the player library's detach\n", ordinal, port);
        std::fclose(log);
    }
}

// Adds the call to the record and hands the result back, so an operation can end with it. The
// caller holds the mutex, which keeps the record in the order in which operations finish. A late
// call is logged and still recorded.
int32_t Record(FakeState& state, int32_t ordinal, int32_t port, int32_t result, int64_t arg0 = 0, int64_t arg1 = 0,
    int64_t arg2 = 0)
{
    if (g_detached) {
        ReportLateCall(ordinal, port);
    }
    state.calls.push_back(FakeCall { ordinal, port, { arg0, arg1, arg2 }, result });
    return result;
}

// Looks up with find, so asking about an unknown port does not create an entry.
bool IsOpen(FakeState& state, int32_t port)
{
    auto found = state.ports.find(port);
    return found != state.ports.end() && found->second.open;
}

void RunWorker()
{
    FakeState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        state.changed.wait(lock, [&] { return !state.jobs.empty(); });
        Job job = state.jobs.front();
        state.jobs.pop_front();
        bool ran = false;
        auto found = state.ports.find(job.port);
        // The port is checked when the job runs, not when it was queued. A job whose port has
        // closed since then is completed without a callback, and its waiter gets 0.
        if (found != state.ports.end() && found->second.open) {
            PortState& port = found->second;
            // The pointers are copied under the mutex because a close or a reopen may clear the
            // entry once it is released. At most one of the three is set, as the job has one kind.
            ConsumedCallback consumed = job.kind == JobKind::kConsumed ? port.consumed : nullptr;
            DemuxCallback demux = job.kind == JobKind::kDemux ? port.demux : nullptr;
            DecodedCallback decoded = job.kind == JobKind::kDecoded ? port.decoded : nullptr;
            void* user = job.kind == JobKind::kConsumed ? port.consumedUser
                : job.kind == JobKind::kDemux           ? port.demuxUser
                                                        : port.decodedUser;
            if (consumed != nullptr || demux != nullptr || decoded != nullptr) {
                // Marked before the mutex is released, so CloseStream and WaitIdle can see that a
                // callback is under way although its job has left the queue.
                state.running = true;
                state.runningPort = job.port;
                lock.unlock();
                if (consumed != nullptr) {
                    consumed(job.port, 0, job.byteCount, 0, user, 0);
                } else if (demux != nullptr) {
                    demux(job.port, &job.demux, user, 0);
                } else {
                    decoded(job.port, &job.decoded, user, 0);
                }
                lock.lock();
                state.running = false;
                state.runningPort = kFakeNoPort;
                ran = true;
            }
        }
        state.completedJobId = job.id;
        // Looked up with find, so a job nobody waits on, or one whose waiter has given up and
        // erased its entry, leaves nothing behind.
        auto outcome = state.jobOutcomes.find(job.id);
        if (outcome != state.jobOutcomes.end()) {
            outcome->second = ran;
        }
        state.changed.notify_all();
    }
}

// Queues a job (the state's lock held) and starts the worker on first use.
uint64_t QueueJob(FakeState& state, Job job, bool wantOutcome)
{
    job.id = state.nextJobId++;
    if (wantOutcome) {
        state.jobOutcomes[job.id] = false;
    }
    state.jobs.push_back(job);
    if (!state.workerStarted) {
        // The new thread first needs the mutex held here, so workerId is set before it can run a
        // callback that compares against it.
        std::thread worker(RunWorker);
        state.workerId = worker.get_id();
        worker.detach();
        state.workerStarted = true;
    }
    state.changed.notify_all();
    return job.id;
}

// Queues a callback and, if asked, waits for it. Without waiting, 1 means queued and says nothing
// about whether a callback ran; with waiting, 1 means it ran to its end within the limit. Waiting
// from inside a callback would block the worker on itself until the limit runs out.
int32_t Fire(Job job, int32_t wait)
{
    FakeState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    uint64_t id = QueueJob(state, job, wait != 0);
    if (wait == 0) {
        return 1;
    }
    bool done = state.changed.wait_for(lock, kFireLimit, [&] { return state.completedJobId >= id; });
    bool ran = done && state.jobOutcomes[id];
    state.jobOutcomes.erase(id);
    return ran ? 1 : 0;
}

// The operations of an open port that only answer.
int32_t PortAnswer(int32_t ordinal, int32_t port, int64_t arg0 = 0)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    int32_t result = IsOpen(state, port) ? Answer(state, ordinal, port) : kFakePortNotOpen;
    return Record(state, ordinal, port, result, arg0);
}

// Shared by the three callback operations; the member pointers name the slot to fill, such as
// consumed and consumedUser for ordinal 17. A closed port or a nonzero answer leaves the earlier
// callback in place, and a null callback answered with 0 removes it. The attempt is recorded
// either way.
template <class Callback>
int32_t Register(int32_t ordinal, int32_t port, Callback callback, int32_t flag, void* user, Callback PortState::*slot,
    void* PortState::*userSlot)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    int32_t result = kFakePortNotOpen;
    if (IsOpen(state, port)) {
        result = Answer(state, ordinal, port);
        if (result == 0) {
            state.ports[port].*slot = callback;
            state.ports[port].*userSlot = user;
        }
    }
    return Record(state, ordinal, port, result, reinterpret_cast<intptr_t>(callback), flag, Widen(user));
}

} // namespace

// The operations, exported by ordinal from the fake PlayerCore.dll.
extern "C" {

// Start is answered and recorded only; the other operations do not depend on it having been
// called.
int32_t PA_CALL FakeCore_Start(void)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return Record(state, 3, kFakeNoPort, Answer(state, 3, kFakeNoPort));
}

int32_t PA_CALL FakeCore_OpenStream(int32_t port, int32_t zero1, int32_t zero2, int32_t pieceSize)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    int32_t result = Answer(state, 13, port);
    if (result == 0) {
        PortState& entry = state.ports[port];
        // A reopened port starts without callbacks or accepted bytes. Only autoConsume is carried
        // over, so a test can switch it on before the adaptor opens the port.
        bool autoConsume = entry.autoConsume;
        entry = PortState {};
        entry.open = true;
        entry.autoConsume = autoConsume;
    }
    return Record(state, 13, port, result, zero1, zero2, pieceSize);
}

int32_t PA_CALL FakeCore_InputData(int32_t port, const uint8_t* data, uint32_t length)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A closed port is answered before the script is consulted, so a queued result is not used up
    // by the refused push.
    if (!IsOpen(state, port)) {
        return Record(state, 14, port, kFakePortNotOpen, Widen(data), length);
    }
    int32_t result = Answer(state, 14, port);
    if (result == 0) {
        PortState& entry = state.ports[port];
        // Bytes are kept only when the push was answered 0. With 1 queued once, a piece pushed
        // twice is refused, then accepted, and appears once in the accepted bytes.
        if (data != nullptr && length > 0) {
            entry.accepted.insert(entry.accepted.end(), data, data + length);
        }
        // The consumed callback reports the full length of the piece. It cannot run before this
        // push is recorded, since the worker needs the mutex still held here.
        if (entry.autoConsume && length > 0) {
            Job job {};
            job.kind = JobKind::kConsumed;
            job.port = port;
            job.byteCount = static_cast<int32_t>(length);
            QueueJob(state, job, false);
        }
    }
    return Record(state, 14, port, result, Widen(data), length);
}

int32_t PA_CALL FakeCore_CloseStream(int32_t port)
{
    FakeState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    int32_t result = Answer(state, 15, port);
    auto found = state.ports.find(port);
    if (found != state.ports.end()) {
        PortState& entry = found->second;
        // The port closes even when a nonzero result is scripted. Clearing the callbacks also
        // stops jobs that are still queued for it.
        entry.open = false;
        entry.consumed = nullptr;
        entry.decoded = nullptr;
        entry.demux = nullptr;
    }
    // As the real library does: no callback of the port runs after close.
    if (std::this_thread::get_id() != state.workerId) {
        // The wait releases the mutex, so the running callback can finish its own calls; they are
        // recorded before this close. The worker itself skips the wait, since a callback closing
        // its own port would wait for its own end.
        state.changed.wait(lock, [&] { return !(state.running && state.runningPort == port); });
    }
    return Record(state, 15, port, result);
}

int32_t PA_CALL FakeCore_SetDisplayBufferMode(int32_t port, int32_t mode)
{
    return PortAnswer(16, port, mode);
}

int32_t PA_CALL FakeCore_SetConsumedCallback(int32_t port, ConsumedCallback callback, int32_t flag, void* user)
{
    return Register(17, port, callback, flag, user, &PortState::consumed, &PortState::consumedUser);
}

int32_t PA_CALL FakeCore_SetDecodedCallback(int32_t port, DecodedCallback callback, int32_t flag, void* user)
{
    return Register(18, port, callback, flag, user, &PortState::decoded, &PortState::decodedUser);
}

int32_t PA_CALL FakeCore_SetWindow(int32_t port, void* window)
{
    return PortAnswer(21, port, Widen(window));
}

int32_t PA_CALL FakeCore_Play(int32_t port)
{
    return PortAnswer(22, port);
}

int32_t PA_CALL FakeCore_Pause(int32_t port)
{
    return PortAnswer(23, port);
}

int32_t PA_CALL FakeCore_Resume(int32_t port)
{
    return PortAnswer(24, port);
}

int32_t PA_CALL FakeCore_Stop(int32_t port)
{
    return PortAnswer(27, port);
}

// Sound calls do not check that the port is open: they answer 0 on a closed port too unless a
// result is scripted.
int32_t PA_CALL FakeCore_OpenSound(int32_t port)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return Record(state, 28, port, Answer(state, 28, port));
}

int32_t PA_CALL FakeCore_CloseSound(int32_t port)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return Record(state, 29, port, Answer(state, 29, port));
}

// There is one volume for the whole library, so the call is scripted and recorded under
// kFakeNoPort. A nonzero answer leaves the old volume.
int32_t PA_CALL FakeCore_SetVolume(uint32_t volume)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    int32_t result = Answer(state, 30, kFakeNoPort);
    if (result == 0) {
        state.volume = volume;
    }
    return Record(state, 30, kFakeNoPort, result, volume);
}

int32_t PA_CALL FakeCore_GetVolume(uint32_t* volume)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    int32_t result = Answer(state, 31, kFakeNoPort);
    if (result == 0 && volume != nullptr) {
        *volume = state.volume;
    }
    return Record(state, 31, kFakeNoPort, result, Widen(volume));
}

int32_t PA_CALL FakeCore_SetDemuxCallback(int32_t port, DemuxCallback callback, int32_t flag, void* user)
{
    return Register(58, port, callback, flag, user, &PortState::demux, &PortState::demuxUser);
}

// The controls.

void FakePlayer_Reset(void)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
    state.results.clear();
    state.queuedResults.clear();
    for (auto& [number, port] : state.ports) {
        port.accepted.clear();
    }
}

// Lasts until it is replaced or the fake is reset. A port's own result beats the any-port one:
// with -1 for any port and 0 for port 3, only port 3 succeeds.
void FakePlayer_SetResult(int32_t ordinal, int32_t port, int32_t result)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.results[{ ordinal, port }] = result;
}

// Results are appended to those already queued and used one per call. After two queued results,
// the third call falls back to the lasting result or 0.
void FakePlayer_QueueResults(int32_t ordinal, int32_t port, const int32_t* results, uint32_t count)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::deque<int32_t>& queue = state.queuedResults[{ ordinal, port }];
    for (uint32_t index = 0; index < count; ++index) {
        queue.push_back(results[index]);
    }
}

uint32_t FakePlayer_CallCount(void)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<uint32_t>(state.calls.size());
}

int32_t FakePlayer_GetCall(uint32_t index, FakeCall* call)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (call == nullptr || index >= state.calls.size()) {
        return 0;
    }
    *call = state.calls[index];
    return 1;
}

// Returns the full count whatever the buffer holds, so a first call with a null buffer gives the
// size to allocate. With 10 bytes accepted and a size of 4, it copies 4 and returns 10.
uint32_t FakePlayer_AcceptedBytes(int32_t port, uint8_t* buffer, uint32_t size)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.ports.find(port);
    if (found == state.ports.end()) {
        return 0;
    }
    const std::vector<uint8_t>& accepted = found->second.accepted;
    if (buffer != nullptr && size > 0) {
        std::memcpy(buffer, accepted.data(), std::min<size_t>(size, accepted.size()));
    }
    return static_cast<uint32_t>(accepted.size());
}

int32_t FakePlayer_IsOpen(int32_t port)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return IsOpen(state, port) ? 1 : 0;
}

void FakePlayer_SetAutoConsume(int32_t port, int32_t enabled)
{
    FakeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Creates the entry of a port not seen before; it still counts as closed until OpenStream.
    state.ports[port].autoConsume = enabled != 0;
}

int32_t FakePlayer_FireConsumed(int32_t port, int32_t byteCount, int32_t wait)
{
    Job job {};
    job.kind = JobKind::kConsumed;
    job.port = port;
    job.byteCount = byteCount;
    return Fire(job, wait);
}

int32_t FakePlayer_FireDemux(int32_t port, const DemuxFrameDesc* frame, int32_t wait)
{
    if (frame == nullptr) {
        return 0;
    }
    Job job {};
    job.kind = JobKind::kDemux;
    job.port = port;
    job.demux = *frame;
    return Fire(job, wait);
}

int32_t FakePlayer_FireDecoded(int32_t port, const DecodedFrameDesc* frame, int32_t wait)
{
    if (frame == nullptr) {
        return 0;
    }
    Job job {};
    job.kind = JobKind::kDecoded;
    job.port = port;
    job.decoded = *frame;
    return Fire(job, wait);
}

// Returns 1 once the queue is empty and no callback runs, at once if nothing was queued. The
// worker takes a job and marks it running under one hold of the mutex, so no job in between is
// missed. Inside a callback this can only time out.
int32_t FakePlayer_WaitIdle(uint32_t timeoutMs)
{
    FakeState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(
               lock, std::chrono::milliseconds(timeoutMs), [&] { return state.jobs.empty() && !state.running; })
        ? 1
        : 0;
}

} // extern "C"

namespace Korzan::Testing {

// The same functions as the exported ones, as a table for builds that do not load the fake as a
// library. The table is static, so its address stays valid after the call.
const PlayerLibraryOps& FakePlayerOps() noexcept
{
    static const PlayerLibraryOps ops = {
        .start = FakeCore_Start,
        .openStream = FakeCore_OpenStream,
        .inputData = FakeCore_InputData,
        .closeStream = FakeCore_CloseStream,
        .setDisplayBufferMode = FakeCore_SetDisplayBufferMode,
        .setConsumedCallback = FakeCore_SetConsumedCallback,
        .setDecodedCallback = FakeCore_SetDecodedCallback,
        .setWindow = FakeCore_SetWindow,
        .play = FakeCore_Play,
        .pause = FakeCore_Pause,
        .resume = FakeCore_Resume,
        .stop = FakeCore_Stop,
        .openSound = FakeCore_OpenSound,
        .closeSound = FakeCore_CloseSound,
        .setVolume = FakeCore_SetVolume,
        .getVolume = FakeCore_GetVolume,
        .setDemuxCallback = FakeCore_SetDemuxCallback,
    };
    return ops;
}

} // namespace Korzan::Testing
