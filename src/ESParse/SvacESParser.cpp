#include "SvacESParser.h"

#include "BitReader.h"
#include "RbspExtractor.h"
#include "StartCodeSearch.h"

#include <limits>
#include <span>

namespace Korzan::StreamParser {

namespace {

constexpr int kUnitTypeSequenceHeader = 7;
constexpr int kLastUnitType = 9;
constexpr int32_t kDefaultFrameRate = 25;

// ParseSPS and ParseSlice look at the first 256 bytes of a unit only.
constexpr int kMaxUnitBytes = 256;

// Picture sizes are coded in 16-pixel units and may be doubled once: larger
// codes cannot be a picture size of the record.
constexpr int64_t kMaxSizeCode = std::numeric_limits<int32_t>::max() / 32 - 1;

struct SizeFix {
    int32_t width;
    int32_t codedHeight;
    int32_t height;
};

// Sizes whose coded height is rounded up to whole macroblocks.
constexpr SizeFix kSizeFixes[] = { { 1920, 1088, 1080 }, { 1280, 736, 720 } };

int UnitType(uint8_t headerByte) noexcept
{
    return (headerByte >> 2) & 0x0F;
}

bool IsSlice(int type) noexcept
{
    return type >= 1 && type <= 4;
}

bool IsIntraSlice(int type) noexcept
{
    return type == 2 || type == 4;
}

// True when some start code in the data is followed by a header byte whose
// unit type is from first to last.
bool HasUnitOfType(const uint8_t* data, int length, int first, int last) noexcept
{
    if (data == nullptr) {
        return false;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 1)) {
        const int type = UnitType(data[i + 3]);
        if (type >= first && type <= last) {
            return true;
        }
    }
    return false;
}

// The first bytes of a unit, ready for bit reading, with the
// emulation-prevention byte of each 00 00 03 removed.
struct PreparedUnit {
    uint8_t bytes[kMaxUnitBytes];
    int length = 0;
};

// How far the emulation-prevention removal looks.
enum class Tail { NotExamined, Examined };

// Copies bytes[begin, min(length, kMaxUnitBytes)) into the unit without the
// emulation-prevention bytes.  The unit readers leave the last two bytes of
// the copy unexamined (no 00 00 03 that starts in its last four bytes is
// taken), as the other NAL readers of the library do.
void RemoveEmulationPrevention(const uint8_t* bytes, int begin, int length, Tail tail, PreparedUnit* unit) noexcept
{
    const int copyLength = length < kMaxUnitBytes ? length : kMaxUnitBytes;
    if (begin >= copyLength) {
        unit->length = 0;
        return;
    }
    const auto source = std::span(bytes + begin, static_cast<size_t>(copyLength - begin));
    unit->length = ExtractRbsp(source, unit->bytes, tail == Tail::Examined ? 0 : 2).length;
}

// A unit given to ParseSPS or ParseSlice, from the first byte after its
// start code (and after its header byte, when asked).  A unit given without
// a start code begins with its header byte.
void PrepareUnit(const uint8_t* nal, int length, bool dropHeader, PreparedUnit* unit) noexcept
{
    const int copyLength = length < kMaxUnitBytes ? length : kMaxUnitBytes;
    const int startCode = FindStartCodeInBuffer(nal, copyLength, 0);
    int position = startCode >= 0 ? startCode + 3 : 0;
    if (dropHeader) {
        ++position;
    }
    RemoveEmulationPrevention(nal, position, length, Tail::NotExamined, unit);
}

// n / d of two coded 32-bit values; 0 when d is 0 or the quotient does not
// fit the record.
int32_t RateFromTiming(uint32_t divisor, uint32_t dividend) noexcept
{
    const int64_t d = static_cast<int32_t>(divisor);
    const int64_t n = static_cast<int32_t>(dividend);
    if (d == 0) {
        return 0;
    }
    const int64_t rate = n / d;
    return rate > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(rate);
}

// Reads of at most 8 bits, and Exp-Golomb codes, that answer -1 instead of
// reading past the end of the data.
class CheckedBitReader {
public:
    CheckedBitReader(const uint8_t* data, int length) noexcept
        : m_reader(data, length)
    {
    }

