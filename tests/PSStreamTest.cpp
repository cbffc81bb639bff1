// The program stream: the PES functions, the frame cutter and CPSStream, on
// the ffmpeg and GStreamer fixtures (compared with what ffprobe says) and on
// hand-made streams for the maps, descriptors and damage.
#include "StreamAnalzyer/MPEG-2/PSStream.h"
#include "StreamAnalzyer/LogicData.h"
#include "StreamAnalzyer/MPEG-2/CutFrames.h"
#include "StreamAnalzyer/MPEG-2/PESParser.h"
#include "StreamAnalzyer/StreamAnalyzer.h"
#include "support/AnnexB.h"
#include "support/Manifests.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Korzan::StreamParser;
using Korzan::Testing::BitwiseCrc32;
using Korzan::Testing::CapturedFrame;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Building program streams

Bytes PackHeader(uint8_t stuffing = 0)
{
    // The low three bits of the fourteenth byte tell a reader how many stuffing bytes follow, so
    // stuffing must stay within 0 to 7; a larger value would spoil the fixed upper bits. The
    // leading bits 01 of 0x44 mark an MPEG-2 pack, and the clock bytes are constant, so packs
    // built here do not differ in time.
    Bytes pack { 0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, static_cast<uint8_t>(0xF8 | stuffing) };
    pack.insert(pack.end(), stuffing, 0xFF);
    return pack;
}

// Spreads a 33-bit time stamp over five bytes as 3, 15 and 15 bits, with a marker bit of 1 after
// each group. With prefix 2 (PTS alone) and pts 3600 the result is 21 00 01 1C 21: 3600 >> 7 is
// 0x1C, and the low seven bits, 0x10, shifted up by one and marked, give 0x21.
Bytes PtsBytes(uint64_t pts, uint8_t prefix)
{
    // The masks 0x0E and 0xFE clear the lowest bit so that the marker can be set there; the second
    // and fourth bytes carry eight plain time bits and have no marker.
    return { static_cast<uint8_t>(prefix << 4 | ((pts >> 29) & 0x0E) | 1), static_cast<uint8_t>(pts >> 22),
        static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<uint8_t>(pts >> 7),
        static_cast<uint8_t>(((pts << 1) & 0xFE) | 1) };
}

// What Pes() needs to build one packet, sound or deliberately wrong. The two int fields use -1 for
// "not given", because 0 is a meaningful value for both: a fragment byte without flags, and an
// unbounded packet.
struct PesFields {
    uint8_t id = 0xE0;
    Bytes payload;
    bool hasPts = false;
    uint64_t pts = 0;
    int fragmentFlags = -1; // the last optional header byte, if any
    bool priority = true;
    int declaredLength = -1; // PES_packet_length, if not the true one
};

// Builds the optional header first, since both the packet length and the header length byte depend
// on its size. The PTS comes before the fragment byte, which makes that byte the last one of the
// header. The true length has to fit the 16-bit field; a larger one would be written without its
// upper bits.
Bytes Pes(const PesFields& f)
{
    Bytes header;
    if (f.hasPts) {
        Bytes pts = PtsBytes(f.pts, 2);
        header.insert(header.end(), pts.begin(), pts.end());
    }
    if (f.fragmentFlags >= 0) {
        header.push_back(static_cast<uint8_t>(f.fragmentFlags));
    }
    // The length field counts what follows it: three fixed bytes, the optional header and the
    // payload. Ten payload bytes with a PTS and a fragment byte give 3 + 6 + 10 = 19, and the
    // whole packet is 25 bytes with the six in front.
    const size_t length = 3 + header.size() + f.payload.size();
    const size_t declared = f.declaredLength >= 0 ? static_cast<size_t>(f.declaredLength) : length;
    // The flags byte announces just the PTS. No flag announces the fragment byte; a reader can
    // notice it only from a header length of 6 where the PTS explains 5.
    Bytes pes { 0, 0, 1, f.id, static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared),
        static_cast<uint8_t>(0x80 | (f.priority ? 0x08 : 0)), static_cast<uint8_t>(f.hasPts ? 0x80 : 0),
        static_cast<uint8_t>(header.size()) };
    pes.insert(pes.end(), header.begin(), header.end());
    pes.insert(pes.end(), f.payload.begin(), f.payload.end());
    return pes;
}

// Short form for the common packet. A time stamp is written only when hasPts is true, so a caller
// that passes a pts must pass the last argument as well; passing 0 and true gives a real time
// stamp of zero.
Bytes Pes(uint8_t id, const Bytes& payload, uint64_t pts = 0, bool hasPts = false)
{
    PesFields f;
    f.id = id;
    f.payload = payload;
    f.pts = pts;
    f.hasPts = hasPts;
    // Id 0 stands for "no packet" and gives no bytes, so such a part vanishes in Cat().
    return f.id == 0 ? Bytes {} : Pes(f);
}

// One elementary stream of a map. Psm() writes it as four bytes, type, id and a 16-bit descriptor
// length, followed by the descriptors unchanged, so a test can put malformed ones in.
struct MapEntry {
    uint8_t streamType;
    uint8_t id;
    Bytes descriptors;
};

// A program stream map; crcInLength counts the CRC in elementary_stream_map_length.
Bytes Psm(const std::vector<MapEntry>& entries, const Bytes& programDescriptors = {}, bool crcInLength = false)
{
    // The entries are gathered before the map's head is written, because both length fields in
    // front of them depend on their total size.
    Bytes es;
    for (const MapEntry& e : entries) {
        es.push_back(e.streamType);
        es.push_back(e.id);
        es.push_back(static_cast<uint8_t>(e.descriptors.size() >> 8));
        es.push_back(static_cast<uint8_t>(e.descriptors.size()));
        es.insert(es.end(), e.descriptors.begin(), e.descriptors.end());
    }
    // The 10 covers two version and marker bytes, the two 2-byte list lengths and the 4-byte CRC.
    // A map with one entry and no descriptors has length 10 + 4 = 14 and takes 20 bytes in the
    // stream.
    const size_t mapLength = 10 + programDescriptors.size() + es.size();
    // The standard counts just the entries here. With crcInLength the field reaches four bytes
    // further, over the CRC, while the outer map length stays right; a reader must not take the
    // CRC for another entry.
    const size_t esLength = es.size() + (crcInLength ? 4 : 0);
    Bytes map { 0, 0, 1, 0xBC, static_cast<uint8_t>(mapLength >> 8), static_cast<uint8_t>(mapLength), 0xE0, 0xFF,
        static_cast<uint8_t>(programDescriptors.size() >> 8), static_cast<uint8_t>(programDescriptors.size()) };
    map.insert(map.end(), programDescriptors.begin(), programDescriptors.end());
    map.push_back(static_cast<uint8_t>(esLength >> 8));
    map.push_back(static_cast<uint8_t>(esLength));
    map.insert(map.end(), es.begin(), es.end());
    map.insert(map.end(), { 0x12, 0x34, 0x56, 0x78 }); // CRC, not checked
    return map;
}

// Joins the parts into a new buffer, so the stream being built may itself be the first part, as
// the loops below do. Empty parts add nothing.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Records of a stream parsed as a program stream (no detection).
std::vector<CapturedFrame> ParsePs(const Bytes& stream, size_t blockSize = 8192)
{
    FeedOptions options;
    options.blockSize = blockSize;
    options.forcedType = SP_STREAM_PS;
    return FeedThroughApi(stream, options);
}

// Drives a CPSStream directly, for the options and the descriptor records.
class DirectSink : public IFrameCallBack {
public:
    // Keeps a copy of the record and of its payload bytes. The pointer inside the copied record
    // still refers to the parser's memory, so the tests compare the captured bytes and use the
    // pointer only to see whether it is null.
    int OnFrame(FrameRecord* frame) override
    {
        CapturedFrame captured;
        captured.record = *frame;
        // A record without payload leaves the captured bytes empty, and its null pointer is not
        // used in arithmetic.
        if (frame->payload != nullptr) {
            captured.payload.assign(frame->payload, frame->payload + frame->payloadLength);
        }
        frames.push_back(captured);
        return 0;
    }
    std::vector<CapturedFrame> frames;
};

