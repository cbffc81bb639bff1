/*
 * Runs the streamprobe command on one file: it parses the arguments, feeds the file to the stream
 * parser in blocks or as captured RTP packets, and prints either a line per record or a summary.
 * Input and output alternate: after a block or packet goes in, a drain step takes out the records
 * that are ready, counts them, prints them if asked and appends their payloads to the extract
 * files. The parser handle, the running offset and the summary are shared by these steps. The exit
 * status is settled at the end from the detected stream type, the flush result and the record
 * count.
 */
#include "StreamProbe.h"

#include "Batch.h"
#include "RtpCapture.h"
#include "StreamAnalzyer/StreamClock.h"
#include "StreamNames.h"
#include "common/ByteOrder.h"
#include "platform/Platform.h"

#include <StreamParser.h>

#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace Korzan::Tools {

namespace {

constexpr size_t kDefaultBlockSize = 8192;
// The limit also keeps a block's length within the 32 bits that StreamParser_InputData is given,
// so the cast at that call loses nothing.
constexpr size_t kMaxBlockSize = 64u * 1024 * 1024;
// Progress is shown only for files larger than this, which also means that the percentage never
// divides by zero.
constexpr int64_t kProgressThreshold = 64ll * 1024 * 1024;
constexpr uint32_t kParserBufferSize = 1048576;
constexpr int kKeyTypeAes = 1;

// Whether the library can parse the stream-type code.
bool HasParser(int32_t streamType)
{
    // Creating a handle is the test itself: 0 means that there is no parser for the code. The
    // trial handle is destroyed at once and is separate from the one that reads the file.
    const int32_t handle = StreamParser_CreateWithType(0, streamType);
    if (handle == 0) {
        return false;
    }
    StreamParser_Destroy(handle);
    return true;
}

#if defined(SP_HAVE_PCAP)
#define SP_RTP_USAGE "  --rtp: FILE is a capture of RTP packets, in the RFC 4571 framing or pcap / pcapng\n"
#else
#define SP_RTP_USAGE                                                                                                   \
    "  --rtp: FILE is a capture of RTP packets in the RFC 4571 framing (pcap is not read by this build)\n"
#endif
// The adjacent literals are joined into one string, so SP_RTP_USAGE has to expand to a string
// literal that ends its own line.
const char kUsage[] =
    "usage: streamprobe [--frames] [--json] [--block-size N] [--type CODE] [--key-file F]\n"
    "                   [--extract-video F] [--extract-audio F] [--verbose] [--memory]\n"
    "                   [--rtp [--rtp-map PT=CODEC[/RATE[/CH]],...]] [--jobs N] [--recursive DIR] "
    "FILE...\n" SP_RTP_USAGE
    "  --rtp-map: codecs of dynamic payload types (H264, H265, MP4V, JPEG, MPV, PCMU, PCMA, AAC, MPA)\n"
    "  --memory: the peak resident memory of the run, on standard error at the end\n";

// The defaults carry meaning: a forcedType of 0 leaves the format to detection, and an empty file
// name means that the option was not given. The RTP map starts with the static payload types, so
// --rtp-map extends it rather than starting from nothing.
struct Options {
    std::string file;
    bool frames = false;
    bool json = false;
    size_t blockSize = kDefaultBlockSize;
    int forcedType = 0;
    std::string keyFile;
    std::string extractVideo;
    std::string extractAudio;
    bool verbose = false;
    bool rtp = false;
    std::map<int, RtpCodec> rtpMap = DefaultRtpMap();
    bool memory = false;
};

struct FileCloser {
    void operator()(std::FILE* file) const
    {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Accepts decimal digits only, so a sign, a space or a suffix is refused. Both bounds are
// inclusive, and *value is left untouched on failure.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* value)
{
    // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
    // cannot overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    if (result < low || result > high) {
        return false;
    }
    *value = result;
    return true;
}

// Fills options; on a usage error returns the one-line message.
std::optional<std::string> ParseArguments(const std::vector<std::string>& args, Options* options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again. The value is not examined: in "--key-file --json" the key file is named
        // "--json".
        auto value = [&](std::string* out) -> bool {
            if (i + 1 >= args.size()) {
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string text;
        if (arg == "--frames") {
            options->frames = true;
        } else if (arg == "--json") {
            options->json = true;
        } else if (arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--memory") {
            options->memory = true;
        } else if (arg == "--block-size") {
            int64_t number = 0;
            if (!value(&text)) {
                return "--block-size needs a value";
            }
            if (!ParseNumber(text, 1, static_cast<int64_t>(kMaxBlockSize), &number)) {
                return "--block-size " + text + ": not a size from 1 to " + std::to_string(kMaxBlockSize);
            }
            options->blockSize = static_cast<size_t>(number);
        } else if (arg == "--type") {
            int64_t number = 0;
            if (!value(&text)) {
                return "--type needs a value";
            }
            if (!ParseNumber(text, 1, 255, &number)) {
                return "--type " + text + ": not a stream-type code";
            }
            options->forcedType = static_cast<int>(number);
        } else if (arg == "--key-file") {
            if (!value(&options->keyFile)) {
                return "--key-file needs a file name";
            }
        } else if (arg == "--extract-video") {
            if (!value(&options->extractVideo)) {
                return "--extract-video needs a file name";
            }
        } else if (arg == "--extract-audio") {
            if (!value(&options->extractAudio)) {
                return "--extract-audio needs a file name";
            }
        } else if (arg == "--rtp") {
            options->rtp = true;
        } else if (arg == "--rtp-map") {
            if (!value(&text)) {
                return "--rtp-map needs a value";
            }
            // Entries are added to the map already in options, so a repeated --rtp-map builds on
            // the earlier one.
            if (auto problem = ParseRtpMap(text, &options->rtpMap)) {
                return problem;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return arg + ": unknown option";
        } else if (options->file.empty()) {
            options->file = arg;
        } else {
            return arg + ": only one FILE may be given";
        }
    }
    if (options->file.empty()) {
        return "FILE missing";
    }
    // --rtp itself selects the RTP parser, so a second, forced type would contradict it. The check
    // waits until the loop has ended because the two options may come in either order.
    if (options->rtp && options->forcedType != 0) {
        return "--rtp and --type exclude each other";
    }
    return std::nullopt;
}

// Returns the text in quotes with the JSON escapes applied. Bytes from 0x80 up are copied
// unchanged, so UTF-8 text stays as it is.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // The unsigned type matters: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, fall below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string WallClock(const FrameRecord& r)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", r.year, r.month, r.day, r.hour, r.minute,
        r.second, r.millisecond);
    return text;
}

// Appends `"name":value` for the extension fields that are not zero.
class JsonObject {
public:
    // Written even when the value is 0, unlike NumberIfSet. Small integer types such as uint8_t
    // are promoted by std::to_string and come out as numbers, not as characters.
    template <class T> void Number(const char* name, T value)
    {
        Key(name);
        m_text += std::to_string(value);
    }
    void String(const char* name, const std::string& value)
    {
        Key(name);
        m_text += JsonString(value);
    }
    // One non-zero element is enough to write the whole array, zeros included, so that positions
    // keep their meaning: {0, 5, 0} gives [0,5,0], while {0, 0, 0} leaves the name out.
    template <class T, size_t N> void ArrayIfSet(const char* name, const T (&values)[N])
    {
        bool any = false;
        for (const T& v : values) {
            any = any || v != 0;
        }
        if (!any) {
            return;
        }
        Key(name);
        m_text += '[';
        for (size_t i = 0; i < N; ++i) {
            m_text += (i > 0 ? "," : "") + std::to_string(values[i]);
        }
        m_text += ']';
    }
    template <class T> void NumberIfSet(const char* name, T value)
    {
        if (value != 0) {
            Number(name, value);
        }
    }
    // The caller must pass text that is already valid JSON, because nothing is quoted or escaped
    // here. It is used for nested objects.
    void Raw(const char* name, const std::string& json)
    {
        Key(name);
        m_text += json;
    }
    // Returns a copy with the closing brace and leaves m_text open.
    std::string Finish() { return m_text + "}"; }

private:
    // m_text begins with the opening brace, so a length above 1 means that a member is already
    // there and a comma is needed. The name is not escaped, so it has to be plain text.
    void Key(const char* name)
    {
        m_text += m_text.size() > 1 ? ",\"" : "\"";
        m_text += name;
        m_text += "\":";
    }
    std::string m_text = "{";
};

// The fields up to offset are written for each record, zeros included, so a reader can rely on
// finding them. The extension fields after them are dropped when zero, so a missing name there
// means 0. The offset is passed in because the record does not hold it.
std::string RecordJson(const FrameRecord& r, uint64_t offset)
{
    JsonObject o;
    o.Number("frameKind", r.frameKind);
    o.Number("frameSubType", r.frameSubType);
    o.Number("encodeType", r.encodeType);
    o.Number("streamType", r.streamType);
    o.Number("payloadLength", r.payloadLength);
    o.Number("frameLength", r.frameLength);
    o.Number("year", r.year);
    o.Number("month", r.month);
    o.Number("day", r.day);
    o.Number("hour", r.hour);
    o.Number("minute", r.minute);
    o.Number("second", r.second);
    o.Number("millisecond", r.millisecond);
    o.Number("timeStamp", r.timeStamp);
    o.Number("frameSeq", r.frameSeq);
    o.Number("frameRate", r.frameRate);
    o.Number("width", r.width);
    o.Number("height", r.height);
    o.Number("deinterlace", r.deinterlace);
    o.Number("videoAttr", r.videoAttr);
    o.Number("sampleRate", r.sampleRate);
    o.Number("bitsPerSample", r.bitsPerSample);
    o.Number("channels", r.channels);
    o.Number("status", r.status);
    o.Number("offset", offset);
    o.NumberIfSet("tag93Present", r.tag93Present);
    o.ArrayIfSet("tag93Values", r.tag93Values);
    o.ArrayIfSet("tag94Bytes", r.tag94Bytes);
    o.ArrayIfSet("tag92Words", r.tag92Words);
    o.ArrayIfSet("tag96Bytes", r.tag96Bytes);
    o.NumberIfSet("encryptType", r.encryptType);
    o.NumberIfSet("encryptLength", r.encryptLength);
    o.ArrayIfSet("tag85Bytes", r.tag85Bytes);
    o.ArrayIfSet("tag8AWords", r.tag8AWords);
    o.NumberIfSet("tag99Count1", r.tag99Count1);
    o.NumberIfSet("tag99Count2", r.tag99Count2);
    o.NumberIfSet("tag99Word1", r.tag99Word1);
    o.NumberIfSet("tag99Word2", r.tag99Word2);
    o.NumberIfSet("tag99TableOffset", r.tag99TableOffset);
    o.NumberIfSet("tag99TableLength", r.tag99TableLength);
    o.ArrayIfSet("tag91Bytes", r.tag91Bytes);
    o.NumberIfSet("tag9AByte", r.tag9AByte);
    o.ArrayIfSet("tag9AWords", r.tag9AWords);
    o.NumberIfSet("encryptOffset", r.encryptOffset);
    o.NumberIfSet("picStructure", r.picStructure);
    o.ArrayIfSet("tag9BBytes", r.tag9BBytes);
    o.NumberIfSet("tag9CId", r.tag9CId);
    o.NumberIfSet("tag9CLength", r.tag9CLength);
    o.NumberIfSet("tag9CFlag1", r.tag9CFlag1);
    o.NumberIfSet("tag9CFlag2", r.tag9CFlag2);
    o.NumberIfSet("tag8BByte", r.tag8BByte);
    o.NumberIfSet("tagB0Length", r.tagB0Length);
    o.NumberIfSet("tagB0Word", r.tagB0Word);
    o.NumberIfSet("audioBitRate", r.audioBitRate);
    o.NumberIfSet("codecDataLength", r.codecDataLength);
    o.NumberIfSet("bFrameCount", r.bFrameCount);
    o.NumberIfSet("tagB1Length", r.tagB1Length);
    o.NumberIfSet("refFrameSeq", r.refFrameSeq);
    o.NumberIfSet("tagB3Value", r.tagB3Value);
    o.ArrayIfSet("tagB3Bytes", r.tagB3Bytes);
    o.NumberIfSet("programCount", r.programCount);
    o.NumberIfSet("programNumber", r.programNumber);
    o.ArrayIfSet("tagB4Bytes", r.tagB4Bytes);
    o.NumberIfSet("tagB4DataOffset", r.tagB4DataOffset);
    o.NumberIfSet("tagB4DataLength", r.tagB4DataLength);
    return o.Finish();
}

// The letters apply to video only. Subtypes of other kinds, and video subtypes without a letter,
// are shown as numbers.
std::string SubTypeText(const FrameRecord& r)
{
    if (r.frameKind == SP_FRAME_VIDEO) {
        switch (r.frameSubType) {
        case SP_SUBTYPE_I:
            return "I";
        case SP_SUBTYPE_P:
            return "P";
        case SP_SUBTYPE_B:
            return "B";
        default:
            break;
        }
    }
    return std::to_string(r.frameSubType);
}

// Builds the one-line text form of a record: fixed-width columns first, then picture or sound
// details when they are known, then the status if it is not OK. A dash stands for an unknown codec
// or date, so the columns stay in place.
std::string RecordLine(const FrameRecord& r, uint64_t offset)
{
    char line[512];
    std::string codec = r.frameKind == SP_FRAME_AUDIO
        ? AudioCodecName(r.encodeType)
        : (r.frameKind == SP_FRAME_VIDEO ? VideoCodecName(r.encodeType) : "");
    int used = std::snprintf(line, sizeof(line),
        "%10" PRIu64 " %-5s %-3s %-14s st=%-3d len=%-8u payload=%-8u seq=%-6u ts=%-10u %s", offset,
        FrameKindName(r.frameKind).c_str(), SubTypeText(r).c_str(), codec.empty() ? "-" : codec.c_str(), r.streamType,
        r.frameLength, r.payloadLength, r.frameSeq, r.timeStamp, r.year != 0 ? WallClock(r).c_str() : "-");
    // snprintf returns the length the full text would have had, which can exceed the buffer.
    // Clamping to 511 keeps the copy inside line, and a negative result, meaning an error, gives
    // an empty string.
    std::string text(line, used > 0 ? static_cast<size_t>(std::min<int>(used, sizeof(line) - 1)) : 0);
    if (r.frameKind == SP_FRAME_VIDEO && r.width > 0) {
        std::snprintf(line, sizeof(line), " %dx%d %dfps", r.width, r.height, r.frameRate);
        text += line;
    }
    if (r.frameKind == SP_FRAME_AUDIO && r.sampleRate > 0) {
        std::snprintf(line, sizeof(line), " %dHz %dbit %dch", r.sampleRate, r.bitsPerSample, r.channels);
        text += line;
    }
    if (r.status != SP_STATUS_OK) {
        text += " status=" + std::to_string(r.status);
    }
    return text;
}

// What the summary collects while the records go by.
struct Summary {
    uint64_t records = 0;
    uint64_t video = 0;
    uint64_t audio = 0;
    uint64_t data = 0;
    uint64_t damaged = 0;
    // Counts of damaged records by status code. Being a map it is sorted, so both summary forms
    // list the codes in ascending order.
    std::map<int, uint64_t> byStatus;
    int videoCodec = 0;
    int audioCodec = 0;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int sampleRate = 0;
    int channels = 0;
    bool haveTime = false;
    // Both are whole copies of records, but only their date and time fields are read later. They
    // follow record order and are not the smallest and largest times.
    FrameRecord firstTime {};
    FrameRecord lastTime {};
    bool haveStamp = false;
    uint32_t previousStamp = 0;
    // Sum of the forward steps between time stamps, in the stream's own stamp units.
    uint64_t stampSpan = 0;
    int streamType = 0;
    // Transport streams: records, and the first picture size, per program,
    // kind and stream index.
    struct StreamCount {
        uint64_t records = 0;
        int width = 0;
        int height = 0;
        int sampleRate = 0;
        int channels = 0;
    };
    // Keyed by program, frame kind and stream index. PrintTransportStreams looks entries up with
    // the same three values in the same order, so the two must change together.
    std::map<std::tuple<int, int, int>, StreamCount> byStream;

