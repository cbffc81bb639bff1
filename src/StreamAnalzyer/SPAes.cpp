/*
 * Computes the AES lookup tables from field arithmetic, expands a key into round keys and runs
 * whole 16-byte blocks through the cipher in either direction. SetKey has to succeed first:
 * Encrypt and Decrypt refuse to work without a key, and the block functions trust them for that.
 * Both directions read the same round keys, encryption from the first to the last and decryption
 * from the last back to the first. The tables are shared by all objects and constant once built;
 * the round keys belong to one object.
 */
#include "SPAes.h"

#include <cstring>

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kReduction = 0x1B; // x^8 + x^4 + x^3 + x + 1 without the x^8 term
constexpr uint8_t kAffineConstant = 0x63;

struct AesTables {
    uint8_t sbox[256];
    uint8_t invSbox[256];
    uint8_t exp[256]; // exp[i] = 3^i
    uint8_t log[256]; // log[3^i] = i; log[0] unused
    // Products used by InvMixColumns, taken from exp/log once so that the
    // per-byte work is one lookup.
    uint8_t mul9[256];
    uint8_t mul11[256];
    uint8_t mul13[256];
    uint8_t mul14[256];
};

// Doubles a field element: 0x57 gives 0xAE, while 0xAE shifts out its top bit and gives 0x5C ^
// 0x1B = 0x47.
constexpr uint8_t XTime(uint8_t value) noexcept
{
    return static_cast<uint8_t>((value << 1) ^ ((value & 0x80) != 0 ? kReduction : 0));
}

constexpr uint8_t RotateLeft(uint8_t value, int bits) noexcept
{
    // The shift works on int, so the cast is what drops the bits pushed above bit 7.
    return static_cast<uint8_t>((value << bits) | (value >> (8 - bits)));
}

uint8_t Multiply(const AesTables& t, uint8_t a, uint8_t b) noexcept
{
    // Zero is no power of 3 and has no logarithm, so it must not reach the table.
    if (a == 0 || b == 0) {
        return 0;
    }
    // Adding exponents multiplies: 3 times 3 is exp[1 + 1] = 5. Exponents repeat after 255, hence
    // the remainder.
    return t.exp[(t.log[a] + t.log[b]) % 255];
}

AesTables BuildTables() noexcept
{
    AesTables t {};
    uint8_t power = 1;
    // The powers 3^0 to 3^254 run through every non-zero byte once, so this fills log completely
    // except for entry 0.
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = power;
        t.log[power] = static_cast<uint8_t>(i);
        power = static_cast<uint8_t>(power ^ XTime(power)); // times 3
    }
    t.exp[255] = t.exp[0];
    for (int a = 0; a < 256; ++a) {
        // The inverse of 3^i is 3^(255 - i). The remainder brings a = 1, whose log is 0, back to
        // exp[0] = 1.
        const uint8_t inverse = a == 0 ? 0 : t.exp[(255 - t.log[a]) % 255];
        // The affine step: a = 0 gives 0x63, and a = 1 gives 0x1F ^ 0x63 = 0x7C.
        const uint8_t s = static_cast<uint8_t>(inverse ^ RotateLeft(inverse, 1) ^ RotateLeft(inverse, 2) ^
            RotateLeft(inverse, 3) ^ RotateLeft(inverse, 4) ^ kAffineConstant);
        t.sbox[a] = s;
        t.invSbox[s] = static_cast<uint8_t>(a);
    }
    // Has to follow the first loop, because Multiply reads exp and log.
    for (int a = 0; a < 256; ++a) {
        const uint8_t byte = static_cast<uint8_t>(a);
        t.mul9[a] = Multiply(t, byte, 9);
        t.mul11[a] = Multiply(t, byte, 11);
        t.mul13[a] = Multiply(t, byte, 13);
        t.mul14[a] = Multiply(t, byte, 14);
    }
    return t;
}

// Built on first use; the language guarantees that concurrent first callers
// wait for one initialisation.
const AesTables& Tables() noexcept
{
    static const AesTables tables = BuildTables();
    return tables;
}

// State byte of row r, column c is state[4 * c + r]: the input fills the
// state column by column.
void SubBytes(uint8_t* state, const uint8_t* box) noexcept
{
    for (int i = 0; i < CSPAes::kBlockSize; ++i) {
        state[i] = box[state[i]];
    }
}

