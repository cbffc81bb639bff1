// The baseline JPEG encoder: the header it writes, its tables, MCU padding
// and restart markers, the nine input layouts, its bounds, its lock, its
// vector code against the plain code, a checksum per input layout, and what
// two independent decoders (djpeg of libjpeg-turbo, and libavcodec through
// ffmpeg) make of its streams.
#include "picture/JpegEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Korzan::Picture;

namespace {

// ---------------------------------------------------------------------------
// Test pictures, laid out by the test's own reading of the nine layouts.

enum class Sampling { k420, k422, k444 };

// Types 1 and 2 are 4:2:2 and type 8 is 4:4:4. Whatever else is passed counts as 4:2:0, an illegal
// type included, so callers keep to 1 to 9.
Sampling SamplingOf(int type)
{
    if (type == 1 || type == 2) {
        return Sampling::k422;
    }
    return type == 8 ? Sampling::k444 : Sampling::k420;
}

// The planes y, cb and cr hold the samples a decoder should give back (luma after expansion), and
// input holds the same samples in the byte order of the type. LayOut derives input from the
// planes, so code that changes a plane must call it again, as FlatPicture and ExtremeBlocksPicture
// do.
struct SourcePicture {
    int type = 3;
    int width = 0;
    int height = 0;
    int chromaWidth = 0; // at the layout's sampling
    int chromaHeight = 0;
    std::vector<uint8_t> y; // width x height, as given (video range)
    std::vector<uint8_t> cb; // chromaWidth x chromaHeight
    std::vector<uint8_t> cr;
    std::vector<uint8_t> input; // laid out for the type
};

// A wave with a period of 512 that climbs from 0 to 255 and falls back: 255 and 256 both give 255,
// and 511 gives 0.
int Triangle(int t)
{
    // The second modulo is for negative t, where C++ leaves a negative remainder: -70 becomes 442
    // and then 511 - 442 = 69. The Cr formula in FillContent does go below zero.
    const int phase = ((t % 512) + 512) % 512;
    return phase < 256 ? phase : 511 - phase;
}

// Integer-only content, so that checksums are the same on every system:
// diagonal waves with noise, reaching below black and above white.
void FillContent(SourcePicture* picture, uint32_t seed)
{
    // The standard fixes the sequence of minstd_rand but not that of its distributions, so the
    // jitter takes its own remainder. Draws depend only on the seed and the plane sizes, so two
    // types of one sampling get equal planes from one seed.
    std::minstd_rand noise(seed);
    // Gives -range to +range: jitter(14) takes the remainder by 29, which is 0 to 28, and
    // subtracts 14.
    auto jitter = [&noise](
                      int range) { return static_cast<int>(noise() % static_cast<uint32_t>(2 * range + 1)) - range; };
    auto clamp = [](int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); };
    picture->y.resize(static_cast<size_t>(picture->width) * picture->height);
    for (int row = 0; row < picture->height; ++row) {
        for (int x = 0; x < picture->width; ++x) {
            // Before the clamp the value runs from 0 - 6 - 14 = -20 to 255 - 6 + 14 = 263, so both
            // ends of the byte range are reached and cut off.
            picture->y[static_cast<size_t>(row) * picture->width + x] =
                clamp(Triangle(x * 11 + row * 7) - 6 + jitter(14));
        }
    }
    const size_t chroma = static_cast<size_t>(picture->chromaWidth) * picture->chromaHeight;
    picture->cb.resize(chroma);
    picture->cr.resize(chroma);
    for (int row = 0; row < picture->chromaHeight; ++row) {
        for (int x = 0; x < picture->chromaWidth; ++x) {
            const size_t i = static_cast<size_t>(row) * picture->chromaWidth + x;
            // Chroma stays between 64 - 8 = 56 and 64 + 127 + 8 = 199, so the clamp does not act
            // here. Cb and Cr draw their noise in separate statements, which fixes the order of
            // the draws.
            picture->cb[i] = clamp(64 + Triangle(x * 13 + row * 3) / 2 + jitter(8));
            picture->cr[i] = clamp(64 + Triangle(x * 5 - row * 17 + 100) / 2 + jitter(8));
        }
    }
}

// Works out the input size without asking the encoder, so that the decoder test can hold
// JpegInputSize against it. A type outside 1 to 9 gives 0.
size_t ExpectedInputSize(int type, int width, int height)
{
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    // Rows of the planar layouts are padded to a multiple of 4 bytes: a width of 37 gives 40, and
    // 40 stays 40.
    const size_t w4 = (w + 3) / 4 * 4;
    const size_t cw = (w + 1) / 2;
    const size_t ch = (h + 1) / 2;
    switch (type) {
    case 1:
    case 2:
        // Two pixels share one group of four bytes, and an odd last pixel takes a whole group: a
        // width of 33 needs 17 groups, or 68 bytes a row.
        return 4 * cw * h;
    case 3:
        // Chroma rows are half a padded luma row. For 37 x 29 that is 40 * 29 + 2 * 20 * 15 = 1760
        // bytes.
        return w4 * h + 2 * (w4 / 2) * ch;
    case 4:
    case 5:
        // Each chroma plane keeps the full luma stride although its samples fill about half of it:
        // 37 x 29 takes 1160 + 2 * 40 * 15 = 2360 bytes.
        return w4 * h + 2 * w4 * ch;
    case 6:
    case 7:
    case 9:
        // Cb and Cr share one row of the luma stride, side by side in types 6 and 7 and in
        // alternate bytes in type 9, so the total equals that of type 3.
        return w4 * h + w4 * ch;
    case 8:
        return 4 * w * h;
    default:
        return 0;
    }
}

// Places the samples where each layout keeps them; every byte that the
// encoder must not read holds a value far from its neighbours.
void LayOut(SourcePicture* p)
{
    const size_t w = static_cast<size_t>(p->width);
    const size_t h = static_cast<size_t>(p->height);
    const size_t w4 = (w + 3) / 4 * 4;
    const size_t cw = static_cast<size_t>(p->chromaWidth);
    p->input.assign(ExpectedInputSize(p->type, p->width, p->height), 0);
    // What the code below does not overwrite keeps this pattern: the row ends past the width, the
    // fourth byte of each type 8 pixel, and the second luma byte of the last group when a 4:2:2
    // width is odd.
    for (size_t i = 0; i < p->input.size(); ++i) {
        p->input[i] = (i & 1) != 0 ? 0xFF : 0x00;
    }
    auto lumaAt = [&](size_t x, size_t row) { return p->y[row * w + x]; };
    auto cbAt = [&](size_t c, size_t row) { return p->cb[row * cw + c]; };
    auto crAt = [&](size_t c, size_t row) { return p->cr[row * cw + c]; };
    uint8_t* in = p->input.data();
    const size_t lumaBytes = w4 * h;
    switch (p->type) {
    case 1:
    case 2: {
        const size_t stride = 4 * cw;
        // Type 1 stores a pair of pixels as Cb Y Cr Y and type 2 as Y Cb Y Cr. Luma therefore sits
        // on the odd bytes in one and on the even bytes in the other, with chroma in the gaps.
        const bool uyvy = p->type == 1;
        for (size_t row = 0; row < h; ++row) {
            for (size_t x = 0; x < w; ++x) {
                in[row * stride + 2 * x + (uyvy ? 1 : 0)] = lumaAt(x, row);
            }
            for (size_t c = 0; c < cw; ++c) {
                in[row * stride + 4 * c + (uyvy ? 0 : 1)] = cbAt(c, row);
                in[row * stride + 4 * c + (uyvy ? 2 : 3)] = crAt(c, row);
            }
        }
        return;
    }
    case 8:
        for (size_t row = 0; row < h; ++row) {
            for (size_t x = 0; x < w; ++x) {
                // Four bytes a pixel in the order Cr, Cb, Y; the fourth byte is left with the
                // filler. There is no row padding, whatever the width.
                uint8_t* pixel = in + 4 * (row * w + x);
                pixel[0] = crAt(x, row);
                pixel[1] = cbAt(x, row);
                pixel[2] = lumaAt(x, row);
            }
        }
        return;
    default:
        break;
    }
    // The layouts that get here, types 3 to 7 and 9, begin with the same padded luma plane and
    // differ only in where the chroma goes.
    for (size_t row = 0; row < h; ++row) {
        for (size_t x = 0; x < w; ++x) {
            in[row * w4 + x] = lumaAt(x, row);
        }
    }
    const size_t chromaRows = static_cast<size_t>(p->chromaHeight);
    for (size_t row = 0; row < chromaRows; ++row) {
        for (size_t c = 0; c < cw; ++c) {
            size_t cbOffset = 0;
            size_t crOffset = 0;
            switch (p->type) {
            case 3:
                // Type 3 has the whole Cb plane first and the Cr plane after it, each with a
                // stride of w4 / 2.
                cbOffset = lumaBytes + row * (w4 / 2) + c;
                crOffset = lumaBytes + (w4 / 2) * chromaRows + row * (w4 / 2) + c;
                break;
            case 4:
                // Types 4 and 5 use full-width strides and differ only in which plane comes first:
                // Cr in type 4, Cb in type 5.
                crOffset = lumaBytes + row * w4 + c;
                cbOffset = lumaBytes + w4 * chromaRows + row * w4 + c;
                break;
            case 5:
                cbOffset = lumaBytes + row * w4 + c;
                crOffset = lumaBytes + w4 * chromaRows + row * w4 + c;
                break;
            case 6:
                // The second component starts at the middle of the padded row. The two halves
                // cannot overlap, since the chroma width is at most w4 / 2: a width of 37 has 19
                // samples in a half of 20.
                crOffset = lumaBytes + row * w4 + c;
                cbOffset = lumaBytes + row * w4 + w4 / 2 + c;
                break;
            case 7:
                cbOffset = lumaBytes + row * w4 + c;
                crOffset = lumaBytes + row * w4 + w4 / 2 + c;
                break;
            case 9:
                // Type 9 alternates Cb and Cr bytes, Cb first.
                cbOffset = lumaBytes + row * w4 + 2 * c;
                crOffset = cbOffset + 1;
                break;
            default:
                break;
            }
            in[cbOffset] = cbAt(c, row);
            in[crOffset] = crAt(c, row);
        }
    }
}

