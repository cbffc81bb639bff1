#include "StreamParseBase.h"

#include "common/ByteOrder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(NDEBUG) || defined(SP_CHECK_CONTRACTS)
#define SP_CHECK_BUILD_CONTRACTS 1
#endif

namespace Korzan::StreamParser {

namespace {

#ifdef SP_CHECK_BUILD_CONTRACTS
// A subclass that breaks the loop's contract is a fault of the code, not of
// the input: stop at once, where it shows.
void ContractFailed(const char* what, int start, const FrameRecord& frame, int size)
{
    std::fprintf(stderr, "CStreamParseBase contract broken: %s (start %d, frameLength %u, status %d, data %d)\n", what,
        start, frame.frameLength, frame.status, size);
    std::abort();
}

// One BuildFrame call gives exactly one answer: wait (false, no length), search
// (status 2) or a frame (a length inside the data).
void CheckBuildAnswer(bool built, int start, const FrameRecord& frame, int size)
{
    if (!built) {
        if (frame.frameLength != 0) {
            ContractFailed("BuildFrame waits for input and gives a length as well", start, frame, size);
        }
        return;
    }
    if (frame.status == SP_STATUS_UNREADABLE) {
        return;
    }
    if (frame.frameLength < 1 || static_cast<int64_t>(start) + frame.frameLength > size) {
        ContractFailed("BuildFrame gives a frame without a length inside the data", start, frame, size);
    }
}

// A search that found the end gives a length inside the data.
void CheckSearchAnswer(int start, const FrameRecord& frame, int size)
{
    if (frame.frameLength < 1 || static_cast<int64_t>(start) + frame.frameLength > size) {
        ContractFailed("FindFrameEnd ends the frame outside the data", start, frame, size);
    }
}
#endif

} // namespace

int CStreamParseBase::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    OnParseBegin();

    const int size = data->Size();
    uint32_t window = 0xFFFFFFFFu;
    int lastPos = 0;
    // First position that no delivered frame covers.  The bytes kept for the
    // next block never reach back before it: otherwise the tail of a frame
    // that was already delivered (a trailer, say) would be scanned again and
    // could be taken for a new frame start, so that the records would depend
    // on where the blocks happen to be split.
    int frameEnd = 0;
    FrameRecord frame;

    // A deferred search belongs to the frame at position 0 of this call's
    // data only; it is dropped once the loop has moved on.
    const bool deferred = m_deferredSearch;
    m_deferredSearch = false;
    for (int i = 0; i < size; ++i) {
        window = (window << 8) | data->ByteAt(i);
        if (!IsFrameStart(window)) {
            lastPos = i;
            continue;
        }
        const int start = i - 3;
        std::memset(&frame, 0, sizeof(frame));
        m_deferredSearch = deferred && start == 0;
        const bool built = BuildFrame(data, start, &frame);
#ifdef SP_CHECK_BUILD_CONTRACTS
        CheckBuildAnswer(built, start, frame, size);
#endif
        if (!built) {
            OnParseEnd();
            return data->Consume(start);
        }
        if (frame.status == SP_STATUS_OK) {
            CheckFrameEnd(data, start, &frame);
        }
        if (frame.status == SP_STATUS_UNREADABLE) {
            if (!FindFrameEnd(data, start, &frame)) {
                OnParseEnd();
                return data->Consume(start);
            }
#ifdef SP_CHECK_BUILD_CONTRACTS
            CheckSearchAnswer(start, frame, size);
#endif
            m_deferredSearch = false;
            const uint8_t* bytes = data->PointerAt(start, static_cast<int>(frame.frameLength));
            frame.payload = bytes;
            frame.frameData = bytes;
        }
        // A subclass that reports no length would make the loop find the
        // same start code again for ever: step over at least one byte.
        if (frame.frameLength < 1) {
            frame.frameLength = 1;
        }
        const int64_t end = static_cast<int64_t>(start) + frame.frameLength;
        i = end > size ? size : static_cast<int>(end) - 1;
        lastPos = i;
        frameEnd = i + 1;
        m_deferredSearch = false;
        data->SetPositions(start + static_cast<int>(frame.payload - frame.frameData), start);
        DeliverFrame(&frame);
        window = 0xFFFFFFFFu;
    }
    OnParseEnd();

