// CPlayPort: one open port of the adaptor, driving the player library's port
// of the same number in stream mode (the host pushes data) or file mode (a
// reading thread of the port reads a recording, cuts it into frames with the
// stream parser library and pushes their payloads, paced by the speed level).
//
// The operations run under the port's lock (the exports take it).  The
// player library's callbacks and the reading thread never take that lock;
// they share data with the operations through the member locks below, each
// held alone, and through atomic flags and counters.
#pragma once

#include "FrameIndex.h"
#include "PortTable.h"
#include "adaptor/DemuxQueue.h"
#include "picture/Snapshot.h"
#include "picture/YuvConvert.h"
#include "platform/Platform.h"
#include "playerlib/PlayerLibrary.h"

#include <PlayAdaptor.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Korzan::Adaptor {

constexpr int32_t kModeClosed = -1;
constexpr int32_t kModeStream = 0;
constexpr int32_t kModeFile = 1;

// The parser of a played file keeps this much input buffered.
constexpr uint32_t kParserBufferSize = 1048576;
// The reading thread reads the file in blocks of this size.
constexpr uint32_t kReadBlockSize = 8192;
// How often a held-back thread looks again whether it may go on.
constexpr uint32_t kPausePollMs = 10;
// While the module is unloaded: how long, and how often, a closing port
// looks whether its reading thread has finished.
constexpr uint32_t kUnloadWaitMs = 2000;
constexpr uint32_t kUnloadPollMs = 5;
constexpr uint32_t kRefusedRetryMs = 10;
constexpr uint32_t kDrainPollMs = 40;
constexpr uint32_t kFileEndPollMs = 10;
// The file-end callback comes this long after the last picture was shown.
constexpr uint32_t kFileEndDelayMs = 2000;
// A time stamp that no picture or frame has given yet.
constexpr uint32_t kNoTime = 0xFFFFFFFFu;

class CPlayPort {
public:
    // Sets up a closed port object and runs the player library's one-time
    // start if no port has done so before in this process.  Throws only
    // std::bad_alloc.
    explicit CPlayPort(int32_t portNumber);
    // Closes whatever mode is open; the player library calls back no more.
    virtual ~CPlayPort();
    CPlayPort(const CPlayPort&) = delete;
    CPlayPort& operator=(const CPlayPort&) = delete;

    // Stream mode: opens the player port for pushed data with the consumed
    // and demuxed-frame callbacks.
    bool StreamOpen() noexcept;
    // Closes the player port when stream mode is open.
    void StreamClose() noexcept;
    bool InputData(const uint8_t* data, uint32_t length) noexcept;

    // File mode: opens the file, its parser, the player port and starts the
    // reading thread.  On failure everything is released and the mode is
    // closed.
    bool FileOpen(const char* path) noexcept;
    // When file mode is open: ends the reading thread, releases the parser
    // and the file, closes the player port.
    void FileClose() noexcept;

    // Playing control, both modes.
    bool Play(void* window) noexcept;
    bool Stop() noexcept;
    bool Pause(uint32_t pause) noexcept;
    bool Fast() noexcept;
    bool Slow() noexcept;

    bool SetFileEndCallBack(PA_FileEndCallBack callback, void* user) noexcept;
    bool SetFileRefCallBack(PA_FileRefCallBack callback, void* user) noexcept;

    // Position and times.
    float PlayPosition() const noexcept;
    uint32_t PlayedTimeMs() const noexcept;
    bool QueryPlayInfo(uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength) const noexcept;
    bool GetRefValue(uint8_t* buffer, uint32_t* length) noexcept;

    // The host's picture, packed-frame and drawing callbacks, and the
    // player's display-buffer mode.
    bool SetDecCallBack(PA_DecCallBack callback, void* user) noexcept;
    bool SetDemuxCallBack(PA_DemuxCallBack callback, void* user) noexcept;
    bool SetDrawFun(PA_DrawFun callback, void* user) noexcept;
    bool SetDisplayBuf(uint32_t code) noexcept;

    // Drops the host's demux callback, its packer and every queued frame.
    void RemoveDemuxCallback() noexcept;

