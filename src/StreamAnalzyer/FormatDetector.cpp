#include "FormatDetector.h"

#include "CheckedBytes.h"
#include "KZAVLayout.h"
#include "LogicData.h"
#include "MPEG-2/HikPrivateStream.h"
#include "common/ByteOrder.h"

#include <StreamParser.h>

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <span>
#include <string_view>

namespace Korzan::StreamParser {

namespace {

// Detection waits for this much data, so that structure checks can look
// several packets ahead.
constexpr int kMinimumDetectBytes = 4096;
// A scan that decides nothing keeps the bytes that may begin a window.
constexpr int kWindowCarryBytes = 3;

// The window holds a magic word as its big-endian value, FourCCBE.  The
// little-endian FourCC is hidden here, so that it cannot stand in for it.
uint32_t FourCC(std::string_view) = delete;

constexpr uint32_t kStartCodeMask = 0xFFFFFF00;
constexpr uint32_t kStartCodePrefix = 0x00000100; // 00 00 01 xx

constexpr bool IsStartCode(uint32_t window) noexcept
{
    return (window & kStartCodeMask) == kStartCodePrefix;
}

constexpr uint8_t StartCodeId(uint32_t window) noexcept
{
    return static_cast<uint8_t>(window & 0xFF);
}

// RIFF and its two forms.
constexpr uint32_t kRiffMagic = FourCCBE("RIFF");
constexpr uint32_t kAviForm = FourCCBE("AVI ");
constexpr uint32_t kWaveForm = FourCCBE("WAVE");

// The own KZAV container and its ZLAV twin.
constexpr uint32_t kKziiMagic = FourCCBE("KZII");
// A trailer magic is a window detection knows too.
constexpr uint32_t kKzavLowerMagic = kKzavTrailerMagic;
constexpr uint32_t kZlavLowerMagic = kZlavTrailerMagic;
// The kind bytes the header test takes: the reader's, and 0x80.
constexpr std::array<uint8_t, 7> kKzavFrameTypes = { 0x80, kKzavKindAudio, kKzavKindData, kKzavKindVideoNoKeyInfo,
    kKzavKindVideoP, kKzavKindVideoI, kKzavKindVideoB };

// The maker's older formats.
constexpr uint32_t kKzptMagic = FourCCBE("KZPT");
constexpr uint32_t kOldAudioStart = 0x000001F0; // 00 00 01 F0
constexpr uint32_t kOldMarkerStart = 0x000001F2; // 00 00 01 F2
constexpr uint8_t kOldFrameFirstId = 0xFA; // 00 00 01 FA to FD
constexpr uint8_t kOldFrameLastId = 0xFD;

// MPEG program stream.
constexpr uint8_t kPackHeaderId = 0xBA;
constexpr uint8_t kSystemHeaderId = 0xBB;
constexpr uint8_t kFirstPacketId = 0xBA; // pack, system header and PES ids

// General containers.
constexpr uint32_t kAsfGuidStart = 0xA1DCAB8C;
// The identifier of the ASF file properties object.
constexpr std::array<uint8_t, 16> kAsfFilePropertiesGuid = { 0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4,
    0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65 };
constexpr uint32_t kMp4FileType = FourCCBE("ftyp");
constexpr uint32_t kMp4Movie = FourCCBE("moov");
constexpr uint32_t kMp4MediaData = FourCCBE("mdat");
constexpr uint32_t kEbmlMagic = 0x1A45DFA3; // Matroska's EBML header
constexpr uint32_t kFlvSignature = 0x464C56; // "FLV", followed by any byte
constexpr uint8_t kTsSyncByte = 0x47;
constexpr int kTsPacketSize = 188;
constexpr int kTsSyncChecks = 10;
constexpr std::array<uint32_t, 6> kRealMediaChunks = { FourCCBE(".RMF"), FourCCBE("PROP"), FourCCBE("CONT"),
    FourCCBE("MDPR"), FourCCBE("DATA"), FourCCBE("INDX") };
constexpr int kRealMediaChunkHeader = 10;

// Other makers' formats.
constexpr uint32_t kSsavMagic = FourCCBE("SSAV");
constexpr uint32_t kHikFileMagic = FourCCBE("HKH4");
constexpr uint32_t kHikMediaMagic = FourCCBE("IMKH");
// The Liyuan frame's magic and trailer, in the byte order the frames carry
// them ("NWJK" ... "nwjk"), which is the order the parser cuts them in.
constexpr uint32_t kKjwnMagic = FourCCBE("NWJK");
constexpr uint32_t kKjwnTrailer = FourCCBE("nwjk");
constexpr uint8_t kKjwnMarker = '@';
constexpr uint32_t kQelMarker = 0x57130000;
constexpr uint32_t kHengYiFrameStart = 0x000001C7; // 00 00 01 C7
constexpr uint32_t kHuangHeMagic = FourCCBE("HHDV");
constexpr uint32_t kHuangHeStartB = 0x0000010B;
constexpr uint32_t kHuangHeStartE = 0x0000010E;
constexpr uint32_t kHuangHeWord1 = 0x06070809;
constexpr uint32_t kHuangHeWord2 = 0x0A0B0C0D;
constexpr uint32_t kDaliMagic = FourCCBE("DALI");
constexpr std::string_view kDaliH264File = "DALI264";
constexpr std::string_view kDaliMpeg4File = "DALIMP4";
constexpr uint32_t kDaliMarker = 0x55AAAA55;
constexpr uint32_t kLvffMagic = FourCCBE("LVFF");
constexpr uint32_t kLvffLowerMagic = FourCCBE("lvf ");
constexpr uint32_t kPu80Magic = FourCCBE("pu80");
constexpr uint32_t kPu8000Start = 0x01000000; // 01 00 00 00: a 32-bit 1
constexpr int kPu8000HeaderSize = 24;
constexpr int kHikGroupHeaderSize = 48;
constexpr int kHikBlockHeaderSize = 20;
constexpr uint32_t kStarMagic = FourCCBE("STAR");
constexpr uint32_t kFggfMagic = FourCCBE("FGGF");
constexpr uint32_t kJvsSignature = 0x4A5653; // "JVS", followed by any byte
constexpr uint32_t kMdvrMagic = FourCCBE("MDVR");
constexpr uint8_t kMdvrxMarker = 'X';
constexpr uint32_t kSanliMarker = 0x000D5354;
constexpr uint32_t kLaunMagic = FourCCBE("LAUN");
constexpr std::string_view kLaunchDigital = "LAUNCHDIGITAL";
constexpr int kLaunchHeaderSize = 60;
constexpr uint32_t kIfvGuidStart = 0x11D2D3AB;
constexpr std::array<uint8_t, 16> kIfvGuid = { 0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0,
    0x0C, 0x20, 0x53, 0x65 };
constexpr uint32_t kDvrMarker = 0x10000902;
constexpr uint32_t kDvrMarkerAlt = 0x90000902;
constexpr uint32_t kTdwyMarker = 0x00000002;
constexpr std::array<uint32_t, 3> kTdwyFrameStarts = { 0x00011600, 0x0001A000, 0x00000002 };
constexpr int kTdwyHeaderSize = 32;
constexpr int kHikMediaHeaderSize = 40;
constexpr uint32_t kKaerMagic = FourCCBE("KAER");

// Raw elementary streams.
constexpr uint8_t kMpeg4VopId = 0xB6;
constexpr uint8_t kMpeg2SequenceId = 0xB3;
constexpr uint8_t kMpeg2ExtensionId = 0xB5;
constexpr uint8_t kMpeg2GopId = 0xB8;
constexpr uint8_t kMpeg2PictureId = 0x00;
constexpr uint8_t kMpeg2FirstSliceId = 0x01;
constexpr int kMpeg4MinVops = 3;
constexpr int kMpeg2MinPairs = 10;
constexpr int kNalMinEvidence = 6; // parameter-set pairs and slices together
// At the end of the stream: a sequence header with one picture and its first
// slice; a parameter-set pair with one slice.
constexpr int kMpeg2MinPairsAtEnd = 2;
constexpr int kNalMinEvidenceAtEnd = 2;
constexpr int kChainMinHits = 4;
// A program-stream chain that ran out of data is waited for while it needs
// at most this many bytes from its start, and looked at again after at
// least this many more have come.
constexpr int kChainWaitLimit = 4 * (65535 + 6) + 64;
constexpr int kChainWaitStep = 4096;
// The vendor formats told by a marker counted over several frames carry bare
// H.264 or MPEG-4 between their markers.  Once such a marker has been met,
// the elementary-stream tests wait until the count decides, or until this
// much of the stream has gone by: otherwise a block that happens to end
// after a few frames would decide for the bare stream, and the answer would
// depend on the block size.
constexpr uint64_t kCountedMarkerWaitBytes = 262144;

// Every window value that one of the tests below acts on, besides the
// patterns of MayBeClaimed.  Any other window gives nothing whatever the
// bytes around it, so the scan passes it by without running the tests.
constexpr std::array<uint32_t, 40> kClaimedWindows = { kRiffMagic, kKziiMagic, kKzavMagic, kKzavLowerMagic, kKzptMagic,
    kSsavMagic, kAsfGuidStart, kMp4FileType, kMp4Movie, kMp4MediaData, kEbmlMagic, kHikFileMagic, kKjwnMagic,
    kZlavMagic, kZlavLowerMagic, kQelMarker, kHuangHeMagic, kDaliMagic, kDaliMarker, kLvffMagic, kLvffLowerMagic,
    kPu80Magic, kPu8000Start, kStarMagic, kFggfMagic, kMdvrMagic, kSanliMarker, kLaunMagic, kIfvGuidStart,
    kRealMediaChunks[0], kRealMediaChunks[1], kRealMediaChunks[2], kRealMediaChunks[3], kRealMediaChunks[4],
    kRealMediaChunks[5], kDvrMarker, kDvrMarkerAlt, kTdwyMarker, kHikMediaMagic, kKaerMagic };

// The claimed windows as an open-addressing set, so that the per-byte
// question costs one multiply and usually one load.  0 marks a free slot
// (no test claims the window 00 00 00 00).
constexpr size_t kClaimedSlotBits = 7;
constexpr size_t kClaimedSlots = size_t { 1 } << kClaimedSlotBits;
static_assert(kClaimedWindows.size() * 2 < kClaimedSlots, "the set stays sparse");

constexpr size_t ClaimedSlot(uint32_t window) noexcept
{
    return static_cast<size_t>((window * 0x9E3779B1u) >> (32 - kClaimedSlotBits));
}

constexpr auto kClaimedSet = [] {
    std::array<uint32_t, kClaimedSlots> slots {};
    for (uint32_t value : kClaimedWindows) {
        size_t slot = ClaimedSlot(value);
        while (slots[slot] != 0 && slots[slot] != value) {
            slot = (slot + 1) % kClaimedSlots;
        }
        slots[slot] = value;
    }
    return slots;
}();

// The first bytes of all claimed windows: most windows fail here already.
constexpr auto kClaimedFirstBytes = [] {
    std::array<bool, 256> claimed {};
    for (uint32_t value : kClaimedWindows) {
        claimed[value >> 24] = true;
    }
    claimed[kStartCodePrefix >> 24] = true;
    claimed[kTsSyncByte] = true;
    claimed[kFlvSignature >> 16] = true;
    claimed[kJvsSignature >> 16] = true;
    return claimed;
}();

// False when no test can make anything of the window.
inline bool MayBeClaimed(uint32_t window) noexcept
{
    if (!kClaimedFirstBytes[window >> 24]) {
        return false;
    }
    if (IsStartCode(window) || (window >> 24) == kTsSyncByte || (window >> 8) == kFlvSignature ||
        (window >> 8) == kJvsSignature) {
        return true;
    }
    for (size_t slot = ClaimedSlot(window); kClaimedSet[slot] != 0; slot = (slot + 1) % kClaimedSlots) {
        if (kClaimedSet[slot] == window) {
            return true;
        }
    }
    return false;
}

using RecentCount = FormatDetector::RecentCount;

// The first stream offset whose evidence still counts at `now`.
constexpr int64_t EvidenceFrom(int64_t now) noexcept
{
    return now - FormatDetector::kEvidenceWindow + 1;
}

// The window under test: its four bytes (big-endian) and where they begin.
struct Window {
    CheckedBytes bytes;
    int64_t pos;
    uint32_t value;
    int64_t offset; // pos as a stream offset, for the counts of recent markers
};

// What a test makes of a window: not its window (the next test looks at
// it), nothing (scanning goes on), the tail tests decide, or a stream type.
// Wait: the test needs bytes that have not arrived; detection stops at this
// window and tries it again with more data, so that the answer does not
// depend on where a block ended.
enum class Next : uint8_t { Continue, Stop, Tail, Decided, Wait };

struct Verdict {
    Next next;
    int code;
};

constexpr Verdict kContinue { Next::Continue, 0 };
constexpr Verdict kStop { Next::Stop, 0 };
constexpr Verdict kTail { Next::Tail, 0 };
// The window begins a structure that is not all in the data yet: detection
// waits for more rather than let a later test decide on a part of it.
constexpr Verdict kWait { Next::Wait, 0 };
// RunWindowTests' answer for kWait.
constexpr int kWaitForMore = -1;

// How far past a window a test may wait for its bytes; a length that reaches
// further is not waited for (the test fails as it would without the bytes).
constexpr int64_t kLookAheadWaitBytes = 262144;

// Wait when the `count` bytes at `at` are missing but near enough, else the
// given verdict.
Verdict WaitOr(const Window& w, int64_t at, int64_t count, Verdict otherwise) noexcept
{
    const bool near = at >= w.pos && at + count - w.pos <= kLookAheadWaitBytes;
    return near && !w.bytes.Has(at, count) ? kWait : otherwise;
}

constexpr Verdict Decided(int code) noexcept
{
    return Verdict { Next::Decided, code };
}

// The 32-bit value at `at` measured as a distance from `from`; nothing when
// it cannot be read.
std::optional<int64_t> Skip(const CheckedBytes& bytes, int64_t at, int64_t from) noexcept
{
    std::optional<uint32_t> distance = bytes.LE32(at);
    if (!distance) {
        return std::nullopt;
    }
    return from + static_cast<int64_t>(*distance);
}

bool KzavHeaderTest(const CheckedBytes& bytes, int64_t pos) noexcept
{
    std::array<uint8_t, kKzavHeaderSize> header {};
    if (!bytes.Copy(pos, header)) {
        return false;
    }
    if (std::find(kKzavFrameTypes.begin(), kKzavFrameTypes.end(), header[kKzavKindOffset]) == kKzavFrameTypes.end()) {
        return false;
    }
    if (LoadLE32(header.data() + kKzavLengthOffset) > kKzavDetectMaxFrameLength) {
        return false;
    }
    return KzavHeaderChecksum(header.data()) == header[kKzavChecksumOffset];
}

constexpr bool IsOldFrameStart(uint32_t window) noexcept
{
    return IsStartCode(window) && StartCodeId(window) >= kOldFrameFirstId && StartCodeId(window) <= kOldFrameLastId;
}

// One reading of an older-format frame header: its size and where its
// 24-bit length field lies, for the FB/FD and the FA/FC frames.
struct OldFrameLayout {
    int headerFbFd;
    int lengthAtFbFd;
    int headerFaFc;
    int lengthAtFaFc;
};

constexpr std::array<OldFrameLayout, 3> kOldFrameLayouts = { {
    { 16, 12, 8, 4 },
    { 8, 4, 16, 12 },
    { 20, 12, 12, 4 },
} };

bool OldFrameLayoutPasses(const CheckedBytes& bytes, int64_t pos, int headerSize, int lengthAt) noexcept
{
    if (!bytes.Has(pos, headerSize)) {
        return false;
    }
    std::optional<uint32_t> payloadStart = bytes.BE32(pos + headerSize);
    if (!payloadStart || !(*payloadStart == 0 || *payloadStart == 1 || IsStartCode(*payloadStart))) {
        return false;
    }
    uint32_t length = *bytes.LE32(pos + lengthAt) & 0x00FFFFFF;
    std::optional<uint32_t> next = bytes.BE32(pos + headerSize + length);
    return next && (IsOldFrameStart(*next) || *next == kOldAudioStart);
}

bool F0Test(const CheckedBytes& bytes, int64_t pos) noexcept
{
    std::optional<uint32_t> length = bytes.LE16(pos + 6);
    if (!length) {
        return false;
    }
    int64_t next = pos + 8 + *length;
    if (bytes.Has(next, 8) && bytes.BE32(next) == kOldAudioStart) {
        return true;
    }
    if (!bytes.Has(next + 8, 8)) {
        return false;
    }
    uint32_t following = *bytes.BE32(next + 8);
    return following == kOldAudioStart || IsOldFrameStart(following);
}

bool RealMediaChunkId(uint32_t value) noexcept
{
    return std::find(kRealMediaChunks.begin(), kRealMediaChunks.end(), value) != kRealMediaChunks.end();
}

bool RealMediaTest(const Window& w) noexcept
{
    if (!RealMediaChunkId(w.value) || w.pos < 0 || !w.bytes.Has(w.pos, kRealMediaChunkHeader)) {
        return false;
    }
    int64_t next = w.pos + *w.bytes.BE32(w.pos + 4);
    if (!w.bytes.Has(next, kRealMediaChunkHeader)) {
        return false;
    }
    return RealMediaChunkId(*w.bytes.BE32(next));
}

bool Pu8000ChainTest(const CheckedBytes& bytes, int64_t pos) noexcept
{
    auto startsHeader = [&bytes](int64_t at) {
        return bytes.Has(at, kPu8000HeaderSize) && bytes.LE32(at) == 1u && bytes.LE32(at + 4) == 1u;
    };
    if (!startsHeader(pos)) {
        return false;
    }
    std::optional<int64_t> next = Skip(bytes, pos + 16, pos + kPu8000HeaderSize);
    return next && startsHeader(*next);
}

bool HikTest(const Window& w, const HikHeaderTests& hik) noexcept
{
    if (hik.isGroupHeader == nullptr || hik.isBlockHeader == nullptr) {
        return false;
    }
    std::array<uint8_t, kHikGroupHeaderSize> group {};
    std::array<uint8_t, kHikBlockHeaderSize> block {};
    if (!w.bytes.Copy(w.pos, group) || !w.bytes.Copy(w.pos + kHikGroupHeaderSize, block)) {
        return false;
    }
    int32_t width = 0;
    int32_t height = 0;
    return hik.isGroupHeader(group.data(), &width, &height) && hik.isBlockHeader(block.data(), width, height);
}

// ---------------------------------------------------------------------------
// Window tests, in the order the detector runs them.

// 1
Verdict RiffTest(const Window& w) noexcept
{
    if (w.value != kRiffMagic) {
        return kContinue;
    }
    std::optional<uint32_t> form = w.bytes.BE32(w.pos + 8);
    if (form == kAviForm) {
        return Decided(SP_STREAM_AVI);
    }
    if (form == kWaveForm) {
        return Decided(SP_STREAM_WAV);
    }
    return kStop;
}

// 2: only the stream's very first word counts.
Verdict KziiTest(const Window& w) noexcept
{
    if (w.value == kKziiMagic && w.pos == 0) {
        return Decided(SP_STREAM_KZAV);
    }
    return kContinue;
}

// 3
Verdict KzavTest(const Window& w) noexcept
{
    if (w.value != kKzavMagic && w.value != kKzavLowerMagic) {
        return kContinue;
    }
    return KzavHeaderTest(w.bytes, w.pos) ? Decided(SP_STREAM_KZAV) : kTail;
}

// 4: a frame whose length leads to the next frame.
Verdict OldFormatChainTest(const Window& w) noexcept
{
    if (!IsOldFrameStart(w.value)) {
        return kContinue;
    }
    bool fbOrFd = (StartCodeId(w.value) & 1) != 0;
    for (const OldFrameLayout& layout : kOldFrameLayouts) {
        int headerSize = fbOrFd ? layout.headerFbFd : layout.headerFaFc;
        int lengthAt = fbOrFd ? layout.lengthAtFbFd : layout.lengthAtFaFc;
        if (OldFrameLayoutPasses(w.bytes, w.pos, headerSize, lengthAt)) {
            return Decided(SP_STREAM_KZ_OLD);
        }
    }
    return kContinue;
}

// 5: three frames, or one whose length leads to the next.
Verdict KzptTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kKzptMagic) {
        return kContinue;
    }
    if (count.Add(1, w.offset) >= 3) {
        return Decided(SP_STREAM_KZ_OLD);
    }
    std::optional<int64_t> next = Skip(w.bytes, w.pos + 4, w.pos + 8);
    if (next && w.bytes.BE32(*next) == kKzptMagic) {
        return Decided(SP_STREAM_KZ_OLD);
    }
    return kContinue;
}

