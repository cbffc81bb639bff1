#include "PlayPort.h"

#include "PlayerLibraryBinding.h"
#include "SpeedLevel.h"

#include <StreamParser.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::Adaptor {

namespace {

// What the adaptor passes for the flag of the callback registrations.
constexpr int32_t kCallbackFlag = 1;

uint32_t TickCount() noexcept
{
    // 0 means "no picture yet" to the file-end wait, so a tick of 0 reads 1.
    uint32_t tick = static_cast<uint32_t>(Platform::TickCountMs());
    return tick == 0 ? 1 : tick;
}

} // namespace

CPlayPort::CPlayPort(int32_t portNumber)
    : port(portNumber)
{
    CPortTable& ports = Ports();
    MutexLock lock(ports.playerStartLock);
    if (!ports.playerStarted) {
        Player().start();
        ports.playerStarted = true;
    }
}

CPlayPort::~CPlayPort()
{
    stopped = 1;
    RemoveDemuxCallback();
    if (mode == kModeStream) {
        StreamClose();
    } else if (mode == kModeFile) {
        FileClose();
    }
}

bool CPlayPort::StreamOpen() noexcept
{
    const PlayerLibraryOps& player = Player();
    mode = kModeClosed;
    if (player.openStream(port, 0, 0, static_cast<int32_t>(kFeedPieceSize)) != 0) {
        return false;
    }
    if (player.setConsumedCallback(port, &CPlayPort::OnConsumed, kCallbackFlag, this) != 0 ||
        player.setDemuxCallback(port, &CPlayPort::OnDemuxed, kCallbackFlag, this) != 0) {
        player.closeStream(port);
        return false;
    }
    bytesFed = 0;
    bytesConsumed = 0;
    mode = kModeStream;
    openKind = kModeStream;
    return true;
}

void CPlayPort::StreamClose() noexcept
{
    if (mode == kModeStream) {
        mode = kModeClosed;
        Player().closeStream(port);
    }
}

bool CPlayPort::InputData(const uint8_t* data, uint32_t length) noexcept
{
    if (Player().inputData(port, data, length) != 0) {
        return false;
    }
    bytesFed += length;
    return true;
}

bool CPlayPort::FileOpen(const char* path) noexcept
{
    const PlayerLibraryOps& player = Player();
    // The path may be filePath itself (a re-open by PA_Play).
    std::string pathCopy;
    try {
        pathCopy = path != nullptr ? path : "";
    } catch (...) {
        return false;
    }

    CPortTable& ports = Ports();
    {
        MutexLock lock(ports.parserInitLock);
        if (!ports.parserInitialised && StreamParser_Init(nullptr) == 0) {
            ports.parserInitialised = true;
        }
    }
    parser = StreamParser_Create(kParserBufferSize);
    if (parser == 0 || path == nullptr || !file.OpenForRead(path)) {
        CleanUpFailedFileOpen();
        return false;
    }
    int64_t size = file.Size();
    if (size < 0) {
        CleanUpFailedFileOpen();
        return false;
    }
    fileSize = static_cast<uint64_t>(size);
    stopEvent.reset(new (std::nothrow) Platform::ManualResetEvent);
    if (stopEvent == nullptr || !stopEvent->IsValid()) {
        CleanUpFailedFileOpen();
        return false;
    }
    if (player.openStream(port, 0, 0, static_cast<int32_t>(kFeedPieceSize)) != 0 ||
        player.setConsumedCallback(port, &CPlayPort::OnConsumed, kCallbackFlag, this) != 0 ||
        player.setDemuxCallback(port, &CPlayPort::OnDemuxed, kCallbackFlag, this) != 0) {
        CleanUpFailedFileOpen();
        return false;
    }
    {
        MutexLock lock(feedLock);
        feedIndex.clear();
    }
    {
        MutexLock lock(dateLock);
        frameDates.Clear();
    }
    // Everything the reading thread and the callbacks look at is set before
    // the thread starts, so that neither its first frames nor the first key
    // frame the player reports meet the counters of the previous run.
    bytesFed = 0;
    bytesConsumed = 0;
    mode = kModeFile;
    openKind = kModeFile;
    firstFrameFlag = true;
    firstFrameTime = kNoTime;
    lastFrameTime = kNoTime;
    lastFrameDate = kNoDate;
    lastDemuxTime = kNoTime;
    filePath.swap(pathCopy);
    readerDone = false;
    if (!readerThread.Start(&CPlayPort::ReadingThread, this)) {
        readerDone = true;
        CleanUpFailedFileOpen();
        return false;
    }
    return true;
}

