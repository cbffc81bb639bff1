// CESParser: the interface of the elementary-stream parsers, which read codec
// syntax inside a payload for the container parsers.
#pragma once

#include <StreamParser.h>

#include <cstdint>

namespace Korzan::StreamParser {

class CESParser {
public:
    virtual ~CESParser() = default;

    // Reads the sequence-level headers in the data and fills width, height,
    // frameRate and frameSubType (H.264 also picStructure).  0 on success.
    virtual int ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) = 0;
    // 0 I, 1 P, 2 B, -1 unknown.
    virtual int GetFrameType(const uint8_t* data, int length) = 0;
    // The encode-type code of this parser's codec.
    virtual int GetEncodeType() = 0;
    // The data holds the start of a coded picture.
    virtual bool HasPicture(const uint8_t* data, int length) = 0;
    // The data begins a new picture.
    virtual bool IsFrameBegin(const uint8_t* data, int length) = 0;
};

} // namespace Korzan::StreamParser
