// The container bytes of a file format in which every byte has its record
// (AVI, FLV, RealMedia, WAV): headers, indexes and passed-over chunks go out
// as records of status 0 and kind 0, a damaged stretch with status 2 (and
// the kind of frame it was meant to be, where that is known).
#pragma once

#include "LogicData.h"

#include <StreamParser.h>

#include <cstring>

namespace Korzan::StreamParser {

// The record of the bytes from *recordFrom to end of this call's data, with
// the data's positions set and *recordFrom moved on to end.  False, and
// nothing changed, when there are no such bytes.
inline bool MakeContainerRecord(CLogicData* data, int* recordFrom, int end, int32_t streamType, int32_t status,
    int32_t kind, FrameRecord* frame) noexcept
{
    if (end <= *recordFrom) {
        return false;
    }
    std::memset(frame, 0, sizeof(*frame));
    frame->frameKind = status == SP_STATUS_OK ? SP_FRAME_UNKNOWN : kind;
    frame->streamType = streamType;
    frame->status = status;
    frame->frameLength = static_cast<uint32_t>(end - *recordFrom);
    frame->frameData = data->PointerAt(*recordFrom, end - *recordFrom);
    frame->payload = frame->frameData;
    data->SetPositions(*recordFrom, *recordFrom);
    *recordFrom = end;
    return true;
}

} // namespace Korzan::StreamParser
