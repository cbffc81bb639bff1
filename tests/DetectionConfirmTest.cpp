// Detection that says "not a recording" for files that are none: a detected
// format is confirmed by its parser before the analyzer commits to it, and
// evidence counts only over the last mebibyte.
#include "StreamAnalzyer/DetectionConfirm.h"
#include "StreamAnalzyer/ParserFactory.h"
#include "StreamAnalzyer/StreamAnalyzer.h"
#include "support/Manifests.h"
#include "support/TestData.h"

#include <StreamParser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using Korzan::StreamParser::CDetectionConfirm;
using Korzan::StreamParser::IFrameCallBack;
using Korzan::StreamParser::IsKnownStreamType;
using Korzan::StreamParser::IStreamAnalzyer;
using Korzan::Testing::Fnv1a;
using Korzan::Testing::ReadTestFile;

namespace {

// A fixed generator, so that the random bytes are the same everywhere.
class Random {
public:
    explicit Random(uint64_t seed)
        : m_state(seed)
    {
    }
    // The state moves on by a fixed step with each call and is then mixed, so a byte depends on
    // the seed and on how many bytes were drawn before it. Adding, removing or reordering draws in
    // a test changes the bytes that come after.
    uint8_t Byte()
    {
        m_state += 0x9E3779B97F4A7C15ull;
        uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // Of the mixed 64 bits the cast keeps bits 24 to 31.
        return static_cast<uint8_t>((z ^ (z >> 31)) >> 24);
    }
    std::vector<uint8_t> Bytes(size_t count)
    {
        std::vector<uint8_t> out(count);
        for (uint8_t& byte : out) {
            byte = Byte();
        }
        return out;
    }

private:
    uint64_t m_state;
};

// What one call of Feed saw. The records are flattened into strings, so two runs compare with ==
// and stay usable after the handle is destroyed.
struct FedRun {
    int streamType = 0;
    std::vector<std::string> records; // kind, length and payload hash
};

// Feeds through the C interface in pieces (0: whole), then flushes.
FedRun Feed(const std::vector<uint8_t>& data, size_t piece, int forcedType = 0)
{
    FedRun run;
    StreamParser_Init(nullptr);
    StreamParser_SetLog(0, nullptr, nullptr);
    // Type 0 leaves the choice to detection; another value names the format up front and skips
    // Create.
    const int32_t handle =
        forcedType != 0 ? StreamParser_CreateWithType(1048576, forcedType) : StreamParser_Create(1048576);
    EXPECT_NE(handle, 0);
    // Takes frames until GetFrame returns something other than SP_OK. It runs after each piece and
    // once more after the flush, because the flush can release frames that were held back until
    // then.
    auto drain = [&] {
        FrameRecord r {};
        while (StreamParser_GetFrame(handle, &r) == SP_OK) {
            // A record without payload gets hash 0, so the null pointer is not read.
            const uint32_t hash = r.payload != nullptr ? Fnv1a(r.payload, r.payloadLength) : 0;
            // The status goes into the string too: a frame that comes out with the same bytes but
            // marked as damaged makes two runs differ.
            run.records.push_back(std::to_string(r.frameKind) + " " + std::to_string(r.frameLength) + " " +
                std::to_string(r.status) + " " + std::to_string(hash));
        }
    };
    // The step must not be 0 or the loop would not advance. Empty data makes no input call at all
    // and goes straight to the flush.
    const size_t step = piece == 0 ? std::max<size_t>(data.size(), 1) : piece;
    for (size_t at = 0; at < data.size(); at += step) {
        // The last piece may be shorter: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
        const size_t n = std::min(step, data.size() - at);
        StreamParser_InputData(handle, data.data() + at, static_cast<uint32_t>(n));
        drain();
    }
    StreamParser_Flush(handle);
    drain();
    // Asked after the flush, so that a decision made only at the end of the data counts, and
    // before the handle is destroyed.
    StreamParser_GetStreamType(handle, &run.streamType);
    StreamParser_Destroy(handle);
    return run;
}

std::vector<uint8_t> Joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// What a file that is no recording must give: no stream type, or at most
// one that the library has no parser for (it is then "recognised but cannot
// be parsed"), and no records either way.
::testing::AssertionResult NotTakenForARecording(const FedRun& run)
{
    if (run.streamType == 0 || (!IsKnownStreamType(run.streamType) && run.records.empty())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "taken for stream type " << run.streamType << " with " << run.records.size()
                                         << " records";
}

} // namespace

TEST(NotARecording, RandomBytesDocumentsAndPicturesAreNotRecognised)
{
    Random random(21);
    // The generator is not restarted between the passes, so the whole feed sees other bytes than
    // the one in pieces. The length of 3146962 is no multiple of 8192: the first pass makes 384
    // full pieces and one of 1234 bytes.
    for (size_t piece : { size_t { 8192 }, size_t { 0 } }) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_TRUE(NotTakenForARecording(Feed(random.Bytes(3 * 1048576 + 1234), piece))) << "random bytes";
    }
    for (const char* name : { "photo.jpg", "picture.png", "document.pdf", "archive.gz" }) {
        const std::vector<uint8_t> file = ReadTestFile(std::string("notrecordings/") + name);
        // An empty file would pass the checks below without having tested anything.
        ASSERT_FALSE(file.empty()) << name;
        const FedRun run = Feed(file, 8192);
        // Stricter than for the random bytes: here even a stream type that the library has no
        // parser for is a failure.
        EXPECT_EQ(run.streamType, 0) << name;
        EXPECT_TRUE(run.records.empty()) << name;
    }
}

