// The H.264 elementary-stream parser: real x264 streams (tests/data/es,
// made by make_es_samples.sh) checked against ffprobe's reading of them, and
// hand-made parameter sets and slice headers for the rules real encoders do
// not exercise (field pictures, cropping of other chroma formats, damaged
// headers).
#include "ESParse/H264ESParser.h"

#include "support/AnnexB.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace Korzan::StreamParser;
using namespace Korzan::Testing;

namespace {

// NAL header bytes. The low five bits are nal_unit_type, so 0x67 is type 7, 0x68 type 8, 0x65 type
// 5, 0x41 type 1, 0x06 type 6, 0x09 type 9 and 0x0C type 12; the bits above them hold nal_ref_idc.
constexpr uint8_t kSpsHeader = 0x67;
constexpr uint8_t kPpsHeader = 0x68;
constexpr uint8_t kIdrHeader = 0x65;
constexpr uint8_t kSliceHeader = 0x41;
constexpr uint8_t kSeiHeader = 0x06;
constexpr uint8_t kAudHeader = 0x09;
constexpr uint8_t kFillerHeader = 0x0C;

// Masks off nal_ref_idc, so 0x67 and 0x27 both give 7.
int NalType(uint8_t header)
{
    return header & 0x1F;
}

// The fields of a hand-made sequence parameter set.
struct SpsFields {
    // The defaults describe a progressive 352x288 picture: (21 + 1) * 16 by (17 + 1) * 16. Tests
    // change only the fields they are about, so a new default here shifts the expected values of
    // many cases.
    uint32_t profileIdc = 66;
    uint32_t chromaFormatIdc = 1; // written for the profiles that carry it
    bool scalingMatrix = false;
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 2;
    uint32_t pocCycleLength = 0;
    uint32_t widthInMbsMinus1 = 21;
    // Counts map units, not macroblock rows. With frameMbsOnly false each unit covers two rows, so
    // the default 17 then means 18 * 2 * 16 = 576 lines.
    uint32_t heightInMapUnitsMinus1 = 17;
    bool frameMbsOnly = true;
    bool cropping = false;
    // In crop units, not pixels. The size of a unit depends on the chroma format and on
    // frameMbsOnly; for 4:2:0 frames it is two columns by two lines.
    uint32_t crop[4] = { 0, 0, 0, 0 }; // left, right, top, bottom
    bool vui = false;
    bool timing = false;
    // A frame lasts two ticks, so the rate is timeScale / (2 * numUnitsInTick); the defaults give
    // 50 / 2 = 25. That equals the rate the parser reports without timing, so a test that must
    // prove the timing was read needs another value.
    uint32_t numUnitsInTick = 1;
    uint32_t timeScale = 50;
    size_t tailBytes = 0; // HRD-like filler after the timing information
};

// Writes the fields in the bit order of the H.264 syntax. Nothing marks a field's position, so one
// element left out or added shifts everything after it, and the optional parts must follow the
// same conditions the parser applies.
std::vector<uint8_t> MakeSps(const SpsFields& f)
{
    RbspWriter w;
    // Profile, constraint flags, level 3.0 and the parameter set id.
    w.Bits(f.profileIdc, 8).Bits(0, 8).Bits(30, 8).UE(0);
    // Of the profiles that carry chroma format, bit depths and scaling lists, only the two used by
    // the tests are listed. A case with another such profile must be added here, or its set would
    // lack these fields.
    if (f.profileIdc == 100 || f.profileIdc == 244) {
        w.UE(f.chromaFormatIdc);
        if (f.chromaFormatIdc == 3) {
            // separate_colour_plane_flag exists only for 4:4:4.
            w.Bit(false);
        }
        // Both bit depths are 8 (coded as 0), there is no lossless bypass, and the last bit tells
        // whether scaling lists follow.
        w.UE(0).UE(0).Bit(false).Bit(f.scalingMatrix);
        if (f.scalingMatrix) {
            // Eight lists is the count for chroma formats other than 4:4:4, which carries twelve,
            // so scalingMatrix goes with chromaFormatIdc 0 to 2.
            for (int list = 0; list < 8; ++list) {
                w.Bit(true);
                // Deltas that swing the scale between 8 and 135 (long codes).
                for (int j = 0; j < (list < 6 ? 16 : 64); ++j) {
                    // The scale starts at 8, goes to 135 and back, and never reaches 0, which
                    // would end a list early. Each delta takes 15 bits, so the 6 * 16 + 2 * 64 =
                    // 224 of them fill 420 bytes.
                    w.SE(j % 2 == 0 ? 127 : -127);
                }
            }
        }
    }
    w.UE(f.log2MaxFrameNumMinus4).UE(f.pocType);
    if (f.pocType == 0) {
        w.UE(2);
    } else if (f.pocType == 1) {
        // Type 1 has two signed offsets before the cycle length, so signed codes have to be
        // stepped over correctly to reach the picture size.
        w.Bit(false).SE(-2).SE(1).UE(f.pocCycleLength);
        for (uint32_t i = 0; i < f.pocCycleLength; ++i) {
            // Starts at -3, so a cycle of 15 runs from -3 to 11 and covers negative, zero and
            // positive codes of different lengths.
            w.SE(static_cast<int32_t>(i) - 3);
        }
    }
    // One reference frame and no gaps in frame_num come before the size; the scan flag comes right
    // after it.
    w.UE(1).Bit(false).UE(f.widthInMbsMinus1).UE(f.heightInMapUnitsMinus1).Bit(f.frameMbsOnly);
    if (!f.frameMbsOnly) {
        w.Bit(true); // mb_adaptive_frame_field_flag
    }
    // direct_8x8_inference_flag, which the standard requires to be 1 when frame_mbs_only_flag is
    // 0, then the cropping flag.
    w.Bit(true).Bit(f.cropping);
    if (f.cropping) {
        for (uint32_t offset : f.crop) {
            w.UE(offset);
        }
    }
    w.Bit(f.vui);
    if (f.vui) {
        w.Bit(true).Bits(255, 8).Bits(4, 16).Bits(3, 16); // extended sample aspect ratio
        w.Bit(false); // overscan
        // The video signal type with its optional colour description. These fields, like the
        // aspect ratio above, sit before the timing and must be stepped over bit by bit to find
        // it.
        w.Bit(true).Bits(5, 3).Bit(false).Bit(true).Bits(1, 8).Bits(1, 8).Bits(1, 8);
        w.Bit(true).UE(1).UE(1); // chroma location
        w.Bit(f.timing);
        if (f.timing) {
            // Both values are full 32-bit fields, so a time scale with the top bit set is legal
            // input. The last bit is fixed_frame_rate_flag.
            w.Bits(f.numUnitsInTick, 32).Bits(f.timeScale, 32).Bit(true);
        }
        for (size_t i = 0; i < f.tailBytes; ++i) {
            // The first bit of 0xA5 is 1, so a reader that goes on past the timing would take it
            // as an HRD being present. Only the length of the tail matters to the tests.
            w.Bits(0xA5, 8);
        }
        w.Bit(false).Bit(false).Bit(false).Bit(false); // no HRD, pic_struct, restriction
    }
    w.Trailing();
    return MakeNal({ kSpsHeader }, w.Rbsp());
}

// A slice header with some coded data after it.
struct SliceFields {
    uint8_t header = kIdrHeader;
    uint32_t firstMb = 0;
    uint32_t sliceType = 7;
    // Must equal log2MaxFrameNumMinus4 + 4 of the SPS the parser took last. The default 4 fits the
    // default SpsFields; with any other width the parser reads frame_num and the field flags from
    // the wrong bits.
    int frameNumBits = 4;
    uint32_t frameNum = 0;
    bool fieldFlags = false; // write field_pic_flag (frame_mbs_only_flag 0)
    bool field = false;
    bool bottom = false;
};

// Stops the real header after the field flags, since the tests check nothing beyond them; the bits
// that follow stand in for the rest of the slice.
std::vector<uint8_t> MakeSlice(const SliceFields& f)
{
    RbspWriter w;
    w.UE(f.firstMb).UE(f.sliceType).UE(0).Bits(f.frameNum, f.frameNumBits);
    if (f.fieldFlags) {
        w.Bit(f.field);
        // bottom_field_flag is present only in a field picture, so bottom has no effect while
        // field is false.
        if (f.field) {
            w.Bit(f.bottom);
        }
    }
    w.Bits(0x5A3C, 16).Bits(0x00000001, 32).Trailing(); // coded data, with an emulation-prevention byte
    return MakeNal({ f.header }, w.Rbsp());
}

// The payload is just the stop bit. That is enough for tests that look at the NAL type alone.
std::vector<uint8_t> MakeSimpleNal(uint8_t header)
{
    return MakeNal({ header }, { 0x80 });
}

// The bytes in a heap block of exactly their size, so that AddressSanitizer
// sees any read past them.
std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& bytes)
{
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// The parser takes its lengths as int, while vectors count in size_t.
int Length(const std::vector<uint8_t>& bytes)
{
    return static_cast<int>(bytes.size());
}

// Returns the record, so the call has to be checked with EXPECT_EQ: ASSERT_EQ works only in
// functions returning void. The parser comes by reference because it keeps key-frame values from
// one call to the next.
FrameRecord VideoInfo(CH264ESParser& parser, const std::vector<uint8_t>& data)
{
    FrameRecord frame {};
    EXPECT_EQ(parser.ParseVideoInfo(data.data(), Length(data), &frame), 0);
    return frame;
}

// ---------------------------------------------------------------------------
// Real streams

class H264Samples : public ::testing::TestWithParam<EsSample> {
protected:
    // A fatal failure here keeps the test body from running, so the tests can index units and
    // frameTypes together without checking the sizes again.
    void SetUp() override
    {
        stream = ReadTestFile("es/" + GetParam().file);
        ASSERT_FALSE(stream.empty()) << GetParam().file;
        // Type 9 is the access unit delimiter, so a sample must have been encoded with delimiters
        // to be split correctly.
        units = SplitAccessUnits(stream, [](uint8_t header) { return NalType(header) == 9; });
        // frameTypes holds one letter per picture; equal counts are what make units[i] and
        // frameTypes[i] the same picture.
        ASSERT_EQ(units.size(), GetParam().frameTypes.size());
    }

    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> units;
};

TEST_P(H264Samples, SequenceParameterSetGivesSizeRateAndScan)
{
    const EsSample& sample = GetParam();
    CH264ESParser parser;
    int sets = 0;
    for (const NalPiece& piece : SplitNalUnits(stream)) {
        if (NalType(stream[piece.headerOffset]) != 7) {
            continue;
        }
        ++sets;
        std::vector<uint8_t> nal = PieceBytes(stream, piece);
        // Parsed from a block of the NAL's exact size, so a read past a real SPS shows up under
        // AddressSanitizer.
        auto exact = ExactCopy(nal);
        SpsInfo sps;
        ASSERT_EQ(parser.ParseSPS(exact.get(), Length(nal), &sps), 0);
        EXPECT_EQ(sps.width, sample.width);
        EXPECT_EQ(sps.height, sample.height);
        EXPECT_EQ(sps.frameRate, sample.rateNumerator / sample.rateDenominator);
        EXPECT_EQ(sps.interlaced, sample.interlaced);
    }
    // Without this a stream in which no SPS was found would pass with the loop body never run.
    EXPECT_GE(sets, 1);
}

TEST_P(H264Samples, AccessUnitsGiveFrameTypesAndKeepTheKeyFrameValues)
{
    const EsSample& sample = GetParam();
    // One parser for the whole stream, fed in order: P and B pictures report the values of the
    // last key frame, so a fresh parser per unit would have no size to give for them.
    CH264ESParser parser;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const std::vector<uint8_t>& unit = units[i];
        int expectedType = FrameTypeCode(sample.frameTypes[i]);
        FrameRecord frame = VideoInfo(parser, unit);
        EXPECT_EQ(frame.frameSubType, expectedType);
        EXPECT_EQ(frame.width, sample.width);
        EXPECT_EQ(frame.height, sample.height);
        EXPECT_EQ(frame.frameRate, sample.rateNumerator / sample.rateDenominator);
        // Expected of interlaced samples too. Interlacing is a property of the SPS, while the
        // picture structure comes from the slice headers, and these samples code their pictures as
        // frames.
        EXPECT_EQ(frame.picStructure, kPicStructureFrame);
        // The single-purpose calls must agree with ParseVideoInfo on the same bytes.
        EXPECT_EQ(parser.GetFrameType(unit.data(), Length(unit)), expectedType);
        EXPECT_EQ(parser.GetPictureStructure(unit.data(), Length(unit)), kPicStructureFrame);
        EXPECT_TRUE(parser.HasPicture(unit.data(), Length(unit)));
        EXPECT_TRUE(parser.IsFrameBegin(unit.data(), Length(unit)));
    }
}

