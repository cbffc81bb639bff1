/*
 * Copies the video and audio of one recording into an MP4, Matroska or MPEG-TS file, keeping the
 * coded pictures as they are and giving them new times, and runs many such jobs as a batch.
 * RunStreamRemux sorts batch from single job, and a single job is one Remuxer::Run: SetUp reads
 * ahead to choose the tracks, OpenOutput writes the header, Handle passes each record to Video or
 * Audio, and Finish drains the queues and renames the temporary file. Pictures wait in decoding
 * order until their display place and then a decoding time are known. Audio is placed against the
 * first picture written, so the video has to start first.
 */
#include "StreamRemux.h"

#include "AacEncoder.h"
#include "AudioFramer.h"
#include "Batch.h"
#include "PictureOrder.h"
#include "RemuxTimeline.h"
#include "StreamAnalzyer/StreamClock.h"
#include "StreamNames.h"

#include <StreamParser.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <system_error>

namespace Korzan::Tools {

namespace {

namespace SP = Korzan::StreamParser;

constexpr size_t kBlockSize = 8192;
constexpr uint32_t kParserBufferSize = 1048576;
constexpr int kKeyTypeAes = 1;
constexpr int kDefaultFrameRate = 25;
// Records read ahead before the output is set up: enough to find the first
// key frame, the audio beside it and whether the video has B pictures.
constexpr size_t kLookAheadRecords = 600;
constexpr size_t kLookAheadVideoAfterKey = 50;
// Pictures held back before a decoding time is given: deeper than any
// reordering of B pictures.
constexpr unsigned kReorderWindow = 8;
// A step between two pictures longer than this many frame durations (and
// half a second) is reported as a gap.
constexpr int64_t kGapFrames = 3;
// Counted clocks: the most frames a sequence gap may leave out.
constexpr int64_t kLongestSequenceGap = 25 * 3600;
constexpr size_t kGapsListed = 8;
// Payload buffers kept for reuse by the record reader.
constexpr size_t kSparePayloads = 16;

const char kUsage[] = "usage: streamremux [--format mp4|mkv|ts] [--from TIME] [--to TIME] [--no-audio]\n"
                      "                   [--keep-damaged] [--type CODE] [--key-file F] INPUT OUTPUT\n"
                      "       streamremux [options] [--jobs N] [--recursive DIR] INPUT... OUTDIR\n"
                      "TIME: seconds from the start (90, 12.5) or +H:MM:SS, or a wall-clock time\n"
                      "      (2026-12-23T08:30:00, 2026-12-23 08:30:00, or 08:30:00 on the first day)\n";

enum class Container { Mp4, Mkv, Ts };

// The name serves messages and is also the file extension in a batch, so it has to be one that
// ParseArguments maps back to the same container: .mkv and .ts by name, .mp4 as the default.
const char* ContainerName(Container c)
{
    return c == Container::Mp4 ? "mp4" : c == Container::Mkv ? "mkv" : "ts";
}

// "mov" gives Mp4 as well: whether the QuickTime muxer is used is decided in SetUp from the audio
// codec, not from this name.
std::optional<Container> ContainerFromName(const std::string& name)
{
    if (name == "mp4" || name == "mov") {
        return Container::Mp4;
    }
    if (name == "mkv" || name == "matroska") {
        return Container::Mkv;
    }
    if (name == "ts" || name == "mpegts") {
        return Container::Ts;
    }
    return std::nullopt;
}

// The meaning of ms follows kind: for Offset, milliseconds from the first video record; for
// WallClock, the count WallClockMs returns; for TimeOfDay, milliseconds after midnight. Two values
// can be compared only when their kinds agree.
struct CutTime {
    enum Kind { Offset, WallClock, TimeOfDay } kind = Offset;
    int64_t ms = 0;
};

// After ParseArguments succeeds, container is set, from --format or from the output's extension,
// so later code dereferences it unchecked. A forcedType of 0 lets the parser find the stream type
// itself, and an empty keyFile means no key.
struct Options {
    std::string input;
    std::string output;
    std::optional<Container> container;
    std::optional<CutTime> from;
    std::optional<CutTime> to;
    bool noAudio = false;
    bool keepDamaged = false;
    int forcedType = 0;
    std::string keyFile;
};

// Digits only: a sign, a space or an empty text fails and leaves *value alone. The digit limit is
// what keeps the sum from overflowing; the largest that callers pass is 9.
bool ParseUnsigned(const std::string& text, size_t maxDigits, int64_t* value)
{
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// "12", "12.5", "12.5s" as milliseconds.
bool ParseSeconds(std::string text, int64_t* ms)
{
    if (!text.empty() && text.back() == 's') {
        text.pop_back();
    }
    // Without a dot, find returns npos and substr(0, npos) takes the whole text, so "90" and
    // "12.5" share one path.
    const size_t dot = text.find('.');
    int64_t whole = 0;
    if (!ParseUnsigned(text.substr(0, dot), 9, &whole)) {
        return false;
    }
    int64_t fraction = 0;
    if (dot != std::string::npos) {
        std::string digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 3) {
            return false;
        }
        // Padding on the right makes the digits thousandths: "5" becomes "500" (12.5 is 12500 ms)
        // and "05" becomes "050" (12.05 is 12050 ms).
        digits.resize(3, '0');
        if (!ParseUnsigned(digits, 3, &fraction)) {
            return false;
        }
    }
    *ms = whole * 1000 + fraction;
    return true;
}

// "H:MM:SS[.mmm]" or "MM:SS[.mmm]" as milliseconds.
bool ParseClock(const std::string& text, int64_t* ms)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
        parts.push_back(text.substr(start, colon - start));
    }
    parts.push_back(text.substr(start));
    if (parts.size() < 2 || parts.size() > 3) {
        return false;
    }
    // Holds milliseconds despite its name, hence the limit of 60000. "1:02:03.5" comes out as (1 *
    // 60 + 2) * 60000 + 3500 = 3723500. The look at the last character for an "s" is valid because
    // ParseSeconds fails on an empty part.
    int64_t seconds = 0;
    if (!ParseSeconds(parts.back(), &seconds) || parts.back().back() == 's' || seconds >= 60000) {
        return false;
    }
    int64_t minutes = 0;
    int64_t hours = 0;
    // Minutes are held below 60 only when hours stand before them: "90:00" is ninety minutes,
    // while "1:90:00" is refused.
    if (!ParseUnsigned(parts[parts.size() - 2], 2, &minutes) || (parts.size() == 3 && minutes >= 60)) {
        return false;
    }
    if (parts.size() == 3 && !ParseUnsigned(parts[0], 4, &hours)) {
        return false;
    }
    *ms = (hours * 60 + minutes) * 60000 + seconds;
    return true;
}

// Tries the forms from plain to specific: seconds, then + and a clock, then a date with a clock,
// then a bare time of day. A bare clock needs two colons, so "08:30:00" is a time of day (30600000
// ms after midnight), while "08:30" without a plus is refused as ambiguous.
std::optional<CutTime> ParseTime(const std::string& text)
{
    CutTime cut;
    if (ParseSeconds(text, &cut.ms)) {
        return cut;
    }
    if (text.size() > 1 && text[0] == '+' && ParseClock(text.substr(1), &cut.ms)) {
        return cut;
    }
    // YYYY-MM-DD[T ]HH:MM:SS[.mmm]
    if (text.size() >= 19 && text[4] == '-' && text[7] == '-' && (text[10] == 'T' || text[10] == ' ')) {
        int64_t year = 0;
        int64_t month = 0;
        int64_t day = 0;
        int64_t clock = 0;
        if (ParseUnsigned(text.substr(0, 4), 4, &year) && ParseUnsigned(text.substr(5, 2), 2, &month) &&
            ParseUnsigned(text.substr(8, 2), 2, &day) && ParseClock(text.substr(11), &clock) && clock < 86400000) {
            // The date goes through the same function that RecordWall uses, so the cut and the
            // records count from one zero and compare directly. The clock is added afterwards and
            // brings its milliseconds along.
            std::optional<int64_t> midnight =
                WallClockMs(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), 0, 0, 0, 0);
            if (midnight) {
                cut.kind = CutTime::WallClock;
                cut.ms = *midnight + clock;
                return cut;
            }
        }
        // A text shaped like a date but with bad numbers ends here instead of being tried as a
        // time of day.
        return std::nullopt;
    }
    if (std::count(text.begin(), text.end(), ':') == 2 && ParseClock(text, &cut.ms) && cut.ms < 86400000) {
        cut.kind = CutTime::TimeOfDay;
        return cut;
    }
    return std::nullopt;
}