#if !defined(_WIN32)
TEST(NotARecording, TheSystemsLibrariesAndProgramsAreNotRecognised)
{
    namespace fs = std::filesystem;
    // A spread of each folder, in name order, and some that once were taken
    // for bare video; up to 8 MiB of each.
    constexpr size_t kPerFolder = 24;
    constexpr uintmax_t kMaxBytes = 8u * 1048576;
    std::vector<std::string> sample;
    for (const char* folder : { "/usr/lib/x86_64-linux-gnu", "/usr/bin" }) {
        std::vector<std::string> files;
        std::error_code error;
        // With the error code a missing folder gives an empty iteration instead of an exception,
        // so a system laid out differently just adds nothing to the sample.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
            std::error_code sizeError;
            // Links are left out because libraries are often reachable under several names, and
            // the same bytes would be fed again for each.
            if (!entry.is_symlink(sizeError) && entry.is_regular_file(sizeError) &&
                entry.file_size(sizeError) > 16384) {
                files.push_back(entry.path().string());
            }
        }
        // The order of a directory iteration is unspecified. Sorting makes the stride below pick
        // the same files on each run over an unchanged folder.
        std::sort(files.begin(), files.end());
        // 100 files give a step of 4 and 25 samples; 47 files give a step of 1 and all 47. The
        // constant is therefore a target and no upper limit.
        const size_t step = std::max<size_t>(1, files.size() / kPerFolder);
        for (size_t i = 0; i < files.size(); i += step) {
            sample.push_back(files[i]);
        }
        for (const std::string& file : files) {
            const std::string name = fs::path(file).filename().string();
            for (const char* known : { "libavcodec.so", "libZXing.so", "libcaca.so", "libfdisk.so", "libz3.so",
                     "libasound.so", "libFLAC.so", "libidn2.so", "libX11.so", "libavfilter.so" }) {
                // A search limited to position 0 is a prefix test, so a name with a version suffix
                // such as libz3.so.4 matches as well. A file that the stride already picked is
                // added again and merely fed twice.
                if (name.rfind(known, 0) == 0) {
                    sample.push_back(file);
                }
            }
        }
    }
    if (sample.empty()) {
        GTEST_SKIP() << "no system libraries or programs to look at";
    }
    for (const std::string& path : sample) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uintmax_t>(fs::file_size(path), kMaxBytes)));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Cuts the buffer to what was really read. Otherwise a short read would leave zeros at the
        // end that are not in the file.
        bytes.resize(static_cast<size_t>(in.gcount()));
        EXPECT_TRUE(NotTakenForARecording(Feed(bytes, 8192))) << path;
    }
}
#endif

