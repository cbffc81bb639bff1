#include "PlayerPort.h"

#include "PlayerCore.h"

#include <StreamParser.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace Korzan::Player {

using Korzan::Adaptor::DecodedFrameDesc;
using Korzan::Adaptor::DemuxFrameDesc;

namespace {

// The parser's own input buffer, as the adaptor's file mode sizes it.
constexpr uint32_t kParserBufferBytes = 1u << 20;
// The worker takes up to this many bytes of pieces from the queue at a time.
constexpr uint32_t kTakeBytes = 64u << 10;
// A worker waiting for input is woken by a whole batch, by a piece shorter
// than the one before it (the last piece of a frame that a host feeds in
// pieces of one size), or this long after the first piece it has not seen.
constexpr auto kBatchWait = std::chrono::milliseconds(2);

struct CodecByteRow {
    int32_t encodeType;
    int32_t codec;
};

// The parser's encode types of video, to the codec bytes of DemuxFrameDesc.
constexpr CodecByteRow kCodecBytes[] = {
    { SP_ENC_MPEG4, kCodecMpeg4 },
    { SP_ENC_H264_CONTAINER, kCodecH264 },
    { SP_ENC_H264, kCodecH264 },
    { SP_ENC_MJPEG, kCodecMjpeg },
    { SP_ENC_MPEG2, kCodecMpeg2 },
    { SP_ENC_SVAC, kCodecSvac },
    { SP_ENC_H265, kCodecH265 },
};

int32_t CodecByteOf(int32_t encodeType) noexcept
{
    for (const CodecByteRow& row : kCodecBytes) {
        if (row.encodeType == encodeType) {
            return row.codec;
        }
    }
    return kCodecUnknown;
}

int32_t FrameTypeOf(const FrameRecord& record, int32_t codec) noexcept
{
    switch (record.frameSubType) {
    case SP_SUBTYPE_I:
    case SP_SUBTYPE_I_18:
    case SP_SUBTYPE_I_20:
        return kFrameTypeKey;
    case SP_SUBTYPE_B:
        return kFrameTypeB;
    default:
        // Every Motion JPEG picture stands alone.
        return codec == kCodecMjpeg ? kFrameTypeKey : kFrameTypeP;
    }
}

} // namespace

CPlayerPort::CPlayerPort(int32_t port, uint32_t bufferBytes) noexcept
    : m_port(port)
    , m_queue(bufferBytes)
{
}

CPlayerPort::~CPlayerPort()
{
    if (m_parser != 0) {
        StreamParser_Destroy(m_parser);
    }
}

std::shared_ptr<CPlayerPort> CPlayerPort::Open(int32_t port, uint32_t bufferBytes) noexcept
{
    std::shared_ptr<CPlayerPort> player;
    try {
        player.reset(new CPlayerPort(port, bufferBytes));
        player->m_self = player;
        player->m_worker = std::thread([raw = player.get()] { raw->Run(); });
    } catch (...) {
        if (player) {
            player->m_self.reset();
        }
        return nullptr;
    }
    return player;
}

void CPlayerPort::Close() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closing.store(true);
    }
    m_wake.notify_all();
    if (!m_worker.joinable()) {
        return;
    }
    if (m_worker.get_id() == std::this_thread::get_id()) {
        // From inside one of the port's callbacks: the worker ends when it
        // returns, and lets go of the port itself.
        m_worker.detach();
    } else {
        m_worker.join();
    }
}

