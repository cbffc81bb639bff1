// Test helpers for H.264 and H.265 byte streams: a bit writer for hand-made
// NAL units, cutting a stream into NAL units and access units, and the
// expected values that tests/data/es/make_es_samples.sh stores beside its
// samples.
#pragma once

#include "support/TestData.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Korzan::Testing {

// Writes the bits of an RBSP, most significant bit first.
class RbspWriter {
public:
    RbspWriter& Bits(uint64_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            Bit(((value >> i) & 1) != 0);
        }
        return *this;
    }
    RbspWriter& Bit(bool set)
    {
        if (m_bitCount % 8 == 0) {
            m_bytes.push_back(0);
        }
        if (set) {
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bitCount % 8));
        }
        ++m_bitCount;
        return *this;
    }
    // Exp-Golomb unsigned.
    RbspWriter& UE(uint32_t value)
    {
        uint64_t coded = static_cast<uint64_t>(value) + 1;
        int length = 0;
        while ((coded >> length) > 1) {
            ++length;
        }
        Bits(0, length);
        return Bits(coded, length + 1);
    }
    // Exp-Golomb signed.
    RbspWriter& SE(int32_t value)
    {
        return UE(value > 0 ? static_cast<uint32_t>(2 * static_cast<int64_t>(value) - 1)
                            : static_cast<uint32_t>(-2 * static_cast<int64_t>(value)));
    }
    // rbsp_stop_one_bit and the alignment zeros.
    RbspWriter& Trailing()
    {
        Bit(true);
        while (m_bitCount % 8 != 0) {
            Bit(false);
        }
        return *this;
    }
    RbspWriter& Bytes(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t byte : bytes) {
            Bits(byte, 8);
        }
        return *this;
    }
    const std::vector<uint8_t>& Rbsp() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    int64_t m_bitCount = 0;
};

// A NAL unit with a 4-byte start code, the header bytes and the RBSP with
// emulation-prevention bytes inserted as an encoder does.
inline std::vector<uint8_t> MakeNal(std::initializer_list<uint8_t> header, const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> nal { 0, 0, 0, 1 };
    nal.insert(nal.end(), header.begin(), header.end());
    int zeros = 0;
    for (uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

// One NAL unit of a stream, from the first byte of its start code (the
// extra zero of a 4-byte code included) to the next start code.
struct NalPiece {
    size_t offset = 0;
    size_t length = 0;
    size_t headerOffset = 0; // the first byte after the start code
};

inline std::vector<NalPiece> SplitNalUnits(const std::vector<uint8_t>& stream)
{
    std::vector<NalPiece> pieces;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
            continue;
        }
        size_t start = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
        if (!pieces.empty()) {
            pieces.back().length = start - pieces.back().offset;
        }
        pieces.push_back({ start, 0, i + 3 });
        i += 2;
    }
    if (!pieces.empty()) {
        pieces.back().length = stream.size() - pieces.back().offset;
    }
    return pieces;
}

inline std::vector<uint8_t> PieceBytes(const std::vector<uint8_t>& stream, const NalPiece& piece)
{
    return std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(piece.offset),
        stream.begin() + static_cast<std::ptrdiff_t>(piece.offset + piece.length));
}

// The access units of a stream that has an access unit delimiter before
// every picture; isDelimiter tells from a NAL header byte.
template <typename IsDelimiter>
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream, IsDelimiter isDelimiter)
{
    std::vector<std::vector<uint8_t>> units;
    for (const NalPiece& piece : SplitNalUnits(stream)) {
        if (piece.headerOffset >= stream.size()) {
            continue;
        }
        if (units.empty() || isDelimiter(stream[piece.headerOffset])) {
            units.emplace_back();
        }
        std::vector<uint8_t> bytes = PieceBytes(stream, piece);
        units.back().insert(units.back().end(), bytes.begin(), bytes.end());
    }
    return units;
}

// One line of tests/data/es/h26x_expected.txt.
struct EsSample {
    std::string file;
    int width = 0;
    int height = 0;
    int rateNumerator = 0;
    int rateDenominator = 1;
    int interlaced = 0;
    std::string frameTypes; // I, P, B in decoding order
};

inline std::vector<EsSample> ReadEsSamples(const std::string& extension)
{
    std::vector<EsSample> samples;
    std::ifstream file(TestDataPath("es/h26x_expected.txt"));
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        EsSample sample;
        fields >> sample.file >> sample.width >> sample.height >> sample.rateNumerator >> sample.rateDenominator >>
            sample.interlaced >> sample.frameTypes;
        if (fields && sample.file.size() > extension.size() &&
            sample.file.compare(sample.file.size() - extension.size(), extension.size(), extension) == 0) {
            samples.push_back(sample);
        }
    }
    return samples;
}

inline void PrintTo(const EsSample& sample, std::ostream* out)
{
    *out << sample.file;
}

inline int FrameTypeCode(char letter)
{
    return letter == 'I' ? 0 : letter == 'P' ? 1 : letter == 'B' ? 2 : -1;
}

} // namespace Korzan::Testing
