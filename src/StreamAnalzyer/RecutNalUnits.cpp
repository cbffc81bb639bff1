#include "RecutNalUnits.h"

#include "common/ByteOrder.h"

namespace Korzan::StreamParser {

namespace {

constexpr int kStartCodeSize = 4;
constexpr int kSequenceParameterSetSize = 16;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kLongLengthMark = 0x80;

bool IsStartCodeAt(const uint8_t* data, int length, int i) noexcept
{
    return i + kStartCodeSize <= length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1;
}

// Where the unit at i ends when its length information cannot be used: at
// the next start code, or the end of the block.
int NextStartCode(const uint8_t* data, int length, int i) noexcept
{
    for (int k = i + kStartCodeSize; k + kStartCodeSize <= length; ++k) {
        if (IsStartCodeAt(data, length, k)) {
            return k;
        }
    }
    return length;
}

// The 16-bit length information `back` bytes before i, or 0 when it would
// lie before the block.
int LengthBefore(const uint8_t* data, int i, int back) noexcept
{
    return i >= back ? static_cast<int>(LoadLE16(data + i - back)) : 0;
}

} // namespace

int RecutNalUnits(const uint8_t* data, int length, ByteBuffer* out) noexcept
{
    if (data == nullptr || out == nullptr) {
        return -1;
    }
    int i = 0;
    // The slice test reads the byte after the NAL header: 6 bytes from i.
    while (i < length - 5) {
        if (!IsStartCodeAt(data, length, i)) {
            ++i;
            continue;
        }
        const uint8_t header = data[i + kStartCodeSize];
        const int type = header & kNalTypeMask;
        int unit = 0;
        switch (type) {
        case 7:
            unit = kSequenceParameterSetSize;
            break;
        case 8:
            unit = LengthBefore(data, i, 4);
            break;
        case 1:
        case 5:
            if (data[i + 5] > kLongLengthMark) {
                unit = LengthBefore(data, i, 4);
            } else {
                unit = i >= 3 ? LengthBefore(data, i, 3) + 1 : 0;
            }
            break;
        default:
            ++i;
            continue;
        }
        if (unit <= 0) {
            unit = NextStartCode(data, length, i) - i;
        }
        if (unit > length - i) {
            unit = length - i;
        }
        if (out->Append(data + i, static_cast<uint32_t>(unit), false) != 0) {
            return 0; // memory failed: the units cut so far stand
        }
        i += unit;
    }
    return 0;
}

} // namespace Korzan::StreamParser
