// Shared pieces of the fuzz targets: feeding a stream through the C
// interface in pieces, as a host does, and reading every byte handed back.
#pragma once

#include <StreamParser.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Korzan::Fuzzing {

// The library's log would cost more than the parsing: silence it once.
inline const bool kLogSilenced = [] {
    StreamParser_SetLog(0, nullptr, nullptr);
    return true;
}();

// Reads every byte a record points at, so that the sanitizer sees any
// pointer outside live memory.
inline uint32_t TouchRecord(const FrameRecord& record)
{
    uint32_t sum = 0;
    if (record.payload != nullptr) {
        for (uint32_t i = 0; i < record.payloadLength; ++i) {
            sum += record.payload[i];
        }
    }
    if (record.frameData != nullptr) {
        for (uint32_t i = 0; i < record.frameLength; ++i) {
            sum += record.frameData[i];
        }
    }
    if (record.codecData != nullptr) {
        for (uint32_t i = 0; i < record.codecDataLength; ++i) {
            sum += record.codecData[i];
        }
    }
    if (record.tag9CData != nullptr) {
        for (uint32_t i = 0; i < record.tag9CLength; ++i) {
            sum += record.tag9CData[i];
        }
    }
    if (record.tagB0Data != nullptr) {
        for (uint32_t i = 0; i < record.tagB0Length; ++i) {
            sum += record.tagB0Data[i];
        }
    }
    if (record.tagB1Data != nullptr) {
        for (uint32_t i = 0; i < record.tagB1Length; ++i) {
            sum += record.tagB1Data[i];
        }
    }
    return sum;
}

// One record with the bytes it points at, for comparing two runs.
struct CopiedRecord {
    FrameRecord record;
    std::vector<uint8_t> payload;
};

inline void Drain(int32_t handle, std::vector<CopiedRecord>* copies, volatile uint32_t* sink)
{
    FrameRecord record;
    while (StreamParser_GetFrame(handle, &record) == SP_OK) {
        *sink = *sink + TouchRecord(record);
        if (copies != nullptr) {
            CopiedRecord copy { record, {} };
            if (record.payload != nullptr) {
                copy.payload.assign(record.payload, record.payload + record.payloadLength);
            }
            copies->push_back(std::move(copy));
        }
    }
}

// Piece sizes taken from the front of the input: each byte b gives a piece
// of 1 + b * 37 bytes (up to about 9.4 KB), so that both tiny and
// block-sized pieces are reached.
inline std::vector<size_t> PieceSizes(const uint8_t* control, size_t count)
{
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; ++i) {
        sizes.push_back(1 + static_cast<size_t>(control[i]) * 37);
    }
    if (sizes.empty()) {
        sizes.push_back(8192);
    }
    return sizes;
}

// Feeds data in the given piece sizes (cycled), draining after each piece,
// then flushes.  The detected stream type.
inline int32_t FeedInPieces(int32_t handle, const uint8_t* data, size_t size, const std::vector<size_t>& pieces,
    std::vector<CopiedRecord>* copies, volatile uint32_t* sink)
{
    size_t next = 0;
    for (size_t pos = 0; pos < size;) {
        size_t length = std::min(pieces[next++ % pieces.size()], size - pos);
        StreamParser_InputData(handle, data + pos, static_cast<uint32_t>(length));
        Drain(handle, copies, sink);
        pos += length;
    }
    StreamParser_Flush(handle);
    Drain(handle, copies, sink);
    int32_t streamType = 0;
    StreamParser_GetStreamType(handle, &streamType);
    return streamType;
}

// The stream-type codes that have a parser, in ascending order.
inline const std::vector<int32_t>& KnownStreamTypes()
{
    static const std::vector<int32_t> codes = [] {
        std::vector<int32_t> found;
        for (int32_t code = 1; code < 256; ++code) {
            int32_t handle = StreamParser_CreateWithType(1048576, code);
            if (handle != 0) {
                found.push_back(code);
                StreamParser_Destroy(handle);
            }
        }
        return found;
    }();
    return codes;
}

} // namespace Korzan::Fuzzing
