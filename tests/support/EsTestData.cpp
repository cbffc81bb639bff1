/*
 * Supplies the elementary-stream tests with expected values, hand-built bits and damaged input. A
 * reference file is read into an EsExpectation, whose picture positions then cut the sample into
 * one piece per picture. BitWriter assembles headers bit by bit, and Mutator derives damaged
 * variants from a single random state, so the seed and the order of calls decide the result.
 * ExactCopy puts bytes into a block with no spare room behind them.
 */
#include "support/EsTestData.h"

#include "support/TestData.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Korzan::Testing {

EsExpectation ReadEsExpectation(const std::string& sampleName)
{
    EsExpectation expectation;
    std::ifstream file(TestDataPath(sampleName + ".expect"));
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "size") {
            fields >> expectation.width >> expectation.height;
        } else if (key == "rate") {
            fields >> expectation.rate;
        } else if (key == "picture") {
            EsPicture picture;
            std::string type;
            fields >> picture.position >> type;
            // A line without a type gives '?', which PictureTypeCode turns into -1.
            picture.type = type.empty() ? '?' : type[0];
            expectation.pictures.push_back(picture);
        }
    }
    // A file that is missing or lacks a size or pictures leaves loaded false; nothing else reports
    // it.
    expectation.loaded = expectation.width > 0 && !expectation.pictures.empty();
    return expectation;
}

// Positions 0, 100 and 250 in 300 bytes give pieces of 100, 150 and 50 bytes. Bytes before the
// first position belong to no piece. Positions past the end are clamped, and one that goes
// backwards gives an empty piece, so the result has one entry for each expected picture.
std::vector<std::vector<uint8_t>> SplitAtPictures(const std::vector<uint8_t>& data, const EsExpectation& expectation)
{
    std::vector<std::vector<uint8_t>> pictures;
    for (size_t k = 0; k < expectation.pictures.size(); ++k) {
        const size_t begin = std::min<size_t>(expectation.pictures[k].position, data.size());
        const size_t end = k + 1 < expectation.pictures.size()
            ? std::min<size_t>(expectation.pictures[k + 1].position, data.size())
            : data.size();
        pictures.emplace_back(data.begin() + begin, data.begin() + std::max(begin, end));
    }
    return pictures;
}

int PictureTypeCode(char type)
{
    switch (type) {
    case 'I':
        return 0;
    case 'P':
        return 1;
    case 'B':
        return 2;
    default:
        return -1;
    }
}

void BitWriter::Put(uint64_t value, int bits)
{
    for (int k = bits - 1; k >= 0; --k) {
        // 8 means the last byte is full. It is also the starting value, so the first bit adds the
        // first byte.
        if (m_bitsInLast == 8) {
            m_bytes.push_back(0);
            m_bitsInLast = 0;
        }
        if (((value >> k) & 1) != 0) {
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_bitsInLast);
        }
        ++m_bitsInLast;
    }
}

void BitWriter::PutUE(uint32_t value)
{
    // Widened first so that adding 1 to the largest 32-bit value does not wrap to 0. Value 4
    // becomes 5, binary 101: two zeros, then those three bits, 00101.
    const uint64_t coded = static_cast<uint64_t>(value) + 1;
    int bits = 0;
    while ((coded >> bits) > 1) {
        ++bits;
    }
    Put(0, bits);
    Put(coded, bits + 1);
}

void BitWriter::AlignZero()
{
    // The unused bits are already zero, so calling the byte full is enough. On a byte boundary
    // this adds nothing.
    m_bitsInLast = 8;
}

void BitWriter::PutBytes(const std::vector<uint8_t>& bytes)
{
    for (uint8_t byte : bytes) {
        Put(byte, 8);
    }
}

std::vector<uint8_t> BitWriter::Bytes() const
{
    return m_bytes;
}

ExactCopy::ExactCopy(const std::vector<uint8_t>& bytes)
    : m_bytes(new uint8_t[bytes.size()])
    , m_size(static_cast<int>(bytes.size()))
{
    if (!bytes.empty()) {
        std::memcpy(m_bytes.get(), bytes.data(), bytes.size());
    }
}

// A zero state would yield zeros forever, which is why the constructor replaces a zero seed with
// 1. From state 1 the first result is 270369.
uint32_t Mutator::Next()
{
    // xorshift32: the same sequence on every platform.
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
}

// Applies one to four edits, each to the result of the one before. Every draw advances the shared
// state, so adding or reordering draws changes the damage that existing seeds produce.
std::vector<uint8_t> Mutator::Mutate(const std::vector<uint8_t>& original)
{
    std::vector<uint8_t> bytes = original;
    const uint32_t edits = 1 + Below(4);
    for (uint32_t edit = 0; edit < edits; ++edit) {
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        // May equal size, so that insertions can also append. The edits of existing bytes wrap it
        // with a modulo or check it against size.
        const uint32_t at = Below(size + 1);
        switch (Below(7)) {
        case 0: // flip one bit
            if (size > 0) {
                bytes[at % size] ^= static_cast<uint8_t>(1u << Below(8));
            }
            break;
        case 1: { // overwrite a byte with a value that headers are sensitive to
            static const uint8_t kValues[] = { 0x00, 0x01, 0x03, 0x0F, 0x80, 0xB6, 0xFF };
            if (size > 0) {
                bytes[at % size] = Below(2) == 0 ? kValues[Below(sizeof(kValues))] : static_cast<uint8_t>(Next());
            }
            break;
        }
        case 2: { // splice in a start code with a random code byte
            const uint8_t code[] = { 0x00, 0x00, 0x01, static_cast<uint8_t>(Next()) };
            bytes.insert(bytes.begin() + at, code, code + sizeof(code));
            break;
        }
        case 3: { // remove a run
            // The run stops at the end: with 10 bytes and at 7 it removes at most 3, and with at
            // 10 none.
            const uint32_t run = std::min(size - std::min(at, size), 1 + Below(16));
            bytes.erase(bytes.begin() + at, bytes.begin() + at + run);
            break;
        }
        case 4: { // insert a run of zeros or of ones
            const uint8_t fill = Below(2) == 0 ? 0x00 : 0xFF;
            bytes.insert(bytes.begin() + at, 1 + Below(40), fill);
            break;
        }
        case 5: // truncate
            bytes.resize(at);
            break;
        default: // random bytes over a stretch
            for (uint32_t k = at, n = Below(8); k < size && n > 0; ++k, --n) {
                bytes[k] = static_cast<uint8_t>(Next());
            }
            break;
        }
    }
    return bytes;
}

} // namespace Korzan::Testing
