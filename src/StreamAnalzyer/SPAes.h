// CSPAes: AES (FIPS-197) with 128-, 192- and 256-bit keys, each 16-byte
// block processed on its own (electronic codebook mode).
//
// The S-box, its inverse and the GF(2^8) exponent and logarithm tables
// (generator 3, reduction polynomial x^8 + x^4 + x^3 + x + 1) are computed
// once per process, when the first object is constructed, and shared
// read-only by every object afterwards.  The key schedule lives inside the
// object, so setting a key never allocates.
#pragma once

#include "IEncrypt.h"

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

class CSPAes : public IEncrypt {
public:
    static constexpr int kBlockSize = 16;

    CSPAes() noexcept;
    ~CSPAes() override;
    CSPAes(const CSPAes&) = delete;
    CSPAes& operator=(const CSPAes&) = delete;

    bool HasKey() override { return m_hasKey; }
    // Accepts keys of 16, 24 or 32 bytes.  The earlier key is discarded
    // first, also when the new one is refused.
    bool SetKey(const uint8_t* key, int keyLength) override;
    // False for null pointers, no key, a length below 16 or too little room.
    bool Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) override;
    // As Encrypt, except that a length below 16 succeeds with 0 bytes.
    bool Decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) override;

private:
    static constexpr int kMaxRounds = 14;

    void EncryptBlock(const uint8_t* in, uint8_t* out) const noexcept;
    void DecryptBlock(const uint8_t* in, uint8_t* out) const noexcept;
    void ClearKey() noexcept;

    bool m_hasKey = false;
    int m_keyWords = 0; // Nk
    int m_rounds = 0; // Nr
    std::array<uint8_t, (kMaxRounds + 1) * kBlockSize> m_roundKeys {};
};

} // namespace Korzan::StreamParser