// Feeds the stream NAL by NAL instead of by access unit. The SPS has to reach ParseSPS before the
// slices, because ParseSlice depends on what the last SPS said about frame_num and field flags.
TEST_P(H264Samples, SliceHeadersGiveFirstMacroblockAndPictureStart)
{
    const EsSample& sample = GetParam();
    CH264ESParser parser;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const std::vector<uint8_t>& unit = units[i];
        int slices = 0;
        // Starts below 0 so that the first slice, at macroblock 0, passes the strictly rising
        // check.
        int lastFirstMb = -1;
        for (const NalPiece& piece : SplitNalUnits(unit)) {
            std::vector<uint8_t> nal = PieceBytes(unit, piece);
            uint8_t header = unit[piece.headerOffset];
            if (NalType(header) == 7) {
                SpsInfo sps;
                ASSERT_EQ(parser.ParseSPS(nal.data(), Length(nal), &sps), 0); // sets the slice layout
            }
            // Types 1 and 5 are the slices these streams are expected to hold; any other NAL must
            // not count as a picture.
            if (NalType(header) != 1 && NalType(header) != 5) {
                EXPECT_FALSE(parser.HasPicture(nal.data(), Length(nal)));
                continue;
            }
            SliceInfo slice;
            ASSERT_EQ(parser.ParseSlice(nal.data(), Length(nal), &slice), 0);
            EXPECT_EQ(slice.frameType, FrameTypeCode(sample.frameTypes[i]));
            EXPECT_EQ(slice.picStructure, kPicStructureFrame);
            EXPECT_GT(slice.firstMb, lastFirstMb);
            // Ties both ways: the first slice of a unit starts at macroblock 0, and no later one
            // does. A unit holding two pictures would fail here.
            EXPECT_EQ(slice.firstMb == 0, slices == 0);
            EXPECT_EQ(parser.IsFrameBegin(nal.data(), Length(nal)), slice.firstMb == 0);
            EXPECT_TRUE(parser.HasPicture(nal.data(), Length(nal)));
            lastFirstMb = slice.firstMb;
            ++slices;
        }
        EXPECT_GE(slices, 1);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// so two sample files may not differ only in their extension or in replaced characters.
std::string SampleName(const ::testing::TestParamInfo<EsSample>& info)
{
    std::string name = info.param.file.substr(0, info.param.file.find('.'));
    for (char& c : name) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// The sample list is read while the tests are being registered, so each listed .h264 sample gets
// its own set of tests without a change here.
INSTANTIATE_TEST_SUITE_P(EsData, H264Samples, ::testing::ValuesIn(ReadEsSamples(".h264")), SampleName);

TEST(H264ESParser, SamplesCoverCroppingInterlaceAndBFrames)
{
    // Guards the sample set itself: the checks above mean little without these.
    std::vector<EsSample> samples = ReadEsSamples(".h264");
    bool cropped1080 = false;
    bool interlaced = false;
    bool bFrames = false;
    for (const EsSample& sample : samples) {
        // 1080 is no multiple of 16 (67.5 macroblock rows), so a picture of that height can only
        // come from a cropped SPS.
        cropped1080 |= sample.height == 1080;
        interlaced |= sample.interlaced == 1;
        bFrames |= sample.frameTypes.find('B') != std::string::npos;
    }
    EXPECT_TRUE(cropped1080 && interlaced && bFrames);
}

// ---------------------------------------------------------------------------
// Sequence parameter sets

struct SpsCase {
    const char* name;
    SpsFields fields;
    // The return value of ParseSPS. The expected values are compared whatever it is, so a failing
    // row also states that nothing but zeros comes out.
    int result;
    SpsInfo expected;
};

// Applies the edits in order to the default set, so a row names only what it changes. The edits
// are plain function pointers, which means the lambdas cannot capture anything.
SpsFields Fields(std::initializer_list<void (*)(SpsFields&)> edits)
{
    SpsFields fields;
    for (auto edit : edits) {
        edit(fields);
    }
    return fields;
}

// Expected values are width, height, frame rate and interlaced. A result of 0 with all zeros means
// the set is intact but uses something the parser does not support; -1 means the set is damaged or
// out of range.
const SpsCase kSpsCases[] = {
    { "Cif", Fields({}), 0, { 352, 288, 25, 0 } },
    { "Crop1080", Fields({ [](SpsFields& f) {
         // 120 * 16 = 1920 wide and 68 * 16 = 1088 high; the bottom crop of 4 units takes 4 * 2 =
         // 8 lines, leaving 1080.
         f.profileIdc = 100;
         f.widthInMbsMinus1 = 119;
         f.heightInMapUnitsMinus1 = 67;
         f.cropping = true;
         f.crop[3] = 4;
         f.vui = true;
         f.timing = true;
     } }),
        0, { 1920, 1080, 25, 0 } },
    { "Interlaced576", Fields({ [](SpsFields& f) {
         // 45 * 16 = 720 wide. The 18 map units count double because frame_mbs_only_flag is 0: 18
         // * 2 * 16 = 576.
         f.widthInMbsMinus1 = 44;
         f.frameMbsOnly = false;
     } }),
        0, { 720, 576, 25, 1 } },
    { "InterlacedCropCountsFieldLines", Fields({ [](SpsFields& f) {
         // 34 map units give 34 * 32 = 1088 lines. In an interlaced 4:2:0 set a vertical crop unit
         // is four frame lines, so 2 units take 8 and leave 1080; counting two lines per unit
         // would give 1084.
         f.widthInMbsMinus1 = 119;
         f.heightInMapUnitsMinus1 = 33;
         f.frameMbsOnly = false;
         f.cropping = true;
         f.crop[3] = 2;
     } }),
        0, { 1920, 1080, 25, 1 } },
    { "NtscTiming", Fields({ [](SpsFields& f) {
         // 60000 / (2 * 1001) is 29.97, and the fraction is dropped, not rounded.
         f.vui = true;
         f.timing = true;
         f.numUnitsInTick = 1001;
         f.timeScale = 60000;
     } }),
        0, { 352, 288, 29, 0 } },
    { "VuiWithoutTiming", Fields({ [](SpsFields& f) { f.vui = true; } }), 0, { 352, 288, 25, 0 } },
    { "TimingOfZeroTicks", Fields({ [](SpsFields& f) {
         // Zero ticks would be a division by zero; the rate falls back to 25, as if there were no
         // timing.
         f.vui = true;
         f.timing = true;
         f.numUnitsInTick = 0;
     } }),
        0, { 352, 288, 25, 0 } },
    { "HugeTimeScaleStaysPositive", Fields({ [](SpsFields& f) {
         // 0xF0000000 is 4026531840, and divided by 2 * 1000 it gives 2013265. Held in a signed
         // 32-bit integer the time scale would be negative, and so would the rate.
         f.vui = true;
         f.timing = true;
         f.numUnitsInTick = 1000;
         f.timeScale = 0xF0000000;
     } }),
        0, { 352, 288, 2013265, 0 } },
    { "PocType0", Fields({ [](SpsFields& f) { f.pocType = 0; } }), 0, { 352, 288, 25, 0 } },
    { "PocCycleOf15", Fields({ [](SpsFields& f) {
         // The longest cycle that is accepted; the next row is one past it. The size comes after
         // the cycle, so a correct size shows that all 15 offsets were stepped over.
         f.pocType = 1;
         f.pocCycleLength = 15;
     } }),
        0, { 352, 288, 25, 0 } },
    { "PocCycleOf16IsNotSupported", Fields({ [](SpsFields& f) {
         // Returns 0, not -1: a cycle this long is valid H.264, so it is not reported as damage,
         // only left without values.
         f.pocType = 1;
         f.pocCycleLength = 16;
     } }),
        0, { 0, 0, 0, 0 } },
    { "PocType3IsNotSupported", Fields({ [](SpsFields& f) { f.pocType = 3; } }), 0, { 0, 0, 0, 0 } },
    { "LongTailAfterTiming", Fields({ [](SpsFields& f) {
         // The tail makes the NAL longer than the 256 bytes the parser copies, but the timing lies
         // well before that limit, so 60 / 2 = 30 must still be found.
         f.vui = true;
         f.timing = true;
         f.timeScale = 60;
         f.tailBytes = 400;
     } }),
        0, { 352, 288, 30, 0 } },
    { "MonochromeCropsLumaLines", Fields({ [](SpsFields& f) {
         // Monochrome has no chroma to keep aligned, so a unit is one column and one line: 352 - 3
         // = 349 and 288 - 5 = 283.
         f.profileIdc = 100;
         f.chromaFormatIdc = 0;
         f.cropping = true;
         f.crop[1] = 3;
         f.crop[3] = 5;
     } }),
        0, { 349, 283, 25, 0 } },
    { "Chroma422CropsPairsOfColumns", Fields({ [](SpsFields& f) {
         // 4:2:2 halves chroma only horizontally, so the right crop counts double and the bottom
         // one does not: 352 - 3 * 2 = 346 and 288 - 5 = 283.
         f.profileIdc = 100;
         f.chromaFormatIdc = 2;
         f.cropping = true;
         f.crop[1] = 3;
         f.crop[3] = 5;
     } }),
        0, { 346, 283, 25, 0 } },
    { "Chroma444CropsSamples", Fields({ [](SpsFields& f) {
         // Units of one sample both ways, as for monochrome. The row also needs the extra
         // separate_colour_plane_flag to be stepped over; missing it would shift the rest of the
         // set by one bit.
         f.profileIdc = 244;
         f.chromaFormatIdc = 3;
         f.cropping = true;
         f.crop[1] = 3;
         f.crop[3] = 5;
     } }),
        0, { 349, 283, 25, 0 } },
    { "WidthBeyondAnyLevel", Fields({ [](SpsFields& f) { f.widthInMbsMinus1 = 1055; } }), -1, { 0, 0, 0, 0 } },
    { "CropEatsThePicture", Fields({ [](SpsFields& f) {
         // (100 + 76) * 2 = 352 columns, exactly the width. The result of 0 is refused, not just a
         // negative one.
         f.cropping = true;
         f.crop[0] = 100;
         f.crop[1] = 76;
     } }),
        -1, { 0, 0, 0, 0 } },
    { "FrameNumTooLong", Fields({ [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 13; } }), -1, { 0, 0, 0, 0 } },
    { "ChromaFormatOutOfRange", Fields({ [](SpsFields& f) {
         // chroma_format_idc is defined only for 0 to 3.
         f.profileIdc = 100;
         f.chromaFormatIdc = 4;
     } }),
        -1, { 0, 0, 0, 0 } },
};

// GoogleTest finds this by its name and prints the row's name in failures, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const SpsCase& c, std::ostream* out)
{
    *out << c.name;
}

class H264Sps : public ::testing::TestWithParam<SpsCase> { };

TEST_P(H264Sps, ReadsSizeRateAndScan)
{
    const SpsCase& c = GetParam();
    std::vector<uint8_t> nal = MakeSps(c.fields);
    auto exact = ExactCopy(nal);
    // A new parser for each row, so no row can pass on values left by another.
    CH264ESParser parser;
    SpsInfo sps;
    EXPECT_EQ(parser.ParseSPS(exact.get(), Length(nal), &sps), c.result);
    EXPECT_EQ(sps.width, c.expected.width);
    EXPECT_EQ(sps.height, c.expected.height);
    EXPECT_EQ(sps.frameRate, c.expected.frameRate);
    EXPECT_EQ(sps.interlaced, c.expected.interlaced);
}

// The row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, H264Sps, ::testing::ValuesIn(kSpsCases),
    [](const ::testing::TestParamInfo<SpsCase>& info) { return std::string(info.param.name); });

TEST(H264ESParser, SpsLongerThanTheCopyIsReadFromItsFirst256Bytes)
{
    SpsFields fields;
    fields.profileIdc = 100;
    fields.scalingMatrix = true;
    std::vector<uint8_t> nal = MakeSps(fields);
    // The lists alone take 420 bytes, so the 256-byte limit falls inside them and the size is
    // never reached.
    ASSERT_GT(nal.size(), 300u);
    CH264ESParser parser;
    SpsInfo sps;
    // The scaling lists fill the copy; what follows reads as absent, which is
    // no damage of the NAL.
    EXPECT_EQ(parser.ParseSPS(nal.data(), Length(nal), &sps), 0);
    EXPECT_EQ(sps.width, 0);

    // The same lists inside the copy are stepped over correctly.
    RbspWriter w;
    // The same opening as MakeSps writes for profile 100 with 4:2:0, built by hand because MakeSps
    // can only write full-length lists.
    w.Bits(100, 8).Bits(0, 8).Bits(30, 8).UE(0).UE(1).UE(0).UE(0).Bit(false).Bit(true);
    for (int list = 0; list < 8; ++list) {
        // Lists 0, 3 and 6 are present, the others only a 0 flag, so the reader has to handle both
        // kinds in turn, and both list sizes, as list 6 is an 8x8 one.
        w.Bit(list % 3 == 0);
        if (list % 3 == 0) {
            // 8 + 8 = 16, then 16 - 16 = 0: the list ends after two deltas.
            w.SE(8).SE(-16);
        }
    }
    // The fields after the lists, ending with (39 + 1) * 16 = 640 by (29 + 1) * 16 = 480. Reading
    // one delta too many or too few would put the parser at the wrong bit and spoil this size.
    w.UE(0).UE(2).UE(1).Bit(false).UE(39).UE(29).Bit(true).Bit(true).Bit(false).Bit(false).Trailing();
    std::vector<uint8_t> shortLists = MakeNal({ kSpsHeader }, w.Rbsp());
    EXPECT_EQ(parser.ParseSPS(shortLists.data(), Length(shortLists), &sps), 0);
    EXPECT_EQ(sps.width, 640);
    EXPECT_EQ(sps.height, 480);
}

TEST(H264ESParser, EmulationPreventionInTheLastBytesIsRemoved)
{
    // Timing is the last thing in this set: num_units_in_tick 1 and
    // time_scale 50 put 00 00 03 into the final bytes of the NAL.
    SpsFields fields;
    fields.vui = true;
    fields.timing = true;
    std::vector<uint8_t> nal = MakeSps(fields);
    bool lateEpb = false;
    // Starting at size - 6 puts the 03 byte at size - 4 or later, within the last four bytes.
    for (size_t i = nal.size() - 6; i + 2 < nal.size(); ++i) {
        lateEpb |= nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3 && i + 2 >= nal.size() - 4;
    }
    ASSERT_TRUE(lateEpb) << "the case must put an emulation-prevention byte into the last 4 bytes";
    CH264ESParser parser;
    SpsInfo sps;
    ASSERT_EQ(parser.ParseSPS(nal.data(), Length(nal), &sps), 0);
    EXPECT_EQ(sps.frameRate, 25);
    // 25 is also the default rate, so the check above could pass without the timing being read.
    // 100 / 2 = 50 can only come from the set itself.
    fields.timeScale = 100;
    nal = MakeSps(fields);
    ASSERT_EQ(parser.ParseSPS(nal.data(), Length(nal), &sps), 0);
    EXPECT_EQ(sps.frameRate, 50);
}

TEST(H264ESParser, DamagedSpsGivesAnErrorAndNoValues)
{
    SpsFields fields;
    fields.widthInMbsMinus1 = 119;
    fields.heightInMapUnitsMinus1 = 67;
    fields.vui = true;
    fields.timing = true;
    fields.numUnitsInTick = 1001;
    fields.timeScale = 60000;
    std::vector<uint8_t> whole = MakeSps(fields);
    CH264ESParser parser;
    SpsInfo sps;
    ASSERT_EQ(parser.ParseSPS(whole.data(), Length(whole), &sps), 0);
    // Leaves a size and a rate of 29 in sps, so the checks below show that a later failing call
    // replaces old values.
    ASSERT_EQ(sps.frameRate, 29);

    // Cut inside the sizes: nothing is known.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + 8);
    auto exact = ExactCopy(cut);
    // The same SpsInfo is passed again, so the zeros are written by this call and not left from an
    // empty struct.
    EXPECT_EQ(parser.ParseSPS(exact.get(), Length(cut), &sps), -1);
    EXPECT_EQ(sps.width, 0);
    EXPECT_EQ(sps.frameRate, 0);

    // Cut inside the timing: the size stands, the rate is the default.
    cut.assign(whole.begin(), whole.end() - 4);
    exact = ExactCopy(cut);
    // An error with usable values: the size was read before the data ran out. It is 1088 and not
    // 1080 because this set has no cropping.
    EXPECT_EQ(parser.ParseSPS(exact.get(), Length(cut), &sps), -1);
    EXPECT_EQ(sps.width, 1920);
    EXPECT_EQ(sps.height, 1088);
    EXPECT_EQ(sps.frameRate, 25);

    // No start code, or nothing after the header.
    EXPECT_EQ(parser.ParseSPS(whole.data() + 4, Length(whole) - 4, &sps), -1);
    const uint8_t headerOnly[] = { 0, 0, 1, kSpsHeader };
    EXPECT_EQ(parser.ParseSPS(headerOnly, 4, &sps), -1);
    EXPECT_EQ(parser.ParseSPS(nullptr, 10, &sps), -1);
    EXPECT_EQ(parser.ParseSPS(whole.data(), Length(whole), nullptr), -1);
}

TEST(H264ESParser, BytesBeforeTheStartCodeAreSkipped)
{
    // Two bytes that cannot be part of a start code; the parser has to search for the NAL instead
    // of expecting it at offset 0.
    std::vector<uint8_t> nal = Concat({ { 0xFF, 0x12 }, MakeSps(SpsFields {}) });
    CH264ESParser parser;
    SpsInfo sps;
    ASSERT_EQ(parser.ParseSPS(nal.data(), Length(nal), &sps), 0);
    EXPECT_EQ(sps.width, 352);
}

// ---------------------------------------------------------------------------
// Slices and pictures

TEST(H264ESParser, SliceTypesMapToFrameTypes)
{
    const int expected[] = { 1, 2, 0, -1, -1, 1, 2, 0, -1, -1, -1 };
    CH264ESParser parser;
    for (uint32_t type = 0; type < 11; ++type) {
        SCOPED_TRACE("slice_type " + std::to_string(type));
        SliceFields fields;
        fields.sliceType = type;
        std::vector<uint8_t> nal = MakeSlice(fields);
        SliceInfo slice;
        // An unknown type is not an error: the header parses and only frameType becomes -1, while
        // sliceType keeps the raw value.
        ASSERT_EQ(parser.ParseSlice(nal.data(), Length(nal), &slice), 0);
        EXPECT_EQ(slice.frameType, expected[type]);
        EXPECT_EQ(slice.sliceType, static_cast<int>(type));
        EXPECT_EQ(parser.GetFrameType(nal.data(), Length(nal)), expected[type]);
    }
}

TEST(H264ESParser, SliceFieldsFollowTheLastSps)
{
    CH264ESParser parser;
    SpsFields spsFields;
    spsFields.frameMbsOnly = false;
    // 5 + 4 = 9 bits of frame_num, unlike the 4 bits of the default set, so a parser that ignores
    // the SPS cannot pass.
    spsFields.log2MaxFrameNumMinus4 = 5;
    std::vector<uint8_t> sps = MakeSps(spsFields);
    SpsInfo info;
    ASSERT_EQ(parser.ParseSPS(sps.data(), Length(sps), &info), 0);

    struct Case {
        bool field;
        bool bottom;
        int structure;
    };
    // Structure codes: 3 for a frame, 1 for a top field, 2 for a bottom field.
    for (Case c : { Case { false, false, 3 }, Case { true, false, 1 }, Case { true, true, 2 } }) {
        SliceFields fields;
        fields.header = kSliceHeader;
        fields.firstMb = 396;
        fields.sliceType = 0;
        fields.frameNumBits = 9;
        // 300 lies between 256 and 511 and so needs all nine bits.
        fields.frameNum = 300;
        fields.fieldFlags = true;
        fields.field = c.field;
        fields.bottom = c.bottom;
        std::vector<uint8_t> nal = MakeSlice(fields);
        SliceInfo slice;
        ASSERT_EQ(parser.ParseSlice(nal.data(), Length(nal), &slice), 0);
        EXPECT_EQ(slice.firstMb, 396);
        EXPECT_EQ(slice.frameNum, 300);
        EXPECT_EQ(slice.picStructure, c.structure);
        EXPECT_EQ(parser.GetPictureStructure(nal.data(), Length(nal)), c.structure);
    }

    // A progressive SPS: no field flags are read, and every slice is a frame.
    spsFields.frameMbsOnly = true;
    // Goes to the same parser, which must replace the layout it kept. frame_num stays 9 bits long;
    // only the field flags disappear.
    sps = MakeSps(spsFields);
    ASSERT_EQ(parser.ParseSPS(sps.data(), Length(sps), &info), 0);
    SliceFields fields;
    fields.frameNumBits = 9;
    fields.frameNum = 7;
    std::vector<uint8_t> nal = MakeSlice(fields);
    SliceInfo slice;
    ASSERT_EQ(parser.ParseSlice(nal.data(), Length(nal), &slice), 0);
    EXPECT_EQ(slice.frameNum, 7);
    EXPECT_EQ(slice.picStructure, 3);
}

class H264Fields : public ::testing::Test {
protected:
    void SetUp() override
    {
        SpsFields fields;
        fields.widthInMbsMinus1 = 44;
        fields.frameMbsOnly = false;
        sps = MakeSps(fields);
        // Taken by itself first, so that every slice below reads its field flags.
        SpsInfo info;
        ASSERT_EQ(parser.ParseSPS(sps.data(), Length(sps), &info), 0);
    }

    // One slice of a field picture. A nonzero firstMb makes it a further slice of the same field.
    std::vector<uint8_t> Field(uint32_t sliceType, bool bottom, uint32_t firstMb = 0)
    {
        SliceFields fields;
        // slice_type 2 and 7 are both I, and both leave 2 after the modulo; those slices go out as
        // IDR, the others as ordinary slices.
        fields.header = sliceType % 5 == 2 ? kIdrHeader : kSliceHeader;
        fields.sliceType = sliceType;
        fields.firstMb = firstMb;
        // Has to agree with the interlaced set given to the parser in SetUp, otherwise the two
        // field bits would be taken for something else.
        fields.fieldFlags = true;
        fields.field = true;
        fields.bottom = bottom;
        return MakeSlice(fields);
    }

    CH264ESParser parser;
    std::vector<uint8_t> sps;
};

TEST_F(H264Fields, FieldPairsAreReportedAsOneFrame)
{
    struct Case {
        const char* name;
        uint32_t firstType;
        uint32_t secondType;
        int expected;
    };
    const Case cases[] = {
        { "IThenP", 7, 5, 0 },
        { "PThenI", 5, 7, 0 },
        { "PThenP", 5, 5, 1 },
        { "BThenB", 6, 6, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord key = VideoInfo(parser, Concat({ sps, Field(7, false), Field(7, true) }));
        ASSERT_EQ(key.frameSubType, 0);
        ASSERT_EQ(key.width, 720);
        ASSERT_EQ(key.height, 576);
        EXPECT_EQ(key.picStructure, 3);
        std::vector<uint8_t> unit = Concat({ Field(c.firstType, false), Field(c.secondType, true) });
        FrameRecord frame = VideoInfo(parser, unit);
        EXPECT_EQ(frame.frameSubType, c.expected);
        EXPECT_EQ(frame.picStructure, 3);
        EXPECT_EQ(parser.GetPictureStructure(unit.data(), Length(unit)), 2); // the last slice
        if (c.expected != 0) {
            EXPECT_EQ(frame.width, 720); // kept from the key frame
        }
    }
}

TEST_F(H264Fields, LoneFieldsAndSlicedFields)
{
    // Both slices belong to the same top field. Two slices alone must not be taken for a pair, so
    // the structure stays 1.
    FrameRecord top = VideoInfo(parser, Concat({ sps, Field(7, false), Field(7, false, 200) }));
    EXPECT_EQ(top.frameSubType, 0);
    EXPECT_EQ(top.picStructure, 1);
    // A P field pair in two slices each is still a P frame.
    FrameRecord pair =
        VideoInfo(parser, Concat({ Field(5, false), Field(5, false, 200), Field(5, true), Field(5, true, 200) }));
    EXPECT_EQ(pair.frameSubType, 1);
    EXPECT_EQ(pair.picStructure, 1); // from the key frame, a lone top field
}

TEST(H264ESParser, PAndBFramesReportTheLastKeyFrame)
{
    CH264ESParser parser;
    SpsFields cif;
    SpsFields hd;
    // 1920x1080 at 60 / 2 = 30, different from cif in every value checked, so it is clear which
    // set a result came from.
    hd.widthInMbsMinus1 = 119;
    hd.heightInMapUnitsMinus1 = 67;
    hd.cropping = true;
    hd.crop[3] = 4;
    hd.vui = true;
    hd.timing = true;
    hd.timeScale = 60;
    SliceFields idr;
    SliceFields p;
    p.header = kSliceHeader;
    p.sliceType = 5;

    FrameRecord key = VideoInfo(parser, Concat({ MakeSps(cif), MakeSimpleNal(kPpsHeader), MakeSlice(idr) }));
    EXPECT_EQ(key.frameSubType, 0);
    EXPECT_EQ(key.width, 352);
    EXPECT_EQ(key.height, 288);
    EXPECT_EQ(key.frameRate, 25);
    EXPECT_EQ(key.picStructure, 3);

    // Its own SPS does not count for a P frame.
    FrameRecord later = VideoInfo(parser, Concat({ MakeSps(hd), MakeSlice(p) }));
    EXPECT_EQ(later.frameSubType, 1);
    EXPECT_EQ(later.width, 352);
    EXPECT_EQ(later.frameRate, 25);

    FrameRecord hdKey = VideoInfo(parser, Concat({ MakeSps(hd), MakeSlice(idr) }));
    EXPECT_EQ(hdKey.width, 1920);
    EXPECT_EQ(hdKey.height, 1080);
    EXPECT_EQ(hdKey.frameRate, 30);

    // An I frame without SPS resets the key-frame values, and P frames follow.
    FrameRecord bare = VideoInfo(parser, MakeSlice(idr));
    EXPECT_EQ(bare.frameSubType, 0);
    EXPECT_EQ(bare.width, 0);
    EXPECT_EQ(bare.frameRate, 0);
    FrameRecord afterBare = VideoInfo(parser, MakeSlice(p));
    EXPECT_EQ(afterBare.frameSubType, 1);
    EXPECT_EQ(afterBare.width, 0);
    EXPECT_EQ(afterBare.height, 0);

    // An SI slice (type 4) is of no known type: the key-frame values again.
    SliceFields si;
    si.header = kSliceHeader;
    si.sliceType = 4;
    VideoInfo(parser, Concat({ MakeSps(cif), MakeSlice(idr) }));
    FrameRecord unknown = VideoInfo(parser, Concat({ MakeSps(hd), MakeSlice(si) }));
    EXPECT_EQ(unknown.frameSubType, -1);
    // 352 shows that the set in the unit itself (1920 wide) was not used.
    EXPECT_EQ(unknown.width, 352);
}

TEST(H264ESParser, PictureTestsLookAtNalTypesAndFirstMacroblock)
{
    CH264ESParser parser;
    SliceFields first;
    SliceFields later;
    // In a 352-wide picture this is the start of the second macroblock row.
    later.firstMb = 22;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool hasPicture;
        bool frameBegin;
    };
    const Case cases[] = {
        { "FirstSlice", MakeSlice(first), true, true },
        { "LaterSlice", MakeSlice(later), true, false },
        { "Sps", MakeSps(SpsFields {}), false, true },
        { "Pps", MakeSimpleNal(kPpsHeader), false, true },
        { "Sei", MakeSimpleNal(kSeiHeader), false, true },
        { "Delimiter", MakeSimpleNal(kAudHeader), false, true },
        { "Filler", MakeSimpleNal(kFillerHeader), false, false },
        { "FillerThenLaterSlice", Concat({ MakeSimpleNal(kFillerHeader), MakeSlice(later) }), true, false },
        { "SliceHeaderByteOnly", { 0, 0, 1, kIdrHeader }, true, false },
        { "StartCodeAtTheEnd", { 0x11, 0, 0, 1 }, false, false },
        { "NoStartCode", { 0x65, 0x88, 0x84, 0x00 }, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several of these inputs end right after a start code or header, where reading one byte
        // too far is easiest; the exact-size block exposes it.
        auto exact = ExactCopy(c.data);
        EXPECT_EQ(parser.HasPicture(exact.get(), Length(c.data)), c.hasPicture);
        // A slice begins a frame only if its first macroblock can be read and is 0, so a lone
        // slice header byte counts as a picture but not as a beginning. SPS, PPS, SEI and
        // delimiter begin one without any slice; filler does not.
        EXPECT_EQ(parser.IsFrameBegin(exact.get(), Length(c.data)), c.frameBegin);
    }
    EXPECT_FALSE(parser.HasPicture(nullptr, 10));
    EXPECT_FALSE(parser.IsFrameBegin(nullptr, 10));
}

TEST(H264ESParser, ShortOrDamagedDataGivesNoType)
{
    CH264ESParser parser;
    const uint8_t tooShort[] = { 0, 0, 1, 0x65 };
    const uint8_t noSlice[] = { 0, 0, 0, 1, 0x67, 0x42, 0x00 };
    // The zero byte is only the leading zeros of an Exp-Golomb code, with no 1 bit to end them.
    const uint8_t cutHeader[] = { 0, 0, 1, 0x41, 0x00 }; // first_mb_in_slice runs out
    EXPECT_EQ(parser.GetFrameType(nullptr, 100), -1);
    EXPECT_EQ(parser.GetFrameType(tooShort, 4), -1);
    EXPECT_EQ(parser.GetFrameType(noSlice, 7), -1);
    EXPECT_EQ(parser.GetFrameType(cutHeader, 5), -1);
    EXPECT_EQ(parser.GetPictureStructure(nullptr, 100), 0);
    EXPECT_EQ(parser.GetPictureStructure(noSlice, 7), 0);
    EXPECT_EQ(parser.GetPictureStructure(cutHeader, 5), 0);

    SliceInfo slice;
    // On failure the fields hold their "unknown" values: -1 for type and macroblock, 0 for
    // structure.
    EXPECT_EQ(parser.ParseSlice(cutHeader, 5, &slice), -1);
    EXPECT_EQ(slice.frameType, -1);
    EXPECT_EQ(slice.firstMb, -1);
    EXPECT_EQ(slice.picStructure, 0);

    // A damaged slice header does not make the buffer a P or an unknown frame.
    SpsFields fields;
    SliceFields p;
    p.header = kSliceHeader;
    p.sliceType = 5;
    // Run only to store 352x288 as the key-frame size; its result is not needed.
    VideoInfo(parser, Concat({ MakeSps(fields), MakeSlice(SliceFields {}) }));
    std::vector<uint8_t> unit = Concat({ MakeSlice(p), { 0, 0, 1, 0x41, 0x00 } });
    FrameRecord frame = VideoInfo(parser, unit);
    // The intact P slice decides the type although the broken one comes last.
    EXPECT_EQ(frame.frameSubType, 1);
    EXPECT_EQ(frame.width, 352);

    NalSummary summary;
    EXPECT_EQ(parser.ParseNalUnit(nullptr, 10, 5, &summary), -1);
    FrameRecord empty {};
    // Empty input is not an error here, unlike for ParseNalUnit, and the record shows zeros.
    EXPECT_EQ(parser.ParseVideoInfo(nullptr, 0, &empty), 0);
    EXPECT_EQ(empty.frameSubType, 0);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(parser.GetEncodeType(), SP_ENC_H264);
}

// ---------------------------------------------------------------------------
// Robustness

// Flips bits, overwrites bytes, inserts start-code and emulation patterns,
// and cuts the data short.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& seed, std::mt19937& random)
{
    // Works on a copy, so the seeds stay whole. The generator comes by reference, so each call
    // goes on with the sequence and gives other edits.
    std::vector<uint8_t> data = seed;
    int edits = 1 + static_cast<int>(random() % 4);
    // Stops once the data is empty, since a cut can leave nothing and the modulo below would
    // divide by zero.
    for (int e = 0; e < edits && !data.empty(); ++e) {
        size_t at = random() % data.size();
        switch (random() % 6) {
        case 0:
            data[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
        case 1:
            data[at] = static_cast<uint8_t>(random());
            break;
        case 2:
            data[at] = 0;
            break;
        case 3: {
            // 00 00 followed by 0 to 3: a 1 makes a new start code, a 3 an emulation-prevention
            // sequence.
            const uint8_t pattern[] = { 0, 0, static_cast<uint8_t>(random() % 4) };
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), pattern, pattern + 3);
            break;
        }
        case 4:
            data.resize(at);
            break;
        default:
            // Keeps half of what follows the chosen place: for 50 bytes and place 10 it keeps 10 +
            // 40 / 2 = 30. It cuts less than the case above.
            data.resize(at + (data.size() - at) / 2);
            break;
        }
    }
    return data;
}

TEST(H264ESParserRobustness, MutatedAndTruncatedHeadersStayInRange)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const EsSample& sample : ReadEsSamples(".h264")) {
        std::vector<uint8_t> stream = ReadTestFile("es/" + sample.file);
        for (const NalPiece& piece : SplitNalUnits(stream)) {
            std::vector<uint8_t> nal = PieceBytes(stream, piece);
            int type = NalType(stream[piece.headerOffset]);
            if (type == 7 || type == 8) {
                seeds.push_back(nal);
            } else if (type == 1 || type == 5) {
                // The headers stand at the front, so a short piece makes the random edits hit them
                // instead of coded data the parser does not interpret.
                nal.resize(std::min<size_t>(nal.size(), 48));
                seeds.push_back(nal);
            }
        }
        auto units = SplitAccessUnits(stream, [](uint8_t header) { return NalType(header) == 9; });
        if (!units.empty()) {
            units[0].resize(std::min<size_t>(units[0].size(), 1500));
            seeds.push_back(units[0]);
        }
    }
    // A set that takes the optional branches together: high profile, a picture order cycle,
    // interlacing, cropping and timing. Damage can then reach each of them.
    SpsFields rich;
    rich.profileIdc = 100;
    rich.pocType = 1;
    rich.pocCycleLength = 5;
    rich.frameMbsOnly = false;
    rich.cropping = true;
    rich.crop[3] = 2;
    rich.vui = true;
    rich.timing = true;
    seeds.push_back(MakeSps(rich));
    // Fails if the samples were not found, when the loop below would run on little more than the
    // set above.
    ASSERT_GT(seeds.size(), 20u);

    // A fixed seed: std::mt19937 gives the same sequence everywhere, so a failing iteration can be
    // repeated.
    std::mt19937 random(20240601);
    // Shared by all iterations on purpose of the checks: layouts and key-frame values taken from
    // damaged sets carry over into later calls, and the results must stay in range even then.
    CH264ESParser parser;
    for (int iteration = 0; iteration < 6000; ++iteration) {
        std::vector<uint8_t> data = Mutate(seeds[iteration % seeds.size()], random);
        auto exact = ExactCopy(data);
        const uint8_t* bytes = exact.get();
        int length = Length(data);

        SpsInfo sps;
        int result = parser.ParseSPS(bytes, length, &sps);
        ASSERT_TRUE(result == 0 || result == -1);
        ASSERT_GE(sps.width, 0);
        // 1055 macroblocks is one less than the 1056 that WidthBeyondAnyLevel expects to be
        // refused; 1055 * 16 = 16880 pixels.
        ASSERT_LE(sps.width, 1055 * 16);
        ASSERT_GE(sps.height, 0);
        ASSERT_LE(sps.height, 1055 * 16);
        ASSERT_GE(sps.frameRate, 0);
        ASSERT_TRUE(sps.interlaced == 0 || sps.interlaced == 1);

        SliceInfo slice;
        // The return value is left open, since damaged data may or may not parse; only the ranges
        // of the fields are fixed.
        parser.ParseSlice(bytes, length, &slice);
        ASSERT_GE(slice.frameType, -1);
        ASSERT_LE(slice.frameType, 2);
        ASSERT_GE(slice.firstMb, -1);
        ASSERT_GE(slice.picStructure, 0);
        ASSERT_LE(slice.picStructure, 3);

        FrameRecord frame {};
        // Damage never shows in the return value here; it shows as type -1 or zero sizes.
        ASSERT_EQ(parser.ParseVideoInfo(bytes, length, &frame), 0);
        ASSERT_GE(frame.frameSubType, -1);
        ASSERT_LE(frame.frameSubType, 2);
        ASSERT_GE(frame.width, 0);
        ASSERT_LE(frame.width, 1055 * 16);
        ASSERT_GE(frame.height, 0);
        ASSERT_LE(frame.height, 1055 * 16);
        ASSERT_GE(frame.frameRate, 0);
        ASSERT_GE(frame.picStructure, 0);
        ASSERT_LE(frame.picStructure, 3);

        int type = parser.GetFrameType(bytes, length);
        ASSERT_GE(type, -1);
        ASSERT_LE(type, 2);
        int structure = parser.GetPictureStructure(bytes, length);
        ASSERT_GE(structure, 0);
        ASSERT_LE(structure, 3);
        // Any answer is acceptable for damaged data. The calls are made so that a read outside the
        // exact-size block is noticed.
        parser.HasPicture(bytes, length);
        parser.IsFrameBegin(bytes, length);
    }
}

} // namespace