void CPlayPort::CleanUpFailedFileOpen() noexcept
{
    stopEvent.reset();
    file.Close();
    if (parser != 0) {
        StreamParser_Destroy(parser);
        parser = 0;
    }
    Player().closeStream(port);
    mode = kModeClosed;
}

void CPlayPort::FileClose() noexcept
{
    if (mode != kModeFile) {
        return;
    }
    // Every wait of the reading thread and of the callbacks ends on stopped.
    stopped = 1;
    if (readerThread.Joinable() && stopEvent != nullptr) {
        stopEvent->Set();
        if (Ports().unloading.load()) {
            // Inside the system's unload notification the thread can finish
            // its work but not leave: that needs the loader's lock, which the
            // unloading thread holds.  Its every wait ends on stopped within
            // a poll; one still busy after the limit (held in a host
            // callback) is ended all the same, since the module goes away.
            for (uint32_t waited = 0; !readerDone.load() && waited < kUnloadWaitMs; waited += kUnloadPollMs) {
                Platform::SleepMs(kUnloadPollMs);
            }
            readerThread.EndFinished();
        } else {
            // The reading thread never closes its own port (the exports
            // refuse on it), so this never waits for itself.
            readerThread.Join();
        }
    }
    stopEvent.reset();
    if (parser != 0) {
        StreamParser_Destroy(parser);
        parser = 0;
    }
    file.Close();
    mode = kModeClosed;
    fileBytesDone = 0;
    firstFrameFlag = false;
    firstFrameTime = kNoTime;
    lastFrameTime = kNoTime;
    lastFrameDate = kNoDate;
    lastDemuxTime = kNoTime;
    lastDisplayTick = 0;
    Player().closeStream(port);
}

void CPlayPort::ResetSpeed() noexcept
{
    speedLevel = kNormalSpeedLevel;
    frameRate = kNormalFrameRate;
}

int32_t CPlayPort::StopPlaying() noexcept
{
    ResetSpeed();
    stopped = 1;
    int32_t result = Player().stop(port);
    if (mode == kModeStream) {
        StreamClose();
    } else if (mode == kModeFile) {
        FileClose();
    }
    return result;
}

bool CPlayPort::Play(void* window) noexcept
{
    const PlayerLibraryOps& player = Player();
    if (mode == kModeClosed) {
        // A failed re-open leaves the player port closed, so the start
        // below fails.
        if (openKind == kModeStream) {
            StreamOpen();
        } else {
            FileOpen(filePath.c_str());
        }
    }
    if (speedLevel != kNormalSpeedLevel) {
        ResetSpeed();
        // While playing, back to normal speed is all.  A port that has not
        // started yet is started below, at normal speed.
        if (stopped == 0) {
            return true;
        }
    }
    if (stopped != 0) {
        int32_t result = player.setDecodedCallback(port, &CPlayPort::OnDecoded, kCallbackFlag, this);
        if (result == 0) {
            player.setWindow(port, window);
            result = player.play(port);
        }
        if (result != 0) {
            StopPlaying();
            mode = kModeClosed;
            return false;
        }
        stopped = 0;
        return true;
    }
    paused = 0;
    player.resume(port);
    stopped = 0;
    return true;
}

bool CPlayPort::Stop() noexcept
{
    return StopPlaying() == 0;
}

bool CPlayPort::Pause(uint32_t pause) noexcept
{
    paused = pause != 0 ? 1 : 0;
    if (pause != 0) {
        Player().pause(port);
    } else {
        Player().resume(port);
    }
    return true;
}

bool CPlayPort::Fast() noexcept
{
    int32_t level = speedLevel;
    if (level >= kFastestSpeedLevel) {
        return false;
    }
    ++level;
    speedLevel = level;
    frameRate = kSpeedLevelFrameRates[level];
    return true;
}

bool CPlayPort::Slow() noexcept
{
    int32_t level = speedLevel;
    if (level <= kSlowestSpeedLevel) {
        return false;
    }
    --level;
    speedLevel = level;
    frameRate = kSpeedLevelFrameRates[level];
    return true;
}

