/*
 * Builds small streams that carry one format's signature, or just miss it, and checks which code
 * the detector returns and how many bytes it leaves in the buffer. The bytes left show where the
 * decision fell: everything from the deciding window on is kept, or the last three bytes when
 * nothing was decided. Single-block cases come from a table, while a fixture feeds several blocks
 * through one buffer to check what carries over. Random program streams are compared with a simple
 * reference walk, and the last tests go through the analyzer and the public interface.
 */
#include "StreamAnalzyer/FormatDetector.h"

#include "StreamAnalzyer/LogicData.h"
#include "StreamAnalzyer/StreamAnalyzer.h"
#include "support/TestData.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using Korzan::StreamParser::CLogicData;
using Korzan::StreamParser::CStreamAnalyzer;
using Korzan::StreamParser::FormatDetector;
using Korzan::StreamParser::HikHeaderTests;

namespace {

// A byte that no signature contains and that forms none with its neighbours.
constexpr uint8_t kFill = 0xEE;
// More than the 4096 bytes detection waits for.
constexpr size_t kBlockSize = 5000;
// The decision came from the raw elementary-stream tests (or nothing was
// decided): the detector kept the last 3 bytes.
constexpr int kScanEnd = -1;

// Assembles test data by appending. Each call returns the object itself, so a stream reads as one
// chain from first byte to last, and the chain ends in Padded() or in the public bytes member.
class Stream {
public:
    Stream& Text(std::string_view text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Takes ints so that expressions such as 0xF8 | stuffing can stand in the list without a
    // narrowing error; only the low eight bits of each value are stored.
    Stream& Bytes(std::initializer_list<int> values)
    {
        for (int value : values) {
            bytes.push_back(static_cast<uint8_t>(value));
        }
        return *this;
    }
    Stream& Append(const std::vector<uint8_t>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // Only the low 16 bits are written and higher ones are dropped, so LE32 has to pass each half
    // separately.
    Stream& LE16(uint32_t value) { return Bytes({ int(value & 0xFF), int((value >> 8) & 0xFF) }); }
    Stream& LE32(uint32_t value) { return LE16(value & 0xFFFF).LE16(value >> 16); }
    Stream& BE16(uint32_t value) { return Bytes({ int((value >> 8) & 0xFF), int(value & 0xFF) }); }
    Stream& BE32(uint32_t value) { return BE16(value >> 16).BE16(value & 0xFFFF); }
    Stream& Fill(size_t count, uint8_t value = kFill)
    {
        bytes.insert(bytes.end(), count, value);
        return *this;
    }
    // Fills up to the offset, so that what follows begins there.
    Stream& At(size_t offset)
    {
        // Offsets can only grow. If the stream is already past the offset the test fails here, and
        // the min below keeps the unsigned subtraction from wrapping round to an enormous fill.
        EXPECT_LE(bytes.size(), offset);
        return Fill(offset - std::min(offset, bytes.size()));
    }
    // Returns a padded copy and leaves the builder as it was. Data already longer than the size is
    // returned whole, not cut.
    std::vector<uint8_t> Padded(size_t size = kBlockSize) const
    {
        std::vector<uint8_t> out = bytes;
        if (out.size() < size) {
            out.resize(size, kFill);
        }
        return out;
    }

    std::vector<uint8_t> bytes;
};

// Builds a 24-byte frame header: the magic, the frame type at 4, the little-endian frame length at
// 12 and a checksum in the last byte. The checksum is the sum of the 23 bytes before it, modulo
// 256. It is computed from the values given, so a header with a bad type or length still has a
// correct sum and can fail for that one reason only.
std::vector<uint8_t> KzavHeader(
    std::string_view magic, uint8_t frameType, uint32_t frameLength, bool goodChecksum = true)
{
    Stream header;
    header.Text(magic).Bytes({ frameType }).Fill(7, 0x11).LE32(frameLength).Fill(7, 0x22);
    uint8_t sum = 0;
    for (uint8_t byte : header.bytes) {
        sum = static_cast<uint8_t>(sum + byte);
    }
    // Flipping one bit makes the sum wrong whatever its value.
    header.Bytes({ goodChecksum ? sum : sum ^ 0x01 });
    return header.bytes;
}

// The header is 14 bytes and the stuffing. The low three bits of byte 13 hold the stuffing count,
// so it must lie between 0 and 7: PackHeader(2) writes 0xFA there and is 16 bytes long.
std::vector<uint8_t> PackHeader(int stuffing = 0)
{
    return Stream().Bytes({ 0, 0, 1, 0xBA }).Fill(9, 0x44).Bytes({ 0xF8 | stuffing }).Fill(stuffing, 0xFF).bytes;
}

// Takes 18 bytes: start code, length, six fixed bytes and two entries of three bytes, which is why
// the length field says 12. Each entry begins with its top bit set, the mark by which
// ChainWalkFrom steps over them.
std::vector<uint8_t> SystemHeader()
{
    // Two stream entries follow the fixed part.
    return Stream().Bytes({ 0, 0, 1, 0xBB }).BE16(12).Fill(6, 0x44).Bytes({ 0xE0, 0xE0, 0x80, 0xC0, 0xC0, 0x20 }).bytes;
}

// A negative lengthField writes the true payload size; any other value is written as given, which
// lets a packet lie about its length. The field has 16 bits and the payload is filler without
// start codes.
std::vector<uint8_t> Pes(int id, size_t payload, int lengthField = -1)
{
    uint32_t length = lengthField < 0 ? static_cast<uint32_t>(payload) : static_cast<uint32_t>(lengthField);
    return Stream().Bytes({ 0, 0, 1, id }).BE16(length).Fill(payload).bytes;
}

// A walk from the first pack header lands on the system header, the two packets and the closing
// pack header. These are the four landings ChainWalkFrom asks for, so the last header is needed to
// complete the chain.
std::vector<uint8_t> GoodProgramStream()
{
    return Stream()
        .Append(PackHeader(2))
        .Append(SystemHeader())
        .Append(Pes(0xE0, 100))
        .Append(Pes(0xC0, 50))
        .Append(PackHeader())
        .bytes;
}

// With the default payload an item is 24 bytes long, and the filler keeps neighbouring start codes
// apart.
std::vector<uint8_t> StartCode(int id, size_t payload = 20)
{
    return Stream().Bytes({ 0, 0, 1, id }).Fill(payload).bytes;
}

// Markers repeated at 100-byte steps from offset 100.
std::vector<uint8_t> Repeated(const std::vector<uint8_t>& marker, int count)
{
    Stream stream;
    for (int k = 0; k < count; ++k) {
        // The first marker is at 100, the second at 200, and so on. A format that needs six
        // markers is therefore decided at 600.
        stream.At(100 + 100 * static_cast<size_t>(k)).Append(marker);
    }
    return stream.Padded();
}

// Shortens the data to end at an exact byte, for headers cut off by the end of the block. A size
// beyond the data would add zeros instead.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

std::vector<uint8_t> Text(std::string_view text)
{
    return Stream().Text(text).bytes;
}

// Older-format audio frames, each leading to the next, and one more header.
std::vector<uint8_t> OldAudioChain(int frames)
{
    Stream stream;
    stream.At(100);
    for (int k = 0; k < frames; ++k) {
        // The length 20 is stored at offset 6 and counts what follows the 8-byte header, so each
        // frame is 28 bytes long and its end is the next header.
        stream.Bytes({ 0, 0, 1, 0xF0 }).Fill(2).LE16(20).Fill(20);
    }
    // The last header leads nowhere.
    stream.Bytes({ 0, 0, 1, 0xF0 }).Fill(2).LE16(3000);
    return stream.Padded();
}

// The system word is at offset 8 behind IMKH and the video word at offset 10; with the filler the
// header has 40 bytes.
std::vector<uint8_t> HikMediaHeader(uint16_t system, uint16_t video)
{
    return Stream().At(100).Text("IMKH").Fill(4).LE16(system).LE16(video).Fill(28).Padded();
}

// Places one start code for each id, 24 bytes apart from offset 100. Since the filler holds no
// start code, the detector meets exactly this sequence of ids.
std::vector<uint8_t> Ids(std::initializer_list<int> ids)
{
    Stream stream;
    stream.At(100);
    for (int id : ids) {
        stream.Append(StartCode(id));
    }
    return stream.Padded();
}

// One row of the table: a block, the code expected from Detect (0 when nothing is recognised) and
// the place of the decision.
struct Case {
    std::string name;
    std::vector<uint8_t> stream;
    int expected;
    int decidedAt; // window position of the decision, or kScanEnd
};

// A signature mostly appears together with a near miss, such as one marker too few, a single wrong
// byte or a place where it does not count. A change that loosens a test then fails as surely as
// one that breaks it. Cases with 0 and a real position are those where detection must wait there
// for more data.
std::vector<Case> SignatureCases()
{
    std::vector<Case> cases;
    auto add = [&cases](std::string name, std::vector<uint8_t> stream, int expected, int decidedAt) {
        cases.push_back({ std::move(name), std::move(stream), expected, decidedAt });
    };

    add("RIFF AVI", Stream().Text("RIFF").LE32(4000).Text("AVI ").Padded(), SP_STREAM_AVI, 0);
    add("RIFF WAVE", Stream().At(10).Text("RIFF").LE32(4000).Text("WAVE").Padded(), SP_STREAM_WAV, 10);
    add("RIFF of another form", Stream().Text("RIFF").LE32(4000).Text("AVIX").Padded(), 0, kScanEnd);

    add("KZII at the start", Stream().Text("KZII").Padded(), SP_STREAM_KZAV, 0);
    add("KZII later", Stream().At(100).Text("KZII").Padded(), 0, kScanEnd);
    add("KZAV header", Stream().At(200).Append(KzavHeader("KZAV", 0x80, 1000)).Padded(), SP_STREAM_KZAV, 200);
    // 10485760, or 10 MiB, is the longest frame length accepted; one more, a few cases below, is
    // rejected.
    add("kzav header, longest frame", Stream().At(200).Append(KzavHeader("kzav", 0xFE, 10485760)).Padded(),
        SP_STREAM_KZAV, 200);
    add("KZAV header with a wrong checksum", Stream().At(200).Append(KzavHeader("KZAV", 0x80, 1000, false)).Padded(), 0,
        kScanEnd);
    add("KZAV header with an unknown frame type", Stream().At(200).Append(KzavHeader("KZAV", 0x81, 1000)).Padded(), 0,
        kScanEnd);
    add("KZAV header with too long a frame", Stream().At(200).Append(KzavHeader("KZAV", 0x80, 10485761)).Padded(), 0,
        kScanEnd);
    // Only 10 of the 24 header bytes fit in. This signature does not wait for the rest: the scan
    // runs on to the end and keeps three bytes.
    add("KZAV header cut by the end of the data",
        Cut(Stream().At(4990).Append(KzavHeader("KZAV", 0x80, 10)).bytes, 5000), 0, kScanEnd);
    add("ZLAV header", Stream().At(300).Append(KzavHeader("ZLAV", 0xF0, 50)).Padded(), SP_STREAM_ZLAV, 300);
    add("zlav header with a wrong checksum", Stream().At(300).Append(KzavHeader("zlav", 0xF0, 50, false)).Padded(), 0,
        kScanEnd);

    // FB frame, 16-byte header with the length at 12, leading to an FA frame.
    add("older frame FB, first layout",
        Stream()
            .At(300)
            .Bytes({ 0, 0, 1, 0xFB })
            .Fill(8)
            .LE32(0x77000000 | 40)
            .BE32(1)
            .Fill(36)
            .Bytes({ 0, 0, 1, 0xFA })
            .Padded(),
        SP_STREAM_KZ_OLD, 300);
    // FA frame, 12-byte header with the length at 4, leading to an F0 frame.
    add("older frame FA, third layout",
        Stream()
            .At(300)
            .Bytes({ 0, 0, 1, 0xFA })
            .LE32(30)
            .Fill(4)
            .Bytes({ 0, 0, 1, 0xE0 })
            .Fill(26)
            .Bytes({ 0, 0, 1, 0xF0 })
            .Padded(),
        SP_STREAM_KZ_OLD, 300);
    // The frame is 16 bytes of header and 40 of data, so the next header stands 56 bytes on. A
    // length of 41 points one byte behind its start.
    add("older frame leading nowhere",
        Stream().At(300).Bytes({ 0, 0, 1, 0xFB }).Fill(8).LE32(41).BE32(1).Fill(36).Bytes({ 0, 0, 1, 0xFA }).Padded(),
        0, kScanEnd);
    // The length 5000 leads out of the data, so no marker chains to another and the count alone
    // decides, at the third one.
    add("KZPT three times", Repeated(Stream().Text("KZPT").LE32(5000).bytes, 3), SP_STREAM_KZ_OLD, 300);
    add("KZPT twice, unchained", Repeated(Stream().Text("KZPT").LE32(5000).bytes, 2), 0, kScanEnd);
    // The marker and its length take 8 bytes, and 100 + 8 + 92 is 200, the next marker. One such
    // link is enough, so the decision falls at the first marker.
    add("KZPT leading to the next", Stream().At(100).Text("KZPT").LE32(92).At(200).Text("KZPT").LE32(9999).Padded(),
        SP_STREAM_KZ_OLD, 100);
    add("00 00 01 F2 six times", Repeated(StartCode(0xF2), 6), SP_STREAM_KZ_OLD, 600);
    add("00 00 01 F2 five times", Repeated(StartCode(0xF2), 5), 0, kScanEnd);
    // The decision falls at the twelfth frame, the last that leads to another header: eleven
    // frames of 28 bytes after offset 100, that is 408.
    add("twelve chained F0 frames", OldAudioChain(12), SP_STREAM_KZ_OLD, 100 + 11 * 28);
    add("eleven chained F0 frames", OldAudioChain(11), 0, kScanEnd);
    // The length stands 21 bytes into the frame and counts from behind itself: 125 + 75 is 200.
    add("SSAV leading to the next", Stream().At(100).Text("SSAV").At(121).LE32(75).At(200).Text("SSAV").Padded(),
        SP_STREAM_SSAV, 100);

    add("program stream", Stream().Append(GoodProgramStream()).Padded(), SP_STREAM_PS, 0);
    // The first PES length lands in filler, and the walk from there meets
    // no further start code; the pack at 200 chains properly.
    add("program stream after a broken chain",
        Stream().Append(Pes(0xE0, 0, 4494)).At(200).Append(GoodProgramStream()).Padded(), SP_STREAM_PS, 200);
    // Three packets chain and the fourth runs past the data: not broken,
    // only not all there yet, so detection waits at the pack for more.
    add("program stream of three packets",
        Stream()
            .Append(PackHeader())
            .Append(SystemHeader())
            .Append(Pes(0xE0, 100))
            .Append(Pes(0xC0, 10, 0x3FFF))
            .Padded(),
        0, 0);

    const std::vector<uint8_t> asfGuid = { 0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C,
        0x20, 0x53, 0x65 };
    std::vector<uint8_t> wrongGuid = asfGuid;
    // Only the last of the 16 bytes differs, so a comparison that stops early would be caught.
    wrongGuid[15] = 0x66;
    add("ASF", Stream().At(30).Append(asfGuid).Padded(), SP_STREAM_ASF, 30);
    add("ASF with a wrong identifier", Stream().At(30).Append(wrongGuid).Padded(), 0, kScanEnd);
    // The window of a box is its name, not the size in front of it: moov begins at 104. One box is
    // not enough, as the case with mdat alone shows, so the second one decides.
    add("MP4 ftyp and moov", Stream().LE32(24).Text("ftyp").At(100).LE32(8).Text("moov").Padded(), SP_STREAM_MP4, 104);
    add("MP4 moov and mdat", Stream().At(40).Text("moov").At(80).Text("mdat").Padded(), SP_STREAM_MP4, 80);
    add("MP4 mdat alone", Stream().LE32(24).Text("mdat").Padded(), 0, kScanEnd);
    add("Matroska", Stream().Bytes({ 0x1A, 0x45, 0xDF, 0xA3 }).Padded(), SP_STREAM_MKV, 0);
    add("Matroska header later", Stream().At(50).Bytes({ 0x1A, 0x45, 0xDF, 0xA3 }).Padded(), 0, kScanEnd);
    add("HKH4 file", Stream().Text("HKH4").Padded(), SP_STREAM_HIK_PRIVATE, 0);
    add("FLV", Stream().Text("FLV").Bytes({ 1, 5 }).Padded(), SP_STREAM_FLV, 0);
    add("FLV later", Stream().At(7).Text("FLV").Bytes({ 1, 5 }).Padded(), 0, kScanEnd);
    // The length 50 counts from behind a 16-byte header: 100 + 16 + 50 is 166, where the next
    // frame starts. The next case puts filler in place of the @ and must fail.
    add("NWJK", Stream().At(100).Text("NWJK").LE32(50).Fill(3).Text("@").At(166).Text("nwjk").Padded(),
        SP_STREAM_LIYUAN, 100);
    add("NWJK without its marker", Stream().At(100).Text("NWJK").LE32(50).At(166).Text("nwjk").Padded(), 0, kScanEnd);

    // Sync bytes at 188-byte steps up to the very last byte of the data.
    Stream transport;
    // Eleven sync bytes, the last at 3119 + 1880 = 4999. The data is not padded, so that byte is
    // also its end and a bound wrong by one would miss the stream.
    for (int k = 0; k <= 10; ++k) {
        transport.At(3119 + 188 * static_cast<size_t>(k)).Bytes({ 0x47 });
    }
    add("transport stream ending with the data", transport.bytes, SP_STREAM_TS, 3119);
    // The same moved on by one byte: the last sync byte falls off the end.
    std::vector<uint8_t> shortTransport = Cut(Stream().Fill(1).Append(transport.bytes).bytes, 5000);
    add("transport stream one byte short", shortTransport, 0, kScanEnd);

    add("QEL markers six times", Repeated({ 0x57, 0x13, 0, 0 }, 6), SP_STREAM_QEL, 600);
    add("QEL markers five times", Repeated({ 0x57, 0x13, 0, 0 }, 5), 0, kScanEnd);
    add("HengYi frames six times", Repeated(StartCode(0xC7), 6), SP_STREAM_HENGYI, 600);
    add("HengYi frames five times", Repeated(StartCode(0xC7), 5), 0, kScanEnd);
    add("HHDV file", Stream().Text("HHDV").Padded(), SP_STREAM_HUANGHE, 0);
    add("HHDV later", Stream().At(100).Text("HHDV").Padded(), 0, kScanEnd);
    add("HuangHe frame",
        Stream().At(100).Bytes({ 0, 0, 1, 0x0E }).Fill(8).LE32(0x06070809).Fill(24).LE32(0x0A0B0C0D).Padded(),
        SP_STREAM_HUANGHE, 100);
    // The second word, 40 bytes into the frame, ends in 0E instead of 0D, while everything before
    // it matches.
    add("HuangHe frame with a wrong word",
        Stream().At(100).Bytes({ 0, 0, 1, 0x0B }).Fill(8).LE32(0x06070809).Fill(24).LE32(0x0A0B0C0E).Padded(), 0,
        kScanEnd);
    add("DALI264", Stream().At(100).Text("DALI264").Padded(), SP_STREAM_DALI, 100);
    add("DALIMP4", Stream().At(100).Text("DALIMP4").Padded(), SP_STREAM_DALI, 100);
    add("DALI of another kind", Stream().At(100).Text("DALIMP5").Padded(), 0, kScanEnd);
    add("DALI markers six times", Repeated({ 0x55, 0xAA, 0xAA, 0x55 }, 6), SP_STREAM_DALI, 600);
    add("LVFF and lvf", Stream().At(100).Text("LVFF").At(200).Text("lvf ").Padded(), SP_STREAM_LVFF, 200);
    add("pu80 three times", Repeated(Text("pu80"), 3), SP_STREAM_PU8000, 300);
    add("pu80 twice", Repeated(Text("pu80"), 2), 0, kScanEnd);
    add("PU8000 header leading to the next",
        Stream().At(100).LE32(1).LE32(1).Fill(8).LE32(76).Fill(4).At(200).LE32(1).LE32(1).Fill(16).Padded(),
        SP_STREAM_PU8000, 100);
    add("STAR twice and FGGF", Stream().At(100).Text("STAR").At(200).Text("STAR").At(300).Text("FGGF").Padded(),
        SP_STREAM_STAR, 300);
    add("FGGF twice", Repeated(Text("FGGF"), 2), SP_STREAM_STAR, 200);
    // Two STAR markers are too few, whereas two FGGF, three STAR, or two STAR and an FGGF are
    // enough. These cases hold the two kinds of marker to their different weight.
    add("STAR twice", Repeated(Text("STAR"), 2), 0, kScanEnd);
    add("STAR three times", Repeated(Text("STAR"), 3), SP_STREAM_STAR, 300);
    add("JVS six times", Repeated(Text("JVSx"), 6), SP_STREAM_ZWSJ, 600);
    add("JVS five times", Repeated(Text("JVSx"), 5), 0, kScanEnd);
    add("MDVRX", Stream().At(100).Text("MDVRX").Padded(), SP_STREAM_MDVRX, 100);
    // The byte after MDVR chooses between two formats: X gives MDVRX, and anything else is taken
    // as raw H.264. That is why the case after this one, where the byte has not arrived, must not
    // decide.
    add("MDVR followed by something else", Stream().At(100).Text("MDVRY").Padded(), SP_STREAM_RAW_H264, 100);
    // A test whose bytes have not all arrived waits at its window, so that
    // the answer does not depend on where the block ended.
    add("MDVR as the last word waits for the next byte", Stream().At(4996).Text("MDVR").bytes, 0, 4996);
    // The length 68 counts from behind a 32-byte header: 100 + 32 + 68 is 200.
    add("Sanli frame leading to the next",
        Stream().At(100).Bytes({ 0, 0x0D, 0x53, 0x54 }).LE32(68).At(200).Bytes({ 0, 0x0D, 0x53, 0x54 }).Padded(),
        SP_STREAM_SANLI, 100);
    add("LAUNCHDIGITAL", Stream().At(100).Text("LAUNCHDIGITAL").Padded(), SP_STREAM_LANGCHI, 100);
    // The whole word is there, ending at 4963, but the test needs more data behind it than the 50
    // bytes left from 4950. So it waits at the word and returns 0.
    add("LAUNCHDIGITAL too near the end waits", Stream().At(4950).Text("LAUNCHDIGITAL").Padded(), 0, 4950);
    add("IFV",
        Stream()
            .At(40)
            .Bytes({ 0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65 })
            .Padded(),
        SP_STREAM_IFV, 40);
    // The size of a chunk includes its own head: 18 bytes from the start is where PROP stands.
    // With 19, two cases below, the step lands on the R and the chain fails.
    add("RealMedia", Stream().Text(".RMF").BE32(18).Fill(10).Text("PROP").BE32(50).Padded(), SP_STREAM_RM, 0);
    add("RealMedia data chunk", Stream().At(60).Text("DATA").BE32(30).At(90).Text("INDX").Padded(), SP_STREAM_RM, 60);
    add("RealMedia chunk leading nowhere", Stream().Text(".RMF").BE32(19).Fill(10).Text("PROP").BE32(50).Padded(), 0,
        kScanEnd);

    // Markers beginning with 0x10 and with 0x90 add to the same count, so the fifth one decides
    // whichever kind it is.
    add("DVR markers five times",
        Stream()
            .At(100)
            .Bytes({ 0x10, 0, 9, 2 })
            .At(200)
            .Bytes({ 0x90, 0, 9, 2 })
            .At(300)
            .Bytes({ 0x10, 0, 9, 2 })
            .At(400)
            .Bytes({ 0x90, 0, 9, 2 })
            .At(500)
            .Bytes({ 0x10, 0, 9, 2 })
            .Padded(),
        SP_STREAM_DVR, 500);
    add("DVR markers four times", Repeated({ 0x10, 0, 9, 2 }, 4), 0, kScanEnd);
    // The length 40 at offset 20 counts from behind a 32-byte header: 100 + 32 + 40 is 172.
    add("TDWY frame leading to the next",
        Stream().At(100).Bytes({ 0, 0, 0, 2 }).Fill(16).LE32(40).At(172).Bytes({ 0, 1, 0x16, 0 }).Padded(),
        SP_STREAM_TDWY, 100);
    add("IMKH private stream", HikMediaHeader(1, 0), SP_STREAM_HIK_PRIVATE, 100);
    add("IMKH program stream", HikMediaHeader(2, 0), SP_STREAM_HIK_PS, 100);
    add("IMKH MP4", HikMediaHeader(5, 0), SP_STREAM_MP4, 100);
    add("IMKH ASF", HikMediaHeader(6, 0), SP_STREAM_ASF, 100);
    // The system word chooses the container. With 0 there is none, and the video word then names
    // the raw stream, as in this case and the next two.
    add("IMKH raw MPEG-4", HikMediaHeader(0, 3), SP_STREAM_RAW_MPEG4, 100);
    add("IMKH raw H.264", HikMediaHeader(0, 0x100), SP_STREAM_RAW_H264, 100);
    add("IMKH of unknown video", HikMediaHeader(0, 7), 0, kScanEnd);
    add("IMKH of unknown system", HikMediaHeader(3, 0), 0, kScanEnd);
    add("KAER file", Stream().Text("KAER").Padded(), SP_STREAM_KAER, 0);
    add("KAER later", Stream().At(100).Text("KAER").Padded(), 0, kScanEnd);

    // The first slice is the 65 and four 41 follow. Raw streams are judged after the scan of the
    // whole block, so even a success keeps just the last three bytes.
    add("raw H.264, SPS and PPS and five slices", Ids({ 0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41 }), SP_STREAM_RAW_H264,
        kScanEnd);
    add("raw H.264, SPS and PPS and four slices", Ids({ 0x67, 0x68, 0x65, 0x41, 0x41, 0x41 }), 0, kScanEnd);
    add("raw H.264, slices only", Ids({ 0x65, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41 }), 0, kScanEnd);
    // There are slices enough here, but the SEI (06) separates the SPS from the PPS, and they only
    // count as neighbours.
    add("raw H.264, SPS and PPS apart", Ids({ 0x67, 0x06, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41 }), 0,
        kScanEnd);
    add("raw H.265", Ids({ 0x40, 0x42, 0x44, 0x26 }), SP_STREAM_RAW_H265, kScanEnd);
    add("raw H.265 with SEI inside the parameter sets", Ids({ 0x40, 0x4E, 0x42, 0x44, 0x26 }), 0, kScanEnd);
    add("raw MPEG-4, three VOPs", Ids({ 0xB0, 0xB5, 0x00, 0x20, 0xB6, 0xB6, 0xB6 }), SP_STREAM_RAW_MPEG4, kScanEnd);
    add("raw MPEG-4, two VOPs", Ids({ 0xB0, 0xB5, 0x00, 0x20, 0xB6, 0xB6 }), 0, kScanEnd);
    // Each group B3 B8 00 01 holds three pairs of neighbours: B3 B8, B8 00 and 00 01. Three groups
    // make nine, and the closing B3 B5 is the tenth. The next case leaves that last pair out.
    add("raw MPEG-2, ten pairs",
        Ids({ 0xB3, 0xB8, 0x00, 0x01, 0xB3, 0xB8, 0x00, 0x01, 0xB3, 0xB8, 0x00, 0x01, 0xB3, 0xB5 }),
        SP_STREAM_RAW_MPEG2, kScanEnd);
    add("raw MPEG-2, nine pairs", Ids({ 0xB3, 0xB8, 0x00, 0x01, 0xB3, 0xB8, 0x00, 0x01, 0xB3, 0xB8, 0x00, 0x01 }), 0,
        kScanEnd);
    add("raw SVAC", Ids({ 0x1C, 0x20, 0x04, 0x08, 0x0C, 0x10, 0x04 }), SP_STREAM_RAW_SVAC, kScanEnd);
    {
        // A container found anywhere in the block beats the raw stream.
        std::vector<uint8_t> stream = Ids({ 0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41 });
        // The length is given because the text contains zero bytes. Offset 3000 lies in filler,
        // well behind the last start code, so the raw stream is complete before the container
        // appears.
        std::memcpy(stream.data() + 3000, "RIFF\0\0\0\0AVI ", 12);
        add("container after raw H.264 in the same block", stream, SP_STREAM_AVI, 3000);
    }
    add("nothing", Stream().Padded(), 0, kScanEnd);
    return cases;
}

// Feeds blocks to one detector through one buffer, as the analyzer does.
class DetectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(data.Init(0), SP_OK); }