    int32_t Read(int n) noexcept { return m_reader.BitsLeft() < n ? -1 : static_cast<int32_t>(m_reader.Read(n)); }
    int64_t ReadUE() noexcept
    {
        const uint32_t value = m_reader.ReadUE();
        return m_reader.Overrun() ? -1 : static_cast<int64_t>(value);
    }
    // A 32-bit big-endian value read as four bytes.
    bool Read32(uint32_t* value) noexcept
    {
        uint32_t result = 0;
        for (int k = 0; k < 4; ++k) {
            const int32_t byte = Read(8);
            if (byte < 0) {
                return false;
            }
            result = (result << 8) | static_cast<uint32_t>(byte);
        }
        *value = result;
        return true;
    }

private:
    BitReader m_reader;
};

// The sequence header whose header byte is data[0], as ParseVideoInfo reads
// it: a two-byte header when bit 0 of the first is set.  Values read before a
// field that runs past the end stay in the record.
void ReadSequenceHeader(const uint8_t* data, int length, FrameRecord* frame) noexcept
{
    if (length <= 0) {
        return;
    }
    const int headerBytes = (data[0] & 1) != 0 ? 2 : 1;
    // The header is coded with emulation prevention like every other unit,
    // so a timing field of small values holds 00 00 03 sequences.
    PreparedUnit unit;
    RemoveEmulationPrevention(data, headerBytes, length, Tail::Examined, &unit);
    CheckedBitReader reader(unit.bytes, unit.length);
    if (reader.Read(8) < 0 || reader.Read(8) < 0 || reader.ReadUE() < 0 || reader.Read(2) < 0) {
        return;
    }
    const int64_t widthCode = reader.ReadUE();
    const int64_t heightCode = reader.ReadUE();
    if (widthCode < 0 || heightCode < 0 || widthCode > kMaxSizeCode || heightCode > kMaxSizeCode) {
        return;
    }
    int32_t width = static_cast<int32_t>((widthCode + 1) * 16);
    int32_t height = static_cast<int32_t>((heightCode + 1) * 16);
    for (const SizeFix& fix : kSizeFixes) {
        if (width == fix.width && height == fix.codedHeight) {
            height = fix.height;
        }
    }
    frame->width = width;
    frame->height = height;

    const int32_t firstFlag = reader.Read(1);
    const int32_t secondFlag = reader.Read(1);
    const int32_t doubleSize = reader.Read(1);
    if (firstFlag < 0 || secondFlag < 0 || doubleSize < 0) {
        return;
    }
    if (doubleSize == 1) {
        frame->width = width * 2;
        frame->height = height * 2;
    }
    if (reader.Read(1) != 1 || reader.Read(1) != 1) {
        return;
    }
    uint32_t divisor = 0;
    uint32_t dividend = 0;
    if (!reader.Read32(&divisor) || !reader.Read32(&dividend)) {
        return;
    }
    frame->frameRate = RateFromTiming(divisor, dividend);
}

int32_t SliceTypeToFrameType(uint32_t sliceType) noexcept
{
    switch (sliceType) {
    case 0:
    case 3:
        return SP_SUBTYPE_P;
    case 1:
    case 4:
        return SP_SUBTYPE_B;
    case 2:
    case 5:
        return SP_SUBTYPE_I;
    default:
        return SP_SUBTYPE_UNKNOWN;
    }
}

} // namespace

int CSvacESParser::FindSvacUnit(const uint8_t* data, int length, int* spsPos) noexcept
{
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 1)) {
        const int type = UnitType(data[i + 3]);
        if (type == kUnitTypeSequenceHeader) {
            *spsPos = i + 3;
        } else if (IsIntraSlice(type)) {
            return 1;
        } else if (IsSlice(type)) {
            return 2;
        }
    }
    return 0;
}