// The steps depend on each other: the chroma sizes must be set before FillContent, which sizes the
// planes by them, and LayOut reads the filled planes. Chroma sizes round up, so a 4:2:0 picture of
// 17 x 17 has 9 x 9 chroma samples.
SourcePicture MakePicture(int type, int width, int height, uint32_t seed = 1)
{
    SourcePicture p;
    p.type = type;
    p.width = width;
    p.height = height;
    const Sampling sampling = SamplingOf(type);
    p.chromaWidth = sampling == Sampling::k444 ? width : (width + 1) / 2;
    p.chromaHeight = sampling == Sampling::k420 ? (height + 1) / 2 : height;
    FillContent(&p, seed);
    LayOut(&p);
    return p;
}

// MakePicture supplies the plane sizes; its content is then overwritten, and the second LayOut
// carries the flat values into the input bytes. The only caller is compiled on Linux alone, hence
// the attribute.
[[maybe_unused]] SourcePicture FlatPicture(int type, int width, int height, uint8_t y, uint8_t chroma)
{
    SourcePicture p = MakePicture(type, width, height);
    std::fill(p.y.begin(), p.y.end(), y);
    std::fill(p.cb.begin(), p.cb.end(), chroma);
    std::fill(p.cr.begin(), p.cr.end(), chroma);
    LayOut(&p);
    return p;
}

// Integer division cuts the fraction off, as the expected values of LumaIsExpandedToFullRange
// require: 100 gives 84 * 255 / 219 = 97 and 128 gives 130. Below 16 the quotient is negative or
// zero and clamps to 0; 240 gives 260 and clamps to 255.
uint8_t ExpandLuma(uint8_t y)
{
    return static_cast<uint8_t>(std::clamp(((y - 16) * 255) / 219, 0, 255));
}

// Runs the one-call interface with a buffer of the promised bound. A failure is recorded but does
// not end the test: the caller gets an empty stream. It returns a value, so the fatal ASSERT
// macros cannot be used in it.
std::vector<uint8_t> Encode(const SourcePicture& p, int quality)
{
    std::vector<uint8_t> out(JpegOutputBound(p.type, p.width, p.height));
    uint32_t length = 0;
    const JpegImageResult result = EncodeJpegImage(
        p.input.data(), p.input.size(), p.type, p.width, p.height, quality, out.data(), out.size(), &length);
    EXPECT_EQ(result, kJpegImageOk) << "type " << p.type << " " << p.width << " x " << p.height;
    out.resize(result == kJpegImageOk ? length : 0);
    return out;
}

// ---------------------------------------------------------------------------
// Reading the stream back.

struct Segment {
    uint8_t marker = 0;
    size_t offset = 0; // of the FF byte
    std::vector<uint8_t> body; // after the two length bytes
};

// JPEG stores its 16-bit numbers high byte first. Both bytes must exist; there is no check here.
uint16_t Be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The segments from SOI to SOS; *scanStart receives the offset just past
// SOS.  Empty when the stream does not parse.
std::vector<Segment> ReadHeader(const std::vector<uint8_t>& stream, size_t* scanStart)
{
    std::vector<Segment> segments;
    // SOI is a bare marker with no length field, so it is checked and added by hand before the
    // loop.
    if (stream.size() < 2 || stream[0] != 0xFF || stream[1] != 0xD8) {
        return {};
    }
    segments.push_back({ 0xD8, 0, {} });
    size_t at = 2;
    // Four bytes are needed to go on: FF, the marker and the two length bytes.
    while (at + 4 <= stream.size() && stream[at] == 0xFF) {
        Segment segment;
        segment.marker = stream[at + 1];
        segment.offset = at;
        const size_t length = Be16(&stream[at + 2]);
        // The length counts its own two bytes, so less than 2 is malformed, and the body is two
        // bytes shorter: a length of 132 leaves a body of 130.
        if (length < 2 || at + 2 + length > stream.size()) {
            return {};
        }
        segment.body.assign(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
            stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
        segments.push_back(segment);
        // The entropy-coded data after SOS carries no length, so walking by segments has to stop
        // here.
        if (segment.marker == 0xDA) {
            *scanStart = at;
            return segments;
        }
    }
    // The header ran out, or met a byte other than FF, before SOS. The out parameter has not been
    // written then.
    return {};
}

// Returns the first match as a pointer into the vector, good only while that vector lives
// unchanged, and null when the marker is absent.
const Segment* Find(const std::vector<Segment>& segments, uint8_t marker)
{
    for (const Segment& segment : segments) {
        if (segment.marker == marker) {
            return &segment;
        }
    }
    return nullptr;
}

// The markers inside the entropy-coded data (FF followed by neither 00 nor
// FF), in order, ending with EOI.
std::vector<uint8_t> ScanMarkers(const std::vector<uint8_t>& stream, size_t scanStart)
{
    std::vector<uint8_t> markers;
    // FF 00 is how a data byte of FF is written, so it is not a marker. After a real one the extra
    // step keeps its second byte from being taken as the start of another.
    for (size_t i = scanStart; i + 1 < stream.size(); ++i) {
        if (stream[i] == 0xFF && stream[i + 1] != 0x00) {
            markers.push_back(stream[i + 1]);
            ++i;
        }
    }
    return markers;
}

// The quantisation table `id` of DQT, in row-major order.
std::array<int, 64> QuantTableOf(const std::vector<uint8_t>& stream, int id)
{
    // Maps a place in the stream to a row-major place: value number 2 goes to entry 8, the first
    // column of the second row.
    static const int kZigzag[64] = { 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41,
        34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52,
        45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };
    std::array<int, 64> table {};
    size_t scanStart = 0;
    const std::vector<Segment> segments = ReadHeader(stream, &scanStart);
    const Segment* dqt = Find(segments, 0xDB);
    // Both tables are expected in one DQT segment: 2 * (1 + 64) = 130 bytes. On any other shape
    // the failure is recorded and a table of zeros comes back, which no comparison in the tests
    // accepts.
    if (dqt == nullptr || dqt->body.size() != 130) {
        ADD_FAILURE() << "no DQT of two 8-bit tables";
        return table;
    }
    const uint8_t* values = &dqt->body[static_cast<size_t>(id) * 65];
    // The high four bits are the precision, 0 for 8-bit entries, and the low four are the table
    // number, so the whole byte equals the number.
    EXPECT_EQ(values[0], id) << "precision 8 bits and the table number";
    for (int k = 0; k < 64; ++k) {
        table[kZigzag[k]] = values[1 + k];
    }
    return table;
}

// The product wraps modulo 2^64, which C++ defines for unsigned numbers, so the value is the same
// on every system. Each step mixes in the hash so far, so the order of the bytes counts as well as
// their values.
uint64_t Fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint8_t byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3ull;
    }
    return hash;
}

// T.81 Tables K.1 and K.2, row-major.
const int kK1[64] = { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87,
    103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };
const int kK2[64] = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };

