#include "KZOldStream.h"

#include "HBStream.h"
#include "KZPTStream.h"
#include "LogicData.h"
#include "NewStream.h"
#include "OldAudioFrame.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korzan::StreamParser {

namespace {

constexpr uint32_t kKzptMagic = FourCCBE("KZPT");
constexpr uint32_t kHbVideoStart = 0x000001F2;
constexpr uint32_t kCodeFA = 0x000001FA;
constexpr uint32_t kCodeFB = 0x000001FB;
constexpr uint32_t kCodeFC = 0x000001FC;
constexpr uint32_t kCodeFD = 0x000001FD;
constexpr uint32_t kVisualObjectSequence = 0x000001B0;
constexpr uint32_t kVop = 0x000001B6;
constexpr int kStartCodeBytes = 4;
constexpr int kKzptHeader = 8;
// More than this many 00 00 01 F2 codes make an HB stream.
constexpr int32_t kHbCodesNeeded = 5;
// While fewer 00 00 01 F2 codes than that have been seen, the data from the
// first one is held (up to this much), so that the HB parser, once
// recognised, reads its first blocks however the input was split.
constexpr int kHbHoldLimit = 65536;

bool IsTrigger(uint32_t code) noexcept
{
    return code == kHbVideoStart || (code >= kCodeFA && code <= kCodeFD) || code == kVisualObjectSequence ||
        code == kVop || code == kKzptMagic;
}

// 00 00 00 01, all zero, or 00 00 01 xx.
bool IsStartCodeLike(uint32_t value) noexcept
{
    return value == 0x00000001 || value == 0 || (value & 0xFFFFFF00) == 0x00000100;
}

template <class Parser, class... Args> std::unique_ptr<IStreamAnalzyer> MakeInner(Args... args)
{
    return std::unique_ptr<IStreamAnalzyer>(new (std::nothrow) Parser(args...));
}

} // namespace

CKZOldStream::~CKZOldStream() = default;

int CKZOldStream::GetStreamType()
{
    return m_inner != nullptr ? m_inner->GetStreamType() : 0;
}

int CKZOldStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (m_inner != nullptr) {
        return m_inner->ParseData(data, sink);
    }
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    return ParseOld(data, sink);
}

int CKZOldStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (m_inner != nullptr) {
        return m_inner->Flush(data, sink);
    }
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // The kept bytes come back into view with an empty block.
    static const uint8_t kNothing[1] = { 0 };
    if (data->SetInput(kNothing, 0) != SP_OK) {
        return SP_ERR_NO_MEMORY;
    }
    m_atEnd = true;
    m_retryAt = 0;
    const int result = ParseOld(data, sink);
    m_atEnd = false;
    return result;
}

bool CKZOldStream::AudioFollows(CLogicData* data, int p) const
{
    if (p > data->Size() - kStartCodeBytes) {
        return m_atEnd; // only the end of the stream stands in for a start code
    }
    const uint8_t* code = data->PointerAt(p, kStartCodeBytes);
    return code != nullptr && LoadBE32(code) == kOldAudioStart;
}

bool CKZOldStream::ReadOldAudio(CLogicData* data, int s, FrameRecord* frame)
{
    const uint8_t* header = data->PointerAt(s, kOldAudioFieldBytes);
    if (header == nullptr) {
        return false;
    }
    uint8_t fields[kOldAudioFieldBytes];
    std::memcpy(fields, header, sizeof(fields));
    const int n = OldAudioPayloadLength(fields);
    const int shortLength = kOldAudioShortHeader + n;
    const int longLength = kOldAudioLongHeader + n;
    // Both readings, and the start code after the longer one, must be there
    // (at the end of the stream the frames alone), so that the form chosen
    // does not depend on where the input was split.
    const int available = data->Size() - s;
    int form = m_oldForm;
    if (form < 0) {
        if (available < longLength + (m_atEnd ? 0 : kStartCodeBytes) && !(m_atEnd && available >= shortLength)) {
            return false;
        }
        if (AudioFollows(data, s + shortLength)) {
            form = 0;
        } else if (available >= longLength && AudioFollows(data, s + longLength)) {
            form = 1;
        }
        if (form >= 0) {
            m_oldForm = form;
        }
    } else {
        const int length = form == 0 ? shortLength : longLength;
        if (available < length + (m_atEnd ? 0 : kStartCodeBytes)) {
            if (!m_atEnd || available < kStartCodeBytes) {
                return false;
            }
            form = -1; // cut short by the end of the stream
        } else if (!AudioFollows(data, s + length)) {
            form = -1;
        }
    }
    ApplyOldAudioFields(fields, frame);
    if (form < 0) {
        // Not followed by another frame: a damaged stretch up to the next
        // audio frame or trigger, so that every byte has its record.
        const int end = DamageEnd(data, s);
        if (end < 0) {
            return false;
        }
        frame->status = SP_STATUS_UNREADABLE;
        frame->streamType = SP_STREAM_NEW_4;
        frame->frameLength = static_cast<uint32_t>(end - s);
        frame->frameData = data->PointerAt(s, end - s);
        frame->payload = frame->frameData;
        frame->payloadLength = frame->frameLength;
        return true;
    }
    const int headerSize = form == 0 ? kOldAudioShortHeader : kOldAudioLongHeader;
    const int length = headerSize + n;
    const uint8_t* bytes = data->PointerAt(s, length);
    if (bytes == nullptr) {
        return false;
    }
    frame->streamType = form == 0 ? SP_STREAM_NEW_4 : SP_STREAM_HB;
    frame->frameData = bytes;
    frame->frameLength = static_cast<uint32_t>(length);
    frame->payload = bytes + headerSize;
    frame->payloadLength = static_cast<uint32_t>(n);
    return true;
}

