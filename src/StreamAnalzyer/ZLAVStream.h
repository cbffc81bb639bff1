// CZLAVStream: ZLAV, an outside party's container with the KZAV layout under
// the magic words "ZLAV" and "zlav".  It differs from KZAV in that
//   - the header checksum and the trailer are checked after the frame is
//     taken, so a damaged ZLAV frame keeps its length and gets status 3, 2
//     or 11;
//   - tag 0xA0 is not known, and every unknown tag from 0xB4 up carries its
//     size in byte 1;
//   - tags 0xB0 and 0xB3 are read whatever their size byte says;
//   - the audio bit-rate code knows only 16 and 32 kbit/s.
// Stream type 150.
#pragma once

#include "KZAVStream.h"

namespace Korzan::StreamParser {

class CZLAVStream : public CKZAVStream {
public:
    CZLAVStream() noexcept;
};

} // namespace Korzan::StreamParser