    int Feed(std::vector<uint8_t> block)
    {
        // The block is stored first because SetInput is handed a pointer into it. The list keeps
        // all blocks alive until Restart, and adding to it never moves the earlier ones.
        blocks.push_back(std::move(block));
        EXPECT_EQ(data.SetInput(blocks.back().data(), static_cast<int>(blocks.back().size())), SP_OK);
        return detector->Detect(&data);
    }

    // The bytes the last Detect kept for the next block (still kept after).
    std::vector<uint8_t> Kept()
    {
        static const uint8_t kNone = 0;
        // An empty block adds nothing, so Size and ByteAt then show exactly what the last
        // detection left behind.
        EXPECT_EQ(data.SetInput(&kNone, 0), SP_OK);
        std::vector<uint8_t> kept;
        for (int pos = 0; pos < data.Size(); ++pos) {
            kept.push_back(data.ByteAt(pos));
        }
        // Consuming nothing ends the look at the buffer with every byte still held for the next
        // block.
        data.Consume(0);
        return kept;
    }

    // A new stream: fresh buffer and detector.
    void Restart(HikHeaderTests hikTests = {})
    {
        // The buffer is emptied before the blocks it was fed from are destroyed.
        data.Reset();
        blocks.clear();
        detector = std::make_unique<FormatDetector>(hikTests);
    }

