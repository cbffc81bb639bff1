// The header of the baseline JPEG encoder's stream (see JpegEncoderMarkers.h).
#include "JpegEncoderMarkers.h"

#include "JpegEncoder.h"

#include <cstring>

namespace Korzan::Picture::Jpeg {

namespace {

// Each segment length leaves out its two marker bytes, hence the 2 added per segment; the first 2
// is SOI. The sum is 2 + 134 + 19 + 6 + 420 + 14 = 595.
static_assert(2 + (2 + kDqtLength) + (2 + kSof0Length) + (2 + kDriLength) + (2 + kDhtLength) + (2 + kSosLength) ==
        kJpegHeaderSize,
    "the header layout must add up to its documented size");

// High byte first, as JPEG wants; bits above the low 16 are dropped, so 1080 (0x0438) becomes 04
// 38.
uint8_t* PutBe16(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
    return out + 2;
}

uint8_t* PutMarker(uint8_t* out, uint8_t code) noexcept
{
    out[0] = kMarkerPrefix;
    out[1] = code;
    return out + 2;
}

} // namespace

// The room at out is not checked, and quant must point to two tables in a row.
uint8_t* WriteHeader(uint8_t* out, const Geometry& geometry, const QuantTable* quant) noexcept
{
    out = PutMarker(out, kMarkerSoi);

    out = PutMarker(out, kMarkerDqt);
    out = PutBe16(out, kDqtLength);
    for (int table = 0; table < 2; ++table) {
        *out++ = static_cast<uint8_t>(table); // 8-bit precision, table number
        // Copied without reordering: DQT carries its entries in zigzag order, so value must
        // already be in it.
        std::memcpy(out, quant[table].value.data(), kBlockSize);
        out += kBlockSize;
    }

    out = PutMarker(out, kMarkerSof0);
    out = PutBe16(out, kSof0Length);
    *out++ = 8; // sample precision
    out = PutBe16(out, static_cast<uint32_t>(geometry.height));
    out = PutBe16(out, static_cast<uint32_t>(geometry.width));
    *out++ = kComponentCount;
    // Component id, sampling factors, quantisation table number: both chroma components share
    // table 1.
    const uint8_t components[kComponentCount][3] = { { 1, geometry.samplingByte, 0 }, { 2, kSampling11, 1 },
        { 3, kSampling11, 1 } };
    for (const auto& component : components) {
        std::memcpy(out, component, 3);
        out += 3;
    }

    out = PutMarker(out, kMarkerDri);
    out = PutBe16(out, kDriLength);
    // The interval counts MCUs, so a row of 120 MCUs writes 120.
    out = PutBe16(out, static_cast<uint32_t>(geometry.mcusPerRow));

    out = PutMarker(out, kMarkerDht);
    out = PutBe16(out, kDhtLength);
    // One DHT segment carries all four tables, so kDhtLength covers them together.
    for (const HuffmanTable& huffman : kHuffmanTables) {
        *out++ = huffman.tableClassAndId;
        std::memcpy(out, huffman.counts.data(), huffman.counts.size());
        out += huffman.counts.size();
        std::memcpy(out, huffman.symbols, static_cast<size_t>(huffman.symbolCount));
        out += huffman.symbolCount;
    }

    out = PutMarker(out, kMarkerSos);
    out = PutBe16(out, kSosLength);
    *out++ = kComponentCount;
    // The ids repeat those in SOF0; the high nibble picks the DC table, the low one the AC table.
    const uint8_t selectors[kComponentCount][2] = { { 1, 0x00 }, { 2, 0x11 }, { 3, 0x11 } };
    for (const auto& selector : selectors) {
        *out++ = selector[0];
        *out++ = selector[1];
    }
    *out++ = 0; // spectral selection start
    *out++ = 63; // spectral selection end
    *out++ = 0; // successive approximation
    return out;
}

} // namespace Korzan::Picture::Jpeg