    // Takes the records in stream order, since the codec, the sizes and the first time come from
    // the first record that has them, and the span depends on the previous stamp.
    void Add(const FrameRecord& r)
    {
        ++records;
        if (r.streamType == SP_STREAM_TS) {
            // In transport-stream records the second byte of tag96Bytes serves as the stream
            // index. The entry is made on first use, and damaged records are counted here too
            // because this comes before the status test.
            StreamCount& count = byStream[{ r.programNumber, r.frameKind, r.tag96Bytes[1] }];
            ++count.records;
            if (count.width == 0 && r.width > 0) {
                count.width = r.width;
                count.height = r.height;
            }
            if (count.sampleRate == 0 && r.sampleRate > 0) {
                count.sampleRate = r.sampleRate;
                count.channels = r.channels;
            }
        }
        if (r.frameKind == SP_FRAME_VIDEO) {
            ++video;
        } else if (r.frameKind == SP_FRAME_AUDIO) {
            ++audio;
        } else if (r.frameKind == SP_FRAME_DATA) {
            ++data;
        }
        if (r.status != SP_STATUS_OK) {
            ++damaged;
            ++byStatus[r.status];
            // A damaged record has been counted by kind and status, but its other fields are not
            // used, so it cannot set the codec, the picture size or the times.
            return;
        }
        if (r.frameKind == SP_FRAME_VIDEO) {
            if (videoCodec == 0) {
                videoCodec = r.encodeType;
            }
            // The width is tested apart from the codec, because the first video record may name a
            // codec without giving a size yet. The frame rate is taken from the same record as the
            // size.
            if (width == 0 && r.width > 0) {
                width = r.width;
                height = r.height;
                frameRate = r.frameRate;
            }
        }
        if (r.frameKind == SP_FRAME_AUDIO && audioCodec == 0) {
            audioCodec = r.encodeType;
            sampleRate = r.sampleRate;
            channels = r.channels;
        }
        if (r.year != 0) {
            if (!haveTime) {
                firstTime = r;
                haveTime = true;
            }
            lastTime = r;
        }
        if (r.frameKind == SP_FRAME_VIDEO || r.frameKind == SP_FRAME_AUDIO) {
            // The own containers keep a 16-bit millisecond clock that wraps:
            // add up the forward steps modulo its width.
            const bool sixteenBit =
                Korzan::StreamParser::StreamClockOf(r.streamType).wrapMs == Korzan::StreamParser::k16BitMsWrap;
            if (haveStamp) {
                // Unsigned subtraction handles the wrap of a 32-bit clock by itself. A 16-bit
                // clock needs the mask as well: going from 65500 to 40 gives 76 after it.
                uint32_t step = r.timeStamp - previousStamp;
                if (sixteenBit) {
                    step &= 0xFFFF;
                }
                // A step backwards (audio and video interleaved, B frames)
                // reads as a huge wrap; ignore it.
                if (step < (sixteenBit ? 0x8000u : 0x80000000u)) {
                    stampSpan += step;
                    previousStamp = r.timeStamp;
                }
            } else {
                haveStamp = true;
                previousStamp = r.timeStamp;
            }
        }
    }
};

void PrintSummaryText(std::FILE* out, const Options& options, const Summary& s)
{
    std::fprintf(out, "file: %s\n", options.file.c_str());
    if (s.streamType == 0) {
        std::fprintf(out, "format: not recognised\n");
    } else {
        std::fprintf(out, "format: %s (stream type %d)\n", StreamTypeName(s.streamType).c_str(), s.streamType);
    }
    std::fprintf(out, "records: %" PRIu64 " (video %" PRIu64 ", audio %" PRIu64 ", data %" PRIu64 ")\n", s.records,
        s.video, s.audio, s.data);
    std::fprintf(out, "damaged: %" PRIu64, s.damaged);
    if (!s.byStatus.empty()) {
        // The first status opens the bracket and later ones follow a comma, as in "damaged: 3
        // (status 1: 2, status 4: 1)".
        const char* separator = " (";
        for (const auto& [status, count] : s.byStatus) {
            std::fprintf(out, "%sstatus %d: %" PRIu64, separator, status, count);
            separator = ", ";
        }
        std::fprintf(out, ")");
    }
    std::fprintf(out, "\n");
    if (s.videoCodec != 0 || s.width != 0) {
        std::fprintf(
            out, "video: %s %dx%d %d fps\n", VideoCodecName(s.videoCodec).c_str(), s.width, s.height, s.frameRate);
    }
    if (s.audioCodec != 0 || s.sampleRate != 0) {
        std::fprintf(out, "audio: %s %d Hz %d ch\n", AudioCodecName(s.audioCodec).c_str(), s.sampleRate, s.channels);
    }
    if (s.haveTime) {
        std::fprintf(out, "first time: %s\n", WallClock(s.firstTime).c_str());
        std::fprintf(out, "last time: %s\n", WallClock(s.lastTime).c_str());
    }
    std::fprintf(out, "time-stamp span: %" PRIu64 "\n", s.stampSpan);
}

// Unlike the text form, this writes the codec, size and rate members even when they are unknown,
// as empty strings or zeros. Only the two times are left out when no undamaged record had a date.
void PrintSummaryJson(std::FILE* out, const Options& options, const Summary& s)
{
    JsonObject o;
    o.String("file", options.file);
    o.String("format", s.streamType == 0 ? std::string("not recognised") : StreamTypeName(s.streamType));
    o.Number("streamType", s.streamType);
    o.Number("records", s.records);
    o.Number("video", s.video);
    o.Number("audio", s.audio);
    o.Number("data", s.data);
    o.Number("damaged", s.damaged);
    // JSON member names must be strings, so the status codes are quoted: two records with status 1
    // and one with status 4 give {"1":2,"4":1}. With no damage the object is empty.
    std::string statuses = "{";
    for (const auto& [status, count] : s.byStatus) {
        statuses += (statuses.size() > 1 ? ",\"" : "\"") + std::to_string(status) + "\":" + std::to_string(count);
    }
    o.Raw("statusCounts", statuses + "}");
    o.String("videoCodec", VideoCodecName(s.videoCodec));
    o.String("audioCodec", AudioCodecName(s.audioCodec));
    o.Number("width", s.width);
    o.Number("height", s.height);
    o.Number("frameRate", s.frameRate);
    o.Number("sampleRate", s.sampleRate);
    o.Number("channels", s.channels);
    if (s.haveTime) {
        o.String("firstTime", WallClock(s.firstTime));
        o.String("lastTime", WallClock(s.lastTime));
    }
    o.Number("timeStampSpan", s.stampSpan);
    std::fprintf(out, "%s\n", o.Finish().c_str());
}

// The streams of a transport stream as its PMTs list them, with the
// records each gave; the lines ffprobe would print for its programs.
void PrintTransportStreams(std::FILE* out, int32_t handle, const Summary& s)
{
    int64_t count = 0;
    // Without a stream count there is nothing to list, so the summary simply ends without these
    // lines.
    if (StreamParser_GetParam(handle, "ts_stream_count", &count) != SP_OK) {
        return;
    }
    for (int64_t n = 0; n < count; ++n) {
        // Parameter names end in the stream's number, such as "ts_stream_pid_0". A parameter that
        // cannot be read leaves value at 0.
        auto get = [&](const char* name) {
            int64_t value = 0;
            StreamParser_GetParam(handle, (std::string(name) + std::to_string(n)).c_str(), &value);
            return static_cast<int>(value);
        };
        const int pid = get("ts_stream_pid_");
        const int program = get("ts_stream_program_");
        const int kind = get("ts_stream_kind_");
        const int encodeType = get("ts_stream_encode_type_");
        const int index = get("ts_stream_index_");
        // Stays all zero when no record matched, so a stream that the tables announce but that
        // gave nothing is still listed, with 0 records.
        Summary::StreamCount counted;
        auto found = s.byStream.find({ program, kind, index });
        if (found != s.byStream.end()) {
            counted = found->second;
        }
        const bool video = kind == SP_FRAME_VIDEO;
        std::string detail = video
            ? std::to_string(counted.width) + "x" + std::to_string(counted.height)
            : std::to_string(counted.sampleRate) + " Hz " + std::to_string(counted.channels) + " ch";
        std::fprintf(out, "program %d pid 0x%04X: %s %s (stream type 0x%02X) %s, %" PRIu64 " records\n", program, pid,
            video ? "video" : "audio", (video ? VideoCodecName(encodeType) : AudioCodecName(encodeType)).c_str(),
            get("ts_stream_type_"), detail.c_str(), counted.records);
    }
}

struct LogTarget {
    std::FILE* err;
};

// The user pointer is the LogTarget handed to StreamParser_SetLog. The text is written as it
// comes, with no line end added.
void SP_CALL WriteLog(const char* text, void* user)
{
    std::fputs(text, static_cast<LogTarget*>(user)->err);
}

// Reads the whole key file; the key itself never reaches any output.
bool ReadKey(const std::string& path, std::vector<uint8_t>* key)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    // The buffer is larger than the longest AES key, 32 bytes, so that a file that is too long
    // shows: one of 40 bytes gives a key of 40, which the caller's length check refuses, instead
    // of being cut to a usable length.
    uint8_t buffer[64];
    size_t length = std::fread(buffer, 1, sizeof(buffer), file.get());
    key->assign(buffer, buffer + length);
    std::memset(buffer, 0, sizeof(buffer));
    return std::ferror(file.get()) == 0;
}

// Owns one parser handle and destroys it on leaving the scope, which covers the many early returns
// in RunStreamProbe. A value of 0 means that creation failed and nothing is destroyed. Copying is
// disabled because two owners would destroy the same handle twice.
class Handle {
public:
    explicit Handle(int32_t value)
        : m_value(value)
    {
    }
    ~Handle()
    {
        if (m_value != 0) {
            StreamParser_Destroy(m_value);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int32_t Get() const { return m_value; }

private:
    int32_t m_value;
};

// Feeds the RTP packets of a capture one per input: per side (video,
// audio) the first stream whose payload type the map names is told to the
// parser and fed; every stream is counted.
template <class Drain>
bool FeedRtpCapture(
    const Options& options, int32_t handle, Drain& drain, std::vector<RtpStreamStats>* streams, std::string* problem)
{
    // Holds positions in *streams, not pointers, because push_back may move the elements.
    std::map<uint32_t, size_t> bySsrc;
    std::optional<uint32_t> videoSsrc;
    std::optional<uint32_t> audioSsrc;
    auto onPacket = [&](const uint8_t* packet, size_t length) {
        // The SSRC occupies bytes 8 to 11 of the RTP header, so the callback needs packets of at
        // least 12 bytes.
        const uint32_t ssrc = LoadBE32(packet + 8);
        // The top bit of this byte is the RTP marker and must be masked off: 0xE0 is payload type
        // 96 with the marker set.
        const int payloadType = packet[1] & 0x7F;
        // The size is taken before push_back, so it is the index the new element will get. For a
        // known SSRC, emplace changes nothing and returns the existing entry.
        auto [it, added] = bySsrc.emplace(ssrc, streams->size());
        if (added) {
            RtpStreamStats stats;
            stats.ssrc = ssrc;
            stats.payloadType = payloadType;
            streams->push_back(stats);
        }
        RtpStreamStats& stats = (*streams)[it->second];
        stats.Add(static_cast<uint16_t>(LoadBE16(packet + 2)));
        auto codec = options.rtpMap.find(payloadType);
        if (codec == options.rtpMap.end()) {
            // Packets with an unmapped payload type are counted above but not fed, even when their
            // SSRC is the chosen one.
            return;
        }
        std::optional<uint32_t>& chosen = codec->second.video ? videoSsrc : audioSsrc;
        if (!chosen) {
            chosen = ssrc;
            // The role also holds the codec's name, such as "video H264". It stays empty for
            // streams that are not chosen, and the summary then leaves it out.
            stats.role = codec->second.video ? "video " : "audio ";
            stats.role += codec->second.name;
            // The parser is told the payload type and codec before the stream's first packet goes
            // in. Audio also needs its clock rate and channel count, which come from the map.
            if (codec->second.video) {
                StreamParser_SetParam(handle, "rtp_payload_type", payloadType);
                StreamParser_SetParam(handle, "rtp_encode_type", codec->second.encodeType);
            } else {
                StreamParser_SetParam(handle, "rtp_audio_payload_type", payloadType);
                StreamParser_SetParam(handle, "rtp_audio_encode_type", codec->second.encodeType);
                StreamParser_SetParam(handle, "rtp_audio_sample", codec->second.clockRate);
                StreamParser_SetParam(handle, "rtp_audio_channels", codec->second.channels);
            }
        }
        if (*chosen != ssrc) {
            return;
        }
        // Draining after each packet lets records come out in step with the capture and not pile
        // up until its end.
        StreamParser_InputData(handle, packet, static_cast<uint32_t>(length));
        drain();
    };
    return ReadRtpCapture(options.file, onPacket, problem);
}

} // namespace

const char* StreamProbeUsage()
{
    return kUsage;
}

int RunStreamProbe(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    // The batch step looks at the arguments first and returns a status if it handled the run;
    // without one, the arguments are treated as a single-file run. A worker skips this, so that it
    // does not start a batch of its own.
    if (!InBatchWorker()) {
        if (std::optional<int> status = RunStreamProbeBatch(args, out, err)) {
            return *status;
        }
    }
    Options options;
    if (auto problem = ParseArguments(args, &options)) {
        std::fprintf(err, "streamprobe: %s\n%s", problem->c_str(), kUsage);
        return kProbeUsage;
    }

    LogTarget logTarget { err };
    // The log setting takes no handle and so applies to the whole library, which is why a batch
    // worker leaves it alone.
    if (!InBatchWorker()) {
        StreamParser_SetLog(options.verbose ? 6 : 0, options.verbose ? &WriteLog : nullptr, &logTarget);
    }

    std::vector<uint8_t> key;
    if (!options.keyFile.empty()) {
        if (!ReadKey(options.keyFile, &key)) {
            std::fprintf(err, "streamprobe: --key-file %s: cannot be read\n", options.keyFile.c_str());
            return kProbeUnreadable;
        }
        // The three lengths of AES-128, AES-192 and AES-256. An empty key file is refused here
        // too.
        if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
            std::fprintf(
                err, "streamprobe: --key-file %s: an AES key has 16, 24 or 32 bytes\n", options.keyFile.c_str());
            return kProbeUsage;
        }
    }