TEST(DetectionConfirm, RecordingsAreDetectedAsBeforeBehindRandomBytes)
{
    const struct {
        const char* fixture;
        int streamType;
        // Where this is false, only the run without a prefix is made.
        bool resyncs = true; // its parser finds its frames behind foreign bytes
    } recordings[] = {
        { "sample.kzav", SP_STREAM_KZAV },
        { "avi/h264_pcm.avi", SP_STREAM_AVI },
        { "wav/pcm_stereo.wav", SP_STREAM_WAV, false },
        { "rm/rv10_ac3.rm", SP_STREAM_RM },
        { "ts/h264_aac.ts", SP_STREAM_TS },
        { "raw/h264_bframes.h264", SP_STREAM_RAW_H264 },
        { "raw/h265_slices.h265", SP_STREAM_RAW_H265 },
        { "raw/mpeg4.m4v", SP_STREAM_RAW_MPEG4 },
        { "raw/mpeg2.m2v", SP_STREAM_RAW_MPEG2 },
    };
    Random random(1);
    // (An FLV file is known by its signature at the stream's start only.)
    // Nothing, a little, and nearly the mebibyte the analyzer keeps of a
    // stream it cannot place yet.
    const std::vector<uint8_t> prefixes[] = { {}, random.Bytes(4099), random.Bytes(1048576 - 65536) };
    for (const auto& recording : recordings) {
        SCOPED_TRACE(recording.fixture);
        const std::vector<uint8_t> file = ReadTestFile(recording.fixture);
        ASSERT_FALSE(file.empty());
        // The whole file in one piece, without a prefix, is the reference for all the runs below.
        const FedRun plain = Feed(file, 0);
        ASSERT_EQ(plain.streamType, recording.streamType);
        // The comparison behind a prefix leaves out the first record, so with a single one it
        // would compare nothing.
        ASSERT_GT(plain.records.size(), 1u);
        for (const std::vector<uint8_t>& prefix : prefixes) {
            if (!prefix.empty() && !recording.resyncs) {
                continue;
            }
            for (size_t piece : { size_t { 0 }, size_t { 8192 }, size_t { 188 } }) {
                SCOPED_TRACE(std::to_string(prefix.size()) + " random bytes, pieces of " + std::to_string(piece));
                const FedRun run = Feed(Joined(prefix, file), piece);
                EXPECT_EQ(run.streamType, recording.streamType);
                if (prefix.empty()) {
                    // Without a prefix, how the data is cut into pieces must not change a single
                    // record.
                    EXPECT_EQ(run.records, plain.records);
                    continue;
                }
                // Behind the random bytes the frames are those of the file;
                // the first may have been merged with the bytes before it.
                ASSERT_GE(run.records.size(), plain.records.size() - 1);
                // Compares the tails. If the file alone gives 10 records, its last 9 must equal
                // the last 9 of this run; whatever the random bytes produced in front is ignored.
                EXPECT_TRUE(std::equal(plain.records.begin() + 1, plain.records.end(),
                    run.records.end() - static_cast<std::ptrdiff_t>(plain.records.size() - 1)));
            }
        }
    }
}

