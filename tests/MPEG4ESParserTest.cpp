/*
 * Checks CMPEG4ESParser against ffmpeg sample streams, headers put together from single bit
 * fields, and cut or damaged bytes. The sample test takes sizes and picture types from a stored
 * expectation, while the table tests pair a few settings or raw bytes with the result they must
 * give. Headers turns a VisualObject and a VideoObjectLayer into a byte stream through BitWriter.
 * Apart from the null calls, input reaches the parser as an ExactCopy, and a record cleared by
 * ZeroRecord beforehand shows which fields the call wrote.
 */
#include <ESParse/MPEG4ESParser.h>

#include "support/EsTestData.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Korzan::StreamParser {
namespace {

using Testing::BitWriter;
using Testing::ExactCopy;

// Tests compare fields with 0 after a failed parse, so the record must start from known bytes. The
// memset is valid only while FrameRecord stays trivially copyable.
FrameRecord ZeroRecord()
{
    FrameRecord record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

// --- ffmpeg samples ---------------------------------------------------------

struct Mpeg4Sample {
    const char* name;
    int frameRate; // what the layer header gives
};

// ffmpeg codes no fixed VOP rate, so the layer gives none and the default 25
// stands, also for the 30 Hz sample.
const Mpeg4Sample kMpeg4Samples[] = {
    { "es/mpeg4_176x144_25_ibbp.m4v", 25 },
    { "es/mpeg4_320x240_30.m4v", 25 },
};

// Looks for 00 00 01 followed by 20 to 2F; the mask drops the low four bits, which number the
// layer. Writing the bound as i + 3 < size rather than i < size - 3 keeps inputs shorter than
// three bytes from wrapping the unsigned size.
bool HoldsLayerHeader(const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0xF0) == 0x20) {
            return true;
        }
    }
    return false;
}

class Mpeg4SampleTest : public ::testing::TestWithParam<Mpeg4Sample> { };

