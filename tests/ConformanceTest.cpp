// The conformance series: every fixture named in tests/data/conformance/*.list
// is fed through the C interface, whole and in pieces, damaged and cut short,
// and what comes out is compared with the records stored for it.
//
// A .list file names one fixture per line:
//
//   <path relative to tests/data> <detect | stream-type code> [option ...]
//
// "detect" creates the handle with StreamParser_Create, a number with
// StreamParser_CreateWithType.  '#' starts a comment; blank lines are
// ignored.  Options:
//
//   key=<path>     a file under tests/data whose bytes are the AES key
//                  (key type 1), set before the first input
//   margin=<n>     how many bytes after a record a parser may look at before
//                  it delivers the record (default 64); the damage checks
//                  compare only the records that end this far before the
//                  first damaged byte
//   noresync       skip the resynchronisation check after garbage, for a
//                  format that cannot find its frames again inside damaged
//                  bytes (e.g. one whose frames are found through an index)
//   interleaved    the streams of the file are interleaved packet by packet
//                  (a transport stream): a record's offset, the sum of the
//                  lengths before it, is not where its bytes lie, so the
//                  checks of records ending before a damaged byte are left
//                  to those of the records delivered before it
//
// The records of a fixture are stored in
// tests/data/conformance/expected/<path with '/' replaced by '_'>.records,
// one line per record in the column order of kRecordHeader below, written by
//
//   ConformanceTest --update        (or SP_CONFORMANCE_UPDATE=1)
//
// from one whole-file input, to be reviewed with git diff.  offset is the
// sum of frameLength of the records before (as streamprobe counts it);
// fnv1a is the 32-bit FNV-1a hash of the payload bytes.
//
// What each fixture must give (every run ends with Flush):
//  1. one input of the whole file: the stored records;
//  2. inputs of 8192, 4096, 188 and 1 bytes: the same records (pieces
//     below 8192 bytes over the first 256 KiB only, 8192 bytes after it).
//  3. Random bytes (1 to 48 at each place, fixed seed) inserted at one place
//     in each third of the file's last three quarters, fed in 8192-byte
//     pieces:
//     - the records delivered before the parser was given the first inserted
//       byte are the first stored ones (it cannot have seen the damage);
//     - so are all stored records that end `margin` bytes or more before the
//       first inserted byte (a parser may have to look a little past a
//       record to deliver it);
//     - no record claims bytes past the end of the input;
//     - every stored record that begins after the last insertion comes out
//       again, moved by the number of bytes inserted, with its frameLength
//       and kind (the parser resynchronises; its other fields may differ,
//       e.g. a counted frameSeq, or values a frame takes from a damaged key
//       frame);
//     - if the stored records account for every byte of the file (their
//       frameLength adds up to its size, as for every parser so far), the
//       records of the damaged input account for every byte of it.
//  4. The file cut at one place in each third (fixed seed), fed in
//     8192-byte pieces:
//     - the records delivered before Flush are the first stored ones;
//     - so are all stored records ending `margin` bytes or more before the
//       cut;
//     - no record claims bytes at or past the cut.
//  For a row that detects the format, a damaged or cut input on which
//  detection decides otherwise than on the whole file (or not at all: a raw
//  MPEG-4 head with too few pictures) is only held to the bounds checks.
#include "support/Manifests.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Korzan::Testing;