    CLogicData data;
    std::unique_ptr<FormatDetector> detector = std::make_unique<FormatDetector>();
    std::list<std::vector<uint8_t>> blocks;
};

} // namespace

// Runs each row of the table with a buffer and a detector of its own, so no count or start code
// carries over from one case to the next.
TEST(FormatDetector, EverySignatureDecidesAtItsWindow)
{
    for (const Case& c : SignatureCases()) {
        SCOPED_TRACE(c.name);
        // A shorter stream would return 0 merely because detection still waits, and the cases that
        // expect 0 would prove nothing.
        ASSERT_GE(c.stream.size(), 4096u);
        CLogicData data;
        ASSERT_EQ(data.Init(0), SP_OK);
        FormatDetector detector;
        ASSERT_EQ(data.SetInput(c.stream.data(), static_cast<int>(c.stream.size())), SP_OK);
        EXPECT_EQ(detector.Detect(&data), c.expected);

        static const uint8_t kNone = 0;
        ASSERT_EQ(data.SetInput(&kNone, 0), SP_OK);
        // A decision at 200 in 5000 bytes keeps 4800. The first kept byte is compared as well, so
        // that the right number of bytes from the wrong place is noticed.
        size_t kept = c.decidedAt == kScanEnd ? 3 : c.stream.size() - static_cast<size_t>(c.decidedAt);
        EXPECT_EQ(static_cast<size_t>(data.Size()), kept);
        EXPECT_EQ(data.ByteAt(0), c.stream[c.stream.size() - kept]);
    }
}

