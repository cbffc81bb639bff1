// IEncrypt: the block cipher behind the payload decryption of the own
// containers.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

class IEncrypt {
public:
    virtual ~IEncrypt() = default;

    // True once a key has been accepted.
    virtual bool HasKey() = 0;
    // Replaces the key; false (and no key left) when it is refused.
    virtual bool SetKey(const uint8_t* key, int keyLength) = 0;
    // Process length / 16 whole blocks of in into out and report the bytes
    // produced in *outLength, which on entry holds the room at out.  Bytes
    // after the last whole block are not touched.
    virtual bool Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) = 0;
    virtual bool Decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) = 0;
};

} // namespace Korzan::StreamParser