bool CPlayPort::SetFileEndCallBack(PA_FileEndCallBack callback, void* user) noexcept
{
    if (mode != kModeFile) {
        return false;
    }
    MutexLock lock(fileEndLock);
    fileEndCallback = callback;
    fileEndUser = user;
    return true;
}

bool CPlayPort::SetFileRefCallBack(PA_FileRefCallBack callback, void* user) noexcept
{
    if (mode != kModeFile) {
        return false;
    }
    MutexLock lock(fileRefLock);
    fileRefCallback = callback;
    fileRefUser = user;
    return true;
}

void CPlayPort::ReadingThread(void* port) noexcept
{
    auto* self = static_cast<CPlayPort*>(port);
    const auto id = static_cast<uint32_t>(Platform::CurrentThreadId());
    self->readerThreadId = id;
    std::atomic<uint32_t>& published = Ports().ReadingThreadIds[self->port];
    published = id;
    self->ReadFile();
    uint32_t expected = id;
    published.compare_exchange_strong(expected, 0);
    // The last touch of the port: an unload may delete it from here on.
    self->readerDone.store(true);
}

void CPlayPort::ReadFile() noexcept
{
    uint64_t fileOffset = 0;
    uint8_t block[kReadBlockSize];
    bool endOfFile = false;
    for (;;) {
        if (stopEvent->IsSet()) {
            break;
        }
        while (paused != 0 && stopped == 0) {
            stopEvent->Wait(kPausePollMs);
        }
        if (!file.IsOpen()) {
            break;
        }
        int32_t count = file.Read(block, sizeof(block));
        if (count <= 0) {
            // A read error ends the file as its end does.
            endOfFile = true;
            break;
        }
        StreamParser_InputData(parser, block, static_cast<uint32_t>(count));
        if (!FeedParsedFrames(&fileOffset)) {
            return;
        }
        if (stopEvent->IsSet()) {
            break;
        }
    }
    if (endOfFile) {
        // Parsers that see a frame's end only at the next frame (bare
        // elementary streams) still hold the last frame of the file.
        StreamParser_Flush(parser);
        if (!FeedParsedFrames(&fileOffset)) {
            return;
        }
    }
    RunEndSteps();
}

bool CPlayPort::FeedParsedFrames(uint64_t* fileOffset) noexcept
{
    FrameRecord record;
    for (;;) {
        std::memset(&record, 0, sizeof(record));
        if (StreamParser_GetFrame(parser, &record) != SP_OK) {
            return true;
        }
        fileBytesDone += record.frameLength;
        // Every record accounts for its bytes of the file, damaged or not, so
        // the offsets of the feed marks are the frames' places in the file.
        uint64_t frameOffset = *fileOffset;
        *fileOffset += record.frameLength;
        if (record.status != SP_STATUS_OK) {
            continue;
        }
        uint32_t payloadLength = record.payload != nullptr ? record.payloadLength : 0;
        if (!Feed(record.payload, payloadLength)) {
            return false;
        }
        if (stopEvent->Wait(FrameWaitMs(frameRate))) {
            continue;
        }
        // The date the record gives, in its own calendar fields.
        const int64_t date = CalendarDate(
            record.year, record.month, record.day, record.hour, record.minute, record.second, record.millisecond);
        MutexLock lock(feedLock);
        bytesFed += payloadLength;
        try {
            AddFeedMark(&feedIndex, bytesFed, frameOffset, record.frameKind == SP_FRAME_VIDEO, date);
        } catch (const std::bad_alloc&) {
            // Without its mark a key frame in this frame is placed at the next.
        }
    }
}

bool CPlayPort::Feed(const uint8_t* data, uint32_t length) noexcept
{
    const PlayerLibraryOps& player = Player();
    while (length > 0) {
        uint32_t piece = std::min(length, kFeedPieceSize);
        while (player.inputData(port, data, piece) != 0) {
            if (stopEvent->Wait(kRefusedRetryMs)) {
                return false;
            }
        }
        data += piece;
        length -= piece;
    }
    return true;
}

void CPlayPort::RunEndSteps() noexcept
{
    // Let the player library work off what it was given.
    while (bytesFed > bytesConsumed && stopped == 0) {
        if (stopEvent->Wait(kDrainPollMs)) {
            break;
        }
    }
    fileBytesDone = fileSize;
    {
        MutexLock lock(fileRefLock);
        if (fileRefCallback != nullptr) {
            fileRefCallback(port, fileRefUser);
        }
    }
    while (stopped == 0) {
        uint32_t shown = lastDisplayTick;
        if (shown != 0 && static_cast<uint32_t>(TickCount() - shown) >= kFileEndDelayMs) {
            MutexLock lock(fileEndLock);
            if (fileEndCallback != nullptr) {
                fileEndCallback(port, fileEndUser);
            }
            return;
        }
        if (stopEvent->Wait(kFileEndPollMs)) {
            return;
        }
    }
}