// ---------------------------------------------------------------------------
// The header

TEST(JpegEncoderHeader, SixteenBySixteenAtQuality100)
{
    const std::vector<uint8_t> stream = Encode(MakePicture(3, 16, 16), 100);
    size_t scanStart = 0;
    const std::vector<Segment> segments = ReadHeader(stream, &scanStart);
    ASSERT_EQ(scanStart, kJpegHeaderSize);
    // The literal pins the constant: 2 bytes of SOI, then 4 + body for each segment, 134 + 19 + 6
    // + 420 + 14, make 595.
    ASSERT_EQ(scanStart, 595u);

    // The segments in order, with their lengths (the length field counts
    // itself).
    const std::vector<std::pair<uint8_t, size_t>> expected = { { 0xD8, 0 }, { 0xDB, 130 }, { 0xC0, 15 }, { 0xDD, 2 },
        { 0xC4, 416 }, { 0xDA, 10 } };
    ASSERT_EQ(segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(segments[i].marker, expected[i].first) << "segment " << i;
        EXPECT_EQ(segments[i].body.size(), expected[i].second) << "segment " << i;
    }
    // Quality 100 scales the base tables by 0, and each entry is then lifted to the minimum of 1,
    // so nothing is lost by division.
    for (int id = 0; id < 2; ++id) {
        for (int value : QuantTableOf(stream, id)) {
            ASSERT_EQ(value, 1) << "table " << id;
        }
    }
    // Sample precision 8, height 16, width 16, three components. Component 1 is sampled 2 x 2 with
    // quantisation table 0; components 2 and 3 are sampled 1 x 1 and share table 1.
    const std::vector<uint8_t> sof = { 8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1 };
    EXPECT_EQ(Find(segments, 0xC0)->body, sof);
    EXPECT_EQ(Find(segments, 0xDD)->body, (std::vector<uint8_t> { 0, 1 })) << "restart interval: one MCU row";
    // Component 1 is coded with DC and AC tables 0, components 2 and 3 with tables 1. The last
    // three bytes, 0, 63, 0, are the fixed values of a baseline scan: all coefficients in one
    // pass.
    const std::vector<uint8_t> sos = { 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0 };
    EXPECT_EQ(Find(segments, 0xDA)->body, sos);

    // DHT: DC 0 (K.3), AC 0 (K.5), DC 1 (K.4), AC 1 (K.6).
    const std::vector<uint8_t>& dht = Find(segments, 0xC4)->body;
    // The high four bits give the class, 0 for DC and 1 for AC, and the low four the table number.
    const uint8_t classes[4] = { 0x00, 0x10, 0x01, 0x11 };
    // Sixteen counts, one for each code length, come first; the twelve symbols follow.
    const std::vector<uint8_t> dcLuminance = { 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7,
        8, 9, 10, 11 };
    const std::vector<uint8_t> dcChrominance = { 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7,
        8, 9, 10, 11 };
    size_t at = 0;
    for (int table = 0; table < 4; ++table) {
        ASSERT_LT(at + 17, dht.size());
        EXPECT_EQ(dht[at], classes[table]);
        int count = 0;
        // The counts add up to the number of symbols after them, which is also the only way to
        // find the next table. Four tables take 4 * 17 + 2 * (12 + 162) = 416 bytes, the body
        // length checked above.
        for (int i = 1; i <= 16; ++i) {
            count += dht[at + i];
        }
        EXPECT_EQ(count, table % 2 == 0 ? 12 : 162);
        const std::vector<uint8_t> body(dht.begin() + static_cast<std::ptrdiff_t>(at + 1),
            dht.begin() + static_cast<std::ptrdiff_t>(at + 17 + count));
        if (table == 0) {
            EXPECT_EQ(body, dcLuminance);
        } else if (table == 2) {
            EXPECT_EQ(body, dcChrominance);
        }
        at += 17 + static_cast<size_t>(count);
    }
    EXPECT_EQ(at, dht.size());

    const std::vector<uint8_t> markers = ScanMarkers(stream, scanStart);
    EXPECT_EQ(markers, (std::vector<uint8_t> { 0xD9 })) << "one MCU row: no restart marker";
    EXPECT_EQ(stream[stream.size() - 2], 0xFF);
    EXPECT_EQ(stream.back(), 0xD9);
}

// Recomputes both tables from the base tables and compares entry by entry, including qualities
// outside 1 to 100, which are accepted and limited.
TEST(JpegEncoderHeader, QuantisationTablesFollowTheQuality)
{
    struct Case {
        int quality;
        int scale; // percent of the base tables
    };
    // Below 50: 5000 / q; 50 to 100: 200 - 2q; 0 and less: 5000; above 100:
    // 0 (every entry then clamps to 1).
    const Case cases[] = { { 50, 100 }, { 100, 0 }, { 75, 50 }, { 90, 20 }, { 25, 200 }, { 10, 500 }, { 1, 5000 },
        { 0, 5000 }, { -5, 5000 }, { 101, 0 }, { 1000, 0 } };
    const SourcePicture picture = MakePicture(3, 16, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "quality " << c.quality);
        const std::vector<uint8_t> stream = Encode(picture, c.quality);
        const std::array<int, 64> luminance = QuantTableOf(stream, 0);
        const std::array<int, 64> chrominance = QuantTableOf(stream, 1);
        for (int i = 0; i < 64; ++i) {
            // Adding 50 before the division rounds to nearest, and the clamp keeps entries within
            // one byte and above zero. At quality 75 an entry of 11 gives (550 + 50) / 100 = 6; at
            // quality 10 an entry of 99 gives 495 and becomes 255.
            EXPECT_EQ(luminance[i], std::clamp((kK1[i] * c.scale + 50) / 100, 1, 255)) << "entry " << i;
            EXPECT_EQ(chrominance[i], std::clamp((kK2[i] * c.scale + 50) / 100, 1, 255)) << "entry " << i;
        }
        if (c.quality == 50) {
            // These fixed numbers do not pass through the formula, so an error shared by the
            // formula and the encoder would still show.
            EXPECT_EQ(luminance[0], 16);
            EXPECT_EQ(luminance[63], 99);
            EXPECT_EQ(chrominance[0], 17);
        }
    }
}

// ---------------------------------------------------------------------------
// Geometry and restart markers

// The sampling of component 1, the restart interval (MCUs per row) and one
// restart marker between MCU rows, cycling through RST0 to RST7.
TEST(JpegEncoderGeometry, SamplingRestartIntervalAndMarkersByType)
{
    struct Case {
        int type, width, height;
        uint8_t sampling;
        int mcusPerRow, mcuRows;
    };
    // An MCU covers 16 x 16 pixels for 0x22, 16 x 8 for 0x21 and 8 x 8 for 0x11, and partial ones
    // are padded. So 33 x 17 gives 3 x 2, 3 x 3 and 5 x 3 MCUs.
    const Case cases[] = {
        { 3, 20, 20, 0x22, 2, 2 }, // padded to 32 x 32
        { 3, 16, 16, 0x22, 1, 1 },
        { 3, 17, 17, 0x22, 2, 2 },
        { 3, 16, 160, 0x22, 1, 10 },
        { 1, 33, 17, 0x21, 3, 3 },
        { 2, 33, 17, 0x21, 3, 3 },
        { 4, 33, 17, 0x22, 3, 2 },
        { 5, 33, 17, 0x22, 3, 2 },
        { 6, 33, 17, 0x22, 3, 2 },
        { 7, 33, 17, 0x22, 3, 2 },
        { 8, 33, 17, 0x11, 5, 3 },
        { 9, 33, 17, 0x22, 3, 2 },
        { 8, 8, 80, 0x11, 1, 10 },
        { 2, 1, 1, 0x21, 1, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " " << c.width << " x " << c.height);
        const std::vector<uint8_t> stream = Encode(MakePicture(c.type, c.width, c.height), 80);
        size_t scanStart = 0;
        const std::vector<Segment> segments = ReadHeader(stream, &scanStart);
        ASSERT_EQ(scanStart, kJpegHeaderSize);
        const std::vector<uint8_t>& sof = Find(segments, 0xC0)->body;
        EXPECT_EQ(Be16(&sof[1]), c.height) << "the real height, not the padded one";
        EXPECT_EQ(Be16(&sof[3]), c.width);
        // Byte 7 follows the precision, the two sizes, the component count and the first
        // component's number; it holds that component's horizontal and vertical sampling.
        EXPECT_EQ(sof[7], c.sampling);
        EXPECT_EQ(Be16(Find(segments, 0xDD)->body.data()), c.mcusPerRow);
        std::vector<uint8_t> expectedMarkers;
        // A marker stands between rows, not after the last one: 10 rows give 9 markers, D0 to D7
        // and then D0 again, before EOI.
        for (int row = 0; row + 1 < c.mcuRows; ++row) {
            expectedMarkers.push_back(static_cast<uint8_t>(0xD0 + row % 8));
        }
        expectedMarkers.push_back(0xD9);
        EXPECT_EQ(ScanMarkers(stream, scanStart), expectedMarkers);
    }
}

