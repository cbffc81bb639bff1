// CVideoDecoder: one libavcodec video decoder that turns compressed frames
// into planar 4:2:0 pictures without row padding.
//
// Its threads follow what the port needs.  Where a picture must come out as
// soon as its frame is in (a live stream, paced playback), it decodes with
// slice threads, which add no delay.  Where pictures go out as fast as they
// decode (free-running), it decodes with frame threads, which hold a few
// pictures back in return for speed.  The mode changes only at a key frame:
// the decoder is drained first, so every frame still gives its picture, in
// order.
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Korzan::Player {

// A decoded picture as it leaves the decoder; its planes in the layout of the
// decoded-picture callback are made only when asked for (PlanarPicture).
struct DecodedPicture {
    const AVFrame* frame = nullptr;
    int32_t width = 0; // even
    int32_t height = 0; // even
    uint32_t timeStamp = 0;
};

struct PlanarPicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr; // width/2 by height/2
    const uint8_t* v = nullptr;
};

class IPictureSink {
public:
    // Called for each picture, valid during the call (its planes too).
    // False asks the decoder to stop handing out pictures.
    virtual bool OnPicture(const DecodedPicture& picture) = 0;

protected:
    ~IPictureSink() = default;
};

class CVideoDecoder {
public:
    CVideoDecoder() noexcept = default;
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // Whether frames of this codec byte (PlayerCore.h) are decoded at all.
    static bool CanDecode(int32_t codec) noexcept;

    // How the decoder uses threads.
    enum class Threads {
        kLowDelay, // slice threads (or none): no picture is held back
        kFull, // frame threads up to the core count
    };
    // The mode wanted from the next key frame on (and for the next decoder
    // opened).
    void WantThreads(Threads threads) noexcept { m_wantedThreads = threads; }

    // Decodes one compressed frame and hands every picture that comes out
    // to the sink, each with the time stamp of its own compressed frame.  A
    // frame the decoder refuses gives no picture.  A new codec byte replaces
    // the decoder.  False only when the sink asked to stop.
    // A key frame is where the thread mode may change.
    bool Decode(int32_t codec, const uint8_t* data, uint32_t length, uint32_t timeStamp, bool keyFrame,
        IPictureSink& sink) noexcept;

    // The planes of a picture handed to the sink, during OnPicture: the
    // decoder's own when they have the layout already, else converted into
    // a buffer of the decoder's.  False when the conversion fails.
    bool Planes(const DecodedPicture& picture, PlanarPicture* planes) noexcept;

    // Whether pictures may wait inside the decoder for later frames (a
    // reordering delay) since the last drain.
    bool MayHoldPictures() const noexcept;

    // Hands out the pictures that wait inside the decoder.  The decoder then
    // starts afresh: later frames decode well from the next key frame on.
    // False when the sink asked to stop.
    bool Drain(IPictureSink& sink) noexcept;

    // Closes the decoder; the next frame opens a new one.
    void Reset() noexcept;

    // The size of the last picture, 0 before the first.
    int32_t LastWidth() const noexcept { return m_lastWidth; }
    int32_t LastHeight() const noexcept { return m_lastHeight; }

private:
    bool Open(int32_t codec) noexcept;
    bool ReceivePictures(uint32_t timeStamp, IPictureSink& sink) noexcept;
    // Hands out what waits inside and closes the decoder (to open it anew).
    bool DrainAndClose(IPictureSink& sink) noexcept;

    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    SwsContext* m_scaler = nullptr;
    int32_t m_codec = -1; // codec byte of m_context; -1 none
    bool m_openFailed = false; // for m_codec: do not try again every frame
    bool m_sentSinceDrain = false;
    Threads m_wantedThreads = Threads::kLowDelay;
    Threads m_threads = Threads::kLowDelay; // of m_context
    std::vector<uint8_t> m_packetBytes; // the frame with libavcodec's zero padding
    std::vector<uint8_t> m_pictureBytes; // a picture gathered without row padding
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
};

} // namespace Korzan::Player
