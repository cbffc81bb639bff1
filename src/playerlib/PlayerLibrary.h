// The player library as the adaptor sees it: one table of its operations,
// each named after what it does and commented with its ordinal in
// PlayerCore.dll.  On Windows the table is filled from that library by
// ordinal; on Linux it is the project's own player core; the tests use a
// scripted fake.  Every operation returns 0 for success unless said
// otherwise, and uses the library's calling convention (PA_CALL).
//
// This header is the one interface between the adaptor (src/adaptor) and a
// player library (src/player, the tests' fake): each side includes it and
// none of the other side's headers.
#pragma once

#include <PlayAdaptor.h>

#include <cstddef>
#include <cstdint>

namespace Korzan::Adaptor {

// A decoded picture, planar 4:2:0 without row padding (U and V are width/2
// by height/2).  On 32-bit Windows the fields lie at the library's byte
// offsets: 0 Y, 4 U, 8 V, 32 height, 36 width, 48 time stamp.
struct DecodedFrameDesc {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int32_t reserved1[5];
    int32_t height;
    int32_t width;
    int32_t reserved2[2];
    uint32_t timeStamp; // milliseconds
};

// A compressed frame, reported before its picture is decoded.  On 32-bit
// Windows: 0 data, 4 length, 8 frame type, 12 codec, 16 height, 20 width,
// 24 time stamp.
struct DemuxFrameDesc {
    const uint8_t* data;
    uint32_t length;
    int32_t frameType; // 0 key frame
    int32_t codec; // the library's codec byte
    int32_t height;
    int32_t width;
    uint32_t timeStamp; // milliseconds
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(offsetof(DecodedFrameDesc, height) == 32 && offsetof(DecodedFrameDesc, width) == 36 &&
        offsetof(DecodedFrameDesc, timeStamp) == 48,
    "DecodedFrameDesc must keep the library's layout");
static_assert(offsetof(DemuxFrameDesc, frameType) == 8 && offsetof(DemuxFrameDesc, codec) == 12 &&
        offsetof(DemuxFrameDesc, timeStamp) == 24,
    "DemuxFrameDesc must keep the library's layout");
#endif

// Consumed callback: port, a value, the bytes consumed since the last call,
// a value, the user value given at registration, a value.
using ConsumedCallback = void(PA_CALL*)(
    int32_t port, int32_t value1, int32_t byteCount, int32_t value2, void* user, int32_t value3);
// Once per decoded picture, on the library's thread.
using DecodedCallback = void(PA_CALL*)(int32_t port, const DecodedFrameDesc* frame, void* user, int32_t value);
// Once per compressed frame, before its picture is decoded.
using DemuxCallback = void(PA_CALL*)(int32_t port, const DemuxFrameDesc* frame, void* user, int32_t value);

struct PlayerLibraryOps {
    int32_t(PA_CALL* start)(); // 3
    int32_t(PA_CALL* openStream)(int32_t port, int32_t zero1, int32_t zero2, int32_t pieceSize); // 13
    int32_t(PA_CALL* inputData)(int32_t port, const uint8_t* data, uint32_t length); // 14
    int32_t(PA_CALL* closeStream)(int32_t port); // 15
    int32_t(PA_CALL* setDisplayBufferMode)(int32_t port, int32_t mode); // 16
    int32_t(PA_CALL* setConsumedCallback)(int32_t port, ConsumedCallback callback, int32_t flag, void* user); // 17
    int32_t(PA_CALL* setDecodedCallback)(int32_t port, DecodedCallback callback, int32_t flag, void* user); // 18
    int32_t(PA_CALL* setWindow)(int32_t port, void* window); // 21
    int32_t(PA_CALL* play)(int32_t port); // 22
    int32_t(PA_CALL* pause)(int32_t port); // 23
    int32_t(PA_CALL* resume)(int32_t port); // 24
    int32_t(PA_CALL* stop)(int32_t port); // 27
    int32_t(PA_CALL* openSound)(int32_t port); // 28
    int32_t(PA_CALL* closeSound)(int32_t port); // 29
    int32_t(PA_CALL* setVolume)(uint32_t volume); // 30
    int32_t(PA_CALL* getVolume)(uint32_t* volume); // 31
    int32_t(PA_CALL* setDemuxCallback)(int32_t port, DemuxCallback callback, int32_t flag, void* user); // 58
};

// The ordinals of the operations, in the order of the table.
constexpr int kPlayerOrdinals[17] = { 3, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24, 27, 28, 29, 30, 31, 58 };

} // namespace Korzan::Adaptor