TEST(DetectionConfirm, AGivenStreamTypeIsNotPutOnTrial)
{
    // Random bytes with a few picture start codes: detection takes them for
    // nothing, but given as a bare H.264 stream they are parsed as one.
    Random random(7);
    std::vector<uint8_t> bytes = random.Bytes(200000);
    // In H.264 the low five bits of this byte are the unit type: 7 and 8 are the parameter sets, 5
    // is a key frame slice and 1 another slice.
    const uint8_t ids[] = { 0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41, 0x41 };
    for (size_t k = 0; k < std::size(ids); ++k) {
        const uint8_t code[] = { 0, 0, 1, ids[k] };
        // The codes land at 300, 700 and so on up to 3100, well inside the buffer and too far
        // apart to overwrite each other.
        std::copy(std::begin(code), std::end(code), bytes.begin() + static_cast<std::ptrdiff_t>(300 + 400 * k));
    }
    EXPECT_EQ(Feed(bytes, 8192).streamType, 0);
    const FedRun run = Feed(bytes, 8192, SP_STREAM_RAW_H264);
    EXPECT_EQ(run.streamType, SP_STREAM_RAW_H264);
    EXPECT_FALSE(run.records.empty());
}

namespace {

// A parser that delivers a scripted list of records, one per input byte.
class CScriptedParser : public IStreamAnalzyer {
public:
    explicit CScriptedParser(std::vector<FrameRecord> records)
        : m_records(std::move(records))
    {
    }
    int ParseData(Korzan::StreamParser::CLogicData* data, IFrameCallBack* sink) override
    {
        // Stops at the end of the script. Further bytes are still consumed but deliver nothing,
        // which is how a parser that finds no frames is played.
        for (int i = 0; i < data->Size() && m_next < m_records.size(); ++i) {
            sink->OnFrame(&m_records[m_next++]);
        }
        return data->ConsumeAll();
    }
    // The trial gets its stream type through its own constructor, so the script does not need to
    // name one here.
    int GetStreamType() override { return 0; }

private:
    std::vector<FrameRecord> m_records;
    // Kept between calls, so a script can be spread over several feeds.
    size_t m_next = 0;
};

// The defaults make a clean picture at 25 frames a second with stamp 0, so a case spells out only
// the value it is about.
FrameRecord Video(int subType, int width, int height, uint32_t stamp = 0, int status = SP_STATUS_OK, int rate = 25)
{
    FrameRecord r {};
    r.frameKind = SP_FRAME_VIDEO;
    r.frameSubType = subType;
    r.encodeType = SP_ENC_H264;
    r.width = width;
    r.height = height;
    r.frameRate = rate;
    r.timeStamp = stamp;
    r.status = status;
    return r;
}

FrameRecord Audio(int sampleRate, int channels, uint32_t stamp)
{
    FrameRecord r {};
    r.frameKind = SP_FRAME_AUDIO;
    r.sampleRate = sampleRate;
    r.channels = channels;
    r.timeStamp = stamp;
    return r;
}

FrameRecord Header()
{
    FrameRecord r {};
    r.frameKind = SP_FRAME_UNKNOWN;
    return r;
}

// Plays the records to a new trial in a single feed and returns its verdict. The list is taken by
// value because the records get their stream type here and are then moved into the parser.
CDetectionConfirm::Verdict Trial(int streamType, std::vector<FrameRecord> records, bool atEnd)
{
    for (FrameRecord& r : records) {
        r.streamType = streamType;
    }
    // Must be read before the move below empties the list. One byte per record makes the single
    // feed deliver the whole script.
    const size_t count = records.size();
    CDetectionConfirm trial(std::make_unique<CScriptedParser>(std::move(records)), streamType, 0);
    EXPECT_EQ(trial.Init(0, nullptr, 0), SP_OK);
    int result = SP_OK;
    const std::vector<uint8_t> bytes(count, 0);
    CDetectionConfirm::Verdict verdict = trial.Feed(bytes.data(), static_cast<int>(bytes.size()), 1000, &result);
    EXPECT_EQ(result, SP_OK);
    // Finish is asked only while the matter is open; a verdict already reached by Feed is returned
    // as it stands.
    if (atEnd && verdict == CDetectionConfirm::Verdict::Pending) {
        verdict = trial.Finish(&result);
    }
    return verdict;
}

} // namespace

