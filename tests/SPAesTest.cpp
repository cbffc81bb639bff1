/*
 * Checks CSPAes against known AES answers for all three key sizes, in both directions, and against
 * the ways it refuses work. The tests share one plain text, a key made by counting and a table of
 * expected cipher texts. A caller sets a key first, then passes whole 16-byte blocks to Encrypt or
 * Decrypt. The last argument of both carries the room in the output on the way in and the bytes
 * written on the way out, so it is set again before a call that depends on it.
 */
#include "StreamAnalzyer/SPAes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using Korzan::StreamParser::CSPAes;

namespace {

// Reads two digits per byte, so "69c4" gives 0x69 and 0xC4; an odd last digit is dropped.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Gives 00 01 02 and so on, the key pattern of the FIPS-197 appendix C examples, for whichever
// length is asked.
std::vector<uint8_t> CountingKey(size_t length)
{
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    return key;
}

const std::string kPlainText = "00112233445566778899aabbccddeeff";

struct VectorCase {
    // In bytes: 16, 24 and 32 for AES-128, AES-192 and AES-256.
    size_t keyLength;
    const char* cipherText; // FIPS-197 appendix C
    const char* thousandRounds; // the plain text encrypted 1000 times in a row
};

// The chained values come from an independent AES implementation; they run
// every S-box and inverse S-box entry many times over.
const VectorCase kVectors[] = {
    { 16, "69c4e0d86a7b0430d8cdb78070b4c55a", "b7449c8da15defeb78dbc57ea81db8ee" },
    { 24, "dda97ca4864cdfe06eaf70a0ec0d7191", "d9d92fb5411433bd28973fc2fc543556" },
    { 32, "8ea2b7ca516745bfeafc49904b496089", "fbe6e70f40a246e81b19eee74949123c" },
};

} // namespace

// Kept first in the file, so that it runs the process's first construction.
TEST(SPAesTest, FirstConstructionOnTwoThreadsAtOnce)
{
    const std::vector<uint8_t> key = CountingKey(16);
    const std::vector<uint8_t> plain = Hex(kPlainText);
    std::array<std::array<uint8_t, 16>, 2> results {};
    // Each thread writes only its own element. A std::vector<bool> would not do here, since it may
    // pack both flags into one byte and make the writes race.
    std::array<bool, 2> ok {};
    auto work = [&](int index) {
        CSPAes aes;
        uint32_t produced = 16;
        ok[index] = aes.SetKey(key.data(), 16) && aes.Encrypt(plain.data(), 16, results[index].data(), &produced) &&
            produced == 16;
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    // Both joins must come before the results are read, and a std::thread destroyed while still
    // joinable ends the process.
    first.join();
    second.join();
    const std::vector<uint8_t> expected = Hex(kVectors[0].cipherText);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_EQ(std::vector<uint8_t>(results[i].begin(), results[i].end()), expected) << "thread " << i;
    }
}

TEST(SPAesTest, FipsVectorsEncryptAndDecrypt)
{
    for (const VectorCase& c : kVectors) {
        SCOPED_TRACE(c.keyLength);
        const std::vector<uint8_t> key = CountingKey(c.keyLength);
        const std::vector<uint8_t> plain = Hex(kPlainText);
        const std::vector<uint8_t> cipher = Hex(c.cipherText);
        CSPAes aes;
        ASSERT_TRUE(aes.SetKey(key.data(), static_cast<int>(key.size())));
        ASSERT_TRUE(aes.HasKey());

        std::vector<uint8_t> out(16);
        uint32_t produced = 16;
        ASSERT_TRUE(aes.Encrypt(plain.data(), 16, out.data(), &produced));
        EXPECT_EQ(produced, 16u);
        EXPECT_EQ(out, cipher);

        produced = 16;
        ASSERT_TRUE(aes.Decrypt(cipher.data(), 16, out.data(), &produced));
        EXPECT_EQ(produced, 16u);
        EXPECT_EQ(out, plain);

        // Chained in place, forwards then back again.
        std::vector<uint8_t> block = plain;
        // Each pass encrypts the output of the one before in the same buffer, so a single wrong
        // byte spreads through the rest of the chain.
        for (int i = 0; i < 1000; ++i) {
            produced = 16;
            ASSERT_TRUE(aes.Encrypt(block.data(), 16, block.data(), &produced));
        }
        EXPECT_EQ(block, Hex(c.thousandRounds));
        // Starts from the value just checked, so 1000 decryptions must lead back to the plain
        // text.
        for (int i = 0; i < 1000; ++i) {
            produced = 16;
            ASSERT_TRUE(aes.Decrypt(block.data(), 16, block.data(), &produced));
        }
        EXPECT_EQ(block, plain);
    }
}

TEST(SPAesTest, RefusedKeysLeaveNoKey)
{
    const std::vector<uint8_t> key = CountingKey(32);
    CSPAes aes;
    // 20 bytes is no AES key length. The buffer holds 32, so the length alone is the ground for
    // refusal.
    EXPECT_FALSE(aes.SetKey(key.data(), 20));
    EXPECT_FALSE(aes.HasKey());

    // A refused key also discards the one that was there.
    ASSERT_TRUE(aes.SetKey(key.data(), 16));
    EXPECT_FALSE(aes.SetKey(key.data(), 20));
    EXPECT_FALSE(aes.HasKey());
    ASSERT_TRUE(aes.SetKey(key.data(), 24));
    // The length is valid this time, which leaves the null pointer as the only reason to refuse.
    EXPECT_FALSE(aes.SetKey(nullptr, 16));
    EXPECT_FALSE(aes.HasKey());

    std::vector<uint8_t> out(16);
    uint32_t produced = 16;
    // Input and room would do for one block; what is lacking is a key.
    EXPECT_FALSE(aes.Decrypt(key.data(), 16, out.data(), &produced));
}

TEST(SPAesTest, OnlyWholeBlocksAreProcessed)
{
    const std::vector<uint8_t> key = CountingKey(16);
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key.data(), 16));

    // Two copies of the appendix C cipher text and 8 bytes more.
    std::vector<uint8_t> in = Hex(kVectors[0].cipherText);
    const std::vector<uint8_t> block = in;
    in.insert(in.end(), block.begin(), block.end());
    in.insert(in.end(), 8, 0x5A);
    // The 0xEE fill shows which bytes Decrypt leaves alone.
    std::vector<uint8_t> out(40, 0xEE);
    uint32_t produced = 40;
    // 40 bytes hold two whole blocks, so 32 are written and the last 8 of the output keep their
    // fill.
    ASSERT_TRUE(aes.Decrypt(in.data(), 40, out.data(), &produced));
    EXPECT_EQ(produced, 32u);
    const std::vector<uint8_t> plain = Hex(kPlainText);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), plain);
    // Equal cipher blocks give equal plain blocks: each is decrypted by itself, with no chaining
    // from the one before.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 32), plain);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32, out.end()), std::vector<uint8_t>(8, 0xEE));

    // Less room than the whole blocks need is refused; Decrypt takes a short
    // input as nothing to do, Encrypt refuses it.
    produced = 31;
    EXPECT_FALSE(aes.Decrypt(in.data(), 40, out.data(), &produced));
    produced = 16;
    EXPECT_TRUE(aes.Decrypt(in.data(), 15, out.data(), &produced));
    EXPECT_EQ(produced, 0u);
    produced = 16;
    EXPECT_FALSE(aes.Encrypt(in.data(), 15, out.data(), &produced));
    EXPECT_FALSE(aes.Encrypt(nullptr, 16, out.data(), &produced));
}
