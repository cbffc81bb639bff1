#include "StreamAnalyzer.h"

#include <algorithm>
#include <new>
#include <utility>

namespace Korzan::StreamParser {

CStreamAnalyzer::CStreamAnalyzer(
    uint32_t bufferSize, std::unique_ptr<IFormatDetector> detector, ParserFactoryFn factory) noexcept
    : m_bufferSize(bufferSize)
    , m_detector(std::move(detector))
    , m_factory(factory)
{
}

CStreamAnalyzer::~CStreamAnalyzer()
{
    m_frames.clear();
    m_parseData.Reset();
    m_parser.reset();
    m_detector.reset();
}

int CStreamAnalyzer::Init() noexcept
{
    int result = m_parseData.Init(static_cast<int>(m_bufferSize));
    if (result == SP_OK) {
        result = m_detectData.Init(static_cast<int>(m_bufferSize));
    }
    if (result == SP_OK && !m_detector) {
        try {
            m_detector = CreateFormatDetector();
        } catch (...) {
        }
        if (!m_detector) {
            result = SP_ERR_NO_MEMORY;
        }
    }
    return result;
}

int CStreamAnalyzer::SetStreamType(int streamType) noexcept
{
    if (m_detected != 0 || m_streamType != 0 || streamType <= 0) {
        return SP_ERR_ARGUMENT;
    }
    m_streamType = streamType;
    return SP_OK;
}

int CStreamAnalyzer::CreateParserForStreamType() noexcept
{
    // A code without a parser leaves it null: the stream is detected and
    // yields no frames.  A parser that cannot be made for want of memory
    // leaves the stream undecided, so that a later input tries again.
    try {
        m_parser = m_factory != nullptr ? m_factory(m_streamType) : nullptr;
    } catch (...) {
        m_parser.reset();
        return SP_ERR_NO_MEMORY;
    }
    if (m_parser && m_parser->Init() != SP_OK) {
        m_parser.reset();
        return SP_ERR_NO_MEMORY;
    }
    m_detected = 1;
    // The detector's buffer is not needed any more.
    m_detectData.Reset();
    return SP_OK;
}

IStreamAnalzyer* CStreamAnalyzer::ParserForParams() noexcept
{
    if (m_detected == 0 && m_streamType != 0 && CreateParserForStreamType() != SP_OK) {
        return nullptr;
    }
    return m_parser.get();
}

int CStreamAnalyzer::InputData(const uint8_t* data, int length) noexcept
{
    if (data == nullptr || length < 0) {
        return Fail(SP_ERR_NO_MEMORY); // nothing else changes
    }
    m_frames.clear();
    m_nextFrame = 0;
    m_frameCopies.clear();

    int result = m_parseData.SetInput(data, length);
    if (result != SP_OK) {
        return Fail(result);
    }
    if (m_detected == 0) {
        result = m_detectData.SetInput(data, length);
        if (result != SP_OK) {
            return Fail(result);
        }
        if (m_streamType == 0 && m_detector) {
            result = DetectAndConfirm(data, length, DetectionRule::AsItComes);
            if (result == SP_OK) {
                result = DetectBeforeRelease();
            }
        }
        if (m_streamType == 0) {
            KeepUndetected();
            return Fail(result != SP_OK ? result : SP_ERR_UNKNOWN_FORMAT);
        }
        if (CreateParserForStreamType() != SP_OK) {
            return Fail(SP_ERR_NO_MEMORY);
        }
    }
    if (!m_parser) {
        return SP_OK;
    }
    m_parser->SetDecryptKey(m_keyType, m_key.empty() ? nullptr : m_key.data(), static_cast<int>(m_key.size()));
    m_frameLost = false;
    try {
        return Fail(FrameLostOr(m_parser->ParseData(&m_parseData, this)));
    } catch (...) {
        return Fail(SP_ERR_NO_MEMORY);
    }
}

namespace {

// The input of a call that brings no new bytes.
const uint8_t kNothing[1] = { 0 };

} // namespace

int CStreamAnalyzer::DetectBeforeRelease() noexcept
{
    if (m_streamType != 0 || m_candidate.streamType != 0 || m_parseData.Size() <= kMaxUndetectedBytes) {
        return SP_OK; // decided, on trial, or still held
    }
    return DetectAndConfirm(nullptr, 0, DetectionRule::BeforeRelease);
}

int CStreamAnalyzer::DetectAndConfirm(const uint8_t* block, int length, DetectionRule rule) noexcept
{
    using Verdict = CDetectionConfirm::Verdict;
    const bool atEnd = rule == DetectionRule::AtEnd;
    // Whether the detector has consumed the detection buffer since it was
    // last attached, so that it must be attached afresh to be looked at.
    // Before a release, detection has already looked at this input.
    bool reattach = rule == DetectionRule::BeforeRelease;
    if (m_candidate.streamType != 0) {
        Verdict verdict = Verdict::Pending;
        const int result = TryCandidate(block, length, atEnd, &verdict);
        if (result != SP_OK || verdict == Verdict::Pending) {
            return result;
        }
        if (verdict == Verdict::Confirmed) {
            m_streamType = m_candidate.streamType;
            m_candidate = Candidate {};
            m_trial.reset();
            return SP_OK;
        }
        RejectCandidate();
        reattach = true;
    }
    for (;;) {
        if (reattach && m_detectData.SetInput(kNothing, 0) != SP_OK) {
            return SP_ERR_NO_MEMORY;
        }
        int code = 0;
        switch (rule) {
        case DetectionRule::AsItComes:
            code = m_detector->Detect(&m_detectData);
            break;
        case DetectionRule::AtEnd:
            code = m_detector->DetectAtEnd(&m_detectData);
            break;
        case DetectionRule::BeforeRelease:
            code = m_detector->DetectBeforeRelease(&m_detectData, m_parseData.Size());
            break;
        }
        if (code == 0) {
            return SP_OK;
        }
        // From here on the detection buffer begins where the code was
        // decided, and keeps everything after it while the trial runs.
        if (m_detectData.SetInput(kNothing, 0) != SP_OK) {
            return SP_ERR_NO_MEMORY;
        }
        const int64_t offset = StreamEnd() - m_detectData.Size();
        if (code > 0 && code < static_cast<int>(m_rejectedUntil.size()) && offset < m_rejectedUntil[code]) {
            m_detectData.Consume(0);
            m_detector->Dismiss(&m_detectData);
            reattach = true;
            continue;
        }
        if (m_factory == nullptr || !m_detector->CodesNeedConfirmation()) {
            m_streamType = code;
            return SP_OK;
        }
        m_candidate = Candidate { code, offset };
        Verdict verdict = Verdict::Pending;
        const int result = TryCandidate(nullptr, 0, atEnd, &verdict);
        if (result != SP_OK || verdict == Verdict::Pending) {
            m_detectData.Consume(0);
            return result;
        }
        if (verdict == Verdict::Confirmed) {
            m_streamType = code;
            m_candidate = Candidate {};
            m_trial.reset();
            return SP_OK;
        }
        RejectCandidate();
        reattach = true;
    }
}

int CStreamAnalyzer::TryCandidate(
    const uint8_t* block, int length, bool atEnd, CDetectionConfirm::Verdict* verdict) noexcept
{
    using Verdict = CDetectionConfirm::Verdict;
    const uint8_t* key = m_key.empty() ? nullptr : m_key.data();
    int result = SP_OK;
    if (!m_trial) {
        // The trial begins on everything buffered, as the committed parser
        // will.
        std::unique_ptr<IStreamAnalzyer> parser;
        try {
            parser = m_factory(m_candidate.streamType);
        } catch (...) {
            return SP_ERR_NO_MEMORY;
        }
        if (!parser) {
            // No parser to ask: the format is recognised as it was detected.
            *verdict = Verdict::Confirmed;
            return SP_OK;
        }
        m_trial.reset(
            new (std::nothrow) CDetectionConfirm(std::move(parser), m_candidate.streamType, m_candidate.offset));
        if (!m_trial || m_trial->Init(m_keyType, key, static_cast<int>(m_key.size())) != SP_OK) {
            m_trial.reset();
            return SP_ERR_NO_MEMORY;
        }
        *verdict = m_trial->FeedBuffered(m_parseData, StreamEnd(), &result);
    } else if (block != nullptr && length > 0) {
        *verdict = m_trial->Feed(block, length, StreamEnd(), &result);
    } else {
        *verdict = Verdict::Pending;
    }
    if (result == SP_OK && atEnd && *verdict == Verdict::Pending) {
        *verdict = m_trial->Finish(&result);
    }
    if (result != SP_OK) {
        // The trial is begun afresh at the next input.
        m_trial.reset();
        *verdict = Verdict::Pending;
        return SP_ERR_NO_MEMORY;
    }
    return SP_OK;
}

void CStreamAnalyzer::RejectCandidate() noexcept
{
    const int code = m_candidate.streamType;
    if (m_trial && code > 0 && code < static_cast<int>(m_rejectedUntil.size())) {
        m_rejectedUntil[code] = std::max(m_rejectedUntil[code], m_trial->FedEnd());
    }
    m_candidate = Candidate {};
    m_trial.reset();
    m_detectData.Consume(0);
    m_detector->Dismiss(&m_detectData);
}

void CStreamAnalyzer::KeepUndetected() noexcept
{
    if (m_candidate.streamType != 0) {
        // On trial: both buffers keep everything, the parse buffer for the
        // parser that may be committed to, the detection buffer for
        // detection to go on after the candidate if it fails.
        m_parseData.Consume(0);
        m_detectData.Consume(0);
    } else if (m_parseData.Size() <= kMaxUndetectedBytes) {
        m_parseData.Consume(0);
    } else {
        m_parseData.Consume(m_parseData.Size() - 4);
        m_detectData.Reset();
    }
}

int CStreamAnalyzer::Flush() noexcept
{
    m_frames.clear();
    m_nextFrame = 0;
    m_frameCopies.clear();
    m_frameLost = false;
    if (m_detected == 0) {
        // A stream shorter than detection waits for, or whose candidate is
        // still on trial: decide now, on what there is, and parse it.
        if (m_parseData.SetInput(kNothing, 0) != SP_OK) {
            return Fail(SP_ERR_NO_MEMORY);
        }
        int result = SP_OK;
        if (m_streamType == 0 && m_detector) {
            result = m_detectData.SetInput(kNothing, 0);
            if (result == SP_OK) {
                result = DetectAndConfirm(nullptr, 0, DetectionRule::AtEnd);
            }
        }
        if (m_streamType == 0 || result != SP_OK) {
            KeepUndetected();
            return Fail(result);
        }
        if (CreateParserForStreamType() != SP_OK) {
            m_parseData.Consume(0);
            return Fail(SP_ERR_NO_MEMORY);
        }
        if (m_parser) {
            m_parser->SetDecryptKey(m_keyType, m_key.empty() ? nullptr : m_key.data(), static_cast<int>(m_key.size()));
            try {
                m_parser->ParseData(&m_parseData, this);
            } catch (...) {
                return Fail(SP_ERR_NO_MEMORY);
            }
            // The parser's own flush below is a further input that may move
            // the buffered bytes: the frames found so far keep copies.
            if (KeepCopiesOfQueuedFrames() != SP_OK) {
                return Fail(SP_ERR_NO_MEMORY);
            }
        }
    }
    if (!m_parser) {
        return SP_OK;
    }
    try {
        return Fail(FrameLostOr(m_parser->Flush(&m_parseData, this)));
    } catch (...) {
        return Fail(SP_ERR_NO_MEMORY);
    }
}

int CStreamAnalyzer::KeepCopiesOfQueuedFrames() noexcept
{
    try {
        for (size_t i = m_nextFrame; i < m_frames.size(); ++i) {
            FrameRecord& frame = m_frames[i];
            // A record may carry a payload without frame bytes (a program
            // stream's frames are put together from its packets): the
            // payload is kept either way.
            const bool haveFrame = frame.frameData != nullptr && frame.frameLength != 0;
            const uint8_t* begin = frame.frameData;
            const uint8_t* end = haveFrame ? begin + frame.frameLength : nullptr;
            // The copy's bytes, not the vector: a second copy below may move
            // the vectors, never their bytes.
            const uint8_t* copy = haveFrame ? m_frameCopies.emplace_back(begin, end).data() : nullptr;
            if (frame.payload != nullptr && haveFrame && frame.payload >= begin &&
                frame.payload + frame.payloadLength <= end) {
                frame.payload = copy + (frame.payload - begin);
            } else if (frame.payload != nullptr && frame.payloadLength != 0) {
                frame.payload = m_frameCopies.emplace_back(frame.payload, frame.payload + frame.payloadLength).data();
            }
            if (haveFrame) {
                frame.frameData = copy;
            }
        }
    } catch (...) {
        return SP_ERR_NO_MEMORY;
    }
    return SP_OK;
}

int CStreamAnalyzer::GetFrame(FrameRecord* out) noexcept
{
    if (m_nextFrame >= m_frames.size()) {
        return SP_ERR_NO_FRAME;
    }
    if (out == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *out = m_frames[m_nextFrame++];
    return SP_OK;
}

int CStreamAnalyzer::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    try {
        m_frames.push_back(*frame);
        KeepTagData(&m_frames.back());
    } catch (...) {
        // The parsers do not look at this result: the input call reports it.
        m_frameLost = true;
        return SP_ERR_NO_MEMORY;
    }
    return SP_OK;
}

void CStreamAnalyzer::KeepTagData(FrameRecord* frame)
{
    // A container parser keeps the data blocks of some tags in one buffer
    // per tag, overwritten by its next frame with that tag.  Several frames
    // of one input wait in the queue together, so each keeps its own copy,
    // valid as long as its payload.
    auto keep = [this](const uint8_t*& data, size_t length) {
        if (data != nullptr && length != 0) {
            data = m_frameCopies.emplace_back(data, data + length).data();
        }
    };
    keep(frame->tag9CData, frame->tag9CLength);
    keep(frame->tagB0Data, frame->tagB0Length);
    keep(frame->tagB1Data, frame->tagB1Length);
}

int CStreamAnalyzer::SetDecryptKey(int keyType, const uint8_t* key, int keyLength) noexcept
{
    try {
        if (key == nullptr || keyLength <= 0) {
            m_key.clear();
        } else {
            m_key.assign(key, key + keyLength);
        }
    } catch (...) {
        return SP_ERR_NO_MEMORY;
    }
    m_keyType = keyType;
    return SP_OK;
}

} // namespace Korzan::StreamParser