// Gives the whole stream in a single block, then flushes with the same data object, since the
// bytes still unparsed at the end are in it. The parser belongs to the caller, who sets options
// before this call and can query its stream type, clock and descriptor value afterwards.
std::vector<CapturedFrame> ParseDirect(CPSStream& parser, const Bytes& stream)
{
    DirectSink sink;
    CLogicData data;
    data.Init(0);
    data.SetInput(stream.data(), static_cast<int>(stream.size()));
    parser.ParseData(&data, &sink);
    parser.Flush(&data, &sink);
    return sink.frames;
}

// Copies the records of one kind and keeps their order, so index k in the result is the k-th
// picture or audio packet of the stream.
std::vector<CapturedFrame> OfKind(const std::vector<CapturedFrame>& frames, int kind)
{
    std::vector<CapturedFrame> out;
    for (const CapturedFrame& f : frames) {
        if (f.record.frameKind == kind) {
            out.push_back(f);
        }
    }
    return out;
}

// Sums frameLength, the share of the input a record accounts for, and not payloadLength. Equality
// with the stream size therefore shows that headers and damaged bytes were neither lost nor
// counted twice.
uint64_t TotalLength(const std::vector<CapturedFrame>& frames)
{
    uint64_t total = 0;
    for (const CapturedFrame& f : frames) {
        total += f.record.frameLength;
    }
    return total;
}

// The access units of a fixture's video, as the parser cuts them.
std::vector<Bytes> FixturePictures(const std::string& name)
{
    // The expected pictures of the hand-made streams come from the parser itself. They are a sound
    // reference as long as PSFixture, which holds the same fixtures against ffprobe, passes; when
    // both fail, look there first.
    std::vector<Bytes> pictures;
    for (const CapturedFrame& f : OfKind(ParsePs(ReadTestFile(name)), SP_FRAME_VIDEO)) {
        pictures.push_back(f.payload);
    }
    return pictures;
}

// ---------------------------------------------------------------------------
// PES functions

TEST(PESParser, PayloadAndTimeStamp)
{
    // One packet with what the two PES functions must report for it. The step is the return value
    // of GetPayloadWithParse: the size of the packet when its end is known, or 4, just past the
    // start code, when no payload can be delimited.
    struct Case {
        const char* name;
        Bytes packet;
        uint32_t available; // 0: all of it
        uint32_t step;
        uint32_t payloadLength;
        uint8_t fragmentFlags;
        bool hasPts;
        uint64_t pts;
    };
    // The base packet has 9 fixed header bytes, 5 of PTS, 1 fragment byte and 10 of payload, 25 in
    // all. Most other rows are this packet with a single thing changed.
    PesFields withFlags;
    withFlags.payload = Bytes(10, 0xAB);
    withFlags.hasPts = true;
    // Bit 32 is set in this value, so a reader that keeps 32 bits of the time stamp fails.
    withFlags.pts = 0x1F0F0F0F0ull;
    withFlags.fragmentFlags = 0x03;
    // Without the fragment byte the header length is 5, exactly the PTS, and the packet is 24
    // bytes. The last PTS byte must not be mistaken for fragment flags.
    PesFields fivePtsBytes = withFlags;
    fivePtsBytes.fragmentFlags = -1;
    PesFields unbounded;
    unbounded.payload = Bytes(10, 0x11);
    unbounded.declaredLength = 0;
    PesFields tooLong;
    // The declared 1000 runs past the data, so the packet is taken to end at the audio start code
    // hidden after five payload bytes: 9 + 5 = 14 is the step and 5 the payload length.
    tooLong.payload = Cat({ Bytes(5, 0x22), { 0, 0, 1, 0xC0 }, Bytes(5, 0x22) });
    tooLong.declaredLength = 1000;
    // The flags live in the top two bits of byte 7, and the value 01 is forbidden by the standard.
    // The payload is still found by the header length; just the time stamp and the fragment flags
    // are given up.
    Bytes forbiddenPts = Pes(withFlags);
    forbiddenPts[7] = 0x40; // PTS_DTS_flags 1
    // With header length 4 the payload begins at byte 13, so 25 - 13 = 12 bytes are payload, two
    // more than were put in.
    Bytes shortHeader = Pes(withFlags);
    shortHeader[8] = 4; // HDL 4 with PTS flags: no room for the PTS
    // A fragment byte of 0x03 is reported as 0x83, while a packet without one gives 0: the top bit
    // tells a present byte from an absent one. In the "header only" row 15 bytes end right after
    // the optional header, so the PTS in bytes 9 to 13 can still be read; with 8 bytes even the
    // header length byte is out of reach.
    const Case cases[] = {
        { "pts and fragment flags", Pes(withFlags), 0, 25, 10, 0x83, true, 0x1F0F0F0F0ull },
        { "five bytes after the flags give no fragment flags", Pes(fivePtsBytes), 0, 24, 10, 0, true, 0x1F0F0F0F0ull },
        { "unbounded packet", Pes(unbounded), 0, 4, 0, 0, false, 0 },
        { "cut at the next start code", Pes(tooLong), 0, 14, 5, 0, false, 0 },
        { "header only", Pes(withFlags), 15, 4, 0, 0, true, 0x1F0F0F0F0ull },
        { "fewer than nine bytes", Pes(withFlags), 8, 4, 0, 0, false, 0 },
        { "forbidden PTS flags", forbiddenPts, 0, 25, 10, 0, false, 0 },
        { "header too short for the PTS", shortHeader, 0, 25, 12, 0, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet alone in a heap block of its size: a read past it is caught.
        const uint32_t available = c.available != 0 ? c.available : static_cast<uint32_t>(c.packet.size());
        std::vector<uint8_t> exact(c.packet.begin(), c.packet.begin() + available);
        PESPayloadInfo info;
        EXPECT_EQ(CPESParser::GetPayloadWithParse(exact.data(), available, &info), c.step);
        EXPECT_EQ(info.length, c.payloadLength);
        EXPECT_EQ(info.fragmentFlags, c.fragmentFlags);
        // Starting from 0 matters for the rows without a PTS, which expect 0 afterwards: a failing
        // call must not leave a half-read value behind.
        uint64_t pts = 0;
        EXPECT_EQ(CPESParser::GetPTS(exact.data(), available, &pts), c.hasPts);
        EXPECT_EQ(pts, c.pts);
    }
}

// Checks the edges of the id ranges and the search on one small buffer. The classifiers take the
// full 32-bit start code, so 0x2C0 is refused although its low byte is an audio id.
TEST(PESParser, StartCodeRangesAndSearch)
{
    EXPECT_TRUE(CPESParser::IsAudioStream(0x1C0) && CPESParser::IsAudioStream(0x1DF));
    EXPECT_FALSE(CPESParser::IsAudioStream(0x1E0) || CPESParser::IsAudioStream(0x2C0));
    EXPECT_TRUE(CPESParser::IsVideoStream(0x1EF) && !CPESParser::IsVideoStream(0x1F0));
    EXPECT_TRUE(CPESParser::IsPESStartCode(0x1BC) && !CPESParser::IsPESStartCode(0x1BB));
    // The pack code is at 0, the system header code at 4, a filler byte at 8 and the video
    // packet's code at 9 to 12.
    const Bytes buffer { 0, 0, 1, 0xBA, 0, 0, 1, 0xBB, 0x55, 0, 0, 1, 0xE0, 0 };
    EXPECT_EQ(CPESParser::FindNextStartCode(buffer.data(), 12, 0), 12u); // packs and system headers do not end it
    // With 12 bytes the code at 9 lacks its id byte and the search above returns the limit,
    // meaning "none"; with 14 bytes it is complete and is found. A search from 10 begins inside it
    // and gives the limit again.
    EXPECT_EQ(CPESParser::FindNextStartCode(buffer.data(), 14, 0), 9u);
    EXPECT_EQ(CPESParser::FindNextStartCode(buffer.data(), 14, 10), 14u);
    // Five bytes hold the start code and half of the length field, so the length cannot be read
    // and only the four bytes of the code are reported.
    EXPECT_EQ(CPESParser::GetPESLength(buffer.data() + 9, 5), 4);
}

// ---------------------------------------------------------------------------
// The fixtures against ffprobe

struct ProbedPicture {
    // The time stamp and the position stay text because ffprobe may write "N/A" for them; they are
    // converted only where a test has ruled that out.
    bool key;
    std::string pts;
    uint32_t size;
    std::string pos;
};

struct Probe {
    std::vector<ProbedPicture> pictures;
    int width = 0;
    int height = 0;
    int rate = 0;
    std::string audioCodec;
    int audioRate = 0;
    int audioChannels = 0;
};

// Reads a .probe file: two comment lines with the video and audio parameters, and for the rest one
// line per picture with key flag, time stamp, size and position. A missing file gives an empty
// result without an error, so callers must check that there are pictures.
Probe ReadProbe(const std::string& name)
{
    Probe probe;
    std::ifstream in(Korzan::Testing::TestDataPath(name + ".probe"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line.rfind("# video ", 0) == 0) {
            std::sscanf(line.c_str(), "# video %d,%d,%d", &probe.width, &probe.height, &probe.rate);
        } else if (line.rfind("# audio ", 0) == 0) {
            char codec[16] = {};
            // The width of 15 leaves room for the terminating zero in the 16-byte buffer, and the
            // set [^,] stops the name at the comma.
            std::sscanf(line.c_str(), "# audio %15[^,],%d,%d", codec, &probe.audioRate, &probe.audioChannels);
            probe.audioCodec = codec;
        } else {
            ProbedPicture p;
            int key = 0;
            fields >> key >> p.pts >> p.size >> p.pos;
            p.key = key == 1;
            probe.pictures.push_back(p);
        }
    }
    return probe;
}

struct FixtureCase {
    const char* file;
    int encodeType;
    uint32_t sizeSlack; // H.265: ffmpeg gives a start code's leading zero to the frame before
    int audioKind; // the kind of the audio records
};

// Runs both tests below once per fixture; the parameter carries what differs between the files.
class PSFixture : public testing::TestWithParam<FixtureCase> { };

// Pairs the parser's pictures with ffprobe's by index, which is why the counts are asserted first.
// Codec, key flag, size, picture format and time stamp are compared per picture, then the total
// length and the audio records.
TEST_P(PSFixture, MatchesFfprobe)
{
    const FixtureCase& c = GetParam();
    const Bytes stream = ReadTestFile(std::string("ps/") + c.file);
    ASSERT_FALSE(stream.empty());
    const Probe probe = ReadProbe(std::string("ps/") + c.file);
    ASSERT_FALSE(probe.pictures.empty());

    FeedOptions options; // detected, as a host sees it
    const std::vector<CapturedFrame> frames = FeedThroughApi(stream, options);
    const std::vector<CapturedFrame> video = OfKind(frames, SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), probe.pictures.size());

    // The PTS of a picture where the file carries one (ffprobe lists it
    // once, with the packet's position).
    std::map<std::string, int> ptsUses;
    // The time stamp and the position together form the key. A count above 1 means that several
    // pictures were listed under the same packet.
    for (const ProbedPicture& p : probe.pictures) {
        ++ptsUses[p.pts + "@" + p.pos];
    }
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const FrameRecord& r = video[i].record;
        const ProbedPicture& p = probe.pictures[i];
        EXPECT_EQ(r.status, SP_STATUS_OK);
        EXPECT_EQ(r.streamType, SP_STREAM_PS);
        EXPECT_EQ(r.encodeType, c.encodeType);
        EXPECT_EQ(r.frameSubType == SP_SUBTYPE_I, p.key);
        // A slack of 0 makes this an exact comparison; just the H.265 fixture may differ, by one
        // byte.
        EXPECT_NEAR(static_cast<double>(r.payloadLength), static_cast<double>(p.size), c.sizeSlack);
        EXPECT_EQ(r.width, probe.width);
        EXPECT_EQ(r.height, probe.height);
        EXPECT_EQ(r.frameRate, probe.rate);
        // A time stamp shared by several pictures, or missing, says nothing sure about this one
        // and is skipped. Otherwise the 90 kHz value becomes milliseconds by division: 3600 / 90 =
        // 40.
        if (p.pos != "N/A" && p.pts != "N/A" && ptsUses[p.pts + "@" + p.pos] == 1) {
            EXPECT_EQ(r.timeStamp, std::stoull(p.pts) / 90);
        }
        if (p.key) {
            // The key frame's place is its pack or PES header, or, where it
            // begins inside a packet, its own first byte.
            ASSERT_LT(video[i].offset + 4, stream.size());
            const uint8_t* at = stream.data() + video[i].offset;
            // The codes begin with zero bytes, so they are compared by length and not as strings.
            // The third choice covers a picture that starts in the middle of a packet.
            EXPECT_TRUE(std::memcmp(at, "\0\0\1\xBA", 4) == 0 || std::memcmp(at, "\0\0\1\xE0", 4) == 0 ||
                std::memcmp(at, video[i].payload.data(), 4) == 0);
        }
    }
    // Every byte of the file is accounted for by some record.
    EXPECT_EQ(TotalLength(frames), stream.size());
    // The kind comes from the fixture's row, because AC-3 travels in private packets and is
    // delivered as data; its codec and sample rate are therefore not compared below.
    const std::vector<CapturedFrame> audio = OfKind(frames, c.audioKind);
    ASSERT_FALSE(audio.empty());
    for (const CapturedFrame& a : audio) {
        EXPECT_EQ(a.record.status, SP_STATUS_OK);
        EXPECT_FALSE(a.payload.empty());
        if (probe.audioCodec == "mp2") {
            EXPECT_EQ(a.record.encodeType, SP_ENC_AUDIO_MPEG);
            EXPECT_EQ(a.record.sampleRate, probe.audioRate);
            EXPECT_EQ(a.record.channels, probe.audioChannels);
        }
    }
}

