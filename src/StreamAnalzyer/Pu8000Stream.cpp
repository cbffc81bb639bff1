/*
 * Narrows the shared vendor-header parser to headers whose second little-endian word is 1; a
 * mismatch returns an empty shape without consulting the base class.
 */
#include "Pu8000Stream.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kSecondWordOffset = 4;
constexpr uint32_t kSecondWord = 1;

} // namespace

CVendorHeaderStream::FrameShape CPu8000Stream::ReadShape(const uint8_t* header, int available, uint32_t code)
{
    if (LoadLE32(header + kSecondWordOffset) != kSecondWord) {
        return FrameShape {};
    }
    return CVendorHeaderStream::ReadShape(header, available, code);
}

} // namespace Korzan::StreamParser