int32_t CPlayerPort::Input(const uint8_t* data, uint32_t length) noexcept
{
    if (length == 0) {
        return kPlayerOk;
    }
    if (data == nullptr) {
        return kPlayerErrArgument;
    }
    CInputQueue::PushResult result;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool wasEmpty = m_queue.Empty();
        result = m_queue.Push(data, length);
        if (result == CInputQueue::PushResult::Ok) {
            m_lastPush = Clock::now();
            if (wasEmpty) {
                m_firstUnseenPush = m_lastPush;
            }
            // A short piece ends a frame fed in pieces; the worker then
            // takes the frame at once, as it does a whole batch.
            if (length < m_lastPieceLength || m_queue.PayloadBytes() >= kTakeBytes) {
                m_inputReady = true;
            }
            m_lastPieceLength = length;
            // The worker sleeps only with nothing ready in the queue; a
            // piece that makes it ready wakes it, one that does not is taken
            // within kBatchWait (the worker waits with that deadline).
            wake = m_workerWaiting && (m_inputReady || wasEmpty);
        }
    }
    switch (result) {
    case CInputQueue::PushResult::Ok:
        if (wake) {
            m_wake.notify_all();
        }
        return kPlayerOk;
    case CInputQueue::PushResult::Full:
        return kPlayerErrFull;
    case CInputQueue::PushResult::TooLarge:
        return kPlayerErrTooLarge;
    case CInputQueue::PushResult::NoMemory:
        break;
    }
    return kPlayerErrNoMemory;
}

void CPlayerPort::SetConsumedCallback(ConsumedCallback callback, void* user) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackLock);
    m_consumedCallback = callback;
    m_consumedUser = user;
}

void CPlayerPort::SetDecodedCallback(DecodedCallback callback, void* user) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackLock);
    m_decodedCallback = callback;
    m_decodedUser = user;
}

void CPlayerPort::SetDemuxCallback(DemuxCallback callback, void* user) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackLock);
    m_demuxCallback = callback;
    m_demuxUser = user;
}

void CPlayerPort::SetDisplayMode(int32_t mode) noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_displayMode = mode;
        ++m_epoch;
    }
    m_wake.notify_all();
}

void CPlayerPort::Play() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_playing = true;
        ++m_epoch;
    }
    m_wake.notify_all();
}

void CPlayerPort::Pause() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paused = true;
        ++m_epoch;
    }
    m_wake.notify_all();
}

void CPlayerPort::Resume() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paused = false;
        ++m_epoch;
    }
    m_wake.notify_all();
}

void CPlayerPort::Stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_playing = false;
        m_paused = false;
        m_resetPending = true;
        // What waits in the queue is dropped here and now, so that input
        // pushed after the stop is the first the next play sees.
        m_bytesRemoved += m_queue.Clear();
        m_inputReady = false;
        ++m_epoch;
    }
    m_wake.notify_all();
}

// ---- The worker ----

void CPlayerPort::Run() noexcept
{
    StartSession(0);
    for (;;) {
        const Work work = WaitForWork();
        if (work == Work::Close) {
            break;
        }
        if (work == Work::Reset) {
            uint64_t position;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                position = m_bytesRemoved;
            }
            StartSession(position);
            continue;
        }
        if (work == Work::Idle) {
            IdleFlush();
            continue;
        }
        size_t offset = 0;
        for (uint32_t length : m_pieceLengths) {
            if (FeedPiece(m_pieceBytes.data() + offset, length) == Flow::Drop) {
                break;
            }
            offset += length;
        }
    }
    if (m_parser != 0) {
        StreamParser_Destroy(m_parser);
        m_parser = 0;
    }
    m_decoder.Reset();
    // The last reference may be this one (a port closed from inside its own
    // callback); the port then ends here, on its worker.
    std::shared_ptr<CPlayerPort> self = std::move(m_self);
}

