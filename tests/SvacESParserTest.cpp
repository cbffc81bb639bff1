/*
 * Builds small SVAC streams bit by bit and checks what CSvacESParser reports for them. The
 * builders pack header fields, wrap them as units with start codes and escape bytes, and join
 * units into streams; table-driven and single tests then compare the parser's results with the
 * fields that went in. ParseVideoInfo and GetFrameType are given whole streams, while ParseSPS and
 * ParseSlice mostly get one unit. Order matters for slices: ParseSPS must first run on the same
 * parser object, because the slice header's layout depends on the progressive flag of the
 * sequence. The last test feeds cut and mutated input and checks only return codes and value
 * ranges.
 */
#include <ESParse/SvacESParser.h>

#include "support/EsTestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Korzan::StreamParser {
namespace {

using Testing::BitWriter;
using Testing::ExactCopy;

// Starting from zero lets a test tell what the parser wrote: a width of 0 means no size was read,
// while a frameSubType of -1 or a default rate of 25 must have come from the parser. The memset
// requires FrameRecord to stay a plain struct without members that need construction.
FrameRecord ZeroRecord()
{
    FrameRecord record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

// A unit: four-byte start code, header byte(s), then the payload with an
// emulation-prevention byte wherever two zero bytes meet a byte below 4.
std::vector<uint8_t> Unit(int type, const std::vector<uint8_t>& payload, bool twoByteHeader = false)
{
    // The unit type sits above the two lowest bits and bit 0 announces a second header byte, so
    // type 7 gives 0x1C, or 0x1D followed by 0x80.
    std::vector<uint8_t> unit = { 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>((type << 2) | (twoByteHeader ? 1 : 0)) };
    if (twoByteHeader) {
        unit.push_back(0x80);
    }
    // Counting may start at zero after the header because the header byte is nonzero for the types
    // built here, so zeros of the start code can't run on into the payload.
    int zeros = 0;
    for (uint8_t byte : payload) {
        if (zeros >= 2 && byte <= 3) {
            unit.push_back(0x03);
            // The inserted 0x03 breaks the run, so counting restarts: payload 00 00 00 01 becomes
            // 00 00 03 00 01, with no second escape before the 01.
            zeros = 0;
        }
        unit.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return unit;
}

// A payload's own 00 00 03 is written as 00 00 03 03, so finding this pattern in a built unit
// means an escape was inserted. Tests use it to prove that their input really exercises the
// unescaping. Writing the bound as i + 2 < size keeps vectors shorter than three bytes from
// wrapping the unsigned arithmetic.
bool HasEmulationPrevention(const std::vector<uint8_t>& unit)
{
    for (size_t i = 0; i + 2 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 3) {
            return true;
        }
    }
    return false;
}

// The defaults describe a progressive 352x288 sequence at 25 frames per second, so a case names
// only what differs. Designated initializers must follow the declaration order, so reordering
// members breaks the tables below.
struct SequenceFields {
    uint32_t width = 352; // coded, a multiple of 16
    uint32_t height = 288;
    bool progressive = true;
    bool doubleSize = false;
    // When this is false, fixedRate, divisor and dividend are not written at all; when only
    // fixedRate is false, the two numbers are left out.
    bool timing = true;
    bool fixedRate = true;
    // The expected rate is dividend / divisor with the fraction dropped: 30000 / 1001 gives 29.
    uint32_t divisor = 1;
    uint32_t dividend = 25;
    bool twoByteHeader = false;
};

// One layout that both sequence-header readers accept: the progressive flag
// is the first of the three single bits, the timing and fixed-rate flags are
// the two bits that ParseVideoInfo requires to be set.
std::vector<uint8_t> SequenceUnit(const SequenceFields& f)
{
    BitWriter writer;
    writer.Put(0x20, 8); // profile
    writer.Put(0x40, 8); // level
    writer.PutUE(0);
    writer.Put(1, 2);
    // Sizes are coded as the count of 16-pixel blocks minus one: 352 gives 21 and 288 gives 17. A
    // value below 16 would wrap around to a huge unsigned number.
    writer.PutUE(f.width / 16 - 1);
    writer.PutUE(f.height / 16 - 1);
    writer.Put(f.progressive, 1);
    writer.Put(1, 1);
    writer.Put(f.doubleSize, 1);
    writer.Put(f.timing, 1);
    if (f.timing) {
        writer.Put(f.fixedRate, 1);
        if (f.fixedRate) {
            writer.Put(f.divisor, 32);
            writer.Put(f.dividend, 32);
            writer.Put(1, 1);
        }
    }
    writer.Put(1, 1); // trailing bit
    return Unit(7, writer.Bytes(), f.twoByteHeader);
}

// frameNum is written in 8 bits, so it must stay below 256. The field and bottom members count
// only when the slice is built as interlaced. type is the unit type and sliceType the coded slice
// type; the two are independent, and different parser methods look at each.
struct SliceFields {
    int type = 2;
    uint32_t frameNum = 7;
    bool field = false;
    bool bottom = false;
    uint32_t firstMb = 0;
    uint32_t sliceType = 2;
};

// The progressive argument must match the sequence header that the parser has seen, since it
// decides whether the field bits are present.
std::vector<uint8_t> SliceUnit(const SliceFields& f, bool progressive)
{
    BitWriter writer;
    writer.PutUE(0);
    writer.Put(f.frameNum, 8);
    if (f.type == 2 || f.type == 4) {
        writer.PutUE(0);
    }
    if (!progressive) {
        writer.Put(f.field, 1);
        // The bottom bit exists only after a set field bit, so a frame of an interlaced sequence
        // spends one bit here and a field spends two.
        if (f.field) {
            writer.Put(f.bottom, 1);
        }
    }
    writer.PutUE(f.firstMb);
    writer.PutUE(f.sliceType);
    writer.Put(0xA5, 8); // slice data
    return Unit(f.type, writer.Bytes());
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// --- sequence header --------------------------------------------------------

struct SequenceCase {
    const char* what;
    SequenceFields fields;
    int width, height, frameRate; // ParseVideoInfo
    int spsWidth, spsHeight, spsFrameRate; // ParseSPS; spsWidth -1: not checked
};

// The two readers differ on purpose in the expected values. ParseVideoInfo turns 1920x1088 into
// 1080 lines and 1280x736 into 720, and doubles the size when the third flag is set; ParseSPS
// reports the coded size. Both fall back to 25 when there is no usable rate, including divisor 0.
const SequenceCase kSequenceCases[] = {
    { "CIF at 25", {}, 352, 288, 25, 352, 288, 25 },
    { "1088 coded lines are reported as 1080", { .width = 1920, .height = 1088, .divisor = 1001, .dividend = 30000 },
        1920, 1080, 29, 1920, 1088, 29 },
    { "736 coded lines are reported as 720", { .width = 1280, .height = 736, .divisor = 1, .dividend = 50 }, 1280, 720,
        50, 1280, 736, 50 },
    { "1088 lines at another width stay", { .width = 1440, .height = 1088 }, 1440, 1088, 25, 1440, 1088, 25 },
    { "no timing", { .width = 720, .height = 576, .timing = false }, 720, 576, 25, 720, 576, 25 },
    { "timing without fixed rate", { .width = 720, .height = 576, .fixedRate = false }, 720, 576, 25, 720, 576, 25 },
    { "divisor 0", { .divisor = 0, .dividend = 25 }, 352, 288, 25, 352, 288, 25 },
    { "interlaced", { .progressive = false, .divisor = 1, .dividend = 50 }, 352, 288, 50, 352, 288, 50 },
    { "size doubled by the third flag", { .doubleSize = true }, 704, 576, 25, 352, 288, 25 },
    { "two-byte unit header", { .twoByteHeader = true }, 352, 288, 25, -1, 0, 0 },
};

class SvacSequenceTest : public ::testing::TestWithParam<SequenceCase> { };

TEST_P(SvacSequenceTest, BothReadersTakeSizeAndRateFromTheSequenceHeader)
{
    const SequenceCase& c = GetParam();
    const std::vector<uint8_t> sequence = SequenceUnit(c.fields);
    const ExactCopy stream(Concat({ sequence, SliceUnit({ .type = 2 }, true) }));
    CSvacESParser parser;
    EXPECT_EQ(parser.GetEncodeType(), SP_ENC_SVAC);
    FrameRecord record = ZeroRecord();
    EXPECT_EQ(parser.ParseVideoInfo(stream.data(), stream.size(), &record), 0);
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    EXPECT_EQ(record.frameRate, c.frameRate);
    EXPECT_EQ(record.frameSubType, 0);

    if (c.spsWidth >= 0) {
        const ExactCopy unit(sequence);
        SpsInfo info;
        // A wrong starting width makes sure that ParseSPS writes the field, rather than leaving a
        // value that happens to match.
        info.width = 99;
        EXPECT_EQ(parser.ParseSPS(unit.data(), unit.size(), &info), 0);
        EXPECT_EQ(info.width, c.spsWidth);
        EXPECT_EQ(info.height, c.spsHeight);
        EXPECT_EQ(info.frameRate, c.spsFrameRate);
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, SvacSequenceTest, ::testing::ValuesIn(kSequenceCases));

// Wherever they start within a byte, 31 zero bits cover at least three whole zero bytes, so an
// escape byte lands inside the divisor. A reader that failed to drop it would see shifted bits and
// not arrive at 30 / 1.
TEST(SvacESParser, TimingFieldWithEmulationPreventionIsReadAsCoded)
{
    // Divisor 1 is 31 zero bits: the coded unit must carry 00 00 03.
    const std::vector<uint8_t> sequence = SequenceUnit({ .divisor = 1, .dividend = 30 });
    ASSERT_TRUE(HasEmulationPrevention(sequence));
    const ExactCopy stream(Concat({ sequence, SliceUnit({ .type = 1, .sliceType = 0 }, true) }));
    CSvacESParser parser;
    FrameRecord record = ZeroRecord();
    EXPECT_EQ(parser.ParseVideoInfo(stream.data(), stream.size(), &record), 0);
    EXPECT_EQ(record.frameRate, 30);
    EXPECT_EQ(record.frameSubType, 1);
    SpsInfo info;
    const ExactCopy unit(sequence);
    EXPECT_EQ(parser.ParseSPS(unit.data(), unit.size(), &info), 0);
    EXPECT_EQ(info.frameRate, 30);
}

TEST(SvacESParser, TruncatedSequenceHeaderLeavesWhatWasNotRead)
{
    // The rate is 50 so that a rate really read can be told from the default of 25.
    const std::vector<uint8_t> sequence = SequenceUnit({ .width = 720, .height = 576, .divisor = 1, .dividend = 50 });
    CSvacESParser parser;
    for (size_t cut = 0; cut < sequence.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const ExactCopy prefix(std::vector<uint8_t>(sequence.begin(), sequence.begin() + cut));
        FrameRecord record = ZeroRecord();
        // A cut header is no error for ParseVideoInfo, even with an empty prefix: it returns 0 and
        // fills in defaults. Width must be absent or complete, never a partly read number.
        EXPECT_EQ(parser.ParseVideoInfo(prefix.data(), prefix.size(), &record), 0);
        EXPECT_TRUE(record.width == 0 || record.width == 720);
        EXPECT_TRUE(record.frameRate == 25 || record.frameRate == 50);
        EXPECT_EQ(record.frameSubType, -1);

        SpsInfo info;
        const int result = parser.ParseSPS(prefix.data(), prefix.size(), &info);
        // ParseSPS may report failure with -1, but what it leaves behind must still be either
        // untouched or valid. The prefix from which it starts to succeed is not pinned down.
        if (result != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(info.width == 0 || info.width == 720);
            EXPECT_TRUE(info.frameRate == 0 || info.frameRate == 25);
        }
    }
    SpsInfo info;
    // The nonzero length shows that the null pointer itself is what gets refused.
    EXPECT_EQ(parser.ParseSPS(nullptr, 10, &info), -1);
    EXPECT_EQ(parser.ParseSPS(sequence.data(), static_cast<int>(sequence.size()), nullptr), -1);
    FrameRecord record = ZeroRecord();
    EXPECT_EQ(parser.ParseVideoInfo(nullptr, 10, &record), -1);
}

// --- units and picture type -------------------------------------------------

TEST(SvacESParser, PictureTypeFromTheFirstSliceUnit)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        int subType; // ParseVideoInfo
        int frameType; // GetFrameType
        int width;
    };
    const std::vector<uint8_t> cif = SequenceUnit({});
    const std::vector<uint8_t> pal = SequenceUnit({ .width = 720, .height = 576 });
    // The type 1 and type 3 slices keep the default sliceType of 2, yet 1 is expected, so the
    // picture type here comes from the unit type and not from the slice header. Without a slice
    // the two methods disagree: ParseVideoInfo gives -1, while GetFrameType gives 1.
    const Case cases[] = {
        { "I slice, type 2", Concat({ cif, SliceUnit({ .type = 2 }, true) }), 0, 0, 352 },
        { "I slice, type 4", Concat({ cif, SliceUnit({ .type = 4 }, true) }), 0, 0, 352 },
        { "other slice, type 1", Concat({ cif, SliceUnit({ .type = 1 }, true) }), 1, 1, 352 },
        { "other slice, type 3", Concat({ cif, SliceUnit({ .type = 3 }, true) }), 1, 1, 352 },
        { "other units before the slice",
            Concat({ Unit(9, { 0x10 }), cif, Unit(8, { 0x10 }), SliceUnit({ .type = 2 }, true) }), 0, 0, 352 },
        { "only the first slice counts",
            Concat({ cif, SliceUnit({ .type = 1 }, true), SliceUnit({ .type = 2 }, true) }), 1, 1, 352 },
        { "last sequence header before the first slice", Concat({ cif, pal, SliceUnit({ .type = 2 }, true), cif }), 0,
            0, 720 },
        { "no slice", cif, -1, 1, 352 },
    };
    for (const Case& c : cases) {
        CSvacESParser parser;
        const ExactCopy stream(c.stream);
        FrameRecord record = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(stream.data(), stream.size(), &record), 0) << c.what;
        EXPECT_EQ(record.frameSubType, c.subType) << c.what;
        EXPECT_EQ(record.width, c.width) << c.what;
        EXPECT_EQ(parser.GetFrameType(stream.data(), stream.size()), c.frameType) << c.what;
    }
}

TEST(SvacESParser, PictureAndFrameBeginByUnitType)
{
    CSvacESParser parser;
    for (int type = 0; type < 16; ++type) {
        // The leading 0x55 puts the three-byte start code at offset 1, so the parser has to search
        // for it. Type 7, for example, begins a frame but holds no picture.
        const ExactCopy unit(std::vector<uint8_t> { 0x55, 0x00, 0x00, 0x01, static_cast<uint8_t>(type << 2) });
        EXPECT_EQ(parser.HasPicture(unit.data(), unit.size()), type >= 1 && type <= 4) << type;
        EXPECT_EQ(parser.IsFrameBegin(unit.data(), unit.size()), type >= 1 && type <= 9) << type;
    }
    // A start code with no byte after it has no unit type, so both answers must be false without
    // reading past the end.
    const ExactCopy noHeader(std::vector<uint8_t> { 0x00, 0x00, 0x01 });
    EXPECT_FALSE(parser.HasPicture(noHeader.data(), noHeader.size()));
    EXPECT_FALSE(parser.IsFrameBegin(noHeader.data(), noHeader.size()));
    EXPECT_FALSE(parser.HasPicture(nullptr, 8));
}

// --- slices -----------------------------------------------------------------

constexpr uint32_t kLongFirstMb = (1u << 21) - 1;

struct SliceCase {
    const char* what;
    bool progressive;
    SliceFields fields;
    // Expected codes are 0 for I, 1 for P, 2 for B and -1 for an unknown slice type.
    int frameType;
    // 1 is a top field, 2 a bottom field and 3 a whole frame.
    int picStructure;
};

const SliceCase kSliceCases[] = {
    { "I slice of a progressive picture", true, { .type = 2, .sliceType = 2 }, 0, 3 },
    { "slice type 5 is I", true, { .type = 4, .sliceType = 5 }, 0, 3 },
    { "slice type 0 is P", true, { .type = 1, .sliceType = 0 }, 1, 3 },
    { "slice type 3 is P", true, { .type = 3, .sliceType = 3 }, 1, 3 },
    { "slice type 1 is B", true, { .type = 1, .sliceType = 1 }, 2, 3 },
    { "slice type 4 is B", true, { .type = 1, .sliceType = 4 }, 2, 3 },
    { "slice type 6 is unknown", true, { .type = 1, .sliceType = 6 }, -1, 3 },
    { "frame of an interlaced sequence", false, { .type = 2, .field = false }, 0, 3 },
    { "top field", false, { .type = 2, .field = true, .bottom = false }, 0, 1 },
    { "bottom field", false, { .type = 1, .field = true, .bottom = true, .sliceType = 0 }, 1, 2 },
    { "later slice of a picture", true, { .type = 1, .frameNum = 200, .firstMb = 396, .sliceType = 0 }, 1, 3 },
    // frame_num 0 and a 21-zero prefix make the bytes 80 00 00 00 ...
    { "first macroblock behind emulation prevention", true,
        { .type = 1, .frameNum = 0, .firstMb = kLongFirstMb, .sliceType = 0 }, 1, 3 },
};

class SvacSliceTest : public ::testing::TestWithParam<SliceCase> { };

TEST_P(SvacSliceTest, ReadsTheSliceHeaderWithTheProgressiveFlagOfTheSequence)
{
    const SliceCase& c = GetParam();
    CSvacESParser parser;
    SpsInfo sps;
    const ExactCopy sequence(SequenceUnit({ .progressive = c.progressive }));
    // The parser remembers the progressive flag from this call for ParseSlice. Were an interlaced
    // frame slice read as progressive, its bits 0 1 011 would yield first macroblock 1 and slice
    // type 0 instead of 0 and 2, so there is no point in going on if this fails.
    ASSERT_EQ(parser.ParseSPS(sequence.data(), sequence.size(), &sps), 0);

    const std::vector<uint8_t> bytes = SliceUnit(c.fields, c.progressive);
    if (c.fields.firstMb == kLongFirstMb) {
        ASSERT_TRUE(HasEmulationPrevention(bytes));
    }
    const ExactCopy slice(bytes);
    SliceInfo info;
    // 9 is outside the valid range, so a structure that ParseSlice fails to set is noticed.
    info.picStructure = 9;
    EXPECT_EQ(parser.ParseSlice(slice.data(), slice.size(), &info), 0);
    EXPECT_EQ(info.frameType, c.frameType);
    EXPECT_EQ(info.picStructure, c.picStructure);
    EXPECT_EQ(info.firstMb, static_cast<int>(c.fields.firstMb));
    EXPECT_EQ(info.sliceType, static_cast<int>(c.fields.sliceType));
    EXPECT_EQ(info.frameNum, static_cast<int>(c.fields.frameNum));
}

INSTANTIATE_TEST_SUITE_P(Headers, SvacSliceTest, ::testing::ValuesIn(kSliceCases));

TEST(SvacESParser, SliceHeaderCutShortIsReported)
{
    CSvacESParser parser;
    // The first macroblock of 1000 takes 19 bits, which makes the header fields 1 + 8 + 1 + 19 + 3
    // = 32 bits. The slice type therefore ends exactly with the fourth payload byte.
    const std::vector<uint8_t> slice = SliceUnit({ .type = 2, .firstMb = 1000, .sliceType = 2 }, true);
    // Up to the byte that completes slice_type (the last byte is slice data).
    for (size_t cut = 0; cut + 2 < slice.size(); ++cut) {
        const ExactCopy prefix(std::vector<uint8_t>(slice.begin(), slice.begin() + cut));
        SliceInfo info;
        EXPECT_EQ(parser.ParseSlice(prefix.data(), prefix.size(), &info), -1) << "cut " << cut;
        // On failure the result must hold these neutral values, not the fields that were decoded
        // before the data ran out.
        EXPECT_EQ(info.frameType, -1);
        EXPECT_EQ(info.firstMb, -1);
        EXPECT_EQ(info.picStructure, 0);
    }
    SliceInfo info;
    EXPECT_EQ(parser.ParseSlice(nullptr, 10, &info), -1);
    EXPECT_EQ(parser.ParseSlice(slice.data(), static_cast<int>(slice.size()), nullptr), -1);
}

// --- robustness -------------------------------------------------------------

TEST(SvacESParser, DamagedAndTruncatedHeadersStayInBoundsAndInRange)
{
    // The seeds cover two slices after a sequence header, an interlaced field behind a two-byte
    // header, a sequence header alone, and a slice alone with an escape byte in it.
    const std::vector<uint8_t> seeds[] = {
        Concat({ SequenceUnit({ .width = 1920, .height = 1088, .divisor = 1001, .dividend = 30000 }),
            SliceUnit({ .type = 2, .firstMb = 0 }, true), SliceUnit({ .type = 2, .firstMb = 120 }, true) }),
        Concat({ SequenceUnit({ .progressive = false, .twoByteHeader = true }),
            SliceUnit({ .type = 1, .field = true, .bottom = true, .sliceType = 0 }, false) }),
        SequenceUnit({ .doubleSize = true, .divisor = 1, .dividend = 50 }),
        SliceUnit({ .type = 3, .frameNum = 0, .firstMb = kLongFirstMb, .sliceType = 5 }, true),
    };

    // One parser serves all inputs, so state left by a damaged sequence header carries over into
    // later calls, and those must cope with it too.
    CSvacESParser parser;
    // ASSERT macros return from the enclosing function, so a failure ends only this call of the
    // lambda and the loops below go on with the next input.
    auto check = [&parser](const std::vector<uint8_t>& bytes) {
        const ExactCopy copy(bytes);
        FrameRecord record = ZeroRecord();
        ASSERT_EQ(parser.ParseVideoInfo(copy.data(), copy.size(), &record), 0);
        ASSERT_GE(record.width, 0);
        ASSERT_GE(record.height, 0);
        ASSERT_NE(record.frameRate, 0);
        ASSERT_TRUE(record.frameSubType >= -1 && record.frameSubType <= 1);
        const int type = parser.GetFrameType(copy.data(), copy.size());
        ASSERT_TRUE(type == 0 || type == 1);
        // The answers are ignored, since damaged input has no expected one; the calls only have to
        // survive it.
        parser.HasPicture(copy.data(), copy.size());
        parser.IsFrameBegin(copy.data(), copy.size());

        SpsInfo sps;
        const int spsResult = parser.ParseSPS(copy.data(), copy.size(), &sps);
        ASSERT_TRUE(spsResult == 0 || spsResult == -1);
        ASSERT_GE(sps.width, 0);
        ASSERT_GE(sps.height, 0);
        SliceInfo slice;
        const int sliceResult = parser.ParseSlice(copy.data(), copy.size(), &slice);
        ASSERT_TRUE(sliceResult == 0 || sliceResult == -1);
        ASSERT_TRUE(slice.frameType >= -1 && slice.frameType <= 2);
        ASSERT_TRUE(slice.picStructure >= 0 && slice.picStructure <= 3);
        ASSERT_GE(slice.firstMb, -1);
    };
    for (const auto& seed : seeds) {
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            check(std::vector<uint8_t>(seed.begin(), seed.begin() + cut));
        }
    }
    // Units longer than the 256 bytes that the slice and sequence readers copy.
    check(std::vector<uint8_t>(600, 0x00));
    // The 0xFF bytes contain no start code, so they extend the sequence unit instead of beginning
    // a new one.
    check(Concat({ SequenceUnit({}), std::vector<uint8_t>(400, 0xFF) }));

    Testing::Mutator mutator(0x53564143);
    for (int round = 0; round < 8000; ++round) {
        // The 4 is the number of seeds written out by hand, so change it together with the array.
        check(mutator.Mutate(seeds[mutator.Below(4)]));
    }
}

} // namespace
} // namespace Korzan::StreamParser
