// The H.265 elementary-stream parser: real x265 streams (tests/data/es, made
// by make_es_samples.sh) checked against ffprobe's reading of them, and
// hand-made parameter sets and slice segment headers for the rules between
// them (rates of VPS and VUI, frame type ranking, slice segment layout,
// damaged NAL units).
#include "ESParse/H265ESParser.h"

#include "StreamAnalzyer/LogPrint.h"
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

// These are nal_unit_type values from H.265, as they stand in a NAL header after the shift in
// NalType. The type also decides the slice header layout: an IDR slice (19) carries a flag that a
// trailing picture (1) lacks, see MakeSlice.
constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;
constexpr int kAud = 35;
constexpr int kSei = 39;
constexpr int kIdrWRadl = 19;
constexpr int kTrailR = 1;

// LogCount searches for these texts literally, so they must match the parser's log messages
// character for character.
const char kRateMessage[] = "Rate is not same in VPS and VUI, prior to use VUI";
const char kStartMessage[] = "MAYBE something wrong in H265 data.";

int NalType(uint8_t header)
{
    // The type is the middle six bits of the first header byte: 0x42 >> 1 is 0x21, which is 33, an
    // SPS. The mask drops the forbidden bit, so a header of 0x82 still reads as type 1.
    return (header >> 1) & 0x3F;
}

std::vector<uint8_t> Nal(int type, const RbspWriter& w)
{
    // The H.265 NAL header has two bytes. Shifting the type by one leaves the forbidden bit and
    // the top bit of the layer id at 0; the second byte holds the rest of layer id 0 and a
    // temporal id plus one of 1, since 0 is not allowed there.
    return MakeNal({ static_cast<uint8_t>(type << 1), 0x01 }, w.Rbsp());
}

// Writes the profile_tier_level structure shared by VPS and SPS. The general part takes 96 bits:
// 88 for the profile and 8 for the level. maxSubLayersMinus1 must equal the value written in the
// enclosing set, because a reader derives from it how many sub-layer parts follow.
void WriteProfileTierLevel(RbspWriter& w, int maxSubLayersMinus1)
{
    // Main profile, level 4.1, sub-layers with a level only.
    w.Bits(0, 2).Bit(false).Bits(1, 5).Bits(0x60000000, 32).Bits(0x9, 4).Bits(0, 43).Bit(false);
    // The level is coded as 30 times its number: 123 is level 4.1, and the 90 used for the
    // sub-layers below is level 3.
    w.Bits(123, 8);
    if (maxSubLayersMinus1 > 0) {
        for (int i = 0; i < maxSubLayersMinus1; ++i) {
            // One pair of flags per sub-layer: profile present, level present. Only sub-layer 0
            // sets the first, so a reader has to step over parts of different length.
            w.Bit(i == 0).Bit(true); // the first sub-layer also has a profile
        }
        // Pads the flag pairs to eight whenever there are sub-layers, so they take 16 bits in all:
        // with two sub-layers, two real pairs and six padding pairs. Without sub-layers neither
        // flags nor padding are written.
        for (int i = maxSubLayersMinus1; i < 8; ++i) {
            w.Bits(0, 2);
        }
        // Sub-layer 0 takes 88 profile bits and 8 level bits, the others 8 level bits each, in
        // line with the flags written above.
        for (int i = 0; i < maxSubLayersMinus1; ++i) {
            if (i == 0) {
                w.Bits(0, 2).Bit(false).Bits(1, 5).Bits(0x60000000, 32).Bits(0x9, 4).Bits(0, 43).Bit(false);
            }
            w.Bits(90, 8);
        }
    }
}

// Inputs for MakeVps. The default timing is 25 / 1 = 25 Hz, on purpose unlike the 30 Hz of
// SpsFields: a buffer built from both defaults makes the parser log the rate mismatch.
struct VpsFields {
    int maxSubLayersMinus1 = 0;
    bool orderingForAll = true;
    uint32_t maxLayerId = 0;
    uint32_t numLayerSetsMinus1 = 0;
    bool timing = true;
    uint32_t numUnitsInTick = 1;
    uint32_t timeScale = 25;
};

std::vector<uint8_t> MakeVps(const VpsFields& f)
{
    RbspWriter w;
    // In order: VPS id, two base layer flags, the layer count minus one, the sub-layer count minus
    // one and the temporal nesting flag. The 16 one bits on the next line are a reserved field the
    // standard fixes at 0xFFFF.
    w.Bits(0, 4).Bit(true).Bit(true).Bits(0, 6).Bits(static_cast<uint64_t>(f.maxSubLayersMinus1), 3).Bit(true);
    w.Bits(0xFFFF, 16);
    WriteProfileTierLevel(w, f.maxSubLayersMinus1);
    w.Bit(f.orderingForAll);
    // With the flag set there is one triple per sub-layer, otherwise a single triple for the
    // highest one. For maxSubLayersMinus1 = 2 that is three triples or one, so a reader that
    // ignores the flag loses its place before the timing.
    for (int i = f.orderingForAll ? 0 : f.maxSubLayersMinus1; i <= f.maxSubLayersMinus1; ++i) {
        w.UE(4).UE(2).UE(0);
    }
    w.Bits(f.maxLayerId, 6).UE(f.numLayerSetsMinus1);
    // Layer set 0 is implied and not written, so the loop starts at 1. Each further set has
    // maxLayerId + 1 flags: two sets with maxLayerId 3 give 8 bits.
    for (uint32_t set = 1; set <= f.numLayerSetsMinus1; ++set) {
        for (uint32_t layer = 0; layer <= f.maxLayerId; ++layer) {
            w.Bit(layer % 2 == 0);
        }
    }
    w.Bit(f.timing);
    if (f.timing) {
        // Tick and scale are followed by the flag for a POC-proportional rate and an HRD count of
        // 0, so no HRD structure has to be written.
        w.Bits(f.numUnitsInTick, 32).Bits(f.timeScale, 32).Bit(false).UE(0);
    }
    w.Bit(false).Trailing();
    return Nal(kVps, w);
}