// Each stream runs through both calls. Detect must return 0 for all of them, and as they are
// padded to 5000 bytes this is for lack of evidence and not for lack of data. DetectAtEnd asks for
// less but still refuses slices without parameter sets and pairs without a sequence header.
TEST(FormatDetector, ShortRawStreamsAreTakenOnLessEvidenceAtTheirEnd)
{
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
        int atEnd;
    } cases[] = {
        { "H.264, SPS and PPS and one slice", Ids({ 0x67, 0x68, 0x65 }), SP_STREAM_RAW_H264 },
        { "H.264, slices only", Ids({ 0x65, 0x41, 0x41 }), 0 },
        { "MPEG-2, sequence header and one picture", Ids({ 0xB3, 0xB5, 0x00, 0x01 }), SP_STREAM_RAW_MPEG2 },
        { "MPEG-2 pairs without a sequence header", Ids({ 0x00, 0x01, 0x00, 0x01 }), 0 },
        { "MPEG-4, two VOPs", Ids({ 0xB0, 0xB5, 0x00, 0x20, 0xB6, 0xB6 }), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool atEnd : { false, true }) {
            CLogicData data;
            ASSERT_EQ(data.Init(0), SP_OK);
            FormatDetector detector;
            ASSERT_EQ(data.SetInput(c.stream.data(), static_cast<int>(c.stream.size())), SP_OK);
            EXPECT_EQ(atEnd ? detector.DetectAtEnd(&data) : detector.Detect(&data), atEnd ? c.atEnd : 0);
        }
    }
}