float CPlayPort::PlayPosition() const noexcept
{
    if (fileSize == 0) {
        return 0.0f;
    }
    return static_cast<float>(static_cast<double>(fileBytesDone.load()) / static_cast<double>(fileSize));
}

uint32_t CPlayPort::PlayedTimeMs() const noexcept
{
    return lastFrameTime.load() - firstFrameTime.load();
}

bool CPlayPort::QueryPlayInfo(uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength) const noexcept
{
    if (buffer == nullptr || returnedLength == nullptr || bufferSize < kPlayTimeInfoSize) {
        return false;
    }
    *returnedLength = kPlayTimeInfoSize;
    uint32_t packed = 0;
    const int64_t date = lastFrameDate;
    if (date != kNoDate) {
        packed = PackDate(date);
    } else {
        // No record dated the picture: its time stamp is taken for the date.
        PackTime(lastFrameTime, &packed);
    }
    WritePlayTimeInfo(UnpackTime(packed), buffer);
    return true;
}

bool CPlayPort::GetRefValue(uint8_t* buffer, uint32_t* length) noexcept
{
    if (length == nullptr) {
        return false;
    }
    MutexLock lock(refLock);
    if (buffer == nullptr) {
        *length = RefValueSize(refIndex.size());
        return true;
    }
    // Too small for the header: nothing may be written.
    if (*length < kRefValueHeaderSize) {
        return false;
    }
    WriteRefValue(refIndex, buffer, *length);
    return true;
}

void CPlayPort::RemoveDemuxCallback() noexcept
{
    MutexLock lock(demuxLock);
    demuxCallback = nullptr;
    demuxUser = nullptr;
    packetizer.reset();
    demuxQueue.Clear();
}

bool CPlayPort::SetDecCallBack(PA_DecCallBack callback, void* user) noexcept
{
    MutexLock lock(decodeLock);
    decodeCallback = callback;
    decodeUser = user;
    return true;
}

bool CPlayPort::SetDemuxCallBack(PA_DemuxCallBack callback, void* user) noexcept
{
    if (callback == nullptr) {
        RemoveDemuxCallback();
        return true;
    }
    MutexLock lock(demuxLock);
    demuxCallback = callback;
    demuxUser = user;
    if (!packetizer) {
        // Without memory the port simply has no packer.
        packetizer.reset(new (std::nothrow) CKZAVPacket);
    }
    return true;
}

bool CPlayPort::SetDrawFun(PA_DrawFun callback, void* user) noexcept
{
    // Kept for the host; no path of the library calls it.
    MutexLock lock(drawLock);
    drawCallback = callback;
    drawUser = user;
    return true;
}

bool CPlayPort::SetDisplayBuf(uint32_t code) noexcept
{
    constexpr uint32_t kCodeDeep = 15;
    constexpr uint32_t kCodeFreeRunning = 6;
    int32_t mode = code == kCodeDeep ? 1 : (code == kCodeFreeRunning ? 2 : 0);
    return Player().setDisplayBufferMode(port, mode) == 0;
}

void PA_CALL CPlayPort::OnConsumed(
    int32_t port, int32_t /*value1*/, int32_t byteCount, int32_t /*value2*/, void* user, int32_t /*value3*/) noexcept
{
    auto* self = static_cast<CPlayPort*>(user);
    if (self == nullptr || self->port != port || byteCount <= 0) {
        return;
    }
    self->bytesConsumed += static_cast<uint32_t>(byteCount);
}