// 6
Verdict OldMarkerTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kOldMarkerStart) {
        return kContinue;
    }
    return count.Add(1, w.offset) > 5 ? Decided(SP_STREAM_KZ_OLD) : kStop;
}

// 7: audio frames that lead to the next frame; the twelfth decides.
Verdict OldAudioTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kOldAudioStart) {
        return kContinue;
    }
    if (!F0Test(w.bytes, w.pos)) {
        return kStop;
    }
    int32_t before = count.Add(1, w.offset) - 1;
    return before > 10 ? Decided(SP_STREAM_KZ_OLD) : kStop;
}

// 8
Verdict SsavTest(const Window& w) noexcept
{
    if (w.value != kSsavMagic) {
        return kContinue;
    }
    std::optional<int64_t> next = Skip(w.bytes, w.pos + 21, w.pos + 25);
    return next && w.bytes.BE32(*next) == kSsavMagic ? Decided(SP_STREAM_SSAV) : kStop;
}

// 9
Verdict ProgramStreamTest(const Window& w, FormatDetector::ProgramStreamChains& chains, const CLogicData& data) noexcept
{
    if (!IsStartCode(w.value) || StartCodeId(w.value) < kFirstPacketId) {
        return kContinue;
    }
    if (chains.PassesFrom(data, static_cast<int>(w.pos))) {
        return Decided(SP_STREAM_PS);
    }
    int needed = 0;
    if (chains.RanOutFrom(static_cast<int>(w.pos), &needed)) {
        return kWait;
    }
    // A HengYi frame start lies in the packet range too; unless it chains as
    // a program stream it must still reach its own count below, or that
    // format could never be recognised.
    return w.value == kHengYiFrameStart ? kContinue : kTail;
}

