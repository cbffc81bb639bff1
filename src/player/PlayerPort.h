// CPlayerPort: one open port of the player core, with its input buffer, its
// worker thread and everything the worker owns (parser handle, decoder,
// clocks).  The operations of PlayerCore.h land here; the contract they keep
// is written there.
#pragma once

#include "CodecChange.h"
#include "InputLedger.h"
#include "InputQueue.h"
#include "PictureSniffer.h"
#include "TimeStampClock.h"
#include "VideoDecoder.h"
#include "playerlib/PlayerLibrary.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Korzan::Player {

class CPlayerPort final : private IPictureSink {
public:
    using ConsumedCallback = Korzan::Adaptor::ConsumedCallback;
    using DecodedCallback = Korzan::Adaptor::DecodedCallback;
    using DemuxCallback = Korzan::Adaptor::DemuxCallback;

    // Opens a port with an input buffer of this many bytes and starts its
    // worker; null when memory or a thread could not be had.
    static std::shared_ptr<CPlayerPort> Open(int32_t port, uint32_t bufferBytes) noexcept;

    ~CPlayerPort();
    CPlayerPort(const CPlayerPort&) = delete;
    CPlayerPort& operator=(const CPlayerPort&) = delete;

    // One of the kPlayer* codes.
    int32_t Input(const uint8_t* data, uint32_t length) noexcept;

    // Ends the worker.  Waits for it (and so for a running callback) unless
    // called on the worker itself.  Called once, by whoever took the port
    // out of the table.
    void Close() noexcept;

    void SetConsumedCallback(ConsumedCallback callback, void* user) noexcept;
    void SetDecodedCallback(DecodedCallback callback, void* user) noexcept;
    void SetDemuxCallback(DemuxCallback callback, void* user) noexcept;
    void SetWindow(void* window) noexcept { m_window.store(window); }
    void SetDisplayMode(int32_t mode) noexcept;
    void Play() noexcept;
    void Pause() noexcept;
    void Resume() noexcept;
    void Stop() noexcept;
    void SetSoundOpen(bool open) noexcept { m_soundOpen.store(open); }
    bool SoundOpen() const noexcept { return m_soundOpen.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // What the worker is to do next.
    enum class Work { Close, Reset, Pieces, Idle };
    // Whether the worker goes on with what it has in hand, or drops it for
    // a stop or close.
    enum class Flow { Go, Drop };

    CPlayerPort(int32_t port, uint32_t bufferBytes) noexcept;

    void Run() noexcept;
    Work WaitForWork() noexcept;
    void StartSession(uint64_t position) noexcept;
    Flow FeedPiece(const uint8_t* data, uint32_t length) noexcept;
    Flow GiveToParser(const uint8_t* data, uint32_t length) noexcept;
    // The last bytes of the pushed stream while it is watched for a change
    // of codec, not yet given to the parser.
    static constexpr uint32_t kHeldBytes = kSequenceStartBytes - 1;
    struct HeldBytes {
        std::array<uint8_t, kHeldBytes> bytes {};
        uint32_t length = 0;
    };
    Flow FeedAcrossCodecChange(
        const HeldBytes& held, const uint8_t* data, uint32_t length, const CCodecChange::Change& change) noexcept;
    Flow TakeRecords() noexcept;
    Flow HandleRecord(const FrameRecord& record) noexcept;
    Flow IdleFlush() noexcept;
    // Bare JPEG and FLV1 pictures, which the parser does not cut: from the
    // piece that begins with one on (before the parser gave any video), the
    // pieces go to the sniffer.
    Flow StartSniffing(CPictureSniffer::Codec codec) noexcept;
    Flow FeedSniffed(const uint8_t* data, uint32_t length) noexcept;
    Flow HandlePicture(const CPictureSniffer::Picture& picture) noexcept;
    Flow FlushSniffed() noexcept;
    void ReportConsumed(uint64_t position) noexcept;
    bool DropRequested() noexcept;
    // IPictureSink: waits for the picture's turn, then presents it.
    bool OnPicture(const DecodedPicture& picture) override;

    void CallConsumed(uint64_t bytes) noexcept;
    void CallDemux(const Korzan::Adaptor::DemuxFrameDesc& frame) noexcept;
    void CallDecoded(const DecodedPicture& picture) noexcept;

    const int32_t m_port;
    std::thread m_worker;
    // Keeps the port alive while its worker runs, also when the table has
    // let it go (a close from inside one of its callbacks).
    std::shared_ptr<CPlayerPort> m_self;

    // Shared with the host's threads, under m_lock.
    std::mutex m_lock;
    std::condition_variable m_wake;
    CInputQueue m_queue;
    uint64_t m_bytesRemoved = 0; // taken by the worker or discarded by a stop
    Clock::time_point m_lastPush;
    Clock::time_point m_firstUnseenPush; // the oldest piece the worker has not been woken for
    uint32_t m_lastPieceLength = 0;
    bool m_inputReady = false; // the queue holds a frame's end or a batch
    bool m_workerWaiting = false;
    CVideoDecoder::Threads m_threadsWanted = CVideoDecoder::Threads::kLowDelay;
    bool m_playing = false;
    bool m_paused = false;
    bool m_resetPending = false;
    int32_t m_displayMode = 0;
    uint64_t m_epoch = 0; // counts play, pause, resume, stop and mode changes
    std::atomic<bool> m_closing { false };

    // Callback registrations.  A callback runs with this lock held, so that
    // a registration from another thread waits for it; the worker's own
    // calls from inside a callback take it again.
    std::recursive_mutex m_callbackLock;
    ConsumedCallback m_consumedCallback = nullptr;
    void* m_consumedUser = nullptr;
    DecodedCallback m_decodedCallback = nullptr;
    void* m_decodedUser = nullptr;
    DemuxCallback m_demuxCallback = nullptr;
    void* m_demuxUser = nullptr;

    std::atomic<void*> m_window { nullptr }; // kept, never used: no display here
    std::atomic<bool> m_soundOpen { false };

    // The worker's own.
    int32_t m_parser = 0;
    CInputLedger m_ledger;
    CCodecChange m_codecChange;
    HeldBytes m_held;
    CTimeStampClock m_clock;
    CVideoDecoder m_decoder;
    CPictureSniffer m_sniffer;
    bool m_parserVideo = false; // the parser gave a video frame this session
    uint64_t m_reported = 0; // consumed bytes reported so far
    bool m_idleFlushed = true; // nothing arrived since the last idle flush
    std::vector<uint8_t> m_pieceBytes;
    std::vector<uint32_t> m_pieceLengths;
    bool m_anchored = false; // pacing: a picture's time is measured from the anchor
    uint64_t m_anchorEpoch = 0;
    Clock::time_point m_anchorTime;
    uint32_t m_anchorStamp = 0;
    uint32_t m_lastStamp = 0;
};

} // namespace Korzan::Player
