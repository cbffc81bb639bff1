/*
 * Routes single RTP packets to a video or an audio container by their payload type, and tells that
 * container when a frame is complete. SetParam must name an encode type before packets of that
 * kind are accepted, since that is what creates the container. ParseData takes the whole input
 * buffer as one packet, hands it to InputPacket and then empties the buffer whatever the result.
 * The sink given with a packet becomes the container's callback, so frames reach the caller of the
 * moment.
 */
#include "RTPStream.h"

#include "StreamAnalzyer/LogicData.h"

#include <cstring>
#include <string_view>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kMarkerBit = 0x80;

} // namespace

int CRTPStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    const int size = data->Size();
    const uint8_t* packet = size > 0 ? data->PointerAt(0, size) : nullptr;
    int result = SP_ERR_ARGUMENT;
    if (packet != nullptr) {
        data->SetPositions(0, 0);
        result = InputPacket(packet, static_cast<uint32_t>(size), sink);
    }
    // Each call is one packet: nothing waits for the next.
    data->ConsumeAll();
    return result;
}

int CRTPStream::InputPacket(const uint8_t* packet, uint32_t length, IFrameCallBack* sink) noexcept
{
    // The length test comes before packet[0] is read, so an empty packet is refused without
    // touching memory. The top two bits are the RTP version: 0x80 >> 6 is 2 and passes.
    if (packet == nullptr || length < CRTPMediaContainer::kRtpHeaderSize || (packet[0] >> 6) != 2) {
        return SP_ERR_ARGUMENT;
    }
    // One byte holds both values: 0xE0 gives payload type 96 from the low seven bits and a set
    // marker from the top bit.
    const int32_t payloadType = packet[1] & 0x7F;
    const bool marker = (packet[1] & kMarkerBit) != 0;
    // Each side is asked only when it has a stream: an audio-only stream on
    // payload type 0 (PCMU) is not taken for video.  A payload type that
    // both sides name goes to video.
    if (m_video && payloadType == m_videoPayloadType) {
        m_video->m_callback = sink;
        const int result = m_video->InputPacket(packet, length);
        // The marker closes the video frame even when this packet was refused, so what was
        // collected before it still goes out. The caller gets the packet's own result.
        if (marker) {
            m_video->OutputFrame();
        }
        return result;
    }
    if (m_audio && payloadType == m_audioPayloadType) {
        m_audio->m_callback = sink;
        // SetParam stores rate and channel count in this object alone. Copying them before each
        // packet lets a change reach a container that already exists.
        m_audio->m_sampleRate = m_audioSampleRate;
        m_audio->SetChannels(m_audioChannels);
        const int result = m_audio->InputPacket(packet, length);
        // Audio differs from video: a refused packet outputs nothing, and with m_isAudio set each
        // accepted packet ends a frame without waiting for the marker.
        if (result == SP_OK && (m_audio->m_isAudio || marker)) {
            m_audio->OutputAudioFrame(m_audioSampleRate, m_audioChannels);
        }
        return result;
    }
    return SP_ERR_ARGUMENT;
}

bool CRTPStream::SetParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return true;
    }
    const std::string_view key(name);
    // The value is cut to 32 bits for the numeric keys, while the discard flag below tests all 64:
    // 0x100000000 stores 0 in a number but sets the flag.
    const int32_t low = static_cast<int32_t>(value);
    if (key == "rtp_encode_type") {
        // Naming the encode type again replaces the container, even with the same value. Settings
        // held by the old one, such as the channel id, go with it and must be set again
        // afterwards.
        m_video.reset();
        m_videoEncodeType = low;
        m_video = CreateVideoContainer(low);
    } else if (key == "rtp_audio_encode_type") {
        m_audio.reset();
        m_audioEncodeType = low;
        m_audio = CreateAudioContainer(low);
    } else if (key == "rtp_payload_type") {
        m_videoPayloadType = low;
    } else if (key == "rtp_audio_payload_type") {
        m_audioPayloadType = low;
    } else if (key == "rtp_audio_sample") {
        m_audioSampleRate = low;
    } else if (key == "rtp_audio_channels") {
        m_audioChannels = low;
    }
    // These keys are stored in the containers themselves, so they have no effect while neither
    // exists. Channel and discard settings go to both sides, the last two to video alone.
    for (CRTPMediaContainer* container : { m_audio.get(), m_video.get() }) {
        if (container == nullptr) {
            continue;
        }
        if (key == "rtp_channel_count") {
            container->m_channelCount = low;
        } else if (key == "rtp_channel_id") {
            container->m_channelId = low;
        } else if (key == "rtp_discard_flag") {
            container->m_discardFlag = value != 0;
        } else if (container == m_video.get() && key == "rtp_deinter_lace") {
            container->m_deinterlace = low;
        } else if (container == m_video.get() && key == "rtp_frame_rate") {
            container->m_frameRate = low;
        }
    }
    return true;
}

bool CRTPStream::GetParam(const char* name, int64_t* value)
{
    if (name == nullptr || value == nullptr) {
        return true;
    }
    const std::string_view key(name);
    const struct {
        std::string_view name;
        int32_t value;
    } members[] = {
        { "rtp_payload_type", m_videoPayloadType },
        { "rtp_encode_type", m_videoEncodeType },
        { "rtp_audio_payload_type", m_audioPayloadType },
        { "rtp_audio_encode_type", m_audioEncodeType },
        { "rtp_audio_sample", m_audioSampleRate },
        { "rtp_audio_channels", m_audioChannels },
    };
    // These answers come from the stored members, so they are available before a container exists.
    for (const auto& member : members) {
        if (key == member.name) {
            *value = member.value;
            return true;
        }
    }
    // The video container's value wins over the audio container's.
    for (CRTPMediaContainer* container : { m_video.get(), m_audio.get() }) {
        if (container == nullptr) {
            continue;
        }
        if (key == "rtp_channel_count") {
            *value = container->m_channelCount;
        } else if (key == "rtp_channel_id") {
            *value = container->m_channelId;
        } else if (key == "rtp_discard_flag") {
            *value = container->m_discardFlag ? 1 : 0;
        } else if (container == m_video.get() && key == "rtp_deinter_lace") {
            *value = container->m_deinterlace;
        } else if (container == m_video.get() && key == "rtp_frame_rate") {
            *value = container->m_frameRate;
        } else {
            // A key that matches nothing leaves *value as it was and the call still returns true,
            // so the caller should preset *value to recognise that case.
            continue;
        }
        return true;
    }
    return true;
}

} // namespace Korzan::StreamParser