// Inputs for MakeSps. The block size fields give a CTB of 2^(3 + 0 + 3) = 64 samples by default;
// together with width and height they set the width of the address in slice segment headers. The
// optional parts are off except for the VUI and its timing.
struct SpsFields {
    int maxSubLayersMinus1 = 0;
    uint32_t width = 1920;
    uint32_t height = 1088;
    bool conformanceWindow = false;
    uint32_t log2MaxPocLsbMinus4 = 4;
    uint32_t log2MinCbSizeMinus3 = 0;
    uint32_t log2DiffMaxMinCbSize = 3;
    bool scalingLists = false;
    bool pcm = false;
    bool refPicSets = false; // three sets, the second predicted from the first
    bool longTerm = false;
    uint32_t numShortTermRefPicSets = 0; // when refPicSets is false
    bool vui = true;
    bool timing = true;
    uint32_t numUnitsInTick = 1;
    uint32_t timeScale = 30;
};

// Writes the SPS fields in the order of the standard. None of them has a length marker, so each
// optional part shifts everything after it, the VUI timing included.
std::vector<uint8_t> MakeSps(const SpsFields& f)
{
    RbspWriter w;
    w.Bits(0, 4).Bits(static_cast<uint64_t>(f.maxSubLayersMinus1), 3).Bit(true);
    WriteProfileTierLevel(w, f.maxSubLayersMinus1);
    // SPS id 0, then chroma format 1 (4:2:0). Format 3 would need a further flag before the width.
    w.UE(0).UE(1).UE(f.width).UE(f.height).Bit(f.conformanceWindow);
    if (f.conformanceWindow) {
        // The bottom offset counts in units of two lines for 4:2:0, so 4 crops 8 lines. The layout
        // test with this window still expects a height of 720, not 712: the parser reports the
        // coded size.
        w.UE(0).UE(0).UE(0).UE(4);
    }
    w.UE(0).UE(0).UE(f.log2MaxPocLsbMinus4).Bit(true);
    // The flag written just before is true, so a triple must follow for each sub-layer, not only
    // for the highest.
    for (int i = 0; i <= f.maxSubLayersMinus1; ++i) {
        w.UE(4).UE(2).UE(0);
    }
    w.UE(f.log2MinCbSizeMinus3).UE(f.log2DiffMaxMinCbSize).UE(0).UE(3).UE(1).UE(1);
    w.Bit(f.scalingLists);
    if (f.scalingLists) {
        w.Bit(true);
        for (int sizeId = 0; sizeId < 4; ++sizeId) {
            // The largest size has lists for matrixId 0 and 3 only, hence the step of 3; the
            // smaller sizes have six each.
            for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
                // Alternates explicit and predicted lists so that both forms occur. For sizeId 0
                // the matrices 0, 2 and 4 are explicit; for sizeId 3 only matrix 3 is.
                bool explicitList = (sizeId + matrixId) % 2 == 0;
                w.Bit(explicitList);
                if (!explicitList) {
                    // A predicted list names its source by distance. Matrix 0 has no earlier list
                    // of its size to point at, so its distance is 0, which stands for the default
                    // list.
                    w.UE(matrixId > 0 ? 1 : 0);
                    continue;
                }
                if (sizeId > 1) {
                    // Lists of 16x16 and larger carry a separate DC coefficient before the others.
                    w.SE(8);
                }
                // Gives 16 coefficients for sizeId 0 and 64 for sizeId 1; the larger sizes would
                // compute 256 and 1024 but are capped at 64, as their lists are coded subsampled.
                int count = std::min(64, 1 << (4 + (sizeId << 1)));
                for (int i = 0; i < count; ++i) {
                    // The deltas run -1, 0, 1, so codes of three bits and one bit alternate and a
                    // reader has to decode each one. All explicit lists together take about 145
                    // bytes, which places the timing far into the NAL unit.
                    w.SE(i % 3 - 1);
                }
            }
        }
    }
    w.Bit(false).Bit(true).Bit(f.pcm);
    if (f.pcm) {
        // PCM bit depths minus one in 4 bits each, then the block size range and the loop filter
        // flag.
        w.Bits(7, 4).Bits(7, 4).UE(0).UE(1).Bit(true);
    }
    if (f.refPicSets) {
        w.UE(3);
        // Set 0 has no prediction flag, because there is no earlier set to predict from. Its three
        // pictures are each written as a distance minus one and a used flag.
        w.UE(2).UE(1); // set 0: two before, one after
        w.UE(0).Bit(true).UE(1).Bit(true).UE(0).Bit(false);
        // Set 1 is predicted, with a sign and a distance. It has one entry more than the three
        // pictures of set 0, so a reader must have kept that count to know how many entries to
        // read.
        w.Bit(true).Bit(false).UE(0); // set 1 from set 0: four entries
        // An entry whose first flag is clear has a second flag. The six bits therefore split as 1,
        // 01, 01, 1: four entries.
        w.Bit(true).Bit(false).Bit(true).Bit(false).Bit(true).Bit(true);
        w.Bit(false).UE(1).UE(0).UE(3).Bit(true); // set 2: one before
    } else {
        w.UE(f.numShortTermRefPicSets);
        for (uint32_t i = 0; i < f.numShortTermRefPicSets; ++i) {
            // Only sets after the first carry the prediction flag; here it is always 0, so each
            // set is written out with one earlier picture.
            if (i > 0) {
                w.Bit(false);
            }
            w.UE(1).UE(0).UE(0).Bit(true);
        }
    }
    w.Bit(f.longTerm);
    if (f.longTerm) {
        // Two long-term pictures, each a POC value and a used flag. The value is as wide as the
        // SPS's own POC field: 8 bits by default, 11 when log2MaxPocLsbMinus4 is 7. A reader that
        // assumes a fixed width misses the VUI.
        w.UE(2).Bits(5, f.log2MaxPocLsbMinus4 + 4).Bit(true).Bits(9, f.log2MaxPocLsbMinus4 + 4).Bit(false);
    }
    w.Bit(true).Bit(true).Bit(f.vui);
    if (f.vui) {
        // An aspect ratio code of 255 means that width and height follow as 16 bits each. The VUI
        // parts up to the timing are mostly switched on, so that the timing lies behind real data.
        w.Bit(true).Bits(255, 8).Bits(1, 16).Bits(1, 16); // extended sample aspect ratio
        w.Bit(true).Bit(false); // overscan
        w.Bit(true).Bits(5, 3).Bit(false).Bit(true).Bits(1, 8).Bits(1, 8).Bits(1, 8);
        w.Bit(true).UE(0).UE(0); // chroma location
        w.Bit(false).Bit(false).Bit(false); // neutral chroma, field_seq, frame_field_info
        w.Bit(true).UE(0).UE(0).UE(0).UE(4); // default display window
        w.Bit(f.timing);
        if (f.timing) {
            // After tick and scale come the POC-proportional flag and the HRD flag, both 0.
            w.Bits(f.numUnitsInTick, 32).Bits(f.timeScale, 32).Bit(false).Bit(false);
        }
        w.Bit(false); // bitstream_restriction_flag
    }
    w.Bit(false).Trailing();
    return Nal(kSps, w);
}