// 10
Verdict AsfTest(const Window& w) noexcept
{
    if (w.value != kAsfGuidStart) {
        return kContinue;
    }
    return w.bytes.Equals(w.pos, kAsfFilePropertiesGuid) ? Decided(SP_STREAM_ASF) : kStop;
}

// 11: two of the top-level boxes.
Verdict Mp4Test(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kMp4FileType && w.value != kMp4Movie && w.value != kMp4MediaData) {
        return kContinue;
    }
    return count.Add(1, w.offset) >= 2 ? Decided(SP_STREAM_MP4) : kTail;
}

// 12
Verdict MatroskaTest(const Window& w) noexcept
{
    return w.value == kEbmlMagic && w.pos == 0 ? Decided(SP_STREAM_MKV) : kContinue;
}

// 13
Verdict HikFileTest(const Window& w) noexcept
{
    return w.value == kHikFileMagic && w.pos == 0 ? Decided(SP_STREAM_HIK_PRIVATE) : kContinue;
}

// 14
Verdict FlvTest(const Window& w) noexcept
{
    return (w.value >> 8) == kFlvSignature && w.pos == 0 ? Decided(SP_STREAM_FLV) : kContinue;
}

// 15
Verdict KjwnTest(const Window& w) noexcept
{
    if (w.value != kKjwnMagic) {
        return kContinue;
    }
    std::optional<int64_t> trailer = Skip(w.bytes, w.pos + 4, w.pos + 16);
    bool passes = trailer && w.bytes.BE32(*trailer) == kKjwnTrailer && w.bytes.Has(w.pos + 11, 1) &&
        w.bytes.At(w.pos + 11) == kKjwnMarker;
    if (passes) {
        return Decided(SP_STREAM_LIYUAN);
    }
    return trailer ? WaitOr(w, *trailer, 4, kStop) : WaitOr(w, w.pos, 8, kStop);
}