CPlayerPort::Work CPlayerPort::WaitForWork() noexcept
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (m_closing.load()) {
            return Work::Close;
        }
        if (m_resetPending) {
            m_resetPending = false;
            return Work::Reset;
        }
        if (!m_queue.Empty()) {
            // Pieces that do not yet make a frame or a batch wait a moment
            // for the rest, so that a host feeding small pieces does not
            // wake the worker for each.
            if (!m_inputReady && Clock::now() < m_firstUnseenPush + kBatchWait) {
                m_workerWaiting = true;
                m_wake.wait_until(lock, m_firstUnseenPush + kBatchWait);
                m_workerWaiting = false;
                continue;
            }
            m_pieceBytes.clear();
            m_pieceLengths.clear();
            const uint32_t taken = m_queue.TakePieces(kTakeBytes, &m_pieceBytes, &m_pieceLengths);
            if (taken > 0) {
                m_bytesRemoved += taken;
                m_idleFlushed = false;
                // What is left counts as seen: the worker comes back for it
                // as soon as it is done with these.
                m_inputReady = !m_queue.Empty();
                m_firstUnseenPush = m_lastPush;
                // Free-running, no picture waits for its time: frame threads
                // buy speed.  Paced, one thread keeps far ahead of the clock,
                // and frame threads would only hold pictures back.
                m_threadsWanted = m_displayMode == kDisplayFreeRunning ? CVideoDecoder::Threads::kFull
                                                                       : CVideoDecoder::Threads::kLowDelay;
                return Work::Pieces;
            }
            // Out of memory for even one piece: try again shortly.
            m_wake.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        // Pictures held for reordering are drained only while they can be
        // shown: a drain costs the decoder its references.
        const bool drain = m_decoder.MayHoldPictures() && m_playing && !m_paused;
        if (m_idleFlushed && !drain) {
            m_workerWaiting = true;
            m_wake.wait(lock);
            m_workerWaiting = false;
            continue;
        }
        const Clock::time_point due = m_lastPush + std::chrono::milliseconds(kIdleFlushMs);
        if (Clock::now() >= due) {
            return Work::Idle;
        }
        m_workerWaiting = true;
        m_wake.wait_until(lock, due);
        m_workerWaiting = false;
    }
}

void CPlayerPort::StartSession(uint64_t position) noexcept
{
    if (m_parser != 0) {
        StreamParser_Destroy(m_parser);
    }
    m_parser = StreamParser_Create(kParserBufferBytes);
    m_decoder.Reset();
    m_clock.Reset();
    m_ledger.StartSession(position);
    m_sniffer.Start(CPictureSniffer::Codec::None, position);
    m_parserVideo = false;
    m_codecChange.Reset();
    m_held = HeldBytes {};
    m_idleFlushed = true;
    m_anchored = false;
    ReportConsumed(position);
}

CPlayerPort::Flow CPlayerPort::FeedPiece(const uint8_t* data, uint32_t length) noexcept
{
    if (m_sniffer.Known() == CPictureSniffer::Codec::None && !m_parserVideo) {
        const CPictureSniffer::Codec codec = CPictureSniffer::Recognise(data, length);
        if (codec != CPictureSniffer::Codec::None && StartSniffing(codec) == Flow::Drop) {
            return Flow::Drop;
        }
    }
    if (m_sniffer.Known() != CPictureSniffer::Codec::None) {
        return FeedSniffed(data, length);
    }
    const CCodecChange::Change change = m_codecChange.Scan(data, length);
    // The bytes held back from the pieces before go first.
    const HeldBytes held = m_held;
    m_held = HeldBytes {};
    if (change.found && m_parser != 0) {
        return FeedAcrossCodecChange(held, data, length, change);
    }
    // While the stream is watched for a change, its last bytes wait for the
    // next piece: a new sequence that begins in them then never reaches the
    // old parser.
    const uint32_t total = held.length + length;
    const uint32_t keep = m_codecChange.Watching() ? std::min<uint32_t>(total, kHeldBytes) : 0;
    const uint32_t fromHeld = std::min(held.length, total - keep);
    const uint32_t fromPiece = total - keep - fromHeld;
    if (GiveToParser(held.bytes.data(), fromHeld) == Flow::Drop) {
        return Flow::Drop;
    }
    m_held.length = held.length - fromHeld;
    std::copy_n(held.bytes.data() + fromHeld, m_held.length, m_held.bytes.data());
    std::copy_n(data + fromPiece, length - fromPiece, m_held.bytes.data() + m_held.length);
    m_held.length += length - fromPiece;
    return GiveToParser(data, fromPiece);
}

