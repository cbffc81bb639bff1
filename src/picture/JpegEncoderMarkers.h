// JpegEncoderMarkers: the header of the baseline JPEG encoder's stream (in
// the manner of libjpeg-turbo's jcmarker): SOI, the two quantisation
// tables, SOF0, the restart interval of one MCU row, the four typical
// Huffman tables and SOS, 595 bytes in all.  There is no application
// segment.
#pragma once

#include "JpegEncoderDct.h"
#include "JpegEncoderInput.h"

#include <cstdint>

namespace Korzan::Picture::Jpeg {

// Writes the kJpegHeaderSize header bytes for the geometry and the two
// quantisation tables (luminance, chrominance) at out; returns their end.
uint8_t* WriteHeader(uint8_t* out, const Geometry& geometry, const QuantTable* quant) noexcept;

} // namespace Korzan::Picture::Jpeg