namespace {

bool g_update = false;

constexpr const char* kRecordHeader = "# kind  sub  enc   st stat   length  payload     offset  timestamp      seq "
                                      "date       time         width height rate deint vattr  srate bits ch    fnv1a";
// Token positions of the fields the damage checks read back.
constexpr size_t kKindToken = 0;
constexpr size_t kLengthToken = 5;
constexpr size_t kOffsetToken = 7;

constexpr size_t kDefaultMargin = 64;
constexpr size_t kSplices = 3;
constexpr size_t kCuts = 3;
constexpr size_t kMaxSpliceLength = 48;
constexpr size_t kLargePiece = 8192;
constexpr size_t kSmallPieceSpan = 256 * 1024;

struct Row {
    std::string listFile;
    int lineNumber = 0;
    std::string fixture;
    int streamType = 0; // 0: detect
    std::string keyFile;
    size_t margin = kDefaultMargin;
    bool resync = true;
    bool interleaved = false;
    std::string error; // a line that could not be read
};

// One record as the series sees it: its stored line and the fields the
// damage checks need.
struct Record {
    std::string line;
    int kind = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t End() const { return offset + length; }
};

std::string RecordLine(const FrameRecord& r, uint64_t offset)
{
    const uint32_t hash = r.payload != nullptr ? Fnv1a(r.payload, r.payloadLength) : 0;
    char line[320];
    std::snprintf(line, sizeof line,
        "%6d %4d %4d %4d %4d %8" PRIu32 " %8" PRIu32 " %10" PRIu64 " %10" PRIu32 " %8" PRIu32
        " %04d-%02d-%02d %02d:%02d:%02d.%03d %5d %6d %4d %5d %5d %6d %4d %2d %08" PRIx32,
        r.frameKind, r.frameSubType, r.encodeType, r.streamType, r.status, r.frameLength, r.payloadLength, offset,
        r.timeStamp, r.frameSeq, r.year, r.month, r.day, r.hour, r.minute, r.second, r.millisecond, r.width, r.height,
        r.frameRate, r.deinterlace, r.videoAttr, r.sampleRate, r.bitsPerSample, r.channels, hash);
    return line;
}

bool ParseRecordLine(const std::string& line, Record* record)
{
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;) {
        tokens.push_back(token);
    }
    if (tokens.size() <= kOffsetToken) {
        return false;
    }
    record->line = line;
    record->kind = std::atoi(tokens[kKindToken].c_str());
    record->length = std::strtoull(tokens[kLengthToken].c_str(), nullptr, 10);
    record->offset = std::strtoull(tokens[kOffsetToken].c_str(), nullptr, 10);
    return true;
}

std::string Trimmed(const std::string& text)
{
    size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string ConformancePath(const std::string& name)
{
    return TestDataPath("conformance/" + name);
}

std::string ExpectedPath(const std::string& fixture)
{
    std::string name = fixture;
    std::replace(name.begin(), name.end(), '/', '_');
    return ConformancePath("expected/" + name + ".records");
}

Row ParseRow(const std::string& listFile, int lineNumber, const std::string& text)
{
    Row row;
    row.listFile = listFile;
    row.lineNumber = lineNumber;
    std::istringstream in(text);
    std::string type;
    in >> row.fixture >> type;
    if (type.empty()) {
        row.error = "a fixture line needs a path and \"detect\" or a stream-type code";
        return row;
    }
    if (type != "detect") {
        char* end = nullptr;
        long code = std::strtol(type.c_str(), &end, 10);
        if (*end != '\0' || code <= 0) {
            row.error = "\"" + type + "\" is neither \"detect\" nor a stream-type code";
            return row;
        }
        row.streamType = static_cast<int>(code);
    }
    for (std::string option; in >> option;) {
        if (option.rfind("key=", 0) == 0) {
            row.keyFile = option.substr(4);
        } else if (option.rfind("margin=", 0) == 0) {
            row.margin = std::strtoull(option.c_str() + 7, nullptr, 10);
        } else if (option == "noresync") {
            row.resync = false;
        } else if (option == "interleaved") {
            row.interleaved = true;
        } else {
            row.error = "unknown option \"" + option + "\"";
        }
    }
    return row;
}

std::vector<Row> ReadRows()
{
    namespace fs = std::filesystem;
    std::vector<std::string> lists;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(ConformancePath(""), error)) {
        if (entry.path().extension() == ".list") {
            lists.push_back(entry.path().filename().string());
        }
    }
    std::sort(lists.begin(), lists.end());
    std::vector<Row> rows;
    for (const std::string& list : lists) {
        std::ifstream in(ConformancePath(list));
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            line = Trimmed(line.substr(0, line.find('#')));
            if (line.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            rows.push_back(ParseRow(list, number, line));
        }
    }
    return rows;
}