// Both parameters change what stands before slice_type: dependentSlices adds a flag to segments
// after the first, and extraBits is the number of reserved bits ahead of the type. The PPS id is
// 0, so each new PPS replaces the one before it.
std::vector<uint8_t> MakePps(bool dependentSlices, uint32_t extraBits)
{
    RbspWriter w;
    w.UE(0).UE(0).Bit(dependentSlices).Bit(false).Bits(extraBits, 3).Bit(true).Bit(false).UE(0).UE(0).SE(0);
    w.Trailing();
    return Nal(kPps, w);
}

// Inputs for MakeSlice. The caller must keep them in step with the SPS and PPS the parser holds:
// addressBits is Ceil(Log2(CTBs in the picture)). dependent = true also needs first = false and
// dependentFlag = true, otherwise slice_type is left out without the header saying so. sliceType
// is 0 for B, 1 for P and 2 for I.
struct SliceFields {
    int nalType = kIdrWRadl;
    bool first = true;
    bool dependent = false; // written only when the PPS enables it
    bool dependentFlag = false;
    int addressBits = 0;
    uint32_t address = 0;
    int extraBits = 0;
    uint32_t extraValue = 0;
    uint32_t sliceType = 2;
};

std::vector<uint8_t> MakeSlice(const SliceFields& f)
{
    RbspWriter w;
    w.Bit(f.first);
    // Types 16 to 23 carry no_output_of_prior_pics_flag, one bit ahead of the PPS id. Without it
    // the fields after it would be read one bit off.
    if (f.nalType >= 16 && f.nalType <= 23) {
        w.Bit(false);
    }
    w.UE(0);
    // The first segment of a picture has neither the dependent flag nor an address; its address is
    // 0 by definition.
    if (!f.first) {
        if (f.dependentFlag) {
            w.Bit(f.dependent);
        }
        w.Bits(f.address, f.addressBits);
    }
    // A dependent segment takes its slice_type from the segment before it, so neither the reserved
    // bits nor the type are written.
    if (!f.dependent) {
        w.Bits(f.extraValue, f.extraBits).UE(f.sliceType);
    }
    w.Bits(0xC3, 8).Bits(0, 24).Bits(0x5A, 8).Trailing();
    return Nal(f.nalType, w);
}

std::vector<uint8_t> Slice(uint32_t sliceType, int nalType = kTrailR)
{
    SliceFields f;
    f.nalType = nalType;
    f.sliceType = sliceType;
    return MakeSlice(f);
}

// The payload is no valid parameter set or slice header, so this suits tests that look at the NAL
// type alone. Read as a slice, its leading 0 bit would mean a segment that is not the first.
std::vector<uint8_t> SimpleNal(int type)
{
    RbspWriter w;
    w.Bits(0x01, 8).Trailing();
    return Nal(type, w);
}

// A heap block of exactly the data's size lets a memory checker catch a read one byte past the
// end, which spare capacity in a vector could hide. Empty input gives a non-null pointer to zero
// elements.
std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& bytes)
{
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

int Length(const std::vector<uint8_t>& bytes)
{
    return static_cast<int>(bytes.size());
}

// Collects the log lines of each test.
class H265Test : public ::testing::Test {
protected:
    // The log output gets the address of the log member, so TearDown has to reset the settings
    // before the fixture is destroyed.
    void SetUp() override
    {
        ResetLogSettings();
        SetLogOutput(&Collect, &log);
    }
    void TearDown() override { ResetLogSettings(); }

    static void Collect(const char* text, void* user) { *static_cast<std::string*>(user) += text; }

    // Counts occurrences in everything logged since the last clear; tests that check several cases
    // clear the log in between.
    int LogCount(const std::string& message) const
    {
        int count = 0;
        for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
            ++count;
        }
        return count;
    }

    // Runs on the fixture's own parser, so parameter sets and the last key frame carry over from
    // one call to the next within a test. The record starts zeroed.
    FrameRecord VideoInfo(const std::vector<uint8_t>& data, int expectedResult = 0)
    {
        FrameRecord frame {};
        auto exact = ExactCopy(data);
        EXPECT_EQ(parser.ParseVideoInfo(exact.get(), Length(data), &frame), expectedResult);
        return frame;
    }

    CH265ESParser parser;
    std::string log;
};

// ---------------------------------------------------------------------------
// Real streams