TEST_F(DetectorTest, FewerThan4096BytesAreKeptUntilMoreArrive)
{
    std::vector<uint8_t> stream = Stream().Text("FLV").Bytes({ 1 }).Padded(4096);
    EXPECT_EQ(Feed(std::vector<uint8_t>(stream.begin(), stream.begin() + 10)), 0);
    EXPECT_EQ(Kept().size(), 10u);
    // The blocks have 10, 4085 and 1 bytes, so the second ends one byte short of the 4096 needed
    // and the third supplies it.
    EXPECT_EQ(Feed(std::vector<uint8_t>(stream.begin() + 10, stream.end() - 1)), 0);
    EXPECT_EQ(Kept().size(), 4095u);
    // The signature at the stream's first byte is still at position 0.
    EXPECT_EQ(Feed(std::vector<uint8_t>(stream.end() - 1, stream.end())), SP_STREAM_FLV);
    EXPECT_EQ(Kept().size(), 4096u);
}

// Signatures are looked up through a four-byte window. Three bytes are the most that can belong to
// a window still unfinished; a fourth would have completed one that was already tested.
TEST_F(DetectorTest, DataMatchingNothingKeepsItsLastThreeBytes)
{
    std::vector<uint8_t> stream = Stream().Padded(6000);
    stream[5997] = 'm';
    stream[5998] = 'o';
    stream[5999] = 'o';
    EXPECT_EQ(Feed(stream), 0);
    EXPECT_EQ(Kept(), (std::vector<uint8_t> { 'm', 'o', 'o' }));
}