int CKZOldStream::DamageEnd(CLogicData* data, int s)
{
    const int size = data->Size();
    const uint64_t startAbs = data->Base() + static_cast<uint64_t>(s);
    // A search that ran out of data resumes where it stopped.
    int from = s + kStartCodeBytes;
    if (m_damageStart == startAbs && m_damageSearchedTo > startAbs) {
        from = std::max(from, static_cast<int>(m_damageSearchedTo - data->Base()) - 3);
    }
    uint32_t window = 0xFFFFFFFFu;
    for (int p = from; p < size; ++p) {
        window = (window << 8) | data->ByteAt(p);
        if (p - 3 < s + kStartCodeBytes) {
            continue;
        }
        if (window == kOldAudioStart || IsTrigger(window)) {
            return p - 3;
        }
        if (p - s >= kMaxFrameLength) {
            return p;
        }
    }
    if (m_atEnd) {
        return size;
    }
    m_damageStart = startAbs;
    m_damageSearchedTo = data->Base() + static_cast<uint64_t>(std::max(size, from));
    return -1;
}

int CKZOldStream::ParseOld(CLogicData* data, IFrameCallBack* sink)
{
    m_waiting.clear();
    const int size = data->Size();
    if (m_retryAt != 0 && data->Base() + static_cast<uint64_t>(size) < m_retryAt) {
        return data->Consume(0); // the test that waits has not got its bytes yet
    }
    m_retryAt = 0;
    uint32_t window = 0xFFFFFFFFu;
    int stopAt = -1;
    int frameEnd = 0;
    bool recognitionDone = false;
    for (int i = 0; i < size; ++i) {
        window = (window << 8) | data->ByteAt(i);
        const int s = i - 3;
        if (s < 0) {
            continue;
        }
        if (window == kOldAudioStart) {
            FrameRecord frame;
            std::memset(&frame, 0, sizeof(frame));
            if (!ReadOldAudio(data, s, &frame)) {
                stopAt = s;
                break;
            }
            if (frame.status == SP_STATUS_OK) {
                frame.frameSeq = m_frameSeq++;
            }
            data->SetPositions(s + static_cast<int>(frame.payload - frame.frameData), s);
            try {
                m_waiting.push_back(frame);
            } catch (...) {
                stopAt = s;
                break;
            }
            frameEnd = s + static_cast<int>(frame.frameLength);
            i = frameEnd - 1;
            window = 0xFFFFFFFFu;
            continue;
        }
        if (!IsTrigger(window)) {
            continue;
        }
        if (recognitionDone) {
            if (window == kHbVideoStart && !m_atEnd && size - s < kHbHoldLimit) {
                stopAt = s;
                break;
            }
            continue;
        }
        // One scan of the whole data answers every trigger of this call:
        // its positions give the same answers each time.
        std::unique_ptr<IStreamAnalzyer> created;
        const Recognition found = Recognise(data, &created);
        if (found == Recognition::Found) {
            // The new parser reads this data from its start: the old audio
            // frames read from it are its frames now.
            m_waiting.clear();
            m_inner = std::move(created);
            m_inner->Init();
            return m_atEnd ? m_inner->Flush(data, sink) : m_inner->ParseData(data, sink);
        }
        if (found == Recognition::NeedMore) {
            stopAt = s;
            break;
        }
        recognitionDone = true;
        if (window == kHbVideoStart && !m_atEnd && size - s < kHbHoldLimit) {
            stopAt = s;
            break;
        }
    }
    for (FrameRecord& frame : m_waiting) {
        sink->OnFrame(&frame);
    }
    m_waiting.clear();
    if (stopAt >= 0) {
        return data->Consume(stopAt);
    }
    int keepFrom = size - 3;
    if (keepFrom < frameEnd) {
        keepFrom = frameEnd;
    }
    if (m_atEnd || keepFrom >= size) {
        return data->ConsumeAll();
    }
    return data->Consume(keepFrom < 0 ? 0 : keepFrom);
}

