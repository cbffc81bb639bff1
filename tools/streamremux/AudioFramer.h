// Whole frames of MPEG audio (layers I to III) and ADTS AAC out of records
// that do not keep to frame boundaries: an MPEG system stream's audio
// record is one PES packet's payload, which may begin and end inside a
// frame.  A muxer wants one frame to a packet.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace Korzan::Tools {

// The length and sample count of the frame whose header is at the front of
// the bytes, or nothing when no valid header is there (or fewer than the
// header's bytes).
struct AudioFrameShape {
    uint32_t length = 0; // the whole frame, header included
    uint32_t samples = 0; // per channel
    int sampleRate = 0;
};
std::optional<AudioFrameShape> MpegAudioFrameAt(std::span<const uint8_t> bytes);
std::optional<AudioFrameShape> AdtsFrameAt(std::span<const uint8_t> bytes);

class AudioFramer {
public:
    enum class Kind { MpegAudio, Adts };
    explicit AudioFramer(Kind kind)
        : m_kind(kind)
    {
    }

    // Adds one record's bytes; stampMs is the time of the first frame that
    // begins in them (as a PES packet's PTS is).
    void Push(std::span<const uint8_t> bytes, int64_t stampMs);

    struct Frame {
        std::vector<uint8_t> bytes;
        int64_t timeMs = 0;
        uint32_t samples = 0;
        int sampleRate = 0;
    };
    // The next whole frame, or false until more bytes have come (ended: no
    // more will).  A frame takes the stamp of the record it begins in when
    // it is the first to begin there, and follows on from the frame before
    // it otherwise.  Bytes that form no frame are passed over.
    bool Next(Frame* frame, bool ended = false);

    // Bytes passed over because they formed no frame.
    uint64_t Skipped() const { return m_skipped; }

private:
    std::optional<AudioFrameShape> ShapeAt(size_t at) const;
    int64_t Following() const; // where the frame after the last one begins

    Kind m_kind;
    std::vector<uint8_t> m_bytes; // not yet cut from m_bytes[m_start] on
    size_t m_start = 0;
    uint64_t m_base = 0; // the stream offset of m_bytes[0]
    std::deque<std::pair<uint64_t, int64_t>> m_stamps; // stream offset where a record began, its stamp
    bool m_locked = false; // the last frame's end was where a frame began
    bool m_haveAnchor = false;
    int64_t m_anchorMs = 0; // the last stamp taken
    int m_anchorRate = 0;
    int64_t m_samplesSinceAnchor = 0;
    uint64_t m_skipped = 0;
};

} // namespace Korzan::Tools