TEST_F(DetectorTest, WindowAcrossBlocksIsSeenOnce)
{
    // "ftyp" in the first block, "moov" split over the border: the second
    // box decides, at the first of the three kept bytes.
    std::vector<uint8_t> first = Stream().At(100).Text("ftyp").Padded(5000);
    // Fills positions 4997 to 4999, the three bytes kept after this block, so that the v opening
    // the next block completes the name.
    std::memcpy(first.data() + 4997, "moo", 3);
    EXPECT_EQ(Feed(first), 0);
    EXPECT_EQ(Feed(Stream().Text("v").Padded(5000)), SP_STREAM_MP4);
    EXPECT_EQ(Kept().size(), 5003u);
}

// The buffer keeps only three bytes between blocks, so the detector itself must remember its
// counts and the ids it has seen: 3 + 2 + 1 markers reach the six needed, and the slices likewise
// add up to five.
TEST_F(DetectorTest, CountsAndStartCodesAccumulateAcrossBlocks)
{
    EXPECT_EQ(Feed(Repeated(StartCode(0xC7), 3)), 0);
    EXPECT_EQ(Feed(Repeated(StartCode(0xC7), 2)), 0);
    // Three kept bytes lie before this block's offsets.
    EXPECT_EQ(Feed(Repeated(StartCode(0xC7), 1)), SP_STREAM_HENGYI);
    // The marker stands at 100 in its block and at 103 in the buffer, behind the three kept bytes.
    EXPECT_EQ(Kept().size(), 5003u - 103u);

    Restart();
    EXPECT_EQ(Feed(Ids({ 0x67, 0x68, 0x65, 0x41 })), 0);
    EXPECT_EQ(Feed(Ids({ 0x41, 0x41 })), 0);
    EXPECT_EQ(Feed(Ids({ 0x41 })), SP_STREAM_RAW_H264);
}

TEST_F(DetectorTest, HeldBytesAboutToBeLetGoCountWholeButNoFurther)
{
    // Parameter sets and a picture, then more than a mebibyte without a
    // start code (the rest of a huge first picture): by then the parameter
    // sets lie outside the usual window.
    const std::vector<uint8_t> first = Ids({ 0x67, 0x68, 0x65 });
    const std::vector<uint8_t> fill = Stream().Fill(65536).bytes;
    // Feeds the block with the parameter sets and then 64 KiB blocks of filler until at least size
    // bytes have gone in. Returns the exact total, which the calls below use as the number of
    // bytes held. None of the blocks may lead to a decision.
    auto feedFillUpTo = [&](int64_t size) {
        int64_t fed = static_cast<int64_t>(first.size());
        EXPECT_EQ(Feed(first), 0);
        while (fed < size) {
            EXPECT_EQ(Feed(fill), 0);
            fed += static_cast<int64_t>(fill.size());
        }
        return static_cast<int>(fed);
    };
    const int held = feedFillUpTo(FormatDetector::kEvidenceWindow + 65536);
    // The result is not wanted here. The call feeds an empty block, so that the detection after it
    // sees only the kept bytes and nothing new.
    Kept();
    // The end of the stream counts only evidence within the usual window, and the parameter sets
    // were fed before that.
    EXPECT_EQ(detector->DetectAtEnd(&data), 0);
    Kept();
    // Less the first block, the held bytes begin where the filler does. The parameter sets are
    // then outside them and must not count, though the detector still remembers them.
    EXPECT_EQ(detector->DetectBeforeRelease(&data, held - static_cast<int>(first.size())), 0);
    Kept();
    // The same state with the whole amount: the held bytes now reach back to the first block, and
    // its evidence counts.
    EXPECT_EQ(detector->DetectBeforeRelease(&data, held), SP_STREAM_RAW_H264);

    // However large the held bytes, evidence reaches no further back.
    Restart();
    const int huge = feedFillUpTo(FormatDetector::kHeldEvidenceWindow + 65536);
    Kept();
    EXPECT_EQ(detector->DetectBeforeRelease(&data, huge), 0);
}