// 16: ten further sync bytes at packet steps, all inside the data.
Verdict TransportStreamTest(const Window& w) noexcept
{
    if ((w.value >> 24) != kTsSyncByte) {
        return kContinue;
    }
    for (int k = 1; k <= kTsSyncChecks; ++k) {
        int64_t at = w.pos + static_cast<int64_t>(kTsPacketSize) * k;
        if (!w.bytes.Has(at, 1) || w.bytes.At(at) != kTsSyncByte) {
            return kTail;
        }
    }
    return Decided(SP_STREAM_TS);
}

// 17
Verdict ZlavTest(const Window& w) noexcept
{
    if (w.value != kZlavMagic && w.value != kZlavLowerMagic) {
        return kContinue;
    }
    return KzavHeaderTest(w.bytes, w.pos) ? Decided(SP_STREAM_ZLAV) : kTail;
}

// 18
Verdict QelTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kQelMarker) {
        return kContinue;
    }
    return count.Add(1, w.offset) > 5 ? Decided(SP_STREAM_QEL) : kStop;
}

// 19
Verdict HengYiTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kHengYiFrameStart) {
        return kContinue;
    }
    return count.Add(1, w.offset) > 5 ? Decided(SP_STREAM_HENGYI) : kStop;
}

// 20: the file header at the start; found later, the window goes on to the
// tests from 29 on (none of those in between can take it).
Verdict HuangHeFileTest(const Window& w) noexcept
{
    return w.value == kHuangHeMagic && w.pos == 0 ? Decided(SP_STREAM_HUANGHE) : kContinue;
}

