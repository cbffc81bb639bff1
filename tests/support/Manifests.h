// The manifests beside the generated fixtures: reading them, and one record
// written as their lines are, with the payload's checksum.
#pragma once

#include "support/TestData.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Korzan::Testing {

// FNV-1a (32 bits), the payload hash of the vendor and older formats'
// manifests and of the conformance lists.
uint32_t Fnv1a(const uint8_t* data, size_t length);
uint32_t Fnv1a(const std::vector<uint8_t>& bytes);

// CRC-32 as zlib computes it (the Hik manifests' payload check), bit by bit:
// independent of the library's own.
uint32_t BitwiseCrc32(const std::vector<uint8_t>& bytes);

// The lines of tests/data/<name>.manifest, without the comment lines.
std::vector<std::string> ReadManifestLines(const std::string& name);

// One record as the vendor and older formats' manifests write it (without
// its file position, the manifest's last column).
std::string VendorManifestLine(const CapturedFrame& frame);

// One record as the Hik manifests write it: program stream, private stream.
std::string HikPsManifestLine(const CapturedFrame& frame);
std::string HikPrivateManifestLine(const CapturedFrame& frame);

} // namespace Korzan::Testing