    // The input is opened before the extract files because opening those with "wb" empties them; a
    // mistyped input name then leaves earlier extracts untouched. With --rtp this handle only
    // proves that the file opens, since ReadRtpCapture is given the path.
    FilePtr input(std::fopen(options.file.c_str(), "rb"));
    int64_t fileSize = Platform::FileSizeOf(options.file.c_str());
    if (!input || fileSize < 0) {
        std::fprintf(err, "streamprobe: %s: cannot be read\n", options.file.c_str());
        return kProbeUnreadable;
    }
    FilePtr videoOut;
    FilePtr audioOut;
    if (!options.extractVideo.empty()) {
        videoOut.reset(std::fopen(options.extractVideo.c_str(), "wb"));
        if (!videoOut) {
            std::fprintf(err, "streamprobe: --extract-video %s: cannot be written\n", options.extractVideo.c_str());
            return kProbeUnreadable;
        }
    }
    if (!options.extractAudio.empty()) {
        audioOut.reset(std::fopen(options.extractAudio.c_str(), "wb"));
        if (!audioOut) {
            std::fprintf(err, "streamprobe: --extract-audio %s: cannot be written\n", options.extractAudio.c_str());
            return kProbeUnreadable;
        }
    }

    StreamParser_Init(nullptr);
    // options.forcedType remains 0 with --rtp, so the later tests on it still mean "the user gave
    // --type".
    const int32_t forcedType = options.rtp ? static_cast<int32_t>(SP_STREAM_RTP) : options.forcedType;
    Handle handle(forcedType != 0 ? StreamParser_CreateWithType(kParserBufferSize, forcedType)
                                  : StreamParser_Create(kParserBufferSize));
    if (handle.Get() == 0) {
        if (options.forcedType != 0) {
            std::fprintf(err, "streamprobe: --type %d: no parser for this stream type\n%s", options.forcedType, kUsage);
            return kProbeUsage;
        }
        std::fprintf(err, "streamprobe: the parser could not be created\n");
        return kProbeUnreadable;
    }
    if (!key.empty()) {
        StreamParser_SetDecryptKey(handle.Get(), kKeyTypeAes, key.data(), static_cast<uint32_t>(key.size()));
        // Overwrites this function's copy of the key. It has to come after the call above, which
        // would otherwise be given zeros.
        std::fill(key.begin(), key.end(), 0);
    }