    // The player library's callbacks; user is the port object.
    static void PA_CALL OnConsumed(
        int32_t port, int32_t value1, int32_t byteCount, int32_t value2, void* user, int32_t value3) noexcept;
    static void PA_CALL OnDecoded(int32_t port, const DecodedFrameDesc* frame, void* user, int32_t value) noexcept;
    static void PA_CALL OnDemuxed(int32_t port, const DemuxFrameDesc* frame, void* user, int32_t value) noexcept;

    const int32_t port;
    std::atomic<int32_t> mode { kModeClosed };
    Platform::FileManipulate file;
    std::atomic<uint32_t> readerThreadId { 0 };
    Platform::Thread readerThread;
    // Set by the reading thread as the last thing it does.
    std::atomic<bool> readerDone { true };
    std::unique_ptr<Platform::ManualResetEvent> stopEvent;
    int32_t parser = 0;
    std::atomic<uint64_t> bytesFed { 0 };
    std::atomic<uint64_t> bytesConsumed { 0 };

    Mutex refLock;
    std::vector<KeyFrameRef> refIndex;
    std::atomic<uint32_t> frameCounter { 1 };

    Mutex feedLock;
    std::deque<FeedMark> feedIndex;

    // The dates of reported frames until their pictures are shown.
    Mutex dateLock;
    CFrameDates frameDates;

    // The demux path, under demuxLock.
    CDemuxQueue demuxQueue;
    std::unique_ptr<CKZAVPacket> packetizer;
    std::atomic<uint32_t> lastDemuxTime { kNoTime };

    std::atomic<uint32_t> lastDisplayTick { 0 };
    std::atomic<uint32_t> lastFrameTime { 0 };
    // The date of the last picture, from the recording's records.
    std::atomic<int64_t> lastFrameDate { kNoDate };
    std::atomic<bool> firstFrameFlag { true };
    std::atomic<uint32_t> firstFrameTime { 0 };

    Mutex fileEndLock;
    PA_FileEndCallBack fileEndCallback = nullptr;
    void* fileEndUser = nullptr;

    Mutex fileRefLock;
    PA_FileRefCallBack fileRefCallback = nullptr;
    void* fileRefUser = nullptr;

    Mutex decodeLock;
    PA_DecCallBack decodeCallback = nullptr;
    void* decodeUser = nullptr;

    Picture::CYuvConvert yuvCopy;

    Mutex demuxLock;
    PA_DemuxCallBack demuxCallback = nullptr;
    void* demuxUser = nullptr;

    Mutex drawLock;
    PA_DrawFun drawCallback = nullptr;
    void* drawUser = nullptr;

    std::atomic<int32_t> stopped { 1 };
    int32_t openKind = -1;
    std::string filePath;
    uint64_t fileSize = 0;
    std::atomic<uint64_t> fileBytesDone { 0 };
    std::atomic<int32_t> speedLevel { 4 };
    std::atomic<float> frameRate { 25.0f };

    // The copy of the last decoded picture, with its own lock.
    Picture::CSnapshot snapshot;

    std::atomic<int32_t> paused { 0 };

private:
    // Stops the player and closes the open mode; the result is the player's.
    int32_t StopPlaying() noexcept;
    void ResetSpeed() noexcept;
    void CleanUpFailedFileOpen() noexcept;

    static void ReadingThread(void* port) noexcept;
    void ReadFile() noexcept;
    // Takes every frame the parser holds and feeds the good ones; false when
    // feeding was abandoned because the port is closing.
    bool FeedParsedFrames(uint64_t* fileOffset) noexcept;
    bool Feed(const uint8_t* data, uint32_t length) noexcept;
    void RunEndSteps() noexcept;

    // File mode: the fed frame of a frame the player library reports, by
    // what it has consumed.  False when there is none.
    bool FindFedFrame(uint64_t* fileOffset, int64_t* date) noexcept;
    // fileOffset is null when the frame has no fed frame.
    void RecordKeyFrame(const DemuxFrameDesc& frame, const uint64_t* fileOffset, int64_t date) noexcept;
};

} // namespace Korzan::Adaptor