class H265Samples : public ::testing::TestWithParam<EsSample> {
protected:
    void SetUp() override
    {
        ResetLogSettings();
        SetLogOutput([](const char* text, void* user) { *static_cast<std::string*>(user) += text; }, &log);
        stream = ReadTestFile("es/" + GetParam().file);
        ASSERT_FALSE(stream.empty()) << GetParam().file;
        // Relies on each access unit of the samples starting with an access unit delimiter. The
        // assertion after it ties the units one to one to the listed frame types; if it fails, the
        // test body does not run.
        units = SplitAccessUnits(stream, [](uint8_t header) { return NalType(header) == kAud; });
        ASSERT_EQ(units.size(), GetParam().frameTypes.size());
    }
    void TearDown() override { ResetLogSettings(); }

    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> units;
    std::string log;
};

TEST_P(H265Samples, AccessUnitsGiveTypeCodedSizeAndRate)
{
    const EsSample& sample = GetParam();
    // One parser takes the units in stream order. P and B units are expected to give size and rate
    // too, and those come from the last key frame the parser has seen.
    CH265ESParser parser;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const std::vector<uint8_t>& unit = units[i];
        auto exact = ExactCopy(unit);
        int expectedType = FrameTypeCode(sample.frameTypes[i]);
        FrameRecord frame {};
        EXPECT_EQ(parser.ParseVideoInfo(exact.get(), Length(unit), &frame), 0);
        EXPECT_EQ(frame.frameSubType, expectedType);
        EXPECT_EQ(frame.width, sample.width);
        EXPECT_EQ(frame.height, sample.height);
        // The expected rate is the whole quotient, as in the parser: 30000 / 1001 gives 29.
        EXPECT_EQ(frame.frameRate, sample.rateNumerator / sample.rateDenominator);
        EXPECT_EQ(parser.GetFrameType(exact.get(), Length(unit)), expectedType);
        EXPECT_TRUE(parser.HasPicture(exact.get(), Length(unit)));
        EXPECT_TRUE(parser.IsFrameBegin(exact.get(), Length(unit)));
    }
    EXPECT_EQ(log, ""); // the rates of VPS and VUI agree, and every unit starts with a start code
}

