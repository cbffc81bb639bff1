#include "DaliStream.h"

#include "LogicData.h"

#include <cstring>
#include <string_view>

namespace Korzan::StreamParser {

namespace {

constexpr std::string_view kMarkerH264 = "DALI264";
constexpr std::string_view kMarkerMpeg4 = "DALIMP4";

} // namespace

bool CDaliStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    m_markerPending = false;
    if (static_cast<uint32_t>(m_lastStartCode) != kDaliMarker) {
        return CVendorHeaderStream::BuildFrame(data, start, frame);
    }
    const uint8_t* marker = data->PointerAt(start, kMarkerSize);
    if (marker == nullptr) {
        if (AtEnd()) {
            // A marker cut short by the end of the stream is no marker.
            MarkNotAFrame(frame);
            return true;
        }
        return false; // wait for the rest of the marker
    }
    const std::string_view text(reinterpret_cast<const char*>(marker), kMarkerSize);
    if (text == kMarkerH264) {
        UseLayout(kDaliH264Layout);
    } else if (text == kMarkerMpeg4) {
        UseLayout(kDaliMpeg4Layout);
    }
    // Any other 7 bytes leave the variant as it is; they are passed over
    // all the same.
    frame->streamType = SP_STREAM_DALI;
    frame->frameData = marker;
    frame->payload = marker;
    frame->frameLength = kMarkerSize;
    m_markerPending = true;
    return true;
}

void CDaliStream::DeliverFrame(FrameRecord* frame)
{
    if (m_markerPending) {
        m_markerPending = false;
        return; // a variant marker is no frame
    }
    CVendorHeaderStream::DeliverFrame(frame);
}

} // namespace Korzan::StreamParser