    Summary summary;
    uint64_t offset = 0;
    // Takes out records until the parser has no more ready. It runs after each input and once more
    // after the flush, and the two feeding paths share it so that records are handled the same
    // way.
    auto drain = [&] {
        FrameRecord record {};
        while (StreamParser_GetFrame(handle.Get(), &record) == SP_OK) {
            summary.Add(record);
            if (options.frames) {
                std::string line = options.json ? RecordJson(record, offset) : RecordLine(record, offset);
                std::fprintf(out, "%s\n", line.c_str());
            }
            // Payloads of damaged records are not extracted, so the output files hold only data
            // whose status is OK. The target is null for data records and for a kind whose extract
            // option was not given.
            if (record.status == SP_STATUS_OK && record.payload != nullptr && record.payloadLength > 0) {
                std::FILE* target = record.frameKind == SP_FRAME_VIDEO ? videoOut.get()
                    : record.frameKind == SP_FRAME_AUDIO               ? audioOut.get()
                                                                       : nullptr;
                if (target != nullptr) {
                    std::fwrite(record.payload, 1, record.payloadLength, target);
                }
            }
            // Added after printing, so that a record shows where it starts: lengths of 100 and 50
            // give the offsets 0, 100 and 150. It is a sum of record lengths, not a position read
            // from the file, and damaged records count as well.
            offset += record.frameLength;
        }
    };