void ShiftRows(uint8_t* state) noexcept
{
    uint8_t copy[CSPAes::kBlockSize];
    std::memcpy(copy, state, sizeof(copy));
    for (int c = 0; c < 4; ++c) {
        for (int r = 1; r < 4; ++r) {
            // Row r moves left by r columns and wraps: for r = 1, byte 1 comes from byte 5 and
            // byte 13 from byte 1. Row 0 stays, so the loop starts at 1.
            state[4 * c + r] = copy[4 * ((c + r) % 4) + r];
        }
    }
}

void InvShiftRows(uint8_t* state) noexcept
{
    uint8_t copy[CSPAes::kBlockSize];
    std::memcpy(copy, state, sizeof(copy));
    for (int c = 0; c < 4; ++c) {
        for (int r = 1; r < 4; ++r) {
            // The same index pair as in ShiftRows with source and target exchanged, so byte 5 now
            // comes from byte 1.
            state[4 * ((c + r) % 4) + r] = copy[4 * c + r];
        }
    }
}

void MixColumns(uint8_t* state) noexcept
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* column = state + 4 * c;
        // The four bytes are saved first, since each result needs all of them and the column is
        // overwritten in place.
        const uint8_t a0 = column[0];
        const uint8_t a1 = column[1];
        const uint8_t a2 = column[2];
        const uint8_t a3 = column[3];
        const uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        // 2a0 + 3a1 + a2 + a3 = a0 + all + 2(a0 + a1), and so on round the column.
        column[0] = static_cast<uint8_t>(a0 ^ all ^ XTime(static_cast<uint8_t>(a0 ^ a1)));
        column[1] = static_cast<uint8_t>(a1 ^ all ^ XTime(static_cast<uint8_t>(a1 ^ a2)));
        column[2] = static_cast<uint8_t>(a2 ^ all ^ XTime(static_cast<uint8_t>(a2 ^ a3)));
        column[3] = static_cast<uint8_t>(a3 ^ all ^ XTime(static_cast<uint8_t>(a3 ^ a0)));
    }
}

void InvMixColumns(uint8_t* state, const AesTables& t) noexcept
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* column = state + 4 * c;
        const uint8_t a0 = column[0];
        const uint8_t a1 = column[1];
        const uint8_t a2 = column[2];
        const uint8_t a3 = column[3];
        // The factors 14, 11, 13 and 9 form the inverse of the 2, 3, 1, 1 matrix, turned one place
        // further for each row.
        column[0] = static_cast<uint8_t>(t.mul14[a0] ^ t.mul11[a1] ^ t.mul13[a2] ^ t.mul9[a3]);
        column[1] = static_cast<uint8_t>(t.mul9[a0] ^ t.mul14[a1] ^ t.mul11[a2] ^ t.mul13[a3]);
        column[2] = static_cast<uint8_t>(t.mul13[a0] ^ t.mul9[a1] ^ t.mul14[a2] ^ t.mul11[a3]);
        column[3] = static_cast<uint8_t>(t.mul11[a0] ^ t.mul13[a1] ^ t.mul9[a2] ^ t.mul14[a3]);
    }
}

void AddRoundKey(uint8_t* state, const uint8_t* roundKey) noexcept
{
    for (int i = 0; i < CSPAes::kBlockSize; ++i) {
        // XOR undoes itself, so both directions use this step unchanged.
        state[i] ^= roundKey[i];
    }
}

} // namespace

CSPAes::CSPAes() noexcept
{
    // Build the shared tables now, so that no block operation pays for it.
    (void)Tables();
}

CSPAes::~CSPAes()
{
    ClearKey();
}

void CSPAes::ClearKey() noexcept
{
    m_hasKey = false;
    m_keyWords = 0;
    m_rounds = 0;
    // The whole array is zeroed, so a shorter key leaves no tail of a longer schedule behind.
    m_roundKeys.fill(0);
}

