// CDaliStream: frames behind a big-endian header (55 AA AA 55) in one of two
// variants, switched by a 7-byte marker between frames: "DALI264" selects
// the H.264 variant (24-byte header with time stamp, calendar seconds and a
// 32-bit length; in force until a marker says otherwise), "DALIMP4" the
// MPEG-4 variant (16-byte header, 16-bit length).
//
// The marker is a frame start of its own: the frame before it ends there
// (its end check accepts it), the marker sets the variant and is passed over
// without a record.
#pragma once

#include "VendorHeaderStream.h"
#include "VendorLayouts.h"

namespace Korzan::StreamParser {

class CDaliStream : public CVendorHeaderStream {
public:
    static constexpr int kMarkerSize = 7;

    CDaliStream() noexcept
        : CVendorHeaderStream(kDaliH264Layout)
    {
    }

    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    void DeliverFrame(FrameRecord* frame) override;

private:
    bool m_markerPending = false;
};

} // namespace Korzan::StreamParser
