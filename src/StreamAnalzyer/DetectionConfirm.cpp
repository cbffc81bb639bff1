#include "DetectionConfirm.h"

#include "StreamClock.h"

#include <new>
#include <utility>

namespace Korzan::StreamParser {

namespace {

// Picture sizes a recording can have: from a few macroblocks to the largest
// picture of the H.264 and H.265 levels (8192 x 4320, 35651584 samples), no
// more than eight times as wide as high or the other way round (stitched
// panoramas stay within that), at up to 300 pictures a second.  A bare
// stream's size is read from parameter sets found in the stream, which stray
// bytes give as readily: there no camera's picture has less than 64 pixels a
// side.
constexpr int32_t kMinPictureSide = 16;
constexpr int32_t kMinBarePictureSide = 64;
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPictureArea = 35651584;
constexpr int32_t kMaxAspect = 8;
constexpr int32_t kMaxFrameRate = 300;
constexpr int32_t kMinSampleRate = 4000;
constexpr int32_t kMaxSampleRate = 192000;
constexpr int32_t kMaxChannels = 8;
// Between two frames of one kind the clock moves forward by less than this,
// or back a little (pictures stamped in presentation order).
constexpr uint64_t kMaxStepForwardMs = 10000;
constexpr uint64_t kMaxStepBackMs = 1000;

bool PlausiblePicture(const FrameRecord& frame, bool stamped) noexcept
{
    const int64_t width = frame.width;
    const int64_t height = frame.height;
    const int64_t minSide = stamped ? kMinPictureSide : kMinBarePictureSide;
    return width >= minSide && width <= kMaxPictureSide && height >= minSide && height <= kMaxPictureSide &&
        width * height <= kMaxPictureArea && width <= kMaxAspect * height && height <= kMaxAspect * width &&
        frame.frameRate >= 0 && frame.frameRate <= kMaxFrameRate;
}

bool IsKeyFrame(const FrameRecord& frame) noexcept
{
    return frame.frameSubType == SP_SUBTYPE_I || frame.frameSubType == SP_SUBTYPE_I_18 ||
        frame.frameSubType == SP_SUBTYPE_I_20;
}

} // namespace

CDetectionConfirm::CDetectionConfirm(
    std::unique_ptr<IStreamAnalzyer> parser, int streamType, int64_t candidateOffset) noexcept
    : m_parser(std::move(parser))
    , m_streamType(streamType)
    , m_candidateOffset(candidateOffset)
    , m_fedEnd(candidateOffset)
{
}

int CDetectionConfirm::Init(int keyType, const uint8_t* key, int keyLength) noexcept
{
    if (!m_parser || m_data.Init(0) != SP_OK) {
        return SP_ERR_NO_MEMORY;
    }
    try {
        if (m_parser->Init() != SP_OK) {
            return SP_ERR_NO_MEMORY;
        }
        // An encrypted stream is confirmed on what its frames look like once
        // decrypted, as the committed parser will deliver them.
        m_parser->SetDecryptKey(keyType, key, keyLength);
    } catch (...) {
        return SP_ERR_NO_MEMORY;
    }
    return SP_OK;
}

CDetectionConfirm::Verdict CDetectionConfirm::Feed(const uint8_t* data, int length, int64_t end, int* result) noexcept
{
    *result = SP_OK;
    if (m_data.SetInput(data, length) != SP_OK) {
        *result = SP_ERR_NO_MEMORY;
        return Verdict::Pending;
    }
    try {
        if (m_parser->ParseData(&m_data, this) == SP_ERR_NO_MEMORY) {
            *result = SP_ERR_NO_MEMORY;
        }
    } catch (...) {
        *result = SP_ERR_NO_MEMORY;
    }
    m_fedEnd = end;
    return Judge(false);
}

CDetectionConfirm::Verdict CDetectionConfirm::FeedBuffered(
    const CLogicData& buffered, int64_t end, int* result) noexcept
{
    // The carry and the block, each in place: the trial keeps its own copy
    // of what its parser leaves unfinished.
    const int size = buffered.Size();
    Verdict verdict = Judge(false);
    *result = SP_OK;
    for (int pos = 0; pos < size && *result == SP_OK && verdict != Verdict::Confirmed;) {
        int available = 0;
        const uint8_t* piece = buffered.Contiguous(pos, &available);
        if (piece == nullptr || available <= 0) {
            break;
        }
        pos += available;
        verdict = Feed(piece, available, end - (size - pos), result);
    }
    return verdict;
}

CDetectionConfirm::Verdict CDetectionConfirm::Finish(int* result) noexcept
{
    *result = SP_OK;
    if (m_longestRun < kConfirmingFrames) {
        try {
            if (m_parser->Flush(&m_data, this) == SP_ERR_NO_MEMORY) {
                *result = SP_ERR_NO_MEMORY;
            }
        } catch (...) {
            *result = SP_ERR_NO_MEMORY;
        }
    }
    return Judge(true);
}

CDetectionConfirm::Verdict CDetectionConfirm::Judge(bool atEnd) const noexcept
{
    if (m_longestRun >= kConfirmingFrames) {
        return Verdict::Confirmed;
    }
    if (atEnd) {
        // The run may be short, but there must be as many clean frames as
        // damaged ones (a stream cut short ends in a damaged frame).
        return m_longestRun >= 1 && m_forCount >= m_againstCount ? Verdict::Confirmed : Verdict::Rejected;
    }
    return m_fedEnd - m_candidateOffset >= kTrialBytes ? Verdict::Rejected : Verdict::Pending;
}

int CDetectionConfirm::OnFrame(FrameRecord* frame)
{
    if (frame == nullptr || m_longestRun >= kConfirmingFrames) {
        return SP_OK;
    }
    switch (Weigh(*frame)) {
    case Evidence::For:
        ++m_forCount;
        Extend(*frame);
        break;
    case Evidence::Against:
        ++m_againstCount;
        m_run = Run {};
        break;
    case Evidence::Neutral:
        break;
    }
    return SP_OK;
}

CDetectionConfirm::Evidence CDetectionConfirm::Weigh(const FrameRecord& frame) const noexcept
{
    if (frame.status != SP_STATUS_OK) {
        return Evidence::Against;
    }
    // A frame of a stream without time stamps (a bare elementary stream) is
    // judged by its picture size alone; in a container that stamps its
    // frames, a clean frame whose stamp moves on tells too.
    const bool stamped = StreamClockOf(ClockType(frame)).source != ClockSource::FrameCount;
    if (frame.frameKind == SP_FRAME_VIDEO) {
        if (frame.frameSubType == SP_SUBTYPE_UNKNOWN || (frame.encodeType == 0 && !stamped)) {
            return Evidence::Neutral;
        }
        if (frame.width == 0 && frame.height == 0) {
            if (!stamped) {
                return Evidence::Neutral; // nothing known yet to judge it by
            }
        } else if (!PlausiblePicture(frame, stamped)) {
            return Evidence::Against;
        } else if (m_run.width != 0 &&
            (frame.width != m_run.width || frame.height != m_run.height || frame.encodeType != m_run.videoCodec)) {
            return Evidence::Against;
        }
        if (m_run.haveVideoStamp && !StampMovesOn(frame, m_run.videoStamp)) {
            return Evidence::Against;
        }
        // A bare stream names its picture size in the parameter sets of a
        // key frame, and every picture after repeats it: the run starts
        // there, or a size read once from stray bytes would vouch for every
        // stray picture after it.
        if (!stamped && m_run.length == 0 && !IsKeyFrame(frame)) {
            return Evidence::Neutral;
        }
        return Evidence::For;
    }
    if (frame.frameKind == SP_FRAME_AUDIO) {
        if (frame.sampleRate == 0) {
            if (!stamped) {
                return Evidence::Neutral;
            }
        } else if (frame.sampleRate < kMinSampleRate || frame.sampleRate > kMaxSampleRate || frame.channels < 1 ||
            frame.channels > kMaxChannels) {
            return Evidence::Against;
        }
        if (m_run.haveAudioStamp && !StampMovesOn(frame, m_run.audioStamp)) {
            return Evidence::Against;
        }
        return Evidence::For;
    }
    if (frame.frameKind == SP_FRAME_DATA && stamped) {
        if (m_run.haveDataStamp && !StampMovesOn(frame, m_run.dataStamp)) {
            return Evidence::Against;
        }
        return Evidence::For;
    }
    // Container headers, bytes passed over: they tell nothing.
    return Evidence::Neutral;
}

int CDetectionConfirm::ClockType(const FrameRecord& frame) const noexcept
{
    return frame.streamType != 0 ? frame.streamType : m_streamType;
}

bool CDetectionConfirm::StampMovesOn(const FrameRecord& frame, uint32_t previous) const noexcept
{
    const StreamClock clock = StreamClockOf(ClockType(frame));
    if (clock.source == ClockSource::FrameCount) {
        return true; // the records carry no time
    }
    const uint64_t wrap = clock.wrapMs != 0 ? clock.wrapMs : k32BitMsWrap;
    const uint64_t forward = (frame.timeStamp % wrap + wrap - previous % wrap) % wrap;
    return forward <= kMaxStepForwardMs || wrap - forward <= kMaxStepBackMs;
}

void CDetectionConfirm::Extend(const FrameRecord& frame) noexcept
{
    ++m_run.length;
    if (frame.frameKind == SP_FRAME_VIDEO) {
        m_run.videoCodec = frame.encodeType;
        m_run.width = frame.width;
        m_run.height = frame.height;
        m_run.haveVideoStamp = true;
        m_run.videoStamp = frame.timeStamp;
    } else if (frame.frameKind == SP_FRAME_AUDIO) {
        m_run.haveAudioStamp = true;
        m_run.audioStamp = frame.timeStamp;
    } else {
        m_run.haveDataStamp = true;
        m_run.dataStamp = frame.timeStamp;
    }
    if (m_run.length > m_longestRun) {
        m_longestRun = m_run.length;
    }
}

} // namespace Korzan::StreamParser