// The largest block runs first and sets the reference. Blocks of 2047 and 188 bytes split headers
// at shifting places, and blocks of one byte split them everywhere, so whatever the parser needs
// from earlier input has to survive between calls.
TEST_P(PSFixture, SameRecordsWhateverTheBlockSize)
{
    const Bytes stream = ReadTestFile(std::string("ps/") + GetParam().file);
    std::vector<std::string> reference;
    for (size_t blockSize : { size_t { 1048576 }, size_t { 8192 }, size_t { 2047 }, size_t { 188 }, size_t { 1 } }) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        FeedOptions options;
        options.blockSize = blockSize;
        std::vector<std::string> lines;
        for (const CapturedFrame& f : FeedThroughApi(stream, options)) {
            lines.push_back(Korzan::Testing::DescribeRecord(f));
        }
        if (reference.empty()) {
            reference = lines;
            ASSERT_FALSE(reference.empty());
        } else {
            EXPECT_EQ(lines, reference);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PSFixture,
    testing::Values(FixtureCase { "ff_h264_mp2.vob", SP_ENC_H264, 0, SP_FRAME_AUDIO },
        FixtureCase { "ff_h265_mp2.vob", SP_ENC_H265, 1, SP_FRAME_AUDIO },
        FixtureCase { "ff_mpeg2_ac3.vob", SP_ENC_MPEG2, 0, SP_FRAME_DATA },
        FixtureCase { "ff_mpeg4_mp2.vob", SP_ENC_MPEG4, 0, SP_FRAME_AUDIO },
        FixtureCase { "gst_h264.mpg", SP_ENC_H264, 0, SP_FRAME_AUDIO }),
    [](const testing::TestParamInfo<FixtureCase>& info) {
        // Test names may hold only letters, digits and underscores: "ff_h264_mp2.vob" becomes
        // "ff_h264_mp2_vob".
        std::string name = info.param.file;
        for (char& ch : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can have.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// GStreamer writes one 20 KB frame per PES, longer than the first blocks:
// the chain test waits for the rest instead of taking it for bare H.264.
TEST(PSDetection, LongPacketsAreAProgramStream)
{
    const Bytes stream = ReadTestFile("ps/gst_h264.mpg");
    for (size_t blockSize : { size_t { 4096 }, size_t { 8192 } }) {
        const int32_t handle = StreamParser_Create(1048576);
        ASSERT_NE(handle, 0);
        int32_t type = 0;
        // The loop stops at the first answer detection gives, so a hasty wrong type in an early
        // block fails the test and is not hidden by a later correction.
        for (size_t at = 0; at < stream.size() && type == 0; at += blockSize) {
            StreamParser_InputData(
                handle, stream.data() + at, static_cast<uint32_t>(std::min(blockSize, stream.size() - at)));
            StreamParser_GetStreamType(handle, &type);
        }
        EXPECT_EQ(type, SP_STREAM_PS);
        StreamParser_Destroy(handle);
    }
}

// Tests the refusal twice: with detection, where the stream type stays 0, and with the type
// forced, where the parser itself has to report the format.
TEST(PSDetection, Mpeg1SystemStreamIsRefused)
{
    const Bytes stream = ReadTestFile("ps/ff_mpeg1.mpg");
    ASSERT_FALSE(stream.empty());
    const int32_t handle = StreamParser_Create(1048576);
    for (size_t at = 0; at < stream.size(); at += 8192) {
        StreamParser_InputData(
            handle, stream.data() + at, static_cast<uint32_t>(std::min<size_t>(8192, stream.size() - at)));
    }
    // The program-stream parser gives no frame of it, so detection does not
    // confirm the candidate and the stream stays unrecognised.
    StreamParser_Flush(handle);
    FrameRecord record {};
    EXPECT_EQ(StreamParser_GetFrame(handle, &record), SP_ERR_NO_FRAME);
    // The start value -1 shows that the call really wrote the 0 expected below.
    int32_t streamType = -1;
    StreamParser_GetStreamType(handle, &streamType);
    EXPECT_EQ(streamType, 0);
    StreamParser_Destroy(handle);

    // Forced to the program-stream type, its parser refuses it itself.
    const int32_t forced = StreamParser_CreateWithType(1048576, SP_STREAM_PS);
    StreamParser_InputData(forced, stream.data(), static_cast<uint32_t>(stream.size()));
    // With a forced type there is no detection left to fail, so the refusal shows up as the result
    // of the flush.
    EXPECT_EQ(StreamParser_Flush(forced), SP_ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(StreamParser_GetFrame(forced, &record), SP_ERR_NO_FRAME);
    StreamParser_Destroy(forced);
}

// ---------------------------------------------------------------------------
// Pictures and packets

// A picture carried in two PES with an audio packet between them is one
// whole picture, not half a picture sent out as good.
TEST(PSCutter, PictureSplitByAudioStaysWhole)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_h264_mp2.vob");
    ASSERT_GE(pictures.size(), 3u);
    const Bytes& first = pictures[0];
    const size_t half = first.size() / 2;
    const Bytes audio = Pes(0xC0, Bytes(200, 0x55), 0, true);
    // The second half carries no time stamp, as is usual for a continuation; the picture must take
    // the 3600 of its first packet, which is 40 ms. A pack header lies between the halves as well,
    // so neither an audio packet nor a new pack may end a picture.
    const Bytes stream = Cat({ PackHeader(), Pes(0xE0, Bytes(first.begin(), first.begin() + half), 3600, true), audio,
        PackHeader(), Pes(0xE0, Bytes(first.begin() + half, first.end())), PackHeader(),
        Pes(0xE0, pictures[1], 7200, true), PackHeader(), Pes(0xE0, pictures[2], 10800, true) });
    const std::vector<CapturedFrame> frames = ParsePs(stream);
    const std::vector<CapturedFrame> video = OfKind(frames, SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0].payload, first);
    EXPECT_EQ(video[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(video[0].record.timeStamp, 40u);
    EXPECT_EQ(video[1].payload, pictures[1]);
    EXPECT_EQ(video[2].record.timeStamp, 120u);
    // The records come in file order: the picture began before the audio.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].record.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(frames[1].record.frameKind, SP_FRAME_AUDIO);
    EXPECT_EQ(TotalLength(frames), stream.size());
}

// Parameter sets in small packets of their own wait for the codec to be
// known and begin the first frame; with the map silent the codec is found
// from the start codes.
TEST(PSCutter, SmallParameterSetPacketsBeginTheFirstFrame)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_h264_mp2.vob");
    ASSERT_GE(pictures.size(), 2u);
    const Bytes& first = pictures[0];
    // The units of the first access unit: SPS, PPS, then the rest.
    std::vector<size_t> starts;
    // Finds the three-byte codes and moves the start back by one when a zero comes before, so that
    // the longer form stays with its unit. For 00 00 00 01 67 at the beginning the match is at 1
    // and the recorded start is 0. Adding 2, and 1 from the loop, continues after the code.
    for (size_t i = 0; i + 3 < first.size(); ++i) {
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1) {
            starts.push_back(i > 0 && first[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    // Three starts are needed because the packets below are cut at the second and the third.
    ASSERT_GE(starts.size(), 3u);
    const auto piece = [&](size_t from, size_t to) {
        return Bytes(
            first.begin() + static_cast<std::ptrdiff_t>(from), first.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // Joined again, the three pieces are exactly the first access unit. A parser that dropped the
    // early packets while the codec was unknown would deliver a first picture without its
    // parameter sets.
    const Bytes stream =
        Cat({ PackHeader(), Pes(0xE0, piece(0, starts[1]), 0, true), Pes(0xE0, piece(starts[1], starts[2])),
            Pes(0xE0, piece(starts[2], first.size())), PackHeader(), Pes(0xE0, pictures[1], 3600, true) });
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].payload, first);
    EXPECT_EQ(video[0].record.encodeType, SP_ENC_H264);
    EXPECT_EQ(video[0].record.frameSubType, SP_SUBTYPE_I);
}

// "auto_detect_video_encode_type": stream type 0x24 names no codec, the
// data does.
TEST(PSCutter, AutoDetectOverridesTheMapsCodec)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_h264_mp2.vob");
    ASSERT_GE(pictures.size(), 2u);
    // The map claims H.265 while the pictures are H.264, so the two parsers below must disagree
    // about the very same bytes.
    const Bytes stream = Cat({ PackHeader(), Psm({ { 0x24, 0xE0, {} } }), Pes(0xE0, pictures[0], 0, true), PackHeader(),
        Pes(0xE0, pictures[1], 3600, true) });
    // The option is set before any data is given, so that it is in force when the map is read.
    CPSStream detecting;
    EXPECT_TRUE(detecting.SetParam("auto_detect_video_encode_type", 1));
    const std::vector<CapturedFrame> video = OfKind(ParseDirect(detecting, stream), SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].record.encodeType, SP_ENC_H264);
    EXPECT_EQ(video[0].payload, pictures[0]);
    CPSStream following;
    const std::vector<CapturedFrame> mapped = OfKind(ParseDirect(following, stream), SP_FRAME_VIDEO);
    ASSERT_FALSE(mapped.empty());
    // Without the option the map's word stands, even against the data; just the codec is checked
    // here, since pictures cut by the wrong codec's rules have no useful expected payload.
    EXPECT_EQ(mapped[0].record.encodeType, SP_ENC_H265);
}

// Several pictures in one PES, and one picture over several PES.
TEST(PSCutter, PicturesCutAtTheirStartsNotAtPackets)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_mpeg2_ac3.vob");
    ASSERT_GE(pictures.size(), 6u);
    Bytes es;
    for (size_t i = 0; i < 6; ++i) {
        es.insert(es.end(), pictures[i].begin(), pictures[i].end());
    }
    Bytes stream;
    // Cuts the joined pictures every 777 bytes without regard to where they begin, so a packet may
    // hold the end of one picture and the start of the next. The minimum keeps the last piece
    // inside the data.
    for (size_t at = 0; at < es.size(); at += 777) {
        const Bytes piece(es.begin() + static_cast<std::ptrdiff_t>(at),
            es.begin() + static_cast<std::ptrdiff_t>(std::min(es.size(), at + 777)));
        stream = Cat({ stream, PackHeader(), Pes(0xE0, piece) });
    }
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    // The last picture has no following start code to end it; it must come out when the data ends.
    ASSERT_EQ(video.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(video[i].payload, pictures[i]) << i;
        EXPECT_EQ(video[i].record.encodeType, SP_ENC_MPEG2);
    }
}

// H.264 field pictures: a top and a bottom field make one frame; a field
// without its partner is delivered with status 11.
Bytes InterlacedSps()
{
    // These fields fix how FieldSlice() must write its header: the 0 for log2_max_frame_num_minus4
    // makes frame_num four bits wide, and picture order type 2 adds no fields to the slice header.
    // Changing either here means changing the slices too.
    Korzan::Testing::RbspWriter w;
    w.Bits(66, 8).Bits(0, 8).Bits(30, 8).UE(0); // baseline, level 3, sps id 0
    w.UE(0).UE(2); // log2_max_frame_num_minus4, poc type 2
    // Both sizes are stored less one, in macroblocks of 16: (21 + 1) * 16 = 352 and (17 + 1) * 16
    // * 2 = 576. The factor 2 applies because frame_mbs_only is 0, and that same 0 is what allows
    // field pictures at all.
    w.UE(1).Bit(false).UE(21).UE(17).Bit(false).Bit(false); // 352x576 in field pairs, frame_mbs_only 0, no mbaff
    w.Bit(true).Bit(false).Bit(false).Trailing();
    return Korzan::Testing::MakeNal({ 0x67 }, w.Rbsp());
}

Bytes FieldSlice(uint8_t header, uint32_t sliceType, bool bottom)
{
    Korzan::Testing::RbspWriter w;
    w.UE(0).UE(sliceType).UE(0).Bits(0, 4).Bit(true).Bit(bottom);
    w.Bits(0x5A3C, 16).Trailing();
    return Korzan::Testing::MakeNal({ header }, w.Rbsp());
}

// Sends five fields in order top, bottom, top, top, bottom. The third is followed by a field of
// the same parity and so stays alone, and the fourth must then start a new pair and not be taken
// as the third one's partner.
TEST(PSCutter, FieldPairsBecomeOneFrame)
{
    const Bytes sps = InterlacedSps();
    const Bytes pps = Korzan::Testing::MakeNal({ 0x68 }, { 0xCE, 0x38, 0x80 });
    const Bytes top = Cat({ sps, pps, FieldSlice(0x65, 7, false) });
    const Bytes bottom = FieldSlice(0x41, 5, true);
    // This field and pTop have identical bytes; just their place in the stream tells the lone
    // field from the first half of a pair.
    const Bytes lone = FieldSlice(0x41, 5, false);
    const Bytes pTop = FieldSlice(0x41, 5, false);
    const Bytes pBottom = FieldSlice(0x41, 5, true);
    const Bytes map = Psm({ { 0x1B, 0xE0, {} } });
    const Bytes stream =
        Cat({ PackHeader(), map, Pes(0xE0, top, 0, true), PackHeader(), Pes(0xE0, bottom), PackHeader(),
            Pes(0xE0, lone, 3600, true), PackHeader(), Pes(0xE0, pTop, 7200, true), PackHeader(), Pes(0xE0, pBottom) });
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0].payload, Cat({ top, bottom }));
    EXPECT_EQ(video[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(video[0].record.frameSubType, SP_SUBTYPE_I);
    EXPECT_EQ(video[1].payload, lone);
    EXPECT_EQ(video[1].record.status, SP_STATUS_LENGTH_OR_FIELD);
    EXPECT_EQ(video[2].payload, Cat({ pTop, pBottom }));
    EXPECT_EQ(video[2].record.status, SP_STATUS_OK);
    // The time is that of the pair's first field, 7200 / 90 = 80; the second field was sent
    // without one.
    EXPECT_EQ(video[2].record.timeStamp, 80u);
}

// MPEG-2 field pictures: the picture coding extension says which field.
Bytes Mpeg2Picture(bool sequence, bool intra, uint8_t structure)
{
    // Builds one picture from an optional sequence header, a picture header, the coding extension
    // and one slice. The structure is 1 for a top field, 2 for a bottom field and 3 for a whole
    // frame.
    Bytes out;
    if (sequence) {
        // 352x288, aspect 2, 25 Hz; the sequence extension.
        out = { 0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x23, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01,
            0x00, 0x00 };
    }
    const Bytes header =
        intra ? Bytes { 0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8 } : Bytes { 0, 0, 1, 0x00, 0x00, 0x17, 0xFF, 0xFB, 0x80 };
    const uint8_t forward = intra ? 0xFF : 0x11;
    const Bytes extension { 0, 0, 1, 0xB5, static_cast<uint8_t>(0x80 | (forward >> 4)),
        static_cast<uint8_t>((forward << 4) | 0x0F), static_cast<uint8_t>(0xF0 | structure), 0x80 };
    const Bytes slice { 0, 0, 1, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9A };
    return Cat({ out, header, extension, slice });
}

TEST(PSCutter, Mpeg2FieldPairsBecomeOneFrame)
{
    const Bytes topI = Mpeg2Picture(true, true, 1);
    const Bytes bottomP = Mpeg2Picture(false, false, 2);
    const Bytes frameP = Mpeg2Picture(false, false, 3);
    const Bytes loneTop = Mpeg2Picture(false, false, 1);
    const Bytes lastFrame = Mpeg2Picture(false, false, 3);
    const Bytes stream = Cat({ PackHeader(), Pes(0xE0, topI, 0, true), PackHeader(), Pes(0xE0, bottomP), PackHeader(),
        Pes(0xE0, frameP, 3600, true), PackHeader(), Pes(0xE0, loneTop, 7200, true), PackHeader(),
        Pes(0xE0, lastFrame, 10800, true) });
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[0].payload, Cat({ topI, bottomP }));
    EXPECT_EQ(video[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(video[0].record.frameSubType, SP_SUBTYPE_I);
    EXPECT_EQ(video[0].record.width, 352);
    EXPECT_EQ(video[1].payload, frameP);
    EXPECT_EQ(video[1].record.status, SP_STATUS_OK);
    EXPECT_EQ(video[2].payload, loneTop);
    EXPECT_EQ(video[2].record.status, SP_STATUS_LENGTH_OR_FIELD);
    EXPECT_EQ(video[3].payload, lastFrame);
    EXPECT_EQ(video[3].record.status, SP_STATUS_OK);
}

// Encode type 129 (stream type 0xB0): frames delimited by fragment flags.
TEST(PSCutter, FragmentFlagsDelimitFrames)
{
    // Makes one 50-byte packet filled with a recognisable value, so the expected payloads below
    // show which fragments were joined. As the expectations show, 0x01 opens a frame, 0x03
    // continues it, 0x02 closes it and 0x00 is a frame in one packet.
    const auto fragment = [](uint8_t value, int flags) {
        PesFields f;
        f.payload = Bytes(50, value);
        f.fragmentFlags = flags;
        return Pes(f);
    };
    const Bytes stream = Cat({ PackHeader(), Psm({ { 0xB0, 0xE0, {} } }), fragment(1, 0x01), fragment(2, 0x03),
        fragment(3, 0x02), PackHeader(), fragment(4, 0x00), PackHeader(),
        fragment(5, 0x02), // a continuation without its first fragment
        fragment(6, 0x01), fragment(7, 0x01), // a first fragment whose frame never ends
        fragment(8, 0x02), PackHeader(), Pes(0xE0, Bytes(50, 9)) }); // no flags byte: ignored
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    // Nine packets give four video frames: 1 to 3 joined, 4 alone, 6 cut short, then 7 and 8
    // joined. Packets 5 and 9 give no picture.
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[0].payload, Cat({ Bytes(50, 1), Bytes(50, 2), Bytes(50, 3) }));
    EXPECT_EQ(video[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(video[0].record.encodeType, 129);
    EXPECT_EQ(video[1].payload, Bytes(50, 4));
    EXPECT_EQ(video[2].payload, Bytes(50, 6));
    // The first fragment 7 arrives while frame 6 is still open. What had been collected is
    // delivered as unreadable and not joined to the new frame.
    EXPECT_EQ(video[2].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(video[3].payload, Cat({ Bytes(50, 7), Bytes(50, 8) }));
    EXPECT_EQ(video[3].record.status, SP_STATUS_OK);
}

// ---------------------------------------------------------------------------
// The stream map and its descriptors

TEST(PSMap, CodecChangeRestartsTheCutter)
{
    const std::vector<Bytes> h264 = FixturePictures("ps/ff_h264_mp2.vob");
    const std::vector<Bytes> h265 = FixturePictures("ps/ff_h265_mp2.vob");
    ASSERT_GE(h264.size(), 2u);
    ASSERT_GE(h265.size(), 2u);
    // The second map comes when the last H.264 picture is still open, and no further H.264 start
    // code will end it. The change of codec has to close that picture before the H.265 data is
    // looked at.
    const Bytes stream = Cat({ PackHeader(), Psm({ { 0x1B, 0xE0, {} } }), Pes(0xE0, h264[0], 0, true), PackHeader(),
        Pes(0xE0, h264[1], 3600, true), PackHeader(), Psm({ { 0x24, 0xE0, {} } }), Pes(0xE0, h265[0], 7200, true),
        PackHeader(), Pes(0xE0, h265[1], 10800, true) });
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[0].record.encodeType, SP_ENC_H264);
    EXPECT_EQ(video[1].record.encodeType, SP_ENC_H264);
    EXPECT_EQ(video[1].payload, h264[1]);
    EXPECT_EQ(video[2].record.encodeType, SP_ENC_H265);
    EXPECT_EQ(video[2].payload, h265[0]);
    // The first H.265 picture must be recognised as a key frame, which would fail if its bytes
    // were judged by H.264 unit types.
    EXPECT_EQ(video[2].record.frameSubType, SP_SUBTYPE_I);
    EXPECT_EQ(video[3].record.encodeType, SP_ENC_H265);
}

// The map's stream type outranks the id: 0xE0 lies in the video range, yet its packet must come
// out as audio. The second entry has no descriptor, so its 8000 Hz and single channel are the
// parser's defaults for that codec.
TEST(PSMap, EntryDecidesTheKindAndCodec)
{
    // 0x0F on stream 0xE0: AAC audio.  The map's ESML counts its CRC.
    const Bytes stream = Cat({ PackHeader(), Psm({ { 0x0F, 0xE0, {} }, { 0x90, 0xC0, {} } }, {}, true),
        Pes(0xE0, Bytes(64, 0x21), 900, true), Pes(0xC0, Bytes(160, 0xD5), 1800, true), PackHeader() });
    const std::vector<CapturedFrame> audio = OfKind(ParsePs(stream), SP_FRAME_AUDIO);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].record.encodeType, SP_ENC_AUDIO_AAC);
    EXPECT_EQ(audio[0].record.timeStamp, 10u);
    EXPECT_EQ(audio[1].record.encodeType, SP_ENC_AUDIO_G711A);
    EXPECT_EQ(audio[1].record.sampleRate, 8000);
    EXPECT_EQ(audio[1].record.channels, 1);
}

// Five parsers, one for each source of stream details: a KZES descriptor, sound Hik descriptors, a
// Hik descriptor with a wrong mark, and the separate media header. A new parser is used for each
// because the details found stay with the parser.
TEST(PSMap, KzesAndHikDescriptors)
{
    const auto be16 = [](uint32_t v) { return Bytes { static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v) }; };
    // The sample rate, the bits and the channel count are stored with this constant added, so the
    // test takes it from the parser's class and follows if it changes. The codec number is stored
    // plainly.
    const uint32_t offset = CPSStream::kKzesFieldOffset;
    // The descriptor is 20 bytes: the mark, two zero bytes, the codec, a four-byte rate, bits,
    // channels and four zero bytes. Numbers are big-endian, and the rate with its offset must fit
    // 16 bits, since the upper two bytes are written as zero.
    const Bytes kzes = Cat({ { 'K', 'Z', 'E', 'S' }, be16(0), be16(SP_ENC_AUDIO_G711U),
        { 0, 0, static_cast<uint8_t>((16000 + offset) >> 8), static_cast<uint8_t>(16000 + offset) }, be16(16 + offset),
        be16(2 + offset), { 0, 0, 0, 0 } });
    CPSStream kz;
    std::vector<CapturedFrame> frames = ParseDirect(
        kz, Cat({ PackHeader(), Psm({ { 0x91, 0xC0, kzes } }), Pes(0xC0, Bytes(100, 0xFF)), PackHeader() }));
    // Finding the descriptor changes the type of the whole stream, and the records carry the new
    // type as well.
    EXPECT_EQ(kz.GetStreamType(), SP_STREAM_PS_KZES);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.encodeType, SP_ENC_AUDIO_G711U);
    EXPECT_EQ(frames[0].record.sampleRate, 16000);
    EXPECT_EQ(frames[0].record.bitsPerSample, 16);
    EXPECT_EQ(frames[0].record.channels, 2);
    EXPECT_EQ(frames[0].record.streamType, SP_STREAM_PS_KZES);

    // Hik: an audio descriptor of 8000 Hz and 64000 bit/s, a stream
    // descriptor with its clock, and one with a wrong mark.
    const Bytes hikAudio { 0x43, 9, 0, 0, 0, 0x00, 0x7D, 0x00, 0x03, 0xE8, 0x00 };
    // 2024-05-17 13:45:30.250: month 5, day 17, hour 13, minute 45, second 30, ms 250, value 5.
    const uint64_t clock =
        (5ull << 36) | (17ull << 31) | (13ull << 26) | (45ull << 20) | (30ull << 14) | (250ull << 3) | 5;
    // The length 10 counts what follows it: the mark, two zero bytes, the year less 2000 and the
    // clock. The clock is 40 bits with the highest byte first, so the month begins the first of
    // its five bytes and the lowest three bits end the last.
    const Bytes hikStream { 0x40, 10, 'H', 'K', 0, 0, 24, static_cast<uint8_t>(clock >> 32),
        static_cast<uint8_t>(clock >> 24), static_cast<uint8_t>(clock >> 16), static_cast<uint8_t>(clock >> 8),
        static_cast<uint8_t>(clock) };
    CPSStream hik;
    frames = ParseDirect(hik,
        Cat({ PackHeader(), Psm({ { 0x90, 0xC0, hikAudio } }, hikStream), Pes(0xC0, Bytes(160, 0xD5)), PackHeader() }));
    EXPECT_EQ(hik.GetStreamType(), SP_STREAM_HIK_PS);
    ASSERT_EQ(frames.size(), 1u);
    // Both rates are held in three bytes of the descriptor at four times their value: 0x007D00 is
    // 32000, giving 8000 Hz, and 0x03E800 is 256000, giving 64000 bit/s.
    EXPECT_EQ(frames[0].record.sampleRate, 8000);
    EXPECT_EQ(frames[0].record.audioBitRate, 64000u);
    EXPECT_EQ(frames[0].record.bitsPerSample, 8);
    EXPECT_EQ(frames[0].record.channels, 1);
    EXPECT_EQ(frames[0].record.year, 2024);
    EXPECT_EQ(frames[0].record.month, 5);
    EXPECT_EQ(frames[0].record.day, 17);
    EXPECT_EQ(frames[0].record.hour, 13);
    EXPECT_EQ(frames[0].record.minute, 45);
    EXPECT_EQ(frames[0].record.second, 30);
    EXPECT_EQ(frames[0].record.millisecond, 250);
    // The null check is an assertion because the next line dereferences the pointer; the 5 there
    // is the lowest three bits of the clock word.
    ASSERT_NE(hik.HIKStream(), nullptr);
    EXPECT_EQ(*hik.HIKStream(), 5);

    Bytes wrongMark = hikStream;
    // Byte 3 is the second letter of the mark. The stream is still recognised as a Hik one, but
    // the clock behind the wrong mark must not be taken, so it stays 0.
    wrongMark[3] = 'X';
    CPSStream marked;
    ParseDirect(marked, Cat({ PackHeader(), Psm({ { 0x90, 0xC0, {} } }, wrongMark), PackHeader() }));
    EXPECT_EQ(marked.GetStreamType(), SP_STREAM_HIK_PS);
    EXPECT_EQ(marked.ClockTime()[0], 0);

    // The media header of the Hik streams supplies channels and bits.
    Bytes media(40, 0);
    // The media header is little-endian, unlike the descriptors: 40 1F is 0x1F40 or 8000, and 00
    // FA is 0xFA00 or 64000.
    media[14] = 1;
    media[15] = 8;
    media[16] = 0x40; // 8000
    media[17] = 0x1F;
    media[20] = 0x00; // 64000
    media[21] = 0xFA;
    CPSStream withMedia;
    ASSERT_TRUE(withMedia.SetHIKMediaInfo(media.data(), static_cast<int>(media.size())));
    // The header needs its full 40 bytes. The refused call comes after the good one, and the
    // values checked below are those of the good one.
    EXPECT_FALSE(withMedia.SetHIKMediaInfo(media.data(), 39));
    // There is no map in this stream, so the values in the record can come from nowhere but the
    // media header.
    frames = ParseDirect(withMedia, Cat({ PackHeader(), Pes(0xC0, Bytes(160, 0xD5)), PackHeader() }));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.sampleRate, 8000);
    EXPECT_EQ(frames[0].record.bitsPerSample, 8);
    EXPECT_EQ(frames[0].record.audioBitRate, 64000u);
}

// Runs the same stream through two parsers. By default the P picture that opens it is delivered;
// with the option set it is withheld.
TEST(PSStream, DropFramesBeforeTheFirstIFrame)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_mpeg4_mp2.vob");
    ASSERT_GE(pictures.size(), 3u);
    const Bytes audio = Pes(0xC0, Bytes(100, 0xFF), 0, true);
    // A P picture first, then the I picture.
    const Bytes stream = Cat({ PackHeader(), Pes(0xE0, pictures[1], 0, true), audio, PackHeader(),
        Pes(0xE0, pictures[0], 3600, true), audio, PackHeader(), Pes(0xE0, pictures[2], 7200, true) });
    CPSStream all;
    EXPECT_EQ(OfKind(ParseDirect(all, stream), SP_FRAME_VIDEO).size(), 3u);
    CPSStream dropping;
    EXPECT_TRUE(dropping.SetParam("drop_frames_before_i", 1));
    // An option name the parser does not act on is reported with false, so a caller can tell that
    // it had no effect.
    EXPECT_FALSE(dropping.SetParam("drop_frames_before_ps_map", 1));
    EXPECT_FALSE(dropping.SetParam("no_such_option", 1));
    const std::vector<CapturedFrame> frames = ParseDirect(dropping, stream);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].record.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(frames[0].record.frameSubType, SP_SUBTYPE_I);
    EXPECT_EQ(OfKind(frames, SP_FRAME_VIDEO).size(), 2u);
}