// ---------------------------------------------------------------------------
// Refusals and bounds

TEST(JpegEncoderErrors, IllegalYuvTypesAreRefusedWithTheirMessage)
{
    // Picture, sizes and room are all valid, so the type is the only reason to refuse.
    const SourcePicture picture = MakePicture(3, 16, 16);
    for (int type : { 0, 10, -1, 255 }) {
        SCOPED_TRACE(::testing::Message() << "type " << type);
        std::vector<uint8_t> out(4096, 0xCD);
        // Starts away from zero so that the check below proves a refused call resets it.
        uint32_t length = 77;
        ::testing::internal::CaptureStdout();
        const JpegImageResult result = EncodeJpegImage(
            picture.input.data(), picture.input.size(), type, 16, 16, 100, out.data(), out.size(), &length);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, kJpegImagePrepareFailed);
        EXPECT_EQ(printed, "Illegal YUVtype.\n");
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xCD; })) << "nothing written";
        EXPECT_EQ(JpegInputSize(type, 16, 16), 0u);
    }
}

// JpegPrepare reports failure as 1 and, unlike the refusal of an illegal type, prints nothing. No
// refused call may leave a picture behind for JpegEncode.
TEST(JpegEncoderErrors, PrepareRefusesShortInputAndBadSizesSilently)
{
    const SourcePicture picture = MakePicture(5, 24, 10);
    // JpegPrepare and JpegEncode pass the picture on through state shared by all callers, so a
    // direct user holds the lock over the whole sequence.
    std::lock_guard<std::mutex> lock(JpegEncoderMutex());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(JpegPrepare(picture.input.data(), picture.input.size() - 1, 5, 24, 10), 1);
    EXPECT_EQ(JpegPrepare(nullptr, picture.input.size(), 5, 24, 10), 1);
    EXPECT_EQ(JpegPrepare(picture.input.data(), picture.input.size(), 5, -24, 10), 1);
    // 65536 is one more than the 16-bit size fields of SOF can hold.
    EXPECT_EQ(JpegPrepare(picture.input.data(), picture.input.size(), 5, 65536, 1), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::vector<uint8_t> out(JpegOutputBound(5, 24, 10));
    uint32_t length = 5;
    EXPECT_EQ(JpegEncode(out.data(), out.size(), &length, 24, 10, 90), 0) << "nothing was prepared";
    EXPECT_EQ(length, 0u);
}

// A preparation is used up by the next JpegEncode, whether that succeeds or not. The test takes
// both ways: a failed encode, then a successful one, each followed by a call that finds nothing.
TEST(JpegEncoderErrors, EncodeNeedsTheSizeThatWasPrepared)
{
    const SourcePicture picture = MakePicture(3, 32, 16);
    std::vector<uint8_t> out(JpegOutputBound(3, 32, 16));
    uint32_t length = 0;
    std::lock_guard<std::mutex> lock(JpegEncoderMutex());
    // The two calls report success in opposite ways: JpegPrepare gives 0 when it worked,
    // JpegEncode gives 1.
    ASSERT_EQ(JpegPrepare(picture.input.data(), picture.input.size(), 3, 32, 16), 0);
    // Width and height are swapped, so the number of pixels agrees and only a comparison of the
    // two sizes themselves can refuse the call.
    EXPECT_EQ(JpegEncode(out.data(), out.size(), &length, 16, 32, 90), 0);
    // The failed call released the planes: nothing is left to encode.
    EXPECT_EQ(JpegEncode(out.data(), out.size(), &length, 32, 16, 90), 0);
    ASSERT_EQ(JpegPrepare(picture.input.data(), picture.input.size(), 3, 32, 16), 0);
    EXPECT_EQ(JpegEncode(out.data(), out.size(), &length, 32, 16, 90), 1);
    EXPECT_GT(length, kJpegHeaderSize);
    EXPECT_EQ(JpegEncode(out.data(), out.size(), &length, 32, 16, 90), 0) << "each preparation encodes once";
}

// For every room short of the stream's length the call fails without
// writing past the room; with exactly the length it succeeds with the same
// bytes.
TEST(JpegEncoderErrors, NeverWritesPastTheRoomItIsGiven)
{
    // One type of each sampling: 4:2:0, 4:2:2 and 4:4:4.
    for (int type : { 3, 1, 8 }) {
        SCOPED_TRACE(::testing::Message() << "type " << type);
        const SourcePicture picture = MakePicture(type, 24, 20, 7);
        const std::vector<uint8_t> full = Encode(picture, 100);
        ASSERT_GT(full.size(), kJpegHeaderSize);
        constexpr size_t kGuard = 64;
        for (size_t room = 0; room <= full.size(); ++room) {
            // The encoder is told of room bytes only; the 64 behind them belong to the vector, so
            // an overrun lands in the guard pattern, where it can be seen.
            std::vector<uint8_t> out(room + kGuard, 0xCD);
            uint32_t length = 0;
            const JpegImageResult result = EncodeJpegImage(
                picture.input.data(), picture.input.size(), type, 24, 20, 100, out.data(), room, &length);
            for (size_t i = room; i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0xCD) << "room " << room << ": written at " << i;
            }
            if (room < full.size()) {
                ASSERT_EQ(result, kJpegImageNoRoom) << "room " << room;
                ASSERT_EQ(length, 0u);
            } else {
                ASSERT_EQ(result, kJpegImageOk);
                ASSERT_EQ(length, full.size());
                // Drops the guard bytes, which would otherwise make the comparison fail.
                out.resize(room);
                EXPECT_EQ(out, full);
            }
        }
    }
}

// Noise at quality 100 is about the largest stream a picture can give; the
// documented bound must hold it.
TEST(JpegEncoderErrors, OutputBoundHoldsNoiseAtQuality100)
{
    for (int type = kJpegMinYuvType; type <= kJpegMaxYuvType; ++type) {
        SourcePicture picture = MakePicture(type, 40, 24);
        std::minstd_rand noise(static_cast<uint32_t>(type));
        // Replaces the laid-out bytes, padding included, at an unchanged size, so the input stays
        // valid for its type. The planes of the picture no longer describe it, which does not
        // matter as nothing is compared with them.
        for (uint8_t& byte : picture.input) {
            byte = static_cast<uint8_t>(noise());
        }
        std::vector<uint8_t> out(JpegOutputBound(type, 40, 24));
        uint32_t length = 0;
        EXPECT_EQ(EncodeJpegImage(
                      picture.input.data(), picture.input.size(), type, 40, 24, 100, out.data(), out.size(), &length),
            kJpegImageOk)
            << "type " << type;
    }
}

// A null input is accepted when the picture is 0 x 0. The stream is then the fixed header with EOI
// straight after it, 597 bytes.
TEST(JpegEncoderErrors, EmptyPictureGivesAHeaderOnlyStream)
{
    std::vector<uint8_t> out(1024);
    uint32_t length = 0;
    EXPECT_EQ(EncodeJpegImage(nullptr, 0, 3, 0, 0, 100, out.data(), out.size(), &length), kJpegImageOk);
    ASSERT_EQ(length, kJpegHeaderSize + 2);
    EXPECT_EQ(out[length - 2], 0xFF);
    EXPECT_EQ(out[length - 1], 0xD9);
}

// ---------------------------------------------------------------------------
// Separate planes (the snapshot path)

TEST(JpegEncoderPlanes, UnpaddedPlanesEncodeLikeTheirPaddedLayout)
{
    // 14 is not a multiple of 4: type 3 pads its rows to 16, the planes do not.
    const SourcePicture padded = MakePicture(3, 14, 10, 3);
    // The reference goes through type 3, whose luma rows are 16 bytes and chroma rows 8; the
    // planes below use strides of 14 and 7 for the same samples.
    const std::vector<uint8_t> expected = Encode(padded, 90);
    const std::vector<uint8_t> y = padded.y;
    const std::vector<uint8_t> u = padded.cb; // 7 x 5, exactly as large as needed
    const std::vector<uint8_t> v = padded.cr;
    JpegPlanes420 planes;
    planes.y = y.data();
    planes.u = u.data();
    planes.v = v.data();
    planes.yStride = 14;
    planes.chromaStride = 7;
    planes.chromaWidth = 7;
    planes.chromaHeight = 5;
    std::vector<uint8_t> out(JpegOutputBound(3, 14, 10));
    uint32_t length = 0;
    // Held over both calls, because the planes handed to JpegPreparePlanes are only taken up by
    // the JpegEncode after it.
    std::lock_guard<std::mutex> lock(JpegEncoderMutex());
    ASSERT_EQ(JpegPreparePlanes(planes, 14, 10), 0);
    ASSERT_EQ(JpegEncode(out.data(), out.size(), &length, 14, 10, 90), 1);
    out.resize(length);
    EXPECT_EQ(out, expected);
}