TEST_F(DetectorTest, StreamStartSignaturesDoNotFireAtALaterBlockStart)
{
    EXPECT_EQ(Feed(Stream().Padded(5000)), 0);
    // "KZII" at stream offset 5000 sits behind the three kept bytes.
    EXPECT_EQ(Feed(Stream().Text("KZII").Padded(5000)), 0);
}

namespace {

// A stand-in for the Hik private stream's header tests.
std::vector<uint8_t> g_groupSeen;
std::vector<uint8_t> g_blockSeen;

// Notes the 48 bytes before judging them, so even a rejected call leaves a trace. It accepts a
// 0x5A at offset 4 and writes the picture size only then.
bool FakeGroupHeader(const uint8_t* group, int32_t* width, int32_t* height)
{
    g_groupSeen.assign(group, group + 48);
    if (group[4] != 0x5A) {
        return false;
    }
    *width = 704;
    *height = 576;
    return true;
}

bool FakeBlockHeader(const uint8_t* block, int32_t width, int32_t height)
{
    g_blockSeen.assign(block, block + 20);
    // Passes only with the size that FakeGroupHeader wrote, which proves that the detector hands
    // the result of the first test on to the second.
    return block[0] == 0x03 && width == 704 && height == 576;
}

// A 48-byte group header (4 + 1 + 43) and a 20-byte block header behind it, 68 bytes in all. The
// data always ends at 5000, so a position above 4932 cuts the block header.
std::vector<uint8_t> HikGroup(size_t at)
{
    return Cut(Stream().At(at).LE32(1).Bytes({ 0x5A }).Fill(43, 0x21).Bytes({ 0x03 }).Fill(19, 0x22).Padded(), 5000);
}

} // namespace

TEST_F(DetectorTest, HikGroupIsJudgedByTheTestsThePrivateStreamSupplies)
{
    // Without them the Hik test fails quietly.
    EXPECT_EQ(Feed(HikGroup(100)), 0);

    Restart(HikHeaderTests { &FakeGroupHeader, &FakeBlockHeader });
    EXPECT_EQ(Feed(HikGroup(100)), SP_STREAM_HIK_PRIVATE);
    std::vector<uint8_t> stream = HikGroup(100);
    EXPECT_EQ(g_groupSeen, std::vector<uint8_t>(stream.begin() + 100, stream.begin() + 148));
    EXPECT_EQ(g_blockSeen, std::vector<uint8_t>(stream.begin() + 148, stream.begin() + 168));

    // A block header cut by the end of the data is never handed over.
    Restart(HikHeaderTests { &FakeGroupHeader, &FakeBlockHeader });
    // The run before filled this, so without clearing it the check below could not tell whether a
    // new call was made.
    g_groupSeen.clear();
    // From 4940 on the group header is complete but only 12 bytes of the block header are there.
    // The detector must see this before it calls even the first test.
    EXPECT_EQ(Feed(HikGroup(5000 - 60)), 0);
    EXPECT_TRUE(g_groupSeen.empty());
}

namespace {

// The program-stream chain walk as the format describes it, begun afresh at
// one window: the reference for the detector's once-per-block version.
// *landed: the packet starts it met before it failed.
bool ChainWalkFrom(const std::vector<uint8_t>& d, int64_t pos, int* landed = nullptr)
{
    int ignored = 0;
    int& packets = landed != nullptr ? *landed : ignored;
    packets = 0;
    const int64_t end = static_cast<int64_t>(d.size());
    // Reads beyond the data give 0, so the steps below can look ahead; a zero has no top bit and
    // ends the entry loop of a system header.
    auto at = [&](int64_t i) -> uint32_t { return i >= 0 && i < end ? d[static_cast<size_t>(i)] : 0; };
    uint32_t window = 0xFFFFFFFF;
    int64_t i = pos;
    while (i < end) {
        window = window << 8 | at(i);
        bool jumped = false;
        // The position is that of the last byte of the start code. For PackHeader(2) at 0 it is 3:
        // byte 13 holds 0xFA, its low three bits give 2, and the step of 11 + 2 ends at 16, the
        // length of that header.
        if (window == 0x1BA && end - i > 10) {
            int64_t stuffing = at(i + 10) & 7;
            if (end - i <= stuffing + 10) {
                return false;
            }
            i += 11 + stuffing;
            jumped = true;
        } else if (window == 0x1BB && end - i > 9) {
            // Nine bytes on lies the first entry, and entries of three bytes follow while the top
            // bit is set. SystemHeader at 0 goes from 3 to 12, 15 and 18, where the next packet
            // starts.
            i += 9;
            while ((at(i) & 0x80) != 0 && end - i >= 4) {
                i += 3;
            }
            if ((at(i) & 0x80) != 0) {
                return false;
            }
            jumped = true;
        } else if ((window & 0xFFFFFF00) == 0x100 && (window & 0xFF) >= 0xBC && end - i >= 3) {
            int64_t length = at(i + 1) << 8 | at(i + 2);
            // The next packet must begin inside the data. Pes(0xE0, 100) at 0 has its length
            // behind position 3, so the next start is 3 + 100 + 3 = 106 and at least 107 bytes are
            // needed.
            if (!(end - 1 > i + length + 2)) {
                return false;
            }
            i += length + 3;
            jumped = true;
        }
        if (!jumped) {
            ++i;
            continue;
        }
        if (i + 4 > end) {
            return false;
        }
        // A landing without a start code is no failure: the walk goes on byte by byte from there
        // until another start code lets it jump. Only landings on a packet start are counted, and
        // the fourth ends the walk.
        if (at(i) == 0 && at(i + 1) == 0 && at(i + 2) == 1 && at(i + 3) >= 0xBA && ++packets >= 4) {
            return true;
        }
        // Forgets the bytes from before the jump, so they cannot form a start code with those at
        // the landing place.
        window = 0xFFFFFFFF;
    }
    return false;
}

// Packets of a program stream with lengths often wrong, filler between them,
// and now and then a length beyond the end of the data (where walks fail).
std::vector<uint8_t> RandomProgramStreamPieces(std::mt19937& random)
{
    auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    static const int kIds[] = { 0xBC, 0xBD, 0xC0, 0xE0, 0xFF };
    // Drawn once for each stream, so that some streams have no wrong length at all and others have
    // nearly every one changed. The share of far lengths below works the same way, from none to 80
    // in 100.
    const int wrongLengthsIn8 = pick(0, 8);
    const int farLengthsIn100 = pick(0, 80);
    Stream stream;
    // At least 4100 bytes, just over the 4096 detection waits for, so each stream is scanned at
    // once.
    size_t target = static_cast<size_t>(pick(4100, 9000));
    while (stream.bytes.size() < target) {
        if (pick(0, 99) < farLengthsIn100) {
            // A length of 0x3000 is 12288, and a stream ends little above 9000 bytes, so such a
            // packet leads out of the data wherever it stands.
            stream.Append(Pes(kIds[pick(0, 4)], 4, pick(0x3000, 0x3FFF)));
            continue;
        }
        switch (pick(0, 4)) {
        case 0:
            stream.Append(PackHeader(pick(0, 7)));
            break;
        case 1:
            stream.Append(SystemHeader());
            break;
        case 2:
        case 3: {
            size_t payload = static_cast<size_t>(pick(0, 300));
            int length = static_cast<int>(payload);
            if (pick(0, 7) < wrongLengthsIn8) {
                // Must not fall below zero, because Pes takes a negative length as a request for
                // the true one.
                length = std::max(0, length + pick(-8, 8));
            }
            stream.Append(Pes(kIds[pick(0, 4)], payload, length));
            break;
        }
        default:
            stream.Fill(static_cast<size_t>(pick(1, 40)));
            break;
        }
    }
    return stream.bytes;
}

} // namespace