TEST(DetectionConfirm, FramesInARowWithPlausibleValuesConfirm)
{
    using Verdict = CDetectionConfirm::Verdict;
    const int kBare = SP_STREAM_RAW_H264; // no time stamps
    // In the wrap case the stamps 65500, 4 and 44 are thus even steps of 40 ms, since 4 + 65536 -
    // 65500 = 40.
    const int kStamped = SP_STREAM_KZAV; // a 16-bit millisecond clock
    const struct {
        const char* name;
        int streamType;
        std::vector<FrameRecord> records;
        // Three plausible frames in a row settle it during the feed. Doubtful values do not reject
        // here: each such case is still pending at this point.
        Verdict verdict; // after the records, before the end
        // The end decides what is pending, and asks for less: two good pictures confirm. One
        // damaged picture among three clean ones does no harm, while two damaged against one clean
        // reject.
        Verdict atEnd;
    } cases[] = {
        { "a key frame and two pictures", kBare, { Video(0, 352, 288), Video(1, 352, 288), Video(1, 352, 288) },
            Verdict::Confirmed, Verdict::Confirmed },
        { "two pictures only", kBare, { Video(0, 352, 288), Video(1, 352, 288) }, Verdict::Pending,
            Verdict::Confirmed },
        { "headers and unsized pictures tell nothing", kBare,
            { Header(), Video(1, 0, 0), Video(0, 352, 288), Header(), Video(2, 352, 288), Video(-1, 352, 288),
                Video(1, 352, 288) },
            Verdict::Confirmed, Verdict::Confirmed },
        { "a bare stream's run starts at a key frame", kBare,
            { Video(1, 352, 288), Video(1, 352, 288), Video(2, 352, 288), Video(0, 352, 288) }, Verdict::Pending,
            Verdict::Confirmed },
        { "nothing that tells", kBare, { Header(), Video(1, 0, 0), Video(-1, 640, 480) }, Verdict::Pending,
            Verdict::Rejected },
        { "a damaged frame breaks the run", kBare,
            { Video(0, 352, 288), Video(1, 352, 288), Video(1, 352, 288, 0, SP_STATUS_UNREADABLE), Video(0, 352, 288) },
            Verdict::Pending, Verdict::Confirmed },
        { "damaged frames outnumber the clean", kBare,
            { Video(0, 352, 288), Video(1, 0, 0, 0, SP_STATUS_LENGTH_OR_FIELD),
                Video(1, 0, 0, 0, SP_STATUS_LENGTH_OR_FIELD) },
            Verdict::Pending, Verdict::Rejected },
        { "a picture too narrow", kBare, { Video(0, 16, 160), Video(1, 16, 160), Video(1, 16, 160) }, Verdict::Pending,
            Verdict::Rejected },
        { "too wide for its height", kBare, { Video(0, 13296, 16), Video(1, 13296, 16), Video(1, 13296, 16) },
            Verdict::Pending, Verdict::Rejected },
        { "an impossible frame rate", kBare,
            { Video(0, 32, 1776, 0, 0, 354982), Video(1, 32, 1776, 0, 0, 354982), Video(1, 32, 1776, 0, 0, 354982) },
            Verdict::Pending, Verdict::Rejected },
        { "the picture size changes", kBare, { Video(0, 352, 288), Video(1, 704, 576), Video(1, 352, 288) },
            Verdict::Pending, Verdict::Confirmed },
        { "stamped frames of unknown size that move on", kStamped,
            { Video(0, 0, 0, 100), Audio(8000, 1, 100), Video(1, 0, 0, 140) }, Verdict::Confirmed, Verdict::Confirmed },
        { "presentation order steps back a little", kStamped,
            { Video(0, 352, 288, 1480), Video(1, 352, 288, 1600), Video(2, 352, 288, 1520) }, Verdict::Confirmed,
            Verdict::Confirmed },
        { "stamps that jump", kStamped,
            { Video(0, 352, 288, 100), Video(1, 352, 288, 30000), Video(1, 352, 288, 9000) }, Verdict::Pending,
            Verdict::Confirmed },
        { "stamps across the wrap of the clock", kStamped,
            { Video(0, 352, 288, 65500), Video(1, 352, 288, 4), Video(1, 352, 288, 44) }, Verdict::Confirmed,
            Verdict::Confirmed },
        { "an unheard-of sample rate", kStamped, { Audio(1234567, 1, 0), Audio(1234567, 1, 20), Audio(8000, 9, 40) },
            Verdict::Pending, Verdict::Rejected },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call gets its own copy of the records and its own trial, so the first verdict
        // cannot influence the second.
        EXPECT_EQ(Trial(c.streamType, c.records, false), c.verdict);
        EXPECT_EQ(Trial(c.streamType, c.records, true), c.atEnd);
    }
}