int CSvacESParser::ParseVideoInfo(const uint8_t* data, int length, FrameRecord* frame) noexcept
{
    if (data == nullptr || frame == nullptr) {
        return -1;
    }
    int spsPos = 0;
    const int unit = FindSvacUnit(data, length, &spsPos);
    ReadSequenceHeader(data + spsPos, length - spsPos, frame);
    frame->frameSubType = unit == 1 ? SP_SUBTYPE_I : (unit == 2 ? SP_SUBTYPE_P : SP_SUBTYPE_UNKNOWN);
    if (frame->frameRate == 0) {
        frame->frameRate = kDefaultFrameRate;
    }
    return 0;
}

int CSvacESParser::GetFrameType(const uint8_t* data, int length) noexcept
{
    int spsPos = 0;
    return data != nullptr && FindSvacUnit(data, length, &spsPos) == 1 ? SP_SUBTYPE_I : SP_SUBTYPE_P;
}

bool CSvacESParser::HasPicture(const uint8_t* data, int length) noexcept
{
    return HasUnitOfType(data, length, 1, 4);
}

bool CSvacESParser::IsFrameBegin(const uint8_t* data, int length) noexcept
{
    return HasUnitOfType(data, length, 1, kLastUnitType);
}

int CSvacESParser::ParseSPS(const uint8_t* nal, int length, SpsInfo* info) noexcept
{
    if (info == nullptr) {
        return -1;
    }
    *info = SpsInfo {};
    if (nal == nullptr) {
        return -1;
    }
    PreparedUnit unit;
    PrepareUnit(nal, length, true, &unit);
    BitReader reader(unit.bytes, unit.length);
    reader.Skip(8 + 8);
    reader.ReadUE();
    reader.Skip(2);
    const uint32_t widthCode = reader.ReadUE();
    const uint32_t heightCode = reader.ReadUE();
    if (reader.Overrun() || widthCode > kMaxSizeCode || heightCode > kMaxSizeCode) {
        return -1;
    }
    info->width = static_cast<int32_t>((widthCode + 1) * 16);
    info->height = static_cast<int32_t>((heightCode + 1) * 16);
    const uint32_t progressive = reader.ReadBit();
    if (!reader.Overrun()) {
        m_progressive = static_cast<int32_t>(progressive);
    }
    reader.Skip(2);
    if (reader.ReadBit() != 0 && reader.ReadBit() != 0) { // timing present, rate fixed
        const uint32_t divisor = reader.Read(32);
        const uint32_t dividend = reader.Read(32);
        if (!reader.Overrun()) {
            info->frameRate = RateFromTiming(divisor, dividend);
        }
    }
    if (info->frameRate == 0) {
        info->frameRate = kDefaultFrameRate;
    }
    return reader.Overrun() ? -1 : 0;
}

int CSvacESParser::ParseSlice(const uint8_t* nal, int length, SliceInfo* info) noexcept
{
    if (info == nullptr) {
        return -1;
    }
    *info = SliceInfo {};
    if (nal == nullptr) {
        info->frameType = SP_SUBTYPE_UNKNOWN;
        info->firstMb = -1;
        info->sliceType = -1;
        return -1;
    }
    PreparedUnit unit;
    PrepareUnit(nal, length, false, &unit);
    BitReader reader(unit.bytes, unit.length);
    reader.Skip(2);
    const int type = static_cast<int>(reader.Read(4));
    reader.Skip(2);
    reader.ReadUE();
    info->frameNum = static_cast<int32_t>(reader.Read(8));
    if (IsIntraSlice(type)) {
        reader.ReadUE();
    }
    if (m_progressive == 0 && reader.ReadBit() != 0) { // field picture
        info->picStructure = reader.ReadBit() != 0 ? kPicStructureBottomField : kPicStructureTopField;
    }
    if (info->picStructure == 0) {
        info->picStructure = kPicStructureFrame;
    }
    const uint32_t firstMb = reader.ReadUE();
    const uint32_t sliceType = reader.ReadUE();
    if (reader.Overrun() || firstMb > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        info->frameType = SP_SUBTYPE_UNKNOWN;
        info->firstMb = -1;
        info->sliceType = -1;
        info->picStructure = 0;
        return -1;
    }
    info->firstMb = static_cast<int32_t>(firstMb);
    info->sliceType =
        sliceType > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(sliceType);
    info->frameType = SliceTypeToFrameType(sliceType);
    return 0;
}

} // namespace Korzan::StreamParser