// The records of one run, and how many had come out when the parser had been
// given `mark` bytes.
struct FeedResult {
    std::vector<Record> records;
    size_t recordsAtMark = 0;
    int streamType = 0; // as detected (or given)
};

class Feeder {
public:
    explicit Feeder(const Row& row)
        : m_row(row)
    {
        if (!row.keyFile.empty()) {
            m_key = ReadTestFile(row.keyFile);
        }
    }

    // Feeds data in pieces of blockSize bytes (one piece also ends at mark),
    // draining after each, then flushes.
    FeedResult Feed(const std::vector<uint8_t>& data, size_t blockSize, size_t mark = SIZE_MAX) const
    {
        FeedResult run;
        StreamParser_Init(nullptr);
        const int32_t handle = m_row.streamType != 0 ? StreamParser_CreateWithType(1048576, m_row.streamType)
                                                     : StreamParser_Create(1048576);
        if (handle == 0) {
            ADD_FAILURE() << "no handle for stream type " << m_row.streamType;
            return run;
        }
        if (!m_key.empty()) {
            StreamParser_SetDecryptKey(handle, 1, m_key.data(), static_cast<uint32_t>(m_key.size()));
        }
        uint64_t offset = 0;
        auto drain = [&] {
            FrameRecord record {};
            while (StreamParser_GetFrame(handle, &record) == SP_OK) {
                Record out;
                out.line = RecordLine(record, offset);
                out.kind = record.frameKind;
                out.offset = offset;
                out.length = record.frameLength;
                offset += record.frameLength;
                run.records.push_back(std::move(out));
            }
        };
        size_t position = 0;
        while (position < data.size()) {
            // Small pieces only over the first part of a large fixture, so
            // that the series stays fast under sanitizers and emulation.
            const size_t piece = position < kSmallPieceSpan ? blockSize : std::max(blockSize, kLargePiece);
            size_t length = std::min(piece, data.size() - position);
            if (position < mark && mark < position + length) {
                length = mark - position;
            }
            StreamParser_InputData(handle, data.data() + position, static_cast<uint32_t>(length));
            drain();
            position += length;
            if (position == mark) {
                run.recordsAtMark = run.records.size();
            }
        }
        StreamParser_Flush(handle);
        drain();
        StreamParser_GetStreamType(handle, &run.streamType);
        StreamParser_Destroy(handle);
        return run;
    }

private:
    const Row& m_row;
    std::vector<uint8_t> m_key;
};

// A small fixed generator, so that the damage is the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed)
        : m_state(seed)
    {
    }
    uint64_t Next()
    {
        m_state += 0x9E3779B97F4A7C15ull;
        uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t Below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(Next() % bound); }

private:
    uint64_t m_state;
};