CPlayerPort::Flow CPlayerPort::FeedAcrossCodecChange(
    const HeldBytes& held, const uint8_t* data, uint32_t length, const CCodecChange::Change& change) noexcept
{
    // The parser keeps the codec it detected: it delivers what it holds of
    // the old one, and a new parser takes the stream from the new sequence.
    // The sequence began in the piece, in the bytes held back, or (only
    // when the watch began just before) in bytes the old parser was given.
    const uint32_t oldInHeld = change.pieceOffset > 0 || change.carriedLength <= held.length
        ? held.length - (change.pieceOffset > 0 ? 0 : change.carriedLength)
        : 0;
    const uint32_t given = change.carriedLength > held.length ? change.carriedLength - held.length : 0;
    if (oldInHeld > 0) {
        m_ledger.OnGiven(held.bytes.data(), oldInHeld);
        StreamParser_InputData(m_parser, held.bytes.data(), oldInHeld);
    }
    if (change.pieceOffset > 0) {
        m_ledger.OnGiven(data, change.pieceOffset);
        StreamParser_InputData(m_parser, data, change.pieceOffset);
    }
    if (TakeRecords() == Flow::Drop) {
        return Flow::Drop;
    }
    StreamParser_Flush(m_parser);
    if (TakeRecords() == Flow::Drop) {
        return Flow::Drop;
    }
    // The old decoder's pictures held for reordering; the next frame of the
    // new codec replaces the decoder.
    if (m_decoder.MayHoldPictures() && !m_decoder.Drain(*this)) {
        return Flow::Drop;
    }
    ReportConsumed(m_ledger.Given());
    StreamParser_Destroy(m_parser);
    m_codecChange.OnParserStarted();
    m_parser = StreamParser_Create(kParserBufferBytes);
    if (m_parser == 0) {
        // GiveToParser tries again with what is left of the piece; the
        // sequence's first bytes are passed over.
        m_ledger.StartSession(m_ledger.Given() + held.length - oldInHeld);
        ReportConsumed(m_ledger.Given());
    } else {
        // The sequence's first bytes go to the new parser, and its count
        // starts where the sequence began.  Of them, those that went to the
        // old parser already count once: the consumed count never goes
        // back.
        m_ledger.StartSession(m_ledger.Given() - given);
        if (change.carriedLength > 0) {
            m_ledger.OnGiven(change.carried.data(), change.carriedLength);
            StreamParser_InputData(m_parser, change.carried.data(), change.carriedLength);
        }
    }
    return GiveToParser(data + change.pieceOffset, length - change.pieceOffset);
}

CPlayerPort::Flow CPlayerPort::GiveToParser(const uint8_t* data, uint32_t length) noexcept
{
    if (length == 0) {
        return Flow::Go;
    }
    if (m_parser == 0) {
        // The handle table was full when the session began: try again, and
        // account for the piece as passed over if it is still full.
        m_parser = StreamParser_Create(kParserBufferBytes);
        if (m_parser == 0) {
            m_ledger.StartSession(m_ledger.Given() + length);
            ReportConsumed(m_ledger.Given());
            return Flow::Go;
        }
        m_ledger.StartSession(m_ledger.Given());
    }
    m_ledger.OnGiven(data, length);
    // The result says nothing the records do not: an undetected format just
    // delivers no frame yet.
    StreamParser_InputData(m_parser, data, length);
    return TakeRecords();
}

CPlayerPort::Flow CPlayerPort::StartSniffing(CPictureSniffer::Codec codec) noexcept
{
    // What the parser holds of the pieces before is let go; they are all
    // consumed.
    Flow flow = Flow::Go;
    if (m_parser != 0) {
        StreamParser_Flush(m_parser);
        flow = TakeRecords();
        StreamParser_Destroy(m_parser);
        m_parser = 0;
    }
    ReportConsumed(m_ledger.Given());
    m_sniffer.Start(codec, m_ledger.Given());
    return flow;
}

CPlayerPort::Flow CPlayerPort::FeedSniffed(const uint8_t* data, uint32_t length) noexcept
{
    m_sniffer.Add(data, length);
    CPictureSniffer::Picture picture;
    while (m_sniffer.Next(&picture)) {
        if (HandlePicture(picture) == Flow::Drop) {
            return Flow::Drop;
        }
    }
    ReportConsumed(m_sniffer.Done());
    return Flow::Go;
}

