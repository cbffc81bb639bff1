// CDetectionConfirm: the trial a detected format must pass before the
// analyzer commits to it.
//
// Signatures alone are short words that any large file holds now and then.
// So the candidate's own parser is run over the buffered stream, and the
// frames it delivers are weighed: the candidate is confirmed once a run of
// frames in a row parse cleanly (in a container: their lengths landed on the
// next header) with plausible values (a picture size a recording can have,
// a sample rate, time stamps that move forward), and
// rejected when the stream goes on well past the candidate, or ends, without
// such a run.  Records that say nothing either way (container headers, bytes
// passed over, a bare stream's picture whose size is not known yet) neither
// count nor break the run, so that a stream joined in the middle is
// confirmed on its first frames that do tell.  The trial parser's records are looked at and
// dropped; the analyzer parses the stream afresh once it commits.
#pragma once

#include "IStreamAnalzyer.h"
#include "LogicData.h"

#include <cstdint>
#include <memory>

namespace Korzan::StreamParser {

class CDetectionConfirm final : public IFrameCallBack {
public:
    enum class Verdict : uint8_t { Pending, Confirmed, Rejected };

    // Plausible frames in a row that confirm a candidate.
    static constexpr int kConfirmingFrames = 3;
    // A candidate still unconfirmed this far past the place it was detected
    // is rejected.  Room for the first frames of any recording: a key frame
    // of a 4K picture and the frames after it.
    static constexpr int64_t kTrialBytes = 4 * 1048576;

    // A trial of the parser for streamType, detected at the stream offset
    // candidateOffset.
    CDetectionConfirm(std::unique_ptr<IStreamAnalzyer> parser, int streamType, int64_t candidateOffset) noexcept;

    // Sets up the parser and its buffer, and gives it the key.  0 or 13.
    int Init(int keyType, const uint8_t* key, int keyLength) noexcept;

    // Gives the trial parser the stream's next bytes, which end at the
    // stream offset `end`.  13 in *result when memory failed (the trial is
    // then unusable), 0 otherwise.
    Verdict Feed(const uint8_t* data, int length, int64_t end, int* result) noexcept;
    // Gives it everything in a buffer (from its position 0 on), which ends
    // at the stream offset `end`.
    Verdict FeedBuffered(const CLogicData& buffered, int64_t end, int* result) noexcept;
    // The stream has ended: the frame still pending is delivered and the
    // frames seen decide.  A shorter run confirms here, since no more frames
    // are coming, but at least one plausible frame must have come.
    Verdict Finish(int* result) noexcept;

    int StreamType() const noexcept { return m_streamType; }
    int64_t CandidateOffset() const noexcept { return m_candidateOffset; }
    // The stream offset up to which the trial parser has been fed.
    int64_t FedEnd() const noexcept { return m_fedEnd; }

    int OnFrame(FrameRecord* frame) override;

    // What one record says about the candidate: for it, against it, or
    // nothing.  Exposed for tests.
    enum class Evidence : uint8_t { Neutral, For, Against };

private:
    // The frames of the current run that time stamps and sizes must agree
    // with.
    struct Run {
        int length = 0;
        int videoCodec = 0;
        int width = 0;
        int height = 0;
        bool haveVideoStamp = false;
        uint32_t videoStamp = 0;
        bool haveAudioStamp = false;
        uint32_t audioStamp = 0;
        bool haveDataStamp = false;
        uint32_t dataStamp = 0;
    };

    Evidence Weigh(const FrameRecord& frame) const noexcept;
    bool StampMovesOn(const FrameRecord& frame, uint32_t previous) const noexcept;
    // The stream type whose clock the frame's time stamp follows.
    int ClockType(const FrameRecord& frame) const noexcept;
    void Extend(const FrameRecord& frame) noexcept;
    Verdict Judge(bool atEnd) const noexcept;

    std::unique_ptr<IStreamAnalzyer> m_parser;
    CLogicData m_data;
    int m_streamType;
    int64_t m_candidateOffset;
    int64_t m_fedEnd = 0;
    Run m_run;
    int m_longestRun = 0;
    int m_forCount = 0;
    int m_againstCount = 0;
};

} // namespace Korzan::StreamParser
