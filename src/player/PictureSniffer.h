// CPictureSniffer: bare pictures of the codecs that the parser library knows
// only inside a container, as a host pushes them (the payloads of a file's
// frames, one after the other, with its audio frames between):
//   Motion JPEG        each picture from its SOI marker to its EOI marker,
//                      walked segment by segment;
//   Sorenson H.263     (FLV1) each picture from its picture start code to
//                      the next one, or to the end of the input.
// Such a stream is recognised by a piece that begins with a picture: the
// adaptor pushes every frame's payload from the start of a piece.  Bytes
// between pictures (audio) belong to no picture.  Not locked: the port's
// worker owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korzan::Player {

class CPictureSniffer {
public:
    enum class Codec { None, Jpeg, Flv1 };

    // A picture longer than this is not buffered: its bytes are passed over.
    static constexpr uint32_t kMaxPictureBytes = 16u << 20;

    struct Picture {
        const uint8_t* data = nullptr; // valid until the next call
        uint32_t length = 0;
        uint64_t end = 0; // input position of the picture's end
        bool key = false; // stands alone (every JPEG; an FLV1 intra picture)
        int32_t width = 0; // 0 when the header does not tell (JPEG)
        int32_t height = 0;
    };

    // The codec whose picture this piece begins with, None for any other.
    // Looks at this piece alone.
    static Codec Recognise(const uint8_t* data, uint32_t length) noexcept;

    // Begins afresh at this input position: pictures of this codec (None:
    // the sniffer is not used).
    void Start(Codec codec, uint64_t position) noexcept;
    Codec Known() const noexcept { return m_codec; }

    // Appends a piece of input.  When memory runs out, what is buffered and
    // the piece are passed over.
    void Add(const uint8_t* data, uint32_t length) noexcept;

    // The next whole picture, if the input holds one.
    bool Next(Picture* picture) noexcept;

    // No more input for now: the picture that only the next start code
    // would end (FLV1), or that waits for input after it (JPEG), is whole.
    // The bytes that make no picture are passed over.  Called until false.
    bool Flush(Picture* picture) noexcept;

    // Input position up to which every byte is in a picture handed out or
    // passed over.
    uint64_t Done() const noexcept { return m_base + m_from; }
    // Input position of the end of the bytes added.
    uint64_t Given() const noexcept { return m_base + m_bytes.size(); }

private:
    // Where the JPEG walk stands inside the picture being cut.
    enum class JpegState { Seek, Marker, Entropy };

    bool NextJpeg(Picture* picture, bool atEnd) noexcept;
    bool NextFlv1(Picture* picture, bool atEnd) noexcept;
    // Drops the bytes before m_from once they are many.
    void Compact() noexcept;
    bool Emit(size_t end, Picture* picture) noexcept;
    // The JPEG being cut is broken: the search goes on from pos.
    void SeekJpeg(size_t pos) noexcept;

    Codec m_codec = Codec::None;
    std::vector<uint8_t> m_bytes;
    uint64_t m_base = 0; // input position of m_bytes[0]
    size_t m_from = 0; // first byte not yet handed out or passed over
    size_t m_start = 0; // start of the picture being cut
    size_t m_scan = 0; // where the search for its end goes on
    bool m_inPicture = false; // m_start holds a picture's start
    JpegState m_jpegState = JpegState::Seek;
    bool m_key = false; // of the picture being cut
    int32_t m_width = 0;
    int32_t m_height = 0;
};

} // namespace Korzan::Player
