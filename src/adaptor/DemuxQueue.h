// The demux queue of a port: compressed frames packed as KZAV frames when
// the player library reports them (before decoding), held until the picture
// with their time stamp is shown, and then handed to the host's demux
// callback.  A frame whose picture never comes is dropped, without
// delivery, once a later picture is shown.  While no picture is shown the
// frames accumulate.
//
// The queue has no lock of its own: the port's demuxLock guards it together
// with the packer and the host's callback, and the callback runs under it.
#pragma once

#include "KZAVPacket.h"

#include <PlayAdaptor.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace Korzan::Adaptor {

// The time stamp before the first compressed frame of an opening.
constexpr uint32_t kNoDemuxTime = 0xFFFFFFFF;
// The frame rate reported for the first frame, and the interval assumed
// between two frames with the same time stamp.
constexpr int32_t kFirstDemuxFrameRate = 25;
constexpr uint32_t kSameTimeIntervalMs = 40;

// The frame rate of a compressed frame with time stamp timeStamp after one
// with lastDemuxTime: 25 for the first frame (kNoDemuxTime), otherwise 1,000
// divided by the difference in unsigned 32-bit arithmetic, 40 ms taken for a
// difference of 0 (so 0 for frames more than a second apart or out of
// order).
int32_t DemuxFrameRate(uint32_t timeStamp, uint32_t lastDemuxTime) noexcept;

// A compressed frame as the player library reports it.
struct DemuxedFrame {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool keyFrame = false; // the library's frame type 0
    int32_t codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t timeStamp = 0; // milliseconds
};

// One packed frame waiting for the picture with its time stamp.
struct DemuxQueueEntry {
    uint32_t timeStamp = 0; // milliseconds
    std::unique_ptr<uint8_t[]> frame; // one KZAV frame
    uint32_t length = 0;
    DemuxFrameInfo info {};
};

class CDemuxQueue {
public:
    CDemuxQueue() noexcept = default;
    CDemuxQueue(const CDemuxQueue&) = delete;
    CDemuxQueue& operator=(const CDemuxQueue&) = delete;

    // Packs a reported frame and appends it: the frame rate from its time
    // stamp and lastDemuxTime, then rate, width, height and codec into the
    // packer, then the KZAV frame (packedTime is the frame's packed date: its
    // record's, else PackTime of the time stamp, 0 when neither could be
    // had) with its DemuxFrameInfo.  False,
    // with nothing queued and the packer's sequence unchanged, when memory
    // is short or the frame cannot be packed.
    bool Push(CKZAVPacket& packetizer, const DemuxedFrame& frame, uint32_t lastDemuxTime, uint32_t packedTime) noexcept;

    // The picture with time stamp timeStamp is shown: walks the queue from
    // the front, hands every entry with that time stamp to the callback
    // (port, frame, length, its info, 0, user) and removes it, removes every
    // older entry without delivery, and stops at the first newer one.  A
    // null callback delivers nothing.
    void DeliverShown(uint32_t timeStamp, int32_t port, PA_DemuxCallBack callback, void* user) noexcept;

    // Frees every queued frame.
    void Clear() noexcept;

    size_t Size() const noexcept { return m_entries.size(); }
    bool Empty() const noexcept { return m_entries.empty(); }
    // The oldest entry; the queue must not be empty.
    const DemuxQueueEntry& Front() const noexcept { return m_entries.front(); }

private:
    std::deque<DemuxQueueEntry> m_entries; // in arrival order
};

} // namespace Korzan::Adaptor