TEST_P(H265Samples, EverySliceSegmentGivesThePictureType)
{
    // Segments after the first of a picture carry their address: the type
    // after it is read right only with the width the SPS gives.
    const EsSample& sample = GetParam();
    CH265ESParser parser;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const std::vector<uint8_t>& unit = units[i];
        int segments = 0;
        for (const NalPiece& piece : SplitNalUnits(unit)) {
            std::vector<uint8_t> nal = PieceBytes(unit, piece);
            int type = NalType(unit[piece.headerOffset]);
            // This call has to come for each NAL unit, not just for slices: it is how the parser
            // gets the picture size and PPS flags that later segment headers depend on.
            int frameType = parser.GetFrameType(nal.data(), Length(nal)); // also takes in the parameter sets
            EXPECT_EQ(parser.IsFrameBegin(nal.data(), Length(nal)),
                type == kVps || type == kSps || type == kPps || CH265ESParser::IsSliceNalType(type));
            if (!CH265ESParser::IsSliceNalType(type)) {
                EXPECT_FALSE(parser.HasPicture(nal.data(), Length(nal)));
                continue;
            }
            ++segments;
            EXPECT_TRUE(parser.HasPicture(nal.data(), Length(nal)));
            EXPECT_EQ(frameType, FrameTypeCode(sample.frameTypes[i]));
        }
        EXPECT_GE(segments, 1);
        // Makes sure the multi-slice samples really exercise segment addresses; with one segment
        // per picture the test would pass without reading any.
        if (sample.file.find("slices") != std::string::npos) {
            EXPECT_EQ(segments, 4);
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so two sample files must not differ in punctuation or extension alone. The cast is
// needed because isalnum is undefined for negative char values.
std::string SampleName(const ::testing::TestParamInfo<EsSample>& info)
{
    std::string name = info.param.file.substr(0, info.param.file.find('.'));
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EsData, H265Samples, ::testing::ValuesIn(ReadEsSamples(".h265")), SampleName);

// ---------------------------------------------------------------------------
// Frame rate and size

TEST_F(H265Test, VuiRateWinsOverVpsRateWithALogLine)
{
    // VPS at 25 Hz, VUI at 30 Hz, a 1920 x 1080 picture coded as 1088 lines.
    FrameRecord frame =
        VideoInfo(Concat({ MakeVps(VpsFields {}), MakeSps(SpsFields {}), MakePps(false, 0), Slice(2, kIdrWRadl) }));
    EXPECT_EQ(frame.frameSubType, 0);
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1088);
    EXPECT_EQ(frame.frameRate, 30);
    EXPECT_EQ(LogCount(kRateMessage), 1);
    EXPECT_NE(log.find("warn "), std::string::npos);
    EXPECT_NE(log.find("Korzan::StreamParser::CH265ESParser::ParseSPS"), std::string::npos);
}

TEST_F(H265Test, RateComesFromWhicheverTimingIsPresent)
{
    struct Case {
        const char* name;
        bool vpsTiming;
        uint32_t vpsTick;
        uint32_t vpsScale;
        bool vuiTiming;
        uint32_t vuiTick;
        uint32_t vuiScale;
        int rate;
        int logLines;
    };
    // Rates are whole quotients of scale by tick. Mismatch compares 60 with 60000 / 1001 = 59, so
    // the VUI wins and one line is logged. VuiBelowOneFrame gives 1 / 2 = 0, which leaves the 25
    // of the VPS without a log line. The scale in HugeScale does not fit a signed 32-bit int and
    // gives 0.
    const Case cases[] = {
        { "Both25", true, 1, 25, true, 1, 25, 25, 0 },
        { "VpsOnly", true, 1001, 30000, false, 0, 0, 29, 0 },
        { "VuiOnly", false, 0, 0, true, 1, 50, 50, 0 },
        { "Neither", false, 0, 0, false, 0, 0, 0, 0 },
        { "ZeroTicks", true, 0, 25, true, 0, 30, 0, 0 },
        { "VuiBelowOneFrame", true, 1, 25, true, 2, 1, 25, 0 }, // a zero quotient is no rate
        { "HugeScale", false, 0, 0, true, 1, 0xF0000000, 0, 0 },
        { "Mismatch", true, 1, 60, true, 1001, 60000, 59, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        VpsFields vps;
        vps.timing = c.vpsTiming;
        vps.numUnitsInTick = c.vpsTick;
        vps.timeScale = c.vpsScale;
        SpsFields sps;
        sps.timing = c.vuiTiming;
        sps.numUnitsInTick = c.vuiTick;
        sps.timeScale = c.vuiScale;
        // The same parser serves all cases, so this also checks that no rate is left over: Neither
        // runs right after a 50 Hz case and must give 0.
        FrameRecord frame = VideoInfo(Concat({ MakeVps(vps), MakeSps(sps), Slice(2, kIdrWRadl) }));
        EXPECT_EQ(frame.frameRate, c.rate);
        EXPECT_EQ(LogCount(kRateMessage), c.logLines);
    }
}

TEST_F(H265Test, SpsLayoutsAreSteppedOverToTheTiming)
{
    // Every optional part before the VUI moves the timing: a wrong step
    // anywhere loses the rate or the slice type after it.
    struct Case {
        const char* name;
        void (*edit)(SpsFields&);
    };
    const Case cases[] = {
        { "SubLayers", [](SpsFields& f) { f.maxSubLayersMinus1 = 2; } },
        { "ConformanceWindow", [](SpsFields& f) { f.conformanceWindow = true; } },
        { "ScalingLists", [](SpsFields& f) { f.scalingLists = true; } },
        { "Pcm", [](SpsFields& f) { f.pcm = true; } },
        { "RefPicSets", [](SpsFields& f) { f.refPicSets = true; } },
        { "LongTermPictures",
            [](SpsFields& f) {
                // With 7 the POC values of the long-term pictures are 11 bits wide instead of the
                // default 8.
                f.longTerm = true;
                f.log2MaxPocLsbMinus4 = 7;
            } },
        { "ManyExplicitRefPicSets", [](SpsFields& f) { f.numShortTermRefPicSets = 64; } },
        { "Everything",
            [](SpsFields& f) {
                f.maxSubLayersMinus1 = 6;
                f.conformanceWindow = true;
                f.pcm = true;
                f.refPicSets = true;
                f.longTerm = true;
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpsFields fields;
        fields.width = 1280;
        fields.height = 720;
        fields.timeScale = 60;
        // The edit runs after the common values are set and before the VPS copies the sub-layer
        // count, so both sets agree on it.
        c.edit(fields);
        VpsFields vps;
        vps.maxSubLayersMinus1 = fields.maxSubLayersMinus1;
        // The VPS uses its less common forms as well: one ordering triple for the top sub-layer,
        // and two extra layer sets of four flags each.
        vps.orderingForAll = false;
        vps.maxLayerId = 3;
        vps.numLayerSetsMinus1 = 2;
        vps.timeScale = 50;
        log.clear();
        FrameRecord frame = VideoInfo(Concat({ MakeVps(vps), MakeSps(fields), Slice(2, kIdrWRadl) }));
        EXPECT_EQ(frame.frameSubType, 0);
        EXPECT_EQ(frame.width, 1280);
        EXPECT_EQ(frame.height, 720);
        // Both timings were found: the VUI's rate, with the line about the VPS's.
        EXPECT_EQ(frame.frameRate, 60);
        // The rate of 60 alone would not show that the VPS was read properly; the mismatch line
        // appears only if its 50 Hz was found too.
        EXPECT_EQ(LogCount(kRateMessage), 1);
    }
}

TEST_F(H265Test, PAndBFramesAndBuffersWithoutSlicesReportTheLastKeyFrame)
{
    FrameRecord key = VideoInfo(Concat({ MakeVps(VpsFields {}), MakeSps(SpsFields {}), Slice(2, kIdrWRadl) }));
    ASSERT_EQ(key.frameSubType, 0);

    SpsFields small;
    small.width = 352;
    small.height = 288;
    // The P frame comes with a new 352 x 288 SPS, yet the record keeps 1920: the reported size
    // changes with key frames, not with parameter sets.
    FrameRecord p = VideoInfo(Concat({ MakeSps(small), Slice(1) }));
    EXPECT_EQ(p.frameSubType, 1);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.frameRate, 30);

    FrameRecord setsOnly = VideoInfo(Concat({ MakeVps(VpsFields {}), MakeSps(small), MakePps(false, 0) }));
    EXPECT_EQ(setsOnly.frameSubType, -1);
    EXPECT_EQ(setsOnly.width, 1920);
    EXPECT_EQ(setsOnly.height, 1088);

    // An I frame without parameter sets has no size and no rate of its own.
    FrameRecord bare = VideoInfo(Slice(2));
    EXPECT_EQ(bare.frameSubType, 0);
    EXPECT_EQ(bare.width, 0);
    EXPECT_EQ(bare.frameRate, 0);
    FrameRecord b = VideoInfo(Slice(0));
    EXPECT_EQ(b.frameSubType, 2);
    EXPECT_EQ(b.width, 0);
}

// ---------------------------------------------------------------------------
// Slice segments

TEST_F(H265Test, BOutranksPAndPOutranksIWithinABuffer)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> sliceTypes;
        int expected;
    };
    const Case cases[] = {
        { "I", { 2 }, 0 },
        { "IP", { 2, 1 }, 1 },
        { "PI", { 1, 2 }, 1 },
        { "IPB", { 2, 1, 0 }, 2 },
        { "BP", { 0, 1 }, 2 },
        { "BI", { 0, 2 }, 2 },
        { "None", {}, -1 },
        { "PPP", { 1, 1, 1 }, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The delimiter keeps the None case from being an empty buffer. No parameter sets are
        // needed, as first segments carry no address.
        std::vector<uint8_t> data = SimpleNal(kAud);
        for (uint32_t type : c.sliceTypes) {
            data = Concat({ data, Slice(type) });
        }
        auto exact = ExactCopy(data);
        EXPECT_EQ(parser.GetFrameType(exact.get(), Length(data)), c.expected);
    }
}

TEST_F(H265Test, UnknownSliceTypeIsLoggedAndIgnored)
{
    std::vector<uint8_t> data = Concat({ Slice(5), Slice(2) });
    EXPECT_EQ(parser.GetFrameType(data.data(), Length(data)), 0);
    EXPECT_EQ(LogCount("Unknown Slice Type 5"), 1);
    EXPECT_NE(log.find("error "), std::string::npos);
    std::vector<uint8_t> alone = Slice(3);
    EXPECT_EQ(parser.GetFrameType(alone.data(), Length(alone)), -1);
    EXPECT_EQ(LogCount("Unknown Slice Type 3"), 1);
}

TEST_F(H265Test, ExtraSliceHeaderBitsOfThePpsAreSkipped)
{
    // The reserved bits 11 read as slice_type 0 (B) when they are not skipped.
    SliceFields fields;
    // The header bits are 1 (first segment), 1 (PPS id 0), 11 (reserved) and 010 (slice_type 1).
    // Without the skip, the first reserved 1 is a complete code for 0.
    fields.nalType = kTrailR;
    fields.extraBits = 2;
    fields.extraValue = 3;
    fields.sliceType = 1;
    std::vector<uint8_t> slice = MakeSlice(fields);
    std::vector<uint8_t> data = Concat({ MakePps(false, 2), slice });
    EXPECT_EQ(parser.GetFrameType(data.data(), Length(data)), 1);
    EXPECT_EQ(parser.GetFrameType(slice.data(), Length(slice)), 1); // the PPS stays in force
    // The new PPS has the same id and replaces the stored one, so the unchanged slice now reads as
    // B, code 2.
    std::vector<uint8_t> noExtra = Concat({ MakePps(false, 0), slice });
    EXPECT_EQ(parser.GetFrameType(noExtra.data(), Length(noExtra)), 2);
}

TEST_F(H265Test, SegmentAddressWidthFollowsPictureAndBlockSize)
{
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        uint32_t log2MinCbSizeMinus3;
        uint32_t log2DiffMaxMinCbSize;
        int addressBits; // Ceil(Log2(PicSizeInCtbsY))
    };
    const Case cases[] = {
        { "1088pCtb64", 1920, 1088, 0, 3, 9 }, // 30 x 17 = 510
        { "1088pCtb32", 1920, 1088, 0, 2, 11 }, // 60 x 34 = 2040
        { "CifCtb16", 352, 288, 1, 0, 9 }, // 22 x 18 = 396
        { "OneCtb", 64, 64, 0, 3, 0 },
        { "TwoCtbs", 128, 64, 0, 3, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpsFields sps;
        sps.width = c.width;
        sps.height = c.height;
        sps.log2MinCbSizeMinus3 = c.log2MinCbSizeMinus3;
        sps.log2DiffMaxMinCbSize = c.log2DiffMaxMinCbSize;
        SliceFields fields;
        fields.nalType = kTrailR;
        fields.first = false;
        fields.addressBits = c.addressBits;
        // A third of the range sets alternating bits, such as 170 = 010101010 for 9 bits, and
        // stays below the number of CTBs in each case: 170 is less than 396 and 510. For widths 0
        // and 1 it comes out as 0.
        fields.address = (1u << c.addressBits) / 3;
        fields.sliceType = 1;
        std::vector<uint8_t> data = Concat({ MakeSps(sps), MakePps(false, 0), MakeSlice(fields) });
        EXPECT_EQ(parser.GetFrameType(data.data(), Length(data)), 1);
        SliceFields dependent = fields;
        dependent.dependentFlag = true;
        dependent.dependent = true;
        // This buffer has no SPS, so the address width must come from the one stored by the call
        // before.
        data = Concat({ MakePps(true, 0), MakeSlice(dependent) });
        EXPECT_EQ(parser.GetFrameType(data.data(), Length(data)), -1); // a dependent segment has no type
        // Now the dependent flag is written as 0. The header is one bit longer than in the first
        // buffer of the case, and slice_type is back.
        dependent.dependent = false;
        data = Concat({ MakePps(true, 0), MakeSlice(dependent) });
        EXPECT_EQ(parser.GetFrameType(data.data(), Length(data)), 1);
    }
}

// ---------------------------------------------------------------------------
// Walking a buffer

TEST_F(H265Test, BufferNotStartingWithAStartCodeIsLoggedAndParsed)
{
    std::vector<uint8_t> data =
        Concat({ { 0x11, 0x22, 0x33, 0x44, 0x55 }, MakeVps(VpsFields {}), MakeSps(SpsFields {}), Slice(2, kIdrWRadl) });
    FrameRecord frame = VideoInfo(data);
    EXPECT_EQ(LogCount(kStartMessage), 1);
    EXPECT_EQ(frame.frameSubType, 0);
    EXPECT_EQ(frame.width, 1920);

    log.clear();
    // There is no start code anywhere, so no NAL unit is found even though the first bytes look
    // like a VPS header.
    const uint8_t none[] = { 0x40, 0x01, 0x0C, 0x01, 0xFF };
    EXPECT_EQ(parser.GetFrameType(none, 5), -1);
    EXPECT_EQ(LogCount(kStartMessage), 1);

    // One zero before 00 00 01 is a 4-byte start code, not damage.
    log.clear();
    std::vector<uint8_t> four = Slice(2);
    EXPECT_EQ(parser.GetFrameType(four.data(), Length(four)), 0);
    // Dropping the first byte turns the 4-byte start code into the 3-byte form; neither may log
    // the message.
    std::vector<uint8_t> three(four.begin() + 1, four.end());
    EXPECT_EQ(parser.GetFrameType(three.data(), Length(three)), 0);
    EXPECT_EQ(log, "");
}

TEST_F(H265Test, ForbiddenBitEndsTheWalk)
{
    // The header byte is 0x82: the type bits still say 1, so only the forbidden bit marks the NAL
    // unit as broken.
    const std::vector<uint8_t> broken { 0, 0, 1, 0x80 | (kTrailR << 1), 0x01, 0x12 };
    // The SPS before the broken NAL is taken in: the segment after it, in a
    // buffer of its own, reads its address with the SPS's picture size.
    SpsFields sps;
    sps.width = 352;
    sps.height = 288;
    std::vector<uint8_t> data = Concat({ MakeSps(sps), broken, Slice(2) });
    FrameRecord frame = VideoInfo(data, -1);
    EXPECT_EQ(frame.frameSubType, -1); // the I slice after it was not reached
    SliceFields later;
    later.nalType = kTrailR;
    later.first = false;
    later.addressBits = 5; // 6 x 5 = 30 CTBs of 64
    later.address = 0;
    later.sliceType = 1;
    // Reading type 1 here needs the five address bits to be skipped, which works only if the
    // parser kept the SPS although the call before returned -1.
    std::vector<uint8_t> next = MakeSlice(later);
    EXPECT_EQ(parser.GetFrameType(next.data(), Length(next)), 1);
}

TEST_F(H265Test, DamagedParameterSetsAreBrokenNals)
{
    std::vector<uint8_t> vps = MakeVps(VpsFields {});
    std::vector<uint8_t> sps = MakeSps(SpsFields {});
    SpsFields zeroWidth;
    zeroWidth.width = 0;
    SpsFields tooManySets;
    // One more than the 64 sets that the layout test expects to be accepted.
    tooManySets.numShortTermRefPicSets = 65;
    SpsFields hugeBlocks;
    // The CTB size becomes 2^(3 + 0 + 4) = 128, above the 64 that H.265 allows.
    hugeBlocks.log2DiffMaxMinCbSize = 4;
    SpsFields pocTooLong;
    // 13 + 4 makes a 17-bit POC field; the standard stops at 16.
    pocTooLong.log2MaxPocLsbMinus4 = 13;
    VpsFields manyLayerSets;
    // This stands for 1025 layer sets, one above the limit of 1024.
    manyLayerSets.numLayerSetsMinus1 = 1024;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        { "VpsCut", std::vector<uint8_t>(vps.begin(), vps.begin() + 12) },
        { "SpsCut", std::vector<uint8_t>(sps.begin(), sps.begin() + 25) },
        { "SpsCutInTiming", std::vector<uint8_t>(sps.begin(), sps.end() - 5) },
        { "HeaderOnly", { 0, 0, 1, kSps << 1, 0x01 } },
        { "HalfHeader", { 0, 0, 1, kSps << 1 } },
        { "ZeroWidth", MakeSps(zeroWidth) },
        { "TooManyRefPicSets", MakeSps(tooManySets) },
        { "CtbOf128", MakeSps(hugeBlocks) },
        { "PocLsbTooLong", MakeSps(pocTooLong) },
        { "TooManyLayerSets", MakeVps(manyLayerSets) },
        { "SliceCut", { 0, 0, 1, kTrailR << 1, 0x01, 0x00 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser per case, so that no stored parameter set can affect the result.
        CH265ESParser fresh;
        auto exact = ExactCopy(c.data);
        NalSummary summary;
        EXPECT_EQ(fresh.Parse_SP(exact.get(), Length(c.data), &summary), -1);
        // The rate must stay 0 even where the damage lies in or after the timing, as in
        // SpsCutInTiming.
        EXPECT_EQ(summary.frameRate, 0);
    }
    NalSummary summary;
    EXPECT_EQ(parser.Parse_SP(nullptr, 10, &summary), -1);
    EXPECT_EQ(parser.Parse_SP(sps.data(), 0, &summary), -1);
    EXPECT_EQ(parser.ParseVPS(nullptr, 10, &summary), -1);
    EXPECT_EQ(parser.ParseSlice(sps.data(), 0, kTrailR, &summary), -1);
    FrameRecord frame {};
    EXPECT_EQ(parser.ParseVideoInfo(nullptr, 0, &frame), -1);
    EXPECT_EQ(frame.frameSubType, -1);
}

TEST(H265ESParser, EmulationPreventionBytesAreDropped)
{
    uint8_t out[CH265ESParser::kRbspCapacity];
    // A 3 after two zeros is dropped, and the count of zeros starts again after it: 0 0 3 0 0 3 1
    // becomes 0 0 0 0 1. In 0 0 3 3 the first 3 goes and the second stays as data.
    const uint8_t in[] = { 0x11, 0, 0, 3, 0, 0, 3, 1, 0, 0, 3, 3, 0x22 };
    // Starts as true so that the check below proves the function clears it.
    bool truncated = true;
    int length = CH265ESParser::ExtractRbsp(in, sizeof(in), out, &truncated);
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), (std::vector<uint8_t> { 0x11, 0, 0, 0, 0, 1, 0, 0, 3, 0x22 }));
    EXPECT_FALSE(truncated);

    std::vector<uint8_t> longNal(300, 0x5A);
    // Output stops at the capacity of the caller's buffer and the flag reports the cut, so a long
    // NAL unit is not an error here.
    EXPECT_EQ(CH265ESParser::ExtractRbsp(longNal.data(), 300, out, &truncated), CH265ESParser::kRbspCapacity);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(CH265ESParser::ExtractRbsp(nullptr, 300, out), 0);
}

TEST(H265ESParser, NalTypeTests)
{
    for (int type = 0; type < 64; ++type) {
        // Types 22 and 23 lie in the random access range, where MakeSlice writes the extra flag,
        // but they are reserved and do not count as slices.
        bool slice = (type <= 9) || (type >= 16 && type <= 21);
        EXPECT_EQ(CH265ESParser::IsSliceNalType(type), slice) << type;
    }
    CH265ESParser parser;
    struct Case {
        int type;
        bool hasPicture;
        bool frameBegin;
    };
    for (Case c : { Case { kVps, false, true }, Case { kSps, false, true }, Case { kPps, false, true },
             Case { kAud, false, false }, Case { kSei, false, false }, Case { kTrailR, true, true },
             Case { kIdrWRadl, true, true }, Case { 21, true, true }, Case { 22, false, false },
             Case { 10, false, false } }) {
        SCOPED_TRACE(c.type);
        // The payload does not mark a first segment, yet IsFrameBegin is expected to be true for
        // slice types: the answer follows from the NAL type.
        std::vector<uint8_t> nal = SimpleNal(c.type);
        EXPECT_EQ(parser.HasPicture(nal.data(), Length(nal)), c.hasPicture);
        EXPECT_EQ(parser.IsFrameBegin(nal.data(), Length(nal)), c.frameBegin);
    }
    // The start code ends the buffer, so there is no header byte within the given length to read a
    // type from.
    const uint8_t headerMissing[] = { 0x33, 0, 0, 1 };
    EXPECT_FALSE(parser.HasPicture(headerMissing, 4));
    EXPECT_FALSE(parser.IsFrameBegin(headerMissing, 4));
    EXPECT_FALSE(parser.HasPicture(nullptr, 4));
    EXPECT_FALSE(parser.IsFrameBegin(nullptr, 4));
    EXPECT_EQ(parser.GetEncodeType(), SP_ENC_H265);
}

// ---------------------------------------------------------------------------
// Robustness

std::vector<uint8_t> Mutate(const std::vector<uint8_t>& seed, std::mt19937& random)
{
    std::vector<uint8_t> data = seed;
    int edits = 1 + static_cast<int>(random() % 4);
    // An earlier edit may have cut the data to nothing; the check also keeps the modulo below from
    // dividing by zero.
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
            // Inserts 00 00 followed by 0 to 3: among these are a new start code (1) and an
            // emulation prevention sequence (3), which move NAL boundaries or change what is
            // dropped.
            const uint8_t pattern[] = { 0, 0, static_cast<uint8_t>(random() % 4) };
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), pattern, pattern + 3);
            break;
        }
        case 4:
            data.resize(at);
            break;
        default:
            // Keeps half of what follows the chosen position: with 10 bytes and position 4, 7
            // remain.
            data.resize(at + (data.size() - at) / 2);
            break;
        }
    }
    return data;
}