// 21
Verdict HuangHeFrameTest(const Window& w) noexcept
{
    if (w.value != kHuangHeStartB && w.value != kHuangHeStartE) {
        return kContinue;
    }
    bool passes = w.bytes.Has(w.pos, 44) && w.bytes.LE32(w.pos + 12) == kHuangHeWord1 &&
        w.bytes.LE32(w.pos + 40) == kHuangHeWord2;
    return passes ? Decided(SP_STREAM_HUANGHE) : WaitOr(w, w.pos, 44, kTail);
}

// 22
Verdict DaliFileTest(const Window& w) noexcept
{
    if (w.value != kDaliMagic) {
        return kContinue;
    }
    bool passes = w.bytes.Equals(w.pos, kDaliH264File) || w.bytes.Equals(w.pos, kDaliMpeg4File);
    return passes ? Decided(SP_STREAM_DALI) : WaitOr(w, w.pos, static_cast<int64_t>(kDaliH264File.size()), kStop);
}

// 23
Verdict DaliMarkerTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kDaliMarker) {
        return kContinue;
    }
    return count.Add(1, w.offset) > 5 ? Decided(SP_STREAM_DALI) : kStop;
}

// 24
Verdict LvffTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kLvffMagic && w.value != kLvffLowerMagic) {
        return kContinue;
    }
    return count.Add(1, w.offset) >= 2 ? Decided(SP_STREAM_LVFF) : kTail;
}

// 25
Verdict Pu80Test(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kPu80Magic) {
        return kContinue;
    }
    return count.Add(5, w.offset) > 10 ? Decided(SP_STREAM_PU8000) : kStop;
}

// 26: a 32-bit 1 begins both a PU8000 header and a Hik group header.
Verdict Pu8000OrHikTest(const Window& w, const HikHeaderTests& hik) noexcept
{
    if (w.value != kPu8000Start) {
        return kContinue;
    }
    if (Pu8000ChainTest(w.bytes, w.pos)) {
        return Decided(SP_STREAM_PU8000);
    }
    // A first header whose next one has not arrived yet.
    if (!w.bytes.Has(w.pos, kPu8000HeaderSize)) {
        return WaitOr(w, w.pos, kPu8000HeaderSize + kHikGroupHeaderSize, kStop);
    }
    if (w.bytes.LE32(w.pos + 4) == 1u) {
        std::optional<int64_t> next = Skip(w.bytes, w.pos + 16, w.pos + kPu8000HeaderSize);
        if (next && WaitOr(w, *next, kPu8000HeaderSize, kStop).next == Next::Wait) {
            return kWait;
        }
    }
    return HikTest(w, hik) ? Decided(SP_STREAM_HIK_PRIVATE) : kStop;
}

// 27
Verdict StarTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kStarMagic) {
        return kContinue;
    }
    return count.Add(5, w.offset) > 10 ? Decided(SP_STREAM_STAR) : kStop;
}

// 28: shares the count with "STAR" but decides one step earlier.
Verdict FggfTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kFggfMagic) {
        return kContinue;
    }
    return count.Add(5, w.offset) >= 10 ? Decided(SP_STREAM_STAR) : kStop;
}

// 29
Verdict JvsTest(const Window& w, RecentCount& count) noexcept
{
    if ((w.value >> 8) != kJvsSignature) {
        return kContinue;
    }
    return count.Add(1, w.offset) > 5 ? Decided(SP_STREAM_ZWSJ) : kTail;
}

// 30: "MDVRX" is its own format; any other "MDVR" stream carries raw H.264.
Verdict MdvrTest(const Window& w) noexcept
{
    if (w.value != kMdvrMagic) {
        return kContinue;
    }
    if (!w.bytes.Has(w.pos + 4, 1)) {
        return kWait;
    }
    bool extended = w.bytes.At(w.pos + 4) == kMdvrxMarker;
    return Decided(extended ? SP_STREAM_MDVRX : SP_STREAM_RAW_H264);
}

// 31
Verdict SanliTest(const Window& w) noexcept
{
    if (w.value != kSanliMarker) {
        return kContinue;
    }
    std::optional<int64_t> next = Skip(w.bytes, w.pos + 4, w.pos + 32);
    if (!next) {
        return WaitOr(w, w.pos, 8, kStop);
    }
    return w.bytes.BE32(*next) == kSanliMarker ? Decided(SP_STREAM_SANLI) : WaitOr(w, *next, 4, kStop);
}

// 32
Verdict LaunchTest(const Window& w) noexcept
{
    if (w.value != kLaunMagic) {
        return kContinue;
    }
    bool passes = w.bytes.Has(w.pos, kLaunchHeaderSize) && w.bytes.Equals(w.pos, kLaunchDigital);
    return passes ? Decided(SP_STREAM_LANGCHI) : WaitOr(w, w.pos, kLaunchHeaderSize, kStop);
}

// 33
Verdict IfvTest(const Window& w) noexcept
{
    if (w.value != kIfvGuidStart) {
        return kContinue;
    }
    return w.bytes.Equals(w.pos, kIfvGuid) ? Decided(SP_STREAM_IFV) : kStop;
}

// 34: every window no test above claimed.
Verdict RealMediaWindowTest(const Window& w) noexcept
{
    return RealMediaTest(w) ? Decided(SP_STREAM_RM) : kTail;
}

// ---------------------------------------------------------------------------
// Tail tests, in order.

// T1
Verdict DvrTest(const Window& w, RecentCount& count) noexcept
{
    if (w.value != kDvrMarker && w.value != kDvrMarkerAlt) {
        return kContinue;
    }
    return count.Add(1, w.offset) >= 5 ? Decided(SP_STREAM_DVR) : kContinue;
}

// T2
Verdict TdwyTest(const Window& w) noexcept
{
    if (w.value != kTdwyMarker) {
        return kContinue;
    }
    if (!w.bytes.Has(w.pos, kTdwyHeaderSize)) {
        return WaitOr(w, w.pos, kTdwyHeaderSize, kStop);
    }
    std::optional<int64_t> next = Skip(w.bytes, w.pos + 20, w.pos + kTdwyHeaderSize);
    std::optional<uint32_t> start = next ? w.bytes.BE32(*next) : std::nullopt;
    bool passes =
        start && std::find(kTdwyFrameStarts.begin(), kTdwyFrameStarts.end(), *start) != kTdwyFrameStarts.end();
    return passes ? Decided(SP_STREAM_TDWY) : WaitOr(w, *next, 4, kStop);
}

