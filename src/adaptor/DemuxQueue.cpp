#include "DemuxQueue.h"

#include <new>
#include <utility>

namespace Korzan::Adaptor {

int32_t DemuxFrameRate(uint32_t timeStamp, uint32_t lastDemuxTime) noexcept
{
    if (lastDemuxTime == kNoDemuxTime) {
        return kFirstDemuxFrameRate;
    }
    uint32_t interval = timeStamp - lastDemuxTime;
    if (interval == 0) {
        interval = kSameTimeIntervalMs;
    }
    return static_cast<int32_t>(1000 / interval);
}

bool CDemuxQueue::Push(
    CKZAVPacket& packetizer, const DemuxedFrame& frame, uint32_t lastDemuxTime, uint32_t packedTime) noexcept
{
    packetizer.frameRate = DemuxFrameRate(frame.timeStamp, lastDemuxTime);
    packetizer.width = frame.width;
    packetizer.height = frame.height;
    packetizer.codec = frame.codec;

    const uint32_t length = CKZAVPacket::FrameLength(frame.length, frame.keyFrame);
    if (length == 0 || (frame.data == nullptr && frame.length != 0)) {
        return false;
    }
    // The entry first, so that a failure leaves neither a half entry nor a
    // sequence number spent on a frame that is not queued.
    try {
        m_entries.emplace_back();
    } catch (...) {
        return false;
    }
    DemuxQueueEntry& entry = m_entries.back();
    entry.frame.reset(new (std::nothrow) uint8_t[length]);
    if (entry.frame == nullptr) {
        m_entries.pop_back();
        return false;
    }
    entry.length = packetizer.Write(
        frame.data, frame.length, frame.keyFrame, frame.timeStamp, packedTime, entry.frame.get(), length);
    entry.timeStamp = frame.timeStamp;
    entry.info.codec = frame.codec;
    entry.info.width = frame.width;
    entry.info.height = frame.height;
    entry.info.frameRate = packetizer.frameRate;
    entry.info.timeStamp = frame.timeStamp;
    return true;
}

void CDemuxQueue::DeliverShown(uint32_t timeStamp, int32_t port, PA_DemuxCallBack callback, void* user) noexcept
{
    while (!m_entries.empty() && m_entries.front().timeStamp <= timeStamp) {
        // Out of the queue before the host sees it, so that a host which
        // changes the queue from its callback cannot free it under the call.
        const DemuxQueueEntry entry = std::move(m_entries.front());
        m_entries.pop_front();
        if (entry.timeStamp == timeStamp && callback != nullptr) {
            callback(port, entry.frame.get(), entry.length, &entry.info, 0, user);
        }
    }
}

void CDemuxQueue::Clear() noexcept
{
    m_entries.clear();
}

} // namespace Korzan::Adaptor
