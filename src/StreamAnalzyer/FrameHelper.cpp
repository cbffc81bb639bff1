#include "FrameHelper.h"

#include <cstring>

namespace Korzan::StreamParser {

CFrameHelper::CFrameHelper() noexcept
{
    std::memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

void CFrameHelper::ApplyKeyFrameInfo(FrameRecord* frame) noexcept
{
    if (frame == nullptr) {
        return;
    }
    if (frame->frameKind == SP_FRAME_VIDEO && frame->frameSubType == SP_SUBTYPE_I) {
        if (frame->frameRate < 1) {
            frame->frameRate = 25;
        }
        // Stored once the rate is raised, so later frames inherit 25, not 0.
        m_keyFrame = *frame;
        return;
    }
    frame->encodeType = m_keyFrame.encodeType;
    frame->deinterlace = m_keyFrame.deinterlace;
    frame->width = m_keyFrame.width;
    frame->height = m_keyFrame.height;
    frame->videoAttr = m_keyFrame.videoAttr;
    frame->frameRate = m_keyFrame.frameRate;
}

} // namespace Korzan::StreamParser