// Compares the first `count` records of `seen` with those stored and says
// where they first differ.
::testing::AssertionResult SamePrefix(const std::vector<Record>& stored, const std::vector<Record>& seen, size_t count)
{
    if (seen.size() < count || stored.size() < count) {
        return ::testing::AssertionFailure()
            << "expected at least " << count << " records, got " << seen.size() << " (stored " << stored.size() << ")";
    }
    for (size_t i = 0; i < count; ++i) {
        if (seen[i].line != stored[i].line) {
            return ::testing::AssertionFailure()
                << "record " << i << " differs:\n  stored: " << stored[i].line << "\n  seen:   " << seen[i].line;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameRecords(const std::vector<Record>& stored, const std::vector<Record>& seen)
{
    const size_t common = std::min(stored.size(), seen.size());
    ::testing::AssertionResult prefix = SamePrefix(stored, seen, common);
    if (!prefix) {
        return prefix;
    }
    if (stored.size() != seen.size()) {
        const std::vector<Record>& longer = stored.size() > seen.size() ? stored : seen;
        return ::testing::AssertionFailure()
            << stored.size() << " records stored, " << seen.size() << " seen; the first extra one ("
            << (&longer == &stored ? "stored" : "seen") << "):\n  " << longer[common].line;
    }
    return ::testing::AssertionSuccess();
}

// How many stored records end `margin` bytes or more before `position`.
size_t RecordsEndingBefore(const std::vector<Record>& stored, uint64_t position, size_t margin)
{
    size_t count = 0;
    while (count < stored.size() && stored[count].End() + margin <= position) {
        ++count;
    }
    return count;
}

uint64_t TotalLength(const std::vector<Record>& records)
{
    uint64_t total = 0;
    for (const Record& record : records) {
        total += record.length;
    }
    return total;
}

class Conformance : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        const Row& row = GetParam();
        ASSERT_TRUE(row.error.empty()) << row.listFile << ":" << row.lineNumber << ": " << row.error;
        m_data = ReadTestFile(row.fixture);
        ASSERT_FALSE(m_data.empty()) << row.listFile << ":" << row.lineNumber << ": the fixture " << row.fixture
                                     << " is missing or empty";
        if (!row.keyFile.empty()) {
            ASSERT_FALSE(ReadTestFile(row.keyFile).empty()) << "the key file " << row.keyFile << " is missing";
        }
        const FeedResult whole = Feeder(row).Feed(m_data, SIZE_MAX);
        m_streamType = whole.streamType;
        if (g_update) {
            WriteStored(whole.records);
        }
        std::ifstream in(ExpectedPath(row.fixture));
        ASSERT_TRUE(in.is_open()) << "no stored records for " << row.fixture << " (" << ExpectedPath(row.fixture)
                                  << "): run ConformanceTest --update and review the new file with git diff";
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            line = Trimmed(line);
            if (line.empty() || line[0] == '#') {
                continue;
            }
            Record record;
            ASSERT_TRUE(ParseRecordLine(line, &record)) << ExpectedPath(row.fixture) << ":" << number;
            m_stored.push_back(record);
        }
    }

    void WriteStored(const std::vector<Record>& records)
    {
        std::filesystem::create_directories(ConformancePath("expected"));
        std::ofstream out(ExpectedPath(GetParam().fixture), std::ios::binary | std::ios::trunc);
        out << kRecordHeader << "\n";
        for (const Record& record : records) {
            out << record.line << "\n";
        }
        ASSERT_TRUE(out.good()) << "cannot write " << ExpectedPath(GetParam().fixture);
    }

    std::vector<uint8_t> m_data;
    std::vector<Record> m_stored;
    int m_streamType = 0; // detected in the whole file
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.listFile << ":" << row.lineNumber << " " << row.fixture;
}

} // namespace

TEST_P(Conformance, WholeAndInPieces)
{
    const Feeder feeder(GetParam());
    EXPECT_TRUE(SameRecords(m_stored, feeder.Feed(m_data, SIZE_MAX).records)) << "one whole input";
    for (size_t blockSize : { kLargePiece, size_t { 4096 }, size_t { 188 }, size_t { 1 } }) {
        EXPECT_TRUE(SameRecords(m_stored, feeder.Feed(m_data, blockSize).records)) << "pieces of " << blockSize;
    }
}

