// The byte-order helpers and the bounded cursor every container parser reads
// its headers through.
#include "common/ByteReader.h"
#include "common/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Korzan::ByteReader;

// Each byte differs from the others and tells its own place, so a wrong offset or byte order
// changes the value read.
constexpr std::array<uint8_t, 8> kBytes { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };

TEST(ByteOrderTest, LoadsAndStoresRoundTripInBothOrders)
{
    EXPECT_EQ(Korzan::LoadLE16(kBytes.data()), 0x0201u);
    EXPECT_EQ(Korzan::LoadLE24(kBytes.data()), 0x030201u);
    EXPECT_EQ(Korzan::LoadLE32(kBytes.data()), 0x04030201u);
    EXPECT_EQ(Korzan::LoadLE64(kBytes.data()), 0x0807060504030201ull);
    EXPECT_EQ(Korzan::LoadBE16(kBytes.data()), 0x0102u);
    EXPECT_EQ(Korzan::LoadBE24(kBytes.data()), 0x010203u);
    EXPECT_EQ(Korzan::LoadBE32(kBytes.data()), 0x01020304u);
    EXPECT_EQ(Korzan::LoadBE64(kBytes.data()), 0x0102030405060708ull);

    std::array<uint8_t, 8> out {};
    Korzan::StoreLE64(out.data(), 0x0807060504030201ull);
    EXPECT_EQ(out, kBytes);
    out = {};
    Korzan::StoreBE64(out.data(), 0x0102030405060708ull);
    EXPECT_EQ(out, kBytes);
    out = {};
    // The two three-byte stores lie back to back, so the same value appears mirrored; the last two
    // bytes must keep their zeros.
    Korzan::StoreBE24(out.data(), 0xAABBCC);
    Korzan::StoreLE24(out.data() + 3, 0xAABBCC);
    EXPECT_EQ(out, (std::array<uint8_t, 8> { 0xAA, 0xBB, 0xCC, 0xCC, 0xBB, 0xAA, 0, 0 }));
}

TEST(ByteReaderTest, ReadsInsideTheSpanAndFailsStickyPastIt)
{
    ByteReader reader(kBytes);
    // The two reads take bytes 0 to 1 and 2 to 5, each in its own byte order, and leave the cursor
    // at 6.
    EXPECT_EQ(reader.BE16(), 0x0102u);
    EXPECT_EQ(reader.LE32(), 0x06050403u);
    EXPECT_TRUE(reader.Ok());
    // Four bytes are wanted, two remain: the read gives 0, does not move,
    // and the failure stays although a smaller read afterwards fits.
    EXPECT_EQ(reader.BE32(), 0u);
    EXPECT_EQ(reader.Position(), 6u);
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.U8(), 7u);
    EXPECT_TRUE(reader.Failed());
}

TEST(ByteReaderTest, SkipSeekAndBytesNeverPassTheEnd)
{
    ByteReader reader(kBytes.data(), kBytes.size());
    // The end itself is a valid position, for Skip as for Seek; only going beyond it fails, and
    // the cursor then stays put.
    EXPECT_TRUE(reader.Skip(8));
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_FALSE(reader.Skip(1));
    EXPECT_EQ(reader.Position(), 8u);

    ByteReader other(kBytes);
    EXPECT_FALSE(other.Seek(9));
    EXPECT_TRUE(ByteReader(kBytes).Seek(8));
    // A range that does not fit comes back empty, not shortened to the 8 bytes there are.
    EXPECT_TRUE(ByteReader(kBytes).Bytes(9).empty());
    // A huge count cannot wrap the bound.
    ByteReader wrap(kBytes);
    wrap.Skip(4);
    // Added to the position, 4 + (SIZE_MAX - 2) wraps to 1 and would look as if it fitted.
    EXPECT_FALSE(wrap.Skip(SIZE_MAX - 2));
    EXPECT_FALSE(wrap.HasAt(4, SIZE_MAX - 2));
    // A null pointer makes an empty reader whatever length is claimed.
    EXPECT_EQ(ByteReader(nullptr, 100).Size(), 0u);
}

TEST(ByteReaderTest, SubReaderIsBoundedByItsParent)
{
    ByteReader parent(kBytes);
    parent.Skip(2);
    // The child covers bytes 2 to 5 and the parent moves past them at once. The child's fifth byte
    // is refused although the parent's data goes on, and that failure stays with the child.
    ByteReader child = parent.Sub(4);
    EXPECT_EQ(parent.Position(), 6u);
    EXPECT_EQ(child.BE32(), 0x03040506u);
    EXPECT_EQ(child.U8(), 0u);
    EXPECT_TRUE(child.Failed());
    EXPECT_TRUE(parent.Ok());

    // Three bytes are wanted and two remain, so both readers are marked as failed.
    ByteReader tooLong = parent.Sub(3);
    EXPECT_TRUE(parent.Failed());
    EXPECT_TRUE(tooLong.Failed());
    EXPECT_EQ(tooLong.Size(), 0u);
}

TEST(ByteReaderTest, AbsoluteReadsAndPrefixTest)
{
    ByteReader reader(kBytes);
    EXPECT_EQ(reader.BE32At(4), 0x05060708u);
    // Four bytes from offset 5 would need byte 8. Reads at a given offset answer with an empty
    // optional and leave the failure flag alone, so a caller can probe ahead.
    EXPECT_FALSE(reader.LE32At(5).has_value());
    EXPECT_FALSE(reader.U8At(8).has_value());
    EXPECT_TRUE(reader.Ok());
    const std::array<uint8_t, 4> riff { 'R', 'I', 'F', 'F' };
    ByteReader tag(riff);
    EXPECT_TRUE(tag.StartsWith("RIF"));
    EXPECT_FALSE(tag.StartsWith("RIFFS"));
    // Reading the tag from its first byte also shows that StartsWith did not move the cursor.
    // FourCC matches the little-endian load, with 'R' in the lowest byte: 0x46464952.
    EXPECT_EQ(tag.LE32(), Korzan::FourCC("RIFF"));
}

} // namespace
