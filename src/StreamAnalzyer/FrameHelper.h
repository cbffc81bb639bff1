// CFrameHelper: carries the video attributes of the last I frame over to the
// P and B frames that follow it, whose headers often leave them out.
#pragma once

#include <StreamParser.h>

#include <cstdint>

namespace Korzan::StreamParser {

class CFrameHelper {
public:
    CFrameHelper() noexcept;
    virtual ~CFrameHelper() = default;

    // An I frame (frame rate raised to 25 when it is below 1) becomes the
    // stored key-frame record; any other record takes the codec, scan,
    // size, codec attribute and rate of the stored one.  Call it on video
    // records only.
    void ApplyKeyFrameInfo(FrameRecord* frame) noexcept;

    const FrameRecord& KeyFrame() const noexcept { return m_keyFrame; }

protected:
    FrameRecord m_keyFrame;
};

} // namespace Korzan::StreamParser