// A snapshot of odd width keeps (w / 2) x (h / 2) chroma samples; the last
// chroma column and row of the picture repeat the ones before them, read
// from buffers of exactly that size.
TEST(JpegEncoderPlanes, OddSnapshotsReadOnlyWhatTheyHold)
{
    struct Case {
        int width, height;
    };
    // 13 x 9 holds 6 x 4 chroma samples where the picture calls for 7 x 5, and 7 x 7 holds 3 x 3
    // for 4 x 4. At 1 x 1 and 3 x 1 the halves come to no samples at all, and the encoder must
    // still give a stream.
    for (const Case c : { Case { 13, 9 }, Case { 1, 1 }, Case { 3, 1 }, Case { 7, 7 } }) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        const int cw = c.width / 2;
        const int ch = c.height / 2;
        std::vector<uint8_t> y(static_cast<size_t>(c.width * c.height), 120);
        std::vector<uint8_t> u(static_cast<size_t>(cw * ch), 90);
        std::vector<uint8_t> v(static_cast<size_t>(cw * ch), 170);
        JpegPlanes420 planes;
        planes.y = y.data();
        // data() of an empty vector need not be null, so an empty plane is passed as null
        // explicitly.
        planes.u = u.empty() ? nullptr : u.data();
        planes.v = v.empty() ? nullptr : v.data();
        planes.yStride = c.width;
        planes.chromaStride = cw;
        planes.chromaWidth = cw;
        planes.chromaHeight = ch;
        std::vector<uint8_t> out(JpegOutputBound(3, c.width, c.height));
        uint32_t length = 0;
        std::lock_guard<std::mutex> lock(JpegEncoderMutex());
        ASSERT_EQ(JpegPreparePlanes(planes, c.width, c.height), 0);
        ASSERT_EQ(JpegEncode(out.data(), out.size(), &length, c.width, c.height, 100), 1);
        EXPECT_GT(length, kJpegHeaderSize);
    }
}

// ---------------------------------------------------------------------------
// The lock

TEST(JpegEncoderLock, ConcurrentCallersGetTheStreamsOfASingleCaller)
{
    std::vector<SourcePicture> pictures;
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < 6; ++i) {
        // Type, size, content and quality all differ between callers, so if one call picked up
        // another's picture or tables the stream would change.
        pictures.push_back(MakePicture(1 + i % 9, 48 + 8 * i, 32 + 4 * i, static_cast<uint32_t>(i + 10)));
        expected.push_back(Encode(pictures.back(), 60 + i));
    }
    // One counter for each thread. A thread writes only its own element, and the main thread reads
    // them after the joins, so they need no lock.
    std::vector<int> mismatches(pictures.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < pictures.size(); ++t) {
        // The index t is copied because the loop goes on changing it; the vectors are captured by
        // reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const SourcePicture& p = pictures[t];
                std::vector<uint8_t> out(JpegOutputBound(p.type, p.width, p.height));
                uint32_t length = 0;
                if (EncodeJpegImage(p.input.data(), p.input.size(), p.type, p.width, p.height, 60 + static_cast<int>(t),
                        out.data(), out.size(), &length) != kJpegImageOk) {
                    ++mismatches[t];
                    continue;
                }
                out.resize(length);
                mismatches[t] += out == expected[t] ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < pictures.size(); ++t) {
        EXPECT_EQ(mismatches[t], 0) << "caller " << t;
    }
}

// The same picture laid out in any layout of one sampling gives the same
// stream: each layout is read from where it keeps its samples, and never
// from its padding (which holds 00 FF 00 FF ...).
TEST(JpegEncoderGeometry, LayoutsOfOneSamplingGiveOneStream)
{
    // Types of one sampling are grouped; the two groups cannot be compared with each other, since
    // they keep a different number of chroma rows.
    const std::vector<std::vector<int>> families = { { 3, 4, 5, 6, 7, 9 }, { 1, 2 } };
    for (const std::vector<int>& family : families) {
        // The same size and seed give each member of the family the same planes, so only the
        // placing of the bytes differs. At 37 x 29 the planar rows are padded to 40, and the 4:2:2
        // rows end in half a group.
        const std::vector<uint8_t> first = Encode(MakePicture(family[0], 37, 29, 11), 85);
        ASSERT_FALSE(first.empty());
        for (size_t i = 1; i < family.size(); ++i) {
            EXPECT_EQ(Encode(MakePicture(family[i], 37, 29, 11), 85), first)
                << "type " << family[i] << " against type " << family[0];
        }
    }
}

// ---------------------------------------------------------------------------
// The vector code (where it is built) against the plain code, which is its
// reference: the same stream byte for byte.

// Encodes with the plain code or the fastest one.
std::vector<uint8_t> EncodeWithCode(const SourcePicture& p, int quality, bool plain)
{
    // The choice holds for the calls that follow, not for this one alone, so it is set back before
    // returning. Encode records failures without leaving early, so the line that sets it back is
    // reached.
    JpegUsePlainCode(plain);
    std::vector<uint8_t> stream = Encode(p, quality);
    JpegUsePlainCode(false);
    return stream;
}

// Blocks of 0 and 255 (luma 16 and 240 before the expansion) laid out as
// the signs of each of the 64 DCT basis functions and of their negatives:
// the largest value of every coefficient, and of every sum inside the
// transform, in both directions.
SourcePicture ExtremeBlocksPicture(int type)
{
    constexpr double kPi = 3.14159265358979323846;
    // 16 x 8 blocks make 128, which is 64 basis functions in two polarities each.
    const int width = 8 * 16;
    const int height = 8 * 8;
    SourcePicture p = MakePicture(type, width, height);
    // Neighbouring blocks 2k and 2k + 1 carry basis function k and its negative. Block 19, for
    // example, has k = 9, so u = 1 and v = 1, and as an odd number it is inverted.
    auto positive = [&](int block, int x, int y) {
        const int u = (block / 2) / 8;
        const int v = (block / 2) % 8;
        const double value = std::cos((2 * y + 1) * u * kPi / 16) * std::cos((2 * x + 1) * v * kPi / 16);
        return (value >= 0) != ((block & 1) != 0);
    };
    auto sample = [&](int x, int y, uint8_t low, uint8_t high) {
        // Blocks are numbered along rows of 16 whatever plane is drawn. The smaller chroma planes
        // of 4:2:0 and 4:2:2 therefore carry only part of the patterns, while type 8 carries the
        // whole set in each plane.
        const int block = (y / 8) * 16 + x / 8;
        return positive(block, x % 8, y % 8) ? high : low;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // 240 expands to 260 and is cut to 255, so the encoder sees the full range of 0 to
            // 255.
            p.y[static_cast<size_t>(y) * width + x] = sample(x, y, 16, 240);
        }
    }
    // Chroma planes at their own resolution carry the patterns too, the
    // two planes in opposite polarity.
    for (int y = 0; y < p.chromaHeight; ++y) {
        for (int x = 0; x < p.chromaWidth; ++x) {
            const size_t i = static_cast<size_t>(y) * p.chromaWidth + x;
            p.cb[i] = sample(x, y, 0, 255);
            p.cr[i] = sample(x, y, 255, 0);
        }
    }
    // MakePicture laid out its own waves; this call brings the new planes into the input bytes.
    LayOut(&p);
    return p;
}

// Only the input bytes become noise, so the planes still hold the waves of MakePicture and must
// not be used to judge a decoded result. The noise reaches the padding too, so two encoders that
// agree on it either ignore the padding or read it alike.
SourcePicture NoisePicture(int type, int width, int height, uint32_t seed)
{
    SourcePicture p = MakePicture(type, width, height, seed);
    std::minstd_rand noise(seed);
    for (uint8_t& byte : p.input) {
        byte = static_cast<uint8_t>(noise());
    }
    return p;
}