// Compares the detector with a fresh walk from every possible start. Both must name the same first
// window, shown by the number of bytes kept, and agree on whether it passes or has to wait.
TEST(FormatDetector, ProgramStreamChainsAgreeWithTheWalkFromEachWindow)
{
    // The fixed seed gives every run of a build the same streams, so a failing round can be
    // repeated and the totals checked at the end do not vary.
    std::mt19937 random(20240611);
    int detected = 0;
    int undetected = 0;
    int waiting = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> stream = RandomProgramStreamPieces(random);
        // The first window whose walk passes decides; one whose walk met a
        // packet start and then ran out of data makes detection wait there.
        int expectedAt = kScanEnd;
        bool waits = false;
        for (size_t pos = 0; pos + 3 < stream.size(); ++pos) {
            int landed = 0;
            if (stream[pos] == 0 && stream[pos + 1] == 0 && stream[pos + 2] == 1 && stream[pos + 3] >= 0xBA) {
                if (ChainWalkFrom(stream, static_cast<int64_t>(pos), &landed) || landed > 0) {
                    expectedAt = static_cast<int>(pos);
                    // One to three landings mean that the chain held until the data ran out, so
                    // more data may complete it. A window whose walk landed on nothing is passed
                    // over and the search goes on.
                    waits = landed > 0 && landed < 4;
                    break;
                }
            }
        }
        SCOPED_TRACE(round);
        CLogicData data;
        ASSERT_EQ(data.Init(0), SP_OK);
        FormatDetector detector;
        ASSERT_EQ(data.SetInput(stream.data(), static_cast<int>(stream.size())), SP_OK);
        int code = detector.Detect(&data);
        static const uint8_t kNone = 0;
        ASSERT_EQ(data.SetInput(&kNone, 0), SP_OK);
        if (expectedAt == kScanEnd) {
            ++undetected;
            EXPECT_EQ(code, 0);
            EXPECT_EQ(data.Size(), 3);
        } else {
            ++(waits ? waiting : detected);
            EXPECT_EQ(code, waits ? 0 : SP_STREAM_PS);
            EXPECT_EQ(data.Size(), static_cast<int>(stream.size()) - expectedAt);
        }
    }
    // Both outcomes must have been exercised for the comparison to mean much.
    // (A stream whose chains all run out waits rather than stays undecided.)
    EXPECT_GT(detected, 40);
    EXPECT_GT(undetected + waiting, 40);
    EXPECT_GT(waiting, 40);
}

TEST(FormatDetectorInAnalyzer, UndetectedMebibytesAreTrimmedToFourBytes)
{
    CStreamAnalyzer analyzer(1048576);
    ASSERT_EQ(analyzer.Init(), SP_OK);
    // A run of 0xFF contains no start code and no signature, so detection finds nothing in the
    // whole 1.5 MiB.
    std::vector<uint8_t> ones(1536 * 1024, 0xFF);
    EXPECT_EQ(analyzer.InputData(ones.data(), static_cast<int>(ones.size())), SP_ERR_UNKNOWN_FORMAT);

    std::vector<uint8_t> more(10, 0xFF);
    EXPECT_EQ(analyzer.InputData(more.data(), static_cast<int>(more.size())), SP_ERR_UNKNOWN_FORMAT);
    // The four bytes left of the large input and the ten new ones. The detection buffer starts
    // again with the ten alone.
    EXPECT_EQ(analyzer.ParseBuffer().Size(), 4 + 10);
    EXPECT_EQ(analyzer.DetectBuffer().Size(), 10);
    EXPECT_FALSE(analyzer.Detected());
}

TEST(FormatDetectorInAnalyzer, RecognisedFormatWithoutParserEndsDetectionThroughTheApi)
{
    std::vector<uint8_t> mp4 = Stream().LE32(24).Text("ftyp").At(6500).LE32(8).Text("moov").Padded(11000);
    std::vector<int> results;
    Korzan::Testing::FeedOptions options;
    // The 11000 bytes arrive as eleven inputs, one result for each. The fifth reaches 5000 bytes
    // and is scanned, which leaves three; the tenth brings these to 5003, and the moov at 6504
    // lies among them. So nine inputs report 15 and the last two 0.
    options.blockSize = 1000;
    std::vector<Korzan::Testing::CapturedFrame> frames = Korzan::Testing::FeedThroughApi(mp4, options, &results);

    EXPECT_TRUE(frames.empty());
    // Detection waits for 4096 bytes and scans the 5000 it has then (one
    // box); it waits again for 4096 more and finds the second box in them.
    // The format has no parser, so from then on every input just succeeds.
    EXPECT_EQ(results, (std::vector<int> { 15, 15, 15, 15, 15, 15, 15, 15, 15, 0, 0 }));
}