    // Keep the last four bytes examined: a start code may straddle the
    // border.  With fewer than four bytes in all, keep what there is rather
    // than dropping bytes that the next block may complete.
    int keepFrom = lastPos - 3;
    if (keepFrom < frameEnd) {
        keepFrom = frameEnd;
    }
    if (keepFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(keepFrom);
}

int CStreamParseBase::ParseToEnd(
    CLogicData* data, IFrameCallBack* sink, const uint8_t* terminator, int length, bool dropRest)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // SetInput wants a block even when there are no bytes to add: the kept
    // bytes come back into view either way.
    static const uint8_t kNothing[1] = { 0 };
    if (data->SetInput(terminator != nullptr ? terminator : kNothing, terminator != nullptr ? length : 0) != SP_OK) {
        return SP_ERR_NO_MEMORY;
    }
    m_atEnd = true;
    int result = ParseData(data, sink);
    m_atEnd = false;
    if (dropRest) {
        data->ConsumeAll();
    }
    return result;
}

void CStreamParseBase::DeliverFrame(FrameRecord* frame)
{
    if (m_sink != nullptr) {
        m_sink->OnFrame(frame);
    }
}

int CStreamParseBase::SetFrameLength(int start, uint32_t /*code*/, int codeEnd, FrameRecord* frame)
{
    frame->frameLength = static_cast<uint32_t>(codeEnd - start - 3);
    return static_cast<int>(frame->frameLength);
}

bool CStreamParseBase::TakeDeclaredFrame(
    CLogicData* data, int start, int headerSize, int64_t length, int64_t maxLength, FrameRecord* frame)
{
    constexpr int kCodeBytes = 4;
    if (length > maxLength || length < headerSize) {
        frame->status = SP_STATUS_UNREADABLE;
        return true;
    }
    const int64_t available = static_cast<int64_t>(data->Size()) - start;
    if (available < length + (AtEnd() ? 0 : kCodeBytes)) {
        if (AtEnd()) {
            frame->status = SP_STATUS_UNREADABLE; // cut short by the end of the stream
            return true;
        }
        return false;
    }
    // The end check comes before anything is read or counted: a frame that
    // fails it becomes a damaged stretch.
    const int next = start + static_cast<int>(length);
    if (next <= data->Size() - kCodeBytes) {
        const uint8_t* code = data->PointerAt(next, kCodeBytes);
        if (code == nullptr || !IsNextFrameStart(LoadBE32(code))) {
            frame->status = SP_STATUS_UNREADABLE;
            return true;
        }
    }
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(length));
    if (bytes == nullptr) {
        return false;
    }
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + headerSize;
    frame->payloadLength = static_cast<uint32_t>(length - headerSize);
    return true;
}

uint32_t CStreamParseBase::SearchWindow(CLogicData* data, int first, int from) noexcept
{
    uint32_t window = 0xFFFFFFFFu;
    for (int k = from - 3 > first ? from - 3 : first; k < from; ++k) {
        window = (window << 8) | data->ByteAt(k);
    }
    return window;
}

bool CStreamParseBase::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    const int from = SearchFrom(start, start + 4);
    uint32_t window = SearchWindow(data, start + 4, from);
    for (int p = from; p < size; ++p) {
        window = (window << 8) | data->ByteAt(p);
        // Only a window of four bytes from the search's start on is a code:
        // one still holding the 0xFF it began with would be taken for
        // FF FF FF FF stuffing that the data does not have.
        if (p - 3 >= start + 4 && IsNextFrameStart(window)) {
            SetFrameLength(start, window, p, frame);
            return true;
        }
    }
    // The windows ending before the last byte have been looked at; a fresh
    // window started three bytes before the end sees every later one.
    DeferSearch(start, size - 3 > from ? size - 3 : from);
    return false;
}

} // namespace Korzan::StreamParser
