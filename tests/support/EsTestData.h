// Helpers of the elementary-stream parser suites: the reference files of the
// ffmpeg samples, a bit writer for hand-built headers, and deterministic
// damage of real headers for the robustness tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Korzan::Testing {

// One coded picture of a sample as ffprobe saw it.
struct EsPicture {
    uint64_t position = 0; // byte offset of the picture's packet in the file
    char type = '?'; // 'I', 'P' or 'B'
};

// The reference file <sample>.expect written by make_es_samples_mpeg.sh.
struct EsExpectation {
    bool loaded = false;
    int width = 0;
    int height = 0;
    std::string rate; // as ffprobe prints it, e.g. "25/1" or "30000/1001"
    std::vector<EsPicture> pictures; // in file order
};

EsExpectation ReadEsExpectation(const std::string& sampleName);

// The bytes of each picture: from its position up to the next picture's.
std::vector<std::vector<uint8_t>> SplitAtPictures(const std::vector<uint8_t>& data, const EsExpectation& expectation);

// 0 I, 1 P, 2 B, -1 for anything else.
int PictureTypeCode(char type);

// Big-endian bit writer; the last byte is padded with zero bits.
class BitWriter {
public:
    void Put(uint64_t value, int bits);
    void PutUE(uint32_t value);
    void AlignZero();
    void PutBytes(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Bytes() const;

private:
    std::vector<uint8_t> m_bytes;
    int m_bitsInLast = 8; // bits used in the last byte
};

// A copy on the heap of exactly the data's size, so that AddressSanitizer
// sees any read past its end (also for an empty copy).
class ExactCopy {
public:
    explicit ExactCopy(const std::vector<uint8_t>& bytes);
    const uint8_t* data() const { return m_bytes.get(); }
    int size() const { return m_size; }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
    int m_size = 0;
};

// Deterministic damage: bit flips, byte overwrites, inserted and removed
// runs, start codes spliced in, and truncation, from a fixed seed.
class Mutator {
public:
    explicit Mutator(uint32_t seed)
        : m_state(seed != 0 ? seed : 1)
    {
    }

    uint32_t Next();
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : Next() % bound; }
    std::vector<uint8_t> Mutate(const std::vector<uint8_t>& original);

private:
    uint32_t m_state;
};

} // namespace Korzan::Testing
