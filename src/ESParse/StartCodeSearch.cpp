#include "StartCodeSearch.h"

#include <cstring>

namespace Korzan::StreamParser {

int FindStartCodePrefix(const CLogicData& data, int from, int last) noexcept
{
    if (from < 0) {
        from = 0;
    }
    if (last > data.Size() - 3) {
        last = data.Size() - 3;
    }
    int q = from;
    while (q <= last) {
        int available = 0;
        const uint8_t* piece = data.Contiguous(q, &available);
        if (piece == nullptr) {
            return -1;
        }
        const int pieceEnd = q + available; // first position after this piece
        // Candidates whose three bytes lie inside the piece.
        const int inside = pieceEnd - 3 < last ? pieceEnd - 3 : last;
        if (inside >= q) {
            // The 01 of a candidate q' lies at q' + 2: search offsets 2 to
            // inside - q + 2 of the piece.
            int offset = 2;
            const int lastOffset = inside - q + 2;
            while (offset <= lastOffset) {
                const void* hit = std::memchr(piece + offset, 0x01, static_cast<size_t>(lastOffset - offset + 1));
                if (hit == nullptr) {
                    break;
                }
                int at = static_cast<int>(static_cast<const uint8_t*>(hit) - piece);
                if (piece[at - 1] == 0 && piece[at - 2] == 0) {
                    return q + at - 2;
                }
                offset = at + 1;
            }
            q = inside + 1;
        }
        // Candidates that straddle the end of the piece.
        for (; q <= last && q < pieceEnd; ++q) {
            if (data.ByteAt(q) == 0 && data.ByteAt(q + 1) == 0 && data.ByteAt(q + 2) == 1) {
                return q;
            }
        }
    }
    return -1;
}

int FindStartCodeInBuffer(const uint8_t* data, int length, int from) noexcept
{
    if (data == nullptr) {
        return -1;
    }
    int offset = (from < 0 ? 0 : from) + 2; // where the 01 of a start code at `from` lies
    while (offset < length) {
        const void* hit = std::memchr(data + offset, 0x01, static_cast<size_t>(length - offset));
        if (hit == nullptr) {
            return -1;
        }
        int at = static_cast<int>(static_cast<const uint8_t*>(hit) - data);
        if (data[at - 1] == 0 && data[at - 2] == 0) {
            return at - 2;
        }
        offset = at + 1;
    }
    return -1;
}

int FindStartCodeUnit(const uint8_t* data, int length, int from) noexcept
{
    // Start codes are found in order: when the first one has no byte after
    // it, no later one has.
    const int at = FindStartCodeInBuffer(data, length, from);
    return at >= 0 && at + 3 < length ? at : -1;
}

} // namespace Korzan::StreamParser