TEST(H265ESParserRobustness, MutatedAndTruncatedHeadersStayInRange)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const EsSample& sample : ReadEsSamples(".h265")) {
        std::vector<uint8_t> stream = ReadTestFile("es/" + sample.file);
        std::vector<uint8_t> parameterSets;
        for (const NalPiece& piece : SplitNalUnits(stream)) {
            std::vector<uint8_t> nal = PieceBytes(stream, piece);
            int type = NalType(stream[piece.headerOffset]);
            if (type == kVps || type == kSps || type == kPps) {
                seeds.push_back(nal);
                parameterSets.insert(parameterSets.end(), nal.begin(), nal.end());
            } else if (CH265ESParser::IsSliceNalType(type)) {
                // Keeps the start of the slice only, so that random edits tend to hit header bits
                // rather than picture data.
                nal.resize(std::min<size_t>(nal.size(), 40));
                seeds.push_back(nal);
                // Slices are seeded alone and behind the parameter sets seen so far in their
                // stream, so edits also reach the fields that segment headers depend on.
                seeds.push_back(Concat({ parameterSets, nal }));
            }
        }
    }
    SpsFields rich;
    rich.maxSubLayersMinus1 = 3;
    rich.conformanceWindow = true;
    rich.scalingLists = true;
    rich.pcm = true;
    rich.refPicSets = true;
    rich.longTerm = true;
    VpsFields vps;
    vps.maxSubLayersMinus1 = 3;
    vps.numLayerSetsMinus1 = 3;
    vps.maxLayerId = 5;
    seeds.push_back(Concat({ MakeVps(vps), MakeSps(rich), MakePps(true, 2), Slice(1) }));
    // Guards against a run with few or no sample files, in which the loop below would test next to
    // nothing.
    ASSERT_GT(seeds.size(), 20u);

    SetLogMode(0); // damaged data logs freely
    // The fixed seed and the standard's exact definition of mt19937 repeat the same edits for the
    // same seeds, so a failing iteration can be reproduced.
    std::mt19937 random(20240602);
    // A single parser runs through all iterations, so values kept from damaged sets meet later
    // slices, as they would in a broken stream.
    CH265ESParser parser;
    for (int iteration = 0; iteration < 6000; ++iteration) {
        std::vector<uint8_t> data = Mutate(seeds[iteration % seeds.size()], random);
        auto exact = ExactCopy(data);
        const uint8_t* bytes = exact.get();
        int length = Length(data);

        FrameRecord frame {};
        int result = parser.ParseVideoInfo(bytes, length, &frame);
        ASSERT_TRUE(result == 0 || result == -1);
        ASSERT_GE(frame.frameSubType, -1);
        ASSERT_LE(frame.frameSubType, 2);
        ASSERT_GE(frame.width, 0);
        ASSERT_LE(frame.width, 16888);
        ASSERT_GE(frame.height, 0);
        ASSERT_LE(frame.height, 16888);
        ASSERT_GE(frame.frameRate, 0);
        ASSERT_EQ(frame.picStructure, 0);

        int type = parser.GetFrameType(bytes, length);
        ASSERT_GE(type, -1);
        ASSERT_LE(type, 2);
        parser.HasPicture(bytes, length);
        parser.IsFrameBegin(bytes, length);
        if (length > 3) {
            NalSummary summary;
            // ParseNalUnit is called directly with whatever byte stands at offset 3 as the start
            // of the NAL unit. The length check leaves it at least one byte.
            parser.ParseNalUnit(bytes + 3, length - 3, &summary);
        }
    }
    ResetLogSettings();
}

} // namespace