// Compares the two codes on smooth content and on noise for each layout. Two failed encodes would
// also be equal, both being empty, but Encode records each failure itself.
TEST(JpegEncoderVectorCode, GivesThePlainStreamForEveryLayoutSizeAndQuality)
{
    if (!JpegHasVectorCode()) {
        GTEST_SKIP() << "no vector code in this build";
    }
    struct Size {
        int width, height;
    };
    // Widths below, at and past the groups of 16 samples that the vector
    // code expands and gathers, with padding in both directions.
    const Size sizes[] = { { 1, 1 }, { 17, 9 }, { 37, 29 }, { 64, 48 }, { 133, 70 } };
    for (int type = kJpegMinYuvType; type <= kJpegMaxYuvType; ++type) {
        for (const Size& size : sizes) {
            const SourcePicture waves = MakePicture(type, size.width, size.height, 77u + type);
            const SourcePicture noise = NoisePicture(type, size.width, size.height, 91u + type);
            for (int quality : { 100, 90, 75, 50, 10, 1 }) {
                SCOPED_TRACE(::testing::Message()
                    << "type " << type << " " << size.width << " x " << size.height << " quality " << quality);
                ASSERT_EQ(EncodeWithCode(waves, quality, false), EncodeWithCode(waves, quality, true));
                ASSERT_EQ(EncodeWithCode(noise, quality, false), EncodeWithCode(noise, quality, true));
            }
        }
    }
}

// At quality 100 every coefficient goes into the stream as it is, so the
// extreme blocks compare the transforms themselves; the quality sweep then
// takes the quantiser through every table the scaling gives.
TEST(JpegEncoderVectorCode, GivesThePlainStreamForExtremeBlocksAndEveryQuality)
{
    if (!JpegHasVectorCode()) {
        GTEST_SKIP() << "no vector code in this build";
    }
    for (int type : { 3, 8, 2 }) {
        const SourcePicture extremes = ExtremeBlocksPicture(type);
        // The sweep runs five steps past each end, because qualities of 0 and less and those above
        // 100 are accepted and limited, and both codes must limit them alike.
        for (int quality = -5; quality <= 105; ++quality) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " quality " << quality);
            ASSERT_EQ(EncodeWithCode(extremes, quality, false), EncodeWithCode(extremes, quality, true));
        }
    }
    // The extreme blocks use a few regular patterns; noise puts irregular values through the same
    // quality tables.
    const SourcePicture noise = NoisePicture(3, 48, 32, 5);
    for (int quality = -5; quality <= 105; ++quality) {
        SCOPED_TRACE(::testing::Message() << "noise, quality " << quality);
        ASSERT_EQ(EncodeWithCode(noise, quality, false), EncodeWithCode(noise, quality, true));
    }
}

// Every vector form this processor runs, not only the fastest: the SSE2
// form where AVX2 is chosen, and the AVX2 form's single blocks at the end
// of a band with an odd number of blocks (widths of 3 and 5 MCUs, and the
// 4:4:4 type with 3 blocks a band).
TEST(JpegEncoderVectorCode, EveryFormGivesThePlainStream)
{
    // Plain code and the choice of the fastest are there on every build, so the forms below always
    // have a reference.
    EXPECT_TRUE(JpegCodeAvailable(JpegCode::kPlain));
    EXPECT_TRUE(JpegCodeAvailable(JpegCode::kFastest));
    std::vector<JpegCode> forms;
    for (JpegCode code : { JpegCode::kSse2, JpegCode::kAvx2 }) {
        if (JpegCodeAvailable(code)) {
            forms.push_back(code);
        } else {
            // Asking for a form that is not available must return false, so a caller can tell that
            // it was not chosen.
            EXPECT_FALSE(JpegUseCode(code)) << "a form that cannot run is refused";
        }
    }
    if (forms.empty()) {
        GTEST_SKIP() << "no vector form runs here";
    }
    // Selects a form, encodes, and goes back to the fastest, so one comparison does not affect the
    // next or a later test.
    auto encodeWith = [](JpegCode code, const SourcePicture& p, int quality) {
        EXPECT_TRUE(JpegUseCode(code));
        std::vector<uint8_t> stream = Encode(p, quality);
        JpegUseCode(JpegCode::kFastest);
        return stream;
    };
    struct Case {
        int type, width, height;
    };
    // In MCUs a row these are 3, 5, 3, 3 and 3: 80 / 16 = 5 for the second case, 40 pixels of
    // 4:2:2 round up to 3, and 24 / 8 = 3 for type 8.
    const Case cases[] = { { 3, 48, 32 }, { 3, 80, 17 }, { 1, 40, 8 }, { 8, 24, 16 }, { 9, 37, 29 } };
    for (JpegCode code : forms) {
        for (const Case& c : cases) {
            const SourcePicture noise = NoisePicture(c.type, c.width, c.height, 17u + c.type);
            const SourcePicture waves = MakePicture(c.type, c.width, c.height, 23u + c.type);
            for (int quality : { 100, 75, 10 }) {
                SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(code) << " type " << c.type << " "
                                                  << c.width << " x " << c.height << " quality " << quality);
                ASSERT_EQ(encodeWith(code, noise, quality), encodeWith(JpegCode::kPlain, noise, quality));
                ASSERT_EQ(encodeWith(code, waves, quality), encodeWith(JpegCode::kPlain, waves, quality));
            }
        }
        // Type 8 gives each component every pattern; type 3 adds the subsampled path, where its
        // chroma planes carry a part of them.
        for (int type : { 3, 8 }) {
            const SourcePicture extremes = ExtremeBlocksPicture(type);
            SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(code) << " extremes, type " << type);
            ASSERT_EQ(encodeWith(code, extremes, 100), encodeWith(JpegCode::kPlain, extremes, 100));
        }
    }
}

// Each MCU row is coded apart and copied into the output with its stuffing,
// which stops where the room ends.  A tall, narrow picture of noise has a
// stream many rows long, so the rooms short of its end run out in every
// part of a row and of its marker; the stream must come out whole exactly
// when it fits.
TEST(JpegEncoderErrors, RowsCodedStraightAndThroughTheScratchAreaJoinUp)
{
    // 32 x 256 in 4:2:0 is 2 MCUs wide and 16 rows high, so the stream has 15 restart markers for
    // the room to run out around.
    const SourcePicture picture = NoisePicture(3, 32, 256, 11);
    const std::vector<uint8_t> full = Encode(picture, 100);
    // Keeps full.size() - 6000 below from wrapping around, as size_t has no negative values, and
    // makes sure that the rooms tried fall in the later rows.
    ASSERT_GT(full.size(), 12000u);
    constexpr size_t kGuard = 64;
    // Every room near the end, a spread of rooms before it.
    std::vector<size_t> rooms;
    // Steps of 13 bytes let the end of the room fall at varying places within the coded rows
    // without trying all of some 6000 rooms.
    for (size_t room = full.size() - 6000; room < full.size() - 64; room += 13) {
        rooms.push_back(room);
    }
    // Goes two bytes past the exact length, to show that spare room changes neither the result nor
    // the stream.
    for (size_t room = full.size() - 64; room <= full.size() + 2; ++room) {
        rooms.push_back(room);
    }
    for (size_t room : rooms) {
        std::vector<uint8_t> out(room + kGuard, 0xCD);
        uint32_t length = 0;
        const JpegImageResult result =
            EncodeJpegImage(picture.input.data(), picture.input.size(), 3, 32, 256, 100, out.data(), room, &length);
        for (size_t i = room; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xCD) << "room " << room << ": written at " << i;
        }
        if (room < full.size()) {
            ASSERT_EQ(result, kJpegImageNoRoom) << "room " << room;
        } else {
            ASSERT_EQ(result, kJpegImageOk) << "room " << room;
            // The reported length is that of the stream and not of the room, which may be up to
            // two bytes larger here.
            ASSERT_EQ(length, full.size());
            out.resize(length);
            ASSERT_EQ(out, full) << "room " << room;
        }
    }
}

// ---------------------------------------------------------------------------
// Regression checksums: any change to the output of a layout shows here.
// A deliberate change of the encoder's output must update these values,
// after the streams have been checked with the decoders below.