// ---------------------------------------------------------------------------
// Damage

// An audio or private packet that cannot be read gives status 2 and no
// payload, never a good record with nothing in it.
TEST(PSDamage, UnreadablePacketsGiveStatus2)
{
    PesFields broken;
    broken.id = 0xC0;
    broken.payload = Bytes(20, 0x55);
    Bytes audio = Pes(broken);
    // The packet is 9 + 20 = 29 bytes, while a header length of 40 puts the payload at byte 49,
    // past its end.
    audio[8] = 40; // a header longer than the packet
    // The same fields with another id make a private packet, which takes the data path and not the
    // audio path, so both paths are tested.
    broken.id = 0xBD;
    Bytes data = Pes(broken);
    data[8] = 40;
    const Bytes stream = Cat({ PackHeader(), audio, data, PackHeader(), Pes(0xC0, Bytes(30, 0x55)), PackHeader() });
    const std::vector<CapturedFrame> frames = ParsePs(stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(frames[0].record.payload, nullptr);
    EXPECT_EQ(frames[1].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(frames[1].record.frameKind, SP_FRAME_DATA);
    EXPECT_EQ(frames[2].record.status, SP_STATUS_OK);
    // The unreadable packets still account for their bytes, so damage leaves no gap in the
    // lengths.
    EXPECT_EQ(TotalLength(frames), stream.size());
}

// At the end of the data the last pack ends with the data, even when its
// last packet is cut off.
TEST(PSDamage, TruncatedLastPackIsDelivered)
{
    const Bytes whole = Cat({ PackHeader(), Pes(0xC0, Bytes(100, 0x11)), PackHeader(), Pes(0xC0, Bytes(100, 0x22)),
        Pes(0xC0, Bytes(100, 0x33)) });
    // The last packet is 109 bytes, so taking off 40 leaves its header whole and 60 of its 100
    // payload bytes.
    const Bytes cut(whole.begin(), whole.end() - 40);
    for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
        const std::vector<CapturedFrame> frames = ParsePs(cut, blockSize);
        ASSERT_EQ(frames.size(), 3u);
        // The packet before the cut one, in the same pack, must be unaffected: a cut at the end
        // does not condemn the pack.
        EXPECT_EQ(frames[1].payload, Bytes(100, 0x22));
        EXPECT_EQ(frames[1].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[2].record.status, SP_STATUS_UNREADABLE);
        EXPECT_EQ(TotalLength(frames), cut.size());
    }
}

// Garbage after a pack header, with no further pack header, is bounded:
// the pack is ended at its limit and what follows is found again.
TEST(PSDamage, EndlessPackIsBounded)
{
    Bytes stream = Cat({ PackHeader(), Pes(0xC0, Bytes(100, 0x11)) });
    uint32_t noise = 12345;
    // Exceeds the limit by 300000 bytes, so the pack must be ended by the limit and not by the
    // pack header that comes after the noise.
    const size_t garbage = CPSStream::kMaxPackBytes + 300000;
    for (size_t i = 0; i < garbage; ++i) {
        noise = noise * 1103515245u + 12345u;
        stream.push_back(static_cast<uint8_t>((noise >> 16) | 0x80)); // never 00 00 01
    }
    stream = Cat({ stream, PackHeader(), Pes(0xC0, Bytes(100, 0x22)), PackHeader() });

    // The analyzer is used directly and not through the API helper because the test has to watch
    // the size of its parse buffer.
    CStreamAnalyzer analyzer(1048576);
    ASSERT_EQ(analyzer.Init(), SP_OK);
    ASSERT_EQ(analyzer.SetStreamType(SP_STREAM_PS), SP_OK);
    std::vector<CapturedFrame> frames;
    size_t largest = 0;
    for (size_t at = 0; at < stream.size(); at += 65536) {
        analyzer.InputData(stream.data() + at, static_cast<int>(std::min<size_t>(65536, stream.size() - at)));
        // Measured after each input, since at the end the buffer may be small again; the peak is
        // what shows whether it was bounded.
        largest = std::max<size_t>(largest, static_cast<size_t>(analyzer.ParseBuffer().Size()));
        FrameRecord record {};
        while (analyzer.GetFrame(&record) == SP_OK) {
            CapturedFrame f;
            // Just the record is kept. Its payload pointer is not followed, and the checks below
            // use the status and the lengths only.
            f.record = record;
            frames.push_back(f);
        }
    }
    analyzer.Flush();
    FrameRecord record {};
    while (analyzer.GetFrame(&record) == SP_OK) {
        CapturedFrame f;
        f.record = record;
        frames.push_back(f);
    }
    // The two extra blocks allow for input that arrives before the limit is noticed.
    EXPECT_LE(largest, static_cast<size_t>(CPSStream::kMaxPackBytes) + 2 * 65536);
    // The noise gives no record of its own, so its bytes must be contained in the lengths of these
    // two; the last line checks that they are.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].record.status, SP_STATUS_OK);
    EXPECT_EQ(TotalLength(frames), stream.size());
}

// A picture that never ends is cut at the cutter's limit with status 2, and
// the pictures after it come out whole.
TEST(PSDamage, EndlessPictureIsBounded)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_h264_mp2.vob");
    ASSERT_GE(pictures.size(), 3u);
    Bytes stream = Cat({ PackHeader(), Pes(0xE0, pictures[0], 0, true) });
    const Bytes filler(60000, 0x5A); // slice data, no start code
    // Adds packets until the filler alone exceeds the largest frame. There is no start code in it,
    // so the picture could go on without end as far as the data tells.
    for (size_t sent = 0; sent <= CCutFrames::kMaxFrameBytes; sent += filler.size()) {
        stream = Cat({ stream, PackHeader(), Pes(0xE0, filler) });
    }
    stream = Cat({ stream, PackHeader(), Pes(0xE0, pictures[0], 3600, true), PackHeader(),
        Pes(0xE0, pictures[1], 7200, true), PackHeader(), Pes(0xE0, pictures[2], 10800, true) });
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream, 65536), SP_FRAME_VIDEO);
    // One cut picture and three whole ones: the filler left after the cut must not appear as a
    // picture of its own.
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[0].record.status, SP_STATUS_UNREADABLE);
    // The limit may be passed by one packet, because a packet's payload is added before the size
    // is seen to be too large.
    EXPECT_LE(video[0].payload.size(), CCutFrames::kMaxFrameBytes + filler.size());
    EXPECT_EQ(video[1].payload, pictures[0]);
    EXPECT_EQ(video[1].record.status, SP_STATUS_OK);
    EXPECT_EQ(video[2].payload, pictures[1]);
}