// T3: the media header names the system format (and for bare video the codec).
Verdict HikMediaHeaderTest(const Window& w) noexcept
{
    if (w.value != kHikMediaMagic) {
        return kContinue;
    }
    if (!w.bytes.Has(w.pos, kHikMediaHeaderSize)) {
        return kStop;
    }
    switch (*w.bytes.LE16(w.pos + 8)) {
    case 1:
        return Decided(SP_STREAM_HIK_PRIVATE);
    case 2:
        return Decided(SP_STREAM_HIK_PS);
    case 5:
        return Decided(SP_STREAM_MP4);
    case 6:
        return Decided(SP_STREAM_ASF);
    case 0:
        switch (*w.bytes.LE16(w.pos + 10)) {
        case 3:
            return Decided(SP_STREAM_RAW_MPEG4);
        case 0x100:
            return Decided(SP_STREAM_RAW_H264);
        default:
            return kStop;
        }
    default:
        return kStop;
    }
}

// T4
Verdict KaerTest(const Window& w) noexcept
{
    return w.value == kKaerMagic && w.pos == 0 ? Decided(SP_STREAM_KAER) : kContinue;
}

// ---------------------------------------------------------------------------
// Program-stream chain walk: where the walk goes after the packet start whose
// id byte is at i, or nothing when the walk fails there.

// Whether the walk takes the window ending at i as a packet start; near the
// end of the data a packet start is scanned past instead.
bool IsChainPacketStart(uint32_t window, int64_t i, int64_t end) noexcept
{
    if (!IsStartCode(window) || StartCodeId(window) < kFirstPacketId) {
        return false;
    }
    switch (StartCodeId(window)) {
    case kPackHeaderId:
        return end - i > 10;
    case kSystemHeaderId:
        return end - i > 9;
    default:
        return end - i >= 3;
    }
}

// The data size at which ChainPacketEnd, which ran out of data for the
// packet start whose id byte is at i, can go on.
int64_t ChainPacketNeeds(const CheckedBytes& bytes, int64_t i, int64_t end) noexcept
{
    uint8_t id = bytes.At(i);
    if (id == kPackHeaderId) {
        return i + 11 + (bytes.At(i + 10) & 7);
    }
    if (id == kSystemHeaderId) {
        return end + 1;
    }
    return i + bytes.BE16(i + 1).value_or(0) + 4;
}

std::optional<int64_t> ChainPacketEnd(const CheckedBytes& bytes, int64_t i, int64_t end) noexcept
{
    uint8_t id = bytes.At(i);
    if (id == kPackHeaderId) {
        int64_t stuffing = bytes.At(i + 10) & 7;
        if (end - i <= stuffing + 10) {
            return std::nullopt;
        }
        return i + 11 + stuffing;
    }
    if (id == kSystemHeaderId) {
        // Stream entries (3 bytes each, top bit set) follow the fixed part.
        int64_t at = i + 9;
        while ((bytes.At(at) & 0x80) != 0 && end - at >= 4) {
            at += 3;
        }
        if ((bytes.At(at) & 0x80) != 0) {
            return std::nullopt;
        }
        return at;
    }
    int64_t length = bytes.BE16(i + 1).value_or(0);
    if (!(end - 1 > i + length + 2)) {
        return std::nullopt;
    }
    return i + length + 3;
}

} // namespace

// ---------------------------------------------------------------------------

int32_t FormatDetector::RecentCount::Add(int32_t amount, int64_t offset) noexcept
{
    m_offsets[m_next] = offset;
    m_amounts[m_next] = amount;
    m_next = (m_next + 1) % kKept;
    m_kept = std::min(m_kept + 1, kKept);
    return Within(offset);
}

int32_t FormatDetector::RecentCount::Within(int64_t now) const noexcept
{
    return Since(EvidenceFrom(now));
}

int32_t FormatDetector::RecentCount::Since(int64_t from) const noexcept
{
    int32_t total = 0;
    for (size_t k = 0; k < m_kept; ++k) {
        if (m_offsets[k] >= from) {
            total += m_amounts[k];
        }
    }
    return total;
}

void FormatDetector::StartCodeIds::Append(uint8_t id, int64_t offset) noexcept
{
    const uint8_t previous = m_previous;
    m_previous = id;

    if (id == kMpeg4VopId) {
        m_mpeg4Vops.Add(1, offset);
    }
    if (id == kMpeg2SequenceId) {
        m_mpeg2SequenceAt = offset;
    }

    bool mpeg2Pair = (previous == kMpeg2SequenceId && (id == kMpeg2ExtensionId || id == kMpeg2GopId)) ||
        (previous == kMpeg2GopId && (id == kMpeg2ExtensionId || id == kMpeg2PictureId)) ||
        (previous == kMpeg2PictureId && (id == kMpeg2ExtensionId || id == kMpeg2FirstSliceId));
    if (mpeg2Pair) {
        m_mpeg2Pairs.Add(1, offset);
    }

    // H.264 NAL unit type: 7 SPS, 8 PPS, 1 and 5 slices.
    const int h264Previous = previous & 0x1F;
    const int h264Type = id & 0x1F;
    if (h264Previous == 7 && h264Type == 8) {
        m_h264.count.Add(1, offset);
        m_h264.parameterSetsAt = offset;
    }
    if (h264Type == 1 || h264Type == 5) {
        m_h264.count.Add(1, offset);
    }

    // H.265 NAL unit type: 32 VPS, 33 SPS, 34 PPS.
    switch ((id >> 1) & 0x3F) {
    case 32:
        m_h265Vps = true;
        break;
    case 33:
        m_h265Sps = true;
        break;
    case 34:
        m_h265Pps = true;
        break;
    default:
        m_h265Vps = m_h265Sps = m_h265Pps = false;
        break;
    }
    if (m_h265Vps && m_h265Sps && m_h265Pps) {
        m_h265ParameterSetsAt = offset;
    }

    // SVAC unit type: 7 and 8 parameter sets, 1 to 4 slices.
    const int svacPrevious = (previous >> 2) & 0x0F;
    const int svacType = (id >> 2) & 0x0F;
    if (svacPrevious == 7 && svacType == 8) {
        m_svac.count.Add(1, offset);
        m_svac.parameterSetsAt = offset;
    }
    if (svacType >= 1 && svacType <= 4) {
        m_svac.count.Add(1, offset);
    }
}

