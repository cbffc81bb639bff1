// CStreamAnalyzer: the object behind one parser handle.  It buffers input,
// detects the container format, creates the parser for it and queues the
// frames the parser delivers until the caller takes them.
#pragma once

#include "DetectionConfirm.h"
#include "Error.h"
#include "IFormatDetector.h"
#include "IStreamAnalzyer.h"
#include "LogicData.h"
#include "ParserFactory.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class CStreamAnalyzer : public IFrameCallBack, public IGetError {
public:
    // Undetected data is kept up to this size for a late detection.
    static constexpr int kMaxUndetectedBytes = 1048576;

    explicit CStreamAnalyzer(uint32_t bufferSize, std::unique_ptr<IFormatDetector> detector = nullptr,
        ParserFactoryFn factory = &CreateParser) noexcept;
    ~CStreamAnalyzer() override;

    // Reserves the input buffers (and the default detector).  0 or 13.
    int Init() noexcept;

    int InputData(const uint8_t* data, int length) noexcept;
    int GetFrame(FrameRecord* out) noexcept;
    // Lets the parser deliver the frame still pending at the end of the data.
    int Flush() noexcept;

    int OnFrame(FrameRecord* frame) override;
    virtual int SetDecryptKey(int keyType, const uint8_t* key, int keyLength) noexcept;
    int GetLastError() override { return m_error.code; }

    // Skips detection: the stream is taken to be of this type.  Only before
    // the first input.
    int SetStreamType(int streamType) noexcept;

    // The stream type once the analyzer has committed to one; 0 while a
    // detected candidate is still on trial.
    int StreamType() const noexcept { return m_streamType; }
    // The candidate whose parser is on trial, or 0.
    int CandidateStreamType() const noexcept { return m_candidate.streamType; }
    bool Detected() const noexcept { return m_detected != 0; }
    IStreamAnalzyer* Parser() noexcept { return m_parser.get(); }
    // The parser, made now when the stream type is known (given with
    // SetStreamType) but no input has come yet, so that a host can set its
    // parameters before the first byte.  Null while the type is unknown.
    IStreamAnalzyer* ParserForParams() noexcept;
    CLogicData& ParseBuffer() noexcept { return m_parseData; }
    CLogicData& DetectBuffer() noexcept { return m_detectData; }

private:
    int CreateParserForStreamType() noexcept;
    // How detection decides: on the stream as it comes, at its end, or on
    // the held bytes that are about to be let go undecided.
    enum class DetectionRule : uint8_t { AsItComes, AtEnd, BeforeRelease };
    // Detection and the trial of its candidates on the newest input (block
    // is null at the end of the stream), with both buffers attached.  Sets
    // m_streamType once a candidate is confirmed, or a format without a
    // parser is recognised.  0, or 13 when memory failed.
    int DetectAndConfirm(const uint8_t* block, int length, DetectionRule rule) noexcept;
    // Before the held bytes of a stream not placed yet are let go: decides
    // on them with the end-of-stream rule, and puts what that finds on trial
    // as usual, so that a stream whose first frames (a large key frame and
    // its neighbours) outgrow what is held keeps its beginning.  0 or 13.
    int DetectBeforeRelease() noexcept;
    // Runs the candidate's trial on the newest input, starting it on the
    // buffered stream when it has not begun.  0 or 13.
    int TryCandidate(const uint8_t* block, int length, bool atEnd, CDetectionConfirm::Verdict* verdict) noexcept;
    // The candidate failed: it is not tried again on the bytes its trial has
    // seen, and detection goes on after the place that decided.
    void RejectCandidate() noexcept;
    // After an input that decided nothing: keep what a late detection (or the
    // trial under way) needs.
    void KeepUndetected() noexcept;
    int64_t StreamEnd() const noexcept { return static_cast<int64_t>(m_parseData.Base()) + m_parseData.Size(); }
    // Gives the queued frames copies of their bytes, owned until the next
    // input, so that a further input inside the same call cannot move them.
    int KeepCopiesOfQueuedFrames() noexcept;
    // Gives a queued record its own copy of the tag data it points at.
    void KeepTagData(FrameRecord* frame);
    // The parser's result, unless a frame could not be queued for want of
    // memory on the way.
    int FrameLostOr(int result) const noexcept { return m_frameLost ? SP_ERR_NO_MEMORY : result; }

    int Fail(int code) noexcept
    {
        if (code != 0) {
            m_error.code = code;
        }
        return code;
    }

    uint32_t m_bufferSize;
    int32_t m_detected = 0;
    bool m_frameLost = false;
    CError m_error;
    CLogicData m_parseData;
    CLogicData m_detectData;
    std::unique_ptr<IStreamAnalzyer> m_parser;
    // Finished frames in arrival order; read from m_nextFrame on.  A vector
    // whose capacity survives clearing keeps the per-frame path free of
    // allocation.
    std::vector<FrameRecord> m_frames;
    size_t m_nextFrame = 0;
    std::vector<std::vector<uint8_t>> m_frameCopies;
    int32_t m_streamType = 0;
    int32_t m_keyType = 0;
    std::vector<uint8_t> m_key;
    std::unique_ptr<IFormatDetector> m_detector;
    ParserFactoryFn m_factory;

    // A detected format whose parser must confirm it before the analyzer
    // commits.  The trial is null until it could be set up.
    struct Candidate {
        int streamType = 0;
        int64_t offset = 0; // where it was detected, as a stream offset
    };
    Candidate m_candidate;
    std::unique_ptr<CDetectionConfirm> m_trial;
    // Per stream-type code, the stream offset up to which a rejected trial
    // saw the stream: the same candidate detected before it is dropped
    // unheard, since its parser has already been run over those bytes.
    std::array<int64_t, 256> m_rejectedUntil {};
};

} // namespace Korzan::StreamParser