void PA_CALL CPlayPort::OnDecoded(int32_t port, const DecodedFrameDesc* frame, void* user, int32_t /*value*/) noexcept
{
    auto* self = static_cast<CPlayPort*>(user);
    if (self == nullptr) {
        return;
    }
    // A paused port holds its pictures back.
    while (self->paused != 0 && self->stopped == 0) {
        Platform::SleepMs(kPausePollMs);
    }
    if (self->port != port || frame == nullptr) {
        return;
    }
    const uint32_t timeStamp = frame->timeStamp;
    if (self->firstFrameFlag.exchange(false)) {
        self->firstFrameTime = timeStamp;
    }
    {
        // The packed frames whose picture this is go to the host now; older
        // ones whose picture never came are dropped.
        MutexLock lock(self->demuxLock);
        if (self->demuxCallback != nullptr && self->packetizer) {
            self->demuxQueue.DeliverShown(timeStamp, port, self->demuxCallback, self->demuxUser);
        }
    }
    int64_t date;
    {
        MutexLock lock(self->dateLock);
        date = self->frameDates.PictureDate(timeStamp);
    }
    self->lastFrameTime = timeStamp;
    self->lastFrameDate = date;
    const int32_t width = frame->width;
    const int32_t height = frame->height;
    {
        MutexLock lock(self->decodeLock);
        if (self->decodeCallback != nullptr && width > 0 && height > 0) {
            DecodedFrameInfo info { width, height, timeStamp, 3, 0 };
            const size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
            const int32_t length = static_cast<int32_t>(lumaSize * 3 / 2);
            if (frame->u == frame->y + lumaSize && frame->v == frame->y + lumaSize * 5 / 4) {
                self->decodeCallback(port, frame->y, length, &info, self->decodeUser, timeStamp);
            } else if (self->yuvCopy.Gather(frame->y, frame->u, frame->v, width, height)) {
                self->decodeCallback(
                    port, self->yuvCopy.Data(), self->yuvCopy.Size(), &info, self->decodeUser, timeStamp);
            }
        }
    }
    self->snapshot.Keep(frame->y, frame->u, frame->v, width, height);
    self->lastDisplayTick = TickCount();
}

void PA_CALL CPlayPort::OnDemuxed(int32_t port, const DemuxFrameDesc* frame, void* user, int32_t /*value*/) noexcept
{
    auto* self = static_cast<CPlayPort*>(user);
    if (self == nullptr || self->port != port || frame == nullptr) {
        return;
    }
    // In file mode, the record the frame came from: its place and its date.
    uint64_t fileOffset = 0;
    int64_t date = kNoDate;
    const bool fed = self->mode == kModeFile && self->FindFedFrame(&fileOffset, &date);
    {
        MutexLock lock(self->demuxLock);
        if (self->demuxCallback != nullptr && self->packetizer) {
            uint32_t packed = 0;
            if (date != kNoDate) {
                packed = PackDate(date);
            } else if (!PackTime(frame->timeStamp, &packed)) {
                packed = 0;
            }
            DemuxedFrame reported;
            reported.data = frame->data;
            reported.length = frame->length;
            reported.keyFrame = frame->frameType == 0;
            reported.codec = frame->codec;
            reported.width = frame->width;
            reported.height = frame->height;
            reported.timeStamp = frame->timeStamp;
            // A frame that cannot be packed is not queued.
            self->demuxQueue.Push(*self->packetizer, reported, self->lastDemuxTime, packed);
        }
    }
    self->lastDemuxTime = frame->timeStamp;
    if (date != kNoDate) {
        MutexLock lock(self->dateLock);
        self->frameDates.Add(frame->timeStamp, date);
    }
    self->RecordKeyFrame(*frame, fed ? &fileOffset : nullptr, date);
}

bool CPlayPort::FindFedFrame(uint64_t* fileOffset, int64_t* date) noexcept
{
    // The frame lies in the first frame fed whose data reaches past what the
    // player had consumed, less one piece.
    int64_t target = static_cast<int64_t>(bytesConsumed.load()) - static_cast<int64_t>(kFeedPieceSize);
    MutexLock lock(feedLock);
    return TakeKeyFrameOffset(&feedIndex, target, fileOffset, date);
}

void CPlayPort::RecordKeyFrame(const DemuxFrameDesc& frame, const uint64_t* fileOffset, int64_t date) noexcept
{
    if (mode != kModeFile) {
        return;
    }
    if (frame.frameType != 0) {
        ++frameCounter;
        return;
    }
    if (fileOffset == nullptr) {
        return;
    }
    MutexLock lock(refLock);
    try {
        refIndex.push_back(KeyFrameRef { *fileOffset, frame.timeStamp, frameCounter.load(), date });
    } catch (const std::bad_alloc&) {
        return;
    }
    ++frameCounter;
}

} // namespace Korzan::Adaptor
