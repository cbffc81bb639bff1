/*
 * Plays one recording through the player library and reports the pictures, key frames, played time
 * and picture size, with a snapshot, stills, an index listing or a copy of the packed frames on
 * request. RunPaPlay checks the arguments and the format, opens a port, ties the callbacks to one
 * Session and polls until the file ends or nothing moves. The callbacks count and write on the
 * player's behalf; atomics carry the figures and a mutex guards the rest. The picture and demux
 * callbacks are taken off before the port is closed, and the exit code follows from what the
 * Session has gathered.
 */
#include "PaPlay.h"

#include "StreamAnalzyer/PackedTime.h"
#include "common/ByteOrder.h"
#include "platform/Platform.h"

#include <PlayAdaptor.h>
#include <StreamParser.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Korzan::Tools {

namespace {

const char kUsage[] =
    "usage: paplay [--fast N | --slow N] [--free-run] [--snapshot PATH --at MS] [--stills DIR --every MS]\n"
    "              [--index] [--kzav-out F] FILE\n"
    "  --free-run: pictures as fast as they decode (and the fastest feeding unless --fast/--slow is given)\n";

constexpr int32_t kDisplayFreeRunning = 6; // PA_SetDisplayBuf code: pictures as fast as they decode
constexpr int32_t kYuvPlanar420 = 3; // PA_ConvertToJpegFile's planar 4:2:0, rows rounded up to 4
constexpr int32_t kSnapshotQuality = 100;
constexpr int32_t kStillQuality = 90;
// Give up when nothing has moved for this long (a stream the player cannot
// decode at all would otherwise never report its end).
constexpr int kStallSeconds = 20;

// Zero in fast or slow means not given, which is unambiguous because the parser admits only 1 to
// 4. The times are optionals because --at 0 is a valid request.
struct Options {
    std::string file;
    int fast = 0;
    int slow = 0;
    bool freeRun = false;
    std::string snapshot;
    std::optional<uint32_t> snapshotAt;
    std::string stillsDir;
    std::optional<uint32_t> every;
    bool index = false;
    std::string kzavOut;
};

// Accepts decimal digits only, so a sign or a space is refused. The limit of nine digits keeps the
// result at or below 999999999, which fits 32 bits without an overflow check. *value is written
// only on success.
bool ParseCount(const std::string& text, uint32_t low, uint32_t high, uint32_t* value)
{
    if (text.empty() || text.size() > 9) {
        return false;
    }
    uint32_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint32_t>(c - '0');
    }
    if (result < low || result > high) {
        return false;
    }
    *value = result;
    return true;
}

// Returns the message for the first problem found, or nothing when the options can be used. Rules
// about pairs are checked after the loop, so the order of the options does not matter; an option
// given twice keeps its last value.
std::optional<std::string> ParseArguments(const std::vector<std::string>& args, Options* o)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        // Takes the following argument and moves i past it, so the loop does not read it as an
        // option. It is taken even when it starts with a dash: "--snapshot --index" names a file
        // "--index". arg stays bound to the option, so messages still name that.
        auto next = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return arg + " needs " + what;
            }
            value = args[++i];
            return std::nullopt;
        };
        uint32_t number = 0;
        if (arg == "--fast" || arg == "--slow") {
            if (auto problem = next("a value")) {
                return problem;
            }
            if (!ParseCount(value, 1, 4, &number)) {
                return arg + " " + value + ": not a number of levels from 1 to 4";
            }
            (arg == "--fast" ? o->fast : o->slow) = static_cast<int>(number);
        } else if (arg == "--free-run") {
            o->freeRun = true;
        } else if (arg == "--snapshot") {
            if (auto problem = next("a file name")) {
                return problem;
            }
            o->snapshot = value;
        } else if (arg == "--at" || arg == "--every") {
            if (auto problem = next("a time in milliseconds")) {
                return problem;
            }
            if (!ParseCount(value, arg == "--every" ? 1 : 0, 999999999, &number)) {
                return arg + " " + value + ": not a time in milliseconds";
            }
            (arg == "--at" ? o->snapshotAt : o->every) = number;
        } else if (arg == "--stills") {
            if (auto problem = next("a folder")) {
                return problem;
            }
            o->stillsDir = value;
        } else if (arg == "--index") {
            o->index = true;
        } else if (arg == "--kzav-out") {
            if (auto problem = next("a file name")) {
                return problem;
            }
            o->kzavOut = value;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return arg + ": unknown option";
        } else if (o->file.empty()) {
            // A lone "-" also arrives here and is an ordinary file name, not standard input.
            o->file = arg;
        } else {
            return arg + ": only one FILE may be given";
        }
    }
    if (o->file.empty()) {
        return "FILE missing";
    }
    if (o->fast != 0 && o->slow != 0) {
        return "--fast and --slow: only one of them";
    }
    // True when exactly one of the two is present: a time without a path gives true != false,
    // while both or neither give equal sides. An empty path counts as absent.
    if (o->snapshot.empty() != !o->snapshotAt.has_value()) {
        return o->snapshot.empty() ? "--at needs --snapshot" : "--snapshot needs --at";
    }
    if (o->stillsDir.empty() != !o->every.has_value()) {
        return o->stillsDir.empty() ? "--every needs --stills" : "--stills needs --every";
    }
    return std::nullopt;
}