TEST_P(Mpeg4SampleTest, DescribesEveryPictureAsFfmpegCodedIt)
{
    const std::vector<uint8_t> data = Testing::ReadTestFile(GetParam().name);
    const Testing::EsExpectation expectation = Testing::ReadEsExpectation(GetParam().name);
    ASSERT_FALSE(data.empty());
    ASSERT_TRUE(expectation.loaded);
    const auto pictures = Testing::SplitAtPictures(data, expectation);

    // Without this check, samples that had lost their headers would send each picture down the -1
    // branch, and the test would pass without comparing a single size.
    ASSERT_TRUE(HoldsLayerHeader(pictures[0]));
    // One parser serves the whole stream on purpose: a bare VOP must still give -1 after an
    // earlier picture was described, so no size may carry over from one call to the next.
    CMPEG4ESParser parser;
    EXPECT_EQ(parser.GetEncodeType(), SP_ENC_MPEG4);
    for (size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        const ExactCopy picture(pictures[k]);
        FrameRecord record = ZeroRecord();
        const int result = parser.ParseVideoInfo(picture.data(), picture.size(), &record);
        if (HoldsLayerHeader(pictures[k])) {
            // ffmpeg repeats the headers before every I picture.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(record.width, expectation.width);
            EXPECT_EQ(record.height, expectation.height);
            EXPECT_EQ(record.frameRate, GetParam().frameRate);
        } else {
            // A bare VOP has nothing to describe it with.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(record.width, 0);
        }
        // These three calls hold for bare VOPs too, since the picture type comes from the VOP
        // itself and needs no layer header. The index k must match in both lists, which ties each
        // slice to its expected type.
        EXPECT_EQ(parser.GetFrameType(picture.data(), picture.size()),
            Testing::PictureTypeCode(expectation.pictures[k].type));
        EXPECT_TRUE(parser.HasPicture(picture.data(), picture.size()));
        EXPECT_TRUE(parser.IsFrameBegin(picture.data(), picture.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mpeg4SampleTest, ::testing::ValuesIn(kMpeg4Samples));

// --- hand-built headers -----------------------------------------------------

struct VisualObject {
    bool identifier = false;
    uint32_t type = 1; // video
    bool signalType = false;
    bool colourDescription = false;
};

// The defaults describe a plain rectangular 352x288 layer with no optional parts, so a case names
// only what it changes. The cases use designated initializers, which must follow declaration
// order, so moving a field here breaks them. Some fields count only together with their switch:
// verid needs layerIdentifier, vbvParameters needs controlParameters, and increment needs
// fixedRate.
struct VideoObjectLayer {
    bool layerIdentifier = false;
    uint32_t verid = 1;
    uint32_t aspectRatio = 1;
    bool controlParameters = false;
    bool vbvParameters = false;
    uint32_t shape = 0;
    uint32_t resolution = 25;
    bool fixedRate = false;
    uint32_t increment = 0;
    uint32_t width = 352;
    uint32_t height = 288;
    bool binaryOnlyFlag = false; // the bit after the rate of a binary-only layer with verid 2
};

// Gives the bits needed to hold resolution - 1, and at least one. For 25 the loop tests 24: 24 >>
// 4 is 1 and 24 >> 5 is 0, so the result is 5. For 30000 it is 15. Resolutions 0 and 1 skip the
// loop and give 1, which also keeps 0 - 1 from being evaluated.
int IncrementBits(uint32_t resolution)
{
    int bits = 1;
    while (resolution > 1 && ((resolution - 1) >> bits) != 0) {
        ++bits;
    }
    return bits;
}

// Optional parts are left out entirely when their flag is 0, so they shift what follows. They are
// filled with ones, so a parser that fails to step over them reads a wrong type or flag instead of
// harmless zeros.
void PutVisualObject(BitWriter& writer, const VisualObject& object)
{
    writer.Put(0x000001B5, 32);
    writer.Put(object.identifier, 1);
    if (object.identifier) {
        writer.Put(0xF, 4);
        writer.Put(0x7, 3);
    }
    writer.Put(object.type, 4);
    writer.Put(object.signalType, 1);
    if (object.signalType) {
        writer.Put(0xF, 4);
        writer.Put(object.colourDescription, 1);
        if (object.colourDescription) {
            writer.Put(0xFFFFFF, 24);
        }
    }
    writer.Put(0x1, 1); // next_start_code stuffing
    // Start codes begin on a byte boundary, so padding here lets the next 32-bit code be found by
    // a bytewise search.
    writer.AlignZero();
}

// Writes the fields in the order of the MPEG-4 layer syntax. Nothing marks where a field begins,
// so one optional part written or skipped wrongly moves all later ones. With the defaults, 36 bits
// come between the start code and the marker before the width, and the height ends at bit 64.
void PutVideoObjectLayer(BitWriter& writer, const VideoObjectLayer& layer)
{
    writer.Put(0x00000120, 32);
    writer.Put(0, 1); // random_accessible_vol
    writer.Put(0x01, 8); // simple object
    writer.Put(layer.layerIdentifier, 1);
    if (layer.layerIdentifier) {
        // The parser can learn the version only from these bits. A case that sets verid to 2
        // without layerIdentifier would write the version 2 extras below into a header that does
        // not announce them.
        writer.Put(layer.verid, 4);
        writer.Put(0x7, 3);
    }
    writer.Put(layer.aspectRatio, 4);
    if (layer.aspectRatio == 15) {
        writer.Put(0xFFFF, 16);
    }
    writer.Put(layer.controlParameters, 1);
    if (layer.controlParameters) {
        writer.Put(0x7, 3);
        writer.Put(layer.vbvParameters, 1);
        if (layer.vbvParameters) {
            // All ones: a parser that skips one bit too few reads shape 3.
            for (int bits : { 15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1 }) {
                writer.Put(0xFFFF, bits);
            }
        }
    }
    writer.Put(layer.shape, 2);
    // Only versions other than 1 carry these four extra bits for shape 3, so the parser has to
    // remember the version until it has read the shape.
    if (layer.shape == 3 && layer.verid != 1) {
        writer.Put(0, 4);
    }
    writer.Put(1, 1);
    writer.Put(layer.resolution, 16);
    writer.Put(1, 1);
    writer.Put(layer.fixedRate, 1);
    if (layer.fixedRate) {
        // The width of this field depends on the resolution just written: 5 bits for 25, 15 for
        // 30000, 1 for 1. A parser that counts differently reads width and height from shifted
        // bits.
        writer.Put(layer.increment, IncrementBits(layer.resolution));
    }
    // Only the rectangular shape writes a size here. The other shapes leave the record's width and
    // height at 0 in the tests.
    if (layer.shape == 0) {
        writer.Put(1, 1);
        writer.Put(layer.width, 13);
        writer.Put(1, 1);
        writer.Put(layer.height, 13);
        writer.Put(1, 1);
    } else if (layer.shape == 2 && layer.verid != 1) {
        writer.Put(layer.binaryOnlyFlag, 1);
    }
    writer.Put(0x3, 2); // interlaced 0 would do; ones keep the tail non-zero
    writer.AlignZero();
}

std::vector<uint8_t> SequenceStart()
{
    return { 0x00, 0x00, 0x01, 0xB0, 0x01 };
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// The order is sequence, visual object, video object, layer. With both arguments at their defaults
// the result is 27 bytes, of which the last 13 are the layer with its start code.
std::vector<uint8_t> Headers(const VisualObject& object, const VideoObjectLayer& layer)
{
    BitWriter writer;
    writer.PutBytes(SequenceStart());
    PutVisualObject(writer, object);
    writer.PutBytes({ 0x00, 0x00, 0x01, 0x00 }); // video object
    PutVideoObjectLayer(writer, layer);
    return writer.Bytes();
}

struct LayerCase {
    const char* what;
    VisualObject object;
    VideoObjectLayer layer;
    int result;
    int width;
    int height;
    int frameRate;
};

// The rate is resolution / increment as an integer, so 30000 / 1001 gives 29. The failing rows
// show how far the parser got: a visual object that is not video stops it before any layer, so the
// rate stays 0, while an unsupported shape is refused after the rate was set, leaving 25. The size
// 8191 is the largest value 13 bits can hold.
const LayerCase kLayerCases[] = {
    { "fixed rate 25/1", {}, { .resolution = 25, .fixedRate = true, .increment = 1 }, 0, 352, 288, 25 },
    { "fixed rate 30000/1001 rounds down", {}, { .resolution = 30000, .fixedRate = true, .increment = 1001 }, 0, 352,
        288, 29 },
    { "no fixed rate gives 25", {}, { .resolution = 30, .fixedRate = false }, 0, 352, 288, 25 },
    { "fixed increment 0 gives 25", {}, { .resolution = 30, .fixedRate = true, .increment = 0 }, 0, 352, 288, 25 },
    { "resolution 1 takes a one-bit increment", {}, { .resolution = 1, .fixedRate = true, .increment = 1, .width = 64 },
        0, 64, 288, 1 },
    { "layer identifier, extended aspect ratio and VBV parameters are stepped over", {},
        { .layerIdentifier = true,
            .verid = 2,
            .aspectRatio = 15,
            .controlParameters = true,
            .vbvParameters = true,
            .resolution = 50,
            .fixedRate = true,
            .increment = 1,
            .width = 720,
            .height = 576 },
        0, 720, 576, 50 },
    { "largest size", {}, { .width = 8191, .height = 8191 }, 0, 8191, 8191, 25 },
    { "visual object identifier and colour description are stepped over",
        { .identifier = true, .signalType = true, .colourDescription = true }, { .width = 176, .height = 144 }, 0, 176,
        144, 25 },
    { "visual object that is not video", { .type = 2 }, {}, -1, 0, 0, 0 },
    { "binary shape", {}, { .shape = 1 }, -1, 0, 0, 25 },
    { "grayscale shape", {}, { .layerIdentifier = true, .verid = 2, .shape = 3 }, -1, 0, 0, 25 },
    { "binary-only shape with the flag of version 2 set", {},
        { .layerIdentifier = true, .verid = 2, .shape = 2, .binaryOnlyFlag = true }, -1, 0, 0, 25 },
};

class Mpeg4LayerTest : public ::testing::TestWithParam<LayerCase> { };

TEST_P(Mpeg4LayerTest, ReadsTheLayerHeader)
{
    const LayerCase& c = GetParam();
    const ExactCopy headers(Headers(c.object, c.layer));
    CMPEG4ESParser parser;
    FrameRecord record = ZeroRecord();
    EXPECT_EQ(parser.ParseVideoInfo(headers.data(), headers.size(), &record), c.result);
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    EXPECT_EQ(record.frameRate, c.frameRate);
}

INSTANTIATE_TEST_SUITE_P(Headers, Mpeg4LayerTest, ::testing::ValuesIn(kLayerCases));

// A binary-only layer has no size, yet it must not end the search. Version 2 adds one bit after
// the rate, so both versions are tried. The stream also has no visual object header, which shows
// that a layer can be read without one.
TEST(Mpeg4ESParser, BinaryOnlyLayerLetsTheWalkGoOnToTheNextLayer)
{
    for (uint32_t verid : { 1u, 2u }) {
        BitWriter writer;
        writer.PutBytes(SequenceStart());
        PutVideoObjectLayer(writer, { .layerIdentifier = verid != 1, .verid = verid, .shape = 2 });
        PutVideoObjectLayer(
            writer, { .resolution = 15, .fixedRate = true, .increment = 1, .width = 176, .height = 144 });
        const ExactCopy headers(writer.Bytes());
        CMPEG4ESParser parser;
        FrameRecord record = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(headers.data(), headers.size(), &record), 0) << "verid " << verid;
        EXPECT_EQ(record.width, 176);
        EXPECT_EQ(record.height, 144);
        // The first layer already set the default rate; a later fixed rate wins.
        EXPECT_EQ(record.frameRate, 15);
    }
}

TEST(Mpeg4ESParser, PictureBeforeAnyLayerOrEndOfDataFails)
{
    const std::vector<uint8_t> headers = Headers({}, {});
    // Complete headers follow the VOP here, so -1 proves that the search stops at the first
    // picture instead of running on to a later layer.
    const std::vector<uint8_t> vopFirst = Concat({ SequenceStart(), { 0x00, 0x00, 0x01, 0xB6, 0x10 }, headers });
    CMPEG4ESParser parser;
    FrameRecord record = ZeroRecord();
    const ExactCopy vop(vopFirst);
    EXPECT_EQ(parser.ParseVideoInfo(vop.data(), vop.size(), &record), -1);
    EXPECT_EQ(record.width, 0);

    // Cut anywhere before the height is complete: no size, and no read past
    // the end of the exactly sized copy.
    for (size_t cut = 0; cut + 1 < headers.size(); ++cut) {
        // The default height ends with the second-last byte of the 27. The prefix of 26 bytes
        // would therefore hold a full size, and the loop stops at 25, where the last eight height
        // bits are missing.
        const ExactCopy prefix(std::vector<uint8_t>(headers.begin(), headers.begin() + cut));
        FrameRecord partial = ZeroRecord();
        EXPECT_EQ(parser.ParseVideoInfo(prefix.data(), prefix.size(), &partial), -1) << "cut " << cut;
        EXPECT_EQ(partial.height, 0) << "cut " << cut;
    }
    EXPECT_EQ(parser.ParseVideoInfo(nullptr, 10, &record), -1);
    EXPECT_EQ(parser.ParseVideoInfo(vop.data(), vop.size(), nullptr), -1);
}

// --- picture type -----------------------------------------------------------

struct VopCase {
    std::vector<uint8_t> bytes;
    int frameType;
    bool hasPicture;
    bool frameBegin;
};

TEST(Mpeg4ESParser, PictureTypeFromTheFirstVop)
{
    // The top two bits after B6 are the coding type: 0x10 is 00, 0x50 is 01, 0x90 is 10 and 0xD0
    // is 11, a sprite reported as 1. GetFrameType goes by the first VOP, but IsFrameBegin looks
    // past a sprite, so D0 followed by 10 gives type 1 and still true. HasPicture needs only the
    // start code.
    const VopCase cases[] = {
        { { 0x00, 0x00, 0x01, 0xB6, 0x10 }, 0, true, true },
        { { 0x00, 0x00, 0x01, 0xB6, 0x50 }, 1, true, true },
        { { 0x00, 0x00, 0x01, 0xB6, 0x90 }, 2, true, true },
        { { 0x00, 0x00, 0x01, 0xB6, 0xD0 }, 1, true, false }, // sprite
        { { 0x12, 0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0xB6, 0x90, 0x00, 0x00, 0x01, 0xB6, 0x10 }, 2, true, true },
        { { 0x00, 0x00, 0x01, 0xB6, 0xD0, 0x00, 0x00, 0x01, 0xB6, 0x10 }, 1, true, true },
        { { 0x00, 0x00, 0x01, 0xB6 }, -1, true, false }, // no coding type byte
        { { 0x00, 0x00, 0x01, 0xB3, 0x00, 0x01, 0xB6 }, -1, false, false },
        { {}, -1, false, false },
    };
    CMPEG4ESParser parser;
    for (const VopCase& c : cases) {
        const ExactCopy bytes(c.bytes);
        EXPECT_EQ(parser.GetFrameType(bytes.data(), bytes.size()), c.frameType);
        EXPECT_EQ(parser.HasPicture(bytes.data(), bytes.size()), c.hasPicture);
        EXPECT_EQ(parser.IsFrameBegin(bytes.data(), bytes.size()), c.frameBegin);
    }
    EXPECT_EQ(parser.GetFrameType(nullptr, 5), -1);
    EXPECT_FALSE(parser.HasPicture(nullptr, 5));
    EXPECT_FALSE(parser.IsFrameBegin(nullptr, 5));
}

// --- GuessVolFrameRate ------------------------------------------------------

struct GuessCase {
    const char* what;
    std::vector<uint8_t> bytes; // after 00 00 01 20
    int frameRate; // -1: left as it was
    uint8_t found;
};

// In the 30000/1001 row, the low six bits of BA, all of 98 and the top bit of the next byte make
// 30000; its low five bits, FA and the top two bits of 40 make 1001. A zero divisor leaves the
// rate alone here, whereas ParseVideoInfo falls back to 25. The last row is the 0xCA row one byte
// shorter, and it must change neither rate nor flag.
const GuessCase kGuessCases[] = {
    // resolution 25 in bits 3.1 to 5.7, increment 1 in 5.4 to 7.6
    { "15-bit resolution and increment", { 0x00, 0xC8, 0x88, 0x80, 0x0C, 0x80, 0x00, 0x40, 0, 0, 0 }, 25, 0 },
    { "same layout with 30000/1001", { 0x00, 0xC8, 0x88, 0xBA, 0x98, 0x00, 0xFA, 0x40, 0, 0, 0 }, 29, 0 },
    { "same layout, divisor 0", { 0x00, 0xC8, 0x88, 0x80, 0x0C, 0x80, 0x00, 0x00, 0, 0, 0 }, -1, 0 },
    { "first rule applies whatever the first byte", { 0x07, 0xC8, 0x88, 0x80, 0x0C, 0x80, 0x00, 0x40, 0, 0, 0 }, 25,
        0 },
    { "a first byte other than 0 stops the rest", { 0x01, 0x86, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0 }, -1, 0 },
    { "0x86 layout", { 0x00, 0x86, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0 }, 16, 0 },
    { "0x86 layout above 30 gives 25", { 0x00, 0x86, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0 }, 25, 0 },
    { "0xC8 08 80 layout", { 0x00, 0xC8, 0x08, 0x80, 0x0C, 0x80, 0, 0, 0, 0, 0 }, 25, 0 },
    { "0xCA layout sets the flag", { 0x00, 0xCA, 0x00, 0x00, 0x00, 0xC8, 0, 0, 0, 0, 0 }, 25, 1 },
    { "unknown layout", { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0, 0 }, -1, 0 },
    { "fewer than 11 bytes", { 0x00, 0xCA, 0x00, 0x00, 0x00, 0xC8, 0, 0, 0, 0 }, -1, 0 },
};

class Mpeg4GuessTest : public ::testing::TestWithParam<GuessCase> { };

TEST_P(Mpeg4GuessTest, GuessesTheRateOfTheMakersLayouts)
{
    const GuessCase& c = GetParam();
    const ExactCopy bytes(c.bytes);
    FrameRecord record = ZeroRecord();
    // A start value of -1 cannot be mistaken for a guessed rate, so it reveals whether the call
    // wrote the field at all.
    record.frameRate = -1;
    uint8_t found = 0;
    CMPEG4ESParser::GuessVolFrameRate(bytes.data(), bytes.size(), &record, &found);
    EXPECT_EQ(record.frameRate, c.frameRate);
    EXPECT_EQ(found, c.found);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Mpeg4GuessTest, ::testing::ValuesIn(kGuessCases));

// --- robustness -------------------------------------------------------------

TEST(Mpeg4ESParser, DamagedAndTruncatedHeadersStayInBoundsAndInRange)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const Mpeg4Sample& sample : kMpeg4Samples) {
        const std::vector<uint8_t> data = Testing::ReadTestFile(sample.name);
        const auto pictures = Testing::SplitAtPictures(data, Testing::ReadEsExpectation(sample.name));
        ASSERT_FALSE(pictures.empty());
        // Short slices keep the cut loop below small, as it parses each seed once per possible
        // length.
        seeds.emplace_back(pictures[0].begin(), pictures[0].begin() + std::min<size_t>(pictures[0].size(), 160));
        seeds.emplace_back(pictures[1].begin(), pictures[1].begin() + std::min<size_t>(pictures[1].size(), 24));
    }
    // Switches on the optional header parts together, so cuts and mutations also land inside them.
    // The next seed adds the binary-only path.
    seeds.push_back(Headers({ .identifier = true, .signalType = true, .colourDescription = true },
        { .layerIdentifier = true,
            .verid = 2,
            .aspectRatio = 15,
            .controlParameters = true,
            .vbvParameters = true,
            .fixedRate = true,
            .increment = 1 }));
    seeds.push_back(Headers({}, { .layerIdentifier = true, .verid = 2, .shape = 2 }));

    CMPEG4ESParser parser;
    // ASSERT macros return from the enclosing function, so this lambda must return void, and a
    // failure ends only the current check while the loops go on.
    auto check = [&parser](const std::vector<uint8_t>& bytes) {
        const ExactCopy copy(bytes);
        FrameRecord record = ZeroRecord();
        const int result = parser.ParseVideoInfo(copy.data(), copy.size(), &record);
        ASSERT_TRUE(result == 0 || result == -1);
        ASSERT_GE(record.width, 0);
        ASSERT_LT(record.width, 8192);
        ASSERT_GE(record.height, 0);
        ASSERT_LT(record.height, 8192);
        ASSERT_GE(record.frameRate, 0);
        // The resolution has 16 bits and the smallest usable increment is 1, so 65535 is the
        // highest rate a header can state. The bounds of 8192 come from the 13-bit sizes in the
        // same way.
        ASSERT_LE(record.frameRate, 65535);
        const int type = parser.GetFrameType(copy.data(), copy.size());
        ASSERT_TRUE(type >= -1 && type <= 2);
        // Either answer is acceptable for damaged bytes; the calls are made only to exercise their
        // reads on the exactly sized copy.
        parser.HasPicture(copy.data(), copy.size());
        parser.IsFrameBegin(copy.data(), copy.size());
        uint8_t found = 0;
        CMPEG4ESParser::GuessVolFrameRate(copy.data(), copy.size(), &record, &found);
        ASSERT_LE(found, 1);
    };
    for (const auto& seed : seeds) {
        // Runs from the empty input up to and including the whole seed.
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            check(std::vector<uint8_t>(seed.begin(), seed.begin() + cut));
        }
    }
    Testing::Mutator mutator(0x4D503456);
    for (int round = 0; round < 6000; ++round) {
        check(mutator.Mutate(seeds[mutator.Below(static_cast<uint32_t>(seeds.size()))]));
    }
}

} // namespace
} // namespace Korzan::StreamParser