int FormatDetector::StartCodeIds::Decide(bool atEnd, int64_t from) const noexcept
{
    const bool mpeg2SequenceSeen = m_mpeg2SequenceAt >= from;
    // At the end of a stream no more evidence is coming: a clip too short
    // for the usual counts is taken on its parameter sets and one picture.
    const int mpeg2MinPairs = atEnd && mpeg2SequenceSeen ? kMpeg2MinPairsAtEnd : kMpeg2MinPairs;
    const int nalMinEvidence = atEnd ? kNalMinEvidenceAtEnd : kNalMinEvidence;
    if (m_mpeg4Vops.Since(from) >= kMpeg4MinVops) {
        return SP_STREAM_RAW_MPEG4;
    }
    if (m_mpeg2Pairs.Since(from) >= mpeg2MinPairs) {
        return SP_STREAM_RAW_MPEG2;
    }
    // A sequence header (00 00 01 B3) has its top bit set, which no NAL
    // unit header may have: the stream is MPEG video whose slice start codes
    // only look like NAL types, and the MPEG-2 test decides once it has seen
    // enough.  Without this an MPEG-2 stream whose first blocks hold fewer
    // than ten pictures would be taken for H.264.
    if (mpeg2SequenceSeen) {
        return 0;
    }
    if (m_h264.parameterSetsAt >= from && m_h264.count.Since(from) >= nalMinEvidence) {
        return SP_STREAM_RAW_H264;
    }
    if (m_h265ParameterSetsAt >= from) {
        return SP_STREAM_RAW_H265;
    }
    if (m_svac.parameterSetsAt >= from && m_svac.count.Since(from) >= nalMinEvidence) {
        return SP_STREAM_RAW_SVAC;
    }
    return 0;
}

// ---------------------------------------------------------------------------

bool FormatDetector::ProgramStreamChains::PassesFrom(const CLogicData& data, int pos) noexcept
{
    if (!m_built) {
        m_usable = Build(data);
        m_built = true;
    }
    if (!m_usable) {
        return false;
    }
    // The walk from a window scans on to the first packet start it takes.
    while (m_cursor < m_packets.size() && m_packets[m_cursor] < pos) {
        ++m_cursor;
    }
    return m_cursor < m_packets.size() && m_hitsAhead[m_cursor] >= kChainMinHits;
}

bool FormatDetector::ProgramStreamChains::Build(const CLogicData& data) noexcept
{
    const CheckedBytes bytes(data);
    const int64_t end = bytes.Size();
    m_packets.clear();
    m_hitsAhead.clear();
    m_cursor = 0;
    try {
        uint32_t window = 0xFFFFFFFF;
        for (int64_t i = 0; i < end; ++i) {
            window = window << 8 | bytes.At(i);
            if (IsChainPacketStart(window, i, end)) {
                m_packets.push_back(static_cast<int32_t>(i - 3));
            }
        }
        m_hitsAhead.assign(m_packets.size(), 0);
        m_neededEnd.assign(m_packets.size(), 0);
    } catch (...) {
        return false;
    }

    // A walk that leaves a packet lands at its end; a packet start there
    // counts, anything else is scanned past.  Either way the walk then goes
    // on exactly as a walk begun there would, so each packet's count is the
    // landing's worth plus the count of the first packet start after it.
    for (size_t k = m_packets.size(); k-- > 0;) {
        std::optional<int64_t> landing = ChainPacketEnd(bytes, m_packets[k] + 3, end);
        if (!landing || !bytes.Has(*landing, 4)) {
            // The walk fails here, whatever it met before: the data ended.
            int64_t needed = landing ? *landing + 4 : ChainPacketNeeds(bytes, m_packets[k] + 3, end);
            m_neededEnd[k] = static_cast<int32_t>(std::min<int64_t>(needed, 0x7FFFFFFF));
            continue;
        }
        uint32_t landed = *bytes.BE32(*landing);
        int hit = IsStartCode(landed) && StartCodeId(landed) >= kFirstPacketId ? 1 : 0;
        size_t next = FirstAtOrAfter(*landing, k + 1);
        int ahead = next < m_packets.size() ? m_hitsAhead[next] : 0;
        m_hitsAhead[k] = static_cast<uint8_t>(std::min(kChainMinHits, hit + ahead));
        m_neededEnd[k] = next < m_packets.size() ? m_neededEnd[next] : static_cast<int32_t>(end + 1);
    }
    return true;
}

bool FormatDetector::ProgramStreamChains::RanOutFrom(int pos, int* needed) const noexcept
{
    // PassesFrom has moved the cursor to the first packet start at or after pos.
    if (!m_usable || m_cursor >= m_packets.size() || m_packets[m_cursor] != pos) {
        return false;
    }
    if (m_hitsAhead[m_cursor] == 0 || m_hitsAhead[m_cursor] >= kChainMinHits) {
        return false;
    }
    *needed = m_neededEnd[m_cursor] - pos;
    // Four packets of the largest size fit in this; a chain that needs more
    // is not waited for.
    return *needed > 0 && *needed <= kChainWaitLimit;
}

void FormatDetector::ProgramStreamChains::Trim(bool detectionEnded) noexcept
{
    // Enough for the packets of a block of a few hundred kilobytes.
    constexpr size_t kKeptPackets = 65536;
    if (detectionEnded || m_packets.capacity() > kKeptPackets) {
        std::vector<int32_t>().swap(m_packets);
        std::vector<uint8_t>().swap(m_hitsAhead);
        std::vector<int32_t>().swap(m_neededEnd);
        m_built = false;
    }
}

size_t FormatDetector::ProgramStreamChains::FirstAtOrAfter(int64_t pos, size_t from) const noexcept
{
    auto first = std::lower_bound(m_packets.begin() + static_cast<std::ptrdiff_t>(from), m_packets.end(), pos,
        [](int32_t packet, int64_t value) { return packet < value; });
    return static_cast<size_t>(first - m_packets.begin());
}

// ---------------------------------------------------------------------------

FormatDetector::FormatDetector(HikHeaderTests hikTests) noexcept
    : m_hikTests(hikTests)
{
}