TEST_P(Conformance, GarbageSplicedIn)
{
    const Row& row = GetParam();
    Random random(Fnv1a(reinterpret_cast<const uint8_t*>(row.fixture.data()), row.fixture.size()));
    // One place in each third of the last three quarters: the records before
    // the first and after the last are many, and detection, which looks at
    // the first kilobytes, mostly sees clean bytes.
    std::vector<size_t> positions;
    const size_t first = m_data.size() / 4;
    const size_t part = (m_data.size() - first) / kSplices;
    for (size_t i = 0; i < kSplices; ++i) {
        positions.push_back(first + i * part + random.Below(part));
    }
    std::vector<uint8_t> damaged;
    size_t from = 0;
    size_t inserted = 0;
    for (size_t position : positions) {
        damaged.insert(damaged.end(), m_data.begin() + static_cast<std::ptrdiff_t>(from),
            m_data.begin() + static_cast<std::ptrdiff_t>(position));
        const size_t length = 1 + random.Below(kMaxSpliceLength);
        for (size_t i = 0; i < length; ++i) {
            damaged.push_back(static_cast<uint8_t>(random.Next()));
        }
        inserted += length;
        from = position;
    }
    damaged.insert(damaged.end(), m_data.begin() + static_cast<std::ptrdiff_t>(from), m_data.end());
    SCOPED_TRACE("garbage inserted before bytes " + ::testing::PrintToString(positions));

    const FeedResult run = Feeder(row).Feed(damaged, kLargePiece, positions.front());
    for (const Record& record : run.records) {
        ASSERT_LE(record.End(), damaged.size()) << record.line;
    }
    if (run.streamType != m_streamType) {
        // The garbage fell where detection looks and made it decide
        // otherwise: the records are those of another parser.
        EXPECT_EQ(row.streamType, 0) << "a given stream type changed";
        return;
    }
    EXPECT_TRUE(SamePrefix(m_stored, run.records, run.recordsAtMark)) << "records before the first garbage byte";
    if (!row.interleaved) {
        EXPECT_TRUE(SamePrefix(m_stored, run.records, RecordsEndingBefore(m_stored, positions.front(), row.margin)))
            << "records ending " << row.margin << " bytes before the first garbage byte";
    }
    if (TotalLength(m_stored) == m_data.size()) {
        EXPECT_EQ(TotalLength(run.records), damaged.size()) << "the records no longer account for every byte";
    }
    if (row.resync) {
        for (const Record& record : m_stored) {
            if (record.offset < positions.back()) {
                continue;
            }
            const uint64_t moved = record.offset + inserted;
            const bool found = std::any_of(run.records.begin(), run.records.end(), [&](const Record& seen) {
                return seen.offset == moved && seen.length == record.length && seen.kind == record.kind;
            });
            EXPECT_TRUE(found) << "not found again at " << moved << ":\n  " << record.line;
            if (!found) {
                break;
            }
        }
    }
}

TEST_P(Conformance, CutShort)
{
    const Row& row = GetParam();
    Random random(~uint64_t { Fnv1a(reinterpret_cast<const uint8_t*>(row.fixture.data()), row.fixture.size()) });
    const Feeder feeder(row);
    // One cut in each third of the file.
    const size_t part = m_data.size() / kCuts;
    for (size_t i = 0; i < kCuts; ++i) {
        const size_t cut = std::max<size_t>(1, i * part + random.Below(part));
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::vector<uint8_t> head(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(cut));
        const FeedResult run = feeder.Feed(head, kLargePiece, cut);
        for (const Record& record : run.records) {
            EXPECT_LE(record.End(), cut) << record.line;
        }
        if (run.streamType != m_streamType) {
            // Too short a head for detection to decide as it did on the
            // whole file (it may then decide nothing and give no records).
            EXPECT_EQ(row.streamType, 0) << "a given stream type changed";
            continue;
        }
        EXPECT_TRUE(SamePrefix(m_stored, run.records, run.recordsAtMark)) << "records before Flush";
        if (!row.interleaved) {
            EXPECT_TRUE(SamePrefix(m_stored, run.records, RecordsEndingBefore(m_stored, cut, row.margin)))
                << "records ending " << row.margin << " bytes before the cut";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Conformance, ::testing::ValuesIn(ReadRows()), [](const ::testing::TestParamInfo<Row>& info) {
        std::string name = info.param.fixture;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name + "_" + (info.param.streamType != 0 ? std::to_string(info.param.streamType) : "detect");
    });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conformance);

int main(int argc, char** argv)
{
    // --update is taken out before gtest reads its own flags.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--update") == 0) {
            g_update = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    const char* env = std::getenv("SP_CONFORMANCE_UPDATE");
    if (env != nullptr && std::strcmp(env, "1") == 0) {
        g_update = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