CPlayerPort::Flow CPlayerPort::HandlePicture(const CPictureSniffer::Picture& picture) noexcept
{
    ReportConsumed(picture.end);
    const bool jpeg = m_sniffer.Known() == CPictureSniffer::Codec::Jpeg;
    // Bare pictures carry no time: counted at the default rate.
    FrameRecord counted;
    std::memset(&counted, 0, sizeof(counted));
    counted.frameKind = SP_FRAME_VIDEO;
    const uint32_t timeStamp = m_clock.Next(counted);
    DemuxFrameDesc frame {};
    frame.data = picture.data;
    frame.length = picture.length;
    frame.frameType = picture.key ? kFrameTypeKey : kFrameTypeP;
    // The KZAV container has no codec byte for FLV1.
    frame.codec = jpeg ? kCodecMjpeg : kCodecUnknown;
    frame.width = picture.width > 0 ? picture.width : m_decoder.LastWidth();
    frame.height = picture.height > 0 ? picture.height : m_decoder.LastHeight();
    frame.timeStamp = timeStamp;
    CallDemux(frame);
    if (DropRequested()) {
        return Flow::Drop;
    }
    m_decoder.WantThreads(m_threadsWanted);
    if (!m_decoder.Decode(
            jpeg ? kCodecMjpeg : kDecoderCodecFlv1, picture.data, picture.length, timeStamp, picture.key, *this)) {
        return Flow::Drop;
    }
    return Flow::Go;
}

CPlayerPort::Flow CPlayerPort::FlushSniffed() noexcept
{
    if (m_sniffer.Known() == CPictureSniffer::Codec::None) {
        return Flow::Go;
    }
    CPictureSniffer::Picture picture;
    while (m_sniffer.Flush(&picture)) {
        if (HandlePicture(picture) == Flow::Drop) {
            return Flow::Drop;
        }
    }
    ReportConsumed(m_sniffer.Given());
    return Flow::Go;
}

CPlayerPort::Flow CPlayerPort::TakeRecords() noexcept
{
    FrameRecord record;
    while (StreamParser_GetFrame(m_parser, &record) == SP_OK) {
        if (HandleRecord(record) == Flow::Drop) {
            return Flow::Drop;
        }
    }
    return Flow::Go;
}

CPlayerPort::Flow CPlayerPort::HandleRecord(const FrameRecord& record) noexcept
{
    ReportConsumed(m_ledger.OnRecord(record));
    m_codecChange.OnRecord(record);
    if (record.frameKind != SP_FRAME_VIDEO || record.status != SP_STATUS_OK) {
        return Flow::Go;
    }
    m_parserVideo = true;
    const int32_t codec = CodecByteOf(record.encodeType);
    const uint32_t timeStamp = m_clock.Next(record);
    DemuxFrameDesc frame {};
    frame.data = record.payload;
    frame.length = record.payloadLength;
    frame.frameType = FrameTypeOf(record, codec);
    frame.codec = codec;
    frame.width = record.width > 0 ? record.width : m_decoder.LastWidth();
    frame.height = record.height > 0 ? record.height : m_decoder.LastHeight();
    frame.timeStamp = timeStamp;
    CallDemux(frame);
    if (DropRequested()) {
        return Flow::Drop;
    }
    m_decoder.WantThreads(m_threadsWanted);
    if (CVideoDecoder::CanDecode(codec) &&
        !m_decoder.Decode(
            codec, record.payload, record.payloadLength, timeStamp, frame.frameType == kFrameTypeKey, *this)) {
        return Flow::Drop;
    }
    return Flow::Go;
}