// Returns the text of the problem, or nothing when the options are complete. A repeated option
// overwrites the earlier value. The output's extension counts only when --format is absent.
std::optional<std::string> ParseArguments(const std::vector<std::string>& args, Options* options)
{
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Advances the loop's own index, so the value is not read again as an option or a file
        // name. It also means a value may begin with a dash.
        auto value = [&](std::string* out) -> bool {
            if (i + 1 >= args.size()) {
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string text;
        if (arg == "--no-audio") {
            options->noAudio = true;
        } else if (arg == "--keep-damaged") {
            options->keepDamaged = true;
        } else if (arg == "--format") {
            if (!value(&text)) {
                return "--format needs a value";
            }
            options->container = ContainerFromName(text);
            if (!options->container) {
                return "--format " + text + ": not mp4, mkv or ts";
            }
        } else if (arg == "--from" || arg == "--to") {
            if (!value(&text)) {
                return arg + " needs a value";
            }
            std::optional<CutTime> cut = ParseTime(text);
            if (!cut) {
                return arg + " " + text + ": not a time";
            }
            (arg == "--from" ? options->from : options->to) = cut;
        } else if (arg == "--type") {
            int64_t number = 0;
            if (!value(&text)) {
                return "--type needs a value";
            }
            if (!ParseUnsigned(text, 3, &number) || number < 1 || number > 255) {
                return "--type " + text + ": not a stream-type code";
            }
            options->forcedType = static_cast<int>(number);
        } else if (arg == "--key-file") {
            if (!value(&options->keyFile)) {
                return "--key-file needs a file name";
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return arg + ": unknown option";
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return positional.size() < 2 ? "INPUT and OUTPUT needed" : "one INPUT and one OUTPUT only";
    }
    options->input = positional[0];
    options->output = positional[1];
    if (!options->container) {
        // Compared in lower case, so "A.MKV" is Matroska. An extension not listed here, or none at
        // all, gives MP4.
        std::string extension = std::filesystem::path(options->output).extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        options->container = extension == ".mkv"           ? Container::Mkv
            : (extension == ".ts" || extension == ".m2ts") ? Container::Ts
                                                           : Container::Mp4;
    }
    // Cuts of different kinds, such as an offset and a time of day, cannot be ordered before the
    // recording's start time is known, so they pass here.
    if (options->from && options->to && options->from->kind == options->to->kind &&
        options->to->ms <= options->from->ms) {
        return "--to must come after --from";
    }
    return std::nullopt;
}

// The temporary outputs being written, removed when the process is
// interrupted or ended (SIGINT, SIGTERM, SIGHUP): a fixed table that the signal
// handler reads without locks.
constexpr size_t kTempSlots = 64;
constexpr size_t kTempPathMax = 4096;
// The path is filled in while used is false and published by storing true with release order. The
// handler loads used with acquire order, so it sees either no entry or a complete path.
struct TempSlot {
    std::atomic<bool> used { false };
    char path[kTempPathMax] = {};
};
TempSlot g_tempSlots[kTempSlots];
std::mutex g_tempSlotsLock;

// Calls only functions allowed inside a signal handler, and takes no lock, because the interrupted
// thread may be holding g_tempSlotsLock. The default action is restored and the signal raised
// again, so the process still ends by that signal and its parent sees so.
extern "C" void RemoveTemporaryOutputs(int signal)
{
    for (TempSlot& slot : g_tempSlots) {
        if (slot.used.load(std::memory_order_acquire)) {
            ::unlink(slot.path);
        }
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Handlers belong to the whole process, while RunStreamRemux comes here on each call, batch jobs
// included; call_once installs them a single time.
void CatchInterruptions()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
            struct sigaction previous = {};
            // A signal the process was started ignoring (a background job's
            // SIGINT, nohup's SIGHUP) stays ignored.
            if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction action = {};
            action.sa_handler = &RemoveTemporaryOutputs;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
    });
}

// Holds a temporary output's path in the table while it exists.
class TempRegistration {
public:
    // A path that is too long, or a full table, leaves the output unregistered. It is still
    // written, and the Remuxer's destructor still removes it after a failure; only the signal
    // handler does not know of it.
    void Set(const std::string& path)
    {
        Clear();
        if (path.size() >= kTempPathMax) {
            return;
        }
        std::lock_guard<std::mutex> lock(g_tempSlotsLock);
        for (size_t i = 0; i < kTempSlots; ++i) {
            // A relaxed load is enough here: slots are claimed and given back under the lock, and
            // the handler only reads.
            if (!g_tempSlots[i].used.load(std::memory_order_relaxed)) {
                std::memcpy(g_tempSlots[i].path, path.c_str(), path.size() + 1);
                g_tempSlots[i].used.store(true, std::memory_order_release);
                m_slot = static_cast<int>(i);
                return;
            }
        }
    }
    // May be called repeatedly, since m_slot returns to -1. The path text stays in the slot but is
    // ignored once used is false.
    void Clear()
    {
        if (m_slot >= 0) {
            std::lock_guard<std::mutex> lock(g_tempSlotsLock);
            g_tempSlots[m_slot].used.store(false, std::memory_order_release);
            m_slot = -1;
        }
    }
    ~TempRegistration() { Clear(); }

private:
    int m_slot = -1;
};

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

struct FileCloser {
    void operator()(std::FILE* file) const
    {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool ReadKey(const std::string& path, std::vector<uint8_t>* key)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    // Larger than the longest AES key, so that a file with too many bytes shows by its length: a
    // 32-byte key followed by a line end reads as 33 bytes, and Open refuses it rather than
    // cutting it short.
    uint8_t buffer[64];
    size_t length = std::fread(buffer, 1, sizeof(buffer), file.get());
    key->assign(buffer, buffer + length);
    std::memset(buffer, 0, sizeof(buffer));
    return std::ferror(file.get()) == 0;
}

// One record with its payload copied out of the parser's buffers.
struct Frame {
    // In a Frame handed out by RecordSource::Next the record's data pointers are null; its numbers
    // (status, stamps, sizes, codec) stay valid. The bytes are in payload and codecData.
    FrameRecord record {};
    std::vector<uint8_t> payload;
    std::vector<uint8_t> codecData; // the record's codec configuration, if it carries one
};

// The records of one input, read through the C interface in 8192-byte
// pieces as the playback adaptor feeds them.
class RecordSource {
public:
    ~RecordSource()
    {
        if (m_handle != 0) {
            StreamParser_Destroy(m_handle);
        }
    }

    // On failure the message and the exit status.
    bool Open(const Options& options, std::string* problem, int* status)
    {
        // The key file is checked before the input is opened, so a wrong --key-file is reported
        // first, and a wrong length counts as a usage error.
        std::vector<uint8_t> key;
        if (!options.keyFile.empty()) {
            if (!ReadKey(options.keyFile, &key)) {
                *problem = "--key-file " + options.keyFile + ": cannot be read";
                *status = kRemuxUnreadable;
                return false;
            }
            if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
                *problem = "--key-file " + options.keyFile + ": an AES key has 16, 24 or 32 bytes";
                *status = kRemuxUsage;
                return false;
            }
        }
        std::error_code error;
        // On Linux fopen opens a directory for reading without complaint and only the first read
        // fails, so it is tested for here to give a clear message.
        if (std::filesystem::is_directory(options.input, error)) {
            *problem = options.input + ": is a directory";
            *status = kRemuxUnreadable;
            return false;
        }
        m_file.reset(std::fopen(options.input.c_str(), "rb"));
        if (!m_file) {
            *problem = options.input + ": cannot be read (" + std::strerror(errno) + ")";
            *status = kRemuxUnreadable;
            return false;
        }
        StreamParser_Init(nullptr);
        m_handle = options.forcedType != 0 ? StreamParser_CreateWithType(kParserBufferSize, options.forcedType)
                                           : StreamParser_Create(kParserBufferSize);
        if (m_handle == 0) {
            *problem = options.forcedType != 0
                ? "--type " + std::to_string(options.forcedType) + ": no parser for this stream type"
                : std::string("the parser could not be created");
            *status = options.forcedType != 0 ? kRemuxUsage : kRemuxUnreadable;
            return false;
        }
        if (!key.empty()) {
            // The key has to be in place before Next feeds the first block, because parsing starts
            // with that block.
            StreamParser_SetDecryptKey(m_handle, kKeyTypeAes, key.data(), static_cast<uint32_t>(key.size()));
            std::fill(key.begin(), key.end(), 0);
        }
        m_block.resize(kBlockSize);
        return true;
    }

    // The next record, or false at the end.
    bool Next(Frame* frame)
    {
        // One block may complete no record, one or several, so blocks are fed until at least one
        // record is queued. Each round drains the parser completely, and m_ready hands the records
        // out in the parser's order.
        while (m_ready.empty() && !m_ended) {
            size_t length = std::fread(m_block.data(), 1, m_block.size(), m_file.get());
            // A length of 0 means the end or a read error, which ferror tells apart. Either way
            // the parser is flushed once, and the loop below then collects the records it still
            // held back.
            if (length == 0) {
                m_readError = std::ferror(m_file.get()) != 0;
                StreamParser_Flush(m_handle);
                m_ended = true;
            } else {
                StreamParser_InputData(m_handle, m_block.data(), static_cast<uint32_t>(length));
            }
            FrameRecord record {};
            while (StreamParser_GetFrame(m_handle, &record) == SP_OK) {
                Frame& copy = m_ready.emplace_back();
                if (!m_spare.empty()) {
                    copy.payload.swap(m_spare.back()); // its room, from a frame already used
                    m_spare.pop_back();
                }
                copy.record = record;
                if (record.payload != nullptr && record.payloadLength > 0) {
                    copy.payload.assign(record.payload, record.payload + record.payloadLength);
                } else {
                    copy.payload.clear();
                }
                copy.codecData.clear();
                if (record.codecData != nullptr && record.codecDataLength > 0) {
                    copy.codecData.assign(record.codecData, record.codecData + record.codecDataLength);
                }
                // The pointers die with the parser's buffers.
                copy.record.payload = nullptr;
                copy.record.frameData = nullptr;
                copy.record.codecData = nullptr;
                copy.record.tag9CData = nullptr;
                copy.record.tagB0Data = nullptr;
                copy.record.tagB1Data = nullptr;
            }
        }
        if (m_ready.empty()) {
            return false;
        }
        // The caller's old payload keeps its room for a later record.
        Frame& front = m_ready.front();
        frame->record = front.record;
        frame->payload.swap(front.payload);
        frame->codecData.swap(front.codecData);
        // After the swap, front holds the caller's previous buffer. Up to sixteen of these are
        // kept for the copy above to refill, which saves an allocation for each record; further
        // ones are freed with the frame.
        if (m_spare.size() < kSparePayloads) {
            m_spare.push_back(std::move(front.payload));
        }
        m_ready.pop_front();
        return true;
    }

    bool ReadError() const { return m_readError; }
    // SetUp asks after reading ahead, when the parser has seen data, and takes 0 as a format that
    // was not recognised.
    int StreamType() const
    {
        int32_t type = 0;
        StreamParser_GetStreamType(m_handle, &type);
        return type;
    }

private:
    FilePtr m_file;
    int32_t m_handle = 0;
    std::vector<uint8_t> m_block;
    std::deque<Frame> m_ready;
    std::vector<std::vector<uint8_t>> m_spare;
    bool m_ended = false;
    bool m_readError = false;
};

// Each Motion JPEG picture stands alone, so it counts as a key picture whatever its subtype says.
// The answer decides where the output may start, where --to may end it and which packets carry the
// key flag.
bool IsKeyPicture(const FrameRecord& r)
{
    return r.frameSubType == SP_SUBTYPE_I || r.frameSubType == SP_SUBTYPE_I_18 || r.frameSubType == SP_SUBTYPE_I_20 ||
        r.encodeType == SP_ENC_MJPEG;
}

// AV_CODEC_ID_NONE tells SetUp that the codec has no place in the output: such a record cannot
// become the key frame, and if no other video is found its codec is named in the message.
AVCodecID VideoCodecId(int encodeType)
{
    switch (encodeType) {
    case SP_ENC_H264:
    case SP_ENC_H264_CONTAINER:
        return AV_CODEC_ID_H264;
    case SP_ENC_H265:
        return AV_CODEC_ID_HEVC;
    case SP_ENC_MPEG4:
        return AV_CODEC_ID_MPEG4;
    case SP_ENC_MPEG2:
        return AV_CODEC_ID_MPEG2VIDEO;
    case SP_ENC_MJPEG:
        return AV_CODEC_ID_MJPEG;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// How an audio codec goes into a container: as it is, as AAC made here, or
// not at all.
struct AudioPlan {
    // A codec of AV_CODEC_ID_NONE means no audio track, with the reason in problem. When transcode
    // is set, codec is that of the result (AAC), and transcode names the coding of the samples in
    // the records.
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::optional<SampleCoding> transcode;
    bool movStyle = false; // MP4 written as QuickTime, which holds G.711 and PCM
    std::string problem; // why the audio is left out
};

// AAC, MP2 and MP3 return early and go into each container unchanged. G.711 and PCM reach the end,
// where the container decides: converted to AAC for TS, kept in a QuickTime-style file for MP4,
// kept as they are for Matroska.
AudioPlan PlanAudio(const FrameRecord& r, Container container)
{
    AudioPlan plan;
    std::optional<SampleCoding> samples;
    switch (r.encodeType) {
    case SP_ENC_AUDIO_G711A:
        plan.codec = AV_CODEC_ID_PCM_ALAW;
        samples = SampleCoding::ALaw;
        break;
    case SP_ENC_AUDIO_G711U:
        plan.codec = AV_CODEC_ID_PCM_MULAW;
        samples = SampleCoding::MuLaw;
        break;
    case SP_ENC_AUDIO_PCM:
        // Any bit depth other than 8, an unset one included, is taken as 16-bit little-endian.
        plan.codec = r.bitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
        samples = r.bitsPerSample == 8 ? SampleCoding::Pcm8 : SampleCoding::Pcm16;
        break;
    case SP_ENC_AUDIO_AAC:
        plan.codec = AV_CODEC_ID_AAC;
        return plan;
    case SP_ENC_AUDIO_MPEG:
        plan.codec = AV_CODEC_ID_MP2;
        return plan;
    case SP_ENC_AUDIO_MP3:
        plan.codec = AV_CODEC_ID_MP3;
        return plan;
    default:
        plan.problem = (AudioCodecName(r.encodeType).empty() ? "audio of a codec the recording does not name (code " +
                                   std::to_string(r.encodeType) + ")"
                                                             : AudioCodecName(r.encodeType) + " audio") +
            " has no place in a standard file: left out";
        return plan;
    }
    // Raw samples have no header that gives these values, and both the stream's parameters and the
    // packet durations are computed from them, so a record without them cannot be written.
    if (r.sampleRate <= 0 || r.channels <= 0 || r.channels > 8) {
        plan.codec = AV_CODEC_ID_NONE;
        plan.problem = "the audio records give no sample rate or channel count: audio left out";
        return plan;
    }
    if (container == Container::Ts) {
        plan.transcode = samples;
        plan.codec = AV_CODEC_ID_AAC;
    } else if (container == Container::Mp4) {
        plan.movStyle = true;
    }
    return plan;
}

// The parameter sets (H.264, H.265) or the headers before the first picture
// (MPEG-4, MPEG-2) of a key frame, as the codec's extradata.
std::vector<uint8_t> CodecHeaders(AVCodecID codec, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> headers;
    const size_t size = payload.size();
    auto startCodeAt = [&](size_t i) {
        return i + 3 <= size && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1;
    };
    std::vector<size_t> units; // position of the byte after each 00 00 01
    // The bound leaves at least one byte after each start code, so each position in units can be
    // read without a further check. For 00 00 00 01 67 the match is at index 1 and the unit begins
    // at index 4, the byte 67.
    for (size_t i = 0; i + 3 < size; ++i) {
        if (startCodeAt(i)) {
            units.push_back(i + 3);
            i += 2;
        }
    }
    if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) {
        // Only a complete set (SPS and PPS, and a VPS for H.265) makes the
        // codec's configuration record; the muxers take it from the
        // pictures otherwise.
        std::set<int> types;
        for (size_t n = 0; n < units.size(); ++n) {
            size_t begin = units[n];
            // A unit runs up to the first byte of the next start code, which lies 3 before the
            // next unit's position, or to the end of the payload for the last one.
            size_t end = n + 1 < units.size() ? units[n + 1] - 3 : size;
            while (end > begin && payload[end - 1] == 0) {
                --end; // the zero byte of a four-byte start code
            }
            // H.264 has the unit type in the low five bits of the first byte: 0x67 gives 7 (SPS),
            // 0x68 gives 8 (PPS). H.265 has it in six bits above the lowest: 0x40 gives 32 (VPS),
            // 0x42 gives 33 (SPS), 0x44 gives 34 (PPS).
            const int type = codec == AV_CODEC_ID_H264 ? payload[begin] & 0x1F : (payload[begin] >> 1) & 0x3F;
            const bool parameterSet = codec == AV_CODEC_ID_H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
            if (parameterSet && end > begin + 1) {
                types.insert(type);
                headers.insert(headers.end(), { 0, 0, 0, 1 });
                headers.insert(headers.end(), payload.begin() + static_cast<std::ptrdiff_t>(begin),
                    payload.begin() + static_cast<std::ptrdiff_t>(end));
            }
        }
        // The set counts kinds, not units: two PPS beside one SPS still make 2, and both PPS are
        // in the headers. With a kind missing the result is emptied, and SetUp then gives the
        // stream no extradata.
        if (types.size() != (codec == AV_CODEC_ID_H264 ? 2u : 3u)) {
            headers.clear();
        }
    } else if (codec == AV_CODEC_ID_MPEG4 || codec == AV_CODEC_ID_MPEG2VIDEO) {
        // Start code values of a picture and of a group of pictures. What lies before the first of
        // either is copied from the payload's first byte on. If that is nothing, or neither code
        // occurs, the headers stay empty.
        const uint8_t picture = codec == AV_CODEC_ID_MPEG4 ? 0xB6 : 0x00;
        const uint8_t gop = codec == AV_CODEC_ID_MPEG4 ? 0xB3 : 0xB8;
        for (size_t at : units) {
            if (payload[at] == picture || payload[at] == gop) {
                headers.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(at - 3));
                break;
            }
        }
    }
    return headers;
}

// 12045 ms gives "12.045"; padding to three digits keeps 45 ms from reading as .45.
std::string Seconds(int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRId64 ".%03d", ms / 1000, static_cast<int>(std::llabs(ms % 1000)));
    return text;
}

std::string WallText(int64_t wallMs, bool iso)
{
    // Back from days since 0000-03-01 to a civil date.
    const int64_t days = wallMs / 86400000;
    const int64_t inDay = wallMs % 86400000;
    // The calendar repeats after 400 years, which are 146097 days. The years are counted from 1
    // March, so that a leap day falls at the very end of its year and does not shift the months
    // before it.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // The month counted from March as 0. Day 0 of the year gives 0, so 1 March. Day 306 gives
    // (1530 + 2) / 153 = 10, so month 1, and the day is 306 - 306 + 1 = 1: 1 January, for which
    // the civil year below is one higher.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[48];
    // The ISO form appends 000 to the milliseconds to write microseconds, and its Z involves no
    // zone conversion: the digits are those of the recorder's clock. The short form has no place
    // for the last argument, which printf ignores.
    std::snprintf(text, sizeof(text), iso ? "%04d-%02d-%02dT%02d:%02d:%02d.%03d000Z" : "%04d-%02d-%02d %02d:%02d:%02d",
        static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(inDay / 3600000),
        static_cast<int>(inDay / 60000 % 60), static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
    return text;
}

std::optional<int64_t> RecordWall(const FrameRecord& r)
{
    return WallClockMs(r.year, r.month, r.day, r.hour, r.minute, r.second, r.millisecond);
}

// A packet waiting for its presentation or decoding time.
struct PendingPicture {
    // A plain pointer that the m_pending queue owns: copying the struct does not copy the packet.
    // FlushPictures takes the packet over when it removes the entry, and the destructor frees
    // those left in the queue.
    AVPacket* packet = nullptr;
    bool ptsKnown = false;
    uint64_t id = 0;
};

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// What the summary reports.
struct Report {
    uint64_t videoWritten = 0;
    uint64_t keyWritten = 0;
    uint64_t audioWritten = 0;
    std::map<int, uint64_t> damaged; // status -> records left out
    uint64_t damagedKept = 0;
    uint64_t beforeKey = 0; // pictures before the first key frame
    uint64_t beforeFrom = 0;
    uint64_t afterTo = 0;
    uint64_t otherCodec = 0; // video of a second codec, audio of a second codec
    uint64_t audioLeftOut = 0;
    uint64_t otherProgram = 0; // records of the programs not written
    std::vector<std::string> gaps;
    uint64_t gapCount = 0;
    uint32_t resets = 0;
};

class Remuxer {
public:
    Remuxer(const Options& options, std::FILE* err)
        : m_options(options)
        , m_err(err)
    {
    }
    // Also the clean-up after a failure at any step. The file is closed before it is removed, and
    // it is removed only if Finish did not rename it. The registration is cleared last, so that a
    // signal arriving before then still finds the path.
    ~Remuxer()
    {
        for (PendingPicture& p : m_pending) {
            av_packet_free(&p.packet);
        }
        if (m_context != nullptr) {
            if (m_context->pb != nullptr) {
                avio_closep(&m_context->pb);
            }
            avformat_free_context(m_context);
        }
        if (!m_tempPath.empty() && !m_renamed) {
            std::error_code error;
            std::filesystem::remove(m_tempPath, error);
        }
        m_tempRegistration.Clear();
    }

    int Run();

private:
    void Message(const std::string& text) { std::fprintf(m_err, "streamremux: %s\n", text.c_str()); }
    int Fail(int status, const std::string& text)
    {
        Message(text);
        return status;
    }

    bool SetUp(std::string* problem, int* status);
    bool OpenOutput(std::string* problem);
    bool Handle(Frame& frame);
    bool Video(Frame& frame);
    bool Audio(Frame& frame);
    bool WriteFramedAudio(bool ended);
    bool FlushPictures(bool ended);
    bool ApplyReleased(AVPacket* current, PendingPicture* currentPicture);
    int64_t NextShownTime();
    bool Write(AVPacket* packet, AVRational timeBase, int streamIndex);
    bool Finish(std::string* problem);
    void NoteGap(const std::string& text)
    {
        ++m_report.gapCount;
        if (m_report.gaps.size() < kGapsListed) {
            m_report.gaps.push_back(text);
        }
    }
    void PrintSummary();
    bool CutReached(const std::optional<CutTime>& cut, int64_t offsetMs, std::optional<int64_t> wallMs);

    // Held by reference, so the Options must outlive this object.
    const Options& m_options;
    std::FILE* m_err;
    RecordSource m_source;
    // A deque, because SetUp holds pointers to the key frame and the audio record in it while it
    // goes on appending: push_back on a deque leaves its elements where they are, whereas a vector
    // would move them.
    std::deque<Frame> m_lookAhead;

    AVFormatContext* m_context = nullptr;
    std::string m_tempPath;
    TempRegistration m_tempRegistration;
    bool m_renamed = false;
    bool m_headerWritten = false;
    std::string m_writeError = "write error"; // what the muxer said last

    // Video.
    AVStream* m_videoStream = nullptr;
    int m_videoEncode = 0;
    int m_width = 0;
    int m_height = 0;
    int m_frameRate = kDefaultFrameRate;
    bool m_counted = false; // no clock: the pictures are counted at the frame rate
    bool m_hasB = false;
    AVRational m_videoBase { 1, 1000 };
    int64_t m_stepMs = 40;
    std::optional<ClockUnwrapper> m_videoClock;
    std::optional<DecodeTimes> m_decodeTimes;
    DisplayOrder m_order;
    std::optional<PictureOrderReader> m_orderReader;
    std::vector<DisplayOrder::Release> m_released;
    uint64_t m_nextPictureId = 0;
    std::deque<PendingPicture> m_pending;
    // Clocked video: the stamps (ms from the first picture written) of the
    // pictures not yet given a presentation time, smallest first.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> m_stamps;
    int64_t m_lastShown = INT64_MIN; // the last presentation time given
    bool m_started = false;
    bool m_stopped = false;
    int64_t m_origin = 0; // the continuous time of the first picture written
    int64_t m_lastVideoTime = 0;
    bool m_haveLastVideo = false;
    int64_t m_lastDts = INT64_MIN;
    uint32_t m_lastSeq = 0;
    int64_t m_decodeCount = 0; // counted clocks: pictures and sequence gaps so far
    // The time of the first video record read, written or not; --from and --to offsets count from
    // it. It differs from m_origin once a cut applies: with --from 90 and the next key frame at 92
    // s, m_firstTime stays 0 and m_origin is 92000.
    int64_t m_firstTime = 0;
    bool m_haveFirstTime = false;
    std::optional<int64_t> m_firstWall;
    std::optional<int64_t> m_lastMinute;
    std::vector<std::pair<int64_t, std::string>> m_chapters; // output ms, title
    int64_t m_endMs = 0;

    // Audio.
    AVStream* m_audioStream = nullptr;
    AudioPlan m_audioPlan;
    int m_audioEncode = 0;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_bytesPerSample = 1;
    std::optional<ClockUnwrapper> m_audioClock;
    AVRational m_audioBase { 1, 1000 };
    std::unique_ptr<AacEncoder> m_encoder;
    std::optional<AudioFramer> m_framer; // MPEG audio and ADTS AAC: whole frames cut from the records
    // INT64_MIN means that no audio has gone out yet. The unit is a millisecond for copied audio
    // and a sample for audio that passes through the encoder.
    int64_t m_audioEnd = INT64_MIN; // end of the last audio packet, in m_audioBase
    int64_t m_samplesOut = 0;

    std::optional<uint16_t> m_program; // the program written, of a multiplex of several
    // Clocked video with B pictures whose records repeat stamps: the stamps
    // cannot all be presentation times, and the pictures are counted in
    // display order at the frame rate instead.
    bool m_countShown = false;

    // The clock both tracks share: its first stamp and period.
    bool m_haveFirstStamp = false;
    // With video present this is the video's first stamp, because Audio returns before using it
    // until a picture has been accepted. Without video it is the first audio stamp.
    uint32_t m_firstStamp = 0;
    SP::StreamClock m_clock {};

    // Reused for each copied audio packet: av_interleaved_write_frame takes over the data and
    // leaves the packet blank for the next one. Run checks that the allocation succeeded.
    std::unique_ptr<AVPacket, PacketFree> m_packet { av_packet_alloc() };
    Report m_report;
};

// With no cut given the answer is true, which suits --from; the caller tests separately that --to
// exists. A record without a wall clock does not reach a cut given as a date or a time of day, so
// a recording without one yields no pictures for such a --from.
bool Remuxer::CutReached(const std::optional<CutTime>& cut, int64_t offsetMs, std::optional<int64_t> wallMs)
{
    if (!cut) {
        return true;
    }
    switch (cut->kind) {
    case CutTime::Offset:
        return offsetMs >= cut->ms;
    case CutTime::WallClock:
        return wallMs && *wallMs >= cut->ms;
    case CutTime::TimeOfDay:
        if (!wallMs || !m_firstWall) {
            return false;
        }
        {
            // Midnight of the day of the first wall clock seen, plus the time asked for. In a
            // recording that begins at 22:00, 23:00:00 is an hour in, while 06:00:00 is the
            // morning before the start and is reached at once.
            int64_t target = *m_firstWall - *m_firstWall % 86400000 + cut->ms;
            return *wallMs >= target;
        }
    }
    return false;
}

// Fixes the tracks, their codecs and their time bases before a byte is written, because the header
// cannot be changed afterwards. The records read here stay in m_lookAhead, and Run handles them
// like the rest. A track that cannot be written is dropped with a message if it is audio, and ends
// the job if it is video.
bool Remuxer::SetUp(std::string* problem, int* status)
{
    // Read ahead to the first good key frame and the audio beside it.
    const Frame* key = nullptr;
    const Frame* audio = nullptr;
    size_t videoAfterKey = 0;
    Frame frame;
    while (m_lookAhead.size() < kLookAheadRecords && m_source.Next(&frame)) {
        m_lookAhead.push_back(std::move(frame));
        const Frame& f = m_lookAhead.back();
        // Damaged records help to choose the tracks only with --keep-damaged. The key frame has to
        // be undamaged even then, because the codec headers are taken from it.
        const bool usable = (f.record.status == SP_STATUS_OK || m_options.keepDamaged) && !f.payload.empty();
        if (!usable) {
            continue;
        }
        if (f.record.frameKind == SP_FRAME_VIDEO && VideoCodecId(f.record.encodeType) != AV_CODEC_ID_NONE) {
            if (key == nullptr && IsKeyPicture(f.record) && f.record.status == SP_STATUS_OK) {
                key = &f;
            } else if (key != nullptr) {
                ++videoAfterKey;
                m_hasB = m_hasB || f.record.frameSubType == SP_SUBTYPE_B;
            }
        }
        // The first usable audio record is taken. If it turns out to belong to another program
        // than the key frame, a later one from the key frame's program replaces it.
        if (f.record.frameKind == SP_FRAME_AUDIO && !m_options.noAudio &&
            (audio == nullptr ||
                (key != nullptr && audio->record.programNumber != key->record.programNumber &&
                    f.record.programNumber == key->record.programNumber))) {
            audio = &f; // of the key frame's program, where a multiplex has several
        }
        // Fifty pictures after the key frame are taken as enough to show B pictures. A recording
        // without audio does not meet this condition unless --no-audio is given, and is read up to
        // the limit on records instead.
        if (key != nullptr && (audio != nullptr || m_options.noAudio) && videoAfterKey >= kLookAheadVideoAfterKey) {
            break;
        }
    }
    if (m_source.ReadError()) {
        *problem = m_options.input + ": read error";
        *status = kRemuxUnreadable;
        return false;
    }
    const int streamType = m_source.StreamType();
    if (streamType == 0) {
        *problem = m_options.input + ": format not recognised";
        *status = kRemuxUnrecognised;
        return false;
    }
    m_clock = SP::StreamClockOf(streamType);

    // Video of a codec the library names but no standard file holds.
    if (key == nullptr) {
        for (const Frame& f : m_lookAhead) {
            if (f.record.frameKind == SP_FRAME_VIDEO && f.record.status == SP_STATUS_OK &&
                VideoCodecId(f.record.encodeType) == AV_CODEC_ID_NONE && f.record.encodeType != 0) {
                *problem = m_options.input + ": " + VideoCodecName(f.record.encodeType) +
                    " video cannot be written into a standard file";
                *status = kRemuxUnrecognised;
                return false;
            }
        }
    }
    // A multiplex of several programs: the first key frame's program is
    // written, the others are left out.
    if (key != nullptr && key->record.programCount > 1) {
        // Left empty when the recording has a single program, and Handle then compares no program
        // numbers.
        m_program = key->record.programNumber;
        if (audio != nullptr && audio->record.programNumber != *m_program) {
            audio = nullptr;
        }
    } else if (key == nullptr && audio != nullptr && audio->record.programCount > 1) {
        m_program = audio->record.programNumber;
    }
    if (key == nullptr && audio == nullptr) {
        *problem = m_options.input + ": " + StreamTypeName(streamType) +
            (m_lookAhead.empty() ? " recording holds no frame that can be read"
                                 : " recording holds no good key frame and no audio to write");
        *status = kRemuxUnrecognised;
        return false;
    }

    m_context = nullptr;
    const Container container = *m_options.container;
    if (audio != nullptr) {
        m_audioPlan = PlanAudio(audio->record, container);
        if (m_audioPlan.codec == AV_CODEC_ID_NONE) {
            Message(m_audioPlan.problem);
            audio = nullptr;
        }
    }
    // G.711 and PCM audio need the QuickTime muxer; the plan's flag counts only while the audio is
    // still to be written.
    const char* muxer = container == Container::Mkv  ? "matroska"
        : container == Container::Ts                 ? "mpegts"
        : (audio != nullptr && m_audioPlan.movStyle) ? "mov"
                                                     : "mp4";
    if (int result = avformat_alloc_output_context2(&m_context, nullptr, muxer, nullptr); result < 0) {
        *problem = std::string("libavformat has no ") + muxer + " muxer: " + AvError(result);
        *status = kRemuxUnreadable;
        return false;
    }

    if (key != nullptr) {
        const FrameRecord& r = key->record;
        const AVCodecID codec = VideoCodecId(r.encodeType);
        // Only an answer of 0 refuses the codec. libavformat returns a negative number when a
        // muxer cannot tell, and that passes here.
        if (!avformat_query_codec(m_context->oformat, codec, FF_COMPLIANCE_NORMAL)) {
            *problem = VideoCodecName(r.encodeType) + " video cannot go into " + ContainerName(container) +
                ": choose another --format";
            *status = kRemuxUsage;
            return false;
        }
        m_videoEncode = r.encodeType;
        m_width = r.width;
        m_height = r.height;
        if (r.frameRate > 0 && r.frameRate <= 240) {
            m_frameRate = r.frameRate;
        }
        // Whole milliseconds: 25 frames/s gives 40, 30 gives 33. On a clocked recording without B
        // pictures NextShownTime later adjusts the value to the real spacing.
        m_stepMs = std::max(1, 1000 / m_frameRate);
        // Without a clock, one tick of the time base is one picture, so the display index serves
        // as the time with no rounding. With a clock the ticks are milliseconds.
        m_counted = m_clock.source == SP::ClockSource::FrameCount;
        m_videoBase = m_counted ? AVRational { 1, m_frameRate } : AVRational { 1, 1000 };
        // The delay of two frames leaves room for B pictures: decoding runs two frames ahead of
        // display. The step is in ticks of m_videoBase, so it is 1 on a counted clock.
        m_decodeTimes.emplace(m_hasB ? 2 : 0, m_counted ? 1 : m_stepMs);
        if (!m_counted && m_hasB) {
            // Two pictures never share a decoding or a presentation time.
            std::set<uint32_t> stamps;
            bool fromKey = false;
            // Looks from the key frame on, since earlier pictures are not written. One repeated
            // stamp is enough to stop using them: times then come from the display index, so at 25
            // frames/s index 3 is shown at 120 ms.
            for (const Frame& f : m_lookAhead) {
                fromKey = fromKey || &f == key;
                if (fromKey && f.record.frameKind == SP_FRAME_VIDEO && f.record.status == SP_STATUS_OK &&
                    f.record.encodeType == r.encodeType && f.record.programNumber == r.programNumber &&
                    !stamps.insert(f.record.timeStamp).second) {
                    m_countShown = true;
                    Message("the video records repeat time stamps: the pictures are timed at " +
                        std::to_string(m_frameRate) + " frames/s in display order");
                    break;
                }
            }
        }
        // The display order comes from the pictures themselves, for every
        // clock: the records come in decoding order, and their stamps are
        // decoding times (AVI, FLV), presentation times (MPEG, RTP) or none.
        if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) {
            m_orderReader.emplace(codec == AV_CODEC_ID_HEVC);
        }
        m_videoStream = avformat_new_stream(m_context, nullptr);
        if (m_videoStream == nullptr) {
            *problem = "out of memory";
            *status = kRemuxUnreadable;
            return false;
        }
        AVCodecParameters* par = m_videoStream->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = codec;
        par->width = r.width;
        par->height = r.height;
        // A request only: the muxer may choose another time base when it writes the header, which
        // is why Write converts to the stream's own.
        m_videoStream->time_base = m_videoBase;
        m_videoStream->avg_frame_rate = AVRational { m_frameRate, 1 };
        std::vector<uint8_t> headers = CodecHeaders(codec, key->payload);
        if (!headers.empty()) {
            // libavcodec requires zeroed padding behind extradata, because its bit readers may
            // read past the end. The buffer comes from av_mallocz since the stream frees it with
            // libavutil's own function.
            par->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (par->extradata == nullptr) {
                *problem = "out of memory";
                *status = kRemuxUnreadable;
                return false;
            }
            std::memcpy(par->extradata, headers.data(), headers.size());
            par->extradata_size = static_cast<int>(headers.size());
        }
    }
    // Matroska holds G.711 and PCM through its Windows audio codec entry,
    // which its muxer does not count among the codecs it knows.
    if (audio != nullptr && container != Container::Mkv &&
        !avformat_query_codec(m_context->oformat, m_audioPlan.codec, FF_COMPLIANCE_NORMAL)) {
        Message(AudioCodecName(audio->record.encodeType) + " audio cannot go into " + ContainerName(container) +
            ": left out");
        audio = nullptr;
    }
    if (audio != nullptr) {
        const FrameRecord& r = audio->record;
        m_audioEncode = r.encodeType;
        m_sampleRate = r.sampleRate;
        // Compressed audio does not pass through the channel check in PlanAudio, so the count may
        // be 0 here; Audio divides by it.
        m_channels = std::max(1, r.channels);
        m_bytesPerSample = m_audioPlan.codec == AV_CODEC_ID_PCM_S16LE ? 2 : 1;
        m_audioStream = avformat_new_stream(m_context, nullptr);
        if (m_audioStream == nullptr) {
            *problem = "out of memory";
            *status = kRemuxUnreadable;
            return false;
        }
        AVCodecParameters* par = m_audioStream->codecpar;
        if (m_audioPlan.transcode) {
            m_encoder = std::make_unique<AacEncoder>();
            std::string encoderProblem;
            if (!m_encoder->Open(*m_audioPlan.transcode, r.sampleRate, r.channels, par, &encoderProblem)) {
                *problem = "audio: " + encoderProblem;
                *status = kRemuxUnreadable;
                return false;
            }
            m_audioBase = AVRational { 1, r.sampleRate };
            Message(AudioCodecName(r.encodeType) + " audio cannot go into " + ContainerName(container) +
                ": converted to AAC");
        } else {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = m_audioPlan.codec;
            // The ADTS sync word is twelve set bits, so the test takes FF and then the upper half
            // of the next byte, as in FF F1.
            const bool adts =
                audio->payload.size() >= 2 && audio->payload[0] == 0xFF && (audio->payload[1] & 0xF0) == 0xF0;
            if (m_audioPlan.codec == AV_CODEC_ID_AAC && !adts && !audio->codecData.empty()) {
                // Raw AAC frames: the record's AudioSpecificConfig is the
                // extradata (ADTS frames carry theirs in every header).
                par->extradata =
                    static_cast<uint8_t*>(av_mallocz(audio->codecData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
                if (par->extradata == nullptr) {
                    *problem = "out of memory";
                    *status = kRemuxUnreadable;
                    return false;
                }
                std::memcpy(par->extradata, audio->codecData.data(), audio->codecData.size());
                par->extradata_size = static_cast<int>(audio->codecData.size());
            }
            if (r.sampleRate > 0) {
                par->sample_rate = r.sampleRate;
            }
            // The records of MPEG system streams are PES payloads, which
            // may begin and end inside a frame: MPEG audio and ADTS frames
            // are cut out of them again, one to a packet.
            if (m_audioPlan.codec == AV_CODEC_ID_MP2 || m_audioPlan.codec == AV_CODEC_ID_MP3) {
                m_framer.emplace(AudioFramer::Kind::MpegAudio);
                par->frame_size = 1152;
                // A record may begin inside a frame, so each offset is tried until a frame header
                // fits; its sample count then replaces the default of 1152.
                for (size_t at = 0; at < audio->payload.size(); ++at) {
                    if (auto shape = MpegAudioFrameAt(std::span(audio->payload).subspan(at))) {
                        par->frame_size = static_cast<int>(shape->samples);
                        break;
                    }
                }
            } else if (m_audioPlan.codec == AV_CODEC_ID_AAC) {
                par->frame_size = 1024;
                if (adts) {
                    m_framer.emplace(AudioFramer::Kind::Adts);
                }
            }
            av_channel_layout_default(&par->ch_layout, m_channels);
            if (m_audioPlan.codec == AV_CODEC_ID_PCM_ALAW || m_audioPlan.codec == AV_CODEC_ID_PCM_MULAW ||
                m_audioPlan.codec == AV_CODEC_ID_PCM_U8) {
                par->bits_per_coded_sample = 8;
            } else if (m_audioPlan.codec == AV_CODEC_ID_PCM_S16LE) {
                par->bits_per_coded_sample = 16;
            }
            if (par->bits_per_coded_sample > 0) {
                // 16-bit stereo gives 16 / 8 * 2 = 4 bytes for each sample time, and at 8000 Hz a
                // bit rate of 8000 * 4 * 8 = 256000. G.711 in mono gives 1 byte and 64000.
                par->block_align = par->bits_per_coded_sample / 8 * m_channels;
                par->bit_rate = static_cast<int64_t>(r.sampleRate) * par->block_align * 8;
            }
            if (m_audioPlan.movStyle) {
                Message(AudioCodecName(r.encodeType) + " audio kept: the MP4 file is written QuickTime-style");
            }
        }
        m_audioStream->time_base = m_audioBase;
    }
    if (m_videoStream == nullptr && m_audioStream == nullptr) {
        *problem = m_options.input + ": nothing that a standard file can hold";
        *status = kRemuxUnrecognised;
        return false;
    }

    // The recording's wall-clock start as the file's creation time.
    for (const Frame& f : m_lookAhead) {
        // The first good record with a valid date counts, whatever --from says, so a cut file
        // still carries the start of the whole recording.
        if (f.record.status == SP_STATUS_OK &&
            (f.record.frameKind == SP_FRAME_VIDEO || f.record.frameKind == SP_FRAME_AUDIO)) {
            if (std::optional<int64_t> wall = RecordWall(f.record)) {
                av_dict_set(&m_context->metadata, "creation_time", WallText(*wall, true).c_str(), 0);
                break;
            }
        }
    }
    av_dict_set(&m_context->metadata, "encoder", "streamremux", 0);
    return true;
}

bool Remuxer::OpenOutput(std::string* problem)
{
    // Written under a temporary name beside the output and renamed at the
    // end, so that the output name never holds half a file.
    m_tempPath = m_options.output + "." + std::to_string(::getpid()) + ".part";
    // Registered before the file is created, so that there is no moment at which a signal would
    // leave it behind.
    m_tempRegistration.Set(m_tempPath);
    if (int result = avio_open(&m_context->pb, m_tempPath.c_str(), AVIO_FLAG_WRITE); result < 0) {
        *problem = m_options.output + ": cannot be written (" + AvError(result) + ")";
        // Nothing was opened, so the path is forgotten and the destructor does not try to remove
        // it.
        m_tempPath.clear();
        m_tempRegistration.Clear();
        return false;
    }
    AVDictionary* settings = nullptr;
    if (*m_options.container == Container::Mkv) {
        // Room at the front for the cues, so that players seek without a
        // second pass over the file.
        av_dict_set(&settings, "reserve_index_space", "0", 0);
    }
    int result = avformat_write_header(m_context, &settings);
    av_dict_free(&settings);
    if (result < 0) {
        *problem = m_options.output + ": the header cannot be written (" + AvError(result) + ")";
        return false;
    }
    m_headerWritten = true;
    return true;
}

// Converts the packet's times in place: 40 in thousandths of a second becomes 3600 in MPEG-TS's
// ninety-thousandths. The muxer may hold the packet back to interleave the tracks by decoding
// time, so an error returned here can stem from an earlier packet.
bool Remuxer::Write(AVPacket* packet, AVRational timeBase, int streamIndex)
{
    packet->stream_index = streamIndex;
    av_packet_rescale_ts(packet, timeBase, m_context->streams[streamIndex]->time_base);
    const int result = av_interleaved_write_frame(m_context, packet);
    if (result < 0) {
        m_writeError = AvError(result);
        return false;
    }
    return true;
}

// Only the front of the queue may leave, because packets are written in decoding order: a picture
// whose time is known waits behind one whose time is not. For I P B B shown at 0, 120, 40, 80 ms,
// with a delay of 2 and a step of 40, the decoding times are -80, -40, 0, 40, none later than its
// picture.
bool Remuxer::FlushPictures(bool ended)
{
    while (!m_pending.empty() && m_pending.front().ptsKnown && m_decodeTimes->Ready(kReorderWindow, ended)) {
        PendingPicture picture = m_pending.front();
        m_pending.pop_front();
        std::unique_ptr<AVPacket, PacketFree> owned(picture.packet);
        int64_t dts = m_decodeTimes->Next();
        // Muxers refuse decoding times that do not rise. INT64_MIN at the start lets the first one
        // through, even a negative one.
        if (dts <= m_lastDts) {
            dts = m_lastDts + 1;
        }
        if (dts > owned->pts) {
            owned->pts = dts; // never shown before it is decoded
        }
        owned->dts = dts;
        m_lastDts = dts;
        const int64_t endMs = av_rescale_q(owned->pts + owned->duration, m_videoBase, AVRational { 1, 1000 });
        m_endMs = std::max(m_endMs, endMs);
        if (!Write(owned.get(), m_videoBase, m_videoStream->index)) {
            return false;
        }
    }
    return true;
}

// The presentation time of the next picture in display order on a clocked
// time line.  Whether the records' stamps are decoding or presentation
// times, the pictures shown in display order take the stamps of the
// pictures seen so far smallest first: decoding times at a steady rate and
// presentation times both come out as the presentation times.
int64_t Remuxer::NextShownTime()
{
    // Decoding stamps 0, 40, 80, 120 on I P B B, shown as I B B P, give I 0, the B pictures 40 and
    // 80, and P 120. Video pushes a picture's stamp before it asks for the release, so the heap
    // already holds the stamps of the pictures seen.
    int64_t pts = m_stamps.empty() ? m_lastShown + m_stepMs : m_stamps.top();
    if (!m_stamps.empty()) {
        m_stamps.pop();
    }
    if (m_lastShown != INT64_MIN && pts <= m_lastShown) {
        // A stamp that does not move on: one frame on, so that no two
        // pictures are shown at once.
        pts = m_lastShown + m_stepMs;
    } else if (!m_hasB && m_lastShown != INT64_MIN && pts - m_lastShown < 10 * m_stepMs) {
        // A running average with a weight of one eighth: a step of 40 and a spacing of 48 give
        // (280 + 48) / 8 = 41. Spacings of ten steps or more are taken as gaps and left out, so
        // that they do not stretch the frame duration.
        m_stepMs = std::max<int64_t>(1, (m_stepMs * 7 + (pts - m_lastShown)) / 8);
    }
    m_lastShown = pts;
    return pts;
}

// Gives the pictures of m_released their presentation times, the current
// picture (not yet queued) among them: the display index on a counted
// clock, the next stamp otherwise.
bool Remuxer::ApplyReleased(AVPacket* current, PendingPicture* currentPicture)
{
    // The releases come in display order, and NextShownTime relies on that: each call gives the
    // next later time.
    for (const DisplayOrder::Release& release : m_released) {
        const int64_t pts = m_counted ? release.index
            : m_countShown            ? release.index * 1000 / m_frameRate
                                      : NextShownTime();
        if (currentPicture != nullptr && release.id == currentPicture->id) {
            current->pts = pts;
            current->duration = m_counted ? 1 : m_stepMs;
            currentPicture->ptsKnown = true;
        } else {
            // Searched from the back, where the newest pictures are, since a released picture is
            // seldom far behind the current one.
            for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
                if (it->id == release.id) {
                    it->packet->pts = pts;
                    it->packet->duration = m_counted ? 1 : m_stepMs;
                    it->ptsKnown = true;
                    break;
                }
            }
        }
        // Each time goes in once, and FlushPictures takes one out for each packet. The order does
        // not matter, because DecodeTimes looks for the smallest.
        m_decodeTimes->Add(pts);
    }
    return true;
}

// Brings the clock, the gap report and the wall clock up to date before it decides whether the
// picture is written, so they stay right across pictures that are left out. The picture then gets
// an id, goes through the display order and joins the queue.
bool Remuxer::Video(Frame& frame)
{
    const FrameRecord& r = frame.record;
    if (m_videoStream == nullptr || m_stopped) {
        return true;
    }
    if (r.encodeType != m_videoEncode) {
        ++m_report.otherCodec;
        return true;
    }
    const std::optional<int64_t> wall = RecordWall(r);
    if (wall && !m_firstWall) {
        m_firstWall = wall;
    }
    // Sequence gaps, as the recorder numbered its pictures.
    int64_t skipped = 0;
    // A number of 0 means the record has none, and a number that goes back is a restart, not a
    // gap. From 10 to 14 there are 14 - 10 - 1 = 3 missing. The cap keeps a corrupt number from
    // moving the counted clock by more than 90000 frames.
    if (r.frameSeq != 0 && m_lastSeq != 0 && r.frameSeq > m_lastSeq + 1) {
        skipped = std::min<int64_t>(r.frameSeq - m_lastSeq - 1, kLongestSequenceGap);
        NoteGap("sequence " + std::to_string(m_lastSeq) + " to " + std::to_string(r.frameSeq) + " (" +
            std::to_string(skipped) + " missing)");
    }
    if (r.frameSeq != 0) {
        m_lastSeq = r.frameSeq;
    }

    // The picture's time on the recording's continuous time line (ms).
    int64_t time;
    if (m_counted) {
        // Missing pictures keep their room on the time line: at 25 frames/s, with 100 counted and
        // 3 missing, this picture is at 103 * 1000 / 25 = 4120 ms and the count goes on from 104.
        m_decodeCount += skipped;
        time = m_decodeCount * 1000 / m_frameRate;
        ++m_decodeCount;
    } else {
        if (!m_haveFirstStamp) {
            m_haveFirstStamp = true;
            m_firstStamp = r.timeStamp;
        }
        if (!m_videoClock) {
            m_videoClock.emplace(m_clock.wrapMs, m_stepMs);
        }
        // Called for pictures that are not written too, because each step is measured from the
        // previous stamp; leaving some out could hide a wrap of the clock.
        time = m_videoClock->Unwrap(r.timeStamp, wall);
        // At 25 frames/s three frames are 120 ms, so the half second decides; at 1 frame/s the
        // limit is 3000 ms.
        if (m_haveLastVideo && time - m_lastVideoTime > std::max<int64_t>(kGapFrames * m_stepMs, 500)) {
            NoteGap("time " + Seconds(m_lastVideoTime - m_firstTime) + " s to " + Seconds(time - m_firstTime) + " s");
        }
    }
    if (!m_haveFirstTime) {
        m_haveFirstTime = true;
        m_firstTime = time;
    }
    m_haveLastVideo = true;
    m_lastVideoTime = time;

    const bool key = IsKeyPicture(r);
    if (!m_started) {
        // The output has to start at an undamaged key frame, even with --keep-damaged, because the
        // pictures after it are decoded from it.
        if (!key || r.status != SP_STATUS_OK) {
            ++m_report.beforeKey;
            return true;
        }
        if (!CutReached(m_options.from, time - m_firstTime, wall)) {
            ++m_report.beforeFrom;
            return true;
        }
        m_started = true;
        // From here on this picture is time 0 of the output, for the audio as well.
        m_origin = time;
    } else if (m_options.to && key && CutReached(m_options.to, time - m_firstTime, wall)) {
        // --to takes effect at the first key picture at or after the time, so the last group of
        // pictures is written whole. The flag ends the reading loop in Run and shuts out the audio
        // that follows.
        m_stopped = true;
        return true;
    }

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(frame.payload.size())) < 0) {
        return false;
    }
    std::memcpy(packet->data, frame.payload.data(), frame.payload.size());
    if (key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    PendingPicture picture;
    if (!m_counted) {
        const int64_t stamp = time - m_origin;
        // B pictures that follow the key frame in the stream may be shown before it and refer to
        // pictures that were not written. They are left out before they get an id, so the display
        // order does not wait for them.
        if (stamp < 0) {
            // A picture shown before the key frame the output starts at.
            ++m_report.beforeKey;
            return true;
        }
        if (!m_countShown) {
            m_stamps.push(stamp);
            skipped = 0; // the stamps keep a sequence gap
        }
    }
    packet->duration = m_counted ? 1 : m_stepMs;
    std::optional<OrderKey> order;
    if (m_orderReader) {
        // The reader carries the previous picture's count over to the next, so each written
        // picture goes through it once, in decoding order. Without a result the display order
        // falls back on the B picture flag.
        order = m_orderReader->Read(frame.payload);
    }
    picture.id = m_nextPictureId++;
    m_released.clear();
    m_order.Add(picture.id, r.frameSubType == SP_SUBTYPE_B, order, skipped, &m_released);
    // Has to come before the picture is queued: the current picture may be among those released,
    // and it is then found through this local copy, whose ptsKnown is copied into the queue below.
    if (!ApplyReleased(packet.get(), &picture)) {
        return false;
    }
    if (r.status != SP_STATUS_OK) {
        ++m_report.damagedKept;
    }
    ++m_report.videoWritten;
    m_report.keyWritten += key ? 1 : 0;

    // A chapter at the start and at every wall-clock minute (MKV).
    if (wall && *m_options.container == Container::Mkv) {
        // Whole minutes are compared for a change, not for a rise, so a wall clock set back also
        // begins a new minute.
        const int64_t minute = *wall / 60000;
        if (!m_lastMinute || minute != *m_lastMinute) {
            const int64_t atMs =
                m_counted ? av_rescale_q(m_decodeCount - 1, m_videoBase, AVRational { 1, 1000 }) : time - m_origin;
            // Chapter times must rise: one that falls at or before the last chapter is not added,
            // though its minute counts as seen. The first chapter is placed at 0.
            if (m_chapters.empty() || atMs > m_chapters.back().first) {
                m_chapters.emplace_back(m_chapters.empty() ? 0 : atMs, WallText(*wall, false));
            }
            m_lastMinute = minute;
        }
    }
    // Ownership passes from the local pointer to the queue; on the returns above the packet frees
    // itself.
    picture.packet = packet.release();
    m_pending.push_back(picture);
    return FlushPictures(false);
}

bool Remuxer::Audio(Frame& frame)
{
    const FrameRecord& r = frame.record;
    if (m_audioStream == nullptr) {
        ++m_report.audioLeftOut;
        return true;
    }
    if (r.encodeType != m_audioEncode || frame.payload.empty()) {
        ++m_report.otherCodec;
        return true;
    }
    // The output's time line begins with the first picture written, so audio before it has no
    // place there, nor has audio after the end given by --to.
    if (m_videoStream != nullptr && (!m_started || m_stopped)) {
        return true; // outside the pictures written
    }
    // Where the samples begin, in ms on the output time line.
    int64_t startMs;
    // Samples for each channel: 320 bytes of 16-bit stereo are 320 / 2 / 2 = 80. This holds for
    // G.711 and PCM, whose samples have a fixed size.
    const int64_t samples = static_cast<int64_t>(frame.payload.size()) / m_bytesPerSample / m_channels;
    const bool sampleCoded = m_audioPlan.codec != AV_CODEC_ID_AAC && m_audioPlan.codec != AV_CODEC_ID_MP2 &&
        m_audioPlan.codec != AV_CODEC_ID_MP3;
    // Without a clock the audio is timed by the samples passed on so far: after 16000 samples at
    // 8000 Hz the next record starts at 2000 ms.
    if (m_clock.source == SP::ClockSource::FrameCount) {
        startMs = m_sampleRate > 0 ? m_samplesOut * 1000 / m_sampleRate : 0;
    } else {
        if (!m_haveFirstStamp) {
            m_haveFirstStamp = true;
            m_firstStamp = r.timeStamp;
        }
        if (!m_audioClock) {
            // The 20 ms is the step assumed over a counter reset when the records have no wall
            // clock.
            m_audioClock.emplace(m_clock.wrapMs, 20);
            // Start the audio's count where its first stamp lies beside the
            // video's first stamp on the shared clock.
            int64_t offset = static_cast<int64_t>(r.timeStamp) - static_cast<int64_t>(m_firstStamp);
            // Brings the difference to the nearer side of a wrap. With a period of 10000, a first
            // stamp of 9990 and audio at 15, the difference -9975 becomes 25; with 10 and 9980 it
            // becomes 9970, then -30, so the audio begins just before the video.
            if (m_clock.wrapMs != 0) {
                const int64_t wrap = static_cast<int64_t>(m_clock.wrapMs);
                offset = ((offset % wrap) + wrap) % wrap;
                if (offset > wrap / 2) {
                    offset -= wrap;
                }
            }
            m_audioClock->Unwrap(r.timeStamp, RecordWall(r), offset);
            startMs = offset;
        } else {
            startMs = m_audioClock->Unwrap(r.timeStamp, RecordWall(r));
        }
        if (m_videoStream != nullptr) {
            // Both tracks lose the same origin, which keeps sound and picture together. Without
            // video the first audio record becomes the origin.
            startMs -= m_origin;
        } else if (!m_started) {
            m_started = true;
            m_origin = startMs;
            startMs = 0;
        } else {
            startMs -= m_origin;
        }
    }
    if (m_framer) {
        // Frames cut from the records' bytes, each with its own time.
        if (r.status != SP_STATUS_OK) {
            ++m_report.damagedKept;
        }
        // Handed on even if startMs is negative: a record may begin before the first picture and
        // end after it, and WriteFramedAudio drops only those frames that begin too early.
        m_framer->Push(frame.payload, startMs);
        return WriteFramedAudio(false);
    }
    // Sample-coded and raw AAC records are not cut up: one that begins before the first picture is
    // left out whole.
    if (startMs < 0) {
        return true;
    }
    if (r.status != SP_STATUS_OK) {
        ++m_report.damagedKept;
    }
    m_samplesOut += samples;
    ++m_report.audioWritten;

    if (m_encoder) {
        // The encoder's time line counts samples: 1000 ms at 8000 Hz is 8000.
        int64_t start = av_rescale(startMs, m_sampleRate, 1000);
        // Stamps jitter by a few milliseconds: audio that follows on within
        // a frame's time is taken as continuous.
        if (m_audioEnd != INT64_MIN && std::llabs(start - m_audioEnd) <= m_sampleRate / 25) {
            // A frame's time here is 40 ms, which is 320 samples at 8000 Hz. A larger difference
            // is a real gap or jump and keeps its own start.
            start = m_audioEnd;
        }
        m_audioEnd = start + samples;
        return m_encoder->Push(frame.payload, start, [&](AVPacket* packet) {
            packet->duration = packet->duration > 0 ? packet->duration : 1024;
            return Write(packet, m_audioBase, m_audioStream->index);
        });
    }
    AVPacket* packet = m_packet.get();
    if (av_new_packet(packet, static_cast<int>(frame.payload.size())) < 0) {
        return false;
    }
    std::memcpy(packet->data, frame.payload.data(), frame.payload.size());
    int64_t pts = startMs;
    // Known only where the samples can be counted: 160 bytes of G.711 in mono at 8000 Hz last 20
    // ms. Raw AAC gets 0, which means unknown to libavformat.
    const int64_t duration = sampleCoded && m_sampleRate > 0 ? std::max<int64_t>(1, samples * 1000 / m_sampleRate) : 0;
    if (m_audioEnd != INT64_MIN && pts < m_audioEnd) {
        pts = m_audioEnd; // audio never goes back
    }
    packet->pts = pts;
    packet->dts = pts;
    packet->duration = duration;
    packet->flags |= AV_PKT_FLAG_KEY;
    // At least one tick is added, so that two packets do not share a time even when the duration
    // is unknown.
    m_audioEnd = pts + std::max<int64_t>(duration, 1);
    return Write(packet, m_audioBase, m_audioStream->index);
}

// Writes the whole frames the framer has cut (ended: the last ones too).
bool Remuxer::WriteFramedAudio(bool ended)
{
    AudioFramer::Frame cut;
    // The framer keeps an incomplete frame until later records finish it, so one record may give
    // no packet or several. With ended set, Finish collects what can still be cut.
    while (m_framer->Next(&cut, ended)) {
        int64_t pts = cut.timeMs;
        if (pts < 0) {
            continue; // before the first picture written
        }
        if (m_audioEnd != INT64_MIN && pts < m_audioEnd) {
            pts = m_audioEnd; // audio never goes back
        }
        AVPacket* packet = m_packet.get();
        if (av_new_packet(packet, static_cast<int>(cut.bytes.size())) < 0) {
            return false;
        }
        std::memcpy(packet->data, cut.bytes.data(), cut.bytes.size());
        const int rate = cut.sampleRate > 0 ? cut.sampleRate : m_sampleRate;
        // 1152 samples at 44100 Hz last 26.12 ms and are written as 26. The frame's own rate goes
        // before that of the record.
        const int64_t duration = rate > 0 ? std::max<int64_t>(1, int64_t { cut.samples } * 1000 / rate) : 1;
        packet->pts = pts;
        packet->dts = pts;
        packet->duration = duration;
        packet->flags |= AV_PKT_FLAG_KEY;
        // Milliseconds round each frame's length down: the next frame may
        // begin a millisecond early, and is then taken as following on.
        m_audioEnd = pts + duration - 1;
        m_samplesOut += cut.samples;
        ++m_report.audioWritten;
        if (!Write(packet, m_audioBase, m_audioStream->index)) {
            return false;
        }
    }
    return true;
}

// Returns false only when writing or memory fails, which ends the job; a record that is left out
// returns true. The tests run in this order so that a damaged record is counted by its status
// first, before its program or kind is looked at.
bool Remuxer::Handle(Frame& frame)
{
    const FrameRecord& r = frame.record;
    const bool media = r.frameKind == SP_FRAME_VIDEO || r.frameKind == SP_FRAME_AUDIO;
    if (r.status != SP_STATUS_OK && (!m_options.keepDamaged || !media || frame.payload.empty())) {
        ++m_report.damaged[r.status];
        return true;
    }
    if (frame.payload.empty()) {
        return true;
    }
    if (media && m_program && r.programNumber != *m_program) {
        ++m_report.otherProgram;
        return true;
    }
    if (r.frameKind == SP_FRAME_VIDEO) {
        return Video(frame);
    }
    if (r.frameKind == SP_FRAME_AUDIO) {
        if (m_options.noAudio) {
            return true;
        }
        return Audio(frame);
    }
    return true;
}

// The order matters: the last pictures need display times before FlushPictures can write them, the
// framer and the encoder must give up their remainders before the trailer, and the file must be
// closed without error before it gets its final name.
bool Remuxer::Finish(std::string* problem)
{
    if (m_videoStream != nullptr) {
        m_released.clear();
        m_order.Finish(&m_released);
        // No current picture here: those released now are all in the queue already.
        ApplyReleased(nullptr, nullptr);
        if (!FlushPictures(true)) {
            *problem = m_options.output + ": cannot be written (" + m_writeError + ")";
            return false;
        }
    }
    if (m_framer && !WriteFramedAudio(true)) {
        *problem = m_options.output + ": cannot be written (" + m_writeError + ")";
        return false;
    }
    if (m_encoder && !m_encoder->Finish([&](AVPacket* packet) {
            packet->duration = packet->duration > 0 ? packet->duration : 1024;
            return Write(packet, m_audioBase, m_audioStream->index);
        })) {
        *problem = m_options.output + ": cannot be written (" + m_writeError + ")";
        return false;
    }
    // The chapters go in with the trailer.
    for (size_t i = 0; i < m_chapters.size(); ++i) {
        // Allocated with libavutil because libavformat frees the chapters together with the
        // context. If memory runs out, the file is finished with the chapters added so far.
        AVChapter* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (chapter == nullptr) {
            break;
        }
        chapter->id = static_cast<int64_t>(i + 1);
        chapter->time_base = AVRational { 1, 1000 };
        chapter->start = m_chapters[i].first;
        // A chapter ends where the next begins; the last one ends with the video, but at least 1
        // ms after its own start.
        chapter->end = i + 1 < m_chapters.size() ? m_chapters[i + 1].first : std::max(m_endMs, chapter->start + 1);
        av_dict_set(&chapter->metadata, "title", m_chapters[i].second.c_str(), 0);
        int count = static_cast<int>(m_context->nb_chapters);
        // On failure av_dynarray_add frees the array and sets the pointer to null, so the count
        // must go back to 0 before the trailer is written.
        av_dynarray_add(&m_context->chapters, &count, chapter);
        if (m_context->chapters == nullptr) {
            m_context->nb_chapters = 0;
            break;
        }
        m_context->nb_chapters = static_cast<unsigned>(count);
    }
    if (int result = av_write_trailer(m_context); result < 0) {
        *problem = m_options.output + ": the file cannot be finished (" + AvError(result) + ")";
        return false;
    }
    // Closing writes out what is still buffered, so a full disk may show only here. It also sets
    // pb to null, which keeps the destructor from closing it again.
    if (int result = avio_closep(&m_context->pb); result < 0) {
        *problem = m_options.output + ": write error (" + AvError(result) + ")";
        return false;
    }
    std::error_code error;
    // The temporary file lies in the output's own directory, so this is a rename within one file
    // system, and it replaces an existing output in one step.
    std::filesystem::rename(m_tempPath, m_options.output, error);
    if (error) {
        *problem = m_options.output + ": cannot be written (" + error.message() + ")";
        return false;
    }
    m_renamed = true;
    return true;
}

// Printed after a completed job only. Counts of zero are left out of the list, and damaged records
// are broken down by status in rising order.
void Remuxer::PrintSummary()
{
    std::fprintf(m_err, "streamremux: %s -> %s (%s)\n", m_options.input.c_str(), m_options.output.c_str(),
        m_context->oformat->name);
    if (m_videoStream != nullptr) {
        std::fprintf(m_err, "  video: %s %dx%d, %" PRIu64 " frames (%" PRIu64 " key), %s s\n",
            VideoCodecName(m_videoEncode).c_str(), m_width, m_height, m_report.videoWritten, m_report.keyWritten,
            Seconds(m_endMs).c_str());
    }
    if (m_audioStream != nullptr) {
        std::fprintf(m_err, "  audio: %s %d Hz %d ch, %" PRIu64 " frames%s\n", AudioCodecName(m_audioEncode).c_str(),
            m_sampleRate, m_channels, m_report.audioWritten, m_encoder ? " (as AAC)" : "");
    }
    std::string leftOut;
    auto add = [&](uint64_t count, const std::string& what) {
        if (count != 0) {
            leftOut += (leftOut.empty() ? "" : ", ") + std::to_string(count) + " " + what;
        }
    };
    uint64_t damaged = 0;
    std::string statuses;
    for (const auto& [status, count] : m_report.damaged) {
        damaged += count;
        statuses += (statuses.empty() ? "" : ", ") + std::string("status ") + std::to_string(status) + ": " +
            std::to_string(count);
    }
    add(damaged, "damaged records" + (statuses.empty() ? std::string() : " (" + statuses + ")"));
    add(m_report.beforeKey, "pictures before the first key frame");
    add(m_report.beforeFrom, "pictures before --from");
    add(m_report.otherCodec, "records of a second codec");
    add(m_report.audioLeftOut, "audio records");
    add(m_report.otherProgram, "records of other programs");
    std::fprintf(m_err, "  left out: %s\n", leftOut.empty() ? "nothing" : leftOut.c_str());
    if (m_report.damagedKept != 0) {
        std::fprintf(m_err, "  damaged records kept: %" PRIu64 "\n", m_report.damagedKept);
    }
    if (m_report.gapCount != 0) {
        std::string list;
        for (const std::string& gap : m_report.gaps) {
            list += (list.empty() ? "" : "; ") + gap;
        }
        if (m_report.gapCount > m_report.gaps.size()) {
            list += "; ...";
        }
        std::fprintf(m_err, "  gaps: %" PRIu64 " (%s)\n", m_report.gapCount, list.c_str());
    }
    // Each track unwraps the stamps for itself, so a single reset of the shared clock may count
    // twice, once for video and once for audio.
    const uint32_t resets = (m_videoClock ? m_videoClock->Resets() : 0) + (m_audioClock ? m_audioClock->Resets() : 0);
    if (resets != 0) {
        std::fprintf(m_err, "  time-stamp resets: %u\n", resets);
    }
}

int Remuxer::Run()
{
    std::string problem;
    int status = kRemuxDone;
    if (!m_packet) {
        return Fail(kRemuxUnreadable, "out of memory");
    }
    if (!m_source.Open(m_options, &problem, &status) || !SetUp(&problem, &status)) {
        if (!problem.empty()) {
            Message(problem);
        }
        if (status == kRemuxUsage) {
            std::fputs(kUsage, m_err);
        }
        return status;
    }
    if (!OpenOutput(&problem)) {
        return Fail(kRemuxUnreadable, problem);
    }
    // The records read ahead go first and in their order, so the clocks and sequence numbers start
    // from the first record of the input.
    for (Frame& frame : m_lookAhead) {
        if (!Handle(frame)) {
            return Fail(kRemuxUnreadable, m_options.output + ": cannot be written (" + m_writeError + ")");
        }
    }
    m_lookAhead.clear();
    Frame frame;
    while (!m_stopped && m_source.Next(&frame)) {
        if (!Handle(frame)) {
            return Fail(kRemuxUnreadable, m_options.output + ": cannot be written (" + m_writeError + ")");
        }
    }
    // A read error ends the job even if much was written: without Finish the temporary file is not
    // renamed, and the destructor removes it.
    if (m_source.ReadError()) {
        return Fail(kRemuxUnreadable, m_options.input + ": read error");
    }
    // The header is in the file by now, but a file without a single frame is of no use; returning
    // without Finish removes it.
    if (m_report.videoWritten == 0 && m_report.audioWritten == 0) {
        return Fail(kRemuxUnrecognised,
            m_options.input +
                (m_options.from || m_options.to ? ": nothing between --from and --to" : ": nothing to write"));
    }
    if (!Finish(&problem)) {
        return Fail(kRemuxUnreadable, problem);
    }
    PrintSummary();
    return kRemuxDone;
}

// The batch: several inputs (or --recursive) and an output directory.
const std::set<std::string> kRemuxValueOptions = { "--format", "--from", "--to", "--type", "--key-file" };

// An empty result means this is no batch, and the caller goes on with the arguments as one job; a
// number is the exit status of a finished or refused batch. It takes --recursive or at least three
// names: two names are INPUT and OUTPUT even if the second is a directory.
std::optional<int> RunRemuxBatch(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    BatchOptions batch;
    if (auto problem = SplitBatchArguments(args, kRemuxValueOptions, &batch)) {
        std::fprintf(err, "streamremux: %s\n%s", problem->c_str(), kUsage);
        return kRemuxUsage;
    }
    if (batch.directories.empty() && batch.inputs.size() <= 2) {
        // With a number of jobs but only one input, the call is made again from the remaining
        // options and names, and runs as a single job.
        if (batch.jobs == 0) {
            return std::nullopt;
        }
        std::vector<std::string> single = batch.rest;
        single.insert(single.end(), batch.inputs.begin(), batch.inputs.end());
        return RunStreamRemux(single, out, err);
    }
    if (batch.inputs.empty()) {
        std::fprintf(err, "streamremux: OUTDIR needed\n%s", kUsage);
        return kRemuxUsage;
    }
    namespace fs = std::filesystem;
    const std::string outDir = batch.inputs.back();
    batch.inputs.pop_back();
    std::error_code error;
    fs::create_directories(outDir, error);
    // The result is tested rather than the error from creating it, so a directory that already
    // exists is fine and a plain file of that name is refused.
    if (!fs::is_directory(outDir, error)) {
        std::fprintf(err, "streamremux: %s: not a directory that can be written\n", outDir.c_str());
        return kRemuxUnreadable;
    }
    std::string extension = ".mp4";
    // The last --format counts, as in ParseArguments. A name that is not known is passed over
    // here, and each job then reports it.
    for (size_t i = 0; i + 1 < batch.rest.size(); ++i) {
        if (batch.rest[i] == "--format") {
            if (std::optional<Container> c = ContainerFromName(batch.rest[i + 1])) {
                extension = std::string(".") + ContainerName(*c);
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> jobs; // input, output
    for (const std::string& input : batch.inputs) {
        jobs.emplace_back(input, (fs::path(outDir) / fs::path(input).filename()).replace_extension(extension).string());
    }
    for (const std::string& dir : batch.directories) {
        std::vector<std::string> relative;
        std::string problem;
        if (!ListFilesUnder(dir, &relative, &problem)) {
            std::fprintf(err, "streamremux: --recursive %s\n", problem.c_str());
            return kRemuxUnreadable;
        }
        for (const std::string& name : relative) {
            fs::path target = (fs::path(outDir) / name).replace_extension(extension);
            fs::create_directories(target.parent_path(), error);
            jobs.emplace_back((fs::path(dir) / name).string(), target.string());
        }
    }
    // Checked before the first job starts: a/x.bin and b/x.bin would both become OUTDIR/x.mp4, and
    // the later one would replace the earlier without a word.
    std::set<std::string> outputs;
    for (const auto& job : jobs) {
        if (!outputs.insert(job.second).second) {
            std::fprintf(err, "streamremux: two inputs would both be written to %s\n", job.second.c_str());
            return kRemuxUsage;
        }
    }
    // The log settings belong to the whole process, so they are made once before the jobs start;
    // RunStreamRemux leaves them alone inside a worker.
    StreamParser_SetLog(0, nullptr, nullptr);
    av_log_set_level(AV_LOG_ERROR);
    // Each job builds its own argument list from the shared options and its pair of names, and is
    // then an ordinary single run with its own output streams.
    auto work = [&](size_t index, std::FILE* fileOut, std::FILE* fileErr) {
        std::vector<std::string> single = batch.rest;
        single.push_back(jobs[index].first);
        single.push_back(jobs[index].second);
        return RunStreamRemux(single, fileOut, fileErr);
    };
    return BatchExitStatus(RunBatch(jobs.size(), batch.jobs, work, out, err));
}

} // namespace

// Inside a batch worker the arguments are already those of one job, so the batch step is skipped;
// otherwise each worker would try to split them again.
int RunStreamRemux(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    CatchInterruptions();
    if (!InBatchWorker()) {
        if (std::optional<int> status = RunRemuxBatch(args, out, err)) {
            return *status;
        }
        StreamParser_SetLog(0, nullptr, nullptr);
        av_log_set_level(AV_LOG_ERROR);
    }
    Options options;
    if (auto problem = ParseArguments(args, &options)) {
        std::fprintf(err, "streamremux: %s\n%s", problem->c_str(), kUsage);
        return kRemuxUsage;
    }
    // The destructor runs after Run has its status, so a job that failed leaves no temporary file
    // behind on return.
    Remuxer remuxer(options, err);
    return remuxer.Run();
}

} // namespace Korzan::Tools
