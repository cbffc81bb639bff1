// JpegEncoderTables: the constants of the stream format that the baseline
// JPEG encoder writes (markers, segment lengths, sampling bytes) and the
// tables of ITU-T T.81 it uses: the zigzag order, the example quantisation
// tables K.1 and K.2, and the typical Huffman tables K.3 to K.6 as DHT
// carries them.  Shared by the units of the encoder; nothing here is built
// at run time.
#pragma once

#include "common/JpegStandardTables.h"

#include <array>
#include <cstdint>

namespace Korzan::Picture::Jpeg {

inline constexpr uint8_t kMarkerPrefix = 0xFF;
inline constexpr uint8_t kMarkerSoi = 0xD8;
inline constexpr uint8_t kMarkerEoi = 0xD9;
inline constexpr uint8_t kMarkerDqt = 0xDB;
inline constexpr uint8_t kMarkerSof0 = 0xC0;
inline constexpr uint8_t kMarkerDri = 0xDD;
inline constexpr uint8_t kMarkerDht = 0xC4;
inline constexpr uint8_t kMarkerSos = 0xDA;
inline constexpr uint8_t kMarkerRst0 = 0xD0;
inline constexpr int kRestartMarkerCount = 8; // RST0 to RST7

inline constexpr int kBlockSize = Korzan::Jpeg::kBlockSize;
inline constexpr int kComponentCount = 3;
inline constexpr uint8_t kSampling11 = 0x11;
inline constexpr uint8_t kSampling21 = 0x21;
inline constexpr uint8_t kSampling22 = 0x22;

// Segment lengths as written (they count their own two length bytes).
inline constexpr uint16_t kDqtLength = 2 + 2 * (1 + kBlockSize);
inline constexpr uint16_t kSof0Length = 2 + 6 + 3 * kComponentCount;
inline constexpr uint16_t kDriLength = 4;
inline constexpr uint16_t kSosLength = 2 + 1 + 2 * kComponentCount + 3;

// The standard tables (zigzag order, K.1 and K.2, the Huffman tables K.3 to
// K.6 in DHT order) are those every JPEG writer of the project shares.
using Korzan::Jpeg::HuffmanTable;
using Korzan::Jpeg::kChrominanceQuantisation;
using Korzan::Jpeg::kHuffmanTables;
using Korzan::Jpeg::kLuminanceQuantisation;
using Korzan::Jpeg::kZigzagToNatural;
inline constexpr int kLuminanceDc = 0;
inline constexpr int kLuminanceAc = 1;
inline constexpr int kChrominanceDc = 2;
inline constexpr int kChrominanceAc = 3;

constexpr uint16_t DhtLength()
{
    int length = 2;
    for (const HuffmanTable& huffman : kHuffmanTables) {
        length += 1 + 16 + huffman.symbolCount;
    }
    return static_cast<uint16_t>(length);
}
inline constexpr uint16_t kDhtLength = DhtLength();

inline constexpr uint8_t kSymbolEob = 0x00;
inline constexpr uint8_t kSymbolZrl = 0xF0; // a run of 16 zeros
inline constexpr int kMaxDcCategory = 11;
inline constexpr int kMaxAcCategory = 10;

} // namespace Korzan::Picture::Jpeg