// Damaged maps and descriptors are read only inside the map and the data;
// entries read before the damage stay in force.
TEST(PSDamage, DamagedMapsReadNothingOutside)
{
    const Bytes good = Psm({ { 0x0F, 0xE0, {} } });
    std::vector<Bytes> maps;
    Bytes longInfo = Psm({ { 0x0F, 0xE0, {} } }, { 0x0A, 0x02, 'x', 'y' });
    // This is the low byte of the field: it claims 240 bytes of descriptors in a map that is 24
    // bytes long.
    longInfo[9] = 0xF0; // program_stream_info_length past the map
    maps.push_back(longInfo);
    Bytes longEntry = Psm({ { 0x0F, 0xE0, { 0x05, 0x02, 1, 2 } }, { 0x03, 0xC0, {} } });
    longEntry[16 + 2] = 0x7F; // the second entry's info length past the map
    maps.push_back(longEntry);
    maps.push_back(Psm({ { 0x90, 0xC0, { 0x43, 0x30, 1, 2, 3 } } })); // descriptor longer than its list
    maps.push_back(Psm({ { 0x90, 0xC0, { 'K', 'Z', 'E', 'S', 1, 2 } } })); // KZES cut short
    maps.push_back(Psm({ { 0x90, 0xC0, { 0x40, 0x01, 'H' } } })); // Hik descriptor below its size
    Bytes shortMap = good;
    shortMap[5] = 200; // the map longer than its pack
    maps.push_back(shortMap);
    for (size_t k = 0; k < maps.size(); ++k) {
        SCOPED_TRACE("map " + std::to_string(k));
        // A sound map comes first and the damaged one after it. Packet 0xE0 counts as audio only
        // through a map entry, so the audio record expected below shows that such an entry is
        // still in force.
        const Bytes stream = Cat({ PackHeader(), good, maps[k], Pes(0xE0, Bytes(64, 0x21), 900, true) });
        // Cuts the stream every seven bytes and feeds it in blocks of three, so that maps end in
        // many places. Nothing is expected of the records; these runs are there to show a crash
        // or, in a build that checks memory, a read outside the data.
        for (size_t cut = 1; cut < stream.size(); cut += 7) {
            ParsePs(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)), 3);
        }
        const std::vector<CapturedFrame> frames = ParsePs(stream);
        ASSERT_EQ(OfKind(frames, SP_FRAME_AUDIO).size(), 1u);
        EXPECT_EQ(TotalLength(frames), stream.size());
    }
}