// Ignores the case of ASCII letters in text only, so suffix must be lower case: "A.BMP" ends with
// ".bmp", but nothing ends with ".BMP".
bool EndsWith(const std::string& text, const char* suffix)
{
    size_t length = std::strlen(suffix);
    if (text.size() < length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = text[text.size() - length + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}

// What the callbacks see, shared with the main thread.
struct Session {
    // This and err are set before the callbacks are registered and not changed afterwards, so the
    // callbacks read them without the lock.
    const Options* options = nullptr;
    std::FILE* err = nullptr;
    std::atomic<bool> ended { false };
    std::atomic<bool> referenced { false };
    std::atomic<uint64_t> pictures { 0 };
    std::atomic<uint64_t> keyFrames { 0 };
    std::atomic<uint64_t> packedFrames { 0 };
    std::atomic<int32_t> width { 0 };
    std::atomic<int32_t> height { 0 };
    // Tick count of the latest picture or progress; both OnPicture and the main loop renew it, and
    // the main loop measures a stall from it.
    std::atomic<uint64_t> lastActivity { 0 };

    std::mutex lock; // guards what follows
    bool haveFirst = false;
    uint32_t firstTime = 0;
    bool snapshotTaken = false;
    // Empty until the first picture, and for good without --every; then the played time in
    // milliseconds at which the next still is due.
    std::optional<uint32_t> nextStill;
    // Scratch space of PadRows, kept between pictures so that its memory is reused.
    std::vector<uint8_t> padded;
    // Borrowed from RunPaPlay, which closes it.
    std::FILE* kzav = nullptr;
    bool kzavFailed = false;
    bool stillFailed = false; // a still or the snapshot could not be written
    bool stillsWarned = false;
};

// PA_ConvertToJpegFile reads planar 4:2:0 with rows rounded up to 4 bytes.
const uint8_t* PadRows(Session* s, const uint8_t* yuv, int32_t width, int32_t height)
{
    // Rounds up to a multiple of 4: 350 becomes 352, while 352 stays and the picture is returned
    // without a copy. A padded result lives in s->padded and lasts only until the next call.
    const int32_t stride = (width + 3) & ~3;
    if (stride == width) {
        return yuv;
    }
    const int32_t chromaWidth = width / 2;
    const int32_t chromaStride = stride / 2;
    const int32_t chromaHeight = height / 2;
    // For 350x240 this is 352 * 240 + 2 * 176 * 120 = 126720 bytes. The columns beyond the picture
    // keep the fill value 0x80, which is mid grey in all three planes.
    s->padded.assign(static_cast<size_t>(stride) * height + 2u * chromaStride * chromaHeight, 0x80);
    for (int32_t row = 0; row < height; ++row) {
        std::memcpy(s->padded.data() + static_cast<size_t>(row) * stride, yuv + static_cast<size_t>(row) * width,
            static_cast<size_t>(width));
    }
    // The source planes follow each other without gaps: at 350x240, U starts at byte 84000 and V
    // at 84000 + 175 * 120 = 105000.
    const uint8_t* u = yuv + static_cast<size_t>(width) * height;
    const uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
    uint8_t* padU = s->padded.data() + static_cast<size_t>(stride) * height;
    uint8_t* padV = padU + static_cast<size_t>(chromaStride) * chromaHeight;
    for (int32_t row = 0; row < chromaHeight; ++row) {
        std::memcpy(padU + static_cast<size_t>(row) * chromaStride, u + static_cast<size_t>(row) * chromaWidth,
            static_cast<size_t>(chromaWidth));
        std::memcpy(padV + static_cast<size_t>(row) * chromaStride, v + static_cast<size_t>(row) * chromaWidth,
            static_cast<size_t>(chromaWidth));
    }
    return s->padded.data();
}

// The ending of the path picks the format: .bmp takes the picture as it is and ignores quality,
// anything else becomes a JPEG. Call it with s->lock held, because PadRows writes to the shared
// buffer.
bool WriteStill(Session* s, const std::string& path, const uint8_t* yuv, int32_t length, int32_t width, int32_t height,
    int32_t quality)
{
    if (EndsWith(path, ".bmp")) {
        return PA_ConvertToBmpFile(yuv, static_cast<uint32_t>(length), width, height, 0, path.c_str()) != 0;
    }
    const uint8_t* input = PadRows(s, yuv, width, height);
    return PA_ConvertToJpegFile(
               input, static_cast<uint32_t>(length), width, height, kYuvPlanar420, quality, path.c_str()) != 0;
}

// Counts the picture, then takes the snapshot or still that has come due. A call without picture
// data or info is not counted. The lock is held while files are written, so OnPackedFrame waits
// for its turn.
void PA_CALL OnPicture(int32_t /*port*/, const uint8_t* picture, int32_t length, const DecodedFrameInfo* info,
    void* user, uint32_t timeStamp)
{
    auto* s = static_cast<Session*>(user);
    if (picture == nullptr || info == nullptr) {
        return;
    }
    s->pictures.fetch_add(1);
    s->width = info->width;
    s->height = info->height;
    s->lastActivity = Platform::TickCountMs();
    std::lock_guard<std::mutex> guard(s->lock);
    // The first picture sets the zero point of the played time. Since nextStill starts at 0, that
    // picture is also the first still.
    if (!s->haveFirst) {
        s->haveFirst = true;
        s->firstTime = timeStamp;
        if (s->options->every) {
            s->nextStill = 0;
        }
    }
    // Unsigned subtraction survives a wrap of the 32-bit time stamp: from 4294967000 to 704 is
    // 1000.
    const uint32_t played = timeStamp - s->firstTime;
    const Options& o = *s->options;
    if (!o.snapshot.empty() && !s->snapshotTaken && played >= *o.snapshotAt) {
        // Set before writing, so that a failed snapshot is not tried again with every later
        // picture.
        s->snapshotTaken = true;
        if (!WriteStill(s, o.snapshot, picture, length, info->width, info->height, kSnapshotQuality)) {
            std::fprintf(s->err, "paplay: --snapshot %s: cannot be written\n", o.snapshot.c_str());
            s->stillFailed = true;
        }
    }
    // One picture gives at most one still, and skipped intervals are not made up for: at an
    // interval of 1000, a picture at 3040 after one at 980 is written once and the next is due at
    // 4000.
    if (s->nextStill && played >= *s->nextStill) {
        char name[64];
        // Ten digits hold any 32-bit number, so the names sort by time.
        std::snprintf(name, sizeof(name), "/still-%010" PRIu32 ".jpg", played);
        // WriteStill is called before the flag is looked at, so later stills are still attempted
        // after a failure; only the message is limited to one.
        if (!WriteStill(s, o.stillsDir + name, picture, length, info->width, info->height, kStillQuality) &&
            !s->stillsWarned) {
            s->stillFailed = true;
            s->stillsWarned = true;
            std::fprintf(s->err, "paplay: --stills %s: cannot be written\n", o.stillsDir.c_str());
        }
        // The next still is due at the next multiple of the interval.
        s->nextStill = (played / *o.every + 1) * *o.every;
    }
}

void PA_CALL OnPackedFrame(int32_t /*port*/, const uint8_t* frame, uint32_t length, const DemuxFrameInfo* /*info*/,
    int32_t /*reserved*/, void* user)
{
    auto* s = static_cast<Session*>(user);
    s->packedFrames.fetch_add(1);
    if (frame != nullptr && length >= 5 && frame[4] == 0xFD) {
        s->keyFrames.fetch_add(1);
    }
    std::lock_guard<std::mutex> guard(s->lock);
    // A short write, as on a full disk, ends the copying but not the counting or the playing;
    // RunPaPlay reports it at the end.
    if (s->kzav != nullptr && frame != nullptr && !s->kzavFailed) {
        s->kzavFailed = std::fwrite(frame, 1, length, s->kzav) != length;
    }
}

void PA_CALL OnFileEnd(int32_t /*port*/, void* user)
{
    // Only raises the flag; the main loop sees it after its current wait and does the closing on
    // its own thread.
    static_cast<Session*>(user)->ended = true;
}

void PA_CALL OnFileRef(int32_t /*port*/, void* user)
{
    static_cast<Session*>(user)->referenced = true;
}

void PrintIndex(int32_t port, std::FILE* out)
{
    uint32_t length = 0;
    // Called without a buffer to learn the size, then again to fill one. A size below that of the
    // header counts as no index.
    if (!PA_GetRefValue(port, nullptr, &length) || length < PA_REF_VALUE_HEADER_SIZE) {
        std::fprintf(out, "index: none\n");
        return;
    }
    std::vector<uint8_t> buffer(length);
    if (!PA_GetRefValue(port, buffer.data(), &length)) {
        std::fprintf(out, "index: none\n");
        return;
    }
    // The division drops an incomplete entry at the end.
    size_t entries = (length - PA_REF_VALUE_HEADER_SIZE) / PA_REF_VALUE_ENTRY_SIZE;
    std::fprintf(out, "index: %zu key frames\n", entries);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = buffer.data() + PA_REF_VALUE_HEADER_SIZE + i * PA_REF_VALUE_ENTRY_SIZE;
        // Fields are loaded as little-endian numbers at fixed positions, not through a struct, so
        // neither alignment nor the host's byte order matters.
        const uint64_t offset = Korzan::LoadLE64(e);
        const Korzan::StreamParser::PackedDateTime date =
            Korzan::StreamParser::UnpackDateTime(Korzan::LoadLE32(e + 20));
        std::fprintf(out,
            "key offset=%" PRIu64 " time=%" PRIu32 " frame=%" PRIu32 " rate=%" PRIu32
            " date=%04d-%02d-%02d %02d:%02d:%02d\n",
            offset, Korzan::LoadLE32(e + 8), Korzan::LoadLE32(e + 12), Korzan::LoadLE32(e + 16), date.year, date.month,
            date.day, date.hour, date.minute, date.second);
    }
}

// Whether the parser library recognises the recording, judged from its
// first bytes as the player's own detection would: a file that is no
// recording is refused at once instead of being played to a stall.
bool RecognisedFormat(const std::string& path)
{
    // At most 4 MiB are looked at, in 512 full pieces, so a large file of another kind is refused
    // without being read to its end.
    constexpr size_t kPiece = 8192;
    constexpr size_t kLook = 4u * 1024 * 1024;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    const int32_t handle = StreamParser_Create(1048576);
    int32_t streamType = 0;
    std::vector<uint8_t> piece(kPiece);
    size_t seen = 0;
    // Without a handle the loop is skipped and the type stays 0, which reads as not recognised.
    while (handle != 0 && streamType == 0 && seen < kLook) {
        const size_t got = std::fread(piece.data(), 1, piece.size(), file);
        // The file ended before a type was found; the flush lets the parser settle on what it
        // still holds before the last query.
        if (got == 0) {
            StreamParser_Flush(handle);
            StreamParser_GetStreamType(handle, &streamType);
            break;
        }
        seen += got;
        StreamParser_InputData(handle, piece.data(), static_cast<uint32_t>(got));
        FrameRecord record;
        // The records are of no use here and are only taken out so that they do not pile up in the
        // parser.
        while (StreamParser_GetFrame(handle, &record) == SP_OK) { }
        StreamParser_GetStreamType(handle, &streamType);
    }
    if (handle != 0) {
        StreamParser_Destroy(handle);
    }
    std::fclose(file);
    return streamType != 0;
}

} // namespace