TEST(JpegEncoderRegression, ChecksumPerYuvType)
{
    struct Case {
        int type;
        int quality;
        uint32_t length;
        uint64_t checksum;
    };
    // Each type at 37 x 29 (padding in both directions) at quality 100,
    // where every rounding of the transform shows, and two at 75.
    const Case cases[] = {
        { 1, 100, 2910, 0x7adcff47d50cca80ull },
        { 2, 100, 2895, 0x2cd2c0c3c59dd742ull },
        { 3, 100, 2335, 0x1a5212663cdcec08ull },
        { 4, 100, 2353, 0x9fb6a400b2488b14ull },
        { 5, 100, 2357, 0x543c387256a2d525ull },
        { 6, 100, 2329, 0x72a5c589cac5efcaull },
        { 7, 100, 2350, 0x1fedb6b37425212bull },
        { 8, 100, 3687, 0xe0de9cc9e77f99c2ull },
        { 9, 100, 2330, 0x6f2c735000e38c74ull },
        { 3, 75, 972, 0x0cb13c64dfb9eb70ull },
        { 8, 75, 1087, 0x5787d8f611233dacull },
    };
    for (const Case& c : cases) {
        // The seed includes the type, so each type encodes its own picture. That is why the 4:2:0
        // types differ in length here, although LayoutsOfOneSamplingGiveOneStream gets one stream
        // from them for equal content.
        const std::vector<uint8_t> stream = Encode(MakePicture(c.type, 37, 29, 2024u + c.type), c.quality);
        EXPECT_EQ(stream.size(), c.length) << "type " << c.type << " quality " << c.quality;
        EXPECT_EQ(Fnv1a(stream), c.checksum) << "type " << c.type << " quality " << c.quality;
    }
}

// ---------------------------------------------------------------------------
// Independent decoders

#if defined(__linux__)
// The exit status of a shell command, or -1 when it did not exit normally.
int RunCommand(const std::string& command)
{
    const int status = std::system(command.c_str());
    // system() gives a wait status on Linux: the low seven bits are non-zero when a signal ended
    // the command, and the next eight hold the exit status. A status of 0x0200 is an exit with 2;
    // -1 means that the command could not be started or waited for.
    if (status == -1 || (status & 0x7F) != 0) {
        return -1;
    }
    return (status >> 8) & 0xFF;
}

bool HaveTool(const std::string& name)
{
    // The shell finds the tool on its path and says so through its exit status; the output is
    // dropped. The name goes into the command as it stands, so it must be a plain word such as
    // djpeg.
    return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}
#endif

// A file that cannot be opened gives an empty vector and no error, so callers find out by the
// content or the size they expect.
[[maybe_unused]] std::vector<uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

[[maybe_unused]] void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    // Binary mode keeps line-end translation away from the bytes. The stream is closed as the
    // function returns, so the decoder started next finds the whole file.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Samples run row by row, with the channels of a pixel next to each other: 1 channel for PGM and 3
// for PPM.
struct Pnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> samples;
};

// A binary PGM (P5) or PPM (P6) with a maximum of 255, as djpeg writes.
[[maybe_unused]] bool ReadPnm(const std::filesystem::path& path, Pnm* image)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    size_t at = 0;
    // Skips white space, then reads up to the next white-space byte without taking it. At the end
    // of the data it returns an empty string, which the checks below refuse.
    auto token = [&]() {
        std::string text;
        while (at < bytes.size() && std::isspace(bytes[at])) {
            ++at;
        }
        while (at < bytes.size() && !std::isspace(bytes[at])) {
            text.push_back(static_cast<char>(bytes[at++]));
        }
        return text;
    };
    const std::string magic = token();
    if (magic != "P5" && magic != "P6") {
        return false;
    }
    image->channels = magic == "P5" ? 1 : 3;
    image->width = std::atoi(token().c_str());
    image->height = std::atoi(token().c_str());
    // The tokens come in a fixed order: format, width, height, maximum. Another maximum would put
    // the samples on another scale and make the PSNR meaningless.
    if (token() != "255" || at >= bytes.size()) {
        return false;
    }
    // Exactly one byte is skipped: taking all white space, as token() does, would swallow first
    // samples whose value is that of a space or a line end.
    ++at; // the single white-space byte before the samples
    const size_t count = static_cast<size_t>(image->width) * image->height * image->channels;
    // The rest must be exactly the samples, so a file that was cut short is refused and not
    // compared in part.
    if (bytes.size() - at != count) {
        return false;
    }
    image->samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return true;
}

[[maybe_unused]] double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Pictures of different size, or empty ones, score 0, so they fail any positive minimum.
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Equal pictures have no error to divide by; 99 stands for a perfect match and is above every
    // minimum used here.
    if (sum == 0) {
        return 99.0;
    }
    // Peak power over mean squared error, in decibels. The limit of 45 dB used below allows a mean
    // squared error of about 65025 / 31623 = 2.06.
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// The encoder stretches luma to the full range before coding it, so a decoded plane must be
// compared with the stretched samples and not with those in y.
[[maybe_unused]] std::vector<uint8_t> ExpandedLuma(const SourcePicture& p)
{
    std::vector<uint8_t> luma(p.y.size());
    std::transform(p.y.begin(), p.y.end(), luma.begin(), ExpandLuma);
    return luma;
}

// Finds the decoders and gives each test its own folder, removed at the end. One decoder is enough
// to run: the check for a missing one returns without a failure.
class JpegDecoders : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__linux__)
        m_haveDjpeg = HaveTool("djpeg");
        m_haveFfmpeg = HaveTool("ffmpeg");
        // Skipping in SetUp keeps the test body from running. TearDown still runs, with m_folder
        // empty.
        if (!m_haveDjpeg && !m_haveFfmpeg) {
            GTEST_SKIP() << "neither djpeg nor ffmpeg is installed";
        }
        // The random number keeps test runs that happen at the same time out of each other's
        // files.
        m_folder = std::filesystem::temp_directory_path() / ("korzan-jpeg-" + std::to_string(std::random_device {}()));
        std::filesystem::create_directories(m_folder);
#else
        GTEST_SKIP() << "external decoders are run on Linux only";
#endif
    }

    void TearDown() override
    {
        // Empty when SetUp skipped before making a folder; there is nothing to remove then.
        if (!m_folder.empty()) {
            // With an error code remove_all does not throw for a file it cannot delete, so
            // leftovers do not fail the test.
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

#if defined(__linux__)
    // djpeg's luma (its grayscale output of a YCbCr stream is the Y
    // component) and a full colour decode; both must succeed without a
    // warning (djpeg exits with 2 after a warning).
    void CheckWithDjpeg(const std::vector<uint8_t>& stream, const SourcePicture& p, double minLumaPsnr)
    {
        if (!m_haveDjpeg) {
            return;
        }
        // The names are fixed within the folder, so each call overwrites the files of the one
        // before.
        const std::filesystem::path jpeg = m_folder / "djpeg.jpg";
        const std::filesystem::path pgm = m_folder / "luma.pgm";
        const std::filesystem::path ppm = m_folder / "colour.ppm";
        WriteFile(jpeg, stream);
        ASSERT_EQ(RunCommand("djpeg -grayscale -outfile '" + pgm.string() + "' '" + jpeg.string() + "'"), 0);
        ASSERT_EQ(RunCommand("djpeg -outfile '" + ppm.string() + "' '" + jpeg.string() + "'"), 0);
        Pnm luma;
        ASSERT_TRUE(ReadPnm(pgm, &luma));
        ASSERT_EQ(luma.width, p.width);
        ASSERT_EQ(luma.height, p.height);
        // A minimum of 0 asks only that the stream decodes at the right size, as used for quality
        // 50.
        if (minLumaPsnr > 0) {
            EXPECT_GE(Psnr(luma.samples, ExpandedLuma(p)), minLumaPsnr) << "djpeg luma";
        }
        Pnm colour;
        ASSERT_TRUE(ReadPnm(ppm, &colour));
        EXPECT_EQ(colour.channels, 3);
        EXPECT_EQ(colour.width, p.width);
        EXPECT_EQ(colour.height, p.height);
    }

    // libavcodec's planes at their own sampling: luma against the expanded
    // input, chroma against the input chroma, which passes unchanged.
    void CheckWithFfmpeg(const std::vector<uint8_t>& stream, const SourcePicture& p, double minPsnr)
    {
        if (!m_haveFfmpeg) {
            return;
        }
        const std::filesystem::path jpeg = m_folder / "ffmpeg.jpg";
        const std::filesystem::path raw = m_folder / "planes.yuv";
        const std::filesystem::path messages = m_folder / "ffmpeg.txt";
        WriteFile(jpeg, stream);
        const Sampling sampling = SamplingOf(p.type);
        // Naming the stream's own sampling keeps ffmpeg from resampling chroma, and the yuvj
        // formats keep the full range, so the planes come out as decoded.
        const char* format = sampling == Sampling::k420 ? "yuvj420p"
            : sampling == Sampling::k422                ? "yuvj422p"
                                                        : "yuvj444p";
        // -v error leaves only real errors in the message file, -nostdin keeps ffmpeg from reading
        // the test's input, and -y lets it replace the file of an earlier call.
        ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i '" + jpeg.string() + "' -f rawvideo -pix_fmt " + format +
                      " '" + raw.string() + "' 2>'" + messages.string() + "'"),
            0);
        const std::vector<uint8_t> errors = ReadFile(messages);
        // ffmpeg can report errors in a stream and still exit with 0, so the exit status alone is
        // not enough.
        EXPECT_EQ(std::string(errors.begin(), errors.end()), "") << "libavcodec reported errors";
        const std::vector<uint8_t> planes = ReadFile(raw);
        const size_t lumaBytes = p.y.size();
        const size_t chromaBytes = p.cb.size();
        // Raw output is Y, Cb and Cr one after another without padding, with chroma sizes rounded
        // up: 33 x 17 in 4:2:0 is 561 + 2 * 17 * 9 = 867 bytes. The slices below rely on this
        // size.
        ASSERT_EQ(planes.size(), lumaBytes + 2 * chromaBytes) << "decoded size";
        if (minPsnr <= 0) {
            return;
        }
        const auto begin = planes.begin();
        const std::vector<uint8_t> y(begin, begin + static_cast<std::ptrdiff_t>(lumaBytes));
        const std::vector<uint8_t> cb(begin + static_cast<std::ptrdiff_t>(lumaBytes),
            begin + static_cast<std::ptrdiff_t>(lumaBytes + chromaBytes));
        const std::vector<uint8_t> cr(begin + static_cast<std::ptrdiff_t>(lumaBytes + chromaBytes), planes.end());
        EXPECT_GE(Psnr(y, ExpandedLuma(p)), minPsnr) << "libavcodec luma";
        EXPECT_GE(Psnr(cb, p.cb), minPsnr) << "libavcodec Cb";
        EXPECT_GE(Psnr(cr, p.cr), minPsnr) << "libavcodec Cr";
    }