// A video PES of length 0 (unbounded) runs to the next start code of the
// program stream.
TEST(PSDamage, UnboundedVideoPacketsRunToTheNextPacket)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_mpeg2_ac3.vob");
    ASSERT_GE(pictures.size(), 3u);
    // A declared length of 0 makes the parser search for the end. The pictures contain start codes
    // of their own, but those of MPEG-2 video lie below the ids used by the program stream and
    // must not end the packet.
    const auto unbounded = [](const Bytes& payload, uint64_t pts) {
        PesFields f;
        f.payload = payload;
        f.hasPts = true;
        f.pts = pts;
        f.declaredLength = 0;
        return Pes(f);
    };
    // The three pictures end in three different ways: at an audio packet, at a pack header and at
    // the end of the data.
    const Bytes stream = Cat({ PackHeader(), unbounded(pictures[0], 3600), Pes(0xC0, Bytes(100, 0x11)), PackHeader(),
        unbounded(pictures[1], 7200), PackHeader(), unbounded(pictures[2], 10800) });
    const std::vector<CapturedFrame> frames = ParsePs(stream);
    const std::vector<CapturedFrame> video = OfKind(frames, SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(video[i].payload, pictures[i]) << i;
        EXPECT_EQ(video[i].record.status, SP_STATUS_OK) << i;
    }
    EXPECT_EQ(OfKind(frames, SP_FRAME_AUDIO).size(), 1u);
}