// Returns the exit code. Each early return gives back what has been acquired so far: the port once
// it is taken, and the opened file before the port.
int RunPaPlay(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    Options options;
    if (auto problem = ParseArguments(args, &options)) {
        std::fprintf(err, "paplay: %s\n%s", problem->c_str(), kUsage);
        return kPlayUsage;
    }
    if (Platform::FileSizeOf(options.file.c_str()) < 0) {
        std::fprintf(err, "paplay: %s: cannot be read\n", options.file.c_str());
        return kPlayUnreadable;
    }
    if (!RecognisedFormat(options.file)) {
        std::fprintf(err, "paplay: %s: format not recognised\n", options.file.c_str());
        return kPlayUnrecognised;
    }
    Session session;
    session.options = &options;
    session.err = err;
    // Closes the copy on whichever return is taken.
    struct FileCloser {
        std::FILE* file;
        ~FileCloser()
        {
            if (file != nullptr) {
                std::fclose(file);
            }
        }
    } kzavFile { nullptr };
    if (!options.kzavOut.empty()) {
        kzavFile.file = std::fopen(options.kzavOut.c_str(), "wb");
        if (kzavFile.file == nullptr) {
            std::fprintf(err, "paplay: --kzav-out %s: cannot be written\n", options.kzavOut.c_str());
            return kPlayUnreadable;
        }
        session.kzav = kzavFile.file;
    }

    int32_t port = 0;
    if (!PA_GetPort(&port)) {
        std::fprintf(err, "paplay: no free port\n");
        return kPlayUnreadable;
    }
    if (!PA_OpenFile(port, options.file.c_str())) {
        PA_FreePort(port);
        std::fprintf(err, "paplay: %s: cannot be opened for playing\n", options.file.c_str());
        return kPlayUnreadable;
    }
    // The callbacks are registered before PA_Play, so that the first picture and an early end are
    // not missed. They hold the address of session, which must outlive them.
    PA_SetFileEndCallBack(port, &OnFileEnd, &session);
    PA_SetFileRefCallBack(port, &OnFileRef, &session);
    PA_SetDecCallBackEx(port, &OnPicture, &session);
    // The demux callback also counts the key frames the player shows.
    PA_SetDemuxCallBack(port, &OnPackedFrame, &session);
    if (options.freeRun) {
        PA_SetDisplayBuf(port, kDisplayFreeRunning);
    }
    // Starts the stall clock; left at 0, it would measure from the tick count's own beginning.
    session.lastActivity = Platform::TickCountMs();
    if (!PA_Play(port, nullptr)) {
        PA_CloseFile(port);
        PA_FreePort(port);
        std::fprintf(err, "paplay: %s: cannot be played\n", options.file.c_str());
        return kPlayUnreadable;
    }
    // Free-running also feeds without waits (the fastest level) unless a
    // speed is asked for.
    const int fast = options.freeRun && options.fast == 0 && options.slow == 0 ? 4 : options.fast;
    // One call moves the speed by one step, so --fast 3 makes three. With --free-run --slow 2,
    // fast is 0 and only the two slow steps are made.
    for (int i = 0; i < fast; ++i) {
        PA_Fast(port);
    }
    for (int i = 0; i < options.slow; ++i) {
        PA_Slow(port);
    }

    // Descriptor 2 is standard error. On a terminal the progress line is rewritten in place;
    // otherwise each one gets a line of its own, which keeps a log readable.
    const bool terminal = Platform::IsTerminal(2);
    // Lies outside the 0 to 1 range of a position, so the first pass counts as movement.
    float lastPosition = -1.0f;
    uint64_t lastPictures = 0;
    while (!session.ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        float position = PA_GetPlayPos(port);
        uint64_t pictures = session.pictures;
        // Either change counts as progress, so a stream that advances without yielding pictures is
        // not taken for stalled.
        if (position != lastPosition || pictures != lastPictures) {
            session.lastActivity = Platform::TickCountMs();
            lastPosition = position;
            lastPictures = pictures;
        }
        uint32_t played = PA_GetPlayedTimeEx(port);
        std::fprintf(err,
            terminal ? "\rposition %5.1f%%  played %u.%03u s  pictures %llu "
                     : "position %5.1f%%  played %u.%03u s  pictures %llu\n",
            position * 100.0f, played / 1000, played % 1000, static_cast<unsigned long long>(pictures));
        if (Platform::TickCountMs() - session.lastActivity > kStallSeconds * 1000ull) {
            std::fprintf(err, "\npaplay: nothing moved for %d s; giving up\n", kStallSeconds);
            // Leaves the loop instead of returning, so the figures gathered so far are still
            // printed and the port is closed.
            break;
        }
    }
    if (terminal) {
        std::fprintf(err, "\n");
    }
    // Read while the file is open, for the summary printed after the port is gone.
    uint32_t played = PA_GetPlayedTimeEx(port);
    // Taken off first, so that closing does not feed further frames into the figures about to be
    // printed.
    PA_SetDemuxCallBack(port, nullptr, nullptr);
    PA_SetDecCallBackEx(port, nullptr, nullptr);
    // The index is asked of the port, so this must come before PA_CloseFile.
    if (options.index) {
        PrintIndex(port, out);
    }
    PA_CloseFile(port);
    PA_FreePort(port);

    // The summary goes to out and progress and problems to err, so the two can be redirected
    // apart. It is printed even when a failure is returned below.
    std::fprintf(out, "pictures: %llu\n", static_cast<unsigned long long>(session.pictures.load()));
    std::fprintf(out, "key frames: %llu\n", static_cast<unsigned long long>(session.keyFrames.load()));
    std::fprintf(out, "played time: %u.%03u s\n", played / 1000, played % 1000);
    std::fprintf(out, "picture size: %dx%d\n", session.width.load(), session.height.load());
    if (!options.kzavOut.empty()) {
        std::fprintf(out, "kzav frames: %llu\n", static_cast<unsigned long long>(session.packedFrames.load()));
    }
    // The first failure decides the exit code: a broken copy comes before a run without pictures,
    // and that before a still that could not be written.
    if (session.kzavFailed) {
        std::fprintf(err, "paplay: --kzav-out %s: write failed\n", options.kzavOut.c_str());
        return kPlayUnreadable;
    }
    if (session.pictures == 0) {
        std::fprintf(err, "paplay: %s: no picture: format not recognised or not decodable\n", options.file.c_str());
        return kPlayUnrecognised;
    }
    if (!options.snapshot.empty() && !session.snapshotTaken) {
        // Only a notice; the exit code does not change for it.
        std::fprintf(err, "paplay: --at %u: the recording ends before that time\n", *options.snapshotAt);
    }
    // OnPicture has already printed the message.
    if (session.stillFailed) {
        return kPlayUnreadable;
    }
    return kPlayDone;
}

} // namespace Korzan::Tools
