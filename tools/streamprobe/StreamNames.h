// Names of the stream-type and encode-type codes, for people reading the
// tools' output.
#pragma once

#include <string>

namespace Korzan::Tools {

// "KZAV", "MPEG-2 program stream", ...; "stream type N" for an unknown code.
std::string StreamTypeName(int streamType);
// The codec of a video or audio record; "" for 0.
std::string VideoCodecName(int encodeType);
std::string AudioCodecName(int encodeType);
std::string FrameKindName(int frameKind);

} // namespace Korzan::Tools