CKZOldStream::Recognition CKZOldStream::Recognise(CLogicData* data, std::unique_ptr<IStreamAnalzyer>* created)
{
    const int size = data->Size();
    uint32_t window = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        window = (window << 8) | data->ByteAt(i);
        const int p = i - 3;
        if (p < 0) {
            continue;
        }
        int64_t needed = 0;
        const Recognition found = RecogniseAt(data, window, p, created, &needed);
        if (found == Recognition::Found) {
            return *created != nullptr ? found : Recognition::None;
        }
        if (found == Recognition::NeedMore) {
            if (m_atEnd) {
                continue; // no more bytes will come
            }
            // The first position whose test waits decides: a later one must
            // not be taken ahead of it just because its bytes came first.
            m_retryAt = data->Base() + static_cast<uint64_t>(needed);
            return found;
        }
    }
    return Recognition::None;
}

CKZOldStream::Recognition CKZOldStream::RecogniseAt(
    CLogicData* data, uint32_t code, int p, std::unique_ptr<IStreamAnalzyer>* created, int64_t* needed)
{
    // The start-code-like test of the 4 bytes at `at`: nothing when they
    // have not arrived.
    int64_t need = 0;
    auto startLike = [&](int at, bool* like) {
        const uint8_t* bytes = data->PointerAt(at, kStartCodeBytes);
        if (bytes == nullptr) {
            need = static_cast<int64_t>(at) + kStartCodeBytes;
            return false;
        }
        *like = IsStartCodeLike(LoadBE32(bytes));
        return true;
    };
    auto variantByLayout = [&](const int(&offsets)[3]) {
        static constexpr int kVariants[3] = { SP_STREAM_NEW_4, SP_STREAM_NEW_192, SP_STREAM_NEW_193 };
        for (int k = 0; k < 3; ++k) {
            bool like = false;
            if (!startLike(p + offsets[k], &like)) {
                *needed = need;
                return Recognition::NeedMore;
            }
            if (like) {
                *created = MakeInner<CNewStream>(kVariants[k]);
                return Recognition::Found;
            }
        }
        return Recognition::None;
    };
    switch (code) {
    case kCodeFB:
    case kCodeFD: {
        static constexpr int kIntraOffsets[3] = { 16, 8, 20 };
        return variantByLayout(kIntraOffsets);
    }
    case kCodeFA:
    case kCodeFC: {
        static constexpr int kInterOffsets[3] = { 8, 16, 12 };
        return variantByLayout(kInterOffsets);
    }
    case kHbVideoStart: {
        // Each position is counted once, however often it is scanned.
        const uint64_t at = data->Base() + static_cast<uint64_t>(p);
        if (at >= m_f2CountedTo) {
            m_f2CountedTo = at + 1;
            ++m_f2Count;
        }
        if (m_f2Count > kHbCodesNeeded) {
            *created = MakeInner<CHBStream>();
            return Recognition::Found;
        }
        return Recognition::None;
    }
    case kKzptMagic: {
        const uint8_t* header = data->PointerAt(p, kKzptHeader);
        if (header == nullptr) {
            *needed = static_cast<int64_t>(p) + kKzptHeader;
            return Recognition::NeedMore;
        }
        const int64_t length = LoadLE32(header + 4);
        if (length > kMaxFrameLength) {
            return Recognition::None; // a length nothing could wait for
        }
        const int64_t next = p + kKzptHeader + length;
        if (next + kStartCodeBytes > data->Size()) {
            *needed = next + kStartCodeBytes;
            return Recognition::NeedMore;
        }
        const uint8_t* following = data->PointerAt(static_cast<int>(next), kStartCodeBytes);
        if (following != nullptr && LoadBE32(following) == kKzptMagic) {
            *created = MakeInner<CKZPTStream>();
            return Recognition::Found;
        }
        return Recognition::None;
    }
    default:
        return Recognition::None;
    }
}

} // namespace Korzan::StreamParser