CPlayerPort::Flow CPlayerPort::IdleFlush() noexcept
{
    if (!m_idleFlushed) {
        m_idleFlushed = true;
        if (FlushSniffed() == Flow::Drop) {
            return Flow::Drop;
        }
        // The bytes held back for the codec watch; then the parser may hold
        // a frame whose end only the next frame would show (the last access
        // unit of a bare stream): let it go.
        const HeldBytes held = m_held;
        m_held = HeldBytes {};
        if (GiveToParser(held.bytes.data(), held.length) == Flow::Drop) {
            return Flow::Drop;
        }
        if (m_parser != 0 && m_ledger.Given() > m_ledger.RecordEnd()) {
            StreamParser_Flush(m_parser);
            if (TakeRecords() == Flow::Drop) {
                return Flow::Drop;
            }
        }
    }
    bool drain;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        drain = m_playing && !m_paused;
    }
    // The pictures held back come out before the last bytes are reported
    // consumed, so that a host that waits for "all consumed" has them all.
    const bool go = !(drain && m_decoder.MayHoldPictures() && !m_decoder.Drain(*this));
    ReportConsumed(m_ledger.Given());
    return go ? Flow::Go : Flow::Drop;
}

void CPlayerPort::ReportConsumed(uint64_t position) noexcept
{
    if (position > m_reported) {
        const uint64_t bytes = position - m_reported;
        m_reported = position;
        CallConsumed(bytes);
    }
}

bool CPlayerPort::DropRequested() noexcept
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_closing.load() || m_resetPending;
}

bool CPlayerPort::OnPicture(const DecodedPicture& picture)
{
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (m_closing.load() || m_resetPending) {
                return false;
            }
            if (!m_playing || m_paused) {
                m_anchored = false;
                m_wake.wait(lock);
                continue;
            }
            if (m_displayMode == kDisplayFreeRunning) {
                m_anchored = false;
                break;
            }
            const Clock::time_point now = Clock::now();
            const int32_t sinceLast = static_cast<int32_t>(picture.timeStamp - m_lastStamp);
            if (!m_anchored || m_anchorEpoch != m_epoch || sinceLast < 0 ||
                sinceLast > static_cast<int32_t>(kMaxLeapMs)) {
                // Presented now, and the pictures after it are measured from
                // here.
                m_anchored = true;
                m_anchorEpoch = m_epoch;
                m_anchorTime = now;
                m_anchorStamp = picture.timeStamp;
                break;
            }
            const Clock::time_point due =
                m_anchorTime + std::chrono::milliseconds(static_cast<int32_t>(picture.timeStamp - m_anchorStamp));
            if (now >= due) {
                if (now - due > std::chrono::milliseconds(kMaxLateMs)) {
                    // Far behind (a slow host callback, a slow decoder):
                    // measure afresh rather than rush to catch up.
                    m_anchorTime = now;
                    m_anchorStamp = picture.timeStamp;
                }
                break;
            }
            m_wake.wait_until(lock, due);
        }
    }
    m_lastStamp = picture.timeStamp;
    CallDecoded(picture);
    return !DropRequested();
}

void CPlayerPort::CallConsumed(uint64_t bytes) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackLock);
    while (bytes > 0 && !m_closing.load()) {
        const int32_t count = static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX));
        bytes -= static_cast<uint64_t>(count);
        if (m_consumedCallback != nullptr) {
            m_consumedCallback(m_port, 0, count, 0, m_consumedUser, 0);
        }
    }
}

void CPlayerPort::CallDemux(const DemuxFrameDesc& frame) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackLock);
    if (m_demuxCallback != nullptr && !m_closing.load()) {
        m_demuxCallback(m_port, &frame, m_demuxUser, 0);
    }
}

void CPlayerPort::CallDecoded(const DecodedPicture& picture) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackLock);
    if (m_decodedCallback == nullptr || m_closing.load()) {
        return;
    }
    // The planes are laid out (or converted) only for a callback that takes
    // them.
    PlanarPicture planes;
    if (!m_decoder.Planes(picture, &planes)) {
        return;
    }
    DecodedFrameDesc frame {};
    frame.y = planes.y;
    frame.u = planes.u;
    frame.v = planes.v;
    frame.width = picture.width;
    frame.height = picture.height;
    frame.timeStamp = picture.timeStamp;
    m_decodedCallback(m_port, &frame, m_decodedUser, 0);
}

} // namespace Korzan::Player
