// VendorLayout: where one header-per-frame vendor format keeps its codes,
// lengths and fields.  CVendorHeaderStream reads a row of this kind and does
// every check; a format that fits the row needs nothing else but its thin
// class and its factory row.
#pragma once

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

// A field of the header: its offset from the frame start, its width in
// bytes (0: the format has no such field) and its byte order.
struct VendorField {
    uint8_t offset = 0;
    uint8_t width = 0;
    bool bigEndian = false;

    constexpr bool Present() const noexcept { return width != 0; }
};

constexpr VendorField LE16At(uint8_t offset) noexcept
{
    return VendorField { offset, 2, false };
}
constexpr VendorField LE32At(uint8_t offset) noexcept
{
    return VendorField { offset, 4, false };
}
constexpr VendorField BE16At(uint8_t offset) noexcept
{
    return VendorField { offset, 2, true };
}
constexpr VendorField BE32At(uint8_t offset) noexcept
{
    return VendorField { offset, 4, true };
}
constexpr VendorField ByteAt(uint8_t offset) noexcept
{
    return VendorField { offset, 1, false };
}

// How a frame's end is found.
enum class VendorFrameEnd : uint8_t {
    LengthField, // frame length = length field + lengthAdjust
    NextBoundary, // no length field: the frame runs to the next boundary code
};

// What the check after a complete frame looks at.
enum class VendorEndCheck : uint8_t {
    None,
    NextStart, // the 4 bytes after the frame must begin a frame
};

// What a type byte that names neither video nor audio makes of the header.
enum class VendorOtherType : uint8_t {
    NotAFrame, // status 2, resynchronise
    FrameOfKindZero, // a frame all the same, of frameKind 0
};

// The fixed values of the audio records a format delivers.
struct VendorAudio {
    int32_t encodeType = 0;
    int32_t sampleRate = 0;
    int32_t bitsPerSample = 0;
    int32_t channels = 0;
    bool counted = false; // frameSeq from the audio counter
};

struct VendorLayout {
    int32_t streamType = 0;

    // The start codes as the big-endian window holds them, after startMask
    // (0xFFFFFF00 for a code whose fourth byte is free).
    std::array<uint32_t, 3> frameStarts {};
    uint8_t frameStartCount = 0;
    // The codes that may follow a frame (the end check and the search for
    // the end of a damaged frame); often the frame starts again.
    std::array<uint32_t, 4> nextStarts {};
    uint8_t nextStartCount = 0;
    uint32_t startMask = 0xFFFFFFFFu;

    // Bytes before the payload, and bytes looked at before anything is
    // decided (at least headerSize).
    uint16_t headerSize = 0;
    uint16_t headerNeeded = 0;

    VendorFrameEnd frameEnd = VendorFrameEnd::LengthField;
    VendorField lengthField {};
    // Added to the length field (in 64 bits) for the frame length.
    int32_t lengthAdjust = 0;
    // A boundary search that meets this word first makes the frame
    // unreadable (0: no such word).
    uint32_t abortWord = 0;

    VendorEndCheck endCheck = VendorEndCheck::None;

    // Type byte: the values of video and audio frames.
    VendorField typeField {};
    std::array<uint8_t, 3> videoTypes {};
    uint8_t videoTypeCount = 0;
    std::array<uint8_t, 1> audioTypes {};
    uint8_t audioTypeCount = 0;
    VendorOtherType otherType = VendorOtherType::NotAFrame;
    // The type byte is tested only once the whole frame is there.
    bool typeTestedLate = false;

    // What an unreadable header passes over, and whether the end of the
    // damaged stretch is searched for (else just that many bytes go).
    uint8_t resyncStep = 4;
    bool searchAfterResync = true;
    // A damaged frame whose end was found gets payloadLength = its length
    // less this (0: left at 0).
    uint16_t resyncPayloadOffset = 0;

    // The codec: 0 found by probing the first video payload, else fixed.
    int32_t fixedEncodeType = 0;
    // A four-character codec name ("H264" picks H.264); width 0: none.
    VendorField codecName {};
    // frameSubType from the ES parser's GetFrameType (before ParseVideoInfo).
    bool frameTypeFromEs = false;

    // Video fields copied from the header after the ES parser ran.
    VendorField timeStamp {};
    uint32_t timeStampScale = 1;
    VendorField frameRate {};
    VendorField width {};
    VendorField height {};
    // Seconds since 1970, converted to the local date and time.
    VendorField calendarSeconds {};

    // Key-frame information raises a stored I frame's rate below 1 to 25.
    bool defaultKeyFrameRate = false;

    VendorAudio audio {};
};

// The longest header any row may name; the base reads at most this much
// before it decides.
constexpr uint16_t kVendorMaxHeaderNeeded = 168;

} // namespace Korzan::StreamParser
