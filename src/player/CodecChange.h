// CCodecChange: notices where a bare elementary stream pushed to a player
// port turns into another codec (a recording whose camera switched from
// MPEG-4 to H.264, say).  A parser detects the pushed stream once and keeps
// that codec; the port uses this to end that parser where the new codec's
// sequence begins and to start a new one there.
#pragma once

#include <StreamParser.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace Korzan::Player {

// How many bytes SequenceStartCodec looks at: a four-byte start code's zero
// byte, an H.265 access unit delimiter, a zero byte and a video parameter
// set's first nine bytes.
constexpr size_t kSequenceStartBytes = 17;

// The codec byte (kCodecH264, kCodecH265, kCodecMpeg4 or kCodecMpeg2 of
// PlayerCore.h) of a sequence that begins at data[0] (a start code, or the
// zero byte of a four-byte one), kCodecUnknown when none
// does or fewer than kSequenceStartBytes bytes are given.  A sequence begins
// with an H.265 video or sequence parameter set, an H.264 sequence parameter
// set, an MPEG-4 visual object sequence or a video object followed by its
// layer, or an MPEG-2 sequence header, each checked far enough that no unit
// of the other codecs reads as one; an access unit delimiter right before a
// parameter set of its codec begins the sequence.
int32_t SequenceStartCodec(const uint8_t* data, size_t length) noexcept;

class CCodecChange {
public:
    struct Change {
        bool found = false;
        // Where the new sequence begins in the piece (0 when it began in
        // earlier pieces).
        uint32_t pieceOffset = 0;
        // The new sequence's bytes from earlier pieces, which went to the old
        // parser already.
        std::array<uint8_t, kSequenceStartBytes> carried {};
        uint32_t carriedLength = 0;
    };

    // A new parser session at a new place of the input: its codec is not
    // known yet.
    void Reset() noexcept;

    // A new parser takes the stream on where a change was found: its codec
    // is not known yet (the old parser's records no longer tell it).
    void OnParserStarted() noexcept;

    // A record of the session's parser.  The first video record tells the
    // codec the parser holds, if the pushed stream is a bare elementary
    // stream of a codec this watches; a record of a container stops the
    // watch for the session (its parser follows changes itself).
    void OnRecord(const FrameRecord& record) noexcept;

    // The next piece of the pushed stream: where a sequence of another codec
    // than the parser's begins.  Sequences that cross piece borders are
    // found.
    Change Scan(const uint8_t* data, uint32_t length) noexcept;

    // Whether a change can be found now: the parser's codec is known.
    bool Watching() const noexcept { return m_watched && m_codec != 0; }

    // The codec byte the session's parser holds; kCodecUnknown while unknown
    // or not watched.
    int32_t ParserCodec() const noexcept { return m_codec; }

private:
    void KeepTail(const uint8_t* data, uint32_t length) noexcept;

    int32_t m_codec = 0;
    bool m_watched = true; // false once a container record was seen
    // The last bytes pushed, whose sequence starts could not be checked yet
    // for want of the bytes after them.
    std::array<uint8_t, kSequenceStartBytes - 1> m_tail {};
    uint32_t m_tailLength = 0;
};

} // namespace Korzan::Player