// A second video stream is not mixed into the first.
TEST(PSDamage, SecondVideoStreamIsNotFollowed)
{
    const std::vector<Bytes> pictures = FixturePictures("ps/ff_h264_mp2.vob");
    ASSERT_GE(pictures.size(), 3u);
    const Bytes stream =
        Cat({ PackHeader(), Pes(0xE0, pictures[0], 0, true), PackHeader(), Pes(0xE1, pictures[1], 0, true),
            PackHeader(), Pes(0xE0, pictures[1], 3600, true), PackHeader(), Pes(0xE0, pictures[2], 7200, true) });
    const std::vector<CapturedFrame> video = OfKind(ParsePs(stream), SP_FRAME_VIDEO);
    // The packet of stream 0xE1 still gives a video record, so that its bytes are accounted for,
    // but it is marked unreadable and its picture is not passed on as good.
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[0].payload, pictures[0]);
    EXPECT_EQ(video[1].record.status, SP_STATUS_UNREADABLE);
    // The same picture sent on the followed stream comes out whole, so the foreign packet left
    // nothing behind in the cutter.
    EXPECT_EQ(video[2].payload, pictures[1]);
    EXPECT_EQ(video[2].record.status, SP_STATUS_OK);
}

// Cut at any byte, holes of random bytes: records with a status, the
// lengths still add up, nothing crashes.
TEST(PSDamage, CutAndHoledFixture)
{
    const Bytes stream = ReadTestFile("ps/ff_h264_mp2.vob");
    ASSERT_FALSE(stream.empty());
    // A fixed seed makes the damage the same in each run, so a failing round can be repeated.
    uint32_t noise = 99;
    for (int round = 0; round < 20; ++round) {
        Bytes damaged = stream;
        for (int hole = 0; hole < 5; ++hole) {
            noise = noise * 1103515245u + 12345u;
            const size_t at = (noise >> 8) % damaged.size();
            // The holes grow with the round from 50 to 240 bytes, and the minimum keeps a hole
            // near the end inside the data.
            for (size_t k = at; k < std::min(damaged.size(), at + 50 + round * 10); ++k) {
                noise = noise * 1103515245u + 12345u;
                damaged[k] = static_cast<uint8_t>(noise >> 16);
            }
        }
        noise = noise * 1103515245u + 12345u;
        // Takes up to 4095 bytes off the end, so the fixture has to be longer than that.
        damaged.resize(damaged.size() - (noise >> 8) % 4096);
        // The block size grows from 1 to 7544 bytes over the rounds, which varies where the damage
        // falls within a block.
        const std::vector<CapturedFrame> frames = ParsePs(damaged, 1 + round * 397);
        // With random damage no record can be predicted, but the lengths must still add up to the
        // input.
        EXPECT_EQ(TotalLength(frames), damaged.size());
    }
}

} // namespace