int FormatDetector::RunWindowTests(const CLogicData& data, int pos, uint32_t value) noexcept
{
    const Window w { CheckedBytes(data), pos, value, m_origin + pos };
    MarkerCounts& counts = m_counts;

    Verdict v = RiffTest(w);
    if (v.next == Next::Continue)
        v = KziiTest(w);
    if (v.next == Next::Continue)
        v = KzavTest(w);
    if (v.next == Next::Continue)
        v = OldFormatChainTest(w);
    if (v.next == Next::Continue)
        v = KzptTest(w, counts.kzpt);
    if (v.next == Next::Continue)
        v = OldMarkerTest(w, counts.f2);
    if (v.next == Next::Continue)
        v = OldAudioTest(w, counts.f0);
    if (v.next == Next::Continue)
        v = SsavTest(w);
    if (v.next == Next::Continue)
        v = ProgramStreamTest(w, m_programStreamChains, data);
    if (v.next == Next::Wait) {
        // Not at the end of the stream: more data is still to come.
        if (!m_atEnd) {
            int needed = 0;
            m_programStreamChains.RanOutFrom(pos, &needed);
            // Look again once the rest is there, and in any case not before
            // a few more kilobytes have come: a walk that only needs the
            // next byte would otherwise rescan the data on every byte.
            m_waitForSize = std::max(needed, data.Size() - std::max(pos, 0) + kChainWaitStep);
            return kWaitForMore;
        }
        v = kTail;
    }
    if (v.next == Next::Continue)
        v = AsfTest(w);
    if (v.next == Next::Continue)
        v = Mp4Test(w, counts.mp4);
    if (v.next == Next::Continue)
        v = MatroskaTest(w);
    if (v.next == Next::Continue)
        v = HikFileTest(w);
    if (v.next == Next::Continue)
        v = FlvTest(w);
    if (v.next == Next::Continue)
        v = KjwnTest(w);
    if (v.next == Next::Continue)
        v = TransportStreamTest(w);
    if (v.next == Next::Continue)
        v = ZlavTest(w);
    if (v.next == Next::Continue)
        v = QelTest(w, counts.qel);
    if (v.next == Next::Continue)
        v = HengYiTest(w, counts.hengYi);
    if (v.next == Next::Continue)
        v = HuangHeFileTest(w);
    if (v.next == Next::Continue)
        v = HuangHeFrameTest(w);
    if (v.next == Next::Continue)
        v = DaliFileTest(w);
    if (v.next == Next::Continue)
        v = DaliMarkerTest(w, counts.dali);
    if (v.next == Next::Continue)
        v = LvffTest(w, counts.lvff);
    if (v.next == Next::Continue)
        v = Pu80Test(w, counts.pu80);
    if (v.next == Next::Continue)
        v = Pu8000OrHikTest(w, m_hikTests);
    if (v.next == Next::Continue)
        v = StarTest(w, counts.star);
    if (v.next == Next::Continue)
        v = FggfTest(w, counts.star);
    if (v.next == Next::Continue)
        v = JvsTest(w, counts.jvs);
    if (v.next == Next::Continue)
        v = MdvrTest(w);
    if (v.next == Next::Continue)
        v = SanliTest(w);
    if (v.next == Next::Continue)
        v = LaunchTest(w);
    if (v.next == Next::Continue)
        v = IfvTest(w);
    if (v.next == Next::Continue)
        v = RealMediaWindowTest(w);

    if (v.next == Next::Tail) {
        v = DvrTest(w, counts.dvr);
        if (v.next == Next::Continue)
            v = TdwyTest(w);
        if (v.next == Next::Continue)
            v = HikMediaHeaderTest(w);
        if (v.next == Next::Continue)
            v = KaerTest(w);
    }
    if (v.next == Next::Wait) {
        return kWaitForMore;
    }
    return v.next == Next::Decided ? v.code : 0;
}

int FormatDetector::DetectAtEnd(CLogicData* data) noexcept
{
    m_atEnd = true;
    int code = Detect(data);
    m_atEnd = false;
    return code;
}

int FormatDetector::DetectBeforeRelease(CLogicData* data, int heldBytes) noexcept
{
    if (data == nullptr) {
        return 0;
    }
    const int64_t held = std::clamp<int64_t>(heldBytes, 0, kHeldEvidenceWindow);
    m_heldFrom = m_origin + data->Size() - held;
    const int code = DetectAtEnd(data);
    m_heldFrom = INT64_MAX;
    return code;
}

int FormatDetector::Detect(CLogicData* data) noexcept
{
    if (data == nullptr) {
        return 0;
    }
    const int size = data->Size();
    if ((size < kMinimumDetectBytes || size < m_waitForSize) && !m_atEnd) {
        data->Consume(0);
        return 0;
    }
    m_waitForSize = 0;
    m_programStreamChains.Invalidate();

    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i) {
        window = window << 8 | data->ByteAt(i);
        // The first three windows still hold bytes from before the data;
        // they begin with 0xFF, which no signature does.
        const int pos = i - 3;
        int code = MayBeClaimed(window) ? RunWindowTests(*data, pos, window) : 0;
        if (code == kWaitForMore) {
            if (!m_atEnd) {
                // Try this window again once more data is here; the windows
                // after it have not been looked at.
                m_programStreamChains.Trim(false);
                data->Consume(std::max(pos, 0));
                m_origin += std::max(pos, 0);
                return 0;
            }
            code = 0;
        }
        if (code != 0) {
            m_programStreamChains.Trim(true);
            data->Consume(std::max(pos, 0));
            m_origin += std::max(pos, 0);
            m_decidedAtWindow = true;
            return code;
        }
        if (IsStartCode(window)) {
            m_startCodeIds.Append(StartCodeId(window), m_origin + pos);
        }
    }
    const MarkerCounts& c = m_counts;
    const int64_t now = m_origin + size - kWindowCarryBytes;
    const bool markerPending = c.dvr.Within(now) > 0 || c.jvs.Within(now) > 0 || c.qel.Within(now) > 0 ||
        c.hengYi.Within(now) > 0 || c.dali.Within(now) > 0 || c.lvff.Within(now) > 0 || c.pu80.Within(now) > 0;
    const bool waitForMarkers = markerPending && !m_atEnd && data->Base() + size < kCountedMarkerWaitBytes;
    // Held bytes about to be let go count whole, even where they reach
    // further back than the usual window.
    const int64_t evidenceFrom = std::min(EvidenceFrom(now), m_heldFrom);
    int code = waitForMarkers ? 0 : m_startCodeIds.Decide(m_atEnd, evidenceFrom);
    m_programStreamChains.Trim(code != 0);
    data->Consume(size - kWindowCarryBytes);
    m_origin += std::max(size - kWindowCarryBytes, 0);
    m_decidedAtWindow = false;
    return code;
}

void FormatDetector::Dismiss(CLogicData* data) noexcept
{
    // The evidence that made the candidate is spent; what comes after the
    // deciding window is examined afresh.
    m_counts = MarkerCounts {};
    m_startCodeIds = StartCodeIds {};
    if (data != nullptr) {
        const int from = m_decidedAtWindow && data->Size() > 0 ? 1 : 0;
        data->Consume(from);
        m_origin += from;
    }
    m_decidedAtWindow = false;
}

std::unique_ptr<IFormatDetector> CreateFormatDetector()
{
    // Window test 26 judges Hik groups with the private stream's own checks.
    return std::unique_ptr<IFormatDetector>(
        new (std::nothrow) FormatDetector(HikHeaderTests { &HikDetectGroupHeader, &HikIsBlockHeader }));
}

} // namespace Korzan::StreamParser