bool CSPAes::SetKey(const uint8_t* key, int keyLength)
{
    const bool valid = key != nullptr && (keyLength == 16 || keyLength == 24 || keyLength == 32);
    // The first Nk words of a schedule are the key itself: a parser is handed
    // the same key before every block of input, and need not expand it again.
    if (valid && m_hasKey && keyLength == m_keyWords * 4 &&
        std::memcmp(m_roundKeys.data(), key, static_cast<size_t>(keyLength)) == 0) {
        return true;
    }
    ClearKey();
    if (!valid) {
        return false;
    }
    const AesTables& t = Tables();
    const int nk = keyLength / 4;
    const int nr = nk + 6;
    // One 4-word round key for each round plus the initial one: 16 key bytes give 10 rounds and 44
    // words, 32 give 14 rounds and 60 words, which exactly fills m_roundKeys.
    const int totalWords = 4 * (nr + 1);
    uint8_t* w = m_roundKeys.data();
    std::memcpy(w, key, static_cast<size_t>(keyLength));
    uint8_t roundConstant = 1;
    for (int i = nk; i < totalWords; ++i) {
        uint8_t temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        // Each nk-th word is rotated by one byte, substituted, and has the round constant mixed
        // into its first byte; first keeps the byte that the rotation would otherwise lose.
        if (i % nk == 0) {
            const uint8_t first = temp[0];
            temp[0] = static_cast<uint8_t>(t.sbox[temp[1]] ^ roundConstant);
            temp[1] = t.sbox[temp[2]];
            temp[2] = t.sbox[temp[3]];
            temp[3] = t.sbox[first];
            roundConstant = XTime(roundConstant);
        } else if (nk > 6 && i % nk == 4) {
            // Reached with 32-byte keys only (nk = 8), for words 12, 20, 28 and so on:
            // substitution without rotation or constant.
            for (uint8_t& byte : temp) {
                byte = t.sbox[byte];
            }
        }
        for (int b = 0; b < 4; ++b) {
            w[4 * i + b] = static_cast<uint8_t>(w[4 * (i - nk) + b] ^ temp[b]);
        }
    }
    m_keyWords = nk;
    m_rounds = nr;
    m_hasKey = true;
    return true;
}

void CSPAes::EncryptBlock(const uint8_t* in, uint8_t* out) const noexcept
{
    const AesTables& t = Tables();
    // Working on a local copy lets in and out be the same block.
    uint8_t state[kBlockSize];
    std::memcpy(state, in, sizeof(state));
    AddRoundKey(state, m_roundKeys.data());
    for (int round = 1; round < m_rounds; ++round) {
        SubBytes(state, t.sbox);
        ShiftRows(state);
        MixColumns(state);
        AddRoundKey(state, m_roundKeys.data() + round * kBlockSize);
    }
    // The last round leaves out MixColumns, so it stands outside the loop.
    SubBytes(state, t.sbox);
    ShiftRows(state);
    AddRoundKey(state, m_roundKeys.data() + m_rounds * kBlockSize);
    std::memcpy(out, state, sizeof(state));
}

void CSPAes::DecryptBlock(const uint8_t* in, uint8_t* out) const noexcept
{
    const AesTables& t = Tables();
    uint8_t state[kBlockSize];
    std::memcpy(state, in, sizeof(state));
    AddRoundKey(state, m_roundKeys.data() + m_rounds * kBlockSize);
    for (int round = m_rounds - 1; round >= 1; --round) {
        InvShiftRows(state);
        SubBytes(state, t.invSbox);
        AddRoundKey(state, m_roundKeys.data() + round * kBlockSize);
        // Comes after AddRoundKey, the reverse of the encryption order; this way the round keys
        // need no transformation for decryption.
        InvMixColumns(state, t);
    }
    InvShiftRows(state);
    SubBytes(state, t.invSbox);
    AddRoundKey(state, m_roundKeys.data());
    std::memcpy(out, state, sizeof(state));
}

bool CSPAes::Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (in == nullptr || out == nullptr || outLength == nullptr || !m_hasKey || length < kBlockSize) {
        return false;
    }
    // Only whole blocks are processed: of 40 bytes, 32 are encrypted and the last 8 are neither
    // read nor written to out.
    const uint32_t whole = length - length % kBlockSize;
    // On entry outLength holds the room in out, on success the bytes written; a refusal leaves it
    // unchanged.
    if (*outLength < whole) {
        return false;
    }
    for (uint32_t offset = 0; offset < whole; offset += kBlockSize) {
        EncryptBlock(in + offset, out + offset);
    }
    *outLength = whole;
    return true;
}

bool CSPAes::Decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (in == nullptr || out == nullptr || outLength == nullptr || !m_hasKey) {
        return false;
    }
    // A length of 10 gives 0 here: the loop is skipped and the call succeeds with outLength 0.
    const uint32_t whole = length - length % kBlockSize;
    if (*outLength < whole) {
        return false;
    }
    for (uint32_t offset = 0; offset < whole; offset += kBlockSize) {
        DecryptBlock(in + offset, out + offset);
    }
    *outLength = whole;
    return true;
}

} // namespace Korzan::StreamParser