#endif

    std::filesystem::path m_folder;
    bool m_haveDjpeg = false;
    bool m_haveFfmpeg = false;
};

// Every layout at sizes that need padding in both directions (and some
// that need none): at quality 100 luma and chroma come back at 45 dB or
// better; at quality 50 the stream still decodes cleanly.
TEST_F(JpegDecoders, EveryLayoutAndSizeDecodesWithBothDecoders)
{
#if defined(__linux__)
    struct Size {
        int width, height;
    };
    // 16 x 16 and 96 x 64 are whole MCUs in every sampling; the others end in partial ones.
    const Size sizes[] = { { 1, 1 }, { 7, 5 }, { 16, 16 }, { 33, 17 }, { 61, 47 }, { 96, 64 } };
    for (int type = kJpegMinYuvType; type <= kJpegMaxYuvType; ++type) {
        for (const Size size : sizes) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " " << size.width << " x " << size.height);
            const SourcePicture picture = MakePicture(type, size.width, size.height, 100u + type);
            // Ties the encoder's own size formula to the one written for the tests in
            // ExpectedInputSize.
            ASSERT_EQ(JpegInputSize(type, size.width, size.height), picture.input.size());
            const std::vector<uint8_t> best = Encode(picture, 100);
            ASSERT_FALSE(best.empty());
            // A fatal failure in either helper leaves only that helper; the loop goes on with the
            // other decoder and the next size.
            CheckWithDjpeg(best, picture, 45.0);
            CheckWithFfmpeg(best, picture, 45.0);
        }
        SCOPED_TRACE(::testing::Message() << "type " << type << " at quality 50");
        const SourcePicture picture = MakePicture(type, 45, 37, 7u + type);
        const std::vector<uint8_t> middling = Encode(picture, 50);
        CheckWithDjpeg(middling, picture, 0);
        CheckWithFfmpeg(middling, picture, 0);
    }
#endif
}

// Luma 16 becomes 0, 235 and above 255; flat blocks come back exactly.
TEST_F(JpegDecoders, LumaIsExpandedToFullRange)
{
#if defined(__linux__)
    // SetUp lets the test run when only ffmpeg is there, but this one needs djpeg's grayscale
    // output.
    if (!m_haveDjpeg) {
        GTEST_SKIP() << "djpeg is not installed";
    }
    struct Case {
        uint8_t y;
        uint8_t expected;
    };
    // The values take in both ends of the video range, one value beyond each end, and two in the
    // middle whose fractions are cut off.
    for (const Case c :
        { Case { 16, 0 }, Case { 235, 255 }, Case { 240, 255 }, Case { 0, 0 }, Case { 100, 97 }, Case { 128, 130 } }) {
        SCOPED_TRACE(::testing::Message() << "Y " << int { c.y });
        // A flat block has only a DC coefficient, 8 * (value - 128), which is a whole number: 97
        // gives -248. Quality 100 divides it by 1, so the sample must come back exactly and not
        // just closely.
        const SourcePicture picture = FlatPicture(3, 24, 18, c.y, 128);
        const std::filesystem::path jpeg = m_folder / "flat.jpg";
        const std::filesystem::path pgm = m_folder / "flat.pgm";
        WriteFile(jpeg, Encode(picture, 100));
        ASSERT_EQ(RunCommand("djpeg -grayscale -outfile '" + pgm.string() + "' '" + jpeg.string() + "'"), 0);
        Pnm luma;
        ASSERT_TRUE(ReadPnm(pgm, &luma));
        for (uint8_t sample : luma.samples) {
            ASSERT_EQ(sample, c.expected);
        }
    }
#endif
}

// The separate-plane path of snapshots decodes too, odd sizes included.
TEST_F(JpegDecoders, OddSnapshotsDecode)
{
#if defined(__linux__)
    // Each width and height is at least 2, so the snapshot holds at least one chroma sample; cw -
    // 1 and ch - 1 below would be negative otherwise.
    for (const int width : { 13, 31, 2 }) {
        const int height = width == 2 ? 3 : 11;
        SCOPED_TRACE(::testing::Message() << width << " x " << height);
        SourcePicture picture = MakePicture(3, width, height, 5);
        // The snapshot holds (w / 2) x (h / 2) chroma samples: the picture's
        // last chroma column and row are those before them.
        const int cw = width / 2;
        const int ch = height / 2;
        std::vector<uint8_t> u(static_cast<size_t>(cw * ch));
        std::vector<uint8_t> v(u.size());
        for (int row = 0; row < picture.chromaHeight; ++row) {
            for (int c = 0; c < picture.chromaWidth; ++c) {
                // Clamps to the last sample held: 13 x 11 has 6 x 5 samples for a 7 x 6 plane, so
                // column 6 reads column 5 and row 5 reads row 4.
                const size_t from = static_cast<size_t>(std::min(row, ch - 1)) * cw + std::min(c, cw - 1);
                const size_t to = static_cast<size_t>(row) * picture.chromaWidth + c;
                // Within these limits the clamping does nothing, so u and v take the top left part
                // of the planes. Their edge samples are then not overwritten by the column and row
                // that the snapshot lacks.
                if (row < ch && c < cw) {
                    u[from] = picture.cb[to];
                    v[from] = picture.cr[to];
                }
            }
        }
        // Second pass, once u and v are complete: the picture's own planes get the repeated edge,
        // so the chroma PSNR compares with what the encoder was really given. The input bytes stay
        // out of date, but this path does not read them.
        for (int row = 0; row < picture.chromaHeight; ++row) {
            for (int c = 0; c < picture.chromaWidth; ++c) {
                const size_t from = static_cast<size_t>(std::min(row, ch - 1)) * cw + std::min(c, cw - 1);
                const size_t to = static_cast<size_t>(row) * picture.chromaWidth + c;
                picture.cb[to] = u[from];
                picture.cr[to] = v[from];
            }
        }
        JpegPlanes420 planes;
        planes.y = picture.y.data();
        planes.u = u.data();
        planes.v = v.data();
        planes.yStride = width;
        planes.chromaStride = cw;
        planes.chromaWidth = cw;
        planes.chromaHeight = ch;
        std::vector<uint8_t> out(JpegOutputBound(3, width, height));
        uint32_t length = 0;
        {
            // The block ends the lock before the external decoders run, since they need only the
            // finished stream.
            std::lock_guard<std::mutex> lock(JpegEncoderMutex());
            ASSERT_EQ(JpegPreparePlanes(planes, width, height), 0);
            ASSERT_EQ(JpegEncode(out.data(), out.size(), &length, width, height, 100), 1);
        }
        out.resize(length);
        CheckWithDjpeg(out, picture, 45.0);
        CheckWithFfmpeg(out, picture, 45.0);
    }
#endif
}

} // namespace