namespace {

// The device-style streams of make_device_ps.py against their manifests.
TEST(PSDevice, RecordsMatchTheManifest)
{
    for (const char* name : { "ps/dev_h264_h265.mpg", "ps/dev_fragments.mpg" }) {
        SCOPED_TRACE(name);
        const Bytes stream = ReadTestFile(name);
        ASSERT_FALSE(stream.empty());
        const std::vector<std::string> expected = Korzan::Testing::ReadManifestLines(name);
        ASSERT_FALSE(expected.empty());
        for (size_t blockSize : { size_t { 1 }, size_t { 8192 } }) {
            SCOPED_TRACE(blockSize);
            const std::vector<CapturedFrame> frames = ParsePs(stream, blockSize);
            ASSERT_EQ(frames.size(), expected.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                const FrameRecord& r = frames[i].record;
                const std::string subtype = r.frameKind == SP_FRAME_VIDEO && expected[i].compare(2, 1, "0") != 0 &&
                        expected[i].compare(2, 1, "1") != 0
                    ? (r.frameSubType == SP_SUBTYPE_I ? "I" : "n")
                    : std::to_string(r.frameSubType);
                char line[256];
                // The columns must follow the manifest exactly, since whole lines are compared.
                // The payload is represented by its length and its CRC, so a wrong byte in it
                // shows up in the last column.
                std::snprintf(line, sizeof(line),
                    "%d %s %d %d %u %u %d %d %d %d %d %d %d %04d-%02d-%02d %02d:%02d:%02d.%03d %08x", r.frameKind,
                    subtype.c_str(), r.encodeType, r.streamType, r.payloadLength, r.timeStamp, r.width, r.height,
                    r.frameRate, r.sampleRate, r.bitsPerSample, r.channels, r.status, r.year, r.month, r.day, r.hour,
                    r.minute, r.second, r.millisecond, static_cast<unsigned>(BitwiseCrc32(frames[i].payload)));
                EXPECT_EQ(line, expected[i]) << "record " << i;
            }
            // The manifest does not hold the share of the file each record covers, so that is
            // checked here as a sum.
            EXPECT_EQ(TotalLength(frames), stream.size());
        }
    }
}

} // namespace