    std::vector<RtpStreamStats> rtpStreams;
    int32_t flushResult = SP_OK;
    if (options.rtp) {
        std::string problem;
        if (!FeedRtpCapture(options, handle.Get(), drain, &rtpStreams, &problem)) {
            std::fprintf(err, "streamprobe: %s: %s\n", options.file.c_str(), problem.c_str());
            return kProbeUnreadable;
        }
    } else {
        // Standard error must be a terminal, because the carriage returns that redraw the line
        // would clutter a log file.
        bool progress = fileSize > kProgressThreshold && Platform::IsTerminal(2);
        int lastPercent = -1;
        std::vector<uint8_t> block(options.blockSize);
        uint64_t done = 0;
        for (;;) {
            // A length of 0 means either the end of the file or an error; ferror tells them apart
            // after the loop.
            size_t length = std::fread(block.data(), 1, block.size(), input.get());
            if (length == 0) {
                break;
            }
            StreamParser_InputData(handle.Get(), block.data(), static_cast<uint32_t>(length));
            drain();
            done += length;
            if (progress) {
                // Multiplied before dividing, to keep the fraction: 50 MiB of 200 MiB gives 25.
                // The line is redrawn only when the whole percentage changes, not for each block.
                int percent = static_cast<int>(done * 100 / static_cast<uint64_t>(fileSize));
                if (percent != lastPercent) {
                    std::fprintf(err, "\rstreamprobe: %3d%%", percent);
                    lastPercent = percent;
                }
            }
        }
        bool readFailed = std::ferror(input.get()) != 0;
        // Tells the parser that no more input follows, and the drain after it collects the records
        // this releases. That happens even after a read error, so what was read is still reported
        // before the error return.
        flushResult = StreamParser_Flush(handle.Get());
        drain();
        if (progress) {
            std::fprintf(err, "\r                 \r");
        }
        if (readFailed) {
            std::fprintf(err, "streamprobe: %s: read error\n", options.file.c_str());
            return kProbeUnreadable;
        }
    }
    int32_t streamType = 0;
    StreamParser_GetStreamType(handle.Get(), &streamType);
    summary.streamType = streamType;
    // With --frames the record lines are the whole output and no summary follows. The transport
    // and RTP stream lists belong to the text summary only.
    if (!options.frames) {
        if (options.json) {
            PrintSummaryJson(out, options, summary);
        } else {
            PrintSummaryText(out, options, summary);
            if (streamType == SP_STREAM_TS) {
                PrintTransportStreams(out, handle.Get(), summary);
            }
            for (const RtpStreamStats& stream : rtpStreams) {
                std::fprintf(out,
                    "rtp stream: ssrc 0x%08X payload type %d, %" PRIu64 " packets, %" PRIu64 " lost%s%s\n", stream.ssrc,
                    stream.payloadType, stream.packets, stream.lost, stream.role.empty() ? "" : ", ",
                    stream.role.c_str());
            }
        }
    }
    // Written out before the messages below, so that results and errors appear in order when both
    // go to the same terminal.
    std::fflush(out);
    if (options.memory) {
        std::fprintf(err, "peak resident memory: %.1f MiB\n",
            static_cast<double>(Platform::PeakResidentBytes()) / (1024.0 * 1024.0));
    }
    // The summary has been printed by now even for an unknown format; the message and the exit
    // status are what mark the failure.
    if (streamType == 0) {
        std::fprintf(err, "streamprobe: %s: format not recognised\n", options.file.c_str());
        return kProbeUnrecognised;
    }
    // A parser that finds the stream is not its format after all (an MPEG-1
    // system stream met by the program-stream parser) says so at the end.
    if (flushResult == SP_ERR_UNKNOWN_FORMAT && summary.records == 0) {
        std::fprintf(err, "streamprobe: %s: refused by the %s parser: not its format\n", options.file.c_str(),
            StreamTypeName(streamType).c_str());
        return kProbeUnrecognised;
    }
    // A format the detector knows but the library has no parser for (a
    // handle cannot be made for its code) yields nothing: say so.
    if (options.forcedType == 0 && summary.records == 0 && !HasParser(streamType)) {
        std::fprintf(err, "streamprobe: %s: %s is recognised but cannot be parsed\n", options.file.c_str(),
            StreamTypeName(streamType).c_str());
        return kProbeUnrecognised;
    }
    // Damaged records do not change the status; they show only in the output.
    return kProbeDone;
}

} // namespace Korzan::Tools