TEST(DetectionConfirm, ACandidateStillUnconfirmedFarPastItsPlaceIsRejected)
{
    using Verdict = CDetectionConfirm::Verdict;
    // The empty script never delivers a frame, so only the distance from the candidate's place at
    // 5000 can end the trial.
    CDetectionConfirm trial(std::make_unique<CScriptedParser>(std::vector<FrameRecord> {}), SP_STREAM_RAW_H264, 5000);
    ASSERT_EQ(trial.Init(0, nullptr, 0), SP_OK);
    int result = SP_OK;
    const std::vector<uint8_t> block(65536, 0);
    int64_t end = 5000;
    Verdict verdict = Verdict::Pending;
    // The second condition ends the loop if no rejection comes, so that the test fails instead of
    // running forever.
    while (verdict == Verdict::Pending && end < 5000 + 2 * CDetectionConfirm::kTrialBytes) {
        // Feed is given the stream position behind the block, so the end moves on before the call.
        end += static_cast<int64_t>(block.size());
        verdict = trial.Feed(block.data(), static_cast<int>(block.size()), end, &result);
    }
    EXPECT_EQ(verdict, Verdict::Rejected);
    // The rejection must come with the very block that reaches the limit. This equality needs
    // kTrialBytes to be a multiple of the block size; if either changes, check the other.
    EXPECT_EQ(end, 5000 + CDetectionConfirm::kTrialBytes);
}

TEST(DetectionConfirm, AFalseCandidateIsDroppedAndTheRecordingBehindItIsFound)
{
    // Start codes enough for a bare H.264 stream (parameter sets and five
    // slices) among bytes that hold no picture, then a transport stream: the
    // bare stream is not confirmed, and the transport stream is found.
    Random random(3);
    // With 6000 bytes there is room for all eight codes, the last of which ends before 3104.
    std::vector<uint8_t> lure = random.Bytes(6000);
    const uint8_t ids[] = { 0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41, 0x41 };
    for (size_t k = 0; k < std::size(ids); ++k) {
        const uint8_t code[] = { 0, 0, 1, ids[k] };
        std::copy(std::begin(code), std::end(code), lure.begin() + static_cast<std::ptrdiff_t>(300 + 400 * k));
    }
    // The recording behind the lure is the fixture rm/rv10_ac3.rm, hence the SP_STREAM_RM expected
    // below.
    const std::vector<uint8_t> ts = ReadTestFile("rm/rv10_ac3.rm");
    ASSERT_FALSE(ts.empty());
    // A piece of 4096 brings all eight start codes at once; in pieces of 188 each code arrives in
    // a piece of its own, so the candidate builds up slowly.
    for (size_t piece : { size_t { 4096 }, size_t { 188 } }) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // With nothing behind it the lure must also be dropped, at the latest when the stream is
        // flushed.
        EXPECT_EQ(Feed(lure, piece).streamType, 0) << "the lure alone";
        const FedRun run = Feed(Joined(lure, ts), piece);
        EXPECT_EQ(run.streamType, SP_STREAM_RM);
        EXPECT_GT(run.records.size(), 50u);
    }
}
